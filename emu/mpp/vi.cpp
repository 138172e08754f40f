// Video capture of the emulated platform: devices and channels with the platform's checks,
// and a synthetic capture source per enabled channel that makes pictures at the world
// file's input frame rate (colour bars with a little noise, a moving bar, the time code)
// while the channel is set up for the input the world presents (its size and scan), and
// none otherwise; an HDMI input on the MS7200 also needs the receiver set up to pass it on.
// A source learns of a changed input from the world's notifier.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/dev/input_emu.h"
#include "emu/world/world.h"

namespace mppemu {
namespace {

constexpr int kViDevMaxWidth = 1920;   // what one BT.1120 port carries
constexpr int kViDevMaxHeight = 1080;
constexpr int kNoiseVariants = 4;

std::atomic<int> g_noise{3};

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

struct Yuv {
  uint8_t y, u, v;
};
Yuv to_yuv(Rgb c) {
  auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  return {clamp(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b),
          clamp(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b),
          clamp(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b)};
}

// The still part of the picture: luma variants with different noise, one chroma plane.
struct Background {
  int w = 0, h = 0, noise = -1;
  std::vector<uint8_t> luma[kNoiseVariants];
  std::vector<uint8_t> chroma;

  void build(int width, int height, int amplitude) {
    w = width;
    h = height;
    noise = amplitude;
    std::vector<uint8_t> row(w), urow(w / 2), vrow(w / 2);
    for (int x = 0; x < w; ++x) row[x] = to_yuv(kBars[x * 8 / w]).y;
    for (int x = 0; x < w / 2; ++x) {
      Yuv c = to_yuv(kBars[(2 * x) * 8 / w]);
      urow[x] = c.u;
      vrow[x] = c.v;
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    for (auto& l : luma) {
      l.resize(static_cast<size_t>(w) * h);
      for (int y = 0; y < h; ++y) {
        uint8_t* p = l.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
          int v = row[x] + (amplitude ? d(rng) : 0);
          p[x] = static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
        }
      }
    }
    chroma.resize(static_cast<size_t>(w) * (h / 2));
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* p = chroma.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w / 2; ++x) {
        p[2 * x] = urow[x];
        p[2 * x + 1] = vrow[x];
      }
    }
  }
};

struct ViDev {
  bool attr_set = false;
  ViDevAttr attr{};
  bool enabled = false;
};

// What a capture source needs of the world's input.
struct InputFormat {
  bool present = false;
  int width = 0;
  int height = 0;  // lines of the whole frame (both fields of an interlaced input)
  int fps = 0;     // frames, or fields of an interlaced input, per second
  int scan = 0;    // 0 progressive, 1 interlaced
  bool via_ms7200 = false;  // an HDMI or DVI source on the board's MS7200
  static InputFormat of(const EmuWorld& w) {
    return {w.input_present, w.input_width, w.input_height, w.input_fps, w.input_scan ? 1 : 0,
            w.hdmi_rx_chip == "ms7200" && (w.input_type == "hdmi" || w.input_type == "dvi")};
  }
};

// Whether a channel set up with attributes a captures the input in: the capture window must
// be the whole input picture (for an interlaced input its two fields together, the way the
// channel takes both fields) and the scan mode the input's. On the unit a window that the
// input does not fill never completes a picture, and one the input overfills takes a part of
// a picture of another format: either way the program missed a re-initialisation. The frame
// rate is not compared: the input's rate drives the pictures, and the channel's frame-rate
// control keeps dst of every src of them, whatever src says.
MppEmuViFit input_fit(const ViChnAttr& a, const InputFormat& in) {
  if (!in.present || in.fps <= 0 || in.width <= 0 || in.height <= 0) return MppEmuViFit::no_signal;
  if (a.cap_rect.x != 0 || a.cap_rect.y != 0 || a.cap_rect.width != static_cast<uint32_t>(in.width) ||
      a.cap_rect.height != static_cast<uint32_t>(in.height))
    return MppEmuViFit::size_mismatch;
  const int chn_scan = a.scan_mode == 0 ? 1 : 0;  // the channel's 0 is interlaced
  if (chn_scan != in.scan) return MppEmuViFit::scan_mismatch;
  // The picture comes through the HDMI receiver, which passes it on only as it was set up.
  if (in.via_ms7200 && !emu_ms7200_output_live()) return MppEmuViFit::receiver_off;
  return MppEmuViFit::delivering;
}

