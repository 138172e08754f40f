/*
 * Runs command lines through port_system, port_popen and emu_shell_run and compares what they
 * leave behind: statuses, output, files under a temporary root, the shell's log and its table of
 * processes. The fixture starts the unit in a root of its own before a test, and afterwards stops
 * what still runs. Tests about concurrency hold a program inside a Gate or set long ping
 * intervals, so that "still running" is a fact and not a matter of timing. The reboot test needs a
 * process it can replace, so it starts a helper program as a child and compares the notes written
 * before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/device_state.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Only an upper bound: the waits that use it end as soon as their condition holds, so a passing
// run does not spend this time.
constexpr auto kDeadline = 20s;

// A program of the test that stops inside until the test lets it go (or, so that a fault
// fails the test instead of hanging it, until the deadline: then it fails).
class Gate {
 public:
  // The returned program keeps a pointer to this Gate, so the Gate must outlive each run of it.
  EmuShellProgram program() {
    return [this](const std::vector<std::string>&, std::string& out) {
      std::unique_lock<std::mutex> guard(lock_);
      // Counted and announced under the lock. A thread in wait_entered can go on only once
      // wait_for below has released that lock, so by then the program is really waiting inside.
      ++entered_;
      cv_.notify_all();
      // The predicate is tested before the first sleep, so a gate opened early lets the program
      // straight through. Status 9 marks the deadline and differs from the 0 that the tests
      // expect.
      if (!cv_.wait_for(guard, kDeadline, [this] { return open_; })) return 9;
      out = "gate passed\n";
      return 0;
    };
  }
  // entered_ counts entries and never goes down, so this asks whether n runs have come in so far,
  // not whether n are inside now. False means that the deadline passed.
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, kDeadline, [&] { return entered_ >= n; });
  }
  // Nothing closes the gate again: later runs of the program pass without stopping.
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Gives one string per process with exactly this name, its arguments joined by single spaces:
// {"hostapd", "-B"} becomes "hostapd -B". It is a snapshot, so a test that has just used & must
// first wait for the process to appear.
std::vector<std::string> running(const std::string& name) {
  std::vector<std::string> lines;
  for (auto& p : emu_shell_processes()) {
    if (p.name != name) continue;
    std::string line;
    for (auto& a : p.argv) line += (line.empty() ? "" : " ") + a;
    lines.push_back(line);
  }
  return lines;
}

bool none_running() { return emu_shell_processes().empty(); }

// Splits at the first '=' only, so a value may contain more of them. "fds=" gives an empty value,
// a line without '=' is skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// root is a member, so it exists before SetUp and is destroyed after TearDown: the processes are
// stopped while their root is still there.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A transmitter: the 192.168.100.1 that the pings here ask is the unit's own address.
    g_device.dev_type = DEV_TX;
    // Called for its effect, not its result: as in the reboot helper, the first path lookup starts
    // the unit with its root.
    port_path("/");
  }
  void TearDown() override {
    emu_shell_stop_all();
    // The interval is shared by the whole process. Tests here set it to 1 ms or to a minute, and
    // either would carry over into the next test.
    emu_shell_set_ping_interval(1000);
  }
  std::string log() { return read_file(root.unit("/emu/shell.log")); }
  void set_link(int rtt_ms, int loss_percent) {
    write_file(emu_world_file(), "[link]\nrtt_ms = " + std::to_string(rtt_ms) +
                                     "\nloss_percent = " + std::to_string(loss_percent) + "\n");
    // A failed ASSERT leaves only this function: the calling test is marked as failed but goes on.
    ASSERT_EQ(emu_world().rtt_ms, rtt_ms);  // a write that has ended is taken at once
  }
  TempRoot root;
};

TEST_F(Shell, FileCommandsActOnMappedPaths) {
  ::mkdir(root.unit("/plor/version").c_str(), 0777);
  write_file(root.unit("/plor/version/old"), "x");
  ::mkdir(root.unit("/plor/version/dir").c_str(), 0777);
  write_file(root.unit("/plor/version/dir/f"), "y");
  write_file(root.unit("/plor/version/.hidden"), "z");

  // The doubled slash and the options after the operand are deliberate: the pattern must still
  // expand to old and dir, and -rf must still count.
  EXPECT_EQ(port_system("rm /plor/version//* -rf"), 0);
  EXPECT_FALSE(file_exists(root.unit("/plor/version/old")));
  EXPECT_FALSE(file_exists(root.unit("/plor/version/dir")));
  EXPECT_TRUE(file_exists(root.unit("/plor/version/.hidden"))) << "a wildcard does not match dot files";
  EXPECT_EQ(port_system("touch /plor/version//v1.2.4"), 0);
  EXPECT_TRUE(file_exists(root.unit("/plor/version/v1.2.4")));

  FILE* f = port_popen("ls /plor/version/v1.2.4", "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  // The program prints the path as the unit knows it, not the longer host path below the root.
  EXPECT_STREQ(line, "/plor/version/v1.2.4\n");
  EXPECT_EQ(fgets(line, sizeof line, f), nullptr) << "the pipe ends with the program";
  EXPECT_EQ(port_pclose(f), 0);

  EXPECT_EQ(port_system("mkdir -p /plor/a/b && echo hello > /plor/a/b/t.txt; cp /plor/a/b/t.txt /plor/c.txt"), 0);
  EXPECT_EQ(read_file(root.unit("/plor/c.txt")), "hello\n");
  // The target ends in a slash, so the file moves into the folder and keeps its name, c.txt.
  EXPECT_EQ(port_system("mv /plor/c.txt /plor/a/"), 0);
  EXPECT_EQ(read_file(root.unit("/plor/a/c.txt")), "hello\n");
  EXPECT_EQ(port_system("chmod 600 /plor/a/c.txt"), 0);
  struct stat st;
  ASSERT_EQ(stat(root.unit("/plor/a/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  f = port_popen("cat /plor/a/b/t.txt", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "hello\n");
  port_pclose(f);
}

// The file to protect is a sibling of the root: for a root /x/r it is /x/r-outside, and the
// command is "rm -rf /../r-outside". If ".." were resolved on the host path, it would hit that
// file. With -f a missing file is no error, hence status 0.
TEST_F(Shell, PathsCannotLeaveTheRoot) {
  std::string outside = root.path() + "-outside";
  write_file(outside, "keep");
  EXPECT_EQ(port_system(("rm -rf /../" + outside.substr(outside.rfind('/') + 1)).c_str()), 0);
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(port_system("rm -rf /"), 0);
  EXPECT_TRUE(file_exists(root.path())) << "the root itself is never removed";
  unlink(outside.c_str());
}

TEST_F(Shell, EveryCommandIsRecordedWithItsStatus) {
  EXPECT_EQ(port_system("ifconfig wlan0 up"), 0);
  // port_system returns a status in the form of wait(), with the exit code in the second byte: 1
  // << 8 is 256. After a ';' the last command decides. The log holds the plain code, one line per
  // command and not per command line.
  EXPECT_EQ(port_system("insmod /plor/wifi/compat.ko; killall hostapd"), 1 << 8) << "no hostapd runs";
  EXPECT_EQ(port_system("rm /plor/not-there"), 1 << 8);
  EXPECT_EQ(port_system("frobnicate --now"), 127 << 8);
  EXPECT_EQ(port_system("udhcpd -fS /plor/udhcpd.conf"), 0);
  std::string text = log();
  EXPECT_NE(text.find("0 ifconfig wlan0 up\n"), std::string::npos);
  // (the Wi-Fi driver is loaded already: insmod fails as the kernel refuses it)
  EXPECT_NE(text.find("1 insmod /plor/wifi/compat.ko\n1 killall hostapd\n"), std::string::npos);
  EXPECT_NE(text.find("1 rm /plor/not-there\n"), std::string::npos);
  EXPECT_NE(text.find("127 frobnicate --now\n"), std::string::npos);
  EXPECT_NE(text.find("0 udhcpd -fS /plor/udhcpd.conf\n"), std::string::npos) << "a daemon is recorded at its start";
}

// && and || have equal rank and are taken from left to right, and a skipped command leaves the
// status as it was. In "rm /plor/none && echo a || echo b", rm gives 1, echo a is skipped, the
// status is still 1, so echo b runs and the line ends with 0.
TEST_F(Shell, AndOrListsFollowTheStatusOfTheCommandBefore) {
  struct Case {
    const char* line;
    int status;
    const char* trace;
  };
  const Case cases[] = {
      {"rm /plor/none && echo a >> /tmp/t", 1 << 8, ""},
      {"touch /tmp/x && echo a >> /tmp/t", 0, "a\n"},
      {"rm /plor/none; echo a >> /tmp/t", 0, "a\n"},
      {"echo a >> /tmp/t; rm /plor/none", 1 << 8, "a\n"},
      {"rm /plor/none || echo a >> /tmp/t", 0, "a\n"},
      {"touch /tmp/x || echo a >> /tmp/t", 0, ""},
      {"rm /plor/none && echo a >> /tmp/t || echo b >> /tmp/t", 0, "b\n"},
      {"touch /tmp/x && echo a >> /tmp/t || echo b >> /tmp/t", 0, "a\n"},
      {"frobnicate && echo a >> /tmp/t; echo b >> /tmp/t && echo c >> /tmp/t", 0, "b\nc\n"},
      {"echo 'a && b || c; d' >> /tmp/t", 0, "a && b || c; d\n"},
  };
  for (const auto& c : cases) {
    // The commands append to this file, so it must go before each case, or the trace would hold
    // the output of earlier ones.
    unlink(root.unit("/tmp/t").c_str());
    EXPECT_EQ(port_system(c.line), c.status) << c.line;
    EXPECT_EQ(read_file(root.unit("/tmp/t")), c.trace) << c.line;
  }
}

TEST_F(Shell, QuotesAndRedirections) {
  EXPECT_EQ(port_system("echo 'a; b && c' > /tmp/q && echo \"x y\" >> /tmp/q; echo z >> /tmp/q"), 0);
  EXPECT_EQ(read_file(root.unit("/tmp/q")), "a; b && c\nx y\nz\n");
  EXPECT_EQ(port_system("echo new > /tmp/q"), 0);
  EXPECT_EQ(read_file(root.unit("/tmp/q")), "new\n") << "> truncates";
  std::string out;
  EXPECT_EQ(emu_shell_run("echo gone > /dev/null; echo seen", out), 0);
  EXPECT_EQ(out, "seen\n");
  // emu_shell_run gives the plain exit code, so the failure is 1 here and not 1 << 8.
  EXPECT_EQ(emu_shell_run("echo x > /no/such/folder/f && echo not-run", out), 1);
  EXPECT_EQ(out.find("not-run"), std::string::npos) << "a redirection that fails does not run the command";
}

TEST_F(Shell, BackgroundListReturnsBeforeItsCommandsEnd) {
  Gate gate;
  emu_shell_register("gate_bg", gate.program());
  // The & covers the whole list before it, so "echo done" waits behind the gate too, while "echo
  // at-once" runs in the foreground.
  EXPECT_EQ(port_system("gate_bg && echo done > /tmp/done & echo at-once > /tmp/now"), 0);
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_EQ(read_file(root.unit("/tmp/now")), "at-once\n") << "the line went on at once";
  EXPECT_FALSE(file_exists(root.unit("/tmp/done")));
  EXPECT_EQ(running("gate_bg"), std::vector<std::string>{"gate_bg"});
  EXPECT_NE(log().find("0 gate_bg\n"), std::string::npos) << "a background command is recorded at its start";

  gate.open();
  ASSERT_TRUE(wait_until([&] { return read_file(root.unit("/tmp/done")) == "done\n"; }, kDeadline));
  // gate lives on this test's stack, so the background program must be gone before the test
  // returns.
  ASSERT_TRUE(wait_until(none_running, kDeadline));
}

TEST_F(Shell, CommandsOfTwoThreadsDoNotWaitForEachOther) {
  Gate gate;
  emu_shell_register("gate_fg", gate.program());
  std::string blocked_out;
  int blocked_status = -1;
  std::thread blocked([&] { blocked_status = emu_shell_run("gate_fg", blocked_out); });
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_EQ(running("gate_fg"), std::vector<std::string>{"gate_fg"}) << "a foreground program is a process too";

  // The other thread's program still runs inside; these commands go through meanwhile.
  emu_shell_set_ping_interval(1);
  std::string out;
  EXPECT_EQ(emu_shell_run("echo hi > /tmp/x && ping -c 2 192.168.100.1 && cat /tmp/x", out), 0);
  EXPECT_NE(out.find("2 packets received"), std::string::npos) << out;
  EXPECT_NE(out.find("hi\n"), std::string::npos);

  gate.open();
  // The other thread writes blocked_status and blocked_out, so they may be read only after this
  // join.
  blocked.join();
  EXPECT_EQ(blocked_status, 0);
  EXPECT_EQ(blocked_out, "gate passed\n");
}

TEST_F(Shell, DaemonsRunUntilKilled) {
  EXPECT_EQ(port_system("hostapd /plor/hostapd.conf -B && udhcpd -fS /plor/udhcpd.conf &"), 0);
  EXPECT_EQ(port_system("wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty_open.conf &"), 0);
  EXPECT_EQ(port_system("udhcpc -b -i wlan0 -n -s /plor/default.script"), 0) << "a daemon's command returns at once";
  // Two of the lines ended in &, so their daemons may not have started yet when port_system
  // returns. The four are hostapd, udhcpd, wpa_supplicant and udhcpc.
  ASSERT_TRUE(wait_until([] { return emu_shell_processes().size() == 4; }, kDeadline));
  EXPECT_EQ(running("hostapd"), std::vector<std::string>{"hostapd /plor/hostapd.conf -B"});
  EXPECT_EQ(running("udhcpd"), std::vector<std::string>{"udhcpd -fS /plor/udhcpd.conf"});
  EXPECT_EQ(running("udhcpc"), std::vector<std::string>{"udhcpc -b -i wlan0 -n -s /plor/default.script"});

  EXPECT_EQ(port_system("killall -15 udhcpc && killall -15 wpa_supplicant"), 0);
  EXPECT_TRUE(running("udhcpc").empty()) << "killall returns when the process is gone";
  EXPECT_TRUE(running("wpa_supplicant").empty());
  EXPECT_EQ(running("hostapd").size(), 1u) << "only the named processes end";

  EXPECT_EQ(port_system("killall udhcpd && killall hostapd"), 0);
  EXPECT_TRUE(none_running());

  std::string out;
  EXPECT_EQ(port_system("killall hostapd"), 1 << 8);
  EXPECT_EQ(emu_shell_run("killall udhcpd && killall hostapd", out), 1);
  EXPECT_EQ(out, "killall: udhcpd: no process killed\n") << "the && stops at the first failure";
}

TEST_F(Shell, RegisteredDaemonBodiesRunOnTheirOwnThreadUntilStopped) {
  // Shared with the daemon's body, so the flag lives as long as whichever of the two ends last.
  auto stopped_by_request = std::make_shared<std::atomic<bool>>(false);
  emu_shell_register_daemon("beacon", [stopped_by_request](EmuProcess& p) {
    p.write_line("up " + p.argv().back());
    while (!p.wait_stop(60 * 1000)) {
    }
    *stopped_by_request = p.stop_requested();
    return 0;
  });
  EXPECT_EQ(port_system("beacon -c /plor/b.conf > /tmp/beacon.out"), 0);
  // The body writes from its own thread, after the command may have returned, so its output has to
  // be waited for.
  ASSERT_TRUE(wait_until([&] { return read_file(root.unit("/tmp/beacon.out")) == "up /plor/b.conf\n"; }, kDeadline));
  EXPECT_EQ(running("beacon"), std::vector<std::string>{"beacon -c /plor/b.conf"});
  EXPECT_EQ(port_system("killall beacon"), 0);
  // Can be read at once: killall returns only when the process is gone, and the body sets the flag
  // before it ends.
  EXPECT_TRUE(*stopped_by_request);
  EXPECT_TRUE(none_running());

  // A daemon that reports its start: the line waits for it, and sees a failure to start.
  emu_shell_register_daemon(
      "starter",
      [](EmuProcess& p) {
        // Returns before ready(), so the waiting line gets 2 as the command's status and the &&
        // skips its echo.
        if (p.argv().size() > 1 && p.argv()[1] == "bad") return 2;
        // Releases the waiting line with status 0 while the body goes on running.
        p.ready();
        p.wait_stop(60 * 1000);
        return 0;
      },
      true);
  unlink(root.unit("/tmp/t").c_str());
  EXPECT_EQ(port_system("starter bad && echo a >> /tmp/t"), 2 << 8);
  EXPECT_EQ(port_system("starter good && echo b >> /tmp/t"), 0);
  EXPECT_EQ(read_file(root.unit("/tmp/t")), "b\n");
  EXPECT_EQ(running("starter"), std::vector<std::string>{"starter good"});
  EXPECT_NE(log().find("2 starter bad\n0 starter good\n"), std::string::npos);
}

TEST_F(Shell, TheUnitsEndStopsEveryProcess) {
  emu_shell_set_ping_interval(60 * 1000);
  EXPECT_EQ(port_system("hostapd /plor/hostapd_open.conf -B && udhcpd -fS /plor/udhcpd.conf &"), 0);
  EXPECT_EQ(port_system("ping 192.168.100.1 > /tmp/ping.out"), 0) << "a ping without a count is a daemon";
  EXPECT_EQ(port_system("sleep 3600 &"), 0);
  ASSERT_TRUE(wait_until([] { return emu_shell_processes().size() == 4; }, kDeadline));
  // After the first reply the ping has a minute to wait and the sleep an hour, so the exit hooks
  // must interrupt both rather than wait for them.
  ASSERT_TRUE(wait_until([&] { return read_file(root.unit("/tmp/ping.out")).find("seq=0") != std::string::npos; },
                         kDeadline));
  emu_run_exit_hooks();
  EXPECT_TRUE(none_running());
}

TEST_F(Shell, PopenOfAContinuousPingHandsOverLinesAsThePingPrints) {
  // One reply per minute: the lines read here come while ping still runs.
  emu_shell_set_ping_interval(60 * 1000);
  FILE* f = port_popen("ping 192.168.100.1", "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "PING 192.168.100.1 (192.168.100.1): 56 data bytes\n");
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "64 bytes from 192.168.100.1: seq=0 ttl=64 time=2.000 ms\n");
  EXPECT_EQ(running("ping"), std::vector<std::string>{"ping 192.168.100.1"});

  int status = port_pclose(f);
  // This is the status of a program ended by a signal, not an exit code shifted by 8: the ping
  // loses the reader of its pipe.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_TRUE(none_running()) << "port_pclose ends the ping";

  // A ping with a count prints as it goes too, and port_pclose ends it early.
  f = port_popen("ping -c 5 192.168.100.1", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "64 bytes from 192.168.100.1: seq=0 ttl=64 time=2.000 ms\n");
  // Five replies a minute apart would take about four minutes more, so the ping cannot have ended
  // by itself.
  EXPECT_EQ(running("ping").size(), 1u);
  port_pclose(f);
  EXPECT_TRUE(none_running());
}

TEST_F(Shell, PingWithACountPrintsEveryReplyAndTheSummary) {
  emu_shell_set_ping_interval(1);
  struct Case {
    int rtt_ms, loss_percent, count;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {2, 0, 3, 0,
       "PING 192.168.100.2 (192.168.100.2): 56 data bytes\n"
       "64 bytes from 192.168.100.2: seq=0 ttl=64 time=2.000 ms\n"
       "64 bytes from 192.168.100.2: seq=1 ttl=64 time=2.000 ms\n"
       "64 bytes from 192.168.100.2: seq=2 ttl=64 time=2.000 ms\n"
       "\n--- 192.168.100.2 ping statistics ---\n"
       "3 packets transmitted, 3 packets received, 0% packet loss\n"
       "round-trip min/avg/max = 2.000/2.000/2.000 ms\n"},
      {250, 50, 4, 0,
       "PING 192.168.100.2 (192.168.100.2): 56 data bytes\n"
       "64 bytes from 192.168.100.2: seq=0 ttl=64 time=250.000 ms\n"
       "64 bytes from 192.168.100.2: seq=2 ttl=64 time=250.000 ms\n"
       "\n--- 192.168.100.2 ping statistics ---\n"
       "4 packets transmitted, 2 packets received, 50% packet loss\n"
       "round-trip min/avg/max = 250.000/250.000/250.000 ms\n"},
      {5, 100, 2, 1,
       "PING 192.168.100.2 (192.168.100.2): 56 data bytes\n"
       "\n--- 192.168.100.2 ping statistics ---\n"
       "2 packets transmitted, 0 packets received, 100% packet loss\n"},
  };
  // Loss is spread evenly and not at random: at 50% and four requests, seq 0 and 2 are answered
  // and 1 and 3 are lost. One reply is enough for status 0. With none the status is 1 and the
  // round-trip line is left out.
  for (const auto& c : cases) {
    set_link(c.rtt_ms, c.loss_percent);
    std::string out;
    EXPECT_EQ(emu_shell_run("ping -c " + std::to_string(c.count) + " 192.168.100.2", out), c.status);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  EXPECT_EQ(emu_shell_run("ping -c 1 not-an-address", out), 1);
  EXPECT_EQ(out, "ping: bad address 'not-an-address'\n");
}

TEST_F(Shell, RegisteredProgramsGetTheirArguments) {
  auto seen = std::make_shared<std::vector<std::string>>();
  emu_shell_register("probe", [seen](const std::vector<std::string>& argv, std::string& out) {
    *seen = argv;
    out = "started\n";
    return 3;
  });
  FILE* f = port_popen("/usr/sbin/probe -B /plor/hostapd.conf", "r");
  ASSERT_NE(f, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "started\n");
  // Closing the pipe first also makes sure that the program has ended before *seen is read. Its
  // return value 3 arrives as 3 << 8.
  EXPECT_EQ(port_pclose(f), 3 << 8);
  // The program sees its name without the folder: "/usr/sbin/probe" arrives as "probe".
  EXPECT_EQ(*seen, (std::vector<std::string>{"probe", "-B", "/plor/hostapd.conf"}));
}

// Gives the reboot tests a known start, with no role link at all. A link that is not there is no
// error, as the result of unlink is ignored.
void remove_role_links(const TempRoot& root) {
  for (const char* role : {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"}) {
    unlink(root.unit(std::string("/plor/") + role).c_str());
  }
}

TEST_F(Shell, RebootWithoutARoleLinkFailsAndLeavesTheUnitAlone) {
  remove_role_links(root);
  auto hook_ran = std::make_shared<std::atomic<bool>>(false);
  emu_at_exit([hook_ran] { *hook_ran = true; });
  EXPECT_EQ(port_system("hostapd -B /plor/hostapd.conf"), 0);
  // The failure must come before anything is torn down: the hook has not run and hostapd is still
  // there.
  EXPECT_EQ(port_system("reboot -f"), 1 << 8);
  EXPECT_FALSE(*hook_ran);
  EXPECT_EQ(running("hostapd").size(), 1u);
  EXPECT_NE(log().find("1 reboot -f\n"), std::string::npos);
}

TEST_F(Shell, RebootExecutesTheRoleLinkInTheSameProcess) {
  remove_role_links(root);
  // The link leads back to the helper itself. Started as kv210_rx, it takes its other branch and
  // writes "after" instead of rebooting again.
  ASSERT_EQ(symlink(SHELL_REBOOT_HELPER, root.unit("/plor/kv210_rx").c_str()), 0);
  std::string out = root.path() + "/child.out";
  Child child({SHELL_REBOOT_HELPER, "--kept"}, {"KV_ROOT=" + root.path(), "KV_NET=7"}, out);
  int status = -1;
  ASSERT_TRUE(child.wait_exit(60s, &status)) << read_file(out);
  EXPECT_EQ(status, 0) << read_file(out);
  EXPECT_FALSE(file_exists(root.path() + "/returned")) << "reboot does not come back";

  auto before = key_values(read_file(root.path() + "/before"));
  auto after = key_values(read_file(root.path() + "/after"));
  ASSERT_FALSE(after.empty()) << read_file(out);
  EXPECT_EQ(after["pid"], std::to_string(child.pid()));
  EXPECT_EQ(after["pid"], before["pid"]);
  // Without a descriptor really open before the reboot, the empty list checked next would prove
  // nothing.
  EXPECT_NE(before["fd"], "-1");
  EXPECT_EQ(after["fds"], "") << "every descriptor above 2 is closed";
  EXPECT_EQ(after["cwd"], before["cwd"]);
  EXPECT_EQ(after["cwd"], root.unit("/plor"));
  EXPECT_EQ(after["net"], "7");
  EXPECT_EQ(after["args"], "--kept");
  EXPECT_EQ(after["hook"], "ran") << "the exit hooks ran before the new program started";
  EXPECT_NE(log().find("0 reboot\n"), std::string::npos);
}

}  // namespace
