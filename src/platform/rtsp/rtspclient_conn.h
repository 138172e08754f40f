// The receiver's RTSP client connection: the client's globals, the stop signal that every
// client thread waits on, the one TCP connection to the transmitter's server with its
// requests and responses (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN), and the parameter sets
// taken from the DESCRIBE reply. The receive loop, the feeders and the client's start and
// stop stand on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/base64.h"
#include "common/relaxed_atomic.h"
#include "platform/queues/rtsp_sdp.h"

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
// The client's base64 decode table (common/base64.h: the program's one codec reads it).
extern const int (&g_base64_table)[256];

// Held by the receive loop while it applies a status packet.
extern std::mutex status_packet_lock;
// Set by the first channel change that the process follows.
extern RelaxedAtomic<uint8_t> g_chn_change_seen;

// ---- the stop signal and the connection ----
// A descriptor that is readable while the client is stopped: every wait of a client thread
// (select, poll) also waits on it, so a stop ends them at once.
int rtspclient_wake_fd();
// Raises g_rtspclient_stop: every client thread's wait and pause ends.
void rtspclient_raise_stop();
// Clears the stop signal and g_rtspclient_stop (a new connection's start).
void rtspclient_clear_stop();
// Waits ms on the board's clock, less when the client is stopped.
void rtspclient_pause_unless_stopped(uint32_t ms);
// The new connection (g_rtspclient_fd); nothing read on an earlier one is kept.
void rtspclient_set_connection(int fd);
// Closes the connection; g_rtspclient_fd is -1 afterwards.
void rtspclient_close_connection();
// Forgets what was read on the connection and the stop signal of its last run.
void rtspclient_forget_connection();
// Time left until due (0 when it is due); 32-bit milliseconds wrap.
inline uint32_t rtspclient_ms_until(uint32_t due, uint32_t now) {
  const int32_t left = static_cast<int32_t>(due - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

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

// Takes "sprop-parameter-sets=<sps>,<pps>;" from a response into the reassembly's store
// (rtp_rx_set_sps, rtp_rx_set_pps); the stored pair is replaced only by two valid,
// non-empty sets that the store holds. 1 when replaced, 0 otherwise.
int rtspclient_take_param_sets(const char* response);
