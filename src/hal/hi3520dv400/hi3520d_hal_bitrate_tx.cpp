// Bitrate adaptation of the transmitter: a fixed 8 Mbit/s in quality mode, the link level a
// receiver reports in latency mode.
#include "hal/hi3520dv400/hi3520d_hal_bitrate_tx.h"

#include <atomic>

#include "common/kv_thread.h"
#include "common/log.h"

namespace {
constexpr int32_t kQualityMbps = 8;
constexpr uint32_t kQualityPauseMs = 2000;
constexpr uint32_t kSteadyPauseMs = 1000;
constexpr uint32_t kLatencyPauseMs = 500;

KvLoop g_loop;
std::atomic<HalVencRestartFn> g_restart{nullptr};

// The restart handed in, or only the record of the rate when there is none.
int restart_encoder(HalVideoInfo* info, int mbps) {
  auto restart = g_restart.load();
  return restart ? restart(info, mbps) : 0;
}

void* hal_bitrate_thread(void*) {
  hal_bitrate_reset();
  HalBitrateState state;
  while (!g_loop.stopped()) {
    if (g_loop.pause(hal_bitrate_step(&state, restart_encoder))) break;
  }
  return nullptr;
}
}  // namespace

void hal_bitrate_reset() {
  g_device.low_latency = 0;
  g_device.venc_bitrate = kQualityMbps;
}

uint32_t hal_bitrate_step(HalBitrateState* state, HalVencRestartFn restart) {
  if (g_device.low_latency != 1) {
    if (g_device.venc_bitrate != kQualityMbps) {
      g_device.venc_bitrate = kQualityMbps;
      restart(&g_device.video_info, kQualityMbps);
    }
    return kQualityPauseMs;
  }
  if (g_device.link_level == 0) g_device.link_level = 1;
  int32_t level = g_device.link_level;
  int32_t rate = g_device.venc_bitrate;
  if (level == rate) return kSteadyPauseMs;
  // The receiver that set the current rate may raise or lower it; any receiver may lower it;
  // a higher level from another receiver is ignored.
  int32_t req = g_device.bitrate_req_id;
  if (!state->applied || req == state->applied_req || level < rate) {
    g_device.venc_bitrate = level;
    state->applied = true;
    state->applied_req = req;
    restart(&g_device.video_info, level);
  }
  return kLatencyPauseMs;
}

void hal_bitrate_set_restart(HalVencRestartFn restart) { g_restart = restart; }

int hal_bitrate_start() {
  int ret = g_loop.start("hal_bitrate", hal_bitrate_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void hal_bitrate_stop() { g_loop.stop(); }
