// Inside of the emulated media platform: the one lock, result codes, fault injection,
// frames, sinks and the routing of frames along bindings. Not for tests (mpp_emu_ctl.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "port/mpp/mpp.h"

namespace mppemu {

// The platform's one lock: unit tables, bindings and attributes are read and written under
// it. Frames are made, scaled, encoded and handed on outside it.
std::mutex& core_lock();
using Guard = std::lock_guard<std::mutex>;

inline int32_t err(int32_t mod_id, uint32_t reason) {
  return static_cast<int32_t>(mpp_err_code(mod_id, reason));
}

// Counts the call and gives the injected code for it, 0 when it goes on normally.
uint32_t fault_check(const char* call);

// Every platform call begins with this: a call chosen by fault injection fails here.
#define MPP_ENTRY()                                                   \
  do {                                                                \
    if (uint32_t fault_ = ::mppemu::fault_check(__func__))            \
      return static_cast<int32_t>(fault_);                            \
  } while (0)

// ---- counters (stats file) ----
extern std::atomic<uint64_t> g_captured;
extern std::atomic<uint64_t> g_encoded;
extern std::atomic<uint64_t> g_shown;
extern std::atomic<uint64_t> g_dropped;
extern std::atomic<uint64_t> g_capture_dropped;  // captured pictures dropped on their way to an encoder
extern std::atomic<uint64_t> g_vdec_caller_cpu_us;  // CPU time the decoder took in its callers' threads
extern std::atomic<uint64_t> g_aac_caller_cpu_us;   // CPU time the AAC kit took in its callers' threads
extern std::atomic<int64_t> g_latency_us;       // -1 when the last picture shown had no time code
extern std::atomic<int64_t> g_last_frame_shown;  // -1 likewise
extern std::atomic<uint64_t> g_shown_stream;     // pictures shown that came from an H.264 decoder
extern std::atomic<uint64_t> g_lost;             // frame numbers missing beyond the capture's design

uint64_t now_us();

// ---- frames ----

// Memory for pictures: aligned for the vector unit (a decoder writes into it directly).
template <typename T>
struct PictureAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  PictureAllocator() = default;
  template <typename U>
  PictureAllocator(const PictureAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <typename U>
  bool operator==(const PictureAllocator<U>&) const { return true; }
};
using PictureBytes = std::vector<uint8_t, PictureAllocator<uint8_t>>;

// One NV12 picture (stride = width): luma plane, then interleaved chroma at half size. The
// chroma plane starts right after the luma's rows, or further on in a buffer laid out for a
// decoder (more rows of luma than the picture shows, its own planes after the chroma). A
// decoder's picture may keep its chroma in the decoder's two planes (in buf) until the
// first look at uv() interleaves them: most pictures shown are only looked at for their
// luma (the time code), so most never pay for it.
struct Frame {
  int width = 0;
  int height = 0;
  PictureBytes buf;
  size_t uv_off = 0;       // where the chroma plane starts in buf
  uint64_t pts_us = 0;     // capture time
  uint32_t frame_no = 0;   // capture frame number
  bool stream = false;     // decoded by an H.264 decoder channel (not a still picture)
  bool captured = false;   // made by a capture channel (or scaled or copied from one)
  uint8_t* y() { return buf.data(); }
  uint8_t* uv() {
    chroma_ready();
    return buf.data() + uv_off;
  }
  const uint8_t* y() const { return buf.data(); }
  const uint8_t* uv() const {
    chroma_ready();
    return buf.data() + uv_off;
  }
  size_t luma_bytes() const { return static_cast<size_t>(width) * height; }
  size_t chroma_bytes() const { return static_cast<size_t>(width) * (height / 2); }
  // Set before the frame is handed on: its chroma is in planes of buf, at u_off and v_off
  // with chroma_stride bytes a row, still to be interleaved.
  void defer_chroma(size_t u_off, size_t v_off, int chroma_stride) {
    planar_u = u_off, planar_v = v_off, planar_stride = chroma_stride;
    deferred = true;
  }

