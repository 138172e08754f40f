#include "platform/rtsp/rtsp_feeders.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_sta_manage.h"
#include "hal/hi3520dv400/hi3520d_hal_audio.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtspclient_conn.h"
#include "platform/queues/audio_playout.h"
#include "port/mpp/mpp.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_video_started{0};
RelaxedAtomic<double> g_ping_ms{100.0};
std::atomic<uint64_t> g_video_skipped{0};

namespace {

constexpr uint8_t NAL_TYPE_MASK = 0x1F;
constexpr uint8_t NAL_REF_IDC_MASK = 0x60;
constexpr uint8_t NAL_SLICE = 1;
constexpr uint8_t NAL_IDR = 5;
constexpr uint8_t NAL_SPS = 7;
constexpr uint8_t NAL_PPS = 8;

constexpr int32_t VDEC_SEND_TIMEOUT_MS = 1;
constexpr int32_t ADEC_SEND_BLOCK = 1;

// The stream path's decoder channel: the last of its channels.
int32_t stream_vdec_chn() { return g_vdec_ctx.vdec_chn_cnt - 1; }
// The audio decoder channel of the HDMI output path.
int32_t main_adec_chn() { return g_audio_main.adec_chn; }

// The station side's bars (its radio is the board's).
int signal_level() { return network_sta_get_signal_level(); }
// The client's DESCRIBE on its connection.
int describe() { return rtspclient_describe(g_rtspclient_fd); }
// The decoders are the board's (port/mpp).
int32_t vdec_send(int32_t chn, const VdecStream* s) { return HI_MPI_VDEC_SendStream(chn, s, VDEC_SEND_TIMEOUT_MS); }
int32_t adec_send(int32_t chn, const AudioStream* s) { return HI_MPI_ADEC_SendStream(chn, s, ADEC_SEND_BLOCK); }

// ---- NAL units of an access unit ----

// The length of the start code at i (00 00 01 or 00 00 00 01), 0 when none stands there.
size_t start_code_at(const uint8_t* f, size_t n, size_t i) {
  if (i + 3 <= n && f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) return 3;
  if (i + 4 <= n && f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) return 4;
  return 0;
}

// The header byte of the NAL unit after the one whose header byte is at h (the byte after
// the next 00 00 01); n when none follows.
size_t next_nal_header(const uint8_t* f, size_t n, size_t h) {
  size_t p = h + 3;  // the earliest 01 of a start code after the header byte
  while (p < n) {
    const void* hit = std::memchr(f + p, 1, n - p);
    if (!hit) return n;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - f);
    if (f[p - 1] == 0 && f[p - 2] == 0) return p + 1 < n ? p + 1 : n;
    ++p;
  }
  return n;
}

// ---- video feeder ----

// An empty FIFO for FEEDER_NO_VIDEO_MS: the display goes to the standby picture with the
// text for the link's state.
void no_video(VideoFeederState*) {
  LOG_INFO("not video ....\n");
  g_device.stream_active = 0;
  ringfifo_video_reset();
  ringfifo_audio_reset();
  const int bars = signal_level();
  const RxScreen before = rx_display_screen();
  if (rx_display_event(RX_DISPLAY_NO_VIDEO, bars) == RX_SCREEN_STANDBY_CONNECTED && before != RX_SCREEN_STANDBY_CONNECTED)
    LOG_INFO("display connet ok ...\n");
}

