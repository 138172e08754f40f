#include "common/network_ap_manage.h"

#include "common/log.h"

void wifi_driver_reload() { LOG_NOTICE("wifi_driver_reload: Wi-Fi driver handling not built yet\n"); }

int ap_manage_start() {
  LOG_NOTICE("ap_manage_start: access-point manager not built yet\n");
  return 0;
}

int ap_stop() {
  LOG_NOTICE("ap_stop: access-point manager not built yet\n");
  return 0;
}

int ap_client_watch_start() {
  LOG_NOTICE("ap_client_watch_start: client watch not built yet\n");
  return 0;
}

int ap_channel_start() {
  LOG_NOTICE("ap_channel_start: automatic channel change not built yet\n");
  return 0;
}
