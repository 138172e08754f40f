#include "common/network_sta_manage.h"

#include "common/log.h"
#include "port/port.h"

int sta_manage_start() {
  LOG_NOTICE("sta_manage_start: station manager not built yet\n");
  return 0;
}

void network_sta_kill() {
  // Each daemon is stopped on its own: with "&&" a DHCP client that had already ended
  // (killall then fails) would leave wpa_supplicant associated.
  port_system("killall -15 udhcpc ; killall -15 wpa_supplicant");
  port_usleep(50);
}
