#include "common/network_sta_client_tcp.h"

#include "common/log.h"

int sta_client_start() {
  LOG_NOTICE("sta_client_start: pairing client not built yet\n");
  return 0;
}
