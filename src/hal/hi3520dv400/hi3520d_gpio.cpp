#include "hal/hi3520dv400/hi3520d_gpio.h"

#include <algorithm>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/memmap.h"
#include "port/mpp/mpp_sys.h"
#include "port/port.h"

std::atomic<bool> g_fan_thread_stop{false};

namespace {
constexpr uint32_t kWindow = 128;

volatile uint32_t* reg_locked(uint32_t phys_addr) {
  return static_cast<volatile uint32_t*>(memmap_locked(phys_addr, kWindow));
}

// Set or clear one bit of a register, under the board I/O lock. A bit number of 32 or
// more selects no bit: the register is written back unchanged.
void modify_bit(uint32_t reg, uint8_t bit, bool set) {
  std::lock_guard<std::mutex> guard(g_board_io_lock);
  volatile uint32_t* r = reg_locked(reg);
  if (!r) return;
  uint32_t v = *r;
  if (bit < 32) {
    uint32_t mask = uint32_t(1) << bit;
    v = set ? (v | mask) : (v & ~mask);
  }
  *r = v;
}

void fan_pin(int high) { hi3520d_gpio_write_bit(GPIO_GROUP_FAN + GPIO_DATA_OFFSET, GPIO_BIT_FAN, high); }

void output_pin(uint32_t group, uint8_t bit, int level) {
  hi3520d_gpio_set_dir(group + GPIO_DIR_OFFSET, bit, 1);
  hi3520d_gpio_write_bit(group + GPIO_DATA_OFFSET, bit, level);
}
}  // namespace

int hi3520d_reg_write(uint32_t phys_addr, uint32_t value) {
  auto* r = static_cast<volatile uint32_t*>(memmap(phys_addr, kWindow));
  if (r) *r = value;
  return 0;
}

uint32_t hi3520d_reg_read(uint32_t phys_addr) {
  auto* r = static_cast<volatile uint32_t*>(memmap(phys_addr, kWindow));
  return r ? *r : 0;
}

int hi3520d_gpio_set_dir(uint32_t dir_reg, uint8_t bit, int value) {
  if (value != 0 && value != 1) {
    LOG_ERR("input dir val faile ...\n");
    return -1;
  }
  modify_bit(dir_reg, bit, value == 1);
  return 0;
}

int hi3520d_gpio_write_bit(uint32_t data_reg, uint8_t bit, int value) {
  if (value != 0 && value != 1) {
    LOG_ERR("input value val faile ...\n");
    return -1;
  }
  modify_bit(data_reg, bit, value == 1);
  return 0;
}

int hi3520d_gpio_read_bit(uint32_t data_reg, uint8_t bit) {
  uint32_t v = hi3520d_reg_read(data_reg);
  return bit < 32 ? static_cast<int>((v >> bit) & 1u) : 0;
}

int hi3520d_reg_write_sys(uint32_t phys_addr, uint32_t value) {
  auto* r = static_cast<volatile uint32_t*>(mpp_sys_mmap(phys_addr, 4));
  if (!r) return -1;
  *r = value;
  return mpp_sys_munmap(const_cast<uint32_t*>(r), 4);
}

int hi3520d_gpio_init_uart() {
  hi3520d_reg_write(0x120F00F8, 1);
  hi3520d_reg_write(0x120F00FC, 1);
  hi3520d_reg_write(0x120F0100, 1);
  hi3520d_reg_write(0x120F0104, 1);
  LOG_INFO("init uart1 and uart2...\n");
  return 0;
}

// The fan's square wave as a function of the time: for a half period h the pin is high in
// [2kh, (2k+1)h) and low in [(2k+1)h, (2k+2)h). A turn drives the pin to the level the time
// says and hands back when the next edge falls due, so a late wake-up never stretches the
// wave: the pin is set for the phase the clock is in.
uint64_t hi3520d_gpio_fan_step(int fan_level, uint64_t now_us) {
  uint64_t half_us;
  switch (fan_level) {
    case 3: half_us = 1000; break;
    case 2: half_us = 16000; break;
    case 1: half_us = 32000; break;
    case 0:
      fan_pin(0);
      return now_us + kFanIdleUs;
    default:
      return now_us + kFanUnknownLevelUs;  // no such level: leave the pin and look again
  }
  uint64_t phase = now_us / half_us;
  fan_pin(phase % 2 == 0 ? 1 : 0);
  return (phase + 1) * half_us;
}

