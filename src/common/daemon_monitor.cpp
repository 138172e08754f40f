/*
 * Sends a numbered heartbeat into a named pipe from a detached thread, which makes the pipe when
 * its path does not exist. The thread ends when a write fails or g_device.daemon_monitor_running
 * is cleared, and cannot be joined.
 */
#include "common/daemon_monitor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "port/port.h"

long daemon_monitor_gettid() { return static_cast<long>(syscall(SYS_gettid)); }

int daemon_monitor_step(int fd, uint8_t* counter) {
  char msg[32];
  int n = std::snprintf(msg, sizeof msg, "%s%d", DAEMON_ALIVE_TEXT, *counter);
  // A short write counts as a failure too.
  if (fd < 0 || ::write(fd, msg, static_cast<size_t>(n)) != n) {
    LOG_ERR("write data failed,%s\n", std::strerror(fd < 0 ? EBADF : errno));
    return -1;
  }
  *counter = static_cast<uint8_t>(*counter >= 128 ? 0 : *counter + 1);
  return 0;
}

void* daemon_monitor_thread(void*) {
  LOG_INFO("This thread id : %ld\n", daemon_monitor_gettid());
  // Without this, a write after the reader closed its end would kill the whole process; now it
  // fails with EPIPE and ends the loop.
  signal(SIGPIPE, SIG_IGN);
  g_device.daemon_monitor_running = 1;
  std::string path = port_path(DAEMON_FIFO_PATH);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    mkfifo(path.c_str(), 0777);
  } else {
    LOG_INFO("the daemon fifo has created\n");
  }
  // Waits here until the watchdog daemon opens its reading end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  uint8_t counter = 0;
  while (g_device.daemon_monitor_running) {
    // A failed open ends here: the step logs EBADF for fd -1.
    if (daemon_monitor_step(fd, &counter) != 0) break;
    port_sleep(2);
  }
  if (fd >= 0) ::close(fd);
  return nullptr;
}

int daemon_monitor_start() {
  int ret = kv_thread_start(nullptr, "daemon_monitor", daemon_monitor_thread, nullptr, true);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}
