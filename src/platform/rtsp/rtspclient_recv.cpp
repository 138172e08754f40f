/*
 * Two receive-side loops of the RTSP client. One waits on three UDP sockets, hands video and audio
 * datagrams to the RTP reassembly and applies status packets to g_device, answering on the same
 * socket; the other exchanges intercom audio with the peer. Each reads the peer address and the
 * server ports once when it begins, so the connection and the SETUP replies must exist by then.
 * Datagrams from another address or source port are dropped. Both loops run until
 * g_rtspclient_stop is raised, are woken by the shared wake descriptor, and close their own
 * sockets.
 */
#include "platform/rtsp/rtspclient_recv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "common/params.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "platform/queues/microphone_service.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspclient_conn.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"

namespace {

// ---- status packets ----

bool format_valid(const HalVideoFormat& f) {
  return f.fps >= RX_FPS_MIN && f.fps <= RX_FPS_MAX && f.height >= RX_HEIGHT_MIN && f.height <= RX_HEIGHT_MAX &&
         f.width >= RX_WIDTH_MIN && f.width <= RX_WIDTH_MAX;
}

// A change of scan alone also counts as a new format and leads to the full follow_format sequence.
bool same_format(const HalVideoFormat& a, const HalVideoFormat& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.scan == b.scan;
}

// Sends g_device.link_reply as it stands, so the caller fills in kind and its fields first. A
// failed send is only logged.
void send_link_reply(int sock, const sockaddr_in& to) {
  uint8_t out[LINK_REPLY_BYTES];
  link_reply_encode(g_device.link_reply, out);
  if (port_sendto(sock, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    LOG_ERR_RATE(1000, "link reply send failed: %s\n", strerror(errno));
}

// The format follow of a status packet whose format differs from video_info.
void follow_format(const HalVideoFormat& pk) {
  // Stored before the check, so a bad format that the next packet repeats compares equal and does
  // not cost another pause.
  hal_video_store(g_device.video_info, pk);
  hal_video_store(g_device.stream_video_info, pk);
  if (!format_valid(pk)) {
    LOG_ERR("the params faile ...\n");
    rtspclient_pause_unless_stopped(1000);
    return;
  }
  params_set_video_format(pk.width, pk.height, pk.scan, pk.fps);
  LOG_NOTICE("video data type change ...\n");
  LOG_INFO("%d*%d, fps = %d, scan = %d\n", pk.width, pk.height, pk.fps, pk.scan);
  // This runs on the receive thread with status_packet_lock held: media datagrams wait in their
  // sockets until the pause ends.
  rtspclient_pause_unless_stopped(2000);
  g_device.vdec_ready = 0;
  // The stored parameter sets belong to the old format: none of them may go into the new
  // stream; the DESCRIBE below brings the new ones.
  rtp_rx_format_change();
  // The decoder is handed video_info, which already holds the new format from the store at the
  // top.
  hal_vdec_reset(&g_device.video_info);
  // The reply passes through rtspclient_take_param_sets, so this request has to follow the format
  // change above, or the fresh sets would be discarded with the old ones.
  rtspclient_describe(g_rtspclient_fd);
  ringfifo_video_reset();
  ringfifo_audio_reset();
  // Back in rtspclient_status_packet, this 0 makes the shown stream format blank again until
  // stream_active returns to 1.
  g_device.stream_active = 0;
  g_device.vo_bind_stream = 1;
}

// Address 0 stands for an unknown peer and matches nothing, so without a connection every datagram
// is refused.
bool from_peer(uint32_t peer_addr, const sockaddr_in& from) {
  return peer_addr != 0 && from.sin_family == AF_INET && from.sin_addr.s_addr == peer_addr;
}

// The IPv4 address at the far end of the TCP connection, in network byte order like the sin_addr
// it is compared with; 0 when there is none.
uint32_t peer_addr_of(int fd) {
  if (fd < 0) return 0;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return 0;
  return peer.sin_addr.s_addr;
}

// Only logs, at a limited rate; the caller does the dropping by skipping the datagram.
void drop_foreign(const sockaddr_in& from) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  LOG_ERR_RATE(1000, "datagram from %s:%u dropped: not the RTSP peer\n", ip, ntohs(from.sin_port));
}

// A datagram from the socket's port of the transmitter; without a named port the first
// datagram of the run fixes it.
bool from_session_port(uint16_t& src_port, const sockaddr_in& from) {
  // Writes into the loop's state, so the port holds for the rest of the run. Callers check
  // from_peer first, otherwise a foreign host's datagram could fix the port. Both values are in
  // network byte order.
  if (src_port == 0) src_port = from.sin_port;
  return from.sin_port == src_port;
}

void drop_foreign_port(const sockaddr_in& from) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  LOG_ERR_RATE(1000, "datagram from %s:%u dropped: not the session's source port\n", ip, ntohs(from.sin_port));
}

}  // namespace

