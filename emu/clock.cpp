// The board's wall clock: the PC's real time, or a moment a test set. The program's pauses:
// their real time, or none while a test skips them.
#include "emu/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "port/port.h"

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_us{0};
std::atomic<uint64_t> g_reads{0};
std::atomic<bool> g_skip_pauses{false};
std::atomic<uint64_t> g_paused_ms{0};

// True when the pause is skipped (and counted).
bool skipped(uint32_t ms) {
  if (!g_skip_pauses.load(std::memory_order_acquire)) return false;
  g_paused_ms.fetch_add(ms, std::memory_order_relaxed);
  return true;
}

int64_t real_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void emu_wall_clock_set(int64_t us) {
  g_fixed_us.store(us, std::memory_order_relaxed);
  g_fixed.store(true, std::memory_order_release);
}

void emu_wall_clock_release() { g_fixed.store(false, std::memory_order_release); }

uint64_t emu_wall_clock_reads() { return g_reads.load(std::memory_order_relaxed); }

void emu_wall_clock_reset_reads() { g_reads.store(0, std::memory_order_relaxed); }

int64_t port_wall_now_us() {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  if (g_fixed.load(std::memory_order_acquire)) return g_fixed_us.load(std::memory_order_relaxed);
  return real_now_us();
}

int64_t port_wall_time() {
  int64_t us = port_wall_now_us();
  // Whole seconds, rounded down also before 1970.
  return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

void emu_pauses_skip(bool skip) { g_skip_pauses.store(skip, std::memory_order_release); }

uint64_t emu_paused_ms() { return g_paused_ms.load(std::memory_order_relaxed); }

void emu_paused_ms_reset() { g_paused_ms.store(0, std::memory_order_relaxed); }

void port_pause_ms(uint32_t ms) {
  if (skipped(ms)) return;
  port_usleep(ms * 1000u);
}

bool port_pause_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, bool (*done)()) {
  if (skipped(ms)) return done();
  return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
}
