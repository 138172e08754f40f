// A unit's life as a user meets it: a SIGTERM at each step of the start-up, a settings file
// with a damaged line, and a settings file whose mode the user chose. The real executable
// runs through its role link in a fresh unit root on a loopback block of its own, and is
// ended by its pid; the shell log and the settings file are read back afterwards (the file
// with Python's configparser, a reader that is not ours).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/system/ini_reader.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool has_line(const std::string& dump, const std::string& line) {
  return ("\n" + dump).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The daemons of the Wi-Fi side, and the shell log's lines (after their exit code) that
// start and stop them.
const char* const kDaemons[] = {"hostapd", "udhcpd", "wpa_supplicant", "udhcpc"};

std::string command_of(const std::string& log_line) {
  size_t space = log_line.find(' ');
  return space == std::string::npos ? "" : log_line.substr(space + 1);
}
bool starts_daemon(const std::string& command, const std::string& daemon) { return command.rfind(daemon + " ", 0) == 0; }
bool kills_daemon(const std::string& command, const std::string& daemon) {
  return command.rfind("killall", 0) == 0 && command.size() >= daemon.size() &&
         command.compare(command.size() - daemon.size(), daemon.size(), daemon) == 0;
}

// The Wi-Fi daemons that would outlive the program: each one started after the last killall
// of its name (or never killed at all), as "name at line N".
std::vector<std::string> daemons_left_running(const std::string& shell_log) {
  std::vector<std::string> left;
  std::vector<std::string> lines = lines_of(shell_log);
  for (const char* d : kDaemons) {
    size_t last_kill = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (kills_daemon(command_of(lines[i]), d)) last_kill = i + 1;
    }
    for (size_t i = last_kill; i < lines.size(); ++i) {
      if (starts_daemon(command_of(lines[i]), d)) left.push_back(std::string(d) + " at line " + std::to_string(i + 1));
    }
  }
  return left;
}

// A unit started through its role link in a root of the test's own.
class UnitLife : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(block.k(), 0) << "no free loopback block"; }
  void TearDown() override {
    unit.reset();  // ends it by its pid when it still runs
    unlink(out_file.c_str());
  }
  void start(const std::string& role) {
    out_file = root.path() + "-" + role + ".out";
    unit = std::make_unique<Child>(std::vector<std::string>{std::string(KV_BIN_DIR) + "/" + role},
                                   std::vector<std::string>{"KV_ROOT=" + root.path(), "KV_NET=" + std::to_string(block.k())},
                                   out_file, root.path());
  }
  std::string output() const { return read_file(out_file); }
  std::string shell_log() const { return read_file(root.unit("/emu/shell.log")); }
  std::string cfg() const { return root.unit("/plor/sys_cfg.ini"); }
  // Ends the unit with SIGTERM: it must end by itself with status 0.
  void stop() {
    unit->signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(unit->wait_exit(seconds(15), &status)) << output();
    EXPECT_EQ(status, 0) << output();
  }
  // Runs panel_sim on the unit's panel socket until it has heard what it expects.
  int panel(std::vector<std::string> args, std::string* text) {
    args.insert(args.begin(), {std::string(KV_BIN_DIR) + "/panel_sim", "--socket", root.unit("/emu/panel.sock")});
    const std::string file = root.path() + "-panel.out";
    Child sim(args, {}, file);
    int status = -1;
    bool ended = sim.wait_exit(seconds(120), &status);
    *text = read_file(file);
    unlink(file.c_str());
    return ended ? status : -1;
  }

  NetBlock block;
  TempRoot root;
  std::string out_file;
  std::unique_ptr<Child> unit;
};

// ---- a SIGTERM at each step of the start-up ----

// Where a step of the start-up shows: a line of the unit's output, a command in its shell
// log, or a thread of its own.
enum class Seen { kOutput, kShell, kThread };
struct Step {
  const char* name;
  Seen where;
  const char* ap_text;       // on a role that runs the access point
  const char* station_text;  // on a station role
};
struct StopCase {
  const char* role;
  bool access_point;
  Step step;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.role << "_" << c.step.name; }

