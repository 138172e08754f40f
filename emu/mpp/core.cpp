// The platform's core: the one lock, fault injection, call counts, frame counters, reset.
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {

// The counters are lone atomics, so code can bump them without the core lock; the price is that no
// two of them are tied together at one instant.
std::atomic<uint64_t> g_captured{0};
std::atomic<uint64_t> g_encoded{0};
std::atomic<uint64_t> g_shown{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_capture_dropped{0};
std::atomic<int64_t> g_latency_us{-1};
std::atomic<uint64_t> g_vdec_caller_cpu_us{0};
std::atomic<uint64_t> g_aac_caller_cpu_us{0};
std::atomic<int64_t> g_last_frame_shown{-1};
std::atomic<uint64_t> g_shown_stream{0};
std::atomic<uint64_t> g_lost{0};

std::mutex& core_lock() {
  static auto* m = new std::mutex;  // never destroyed: platform threads may outlive main
  return *m;
}

namespace {
// One armed failure window. Calls nth to nth + times - 1 fail: with nth 3 and times 2, the third
// and fourth calls after arming return code, and the fifth succeeds again.
struct Fault {
  int nth = 0;      // the call number (from arming) that fails first
  int times = 0;    // how many calls fail from there
  uint32_t code = 0;
  int seen = 0;     // calls since arming
};
// Has a mutex of its own, apart from core_lock(), which covers both maps as well as the seen
// counters inside the faults.
struct FaultTable {
  std::mutex m;
  std::unordered_map<std::string, int> calls;
  std::unordered_map<std::string, std::vector<Fault>> faults;
};
FaultTable& faults() {
  static auto* t = new FaultTable;
  return *t;
}
}  // namespace

// Counts the call before looking for a fault, so failed calls show in mpp_emu_call_count too.
// Returns 0 when nothing is due, which is why a fault armed with code 0 has no effect.
uint32_t fault_check(const char* call) {
  FaultTable& t = faults();
  std::lock_guard<std::mutex> g(t.m);
  ++t.calls[call];
  auto it = t.faults.find(call);
  if (it == t.faults.end()) return 0;
  uint32_t code = 0;
  // The loop goes on after a match, because each window must see this call to keep its own count
  // right. Where windows overlap, the one armed first supplies the code.
  for (Fault& f : it->second) {
    ++f.seen;
    if (code == 0 && f.seen >= f.nth && f.seen < f.nth + f.times) code = f.code;
  }
  return code;
}

// The monotonic clock does not jump when the wall clock is set, so differences and deadlines built
// on it hold.
uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Returns true once stop has been requested, whether before or during the sleep. The predicate
// makes a spurious wakeup go back to waiting, and a zero or negative time just polls the flag.
bool StopFlag::sleep_us(int64_t us) {
  std::unique_lock<std::mutex> lk(m_);
  if (us > 0) cv_.wait_for(lk, std::chrono::microseconds(us), [&] { return stop_; });
  return stop_;
}

bool StopFlag::sleep_until_us(uint64_t deadline_us) {
  uint64_t now = now_us();
  // Compared before subtracting, since both are unsigned: a deadline already past would otherwise
  // wrap to a huge wait.
  return sleep_us(deadline_us > now ? static_cast<int64_t>(deadline_us - now) : 0);
}

// Acts on the calling thread only; Linux keeps at most 15 characters of the name and cuts the
// rest.
void name_thread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace mppemu

using namespace mppemu;

// Background work is stopped before the units are released. The core lock is not taken here, and
// the table's mutex is taken only after mpp_emu_clear_faults has returned, as that function locks
// the same non-recursive mutex.
void mpp_emu_reset() {
  housekeeping_stop();
  vi_release_all();
  vpss_release_all();
  venc_release_all();
  vo_release_all();
  hdmi_release_all();
  vdec_release_all();
  rgn_release_all();
  later_release_all();
  sys_release_all();
  later_reset_registrations();
  mpp_emu_clear_faults();
  mpp_emu_tap_vdec_send(nullptr);
  mpp_emu_tap_adec_send(nullptr);
  mpp_emu_tap_sys_bind(nullptr);
  mpp_emu_tap_rgn_display_attr(nullptr);
  mpp_emu_tap_rgn_bitmap(nullptr);
  {
    // Clearing the faults leaves the call counts alone, so they are emptied separately.
    FaultTable& t = faults();
    std::lock_guard<std::mutex> g(t.m);
    t.calls.clear();
  }
  g_captured = 0;
  g_encoded = 0;
  g_shown = 0;
  g_dropped = 0;
  g_capture_dropped = 0;
  g_latency_us = -1;
  g_last_frame_shown = -1;
  g_shown_stream = 0;
  g_lost = 0;
}

// Bad arguments are ignored without notice. nth counts from this moment, not from the total in
// calls, and arming the same call again adds a window beside the earlier ones.
void mpp_emu_fail_call(const char* call, int nth, uint32_t code, int times) {
  if (!call || nth < 1 || times < 1) return;
  FaultTable& t = faults();
  std::lock_guard<std::mutex> g(t.m);
  Fault f;
  f.nth = nth;
  f.times = times;
  f.code = code;
  t.faults[call].push_back(f);
}

void mpp_emu_clear_faults() {
  FaultTable& t = faults();
  std::lock_guard<std::mutex> g(t.m);
  t.faults.clear();
}

int mpp_emu_call_count(const char* call) {
  FaultTable& t = faults();
  std::lock_guard<std::mutex> g(t.m);
  // Uses find rather than indexing, so asking about a call that was not made adds no entry.
  auto it = t.calls.find(call ? call : "");
  return it == t.calls.end() ? 0 : it->second;
}

// A mod_id of -1 sums all the modules listed here; an unlisted id gives 0. One hold of the lock
// spans the whole sum, so units cannot move between modules halfway through the count.
int mpp_emu_live_units(int32_t mod_id) {
  Guard g(core_lock());
  int n = 0;
  auto want = [&](int32_t m) { return mod_id == -1 || mod_id == m; };
  if (want(MPP_MOD_VI)) n += vi_live_locked();
  if (want(MPP_MOD_VPSS)) n += vpss_live_locked();
  if (want(MPP_MOD_VENC)) n += venc_live_locked();
  if (want(MPP_MOD_VO)) n += vo_live_locked();
  if (want(MPP_MOD_HDMI)) n += hdmi_live_locked();
  if (want(MPP_MOD_SYS)) n += sys_live_locked(MPP_MOD_SYS);
  if (want(MPP_MOD_VB)) n += sys_live_locked(MPP_MOD_VB);
  if (want(MPP_MOD_VDEC)) n += vdec_live_locked();
  if (want(MPP_MOD_RGN)) n += rgn_live_locked();
  for (int32_t m : {MPP_MOD_AI, MPP_MOD_AO, MPP_MOD_AENC, MPP_MOD_ADEC})
    if (want(m)) n += later_live_locked(m);
  return n;
}

int mpp_emu_binding_count() {
  Guard g(core_lock());
  return binding_count_locked();
}

std::string mpp_emu_describe() {
  Guard g(core_lock());
  return describe_locked();
}

// Loads each counter separately and without a lock, so while frames are flowing the fields may
// differ by a frame or so.
MppEmuStats mpp_emu_stats() {
  MppEmuStats s;
  s.captured = g_captured;
  s.encoded = g_encoded;
  s.shown = g_shown;
  s.dropped = g_dropped;
  s.capture_dropped = g_capture_dropped;
  s.latency_us = g_latency_us;
  s.last_frame_shown = g_last_frame_shown;
  s.shown_stream = g_shown_stream;
  s.lost = g_lost;
  return s;
}

bool mpp_emu_frame_rate_keeps(int src, int dst, uint64_t n) { return frame_rate_keeps(src, dst, n); }

uint64_t mpp_emu_lost_beyond_design(const std::vector<uint32_t>& shown) {
  // A fresh counter for each call makes the result depend only on the sequence passed in.
  LossCounter loss;
  uint64_t lost = 0;
  for (uint32_t n : shown) lost += loss.shown(n);
  return lost;
}
