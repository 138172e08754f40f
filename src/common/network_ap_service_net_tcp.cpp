#include "common/network_ap_service_net_tcp.h"

#include "common/log.h"

int ap_service_net_start() {
  LOG_NOTICE("ap_service_net_start: net-role link server not built yet\n");
  return 0;
}
