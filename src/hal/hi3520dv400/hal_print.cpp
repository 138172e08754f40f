/*
 * Passes printf-style arguments to log_vprint as a va_list; hal_prt first builds its prefix in a
 * 192-byte buffer, where snprintf cuts a longer one short.
 */
#include "hal/hi3520dv400/hal_print.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"

void hal_prt(const char* func, int line, const char* fmt, ...) {
  char prefix[192];
  std::snprintf(prefix, sizeof prefix, "[%s]-%d: ", func, line);
  va_list ap;
  va_start(ap, fmt);
  log_vprint(LOG_STREAM_OUT, LOG_SOURCE_HAL, prefix, fmt, ap);
  va_end(ap);
}

void hal_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprint(LOG_STREAM_OUT, LOG_SOURCE_HAL, nullptr, fmt, ap);
  va_end(ap);
}
