// The receiver's RTSP client: one connection to the transmitter's server, the handshake
// that sets up and plays its two tracks, the heartbeat that keeps the session alive, and
// the receive loop and intercom loop that take the transmitter's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "common/relaxed_atomic.h"
#include "platform/rtsp/rtspservice.h"

enum RtspClientState : int32_t {
  RTSP_CLIENT_IDLE = 0,
  RTSP_CLIENT_CONNECTED = 1,
  RTSP_CLIENT_SET_UP = 2,
  RTSP_CLIENT_PLAYING = 3,
};

constexpr char RTSP_CLIENT_SERVER_ADDR[] = "192.168.100.1";
constexpr unsigned short RTSP_CLIENT_SERVER_PORT = 554;
constexpr size_t RTSP_CLIENT_REQUEST_BYTES = 1024;
// One response: at most this many bytes, always kept zero-terminated.
constexpr size_t RTSP_CLIENT_RESPONSE_BYTES = 4096;
// How long one response may take to arrive whole (the connection's receive time-out).
constexpr uint32_t RTSP_CLIENT_RESPONSE_MS = 5000;
// The seventh empty response read in a row clears link_ok.
constexpr int32_t RTSP_CLIENT_EMPTY_READ_LIMIT = 6;

// The client ports of track 0, 1 and 2 (RTP, RTCP).
constexpr uint16_t RTSP_CLIENT_VIDEO_RTP_PORT = 52741;
constexpr uint16_t RTSP_CLIENT_VIDEO_RTCP_PORT = 52742;
constexpr uint16_t RTSP_CLIENT_AUDIO_RTP_PORT = 62741;
constexpr uint16_t RTSP_CLIENT_AUDIO_RTCP_PORT = 62742;

// Room for a parameter set decoded from a DESCRIBE reply: as long as the longest set the
// transmitter's session description carries (the store of the reassembly takes the sets it
// can hold, with their real lengths).
constexpr size_t RX_PARAM_SET_BYTES = SDP_PARAM_BASE64_SIZE / 4 * 3;

// ---- client globals ----
extern RelaxedAtomic<int32_t> g_rtspclient_fd;
extern RelaxedAtomic<int32_t> g_rtspclient_stop;
extern RelaxedAtomic<int32_t> g_rtspclient_state;
extern RelaxedAtomic<uint32_t> g_rtspclient_cseq;
extern RelaxedAtomic<int32_t> g_rtspclient_session;
extern RelaxedAtomic<int32_t> g_rtspclient_track;
extern RelaxedAtomic<int32_t> g_rtspclient_timeouts;
// Per track (0 video, 1 audio, 2), the server ports (RTP, RTCP; host order) that its SETUP
// reply named, 0 when the reply named none; cleared by every new connection. The receive
// sockets hear the transmitter only from these ports.
constexpr int RTSP_CLIENT_TRACKS = 3;
extern RelaxedAtomic<uint16_t> g_rtspclient_server_ports[RTSP_CLIENT_TRACKS][2];
void rtspclient_forget_server_ports();
extern const char g_rtspclient_url[];
extern const char* const g_rtspclient_ports[6];
extern const int g_base64_table[256];

// Held by the receive loop while it applies a status packet.
extern std::mutex status_packet_lock;
// Set by the first channel change that the process follows.
extern RelaxedAtomic<uint8_t> g_chn_change_seen;

// ---- module ----
// Receiver start-up: the heartbeat thread, and on DEV_RX the flush thread.
int rtspclient_module_init();
// Ends the heartbeat and flush threads and waits for them (tests and teardown; the unit's
// run for the life of the process).
void rtspclient_module_exit();
// Connects, plays both tracks and starts the receive, intercom, ping and feeder threads.
// 1 when the client runs, 0 when it did not start. A client that runs (or whose last
// start failed half-way) is stopped first.
int rtspclient_start();
// Stops every client thread that uses the FIFOs or the connection and waits for them, then
// closes the connection and frees the FIFOs. Nothing happens when the client is stopped.
int rtspclient_stop();
// TEARDOWN, stop, clear the picture, start; link_ok is 1 afterwards.
int rtspclient_restart();
// TEARDOWN, stop, start (not used by the unit).
int rtspclient_reconnect();

// ---- requests ----
// Each: 1 when the response was a 200 reply, 0 otherwise (and 0 without a request while the
// client is idle).
int rtspclient_options(int fd);
int rtspclient_describe(int fd);
int rtspclient_setup(int fd);
int rtspclient_play(int fd);
int rtspclient_teardown(int fd);
// OPTIONS, DESCRIBE, SETUP of track 0 and track 1, PLAY: 1 when PLAY got its 200 reply.
int rtspclient_handshake(int fd);
// Builds one request for the method and sends it: tcp_write's result.
int rtspclient_send_request(int fd, const char* method);
// Reads one whole response (header, then its Content-Length body) and evaluates it: 1 for
// a 200 reply. A response to an earlier request (a lower CSeq) that arrives late is
// skipped, so it is never taken for this one's.
int rtspclient_read_response(int fd);
// The last response read, zero-terminated.
const char* rtspclient_last_response();

