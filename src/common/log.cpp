#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "port/port.h"

namespace {
std::mutex g_hook_lock;
LogHook g_hook;
// Read without the lock on every text, so that an unhooked sink never takes it.
std::atomic<bool> g_hooked{false};
std::atomic<bool> g_silent{false};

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

// Nobody would see the text: silent and no hook. Callers skip even the formatting.
bool unseen() { return g_silent.load(std::memory_order_relaxed) && !g_hooked.load(std::memory_order_acquire); }

void write_whole(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed or broken stream: the text is lost, the program goes on
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(const LogText& t) {
  if (!g_silent.load(std::memory_order_relaxed)) {
    write_whole(t.stream == LOG_STREAM_ERR ? STDERR_FILENO : STDOUT_FILENO, t.text.data(), t.text.size());
  }
  if (!g_hooked.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(g_hook_lock);
  if (g_hook) g_hook(t);
}

void emit_plain(LogStream stream, LogSource source, const char* text, size_t len) {
  std::string_view v(text, len);
  emit(LogText{source, stream, LOG_LEVEL_INFO, "", 0, v, v});
}
}  // namespace

void log_set_hook(LogHook hook) {
  std::lock_guard<std::mutex> guard(g_hook_lock);
  g_hook = std::move(hook);
  g_hooked.store(static_cast<bool>(g_hook), std::memory_order_release);
}

void log_set_silent(bool silent) { g_silent.store(silent, std::memory_order_relaxed); }

bool log_silent() { return g_silent.load(std::memory_order_relaxed); }

void log_write(LogStream stream, LogSource source, const char* text, size_t len) {
  if (!text || unseen()) return;
  emit_plain(stream, source, text, len);
}

int log_vprint(LogStream stream, LogSource source, const char* prefix, const char* fmt, va_list ap) {
  if (!fmt || unseen()) return 0;
  const size_t pre = prefix ? std::strlen(prefix) : 0;
  // Most texts fit the buffer on the stack; a longer one (a request dump) is formatted
  // again into one of its size, so that it, too, goes out whole.
  char small[1024];
  if (pre < sizeof small) {
    va_list copy;
    va_copy(copy, ap);
    if (pre) std::memcpy(small, prefix, pre);
    int n = std::vsnprintf(small + pre, sizeof small - pre, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    if (pre + static_cast<size_t>(n) < sizeof small) {
      emit_plain(stream, source, small, pre + static_cast<size_t>(n));
      return static_cast<int>(pre) + n;
    }
  }
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return -1;
  std::string big(pre + static_cast<size_t>(n) + 1, '\0');
  if (pre) std::memcpy(big.data(), prefix, pre);
  std::vsnprintf(big.data() + pre, static_cast<size_t>(n) + 1, fmt, ap);
  emit_plain(stream, source, big.data(), pre + static_cast<size_t>(n));
  return static_cast<int>(pre) + n;
}

void log_print(LogStream stream, LogSource source, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprint(stream, source, nullptr, fmt, ap);
  va_end(ap);
}

int log_stderr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log_vprint(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, nullptr, fmt, ap);
  va_end(ap);
  return n;
}

void log_line(LogLevel level, const char* file, int line, const char* fmt, ...) {
  if (unseen()) return;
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
  if (m < 0) return;
  size_t total = static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1;
  emit(LogText{LOG_SOURCE_LINE, LOG_STREAM_OUT, level, name, line, std::string_view(msg, len),
               std::string_view(out, total)});
}

namespace {
// Set by log_rate_reset(): a line last printed before it is due again.
std::atomic<bool> g_rate_reset_done{false};
std::atomic<uint32_t> g_rate_reset_ms{0};
}  // namespace

void log_rate_reset() {
  g_rate_reset_ms.store(port_now_ms(), std::memory_order_relaxed);
  g_rate_reset_done.store(true, std::memory_order_relaxed);
}

namespace {
// Whether a line last printed at last_ms was printed before log_rate_reset().
bool printed_before_reset(uint32_t last_ms) {
  return g_rate_reset_done.load(std::memory_order_relaxed) &&
         static_cast<int32_t>(last_ms - g_rate_reset_ms.load(std::memory_order_relaxed)) < 0;
}
}  // namespace

bool log_rate_ok(std::atomic<uint32_t>& last_ms, uint32_t interval_ms) {
  uint32_t now = port_now_ms();
  uint32_t last = last_ms.load(std::memory_order_relaxed);
  if (last != 0 && !printed_before_reset(last) && static_cast<uint32_t>(now - last) < interval_ms) return false;
  last_ms.store(now == 0 ? 1 : now, std::memory_order_relaxed);
  return true;
}

bool LogGate::due_at(int64_t key, uint32_t now_ms, uint32_t interval_ms) {
  const bool same = active_.load(std::memory_order_relaxed) && key_.load(std::memory_order_relaxed) == key;
  if (same && static_cast<uint32_t>(now_ms - last_ms_.load(std::memory_order_relaxed)) < interval_ms) return false;
  key_.store(key, std::memory_order_relaxed);
  last_ms_.store(now_ms, std::memory_order_relaxed);
  active_.store(true, std::memory_order_relaxed);
  return true;
}

bool LogGate::due(int64_t key, uint32_t interval_ms) {
  // A condition whose line came before log_rate_reset() starts again.
  if (printed_before_reset(last_ms_.load(std::memory_order_relaxed))) clear();
  return due_at(key, port_now_ms(), interval_ms);
}
