#include "platform/rtsp/rtspclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "platform/rtsp/rtsp_feeders.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/queues/microphone_service.h"
#include "platform/speaker/speak_service.h"
#include "port/mpp/mpp.h"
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

// The standard base64 alphabet maps to 0..63, every other byte (also '=') to -1.
const int g_base64_table[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0x00
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0x10
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63,  // 0x20: '+' '/'
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1,  // 0x30: digits
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  // 0x40: capitals
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,  // 0x50
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  // 0x60: small letters
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,  // 0x70
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0x80
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0x90
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xa0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xb0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xc0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xd0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xe0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0xf0
};

std::mutex status_packet_lock;
RelaxedAtomic<uint8_t> g_chn_change_seen{0};

namespace {

// ---- locks, the stop signal and the pauses ----

// Serialises every request and its response: the response buffer, the CSeq and the
// session id are shared by every thread that asks.
std::mutex g_exchange_lock;
// Serialises start, stop and restart.
std::mutex g_control_lock;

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

// Pauses of the receive thread end early when the client is stopped.
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;

void raise_stop() {
  {
    std::lock_guard<std::mutex> guard(g_stop_mutex);
    g_rtspclient_stop = 1;
  }
  g_stop_cv.notify_all();
  wake_raise();
}

// The client's pauses are the board's (port_pause_on, port_pause_ms).
void pause_unless_stopped(uint32_t ms) {
  std::unique_lock<std::mutex> guard(g_stop_mutex);
  port_pause_on(g_stop_cv, guard, ms, [] { return g_rtspclient_stop == 1; });
}

void pause_plain(uint32_t ms) { port_pause_ms(ms); }

// ---- client threads ----

// One client thread in the loop record. The receive, intercom and feeder threads end on
// g_rtspclient_stop, the heartbeat and flush threads on their loop's own stop (the module's
// end).
struct ClientThread {
  ClientThread(const char* n, void* (*f)(void*)) : name(n), fn(f) {}
  const char* name;
  void* (*fn)(void*);
  KvLoop loop;
};

int start_thread(ClientThread& t) { return t.loop.start(t.name, t.fn); }

void join_thread(ClientThread& t) { t.loop.stop(); }

ClientThread g_recv_thread{"rtsp_recv_av", rtspclient_recv_av_thread};
ClientThread g_speak_thread{"rtsp_speak", rtspclient_speak_thread};
ClientThread g_video_thread{"rtsp_vdec", rtspclient_video_thread};
ClientThread g_audio_thread{"rtsp_adec", rtspclient_audio_thread};
ClientThread g_heartbeat_thread{"rtsp_heartbeat", rtspclient_heartbeat_thread};
ClientThread g_flush_thread{"rtsp_flush", rtspclient_flush_thread};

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

// ---- connect, stop, start ----

int rtspclient_connect() {
  if (g_device.dev_type == DEV_RX_NET) {
    LOG_ERR("rtsp client connect failed! fd = %d\n", g_rtspclient_fd.load());
    return 0;
  }
  int fd = tcp_connect(RTSP_CLIENT_SERVER_PORT, RTSP_CLIENT_SERVER_ADDR);
  {
    std::lock_guard<std::mutex> guard(g_exchange_lock);
    g_rtspclient_fd = fd;
    forget_input();
  }
  if (fd < 0) {
    LOG_ERR("rtsp client connect failed! fd = %d\n", fd);
    return 0;
  }
  g_rtspclient_state = RTSP_CLIENT_CONNECTED;
  // A new connection has no session yet, and no server ports.
  g_rtspclient_session = 0;
  rtspclient_forget_server_ports();
  wake_clear();
  {
    std::lock_guard<std::mutex> guard(g_stop_mutex);
    g_rtspclient_stop = 0;
  }
  ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES);
  ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES);
  if (rtspclient_handshake(fd) != 1) {
    LOG_ERR("rtsp client request failed!\n");
    return 0;
  }
  int r = start_thread(g_recv_thread);
  if (r != 0) {
    LOG_ERR("create recvAV thread fail, ret = %d\n", r);
    LOG_ERR("rtsp client create recv data thread failed!\n");
    return 0;
  }
  r = start_thread(g_speak_thread);
  if (r != 0) {
    LOG_ERR("create speak thread fail, ret = %d\n", r);
    LOG_ERR("rtsp client create recv data thread failed!\n");
    return 0;
  }
  if (link_ping_start() != 0) {
    LOG_ERR("rtsp client create recv ping value thread failed!\n");
    return 0;
  }
  return 1;
}