// One channel's capture thread and what it shares with the world's notifier and the tests.
struct Capture {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  InputFormat input;    // as the notifier told it last
  uint64_t changes = 0; // worlds told, so that a wait ends on a change
  // What the thread found at its last pass, for mpp_emu_vi_chn_state.
  std::atomic<int> fit{static_cast<int>(MppEmuViFit::no_signal)};
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> frames{0};
  std::thread thread;

  void request_stop() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
  }
  void take(const EmuWorld& w) {
    {
      std::lock_guard<std::mutex> g(m);
      input = InputFormat::of(w);
      ++changes;
    }
    cv.notify_all();
  }
  // Waits until the monotonic time deadline_us, a stop or a world told after `seen`;
  // false on a stop.
  bool wait_until_us(uint64_t deadline_us, uint64_t seen) {
    std::unique_lock<std::mutex> lk(m);
    uint64_t now = now_us();
    if (deadline_us > now)
      cv.wait_for(lk, std::chrono::microseconds(deadline_us - now), [&] { return stop || changes != seen; });
    return !stop;
  }
};

struct ViChn {
  bool attr_set = false;
  ViChnAttr attr{};
  bool enabled = false;
  bool bound = false;
  ViChnBind bind{};
  std::shared_ptr<Capture> capture;
};

struct ViState {
  ViDev dev[MPP_VI_DEV_COUNT];
  ViChn chn[MPP_VI_CHN_COUNT];
};

ViState& st() {
  static auto* s = new ViState;
  return *s;
}

int32_t vi_err(uint32_t r) { return err(MPP_MOD_VI, r); }

int dev_of_locked(int chn) {
  const ViChn& c = st().chn[chn];
  return c.bound ? c.bind.vi_dev : chn / 4;
}

