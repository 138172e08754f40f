#include "platform/rtsp/rtspservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/rtsp/send_scheduler.h"
#include "port/port.h"

namespace {
// The keep-alive thread. Its stop is the server's and the scheduler's flags, which it looks
// at before and after each wait; the server's stop (raise_stop) asks this record as well, so
// that a wait ends at once.
KvLoop g_work_loop;

bool stop_raised() { return g_rtsp_server_stop != 0 || g_schedule_stop != 0; }

// Waits up to ms milliseconds in real time, as the receivers' keep-alives come (the emulated
// board never lets it pass); true when the server was asked to stop meanwhile. The record's
// stop only ends the wait early: the flags say whether the server stops.
bool wait_stop(uint32_t ms) {
  if (!stop_raised()) g_work_loop.pace(ms);
  return stop_raised();
}

// Raises the server's and the scheduler's stop flags and ends the keep-alive thread's wait.
void raise_stop() {
  g_schedule_stop = 1;
  g_rtsp_server_stop = 1;
  g_work_loop.ask_stop();
}

// The send scheduler and, on the transmitter, the keep-alive thread; -1 when one of them
// could not be started.
int start_threads() {
  schedule_set_status_fill(rtsp_fill_link_status);
  if (schedule_init() != 0) return -1;
  if (g_device.dev_type == DEV_TX) {
    int ret = g_work_loop.start("rtsp_work", rtsp_work_thread);
    if (ret != 0) {
      rtsp_plain("rtsp_work_thread fail, ret = %d\n", ret);
      return -1;
    }
  }
  return 0;
}

// Ends the scheduler and the keep-alive thread (the stop flags are set) and waits for them.
void stop_threads() {
  schedule_exit();
  g_work_loop.stop();
}
}  // namespace

void* rtsp_work_thread(void*) {
  while (!stop_raised()) {
    rtsp_client_clear_alive();
    if (wait_stop(12000)) break;
    if (rtsp_work_step() == 1) {
      // Released before the wait: the automatic channel change follows.
      if (wait_stop(2000)) break;
      g_device.chan_quality_state = CHAN_STATE_CHANGE;
    }
  }
  return nullptr;
}

void rtsp_server_stop() {
  LOG_NOTICE("rtsp_server_stop: the RTSP server, its send scheduler and keep-alive thread end\n");
  raise_stop();
  ringfifo_notify_put();
}


// ==== server thread ====

void* rtsp_server_thread(void*) {
  if (rtsp_fifo_init() != 0) LOG_ERR("rtsp server: the served FIFOs could not be allocated\n");
  rtsp_reset_server_ports(RTSP_SERVER_PORT_BASE);
  rtsp_server_loop_start();
  // The server listens from the start; a bind or listen that fails (the port still held by
  // the unit's previous run, no address yet) is tried again every second until it works or
  // the server stops, so the unit never runs without its server.
  int listen_fd = -1;
  uint32_t listen_tried_ms = 0;
  auto try_listen = [&](uint32_t now_ms) {
    listen_tried_ms = now_ms;
    listen_fd = tcp_listen(static_cast<unsigned short>(g_rtsp_listen_port.load()));
    if (listen_fd < 0) {
      LOG_ERR("rtsp server: cannot listen on port %d, trying again in 1 s\n", g_rtsp_listen_port.load());
      return;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) g_rtsp_bound_port = ntohs(a.sin_port);
    LOG_INFO("rtsp server: listening on port %d\n", g_rtsp_bound_port.load());
  };
  try_listen(port_now_ms());
  if (start_threads() != 0) {
    LOG_ERR("[ERROR] Failed to create process main thread...\n");
  } else {
    while (!g_rtsp_server_stop) {
      port_usleep(33);
      const uint32_t now = port_now_ms();
      if (listen_fd < 0 && now - listen_tried_ms >= RTSP_LISTEN_RETRY_MS) try_listen(now);
      rtsp_event_loop_step(listen_fd, now);
    }
  }
  // Clean stop: the scheduler and keep-alive thread first, then every connection (their
  // tracks leave the schedule before their sessions go), then the FIFOs.
  raise_stop();
  stop_threads();
  rtsp_server_loop_stop();
  if (listen_fd >= 0) close(listen_fd);
  g_rtsp_bound_port = 0;
  rtsp_fifo_free();
  g_schedule_stop = 0;
  g_rtsp_server_stop = 0;
  return nullptr;
}

