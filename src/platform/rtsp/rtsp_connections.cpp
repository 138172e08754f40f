/*
 * Keeps the RTSP server's shared state and the operations on it: connections, the list of playing
 * clients, the pool of port pairs and each connection's buffers. Input is first measured for a
 * complete message, then parsed, then consumed; replies are appended to an output buffer that a
 * separate flush writes to the socket. g_rtsp_lock guards the lists, the ports and the teardown:
 * some functions abort unless the caller holds it, others take it themselves and must be called
 * without it. Releasing a session returns its tracks' resources and resets the media FIFOs once no
 * started track remains.
 */
#include "platform/rtsp/rtsp_connections.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/device_state.h"
#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/rtsp/send_scheduler.h"
#include "platform/queues/rtsp_sdp.h"
#include "port/port.h"


using namespace rtsp_server;

// ==== server: state ====

RtspConnection* g_rtsp_conn_list = nullptr;
RtspConnection* g_rtsp_play_list = nullptr;
int32_t g_rtsp_conn_count = 0;
int32_t g_rtsp_max_fd = 0;
int32_t g_rtsp_conn_reached = 2;
// An entry is non-zero while its pair is free and 0 while it is taken, so the pool has nothing to
// give until rtsp_reset_server_ports has filled it.
int32_t g_rtsp_port_table[RTSP_PORT_PAIRS];
// Every port pair's track can hold a schedule entry.
static_assert(SCHEDULE_ENTRIES >= RTSP_PORT_PAIRS, "one schedule entry per track the pool serves");
namespace {
// The first port of the pool (its start, or the base the server was started with).
int32_t g_rtsp_port_base = RTSP_SERVER_PORT_BASE;
}  // namespace
RtspServerLock g_rtsp_lock;
RelaxedAtomic<int32_t> g_rtsp_server_stop{0};
RelaxedAtomic<int32_t> g_rtsp_listen_port{RTSP_PORT};
RelaxedAtomic<int32_t> g_rtsp_bound_port{0};