// A frame taken from g_video_fifo.
void video_frame(VideoFeederState* st, const VideoFifoSlot& frame) {
  st->empty_spell = false;
  const uint8_t* data = frame.buffer;
  const size_t len = static_cast<size_t>(frame.size);
  ringfifo_relay_video_put(data, frame.size, rtsp_frame_type(data, len), frame.pts);
  if (g_device.stream_active != 1) {
    LOG_INFO("RX: have video data ...\n");
    describe();  // fresh parameter sets for the reassembly
    g_device.stream_active = 1;
  }
  // The decoder starts at a frame that begins with an SPS; a frame too short to hold a NAL
  // header after its start code is not looked into.
  if (g_video_started == 0 && (len < 5 || (data[4] & NAL_TYPE_MASK) != NAL_SPS)) return;
  g_video_started = 1;
  if (len > static_cast<size_t>(FEEDER_VIDEO_BUFFER_BYTES)) {
    LOG_ERR_RATE(1000, "rtsp video frame of %zu bytes exceeds the %d-byte buffer, dropped\n", len,
                 FEEDER_VIDEO_BUFFER_BYTES);
    return;
  }
  std::memcpy(st->buffer, data, len);
  VdecStream stream{};
  stream.addr = st->buffer;
  stream.len = static_cast<uint32_t>(len);
  stream.pts = 0;
  stream.end_of_frame = 1;
  stream.end_of_stream = 0;
  rx_display_event(RX_DISPLAY_FRAME);
  int32_t chn = stream_vdec_chn();
  int32_t r = vdec_send(chn, &stream);
  if (r != 0) LOG_ERR_RATE(1000, "HI_MPI_VDEC_SendStream(%d) failed with %#x!\n", chn, static_cast<unsigned>(r));
}

// ---- ping thread ----

constexpr char PING_COMMAND[] = "ping 192.168.100.1";
constexpr size_t PING_CHUNK_BYTES = 128;
constexpr size_t PING_NUMBER_CHARS = 63;
constexpr uint32_t PING_PAUSE_MS = 500;
// How often the ping thread looks at the stop flag while it waits.
constexpr uint32_t PING_STOP_LOOK_MS = 20;

std::mutex g_ping_ctl;  // start and stop, one at a time
KvLoop g_ping_loop;
std::atomic<bool> g_ping_alive{false};
std::once_flag g_ping_atexit;

bool ping_ends() { return g_rtspclient_stop == 1 || g_ping_loop.stopped(); }

// Waits ms in real time (ping answers in real time), less when the thread is to end; true
// when it is. The client's stop flag is looked at every PING_STOP_LOOK_MS, the thread's own
// stop ends the wait at once.
bool ping_pause(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms;) {
    if (ping_ends()) return true;
    const uint32_t slice = std::min(ms - waited, PING_STOP_LOOK_MS);
    if (g_ping_loop.pace(slice)) return true;
    waited += slice;
  }
  return ping_ends();
}

// Waits for ping's output; 1 when there is some to read (or its end), 0 when the thread is
// to end first.
int ping_wait_output(int fd) {
  while (!ping_ends()) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(PING_STOP_LOOK_MS));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return 1;  // the read reports it
  }
  return 0;
}

// A whole line of ping's output: the time between "time=" and " ms".
void ping_line(const char* line) {
  const char* t = std::strstr(line, "time=");
  if (!t) return;
  t += 5;
  const char* ms = std::strstr(t, " ms");
  if (!ms) return;
  char number[PING_NUMBER_CHARS + 1] = {};
  size_t n = std::min(static_cast<size_t>(ms - t), PING_NUMBER_CHARS);
  std::memcpy(number, t, n);
  g_ping_ms = std::strtod(number, nullptr);
}

void stop_ping_locked() { g_ping_loop.stop(); }

}  // namespace

// ---- video feeder ----

int32_t rtsp_frame_type(const uint8_t* f, size_t n) {
  if (!f || n < 5) return RINGFIFO_FRAME_OTHER;
  size_t code = start_code_at(f, n, 0);
  if (code == 0) return RINGFIFO_FRAME_OTHER;
  uint8_t first = f[code] & NAL_TYPE_MASK;
  if (first == NAL_SPS || first == NAL_PPS) return RINGFIFO_FRAME_KEY;
  // The slices of one picture share their kind: the first slice tells.
  for (size_t h = code; h < n; h = next_nal_header(f, n, h)) {
    uint8_t type = f[h] & NAL_TYPE_MASK;
    if (type == NAL_IDR) return RINGFIFO_FRAME_KEY;
    if (type >= NAL_SLICE && type < NAL_IDR) return RINGFIFO_FRAME_OTHER;
  }
  return RINGFIFO_FRAME_OTHER;
}

