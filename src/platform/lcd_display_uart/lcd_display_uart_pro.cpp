#include "platform/lcd_display_uart/lcd_display_uart_pro.h"

#include "common/log.h"

int lcd_uart_init() { return 0; }

int lcd_uart_start() {
  LOG_NOTICE("lcd_uart_start: front panel not built yet\n");
  return 0;
}
