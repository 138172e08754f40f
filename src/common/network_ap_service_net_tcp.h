// The net-role link server side (DEV_RX_NET). Its thread ends at once: the link carries no
// data and the server side never opens its port. The listening routine stays for the day
// the link carries something.
#pragma once

#include "common/relaxed_atomic.h"

#include <cstdint>

// The listening socket of ap_service_net_open_socket; -1 while none is open.
extern RelaxedAtomic<int32_t> g_ap_service_net_listen_fd;

int ap_service_net_start();
// Thread entry: sleeps 1 s and ends with 0.
void* ap_service_net_thread(void* arg);
// Opens the listening socket on NET_LINK_PORT (closing a previous one): 0, or -1 (no
// socket, no address reuse), -2 (bind), -3 (listen).
int ap_service_net_open_socket();