FifoFrameKind rtsp_frame_kind(const uint8_t* f, int32_t len) {
  if (!f || len < 5) return FifoFrameKind::reference;
  const size_t n = static_cast<size_t>(len);
  if (rtsp_frame_type(f, n) == RINGFIFO_FRAME_KEY) return FifoFrameKind::key;
  size_t code = start_code_at(f, n, 0);
  if (code == 0) return FifoFrameKind::reference;
  for (size_t h = code; h < n; h = next_nal_header(f, n, h)) {
    uint8_t type = f[h] & NAL_TYPE_MASK;
    if (type >= NAL_SLICE && type < NAL_IDR) {
      return (f[h] & NAL_REF_IDC_MASK) == 0 ? FifoFrameKind::non_reference : FifoFrameKind::reference;
    }
  }
  return FifoFrameKind::reference;
}

uint32_t rtspclient_video_step(VideoFeederState* st, uint32_t now_ms) {
  if (g_device.vdec_ready != 1) {
    // No decoder to feed (being rebuilt): the frames wait in the FIFO, and the idle time
    // is counted again from the next empty poll of a ready decoder.
    st->empty_spell = false;
    return FEEDER_WAIT_MS;
  }
  // Live video is not decoded late: a backlog is skipped, the window keeps the last picture.
  if (int32_t skipped = ringfifo_video_skip_backlog(FEEDER_BACKLOG_TICKS, rtsp_frame_kind)) {
    g_video_skipped.fetch_add(static_cast<uint64_t>(skipped), std::memory_order_relaxed);
    LOG_ERR_RATE(1000, "video FIFO over %u ms behind: %d frames skipped\n", FEEDER_BACKLOG_MS, skipped);
  }
  VideoFifoSlot frame{};
  if (ringfifo_video_get(&frame) <= 0) {
    if (!st->empty_spell) {
      st->empty_spell = true;
      st->empty_since_ms = now_ms;
    }
    uint32_t idle = now_ms - st->empty_since_ms;
    if (idle >= FEEDER_NO_VIDEO_MS) {
      no_video(st);
      st->empty_since_ms = now_ms;  // the next idle second counts from here
      return FEEDER_NO_VIDEO_MS;
    }
    return FEEDER_NO_VIDEO_MS - idle;
  }
  video_frame(st, frame);
  return 0;
}

void* rtspclient_video_thread(void*) {
  VideoFeederState st;
  st.buffer = static_cast<uint8_t*>(std::malloc(FEEDER_VIDEO_BUFFER_BYTES));
  if (!st.buffer) {
    LOG_ERR("rtsp malloc video buffer failed!\n");
    return nullptr;
  }
  g_device.stream_active = 0;
  while (g_rtspclient_stop == 0) {
    // The generation is read before the step's get: a put after the get ends the wait. Only
    // the video FIFO's puts (and a general signal) end it.
    constexpr uint32_t kinds = RINGFIFO_PUT_VIDEO | RINGFIFO_PUT_OTHER;
    uint64_t seen = ringfifo_put_generation(kinds);
    uint32_t wait_ms = rtspclient_video_step(&st, port_now_ms());
    if (wait_ms) ringfifo_wait_put(seen, std::min(wait_ms, FEEDER_WAIT_MS) * 1000u, kinds);
  }
  LOG_INFO("rtspVideoStream free!\n");
  std::free(st.buffer);
  g_video_started = 0;
  return nullptr;
}

// ---- audio feeder ----

uint32_t rtspclient_audio_step(AudioFeederState* st) {
  AudioFifoSlot frame{};
  int32_t size = ringfifo_audio_get(&frame);
  if (size <= 0) return FEEDER_WAIT_MS;
  if (g_video_started == 0) return 0;  // no picture yet: the sound is dropped
  size_t len = std::min(static_cast<size_t>(size), static_cast<size_t>(FEEDER_AUDIO_BUFFER_BYTES));
  std::memcpy(st->buffer, frame.buffer, len);
  AudioStream stream{};
  stream.addr = st->buffer;
  stream.u32Len = static_cast<uint32_t>(len);
  stream.pts = 0;
  stream.seq = frame.seq;
  if (g_device.vdec_ready == 1) {
    // The sound plays live beside the picture: a frame that would only wait behind others
    // at the output is dropped here, before the decoder.
    AudioPlayout& out = audio_playout_hdmi();
    if (audio_playout_admit(&out, port_now_ms()) == PlayoutVerdict::drop) return 0;
    int32_t chn = main_adec_chn();
    int32_t r = adec_send(chn, &stream);
    if (r != 0) {
      audio_playout_lost(&out, port_now_ms());
      LOG_ERR_RATE(1000, "HI_MPI_ADEC_SendStream(%d) failed with %#x!\n", chn, static_cast<unsigned>(r));
    }
  }
  return 0;
}