// Standard base64 into out (at most out_size bytes): the number of bytes, or -1 for a text
// that is empty, not a whole number of groups, holds a byte outside the alphabet, or whose
// bytes do not fit.
int base64_decode(const char* text, uint8_t* out, size_t out_size);
// Takes "sprop-parameter-sets=<sps>,<pps>;" from a response into the reassembly's store
// (rtp_rx_set_sps, rtp_rx_set_pps); the stored pair is replaced only by two valid,
// non-empty sets that the store holds. 1 when replaced, 0 otherwise.
int rtspclient_take_param_sets(const char* response);

// ---- heartbeat and flush threads ----
struct RtspHeartbeatState {
  int32_t phase = 0;
  uint32_t due_ms = 0;
};
// One step at the monotonic time now_ms: the milliseconds until the next step is due.
uint32_t rtspclient_heartbeat_step(RtspHeartbeatState* st, uint32_t now_ms);
void* rtspclient_heartbeat_thread(void* arg);

struct RtspFlushState {
  int32_t phase = 0;
  uint32_t due_ms = 0;
};
uint32_t rtspclient_flush_step(RtspFlushState* st, uint32_t now_ms);
void* rtspclient_flush_thread(void* arg);

// ---- receive loop and intercom loop ----
// A receive socket: UDP, non-blocking, SO_REUSEADDR, bound to the unit's address and port.
int UdpCreate(int port);

constexpr int RECV_SOCKET_VIDEO = 0;
constexpr int RECV_SOCKET_AUDIO = 1;
constexpr int RECV_SOCKET_STATUS = 2;
constexpr int RECV_SOCKETS = 3;
// The receive buffer asked for on the video RTP socket: room for a few 1080p key frames.
constexpr int RECV_VIDEO_RCVBUF_BYTES = 1 << 20;
constexpr size_t RECV_DATAGRAM_BYTES = 2048;
// Status fields the receive loop reads end at byte 44 (the encoder bitrate): a shorter
// status datagram is dropped.
constexpr size_t LINK_STATUS_USED_BYTES = 44;
constexpr int32_t WIFI_CH_INDEX_MAX = 13;
// The format limits of a followed stream (inclusive).
constexpr int32_t RX_FPS_MIN = 10, RX_FPS_MAX = 60;
constexpr int32_t RX_HEIGHT_MIN = 400, RX_HEIGHT_MAX = 2400;
constexpr int32_t RX_WIDTH_MIN = 600, RX_WIDTH_MAX = 4000;

// What one run of the receive loop keeps.
struct RecvLoopState {
  int socks[RECV_SOCKETS] = {-1, -1, -1};
  int count = 0;
  int maxfd = -1;
  // The RTSP peer's address (network byte order): datagrams from any other are dropped.
  uint32_t peer_addr = 0;
  // Per socket, the transmitter's port (network byte order) it is heard from: the server
  // port the SETUP reply of the socket's track named (RTP of track 0, RTP of track 1, RTCP
  // of track 0), set by the loop's start. A datagram from another port of the same address
  // is not the session's and is dropped. A reply that named no server port leaves 0, and
  // the first datagram of the run then fixes the port.
  uint16_t src_port[RECV_SOCKETS] = {0, 0, 0};
  bool first_packet_done = false;
  sockaddr_in last_sender{};
  uint8_t buf[RECV_DATAGRAM_BYTES] = {};
};
// The loop's start: the sockets and the RTSP connection's peer address (getpeername of fd).
void rtspclient_recv_init(RecvLoopState* st, const int* socks, int count, int rtsp_fd);
// One wait (at most timeout_ms, ended early by a stop) and the datagrams it found ready.
// The number of datagrams taken.
int rtspclient_recv_step(RecvLoopState* st, int timeout_ms);
// Applies one status datagram that came from `from` on the status socket.
void rtspclient_status_packet(RecvLoopState* st, int status_sock, const uint8_t* data, size_t len,
                              const sockaddr_in& from);
void rtspclient_recv_loop(int* socks, int count);
// The receive thread's sockets in the loop's order (video RTP, audio RTP, status); one that
// could not be made is -1.
void rtspclient_recv_sockets(int socks[RECV_SOCKETS]);
void* rtspclient_recv_av_thread(void* arg);

struct SpeakLoopState {
  int sock = -1;
  uint32_t peer_addr = 0;
  // The transmitter's port (network byte order) heard: the RTCP port the audio track's
  // SETUP reply named; 0 when it named none, and the first datagram then fixes it.
  uint16_t src_port = 0;
  bool have_sender = false;
  sockaddr_in sender{};
  uint8_t buf[RECV_DATAGRAM_BYTES] = {};
};
void rtspclient_speak_init(SpeakLoopState* st, int sock, int rtsp_fd);
// One pass: waits up to timeout_ms for an intercom datagram (ended early by a stop), takes
// one while listen_on is 1 and sends one microphone frame while speak_on is 1.
void rtspclient_speak_step(SpeakLoopState* st, int timeout_ms);
void rtspclient_speak_loop(int sock);
void* rtspclient_speak_thread(void* arg);
