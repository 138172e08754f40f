// A track that a session of the RTSP server has set up: its RTP and RTCP senders, ports and
// play state. The connection layer (rtsp_connections) keeps the tracks in its sessions; the
// send scheduler (send_scheduler) holds the started ones in its table and sends through them, so
// both stand on this record and the scheduler needs nothing else of the server.
#pragma once

#include <cstdint>

struct RtpSession;
struct RtcpSession;

struct RtspTrack {
  RtpSession* rtp = nullptr;
  int32_t transport = 0;
  int32_t client_rtp_port = 0;
  int32_t client_rtcp_port = 0;
  int32_t server_rtp_port = 0;
  int32_t server_rtcp_port = 0;
  uint8_t multicast = 0;
  uint8_t paused = 1;
  uint8_t started = 0;
  // A video track that starts (or resumes) waits for the next key frame, so a player never
  // gets pictures it has no parameter sets and references for.
  uint8_t wait_key = 0;
  int32_t kind = 0;   // 0 video, 1 audio, 2 accepted but never sent
  int32_t slot = -1;  // schedule entry, -1 when none
  // The URL the track was set up with: the stream's URL in a PLAY reply's RTP-Info.
  char url[256] = {};
  RtspTrack* next = nullptr;
};

struct RtspRtcpTrack {
  RtcpSession* rtcp = nullptr;
  RtspRtcpTrack* next = nullptr;
};
