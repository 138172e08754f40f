#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/device_state.h"
#include "common/network_ap_manage.h"
#include "common/network_ap_service_tcp.h"
#include "common/network_sta_client_net_tcp.h"
#include "common/network_sta_client_tcp.h"
#include "common/network_sta_manage.h"
#include "common/network_usb_manege.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "emu/emu.h"
#include "emu/net/net.h"
#include "emu/world/world.h"

void reset_device_state() { g_device = DeviceState{}; }

void reset_pairing_state() {
  g_ap_service_listen_fd = -1;
  g_ap_service_client_fd = -1;
  g_ap_service_idle_timeout_ms = 30000;
  g_ap_service_stop = false;
  g_sta_client_okok_count = 1;
  g_sta_client_stop = false;
}

void reset_wifi_state() {
  g_ap_state = WIFI_STATE_IDLE;
  g_ap_clients_seen = 0;
  g_sta_state = WIFI_STATE_IDLE;
  g_wlan_up_failures = 0;
  g_usb_osd_count = 0;
}

void reset_panel_state() {
  g_lcd_rx_state = LcdRxState{};
  g_lcd_rx_format_sent = 0;
}

void reset_process_state() {
  log_rate_reset();
  reset_device_state();
  reset_pairing_state();
  reset_wifi_state();
  reset_panel_state();
}


namespace {
std::mutex g_budget_lock;
std::chrono::steady_clock::time_point g_budget_end = std::chrono::steady_clock::time_point::max();
bool g_budget_cut_noted = false;
}  // namespace

