#include "platform/rtsp/rtspclient.h"

#include <mutex>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtsp_feeders.h"
#include "platform/rtsp/rtsputils.h"
#include "port/mpp/mpp.h"
#include "port/port.h"

namespace {

// Serialises start, stop and restart.
std::mutex g_control_lock;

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

// ---- connect, stop, start ----

int rtspclient_connect() {
  if (g_device.dev_type == DEV_RX_NET) {
    LOG_ERR("rtsp client connect failed! fd = %d\n", g_rtspclient_fd.load());
    return 0;
  }
  int fd = tcp_connect(RTSP_CLIENT_SERVER_PORT, RTSP_CLIENT_SERVER_ADDR);
  rtspclient_set_connection(fd);
  if (fd < 0) {
    LOG_ERR("rtsp client connect failed! fd = %d\n", fd);
    return 0;
  }
  g_rtspclient_state = RTSP_CLIENT_CONNECTED;
  // A new connection has no session yet, and no server ports.
  g_rtspclient_session = 0;
  rtspclient_forget_server_ports();
  rtspclient_clear_stop();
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
  rtspclient_raise_stop();
  join_thread(g_recv_thread);
  join_thread(g_speak_thread);
  join_thread(g_video_thread);
  join_thread(g_audio_thread);
  link_ping_stop();  // the ping thread and its ping end with the connection
  rtspclient_close_connection();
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

void flush_fifos() {
  ringfifo_video_reset();
  ringfifo_audio_reset();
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
  rtspclient_forget_connection();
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

// ==== heartbeat and flush threads ====

uint32_t rtspclient_heartbeat_step(RtspHeartbeatState* st, uint32_t now_ms) {
  switch (st->phase) {
    case HB_WAIT_PLAYING:
      if (g_rtspclient_state != RTSP_CLIENT_PLAYING || g_sta_state != WIFI_STATE_RUNNING) return HB_IDLE_LOOK_MS;
      st->phase = HB_OPTIONS_DUE;
      st->due_ms = now_ms + HB_OPTIONS_PAUSE_MS;
      return HB_OPTIONS_PAUSE_MS;
    case HB_OPTIONS_DUE:
      if (uint32_t left = rtspclient_ms_until(st->due_ms, now_ms)) return left;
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
      if (uint32_t left = rtspclient_ms_until(st->due_ms, now_ms)) return left;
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
    if (uint32_t left = rtspclient_ms_until(st->due_ms, now_ms)) return left;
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
