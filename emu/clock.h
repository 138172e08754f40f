// Control side of the emulated board's clocks: the wall clock (port_wall_time,
// port_wall_now_us), which tests set to a known moment and whose reads they count, and the
// program's pauses (port_pause_ms, port_pause_on), which tests let pass at once.
// Nothing under src/ includes this.
#pragma once

#include <cstdint>
#include <vector>

// From now on the wall clock stands at this moment (microseconds since 1970) until it is
// set again or released.
void emu_wall_clock_set(int64_t us);
// The wall clock is the PC's real one again (as it is at start).
void emu_wall_clock_release();
// How many times the program read the wall clock since the start or the last reset.
uint64_t emu_wall_clock_reads();
void emu_wall_clock_reset_reads();

// From now on (skip true) every pause of the program passes at once, as if its time had
// passed: port_pause_ms and port_pause_us return, port_pause_on and port_pause_on_us return
// whether their event is already there,
// and the time each was to take is added to a count. With skip false (as at start) each
// pause takes its real time and counts nothing.
void emu_pauses_skip(bool skip);
// Milliseconds (microseconds) of the pauses skipped since the start or the last reset.
uint64_t emu_paused_ms();
uint64_t emu_paused_us();
void emu_paused_ms_reset();
// The pauses skipped since the start or the last reset, each in microseconds, oldest first
// (the latest 4096 are kept).
std::vector<uint64_t> emu_pauses_taken();