// The stop under the control lock. The threads that use the FIFOs and the connection are
// waited for before either is released.
void stop_locked() {
  if (g_rtspclient_stop == 1) {
    LOG_NOTICE("rtspclient_stop: the client is stopped already\n");
    return;
  }
  LOG_NOTICE("rtspclient_stop: the receive, intercom and feeder threads end, then the connection closes\n");
  raise_stop();
  join_thread(g_recv_thread);
  join_thread(g_speak_thread);
  join_thread(g_video_thread);
  join_thread(g_audio_thread);
  link_ping_stop();  // the ping thread and its ping end with the connection
  {
    std::lock_guard<std::mutex> guard(g_exchange_lock);
    int fd = g_rtspclient_fd;
    if (fd >= 0) close(fd);
    g_rtspclient_fd = -1;
    forget_input();
  }
  ringfifo_video_free();
  ringfifo_audio_free();
}

int start_locked() {
  // A client that runs, or whose last start stopped half-way, is stopped first: its
  // threads, connection and FIFOs are never taken over by a second start.
  if (g_rtspclient_stop == 0) stop_locked();
  if (rtspclient_connect() != 1) {
    LOG_ERR("rtsp client init failed!\n");
    network_sta_stop();
    return 0;
  }
  LOG_INFO("rtsp client init success!\n");
  int r = start_thread(g_video_thread);
  if (r != 0) LOG_ERR("rtsp client VDEC pthread fail, ret = %d\n", r);
  r = start_thread(g_audio_thread);
  if (r != 0) LOG_ERR("rtsp client ADEC pthread fail, ret = %d\n", r);
  return 1;
}

// ---- heartbeat and flush phases ----

enum HeartbeatPhase : int32_t { HB_WAIT_PLAYING = 0, HB_OPTIONS_DUE = 1, HB_RESET_POLL = 2, HB_RESET_DUE = 3 };
constexpr uint32_t HB_IDLE_LOOK_MS = 3000;
constexpr uint32_t HB_OPTIONS_PAUSE_MS = 2000;
constexpr uint32_t HB_RESET_POLL_MS = 10;
constexpr uint32_t HB_RESET_PAUSE_MS = 2000;

enum FlushPhase : int32_t { FLUSH_WATCH = 0, FLUSH_FIRST = 1, FLUSH_SECOND = 2, FLUSH_THIRD = 3 };
constexpr uint32_t FLUSH_LOOK_MS = 2000;

