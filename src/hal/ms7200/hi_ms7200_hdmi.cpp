#include "hal/ms7200/hi_ms7200_hdmi.h"

#include "common/log.h"

int hi_ms7200_hdmi_detect() {
  LOG_NOTICE("hi_ms7200_hdmi_detect: HDMI-receiver detection not built yet\n");
  return 0;
}

int hi_ms7200_hdmi_start() {
  LOG_NOTICE("hi_ms7200_hdmi_start: MS7200 service not built yet\n");
  return 0;
}
