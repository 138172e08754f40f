// What the tests share: a fresh unit root per test, captured log lines, and child
// processes that are always ended by their pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "common/log.h"

// The start values of the process-wide state, one helper per module: the shared record
// (g_device), the pairing server and client, the Wi-Fi managers' states and stop flags, the
// panel's parser and sent format. Every test starts with all of them so, as in a process of
// its own (the support library calls reset_process_state() before each test, so a test
// program run whole or shuffled gives each test the same start); a fixture calls one where it
// must undo what a test changed before its own teardown runs.
void reset_device_state();
void reset_pairing_state();
void reset_wifi_state();
void reset_panel_state();
void reset_process_state();

// A loopback block 127.K.x.y of the test's own for its life (K in 100..254): no other test
// that runs claims it, and no unit left running by anybody holds the units' addresses in it.
// The claim is an abstract socket, so it leaves no file behind and goes with the process.
class NetBlock {
 public:
  NetBlock();
  ~NetBlock();
  NetBlock(const NetBlock&) = delete;
  NetBlock& operator=(const NetBlock&) = delete;
  int k() const { return k_; }
  std::string unit_address() const { return "127." + std::to_string(k_) + ".100.1"; }
  // Whether a TCP port of the block's first unit address (127.K.100.1) can be bound.
  static bool port_free(int k, uint16_t port);
  // Whether nothing holds the ports the units serve and take on both unit addresses
  // (127.K.100.1 and .2) of the block.
  static bool block_free(int k);

 private:
  int k_ = -1;
  int claim_fd_ = -1;
};

// Creates a temporary folder, makes it $KV_ROOT for this process, and removes it again.
// The test's first root gives it an emulated Wi-Fi air of its own inside the folder
// ($KV_AIR) and a loopback block of its own ($KV_NET), so tests that run side by side never
// meet; both variables get their former values back when that root goes. A root made while
// another lives (a second unit in the same test) keeps the test's air and block.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  // Host path of a unit path ("/plor/sys_cfg.ini").
  std::string unit(const std::string& unit_path) const { return path_ + unit_path; }
  std::string air() const { return path_ + "/air"; }
  // The block this root claimed; -1 for a root that kept the test's.
  int block() const { return block_ ? block_->k() : -1; }

 private:
  std::string path_;
  std::unique_ptr<NetBlock> block_;
  struct SavedEnv {
    bool set = false;
    std::string value;
  };
  SavedEnv old_air_, old_net_;
};

// Collects what the program prints while it lives: the message of every log line (without
// its prefix and line end) and the whole text of every other print (rtsp_plain, hal_printf,
// HAL_PRT, the diagnostics on standard error). A filter, when given, chooses the texts.
// Captures may live at the same time (nested, or a fixture's and a test's); each sees
// every text.
class LogCapture {
 public:
  using Filter = std::function<bool(const LogText& text)>;
  LogCapture();
  explicit LogCapture(Filter filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  // Called by the sink's hook for every text.
  void take(const LogText& text);

 private:
  Filter filter_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);
// What stands at a path, to compare before and after: "(missing)", "(directory)" with the
// bytes of the file "inside" it, or "(file)" with its bytes.
std::string path_snapshot(const std::string& path);

// Makes the unit's flash full (every write of file data outside its /tmp fails with ENOSPC)
// or gives it room again: the [disk] full line of the root's world file. The board of this
// process takes the change before it returns; a unit in another process takes it from the file.
void set_disk_full(const std::string& root, bool full);

// The names of a process's threads (this process's when pid is 0), and whether one of
// them has the name.
std::vector<std::string> thread_names(pid_t pid = 0);
bool thread_runs(const std::string& name, pid_t pid = 0);

// A child process: started with extra environment, its standard output and error going
// to files; ended by its pid when the object goes. The child leads a process group of its
// own, which the object's end kills whole (a player's helpers go with it), and it dies with
// the test: the kernel kills it when the thread that made it ends, so a test killed by a
// time-out leaves no unit behind. Make children from the test's main thread (or from a
// thread that outlives them).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_file,
        const std::string& cwd = "");
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the end; true with the exit status (or 128 + signal) when it ended in time.
  bool wait_exit(std::chrono::milliseconds timeout, int* status);
  void signal(int signo);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The threads of this process that run now under one of the names (the names ps shows);
// a thread already on its way out (one that a join has just waited for) is not counted.
int threads_named(std::initializer_list<std::string_view> names);

// The test's time budget: the time its ctest time-out leaves it, less the room its teardown
// and diagnostics need. ctest hands it over as KV_TEST_BUDGET_S (tests/CMakeLists.txt sets
// it beside the time-out); each test's start (fresh_state) starts it again. Without it (a
// program run by hand) there is no budget. Every wait of a test ends at the budget at the
// latest: a test whose chained deadlines would outlast its time-out fails at the wait that
// runs out, with that wait's diagnostics, instead of being killed without a word.
void test_budget_start();
// The end of the test's budget (time_point::max() when it has none).
std::chrono::steady_clock::time_point test_budget_end();
// `want` cut to what is left of the budget (never below zero).
std::chrono::milliseconds test_budget_clip(std::chrono::milliseconds want);
// Says once per test, on standard error, that a wait was cut short by the budget.
void test_budget_note_cut(std::chrono::milliseconds asked);

// Polls until pred() is true or the timeout passes (or the test's budget ends first; so does
// Child::wait_exit).
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const std::chrono::milliseconds allowed = test_budget_clip(timeout);
  auto end = std::chrono::steady_clock::now() + allowed;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  if (pred()) return true;
  if (allowed < timeout) test_budget_note_cut(timeout);
  return false;
}