// The lock is not recursive: a thread taking it twice would wait for itself, so that case ends the
// process with a message instead of a silent hang.
void RtspServerLock::lock() {
  if (held_by_caller()) {
    std::fprintf(stderr, "g_rtsp_lock: taken again by the thread that holds it\n");
    std::fflush(stderr);
    std::abort();
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RtspServerLock::unlock() {
  if (!held_by_caller()) {
    std::fprintf(stderr, "g_rtsp_lock: given back by a thread that does not hold it\n");
    std::fflush(stderr);
    std::abort();
  }
  // Cleared while the mutex is still held. In the other order this store could wipe the id that
  // the next holder has just written.
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
}

// Turns a broken locking rule into an immediate abort that names the function, rather than a list
// damaged at some later time.
void rtsp_lock_check(const char* who) {
  if (g_rtsp_lock.held_by_caller()) return;
  std::fprintf(stderr, "%s: called without g_rtsp_lock held\n", who ? who : "?");
  std::fflush(stderr);
  std::abort();
}

// ==== server: reply writer ====

namespace {
struct StatusRow {
  const char* text;
  int code;
};
// The row with the null text ends the search in rtsp_status_text, so it has to stay last.
const StatusRow rtsp_status_table[] = {
    {"Continue", 100},
    {"OK", 200},
    {"Created", 201},
    {"Accepted", 202},
    {"Non-Authoritative Information", 203},
    {"No Content", 204},
    {"Reset Content", 205},
    {"Partial Content", 206},
    {"Multiple Choices", 300},
    {"Moved Permanently", 301},
    {"Moved Temporarily", 302},
    {"Bad Request", 400},
    {"Unauthorized", 401},
    {"Payment Required", 402},
    {"Forbidden", 403},
    {"Not Found", 404},
    {"Method Not Allowed", 405},
    {"Not Acceptable", 406},
    {"Proxy Authentication Required", 407},
    {"Request Time-out", 408},
    {"Conflict", 409},
    {"Gone", 410},
    {"Length Required", 411},
    {"Precondition Failed", 412},
    {"Request Entity Too Large", 413},
    {"Request-URI Too Large", 414},
    {"Unsupported Media Type", 415},
    {"Bad Extension", 420},
    {"Invalid Parameter", 450},
    {"Parameter Not Understood", 451},
    {"Conference Not Found", 452},
    {"Not Enough Bandwidth", 453},
    {"Session Not Found", 454},
    {"Method Not Valid In This State", 455},
    {"Header Field Not Valid for Resource", 456},
    {"Invalid Range", 457},
    {"Parameter Is Read-Only", 458},
    {"Unsupported transport", 461},
    {"Internal Server Error", 500},
    {"Not Implemented", 501},
    {"Bad Gateway", 502},
    {"Service Unavailable", 503},
    {"Gateway Time-out", 504},
    {"RTSP Version Not Supported", 505},
    {"Option not supported", 551},
    {"Extended Error:", 911},
    {nullptr, -1},
};
}  // namespace

// An unknown code gives an empty text, not null, so callers can format the result with %s
// directly.
const char* rtsp_status_text(int code) {
  for (const StatusRow* r = rtsp_status_table; r->text; ++r) {
    if (r->code == code) return r->text;
  }
  return "";
}

// Appends in place at the end of text, which must already be terminated; size is the whole buffer,
// not the room left. A line that does not fit is cut short.
void rtsp_add_date_header(char* text, size_t size) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(port_wall_time());
  struct tm tm {};
  gmtime_r(&now, &tm);
  size_t len = std::strlen(text);
  if (len >= size) return;
  std::snprintf(text + len, size - len, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Only queues the text; rtsp_flush_output does the writing. It is all or nothing: a text that does
// not fit leaves the buffer as it was and sets out_failed.
int bwrite(const char* text, unsigned short len, RtspConnection* conn) {
  if (!conn || !text) return -4;
  if (conn->out_size + len > RTSP_OUT_BUF_SIZE) {
    log_stderr("bwrite(): not enough free space in out message buffer.\n");
    conn->out_failed = true;
    return -4;
  }
  std::memcpy(conn->out_buf + conn->out_size, text, len);
  // A buffer filled to the last byte gets no terminator, so out_size and not strlen tells how much
  // is queued.
  if (conn->out_size + len < RTSP_OUT_BUF_SIZE) conn->out_buf[conn->out_size + len] = '\0';
  conn->out_size += len;
  return 0;
}

// Queues a reply of a status line, CSeq and the closing empty line, without a body: code 454 for
// request 3 gives "RTSP/1.0 454 Session Not Found" and "CSeq: 3". Without a connection, bwrite
// refuses it and the result is -4.
int send_reply(int code, const char* text, RtspConnection* conn) {
  size_t size = text ? std::strlen(text) + 256 : 256;
  char* buf = static_cast<char*>(std::calloc(1, size));
  if (!buf) {
    log_stderr("send_reply(): memory allocation error.\n");
    return -4;
  }
  int n = std::snprintf(buf, size, "%s %d %s\r\nCSeq: %d\r\n\r\n", "RTSP/1.0", code, rtsp_status_text(code),
                        conn ? conn->cseq : 0);
  int ret = -4;
  if (n > 0 && static_cast<size_t>(n) < size) {
    LOG_INFO("reply:%s", buf);
    ret = bwrite(buf, static_cast<unsigned short>(n), conn);
  }
  std::free(buf);
  return ret;
}

namespace rtsp_server {

// "%254s %d" read from p: a word, blanks, and a decimal number within [lo, hi].
bool read_word_and_int(const char* p, long long lo, long long hi, int32_t* out) {
  // A header's colon belongs to the word, so "CSeq: 7" is read as the word "CSeq:" and the number
  // 7.
  if (!p) return false;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  int word = 0;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) {
    if (++word > 254) return false;
    ++p;
  }
  if (word == 0) return false;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    // Tested after each digit, so v stays far below the range of long long however many digits
    // follow.
    if (v > 0xFFFFFFFFLL) return false;
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A header that is absent arrives as null from find_in_request and reads as false. A CSeq must not
// be negative, while a session id may be any 32-bit value.
bool read_cseq_at(const char* p, int32_t* out) { return read_word_and_int(p, 0, INT32_MAX, out); }
bool read_session_at(const char* p, int32_t* out) { return read_word_and_int(p, INT32_MIN, INT32_MAX, out); }

// The request being handled is terminated in in_buf, so these searches stay inside it.
const char* find_in_request(RtspConnection* c, const char* what) { return std::strstr(c->in_buf, what); }

void diag(const char* what, int line) { log_stderr("%s:%d: %s\n", __FILE__, line, what); }

bool role_is_tx() { return dev_is_tx(g_device.dev_type); }

std::string addr_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  sock_ntop_host(reinterpret_cast<const sockaddr*>(&a), sizeof a, ip, sizeof ip);
  return ip;
}

std::string local_addr_text(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "0.0.0.0";
  return addr_text(a);
}

// "RTSP/1.0 200 OK", CSeq, Server and Date: the head of every 200 reply but OPTIONS'.
int reply_head(char* buf, size_t size, RtspConnection* c) {
  // The head ends without the empty line, so whoever uses it still adds further headers and that
  // line.
  int n = std::snprintf(buf, size, "%s %d %s\r\nCSeq: %d\r\nServer: %s/%s\r\n", "RTSP/1.0", 200,
                        rtsp_status_text(200), c->cseq, "marigold", "1.11");
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  rtsp_add_date_header(buf, size);
  return 0;
}

int queue_reply(RtspConnection* c, const char* text, bool log) {
  size_t n = std::strlen(text);
  // Compared as size_t, before the length is narrowed to the unsigned short that bwrite takes.
  if (n > RTSP_OUT_BUF_SIZE) return -4;
  if (log) LOG_INFO("reply:%s", text);
  return bwrite(text, static_cast<unsigned short>(n), c);
}

// Frees one track and its RTCP entry; the schedule entry goes first, so the scheduler no
// longer uses the sessions when they are destroyed.
void release_track(RtspTrack* t, RtspRtcpTrack* r) {
  rtsp_lock_check("release_track");
  if (t) {
    // A negative slot means the track holds no schedule entry.
    if (t->slot >= 0) schedule_remove(t->slot);
    rtp_session_destroy(t->rtp);
    if (t->started) g_rtsp_started_tracks = g_rtsp_started_tracks - 1;
    // 0 means no pair was taken. The lock is held to the end, so no other connection can get these
    // ports before both sessions are destroyed.
    if (t->server_rtp_port) rtsp_free_server_ports(t->server_rtp_port);
  }
  if (r) rtcp_session_destroy(r->rtcp);
  delete t;
  delete r;
}

// Walks both lists in step and copes with one being longer: the missing partner is passed as null.
// The heads move on before the release, which deletes the nodes.
void release_tracks(RtspSession* s) {
  while (s->tracks || s->rtcp_tracks) {
    RtspTrack* t = s->tracks;
    RtspRtcpTrack* r = s->rtcp_tracks;
    s->tracks = t ? t->next : nullptr;
    s->rtcp_tracks = r ? r->next : nullptr;
    release_track(t, r);
  }
}

// Ends one connection: session, playing list, socket, record (lock held).
void close_connection(RtspConnection* c, const char* text) {
  rtsp_lock_check("close_connection");
  // A session that is still attached means the client went away without ending it, hence the
  // warning.
  if (c->session) {
    rtsp_release_session(c, text, LOG_LEVEL_INFO, false);
    LOG_REMARK("WARNING! fd:%d RTSP connection truncated before ending operations.\n", c->fd);
  }
  DelClientWork(c);
  LOG_INFO("#####[%d]RTSP connect num --\n", c->fd);
  // Comes last because DelClientWork finds its entry by descriptor, and a closed number can be
  // given to a new socket. The record c itself stays allocated.
  close(c->fd);
}

}  // namespace rtsp_server

// ==== server: served FIFOs ====

int rtsp_fifo_init() {
  int r;
  if (role_is_tx()) {
    r = ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES);
    // The second allocation runs whatever the first one gave; either failing makes the result -1,
    // and a ring that was allocated stays so until rtsp_fifo_free.
    r |= ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES);
  } else {
    r = ringfifo_relay_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES);
    r |= ringfifo_relay_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES);
  }
  return r ? -1 : 0;
}