void test_budget_start() {
  std::lock_guard<std::mutex> guard(g_budget_lock);
  g_budget_end = std::chrono::steady_clock::time_point::max();
  g_budget_cut_noted = false;
  const char* v = std::getenv("KV_TEST_BUDGET_S");
  if (!v || !*v) return;
  char* rest = nullptr;
  const long s = std::strtol(v, &rest, 10);
  if (*rest != '\0' || s <= 0) return;
  g_budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

std::chrono::steady_clock::time_point test_budget_end() {
  std::lock_guard<std::mutex> guard(g_budget_lock);
  return g_budget_end;
}

std::chrono::milliseconds test_budget_clip(std::chrono::milliseconds want) {
  const auto end = test_budget_end();
  if (end == std::chrono::steady_clock::time_point::max()) return want;
  const auto now = std::chrono::steady_clock::now();
  if (end <= now) return std::chrono::milliseconds(0);
  return std::min(want, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
}

void test_budget_note_cut(std::chrono::milliseconds asked) {
  {
    std::lock_guard<std::mutex> guard(g_budget_lock);
    if (g_budget_cut_noted) return;
    g_budget_cut_noted = true;
  }
  std::fprintf(stderr,
               "test budget (KV_TEST_BUDGET_S=%s) spent: a wait of %lld ms was cut short; later waits "
               "end at once\n",
               std::getenv("KV_TEST_BUDGET_S"), static_cast<long long>(asked.count()));
}

namespace {
void save_and_set(const char* name, const std::string& value, bool* was_set, std::string* old) {
  const char* v = std::getenv(name);
  *was_set = v != nullptr;
  if (v) *old = v;
  setenv(name, value.c_str(), 1);
}
void restore(const char* name, bool was_set, const std::string& old) {
  if (was_set)
    setenv(name, old.c_str(), 1);
  else
    unsetenv(name);
}
}  // namespace

namespace {
int g_live_roots = 0;  // roots of this process that live now
}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/kv210-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  path_ = dir ? dir : "/tmp/kv210-test-failed";
  setenv("KV_ROOT", path_.c_str(), 1);
  if (g_live_roots++ == 0) {
    mkdir(air().c_str(), 0777);
    save_and_set("KV_AIR", air(), &old_air_.set, &old_air_.value);
    block_ = std::make_unique<NetBlock>();
    // Without a free block the test keeps block 0; the fixtures that need one say so.
    if (block_->k() >= 0) save_and_set("KV_NET", std::to_string(block_->k()), &old_net_.set, &old_net_.value);
  }
  emu_root_reset();
  emu_root();  // lays down the unit's factory files, as a fresh unit has them
  // The emulated chips hear of the new root's world from the notifier thread; until then
  // they still play the last test's world (a source unplugged, a chip removed).
  emu_world_sync();
}

TempRoot::~TempRoot() {
  remove_tree(path_);
  emu_root_reset();
  --g_live_roots;
  if (block_) {
    restore("KV_AIR", old_air_.set, old_air_.value);
    if (block_->k() >= 0) restore("KV_NET", old_net_.set, old_net_.value);
  }
}

namespace {
// The sink has one hook: it hands every text to each capture that lives. It stays in place
// when the last capture goes (with nobody to hand texts to), so that a capture that comes
// while another goes never finds it removed.
// The list is made at its first use and never destroyed: a capture held by another file's
// global (a test program's recorder) goes at the program's exit, maybe after this file's
// globals are gone, and must still find it.
std::mutex g_captures_lock;
std::vector<LogCapture*>& captures() {
  static auto* list = new std::vector<LogCapture*>;
  return *list;
}

void capture_hook(const LogText& text) {
  std::lock_guard<std::mutex> g(g_captures_lock);
  for (LogCapture* c : captures()) c->take(text);
}
}  // namespace

LogCapture::LogCapture() : LogCapture(Filter{}) {}

LogCapture::LogCapture(Filter filter) : filter_(std::move(filter)) {
  {
    std::lock_guard<std::mutex> g(g_captures_lock);
    captures().push_back(this);
  }
  // Outside the captures' lock: the sink calls the hook with its own lock held.
  log_set_hook(capture_hook);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> g(g_captures_lock);
  std::erase(captures(), this);
}

void LogCapture::take(const LogText& text) {
  if (filter_ && !filter_(text)) return;
  std::lock_guard<std::mutex> g(lock_);
  lines_.emplace_back(text.source == LOG_SOURCE_LINE ? text.message : text.text);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void set_disk_full(const std::string& root, bool full) {
  const std::string world = root + "/emu/world.ini";
  ::mkdir((root + "/emu").c_str(), 0755);
  std::string text = read_file(world);
  const size_t at = text.find("\n[disk]\n");
  if (at != std::string::npos) text.erase(at + 1);  // the board writes [disk] last
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string("[disk]\nfull = ") + (full ? "1" : "0") + "\n";
  write_file(world + ".new", text);
  ::rename((world + ".new").c_str(), world.c_str());
  if (emu_root() == root) emu_world_sync();
}

std::string path_snapshot(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "(missing)";
  if (S_ISDIR(st.st_mode)) return "(directory)" + read_file(path + "/inside");
  return "(file)" + read_file(path);
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string task = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
  DIR* d = opendir(task.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = read_file(task + "/" + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  closedir(d);
  return names;
}

bool thread_runs(const std::string& name, pid_t pid) {
  for (const std::string& n : thread_names(pid))
    if (n == name) return true;
  return false;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (path.empty() || path == "/" || lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_file,
             const std::string& cwd) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Dies with the test; a test that died before this line leaves a child that ends here.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Set on both sides, so the group exists before either goes on.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    // What the child left in its group (a player's helper) goes too; the group's number
    // stays taken while any member lives, so this reaches nobody else.
    kill(-pid_, SIGKILL);
  }
}

bool Child::wait_exit(std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0) return false;
  const std::chrono::milliseconds allowed = test_budget_clip(timeout);
  auto end = std::chrono::steady_clock::now() + allowed;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      if (allowed < timeout) test_budget_note_cut(timeout);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {
bool can_bind(int type, const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

NetBlock::NetBlock() {
  // Blocks 100..254: below stay the blocks people pick by hand (run.sh takes 0).
  constexpr int kFirst = 100, kCount = 155;
  for (int i = 0; i < kCount && k_ < 0; ++i) {
    int k = kFirst + (static_cast<int>(getpid()) + i) % kCount;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "kv210-netblock-" + std::to_string(k);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: sun_path[0] is 0
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || !block_free(k)) {
      close(fd);
      continue;
    }
    claim_fd_ = fd;
    k_ = k;
  }
}

NetBlock::~NetBlock() {
  if (claim_fd_ >= 0) close(claim_fd_);
}

bool NetBlock::port_free(int k, uint16_t port) {
  return can_bind(SOCK_STREAM, "127." + std::to_string(k) + ".100.1", port);
}

bool NetBlock::block_free(int k) {
  // The RTSP server, the pairing server and the link service listen on these; the
  // receiver's RTP ports are taken by datagram sockets.
  static constexpr uint16_t kTcp[] = {554, 10926, 10728};
  static constexpr uint16_t kUdp[] = {52741, 52742, 62741, 62742};
  for (const char* unit : {".100.1", ".100.2"}) {
    const std::string ip = "127." + std::to_string(k) + unit;
    for (uint16_t p : kTcp)
      if (!can_bind(SOCK_STREAM, ip, p)) return false;
    for (uint16_t p : kUdp)
      if (!can_bind(SOCK_DGRAM, ip, p)) return false;
  }
  return true;
}

namespace {
// A test program is started under no role link: the board takes the role that the test
// gives the program as the one the unit was started under.
std::string role_link_of_the_test() {
  static const char* const kNames[] = {"kv210_rx", "kv210_tx", "kv210_txnet", "kv210_rxnet"};
  const int32_t role = g_device.dev_type;
  return role >= 0 && role < 4 ? kNames[role] : "";
}
const bool g_role_source_set = [] {
  emu_net_set_role_source(role_link_of_the_test);
  return true;
}();
}  // namespace

namespace {
// Whether a thread of this process is on its way out: the kernel marks a task exiting
// (PF_EXITING in the flags, field 9 of its stat) before it wakes the thread that joins it,
// and it stays listed a little after that join has returned.
bool task_exiting(const char* tid) {
  const std::string stat = read_file(std::string("/proc/self/task/") + tid + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return true;  // gone meanwhile
  std::istringstream fields(stat.substr(paren + 1));
  std::string state;
  unsigned long long ppid = 0, pgrp = 0, session = 0, tty = 0, flags = 0;
  long long tpgid = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) return true;
  constexpr unsigned long long kPfExiting = 0x4;
  return state == "Z" || state == "X" || (flags & kPfExiting) != 0;
}
}  // namespace

int threads_named(std::initializer_list<std::string_view> names) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (task_exiting(e->d_name)) continue;
    std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    for (std::string_view name : names) {
      if (comm == name) {
        ++n;
        break;
      }
    }
  }
  ::closedir(d);
  return n;
}
