// Paths, time and the process end of the emulated board.
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emu/emu.h"
#include "emu/net/air.h"
#include "common/log.h"
#include "emu/world/factory.h"
#include "emu/world/world.h"
#include "port/port.h"

namespace {
std::mutex g_root_lock;   // guards g_root
std::string g_root;
std::mutex g_start_lock;  // one start at a time; the start runs without g_root_lock
std::string g_start_dir;  // the folder the program was started from (before the first start)
std::mutex g_exit_lock;
std::vector<std::function<void()>>& exit_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}


// $KV_ROOT as an absolute path. A relative one names a folder below the folder the program
// was started from, also after the start moved the working directory into the unit.
std::string resolve_root() {
  if (g_start_dir.empty()) {
    char cwd[PATH_MAX];
    g_start_dir = getcwd(cwd, sizeof cwd) ? cwd : "/";
  }
  const char* env = std::getenv("KV_ROOT");
  std::string root = env && *env ? env : "./unit-root";
  if (root[0] != '/') root = g_start_dir + "/" + root;
  return emu_path_normalise(root);
}

// The start of the unit on this board: what the unit's flash and its start script provide
// before the program runs. The root gets every missing factory item, the program's working
// directory becomes the unit's /plor (the start script runs the program from there), and the
// world is taken and watched.
void start_unit(const std::string& root) {
  for (size_t pos = 1; pos <= root.size(); ++pos) {
    if (pos == root.size() || root[pos] == '/') ::mkdir(root.substr(0, pos).c_str(), 0777);
  }
  emu_factory_install(root);
  if (::chdir((root + "/plor").c_str()) != 0)
    LOG_ERR("emulated board: cannot enter %s/plor: %s\n", root.c_str(), std::strerror(errno));
  // A relative $KV_ROOT would now resolve below /plor: programs this one starts (and its own
  // re-execution on reboot) get the absolute form. Only the start changes the environment,
  // and only when it differs.
  const char* env = std::getenv("KV_ROOT");
  if (!env || root != env) setenv("KV_ROOT", root.c_str(), 1);
  emu_world_start(root);
}
}  // namespace

std::string emu_path_normalise(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

const std::string& emu_root() {
  {
    std::lock_guard<std::mutex> guard(g_root_lock);
    if (!g_root.empty()) return g_root;
  }
  std::lock_guard<std::mutex> start(g_start_lock);
  {
    std::lock_guard<std::mutex> guard(g_root_lock);
    if (!g_root.empty()) return g_root;  // started by another thread meanwhile
  }
  std::string root = resolve_root();
  start_unit(root);
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root = root;
  return g_root;
}

void emu_root_reset() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root.clear();
}

std::string emu_map_path(const std::string& unit_path) {
  std::string norm = emu_path_normalise(unit_path);
  if (norm == "/proc/net/arp") {
    // The kernel's table: written from the emulated air each time it is about to be opened.
    std::string host = emu_root() + norm;
    emu_air_arp_refresh(host);
    return host;
  }
  return norm == "/" ? emu_root() : emu_root() + norm;
}

int emu_make_parents(const std::string& host_path) {
  size_t slash = host_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = host_path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      if (::mkdir(dir.substr(0, pos).c_str(), 0777) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

void emu_at_exit(std::function<void()> fn) {
  std::lock_guard<std::mutex> guard(g_exit_lock);
  exit_hooks().push_back(std::move(fn));
}

std::string port_path(const char* unit_path) {
  if (!unit_path) return {};
  // A relative name is one in the working directory, which on the unit is its /plor.
  if (unit_path[0] != '/') return emu_map_path(std::string("/plor/") + unit_path);
  return emu_map_path(unit_path);
}

namespace {
std::mutex g_write_hold_lock;
std::condition_variable g_write_hold_cv;
bool g_write_hold = false;   // under g_write_hold_lock
int g_writes_waiting = 0;    // under g_write_hold_lock

void wait_while_held() {
  std::unique_lock<std::mutex> guard(g_write_hold_lock);
  if (!g_write_hold) return;
  ++g_writes_waiting;
  g_write_hold_cv.wait(guard, [] { return !g_write_hold; });
  --g_writes_waiting;
}
}  // namespace

void emu_file_writes_hold(bool hold) {
  {
    std::lock_guard<std::mutex> guard(g_write_hold_lock);
    g_write_hold = hold;
  }
  g_write_hold_cv.notify_all();
}

int emu_file_writes_waiting() {
  std::lock_guard<std::mutex> guard(g_write_hold_lock);
  return g_writes_waiting;
}

ssize_t port_file_write(int fd, const void* buf, size_t len) {
  wait_while_held();
  if (len > 0 && emu_world().disk_full) {
    // The unit's /tmp is RAM: a full flash leaves it its room.
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const std::string ram = emu_root() + "/tmp/";
    if (n < 0 || std::string(target, static_cast<size_t>(n)).compare(0, ram.size(), ram) != 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  return ::write(fd, buf, len);
}

uint32_t port_now_ms() { return static_cast<uint32_t>(port_now_us() / 1000); }

uint64_t port_now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void port_usleep(unsigned int us) { ::usleep(us); }

void port_sleep_until_us(uint64_t monotonic_us) {
  timespec ts{static_cast<time_t>(monotonic_us / 1000000u), static_cast<long>(monotonic_us % 1000000u) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void port_sleep(unsigned int s) {
  timespec ts{static_cast<time_t>(s), 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void emu_run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> guard(g_exit_lock);
    hooks = exit_hooks();
  }
  for (auto& h : hooks) h();
}

void port_exit(int status) {
  emu_run_exit_hooks();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
