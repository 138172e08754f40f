// The audio/video thread, the board set-up at start-up, and the intercom-switch poller.
#pragma once

#include <cstdint>

void* sys_hal_av_thread(void* arg);
int sys_hal_gpio_init();

// Intercom switch on GPIO 0x122203FC bits 0..2 (the poller is not started by the program).
constexpr uint32_t SYS_HAL_SWITCH_REG = 0x122203FC;
void sys_hal_switch_read(int bits[3]);
void sys_hal_switch_rearm();
// One poll of the switch: sets the intercom flags; returns the seconds to wait before the
// next poll (1, or 5 after an impossible reading).
int sys_hal_switch_step();
void* sys_hal_switch_thread(void* arg);
int sys_hal_switch_start();
