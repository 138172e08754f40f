#include "platform/rtsp/rtsp_feeders.h"

#include <atomic>

#include "common/log.h"

namespace {

// A placeholder says once per process that it stands in for what is not built yet.
void not_built_once(std::atomic<bool>& said, const char* what) {
  if (!said.exchange(true)) LOG_NOTICE("%s: not built yet\n", what);
}

std::atomic<bool> g_said_video{false};
std::atomic<bool> g_said_audio{false};
std::atomic<bool> g_said_ping{false};

}  // namespace

void* rtspclient_video_thread(void*) {
  not_built_once(g_said_video, "rtspclient_video_thread");
  return nullptr;
}

void* rtspclient_audio_thread(void*) {
  not_built_once(g_said_audio, "rtspclient_audio_thread");
  return nullptr;
}

int link_ping_start() {
  not_built_once(g_said_ping, "link_ping_start");
  return 0;
}
