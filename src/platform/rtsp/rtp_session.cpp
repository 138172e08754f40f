#include "platform/rtsp/rtp_session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <new>
#include <numeric>
#include <random>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"

namespace {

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
      *word = get_le32(b);
      return true;
    }
  }
  return false;
}

bool is_broadcast_peer(uint32_t peer_addr) {
  return (reinterpret_cast<const uint8_t*>(&peer_addr))[3] == 255;
}
}  // namespace

void rtp_write_header(uint8_t* pkt, uint8_t pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  pkt[0] = 0x80;
  pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  put_be16(pkt + 2, seq);
  put_be32(pkt + 4, ts);
  put_be32(pkt + 8, ssrc);
}

ssize_t rtp_send_to(int sock, const uint8_t* buf, size_t len, const sockaddr_in& peer) {
  return port_sendto(sock, buf, len, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

bool rtcp_from_rtsp_peer(const RtcpSession* s, const sockaddr_in& from) {
  return s->rtsp_peer_addr == 0 || from.sin_addr.s_addr == s->rtsp_peer_addr;
}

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
      if (rtp_send_to(s->sock, q.bytes.data() + from, bytes, s->peer) >= 0) {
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
    const size_t bytes = size_t{get_be16(h + 2)} * 4 + 4;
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
  if (n == 0 || rtp_send_to(rtcp->sock, pkt, n, rtcp->peer) < 0) {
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
    if (!rtcp_from_rtsp_peer(rtcp, from)) continue;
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
