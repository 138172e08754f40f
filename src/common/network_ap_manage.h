// The Wi-Fi access point of the roles that serve it, with its automatic channel change
// and client watch.
#pragma once

void wifi_driver_unload();
void wifi_driver_load();
void wifi_driver_reload();
int ap_stop_ap_server();
int ap_manage_start();
int ap_stop();
int ap_client_watch_start();
int ap_channel_start();
