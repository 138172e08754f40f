// The receiver's Wi-Fi channel watch (the transmitter's bitrate thread is in
// hi3520d_hal_bitrate_tx.cpp).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/wifi_channel.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"

namespace {

std::mutex g_chn_life_lock;  // start and stop of the watch's thread, its handle
bool g_chn_running = false;
pthread_t g_chn_thread{};
std::mutex g_chn_lock;  // the stop and the thread's pause
std::condition_variable g_chn_cv;
bool g_chn_stop = false;
std::atomic<int (*)()> g_chn_restart{nullptr};

void* hal_wifi_chn_thread(void*) {
  HalWifiChnWatch watch;
  std::unique_lock<std::mutex> lock(g_chn_lock);
  while (!g_chn_stop) {
    lock.unlock();
    hal_wifi_chn_step(&watch, g_chn_restart.load());
    lock.lock();
    g_chn_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_chn_stop; });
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
  std::lock_guard<std::mutex> life(g_chn_life_lock);
  if (g_chn_running) return 0;
  {
    std::lock_guard<std::mutex> lock(g_chn_lock);
    g_chn_stop = false;
  }
  int ret = kv_thread_start(&g_chn_thread, "hal_wifi_chn", hal_wifi_chn_thread, nullptr, false);
  if (ret != 0) {
    LOG_ERR("avpthread fail, ret = %d\n", ret);
    return ret;
  }
  g_chn_running = true;
  return 0;
}

void hal_wifi_chn_stop() {
  std::lock_guard<std::mutex> life(g_chn_life_lock);
  if (!g_chn_running) return;
  {
    std::lock_guard<std::mutex> lock(g_chn_lock);
    g_chn_stop = true;
  }
  g_chn_cv.notify_all();
  pthread_join(g_chn_thread, nullptr);
  g_chn_running = false;
}
