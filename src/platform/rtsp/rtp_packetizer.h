// The RTP packetizers of the served tracks: H.264 in the system's own form (to its own
// receivers) or the standard form (RFC 6184, to any other player, through the session's
// pacer), AAC as whole ADTS frames or in the AAC-hbr form (RFC 3640), and H.265.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rtsp/rtp_session.h"

constexpr int RTP_MAX_CHUNK = 1400;        // payload bytes of one H.264 packet or fragment
constexpr int RTP_H265_MAX_CHUNK = 1485;
constexpr uint32_t AAC_FRAME_SAMPLES = 1024;  // samples per channel in one AAC-LC access unit
// How far an AAC access unit's own time may lie from the track's count of 1024 samples per
// unit before the unit is stamped with its own time: a quarter of a unit. Further off, units
// were lost on the way, the sound paused, or its clock started again.
constexpr uint32_t AAC_CLOCK_SLACK_SAMPLES = AAC_FRAME_SAMPLES / 4;

// One RTP payload of an access unit in the standard H.264 form: `head_len` bytes of `head`
// (none for a single NAL unit packet, whose payload starts with the unit's own header; the
// FU indicator and FU header for an FU-A fragment) followed by `len` bytes of the access unit
// from `offset`. `marker` is set on the last payload of the access unit.
struct H264Payload {
  uint8_t head[2] = {};
  uint8_t head_len = 0;
  size_t offset = 0;
  size_t len = 0;
  bool marker = false;
};
// Lays out the RTP payloads of one Annex-B access unit (RFC 6184, packetization mode 1): the
// unit is split at its start codes (3 or 4 bytes; zero bytes before a start code belong to
// it) into NAL units; a NAL unit of at most max_payload bytes is one single NAL unit packet,
// a longer one FU-A fragments of at most max_payload bytes whose indicator and header carry
// its NRI and type. An access unit without a start code is taken as one NAL unit; empty NAL
// units are skipped. Fills `out` (cleared first) and returns the number of payloads; 0 for
// no access unit or a max_payload below 3.
size_t h264_packetize_rfc6184(const uint8_t* au, size_t len, size_t max_payload, std::vector<H264Payload>& out);

// H.264: an own receiver's session sends the access unit at once; any other player's queues
// its packets for rtp_pace_step.
int rtp_send_h264(RtpSession* session, const uint8_t* frame, int32_t len);
int rtp_send_aac(RtpSession* session, const uint8_t* frame, int32_t len);
int rtp_send_h265(RtpSession* session, const uint8_t* frame, int32_t len);
