// The receiver's RTSP client: its start, which connects to the transmitter's server, runs
// the handshake that sets up and plays its two tracks and starts the receive, intercom,
// ping and feeder threads; its stop and restart; and the heartbeat that keeps the session
// alive and the flush thread, which run for the life of the module. The connection and its
// requests are in rtspclient_conn, the receive and intercom loops in rtspclient_recv.
#pragma once

#include <cstdint>

#include "platform/rtsp/rtspclient_conn.h"
#include "platform/rtsp/rtspclient_recv.h"

// ---- module ----
// Receiver start-up: the heartbeat thread, and on DEV_RX the flush thread.
int rtspclient_module_init();
// Ends the heartbeat and flush threads and waits for them (a teardown; the unit's run for
// the life of the process).
void rtspclient_module_exit();
// Connects, plays both tracks and starts the receive, intercom, ping and feeder threads.
// 1 when the client runs, 0 when it did not start. A client that runs (or whose last
// start failed half-way) is stopped first.
int rtspclient_start();
// Stops every client thread that uses the FIFOs or the connection and waits for them, then
// closes the connection and frees the FIFOs. Nothing happens when the client is stopped.
int rtspclient_stop();
// TEARDOWN, stop, clear the picture, start; link_ok is 1 afterwards.
int rtspclient_restart();
// TEARDOWN, stop, start (not used by the unit).
int rtspclient_reconnect();

// ---- heartbeat and flush threads ----
struct RtspHeartbeatState {
  int32_t phase = 0;
  uint32_t due_ms = 0;
};
// One step at the monotonic time now_ms: the milliseconds until the next step is due.
uint32_t rtspclient_heartbeat_step(RtspHeartbeatState* st, uint32_t now_ms);
void* rtspclient_heartbeat_thread(void* arg);

struct RtspFlushState {
  int32_t phase = 0;
  uint32_t due_ms = 0;
};
uint32_t rtspclient_flush_step(RtspFlushState* st, uint32_t now_ms);
void* rtspclient_flush_thread(void* arg);