void rtsp_fifo_free() {
  // The role is read afresh, so it must be the same as in rtsp_fifo_init for the same rings to be
  // freed.
  if (role_is_tx()) {
    ringfifo_video_free();
    ringfifo_audio_free();
  } else {
    ringfifo_relay_video_free();
    ringfifo_relay_audio_free();
  }
}

void rtsp_reset_served_fifos() {
  if (role_is_tx()) {
    ringfifo_video_reset();
    ringfifo_audio_reset();
  } else {
    ringfifo_relay_video_reset();
    ringfifo_relay_audio_reset();
  }
}

// ==== server: port pool ====

void rtsp_reset_server_ports(int32_t base) {
  // Takes the lock itself. Every pair becomes free whatever its state, and later frees are
  // computed from the new base, so no track may still hold ports.
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  g_rtsp_port_base = base;
  for (int i = 0; i < RTSP_PORT_PAIRS; ++i) g_rtsp_port_table[i] = base + i;
}

// Gives out the lowest free pair, an RTP port and the RTCP port after it. With a base of 6000,
// entry 3 holds 6003 and yields 2 * 6003 - 6000 = 6006 and 6007. When the pool is empty it returns
// -1 and leaves pair untouched.
int rtsp_alloc_server_ports(int32_t pair[2]) {
  rtsp_lock_check("rtsp_alloc_server_ports");
  for (int i = 0; i < RTSP_PORT_PAIRS; ++i) {
    int32_t a = g_rtsp_port_table[i];
    if (a == 0) continue;
    g_rtsp_port_table[i] = 0;
    pair[0] = 2 * a - g_rtsp_port_base;
    pair[1] = 2 * a - g_rtsp_port_base + 1;
    return 0;
  }
  return -1;
}

