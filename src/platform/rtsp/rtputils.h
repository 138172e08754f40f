// RTP senders of the served tracks (H.264, AAC and H.265 packetizers) and the status
// channel: the transmitter's status packet, the receiver's reply and the intercom audio on
// the RTCP ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct LinkStatusPacket;
struct LinkReply;

// What rtp_send_media sends.
enum SendKind : int32_t {
  SEND_KIND_VIDEO = 0,
  SEND_KIND_AUDIO = 1,
  SEND_KIND_STATUS = 2,
  SEND_KIND_INTERCOM = 3,
};

constexpr int RTP_PACKET_BYTES = 1500;
constexpr int RTP_HEADER_BYTES = 12;
constexpr int RTP_MAX_CHUNK = 1400;        // payload bytes of one H.264 packet or fragment
constexpr int RTP_H265_MAX_CHUNK = 1485;
constexpr uint8_t RTP_PT_H264 = 96;
constexpr uint8_t RTP_PT_AAC = 97;
constexpr uint8_t RTP_PT_H265 = 98;
constexpr int ADTS_HEADER_BYTES = 7;
constexpr int32_t RTP_SESSION_TAG = 257;
constexpr uint8_t INTERCOM_BLOCK_TAG = 26;
constexpr int INTERCOM_DATAGRAM_MAX = 2048;
constexpr int LINK_REPLY_RECV_MAX = 4096;

struct RtpSession {
  int32_t sock = -1;
  sockaddr_in peer{};         // the client's RTP port
  int32_t raw_audio = 0;      // 1: AAC as whole ADTS frames (the system's own receivers)
  uint16_t seq = 0;           // next sequence number
  uint64_t ts_ms = 0;         // send time of the frame being sent
  uint32_t ssrc = 0;          // written big-endian: the interface address's bytes reversed
  uint8_t* pkt = nullptr;     // the packet being built (valid during one send)
  uint8_t* nal_hdr = nullptr;
  uint8_t* fu_ind = nullptr;
  uint8_t* fu_hdr = nullptr;
  int32_t tag = 0;
};

struct RtcpSession {
  int32_t sock = -1;
  sockaddr_in peer{};         // the client's RTCP port, to which the socket is connected
  uint32_t local_addr = 0;    // the interface address, in the byte order of ssrc
  // The RTSP peer's address (network byte order): status replies and intercom audio are
  // taken only from it.
  uint32_t rtsp_peer_addr = 0;
};

RtpSession* rtp_session_create(uint32_t peer_addr, uint16_t peer_port, int32_t tag);
RtcpSession* rtcp_session_create(uint32_t peer_addr, uint16_t peer_port);
void rtp_session_destroy(RtpSession* session);
void rtcp_session_destroy(RtcpSession* session);
void rtp_set_nonblocking(int sock);

int rtp_send_h264(RtpSession* session, const uint8_t* frame, int32_t len);
int rtp_send_aac(RtpSession* session, const uint8_t* frame, int32_t len);
int rtp_send_h265(RtpSession* session, const uint8_t* frame, int32_t len);
int rtp_send_all(int sock, const uint8_t* buf, size_t len, const sockaddr_in* to);
// The send callback of every schedule entry: `session` is the track's RtpSession for the
// video and audio kinds and its RtcpSession for the status and intercom kinds.
int rtp_send_media(void* session, const uint8_t* data, int32_t len, uint64_t time_ms, int32_t kind);

// ---- status channel ----
constexpr uint8_t LINK_STATUS_BYTES = 56;
constexpr uint8_t LINK_REPLY_BYTES = 12;
constexpr int32_t LINK_LEVEL_MAX = 8;

// The 56-byte little-endian wire form of a status packet, and back.
void link_status_encode(const LinkStatusPacket& p, uint8_t out[LINK_STATUS_BYTES]);
void link_status_decode(const uint8_t in[LINK_STATUS_BYTES], LinkStatusPacket& p);
// The 12-byte wire form of a reply, and back.
void link_reply_encode(const LinkReply& r, uint8_t out[LINK_REPLY_BYTES]);
void link_reply_decode(const uint8_t in[LINK_REPLY_BYTES], LinkReply& r);

// Sends the status packet (its wire form) and takes at most one reply.
int rtp_send_link_status(RtcpSession* session, const uint8_t* data, int32_t len);
// Takes one intercom datagram into the speaker queue and sends the microphone block.
int rtp_exchange_speak(RtcpSession* session, const uint8_t* block, int32_t len);
