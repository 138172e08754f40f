#include "platform/rtsp/rtspservice.h"

#include "common/log.h"

void* rtsp_server_thread(void*) {
  LOG_NOTICE("rtsp_server_thread: RTSP server not built yet\n");
  return nullptr;
}

void rtsp_server_stop() { LOG_NOTICE("rtsp_server_stop: RTSP server not built yet\n"); }
