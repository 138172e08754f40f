// The RTSP server's methods: the session state machine, the request handlers, their
// replies and the session description. They run on the server thread inside the
// connection layer's lock (rtsp_connections).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtsp/rtsp_connections.h"

struct LinkStatusPacket;

// ---- methods and SDP ----
// The state machine and the handlers need g_rtsp_lock held (rtsp_process_input takes it).
void RTSP_state_machine(RtspConnection* conn, int method);
int rtsp_handle_describe(RtspConnection* conn);
int rtsp_handle_options(RtspConnection* conn);
int rtsp_handle_get_parameter(RtspConnection* conn);
int rtsp_handle_setup(RtspConnection* conn);
int rtsp_handle_play(RtspConnection* conn);
int rtsp_handle_pause(RtspConnection* conn);
int rtsp_handle_teardown(RtspConnection* conn);
int send_describe_reply(RtspConnection* conn, const char* object, const char* sdp, const char* addr);
int rtsp_send_options_reply(RtspConnection* conn, int32_t cseq);
int rtsp_send_setup_reply(RtspConnection* conn, RtspSession* session, RtspTrack* track);
int rtsp_send_play_reply(RtspConnection* conn, RtspSession* session);
int rtsp_send_teardown_reply(RtspConnection* conn, int32_t session_id, int32_t cseq);
int rtsp_build_sdp(RtspConnection* conn, char* sdp, size_t sdp_size, char* addr, size_t addr_size);
void rtsp_ntp_time_string(char* text, size_t size);
// The transmitter's link status record from the device state; the server hands it to the
// send scheduler at its start, which sends it to the own receivers.
void rtsp_fill_link_status(LinkStatusPacket* packet);
// A session id from the module's own generator (1..214748).
int32_t rtsp_new_session_id();

