// The receiver's receive loop and intercom loop: the threads that take the transmitter's
// datagrams on the client's UDP ports (the video and audio RTP, the status packets) and
// exchange the intercom audio. They run while the client is connected and end on
// g_rtspclient_stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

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
