#include "hal/hi3520dv400/hi3520d_hal_osd.h"

int setRgnOsd(int handle, int group, const char* text, int point_size, int x, int y) {
  // Not built yet: the receiver's picture path has no regions to draw into.
  (void)handle;
  (void)group;
  (void)text;
  (void)point_size;
  (void)x;
  (void)y;
  return 0;
}