// Reverses the allocation from the RTP port alone: with a base of 6000, port 6006 has offset 6, so
// entry 3 becomes 6003 again. An odd offset or a port outside the pool is ignored.
void rtsp_free_server_ports(int32_t rtp_port) {
  rtsp_lock_check("rtsp_free_server_ports");
  int32_t off = rtp_port - g_rtsp_port_base;
  if (off < 0 || off % 2 != 0 || off / 2 >= RTSP_PORT_PAIRS) return;
  g_rtsp_port_table[off / 2] = g_rtsp_port_base + off / 2;
}

// ==== server: playing list ====

void AddClientWork(RtspConnection* conn) {
  rtsp_lock_check("AddClientWork");
  // Set even when the client is already listed, so that the next rtsp_work_step does not take a
  // client that has just started for a dead one.
  conn->alive = 1;
  RtspConnection** tail = &g_rtsp_play_list;
  bool first = g_rtsp_play_list == nullptr;
  while (*tail) {
    if (*tail == conn) return;  // already on it (a PLAY after a PAUSE)
    tail = &(*tail)->play_next;
  }
  conn->play_next = nullptr;
  *tail = conn;
  LOG_INFO(first ? "[first]fd:%d,AddClientWork!!\n" : "[other]fd:%d,AddClientWork!!\n", conn->fd);
}