void* hi3520d_gpio_fan_thread(void*) {
  uint64_t now = port_now_us();
  while (!g_fan_thread_stop.load()) {
    const uint64_t next = hi3520d_gpio_fan_step(g_device.fan_level, now);
    // One timed sleep to the next edge, on the absolute clock so the wave keeps its grid
    // however late a wake-up comes; a long pause (an idle level) goes in slices short
    // enough that a stop is seen within 100 ms.
    for (;;) {
      port_sleep_until_us(std::min(next, now + kFanStopLookUs));
      now = port_now_us();
      if (now >= next || g_fan_thread_stop.load()) break;
    }
  }
  return nullptr;
}

int hi3520d_gpio_init_fan() {
  LOG_INFO("init for gpio fan ...\n");
  hi3520d_reg_write(0x120F0184, 0);
  output_pin(GPIO_GROUP_FAN, GPIO_BIT_FAN, 0);
  hi3520d_reg_write(0x120F0188, 0);
  output_pin(GPIO_GROUP_FAN, GPIO_BIT_HDMI_RX_RESET, 1);
  int ret = kv_thread_start(nullptr, "gpio_fan", hi3520d_gpio_fan_thread, nullptr, true);
  if (ret != 0) {
    LOG_ERR("avpthread fail, ret = %d\n", ret);
    return ret;
  }
  return 0;
}

int hi3520d_gpio_reset_hdmi_rx() {
  // Each edge takes the lock on its own: the fan keeps toggling during the 1 s pulse.
  hi3520d_gpio_write_bit(GPIO_GROUP_FAN + GPIO_DATA_OFFSET, GPIO_BIT_HDMI_RX_RESET, 0);
  port_sleep(1);
  hi3520d_gpio_write_bit(GPIO_GROUP_FAN + GPIO_DATA_OFFSET, GPIO_BIT_HDMI_RX_RESET, 1);
  return 0;
}

int hi3520d_gpio_init() {
  LOG_INFO("hisi3520 gpio init ...\n");
  for (uint32_t reg : {0x120F0164u, 0x120F0168u, 0x120F016Cu, 0x120F0188u, 0x120F0154u}) hi3520d_reg_write(reg, 0);
  for (uint8_t bit = 0; bit < 3; ++bit) hi3520d_gpio_set_dir(GPIO_GROUP_SWITCH + GPIO_DIR_OFFSET, bit, 0);
  output_pin(GPIO_GROUP_FAN, GPIO_BIT_HDMI_RX_RESET, 0);
  output_pin(GPIO_GROUP_FAN, 2, 1);
  for (uint8_t bit = 0; bit < 3; ++bit) hi3520d_gpio_write_bit(GPIO_GROUP_SWITCH + GPIO_DATA_OFFSET, bit, 1);
  return 0;
}

int hi3520d_gpio_init_spi() {
  hi3520d_gpio_write_bit(0x120D0004, 1, 0);
  hi3520d_reg_write(0x120D0000, hi3520d_reg_read(0x120D0000) | 7u);
  LOG_INFO("init spi...\n");
  hi3520d_gpio_write_bit(0x120D0004, 1, 1);
  return 0;
}

int hi3520d_gpio_init_wifi_reset() {
  LOG_INFO("init for wifi reset ...\n");
  hi3520d_reg_write(0x120F0188, 0);
  hi3520d_reg_write(0x120F0154, 0);
  output_pin(GPIO_GROUP_WIFI, 0, 0);
  output_pin(GPIO_GROUP_FAN, GPIO_BIT_HDMI_RX_RESET, 0);
  output_pin(GPIO_GROUP_FAN, 2, 1);
  return 0;
}
