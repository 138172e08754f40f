// Register access to the devices on the first I2C bus (/dev/i2c-0), and the GPIO-emulated
// bus (/dev/gpioi2c). Device addresses are in the 8-bit form the driver takes.
#pragma once

#include <cstdint>

// Driver requests of /dev/i2c-0.
constexpr unsigned long I2C_CMD_SET_DEV = 0x706;
constexpr unsigned long I2C_CMD_SET_REG_WIDTH = 0x709;
constexpr unsigned long I2C_CMD_SET_DATA_WIDTH = 0x70A;
// Driver requests of /dev/gpioi2c.
constexpr unsigned long GPIOI2C_CMD_READ = 0x80044903;
constexpr unsigned long GPIOI2C_CMD_WRITE = 0x80044904;

extern int g_i2c_fd;      // /dev/i2c-0, -1 until i2c_open
extern int g_gpioi2c_fd;  // /dev/gpioi2c, -1 until gpioi2c_open

// Opens /dev/i2c-0 once for the life of the process; 0, or -1 (logged).
int i2c_open();
void i2c_close();
// Reads the registers first..last (step 1) and gives the value of the last one: one byte, or
// two bytes (first byte received is the low byte) for a data width of 2. -1 on any failure,
// and for a first register above the last (nothing is transferred then).
// A register width of 2 sends a two-byte address, low byte first; other widths send one byte.
int32_t i2c_read(uint32_t dev_addr, uint32_t reg_first, uint32_t reg_last, uint32_t reg_width,
                 uint32_t data_width);
// Writes one register; 0, or -1 on any failure.
int32_t i2c_write(uint32_t dev_addr, uint32_t reg, uint32_t value, uint32_t reg_width, uint32_t data_width);
void i2c_read_usage(const char* name);
void i2c_write_usage(const char* name);

int gpioi2c_open();
void gpioi2c_close();
// The low byte of the request word after the call; -1 when the request fails.
int32_t gpioi2c_read(uint8_t dev_addr, uint16_t reg);
// The request's result.
int32_t gpioi2c_write(uint8_t dev_addr, uint16_t reg, uint8_t data);
