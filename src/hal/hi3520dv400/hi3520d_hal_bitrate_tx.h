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

// Starts the bitrate thread: 0, or the thread-creation error.
int hal_bitrate_start();
// The encoder restart the thread runs (hal_venc_restart): handed in by the transmitter's
// media sequence, which owns it, before it starts the thread. With none, the rate is
// recorded and the encoder is left as it is.
void hal_bitrate_set_restart(HalVencRestartFn restart);

// The thread's start: quality mode and 8 Mbit/s recorded.
void hal_bitrate_reset();
// One pass: restarts the encoder through `restart` when the rate must change; gives the
// pause in milliseconds before the next pass.
uint32_t hal_bitrate_step(HalBitrateState* state, HalVencRestartFn restart);
// Ends the thread that hal_bitrate_start made and waits for it (teardown); nothing when none
// runs.
void hal_bitrate_stop();
