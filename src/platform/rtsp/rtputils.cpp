#include "platform/rtsp/rtputils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"

namespace {

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put_le32(uint8_t* p, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
int32_t get_le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

// The IPv4 address of "eth1", else of "wlan0", as the four bytes in network order read
// little-endian first (so that writing it big-endian reverses them). false when neither.
bool interface_word(int sock, uint32_t* word) {
  for (const char* name : {"eth1", "wlan0"}) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (port_if_ioctl(sock, SIOCGIFADDR, &ifr) == 0) {
      sockaddr_in sin;
      std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr.s_addr);
      *word = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
      return true;
    }
  }
  return false;
}

bool is_broadcast_peer(uint32_t peer_addr) {
  return (reinterpret_cast<const uint8_t*>(&peer_addr))[3] == 255;
}

void write_header(uint8_t* pkt, uint8_t pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  pkt[0] = 0x80;
  pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  put_be16(pkt + 2, seq);
  put_be32(pkt + 4, ts);
  put_be32(pkt + 8, ssrc);
}

uint32_t rtp_timestamp(uint64_t ts_ms, uint32_t rate_per_ms) {
  return static_cast<uint32_t>(ts_ms * rate_per_ms);
}

ssize_t send_to_peer(int sock, const uint8_t* buf, size_t len, const sockaddr_in& peer) {
  return port_sendto(sock, buf, len, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

// A datagram from outside is taken only from the RTSP peer's address.
bool from_rtsp_peer(const RtcpSession* s, const sockaddr_in& from) {
  return s->rtsp_peer_addr == 0 || from.sin_addr.s_addr == s->rtsp_peer_addr;
}

}  // namespace

namespace {
// Opens a session's datagram socket towards the peer (broadcast allowed towards a broadcast
// address) and reads the local address word: the socket, or -1 after saying what failed.
// A connected socket (the RTCP ports, which also receive) takes datagrams from the peer's
// address and port only: the kernel drops every other sender's before they reach its queue.
int open_session_socket(uint32_t peer_addr, uint16_t peer_port, bool nonblocking, bool connected,
                        sockaddr_in* peer, uint32_t* local_word) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    rtsp_plain("Failed to create socket\n");
    return -1;
  }
  if (nonblocking) rtp_set_nonblocking(sock);
  if (is_broadcast_peer(peer_addr)) {
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      rtsp_plain("Failed to set socket\n");
      close(sock);
      return -1;
    }
  }
  peer->sin_family = AF_INET;
  peer->sin_port = htons(peer_port);
  peer->sin_addr.s_addr = peer_addr;
  if (!interface_word(sock, local_word)) {
    LOG_ERR("Failed to get host eth0 or wlan0 ip\n");
    close(sock);
    return -1;
  }
  if (connected && port_connect(sock, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
    LOG_ERR("Failed to connect the RTCP socket to %s:%u\n", ip, static_cast<unsigned>(peer_port));
    close(sock);
    return -1;
  }
  return sock;
}
}  // namespace

RtpSession* rtp_session_create(uint32_t peer_addr, uint16_t peer_port, int32_t tag) {
  auto* s = new (std::nothrow) RtpSession();
  if (!s) {
    rtsp_plain("Failed to create RTP handle\n");
    return nullptr;
  }
  s->sock = open_session_socket(peer_addr, peer_port, false, false, &s->peer, &s->ssrc);
  if (s->sock < 0) {
    delete s;
    return nullptr;
  }
  s->seq = 0;
  s->ts_ms = 0;
  s->tag = tag;
  rtsp_plain("<><><><>success creat RTP<><><><>\n");
  return s;
}

RtcpSession* rtcp_session_create(uint32_t peer_addr, uint16_t peer_port) {
  auto* s = new (std::nothrow) RtcpSession();
  if (!s) {
    rtsp_plain("Failed to create RTCP handle\n");
    return nullptr;
  }
  s->sock = open_session_socket(peer_addr, peer_port, true, true, &s->peer, &s->local_addr);
  if (s->sock < 0) {
    delete s;
    return nullptr;
  }
  s->rtsp_peer_addr = peer_addr;
  rtsp_plain("<><><><>success creat RTCP<><><><>\n");
  return s;
}

