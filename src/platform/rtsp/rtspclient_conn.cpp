#include "platform/rtsp/rtspclient_conn.h"

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/device_state.h"
#include "common/log.h"
#include "platform/rtsp/rtp_reassembly.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_rtspclient_fd{-1};
RelaxedAtomic<int32_t> g_rtspclient_stop{1};
RelaxedAtomic<int32_t> g_rtspclient_state{RTSP_CLIENT_IDLE};
RelaxedAtomic<uint32_t> g_rtspclient_cseq{0};
RelaxedAtomic<int32_t> g_rtspclient_session{0};
RelaxedAtomic<int32_t> g_rtspclient_track{0};
RelaxedAtomic<int32_t> g_rtspclient_timeouts{0};
RelaxedAtomic<uint16_t> g_rtspclient_server_ports[RTSP_CLIENT_TRACKS][2];

void rtspclient_forget_server_ports() {
  for (auto& track : g_rtspclient_server_ports) {
    track[0] = 0;
    track[1] = 0;
  }
}
const char g_rtspclient_url[] = "rtsp://192.168.100.1:554/test.264";
const char* const g_rtspclient_ports[6] = {"52741", "52742", "62741", "62742", "72741", "72742"};
const int (&g_base64_table)[256] = kBase64Decode.v;

std::mutex status_packet_lock;
RelaxedAtomic<uint8_t> g_chn_change_seen{0};

