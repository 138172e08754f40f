// The video output set-up of both roles.
#pragma once

#include <cstdint>

#include "common/device_state.h"

// The output timing (VO_INTF_SYNC_E) for a video format.
int32_t hal_vo_get_intf_sync(int width, int height, int fps, int scan);
// Device 0, HDMI, layer 0, window 0 and the role's binding; 0 or -1.
int Hi3520dv400_VoInit(HalVideoInfo* info);
// Window, layer, HDMI and device down; 0 (-1 for a role outside the four).
int hal_vo_exit();