// The start-up's steps in their order.
const Step kSteps[] = {
    {"version_stamp", Seen::kShell, "touch /plor/version/", "touch /plor/version/"},
    {"settings_load", Seen::kOutput, "load config file ...", "load config file ..."},
    {"watchdog", Seen::kOutput, "This thread id : ", "This thread id : "},
    {"driver_unload", Seen::kShell, "rmmod ath6kl_usb", "rmmod ath6kl_usb"},
    {"driver_load", Seen::kShell, "insmod /plor/wifi/ath6kl_usb.ko", "insmod /plor/wifi/ath6kl_usb.ko"},
    {"pins_and_fan", Seen::kOutput, "init for gpio fan", "init for gpio fan"},
    {"wifi_side", Seen::kOutput, "==== ap_start_ap_sever", "ifconfig wlan0 up success"},
    {"start_up_pause", Seen::kShell, "udhcpd -fS /plor/udhcpd.conf", "udhcpc -b -i wlan0"},
    {"media_sequence", Seen::kThread, "sys_hal_av", "sys_hal_av"},
    {"rtsp_side", Seen::kThread, "rtsp_server", "rtsp_server"},
};

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> cases;
  for (const Step& s : kSteps) {
    cases.push_back({"kv210_tx", true, s});
    cases.push_back({"kv210_rx", false, s});
  }
  return cases;
}

class StopDuringStartUp : public UnitLife, public ::testing::WithParamInterface<StopCase> {};

// Once the shutdown has begun the start-up starts nothing more: no Wi-Fi daemon outlives
// the program (none starts after the shutdown's killall), and the unit ends by itself with
// status 0 within the usual few seconds.
TEST_P(StopDuringStartUp, StartsNothingMoreAndEnds) {
  const StopCase& c = GetParam();
  start(c.role);
  const std::string text = c.access_point ? c.step.ap_text : c.step.station_text;
  auto reached = [&] {
    switch (c.step.where) {
      case Seen::kOutput: return output().find(text) != std::string::npos;
      case Seen::kShell: return shell_log().find(text) != std::string::npos;
      case Seen::kThread: return thread_runs(text, unit->pid());
    }
    return false;
  };
  ASSERT_TRUE(wait_until(reached, seconds(60), milliseconds(5))) << text << "\n" << output();
  const auto signalled = std::chrono::steady_clock::now();
  unit->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(unit->wait_exit(seconds(30), &status)) << output();
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
  EXPECT_EQ(status, 0) << output();
  const std::string out = output();
  EXPECT_NE(out.find("[kill -15] mprogram termination abnormally!"), std::string::npos) << out;
  const std::string shell = shell_log();
  EXPECT_EQ(daemons_left_running(shell), std::vector<std::string>{}) << shell;
  // The role's own Wi-Fi side was stopped by the shutdown.
  const std::string kill = c.access_point ? "killall hostapd" : "killall -15 wpa_supplicant";
  EXPECT_NE(shell.find(kill), std::string::npos) << shell;
  RecordProperty("ms_from_sigterm_to_exit", static_cast<int>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Steps, StopDuringStartUp, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.role) + "_" + info.param.step.name;
                         });

// ---- the settings file ----