 private:
  void chroma_ready() const {
    if (deferred) std::call_once(chroma_once, [this] { interleave_deferred_chroma(); });
  }
  void interleave_deferred_chroma() const;
  bool deferred = false;
  size_t planar_u = 0, planar_v = 0;
  int planar_stride = 0;
  mutable std::once_flag chroma_once;
};
using FramePtr = std::shared_ptr<Frame>;

// Recycles frame buffers of one size so that a running pipeline allocates nothing per frame.
class FramePool {
 public:
  FramePool();
  // A frame of w x h (both made even); its buffer goes back to the pool when released.
  FramePtr get(int w, int h);
  // The same in a buffer of `bytes` (at least the picture's) whose chroma plane starts at
  // uv_off (at least w x h): for a decoder that needs more room than the picture.
  FramePtr get(int w, int h, size_t bytes, size_t uv_off);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Scales NV12 frames with libswscale, keeping one context per size pair.
class Scaler {
 public:
  Scaler();
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  // The frame at w x h (the same frame when it already has that size); null on failure.
  FramePtr scale(const FramePtr& in, int w, int h);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Full-range RGB to video-range BT.601 luma and chroma.
inline void rgb_to_yuv601(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Converts an NV12 frame to RGB24 at w x h (scaled) into out (w * 3 bytes per row).
bool frame_to_rgb(const Frame& in, int w, int h, uint8_t* out, int out_stride);
// Full-range RGB24 (stride bytes per row) into a video-range NV12 frame of its own size
// (BT.601), chroma from each 2 x 2 block.
void rgb_to_frame(const uint8_t* rgb, size_t stride, Frame& f);

// ---- physical memory ----

// The board's physical memory is one sparse file (the file /dev/mem maps too): pool blocks
// and the pictures the platform lends out (screen frames) live in it, and the units read
// a picture handed to them by its physical address, as the hardware does.
// A mapping of [phys_addr, phys_addr + size) into this process; nullptr on failure.
void* phys_map(uint32_t phys_addr, uint32_t size);
bool phys_unmap(void* virt_addr);
// Reads (write false) or writes len bytes at phys_addr; false when not all of them could be.
bool phys_access(uint64_t phys_addr, void* buf, size_t len, bool write);
// The picture of a semi-planar 4:2:0 frame record, read from physical memory at its own
// size (made even); nullptr when its format is not 23, a size or stride is out of range, or
// the memory cannot be read.
FramePtr read_video_frame(const VideoFrame& vf);

// ---- sinks and routing ----

// A unit that takes frames from its binding (VPSS group, VENC channel, VO window).
class Sink {
 public:
  virtual ~Sink() = default;
  // The size the unit wants its pictures in; {0, 0} takes any size.
  virtual MppSize wanted_size() { return {0, 0}; }
  // Takes a frame; called outside the core lock, never blocks for long.
  virtual void push(const FramePtr& frame) = 0;
};

struct ChnKey {
  int32_t mod, dev, chn;
  bool operator<(const ChnKey& o) const {
    return std::tie(mod, dev, chn) < std::tie(o.mod, o.dev, o.chn);
  }
  bool operator==(const ChnKey& o) const {
    return mod == o.mod && dev == o.dev && chn == o.chn;
  }
};
inline ChnKey key_of(const MppChn& c) { return {c.mod_id, c.dev_id, c.chn_id}; }

// Under the core lock: a unit that takes frames starts or stops taking them at its address.
void sink_attach(const ChnKey& at, std::shared_ptr<Sink> sink);
void sink_detach(const ChnKey& at);

// Hands a frame from the source unit to every unit bound to it that takes frames now,
// scaled to the size each wants. Called outside the core lock. Returns the number of
// units it reached.
int route(const ChnKey& src, const FramePtr& frame, Scaler& scaler);

// Under the core lock.
// The units bound to a source (the audio units route their frames along these).
std::vector<ChnKey> bound_dests_locked(const ChnKey& src);
int binding_count_locked();
bool system_ready_locked();  // VB and SYS initialised
// The largest block of a buffer user's module pool; 0 when the pool is not initialised.
uint64_t vb_mod_block_locked(int32_t vb_uid);

// ---- per-module hooks (each module file) ----
// Release everything of the module (system exit, reset). Called with the core lock NOT
// held; each takes it as it needs and joins its threads outside it.
void vi_release_all();
void vpss_release_all();
void venc_release_all();
void vo_release_all();
void hdmi_release_all();
void vdec_release_all();
void rgn_release_all();
void later_release_all();   // audio
void later_reset_registrations();  // audio codec registrations (they outlive the system)
void sys_release_all();     // bindings, system, pools
// Live units under the core lock.
int vi_live_locked();
int vpss_live_locked();
int venc_live_locked();
int vo_live_locked();
int hdmi_live_locked();
int vdec_live_locked();
int rgn_live_locked();
int later_live_locked(int32_t mod_id);  // audio modules
int sys_live_locked(int32_t mod_id);  // MPP_MOD_SYS, MPP_MOD_VB
std::string describe_locked();

// ---- overlay regions ----

// A region's bitmap as the blender wants it: per pixel luma, chroma and alpha (BT.601,
// video range), and the box that holds every pixel that is not fully transparent.
struct RegionPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v, a;  // width * height each
  int box_x0 = 0, box_y0 = 0, box_x1 = 0, box_y1 = 0;  // [x0, x1) x [y0, y1); empty when all clear
};

// One shown region on a channel: where it stands in the channel's input picture, and its
// global alpha (0..255) that scales every pixel's own.
struct RegionOverlay {
  std::shared_ptr<const RegionPicture> picture;
  int x = 0, y = 0;
  uint32_t alpha = 255;
  uint32_t layer = 0;
};

// Under the core lock: the shown regions attached at a VPSS group channel that would
// change a width x height picture, lowest layer first.
void rgn_overlays_locked(const ChnKey& at, int width, int height, std::vector<RegionOverlay>* out);
// Blends the overlays into a frame that the caller holds alone, clipped to the picture.
void rgn_blend(Frame& frame, const std::vector<RegionOverlay>& overlays);
// Under the core lock: whether a VPSS group exists.
bool vpss_group_created_locked(int grp);

// Makes sure the stats/vo0.png writer runs and the exit hooks are in place.
void housekeeping_start();
void housekeeping_stop();
void write_stats_file();
// The audio outputs' lines of the stats file: aoN_onset_us (when the latest sound that
// started after a quiet stretch came out of AO N, CLOCK_MONOTONIC microseconds, -1 none),
// aoN_onsets (how many such starts), aoN_gaps (periods with nothing to play after the
// first frame played) and aoN_queued (frames waiting in its channels now).
std::string audio_stats_lines();

// A thread that sleeps until told to stop.
class StopFlag {
 public:
  void request() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool requested() {
    std::lock_guard<std::mutex> g(m_);
    return stop_;
  }
  // Sleeps for us microseconds or until stop is requested; true when stop was requested.
  bool sleep_us(int64_t us);
  // Sleeps until the monotonic time deadline_us or stop; true when stop was requested.
  bool sleep_until_us(uint64_t deadline_us);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

void name_thread(const char* name);

// Destination frame-rate control: of every src frames, dst go on, spread evenly; frame n
// (from 0) goes on when n * dst mod src < dst, so 60 to 45 keeps 0, 2, 3, 4, 6, 7, 8, ...
// A rate of 0 or less, or dst >= src, keeps every frame.
inline bool frame_rate_keeps(int src, int dst, uint64_t n) {
  if (src <= 0 || dst <= 0 || dst >= src) return true;
  return (n % static_cast<uint64_t>(src)) * static_cast<uint64_t>(dst) % static_cast<uint64_t>(src) <
         static_cast<uint64_t>(dst);
}

// Counts the frame numbers a viewer missed. The transmitter keeps 45 of every 60 frames by
// design, dropping one of every four consecutive numbers; where that drop falls depends on
// when its encoder started counting, which the output cannot know. So a missing number counts
// as the designed drop when it lies at least four numbers after the last designed one, and
// as lost otherwise; a long gap thus owes one designed drop to every four numbers.
class LossCounter {
 public:
  static constexpr uint64_t kDesignSpacing = 4;  // 60 -> 45: one number of every four goes
  // A picture with frame number n was shown; gives the numbers lost since the last one.
  uint64_t shown(uint32_t n) {
    if (have_ && n == last_) return 0;  // the same picture again
    if (!have_ || n < last_) {          // the first, or the capture started again
      have_ = true;
      have_design_ = false;
      last_ = n;
      return 0;
    }
    const uint64_t first = static_cast<uint64_t>(last_) + 1, end = n;  // missing: [first, end)
    last_ = n;
    if (first >= end) return 0;
    const uint64_t from = have_design_ ? std::max(first, design_ + kDesignSpacing) : first;
    uint64_t designed = 0;
    if (from < end) {
      designed = (end - 1 - from) / kDesignSpacing + 1;
      design_ = from + kDesignSpacing * (designed - 1);
      have_design_ = true;
    }
    return (end - first) - designed;
  }
  // A picture without a readable number was shown: the next number starts afresh.
  void clear() { have_ = false; }

 private:
  bool have_ = false;
  uint32_t last_ = 0;
  bool have_design_ = false;
  uint64_t design_ = 0;  // the last number taken as a designed drop
};

class FrameRateCtl {
 public:
  void set(int src, int dst) {
    src_ = src;
    dst_ = dst;
    n_ = 0;
  }
  bool keep() { return frame_rate_keeps(src_, dst_, n_++); }

 private:
  int src_ = 0;
  int dst_ = 0;
  uint64_t n_ = 0;  // frames offered since set
};

}  // namespace mppemu
