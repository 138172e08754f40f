// /dev/ttyAMA2, the front panel's serial port. Each open makes a real pseudo-terminal
// (posix_openpt) and hands the program the terminal end, so the program's termios settings
// are those of a real terminal and can be read back from outside (the other end reports
// them, and $KV_ROOT/emu/panel.tty names the terminal). The board keeps the other end and
// relays it to the Unix stream socket $KV_ROOT/emu/panel.sock: what the program writes goes
// to every panel attached there at the pace of a UART at the terminal's settings (115200
// 8N1: about 87 us a byte), so a program that writes faster than the line fills the
// terminal's buffer and then waits, as on the board; while no panel is attached the output
// is dropped as it comes, so the program's writes never block. What a panel sends is what
// the program reads. A panel can attach and leave at any
// time. When the world names a terminal ([panel] pty), that terminal is opened instead and
// the board relays nothing: whoever holds its other end is the panel.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "emu/dev/dev_models.h"
#include "emu/emu.h"
#include "emu/text_file.h"
#include "emu/world/world.h"

namespace {

constexpr size_t kMaxPanels = 8;
using Clock = std::chrono::steady_clock;
constexpr auto kIdleRest = std::chrono::milliseconds(20);
// The most the relay hands on at once while it paces the line: 10 ms of characters.
constexpr auto kLineBurst = std::chrono::milliseconds(10);

// The time one character takes on the line at the terminal's settings: start bit, data
// bits, parity, stop bits at the output speed (the far end reads the terminal's settings).
std::chrono::nanoseconds char_time(int master) {
  static const struct {
    speed_t code;
    uint32_t baud;
  } kSpeeds[] = {{B300, 300},       {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                 {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  uint32_t baud = 115200;
  uint32_t bits = 10;
  termios t{};
  if (::tcgetattr(master, &t) == 0) {
    const speed_t code = cfgetospeed(&t);
    for (const auto& s : kSpeeds) {
      if (s.code == code) baud = s.baud;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    const uint32_t data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    bits = 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
  }
  return std::chrono::nanoseconds(uint64_t{1000000000} * bits / baud);
}

// One open of the port: the far end of its terminal, the socket panels attach to, and the
// thread that moves bytes between them.
struct Relay {
  int master = -1;
  int listener = -1;
  int wake = -1;  // eventfd: the port is being closed
  std::string sock_path;
  ino_t sock_ino = 0;  // the socket file this open made (a later open may replace it)
  std::vector<int> panels;
  std::thread thread;
};

void close_panel(Relay& r, size_t i) {
  ::close(r.panels[i]);
  r.panels.erase(r.panels.begin() + static_cast<long>(i));
}

// The program's output: to every attached panel, without waiting. A panel that cannot take
// the bytes now loses them; one whose connection failed is closed.
void to_panels(Relay& r, const char* buf, size_t len) {
  for (size_t i = 0; i < r.panels.size();) {
    ssize_t n = ::send(r.panels[i], buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close_panel(r, i);
      continue;
    }
    ++i;
  }
}

// A panel's bytes: into the terminal's input. While the program reads nothing and the
// terminal's input queue is full, they are dropped, as a line whose receiver is not ready.
void to_program(Relay& r, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(r.master, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

void relay_loop(Relay* r) {
  pthread_setname_np(pthread_self(), "emu_panel");
  char buf[4096];
  bool master_open = true;
  // While a panel listens, each read of the program's output is followed by the time the
  // line takes to carry it: the next bytes wait in the terminal meanwhile. While nobody
  // listens the relay lets the output gather for a moment between reads and drops it.
  Clock::time_point rest_until{};
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    const bool resting = now < rest_until;
    fds.clear();
    fds.push_back({r->wake, POLLIN, 0});
    fds.push_back({master_open && !resting ? r->master : -1, POLLIN, 0});
    fds.push_back({r->listener, POLLIN, 0});
    for (int p : r->panels) fds.push_back({p, POLLIN, 0});
    int timeout = -1;
    if (resting) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest_until - now).count());
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // First the panels polled in this pass (fds 3 on, in the order of the list; a closed one
    // shifts the rest down), then the program's output, then a new panel.
    for (size_t k = 3, i = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        ++i;
        continue;
      }
      ssize_t n = ::recv(r->panels[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (master_open) to_program(*r, buf, static_cast<size_t>(n));
        ++i;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_panel(*r, i);
      } else {
        ++i;
      }
    }
    if (fds[1].revents & POLLIN) {
      const bool paced = !r->panels.empty();
      const auto per_char = char_time(r->master);
      const size_t burst = std::max<size_t>(1, static_cast<size_t>(kLineBurst / per_char));
      ssize_t n = ::read(r->master, buf, paced ? std::min(burst, sizeof buf) : sizeof buf);
      if (n > 0) to_panels(*r, buf, static_cast<size_t>(n));
      if (paced && n > 0) {
        rest_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(per_char * n);
      } else if (n < static_cast<ssize_t>(sizeof buf)) {
        rest_until = Clock::now() + kIdleRest;  // a full read leaves more waiting: read on at once
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      master_open = false;  // nobody holds the terminal any more: nothing more comes from it
    }
    if (fds[2].revents & POLLIN) {
      int p = ::accept4(r->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (p >= 0) {
        if (r->panels.size() < kMaxPanels) {
          r->panels.push_back(p);
        } else {
          ::close(p);
        }
      }
    }
  }
}

// The socket panels attach to. -1 when it cannot be made: the relay then only drains.
int make_listener(Relay& r) {
  r.sock_path = emu_root() + "/emu/panel.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (r.sock_path.size() >= sizeof addr.sun_path) {
    LOG_ERR("emulated board: %s is too long a socket path; no panel can attach\n", r.sock_path.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, r.sock_path.c_str(), r.sock_path.size() + 1);
  emu_make_parents(r.sock_path);
  ::unlink(r.sock_path.c_str());  // left by a unit that ended or rebooted
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::stat(r.sock_path.c_str(), &st) != 0) {
    LOG_ERR("emulated board: cannot listen on %s: %s\n", r.sock_path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  r.sock_ino = st.st_ino;
  return fd;
}

void note_terminal_name(const char* name) {
  std::string path = emu_root() + "/emu/panel.tty";
  emu_write_replace(path, path + ".tmp", std::string(name) + "\n", 0644);
}

class TtyModel : public EmuDevModel {
 public:
  int open(int flags) override {
    const int mode = O_RDWR | O_NOCTTY | O_CLOEXEC | (flags & O_NONBLOCK);
    const std::string named = emu_world().panel_pty;
    if (!named.empty()) return open_named(named, mode);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
      int e = errno;
      ::close(master);
      errno = e;
      return -1;
    }
    int fd = ::open(name, mode);
    if (fd < 0) {
      int e = errno;
      ::close(master);
      errno = e;
      return -1;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    auto relay = std::make_unique<Relay>();
    relay->master = master;
    relay->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (relay->wake < 0) {
      int e = errno;
      ::close(fd);
      ::close(master);
      errno = e;
      return -1;
    }
    relay->listener = make_listener(*relay);
    note_terminal_name(name);
    relay->thread = std::thread(relay_loop, relay.get());
    std::lock_guard<std::mutex> g(lock_);
    relays_[fd] = std::move(relay);
    return fd;
  }

  int close(int fd) override {
    std::unique_ptr<Relay> r;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = relays_.find(fd);
      if (it != relays_.end()) {
        r = std::move(it->second);
        relays_.erase(it);
      }
    }
    int result = ::close(fd);
    if (r) {
      uint64_t one = 1;
      if (::write(r->wake, &one, sizeof one) < 0) {
      }
      r->thread.join();
      for (int p : r->panels) ::close(p);
      if (r->listener >= 0) {
        struct stat st;
        // Only the socket this open made: a later open of the port may have put its own there.
        if (::stat(r->sock_path.c_str(), &st) == 0 && st.st_ino == r->sock_ino) ::unlink(r->sock_path.c_str());
        ::close(r->listener);
      }
      ::close(r->wake);
      ::close(r->master);
    }
    return result;
  }

 private:
  static int open_named(const std::string& path, int mode) {
    int fd = ::open(path.c_str(), mode);
    if (fd < 0) return -1;
    if (!::isatty(fd)) {
      ::close(fd);
      errno = ENOTTY;
      return -1;
    }
    return fd;
  }

  std::mutex lock_;
  std::map<int, std::unique_ptr<Relay>> relays_;
};

}  // namespace

EmuDevModel* emu_dev_tty_model() {
  static auto* model = new TtyModel;  // lives as long as the process: relays may still run at exit
  return model;
}
