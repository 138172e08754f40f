// The receiver's on-screen text: its two regions, region 0 on group 0 (the decoded stream)
// and region 1 on group 1 (the standby picture), and the connecting-text thread. The texts
// are rendered into the regions by hi3520d_hal_text, so the text thread, the decoder feeder
// and the USB-Ethernet link may write texts at the same time.
#pragma once

#include <cstdint>

#include "hal/hi3520dv400/hi3520d_hal_text.h"

// Regions 0 and 1 with a blank text, the window put on the standby picture, and the
// connecting-text thread started: 0, or the thread-creation error.
int hal_osd_init();
// Ends the connecting-text thread and waits for it (the regions stay until the system goes).
void hal_osd_exit();

// Creates region `handle`, attaches it to channel 0 of group `group` at (80, 20) and gives
// it a blank bitmap: 0 or -1.
int HiInitRgn(int handle, int group);
// Moves region `handle` (on processing group `group`) to (x, y) and shows `text` in it at
// `point_size`: 0, or -1 (no text, no font, a text that does not render, a refusal).
int setRgnOsd(int handle, int group, const char* text, int point_size, int x, int y);
// Puts group 1 (the standby picture) on the window; 0.
int OsdVpssBindVoCh();

// Renders `text` with the font at `point_size` into *out: 0, or -1 (no font, no render).
int hal_osd_render(const char* text, int point_size, HalOsdBitmap* out);

// One pass of the connecting-text thread: while a text is wanted over the standby picture
// (osd_connecting and show_picture both 1) the three connecting texts, each drawn into
// region 1 and carried to the screen by the standby picture; true when it drew them.
bool hal_osd_step();
