#include "platform/rtsp/rtputils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/queues/rtsp_sdp.h"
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
// A local port other than 0 is bound on the unit's own address before the socket is used, so
// that its datagrams come from that port; when the bind fails, *bind_errno (if given) holds
// its error, else it is left 0.
int open_session_socket(uint32_t peer_addr, uint16_t peer_port, uint16_t local_port, bool nonblocking, bool connected,
                        sockaddr_in* peer, uint32_t* local_word, int* bind_errno) {
  if (bind_errno) *bind_errno = 0;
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
  if (local_port != 0) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_ANY);
    own.sin_port = htons(local_port);
    if (port_bind(sock, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
      const int err = errno;
      LOG_ERR("Failed to bind a session socket to port %u: %s\n", static_cast<unsigned>(local_port),
              std::strerror(err));
      if (bind_errno) *bind_errno = err != 0 ? err : EADDRINUSE;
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

RtpSession* rtp_session_create(uint32_t peer_addr, uint16_t peer_port, int32_t tag, uint16_t local_port,
                               int* bind_errno) {
  auto* s = new (std::nothrow) RtpSession();
  if (!s) {
    rtsp_plain("Failed to create RTP handle\n");
    return nullptr;
  }
  s->sock = open_session_socket(peer_addr, peer_port, local_port, false, false, &s->peer, &s->ssrc, bind_errno);
  if (s->sock < 0) {
    delete s;
    return nullptr;
  }
  s->seq = 0;
  s->ts_us = 0;
  s->tag = tag;
  rtsp_plain("<><><><>success creat RTP<><><><>\n");
  return s;
}

RtcpSession* rtcp_session_create(uint32_t peer_addr, uint16_t peer_port, uint16_t local_port, int* bind_errno) {
  auto* s = new (std::nothrow) RtcpSession();
  if (!s) {
    rtsp_plain("Failed to create RTCP handle\n");
    return nullptr;
  }
  s->sock = open_session_socket(peer_addr, peer_port, local_port, true, true, &s->peer, &s->local_addr, bind_errno);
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

uint32_t rtp_ts_from_us(uint64_t us, uint32_t rate_hz) {
  // Rounded to the nearest tick, so that a timestamp taken back to microseconds and again
  // to ticks is the same timestamp.
  return static_cast<uint32_t>((us * rate_hz + 500000) / 1000000);
}

uint64_t rtp_us_from_ts(uint32_t ts, uint32_t rate_hz) {
  if (rate_hz == 0) return 0;
  return uint64_t{ts} * 1000000 / rate_hz;
}

uint64_t rtp_video_grid_us(RtpVideoGrid* grid, uint64_t capture_us, int32_t fps) {
  if (!grid || fps <= 0 || fps > 90000) return capture_us;
  const uint64_t step = 90000 / static_cast<uint64_t>(fps);
  const uint64_t ticks = (capture_us * 90000 + 500000) / 1000000;
  uint64_t point = (ticks + step / 2) / step;
  if (grid->started && grid->step == step && point <= grid->point && grid->point + 1 - point <= RTP_VIDEO_GRID_MAX_LEAD)
    point = grid->point + 1;
  grid->started = true;
  grid->step = step;
  grid->point = point;
  // Back to microseconds so that rtp_ts_from_us gives the point's timestamp exactly.
  return point * step * 1000000 / 90000;
}

namespace {
constexpr uint8_t H264_NAL_FU_A_TYPE = 28;

// The start code at i (00 00 01, or 00 00 00 01): its length, else 0.
size_t start_code_at(const uint8_t* p, size_t n, size_t i) {
  if (i + 3 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
  if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
  return 0;
}

// Appends the payloads of one NAL unit (au[from, from + n)).
void packetize_nal(const uint8_t* au, size_t from, size_t n, size_t max_payload, std::vector<H264Payload>& out) {
  if (n == 0) return;
  if (n <= max_payload) {
    H264Payload p;
    p.offset = from;
    p.len = n;
    out.push_back(p);
    return;
  }
  const uint8_t h = au[from];
  const size_t chunk_max = max_payload - 2;
  size_t pos = from + 1;  // the NAL header travels in the FU indicator and header
  const size_t end = from + n;
  bool first = true;
  while (pos < end) {
    const size_t chunk = end - pos < chunk_max ? end - pos : chunk_max;
    const bool last = pos + chunk == end;
    H264Payload p;
    p.head[0] = static_cast<uint8_t>((h & 0xE0) | H264_NAL_FU_A_TYPE);
    p.head[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (h & 0x1F));
    p.head_len = 2;
    p.offset = pos;
    p.len = chunk;
    out.push_back(p);
    pos += chunk;
    first = false;
  }
}
}  // namespace

size_t h264_packetize_rfc6184(const uint8_t* au, size_t len, size_t max_payload, std::vector<H264Payload>& out) {
  out.clear();
  if (!au || len == 0 || max_payload < 3) return 0;
  // The first start code; an access unit without one is one NAL unit.
  size_t i = 0;
  size_t sc = 0;
  while (i < len && (sc = start_code_at(au, len, i)) == 0) ++i;
  if (i == len) {
    packetize_nal(au, 0, len, max_payload, out);
  } else {
    size_t nal = i + sc;
    for (;;) {
      // The next start code after this NAL unit's first byte.
      size_t j = nal;
      size_t next_sc = 0;
      while (j < len && (next_sc = start_code_at(au, len, j)) == 0) ++j;
      size_t end = j;
      // Zero bytes before the next start code are not part of this unit.
      while (end > nal && au[end - 1] == 0 && j < len) --end;
      if (end > nal) packetize_nal(au, nal, end - nal, max_payload, out);
      if (j >= len) break;
      nal = j + next_sc;
    }
  }
  if (!out.empty()) out.back().marker = true;
  return out.size();
}

namespace {
// The system's own form: the access unit behind a copy of its first byte, in one packet or
// in fragments that say the type of that byte (transmitters send it from its first byte,
// receivers from its second).
int send_h264_own(RtpSession* s, const uint8_t* frame, int32_t len, uint32_t ts) {
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  s->pkt = pkt;
  const uint8_t h = frame[0];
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

// The standard form for every other player: the packets go into the session's pacer.
int send_h264_standard(RtpSession* s, const uint8_t* frame, int32_t len, uint32_t ts) {
  // One layout per scheduler thread, kept so that no frame allocates.
  static thread_local std::vector<H264Payload> layout;
  if (h264_packetize_rfc6184(frame, static_cast<size_t>(len), RTP_MAX_CHUNK, layout) == 0) return -1;
  RtpPacer& q = s->pacer;
  if (q.sent == q.ends.size()) {
    // Everything before has left: the buffers start again from their beginning.
    q.bytes.clear();
    q.ends.clear();
    q.units.clear();
    q.sent = q.sent_units = 0;
  }
  RtpPacer::Unit unit;
  unit.first = q.ends.size();
  unit.count = layout.size();
  unit.spread_us = s->pace_spread_us;
  uint8_t head[RTP_HEADER_BYTES];
  for (const H264Payload& p : layout) {
    write_header(head, RTP_PT_H264, p.marker, s->seq++, ts, s->ssrc);
    q.bytes.insert(q.bytes.end(), head, head + RTP_HEADER_BYTES);
    q.bytes.insert(q.bytes.end(), p.head, p.head + p.head_len);
    q.bytes.insert(q.bytes.end(), frame + p.offset, frame + p.offset + p.len);
    q.ends.push_back(q.bytes.size());
  }
  q.units.push_back(unit);
  return 0;
}
}  // namespace

uint64_t rtp_pace_spread_us(double fps) {
  if (!(fps >= 1.0) || fps > 1000.0) return RTP_PACE_SPREAD_DEFAULT_US;
  return static_cast<uint64_t>(500000.0 / fps);
}

uint64_t rtp_pace_offset_us(size_t k, size_t total, uint64_t spread_max_us) {
  if (k == 0 || total < 2) return 0;
  if (k >= total) k = total - 1;
  const uint64_t gaps = total - 1;
  const uint64_t spread = gaps * RTP_PACE_GAP_US < spread_max_us ? gaps * RTP_PACE_GAP_US : spread_max_us;
  return uint64_t{k} * spread / gaps;
}

uint32_t rtp_pace_wait_us(uint64_t due_us, uint64_t now_us, uint32_t idle_us) {
  if (due_us == 0) return idle_us;
  if (due_us <= now_us) return 0;
  return due_us - now_us < idle_us ? static_cast<uint32_t>(due_us - now_us) : idle_us;
}

uint64_t rtp_pace_step(RtpSession* s, uint64_t now_us) {
  if (!s) return 0;
  RtpPacer& q = s->pacer;
  while (q.sent_units < q.units.size()) {
    RtpPacer::Unit& u = q.units[q.sent_units];
    if (!u.started) {
      // A unit starts now, or one gap after the last packet of the unit before it.
      uint64_t start = now_us;
      if (q.sent_units > 0) {
        const RtpPacer::Unit& before = q.units[q.sent_units - 1];
        const uint64_t after =
            before.start_us + rtp_pace_offset_us(before.count - 1, before.count, before.spread_us) + RTP_PACE_GAP_US;
        if (after > start) start = after;
      }
      u.started = true;
      u.start_us = start;
    }
    while (q.sent < u.first + u.count) {
      uint64_t due = u.start_us + rtp_pace_offset_us(q.sent - u.first, u.count, u.spread_us);
      if (due > now_us + RTP_PACE_SLACK_US) return due;
      if (now_us > due + RTP_PACE_LATE_US) {
        // The step comes late (the sender waited for a core): the rest of the unit keeps its
        // spacing from now instead of leaving in one burst.
        u.start_us += now_us - due;
        due = now_us;
      }
      const size_t from = q.sent == 0 ? 0 : q.ends[q.sent - 1];
      const size_t bytes = q.ends[q.sent] - from;
      // A datagram the socket does not take is lost as it would be on the way.
      if (send_to_peer(s->sock, q.bytes.data() + from, bytes, s->peer) >= 0) {
        ++s->sent_packets;
        s->sent_octets += static_cast<uint32_t>(bytes - RTP_HEADER_BYTES);
      }
      ++q.sent;
    }
    ++q.sent_units;
  }
  return 0;
}

size_t rtp_pace_pending(const RtpSession* s) { return s ? s->pacer.ends.size() - s->pacer.sent : 0; }

int rtp_send_h264(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  // The frame's capture time at 90 kHz: every packet of the access unit carries it, and
  // frames sent together keep their own times.
  const uint32_t ts = rtp_ts_from_us(s->ts_us, 90000);
  s->last_ts = ts;
  return s->own_client == 1 ? send_h264_own(s, frame, len, ts) : send_h264_standard(s, frame, len, ts);
}

namespace {
// What of an ADTS frame the AAC-hbr form needs: the header's length (7 bytes, 9 with its
// CRC) and the sampling rate. False for a frame that is not one ADTS frame holding one
// raw data block, which cannot go out as one AU.
bool adts_frame_info(const uint8_t* frame, int32_t len, int32_t* header_len, uint32_t* rate) {
  if (len < ADTS_HEADER_BYTES || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return false;
  const int32_t header = (frame[1] & 0x01) ? ADTS_HEADER_BYTES : ADTS_HEADER_BYTES + 2;
  if (len < header || (frame[6] & 0x03) != 0) return false;
  *header_len = header;
  *rate = static_cast<uint32_t>(aac_sample_rate((frame[2] >> 2) & 0x0F));
  return true;
}

// The AAC track's RTP timestamp for the next access unit (RFC 3640: the sampling instant of
// its first sample, on a clock of the sampling rate). Consecutive units are 1024 samples
// apart, so a player reads a steady stream whatever the send times were; the send clock
// only sets the count: at the session's first unit, at a change of rate, and when the count
// has drifted from the frames' own times by more than a ring of audio. The frames' times are
// their capture times, on the clock the video's timestamps come from, so the two tracks
// stay on one base.
uint32_t aac_timestamp(RtpSession* s, uint32_t rate) {
  const uint32_t clock = rtp_ts_from_us(s->ts_us, rate);
  const int32_t behind = static_cast<int32_t>(clock - s->aac_next_ts);
  if (!s->aac_ts_set || s->aac_rate != rate ||
      behind > static_cast<int32_t>(uint64_t{AAC_CLOCK_BEHIND_MS} * rate / 1000) ||
      -behind > static_cast<int32_t>(uint64_t{AAC_CLOCK_AHEAD_MS} * rate / 1000)) {
    s->aac_ts_set = true;
    s->aac_rate = rate;
    s->aac_next_ts = clock;
  }
  const uint32_t ts = s->aac_next_ts;
  s->aac_next_ts += AAC_FRAME_SAMPLES;
  return ts;
}
}  // namespace

int rtp_send_aac(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  int32_t header = 0;
  uint32_t rate = 0;
  const bool adts = adts_frame_info(frame, len, &header, &rate);
  // Whole frames go out with their ADTS header; the AAC-hbr form needs one to strip.
  if (s->raw_audio == 1) {
    if (len > RTP_PACKET_BYTES - RTP_HEADER_BYTES) return -1;
  } else if (!adts || len - header + 16 > RTP_PACKET_BYTES) {
    LOG_ERR_RATE(1000, "RTP AAC: a frame of %d bytes is not one ADTS frame of one AU, not sent\n", len);
    return -1;
  }
  if (rate == 0) rate = static_cast<uint32_t>(aac_sample_rate(AAC_NOTE_SF_INDEX_START));
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  s->last_ts = aac_timestamp(s, rate);
  write_header(pkt, RTP_PT_AAC, true, s->seq++, s->last_ts, s->ssrc);
  size_t total;
  if (s->raw_audio == 1) {
    std::memcpy(pkt + 12, frame, static_cast<size_t>(len));
    total = static_cast<size_t>(12 + len);
  } else {
    // RFC 3640 AAC-hbr: AU-headers-length 16 bits, one AU-header (13-bit size, 3-bit index
    // 0), then the raw AU without its ADTS header.
    uint32_t au = static_cast<uint32_t>(len - header);
    pkt[12] = 0x00;
    pkt[13] = 0x10;
    pkt[14] = static_cast<uint8_t>((au >> 5) & 0xFF);
    pkt[15] = static_cast<uint8_t>((au << 3) & 0xFF);
    std::memcpy(pkt + 16, frame + header, au);
    total = static_cast<size_t>(16 + au);
  }
  if (send_to_peer(s->sock, pkt, total, s->peer) < 0) {
    LOG_INFO("Failed to send!\n");
    return -1;
  }
  ++s->sent_packets;
  s->sent_octets += static_cast<uint32_t>(total - RTP_HEADER_BYTES);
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
  const uint32_t ts = rtp_ts_from_us(s->ts_us, 90000);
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

int rtp_send_media(void* session, const uint8_t* data, int32_t len, uint64_t time_us, int32_t kind) {
  if (!session) return -1;
  int r;
  switch (kind) {
    case SEND_KIND_VIDEO: {
      auto* s = static_cast<RtpSession*>(session);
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
  return r == -1 ? -1 : 0;
}

// ---- the clocks of the sender reports ----

void rtp_session_standard(RtpSession* s) {
  if (!s) return;
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  s->ssrc = static_cast<uint32_t>(gen());
  s->seq = static_cast<uint16_t>(gen());
  s->own_client = 0;
}

void rtp_session_note_clock(RtpSession* s, uint64_t capture_us) {
  if (!s) return;
  s->anchor_set = true;
  s->anchor_ts = s->last_ts;
  s->anchor_us = capture_us;
}

namespace {
// ticks of rate_hz in a signed span of microseconds, rounded to the nearest.
int64_t ticks_of(int64_t us, uint32_t rate_hz) {
  const int64_t num = us * static_cast<int64_t>(rate_hz);
  return num >= 0 ? (num + 500000) / 1000000 : -((-num + 500000) / 1000000);
}
}  // namespace

bool rtp_session_ts_at(const RtpSession* s, uint64_t now_us, uint32_t rate_hz, uint32_t* ts) {
  if (!s || !s->anchor_set || rate_hz == 0 || !ts) return false;
  const int64_t span = static_cast<int64_t>(now_us - s->anchor_us);
  *ts = s->anchor_ts + static_cast<uint32_t>(ticks_of(span, rate_hz));
  return true;
}

namespace {
// The step between the two tracks' offsets: 2^32 ticks of the least common multiple of the
// two rates, in microseconds.
double relay_step_us(uint32_t audio_rate) {
  if (audio_rate == 0) return 0;
  const uint64_t lcm = uint64_t{90000} / std::gcd(uint64_t{90000}, uint64_t{audio_rate}) * audio_rate;
  return 4294967296.0 * 1e6 / static_cast<double>(lcm);
}
}  // namespace

uint64_t rtp_relay_clock_take(RtpRelayClock* c, int stream, uint32_t ts, uint32_t rate_hz, uint64_t arrival_us) {
  if (!c || (stream != 0 && stream != 1) || rate_hz == 0) return arrival_us;
  const uint32_t rate = stream == 0 ? 90000u : rate_hz;
  if (stream == 1 && c->audio_rate != rate) {
    // Another step between the tracks: the audio track's steps are found again.
    c->audio_rate = rate;
    c->streams[1].step_set = false;
  }
  RtpRelayClock::Stream& s = c->streams[stream];
  RtpRelayClock::Stream& other = c->streams[1 - stream];
  if (!s.seen) {
    s.seen = true;
    s.ext = ts;
  } else {
    s.ext += static_cast<int32_t>(ts - s.last_ts);
  }
  s.last_ts = ts;
  const double own_us = static_cast<double>(s.ext) * 1e6 / rate;
  const double arrival = static_cast<double>(arrival_us);
  const double step = relay_step_us(c->audio_rate);
  auto set_from_this = [&] {
    c->set = true;
    c->offset_us = arrival - own_us;
    s.step_set = true;
    s.steps = 0;
    other.step_set = false;
  };
  if (!c->set) set_from_this();
  if (!s.step_set) {
    s.steps = step > 0 ? std::llround((arrival - own_us - c->offset_us) / step) : 0;
    s.step_set = true;
  }
  double local = own_us + c->offset_us + static_cast<double>(s.steps) * step;
  if (std::fabs(local - arrival) > static_cast<double>(RTP_RELAY_CLOCK_JUMP_US)) {
    set_from_this();
    local = arrival;
  }
  return local > 0 ? static_cast<uint64_t>(std::llround(local)) : 0;
}

bool rtp_relay_clock_ts(const RtpRelayClock* c, int stream, uint32_t rate_hz, uint64_t now_us, uint32_t* ts) {
  if (!c || !ts || (stream != 0 && stream != 1) || !c->set) return false;
  const RtpRelayClock::Stream& s = c->streams[stream];
  if (!s.seen || !s.step_set) return false;
  const uint32_t rate = stream == 0 ? 90000u : (c->audio_rate ? c->audio_rate : rate_hz);
  const double own_us =
      static_cast<double>(now_us) - c->offset_us - static_cast<double>(s.steps) * relay_step_us(c->audio_rate);
  const double ticks = own_us * rate / 1e6;
  *ts = static_cast<uint32_t>(static_cast<uint64_t>(std::llround(ticks)));
  return true;
}

// ---- RTCP ----

uint64_t rtcp_ntp_time(int64_t wall_us) {
  // NTP counts from 1900: 70 years and 17 leap days before 1970.
  constexpr uint64_t kNtpUnixOffset = 2208988800ull;
  const uint64_t secs = static_cast<uint64_t>(wall_us / 1000000) + kNtpUnixOffset;
  const uint64_t frac = (static_cast<uint64_t>(wall_us % 1000000) << 32) / 1000000;
  return (secs << 32) | frac;
}

size_t rtcp_build_sender_report(const RtcpSenderReport& sr, const char* cname, uint8_t* out, size_t cap) {
  const size_t name_len = cname ? strnlen(cname, RTCP_CNAME_MAX) : 0;
  // SDES: header, SSRC, CNAME item (type, length, text), the END item, padded to 32 bits.
  const size_t sdes = (4 + 4 + 2 + name_len + 1 + 3) / 4 * 4;
  const size_t total = 28 + sdes;
  if (!out || cap < total) return 0;
  std::memset(out, 0, total);
  out[0] = 0x80;  // version 2, no padding, no report blocks
  out[1] = RTCP_PT_SR;
  put_be16(out + 2, 6);  // 28 bytes: 7 words less one
  put_be32(out + 4, sr.ssrc);
  put_be32(out + 8, static_cast<uint32_t>(sr.ntp >> 32));
  put_be32(out + 12, static_cast<uint32_t>(sr.ntp));
  put_be32(out + 16, sr.rtp_ts);
  put_be32(out + 20, sr.packets);
  put_be32(out + 24, sr.octets);
  uint8_t* d = out + 28;
  d[0] = 0x81;  // version 2, one chunk
  d[1] = RTCP_PT_SDES;
  put_be16(d + 2, static_cast<uint16_t>(sdes / 4 - 1));
  put_be32(d + 4, sr.ssrc);
  d[8] = RTCP_SDES_CNAME;
  d[9] = static_cast<uint8_t>(name_len);
  if (name_len) std::memcpy(d + 10, cname, name_len);
  // The END item and the padding are the zero bytes that follow.
  return total;
}

bool rtcp_parse_compound(const uint8_t* p, size_t len, RtcpCompoundInfo* info) {
  RtcpCompoundInfo local;
  RtcpCompoundInfo& out = info ? *info : local;
  out = RtcpCompoundInfo{};
  if (!p || len < 4) return false;
  size_t at = 0;
  bool first = true;
  while (at < len) {
    if (len - at < 4) return false;
    const uint8_t* h = p + at;
    if ((h[0] >> 6) != 2) return false;
    const size_t bytes = (size_t{h[2]} << 8 | h[3]) * 4 + 4;
    if (bytes > len - at) return false;
    const bool padded = (h[0] & 0x20) != 0;
    if (padded) {
      // Only the last packet of a compound may be padded, by a count its body holds.
      if (at + bytes != len) return false;
      const uint8_t pad = h[bytes - 1];
      if (pad == 0 || pad > bytes - 4) return false;
    }
    const uint8_t pt = h[1];
    const uint8_t count = h[0] & 0x1F;
    if (first && pt != RTCP_PT_SR && pt != RTCP_PT_RR) return false;
    first = false;
    switch (pt) {
      case RTCP_PT_SR:
      case RTCP_PT_RR: {
        const size_t fixed = pt == RTCP_PT_SR ? 28 : 8;
        if (bytes < fixed + size_t{count} * 24) return false;
        (pt == RTCP_PT_SR ? out.sender_reports : out.receiver_reports)++;
        if (count > 0 && !out.has_block) {
          const uint8_t* b = h + fixed;
          out.has_block = true;
          out.fraction_lost = b[4];
          int32_t lost = static_cast<int32_t>(uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7]);
          if (lost & 0x800000) lost -= 0x1000000;  // 24-bit signed
          out.cumulative_lost = lost;
        }
        break;
      }
      case RTCP_PT_SDES:
        ++out.sdes;
        break;
      case RTCP_PT_BYE:
        ++out.bye;
        break;
      default:
        ++out.other;
        break;
    }
    at += bytes;
  }
  return true;
}

int rtcp_send_sender_report(RtcpSession* rtcp, const RtpSession* rtp, uint32_t rtp_ts, int64_t wall_us) {
  if (!rtcp || !rtp) return -1;
  RtcpSenderReport sr;
  sr.ssrc = rtp->ssrc;
  sr.ntp = rtcp_ntp_time(wall_us);
  sr.rtp_ts = rtp_ts;
  sr.packets = rtp->sent_packets;
  sr.octets = rtp->sent_octets;
  uint8_t pkt[RTCP_SR_PACKET_MAX];
  const size_t n = rtcp_build_sender_report(sr, rtcp->cname, pkt, sizeof pkt);
  if (n == 0 || send_to_peer(rtcp->sock, pkt, n, rtcp->peer) < 0) {
    LOG_ERR_RATE(5000, "RTCP sender report not sent\n");
    return -1;
  }
  return 0;
}

int rtcp_take_reports(RtcpSession* rtcp) {
  if (!rtcp) return 0;
  uint8_t buf[RTCP_REPORT_RECV_MAX];
  int taken = 0;
  for (int i = 0; i < RTCP_REPORTS_PER_PASS; ++i) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = port_recvfrom(rtcp->sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) break;
    ++taken;
    if (!from_rtsp_peer(rtcp, from)) continue;
    RtcpCompoundInfo info;
    if (!rtcp_parse_compound(buf, static_cast<size_t>(n), &info)) {
      ++rtcp->invalid_taken;
      LOG_ERR_RATE(5000, "a datagram of %d bytes on a player's RTCP port is no RTCP, dropped\n", static_cast<int>(n));
      continue;
    }
    ++rtcp->reports_taken;
    if (info.bye > 0) LOG_INFO("RTCP: the player on port %u says goodbye\n", static_cast<unsigned>(ntohs(rtcp->peer.sin_port)));
  }
  return taken;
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
      // The socket sends from the server port the SETUP reply named, so a player that is no
      // own receiver sends its RTCP reports here: they are no intercom audio.
      if (s->own_client != 1) continue;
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

// ---- reassembly (receiver roles) ----

RtpSeqStore g_rtp_seq_h264;
RtpSeqStore g_rtp_seq_h265;
RtpSeqStore g_rtp_seq_aac;
RtpAssembly g_rtp_h264_frame;
RtpAssembly g_rtp_h265_frame;
RxParamSet g_rx_sps;
RxParamSet g_rx_pps;
std::mutex g_rx_param_lock;
bool g_rx_sets_await_key = false;
bool g_rtp_h264_wait_key = false;

static_assert(RTP_RX_FRAME_BYTES == RINGFIFO_VIDEO_SLOT_BYTES, "a rebuilt frame fills at most one video slot");

namespace {

constexpr uint8_t H264_NAL_SPS = 7;
constexpr uint8_t H264_NAL_PPS = 8;
constexpr uint8_t H264_NAL_FU_A = 28;
constexpr uint8_t H265_FU_INDICATOR0 = 98;  // type 49, layer 0
constexpr uint8_t H265_FU_INDICATOR1 = 1;   // TID 1

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool starts_with_code4(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// An H.264 unit that begins with 00 00 00 01 and an SPS.
bool starts_with_sps(const uint8_t* p, size_t n) {
  return n >= 5 && starts_with_code4(p, n) && (p[4] & 0x1F) == H264_NAL_SPS;
}

// The end of the NAL unit whose header byte is at `from`: the first byte of the next start
// code (3 or 4 bytes, and any zero bytes before it), or n.
size_t nal_end(const uint8_t* f, size_t n, size_t from) {
  for (size_t i = from + 1; i + 3 <= n; ++i) {
    if (f[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
      continue;
    }
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
      size_t e = i;
      while (e > from + 1 && f[e - 1] == 0) --e;
      return e;
    }
  }
  return n;
}

// The header byte of the next NAL unit at or after `from`, or n.
size_t next_nal(const uint8_t* f, size_t n, size_t from) {
  for (size_t i = from; i + 3 < n; ++i) {
    if (f[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) return i + 3;
  }
  return n;
}

bool ensure_buffer(RtpAssembly& a) {
  if (a.buf) return true;
  // One buffer for the life of the process: no frame allocates.
  a.buf = new (std::nothrow) uint8_t[RTP_RX_FRAME_BYTES];
  if (!a.buf) LOG_ERR_RATE(1000, "no memory for the RTP frame buffer\n");
  return a.buf != nullptr;
}

void drop_frame(RtpAssembly& a) {
  a.pending = false;
  a.pos = 0;
}

// Opens a frame (the buffer is kept from the last one).
bool open_frame(RtpAssembly& a) {
  drop_frame(a);
  if (!ensure_buffer(a)) return false;
  a.pending = true;
  return true;
}

// Appends to the open frame; a frame that outgrows its buffer is dropped whole.
bool append_frame(RtpAssembly& a, const uint8_t* data, int32_t len) {
  if (len > RTP_RX_FRAME_BYTES - a.pos) {
    LOG_ERR("RTP frame over %d bytes dropped\n", RTP_RX_FRAME_BYTES);
    drop_frame(a);
    return false;
  }
  std::memcpy(a.buf + a.pos, data, static_cast<size_t>(len));
  a.pos += len;
  return true;
}

bool valid_param_set(const uint8_t* bytes, size_t len, uint8_t nal_type) {
  if (!bytes || len == 0 || len > RTP_RX_PARAM_SET_MAX) return false;
  return (bytes[0] & 0x80) == 0 && (bytes[0] & 0x1F) == nal_type;
}

// Under g_rx_param_lock.
void copy_param_set(RxParamSet& set, const uint8_t* bytes, size_t len) {
  std::memcpy(set.bytes, bytes, len);
  set.len = len;
}

bool store_param_set(RxParamSet& set, const uint8_t* bytes, size_t len, uint8_t nal_type) {
  if (!valid_param_set(bytes, len, nal_type)) return false;
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  if (g_rx_sets_await_key) {
    // Fetched before the new format's first key frame: the transmitter may not have encoded
    // in the new format yet, so these may be the old format's sets.
    LOG_ERR_RATE(1000, "parameter sets from before the new format's first key frame ignored\n");
    return false;
  }
  copy_param_set(set, bytes, len);
  return true;
}

// Replaces the SPS (and the PPS after it) of an access unit that begins with 00 00 00 01 and
// an SPS by the sets taken from the SDP, each only by a stored set of the same length, so the
// frame keeps its length and layout. The PPS is looked for among the NAL units before the
// first slice. A frame without a PPS there is logged (`single`: the single-packet line, else
// the fragment line).
void substitute_param_sets(uint8_t* f, size_t n, bool single) {
  if (!starts_with_sps(f, n)) return;
  const size_t sps_end = nal_end(f, n, 4);
  size_t pps_at = n, pps_end = n;
  for (size_t h = next_nal(f, n, sps_end); h < n; h = next_nal(f, n, h + 1)) {
    const uint8_t type = f[h] & 0x1F;
    if (type == H264_NAL_PPS) {
      pps_at = h;
      pps_end = nal_end(f, n, h);
      break;
    }
    if (type >= 1 && type <= 5) break;  // the picture's slices: no parameter set follows
  }
  {
    std::lock_guard<std::mutex> guard(g_rx_param_lock);
    if (g_rx_sets_await_key) {
      // The new format's first key frame: its own sets are the ones of the new stream. They
      // are kept (those that fit), and the frame goes on as it came.
      g_rx_sets_await_key = false;
      g_rx_sps.len = 0;
      g_rx_pps.len = 0;
      if (valid_param_set(f + 4, sps_end - 4, H264_NAL_SPS)) copy_param_set(g_rx_sps, f + 4, sps_end - 4);
      if (pps_at < n && valid_param_set(f + pps_at, pps_end - pps_at, H264_NAL_PPS))
        copy_param_set(g_rx_pps, f + pps_at, pps_end - pps_at);
    } else {
      if (g_rx_sps.len != 0 && g_rx_sps.len == sps_end - 4) std::memcpy(f + 4, g_rx_sps.bytes, g_rx_sps.len);
      if (pps_at < n && g_rx_pps.len != 0 && g_rx_pps.len == pps_end - pps_at) {
        std::memcpy(f + pps_at, g_rx_pps.bytes, g_rx_pps.len);
      }
    }
  }
  if (pps_at >= n) {
    if (single) {
      LOG_INFO("This NAL lost the pps!!!\n");
    } else {
      rtsp_plain("This FU_A lost the pps!!!\n");
    }
  }
}

void put_video(const uint8_t* frame, int32_t len, uint32_t timestamp) {
  if (len > 0) ringfifo_video_put(frame, len, RINGFIFO_FRAME_KEY, timestamp);
}

// An H.264 access unit into g_video_fifo. Once the FIFO has had no room for one, the units
// after it refer to a picture the decoder never gets: they would decode into damaged
// pictures up to the next key frame, and a decoder that keeps falling behind the stream
// would never show a whole picture again. So after such a drop nothing goes on until the
// next unit that starts with an SPS (the transmitter sends SPS and PPS before every IDR
// picture); the FIFO drains meanwhile, and the decoder starts again from a key frame.
void put_h264(const uint8_t* frame, int32_t len, uint32_t timestamp) {
  if (len <= 0) return;
  const bool key = starts_with_sps(frame, static_cast<size_t>(len));
  if (g_rtp_h264_wait_key && !key) return;
  const bool stored = ringfifo_video_put(frame, len, RINGFIFO_FRAME_KEY, timestamp) == 1;
  if (!stored && !g_rtp_h264_wait_key) {
    LOG_ERR_RATE(1000, "video FIFO took no frame: the frames up to the next key frame are dropped\n");
  }
  g_rtp_h264_wait_key = !stored;
}

// Ends the open H.264 frame: parameter sets substituted, then into g_video_fifo.
void finish_h264(RtpAssembly& a, const RtpHeader& hdr, bool single) {
  substitute_param_sets(a.buf, static_cast<size_t>(a.pos), single);
  put_h264(a.buf, a.pos, hdr.timestamp);
  drop_frame(a);
}

void finish_h265(RtpAssembly& a, const RtpHeader& hdr) {
  put_video(a.buf, a.pos, hdr.timestamp);
  drop_frame(a);
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

int rtp_rx_set_sps(const uint8_t* sps, size_t len) { return store_param_set(g_rx_sps, sps, len, H264_NAL_SPS) ? 0 : -1; }

int rtp_rx_set_pps(const uint8_t* pps, size_t len) { return store_param_set(g_rx_pps, pps, len, H264_NAL_PPS) ? 0 : -1; }

RxParamSet rtp_rx_get_sps() {
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  return g_rx_sps;
}

RxParamSet rtp_rx_get_pps() {
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  return g_rx_pps;
}

namespace {
void clear_param_sets(bool await_key) {
  {
    std::lock_guard<std::mutex> guard(g_rx_param_lock);
    g_rx_sps.len = 0;
    g_rx_pps.len = 0;
    g_rx_sets_await_key = await_key;
  }
  g_rtp_h264_wait_key = false;
  drop_frame(g_rtp_h264_frame);
  drop_frame(g_rtp_h265_frame);
}
}  // namespace

void rtp_rx_format_change() { clear_param_sets(true); }

void rtp_rx_reset() {
  clear_param_sets(false);
  g_rtp_seq_h264 = RtpSeqStore{};
  g_rtp_seq_h265 = RtpSeqStore{};
  g_rtp_seq_aac = RtpSeqStore{};
}

int rtp_parse_header(RtpHeader* out, const uint8_t* packet, int32_t len) {
  if (!out || !packet || len < RTP_HEADER_BYTES) return -1;
  out->payload_type = packet[1] & 0x7F;
  out->seq = get_be16(packet + 2);
  out->timestamp = get_be32(packet + 4);
  out->ssrc = get_be32(packet + 8);
  return 0;
}

RtpSeqVerdict rtp_rx_seq_check(RtpSeqStore& store, uint16_t seq, const char* tag, bool video) {
  if (!store.seen) {
    store.seen = true;
    store.last = seq;
    return RTP_SEQ_FOLLOWS;
  }
  // The distance in 16-bit arithmetic: 65,535 is followed by 0.
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - store.last));
  if (d == 1) {
    store.last = seq;
    return RTP_SEQ_FOLLOWS;
  }
  if (video) {
    LOG_NOTICE("%sRTP Header ERR,SeqOld:%d,SeqNew:%d\n", tag, store.last, seq);
    if (d >= 30) LOG_INFO("lost num >= 30 ...\n");
  } else {
    LOG_ERR("%sRTP Header ERR,SeqOld:%d,SeqNew:%d\n", tag, store.last, seq);
  }
  if (d <= 0 && d >= -RTP_RX_LATE_WINDOW) {
    if (d < 0) LOG_ERR("%sThe SeqNum disorder!!!\n", tag);
    return RTP_SEQ_LATE;  // the store keeps the newest number
  }
  store.last = seq;
  return RTP_SEQ_GAP;
}

int rtp_rx_h264(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                RtpSeqVerdict seq) {
  RtpAssembly& a = g_rtp_h264_frame;
  if (!payload || len <= 0 || seq == RTP_SEQ_LATE) return 0;
  if (mode == RTP_RX_SINGLE) {
    drop_frame(a);  // a frame whose end was lost
    if (!starts_with_sps(payload, static_cast<size_t>(len))) {
      put_h264(payload, len, hdr.timestamp);  // nothing to change: straight from the packet
      return 0;
    }
    if (!open_frame(a) || !append_frame(a, payload, len)) return 0;
    finish_h264(a, hdr, true);
    return 0;
  }
  // A frame starts on the S bit. A sender that leaves S clear still starts its frames with a
  // start code; such a fragment opens a frame only when none is open and nothing was lost
  // before it (an open frame's later fragment may begin at a NAL unit's start code).
  const bool start = (fu_bits & RTP_FU_START) != 0 ||
                     (!a.pending && seq == RTP_SEQ_FOLLOWS && starts_with_code4(payload, static_cast<size_t>(len)));
  if (start) {
    if (a.pending) LOG_ERR("FU-A End packet lost,pNalBuf is not NULL!\n");
    if (!open_frame(a)) return 0;
  } else if (!a.pending) {
    return 0;  // its frame's start was lost
  } else if (seq != RTP_SEQ_FOLLOWS) {
    drop_frame(a);  // a gap inside the frame
    return 0;
  }
  if (!append_frame(a, payload, len)) return 0;
  if (fu_bits & RTP_FU_END) finish_h264(a, hdr, false);
  return 0;
}

int rtp_rx_h265(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                uint8_t nal_header, RtpSeqVerdict seq) {
  RtpAssembly& a = g_rtp_h265_frame;
  if (!payload || len <= 0 || seq == RTP_SEQ_LATE) return 0;
  if (mode == RTP_RX_SINGLE) {
    if (!open_frame(a) || !append_frame(a, kStartCode, 4) || !append_frame(a, payload, len)) return 0;
    finish_h265(a, hdr);
    return 0;
  }
  if (fu_bits & RTP_FU_START) {
    const uint8_t head[6] = {0, 0, 0, 1, nal_header, H265_FU_INDICATOR1};
    if (!open_frame(a) || !append_frame(a, head, sizeof head)) return 0;
  } else if (!a.pending) {
    if (fu_bits & RTP_FU_END) {
      LOG_ERR("the first pack lose ,and lose it last ...\n");
    } else {
      LOG_ERR("the first pack lose ,and lose it ...\n");
    }
    return 0;
  } else if (seq != RTP_SEQ_FOLLOWS) {
    drop_frame(a);  // a gap inside the frame
    return 0;
  }
  if (!append_frame(a, payload, len)) return 0;
  if (fu_bits & RTP_FU_END) finish_h265(a, hdr);
  return 0;
}

int rtp_rx_aac(const RtpHeader& hdr, const uint8_t* payload, int32_t len) {
  // Only an ADTS frame (its sync word first) goes on to the decoder.
  if (!payload || len < ADTS_HEADER_BYTES || payload[0] != 0xFF || (payload[1] & 0xF0) != 0xF0) return 0;
  ringfifo_audio_put(payload, len, hdr.timestamp, hdr.seq);
  ringfifo_relay_audio_put(payload, len, hdr.timestamp, hdr.seq);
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
        return rtp_rx_h265(hdr, packet + 15, len - 15, RTP_RX_FRAGMENT,
                           static_cast<uint8_t>(packet[14] & (RTP_FU_START | RTP_FU_END)),
                           static_cast<uint8_t>((packet[14] & 0x3F) << 1), v);
      }
      return rtp_rx_h265(hdr, packet + 12, len - 12, RTP_RX_SINGLE, 0, 0, v);
    }
    case RTP_PT_AAC: {
      if (len < RTP_AAC_MIN) return -1;
      if (rtp_rx_seq_check(g_rtp_seq_aac, hdr.seq, "[AAC]", false) == RTP_SEQ_LATE) return 0;
      return rtp_rx_aac(hdr, packet + 12, len - 12);
    }
    default:
      return 0;  // not a stream of ours
  }
}