void rtp_session_destroy(RtpSession* session) {
  if (!session) return;
  if (session->sock >= 0) close(session->sock);
  LOG_INFO("free RTP connect!\n");
  delete session;
}

void rtcp_session_destroy(RtcpSession* session) {
  if (!session) return;
  if (session->sock >= 0) close(session->sock);
  LOG_INFO("free RTCP connect!\n");
  delete session;
}

void rtp_set_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    LOG_ERR("fcntl F_GETFL fail\n");
    return;
  }
  if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) LOG_ERR("fcntl F_SETFL fail\n");
}

int rtp_send_h264(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  s->pkt = pkt;
  // The send time is the scheduler pass's one reading of the wall clock (ts_ms): the
  // sender reads no clock of its own.
  const uint32_t ts = rtp_timestamp(s->ts_ms, 90);
  const uint8_t h = frame[0];
  // Transmitters send the access unit from its first byte, receivers from its second.
  const bool tx = dev_is_tx(g_device.dev_type);
  const uint8_t* payload = tx ? frame : frame + 1;
  int32_t n = tx ? len : len - 1;
  int result = 0;
  if (n <= RTP_MAX_CHUNK) {
    write_header(pkt, RTP_PT_H264, true, s->seq++, ts, s->ssrc);
    s->nal_hdr = pkt + 12;
    *s->nal_hdr = h;
    std::memcpy(pkt + 13, payload, static_cast<size_t>(n));
    if (send_to_peer(s->sock, pkt, static_cast<size_t>(13 + n), s->peer) < 0) result = -1;
  } else {
    s->fu_ind = pkt + 12;
    s->fu_hdr = pkt + 13;
    *s->fu_ind = static_cast<uint8_t>((h & 0xE0) | 28);
    bool first = true;
    while (n > 0) {
      bool last = n <= RTP_MAX_CHUNK;
      write_header(pkt, RTP_PT_H264, last, s->seq++, ts, s->ssrc);
      *s->fu_hdr = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (h & 0x1F));
      int32_t chunk = last ? n : RTP_MAX_CHUNK;
      std::memcpy(pkt + 14, payload, static_cast<size_t>(chunk));
      if (send_to_peer(s->sock, pkt, static_cast<size_t>(14 + chunk), s->peer) < 0) {
        result = -1;
        break;
      }
      payload += chunk;
      n -= chunk;
      first = false;
    }
  }
  s->pkt = s->nal_hdr = s->fu_ind = s->fu_hdr = nullptr;
  return result;
}

int rtp_send_aac(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  // Whole frames go out with their ADTS header; the AAC-hbr form needs one to strip.
  if (s->raw_audio == 1 ? len > RTP_PACKET_BYTES - RTP_HEADER_BYTES
                        : (len < ADTS_HEADER_BYTES || len + 9 > RTP_PACKET_BYTES)) {
    return -1;
  }
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  write_header(pkt, RTP_PT_AAC, true, s->seq++, rtp_timestamp(s->ts_ms, 48), s->ssrc);
  size_t total;
  if (s->raw_audio == 1) {
    std::memcpy(pkt + 12, frame, static_cast<size_t>(len));
    total = static_cast<size_t>(12 + len);
  } else {
    uint32_t au = static_cast<uint32_t>(len - ADTS_HEADER_BYTES);
    pkt[12] = 0x00;
    pkt[13] = 0x10;
    pkt[14] = static_cast<uint8_t>((au >> 5) & 0xFF);
    pkt[15] = static_cast<uint8_t>((au << 3) & 0xFF);
    std::memcpy(pkt + 16, frame + ADTS_HEADER_BYTES, au);
    total = static_cast<size_t>(len + 9);
  }
  if (send_to_peer(s->sock, pkt, total, s->peer) < 0) {
    LOG_INFO("Failed to send!\n");
    return -1;
  }
  return 0;
}

