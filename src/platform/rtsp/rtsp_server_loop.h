// The RTSP server thread's pass over its connections: the accept, each connection's read,
// the handling of its whole requests by the method handlers (rtsp_methods), the write of its
// replies, the idle watch, and the end of the connections that are done. It stands on the
// connection layer's records and lock (rtsp_connections) and takes g_rtsp_lock itself at
// each entry (the caller must not hold it).
#pragma once

#include <cstdint>

#include "platform/rtsp/rtsp_connections.h"

// Back to the start of a server run: counters and the accept wait (server thread only).
void rtsp_server_loop_start();
// Ends every connection and empties the lists (the server thread's stop).
void rtsp_server_loop_stop();
// One pass of the server at the monotonic time now_ms (the idle watch's clock).
int rtsp_event_loop_step(int listen_fd, uint32_t now_ms);
// Waits until a connection or the listener has something, then serves every connection of
// the list once and ends those that are done.
void rtsp_schedule_connections(RtspConnection** list, int32_t* count);
// One read, handling and write of a connection: 0 to keep it, otherwise the server ends it
// (-10 when its client closed).
int rtsp_serve_connection(RtspConnection* conn);
// One look of the idle watch at the connections of a list, at the monotonic time now_ms:
// marks for closing every connection without a playing session that has completed no
// request within RTSP_IDLE_CLOSE_MS, and gives up the replies of a closing connection
// that its client has not taken in that time. Returns the number of connections marked.
int rtsp_idle_close_step(RtspConnection* list, uint32_t now_ms);
// Handles every whole request in the connection's input and queues the replies.
int rtsp_process_input(RtspConnection* conn);
