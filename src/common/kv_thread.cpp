#include "common/kv_thread.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/prctl.h>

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
}  // namespace

int kv_thread_start(pthread_t* tid, const char* name, void* (*fn)(void*), void* arg, bool detached) {
  auto* s = new (std::nothrow) Start{fn, arg, {}};
  if (!s) return ENOMEM;
  std::strncpy(s->name, name ? name : "kv210", sizeof s->name - 1);
  pthread_t local;
  pthread_t* t = tid ? tid : &local;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int ret = pthread_create(t, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (ret != 0) delete s;
  return ret;
}