// Matches by descriptor and does nothing when the client is not listed, so it can be called for a
// connection that never played. The link pointer lets the head and later entries be unlinked the
// same way; the three branches differ only in their log line.
void DelClientWork(RtspConnection* conn) {
  rtsp_lock_check("DelClientWork");
  RtspConnection** link = &g_rtsp_play_list;
  while (*link && (*link)->fd != conn->fd) link = &(*link)->play_next;
  RtspConnection* found = *link;
  if (!found) return;
  if (link == &g_rtsp_play_list && !found->play_next) {
    LOG_INFO("fd:%d,Only Header DelClientWork!!!\n", conn->fd);
  } else if (link == &g_rtsp_play_list) {
    LOG_INFO("fd:%d,Header DelClientWork!!!\n", conn->fd);
  } else {
    LOG_INFO("fd:%d,other DelClientWork!!!\n", conn->fd);
  }
  *link = found->play_next;
  // The entry loses its way onward here, so a loop over the list must save play_next before
  // calling this.
  found->play_next = nullptr;
}

void rtsp_client_mark_alive(RtspConnection* conn) {
  rtsp_lock_check("rtsp_client_mark_alive");
  for (RtspConnection* c = g_rtsp_play_list; c; c = c->play_next) {
    if (c->fd == conn->fd) c->alive = 1;
  }
}

// Starts a keep-alive round: all marks are cleared, rtsp_client_mark_alive sets them again for
// clients heard from, and rtsp_work_step ends own clients still at 0. Clients need time to be
// heard between the clearing and that step.
void rtsp_client_clear_alive() {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  for (RtspConnection* c = g_rtsp_play_list; c; c = c->play_next) c->alive = 0;
}

// Frees the session but neither the socket nor the record. A second call finds a null session and
// returns, so the teardown paths may overlap.
void rtsp_release_session(RtspConnection* conn, const char* text, LogLevel level, bool plain_line) {
  rtsp_lock_check("rtsp_release_session");
  RtspSession* s = conn->session;
  if (!s) return;
  release_tracks(s);
  // release_tracks has just lowered this count, so 0 means that no connection has a started track
  // left.
  if (g_rtsp_started_tracks == 0) {
    if (plain_line) {
      rtsp_plain("%s\n", text);
    } else {
      log_line(level, __FILE__, __LINE__, "%s\n", text);
    }
    // Nobody plays any more: the next client starts from fresh frames. The port pairs
    // came back with their tracks.
    rtsp_reset_served_fifos();
  }
  delete s;
  conn->session = nullptr;
}

int rtsp_work_step() {
  int want_change = 0;
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  for (RtspConnection* c = g_rtsp_play_list; c;) {
    RtspConnection* next = c->play_next;
    // Only own receivers are dropped for silence; another player stays listed even with its mark
    // at 0.
    if (c->alive == 0 && c->own_client == 1) {
      LOG_NOTICE("======= START:%d =======\n", c->fd);
      rtsp_release_session(c, "no user online now resetfifo", LOG_LEVEL_INFO, false);
      DelClientWork(c);
      LOG_INFO("close fd = %d ....\n", c->fd);
      // Only flagged: the descriptor stays open and the record stays in the connection list.
      c->closing = 1;
      // Asks for a channel change only if the client just dropped was the sole connection, as the
      // count still includes it, and the channel was already suspect.
      if (g_device.wifi_ch_index == 0 && g_rtsp_conn_count == 1 && g_device.chan_quality_state == CHAN_STATE_SUSPECT)
        want_change = 1;
    }
    c = next;
  }
  return want_change;
}

// Unlike rtsp_work_step, this ends every playing client whatever its mark or kind. Connections
// that are not playing are left alone.
int rtsp_close_all_clients() {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  for (RtspConnection* c = g_rtsp_play_list; c;) {
    RtspConnection* next = c->play_next;
    rtsp_release_session(c, "no user online now resetfifo", LOG_LEVEL_INFO, false);
    DelClientWork(c);
    c->closing = 1;
    c = next;
  }
  return 0;
}

// ==== server: connections ====

