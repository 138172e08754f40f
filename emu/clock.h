// Control side of the emulated board's wall clock (port_wall_time, port_wall_now_us):
// tests set it to a known moment and count how often the program reads it.
// Nothing under src/ includes this.
#pragma once

#include <cstdint>

// From now on the wall clock stands at this moment (microseconds since 1970) until it is
// set again or released.
void emu_wall_clock_set(int64_t us);
// The wall clock is the PC's real one again (as it is at start).
void emu_wall_clock_release();
// How many times the program read the wall clock since the start or the last reset.
uint64_t emu_wall_clock_reads();
void emu_wall_clock_reset_reads();
