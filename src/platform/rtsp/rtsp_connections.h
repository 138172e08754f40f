// The RTSP server's connection layer: the records of connections, sessions and tracks, the
// framing of a connection's requests and the writer of its replies, the playing list with
// its keep-alive cut, the release of a session's tracks and the server port pool. It owns
// g_rtsp_lock, which guards all of these. The server thread's pass over the connections
// (rtsp_server_loop) and the method handlers it runs (rtsp_methods) stand on it; it calls
// neither.
//
// The lock is plain (not recursive) and taken once, at the entry points from outside the
// layer: the server thread's pass (rtsp_event_loop_step and what it calls), the public
// rtsp_process_input, rtsp_serve_connection and rtsp_idle_close_step, the keep-alive thread
// (rtsp_client_clear_alive, rtsp_work_step), the Wi-Fi side's close of every client
// (rtsp_close_all_clients), the server's start and stop (rtsp_server_loop_start,
// rtsp_server_loop_stop, rtsp_reset_server_ports). Everything else that touches the
// lists, sessions, tracks, counters or the port pool runs with the lock held by its caller
// and says so: it calls rtsp_lock_check, which ends the program with a message when the
// calling thread does not hold the lock. A second lock by its holder ends the program too,
// at once, where a plain mutex would deadlock.
// Lock order: g_rtsp_lock, then the scheduler's g_schedule_lock (a track's schedule entry is
// added, started and removed under both); the scheduler never takes g_rtsp_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/relaxed_atomic.h"
#include "platform/rtsp/rtsp_track.h"

// ---- server records ----

constexpr int RTSP_MAX_CLIENTS = 18;
// The tracks one client may set up: 0 video, 1 audio, 2 accepted but never sent.
constexpr int RTSP_TRACKS_PER_CLIENT = 3;
// One server port pair for every track of every client the server accepts.
constexpr int RTSP_PORT_PAIRS = RTSP_MAX_CLIENTS * RTSP_TRACKS_PER_CLIENT;
constexpr uint32_t RTSP_IN_BUF_SIZE = 4096;
// The reply backlog of a connection: the poll loop drains it as the socket takes it.
constexpr int32_t RTSP_OUT_BUF_SIZE = 8192;
// Room a request needs in the backlog before it is handled: the longest reply (DESCRIBE's).
constexpr int32_t RTSP_REPLY_MAX = 2048;
constexpr int RTSP_PORT = 554;
// A failed bind or listen on the server's port is tried again after this long.
constexpr uint32_t RTSP_LISTEN_RETRY_MS = 1000;
constexpr int RTSP_SERVER_PORT_BASE = 5004;
constexpr int RTSP_CONTENT_LENGTH_MAX = 4096;
// A connection without a playing session that completes no request for this long (from its
// opening or its last request) is closed, and so is a closing one whose last replies the
// client does not take in this time.
constexpr uint32_t RTSP_IDLE_CLOSE_MS = 10000;
// A playing session of a player that is not one of the system's own receivers and that
// sends no request for this long is torn down (the SETUP reply tells it: timeout=60).
constexpr uint32_t RTSP_SESSION_TIMEOUT_MS = 60000;

enum RtspState : int32_t { RTSP_STATE_INIT = 0, RTSP_STATE_READY = 1, RTSP_STATE_PLAYING = 2 };

enum RtspMethod : int32_t {
  RTSP_METHOD_DESCRIBE = 0,
  RTSP_METHOD_ANNOUNCE = 1,
  RTSP_METHOD_GET_PARAMETER = 2,
  RTSP_METHOD_OPTIONS = 3,
  RTSP_METHOD_PAUSE = 4,
  RTSP_METHOD_PLAY = 5,
  RTSP_METHOD_RECORD = 6,
  RTSP_METHOD_REDIRECT = 7,
  RTSP_METHOD_SETUP = 8,
  RTSP_METHOD_SET_PARAMETER = 9,
  RTSP_METHOD_TEARDOWN = 10,
};

struct RtspSession {
  int32_t state = RTSP_STATE_INIT;
  int32_t id = -1;
  RtspTrack* tracks = nullptr;
  RtspRtcpTrack* rtcp_tracks = nullptr;
};

struct RtspConnection {
  int32_t fd = -1;
  RelaxedAtomic<int32_t> alive{0};
  int32_t own_client = 0;
  sockaddr_in peer{};
  // Received bytes not yet consumed; always room for a terminator after them.
  char in_buf[RTSP_IN_BUF_SIZE + 1] = {};
  uint32_t in_size = 0;
  char out_buf[RTSP_OUT_BUF_SIZE] = {};
  int32_t out_size = 0;
  int32_t cseq = 0;
  RtspSession* session = nullptr;
  RtspConnection* next = nullptr;
  RtspConnection* play_next = nullptr;
  RelaxedAtomic<int32_t> closing{0};
  // The previous message ended in a lone carriage return: a line feed that follows it
  // belongs to that message.
  bool skip_lf = false;
  // A request was handled since the idle step last looked (server thread only).
  bool request_seen = false;
  // The idle step's clock: since when the connection has been quiet, or closing.
  bool idle_clock_set = false;
  uint32_t idle_since_ms = 0;
  bool close_clock_set = false;
  uint32_t close_since_ms = 0;
  // The client took none of the last replies in time: closed without them.
  bool close_abandoned = false;
  // A reply did not fit the backlog, or a write failed: the server closes the connection.
  bool out_failed = false;
};