// Time left until due (0 when it is due); 32-bit milliseconds wrap.
uint32_t until(uint32_t due, uint32_t now) {
  int32_t left = static_cast<int32_t>(due - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void flush_fifos() {
  ringfifo_video_reset();
  ringfifo_audio_reset();
}

// ---- status packets ----

bool format_valid(const HalVideoFormat& f) {
  return f.fps >= RX_FPS_MIN && f.fps <= RX_FPS_MAX && f.height >= RX_HEIGHT_MIN && f.height <= RX_HEIGHT_MAX &&
         f.width >= RX_WIDTH_MIN && f.width <= RX_WIDTH_MAX;
}

bool same_format(const HalVideoFormat& a, const HalVideoFormat& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.scan == b.scan;
}

void send_link_reply(int sock, const sockaddr_in& to) {
  uint8_t out[LINK_REPLY_BYTES];
  link_reply_encode(g_device.link_reply, out);
  if (port_sendto(sock, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    LOG_ERR_RATE(1000, "link reply send failed: %s\n", strerror(errno));
}

// The format follow of a status packet whose format differs from video_info.
void follow_format(const HalVideoFormat& pk) {
  hal_video_store(g_device.video_info, pk);
  hal_video_store(g_device.stream_video_info, pk);
  if (!format_valid(pk)) {
    LOG_ERR("the params faile ...\n");
    pause_unless_stopped(1000);
    return;
  }
  params_set_int("video:video_width", pk.width);
  params_set_int("video:video_height", pk.height);
  params_set_int("video:video_scan", pk.scan);
  params_set_int("video:video_fps", pk.fps);
  LOG_NOTICE("video data type change ...\n");
  LOG_INFO("%d*%d, fps = %d, scan = %d\n", pk.width, pk.height, pk.fps, pk.scan);
  pause_unless_stopped(2000);
  g_device.vdec_ready = 0;
  // The stored parameter sets belong to the old format: none of them may go into the new
  // stream; the DESCRIBE below brings the new ones.
  rtp_rx_format_change();
  hal_vdec_reset(&g_device.video_info);
  rtspclient_describe(g_rtspclient_fd);
  flush_fifos();
  g_device.stream_active = 0;
  g_device.vo_bind_stream = 1;
}

bool from_peer(uint32_t peer_addr, const sockaddr_in& from) {
  return peer_addr != 0 && from.sin_family == AF_INET && from.sin_addr.s_addr == peer_addr;
}

uint32_t peer_addr_of(int fd) {
  if (fd < 0) return 0;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return 0;
  return peer.sin_addr.s_addr;
}

void drop_foreign(const sockaddr_in& from) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  LOG_ERR_RATE(1000, "datagram from %s:%u dropped: not the RTSP peer\n", ip, ntohs(from.sin_port));
}

// A datagram from the socket's port of the transmitter; without a named port the first
// datagram of the run fixes it.
bool from_session_port(uint16_t& src_port, const sockaddr_in& from) {
  if (src_port == 0) src_port = from.sin_port;
  return from.sin_port == src_port;
}

void drop_foreign_port(const sockaddr_in& from) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  LOG_ERR_RATE(1000, "datagram from %s:%u dropped: not the session's source port\n", ip, ntohs(from.sin_port));
}

}  // namespace

// ==== module ====

int rtspclient_module_init() {
  if (!g_heartbeat_thread.loop.running()) {
    int r = start_thread(g_heartbeat_thread);
    if (r != 0) {
      LOG_ERR("rtsp client heartbeat pthread fail, ret = %d\n", r);
      return -1;
    }
  }
  if (g_device.dev_type == DEV_RX && !g_flush_thread.loop.running()) {
    int r = start_thread(g_flush_thread);
    if (r != 0) {
      LOG_ERR("avpthread fail, ret = %d\n", r);
      return -1;
    }
  }
  return 0;
}

void rtspclient_module_exit() {
  g_heartbeat_thread.loop.ask_stop();
  g_flush_thread.loop.ask_stop();
  join_thread(g_heartbeat_thread);
  join_thread(g_flush_thread);
  // Nothing read or asked on a connection, nor the stop signal of its last run, outlives
  // the module.
  std::lock_guard<std::mutex> guard(g_exchange_lock);
  forget_input();
  wake_clear();
}

int rtspclient_start() {
  std::lock_guard<std::mutex> guard(g_control_lock);
  return start_locked();
}

int rtspclient_stop() {
  std::lock_guard<std::mutex> guard(g_control_lock);
  stop_locked();
  return 0;
}

int rtspclient_restart() {
  std::lock_guard<std::mutex> guard(g_control_lock);
  rtspclient_teardown(g_rtspclient_fd);
  LOG_INFO("send teardown ...\n");
  pause_plain(1000);
  stop_locked();
  HI_MPI_VO_ClearChnBuffer(0, 0, 1);
  start_locked();
  g_device.link_ok = 1;
  return 0;
}

int rtspclient_reconnect() {
  std::lock_guard<std::mutex> guard(g_control_lock);
  rtspclient_teardown(g_rtspclient_fd);
  pause_plain(500);
  stop_locked();
  return start_locked();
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
    const uint32_t left = until(deadline, port_now_ms());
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

int base64_decode(const char* text, uint8_t* out, size_t out_size) {
  if (out && out_size > 0) out[0] = 0;
  if (!text || !out) return -1;
  const size_t len = std::strlen(text);
  if (len < 4 || len % 4 != 0) return -1;
  size_t n = 0;
  for (size_t g = 0; g < len; g += 4) {
    const bool last = g + 4 == len;
    const auto* c = reinterpret_cast<const unsigned char*>(text + g);
    const int w = g_base64_table[c[0]], x = g_base64_table[c[1]];
    int y = g_base64_table[c[2]], z = g_base64_table[c[3]];
    if (w < 0 || x < 0) return -1;
    size_t bytes = 3;
    if (c[2] == '=' && c[3] == '=' && last) {
      bytes = 1;
      y = z = 0;
    } else if (c[3] == '=' && last && y >= 0) {
      bytes = 2;
      z = 0;
    } else if (y < 0 || z < 0) {
      return -1;
    }
    if (n + bytes > out_size) return -1;
    const uint8_t b[3] = {static_cast<uint8_t>(w << 2 | x >> 4), static_cast<uint8_t>(x << 4 | y >> 2),
                          static_cast<uint8_t>(y << 6 | z)};
    std::memcpy(out + n, b, bytes);
    n += bytes;
  }
  return static_cast<int>(n);
}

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
                  static_cast<size_t>(pps_len) <= RTP_RX_PARAM_SET_MAX && (sps[0] & 0x1F) == 7 &&
                  (pps[0] & 0x1F) == 8;
  if (!ok) {
    LOG_ERR("sprop-parameter-sets not taken: no valid SPS and PPS\n");
    return 0;
  }
  if (rtp_rx_set_sps(sps, static_cast<size_t>(sps_len)) != 0) return 0;
  if (rtp_rx_set_pps(pps, static_cast<size_t>(pps_len)) != 0) return 0;
  return 1;
}

// ==== heartbeat and flush threads ====

uint32_t rtspclient_heartbeat_step(RtspHeartbeatState* st, uint32_t now_ms) {
  switch (st->phase) {
    case HB_WAIT_PLAYING:
      if (g_rtspclient_state != RTSP_CLIENT_PLAYING || g_sta_state != WIFI_STATE_RUNNING) return HB_IDLE_LOOK_MS;
      st->phase = HB_OPTIONS_DUE;
      st->due_ms = now_ms + HB_OPTIONS_PAUSE_MS;
      return HB_OPTIONS_PAUSE_MS;
    case HB_OPTIONS_DUE:
      if (uint32_t left = until(st->due_ms, now_ms)) return left;
      rtspclient_options(g_rtspclient_fd);
      if (g_device.link_ok == 1) {
        st->phase = HB_WAIT_PLAYING;
        return 0;
      }
      LOG_ERR("Reset RTSP!!!\n");
      st->phase = HB_RESET_POLL;
      return 0;
    case HB_RESET_POLL:
      if (g_sta_state != WIFI_STATE_RUNNING) {
        LOG_INFO("connect wifi ...\n");
        st->phase = HB_WAIT_PLAYING;
        return 0;
      }
      if (g_device.wifi_stats_ok != 1) return HB_RESET_POLL_MS;
      st->phase = HB_RESET_DUE;
      st->due_ms = now_ms + HB_RESET_PAUSE_MS;
      return HB_RESET_PAUSE_MS;
    case HB_RESET_DUE:
      if (uint32_t left = until(st->due_ms, now_ms)) return left;
      LOG_INFO("[1]check net status is ok!!!\n");
      rtspclient_stop();
      g_device.stream_video_info.height = 0;
      g_device.stream_video_info.width = 0;
      g_device.stream_video_info.fps = 0;
      rtspclient_start();
      st->phase = HB_WAIT_PLAYING;
      return 0;
    default:
      st->phase = HB_WAIT_PLAYING;
      return 0;
  }
}

// The heartbeat and the flush follow the session in real time: their steps count the time
// they are given, and their threads pace themselves by it.
void* rtspclient_heartbeat_thread(void*) {
  RtspHeartbeatState st;
  KvLoop& loop = g_heartbeat_thread.loop;
  while (!loop.stopped()) {
    uint32_t wait = rtspclient_heartbeat_step(&st, port_now_ms());
    if (wait && loop.pace(wait)) break;
  }
  return nullptr;
}

uint32_t rtspclient_flush_step(RtspFlushState* st, uint32_t now_ms) {
  if (st->phase != FLUSH_WATCH) {
    if (uint32_t left = until(st->due_ms, now_ms)) return left;
  }
  switch (st->phase) {
    case FLUSH_WATCH:
      if (g_device.wifi_mode == WIFI_MODE_STA && g_device.aac_decode_error == 1 && g_device.dev_type == DEV_RX) {
        st->phase = FLUSH_FIRST;
        st->due_ms = now_ms + 2000;
        return 2000;
      }
      return FLUSH_LOOK_MS;
    case FLUSH_FIRST:
      flush_fifos();
      st->phase = FLUSH_SECOND;
      st->due_ms = now_ms + 1000;
      return 1000;
    case FLUSH_SECOND:
      flush_fifos();
      st->phase = FLUSH_THIRD;
      st->due_ms = now_ms + 4000;
      return 4000;
    default:
      flush_fifos();
      g_device.aac_decode_error = 0;
      st->phase = FLUSH_WATCH;
      return FLUSH_LOOK_MS;
  }
}

void* rtspclient_flush_thread(void*) {
  RtspFlushState st;
  KvLoop& loop = g_flush_thread.loop;
  while (!loop.stopped()) {
    uint32_t wait = rtspclient_flush_step(&st, port_now_ms());
    if (wait && loop.pace(wait)) break;
  }
  return nullptr;
}

// ==== receive loop ====

int UdpCreate(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    rtsp_plain("Failed to create socket\n");
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    log_stderr("setsockopt SO_REUSEADDR in UdpCreate error\r\n: %s\n", strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An unbound socket would never receive: it is not handed out.
    log_stderr("bind error\r\n: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void rtspclient_recv_init(RecvLoopState* st, const int* socks, int count, int rtsp_fd) {
  st->count = count < 0 ? 0 : (count > RECV_SOCKETS ? RECV_SOCKETS : count);
  st->maxfd = wake_fd();
  for (int i = 0; i < RECV_SOCKETS; ++i) {
    st->socks[i] = i < st->count ? socks[i] : -1;
    if (st->socks[i] > st->maxfd) st->maxfd = st->socks[i];
  }
  st->peer_addr = peer_addr_of(rtsp_fd);
  st->first_packet_done = false;
  st->src_port[RECV_SOCKET_VIDEO] = htons(g_rtspclient_server_ports[0][0]);
  st->src_port[RECV_SOCKET_AUDIO] = htons(g_rtspclient_server_ports[1][0]);
  st->src_port[RECV_SOCKET_STATUS] = htons(g_rtspclient_server_ports[0][1]);
  st->last_sender = sockaddr_in{};
}

int rtspclient_recv_step(RecvLoopState* st, int timeout_ms) {
  if (st->maxfd < 0 || st->maxfd >= FD_SETSIZE) {
    // Nothing select can wait on: the pass waits its time (or for the stop) instead.
    LOG_ERR_RATE(60000, "rtp receive sockets cannot be waited on (fd %d)\n", st->maxfd);
    pause_unless_stopped(static_cast<uint32_t>(timeout_ms));
    return 0;
  }
  fd_set rfds;
  FD_ZERO(&rfds);
  for (int i = 0; i < st->count; ++i)
    if (st->socks[i] >= 0) FD_SET(st->socks[i], &rfds);
  if (wake_fd() >= 0) FD_SET(wake_fd(), &rfds);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int r = select(st->maxfd + 1, &rfds, nullptr, nullptr, &tv);
  if (r < 0) {
    if (errno != EINTR) {
      LOG_ERR_RATE(1000, "rtp select error\n");
      pause_unless_stopped(10);
    }
    return 0;
  }
  if (r == 0 || g_rtspclient_stop == 1) return 0;
  int taken = 0;
  for (int i = 0; i < st->count; ++i) {
    const int sock = st->socks[i];
    if (sock < 0 || !FD_ISSET(sock, &rfds)) continue;
    std::memset(st->buf, 0, sizeof st->buf);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = port_recvfrom(sock, st->buf, sizeof st->buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LOG_ERR("recvfrom data failed : %d\n", static_cast<int>(n));
      break;
    }
    if (!from_peer(st->peer_addr, from)) {
      drop_foreign(from);
      continue;
    }
    if (!from_session_port(st->src_port[i], from)) {
      drop_foreign_port(from);
      continue;
    }
    st->last_sender = from;
    ++taken;
    if (i == RECV_SOCKET_STATUS) {
      rtspclient_status_packet(st, sock, st->buf, static_cast<size_t>(n), from);
    } else if (rtp_rx_packet(st->buf, static_cast<int32_t>(n)) < 0) {
      LOG_ERR("RTP data error!\n");
    }
  }
  return taken;
}

void rtspclient_status_packet(RecvLoopState* st, int status_sock, const uint8_t* data, size_t len,
                              const sockaddr_in& from) {
  if (!data || len < LINK_STATUS_USED_BYTES) {
    LOG_ERR_RATE(1000, "status datagram of %d bytes dropped\n", static_cast<int>(len));
    return;
  }
  const int32_t role = g_device.dev_type;
  {
    std::lock_guard<std::mutex> guard(status_packet_lock);
    // The datagram replaces as much of the record as it holds.
    uint8_t wire[LINK_STATUS_BYTES];
    link_status_encode(g_device.link_status, wire);
    std::memcpy(wire, data, len < sizeof wire ? len : sizeof wire);
    link_status_decode(wire, g_device.link_status);
    const LinkStatusPacket& ls = g_device.link_status;

    const HalVideoFormat pk{ls.height, ls.width, ls.fps, ls.scan};
    if (!same_format(pk, hal_video_load(g_device.video_info))) follow_format(pk);

    const HalVideoFormat shown = hal_video_load(g_device.stream_video_info);
    const bool incomplete = shown.width == 0 || shown.height == 0 || shown.fps == 0;
    const bool any = shown.width != 0 || shown.height != 0 || shown.fps != 0;
    if (incomplete && g_device.stream_active == 1) {
      hal_video_store(g_device.stream_video_info, pk);
    } else if (any && g_device.stream_active == 0) {
      hal_video_store(g_device.stream_video_info, HalVideoFormat{});
    }

    const int32_t index = ls.wifi_ch_index;
    const bool index_ok = index >= 0 && index <= WIFI_CH_INDEX_MAX;
    if (index_ok && index != g_device.wifi_ch_index && st->first_packet_done) {
      g_device.wifi_ch_index = static_cast<uint8_t>(index);
      params_set_int("wifi:wifi_ch", index);
      g_device.link_reply.chan_changed = 1;
      LOG_NOTICE("TX change WIFI channel!!!\n");
      if (g_chn_change_seen == 0) {
        g_chn_change_seen = 1;
      } else {
        g_device.wifi_chn_changed = 1;
      }
    }
    if (role == DEV_RX && index_ok) g_device.wifi_channel = index;
    g_device.venc_bitrate = ls.venc_bitrate;
  }

  if (role == DEV_RX) {
    LinkReply& reply = g_device.link_reply;
    if (reply.chan_req_pending == 1 && g_device.wifi_ch_index != reply.chan_req_index) {
      reply.kind = LINK_REPLY_CHANNEL;
      if (reply.chan_req_repeats > 0) {
        reply.chan_req_repeats = static_cast<uint8_t>(reply.chan_req_repeats - 1);
      } else {
        reply.chan_req_pending = 0;
      }
      send_link_reply(status_sock, from);
    } else if (reply.chan_req_pending == 1) {
      reply.chan_req_pending = 0;
    }
    const int32_t level = g_device.link_level;
    if (g_device.venc_bitrate != level || level == 0) {
      reply.kind = LINK_REPLY_LEVEL;
      reply.level = level;
      send_link_reply(status_sock, from);
      if (level != 0) g_device.venc_bitrate = level;
    }
  }
  st->first_packet_done = true;
}

void rtspclient_recv_loop(int* socks, int count) {
  RecvLoopState st;
  rtspclient_recv_init(&st, socks, count, g_rtspclient_fd);
  while (g_rtspclient_stop == 0) rtspclient_recv_step(&st, 5000);
  for (int i = 0; i < st.count; ++i)
    if (st.socks[i] >= 0) close(st.socks[i]);
}

void rtspclient_recv_sockets(int socks[RECV_SOCKETS]) {
  socks[RECV_SOCKET_VIDEO] = UdpCreate(RTSP_CLIENT_VIDEO_RTP_PORT);
  socks[RECV_SOCKET_AUDIO] = UdpCreate(RTSP_CLIENT_AUDIO_RTP_PORT);
  socks[RECV_SOCKET_STATUS] = UdpCreate(RTSP_CLIENT_VIDEO_RTCP_PORT);
  // A 1080p key frame comes as some 150 datagrams at once, more than the kernel's default
  // receive buffer holds: a loop a few milliseconds late would lose part of it, and with it
  // every picture up to the next key frame. The kernel caps the size at its limit; a
  // refusal keeps the default.
  if (socks[RECV_SOCKET_VIDEO] >= 0) {
    int bytes = RECV_VIDEO_RCVBUF_BYTES;
    setsockopt(socks[RECV_SOCKET_VIDEO], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

void* rtspclient_recv_av_thread(void*) {
  int socks[RECV_SOCKETS];
  rtspclient_recv_sockets(socks);
  rtspclient_recv_loop(socks, RECV_SOCKETS);
  return nullptr;
}

// ==== intercom loop ====

void rtspclient_speak_init(SpeakLoopState* st, int sock, int rtsp_fd) {
  st->sock = sock;
  st->peer_addr = peer_addr_of(rtsp_fd);
  st->src_port = htons(g_rtspclient_server_ports[1][1]);
  st->have_sender = false;
  st->sender = sockaddr_in{};
}

void rtspclient_speak_step(SpeakLoopState* st, int timeout_ms) {
  const bool listen = g_device.listen_on == 1;
  pollfd p[2] = {{listen ? st->sock : -1, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
  if (poll(p, 2, timeout_ms) < 0 && errno != EINTR) LOG_ERR_RATE(1000, "intercom poll error\n");
  if (g_rtspclient_stop == 1) return;
  if (listen && st->sock >= 0) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = port_recvfrom(st->sock, st->buf, sizeof st->buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                              &flen);
    if (n > 0) {
      if (!from_peer(st->peer_addr, from)) {
        drop_foreign(from);
      } else if (!from_session_port(st->src_port, from)) {
        drop_foreign_port(from);
      } else {
        st->sender = from;
        st->have_sender = true;
        speak_buffer_put(st->buf, static_cast<int32_t>(n), INTERCOM_BLOCK_TAG);
      }
    }
  }
  if (g_device.speak_on == 1) {
    uint8_t block[INTERCOM_BLOCK_BYTES];
    uint8_t tag = 0;
    int32_t n = micp_buffer_take(block, sizeof block, &tag);
    // Until the peer has sent a datagram there is nobody to send to: the frame is dropped.
    if (n > 0 && st->have_sender && st->sock >= 0)
      port_sendto(st->sock, block, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&st->sender),
                  sizeof st->sender);
  }
}

void rtspclient_speak_loop(int sock) {
  SpeakLoopState st;
  rtspclient_speak_init(&st, sock, g_rtspclient_fd);
  // A microphone frame waits at most 1 ms; with the microphone off, the flags are looked at
  // every 20 ms. An intercom datagram ends the wait at once.
  while (g_rtspclient_stop == 0) rtspclient_speak_step(&st, g_device.speak_on == 1 ? 1 : 20);
  if (sock >= 0) close(sock);
}

void* rtspclient_speak_thread(void*) {
  rtspclient_speak_loop(UdpCreate(RTSP_CLIENT_AUDIO_RTCP_PORT));
  return nullptr;
}

