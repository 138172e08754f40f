// The unit's own programs in the emulated shell: the table of programs, the daemons
// (hostapd, udhcpd, udhcpc, wpa_supplicant and a ping without a count), killall, ping,
// sleep, reboot, and the network and driver commands that a model gives their effect.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/net/air.h"
#include "emu/net/net.h"
#include "emu/shell/shell_internal.h"
#include "emu/world/world.h"
#include "port/port.h"

namespace emu_shell {

namespace {

std::mutex g_programs_lock;
std::atomic<uint32_t> g_ping_interval_ms{1000};

std::map<std::string, Program>& programs() {
  static auto* table = [] {
    auto* t = new std::map<std::string, Program>();
    add_file_programs(*t);
    add_unit_programs(*t);
    return t;
  }();
  return *table;
}

// Commands of the unit's network and drivers; until a model gives one its effect it
// succeeds and is only recorded.
const char* const kRecordedPrograms[] = {"insmod", "rmmod", "ifconfig", "route", "sync", "iwconfig", "ip"};
// The unit's daemons; each runs until it is killed.
const char* const kDaemons[] = {"hostapd", "udhcpd", "udhcpc", "wpa_supplicant"};

// A daemon that no model has given a body: it only exists until it is asked to stop.
int idle_body(Proc& p) {
  while (!p.wait_stop(60 * 1000)) {
  }
  return 0;
}

int signal_number(const std::string& spec) {
  if (!spec.empty() && std::all_of(spec.begin(), spec.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::atoi(spec.c_str());
    return n < 65 ? n : -1;
  }
  std::string name = spec.compare(0, 3, "SIG") == 0 ? spec.substr(3) : spec;
  static const std::pair<const char*, int> kNames[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
                                                        {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                                                        {"TERM", SIGTERM}};
  for (auto& [n, s] : kNames) {
    if (name == n) return s;
  }
  return -1;
}

// killall [-SIGNAL] NAME...: delivers the signal (TERM unless given) to every process of
// each name and waits for them to end. 1 when a name matched no process, as busybox.
int prog_killall(Proc& self) {
  int signo = SIGTERM;
  bool quiet = false;
  std::vector<std::string> names;
  const auto& argv = self.argv();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-q") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      signo = signal_number(a.substr(1));
      if (signo < 0) {
        self.write("killall: bad signal name '" + a.substr(1) + "'\n");
        return 1;
      }
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) {
    self.write("Usage: killall [-l] [-q] [-SIG] PROCESS_NAME...\n");
    return 1;
  }
  auto procs = proc_snapshot();
  std::vector<std::shared_ptr<Proc>> victims;
  int rc = 0;
  for (auto& name : names) {
    bool matched = false;
    for (auto& p : procs) {
      if (p->listed() && p->name() == name && p->pid() != self.pid()) {
        matched = true;
        victims.push_back(p);
      }
    }
    if (!matched) {
      if (!quiet) self.write("killall: " + name + ": no process killed\n");
      rc = 1;
    }
  }
  if (signo == 0) return rc;  // only asks whether they exist
  for (auto& v : victims) v->request_stop(signo);
  // A killed process is gone before the next command of the line runs.
  if (!proc_wait_all(victims, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    for (auto& v : victims) {
      if (!v->ended()) log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: %s (%d) did not end\n", v->name().c_str(), v->pid());
    }
  }
  return rc;
}

struct PingArgs {
  unsigned count = 0;  // 0: until stopped
  std::string host;
};

bool parse_ping(const std::vector<std::string>& argv, PingArgs& out) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      char opt = a[1];
      if (std::strchr("cstIWwip", opt)) {
        std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argv.size() ? argv[++i] : "");
        if (opt == 'c') out.count = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      }
    } else if (out.host.empty()) {
      out.host = a;
    }
  }
  return !out.host.empty();
}

bool ping_is_daemon(const std::vector<std::string>& argv) {
  PingArgs a;
  parse_ping(argv, a);
  return a.count == 0;
}

std::string millis(uint64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return buf;
}

