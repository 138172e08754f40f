// Plain diagnostics of the media routines: printed to standard output without colour,
// one whole write per line, either with the "[routine]-line: " prefix or as they stand.
#pragma once

#include <functional>
#include <string>

// "[func]-line: " followed by the formatted text.
void hal_prt(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The formatted text alone.
void hal_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define HAL_PRT(...) hal_prt(__func__, __LINE__, __VA_ARGS__)

// Tests see every printed text (as printed, prefix included) through a hook; an empty
// function removes it.
using HalPrintHook = std::function<void(const std::string& text)>;
void hal_print_set_hook(HalPrintHook hook);