namespace {

// ---- locks, the stop signal and the pauses ----

// Serialises every request and its response: the response buffer, the CSeq and the
// session id are shared by every thread that asks.
std::mutex g_exchange_lock;

// Readable while the client is stopped: every wait of a client thread (select, poll) also
// waits on it, so a stop ends them at once.
int g_wake_fd = -1;
std::once_flag g_wake_once;

int wake_fd() {
  std::call_once(g_wake_once, [] { g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
  return g_wake_fd;
}

void wake_raise() {
  uint64_t one = 1;
  if (wake_fd() >= 0 && write(wake_fd(), &one, sizeof one) < 0 && errno != EAGAIN)
    LOG_ERR("rtsp client wake failed: %s\n", strerror(errno));
}

void wake_clear() {
  uint64_t v = 0;
  while (wake_fd() >= 0 && read(wake_fd(), &v, sizeof v) > 0) {
  }
}

// Pauses of the client's threads end early when the client is stopped.
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;

// ---- the response reader ----

// Bytes received on the connection and not yet taken as a response (a pipelined or late
// response waits here for the next read). Under g_exchange_lock.
char g_in_buf[RTSP_CLIENT_RESPONSE_BYTES];
size_t g_in_len = 0;
int g_in_fd = -1;
// The last response taken, zero-terminated.
char g_response[RTSP_CLIENT_RESPONSE_BYTES + 1];
// The CSeq of the last request sent.
uint32_t g_sent_cseq = 0;

// A connection made or closed: nothing received waits, and no request is outstanding.
void forget_input() {
  g_in_len = 0;
  g_in_fd = -1;
  g_sent_cseq = 0;
}

// The value of the header `name` in the header block [text, end): a pointer to its first
// non-blank byte, or null. Names are compared without case, at the start of a line.
const char* header_value(const char* text, const char* end, const char* name) {
  const size_t nlen = std::strlen(name);
  const char* line = text;
  while (line < end) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    if (static_cast<size_t>(eol - line) > nlen && strncasecmp(line, name, nlen) == 0) {
      const char* v = line + nlen;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      if (v < eol && *v == ':') {
        ++v;
        while (v < eol && (*v == ' ' || *v == '\t')) ++v;
        return v;
      }
    }
    line = eol + 1;
  }
  return nullptr;
}

// A decimal number at p (optionally signed): true with its value.
bool number_at(const char* p, long* out) {
  if (!p) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  *out = v;
  return true;
}

// Where the header block of a message ends (after its empty line), or 0 when it has not
// arrived whole.
size_t header_end(const char* buf, size_t len) {
  for (size_t i = 0; i + 3 < len; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

enum class Frame { whole, partial, invalid };

// Whether the buffer starts with a whole response, and its length.
Frame frame_response(const char* buf, size_t len, size_t* msg_len) {
  size_t hdr = header_end(buf, len);
  if (hdr == 0) return len >= RTSP_CLIENT_RESPONSE_BYTES ? Frame::invalid : Frame::partial;
  long body = 0;
  const char* cl = header_value(buf, buf + hdr, "Content-Length");
  if (cl && (!number_at(cl, &body) || body < 0)) return Frame::invalid;
  if (static_cast<size_t>(body) > RTSP_CLIENT_RESPONSE_BYTES - hdr) return Frame::invalid;
  if (hdr + static_cast<size_t>(body) > len) return Frame::partial;
  *msg_len = hdr + static_cast<size_t>(body);
  return Frame::whole;
}

// The CSeq of a response, when it carries a number.
bool response_cseq(const char* resp, long* cseq) {
  const char* end = resp + std::strlen(resp);
  size_t hdr = header_end(resp, static_cast<size_t>(end - resp));
  return number_at(header_value(resp, hdr ? resp + hdr : end, "CSeq"), cseq);
}

// A response to a request before the last one: it came too late and answers nothing now.
bool response_is_late(const char* resp) {
  long cseq = 0;
  if (!response_cseq(resp, &cseq)) return false;
  return static_cast<int32_t>(static_cast<uint32_t>(cseq) - g_sent_cseq) < 0;
}

void count_empty_read() {
  int32_t before = g_rtspclient_timeouts;
  LOG_ERR("tcp timeout num = %d!\n", before);
  g_rtspclient_timeouts = before + 1;
  if (before == RTSP_CLIENT_EMPTY_READ_LIMIT) {
    g_rtspclient_timeouts = 0;
    g_device.link_ok = 0;
  }
}

// Evaluates one whole response: 1 for a 200 reply whose headers read.
int evaluate_response(const char* resp) {
  static constexpr char kOk[] = "RTSP/1.0 200 OK";
  if (std::strncmp(resp, kOk, sizeof kOk - 1) != 0) return 0;
  const char* end = resp + std::strlen(resp);
  size_t hdr = header_end(resp, static_cast<size_t>(end - resp));
  const char* hdr_end = hdr ? resp + hdr : end;
  long v = 0;
  if (const char* p = header_value(resp, hdr_end, "CSeq")) {
    if (!number_at(p, &v)) return 0;
    g_rtspclient_cseq = static_cast<uint32_t>(v);
  }
  if (const char* p = header_value(resp, hdr_end, "Session")) {
    if (!number_at(p, &v)) return 0;
    g_rtspclient_session = static_cast<int32_t>(v);
  }
  rtspclient_take_param_sets(resp);
  if (const char* t = header_value(resp, hdr_end, "Transport")) {
    const char* line_end = std::strchr(t, '\r');
    std::string line(t, line_end ? static_cast<size_t>(line_end - t) : std::strlen(t));
    size_t avp = line.find("RTP/AVP");
    size_t sp = avp == std::string::npos ? std::string::npos : line.find("server_port", avp);
    int rtp = 0, rtcp = 0;
    const int got = sp == std::string::npos ? 0 : std::sscanf(line.c_str() + sp, "server_port=%d-%d", &rtp, &rtcp);
    if (got >= 1) rtsp_plain("Transport.u.udp.ser_ports.RTP:%d\r\n", rtp);
    // A single port names the RTP port; its RTCP port is the next one.
    if (got == 1) rtcp = rtp + 1;
    const bool ports_ok = got >= 1 && rtp > 0 && rtp <= 65535 && rtcp > 0 && rtcp <= 65535;
    if (!ports_ok) LOG_ERR("SETUP reply names no usable server_port: the first datagrams fix the ports\n");
    const int32_t track = g_rtspclient_track;
    if (track >= 0 && track < RTSP_CLIENT_TRACKS) {
      g_rtspclient_server_ports[track][0] = static_cast<uint16_t>(ports_ok ? rtp : 0);
      g_rtspclient_server_ports[track][1] = static_cast<uint16_t>(ports_ok ? rtcp : 0);
    }
  }
  g_device.link_ok = 1;
  g_rtspclient_timeouts = 0;
  return 1;
}

// Sends one request and reads its response under the exchange lock; 1 for a 200 reply.
int exchange(int fd, const char* method) {
  std::lock_guard<std::mutex> guard(g_exchange_lock);
  rtspclient_send_request(fd, method);
  return rtspclient_read_response(fd);
}

}  // namespace

// ==== the stop signal and the connection ====

int rtspclient_wake_fd() { return wake_fd(); }

void rtspclient_raise_stop() {
  {
    std::lock_guard<std::mutex> guard(g_stop_mutex);
    g_rtspclient_stop = 1;
  }
  g_stop_cv.notify_all();
  wake_raise();
}

void rtspclient_clear_stop() {
  wake_clear();
  std::lock_guard<std::mutex> guard(g_stop_mutex);
  g_rtspclient_stop = 0;
}

void rtspclient_pause_unless_stopped(uint32_t ms) {
  std::unique_lock<std::mutex> guard(g_stop_mutex);
  port_pause_on(g_stop_cv, guard, ms, [] { return g_rtspclient_stop == 1; });
}

void rtspclient_set_connection(int fd) {
  std::lock_guard<std::mutex> guard(g_exchange_lock);
  g_rtspclient_fd = fd;
  forget_input();
}

void rtspclient_close_connection() {
  std::lock_guard<std::mutex> guard(g_exchange_lock);
  int fd = g_rtspclient_fd;
  if (fd >= 0) close(fd);
  g_rtspclient_fd = -1;
  forget_input();
}

void rtspclient_forget_connection() {
  std::lock_guard<std::mutex> guard(g_exchange_lock);
  forget_input();
  wake_clear();
}

// ==== requests ====

namespace {

// Appends formatted text to buf (size bytes, n used so far), cut at the buffer's end.
[[gnu::format(printf, 4, 5)]] void append_text(char* buf, size_t size, size_t* n, const char* fmt, ...) {
  if (*n >= size) return;
  va_list args;
  va_start(args, fmt);
  int w = std::vsnprintf(buf + *n, size - *n, fmt, args);
  va_end(args);
  if (w > 0) *n += static_cast<size_t>(w);
  if (*n > size - 1) *n = size - 1;
}

}  // namespace

int rtspclient_send_request(int fd, const char* method) {
  if (!method) return -1;
  const bool setup = std::strcmp(method, "SETUP") == 0;
  const bool describe = std::strcmp(method, "DESCRIBE") == 0;
  const bool play = std::strcmp(method, "PLAY") == 0;
  const bool teardown = std::strcmp(method, "TEARDOWN") == 0;
  const int32_t track = g_rtspclient_track;
  if (setup && (track < 0 || track > 2)) return -1;

  char buf[RTSP_CLIENT_REQUEST_BYTES];
  size_t n = 0;
  append_text(buf, sizeof buf, &n, "%s %s/", method, g_rtspclient_url);
  if (setup) append_text(buf, sizeof buf, &n, "track%d", static_cast<int>(track));
  append_text(buf, sizeof buf, &n, " RTSP/1.0\r\n");
  const uint32_t cseq = g_rtspclient_cseq + 1;
  g_rtspclient_cseq = cseq;
  g_sent_cseq = cseq;
  append_text(buf, sizeof buf, &n, "CSeq: %u\r\n", cseq);
  if (describe) append_text(buf, sizeof buf, &n, "%s\r\n", params_own_tag().c_str());
  if (setup) append_text(buf, sizeof buf, &n, "Transport: RTP/AVP;unicast;client_port=%s-%s\r\n", g_rtspclient_ports[2 * track],
                 g_rtspclient_ports[2 * track + 1]);
  const int32_t session = g_rtspclient_session;
  if (session != 0) append_text(buf, sizeof buf, &n, "Session: %ld\r\n", static_cast<long>(session));
  if (play) append_text(buf, sizeof buf, &n, "Range: npt=0.000-\r\n");
  if (teardown) g_rtspclient_session = 0;
  append_text(buf, sizeof buf, &n, "\r\n");
  return tcp_write(fd, buf, static_cast<int>(n));
}

int rtspclient_read_response(int fd) {
  std::memset(g_response, 0, sizeof g_response);
  if (fd != g_in_fd) {
    g_in_len = 0;
    g_in_fd = fd;
  }
  const uint32_t deadline = port_now_ms() + RTSP_CLIENT_RESPONSE_MS;
  bool received = false;
  for (;;) {
    size_t msg_len = 0;
    Frame fr = frame_response(g_in_buf, g_in_len, &msg_len);
    if (fr == Frame::invalid) {
      LOG_ERR("rtsp response dropped: not a response of at most %d bytes\n",
              static_cast<int>(RTSP_CLIENT_RESPONSE_BYTES));
      g_in_len = 0;
      return 0;
    }
    if (fr == Frame::whole) {
      std::memcpy(g_response, g_in_buf, msg_len);
      g_response[msg_len] = '\0';
      std::memmove(g_in_buf, g_in_buf + msg_len, g_in_len - msg_len);
      g_in_len -= msg_len;
      if (response_is_late(g_response)) {
        long late = 0;
        response_cseq(g_response, &late);
        LOG_INFO("late rtsp response skipped: CSeq %ld, request CSeq %u\n", late, g_sent_cseq);
        continue;
      }
      return evaluate_response(g_response);
    }
    const uint32_t left = rtspclient_ms_until(deadline, port_now_ms());
    if (fd < 0 || left == 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    int r = port_poll(p, wake_fd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Only the stop signal: a stopped client takes no more responses.
      if (g_rtspclient_stop == 1) return 0;
      continue;
    }
    sockaddr_in peer{};
    int n = tcp_read(fd, g_in_buf + g_in_len, static_cast<int>(sizeof g_in_buf - g_in_len),
                     reinterpret_cast<sockaddr*>(&peer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received = true;
    g_in_len += static_cast<size_t>(n);
  }
  if (!received) count_empty_read();
  return 0;
}

const char* rtspclient_last_response() { return g_response; }

int rtspclient_options(int fd) {
  if (g_rtspclient_state == RTSP_CLIENT_IDLE) return 0;
  return exchange(fd, "OPTIONS");
}

int rtspclient_describe(int fd) {
  if (g_rtspclient_state == RTSP_CLIENT_IDLE) return 0;
  return exchange(fd, "DESCRIBE");
}

int rtspclient_setup(int fd) {
  if (g_rtspclient_state == RTSP_CLIENT_IDLE) return 0;
  int r = exchange(fd, "SETUP");
  if (r == 1) g_rtspclient_state = RTSP_CLIENT_SET_UP;
  return r;
}

int rtspclient_play(int fd) {
  if (g_rtspclient_state == RTSP_CLIENT_IDLE) return 0;
  int r = exchange(fd, "PLAY");
  if (r == 1) g_rtspclient_state = RTSP_CLIENT_PLAYING;
  return r;
}

int rtspclient_teardown(int fd) {
  if (g_rtspclient_state == RTSP_CLIENT_IDLE) return 0;
  LOG_INFO("send teardoww ......\n");
  int r = exchange(fd, "TEARDOWN");
  // The session ended with the request, whatever its reply names: a later SETUP must not
  // carry it.
  g_rtspclient_session = 0;
  if (r == 1) g_rtspclient_state = RTSP_CLIENT_IDLE;
  return r;
}

int rtspclient_handshake(int fd) {
  rtspclient_options(fd);
  rtspclient_describe(fd);
  g_rtspclient_track = 0;
  rtspclient_setup(fd);
  g_rtspclient_track = 1;
  rtspclient_setup(fd);
  g_rtspclient_track = 0;
  return rtspclient_play(fd) == 1 ? 1 : 0;
}

// ==== parameter sets ====

int rtspclient_take_param_sets(const char* response) {
  static constexpr char kKey[] = "sprop-parameter-sets=";
  if (!response) return 0;
  const char* p = std::strstr(response, kKey);
  if (!p) return 0;
  p += sizeof kKey - 1;
  const size_t span = std::strcspn(p, ",\r\n");
  if (p[span] != ',') return 0;
  const char* pps_text = p + span + 1;
  const size_t pps_span = std::strcspn(pps_text, ";\r\n");
  if (pps_text[pps_span] != ';') return 0;

  char sps_b64[SDP_PARAM_BASE64_SIZE] = "";
  char pps_b64[SDP_PARAM_BASE64_SIZE] = "";
  if (span >= sizeof sps_b64 || pps_span >= sizeof pps_b64) {
    LOG_ERR("sprop-parameter-sets not taken: a set is longer than %d characters\n",
            static_cast<int>(sizeof sps_b64 - 1));
    return 0;
  }
  std::memcpy(sps_b64, p, span);
  std::memcpy(pps_b64, pps_text, pps_span);
  LOG_INFO("sps:%s,pps:%s\n", sps_b64, pps_b64);

  uint8_t sps[RX_PARAM_SET_BYTES];
  uint8_t pps[RX_PARAM_SET_BYTES];
  const int sps_len = base64_decode(sps_b64, sps, sizeof sps);
  const int pps_len = base64_decode(pps_b64, pps, sizeof pps);
  // Both sets go in together or not at all, and only when the store holds both: an empty or
  // broken pair never replaces a good one.
  const bool ok = sps_len > 0 && pps_len > 0 && static_cast<size_t>(sps_len) <= RTP_RX_PARAM_SET_MAX &&
                  static_cast<size_t>(pps_len) <= RTP_RX_PARAM_SET_MAX && (sps[0] & 0x1F) == H264_NAL_SPS &&
                  (pps[0] & 0x1F) == H264_NAL_PPS;
  if (!ok) {
    LOG_ERR("sprop-parameter-sets not taken: no valid SPS and PPS\n");
    return 0;
  }
  if (rtp_rx_set_sps(sps, static_cast<size_t>(sps_len)) != 0) return 0;
  if (rtp_rx_set_pps(pps, static_cast<size_t>(pps_len)) != 0) return 0;
  return 1;
}