int rtsp_conn_init(RtspConnection* conn, int fd) {
  conn->fd = fd;
  conn->session = new (std::nothrow) RtspSession();
  if (!conn->session) return -1;
  return 0;
}

// Appends the new connection at the end of the list. On failure it returns null without closing
// fd, which then still belongs to the caller.
RtspConnection* rtsp_add_connection(RtspConnection** list, int fd) {
  rtsp_lock_check("rtsp_add_connection");
  auto* c = new (std::nothrow) RtspConnection();
  if (!c || rtsp_conn_init(c, fd) != 0) {
    diag("unable to allocate the connection", __LINE__);
    delete c;
    return nullptr;
  }
  // Replies are written without waiting: a client that stops reading cannot hold the
  // server thread; what its socket does not take waits in the connection's backlog.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  // Sends small replies at once instead of letting TCP hold them back to be merged with later
  // data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  RtspConnection** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = c;
  if (fd > g_rtsp_max_fd) g_rtsp_max_fd = fd;
  LOG_INFO("Incoming RTSP connection accepted on socket: %d\n", fd);
  return c;
}

// Moves what follows the message to the front: with 300 bytes held and 120 consumed, 180 remain.
// Zeroing the rest keeps the string searches in in_buf from finding leftovers of the old request.
void rtsp_consume_input(uint32_t n, RtspConnection* conn) {
  if (n > conn->in_size) n = conn->in_size;
  conn->in_size -= n;
  std::memmove(conn->in_buf, conn->in_buf + n, conn->in_size);
  std::memset(conn->in_buf + conn->in_size, 0, sizeof conn->in_buf - conn->in_size);
}

// Takes off exactly one message when its end is known, so a request sent right behind it survives.
// Otherwise there is no boundary to resume from and the whole buffer is dropped.
void rtsp_discard_msg(RtspConnection* conn) {
  int hl = 0, bl = 0;
  int r = RTSP_full_msg_rcvd(conn, &hl, &bl);
  if (r == 1 || r == 2) {
    rtsp_consume_input(static_cast<uint32_t>(hl + bl), conn);
  } else {
    conn->in_size = 0;
    std::memset(conn->in_buf, 0, sizeof conn->in_buf);
  }
}

