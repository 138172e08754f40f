// panel_sim: plays the unit's front panel. It attaches to the unit's panel socket
// ($KV_ROOT/emu/panel.sock, where the emulated board relays /dev/ttyAMA2) or opens a
// terminal, prints the status frames the unit sends as readable lines, keeps the latest
// value of each, and sends the commands given with --send or typed at its prompt.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tools/panel_sim/panel_proto.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler; run() tests it at the top of its loop.
volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

struct Options {
  std::string socket_path;
  std::string tty_path;
  std::vector<std::string> sends;
  std::vector<std::pair<int, int>> expects;  // command, first data byte
  bool all = false;
  bool quiet = false;
  bool cycle = false;
  double timeout_s = 0;  // 0: none
};

void usage() {
  std::fprintf(stderr,
               "usage: panel_sim [--socket PATH | --tty PATH] [--send COMMAND]... [--expect CMD=VALUE]...\n"
               "                 [--cycle] [--all] [--quiet] [--timeout SECONDS]\n"
               "  --socket PATH   the unit's panel socket (default $KV_ROOT/emu/panel.sock)\n"
               "  --tty PATH      a terminal instead (set to 115200 8N1, raw)\n"
               "  --send COMMAND  send a command once the unit is heard (repeatable), e.g. --send 'fan off'\n"
               "  --expect C=V    exit 0 once the latest frame C carries V (all of them at once)\n"
               "  --cycle         print one whole status cycle as 'cycle: cmd=data ...' and exit 0\n"
               "  --all           print every status frame, not only changes\n"
               "  --quiet         print no status frames\n"
               "  --timeout S     give up after S seconds (exit 1 while an --expect or --cycle is open)\n"
               "Commands (--send or typed at the prompt; also 'show', 'help', 'quit'):\n%s",
               panel::command_help().c_str());
}

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop doesn't read
    // the value as an option. An option that needs a value but stands last makes parsing fail.
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--socket") {
      if (!next(&o->socket_path)) return false;
    } else if (a == "--tty") {
      if (!next(&o->tty_path)) return false;
    } else if (a == "--send") {
      if (!next(&v)) return false;
      o->sends.push_back(v);
    } else if (a == "--expect") {
      if (!next(&v)) return false;
      int cmd, value;
      // %i takes the base from the prefix, so 0x10=010 gives command 16 and value 8. The 0 to 255
      // limit keeps both within a byte, which done() relies on when it casts the command to
      // uint8_t.
      if (std::sscanf(v.c_str(), "%i=%i", &cmd, &value) != 2 || cmd < 0 || cmd > 255 || value < 0 || value > 255)
        return false;
      o->expects.emplace_back(cmd, value);
    } else if (a == "--timeout") {
      if (!next(&v)) return false;
      // Text that isn't a number gives 0 here, which means no timeout.
      o->timeout_s = std::atof(v.c_str());
    } else if (a == "--all") {
      o->all = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--cycle") {
      o->cycle = true;
    } else {
      return false;
    }
  }
  // The two transports exclude each other; with neither given, the socket path is built from
  // KV_ROOT, or from ./unit-root when that is unset or empty.
  if (!o->socket_path.empty() && !o->tty_path.empty()) return false;
  if (o->socket_path.empty() && o->tty_path.empty()) {
    const char* root = std::getenv("KV_ROOT");
    o->socket_path = std::string(root && *root ? root : "./unit-root") + "/emu/panel.sock";
  }
  return true;
}

int connect_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, as the copy below takes size() + 1 bytes.
  // With a 108-byte sun_path the longest accepted path has 107 characters.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_tty(const std::string& path) {
  // O_NOCTTY keeps the opened terminal from becoming this process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  // A path that isn't a terminal fails tcgetattr and is used as it stands, without line settings.
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works, and
    // CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Sends the whole buffer, going on after short writes: if 4 of 10 bytes are taken, the next pass
