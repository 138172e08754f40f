// The pairing client: on a station unit joined to the open access point, it asks the pairing
// server for the SSID line and the passphrase line, confirms with the OK exchange, writes
// /plor/empty.conf for wpa_supplicant and switches the unit to the secure station
// ("mode_sta").
#pragma once

#include <atomic>
#include <string>

#include "common/device_state.h"
#include "common/pairing_frame.h"

constexpr const char* STA_CLIENT_SERVER_ADDR = "192.168.100.1";
constexpr const char* STA_CLIENT_WPA_CONF_PATH = "/plor/empty.conf";

// The number of the client's next QXR#OKOK send; it lasts for the process.
extern i32 g_sta_client_okok_count;
// Set to end the client thread at its next pass (a teardown).
extern std::atomic<bool> g_sta_client_stop;

// One connection to the pairing server and what the client learnt on it.
struct StaClientSession {
  int fd = -1;
  PairingReader reader;
  char ssid[PAIRING_TEXT_SIZE] = {};  // the "ssid=" line from the server
  char pass[PAIRING_TEXT_SIZE] = {};  // the "wpa_passphrase=" line from the server
  bool done = false;
};

// Connects to the pairing server: 0, or -1 with the socket closed and
// pairing_client_running cleared, so that the station manager starts a new client.
int sta_client_connect(StaClientSession* s);
// One pass of the exchange: 1 go on; 0 the client ended (credentials saved and the mode
// switched, or the server went away: socket closed and pairing_client_running cleared).
int sta_client_step(StaClientSession* s);
void* sta_client_thread(void* arg);
int sta_client_start();
// Takes the values out of the two lines, checks them and writes /plor/empty.conf together
// with the saved mode "mode_sta" (both or neither): 0 or -1.
int sta_client_save_credentials(const char* ssid_line, const char* pass_line);
// Writes the wpa_supplicant file at the unit path atomically, mode 0600: 0, or -1 with the
// old file left as it was (also for an SSID or passphrase that fails its check).
int sta_client_write_wpa_conf(const char* ssid, const char* pass, const char* path);
// The text of the wpa_supplicant file for a checked SSID and passphrase.
std::string sta_client_wpa_conf_text(const char* ssid, const char* pass);
