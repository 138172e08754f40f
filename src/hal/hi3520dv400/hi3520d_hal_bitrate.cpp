// Bitrate adaptation of the transmitter.
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"

// Not built yet: the encoder keeps the bit rate of its start.
int hal_bitrate_start() {
  LOG_NOTICE("hal_bitrate_start: bitrate adaptation not built yet\n");
  return 0;
}
