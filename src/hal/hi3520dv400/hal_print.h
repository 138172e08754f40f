// Plain diagnostics of the media routines: printed to standard output without colour,
// either with the "[routine]-line: " prefix or as they stand. They go through the log
// module's sink (one whole write per text; its hook sees them as LOG_SOURCE_HAL).
#pragma once

// "[func]-line: " followed by the formatted text.
void hal_prt(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The formatted text alone.
void hal_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define HAL_PRT(...) hal_prt(__func__, __LINE__, __VA_ARGS__)
