// The receiver's on-screen text: overlay regions on the processing groups.
#pragma once

// Moves region `handle` (on processing group `group`) to (x, y) and shows `text` in it at
// `point_size`: 0, or -1.
int setRgnOsd(int handle, int group, const char* text, int point_size, int x, int y);
