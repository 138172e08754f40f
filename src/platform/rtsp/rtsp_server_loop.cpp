#include "platform/rtsp/rtsp_server_loop.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/rtsp/rtsp_connections.h"
#include "platform/rtsp/rtsp_methods.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"

using namespace rtsp_server;

namespace {
int32_t g_rtsp_pass_counter = 0;
// The listening socket of the running server: the connection wait also wakes on it.
int g_rtsp_wait_listen_fd = -1;

constexpr uint32_t kConnectionWaitMs = 100;

// A refused connection's line, at most once a second: a host that opens connection after
// connection while every slot is taken would otherwise write one line for each. The next
// line names how many more were refused since the last one (server thread only).
constexpr uint32_t kRefusedLineMs = 1000;
struct RefusedLine {
  bool printed = false;
  uint32_t last_ms = 0;
  uint32_t more = 0;
};
RefusedLine g_refused_line;

void print_refused(uint32_t now_ms) {
  if (g_refused_line.more == 0) {
    log_stderr("exceed the MAX client, ignore this connecting\n");
  } else {
    log_stderr("exceed the MAX client, ignore this connecting (%u more refused since the last line)\n",
               static_cast<unsigned>(g_refused_line.more));
  }
  g_refused_line.printed = true;
  g_refused_line.last_ms = now_ms;
  g_refused_line.more = 0;
}

bool refused_line_due(uint32_t now_ms) {
  return !g_refused_line.printed || now_ms - g_refused_line.last_ms >= kRefusedLineMs;
}

void connection_refused(uint32_t now_ms) {
  if (refused_line_due(now_ms)) {
    print_refused(now_ms);
  } else {
    ++g_refused_line.more;
  }
}

// The refusals counted since the last line are told once their second is over, even when
// no further connection comes.
void refused_line_step(uint32_t now_ms) {
  if (g_refused_line.more > 0 && refused_line_due(now_ms)) print_refused(now_ms);
}
}  // namespace

void rtsp_server_loop_start() {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  g_rtsp_conn_reached = 2;
  g_rtsp_max_fd = 0;
  g_rtsp_pass_counter = 0;
  g_refused_line = RefusedLine{};
}

void rtsp_server_loop_stop() {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  for (RtspConnection* c = g_rtsp_conn_list; c;) {
    RtspConnection* next = c->next;
    close_connection(c, "no user online now resetfifo");
    delete c;
    c = next;
  }
  g_rtsp_conn_list = nullptr;
  g_rtsp_play_list = nullptr;
  g_rtsp_conn_count = 0;
  g_rtsp_wait_listen_fd = -1;
}

namespace {
// Room for the next request's reply in the backlog: what the socket takes now goes first.
// A client that asks faster than it reads overflows the backlog and is closed.
bool reply_room(RtspConnection* conn) {
  if (RTSP_OUT_BUF_SIZE - conn->out_size >= RTSP_REPLY_MAX) return true;
  if (rtsp_flush_output(conn) != 0) {
    LOG_ERR("tcp_write faile  \n");
    conn->out_failed = true;
    return false;
  }
  if (RTSP_OUT_BUF_SIZE - conn->out_size >= RTSP_REPLY_MAX) return true;
  LOG_ERR("fd:%d,RTSP reply backlog overflow: the client does not take its replies.\n", conn->fd);
  conn->out_failed = true;
  return false;
}

// A session that PLAY started (also while it is paused).
bool conn_is_playing(const RtspConnection* c) {
  const RtspSession* s = c->session;
  if (!s) return false;
  if (s->state == RTSP_STATE_PLAYING) return true;
  for (const RtspTrack* t = s->tracks; t; t = t->next) {
    if (t->started) return true;
  }
  return false;
}
}  // namespace

namespace {
// Handles every whole request in the connection's input (lock held).
int process_input_locked(RtspConnection* conn) {
  rtsp_lock_check("process_input_locked");
  while (conn->in_size != 0 && !conn->closing && !conn->out_failed) {
    if (conn->skip_lf) {
      conn->skip_lf = false;
      if (conn->in_buf[0] == '\n') {
        rtsp_consume_input(1, conn);
        continue;
      }
    }
    int hl = 0, bl = 0;
    int framing = RTSP_full_msg_rcvd(conn, &hl, &bl);
    if (framing == 0) break;  // the rest of the request has not arrived yet
    if (!reply_room(conn)) break;
    if (framing < 0) {
      diag("malformed RTSP message", __LINE__);
      LOG_ERR("bad request, requestion not exit %d\n", framing);
      send_reply(400, nullptr, conn);
      rtsp_discard_msg(conn);
      break;
    }
    const uint32_t len = static_cast<uint32_t>(hl + bl);
    if (framing == 2) {
      LOG_ERR("bad request, requestion not exit %d\n", -1);
      send_reply(400, nullptr, conn);
      rtsp_consume_input(len, conn);
      continue;
    }
    // Terminate the request so that every header search stays inside it.
    const char saved = conn->in_buf[len];
    conn->in_buf[len] = '\0';
    int m = rtsp_parse_request(conn);
    if (m < 0) {
      diag("request does not parse", __LINE__);
      LOG_ERR("bad request, requestion not exit %d\n", m);
      send_reply(400, nullptr, conn);
    } else {
      // A request: the connection is not idle.
      conn->request_seen = true;
      RTSP_state_machine(conn, m);
    }
    conn->in_buf[len] = saved;
    conn->skip_lf = bl == 0 && len > 0 && conn->in_buf[len - 1] == '\r';
    rtsp_consume_input(len, conn);
  }
  return 0;
}
}  // namespace

