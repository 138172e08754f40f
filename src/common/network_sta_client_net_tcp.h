// The net-role link client (DEV_TX_NET): once the station's link is up it connects to the
// access point's own address on NET_LINK_PORT and holds the connection; no data flows.
#pragma once

#include <cstdint>

#include "common/relaxed_atomic.h"

// The TCP port of the net-role link.
constexpr uint16_t NET_LINK_PORT = 10728;
// The access point's own address, where the link server side lives.
constexpr const char NET_LINK_SERVER_ADDR[] = "192.168.100.1";

// Starts the client's thread (a thread that still runs is left as it is).
int sta_client_net_start();
// Thread entry: 0 when the connection fails; otherwise holds it (until sta_client_net_stop).
void* sta_client_net_thread(void* arg);
// Opens the socket and connects it: the connected socket, or -1 (logged; nothing retries).
int sta_client_net_connect();
// 1 from sta_client_net_start until the client's thread has ended.
extern RelaxedAtomic<int32_t> g_sta_client_net_running;
// Makes a holding client close its connection and end, and waits for its thread (teardown;
// the unit's holds until the process ends). Its 1 s step ends at once.
void sta_client_net_stop();
