// The RTSP server of every role.
#pragma once

// Server thread entry: listens on port 554 and serves until rtsp_server_stop.
void* rtsp_server_thread(void* arg);
// Asks the server, its send scheduler and keep-alive thread to end.
void rtsp_server_stop();
