// The receiver's decoder feeders and link monitor, started by the RTSP client while it is
// connected. Placeholders for now (each logs once that it is not built yet).
#pragma once

// The decoder feeders: thread bodies that run while g_rtspclient_stop is 0. The client
// starts them joinable and joins them before it frees the FIFOs they take frames from.
void* rtspclient_video_thread(void* arg);
void* rtspclient_audio_thread(void* arg);

// Starts the ping thread (detached); the thread-creation result.
int link_ping_start();
