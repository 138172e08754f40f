// Paths, time and the process end of the emulated board.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emu/emu.h"
#include "emu/world/factory.h"
#include "port/port.h"

namespace {
std::mutex g_root_lock;
std::string g_root;
std::mutex g_exit_lock;
std::vector<std::function<void()>>& exit_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}

std::string make_absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

// Lexical normalisation of an absolute path: "." and empty parts vanish, ".." climbs
// but never above "/".
std::string normalise(const std::string& path) {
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
}  // namespace

const std::string& emu_root() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  if (g_root.empty()) {
    const char* env = std::getenv("KV_ROOT");
    std::string root = make_absolute(env && *env ? env : "./unit-root");
    root = normalise(root);
    // Create the root and its parents.
    for (size_t pos = 1; pos <= root.size(); ++pos) {
      if (pos == root.size() || root[pos] == '/') ::mkdir(root.substr(0, pos).c_str(), 0777);
    }
    struct stat st;
    if (stat((root + "/plor").c_str(), &st) != 0) emu_factory_install(root);
    g_root = root;
  }
  return g_root;
}

void emu_root_reset() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root.clear();
}

std::string emu_map_path(const std::string& unit_path) {
  std::string norm = normalise(unit_path);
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
  if (unit_path[0] != '/') return unit_path;
  return emu_map_path(unit_path);
}

uint32_t port_now_ms() { return static_cast<uint32_t>(port_now_us() / 1000); }

uint64_t port_now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void port_usleep(unsigned int us) { ::usleep(us); }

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
