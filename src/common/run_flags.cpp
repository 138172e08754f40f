#include "common/run_flags.h"

#include <condition_variable>
#include <mutex>

namespace {
std::mutex g_shutdown_lock;
bool g_shutdown_latched = false;  // under g_shutdown_lock
bool g_side_stopped = false;      // under g_shutdown_lock
// Told whenever a run flag is cleared (under g_shutdown_lock).
std::condition_variable g_run_flag_cleared;
// Told when the shutdown begins and when it has stopped the network side.
std::condition_variable g_shutdown_moved;
// Held while a start runs and while the shutdown latches: the two exclude each other. Apart
// from g_shutdown_lock, so that a start may itself set a run flag.
std::mutex g_start_lock;
}  // namespace

bool run_flag_set(i32& run_flag) {
  std::lock_guard<std::mutex> guard(g_shutdown_lock);
  if (g_shutdown_latched) return false;
  run_flag = 1;
  return true;
}

void run_flag_clear(i32& run_flag) {
  {
    std::lock_guard<std::mutex> guard(g_shutdown_lock);
    run_flag = 0;
  }
  g_run_flag_cleared.notify_all();
}

void run_flag_wait(i32& run_flag, std::chrono::milliseconds poll) {
  std::unique_lock<std::mutex> lock(g_shutdown_lock);
  // A clear through run_flag_clear or the shutdown ends the wait at once; the flag is also
  // looked at every poll period, so a writer that clears it directly is still seen.
  while (run_flag == 1) g_run_flag_cleared.wait_for(lock, poll);
}

void shutdown_begin() {
  {
    std::lock_guard<std::mutex> start_guard(g_start_lock);
    std::lock_guard<std::mutex> guard(g_shutdown_lock);
    g_shutdown_latched = true;
    g_device.tx_hal_running = 0;
    g_device.rx_hal_running = 0;
    g_device.speaker_running = 0;
  }
  g_shutdown_moved.notify_all();
}

void shutdown_side_stopped() {
  {
    std::lock_guard<std::mutex> guard(g_shutdown_lock);
    g_side_stopped = true;
  }
  g_run_flag_cleared.notify_all();
  g_shutdown_moved.notify_all();
}

void run_flags_reset() {
  std::lock_guard<std::mutex> start_guard(g_start_lock);
  std::lock_guard<std::mutex> guard(g_shutdown_lock);
  g_shutdown_latched = false;
  g_side_stopped = false;
}

bool shutdown_begun() {
  std::lock_guard<std::mutex> guard(g_shutdown_lock);
  return g_shutdown_latched;
}

bool shutdown_wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_shutdown_lock);
  return g_shutdown_moved.wait_for(lock, timeout, [] { return g_shutdown_latched; });
}

bool shutdown_wait_side_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_shutdown_lock);
  return g_shutdown_moved.wait_for(lock, timeout, [] { return g_side_stopped; });
}

bool run_unless_shutdown(const std::function<void()>& start) {
  std::lock_guard<std::mutex> start_guard(g_start_lock);
  if (shutdown_begun()) return false;
  start();
  return true;
}
