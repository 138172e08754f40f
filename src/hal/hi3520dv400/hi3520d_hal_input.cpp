// Input-format detection of the transmitter.
#include "common/log.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"

It6801VideoInfo g_it6801_vinfo{};
int32_t g_itehdmi_fd = -1;

// Not built yet: the pipeline starts with the stored format and does not follow changes.
int hal_input_probe() {
  LOG_NOTICE("hal_input_probe: input-format detection not built yet\n");
  return 0;
}

int hal_input_detect_start() {
  LOG_NOTICE("hal_input_detect_start: input-format detection not built yet\n");
  return 0;
}
