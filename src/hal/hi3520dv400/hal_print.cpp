#include "hal/hi3520dv400/hal_print.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex g_hook_lock;
HalPrintHook g_hook;

void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(const char* prefix_func, int line, const char* fmt, va_list ap) {
  char out[1024];
  int pos = 0;
  if (prefix_func) pos = std::snprintf(out, sizeof out, "[%s]-%d: ", prefix_func, line);
  if (pos < 0) pos = 0;
  if (static_cast<size_t>(pos) >= sizeof out) pos = sizeof out - 1;
  int n = std::vsnprintf(out + pos, sizeof out - static_cast<size_t>(pos), fmt, ap);
  if (n < 0) n = 0;
  size_t total = static_cast<size_t>(pos) + static_cast<size_t>(n);
  if (total >= sizeof out) total = sizeof out - 1;
  // The standard-output stream may hold text of printf users; keep the order.
  std::fflush(stdout);
  write_all(out, total);
  std::lock_guard<std::mutex> guard(g_hook_lock);
  if (g_hook) g_hook(std::string(out, total));
}
}  // namespace

void hal_prt(const char* func, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(func, line, fmt, ap);
  va_end(ap);
}

void hal_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(nullptr, 0, fmt, ap);
  va_end(ap);
}

void hal_print_set_hook(HalPrintHook hook) {
  std::lock_guard<std::mutex> guard(g_hook_lock);
  g_hook = std::move(hook);
}
