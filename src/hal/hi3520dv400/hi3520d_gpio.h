// The SoC's own registers: 32-bit register access over the physical mapper, single-bit GPIO
// operations, the pin multiplexing made at start-up, the fan and the HDMI-receiver reset.
#pragma once

#include <atomic>
#include <cstdint>

// GPIO group bases; direction at base + 0x400 (bit set = output), data at base + 0x3FC.
constexpr uint32_t GPIO_GROUP_FAN = 0x121F0000;     // bit 3 fan, bit 4 receiver reset, bit 2
constexpr uint32_t GPIO_GROUP_SWITCH = 0x12220000;  // bits 0..2 intercom switch
constexpr uint32_t GPIO_GROUP_WIFI = 0x12150000;    // bit 0
constexpr uint32_t GPIO_DIR_OFFSET = 0x400;
constexpr uint32_t GPIO_DATA_OFFSET = 0x3FC;
constexpr uint8_t GPIO_BIT_FAN = 3;
constexpr uint8_t GPIO_BIT_HDMI_RX_RESET = 4;

int hi3520d_reg_write(uint32_t phys_addr, uint32_t value);
uint32_t hi3520d_reg_read(uint32_t phys_addr);
// Writes one register through the media platform's own physical mapping.
int hi3520d_reg_write_sys(uint32_t phys_addr, uint32_t value);
int hi3520d_gpio_set_dir(uint32_t dir_reg, uint8_t bit, int value);
int hi3520d_gpio_write_bit(uint32_t data_reg, uint8_t bit, int value);
int hi3520d_gpio_read_bit(uint32_t data_reg, uint8_t bit);

int hi3520d_gpio_init_uart();
int hi3520d_gpio_init_fan();
int hi3520d_gpio_reset_hdmi_rx();
int hi3520d_gpio_init();
int hi3520d_gpio_init_spi();
int hi3520d_gpio_init_wifi_reset();

// Pause of the fan thread at level 0 (pin low) and for a level outside 0..3 (pin left alone).
constexpr uint64_t kFanIdleUs = 3000000;
constexpr uint64_t kFanUnknownLevelUs = 1000000;
// The longest the fan thread sleeps before it looks at its stop flag.
constexpr uint64_t kFanStopLookUs = 100000;
// One turn of the fan thread: drives the fan pin to what the level's square wave holds at
// now_us (monotonic microseconds) and returns the time, on the same clock, the next turn is
// due. Levels 3, 2 and 1 have half periods of 1, 16 and 32 ms; level 0 holds the pin low.
uint64_t hi3520d_gpio_fan_step(int fan_level, uint64_t now_us);
void* hi3520d_gpio_fan_thread(void* arg);
// Set to end the fan thread (a teardown; the unit's fan thread never ends).
extern std::atomic<bool> g_fan_thread_stop;
