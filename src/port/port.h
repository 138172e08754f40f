// The program's one door to the board. On the unit these calls are the system calls and the
// board's own programs; on a PC the emulated board stands behind them. Everything the program
// touches outside its own memory (files of the unit, shell commands, device nodes, sockets,
// interface facts, the clock, the process end) goes through here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// ---- files ----
// The host path that stands for an absolute path of the unit ("/plor/sys_cfg.ini").
// A relative path names a file in the working directory, which is the unit's /plor.
std::string port_path(const char* unit_path);
// Writes bytes into a file of the unit that the caller opened on a port_path name, as
// write(2) does: the count written, or -1 with errno (ENOSPC when the unit's storage is full).
// Every file of ours that the program writes goes through here.
ssize_t port_file_write(int fd, const void* buf, size_t len);

// ---- shell ----
// Runs a command line as the unit's shell would. Returns a wait status as system() does
// (exit code in bits 8..15), -1 when the command could not be run at all.
int port_system(const char* cmd);
// Runs a command line and gives its output (mode "r") as a stream; close it with port_pclose.
FILE* port_popen(const char* cmd, const char* mode);
int port_pclose(FILE* stream);

// ---- device nodes (/dev/...) ----
int port_dev_open(const char* path, int flags);
int port_dev_close(int fd);
int port_dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t port_dev_read(int fd, void* buf, size_t len);
ssize_t port_dev_write(int fd, const void* buf, size_t len);
void* port_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int port_dev_munmap(void* addr, size_t len);

// ---- sockets ----
// Addresses are the unit's own (192.168.x.y); the calls map them onto the network the
// program really runs on. The other socket calls (socket, listen, select, send, recv,
// setsockopt, close) are plain POSIX.
int port_bind(int fd, const struct sockaddr* addr, socklen_t len);
int port_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t port_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                    socklen_t tolen);
ssize_t port_recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from,
                      socklen_t* fromlen);
int port_accept(int fd, struct sockaddr* addr, socklen_t* len);
// Waits for events on descriptors as poll(2) does: the wait for a peer's answer (an RTSP
// response). The emulated board can make such waits shorter than asked.
int port_poll(struct pollfd* fds, unsigned long count, int timeout_ms);
// Interface queries: SIOCGIFADDR, SIOCGIFHWADDR, SIOCGIFFLAGS, SIOCGIWSTATS.
int port_if_ioctl(int fd, unsigned long request, void* arg);

// ---- time ----
uint32_t port_now_ms();   // monotonic milliseconds, wraps
uint64_t port_now_us();   // monotonic microseconds
void port_usleep(unsigned int us);
// Sleeps until the monotonic clock reads at least monotonic_us (at once when it is past).
void port_sleep_until_us(uint64_t monotonic_us);
void port_sleep(unsigned int s);
// The program's pauses: between the steps of a procedure (a format change, a restart) and
// between the passes of a thread's loop (the loop record, common/kv_thread.h). Each takes
// its time on the unit; the emulated board can let them pass at once and count their time
// (emu/clock.h). port_usleep stays the pacing of a data path (a send, a poll of a device),
// which the emulated board never skips.
// Waits ms.
void port_pause_ms(uint32_t ms);
// A pause that an event ends early: waits on cv, whose lock the caller holds, until done()
// holds (looked at under the lock) or ms have passed. True when done() holds at the end.
bool port_pause_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, bool (*done)());
// The same for up to us microseconds, with an event that looks at ctx (the loop record's
// stop flag, for one).
bool port_pause_on_us(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t us,
                      bool (*done)(const void* ctx), const void* ctx);
// A pause of us microseconds that nothing ends early.
void port_pause_us(uint64_t us);
// The wall clock (UTC since 1970): the Date of replies, the time of the session
// description, the send time of RTP, the configuration lock's deadline. Nothing that
// measures an interval reads it; that is the monotonic clock's job.
int64_t port_wall_time();    // whole seconds
int64_t port_wall_now_us();  // microseconds

// ---- end ----
// Ends the process with the status: flushes the output, lets the board finish what it
// writes on exit, then leaves without running static destructors (threads may still run).
[[noreturn]] void port_exit(int status);
