// The MS7200 driver's lowest layer: the porting layer over the I2C access of /dev/i2c-0
// (one transaction per register byte, 16-bit register addresses sent high byte first), the
// 8-, 16- and 32-bit register accesses with masked writes and bursts, and the chip's
// digital video output block (format, enables, colour space and clock towards the SoC).
//
// Registers are one byte wide; the core block 0x2000-0x2FFF is read and written as 32-bit
// registers of four consecutive bytes in little-endian order. Nothing is cached: every
// access goes to the chip. Only the MS7200 service thread (and main's detection before it)
// calls these, so a read-modify-write needs no lock.
#pragma once

#include <array>
#include <cstdint>

// ---- porting layer ----

// One register with a two-byte address; a failed read reads as 0xFF (what a chip that does
// not answer gives on every register).
uint8_t ms7200_mpi_read(uint8_t dev, uint16_t reg);
// The same read that also says whether it reached the chip (false: *value is 0xFF).
bool ms7200_mpi_read_ok(uint8_t dev, uint16_t reg, uint8_t* value);
// One register with a two-byte address; returns 1 whatever the outcome.
int ms7200_mpi_write(uint8_t dev, uint16_t reg, uint8_t value);
// count single reads / writes of consecutive registers from reg upward.
void ms7200_mpi_burst_read(uint8_t dev, uint16_t reg, uint16_t count, uint8_t* buf);
void ms7200_mpi_burst_write(uint8_t dev, uint16_t reg, uint16_t count, const uint8_t* buf);
void ms7200_mpi_delay_ms(uint32_t count);
void ms7200_mpi_delay_us(uint32_t count);

// Porting entries this board does not need: they log and do nothing else.
void ms7200_mpi_chip_reset();
int ms7200_mpi_read_interrupt();  // 1
void ms7200_mpi_set_i2c_speed();
void ms7200_mpi_reserved1();
void ms7200_mpi_reserved2();
void ms7200_mpi_reserved3();
void ms7200_mpi_reserved4();
void ms7200_mpi_reserved5();
// Access with a one-byte register address, logged first.
uint8_t ms7200_mpi_read8(uint8_t dev, uint8_t reg);
int ms7200_mpi_write8(uint8_t dev, uint8_t reg, uint8_t value);  // 1
void ms7200_mpi_burst_read8(uint8_t dev, uint8_t reg, uint16_t count, uint8_t* buf);

// ---- register access ----

// The I2C device address every access uses: 0xB2 at start, 0x56 once the chip connect found
// the chip there.
extern uint8_t g_ms7200_i2c_addr;
// The two addresses the chip may answer on, in the order the chip connect tries them.
extern const std::array<uint8_t, 2> ms7200_i2c_addr_table;

void ms7200_set_i2c_addr(uint8_t addr);
uint8_t ms7200_get_i2c_addr();

uint8_t ms7200_read8(uint16_t reg);
void ms7200_write8(uint16_t reg, uint8_t value);
// Low byte at reg, high byte at reg + 1 (lower address first).
uint16_t ms7200_read16(uint16_t reg);
void ms7200_write16(uint16_t reg, uint16_t value);
// Writes (value AND mask) OR (old AND NOT mask) after one read. When the read does not
// reach the chip nothing is written, so a failed read never turns into register contents.
void ms7200_modify8(uint16_t reg, uint8_t mask, uint8_t value);
void ms7200_set_bits8(uint16_t reg, uint8_t mask);
void ms7200_clear_bits8(uint16_t reg, uint8_t mask);
// Sets the mask's bits when flag is non-zero, else clears them.
void ms7200_assign_bits8(uint16_t reg, uint8_t mask, uint32_t flag);

void ms7200_read_burst(uint16_t reg, uint16_t count, uint8_t* buf);
void ms7200_write_burst(uint16_t reg, uint16_t count, const uint8_t* buf);
// Four bytes from reg upward; byte 0 is bits 0-7, byte 3 bits 24-31. A failed read gives
// 0xFF in its byte (0xFFFFFFFF when the chip does not answer).
uint32_t ms7200_read32(uint16_t reg);
// Four bytes from reg upward, bits 0-7 first, bits 24-31 last.
void ms7200_write32(uint16_t reg, uint32_t value);
// Writes (old AND NOT mask) OR (value AND mask) after one 32-bit read; nothing is written
// when a byte of that read does not reach the chip.
void ms7200_modify32(uint16_t reg, uint32_t mask, uint32_t value);
void ms7200_set_bits32(uint16_t reg, uint32_t mask);
void ms7200_clear_bits32(uint16_t reg, uint32_t mask);
void ms7200_assign_bits32(uint16_t reg, uint32_t mask, uint32_t flag);
// 32-bit access as two 16-bit accesses at reg and reg + 2, low half first.
uint32_t ms7200_read32_by16(uint16_t reg);
void ms7200_write32_by16(uint16_t reg, uint32_t value);

// ---- digital output ----

// The output configuration b0..b3; the system uses {2, 0, 0, 1}.
extern std::array<uint8_t, 4> g_ms7200_output_mode;

// Configures the digital output for the mode; flag sets bits 0 and 2 of 0xA5 (the system
// passes 0).
void ms7200_output_port_init(const std::array<uint8_t, 4>& mode, uint8_t flag);
void ms7200_output_port_enable(uint8_t on);
void ms7200_output_video_enable(uint8_t on);
// AVI colour-space code 0/1/2 (RGB, 4:2:2, 4:4:4) into bits 0-1 of 0xF0 as 0/2/1; 3 for
// any other code.
void ms7200_output_set_color_space(uint8_t color_space);
// Pixel repetition into bits 4-7 of 0xC0 and the output clock divider into bits 0-3 of 0xC1
// for the TMDS clock (10 kHz units).
void ms7200_output_set_clock(uint8_t pixel_repeat, uint16_t tmds_clk);

// Further output settings that the service does not use.
void ms7200_output_toggle_e2();
void ms7200_output_swap_e3();
void ms7200_output_shift_e3();
void ms7200_output_pulse_e3();
void ms7200_output_set_1281(uint8_t a, uint8_t b);
void ms7200_output_set_c2_high(uint8_t a);
void ms7200_output_set_b8(uint8_t b8, uint8_t b9, uint8_t ba);
void ms7200_output_set_b0(uint8_t flag);
// The API forms: 0 toggle, 1 swap, 2 shift of the 0xE2/0xE3 settings; the pulse; the
// 0x1281 setting; the 0xB8 setting; the colour space followed by the 0xB0 bit.
void ms7200_output_api_e3(uint8_t which);
void ms7200_output_api_pulse();
void ms7200_output_api_1281(uint8_t a, uint8_t b);
void ms7200_output_api_b8(uint8_t b8, uint8_t b9, uint8_t ba);
void ms7200_output_api_color(uint8_t color_space, uint8_t flag);
