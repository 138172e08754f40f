// Log lines on standard output: "\e[<colour>m[<file>:<line>]\e[0m <message>\n\r",
// one whole line per write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#define LOG_COLOR_ERR "1;31"
#define LOG_COLOR_INFO "1;36"
#define LOG_COLOR_NOTICE "1;35"
#define LOG_COLOR_REMARK "1;34"

enum LogLevel { LOG_LEVEL_ERR, LOG_LEVEL_INFO, LOG_LEVEL_NOTICE, LOG_LEVEL_REMARK };

void log_line(LogLevel level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Tests capture what is logged: the hook sees every message (without the prefix and the
// line end) after it was written. Pass an empty function to remove it.
using LogHook = std::function<void(LogLevel level, const char* file, int line, const std::string& msg)>;
void log_set_hook(LogHook hook);

// True when at least interval_ms passed since the last true answer for this call site.
bool log_rate_ok(std::atomic<uint32_t>& last_ms, uint32_t interval_ms);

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
