// A test program killed while its units run (by ctest's time-out, or by a person) leaves no
// unit behind: the units die with the program that started them.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The start time of a process (clock ticks after boot), so that a pid taken again by a new
// process is not taken for the old one; empty when no process has the pid.
std::string start_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // After the name: state is field 3, start time field 22.
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) pos = stat.find(' ', pos) + 1;
  if (pos == std::string::npos || pos == 0) return "";
  return stat.substr(pos, stat.find(' ', pos) - pos);
}

// Whether the process that had this start time still runs (a zombie has ended).
bool still_runs(pid_t pid, const std::string& started) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return false;
  return start_time(pid) == started;
}

std::string own_program() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(KilledTest, LeavesNoUnitRunning) {
  TempRoot base;
  const std::string report = base.path() + "/report";
  // The helper is this program running the test below, which starts a transmitter and waits.
  Child helper({own_program(), "--gtest_filter=KilledTest.DISABLED_StartsAUnitAndWaits",
                "--gtest_also_run_disabled_tests"},
               {"KV_KILLED_TEST_REPORT=" + report}, base.path() + "/helper.out");
  pid_t unit = -1;
  std::string unit_root;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string text = read_file(report);
        size_t sp = text.find(' ');
        if (text.empty() || text.back() != '\n' || sp == std::string::npos) return false;
        unit = static_cast<pid_t>(std::atol(text.c_str()));
        unit_root = text.substr(sp + 1, text.size() - sp - 2);
        return true;
      },
      120s, 50ms))
      << read_file(base.path() + "/helper.out");
  ASSERT_GT(unit, 0);
  const std::string started = start_time(unit);
  ASSERT_FALSE(started.empty()) << "the unit runs";
  // The unit is well into its start (it has laid its root out and printed its first lines).
  ASSERT_TRUE(wait_until([&] { return file_exists(unit_root + "/plor/sys_cfg.ini"); }, 120s, 50ms));
  ASSERT_TRUE(still_runs(unit, started));

  helper.signal(SIGKILL);
  int status = 0;
  ASSERT_TRUE(helper.wait_exit(60s, &status));
  EXPECT_EQ(status, 128 + SIGKILL);
  // The kernel ends the unit with its parent; its new parent reaps it.
  EXPECT_TRUE(wait_until([&] { return !still_runs(unit, started); }, 60s, 50ms)) << "the unit outlived its test";
  if (still_runs(unit, started)) kill(unit, SIGKILL);  // by its pid, so the run leaves nothing
  // The helper had no chance to clean its root.
  if (unit_root.rfind("/tmp/kv210-test-", 0) == 0) remove_tree(unit_root);
}

// Runs only as the helper of the test above: starts a transmitter in a root of its own,
// reports the unit's pid and root, and waits to be killed.
TEST(KilledTest, DISABLED_StartsAUnitAndWaits) {
  const char* report = std::getenv("KV_KILLED_TEST_REPORT");
  if (!report) GTEST_SKIP() << "the helper of KilledTest.LeavesNoUnitRunning";
  TempRoot root;
  ASSERT_GE(root.block(), 0);
  Child unit({std::string(KV_BIN_DIR) + "/kv210_tx"},
             {"KV_ROOT=" + root.path(), "KV_NET=" + std::to_string(root.block()), "KV_AIR=" + root.air()},
             root.path() + "/unit.out", root.path());
  const std::string tmp = std::string(report) + ".new";
  write_file(tmp, std::to_string(unit.pid()) + " " + root.path() + "\n");
  ASSERT_EQ(rename(tmp.c_str(), report), 0);
  for (;;) pause();
}

}  // namespace
