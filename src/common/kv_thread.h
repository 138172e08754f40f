// The program's threads: the start helper that names them (seen in ps and gdb), and the one
// loop record every long-lived thread runs in.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Starts fn(arg) in a new thread named `name` (at most 15 characters are kept).
// Detached threads are not joined; otherwise *tid can be joined. Returns the
// pthread_create result (0 on success).
int kv_thread_start(pthread_t* tid, const char* name, void* (*fn)(void*), void* arg, bool detached);

// One long-lived thread and its stop. The body runs until stopped() says so; its pauses
// end at once when a stop comes. The pauses are the board's (port_pause_on), so the
// emulated board's clock can let them pass. One record per thread, usually a global of the
// module that owns the thread.
class KvLoop {
 public:
  KvLoop() = default;
  KvLoop(const KvLoop&) = delete;
  KvLoop& operator=(const KvLoop&) = delete;

  // Starts fn(arg) as a joinable thread named `name`. A thread that runs is left as it is
  // (0); one whose body has already returned is joined first and started again. 0 when
  // the thread runs, otherwise the pthread_create result (nothing runs then).
  int start(const char* name, void* (*fn)(void*), void* arg = nullptr);
  // Asks the thread to end and waits for it; nothing when none was started. Called from
  // the thread itself, it only asks.
  void stop();
  // Asks the thread to end without waiting: its current pause ends at once and stopped()
  // holds. A later stop() or start() waits for it.
  void ask_stop();
  // True once a stop was asked since the last start.
  bool stopped() const;
  // True from a start until the stop that waited for the thread (also while a body that
  // has returned is not yet joined).
  bool running() const { return running_.load(std::memory_order_acquire); }
  // True once the body has returned (until the next start).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits up to ms (us) on the board's clock, or until a stop is asked: true when a stop
  // came (at once when one had already come).
  bool pause(uint32_t ms) { return pause_us(uint64_t{ms} * 1000u); }
  bool pause_us(uint64_t us);
  // The same wait in real time, which the emulated board never lets pass: the pacing of a
  // loop that follows a source in real time (a program's output, a peer's keep-alives),
  // as port_usleep paces a data path.
  bool pace(uint32_t ms);

 private:
  static void* body(void* self);
  void join_locked();

  std::mutex life_;  // start and stop, the handle
  pthread_t thread_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  void* (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  mutable std::mutex lock_;  // the stop flag and the pauses
  std::condition_variable cv_;
  bool stop_ = false;
};
