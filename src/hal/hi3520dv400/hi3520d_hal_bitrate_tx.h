// The transmitter's bitrate thread: the encoder's rate follows the mode and the level a
// receiver reports.
#pragma once

#include <cstdint>

#include "common/device_state.h"

// What the thread keeps from pass to pass.
struct HalBitrateState {
  bool applied = false;     // a level was applied since the thread started
  int32_t applied_req = 0;  // the receiver whose level was applied last
};

using HalVencRestartFn = int (*)(HalVideoInfo* info, int mbps);

// The thread's start: quality mode and 8 Mbit/s recorded.
void hal_bitrate_reset();
// One pass: restarts the encoder through `restart` when the rate must change; gives the
// pause in milliseconds before the next pass.
uint32_t hal_bitrate_step(HalBitrateState* state, HalVencRestartFn restart);
// Ends the thread that hal_bitrate_start made (teardown and tests); nothing when none runs.
void hal_bitrate_stop();