// ==== receive loop ====

int UdpCreate(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    rtsp_plain("Failed to create socket\n");
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  // A datagram that select announced can be gone when it is read, for example after a checksum
  // error; a blocking read would then hang the loop and miss the stop.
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
  // select needs the highest descriptor of the whole set, the wake descriptor included: with wake
  // 7 and sockets 9, 10 and 11, maxfd becomes 11 and select is given 12.
  st->maxfd = rtspclient_wake_fd();
  for (int i = 0; i < RECV_SOCKETS; ++i) {
    st->socks[i] = i < st->count ? socks[i] : -1;
    if (st->socks[i] > st->maxfd) st->maxfd = st->socks[i];
  }
  st->peer_addr = peer_addr_of(rtsp_fd);
  st->first_packet_done = false;
  // Video and audio use the RTP ports of tracks 0 and 1, status the RTCP port of track 0. A port
  // of 0 stays 0 through htons and leaves the choice to the first accepted datagram.
  st->src_port[RECV_SOCKET_VIDEO] = htons(g_rtspclient_server_ports[0][0]);
  st->src_port[RECV_SOCKET_AUDIO] = htons(g_rtspclient_server_ports[1][0]);
  st->src_port[RECV_SOCKET_STATUS] = htons(g_rtspclient_server_ports[0][1]);
  st->last_sender = sockaddr_in{};
}

// Takes at most one datagram per socket and pass, so a busy video socket cannot starve the others;
// what is left makes the next select return at once. Returns the number accepted by the sender
// checks, including those the RTP parser then rejects.
int rtspclient_recv_step(RecvLoopState* st, int timeout_ms) {
  // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set; a negative maxfd
  // means there is neither a socket nor a wake descriptor.
  if (st->maxfd < 0 || st->maxfd >= FD_SETSIZE) {
    // Nothing select can wait on: the pass waits its time (or for the stop) instead.
    LOG_ERR_RATE(60000, "rtp receive sockets cannot be waited on (fd %d)\n", st->maxfd);
    rtspclient_pause_unless_stopped(static_cast<uint32_t>(timeout_ms));
    return 0;
  }
  fd_set rfds;
  FD_ZERO(&rfds);
  for (int i = 0; i < st->count; ++i)
    if (st->socks[i] >= 0) FD_SET(st->socks[i], &rfds);
  if (rtspclient_wake_fd() >= 0) FD_SET(rtspclient_wake_fd(), &rfds);
  // Splits milliseconds into seconds and microseconds: 1250 becomes 1 s and 250000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int r = select(st->maxfd + 1, &rfds, nullptr, nullptr, &tv);
  if (r < 0) {
    if (errno != EINTR) {
      LOG_ERR_RATE(1000, "rtp select error\n");
      // Keeps a lasting select error from turning the loop into a busy spin.
      rtspclient_pause_unless_stopped(10);
    }
    return 0;
  }
  // The wake descriptor is not read here, so it stays readable for the other threads that wait on
  // it.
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
      // A hard error ends this pass only; the remaining sockets get their turn in the next one.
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

// Works in two parts: under status_packet_lock the packet is merged into g_device and its format
// and channel are followed; then, on DEV_RX only, pending requests are answered to the sender.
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
    // The current record is encoded first and overlaid with the datagram, so a short datagram
    // leaves the trailing fields at their previous values and a long one is cut.
    link_status_encode(g_device.link_status, wire);
    std::memcpy(wire, data, len < sizeof wire ? len : sizeof wire);
    link_status_decode(wire, g_device.link_status);
    const LinkStatusPacket& ls = g_device.link_status;

    // The members are filled by position, height before width.
    const HalVideoFormat pk{ls.height, ls.width, ls.fps, ls.scan};
    if (!same_format(pk, hal_video_load(g_device.video_info))) follow_format(pk);

    // Loaded after follow_format, which may just have changed both this format and stream_active.
    const HalVideoFormat shown = hal_video_load(g_device.stream_video_info);
    // A half-filled format such as 1920 x 0 is both incomplete and any: it is filled from the
    // packet while the stream is active and zeroed while it is not.
    const bool incomplete = shown.width == 0 || shown.height == 0 || shown.fps == 0;
    const bool any = shown.width != 0 || shown.height != 0 || shown.fps != 0;
    if (incomplete && g_device.stream_active == 1) {
      hal_video_store(g_device.stream_video_info, pk);
    } else if (any && g_device.stream_active == 0) {
      hal_video_store(g_device.stream_video_info, HalVideoFormat{});
    }

    const int32_t index = ls.wifi_ch_index;
    const bool index_ok = index >= 0 && index <= WIFI_CH_INDEX_MAX;
    // The first status packet of a run never counts as a channel change, even when its index
    // differs from the stored one.
    if (index_ok && index != g_device.wifi_ch_index && st->first_packet_done) {
      g_device.wifi_ch_index = static_cast<uint8_t>(index);
      params_set_int("wifi:wifi_ch", index);
      g_device.link_reply.chan_changed = 1;
      LOG_NOTICE("TX change WIFI channel!!!\n");
      // The first change followed only sets this flag; later ones raise wifi_chn_changed. The flag
      // is global, not part of st, so a new receive run does not start over.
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
    // The request is repeated with each status packet until wifi_ch_index matches or the repeats
    // run out. With chan_req_repeats at 2, three replies go out: at 2, at 1, and at 0, where the
    // request is also dropped.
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
    // venc_bitrate was just overwritten with the transmitter's value, so a wanted level of 3
    // against a reported 1 sends a reply with each packet until 3 is reported. Level 0 is sent
    // every time.
    if (g_device.venc_bitrate != level || level == 0) {
      // Reuses the same reply record, so a channel reply must already have been sent; one packet
      // can draw both.
      reply.kind = LINK_REPLY_LEVEL;
      reply.level = level;
      send_link_reply(status_sock, from);
      if (level != 0) g_device.venc_bitrate = level;
    }
  }
  st->first_packet_done = true;
}

