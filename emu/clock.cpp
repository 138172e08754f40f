// The board's wall clock: the PC's real time, or a moment a test set.
#include "emu/clock.h"

#include <atomic>
#include <ctime>

#include "port/port.h"

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_us{0};
std::atomic<uint64_t> g_reads{0};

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
