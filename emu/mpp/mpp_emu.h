// Inside of the emulated media platform: the one lock, result codes, fault injection,
// frames, sinks and the routing of frames along bindings. Not for tests (mpp_emu_ctl.h).
#pragma once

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
extern std::atomic<int64_t> g_latency_us;
extern std::atomic<uint32_t> g_last_frame_shown;

uint64_t now_us();

// ---- frames ----

// One NV12 picture (stride = width): luma plane, then interleaved chroma at half size.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> buf;
  uint64_t pts_us = 0;     // capture time
  uint32_t frame_no = 0;   // capture frame number
  uint8_t* y() { return buf.data(); }
  uint8_t* uv() { return buf.data() + static_cast<size_t>(width) * height; }
  const uint8_t* y() const { return buf.data(); }
  const uint8_t* uv() const { return buf.data() + static_cast<size_t>(width) * height; }
};
using FramePtr = std::shared_ptr<Frame>;

// Recycles frame buffers of one size so that a running pipeline allocates nothing per frame.
class FramePool {
 public:
  FramePool();
  // A frame of w x h (both made even); its buffer goes back to the pool when released.
  FramePtr get(int w, int h);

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

// Converts an NV12 frame to RGB24 at w x h (scaled) into out (w * 3 bytes per row).
bool frame_to_rgb(const Frame& in, int w, int h, uint8_t* out, int out_stride);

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
int binding_count_locked();
bool system_ready_locked();  // VB and SYS initialised

// ---- per-module hooks (each module file) ----
// Release everything of the module (system exit, reset). Called with the core lock NOT
// held; each takes it as it needs and joins its threads outside it.
void vi_release_all();
void vpss_release_all();
void venc_release_all();
void vo_release_all();
void hdmi_release_all();
void later_release_all();   // VDEC, RGN, audio
void later_reset_registrations();  // audio codec registrations (they outlive the system)
void sys_release_all();     // bindings, system, pools
// Live units under the core lock.
int vi_live_locked();
int vpss_live_locked();
int venc_live_locked();
int vo_live_locked();
int hdmi_live_locked();
int later_live_locked(int32_t mod_id);
int sys_live_locked(int32_t mod_id);  // MPP_MOD_SYS, MPP_MOD_VB
std::string describe_locked();

// Makes sure the stats/vo0.png writer runs and the exit hooks are in place.
void housekeeping_start();
void housekeeping_stop();
void write_stats_file();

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
