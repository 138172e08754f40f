// Thread start helper: every thread of the program gets a name (seen in ps and gdb).
#pragma once

#include <pthread.h>

// Starts fn(arg) in a new thread named `name` (at most 15 characters are kept).
// Detached threads are not joined; otherwise *tid can be joined. Returns the
// pthread_create result (0 on success).
int kv_thread_start(pthread_t* tid, const char* name, void* (*fn)(void*), void* arg, bool detached);
