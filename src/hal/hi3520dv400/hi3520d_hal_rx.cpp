#include "hal/hi3520dv400/hi3520d_hal_rx.h"

#include <atomic>

#include "common/log.h"

namespace {

uint32_t align_up(uint32_t x, uint32_t a) { return (x + a - 1) / a * a; }

// A placeholder says once per process that it stands in for what is not built yet.
void not_built_once(std::atomic<bool>& said, const char* what) {
  if (!said.exchange(true)) LOG_NOTICE("%s: not built yet\n", what);
}

std::atomic<bool> g_said_reset{false};

}  // namespace

uint32_t hal_vdec_h264_block_bytes(uint32_t w, uint32_t h) {
  const uint32_t W = align_up(w, 64);
  const uint32_t H = align_up(h, 16);
  const uint32_t extra = align_up(W, 2048) / 128 * (H / 2);
  return align_up((W * H + extra) * 3 / 2, 256);
}

bool hal_vdec_size_fits(const HalVideoFormat& f) {
  if (f.width <= 0 || f.height <= 0) return false;
  const int64_t frame_lines = f.scan == 1 ? 2 * static_cast<int64_t>(f.height) : f.height;
  if (f.width > HAL_VDEC_MAX_SIDE || frame_lines > HAL_VDEC_MAX_SIDE) return false;
  return hal_vdec_h264_block_bytes(static_cast<uint32_t>(f.width), static_cast<uint32_t>(frame_lines)) <=
         hal_vdec_h264_block_bytes(HAL_VDEC_POOL_WIDTH, HAL_VDEC_POOL_HEIGHT);
}

int hal_vdec_reset(HalVideoInfo* info) {
  if (!info) return -1;
  const HalVideoFormat f = hal_video_load(*info);
  if (!hal_vdec_size_fits(f)) {
    LOG_ERR("vdec reset refused: %d*%d, scan = %d does not fit the decode path\n", f.width, f.height, f.scan);
    return -1;
  }
  not_built_once(g_said_reset, "hal_vdec_reset");
  g_device.vdec_ready = 1;
  return 0;
}
