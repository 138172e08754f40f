// Front-panel protocol over the serial line.
#pragma once

int lcd_uart_init();
int lcd_uart_start();
