#include "common/network_sta_manage.h"

#include "common/log.h"

int sta_manage_start() {
  LOG_NOTICE("sta_manage_start: station manager not built yet\n");
  return 0;
}

void network_sta_kill() { LOG_NOTICE("network_sta_kill: station manager not built yet\n"); }