int rtsp_process_input(RtspConnection* conn) {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  return process_input_locked(conn);
}

namespace {
// One read, handling and write of a connection (lock held).
int serve_connection_locked(RtspConnection* conn) {
  rtsp_lock_check("serve_connection_locked");
  if (g_device.wifi_mode != WIFI_MODE_AP && g_device.wifi_mode != WIFI_MODE_STA) return -1;
  if (conn->closing) {
    // The last replies (a TEARDOWN's) go out before the close, as far as the client takes
    // them within the idle time.
    if (conn->out_size > 0 && !conn->close_abandoned && rtsp_flush_output(conn) == 0 && conn->out_size > 0) return 0;
    return -1;
  }
  if (conn->out_failed) return -1;
  if (conn->out_size > 0 && rtsp_flush_output(conn) != 0) {
    LOG_ERR("tcp_write faile  \n");
    return -1;
  }
  // Each read asks only for the room left, so pipelined requests of any total length are
  // taken in turn.
  const uint32_t room = RTSP_IN_BUF_SIZE - conn->in_size;
  if (room > 0) {
    pollfd p{conn->fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 && errno != EINTR) {
      LOG_INFO("fd = %d\n", conn->fd);
      LOG_ERR("select faile ....\n");
      return -1;
    }
    if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      sockaddr_in peer{};
      int n = tcp_read(conn->fd, conn->in_buf + conn->in_size, static_cast<int>(room), reinterpret_cast<sockaddr*>(&peer));
      if (n == 0) return -10;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          LOG_ERR("read() faile ...\n");
          return -1;
        }
      } else {
        conn->in_size += static_cast<uint32_t>(n);
        conn->in_buf[conn->in_size] = '\0';
        conn->peer = peer;
        process_input_locked(conn);
      }
    }
  }
  if (conn->out_failed) return -1;
  if (!conn->closing && conn->in_size >= RTSP_IN_BUF_SIZE) {
    // The whole buffer holds one request that has not ended: it can never be handled.
    LOG_ERR("RTSP buffer overflow (input RTSP message is most likely invalid).\n");
    return -1;
  }
  if (conn->out_size > 0 && rtsp_flush_output(conn) != 0) {
    LOG_ERR("tcp_write faile  \n");
    return -1;
  }
  // A connection that is closing ends once its last replies are out.
  if (conn->closing) return conn->out_size > 0 ? 0 : -1;
  return 0;
}

// One look of the idle watch (lock held).
int idle_close_step_locked(RtspConnection* list, uint32_t now_ms) {
  rtsp_lock_check("idle_close_step_locked");

  int marked = 0;
  for (RtspConnection* c = list; c; c = c->next) {
    if (c->closing) {
      if (!c->close_clock_set) {
        c->close_clock_set = true;
        c->close_since_ms = now_ms;
      } else if (!c->close_abandoned && c->out_size > 0 && now_ms - c->close_since_ms >= RTSP_IDLE_CLOSE_MS) {
        LOG_ERR("fd:%d,RTSP client took not its last replies, closed without them.\n", c->fd);
        c->close_abandoned = true;
      }
      continue;
    }
    // An own receiver's playing session may be quiet for as long as it likes: its
    // keep-alive rules hold. Any other player's lives for the session timeout after its
    // last request.
    const bool playing = conn_is_playing(c);
    if (!c->idle_clock_set || c->request_seen || (playing && c->own_client == 1)) {
      c->idle_clock_set = true;
      c->idle_since_ms = now_ms;
      c->request_seen = false;
      continue;
    }
    const uint32_t quiet = now_ms - c->idle_since_ms;
    if (playing) {
      if (quiet >= RTSP_SESSION_TIMEOUT_MS) {
        LOG_ERR("fd:%d,RTSP session of a player sent no request for %u ms: timed out, torn down.\n", c->fd, quiet);
        DelClientWork(c);
        rtsp_release_session(c, "no user online now resetfifo", LOG_LEVEL_INFO, false);
        c->closing = 1;
        ++marked;
      }
      continue;
    }
    if (quiet >= RTSP_IDLE_CLOSE_MS) {
      LOG_ERR("fd:%d,RTSP connection completed no request for %u ms, closed.\n", c->fd, quiet);
      c->closing = 1;
      ++marked;
    }
  }
  return marked;
}
}  // namespace