// Finds where the first buffered message ends without consuming it. Returns 1 for an RTSP message,
// 2 for an interleaved block, 0 when more data is needed and -1 when the data cannot become a
// valid message. The lengths are written only for 1 and 2, and their sum is what rtsp_discard_msg
// consumes.
int RTSP_full_msg_rcvd(RtspConnection* conn, int* hdr_len, int* body_len) {
  const char* b = conn->in_buf;
  const uint32_t n = conn->in_size > RTSP_IN_BUF_SIZE ? RTSP_IN_BUF_SIZE : conn->in_size;
  if (n == 0) return 0;
  if (b[0] == '$') {
    // An interleaved block: '$', channel, 16-bit length, data.
    if (n < 4) {
      log_stderr("Non-complete Interleaved RTP or RTCP packet arrived.\n");
      return 0;
    }
    // The length field does not count its own four bytes: a value of 100 needs 104 bytes in the
    // buffer.
    const uint32_t len = get_be16(reinterpret_cast<const uint8_t*>(b) + 2);
    if (4 + len > RTSP_IN_BUF_SIZE) return -1;  // it could never be buffered whole
    if (4 + len > n) {
      log_stderr("Non-complete Interleaved RTP or RTCP packet arrived.\n");
      return 0;
    }
    log_stderr("Interleaved RTP or RTCP packet arrived (len: %hu).\n", static_cast<unsigned short>(len));
    if (hdr_len) *hdr_len = 4;
    if (body_len) *body_len = static_cast<int>(len);
    return 2;
  }
  uint32_t ml = 0;
  uint32_t bl = 0;
  bool content_length_seen = false;
  // Each pass handles one line: ml moves from its start to its end, then past the terminator to
  // the next line.
  for (;;) {
    const uint32_t start = ml;
    while (ml < n && b[ml] != '\r' && b[ml] != '\n') ++ml;
    if (ml == start) return -1;  // an empty line where a header line belongs
    if (ml >= n) return 0;       // the line's end has not arrived yet
    static constexpr char kCl[] = "Content-Length";
    constexpr uint32_t kClLen = sizeof kCl - 1;
    // The first line is skipped because it is the request or status line, and only the first
    // Content-Length counts.
    if (start > 0 && !content_length_seen && ml - start >= kClLen && std::memcmp(b + start, kCl, kClLen) == 0) {
      content_length_seen = true;
      uint32_t p = start + kClLen;
      while (p < ml && (b[p] == ':' || b[p] == ' ' || b[p] == '\t')) ++p;
      if (p >= ml || !std::isdigit(static_cast<unsigned char>(b[p]))) {
        log_stderr("RTSP_full_msg_rcvd(): Invalid ContentLength encountered in message.\n");
        return -1;
      }
      uint32_t v = 0;
      while (p < ml && std::isdigit(static_cast<unsigned char>(b[p]))) {
        v = v * 10 + static_cast<uint32_t>(b[p++] - '0');
        if (v > RTSP_CONTENT_LENGTH_MAX) {
          log_stderr("RTSP_full_msg_rcvd(): Invalid ContentLength encountered in message.\n");
          return -1;
        }
      }
      bl = v;
    }
    // The line terminator: carriage returns and line feeds, with blanks or tabs among
    // them while at most one line end was seen.
    uint32_t p = ml;
    uint32_t eol = 0;
    char first = 0, second = 0;
    while (p < n) {
      char ch = b[p];
      if (ch == '\r' || ch == '\n') {
        if (eol == 0) first = ch;
        if (eol == 1) second = ch;
        ++eol;
      } else if ((ch == ' ' || ch == '\t') && eol <= 2) {
        // part of the run
      } else {
        break;
      }
      ++p;
    }
    // Tells a line's end from the header's end. "\r\n" has two different characters, so another
    // line follows; "\n\n" has two equal ones and "\r\n\r\n" has more than two, so both end the
    // header.
    const bool header_end = eol > 2 || (eol == 2 && first == second);
    if (header_end) {
      const uint32_t total = p + bl;
      if (total > RTSP_IN_BUF_SIZE) return -1;  // it could never be buffered whole
      if (total > n) return 0;
      // Zero bytes after the message are counted into the body length, so they are consumed with
      // it and the next message does not begin with them. A 20-byte body followed by two zeros is
      // reported as 22.
      uint32_t zeros = 0;
      while (total + zeros < n && b[total + zeros] == '\0') ++zeros;
      if (hdr_len) *hdr_len = static_cast<int>(p);
      if (body_len) *body_len = static_cast<int>(bl + zeros);
      return 1;
    }
    ml = p;
    if (ml >= n) return 0;
  }
}

// Returns the method's index in kMethods, or -1 for a malformed request or an unknown method. Four
// words are required, so a request line without any header after it fails.
int rtsp_parse_request(RtspConnection* conn) {
  char method[32] = "", url[256] = "", version[32] = "", word[16] = "";
  if (std::sscanf(conn->in_buf, " %31s %255s %31s %15s", method, url, version, word) != 4) {
    // The request between "====" lines and what was read of it: one text, so that no other
    // line comes between them.
    log_stderr("========\n%s\n==========\n%s %s %s hdr:%s\n", conn->in_buf, method, url, version, word);
    return -1;
  }
  int32_t cseq = 0;
  if (!read_cseq_at(find_in_request(conn, "CSeq"), &cseq)) return -1;
  // Stored before the method is looked up, so the reply to an unknown method still carries the
  // right number.
  conn->cseq = cseq;
  // GET_PARAMETER is the method's name in RTSP (players send it as their keep-alive).
  static const char* const kMethods[] = {"DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "OPTIONS",
                                         "PAUSE",    "PLAY",     "RECORD",         "REDIRECT",
                                         "SETUP",    "SET_PARAMETER", "TEARDOWN"};
  // The index is the result, so the table's order is part of the interface: DESCRIBE is 0, SETUP
  // is 8 and TEARDOWN is 10.
  for (int i = 0; i < static_cast<int>(sizeof kMethods / sizeof kMethods[0]); ++i) {
    if (std::strcmp(method, kMethods[i]) == 0) return i;
  }
  return -1;
}

