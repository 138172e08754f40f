// The RTP layer's entries: the one send entry that the send scheduler calls for every kind
// of traffic, the transmitter's side of the status channel (its status packet and the
// receiver's reply) and of the intercom audio on the RTCP ports, and the one receive entry
// of the receiver's RTP sockets. What they are built from has its own headers, included
// here: the sessions and the pacer, the packetizers, the status channel's wire forms and
// the reassembly.
#pragma once

#include <cstdint>

#include "platform/rtsp/rtp_link_status.h"
#include "platform/rtsp/rtp_packetizer.h"
#include "platform/rtsp/rtp_reassembly.h"
#include "platform/rtsp/rtp_session.h"

// What rtp_send_media sends.
enum SendKind : int32_t {
  SEND_KIND_VIDEO = 0,
  SEND_KIND_AUDIO = 1,
  SEND_KIND_STATUS = 2,
  SEND_KIND_INTERCOM = 3,
};

constexpr uint8_t INTERCOM_BLOCK_TAG = 26;
constexpr int INTERCOM_DATAGRAM_MAX = 2048;
constexpr int LINK_REPLY_RECV_MAX = 4096;

// The send callback of every schedule entry: `session` is the track's RtpSession for the
// video and audio kinds and its RtcpSession for the status and intercom kinds. `time_us` is
// the frame's time on the media clock (its capture time) in microseconds: the video
// timestamp is that time at 90 kHz, the audio track's counted clock starts from it.
int rtp_send_media(void* session, const uint8_t* data, int32_t len, uint64_t time_us, int32_t kind);

// Sends the status packet (its wire form) and takes at most one reply.
int rtp_send_link_status(RtcpSession* session, const uint8_t* data, int32_t len);
// Takes one intercom datagram into the speaker queue and sends the microphone block.
int rtp_exchange_speak(RtcpSession* session, const uint8_t* block, int32_t len);

// One datagram from the video or audio RTP socket: -1 for no packet or one too short for
// the fields of its kind, else 0 (gaps, losses, late copies and other payload types are
// not errors).
int rtp_rx_packet(const uint8_t* packet, int32_t len);
