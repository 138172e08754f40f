// Audio paths: HDMI-embedded audio and the intercom.
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"

// Not built yet: the transmitter sends video only.
int hal_aenc_init() {
  LOG_NOTICE("hal_aenc_init: audio paths not built yet\n");
  return 0;
}

int hal_aenc_exit() { return 0; }

int hal_aenc_tlv320_init() {
  LOG_NOTICE("hal_aenc_tlv320_init: intercom audio not built yet\n");
  return 0;
}

int hal_adec_tlv320_init() {
  LOG_NOTICE("hal_adec_tlv320_init: intercom audio not built yet\n");
  return 0;
}

// Not built yet: the receiver shows the stream without its audio.
int hal_adec_init() { return 0; }

int hal_adec_exit() { return 0; }
