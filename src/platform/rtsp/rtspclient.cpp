#include "platform/rtsp/rtspclient.h"

#include "common/log.h"

int rtspclient_module_init() {
  LOG_NOTICE("rtspclient_module_init: RTSP client not built yet\n");
  return 0;
}

int rtspclient_start() {
  LOG_NOTICE("rtspclient_start: RTSP client not built yet\n");
  return 0;
}

int rtspclient_stop() {
  LOG_NOTICE("rtspclient_stop: RTSP client not built yet\n");
  return 0;
}

int rtspclient_restart() {
  LOG_NOTICE("rtspclient_restart: RTSP client not built yet\n");
  return 0;
}