int rtsp_serve_connection(RtspConnection* conn) {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  return serve_connection_locked(conn);
}

int rtsp_idle_close_step(RtspConnection* list, uint32_t now_ms) {
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  return idle_close_step_locked(list, now_ms);
}

void rtsp_schedule_connections(RtspConnection** list, int32_t* count) {
  // Wait (outside the lock) until a connection or the listener has something, at most
  // as long as one idle connection's wait. A backlog waits for its socket to take more.
  {
    pollfd fds[RTSP_MAX_CLIENTS + 2];
    nfds_t nfds = 0;
    int timeout = static_cast<int>(kConnectionWaitMs);
    std::unique_lock<RtspServerLock> guard(g_rtsp_lock);
    if (g_rtsp_wait_listen_fd >= 0) fds[nfds++] = pollfd{g_rtsp_wait_listen_fd, POLLIN, 0};
    for (RtspConnection* c = *list; c && nfds < sizeof fds / sizeof fds[0]; c = c->next) {
      short events = 0;
      if (c->closing) {
        if (c->out_size > 0 && !c->close_abandoned) {
          events = POLLOUT;
        } else {
          timeout = 0;
        }
      } else if (c->out_failed) {
        timeout = 0;
      } else {
        if (c->in_size < RTSP_IN_BUF_SIZE) events = POLLIN;
        if (c->out_size > 0) events |= POLLOUT;
      }
      fds[nfds++] = pollfd{c->fd, events, 0};
    }
    guard.unlock();
    if (nfds > 0) {
      poll(fds, nfds, timeout);
    } else {
      port_usleep(kConnectionWaitMs * 1000);
    }
  }
  // Every connection is served, and those that are done are ended, in one hold of the lock.
  std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
  RtspConnection* prev = nullptr;
  for (RtspConnection* c = *list; c;) {
    int r = serve_connection_locked(c);
    if (r == 0) {
      prev = c;
      c = c->next;
      continue;
    }
    if (r == -10) {
      LOG_ERR("fd:%d,RTSP connection closed by client.\n", c->fd);
    } else {
      LOG_ERR("fd:%d,RTSP connection closed by server.\n", c->fd);
    }
    close_connection(c, "user abort! no user online now resetfifo");
    if (*count > 0) {
      LOG_INFO("=========num -- ...\n");
      --*count;
      --g_rtsp_conn_reached;
    }
    RtspConnection* next = c->next;
    if (!prev) {
      LOG_ERR("first error,pRtsp is null\n");
      *list = next;
    } else {
      rtsp_plain("dell current fd:%d\n", c->fd);
      prev->next = next;
    }
    delete c;
    c = next;
  }
}

int rtsp_event_loop_step(int listen_fd, uint32_t now_ms) {
  // Accepted without the accept's line: a connection refused below is told only by the
  // refusal's own line, at its limited rate.
  sockaddr_in peer{};
  const int fd = listen_fd >= 0 ? tcp_accept_quiet(listen_fd, &peer) : -1;
  {
    // The accept, the counters and the idle watch in one hold of the lock; the wait and the
    // serving of the connections take it again themselves.
    std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
    g_rtsp_wait_listen_fd = listen_fd;
    refused_line_step(now_ms);
    if (fd >= 0) {
      bool known = false;
      for (RtspConnection* c = g_rtsp_conn_list; c; c = c->next) known = known || c->fd == fd;
      if (!known && g_rtsp_conn_count > RTSP_MAX_CLIENTS - 1) {
        connection_refused(now_ms);
        close(fd);
        return 0;
      }
      tcp_accept_note(fd, peer);
      if (!known) {
        if (rtsp_add_connection(&g_rtsp_conn_list, fd)) {
          ++g_rtsp_conn_count;
          ++g_rtsp_conn_reached;
          LOG_INFO("Connection reached: %d\n", g_rtsp_conn_reached);
        } else {
          close(fd);
        }
      }
    }
    if (g_rtsp_conn_count != 0) {
      if (++g_rtsp_pass_counter > 800) {
        g_rtsp_pass_counter = 0;
        LOG_INFO("s32ConCnt:%d\n", g_rtsp_conn_count);
      }
    } else {
      if (g_device.collect_lock) {
        g_device.collect_lock = 0;
        rtsp_reset_served_fifos();
        LOG_INFO("TX:collect LOCK close success ...\n");
      }
      if (dev_is_tx(g_device.dev_type) && g_device.link_ok) g_device.link_ok = 0;
    }
    // Quiet connections give their slots back.
    idle_close_step_locked(g_rtsp_conn_list, now_ms);
  }
  rtsp_schedule_connections(&g_rtsp_conn_list, &g_rtsp_conn_count);
  return 0;
}
