// The run flags of the media sequences and the speaker, and the shutdown's latch: the
// entry's shutdown clears them, the media layer and the speaker set them and wait on them.
// Whatever must not start once the shutdown has begun asks here first.
#pragma once

#include <chrono>
#include <functional>

#include "common/device_state.h"

// Sets a run flag unless a shutdown has already been asked for; the shutdown's clearing of
// the flags and this check exclude each other, so a stop that arrives before a sequence
// starts is never lost. False: do not start.
bool run_flag_set(i32& run_flag);
// Clears a run flag and wakes the sequence that waits on it. Every stop other than the
// shutdown (which clears the flags itself) goes through this.
void run_flag_clear(i32& run_flag);
// Waits while the run flag is 1; a clear by run_flag_clear or the shutdown ends the wait
// at once. The flag is looked at every poll period as well (the sequences' 4 s).
void run_flag_wait(i32& run_flag, std::chrono::milliseconds poll = std::chrono::seconds(4));

// The shutdown's latch: clears the media and speaker run flags and marks the shutdown as
// begun. It waits for a start that run_unless_shutdown runs at that moment, so whatever
// the shutdown stops next was started before it, and nothing starts after it.
void shutdown_begin();
// The shutdown has stopped the network side: wakes the sequences that wait on their run
// flags, and a start-up that waits for it.
void shutdown_side_stopped();
bool shutdown_begun();
// The module's start values again, as in a process that just started: no shutdown latched,
// the network side not stopped.
void run_flags_reset();
// Waits up to `timeout` for the shutdown to begin (a pause of the start-up that a stop
// ends early); true when it has begun.
bool shutdown_wait_for(std::chrono::milliseconds timeout);
// Waits up to `timeout` for shutdown_side_stopped; true when it came.
bool shutdown_wait_side_stopped(std::chrono::milliseconds timeout);
// Runs start (a thread's creation, a daemon's command) unless the shutdown has begun; false
// when it did not run. A start must be short, since the shutdown waits for it, and must not
// itself call run_unless_shutdown.
bool run_unless_shutdown(const std::function<void()>& start);