// True while the unit's interface has an address (as the unit's own query sees it).
bool interface_addressed(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = port_if_ioctl(fd, SIOCGIFADDR, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Whether an echo request to host (host byte order) gets its reply now: loopback always; a
// unit address only while wlan0 or eth1 has an address, and the transmitter's 192.168.100.1
// (unless it is the unit itself) only while an access point of this unit's block is on the
// air; nothing outside the unit's networks is ever reached.
bool ping_reachable(uint32_t host) {
  if ((host >> 24) == 127) return true;
  if ((host & 0xFFFF0000u) != 0xC0A80000u) return false;
  if (!interface_addressed("wlan0") && !interface_addressed("eth1")) return false;
  if (host == emu_net_unit_addr()) return true;
  if (host == 0xC0A86401u) return emu_air_associated() || !emu_air_aps(emu_net_block()).empty();
  return true;
}

// ping [-c COUNT] HOST, printing as busybox does, one echo request per interval. The
// round-trip time and the loss come from the emulated link of the world file; the loss
// is spread evenly (of every 100 requests, loss_percent get no reply). A request to a
// host that cannot be reached gets no reply, and busybox prints nothing for it.
int prog_ping(Proc& p) {
  PingArgs args;
  if (!parse_ping(p.argv(), args)) {
    p.write("Usage: ping [OPTIONS] HOST\n");
    return 1;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, args.host.c_str(), &addr) != 1) {
    p.write("ping: bad address '" + args.host + "'\n");
    return 1;
  }
  if (!p.write("PING " + args.host + " (" + args.host + "): 56 data bytes\n")) return 1;
  uint64_t sent = 0, received = 0, sum_us = 0, min_us = UINT64_MAX, max_us = 0;
  for (unsigned seq = 0;; ++seq) {
    if (p.stop_requested()) return 1;
    EmuWorld world = emu_world();
    uint64_t loss = static_cast<uint64_t>(std::clamp(world.loss_percent, 0, 100));
    ++sent;
    bool lost = (seq + 1) * loss / 100 != seq * loss / 100 || !ping_reachable(ntohl(addr.s_addr));
    if (!lost) {
      uint64_t us = static_cast<uint64_t>(std::max(world.rtt_ms, 0)) * 1000;
      ++received;
      sum_us += us;
      min_us = std::min(min_us, us);
      max_us = std::max(max_us, us);
      if (!p.write("64 bytes from " + args.host + ": seq=" + std::to_string(seq) + " ttl=64 time=" + millis(us) +
                   " ms\n")) {
        return 1;
      }
    }
    if (args.count && sent >= args.count) break;
    if (p.wait_stop(g_ping_interval_ms.load(std::memory_order_relaxed))) return 1;
  }
  std::string summary = "\n--- " + args.host + " ping statistics ---\n" + std::to_string(sent) +
                        " packets transmitted, " + std::to_string(received) + " packets received, " +
                        std::to_string((sent - received) * 100 / sent) + "% packet loss\n";
  if (received) {
    summary += "round-trip min/avg/max = " + millis(min_us) + "/" + millis(sum_us / received) + "/" + millis(max_us) +
               " ms\n";
  }
  p.write(summary);
  return received ? 0 : 1;
}

// sleep SECONDS (fractions allowed); a stop request ends it early.
int prog_sleep(Proc& p) {
  if (p.argv().size() < 2) {
    p.write("Usage: sleep N\n");
    return 1;
  }
  double s = std::strtod(p.argv()[1].c_str(), nullptr);
  p.wait_stop(static_cast<uint32_t>(std::clamp(s, 0.0, 4.0e6) * 1000));
  return 0;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // argv[0] becomes the role link
  return args;
}

void close_descriptors_above_2() {
  if (::close_range(3, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// reboot [-f]: what the unit's start script does after a restart, in this process: the
// board finishes what it writes on exit, every descriptor above 2 is closed, and the role
// link that now exists in /plor is executed in place of this program, with the same
// environment and working folder.
int prog_reboot(Proc& p) {
  static const char* const kRoles[] = {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"};
  std::string dir = emu_root() + "/plor/";
  std::string link;
  for (const char* role : kRoles) {
    if (::access((dir + role).c_str(), X_OK) == 0) {
      link = dir + role;
      break;
    }
  }
  if (link.empty()) {
    log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: reboot: no role link in %s\n", dir.c_str());
    return 1;
  }
  std::string line;
  for (auto& a : p.argv()) line += (line.empty() ? "" : " ") + a;
  shell_record(line, 0);
  std::vector<std::string> args = own_arguments();
  emu_run_exit_hooks();
  std::fflush(nullptr);
  // The new program starts as a fresh one would: no blocked signals, only 0, 1 and 2.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  close_descriptors_above_2();
  std::vector<char*> argv;
  argv.push_back(link.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(link.c_str(), argv.data());
  int err = errno;
  log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: reboot: cannot start %s: %s\n", link.c_str(), std::strerror(err));
  std::fflush(stderr);
  _exit(1);  // the descriptors are gone: this program cannot go on
}

Program daemon_program(std::function<int(Proc&)> body, bool report_start) {
  Program prog;
  prog.body = std::move(body);
  prog.daemon = [](const std::vector<std::string>&) { return true; };
  prog.report_start = report_start;
  return prog;
}

}  // namespace

Program run_to_end(EmuShellProgram program) {
  Program prog;
  prog.body = [program = std::move(program)](Proc& p) {
    std::string out;
    int code = program(p.argv(), out);
    p.exiting();
    p.write(out);
    return code;
  };
  return prog;
}

void add_unit_programs(std::map<std::string, Program>& table) {
  for (const char* name : kRecordedPrograms) {
    table[name] = run_to_end([](const std::vector<std::string>&, std::string&) { return 0; });
  }
  for (const char* name : kDaemons) table[name] = daemon_program(idle_body, false);
  table["killall"].body = prog_killall;
  table["ping"] = Program{prog_ping, ping_is_daemon, false};
  table["sleep"].body = prog_sleep;
  table["reboot"].body = prog_reboot;
}

bool program_find(const std::string& name, Program& out) {
  std::lock_guard<std::mutex> guard(g_programs_lock);
  auto& t = programs();
  auto it = t.find(name);
  if (it == t.end()) return false;
  out = it->second;
  return true;
}

void program_set(const std::string& name, Program program) {
  std::lock_guard<std::mutex> guard(g_programs_lock);
  programs()[name] = std::move(program);
}

}  // namespace emu_shell

using namespace emu_shell;

void emu_shell_register(const std::string& name, EmuShellProgram program) {
  program_set(name, run_to_end(std::move(program)));
}

void emu_shell_register_daemon(const std::string& name, EmuDaemonBody body, bool report_start) {
  program_set(name, daemon_program([body = std::move(body)](Proc& p) { return body(p); }, report_start));
}

void emu_shell_set_ping_interval(uint32_t ms) { g_ping_interval_ms.store(ms, std::memory_order_relaxed); }