// ---- server state ----
extern RtspConnection* g_rtsp_conn_list;
extern RtspConnection* g_rtsp_play_list;
extern int32_t g_rtsp_conn_count;
extern int32_t g_rtsp_max_fd;
extern int32_t g_rtsp_conn_reached;
extern int32_t g_rtsp_port_table[RTSP_PORT_PAIRS];
// The RTSP server lock: lists, sessions, tracks, counters and the port pool. A mutex that
// knows its holder: a relock by the holder, or an unlock by a thread that does not hold it,
// ends the program with a message naming the fault (BasicLockable, for std::lock_guard).
class RtspServerLock {
 public:
  void lock();
  void unlock();
  // True when the calling thread holds the lock.
  bool held_by_caller() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  // The holder's id; the default id when nobody holds it. Only the holder writes its own id
  // in or out, so a thread that reads its own id here holds the lock.
  std::atomic<std::thread::id> owner_{};
};
extern RtspServerLock g_rtsp_lock;
// For the functions that need g_rtsp_lock held: ends the program with a message naming who
// when the calling thread does not hold it.
void rtsp_lock_check(const char* who);
extern RelaxedAtomic<int32_t> g_rtsp_server_stop;
// The port the server thread listens on (554; 0 asks for any free port) and the
// port it got (0 until it listens).
extern RelaxedAtomic<int32_t> g_rtsp_listen_port;
extern RelaxedAtomic<int32_t> g_rtsp_bound_port;

// ---- connections ----
// Entry points: each takes g_rtsp_lock itself (the caller must not hold it).
void rtsp_client_clear_alive();
// One check of the keep-alive thread: cuts every own receiver on the playing list that was
// not marked alive since the last clear. 1 when the cut asks for a channel change.
int rtsp_work_step();
int rtsp_close_all_clients();
void rtsp_reset_server_ports(int32_t base);

// Lock held: these need g_rtsp_lock held by the caller (they check it).
RtspConnection* rtsp_add_connection(RtspConnection** list, int fd);
// Writes what the socket takes of the connection's reply backlog now, without waiting;
// the rest stays for the next pass. 0, or -1 when the write failed.
int rtsp_flush_output(RtspConnection* conn);
void AddClientWork(RtspConnection* conn);
void DelClientWork(RtspConnection* conn);
void rtsp_client_mark_alive(RtspConnection* conn);
void rtsp_release_session(RtspConnection* conn, const char* text, LogLevel level, bool plain_line);
int rtsp_alloc_server_ports(int32_t pair[2]);
void rtsp_free_server_ports(int32_t rtp_port);

// ---- reply writer ----
// The connection's replies are queued in its backlog (out_buf); the server thread writes them
// as the socket takes them (rtsp_flush_output). A text that does not fit the backlog is
// refused whole, and the connection is marked for closing: its client asked for more than it
// reads. No lock: the caller owns the connection record.
int bwrite(const char* text, unsigned short len, RtspConnection* conn);
// Appends "Date: <the wall clock's time in GMT>\r\n" to the text, as far as size allows.
void rtsp_add_date_header(char* text, size_t size);
// Queues "RTSP/1.0 <code> <reason>", the connection's CSeq and the empty line.
int send_reply(int code, const char* text, RtspConnection* conn);
// The reason phrase of a status code; "" for a code the table does not have.
const char* rtsp_status_text(int code);

// No lock: these work on the connection record they are given (the caller owns it) or on
// text alone.
int rtsp_conn_init(RtspConnection* conn, int fd);
int rtsp_parse_request(RtspConnection* conn);
int RTSP_full_msg_rcvd(RtspConnection* conn, int* hdr_len, int* body_len);
void rtsp_discard_msg(RtspConnection* conn);
void rtsp_consume_input(uint32_t n, RtspConnection* conn);
int rtsp_parse_url(const char* url, char* server, size_t server_size, unsigned short* port, char* object,
                   size_t object_size);
int rtsp_check_response(RtspConnection* conn, int* status);

// The FIFOs the server serves in this role: allocated, freed, emptied.
int rtsp_fifo_init();
void rtsp_fifo_free();
void rtsp_reset_served_fifos();

// Helpers that the connection layer and the method handlers share (lock held; the text
// helpers need no lock).
namespace rtsp_server {
bool read_cseq_at(const char* p, int32_t* out);
bool read_session_at(const char* p, int32_t* out);
// The request being handled is terminated in in_buf, so these searches stay inside it.
const char* find_in_request(RtspConnection* c, const char* what);
void diag(const char* what, int line);
std::string addr_text(const sockaddr_in& a);
std::string local_addr_text(int fd);
// "RTSP/1.0 200 OK", CSeq, Server and Date: the head of every 200 reply but OPTIONS'.
int reply_head(char* buf, size_t size, RtspConnection* c);
int queue_reply(RtspConnection* c, const char* text, bool log);
// Frees one track and its RTCP entry (its schedule entry first), or all of a session's.
void release_track(RtspTrack* t, RtspRtcpTrack* r);
void release_tracks(RtspSession* s);
// Ends one connection: its session, its place on the playing list, its socket (the caller
// frees the record).
void close_connection(RtspConnection* c, const char* text);
}  // namespace rtsp_server
