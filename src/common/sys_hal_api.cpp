/*
 * Runs the transmitter or receiver main routine on a thread that ends the process when that
 * routine returns, sets up the UART and fan GPIO, and polls the intercom switch. The switch thread
 * loops over sys_hal_switch_step, which reads three bits, updates the shared flags in g_device and
 * returns the length of the next sleep.
 */
#include "common/sys_hal_api.h"

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_gpio.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "port/port.h"

void* sys_hal_av_thread(void*) {
  int ret = dev_is_tx(g_device.dev_type) ? hal_tx_main() : hal_rx_main();
  if (ret != 0) {
    LOG_ERR("hal init faile ...\n");
    port_exit(-1);
  }
  LOG_NOTICE("sys hal exit ...\n");
  port_exit(0);
}

int sys_hal_gpio_init() {
  hi3520d_gpio_init_uart();
  hi3520d_gpio_init_fan();
  return 0;
}

void sys_hal_switch_read(int bits[3]) {
  for (int i = 0; i < 3; ++i) bits[i] = hi3520d_gpio_read_bit(SYS_HAL_SWITCH_REG, static_cast<uint8_t>(i));
}

void sys_hal_switch_rearm() {
  for (int i = 0; i < 3; ++i) hi3520d_gpio_write_bit(SYS_HAL_SWITCH_REG, static_cast<uint8_t>(i), 1);
}

// Exactly one low bit marks a valid position: 0,1,1 clears both flags, 1,0,1 sets listen alone and
// 1,1,0 sets both. Another reading, such as 1,1,1, leaves the flags and the register untouched.
int sys_hal_switch_step() {
  int b[3];
  sys_hal_switch_read(b);
  int listen, speak;
  const char* text;
  if (b[0] == 0 && b[1] == 1 && b[2] == 1) {
    listen = 0, speak = 0, text = "change mode to not speak and not liten....";
  } else if (b[0] == 1 && b[1] == 0 && b[2] == 1) {
    listen = 1, speak = 0, text = "change mode to  lient and not speak ...";
  } else if (b[0] == 1 && b[1] == 1 && b[2] == 0) {
    listen = 1, speak = 1, text = "change mode to lient and speak ...";
  } else {
    LOG_ERR("maybe hardware error, please cheak switch hardware ...\n");
    return 5;
  }
  // Writing and logging on a change alone keeps a steady switch from adding a log line at each
  // poll.
  if (g_device.listen_on != listen || g_device.speak_on != speak) {
    g_device.listen_on = listen;
    g_device.speak_on = speak;
    LOG_INFO("%s\n", text);
  }
  sys_hal_switch_rearm();
  return 1;
}

void* sys_hal_switch_thread(void*) {
  for (;;) port_sleep(static_cast<unsigned>(sys_hal_switch_step()));
}

int sys_hal_switch_start() {
  if (kv_thread_start(nullptr, "sys_switch", sys_hal_switch_thread, nullptr, true) != 0) {
    LOG_ERR("pthread_create  faile \n");
    return -1;
  }
  return 0;
}