// One line that cannot be parsed between good ones: the good lines hold (the pairing access
// point, the fan off), the line is named in the log, the damaged file is kept once beside,
// and a later panel change is saved in a clean file that the next start loads whole.
TEST_F(UnitLife, ABadLineInTheSettingsCostsOnlyThatLine) {
  const std::string damaged = "[wifi]\nwifi_mode = mode_ap_wps\nthis line is no setting\n[fan]\non_off = 0\n";
  write_file(cfg(), damaged);
  start("kv210_tx");
  ASSERT_TRUE(wait_until([&] { return output().find("start wifi ap wps mode ...") != std::string::npos; }, seconds(60)))
      << output();
  std::string out = output();
  EXPECT_NE(out.find("/plor/sys_cfg.ini line 3 cannot be parsed, it is skipped"), std::string::npos) << out;
  EXPECT_EQ(out.find("load config file faile ..."), std::string::npos) << out;
  EXPECT_EQ(read_file(cfg() + ".damaged"), damaged);

  // The panel switches the fan on; the change is saved.
  std::string text;
  ASSERT_EQ(panel({"--send", "fan on", "--expect", "25=1", "--timeout", "100"}, &text), 0) << text << output();
  ASSERT_TRUE(wait_until([&] { return has_line(configparser_dump(cfg()), "fan.on_off=1"); }, seconds(30)))
      << configparser_dump(cfg()) << output();
  std::string dump = configparser_dump(cfg());
  EXPECT_TRUE(has_line(dump, "wifi.wifi_mode=mode_ap_wps")) << dump;
  EXPECT_TRUE(has_line(dump, "wifi.wifi_ch=13")) << dump;
  EXPECT_TRUE(has_line(dump, "video.video_width=1920")) << dump;
  EXPECT_EQ(output().find("fopen sys_config file faile"), std::string::npos) << output();
  EXPECT_NE(shell_log().find("hostapd /plor/hostapd_open.conf -B"), std::string::npos) << shell_log();
  stop();

  // The next start loads the clean file whole; the damaged copy stays as it was.
  unlink(out_file.c_str());
  start("kv210_tx");
  ASSERT_TRUE(wait_until([&] { return output().find("read wifi ap wps mode ...") != std::string::npos; }, seconds(60)))
      << output();
  EXPECT_EQ(output().find("cannot be parsed"), std::string::npos) << output();
  stop();
  EXPECT_TRUE(has_line(configparser_dump(cfg()), "fan.on_off=1"));
  EXPECT_EQ(read_file(cfg() + ".damaged"), damaged);
}

// A settings file that is all binary is a damaged one like any other: every line is bad,
// the damaged file is kept once beside, and the start writes a clean file with the defaults.
TEST_F(UnitLife, ABinarySettingsFileIsKeptAsideAndReplacedByACleanOne) {
  std::string binary;
  for (int i = 0; i < 2000; ++i) binary += static_cast<char>(1 + (i * 151 + 7) % 255);
  write_file(cfg(), binary);
  start("kv210_tx");
  ASSERT_TRUE(wait_until([&] { return output().find("start wifi ap mode ...") != std::string::npos; }, seconds(60)))
      << output();
  std::string out = output();
  EXPECT_NE(out.find("cannot be parsed, it is skipped"), std::string::npos) << out;
  EXPECT_EQ(out.find("load config file faile ..."), std::string::npos) << out;
  stop();
  EXPECT_EQ(read_file(cfg() + ".damaged"), binary);
  std::string dump = configparser_dump(cfg());
  EXPECT_TRUE(has_line(dump, "wifi.wifi_mode=mode_ap")) << dump;
  EXPECT_TRUE(has_line(dump, "fan.on_off=1")) << dump;
}

// The settings file keeps the mode it had across the rewrites of the start (the load adds
// the missing sections): a read-only file stays read-only, a private one private.
class SettingsMode : public UnitLife, public ::testing::WithParamInterface<mode_t> {};

TEST_P(SettingsMode, IsKeptAcrossTheRewrites) {
  const mode_t mode = GetParam();
  write_file(cfg(), "[fan]\non_off = 0\n");
  ASSERT_EQ(chmod(cfg().c_str(), mode), 0);
  start("kv210_tx");
  ASSERT_TRUE(wait_until([&] { return has_line(configparser_dump(cfg()), "language.luage=chinese"); }, seconds(60)))
      << output();
  stop();
  struct stat st {};
  ASSERT_EQ(stat(cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  std::string dump = configparser_dump(cfg());
  EXPECT_TRUE(has_line(dump, "fan.on_off=0")) << dump;
  EXPECT_TRUE(has_line(dump, "wifi.wifi_mode=mode_ap")) << dump;
  chmod(cfg().c_str(), 0644);
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsMode, ::testing::Values(0444, 0600),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[8];
                           std::snprintf(name, sizeof name, "m%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

}  // namespace