// offers the remaining 6. False means an error, possibly after part of the bytes has gone out.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    // The descriptor may be a terminal, where send() fails with ENOTSOCK; write() then does the
    // job.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Runs one session from a single poll loop. Bytes from the unit go through decoder_ to on_frame(),
// which updates state_; done() then compares state_ and cycle_text_ with the goals, and typed
// lines go through on_typed() to send_text(). run() returns 0 on success, quit or a signal, 1 when
// a goal is still open at the timeout or when the terminal ends, and 2 when the terminal can't be
// opened or poll fails. The Options are held by reference and must outlive the object.
class Panel {
 public:
  explicit Panel(const Options& o) : o_(o) {}

  int run() {
    const auto start = Clock::now();
    const bool goal = !o_.expects.empty() || o_.cycle;
    bool sent = false;
    bool stdin_open = true;
    bool prompt = ::isatty(0);
    bool said_waiting = false;
    int fd = -1;
    while (!g_interrupted) {
      if (o_.timeout_s > 0 && Clock::now() - start >= std::chrono::duration<double>(o_.timeout_s)) {
        if (goal) {
          std::fprintf(stderr, "panel_sim: timed out; last status: %s\n", state_.summary().c_str());
          return 1;
        }
        return 0;
      }
      if (fd < 0) {
        // A socket that can't be reached is tried again every 200 ms, so the tool may be started
        // before the unit. A terminal that can't be opened ends the run at once.
        fd = o_.tty_path.empty() ? connect_socket(o_.socket_path) : open_tty(o_.tty_path);
        if (fd < 0) {
          if (!o_.tty_path.empty()) {
            std::fprintf(stderr, "panel_sim: cannot open %s: %s\n", o_.tty_path.c_str(), std::strerror(errno));
            return 2;
          }
          if (!said_waiting) {
            std::fprintf(stderr, "panel_sim: waiting for the unit at %s\n", o_.socket_path.c_str());
            said_waiting = true;
          }
          wait_ms(200);
          continue;
        }
        said_waiting = false;
        std::printf("panel_sim: attached to %s\n", o_.tty_path.empty() ? o_.socket_path.c_str() : o_.tty_path.c_str());
        // A fresh decoder drops any half-received frame from the previous connection, which would
        // otherwise be joined to the first new bytes. state_ and sent are kept, so the --send
        // commands aren't repeated after a reattach.
        decoder_ = panel::Decoder();
        heard_ = false;
        if (prompt && stdin_open) show_prompt();
      }
      // poll skips a negative descriptor, so -1 takes standard input out of the set once it has
      // ended.
      pollfd p[2] = {{fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
      // The 100 ms limit lets the loop check the timeout even when the line is silent. After EINTR
      // both revents are still 0, so the loop just goes round to the signal flag.
      int r = ::poll(p, 2, 100);
      if (r < 0 && errno != EINTR) return 2;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
          if (!o_.tty_path.empty()) return goal ? 1 : 0;
          std::printf("panel_sim: the unit went away (a reboot?); attaching again\n");
          std::fflush(stdout);
          continue;
        }
        // One read may complete several frames or none. done() runs after the whole chunk, so a
        // value that is replaced within the same chunk doesn't satisfy an --expect.
        decoder_.feed(buf, static_cast<size_t>(n), [this](const panel::Frame& f) { on_frame(f); });
        // The commands go once the unit is heard: its port is then set up and read, so
        // nothing sent is lost to a port that is still being configured.
        if (heard_ && !sent) {
          for (const auto& s : o_.sends) send_text(fd, s);
          sent = true;
        }
        if (done()) return finish(fd);
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        std::string line;
        if (!read_line(&line)) {
          // End of input doesn't end the run: with commands piped in, the tool goes on printing
          // frames.
          stdin_open = false;
        } else {
          if (!on_typed(fd, line)) return finish(fd);
          if (prompt) show_prompt();
        }
      }
    }
    return finish(fd);
  }

