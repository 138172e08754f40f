#include "common/network_ap_service_tcp.h"

#include "common/log.h"

int ap_service_start() {
  LOG_NOTICE("ap_service_start: pairing server not built yet\n");
  return 0;
}