// Makes pictures while the world's input fits the channel's attributes, at the input's rate;
// waits while it does not (no signal, another size or scan), as the unit's capture does.
void capture_loop(int chn_no, ViChnAttr attr, std::shared_ptr<Capture> cap) {
  char name[16];
  std::snprintf(name, sizeof name, "emu_vi%d", chn_no);
  name_thread(name);
  const int w = static_cast<int>(attr.dest_size.width) & ~1;
  const int h = static_cast<int>(attr.dest_size.height) & ~1;
  FramePool pool;
  Scaler scaler;
  Background bg;
  FrameRateCtl frc;
  frc.set(attr.src_frame_rate, attr.dst_frame_rate);
  const ChnKey me{MPP_MOD_VI, 0, chn_no};
  uint32_t frame_no = 0;
  int subscription;
  {
    // The channel's lock is held from the subscription until the world it found is in place:
    // a world the notifier tells meanwhile waits for it, and so is taken after it, not
    // overwritten by the older one.
    std::lock_guard<std::mutex> g(cap->m);
    EmuWorld now;
    subscription = emu_world_subscribe([cap](const EmuWorld& world) { cap->take(world); }, &now);
    cap->input = InputFormat::of(now);
    ++cap->changes;
  }
  // The frames are due at whole multiples of the input's frame period from an origin, so
  // that an input of N frames a second gives N, not N and the remainder of a period's
  // truncation to whole microseconds.
  uint64_t next = 0;
  uint64_t origin = 0;
  uint64_t count = 0;
  int origin_fps = 0;
  bool delivering = false;
  for (;;) {
    InputFormat in;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(cap->m);
      if (cap->stop) break;
      in = cap->input;
      seen = cap->changes;
    }
    const MppEmuViFit fit = input_fit(attr, in);
    cap->fit = static_cast<int>(fit);
    ++cap->passes;
    if (fit != MppEmuViFit::delivering) {
      delivering = false;
      if (!cap->wait_until_us(now_us() + 100000, seen)) break;
      continue;
    }
    if (!delivering || in.fps != origin_fps) {
      // Pictures start at once when the input fits; a new rate counts from the frame due next.
      origin = delivering ? next : now_us();
      count = 0;
      origin_fps = in.fps;
      next = origin;
    }
    delivering = true;
    if (!cap->wait_until_us(next, seen)) break;
    if (now_us() < next) continue;  // the world changed meanwhile: look at it again
    // The picture's time is the moment its frame was due, as a capture unit stamps each frame
    // at the input's frame start: a thread that runs late draws the picture later, and the
    // pictures it catches up with keep one frame period between their times.
    const uint64_t due = next;
    const uint64_t fps = static_cast<uint64_t>(in.fps);
    const uint64_t period = 1000000u / fps;
    next = origin + ++count * 1000000u / fps;
    if (now_us() > next + 4 * period) {  // fell behind: do not burst
      origin = now_us() + period;
      count = 0;
      next = origin;
    }

    // A picture the channel's frame rate control drops goes nowhere, so it is not drawn:
    // only its number and the counts move on.
    if (!frc.keep()) {
      ++frame_no;
      ++g_captured;
      ++cap->frames;
      continue;
    }
    int amplitude = g_noise;
    if (bg.w != w || bg.h != h || bg.noise != amplitude) bg.build(w, h, amplitude);
    FramePtr f = pool.get(w, h);
    std::memcpy(f->y(), bg.luma[frame_no % kNoiseVariants].data(), bg.luma[0].size());
    std::memcpy(f->uv(), bg.chroma.data(), bg.chroma.size());
    // The moving bar: white, W/40 wide, across the lowest quarter, one sweep every 2 s.
    int bar_w = std::max(2, w / 40) & ~1;
    uint64_t sweep = static_cast<uint64_t>(in.fps) * 2;
    int bar_x = static_cast<int>((frame_no % sweep) * static_cast<uint64_t>(w - bar_w) / sweep) & ~1;
    for (int y = h * 3 / 4; y < h; ++y) std::memset(f->y() + static_cast<size_t>(y) * w + bar_x, 235, bar_w);
    for (int y = h * 3 / 8; y < h / 2; ++y) std::memset(f->uv() + static_cast<size_t>(y) * w + bar_x, 128, bar_w);
    f->pts_us = due;
    f->frame_no = frame_no;
    f->captured = true;
    mpp_emu_timecode_write(f->y(), w, f->uv(), w, w, h, f->pts_us, frame_no);
    ++frame_no;
    ++g_captured;
    ++cap->frames;
    route(me, f, scaler);
  }
  emu_world_unsubscribe(subscription);
}

// Stops a channel's capture; call without the core lock.
void stop_capture(std::shared_ptr<Capture> cap) {
  if (!cap) return;
  cap->request_stop();
  if (cap->thread.joinable()) cap->thread.join();
}

bool chn_attr_ok(const ViChnAttr& a) {
  auto even = [](int64_t v) { return (v & 1) == 0; };
  const MppRect& r = a.cap_rect;
  if (r.x < 0 || r.y < 0 || !even(r.x) || !even(r.y)) return false;
  if (r.width < 32 || r.height < 32 || !even(r.width) || !even(r.height)) return false;
  if (r.x + static_cast<int64_t>(r.width) > kViDevMaxWidth ||
      r.y + static_cast<int64_t>(r.height) > kViDevMaxHeight)
    return false;
  if (a.dest_size.width < 32 || a.dest_size.height < 32 || !even(a.dest_size.width) ||
      !even(a.dest_size.height))
    return false;
  if (a.dest_size.width > r.width || a.dest_size.height > r.height) return false;  // no upscale
  if (a.cap_sel < 0 || a.cap_sel > 2) return false;
  if (a.scan_mode != 0 && a.scan_mode != 1) return false;
  if (a.pixel_format != MPP_PIXEL_YUV420SP && a.pixel_format != MPP_PIXEL_YUV422SP) return false;
  if ((a.mirror != 0 && a.mirror != 1) || (a.flip != 0 && a.flip != 1)) return false;
  if (a.src_frame_rate == -1) return a.dst_frame_rate == -1;
  if (a.src_frame_rate < 1 || a.src_frame_rate > 120) return false;
  return a.dst_frame_rate >= 1 && a.dst_frame_rate <= a.src_frame_rate;
}

}  // namespace

