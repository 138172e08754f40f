// The Wi-Fi access point of the roles that serve it, with its automatic channel change
// and client watch; also the driver reload, the interface-address and MAC queries and the
// line editor for the configuration files.
#pragma once

#include <cstddef>
#include <cstdint>

enum WifiState : int32_t { WIFI_STATE_IDLE = 0, WIFI_STATE_LOST = 1, WIFI_STATE_RUNNING = 3 };


void wifi_driver_unload();
void wifi_driver_load();
void wifi_driver_reload();
// The IPv4 address of an interface as dotted text: 0, or -1 when it has none.
int network_get_if_ip(const char* ifname, char* ip, size_t ip_size);
// The MAC address of an interface as "%02x:..:%02x": 0, or -1.
int get_mac_addr(const char* ifname, char* mac, size_t mac_size);
int ap_stop_ap_server();
int ap_manage_start();
int ap_stop();
int ap_client_watch_start();
int ap_channel_start();