void* rtspclient_audio_thread(void*) {
  AudioFeederState st;
  st.buffer = static_cast<uint8_t*>(std::malloc(FEEDER_AUDIO_BUFFER_BYTES));
  if (!st.buffer) {
    LOG_ERR("rtsp malloc audio buffer failed!\n");
    return nullptr;
  }
  while (g_rtspclient_stop == 0) {
    constexpr uint32_t kinds = RINGFIFO_PUT_AUDIO | RINGFIFO_PUT_OTHER;  // the audio FIFO's puts
    uint64_t seen = ringfifo_put_generation(kinds);
    uint32_t wait_ms = rtspclient_audio_step(&st);
    if (wait_ms) ringfifo_wait_put(seen, wait_ms * 1000u, kinds);
  }
  std::free(st.buffer);
  return nullptr;
}

// ---- ping thread ----

int link_ping_level(double ms) {
  if (!(ms > 0)) return -1;
  struct Band {
    double below;
    int level;
  };
  static constexpr Band kBands[] = {{3, 8}, {6, 7}, {9, 6}, {12, 5}, {80, 4}, {200, 3}, {400, 2}, {1200, 1}};
  for (const Band& b : kBands) {
    if (ms < b.below) return b.level;
  }
  return 0;
}

int link_ping_step(LinkPingState* st, const char* data, size_t len) {
  for (size_t i = 0; data && i < len; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (!st->overlong) {
        st->line[st->len] = '\0';
        ping_line(st->line);
      }
      st->len = 0;
      st->overlong = false;
    } else if (!st->overlong) {
      if (st->len + 1 < sizeof st->line) {
        st->line[st->len++] = c == '\0' ? ' ' : c;
      } else {
        st->overlong = true;  // no reply line is this long: it is not looked at
        st->len = 0;
      }
    }
  }
  int level = link_ping_level(g_ping_ms);
  if (level >= 0) g_device.link_level = level;
  return level;
}

void* link_ping_thread(void*) {
  FILE* fp = port_popen(PING_COMMAND, "r");
  if (!fp) {
    log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, "failed to popen\n ");
    g_ping_alive = false;
    return nullptr;
  }
  const int fd = fileno(fp);
  LinkPingState st;
  while (ping_wait_output(fd)) {
    char chunk[PING_CHUNK_BYTES];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      LOG_ERR("ping 192.168.100.1 ended, the link level stays %d\n", g_device.link_level.load());
      break;
    }
    link_ping_step(&st, chunk, static_cast<size_t>(n));
    if (ping_pause(PING_PAUSE_MS)) break;
  }
  port_pclose(fp);
  g_ping_alive = false;
  return nullptr;
}

int link_ping_start() {
  std::lock_guard<std::mutex> ctl(g_ping_ctl);
  // The thread of an earlier connection ends and closes its ping before another starts.
  stop_ping_locked();
  std::call_once(g_ping_atexit, [] { std::atexit(link_ping_stop); });
  g_ping_alive = true;
  int r = g_ping_loop.start("link_ping", link_ping_thread);
  if (r != 0) {
    g_ping_alive = false;
    LOG_ERR("rtsp client Get Ping Value pthread fail, ret = %d\n", r);
    return r;
  }
  return 0;
}

void link_ping_stop() {
  std::lock_guard<std::mutex> ctl(g_ping_ctl);
  stop_ping_locked();
}

bool link_ping_running() { return g_ping_alive.load(); }
