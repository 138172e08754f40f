#include "hal/hi3520dv400/i2c_ops.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <mutex>

#include "common/log.h"
#include "port/port.h"

int g_i2c_fd = -1;
int g_gpioi2c_fd = -1;

namespace {
constexpr const char* kI2cDev = "/dev/i2c-0";
constexpr const char* kGpioI2cDev = "/dev/gpioi2c";
// A device that is not fitted fails every access of every poll: each error line is given at
// most once in this time, with its text unchanged.
constexpr uint32_t kI2cErrorIntervalMs = 5000;

// Device and widths are set by separate requests before each transfer, so two accesses
// must never interleave: one lock holds the bus for each access's whole sequence.
std::mutex g_i2c_bus_lock;
std::mutex g_gpioi2c_lock;

// Selects the device and both widths; false after logging the failing request.
bool i2c_select(uint32_t dev_addr, uint32_t reg_width, uint32_t data_width, bool data_width_error) {
  if (port_dev_ioctl(g_i2c_fd, I2C_CMD_SET_DEV, reinterpret_cast<void*>(uintptr_t{dev_addr})) < 0) {
    LOG_ERR_RATE(kI2cErrorIntervalMs, "CMD_SET_DEV error!\n");
    return false;
  }
  uintptr_t two_byte_reg = reg_width == 2 ? 1 : 0;
  if (port_dev_ioctl(g_i2c_fd, I2C_CMD_SET_REG_WIDTH, reinterpret_cast<void*>(two_byte_reg)) < 0) {
    LOG_ERR_RATE(kI2cErrorIntervalMs, "CMD_SET_REG_WIDTH error!\n");
    return false;
  }
  uintptr_t two_byte_data = data_width == 2 ? 1 : 0;
  if (port_dev_ioctl(g_i2c_fd, I2C_CMD_SET_DATA_WIDTH, reinterpret_cast<void*>(two_byte_data)) < 0) {
    if (data_width_error) {
      LOG_ERR_RATE(kI2cErrorIntervalMs, "CMD_SET_DATA_WIDTH error!\n");
    } else {
      static std::atomic<uint32_t> last_ms{0};
      if (log_rate_ok(last_ms, kI2cErrorIntervalMs)) LOG_INFO("CMD_SET_DATA_WIDTH error!\n");
    }
    return false;
  }
  return true;
}

// Puts a register address into the buffer, low byte first; its length in bytes.
size_t put_reg(std::array<uint8_t, 4>& buf, uint32_t reg, uint32_t reg_width) {
  buf[0] = static_cast<uint8_t>(reg & 0xFF);
  if (reg_width != 2) return 1;
  buf[1] = static_cast<uint8_t>((reg >> 8) & 0xFF);
  return 2;
}

uint32_t gpioi2c_word(uint8_t dev_addr, uint16_t reg) {
  return (uint32_t{dev_addr} << 24) | (uint32_t{static_cast<uint8_t>(reg & 0xFF)} << 16) |
         (uint32_t{static_cast<uint8_t>(reg >> 8)} << 8);
}
}  // namespace

int i2c_open() {
  std::lock_guard<std::mutex> guard(g_i2c_bus_lock);
  if (g_i2c_fd >= 0) return 0;
  g_i2c_fd = port_dev_open(kI2cDev, O_RDWR);
  if (g_i2c_fd < 0) {
    LOG_ERR("Open %s error!\n", kI2cDev);
    return -1;
  }
  return 0;
}

void i2c_close() {
  std::lock_guard<std::mutex> guard(g_i2c_bus_lock);
  if (g_i2c_fd >= 0) port_dev_close(g_i2c_fd);
  g_i2c_fd = -1;
}

