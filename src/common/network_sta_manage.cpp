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

int network_if_is_up(const char* ifname) {
  (void)ifname;
  return -1;
}

void network_sta_stop() { network_sta_kill(); }

int network_sta_get_signal_level() { return 0; }
