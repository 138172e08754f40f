// The program's one output sink. Every text it prints comes through here: the log lines of
// the LOG_* macros ("\e[<colour>m[<file>:<line>]\e[0m <message>\n\r" on standard output),
// the plain prints (rtsp_plain, hal_printf and HAL_PRT on standard output) and the
// diagnostics on standard error. The sink writes each text whole with one write(2), shows it
// to the one capture hook, and writes nothing while it is silent.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#define LOG_COLOR_ERR "1;31"
#define LOG_COLOR_INFO "1;36"
#define LOG_COLOR_NOTICE "1;35"
#define LOG_COLOR_REMARK "1;34"

enum LogLevel { LOG_LEVEL_ERR, LOG_LEVEL_INFO, LOG_LEVEL_NOTICE, LOG_LEVEL_REMARK };

// Where a text goes.
enum LogStream { LOG_STREAM_OUT, LOG_STREAM_ERR };

// Which door a text came through.
enum LogSource {
  LOG_SOURCE_LINE,   // a log line (LOG_ERR, LOG_INFO, LOG_NOTICE, LOG_REMARK, log_line)
  LOG_SOURCE_PLAIN,  // a plain text of the program (rtsp_plain, the standard-error diagnostics)
  LOG_SOURCE_HAL,    // a plain diagnostic of the media routines (hal_printf, HAL_PRT)
};

// One text as the hook sees it. The views are valid during the call only.
struct LogText {
  LogSource source;
  LogStream stream;
  LogLevel level;           // the log line's level; LOG_LEVEL_INFO for the other doors
  const char* file;         // the log line's source file (base name); "" for the other doors
  int line;                 // the log line's source line; 0 for the other doors
  std::string_view message; // a log line's message without prefix and line end; else the text
  std::string_view text;    // the bytes written (while silent: that would have been written)
};

// The capture hook sees every text after it was written, also while the sink is silent.
// One hook at a time; an empty function removes it. When log_set_hook returns, the old hook
// is no longer running and is not called again. The hook must not print.
using LogHook = std::function<void(const LogText& text)>;
void log_set_hook(LogHook hook);

// Silent: nothing reaches standard output or standard error; the hook still sees every text
// (the fuzzers run silent, so their output holds only libFuzzer's own reports).
void log_set_silent(bool silent);
bool log_silent();

// The sink: writes the text whole to the stream (one write(2); a short write, which only a
// signal or a full pipe causes, goes on with the rest) and shows it to the hook.
void log_write(LogStream stream, LogSource source, const char* text, size_t len);
// Formats a text of any length (prefix, when given, goes first) and hands it to the sink.
// Returns the text's length, -1 when the format fails, 0 when nobody would see the text
// (silent without a hook: it is not even formatted).
int log_vprint(LogStream stream, LogSource source, const char* prefix, const char* fmt, va_list ap);
void log_print(LogStream stream, LogSource source, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A diagnostic on standard error, as it stands; returns what log_vprint does. Its form is
// that of printf, so a library's error callback can be pointed at it.
int log_stderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A log line: the message gets the coloured "[file:line]" prefix and the "\n\r" line end
// (line ends at the end of the message are dropped first).
void log_line(LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// True when at least interval_ms passed since the last true answer for this call site.
bool log_rate_ok(std::atomic<uint32_t>& last_ms, uint32_t interval_ms);
// Makes every rate-limited line and every LogGate's condition due again, as in a process
// that just started.
void log_rate_reset();

// A line that a poll would print on every pass while a condition lasts: printed when the
// condition starts or changes (its key), then at most once per interval while it stays.
// clear() ends the condition, so its next start prints at once.
class LogGate {
 public:
  // True when the line is to be printed now (now_ms: the monotonic milliseconds).
  bool due_at(int64_t key, uint32_t now_ms, uint32_t interval_ms);
  bool due(int64_t key, uint32_t interval_ms);
  void clear() { active_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
  std::atomic<int64_t> key_{0};
  std::atomic<uint32_t> last_ms_{0};
};
// How often a lasting condition's line is repeated.
constexpr uint32_t LOG_REPEAT_MS = 60000;

#define LOG_ERR(...) log_line(LOG_LEVEL_ERR, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) log_line(LOG_LEVEL_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_NOTICE(...) log_line(LOG_LEVEL_NOTICE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_REMARK(...) log_line(LOG_LEVEL_REMARK, __FILE__, __LINE__, __VA_ARGS__)

// An error that can repeat on every poll (a chip that is not fitted): same text, at most
// once per interval.
#define LOG_ERR_RATE(interval_ms, ...)                                         \
  do {                                                                         \
    static std::atomic<uint32_t> kv_log_last_{0};                              \
    if (log_rate_ok(kv_log_last_, (interval_ms))) LOG_ERR(__VA_ARGS__);        \
  } while (0)
