#include "hal/hi3520dv400/hi_sensor_gv7601.h"

#include "common/log.h"

// The SDI receiver driver is not built yet: the transmitter runs on its HDMI input.
int gv7601_spi_open() {
  LOG_NOTICE("gv7601: SDI receiver driver not built yet\n");
  return -1;
}

int gv7601_start_status_thread() {
  LOG_NOTICE("gv7601: SDI status thread not built yet\n");
  return 0;
}
