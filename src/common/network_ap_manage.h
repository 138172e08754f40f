// The Wi-Fi access point of the roles that serve it, with its automatic channel change
// and client watch; also the driver reload, the interface-address and MAC queries and the
// line editor for the configuration files.
//
// Each of the three threads is a step that does one pass and a thin body that calls it and
// pauses. Every wait of this file (inside a pass too) is a pause on the board's clock that a
// stop ends at once, so the steps run pass by pass on the emulated clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/relaxed_atomic.h"

enum WifiState : int32_t { WIFI_STATE_IDLE = 0, WIFI_STATE_LOST = 1, WIFI_STATE_RUNNING = 3 };

// The access point's state: written by the manager and the client watch, read by the
// automatic channel change, the client watch and the station's signal-level query.
extern RelaxedAtomic<int32_t> g_ap_state;
// Client-watch passes that found a station; once above 0 it is never cleared.
extern RelaxedAtomic<int32_t> g_ap_clients_seen;

constexpr const char* AP_HOSTAPD_CONF = "/plor/hostapd.conf";
constexpr const char* AP_HOSTAPD_OPEN_CONF = "/plor/hostapd_open.conf";
constexpr const char* AP_ARP_TABLE = "/proc/net/arp";
// The automatic channel change walks these channels in this order (after the last, the first).
constexpr int32_t AP_CHANNEL_TABLE[] = {36, 48, 153, 165};

void wifi_driver_unload();
void wifi_driver_load();
void wifi_driver_reload();
// The IPv4 address of an interface as dotted text: 0, or -1 when it has none.
int network_get_if_ip(const char* ifname, char* ip, size_t ip_size);
// The MAC address of an interface as "%02x:..:%02x": 0, or -1.
int get_mac_addr(const char* ifname, char* mac, size_t mac_size);

// ---- line editor (unit paths; lines numbered from 1, of any length and number) ----
// Each edit reads the whole file and writes it back in one piece: a temporary file in the
// same folder, flushed and renamed over the old one, with the old file's mode. A file that
// cannot be opened for reading and writing stays as it is ("Can't   open   file!").
// Removes line `line` (a number past the end removes nothing). 0, or -1.
int conf_delete_line(const char* path, int line);
// Puts `text` before the line that is now number `line`, or after the last line when the
// file has fewer. 0, or -1.
int conf_insert_line(const char* path, int line, const char* text);
// Line `line` becomes `text` (the delete and the insert at one number, in one rewrite).
int conf_replace_line(const char* path, int line, const char* text);

// The line of /plor/hostapd.conf that begins with "channel=": its number, with its text in
// `text` (cut to the buffer); 0 when there is none (`text` then empty); -1 when the file
// cannot be opened.
int ap_find_channel_line(char* text, size_t text_size);
// Saves a channel choice: "wifi:wifi_ch" = index and, when /plor/hostapd.conf's "channel="
// line says another channel, that line = channel, both or neither (the access point's
// restart that follows must find both as they will be after a reboot). A channel below 0, or
// a file without a channel line, saves the index alone. 0, or -1 when nothing was saved (the
// log says why).
int ap_save_channel(int index, int32_t channel);
// Line `line` of /plor/hostapd.conf becomes "channel=N"; a line that says so already is left
// as it is. 0, or -1 when the file could not be read or written (it is then as it was).
int ap_write_channel_line(int line, int32_t channel);
// Rewrites the "ssid=" line of /plor/hostapd.conf from the wlan0 MAC. 0, or -1 when the
// file cannot be opened.
int ap_update_ssid();
// Brings wlan0 up with its address and starts hostapd and udhcpd: mode 1 secured, mode 0
// open. Returns 0.
int ap_start_ap_sever(int mode);
int ap_start_mode_ap();
int ap_start_mode_ap_wps();
// Stops udhcpd and hostapd, then waits 500 us. Returns 0.
int ap_stop_ap_server();
// The access point's stop as the managers and the shutdown call it: ap_stop_ap_server.
int ap_stop();
// A second way to the same stop (nothing in the program calls it).
int ap_server_stop();
// 1 when /proc/net/arp lists a station of the access point's network, 0 when not, -1 when
// the table cannot be opened.
int ap_arp_has_client();

// ---- the access-point manager ----
// What the manager keeps between passes.
struct ApManageState {
  int32_t last_channel = 0;   // the channel last applied
  int32_t mode_snapshot = 0;  // the Wi-Fi mode the access point runs in
  int channel_line = 0;       // the number of the "channel=" line
  int addr_misses = 0;        // passes in a row without a wlan0 address
  bool client_check_logged = false;
  bool link_server_started = false;
};
// The manager's start: 0, or -1 when the channel line cannot be read (the manager ends).
int ap_manage_init(ApManageState& st);
// One pass (the body sleeps 500 ms after it).
void ap_manage_step(ApManageState& st);
void* ap_manage_thread(void* arg);
int ap_manage_start();

// ---- the automatic channel change ----
struct ApChannelState {
  int bad_reports = 0;  // passes in a row with a bad report
  int window = 0;       // passes since the last report
  int changes = 0;      // changes made since the last hold ended
  int hold = 0;         // passes of the hold after the fourth change
};
// One pass (the body sleeps 1 s after it).
void ap_channel_step(ApChannelState& st);
void* ap_channel_thread(void* arg);
int ap_channel_start();

// ---- the client watch ----
struct ApClientWatchState {
  int misses = 0;  // passes in a row that found no station
};
// One pass (the body sleeps 1 s after it).
void ap_client_watch_step(ApClientWatchState& st);
void* ap_client_watch_thread(void* arg);
int ap_client_watch_start();

// ---- what the entry hands in, and teardown ----
// The RTSP server's close of every client, which the transmitter runs before its access
// point restarts: handed in by the program's entry, so the Wi-Fi side names nothing of the
// streaming side above it. With none, there is nothing to close.
void ap_manage_set_close_clients(int (*close_all)());
// Asks the threads of this file to end and waits for them up to timeout_ms. True when none
// runs any more (a later start then runs normally).
bool ap_threads_stop(uint32_t timeout_ms);