// A result of 0 does not mean that all was sent; out_size tells what still waits. Only a write
// error gives -1.
int rtsp_flush_output(RtspConnection* conn) {
  rtsp_lock_check("rtsp_flush_output");
  while (conn->out_size > 0) {
    int n = tcp_write_some(conn->fd, conn->out_buf, conn->out_size);
    if (n < 0) return -1;
    if (n == 0) break;  // the socket takes no more now: the rest waits for POLLOUT
    // After a partial write the rest moves to the front: with 500 bytes queued and 200 taken, 300
    // are tried next.
    const size_t left = static_cast<size_t>(conn->out_size - n);
    std::memmove(conn->out_buf, conn->out_buf + n, left);
    std::memset(conn->out_buf + left, 0, static_cast<size_t>(n));
    conn->out_size -= n;
  }
  return 0;
}

// Splits a URL into host, port and object: host part "cam:8554" and path "/live" give "cam", 8554
// and "live". It works on a copy because the separators are overwritten with terminators; a URL
// beyond 255 characters is cut. Returns 0 when split, else 1.
int rtsp_parse_url(const char* url, char* server, size_t server_size, unsigned short* port, char* object,
                   size_t object_size) {
  char copy[256];
  std::snprintf(copy, sizeof copy, "%s", url ? url : "");
  if (object && object_size) object[0] = '\0';
  if (server && server_size) server[0] = '\0';
  static constexpr char kScheme[] = "rtsp://";
  constexpr size_t kSchemeLen = sizeof kScheme - 1;
  if (std::strncmp(copy, kScheme, kSchemeLen) != 0) return 1;
  char* host = copy + kSchemeLen;
  char* slash = std::strchr(host, '/');
  if (!slash) {
    // Without a slash after the host, the default port is set but server and object stay empty.
    if (port) *port = RTSP_PORT;
    return 1;
  }
  *slash = '\0';
  char* colon = std::strchr(host, ':');
  if (colon) {
    *colon = '\0';
    if (server && server_size) std::snprintf(server, server_size, "%s", host);
    rtsp_plain("server:%s\n", host);
    if (port) *port = static_cast<unsigned short>(std::strtoul(colon + 1, nullptr, 10));
  } else {
    if (server && server_size) std::snprintf(server, server_size, "%s", host);
    if (port) *port = RTSP_PORT;
  }
  const char* obj = slash + 1;
  while (*obj == ' ' || *obj == '\t') ++obj;
  if (object && object_size) std::snprintf(object, object_size, "%s", obj);
  return 0;
}

// Returns 1 for the response that was awaited, 0 for input that is no readable response, and -1
// for one with the wrong sequence number. The status is written only with 1.
int rtsp_check_response(RtspConnection* conn, int* status) {
  int code = 0;
  if (std::strncmp(conn->in_buf, "RTSP/", 5) != 0) return 0;
  if (std::sscanf(conn->in_buf, "%*s %d", &code) != 1 || code == 0) return 0;
  int32_t seq = 0;
  if (!read_cseq_at(find_in_request(conn, "CSeq"), &seq)) return 0;
  // conn->cseq is expected to be one past the request being answered: at 8, only a response
  // numbered 7 fits. The sum is made in 64 bits so that INT32_MAX cannot overflow.
  if (static_cast<int64_t>(seq) + 1 != conn->cseq) {
    log_stderr("Invalid sequence number returned in response.\n");
    return -1;
  }
  if (status) *status = code;
  return 1;
}

