/*
 * Starts named threads and runs restartable loops on top of them. A loop's start() hands the
 * thread to body(), which marks the record finished when the function returns; the handle stays
 * held until stop() or the next start() joins it. life_ serialises starting and joining, while
 * lock_ guards only the stop flag and its waits, so a stop can be asked while another thread is
 * joining.
 */
#include "common/kv_thread.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/prctl.h>

#include "port/port.h"

namespace {
struct Start {
  void* (*fn)(void*);
  void* arg;
  char name[16];
};

void* trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  prctl(PR_SET_NAME, s.name, 0, 0, 0);
  return s.fn(s.arg);
}

bool loop_stop_asked(const void* stop) { return *static_cast<const bool*>(stop); }

// The loop whose body this thread runs (none for other threads).
thread_local const KvLoop* t_current_loop = nullptr;
}  // namespace

int kv_thread_start(pthread_t* tid, const char* name, void* (*fn)(void*), void* arg, bool detached) {
  auto* s = new (std::nothrow) Start{fn, arg, {}};
  if (!s) return ENOMEM;
  // The record is zeroed and one byte less is copied, so a long name is cut and still terminated.
  std::strncpy(s->name, name ? name : "kv210", sizeof s->name - 1);
  pthread_t local;
  pthread_t* t = tid ? tid : &local;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread deletes the record, perhaps before pthread_create returns, so the name used
  // below must be a copy taken first.
  char name_copy[sizeof s->name];
  std::memcpy(name_copy, s->name, sizeof name_copy);
  int ret = pthread_create(t, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    delete s;
    return ret;
  }
  // Named from here too, so that the name stands once the start returns (the thread's own
  // naming may come later). A detached thread may have ended already: nothing to name then.
  if (!detached) pthread_setname_np(*t, name_copy);
  return 0;
}

void* KvLoop::body(void* self) {
  auto* loop = static_cast<KvLoop*>(self);
  t_current_loop = loop;
  void* result = loop->fn_(loop->arg_);
  loop->finished_.store(true, std::memory_order_release);
  return result;
}

void KvLoop::join_locked() {
  if (!running_.load(std::memory_order_acquire)) return;
  pthread_join(thread_, nullptr);
  running_.store(false, std::memory_order_release);
}

int KvLoop::start(const char* name, void* (*fn)(void*), void* arg) {
  std::lock_guard<std::mutex> life(life_);
  if (running_.load(std::memory_order_acquire)) {
    if (!finished_.load(std::memory_order_acquire)) return 0;
    // The body has returned but its thread still holds a handle, which must be joined before
    // thread_ is overwritten.
    join_locked();
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = false;
  }
  fn_ = fn;
  arg_ = arg;
  // Cleared before the thread exists: done afterwards, it could wipe out the mark of a body that
  // returned at once.
  finished_.store(false, std::memory_order_release);
  int ret = kv_thread_start(&thread_, name, body, this, false);
  if (ret == 0) running_.store(true, std::memory_order_release);
  return ret;
}

void KvLoop::ask_stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  cv_.notify_all();
}

void KvLoop::stop() {
  ask_stop();
  // A thread cannot join itself, and taking life_ here would deadlock with another thread that
  // holds it while joining this one.
  if (t_current_loop == this) return;
  std::lock_guard<std::mutex> life(life_);
  join_locked();
}

bool KvLoop::stopped() const {
  std::lock_guard<std::mutex> g(lock_);
  return stop_;
}

bool KvLoop::pause_us(uint64_t us) {
  std::unique_lock<std::mutex> g(lock_);
  return port_pause_on_us(cv_, g, us, loop_stop_asked, &stop_);
}

bool KvLoop::pace(uint32_t ms) {
  std::unique_lock<std::mutex> g(lock_);
  // The predicate covers a stop asked before the wait and ignores spurious wakeups; a timeout
  // gives false.
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_; });
}