// Takes over the sockets and closes them at the end. The 5 s limit does not delay a stop, because
// the wake descriptor ends the wait.
void rtspclient_recv_loop(int* socks, int count) {
  RecvLoopState st;
  rtspclient_recv_init(&st, socks, count, g_rtspclient_fd);
  while (g_rtspclient_stop == 0) rtspclient_recv_step(&st, 5000);
  for (int i = 0; i < st.count; ++i)
    if (st.socks[i] >= 0) close(st.socks[i]);
}

// A socket that could not be created stays -1 in its slot, and the loop runs on with the others.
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
  // The intercom uses the RTCP port pair of the audio track.
  st->src_port = htons(g_rtspclient_server_ports[1][1]);
  st->have_sender = false;
  st->sender = sockaddr_in{};
}

void rtspclient_speak_step(SpeakLoopState* st, int timeout_ms) {
  const bool listen = g_device.listen_on == 1;
  // poll ignores a negative descriptor. With listening off, unread intercom datagrams therefore
  // cannot end each wait at once and make the loop spin.
  pollfd p[2] = {{listen ? st->sock : -1, POLLIN, 0}, {rtspclient_wake_fd(), POLLIN, 0}};
  if (poll(p, 2, timeout_ms) < 0 && errno != EINTR) LOG_ERR_RATE(1000, "intercom poll error\n");
  if (g_rtspclient_stop == 1) return;
  if (listen && st->sock >= 0) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // Tried whatever poll reported; MSG_DONTWAIT makes it return at once when nothing has arrived.
    ssize_t n = port_recvfrom(st->sock, st->buf, sizeof st->buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                              &flen);
    if (n > 0) {
      if (!from_peer(st->peer_addr, from)) {
        drop_foreign(from);
      } else if (!from_session_port(st->src_port, from)) {
        drop_foreign_port(from);
      } else {
        // Microphone blocks go to the sender accepted last, which is learned only while listening
        // is on.
        st->sender = from;
        st->have_sender = true;
        speak_buffer_put(st->buf, static_cast<int32_t>(n), INTERCOM_BLOCK_TAG);
      }
    }
  }
  // At most one block is taken per step, so the short timeout chosen by rtspclient_speak_loop sets
  // the pace.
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
  // If the socket cannot be created, the loop still runs with -1: microphone blocks are taken and
  // dropped, and nothing is received.
  rtspclient_speak_loop(UdpCreate(RTSP_CLIENT_AUDIO_RTCP_PORT));
  return nullptr;
}
