// Heartbeat to the outside watchdog daemon through the named pipe /tmp/daemon_fifo.
#pragma once

#include <cstdint>
#include <sys/types.h>

constexpr const char* DAEMON_FIFO_PATH = "/tmp/daemon_fifo";
constexpr const char* DAEMON_ALIVE_TEXT = "being alives";

int daemon_monitor_start();
void* daemon_monitor_thread(void* arg);
long daemon_monitor_gettid();

// One heartbeat: writes "being alives<counter>" to fd and advances the counter
// (0, 1, ..., 128, then 0 again). 0, or -1 when the write failed.
int daemon_monitor_step(int fd, uint8_t* counter);
