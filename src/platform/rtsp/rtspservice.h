// The RTSP server of every role: its thread, which listens on the server port and runs the
// server's pass (rtsp_server_loop) over the connection layer (rtsp_connections) and the
// methods (rtsp_methods). The session description's parameter sets are kept in rtsp_sdp.
#pragma once

#include "platform/rtsp/rtsp_connections.h"
#include "platform/rtsp/rtsp_methods.h"
#include "platform/rtsp/rtsp_server_loop.h"
#include "platform/queues/rtsp_sdp.h"

// Server thread entry: hands the send scheduler the link status fill, starts the scheduler
// and (on the transmitter) the keep-alive thread, listens on port 554 and serves until
// rtsp_server_stop; then it ends its scheduler and keep-alive threads, closes every
// connection and frees the FIFOs, so it can be started again.
void* rtsp_server_thread(void* arg);
// The keep-alive thread: clears the marks, waits 12 s, cuts (rtsp_work_step), until the stop.
// Its waits end at once when the server is asked to stop.
void* rtsp_work_thread(void* arg);
// Asks the server, its send scheduler and keep-alive thread to end.
void rtsp_server_stop();