 private:
  // poll without descriptors is a sleep that a signal cuts short, so an interrupt is seen at once.
  void wait_ms(int ms) { ::poll(nullptr, 0, ms); }

  void show_prompt() {
    std::printf("panel> ");
    std::fflush(stdout);
  }

  bool read_line(std::string* line) {
    line->clear();
    char c;
    for (;;) {
      // Reading byte by byte leaves later lines in the descriptor, where the next poll still sees
      // them; a buffered read would hide them. A last line without a newline is still returned,
      // and the call after it reports the end.
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !line->empty();
      if (c == '\n') return true;
      line->push_back(c);
    }
  }

  void send_text(int fd, const std::string& text) {
    panel::Frame f;
    std::string error;
    // A command that doesn't parse is reported and dropped, and the session goes on.
    if (!panel::parse_command(text, &f, &error)) {
      std::fprintf(stderr, "panel_sim: %s\n", error.c_str());
      return;
    }
    if (!write_all(fd, panel::encode(f.cmd, f.data))) {
      std::fprintf(stderr, "panel_sim: cannot send: %s\n", std::strerror(errno));
      return;
    }
    std::printf("sent %s\n", panel::describe(f).c_str());
    std::fflush(stdout);
  }

  // False: quit.
  bool on_typed(int fd, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
    if (line == "quit" || line == "exit") return false;
    if (line == "help") {
      std::printf("%sshow\nquit\n", panel::command_help().c_str());
    } else if (line == "show") {
      std::printf("%s\n", state_.summary().c_str());
    } else {
      send_text(fd, line);
    }
    std::fflush(stdout);
    return true;
  }

  void on_frame(const panel::Frame& f) {
    heard_ = true;
    // The count is taken before take() so that a rise shows this frame completed a cycle. Only the
    // first completed cycle is stored, and the non-empty text also tells done() that it has
    // arrived.
    const uint64_t cycles = state_.cycles();
    const bool changed = state_.take(f);
    if (!o_.quiet && (o_.all || changed)) {
      std::printf("%s\n", panel::describe(f).c_str());
      std::fflush(stdout);
    }
    if (o_.cycle && state_.cycles() > cycles && cycle_text_.empty()) {
      cycle_text_ = "cycle:";
      for (const auto& [cmd, value] : state_.last_cycle())
        cycle_text_ += " " + std::to_string(cmd) + "=" + std::to_string(value);
    }
  }

  bool done() const {
    // Without a goal the session is open-ended and runs until quit, a signal or the timeout.
    if (o_.expects.empty() && !o_.cycle) return false;
    if (o_.cycle && cycle_text_.empty()) return false;
    for (const auto& [cmd, value] : o_.expects) {
      if (state_.value(static_cast<uint8_t>(cmd)) != value) return false;
    }
    return true;
  }

  int finish(int fd) {
    if (!cycle_text_.empty()) std::printf("%s\n", cycle_text_.c_str());
    std::printf("status: %s\n", state_.summary().c_str());
    // The counters belong to the current decoder, so they cover the time since the last attach.
    if (decoder_.bad_frames() || decoder_.skipped())
      std::printf("line: %llu frames, %llu bad, %llu bytes skipped\n",
                  static_cast<unsigned long long>(decoder_.frames()),
                  static_cast<unsigned long long>(decoder_.bad_frames()),
                  static_cast<unsigned long long>(decoder_.skipped()));
    std::fflush(stdout);
    if (fd >= 0) ::close(fd);
    return 0;
  }

  const Options& o_;
  panel::Decoder decoder_;
  panel::PanelState state_;
  std::string cycle_text_;
  bool heard_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    usage();
    return 2;
  }
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // The zeroed flags leave out SA_RESTART, so blocking calls return EINTR when a signal arrives.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Panel(o).run();
}
