// HDMI-receiver detection and the MS7200 service.
#pragma once

int hi_ms7200_hdmi_detect();
int hi_ms7200_hdmi_start();
