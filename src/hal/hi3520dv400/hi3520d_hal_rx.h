// What the receiver's RTSP client calls on the receiver's media side: the decoder reset of
// a format change. A placeholder for now (it logs once that it is not built yet); the media
// side replaces its body and keeps its contract.
#pragma once

#include <cstdint>

#include "common/device_state.h"

// The largest picture the receiver's decode path holds: its decoder pool is sized for
// 1920 x 1080 and its processing groups for a 1920 x 1920 square.
constexpr int32_t HAL_VDEC_MAX_SIDE = 1920;
constexpr int32_t HAL_VDEC_POOL_WIDTH = 1920;
constexpr int32_t HAL_VDEC_POOL_HEIGHT = 1080;

// Bytes of one H.264 decoder picture of w x h, as the decoder pool sizes its blocks.
uint32_t hal_vdec_h264_block_bytes(uint32_t w, uint32_t h);
// True when pictures of the format (interlaced: two fields a frame) fit the decode path
// that the receiver built at start: a block of its decoder pool and a side of its
// processing groups.
bool hal_vdec_size_fits(const HalVideoFormat& format);

// Rebuilds the stream path for a new format (the receive loop clears vdec_ready before the
// call); vdec_ready is 1 again when it returns 0. A format the decode path cannot hold is
// refused with -1 before anything is torn down, and vdec_ready stays as the caller left it.
int hal_vdec_reset(HalVideoInfo* info);
