// The Wi-Fi station of the roles that join the access point (DEV_RX, DEV_TX_NET): keeps
// wlan0 connected with wpa_supplicant and udhcpc, watches its address and its wireless
// statistics, rebuilds the link when either is lost, and gives the signal-strength bars.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/relaxed_atomic.h"

// WIFI_STATE_IDLE (0) or WIFI_STATE_RUNNING (3): wpa_supplicant and udhcpc started.
extern RelaxedAtomic<int32_t> g_sta_state;
// Connects in a row in which wlan0 did not come up; the tenth reboots the unit.
extern RelaxedAtomic<int32_t> g_wlan_up_failures;

// The commands of the station side.
constexpr const char STA_KILL_CMD[] = "killall -15 udhcpc ; killall -15 wpa_supplicant";
constexpr const char STA_WLAN_UP_CMD[] = "ifconfig wlan0 up";
constexpr const char STA_WPA_OPEN_CMD[] =
    "wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty_open.conf &";
constexpr const char STA_WPA_SECURE_CMD[] =
    "wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty.conf &";
constexpr const char STA_DHCP_CMD[] = "udhcpc -b -i wlan0 -n -s /plor/default.script";
constexpr const char STA_REBOOT_CMD[] = "reboot -f";

// How often a connect looks for wlan0 to be up, and the pause between two looks.
constexpr int STA_WLAN_UP_CHECKS = 11;
constexpr unsigned STA_WLAN_UP_CHECK_US = 200 * 1000;
// Connects in a row without wlan0 up after which the unit is rebooted.
constexpr int STA_WLAN_UP_FAILURE_LIMIT = 10;
// Passes in a row without a wlan0 address after which the link is rebuilt.
constexpr int STA_NO_ADDR_LIMIT = 10;
// Failed statistics probes in a row after which the link is rebuilt.
constexpr int STA_OUTAGE_LIMIT = 5;
// The pause at the end of every pass of the manager.
constexpr unsigned STA_PASS_US = 500 * 1000;

// 0 when the interface is up (IFF_UP), else -1.
int network_if_is_up(const char* ifname);
// Ends udhcpc and wpa_supplicant.
void network_sta_kill();
// The same, and the station counts as idle: the next pass of the manager connects again.
void network_sta_stop();
// Brings wlan0 up and starts wpa_supplicant (mode 1: the secure access point of
// /plor/empty.conf, 0: the open one of /plor/empty_open.conf) and udhcpc. 0, or -1 when
// wlan0 did not come up (the driver is then reloaded; the tenth time in a row reboots).
int network_sta_connect(int mode);
int network_sta_start_mode_sta();
int network_sta_start_mode_sta_wps();
// Signal-strength bars 0..5.
int network_sta_get_signal_level();
// The same for a caller that asks on every pass: the wireless statistics (a request to the
// driver, which updates them a few times a second) are read again only when the last
// reading is older than max_age_ms at now_ms; the states that give 0 or full bars without
// asking the radio are looked at on every call.
int network_sta_get_signal_level_cached(uint32_t now_ms, uint32_t max_age_ms);

// What the manager keeps from one pass to the next.
struct StaManageState {
  int32_t mode_snapshot = 0;     // the wifi_mode the link was made for
  int32_t no_addr_count = 0;     // passes in a row without a wlan0 address
  int32_t outage_count = 0;      // failed statistics probes in a row
  int32_t link_client_started = 0;  // DEV_TX_NET: the net-role link client was started
};

// The manager's start: the station is idle, the mode is taken, the counts are 0.
void sta_manage_init(StaManageState* st);
// One pass of the manager (without the pause that ends it).
void sta_manage_step(StaManageState* st);
void* sta_manage_thread(void* arg);
int sta_manage_start();
// Ends the manager thread that sta_manage_start made and waits for it (teardown; the
// unit's never ends).
void sta_manage_stop();

// The receiver's RTSP client, which the station side starts once the secure link is made
// and stops when the link is made again, and the receiver display's move to standby when
// the link goes: handed in by the program's entry before the manager starts, so the Wi-Fi
// side names nothing of the streaming side or the media layer above it. A null member is
// left out.
struct StaLinkCalls {
  int (*client_start)() = nullptr;
  int (*client_stop)() = nullptr;
  void (*link_lost)() = nullptr;
};
void sta_manage_set_link_calls(const StaLinkCalls& calls);

// The wireless-statistics query on wlan0 (SIOCGIWSTATS): 0 while the interface is on the
// air, -1 otherwise.
int wifi_stats_probe();

