// The pairing server: on the unit that serves the open access point, it hands a station the
// SSID line and the passphrase line of /plor/hostapd.conf over TCP port PAIRING_PORT, then,
// after the OK exchange, switches the unit to the secure access point ("mode_ap").
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "common/device_state.h"
#include "common/pairing_frame.h"

constexpr const char* AP_SERVICE_CONF_PATH = "/plor/hostapd.conf";

extern i32 g_ap_service_listen_fd;  // -1: none
extern i32 g_ap_service_client_fd;  // -1: none
// How long a session waits for a whole frame from its client before it drops the client,
// so an idle client cannot hold pairing.
extern std::atomic<uint32_t> g_ap_service_idle_timeout_ms;
// Set to end the server thread (and its session) at its next pass (a teardown).
extern std::atomic<bool> g_ap_service_stop;

// The "ssid=" / "wpa_passphrase=" line of /plor/hostapd.conf, with its newline, into the
// zeroed buffer: 1 found, 0 no such line (buffer empty), -1 the file cannot be opened or the
// line is longer than PAIRING_LINE_MAX (refused whole, never cut; buffer empty).
int ap_service_read_ssid(std::span<char, PAIRING_PAYLOAD_SIZE> line);
int ap_service_read_pass(std::span<char, PAIRING_PAYLOAD_SIZE> line);
// The listening socket on any address, port PAIRING_PORT: 0, or -1 (socket or option),
// -2 (bind), -3 (listen).
int ap_service_open_socket();
// Serves the client on g_ap_service_client_fd: 1 after the OK exchange (the client socket
// stays open), 0 when the client went, timed out or the thread is stopped (socket closed).
int ap_service_session();
// One pass of the server thread: accepts a client or runs its session. 1: go on; 0: the
// thread ends (accept failed, pairing completed, or stopped).
int ap_service_step();
void* ap_service_thread(void* arg);
// Starts the server thread; one that still runs from an earlier start is ended first.
int ap_service_start();
// Ends the server thread and waits for it (teardown; the unit's ends by itself once paired).
void ap_service_stop();