int rtp_send_all(int sock, const uint8_t* buf, size_t len, const sockaddr_in* to) {
  size_t sent = 0;
  int errors = 0;
  while (sent < len) {
    fd_set wfds;
    FD_ZERO(&wfds);
    if (sock < 0 || sock >= FD_SETSIZE) return -1;
    FD_SET(sock, &wfds);
    timeval tv{5, 0};
    int r = select(sock + 1, nullptr, &wfds, nullptr, &tv);
    if (r == 0) {
      LOG_ERR("send media rtp data error: timeout,errno\n");
      return -1;
    }
    if (r < 0) {
      LOG_ERR("send media rtp data ,select error:\n");
      return -1;
    }
    if (!FD_ISSET(sock, &wfds)) {
      LOG_ERR("send media rtp data error: write fd not in fd set error:\n");
      return -1;
    }
    ssize_t n = port_sendto(sock, buf + sent, len - sent, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    if (n < 0) {
      LOG_ERR("send media data error\n");
      // A lasting error (a refused destination) would otherwise retry forever.
      if (++errors >= 3) return -1;
      continue;
    }
    sent += static_cast<size_t>(n);
  }
  return 0;
}

int rtp_send_h265(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  int32_t skip = 4;
  if (len >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1) {
    skip = 4;
  } else if (len >= 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1) {
    skip = 3;
  } else {
    uint8_t b[5] = {};
    std::memcpy(b, frame, static_cast<size_t>(len < 5 ? len : 5));
    LOG_ERR("Unknow H265 Nalu Head:%x %x %x %x %x\n", b[0], b[1], b[2], b[3], b[4]);
  }
  if (len < skip + 2) return -1;  // no room for the 2-byte NAL header
  const uint8_t* nal = frame + skip;
  int32_t nal_len = len - skip;
  const uint32_t ts = rtp_timestamp(s->ts_ms, 90);
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  if (nal_len + RTP_HEADER_BYTES <= RTP_PACKET_BYTES) {
    bool marker = nal[0] == 38 || nal[0] == 2;
    write_header(pkt, RTP_PT_H265, marker, s->seq++, ts, s->ssrc);
    std::memcpy(pkt + 12, nal, static_cast<size_t>(nal_len));
    if (rtp_send_all(s->sock, pkt, static_cast<size_t>(12 + nal_len), &s->peer) != 0) {
      LOG_ERR("RTP video send error\n");
      return -1;
    }
    return 0;
  }
  const uint8_t type = (nal[0] >> 1) & 0x3F;
  const uint8_t* p = nal + 2;
  int32_t n = nal_len - 2;
  bool first = true;
  while (n > 0) {
    bool last = n <= RTP_H265_MAX_CHUNK;
    int32_t chunk = last ? n : RTP_H265_MAX_CHUNK;
    write_header(pkt, RTP_PT_H265, last, s->seq++, ts, s->ssrc);
    pkt[12] = 98;
    pkt[13] = 1;
    pkt[14] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    std::memcpy(pkt + 15, p, static_cast<size_t>(chunk));
    if (rtp_send_all(s->sock, pkt, static_cast<size_t>(15 + chunk), &s->peer) != 0) {
      LOG_ERR("RTP video send error\n");
      return -1;
    }
    p += chunk;
    n -= chunk;
    first = false;
  }
  return 0;
}

int rtp_send_media(void* session, const uint8_t* data, int32_t len, uint64_t time_ms, int32_t kind) {
  if (!session) return -1;
  int r;
  switch (kind) {
    case SEND_KIND_VIDEO: {
      auto* s = static_cast<RtpSession*>(session);
      s->ts_ms = time_ms;
      r = rtp_send_h264(s, data, len);
      break;
    }
    case SEND_KIND_AUDIO: {
      auto* s = static_cast<RtpSession*>(session);
      s->ts_ms = time_ms;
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
  return r == -1 ? -1 : 0;
}

// ---- status channel ----

void link_status_encode(const LinkStatusPacket& p, uint8_t out[LINK_STATUS_BYTES]) {
  std::memset(out, 0, LINK_STATUS_BYTES);
  for (int i = 0; i < 4; ++i) out[i] = p.head_tag[i];
  put_le32(out + 20, p.width);
  put_le32(out + 24, p.height);
  put_le32(out + 28, p.fps);
  put_le32(out + 32, p.scan);
  put_le32(out + 36, p.wifi_ch_index);
  put_le32(out + 40, p.venc_bitrate);
  for (int i = 0; i < 3; ++i) out[44 + i] = p.mac_tail[i];
  put_le32(out + 48, p.panel_value5);
  for (int i = 0; i < 4; ++i) out[52 + i] = p.tail_tag[i];
}

void link_status_decode(const uint8_t in[LINK_STATUS_BYTES], LinkStatusPacket& p) {
  for (int i = 0; i < 4; ++i) p.head_tag[i] = in[i];
  p.width = get_le32(in + 20);
  p.height = get_le32(in + 24);
  p.fps = get_le32(in + 28);
  p.scan = get_le32(in + 32);
  p.wifi_ch_index = get_le32(in + 36);
  p.venc_bitrate = get_le32(in + 40);
  for (int i = 0; i < 3; ++i) p.mac_tail[i] = in[44 + i];
  p.panel_value5 = get_le32(in + 48);
  for (int i = 0; i < 4; ++i) p.tail_tag[i] = in[52 + i];
}

void link_reply_encode(const LinkReply& r, uint8_t out[LINK_REPLY_BYTES]) {
  out[0] = r.chan_req_pending;
  out[1] = r.chan_req_repeats;
  out[2] = r.chan_req_index;
  out[3] = r.chan_changed;
  put_le32(out + 4, r.level);
  put_le32(out + 8, r.kind);
}

void link_reply_decode(const uint8_t in[LINK_REPLY_BYTES], LinkReply& r) {
  r.chan_req_pending = in[0];
  r.chan_req_repeats = in[1];
  r.chan_req_index = in[2];
  r.chan_changed = in[3];
  r.level = get_le32(in + 4);
  r.kind = get_le32(in + 8);
}

int rtp_send_link_status(RtcpSession* s, const uint8_t* data, int32_t len) {
  if (!s || !data || len <= 0) return -1;
  if (send_to_peer(s->sock, data, static_cast<size_t>(len), s->peer) < 0) {
    LOG_INFO("Failed to send!\n");
    return -1;
  }
  // At most one reply per status packet. The socket is connected to the receiver's status
  // port, so only its datagrams wait here; one that is no reply (too short, a level out of
  // range) is dropped on the way.
  static thread_local uint8_t buf[LINK_REPLY_RECV_MAX];
  for (int tries = 0; tries < 16; ++tries) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = port_recvfrom(s->sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) return 0;
    if (!from_rtsp_peer(s, from) || n < LINK_REPLY_BYTES) continue;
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

int rtp_exchange_speak(RtcpSession* s, const uint8_t* block, int32_t len) {
  if (!s) return 0;
  if (g_device.listen_on == 1) {
    static thread_local uint8_t buf[INTERCOM_DATAGRAM_MAX];
    for (int tries = 0; tries < 16; ++tries) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = port_recvfrom(s->sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) break;
      if (!from_rtsp_peer(s, from)) continue;
      s->peer = from;
      speak_buffer_put(buf, static_cast<int32_t>(n), INTERCOM_BLOCK_TAG);
      break;
    }
  }
  if (g_device.speak_on == 1 && block && len > 0) {
    send_to_peer(s->sock, block, static_cast<size_t>(len), s->peer);
  }
  return 0;
}
