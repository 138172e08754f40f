#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "port/port.h"

namespace {
std::mutex g_hook_lock;
LogHook g_hook;

const char* level_color(LogLevel level) {
  switch (level) {
    case LOG_LEVEL_ERR: return LOG_COLOR_ERR;
    case LOG_LEVEL_INFO: return LOG_COLOR_INFO;
    case LOG_LEVEL_NOTICE: return LOG_COLOR_NOTICE;
    default: return LOG_COLOR_REMARK;
  }
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

void log_line(LogLevel level, const char* file, int line, const char* fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::strlen(msg);
  // Messages are lines: the ones that do not end in a line end get one.
  while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';

  const char* name = base_name(file);
  char out[2200];
  int m = std::snprintf(out, sizeof out, "\033[%sm[%16s:%4d]\033[0m %s\n\r", level_color(level),
                        name, line, msg);
  if (m > 0) {
    size_t total = static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1;
    const char* p = out;
    while (total > 0) {
      ssize_t w = ::write(STDOUT_FILENO, p, total);
      if (w <= 0) break;
      p += w;
      total -= static_cast<size_t>(w);
    }
  }
  std::lock_guard<std::mutex> guard(g_hook_lock);
  if (g_hook) g_hook(level, name, line, std::string(msg, len));
}

void log_set_hook(LogHook hook) {
  std::lock_guard<std::mutex> guard(g_hook_lock);
  g_hook = std::move(hook);
}

bool log_rate_ok(std::atomic<uint32_t>& last_ms, uint32_t interval_ms) {
  uint32_t now = port_now_ms();
  uint32_t last = last_ms.load(std::memory_order_relaxed);
  if (last != 0 && static_cast<uint32_t>(now - last) < interval_ms) return false;
  last_ms.store(now == 0 ? 1 : now, std::memory_order_relaxed);
  return true;
}
