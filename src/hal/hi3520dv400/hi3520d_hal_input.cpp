// Input-format detection of the transmitter.
#include "hal/hi3520dv400/hi3520d_hal_input.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/params.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "platform/queues/ringfifo.h"
#include "port/port.h"

// Turns what the HDMI receiver chip or the SDI input reports into width, height, scan and frame
// rate, and rebuilds the transmitter's capture when that format changes. hal_input_probe runs
// first: it opens the IT6801 node and records a starting format. hal_input_detect_start then
// starts a polling thread, which for the IT6801 starts a second thread that fills g_it6801_vinfo
// from driver events. Each poll compares the reading with g_device.video_info, stores a new
// complete one there, limits it, and on acceptance writes the keys and restarts the pipeline. On a
// receiver device, the thread started instead watches video_info and resets the decoder.
It6801VideoInfo g_it6801_vinfo{};
// Opened once by hal_input_probe and left open by hal_input_detect_stop, so a later probe reuses
// it. While it is negative, no IT6801 watch runs.
int32_t g_itehdmi_fd = -1;

namespace {
constexpr const char* kItehdmiDev = "/dev/itehdmi";
// The capture re-initialisation handed in by the transmitter's media sequence.
std::atomic<int (*)(HalVideoInfo*)> g_reinit{nullptr};
constexpr uint32_t kPollMs = 300;
// Added to the normal poll pause after a refused format, giving 300 + 1000 = 1300 ms before the
// next poll.
constexpr uint32_t kRejectMs = 1000;
constexpr uint32_t kBadSourceMs = 1000;
constexpr int kWatchWaitMs = 200;  // the watch's wait, so that a stop is seen

// g_it6801_vinfo is written by the watch thread and read by the detection thread: each
// field is one 32-bit word, stored and loaded whole.
void vinfo_store(It6801VideoInfo* dst, const It6801VideoInfo& src) {
  __atomic_store_n(&dst->width, src.width, __ATOMIC_RELAXED);
  __atomic_store_n(&dst->height, src.height, __ATOMIC_RELAXED);
  __atomic_store_n(&dst->scan, src.scan, __ATOMIC_RELAXED);
  __atomic_store_n(&dst->fps, src.fps, __ATOMIC_RELAXED);
}
It6801VideoInfo vinfo_load(const It6801VideoInfo* src) {
  return {__atomic_load_n(&src->width, __ATOMIC_RELAXED), __atomic_load_n(&src->height, __ATOMIC_RELAXED),
          __atomic_load_n(&src->scan, __ATOMIC_RELAXED), __atomic_load_n(&src->fps, __ATOMIC_RELAXED)};
}

// Puts the clamped values back into the shared record field by field, each only while the
// field still holds what was read: a report the watch thread made meanwhile is kept.
void vinfo_put_clamped(It6801VideoInfo* dst, It6801VideoInfo seen, const It6801VideoInfo& clamped) {
  __atomic_compare_exchange_n(&dst->width, &seen.width, clamped.width, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  __atomic_compare_exchange_n(&dst->height, &seen.height, clamped.height, false, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  __atomic_compare_exchange_n(&dst->scan, &seen.scan, clamped.scan, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  __atomic_compare_exchange_n(&dst->fps, &seen.fps, clamped.fps, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// The braces fill by position: HalVideoFormat takes height before width, the reverse of
// It6801VideoInfo.
HalVideoFormat to_format(const It6801VideoInfo& v) { return {v.height, v.width, v.fps, v.scan}; }

// Scan is not tested, because 0 is a valid value for it. A record with a zero size or rate means
// no usable signal, and the polls then keep the stored format.
bool complete(const It6801VideoInfo& v) { return v.fps != 0 && v.height != 0 && v.width != 0; }

bool differs(const It6801VideoInfo& v, const HalVideoInfo& cur) {
  return v.fps != cur.fps || v.height != cur.height || v.width != cur.width || v.scan != cur.scan;
}

void write_keys(const It6801VideoInfo& v) {
  params_set_video_format(v.width, v.height, v.scan, v.fps);
}

// An accepted format: the keys, the line, the restart of the pipeline for it and the FIFOs
// emptied of the old format's frames.
void apply(const It6801VideoInfo& clamped) {
  write_keys(clamped);
  LOG_INFO("w*h = %d*%d, fps = %d, scan = %d\n", g_device.video_info.width.load(),
           g_device.video_info.height.load(), g_device.video_info.fps.load(), g_device.video_info.scan.load());
  // The pointer is loaded once, so the one tested is the one called. With none set, the keys are
  // still written and the FIFOs still emptied.
  if (auto reinit = g_reinit.load()) reinit(&g_device.video_info);
  ringfifo_video_reset();
  ringfifo_audio_reset();
}

// The reading lives in the caller's HalInputDetect because hal_sdi_get_vinfo leaves the size
// untouched for a format code outside its table, so the last size carries over from poll to poll.
uint32_t sdi_poll(HalInputDetect* d) {
  hal_sdi_get_vinfo(&d->sdi);
  It6801VideoInfo& v = d->sdi;
  if (complete(v) && differs(v, g_device.video_info)) {
    LOG_NOTICE("sdi data type change ...\n");
    // Stored before the limits are checked: the next poll reads the same raw values, finds no
    // difference, and so neither restarts the pipeline again nor repeats the refusal.
    hal_video_store(g_device.video_info, to_format(v));
    uint32_t pause = kPollMs;
    if (!hal_vinfo_limit(&v)) {
      LOG_ERR("the params faile ...\n");
      pause += kRejectMs;
    } else {
      apply(v);
    }
    hal_video_store(g_device.stream_video_info, to_format(v));
    return pause;
  }
  if (g_device.stream_active == 1 && v.fps != 0) hal_video_store(g_device.stream_video_info, to_format(v));
  return kPollMs;
}

uint32_t hdmi_poll() {
  if (g_device.hdmi_rx_chip == HDMI_RX_MS7200) {
    // The MS7200 record is rebuilt on each poll. Emptying it first matters for codes that
    // hal_ms7200_vic_to_vinfo refuses: it returns without storing, the record stays incomplete,
    // and the comparison below is skipped.
    vinfo_store(&g_it6801_vinfo, It6801VideoInfo{});
    hal_ms7200_vic_to_vinfo(static_cast<uint32_t>(g_device.ms7200_vic.load()));
  }
  It6801VideoInfo v = vinfo_load(&g_it6801_vinfo);
  uint32_t pause = kPollMs;
  if (complete(v) && differs(v, g_device.video_info)) {
    LOG_NOTICE("it6801 data type change ...\n");
    hal_video_store(g_device.video_info, to_format(v));
    hal_video_store(g_device.stream_video_info, to_format(v));
    // The shared record itself is clamped, so the next poll compares the clamped format.
    It6801VideoInfo seen = v;
    bool accepted = hal_vinfo_limit(&v);
    vinfo_put_clamped(&g_it6801_vinfo, seen, v);
    if (!accepted) {
      LOG_ERR("the params faile ...\n");
      pause += kRejectMs;
    } else {
      apply(v);
    }
  }
  // Loaded afresh instead of using v, so a report that arrived during the restart above is already
  // included.
  if (g_device.stream_active == 1) hal_video_store(g_device.stream_video_info, to_format(vinfo_load(&g_it6801_vinfo)));
  return pause;
}

// ---- threads ----

KvLoop g_detect_loop;
KvLoop g_watch_loop;
KvLoop g_vinfo_watch_loop;

int start_loop(KvLoop& loop, const char* name, void* (*fn)(void*)) {
  int ret = loop.start(name, fn);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void* hal_it6801_watch_thread(void*) {
  while (!g_watch_loop.stopped()) hal_it6801_watch_step(kWatchWaitMs);
  return nullptr;
}

void* hal_input_detect_thread(void*) {
  // The watch needs the driver's node; without it the IT6801 reports nothing and the
  // record stays empty, so no watch is started.
  if (g_device.hdmi_rx_chip == HDMI_RX_IT6801 && g_itehdmi_fd >= 0 &&
      start_loop(g_watch_loop, "hal_it6801_watch", hal_it6801_watch_thread) != 0) {
    // With the node open, only the watch fills the record after the probe, so without it this
    // thread would have nothing new to compare.
    return nullptr;
  }
  HalInputDetect detect;
  while (!g_detect_loop.stopped()) {
    if (g_detect_loop.pause(hal_input_detect_step(&detect))) break;
  }
  return nullptr;
}

// Receiver variant: restarts the decoder when video_info changes.
void* hal_vinfo_watch_thread(void*) {
  // Taken before the two-second wait, so a change during that wait still shows up as a difference
  // in the first comparison.
  HalVideoFormat seen = hal_video_load(g_device.video_info);
  LOG_INFO("%d*%d ,fps = %d, scan = %d\n", seen.width, seen.height, seen.fps, seen.scan);
  if (g_vinfo_watch_loop.pause(2000)) return nullptr;
  while (!g_vinfo_watch_loop.pause(10)) {
    HalVideoFormat now = hal_video_load(g_device.video_info);
    if (now.width == seen.width && now.height == seen.height && now.fps == seen.fps && now.scan == seen.scan) {
      continue;
    }
    LOG_NOTICE("it6801 data type change ...\n");
    seen = now;
    // Cleared before the reset, and also when the new format is incomplete. In that case the
    // decoder is not reset, and the loop waits 100 ms more before looking again.
    g_device.vdec_ready = 0;
    LOG_INFO("change %d*%d ,fps = %d, scan = %d\n", now.width, now.height, now.fps, now.scan);
    if (now.fps != 0 && now.height != 0 && now.width != 0) {
      hal_vdec_reset(&g_device.video_info);
    } else if (g_vinfo_watch_loop.pause(100)) {
      break;
    }
  }
  return nullptr;
}
}  // namespace

// Snaps a measured rate to its nominal one: 59 becomes 60, 47 becomes 50, 29 becomes 30. Rates
// outside the three ranges, such as 24, 25 or 51, pass unchanged. A 1920x540 picture is one field
// of an interlaced frame, so its scan is set to 1 even when the chip reports 0.
void hal_it6801_normalise(It6801VideoInfo* v) {
  if (v->fps >= 52 && v->fps <= 60) {
    v->fps = 60;
  } else if (v->fps >= 45 && v->fps <= 50) {
    v->fps = 50;
  } else if (v->fps >= 26 && v->fps <= 30) {
    v->fps = 30;
  }
  if (v->width == 1920 && v->height == 540 && v->scan == 0) v->scan = 1;
}

int hal_it6801_get_vinfo(It6801VideoInfo* info) {
  if (!info) {
    LOG_ERR("paramm fail for voinfo ...\n");
    return -1;
  }
  // Zeroed so that a driver call that fills nothing in yields an empty record, which the callers
  // treat as no format.
  It6801VideoInfo v{};
  port_dev_ioctl(g_itehdmi_fd, IT6801_CMD_GET_VINFO, &v);
  LOG_INFO("it6801 voinfo :%d*%d, %dpfs, scan = %d\n", v.width, v.height, v.fps, v.scan);
  bool was_progressive_540 = v.width == 1920 && v.height == 540 && v.scan == 0;
  hal_it6801_normalise(&v);
  if (was_progressive_540) LOG_INFO("it6801 voinfo :%d*%d, %dpfs, scan = %d\n", v.width, v.height, v.fps, v.scan);
  vinfo_store(info, v);
  return 0;
}

void hal_sdi_get_vinfo(It6801VideoInfo* v) {
  struct Size {
    int32_t width, height, scan;
  };
  // Indexed by the SDI format code. Interlaced entries carry the field height, so 1920x540 with
  // scan 1 stands for 1080 lines. Code 0 gives a zero size, which complete() rejects.
  static constexpr Size kSizes[10] = {{0, 0, 0},      {1920, 540, 1}, {1280, 720, 0}, {720, 240, 1},
                                      {720, 480, 0},  {720, 288, 1},  {720, 576, 0},  {1280, 360, 1},
                                      {1920, 1080, 0}, {1920, 1080, 0}};
  v->fps = g_device.sdi_fps;
  int32_t code = g_device.sdi_format;
  if (code < 0 || code > 9) return;
  v->width = kSizes[code].width;
  v->height = kSizes[code].height;
  v->scan = kSizes[code].scan;
}

namespace {
LogGate g_vic_log;
}  // namespace

void hal_ms7200_vic_to_vinfo(uint32_t vic) {
  struct Row {
    int32_t width, height, scan, fps;
  };
  Row r;
  switch (vic) {
    // No signal is stored as an empty record, unlike the refused codes below, which leave the
    // record as the caller had it.
    case 0: r = {0, 0, 0, 0}; break;
    case 2: case 3: r = {720, 480, 0, 60}; break;
    case 4: r = {1280, 720, 0, 60}; break;
    case 5: r = {1920, 540, 1, 60}; break;
    case 6: case 7: case 10: case 11:
    case 21: case 22: case 25: case 26:
      // Standard-definition interlaced input: the capture has no set-up for its fields, so
      // it is refused here, like any format it cannot take, and the stored format stays.
      if (g_vic_log.due(vic, LOG_REPEAT_MS)) {
        LOG_ERR("HDMI input vic = %d (%s) is not supported: the stored format is kept\n", static_cast<int>(vic),
                vic <= 11 ? "480i" : "576i");
      }
      return;
    case 16: r = {1920, 1080, 0, 60}; break;
    case 17: case 18: r = {720, 576, 0, 50}; break;
    case 19: r = {1280, 720, 0, 50}; break;
    case 20: case 39: r = {1920, 540, 1, 50}; break;
    case 31: r = {1920, 1080, 0, 50}; break;
    case 32: r = {1920, 1080, 0, 24}; break;
    case 33: r = {1920, 1080, 0, 25}; break;
    case 34: r = {1920, 1080, 0, 30}; break;
    case 60: case 61: case 62: r = {1280, 720, 0, 30}; break;
    default:
      // The code stays while the source stays: printed when it comes, then now and then.
      if (g_vic_log.due(vic, LOG_REPEAT_MS)) LOG_NOTICE("unknown the video vic = %d\n", static_cast<int>(vic));
      return;
  }
  g_vic_log.clear();
  vinfo_store(&g_it6801_vinfo, It6801VideoInfo{r.width, r.height, r.scan, r.fps});
}

// Clamps in place, even when the result is false, and then checks the range. 3840x2160 at 60
// becomes 1920x1080 at 60 and is accepted; 720x240 is refused for its height. After the clamp only
// the lower bounds (10 fps, 400 lines, 600 columns) can still fail.
bool hal_vinfo_limit(It6801VideoInfo* v) {
  if (v->fps > 60) v->fps = 60;
  if (v->height > 1080) v->height = 1080;
  if (v->width > 1920) v->width = 1920;
  return v->fps >= 10 && v->fps <= 60 && v->height >= 400 && v->height <= 2400 && v->width >= 600 &&
         v->width <= 4000;
}

void hal_input_set_reinit(int (*reinit)(HalVideoInfo* info)) { g_reinit = reinit; }

uint32_t hal_input_detect_step(HalInputDetect* detect) {
  uint32_t pause;
  int32_t source = g_device.video_source;
  if (source == VIDEO_SOURCE_SDI) {
    pause = sdi_poll(detect);
  } else if (source == VIDEO_SOURCE_HDMI) {
    pause = hdmi_poll();
  } else {
    LOG_ERR("video source parameter erroe ...\n");
    pause = kBadSourceMs;
  }
  // Runs after the poll, so with no active stream it overrides whatever size and rate the poll has
  // just put into stream_video_info.
  if (g_device.stream_active == 0) {
    g_device.stream_video_info.width = 0;
    g_device.stream_video_info.height = 0;
    g_device.stream_video_info.fps = 0;
  }
  return pause;
}

bool hal_it6801_watch_step(int timeout_ms) {
  // Returns at once, without the timeout, so a loop calling this with no node would spin; the
  // detection thread checks the descriptor before it starts the watch.
  if (g_itehdmi_fd < 0) return false;
  pollfd p{g_itehdmi_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
  // Emptied before the driver is asked, so a detection poll falling in between finds an incomplete
  // record and does not act on the outdated format.
  vinfo_store(&g_it6801_vinfo, It6801VideoInfo{});
  hal_it6801_get_vinfo(&g_it6801_vinfo);
  return true;
}

int hal_input_probe() {
  if (g_device.hdmi_rx_chip == HDMI_RX_IT6801 && g_itehdmi_fd < 0) {
    g_itehdmi_fd = port_dev_open(kItehdmiDev, O_RDWR);
    if (g_itehdmi_fd < 0) {
      LOG_ERR("open %s faile ...\n", kItehdmiDev);
      return -1;
    }
  }
  It6801VideoInfo v{};
  int32_t source = g_device.video_source;
  if (source == VIDEO_SOURCE_HDMI) {
    LOG_INFO("read video from HDMI...\n");
    if (g_device.hdmi_rx_chip == HDMI_RX_IT6801) {
      // Read into a local copy and shared only when complete, so an empty answer does not replace
      // the record.
      hal_it6801_get_vinfo(&v);
      if (complete(v)) vinfo_store(&g_it6801_vinfo, v);
    } else if (g_device.hdmi_rx_chip != HDMI_RX_MS7200) {
      LOG_ERR("the sensor is faile ...\n");
    }
  } else if (source == VIDEO_SOURCE_SDI) {
    LOG_INFO("read video from SDI....\n");
    hal_sdi_get_vinfo(&v);
  }
  if (complete(v)) {
    // Recording the format here lets the first detection poll find no difference when the source
    // still sends the same one, so the capture is not rebuilt needlessly.
    hal_video_store(g_device.video_info, to_format(v));
    hal_video_store(g_device.stream_video_info, to_format(v));
    if (!hal_vinfo_limit(&v)) {
      LOG_ERR("the params faile ...\n");
      g_detect_loop.pause(kRejectMs);
    } else {
      write_keys(v);
    }
  }
  return 0;
}

// Returns 0 or the thread-creation error, and -1 for a device that is neither transmitter nor
// receiver. For the IT6801, hal_input_probe must have opened the node before this call, or the
// watch is not started.
int hal_input_detect_start() {
  int32_t t = g_device.dev_type;
  if (dev_is_tx(t)) return start_loop(g_detect_loop, "hal_input_detect", hal_input_detect_thread);
  if (dev_is_rx(t)) return start_loop(g_vinfo_watch_loop, "hal_vinfo_watch", hal_vinfo_watch_thread);
  LOG_ERR("dev faile ...\n");
  return -1;
}

void hal_input_detect_stop() {
  // The detection thread goes first because it is the one that starts the watch; stopped in the
  // other order, it could start a watch after the watch's stop had passed.
  g_detect_loop.stop();
  g_watch_loop.stop();
  g_vinfo_watch_loop.stop();
}