int32_t i2c_read(uint32_t dev_addr, uint32_t reg_first, uint32_t reg_last, uint32_t reg_width,
                 uint32_t data_width) {
  if (reg_first > reg_last) return -1;
  std::lock_guard<std::mutex> guard(g_i2c_bus_lock);
  if (!i2c_select(dev_addr, reg_width, data_width, true)) return -1;
  int32_t value = -1;
  // The counter is as wide as the register numbers, and the loop ends on the last register
  // itself, so no range of two-byte registers can wrap it.
  for (uint32_t reg = reg_first;; ++reg) {
    std::array<uint8_t, 4> buf{};
    size_t len = put_reg(buf, reg, reg_width);
    // The driver sends the address, reads the data and leaves it at the buffer's start.
    if (port_dev_read(g_i2c_fd, buf.data(), len) < 0) {
      LOG_ERR_RATE(kI2cErrorIntervalMs, "CMD_I2C_READ error!\n");
      return -1;
    }
    value = data_width == 2 ? int32_t{buf[0]} | (int32_t{buf[1]} << 8) : int32_t{buf[0]};
    if (reg == reg_last) break;
  }
  return value;
}

int32_t i2c_write(uint32_t dev_addr, uint32_t reg, uint32_t value, uint32_t reg_width, uint32_t data_width) {
  std::lock_guard<std::mutex> guard(g_i2c_bus_lock);
  if (!i2c_select(dev_addr, reg_width, data_width, false)) return -1;
  std::array<uint8_t, 4> buf{};
  size_t len = put_reg(buf, reg, reg_width);
  buf[len++] = static_cast<uint8_t>(value & 0xFF);
  if (data_width == 2) buf[len++] = static_cast<uint8_t>((value >> 8) & 0xFF);
  if (port_dev_write(g_i2c_fd, buf.data(), len) != static_cast<ssize_t>(len)) {
    LOG_ERR_RATE(kI2cErrorIntervalMs, "I2C_WRITE error!\n");
    return -1;
  }
  return 0;
}

void i2c_read_usage(const char* name) {
  log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN,
            "usage: %s <i2c_num> <device_addr> <reg_addr> <end_reg_addr> [reg_width] [data_width] [reg_step]\n"
            "  reg_width, data_width and reg_step default to 1\n"
            "e.g.\n"
            "  %s 0 0x56 0x0 0x10\n"
            "  %s 0 0x56 0x0 0x10 2 2 2\n"
            "  %s 0 0x90 0x0 0x3 1 1 1\n",
            name, name, name, name);
}

void i2c_write_usage(const char* name) {
  log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN,
            "usage: %s <i2c_num> <device_addr> <reg_addr> <value> [reg_width] [data_width]\n"
            "  reg_width and data_width default to 1\n"
            "e.g.\n"
            "  %s 0 0x56 0x0 0x5\n"
            "  %s 0 0x56 0x0 0x5 2 2\n",
            name, name, name);
}

int gpioi2c_open() {
  std::lock_guard<std::mutex> guard(g_gpioi2c_lock);
  if (g_gpioi2c_fd >= 0) return 0;
  g_gpioi2c_fd = port_dev_open(kGpioI2cDev, O_RDWR);
  if (g_gpioi2c_fd < 0) {
    LOG_ERR("Open %s error!\n", kGpioI2cDev);
    return -1;
  }
  return 0;
}

void gpioi2c_close() {
  std::lock_guard<std::mutex> guard(g_gpioi2c_lock);
  if (g_gpioi2c_fd >= 0) port_dev_close(g_gpioi2c_fd);
  g_gpioi2c_fd = -1;
}

int32_t gpioi2c_read(uint8_t dev_addr, uint16_t reg) {
  std::lock_guard<std::mutex> guard(g_gpioi2c_lock);
  uint32_t word = gpioi2c_word(dev_addr, reg);
  if (port_dev_ioctl(g_gpioi2c_fd, GPIOI2C_CMD_READ, &word) < 0) return -1;
  return static_cast<int32_t>(word & 0xFF);
}

int32_t gpioi2c_write(uint8_t dev_addr, uint16_t reg, uint8_t data) {
  std::lock_guard<std::mutex> guard(g_gpioi2c_lock);
  uint32_t word = gpioi2c_word(dev_addr, reg) | data;
  return port_dev_ioctl(g_gpioi2c_fd, GPIOI2C_CMD_WRITE, &word);
}
