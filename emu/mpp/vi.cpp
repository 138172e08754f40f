// Video capture of the emulated platform: devices and channels with the platform's checks,
// and a synthetic capture source per enabled channel that makes pictures at the world
// file's input frame rate (colour bars with a little noise, a moving bar, the time code).
// A source learns of a changed input from the world's notifier.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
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

// What a capture source needs of the world; set on the notifier's thread.
struct InputSignal {
  std::atomic<bool> present{false};
  std::atomic<int> fps{0};
  void take(const EmuWorld& w) {
    present = w.input_present;
    fps = w.input_fps;
  }
};

struct Capture {
  StopFlag stop;
  std::thread thread;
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

void capture_loop(int chn_no, ViChnAttr attr, Capture* cap) {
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
  // The input signal as the world's notifier tells it.
  auto input = std::make_shared<InputSignal>();
  EmuWorld now;
  int subscription = emu_world_subscribe([input](const EmuWorld& w) { input->take(w); }, &now);
  input->take(now);
  uint64_t next = now_us();
  while (!cap->stop.requested()) {
    const bool present = input->present.load();
    const int fps = input->fps.load();
    if (!present || fps <= 0) {
      if (cap->stop.sleep_us(100000)) break;
      next = now_us();
      continue;
    }
    const uint64_t period = 1000000u / static_cast<uint64_t>(fps);
    if (cap->stop.sleep_until_us(next)) break;
    next += period;
    if (now_us() > next + 4 * period) next = now_us() + period;  // fell behind: do not burst

    int amplitude = g_noise;
    if (bg.w != w || bg.h != h || bg.noise != amplitude) bg.build(w, h, amplitude);
    FramePtr f = pool.get(w, h);
    std::memcpy(f->y(), bg.luma[frame_no % kNoiseVariants].data(), bg.luma[0].size());
    std::memcpy(f->uv(), bg.chroma.data(), bg.chroma.size());
    // The moving bar: white, W/40 wide, across the lowest quarter, one sweep every 2 s.
    int bar_w = std::max(2, w / 40) & ~1;
    uint64_t sweep = static_cast<uint64_t>(fps) * 2;
    int bar_x = static_cast<int>((frame_no % sweep) * static_cast<uint64_t>(w - bar_w) / sweep) & ~1;
    for (int y = h * 3 / 4; y < h; ++y) std::memset(f->y() + static_cast<size_t>(y) * w + bar_x, 235, bar_w);
    for (int y = h * 3 / 8; y < h / 2; ++y) std::memset(f->uv() + static_cast<size_t>(y) * w + bar_x, 128, bar_w);
    f->pts_us = now_us();
    f->frame_no = frame_no;
    mpp_emu_timecode_write(f->y(), w, f->uv(), w, w, h, f->pts_us, frame_no);
    ++frame_no;
    ++g_captured;
    if (frc.keep()) route(me, f, scaler);
  }
  emu_world_unsubscribe(subscription);
}

// Stops a channel's capture; call without the core lock.
void stop_capture(std::shared_ptr<Capture> cap) {
  if (!cap) return;
  cap->stop.request();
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
  Capture* cap = c.capture.get();
  c.capture->thread = std::thread(capture_loop, vi_chn, c.attr, cap);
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
