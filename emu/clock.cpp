// The board's wall clock: the PC's real time, or a moment a test set. The program's pauses:
// their real time, or none while a test skips them.
#include "emu/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "port/port.h"

namespace {
// Supplies wall-clock time and pauses, each switchable at run time between real behaviour and a
// test's. Time readings come from the system clock or from one fixed moment, and are counted
// either way. Pauses really wait, or return at once while their requested lengths are added to a
// total and a bounded list that can be read back.
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_us{0};
std::atomic<uint64_t> g_reads{0};
std::atomic<bool> g_skip_pauses{false};
std::atomic<uint64_t> g_paused_us{0};
constexpr size_t kTakenKept = 4096;
std::mutex g_taken_lock;
std::deque<uint64_t> g_taken;  // under g_taken_lock

// True when the pause is skipped (and counted).
bool skipped_us(uint64_t us) {
  if (!g_skip_pauses.load(std::memory_order_acquire)) return false;
  g_paused_us.fetch_add(us, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(g_taken_lock);
  // At 4096 entries the oldest is dropped, so the list can add up to less than the running total.
  if (g_taken.size() == kTakenKept) g_taken.pop_front();
  g_taken.push_back(us);
  return true;
}

int64_t real_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void emu_wall_clock_set(int64_t us) {
  // The moment is stored before the flag's release store, so a reader that sees the flag set also
  // sees this moment.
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

uint64_t emu_paused_ms() { return g_paused_us.load(std::memory_order_relaxed) / 1000u; }

uint64_t emu_paused_us() { return g_paused_us.load(std::memory_order_relaxed); }

void emu_paused_ms_reset() {
  g_paused_us.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(g_taken_lock);
  g_taken.clear();
}

std::vector<uint64_t> emu_pauses_taken() {
  std::lock_guard<std::mutex> g(g_taken_lock);
  return {g_taken.begin(), g_taken.end()};
}

// Widened before multiplying, since 5000000 ms is 5000000000 us, beyond 32 bits.
void port_pause_ms(uint32_t ms) { port_pause_us(uint64_t{ms} * 1000u); }

void port_pause_us(uint64_t us) {
  if (skipped_us(us)) return;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

bool port_pause_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, bool (*done)()) {
  // When skipped, the condition is tested once with the lock still held, and the full limit is
  // counted even if it already holds.
  if (skipped_us(uint64_t{ms} * 1000u)) return done();
  return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
}

bool port_pause_on_us(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
                      bool (*done)(const void* ctx), const void* ctx) {
  if (skipped_us(us)) return done(ctx);
  return cv.wait_for(lock, std::chrono::microseconds(us), [done, ctx] { return done(ctx); });
}
