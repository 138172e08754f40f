#include "common/network_sta_client_net_tcp.h"

#include "common/log.h"

int sta_client_net_start() {
  LOG_NOTICE("sta_client_net_start: net-role link client not built yet\n");
  return 0;
}
