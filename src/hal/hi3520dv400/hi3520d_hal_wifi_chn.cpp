// The receiver's Wi-Fi channel watch.
#include "hal/hi3520dv400/hi3520d_hal_wifi_chn.h"

#include <atomic>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/wifi_channel.h"

namespace {

KvLoop g_chn_loop;
std::atomic<int (*)()> g_chn_restart{nullptr};

void* hal_wifi_chn_thread(void*) {
  HalWifiChnWatch watch;
  while (!g_chn_loop.stopped()) {
    hal_wifi_chn_step(&watch, g_chn_restart.load());
    if (g_chn_loop.pause(1000)) break;
  }
  return nullptr;
}

}  // namespace

void hal_wifi_chn_step(HalWifiChnWatch* watch, int (*restart)()) {
  if (g_device.wifi_chn_changed == 1) {
    // An announcement while the channel stayed where it was a second ago: the transmitter
    // did not move after all, so the link is rebuilt from scratch.
    if (wifi_index_to_channel(g_device.wifi_ch_index) == watch->seen_channel) {
      LOG_NOTICE("change wifi chn but the same ...\n");
      g_device.stream_video_info.height = 0;
      g_device.stream_video_info.width = 0;
      g_device.stream_video_info.fps = 0;
      if (restart) restart();
    }
    g_device.wifi_chn_changed = 0;
  }
  watch->seen_channel = wifi_index_to_channel(g_device.wifi_ch_index);
}

void hal_wifi_chn_set_restart(int (*restart)()) { g_chn_restart = restart; }

int hal_wifi_chn_start() {
  int ret = g_chn_loop.start("hal_wifi_chn", hal_wifi_chn_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void hal_wifi_chn_stop() { g_chn_loop.stop(); }
