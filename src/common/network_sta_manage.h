// The Wi-Fi station of the roles that join the access point.
#pragma once

int sta_manage_start();
void network_sta_kill();
// 0 when the interface is up, else -1.
int network_if_is_up(const char* ifname);
// Stops the station programs; the next pass of the manager connects again.
void network_sta_stop();
// Signal-strength bars 0..5.
int network_sta_get_signal_level();
