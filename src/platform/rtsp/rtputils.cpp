/*
 * Carries traffic between the sessions and the network in both directions. Outgoing frames, status
 * packets and microphone blocks enter through one dispatcher that picks the sender by kind;
 * incoming RTP datagrams are parsed, sequence-checked and handed to the reassembly of their
 * payload type. The status and intercom paths also poll the socket they send on, and an accepted
 * datagram replaces the session's peer, so later sends go to the address it came from. Link
 * replies end in g_device, received intercom audio in the speaker queue.
 */
#include "platform/rtsp/rtputils.h"

#include <sys/socket.h>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"

// The cast follows kind alone, so a kind paired with the other session type would treat the object
// as something it is not.
int rtp_send_media(void* session, const uint8_t* data, int32_t len, uint64_t time_us, int32_t kind) {
  if (!session) return -1;
  int r;
  switch (kind) {
    case SEND_KIND_VIDEO: {
      auto* s = static_cast<RtpSession*>(session);
      // Set before the send, because the packetizer gets the time only through the session.
      s->ts_us = time_us;
      r = rtp_send_h264(s, data, len);
      break;
    }
    case SEND_KIND_AUDIO: {
      auto* s = static_cast<RtpSession*>(session);
      s->ts_us = time_us;
      r = rtp_send_aac(s, data, len);
      break;
    }
    case SEND_KIND_STATUS:
      r = rtp_send_link_status(static_cast<RtcpSession*>(session), data, len);
      break;
    case SEND_KIND_INTERCOM:
      r = rtp_exchange_speak(static_cast<RtcpSession*>(session), data, len);
      break;
    default:
      return -1;
  }
  // Exactly -1 from a sender is a failure; other results become 0.
  return r == -1 ? -1 : 0;
}
int rtp_send_link_status(RtcpSession* s, const uint8_t* data, int32_t len) {
  if (!s || !data || len <= 0) return -1;
  if (rtp_send_to(s->sock, data, static_cast<size_t>(len), s->peer) < 0) {
    LOG_INFO("Failed to send!\n");
    return -1;
  }
  // At most one reply per status packet. The socket is connected to the receiver's status
  // port, so only its datagrams wait here; one that is no reply (too short, a level out of
  // range) is dropped on the way.
  static thread_local uint8_t buf[LINK_REPLY_RECV_MAX];
  // The bound keeps a run of dropped datagrams from holding the sending thread; what is left stays
  // in the socket for the next call.
  for (int tries = 0; tries < 16; ++tries) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = port_recvfrom(s->sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) return 0;
    // link_reply_decode gets no length, and buf still holds bytes of earlier datagrams, so a short
    // one must not reach it.
    if (!rtcp_from_rtsp_peer(s, from) || n < LINK_REPLY_BYTES) continue;
    if (s->own_client != 1) {
      // A player that is not one of our receivers does not steer the link.
      LOG_ERR_RATE(5000, "status reply of %d bytes from a client that is no own receiver, dropped\n",
                   static_cast<int>(n));
      continue;
    }
    LinkReply reply;
    link_reply_decode(buf, reply);
    if (reply.kind == LINK_REPLY_LEVEL) {
      if (reply.level < 0 || reply.level > LINK_LEVEL_MAX) continue;
      s->peer = from;
      g_device.link_level = reply.level;
      g_device.bitrate_req_id = s->sock;
      if (g_device.link_level == 0 && g_device.chan_bad_report == 0) g_device.chan_bad_report = 1;
    } else {
      s->peer = from;
      g_device.link_reply = reply;
    }
    return 0;
  }
  return 0;
}

// Receiving comes first, so a peer learned from a datagram is already used for the block sent in
// the same call. The two flags are independent: either direction can run alone.
int rtp_exchange_speak(RtcpSession* s, const uint8_t* block, int32_t len) {
  if (!s) return 0;
  if (g_device.listen_on == 1) {
    static thread_local uint8_t buf[INTERCOM_DATAGRAM_MAX];
    for (int tries = 0; tries < 16; ++tries) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = port_recvfrom(s->sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      // Leaves the loop, not the function: the microphone block below still has to go out.
      if (n <= 0) break;
      if (!rtcp_from_rtsp_peer(s, from)) continue;
      // The socket sends from the server port the SETUP reply named, so a player that is no
      // own receiver sends its RTCP reports here: they are no intercom audio.
      if (s->own_client != 1) continue;
      s->peer = from;
      speak_buffer_put(buf, static_cast<int32_t>(n), INTERCOM_BLOCK_TAG);
      break;
    }
  }
  if (g_device.speak_on == 1 && block && len > 0) {
    rtp_send_to(s->sock, block, static_cast<size_t>(len), s->peer);
  }
  return 0;
}
int rtp_rx_packet(const uint8_t* packet, int32_t len) {
  RtpHeader hdr;
  if (rtp_parse_header(&hdr, packet, len) != 0) return -1;
  switch (hdr.payload_type) {
    case RTP_PT_H264: {
      if (len < RTP_H264_SINGLE_MIN) return -1;
      const bool fu = (packet[12] & 0x1F) == H264_NAL_FU_A;
      if (fu && len < RTP_H264_FU_MIN) return -1;
      // Lengths are tested first, so a packet that is too short takes no part in the sequence
      // check.
      const RtpSeqVerdict v = rtp_rx_seq_check(g_rtp_seq_h264, hdr.seq, "[H264]", true);
      if (fu) {
        return rtp_rx_h264(hdr, packet + 14, len - 14, RTP_RX_FRAGMENT,
                           static_cast<uint8_t>(packet[13] & (RTP_FU_START | RTP_FU_END)), v);
      }
      return rtp_rx_h264(hdr, packet + 13, len - 13, RTP_RX_SINGLE, 0, v);
    }
    case RTP_PT_H265: {
      if (len < RTP_H265_SINGLE_MIN) return -1;
      const bool fu = packet[12] == H265_FU_INDICATOR0 && packet[13] == H265_FU_INDICATOR1;
      if (fu && len < RTP_H265_FU_MIN) return -1;
      const RtpSeqVerdict v = rtp_rx_seq_check(g_rtp_seq_h265, hdr.seq, "[H265]", true);
      if (fu) {
        // The shift rebuilds the first byte of the NAL header from the type in the FU header: type
        // 19 gives 38 (0x26).
        return rtp_rx_h265(hdr, packet + 15, len - 15, RTP_RX_FRAGMENT,
                           static_cast<uint8_t>(packet[14] & (RTP_FU_START | RTP_FU_END)),
                           static_cast<uint8_t>((packet[14] & 0x3F) << 1), v);
      }
      return rtp_rx_h265(hdr, packet + 12, len - 12, RTP_RX_SINGLE, 0, 0, v);
    }
    case RTP_PT_AAC: {
      if (len < RTP_AAC_MIN) return -1;
      // Late audio is dropped here, whereas the video branches pass the verdict on to the
      // reassembly.
      if (rtp_rx_seq_check(g_rtp_seq_aac, hdr.seq, "[AAC]", false) == RTP_SEQ_LATE) return 0;
      return rtp_rx_aac(hdr, packet + 12, len - 12);
    }
    default:
      return 0;  // not a stream of ours
  }
}
