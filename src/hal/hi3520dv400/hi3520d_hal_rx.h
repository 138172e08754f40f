// The receiver's media sequence: two decode paths that share the HDMI output - the stream
// path (H.264 decoder channel 0 into processing group 0), fed by the receiver's decoder
// feeder, and the picture path (JPEG decoder channel 1 into group 1) that shows the black
// standby picture with the on-screen text - their teardown, and the reset of the stream
// path that the receive loop runs when the transmitter announces a new format. The set-up,
// the teardown and the reset exclude each other (one media lock of the receiver).
#pragma once

#include <cstdint>

#include "common/device_state.h"
#include "port/mpp/mpp.h"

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

// The stream path's decoder-channel size for a format (1920 x 1080 when a value is 0, two
// fields a frame when interlaced) and its processing-group size (a square of the larger side).
MppSize hal_vdec_chn_size(const HalVideoFormat& format);
MppSize hal_vdec_grp_size(const MppSize& chn_size);

// Both decode paths, the output and the standby picture, always for 1920 x 1080 (a format
// with a 0 in it is replaced by 1920 x 1080 at 60 first): 0, or the failing routine's
// result after everything made was taken down again. vdec_ready stays 0 until
// hal_vdec_open_stream: a feeder that started sending before the receiver's start is over
// would put the stream on the window, and the start would then put the standby picture
// back over it.
int hal_vdec_init(HalVideoInfo* info);
// Hands the stream path to the feeder: vdec_ready is 1 from now while the path is built.
void hal_vdec_open_stream();
// Both paths, the output and the system down (the on-screen text's thread stops first);
// the result of the last unbind.
int hal_vdec_exit();
// True from a successful hal_vdec_init to hal_vdec_exit.
bool hal_vdec_path_up();

// Rebuilds the stream path for a new format (the receive loop clears vdec_ready before the
// call); vdec_ready is 1 again when it returns 0 (once the stream path was opened). A format the decode path cannot hold is
// refused with -1 before anything is torn down, and so is a reset while the decode paths
// are not up; vdec_ready then stays as the caller left it. A rebuild that fails returns -1
// with vdec_ready 0, so that the feeder sends nothing into a path that is not there.
int hal_vdec_reset(HalVideoInfo* info);
// The two halves of the reset, each under the media lock: the stream path and the output
// down (picture path, pools and system stay); then up again for the format.
int hal_vdec_exit_reset();
int hal_vdec_init_reset(HalVideoInfo* info);

// A picture-only variant: one JPEG channel and group showing /plor/blackImage.jpg through
// the send thread; 0 or the failing routine's result.
int hal_vdec_jpg_init(HalVideoInfo* info);
