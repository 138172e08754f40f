// Device nodes of the emulated board: each path has a model; the program's descriptors
// are real descriptors that the model hands out, so select, poll and close work on them.
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/dev/dev_models.h"
#include "emu/emu.h"
#include "port/port.h"

// The fallback for a model without requests of its own: it fails as the kernel does for an ioctl
// that a node doesn't know.
int EmuDevModel::ioctl(int, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}
// These defaults can use the plain system calls because the descriptor is a real one; a model
// overrides them where its node behaves differently.
ssize_t EmuDevModel::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t EmuDevModel::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
void* EmuDevModel::mmap(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}
int EmuDevModel::close(int fd) { return ::close(fd); }

// Makes a connected pair of sockets: the program gets sv[0], and sv[1] stays here as the end the
// model sends from. SOCK_SEQPACKET keeps the borders between messages, while SOCK_STREAM lets them
// run together.
int EmuDevQueueModel::open(int flags) {
  int sv[2];
  int type = (packets_ ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC;
  if (::socketpair(AF_UNIX, type, 0, sv) != 0) return -1;
  // The model's end never blocks a model thread; the program's end blocks as it asked.
  int fl = fcntl(sv[1], F_GETFL);
  fcntl(sv[1], F_SETFL, fl | O_NONBLOCK);
  if (flags & O_NONBLOCK) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> g(lock_);
    peer_[sv[0]] = sv[1];
  }
  // Runs with the pair already recorded and the lock released, so a hook may push to the new
  // descriptor at once; under the lock that push would deadlock.
  on_open(sv[0], flags);
  return sv[0];
}

ssize_t EmuDevQueueModel::write(int fd, const void* buf, size_t len) { return on_write(fd, buf, len); }

// Taking the entry out under the lock decides who closes: a second close of the same descriptor
// finds nothing and gets EBADF, and a later push fails likewise.
int EmuDevQueueModel::close(int fd) {
  int peer = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peer_.find(fd);
    if (it != peer_.end()) {
      peer = it->second;
      peer_.erase(it);
    }
  }
  if (peer < 0) {
    errno = EBADF;
    return -1;
  }
  // Must come before the real close below. Once that has run, the system may give the same number
  // to a new open, whose fresh state this hook would then wipe.
  on_close(fd);
  ::close(peer);
  return ::close(fd);
}

ssize_t EmuDevQueueModel::push(int fd, const void* data, size_t len) {
  // Under the lock: a close that runs meanwhile cannot hand the model's end to another open.
  std::lock_guard<std::mutex> g(lock_);
  auto it = peer_.find(fd);
  if (it == peer_.end()) {
    errno = EBADF;
    return -1;
  }
  // The lock is held here, so a full queue must fail with EAGAIN instead of waiting. MSG_NOSIGNAL
  // turns a broken connection into an error return in place of SIGPIPE.
  return ::send(it->second, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Discards what was pushed but not yet read, by receiving from the program's own end until nothing
// is left.
void EmuDevQueueModel::drain(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  if (peer_.find(fd) == peer_.end()) return;
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// A snapshot: a descriptor in it may be closed before the caller uses it, which push and drain
// allow for by looking it up again.
std::vector<int> EmuDevQueueModel::open_fds() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<int> fds;
  for (auto& [fd, peer] : peer_) fds.push_back(fd);
  return fds;
}

void EmuDevQueueModel::on_open(int, int) {}
ssize_t EmuDevQueueModel::on_write(int, const void*, size_t len) { return static_cast<ssize_t>(len); }
void EmuDevQueueModel::on_close(int) {}

namespace {
std::mutex g_dev_lock;

// The built-in models, as a fresh process has them (made once, never freed).
const std::map<std::string, EmuDevModel*>& builtin_models() {
  static auto* m = [] {
    auto* t = new std::map<std::string, EmuDevModel*>();
    emu_dev_builtin_models([t](const std::string& path, EmuDevModel* model) { (*t)[path] = model; });
    return t;
  }();
  return *m;
}

// A working copy of the built-in map. Registrations change this one alone, so a reset can restore
// the original.
std::map<std::string, EmuDevModel*>& models() {
  static auto* m = new std::map<std::string, EmuDevModel*>(builtin_models());
  return *m;
}

std::map<int, EmuDevModel*>& open_fds() {
  static auto* m = new std::map<int, EmuDevModel*>();
  return *m;
}

// The lock covers just the lookup. The caller runs the model's method after it is released, so a
// read that blocks on one node doesn't hold up the others.
EmuDevModel* model_of(int fd) {
  std::lock_guard<std::mutex> guard(g_dev_lock);
  auto it = open_fds().find(fd);
  return it == open_fds().end() ? nullptr : it->second;
}
}  // namespace

// Takes effect from the next open of the path; descriptors already open keep the model recorded
// for them in open_fds().
void emu_dev_register(const std::string& path, EmuDevModel* model) {
  std::lock_guard<std::mutex> guard(g_dev_lock);
  models()[path] = model;
}

void emu_dev_reset_models() {
  std::lock_guard<std::mutex> guard(g_dev_lock);
  models() = builtin_models();
}

int port_dev_open(const char* path, int flags) {
  EmuDevModel* model = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_dev_lock);
    auto it = models().find(path ? path : "");
    if (it != models().end()) model = it->second;
  }
  if (!model) {
    errno = ENOENT;
    return -1;
  }
  int fd = model->open(flags);
  if (fd >= 0) {
    std::lock_guard<std::mutex> guard(g_dev_lock);
    open_fds()[fd] = model;
  }
  return fd;
}

int port_dev_close(int fd) {
  EmuDevModel* model;
  {
    std::lock_guard<std::mutex> guard(g_dev_lock);
    auto it = open_fds().find(fd);
    if (it == open_fds().end()) {
      errno = EBADF;
      return -1;
    }
    model = it->second;
    // Forgotten before the model closes it: another thread's open could receive the same number
    // straight after the close, and erasing later would drop that new entry.
    open_fds().erase(it);
  }
  return model->close(fd);
}

int port_dev_ioctl(int fd, unsigned long request, void* arg) {
  EmuDevModel* m = model_of(fd);
  if (!m) {
    errno = EBADF;
    return -1;
  }
  return m->ioctl(fd, request, arg);
}

ssize_t port_dev_read(int fd, void* buf, size_t len) {
  EmuDevModel* m = model_of(fd);
  if (!m) {
    errno = EBADF;
    return -1;
  }
  return m->read(fd, buf, len);
}

ssize_t port_dev_write(int fd, const void* buf, size_t len) {
  EmuDevModel* m = model_of(fd);
  if (!m) {
    errno = EBADF;
    return -1;
  }
  return m->write(fd, buf, len);
}

void* port_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  EmuDevModel* m = model_of(fd);
  if (!m) {
    errno = EBADF;
    return MAP_FAILED;
  }
  return m->mmap(addr, len, prot, flags, fd, offset);
}

int port_dev_munmap(void* addr, size_t len) { return ::munmap(addr, len); }