int vi_live_locked() {
  int n = 0;
  for (auto& d : st().dev) n += d.enabled ? 1 : 0;
  for (auto& c : st().chn) n += c.enabled ? 1 : 0;
  return n;
}

void vi_release_all() {
  std::vector<std::shared_ptr<Capture>> caps;
  {
    Guard g(core_lock());
    for (auto& c : st().chn) {
      if (c.capture) caps.push_back(std::move(c.capture));
      c = ViChn{};
    }
    for (auto& d : st().dev) d = ViDev{};
  }
  for (auto& c : caps) stop_capture(c);
}

}  // namespace mppemu

using namespace mppemu;

void mpp_emu_vi_set_noise(int amplitude) { g_noise = std::clamp(amplitude, 0, 40); }

bool mpp_emu_vi_chn_state(int chn, MppEmuViChnState* out) {
  if (chn < 0 || chn >= MPP_VI_CHN_COUNT || !out) return false;
  Guard g(core_lock());
  const ViChn& c = st().chn[chn];
  if (!c.enabled || !c.capture) {
    *out = {MppEmuViFit::disabled, 0, 0};
    return true;
  }
  const Capture& cap = *c.capture;
  // Passes first: the thread stores a pass's fit before it counts the pass, so the fit read
  // after is that pass's or a later one's.
  out->passes = cap.passes;
  out->fit = static_cast<MppEmuViFit>(cap.fit.load());
  out->frames = cap.frames;
  return true;
}

const char* mpp_emu_vi_fit_name(MppEmuViFit fit) {
  switch (fit) {
    case MppEmuViFit::disabled: return "disabled";
    case MppEmuViFit::delivering: return "delivering";
    case MppEmuViFit::no_signal: return "no signal";
    case MppEmuViFit::size_mismatch: return "size mismatch";
    case MppEmuViFit::scan_mismatch: return "scan mismatch";
    case MppEmuViFit::receiver_off: return "receiver output off";
  }
  return "?";
}

void mpp_emu_vi_bar_rgb(int x, int w, uint8_t rgb[3]) {
  if (w <= 0) return;
  Rgb c = kBars[std::clamp(x, 0, w - 1) * 8 / w];
  rgb[0] = c.r;
  rgb[1] = c.g;
  rgb[2] = c.b;
}

int32_t HI_MPI_VI_SetDevAttr(int32_t vi_dev, const ViDevAttr* attr) {
  MPP_ENTRY();
  if (vi_dev < 0 || vi_dev >= MPP_VI_DEV_COUNT) return vi_err(MPP_REASON_BAD_DEV);
  if (!attr) return vi_err(MPP_REASON_NO_POINTER);
  if (attr->intf_mode < 0 || attr->intf_mode > 4 || attr->work_mode < 0 || attr->work_mode > 3)
    return vi_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  ViDev& d = st().dev[vi_dev];
  if (d.enabled) return vi_err(MPP_REASON_WRONG_STATE);
  d.attr = *attr;
  d.attr_set = true;
  return 0;
}

int32_t HI_MPI_VI_EnableDev(int32_t vi_dev) {
  MPP_ENTRY();
  if (vi_dev < 0 || vi_dev >= MPP_VI_DEV_COUNT) return vi_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  if (!system_ready_locked()) return vi_err(MPP_REASON_NOT_STARTED);
  ViDev& d = st().dev[vi_dev];
  if (!d.attr_set) return vi_err(MPP_REASON_UNSET);
  d.enabled = true;
  return 0;
}

