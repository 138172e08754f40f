#include "common/network_ap_manage.h"

#include "common/log.h"
#include "port/port.h"

void wifi_driver_unload() {
  port_system("rmmod ath6kl_usb");
  port_usleep(500);
  port_system("rmmod cfg80211");
  port_system("rmmod compat");
}

void wifi_driver_load() {
  port_system("insmod /plor/wifi/compat.ko");
  port_usleep(50);
  port_system("insmod /plor/wifi/cfg80211.ko");
  port_usleep(500);
  port_system("insmod /plor/wifi/ath6kl_usb.ko");
  port_usleep(500);
}

void wifi_driver_reload() {
  wifi_driver_unload();
  port_sleep(1);
  wifi_driver_load();
  port_sleep(1);
  port_system("ifconfig wlan0 up");
}

int ap_stop_ap_server() {
  // Each daemon is stopped on its own: with "&&" a DHCP server that had already ended
  // (killall then fails) would leave hostapd running across the restart.
  port_system("killall udhcpd ; killall hostapd");
  port_usleep(500);
  return 0;
}

int ap_stop() { return ap_stop_ap_server(); }

int ap_manage_start() {
  LOG_NOTICE("ap_manage_start: access-point manager not built yet\n");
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

int network_get_if_ip(const char* ifname, char* ip, size_t ip_size) {
  (void)ifname;
  if (ip && ip_size) ip[0] = '\0';
  return -1;
}

int get_mac_addr(const char* ifname, char* mac, size_t mac_size) {
  (void)ifname;
  if (mac && mac_size) mac[0] = '\0';
  return -1;
}
