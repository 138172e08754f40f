// Texts rendered with SDL_ttf from /plor/simkai.ttf into the 32-bit bitmaps of overlay
// regions on the processing groups, which the platform blends into every picture that
// passes. Every use of SDL_ttf is under one text lock: it keeps process-wide state.
#pragma once

#include <cstdint>
#include <vector>

constexpr const char* HAL_OSD_FONT = "/plor/simkai.ttf";

// A text as the regions get it: 32-bit ARGB pixels, width x height, row after row.
struct HalOsdBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

// Creates region `handle`, attaches it to channel 0 of group `group` at (80, 20) and gives
// it a blank bitmap: 0 or -1 (HiInitRgn).
int hal_text_region_init(int handle, int group);
// Moves region `handle` (on processing group `group`) to (x, y) and shows `text` in it at
// `point_size`: 0, or -1 (no text, no font, a text that does not render, a refusal)
// (setRgnOsd).
int hal_text_show(int handle, int group, const char* text, int point_size, int x, int y);
// Renders `text` with the font at `point_size` into *out: 0, or -1 (no font, no render).
int hal_text_render(const char* text, int point_size, HalOsdBitmap* out);