int32_t HI_MPI_VI_DisableDev(int32_t vi_dev) {
  MPP_ENTRY();
  if (vi_dev < 0 || vi_dev >= MPP_VI_DEV_COUNT) return vi_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  for (int c = 0; c < MPP_VI_CHN_COUNT; ++c)
    if (st().chn[c].enabled && dev_of_locked(c) == vi_dev) return vi_err(MPP_REASON_WRONG_STATE);
  st().dev[vi_dev].enabled = false;
  return 0;
}

int32_t HI_MPI_VI_SetChnAttr(int32_t vi_chn, const ViChnAttr* attr) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  if (!attr) return vi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  ViChn& c = st().chn[vi_chn];
  int dev = dev_of_locked(vi_chn);
  if (dev < 0 || dev >= MPP_VI_DEV_COUNT || !st().dev[dev].enabled) return vi_err(MPP_REASON_WRONG_STATE);
  if (c.enabled) return vi_err(MPP_REASON_WRONG_STATE);
  if (!chn_attr_ok(*attr)) return vi_err(MPP_REASON_BAD_ATTR);
  c.attr = *attr;
  c.attr_set = true;
  return 0;
}

int32_t HI_MPI_VI_GetChnAttr(int32_t vi_chn, ViChnAttr* attr) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  if (!attr) return vi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().chn[vi_chn].attr_set) return vi_err(MPP_REASON_UNSET);
  *attr = st().chn[vi_chn].attr;
  return 0;
}

int32_t HI_MPI_VI_SetChnMinorAttr(int32_t vi_chn, const ViChnAttr* attr) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  if (!attr) return vi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().chn[vi_chn].attr_set) return vi_err(MPP_REASON_UNSET);
  return 0;  // the minor path makes no pictures here
}

int32_t HI_MPI_VI_EnableChn(int32_t vi_chn) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  ViChn& c = st().chn[vi_chn];
  if (!system_ready_locked()) return vi_err(MPP_REASON_NOT_STARTED);
  if (!c.attr_set) return vi_err(MPP_REASON_UNSET);
  int dev = dev_of_locked(vi_chn);
  if (dev < 0 || dev >= MPP_VI_DEV_COUNT || !st().dev[dev].enabled) return vi_err(MPP_REASON_WRONG_STATE);
  if (c.enabled) return 0;
  c.enabled = true;
  c.capture = std::make_shared<Capture>();
  c.capture->thread = std::thread(capture_loop, vi_chn, c.attr, c.capture);
  return 0;
}

int32_t HI_MPI_VI_DisableChn(int32_t vi_chn) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  std::shared_ptr<Capture> cap;
  {
    Guard g(core_lock());
    ViChn& c = st().chn[vi_chn];
    c.enabled = false;  // disabling a disabled channel is no error
    cap = std::move(c.capture);
  }
  stop_capture(cap);
  return 0;
}

int32_t HI_MPI_VI_GetChnBind(int32_t vi_chn, ViChnBind* bind) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  if (!bind) return vi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().chn[vi_chn].bound) return static_cast<int32_t>(MPP_CODE_VI_UNBOUND);
  *bind = st().chn[vi_chn].bind;
  return 0;
}

int32_t HI_MPI_VI_BindChn(int32_t vi_chn, const ViChnBind* bind) {
  MPP_ENTRY();
  if (vi_chn < 0 || vi_chn >= MPP_VI_CHN_COUNT) return vi_err(MPP_REASON_BAD_CHN);
  if (!bind) return vi_err(MPP_REASON_NO_POINTER);
  if (bind->vi_dev < 0 || bind->vi_dev >= MPP_VI_DEV_COUNT || bind->vi_way < 0 || bind->vi_way > 3)
    return vi_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  ViChn& c = st().chn[vi_chn];
  if (c.enabled) return vi_err(MPP_REASON_WRONG_STATE);
  c.bound = true;
  c.bind = *bind;
  return 0;
}
