/*
 * Drives the access-point module on an emulated board: the line editor for hostapd's file, the
 * manager that starts, stops and restarts the access point, the automatic channel change and the
 * client watch. Most tests call the step functions pass by pass with skipped pauses, and judge a
 * pass by its shell commands, its pauses, the RTSP close calls, g_device and g_ap_state. That
 * state is process-wide, so the fixtures reset it first. A command count taken before a step marks
 * where that step's commands begin. A few tests run the real threads with real waits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/device_state.h"
#include "common/network_ap_manage.h"
#include "common/network_ap_service_tcp.h"
#include "common/params.h"
#include "emu/clock.h"
#include "emu/emu.h"
#include "emu/net/air.h"
#include "emu/net/net.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kApAddr = 0xC0A86401u;  // 192.168.100.1

const char kHostapdConf[] =
    "interface=wlan0\n"
    "driver=nl80211\n"
    "ssid=PLOR_5G_000000\n"
    "hw_mode=a\n"
    "channel=36\n"
    "wpa=2\n"
    "wpa_passphrase=kv210secret\n";
// Counted from 1, as the line editor and ap_find_channel_line count.
constexpr int kChannelLine = 5;

// ---- what the module did ----
// Its waits are the board's pauses (emu_pauses_taken), its starts of the pairing server and
// of the net-role link server are seen in its log, and the close of every RTSP client is a
// recorder handed in as the program's entry hands in the server's. What they record lives
// here (reset_state clears it).
std::mutex g_rec_lock;
std::vector<size_t> g_close_calls;     // per rtsp_close_all_clients: commands run before it
std::unique_ptr<LogCapture> g_starts;  // the manager's start lines
// The capture's counts only grow while it lives, so a test forgets earlier starts by moving a base
// up to the present count. With 1 start logged and the base moved to 1, the next start again reads
// as 1.
size_t g_pairing_base = 0;
size_t g_link_server_base = 0;
std::string g_shell_log;

constexpr char kPairingStartLine[] = "start ap service tcp ...";
constexpr char kLinkServerStartLine[] = "start  net ap service tcp ...";
size_t pairing_starts() { return g_starts->count(kPairingStartLine) - g_pairing_base; }
size_t link_server_starts() { return g_starts->count(kLinkServerStartLine) - g_link_server_base; }
void forget_link_server_starts() { g_link_server_base = g_starts->count(kLinkServerStartLine); }

// The commands the shell ran, without their exit codes. The background start of hostapd and
// udhcpd is recorded when its thread runs it, so sequences leave it out (only_sync).
std::vector<std::string> shell_commands(bool only_sync = true) {
  std::vector<std::string> out;
  std::istringstream in(read_file(g_shell_log));
  std::string line;
  while (std::getline(in, line)) {
    // A log line is an exit code, a space and the command, so "0 killall udhcpd" yields "killall
    // udhcpd". A line without a space is kept whole.
    size_t sp = line.find(' ');
    std::string cmd = sp == std::string::npos ? line : line.substr(sp + 1);
    // The prefixes end in a space and must stand at the start, so "hostapd /plor/hostapd.conf -B"
    // is left out while "killall hostapd" stays in the sequence.
    if (only_sync && (cmd.rfind("hostapd ", 0) == 0 || cmd.rfind("udhcpd ", 0) == 0)) continue;
    out.push_back(cmd);
  }
  return out;
}

// The mark is an index into the synchronous commands, taken earlier as shell_commands().size().
// Background starts are left out on both sides, so a daemon that is logged late cannot shift the
// mark. A mark at the end gives an empty list.
std::vector<std::string> commands_from(size_t mark) {
  auto all = shell_commands();
  return mark < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end())
                           : std::vector<std::string>{};
}

// Polls because the daemon's command is logged by its own thread at a time the test cannot fix. It
// searches the whole log rather than from a mark, so a test that repeats a start removes the log
// in between.
bool background_ran(const std::string& cmd) {
  return wait_until(
      [&] {
        for (auto& c : shell_commands(false))
          if (c == cmd) return true;
        return false;
      },
      20s);
}

int rec_close() {
  // The number of commands already run places the close in the sequence: a value equal to the mark
  // taken before a step means the step closed the clients before its first command.
  size_t n = shell_commands().size();
  std::lock_guard<std::mutex> guard(g_rec_lock);
  g_close_calls.push_back(n);
  return 0;
}

// The process-wide state the tests touch, as a fresh process has it (the binary may also run
// every test in one process).
void reset_state() {
  std::lock_guard<std::mutex> guard(g_rec_lock);
  emu_paused_ms_reset();
  g_close_calls.clear();
  // A new capture starts empty, which is why both bases go back to 0 with it.
  g_starts = std::make_unique<LogCapture>();
  g_pairing_base = 0;
  g_link_server_base = 0;
  g_ap_state = WIFI_STATE_IDLE;
  g_ap_clients_seen = 0;
  // The defaults are the open mode and channel index 0, the automatic choice. A test that wants
  // the secured mode or a manual channel sets it afterwards.
  g_device.wifi_mode = WIFI_MODE_AP_WPS;
  g_device.wifi_ch_index = 0;
  g_device.wifi_channel = 0;
  g_device.pairing_server_running = 0;
  g_device.link_service_started = 0;
  g_device.link_ok = 0;
  g_device.chan_bad_report = 0;
  g_device.chan_quality_state = CHAN_STATE_IDLE;
}

// The module's calls out recorded; its waits pass at once (skip_pauses) or take their time.
void record_calls(bool skip_pauses = true) {
  emu_pauses_skip(skip_pauses);
  ap_manage_set_close_clients(rec_close);
}

// Back to the module's own calls: the waits take their time, nothing to close, no pairing
// server left running.
void stop_recording() {
  emu_pauses_skip(false);
  ap_manage_set_close_clients(nullptr);
  ap_service_stop();
}

// The waits since the last look, in microseconds.
std::vector<uint64_t> take_sleeps() {
  // The list is taken before the reset empties it, so two calls in a row split the pauses into
  // those before and those after a step.
  auto s = emu_pauses_taken();
  emu_paused_ms_reset();
  return s;
}

uint64_t total(const std::vector<uint64_t>& v) {
  uint64_t t = 0;
  for (auto x : v) t += x;
  return t;
}

// Line ends are dropped, so "a\n" and "a" give the same list. Tests that care about the last line
// end compare the whole text instead.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  // A missing file gives 0, which differs from each mode the tests expect. The mask drops the file
  // type and keeps the permission bits.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    // readdir promises no order, so callers that compare two listings sort them first.
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Writes the board's description, checks that it reads back and then brings the emulated board in
// line with it. A failed assert here ends this helper and not the test that called it.
void set_world_mac(const std::string& mac) {
  write_file(emu_world_file(), "[unit]\nmac = " + mac + "\n");
  ASSERT_EQ(emu_world().mac, mac);
  ASSERT_TRUE(emu_world_sync());
}

// The synchronous part of a start, in order. hostapd and udhcpd follow in the background and are
// checked through background_ran.
const std::vector<std::string> kStartCommands = {
    "ifconfig wlan0 up",
    "ifconfig wlan0 192.168.100.1 netmask 255.255.255.0",
    "mkdir -p /var/lib/misc",
    "touch /var/lib/misc/udhcpd.leases",
};
const std::vector<std::string> kStopCommands = {"killall udhcpd", "killall hostapd"};
// Drivers are unloaded from the top of the stack down and loaded from the bottom up, because a
// module another one still uses cannot be removed. The interface has to be brought up again
// afterwards, since it goes away with its driver.
const std::vector<std::string> kReloadCommands = {
    "rmmod ath6kl_usb",           "rmmod cfg80211",
    "rmmod compat",               "insmod /plor/wifi/compat.ko",
    "insmod /plor/wifi/cfg80211.ko", "insmod /plor/wifi/ath6kl_usb.ko",
    "ifconfig wlan0 up",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A unit root with the access point's files, wlan0 up with its address and every call out
// of the module recorded.
class ApManage : public ::testing::Test {
 public:
  void SetUp() override {
    // Ties the emulated network to this fixture's own block, the same number own_ap_on_air uses to
    // list the access points.
    setenv("KV_NET", std::to_string(block.k()).c_str(), 1);
    port_path("/");
    g_shell_log = root.unit("/emu/shell.log");
    reset_state();
    // The manager counts a pass without an address as a miss, so wlan0 has its address before the
    // first step.
    emu_net_set_interface("wlan0", true, kApAddr);
    write_file(conf(), kHostapdConf);
    ::chmod(conf().c_str(), 0600);
    // The open mode runs from a separate file without a passphrase, so tests can tell by the file
    // named in the hostapd command which mode was started.
    write_file(root.unit(AP_HOSTAPD_OPEN_CONF), "interface=wlan0\nssid=PLOR_OPEN\nchannel=36\n");
    write_file(root.unit("/plor/udhcpd.conf"), "start 192.168.100.2\nend 192.168.100.20\ninterface wlan0\n");
    record_calls();
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override {
    emu_shell_stop_all();
    emu_net_reset_interfaces();
    // The skipped pauses and the close recorder are process-wide and would outlive the fixture, so
    // they are put back here.
    stop_recording();
    params_free();
  }
  std::string conf() const { return root.unit(AP_HOSTAPD_CONF); }
  // Lines count from 1, and a number outside the file gives an empty string rather than a failure,
  // so the caller's comparison shows the mismatch.
  std::string conf_line(int n) const {
    auto lines = lines_of(read_file(conf()));
    return n >= 1 && static_cast<size_t>(n) <= lines.size() ? lines[static_cast<size_t>(n) - 1] : "";
  }
  void no_address() { emu_net_set_interface("wlan0", true, 0); }
  void address() { emu_net_set_interface("wlan0", true, kApAddr); }
  // The secured access point on the air, and the SSID it took from the MAC.
  std::string start_secure_ap() {
    ap_start_ap_sever(1);
    // hostapd starts in the background, so the call above returns before the access point can be
    // seen.
    EXPECT_TRUE(wait_until([] { return !emu_air_own_ap().empty(); }, 20s)) << "hostapd is on the air";
    std::string line = conf_line(3);
    // Turns "ssid=PLOR_5G_001a2b" into "PLOR_5G_001a2b". Tests hand this to a station, which has
    // to ask for the very name on the air.
    return line.substr(line.find('=') + 1);
  }
  // This unit's access point as the air shows it.
  bool own_ap_on_air(EmuAirAp* out) {
    // The air lists the access points of the block, so this unit's own is picked out by its id.
    // The result is written only on a match and is left alone when the function returns false.
    std::string id = emu_air_own_ap();
    for (auto& ap : emu_air_aps(block.k())) {
      if (ap.id != id) continue;
      *out = ap;
      return true;
    }
    return false;
  }
  bool wait_own_ap(const std::function<bool(const EmuAirAp&)>& pred) {
    return wait_until(
        [&] {
          // Looks the access point up anew on each try. During a restart it disappears and comes
          // back, so one early miss or an old channel only means trying again.
          EmuAirAp ap;
          return own_ap_on_air(&ap) && pred(ap);
        },
        20s);
  }
  NetBlock block;
  TempRoot root;
};

// ---- the line editor ----

TEST(LineEditor, EditsOneLineAndKeepsTheRest) {
  TempRoot root;
  enum Op { kDelete, kInsert, kReplace };
  struct Case {
    const char* name;
    const char* before;
    Op op;
    int line;
    const char* text;
    const char* after;
  };
  const Case cases[] = {
      {"replace a middle line", "a\nb\nc\n", kReplace, 2, "X\n", "a\nX\nc\n"},
      {"replace the last line", "a\nchannel=36\n", kReplace, 2, "channel=44\n", "a\nchannel=44\n"},
      {"replace a last line without line end", "a\nssid=x", kReplace, 2, "ssid=y\n", "a\nssid=y\n"},
      {"replace the first line", "channel=36\nb\n", kReplace, 1, "channel=48\n", "channel=48\nb\n"},
      {"replace past the end appends", "a\nb\n", kReplace, 7, "c\n", "a\nb\nc\n"},
      {"delete the first line", "a\nb\nc\n", kDelete, 1, "", "b\nc\n"},
      {"delete the last line", "a\nb\nc\n", kDelete, 3, "", "a\nb\n"},
      {"delete past the end keeps all", "a\nb\n", kDelete, 3, "", "a\nb\n"},
      {"delete line 0 keeps all", "a\nb\n", kDelete, 0, "", "a\nb\n"},
      {"insert before line 1", "a\nb\n", kInsert, 1, "X\n", "X\na\nb\n"},
      {"insert before the last line", "a\nb\n", kInsert, 2, "X\n", "a\nX\nb\n"},
      {"insert one past the end appends", "a\nb\n", kInsert, 3, "X\n", "a\nb\nX\n"},
      {"insert far past the end appends", "a\nb\n", kInsert, 99, "X\n", "a\nb\nX\n"},
      {"insert after a last line without line end", "a\nb", kInsert, 5, "c\n", "a\nb\nc\n"},
      {"inserted text without line end is its own line", "a\nb\n", kInsert, 2, "X", "a\nX\nb\n"},
      {"insert into an empty file", "", kInsert, 1, "X\n", "X\n"},
  };
  // The cases share one file, which each of them overwrites first, so none depends on the result
  // of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root.unit("/plor/edit.conf"), c.before);
    int r = c.op == kDelete   ? conf_delete_line("/plor/edit.conf", c.line)
            : c.op == kInsert ? conf_insert_line("/plor/edit.conf", c.line, c.text)
                              : conf_replace_line("/plor/edit.conf", c.line, c.text);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(root.unit("/plor/edit.conf")), c.after);
  }
}

TEST(LineEditor, LinesOfAnyLengthAndNumber) {
  TempRoot root;
  // Lines far over 255 characters and a file of 150 lines: every line but the edited one is
  // kept byte for byte, and the numbering counts whole lines.
  std::string long_a(1000, 'a'), long_b(300, 'b');
  std::string text = long_a + "\n" + long_b + "\nchannel=36\n";
  for (int i = 4; i <= 150; ++i) text += "line" + std::to_string(i) + "\n";
  write_file(root.unit(AP_HOSTAPD_CONF), text);

  char found[100];
  EXPECT_EQ(ap_find_channel_line(found, sizeof found), 3);
  EXPECT_STREQ(found, "channel=36\n");

  ASSERT_EQ(conf_replace_line(AP_HOSTAPD_CONF, 3, "channel=48\n"), 0);
  ASSERT_EQ(conf_replace_line(AP_HOSTAPD_CONF, 120, "changed\n"), 0);
  ASSERT_EQ(conf_replace_line(AP_HOSTAPD_CONF, 150, "last\n"), 0);
  auto lines = lines_of(read_file(root.unit(AP_HOSTAPD_CONF)));
  ASSERT_EQ(lines.size(), 150u);
  EXPECT_EQ(lines[0], long_a);
  EXPECT_EQ(lines[1], long_b);
  EXPECT_EQ(lines[2], "channel=48");
  EXPECT_EQ(lines[118], "line119");
  EXPECT_EQ(lines[119], "changed");
  EXPECT_EQ(lines[120], "line121");
  EXPECT_EQ(lines[149], "last");

  ASSERT_EQ(conf_delete_line(AP_HOSTAPD_CONF, 1), 0);
  ASSERT_EQ(conf_insert_line(AP_HOSTAPD_CONF, 140, "inserted\n"), 0);
  lines = lines_of(read_file(root.unit(AP_HOSTAPD_CONF)));
  ASSERT_EQ(lines.size(), 150u);
  EXPECT_EQ(lines[0], long_b);
  EXPECT_EQ(lines[138], "line140");
  EXPECT_EQ(lines[139], "inserted");
  EXPECT_EQ(lines[140], "line141");
}

TEST(LineEditor, AMissingFileStaysMissing) {
  TempRoot root;
  // Two captures split the same message by its door: error-level log lines in one, plain prints in
  // the other.
  LogCapture errors([](const LogText& t) { return t.source == LOG_SOURCE_LINE && t.level == LOG_LEVEL_ERR; });
  LogCapture plain([](const LogText& t) { return t.source == LOG_SOURCE_PLAIN; });
  const std::string path = "/plor/none.conf";
  EXPECT_EQ(conf_delete_line(path.c_str(), 1), -1);
  EXPECT_EQ(errors.count("Can't   open   file!"), 1u) << "the delete logs an error line";
  EXPECT_EQ(conf_replace_line(path.c_str(), 1, "x\n"), -1);
  // One more than after the delete, so a failed replace reports the missing file once and does not
  // go on to a second edit.
  EXPECT_EQ(errors.count("Can't   open   file!"), 2u);
  EXPECT_EQ(conf_insert_line(path.c_str(), 1, "x\n"), -1);
  // Comparing the whole list also shows that the delete and the replace before it printed nothing
  // plain.
  EXPECT_EQ(plain.lines(), std::vector<std::string>{"Can't   open   file!\n"}) << "the insert prints a plain line";
  EXPECT_FALSE(file_exists(root.unit(path)));
  EXPECT_EQ(conf_delete_line(nullptr, 1), -1);

  // A directory in the file's place is no file to edit either, and stays as it is.
  ::mkdir(root.unit("/plor/dir.conf").c_str(), 0755);
  std::string before = path_snapshot(root.unit("/plor/dir.conf"));
  EXPECT_EQ(conf_replace_line("/plor/dir.conf", 1, "x\n"), -1);
  EXPECT_EQ(path_snapshot(root.unit("/plor/dir.conf")), before);
}

TEST(LineEditor, KeepsTheModeAndLeavesNoTemporaryFile) {
  TempRoot root;
  // Several modes show that the edited file takes over the mode it had, rather than some fixed
  // one.
  for (unsigned mode : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(mode);
    write_file(root.unit(AP_HOSTAPD_CONF), kHostapdConf);
    ASSERT_EQ(::chmod(root.unit(AP_HOSTAPD_CONF).c_str(), mode), 0);
    // Listed before the edits and again afterwards: a temporary file left in the folder would make
    // the two lists differ.
    auto before = folder_entries(root.unit("/plor"));
    std::sort(before.begin(), before.end());
    ASSERT_EQ(conf_replace_line(AP_HOSTAPD_CONF, kChannelLine, "channel=153\n"), 0);
    ASSERT_EQ(conf_delete_line(AP_HOSTAPD_CONF, 1), 0);
    ASSERT_EQ(conf_insert_line(AP_HOSTAPD_CONF, 1, "interface=wlan0\n"), 0);
    EXPECT_EQ(mode_of(root.unit(AP_HOSTAPD_CONF)), mode);
    auto after = folder_entries(root.unit("/plor"));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_NE(read_file(root.unit(AP_HOSTAPD_CONF)).find("\nchannel=153\n"), std::string::npos);
  }
}

TEST(ChannelLine, FoundByItsNumber) {
  TempRoot root;
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    int line;
    const char* found;
  };
  // The result is the line's number, 0 when the file has no channel line and -1 when there is no
  // file. The key must stand at the very start of a line, so neither "#channel=1" nor " channel=2"
  // counts.
  const Case cases[] = {
      {"in the middle", kHostapdConf, kChannelLine, "channel=36\n"},
      {"the last line without line end", "ssid=a\nchannel=165", 2, "channel=165"},
      {"only at a line's start", "#channel=1\n channel=2\nchannel=48\n", 3, "channel=48\n"},
      {"the first of two", "channel=36\nchannel=48\n", 1, "channel=36\n"},
      {"none", "ssid=a\nhw_mode=a\n", 0, ""},
      {"no file", nullptr, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(root.unit(AP_HOSTAPD_CONF).c_str());
    if (c.text) write_file(root.unit(AP_HOSTAPD_CONF), c.text);
    LogCapture log;
    // Filled beforehand, so an empty result proves that the function cleared the buffer even when
    // it found nothing.
    char found[100] = "garbage=";
    EXPECT_EQ(ap_find_channel_line(found, sizeof found), c.line);
    EXPECT_STREQ(found, c.found);
    if (c.line > 0) {
      std::string shown = c.found;
      // The buffer keeps the line end but the log line does not, so it is taken off before the
      // comparison.
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      EXPECT_TRUE(log.contains("get wifi chan  = " + shown));
    }
    if (c.line < 0) {
      EXPECT_TRUE(log.contains("NO SUCH FILE"));
    }
  }
}

// ---- interface queries and the SSID ----

TEST_F(ApManage, InterfaceAddressAndMac) {
  set_world_mac("00:11:22:00:1a:2b");
  char ip[INET_ADDRSTRLEN];
  ASSERT_EQ(network_get_if_ip("wlan0", ip, sizeof ip), 0);
  EXPECT_EQ(std::string(ip), emu_net_text(emu_net_map(kApAddr)));
  char tiny[4];
  EXPECT_EQ(network_get_if_ip("wlan0", tiny, sizeof tiny), -1) << "an address that does not fit";
  no_address();
  EXPECT_EQ(network_get_if_ip("wlan0", ip, sizeof ip), -1);
  // A failed query empties the buffer, so the address from the successful call above cannot be
  // taken for a current one.
  EXPECT_STREQ(ip, "");
  EXPECT_EQ(network_get_if_ip("eth7", ip, sizeof ip), -1);
  EXPECT_EQ(network_get_if_ip(nullptr, ip, sizeof ip), -1);

  LogCapture log;
  char mac[18];
  ASSERT_EQ(get_mac_addr("wlan0", mac, sizeof mac), 0);
  EXPECT_STREQ(mac, "00:11:22:00:1a:2b");
  // The text has 17 characters and needs 18 bytes with its zero, so a size of 17 must be refused
  // rather than cut short.
  EXPECT_EQ(get_mac_addr("wlan0", mac, 17), -1) << "no room for the terminating zero";
  EXPECT_EQ(get_mac_addr(nullptr, mac, sizeof mac), -1);
  EXPECT_TRUE(log.contains("get_mac_addr: input the invalid argument!"));
  EXPECT_EQ(get_mac_addr("eth7", mac, sizeof mac), -1);
  EXPECT_TRUE(log.contains("get_mac_addr: ioctl faile..."));
}

TEST_F(ApManage, SsidFromTheMac) {
  set_world_mac("00:11:22:00:1a:2b");
  LogCapture log;
  EXPECT_EQ(ap_update_ssid(), 0);
  // The SSID ends in the last three bytes of the MAC as lower-case hex: 00:1a:2b gives 001a2b. The
  // same three bytes go into wlan_mac_tail.
  EXPECT_EQ(conf_line(3), "ssid=PLOR_5G_001a2b");
  EXPECT_EQ(lines_of(read_file(conf())).size(), 7u);
  EXPECT_EQ(mode_of(conf()), 0600u) << "the file with the passphrase keeps its mode";
  EXPECT_EQ(g_device.wlan_mac_tail[0], 0x00);
  EXPECT_EQ(g_device.wlan_mac_tail[1], 0x1a);
  EXPECT_EQ(g_device.wlan_mac_tail[2], 0x2b);
  EXPECT_TRUE(log.contains("-----ssid=ssid=PLOR_5G_001a2b"));
  EXPECT_TRUE(log.contains("conf_dir = /plor/hostapd.conf"));
  EXPECT_TRUE(log.contains("modify wifi ssid"));
  // The update handles the file that holds the passphrase, so each line it logged is searched for
  // it.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("kv210secret"), std::string::npos) << l;

  // The SSID as the file's last line is replaced in place.
  write_file(conf(), "channel=36\nssid=old");
  set_world_mac("02:ab:cd:ef:01:99");
  EXPECT_EQ(ap_update_ssid(), 0);
  // The old last line had no line end. The new one gets it, and no second SSID line is added.
  EXPECT_EQ(read_file(conf()), "channel=36\nssid=PLOR_5G_ef0199\n");
}

TEST_F(ApManage, SsidLeftAloneWithoutAUsableMac) {
  // A marker that the MAC's third-last byte could not produce here, as that byte is 0.
  g_device.wlan_mac_tail[0] = 7;
  set_world_mac("00:00:00:00:00:00");
  std::string before = path_snapshot(conf());
  LogCapture log;
  // An all-zero MAC counts as nothing to do and not as a failure: the result is 0 and the file
  // stays as it was.
  EXPECT_EQ(ap_update_ssid(), 0);
  EXPECT_EQ(path_snapshot(conf()), before);
  EXPECT_EQ(g_device.wlan_mac_tail[0], 7) << "the tail is stored only with a new SSID";
  EXPECT_FALSE(log.contains("conf_dir"));

  // No file: the MAC is good, the update fails.
  set_world_mac("00:11:22:00:1a:2b");
  ::unlink(conf().c_str());
  EXPECT_EQ(ap_update_ssid(), -1);
  EXPECT_TRUE(log.contains("NO SUCH FILE"));
  EXPECT_FALSE(file_exists(conf()));
}

// ---- the access-point manager ----

TEST_F(ApManage, ManagerStartReadsTheChannel) {
  // Leftovers of an earlier run, set on purpose: the start of the manager has to clear the pairing
  // flag and bring the state back to idle.
  g_device.pairing_server_running = 1;
  g_ap_state = WIFI_STATE_RUNNING;
  LogCapture log;
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  EXPECT_EQ(g_device.wifi_channel, 36);
  // The state keeps the channel and its line number. Later passes compare wifi_channel with
  // last_channel to notice a requested change.
  EXPECT_EQ(st.last_channel, 36);
  EXPECT_EQ(st.channel_line, kChannelLine);
  EXPECT_EQ(g_device.pairing_server_running, 0);
  EXPECT_EQ(g_ap_state, WIFI_STATE_IDLE);
  EXPECT_TRUE(log.contains("chn = 36"));

  // The cast gives both list elements the type const char*, which the loop needs to deduce one. A
  // null text stands for a missing file.
  for (const char* text : {"ssid=a\nhw_mode=a\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(text ? text : "no file");
    ::unlink(conf().c_str());
    if (text) write_file(conf(), text);
    LogCapture fail;
    EXPECT_EQ(ap_manage_init(st), -1);
    EXPECT_TRUE(fail.contains("get wifi chan is faile ..."));
  }
}

TEST_F(ApManage, SecureAccessPointStartsAndItsServicesOnce) {
  struct Case {
    int role;
    size_t closes;
    size_t link_servers;
  };
  // The role decides what comes with the secured access point: the plain sender closes the RTSP
  // clients once, and the net receiver starts the link server instead.
  for (const Case& c : {Case{DEV_TX, 1, 0}, Case{DEV_RX_NET, 0, 1}}) {
    SCOPED_TRACE(c.role);
    g_device.dev_type = c.role;
    g_device.wifi_mode = WIFI_MODE_AP;
    // Cleared for each role, because the manager starts its services only while this is 0.
    g_device.link_service_started = 0;
    g_close_calls.clear();
    forget_link_server_starts();
    // The daemons of the previous role are ended and the shell log is removed, so commands_from(0)
    // covers this role alone.
    emu_shell_stop_all();
    ::unlink(g_shell_log.c_str());
    LogCapture log;
    ApManageState st;
    ASSERT_EQ(ap_manage_init(st), 0);
    ap_manage_step(st);
    EXPECT_EQ(commands_from(0), kStartCommands);
    EXPECT_TRUE(background_ran("hostapd /plor/hostapd.conf -B"));
    // The background commands are included, so a chmod run from either side would be found.
    for (const auto& cmd : shell_commands(false)) EXPECT_EQ(cmd.find("chmod"), std::string::npos) << cmd;
    EXPECT_EQ(mode_of(conf()), 0600u) << "the file with the passphrase keeps its mode";
    EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
    ASSERT_EQ(g_close_calls.size(), c.closes);
    if (c.closes) {
      EXPECT_EQ(g_close_calls[0], 0u) << "every RTSP client is closed before the start";
    }
    EXPECT_EQ(g_device.link_service_started, 1);
    EXPECT_EQ(link_server_starts(), c.link_servers);
    EXPECT_EQ(pairing_starts(), 0u);
    EXPECT_TRUE(log.contains("start wifi ap mode ..."));
    EXPECT_TRUE(log.contains("start speaker service tcp ..."));
    EXPECT_TRUE(log.contains("start check client connect ..."));

    // Further passes with the address run nothing and start nothing again.
    size_t mark = shell_commands().size();
    // A running access point with its address and an unchanged mode and channel is the resting
    // state, so passes through it must cost no command and no second service.
    for (int i = 0; i < 3; ++i) ap_manage_step(st);
    EXPECT_EQ(commands_from(mark), std::vector<std::string>{});
    EXPECT_EQ(link_server_starts(), c.link_servers);
    EXPECT_EQ(log.count("start check client connect ..."), 1u);
    EXPECT_EQ(g_close_calls.size(), c.closes);
  }
}

// Both stops take a running access point off the air the same way: the two daemons
// stopped, each on its own, then the short wait.
TEST_F(ApManage, BothStopsEndTheAccessPoint) {
  struct Case {
    const char* name;
    int (*stop)();
  };
  for (const Case& c : {Case{"ap_stop", ap_stop}, Case{"ap_server_stop", ap_server_stop}}) {
    SCOPED_TRACE(c.name);
    emu_shell_stop_all();
    start_secure_ap();
    // Drops the pauses of the start, so the list read after the stop holds that stop's wait alone.
    take_sleeps();
    size_t mark = shell_commands().size();
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(commands_from(mark), kStopCommands);
    // In microseconds. Comparing the whole list shows there was one wait and no other.
    EXPECT_EQ(take_sleeps(), std::vector<uint64_t>{500});
    EXPECT_TRUE(wait_until([] { return emu_air_own_ap().empty(); }, 20s)) << "hostapd is off the air";
  }
}

TEST_F(ApManage, ModeChangeFromOpenToSecure) {
  g_device.wifi_mode = WIFI_MODE_AP_WPS;
  LogCapture log;
  // The state also takes a snapshot of the mode at the start. Changing g_device.wifi_mode later is
  // how a test asks for another mode.
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  EXPECT_EQ(commands_from(0), kStartCommands);
  EXPECT_TRUE(background_ran("hostapd /plor/hostapd_open.conf -B"));
  EXPECT_TRUE(wait_own_ap([](const EmuAirAp& ap) { return !ap.wpa2; })) << "the open access point is on the air";
  EXPECT_TRUE(log.contains("start wifi ap wps mode ..."));
  // Only the open mode brings up the pairing server; the secured start in the test above counted
  // none.
  EXPECT_EQ(pairing_starts(), 1u);
  EXPECT_EQ(g_device.pairing_server_running, 1);
  EXPECT_TRUE(g_close_calls.empty()) << "the open access point leaves the RTSP clients";
  ap_manage_step(st);
  EXPECT_EQ(pairing_starts(), 1u) << "once while it runs";

  // The pass that sees the new mode only stops the open access point.
  g_device.wifi_mode = WIFI_MODE_AP;
  size_t mark = shell_commands().size();
  take_sleeps();
  ap_manage_step(st);
  EXPECT_TRUE(log.contains("change wifi mode ..."));
  EXPECT_EQ(commands_from(mark), kStopCommands);
  // Left idle on purpose: the start belongs to the next pass, so a change of mode takes two
  // passes.
  EXPECT_EQ(g_ap_state, WIFI_STATE_IDLE);
  EXPECT_TRUE(g_close_calls.empty());
  EXPECT_GE(total(take_sleeps()), 1000000u);

  // One pass later: every RTSP client closed, then the secure access point.
  mark = shell_commands().size();
  ap_manage_step(st);
  ASSERT_EQ(g_close_calls.size(), 1u);
  // Equal to the mark, so the clients were closed before the first start command.
  EXPECT_EQ(g_close_calls[0], mark);
  EXPECT_EQ(commands_from(mark), kStartCommands);
  EXPECT_TRUE(background_ran("hostapd /plor/hostapd.conf -B"));
  EXPECT_TRUE(wait_own_ap([](const EmuAirAp& ap) { return ap.wpa2; })) << "the secured access point is on the air";
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(g_device.link_service_started, 1);
}

TEST_F(ApManage, ChannelChangeRewritesTheSameLine) {
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"channel in the middle", kHostapdConf, kChannelLine},
      {"channel as the last line",
       "interface=wlan0\nhw_mode=a\nssid=PLOR_5G_000000\nwpa=2\nwpa_passphrase=kv210secret\nieee80211n=1\nchannel=36", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(conf(), c.text);
    size_t line_count = lines_of(c.text).size();
    g_device.wifi_mode = WIFI_MODE_AP;
    g_close_calls.clear();
    ApManageState st;
    ASSERT_EQ(ap_manage_init(st), 0);
    ap_manage_step(st);
    ASSERT_EQ(g_ap_state, WIFI_STATE_RUNNING);
    // 36 to 153 and back changes the length of the line, so a rewrite in place of the old bytes
    // would damage what follows. The last value returns to the channel the file began with.
    for (int32_t channel : {48, 153, 36}) {
      SCOPED_TRACE(channel);
      g_close_calls.clear();
      // Writing the wanted channel is the whole request. The next pass sees that it differs from
      // last_channel.
      g_device.wifi_channel = channel;
      size_t mark = shell_commands().size();
      ap_manage_step(st);
      EXPECT_EQ(conf_line(c.line), "channel=" + std::to_string(channel));
      EXPECT_EQ(lines_of(read_file(conf())).size(), line_count);
      EXPECT_EQ(mode_of(conf()), 0600u);
      // Stop, driver reload and, in the same pass, the secure access point again.
      EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands, kStartCommands}));
      // The secured start closes the clients itself, so a channel change closes them twice in one
      // pass: at the mark, ahead of the stop, and again ahead of the start.
      ASSERT_EQ(g_close_calls.size(), 2u) << "before the stop and before the restart";
      EXPECT_EQ(g_close_calls[0], mark);
      EXPECT_EQ(st.last_channel, channel);
      EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
      EXPECT_TRUE(wait_own_ap([&](const EmuAirAp& ap) { return ap.channel == channel; }))
          << "hostapd runs on the new channel";
    }
    // Takes the access point down, so the next layout of the file starts from a quiet air.
    emu_shell_stop_all();
  }
}

TEST_F(ApManage, ChannelChangeWaitsForTheSecureMode) {
  g_device.wifi_mode = WIFI_MODE_AP_WPS;
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  std::string before = read_file(conf());
  // The request stays pending here: the open access point runs from its own file, and the secured
  // one's file must not change while it is not in use.
  g_device.wifi_channel = 153;
  size_t mark = shell_commands().size();
  for (int i = 0; i < 3; ++i) ap_manage_step(st);
  EXPECT_EQ(read_file(conf()), before);
  EXPECT_EQ(commands_from(mark), std::vector<std::string>{});

  // The secured mode takes the channel and starts at once on it.
  g_device.wifi_mode = WIFI_MODE_AP;
  ap_manage_step(st);
  EXPECT_EQ(conf_line(kChannelLine), "channel=153");
  // Mode and channel both differ now, and one pass settles both with a single stop. A change of
  // mode alone needs two passes and no driver reload.
  EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands, kStartCommands}));
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
}

// A new channel that the access point's file cannot take (a full disk): hostapd would come
// back on the old one, so the access point is not restarted at all, the channel asked for
// goes back to the one it runs on, and the log says why. With room again the change goes.
TEST_F(ApManage, AChannelTheFileCannotTakeLeavesTheAccessPointWhereItIs) {
  g_device.wifi_mode = WIFI_MODE_AP;
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  ASSERT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  const std::string before = read_file(conf());
  // From here on writes below the root fail, so the new channel line cannot be stored.
  set_disk_full(root.path(), true);
  g_device.wifi_channel = 153;
  g_close_calls.clear();
  size_t mark = shell_commands().size();
  LogCapture log;
  ap_manage_step(st);
  EXPECT_EQ(commands_from(mark), std::vector<std::string>{}) << "no stop, no reload, no restart";
  EXPECT_TRUE(g_close_calls.empty()) << "no client is dropped";
  EXPECT_EQ(read_file(conf()), before);
  // The request is withdrawn. Were 153 left standing, each later pass would see a change and try
  // again.
  EXPECT_EQ(g_device.wifi_channel, 36);
  EXPECT_EQ(st.last_channel, 36);
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  EXPECT_TRUE(log.contains("the access point stays on channel 36: /plor/hostapd.conf could not be written"));
  EXPECT_TRUE(wait_own_ap([](const EmuAirAp& ap) { return ap.channel == 36; }));

  set_disk_full(root.path(), false);
  // Has to be asked for again, since the failed pass put the wish back to 36.
  g_device.wifi_channel = 153;
  ap_manage_step(st);
  EXPECT_EQ(conf_line(kChannelLine), "channel=153");
  // The mark from before the failed pass still serves, because that pass ran no command.
  EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands, kStartCommands}));
  EXPECT_TRUE(wait_own_ap([](const EmuAirAp& ap) { return ap.channel == 153; }));
}

// A channel choice goes into the settings and the access point's file together, or into
// neither; the manager then restarts the access point on the file it finds written.
TEST_F(ApManage, AChannelIsSavedInTheSettingsAndTheFileTogether) {
  struct Case {
    const char* name;
    // Prepares the fault for a case; it gets the fixture so that it can reach the root and the
    // file.
    std::function<void(ApManage&)> before;
    int32_t channel;
    int result;
    const char* want_index;  // "wifi:wifi_ch" afterwards
    const char* want_line;   // the file's channel line afterwards (nullptr: no file)
    bool file_rewritten;
  };
  // The settings start at index 13 and each case saves index 8. On a full disk both keep their old
  // values and the call fails. A channel of -1 or a missing file leaves the index as the only
  // thing to save, which still counts as success, and no file is created.
  const Case cases[] = {
      {"another_channel", [](ApManage&) {}, 153, 0, "8", "channel=153", true},
      {"the_channel_the_file_has", [](ApManage&) {}, 36, 0, "8", "channel=36", false},
      {"a_full_disk", [](ApManage& t) { set_disk_full(t.root.path(), true); }, 153, -1, "13", "channel=36", false},
      {"no_channel_to_write", [](ApManage&) {}, -1, 0, "8", "channel=36", false},
      {"no_file", [](ApManage& t) { ::unlink(t.conf().c_str()); }, 153, 0, "8", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are dropped and loaded again around the call, so the index compared below comes
    // from the disk and not from memory.
    params_free();
    write_file(root.unit("/plor/sys_cfg.ini"), "[wifi]\nwifi_mode = mode_ap\nwifi_ch = 13\n");
    ASSERT_EQ(params_load(), 0);
    write_file(conf(), kHostapdConf);
    ::chmod(conf().c_str(), 0600);
    struct stat old_st {};
    ::stat(conf().c_str(), &old_st);
    c.before(*this);
    EXPECT_EQ(ap_save_channel(8, c.channel), c.result);
    set_disk_full(root.path(), false);
    params_free();
    ASSERT_EQ(params_load(), 0);
    EXPECT_EQ(params_get_int("wifi:wifi_ch"), std::atoi(c.want_index)) << "as the next start finds it";
    if (c.want_line) {
      EXPECT_EQ(conf_line(kChannelLine), c.want_line);
      EXPECT_EQ(lines_of(read_file(conf())).size(), lines_of(kHostapdConf).size());
      EXPECT_EQ(mode_of(conf()), 0600u);
      struct stat st {};
      ::stat(conf().c_str(), &st);
      // A rewrite puts a new file in place of the old, which shows as another inode number. Saving
      // the channel the file already has must keep the inode.
      EXPECT_EQ(st.st_ino != old_st.st_ino, c.file_rewritten);
    } else {
      EXPECT_FALSE(file_exists(conf()));
    }
  }

  // The manager finds the channel line written already: it restarts the access point on it
  // without writing the file again (on a full disk, where a write would stop it).
  write_file(conf(), kHostapdConf);
  g_device.wifi_mode = WIFI_MODE_AP;
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  ASSERT_EQ(ap_save_channel(8, 153), 0);
  set_disk_full(root.path(), true);
  // The choice reaches the manager only now, after the file was written, so this pass finds the
  // line in place.
  g_device.wifi_channel = 153;
  size_t mark = shell_commands().size();
  ap_manage_step(st);
  set_disk_full(root.path(), false);
  EXPECT_EQ(conf_line(kChannelLine), "channel=153");
  EXPECT_EQ(st.last_channel, 153);
  EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands, kStartCommands}));
  EXPECT_TRUE(wait_own_ap([](const EmuAirAp& ap) { return ap.channel == 153; }));
}

TEST_F(ApManage, ThirtyPassesWithoutAnAddressStopTheAccessPoint) {
  g_device.wifi_mode = WIFI_MODE_AP;
  ApManageState st;
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  ASSERT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  LogCapture log;
  size_t mark = shell_commands().size();
  no_address();
  // 29 misses, one pass with the address (the count starts again), then 29 more.
  for (int i = 0; i < 29; ++i) {
    // Emptied before each pass, so the total below is what this one pass waited.
    take_sleeps();
    ap_manage_step(st);
    EXPECT_EQ(total(take_sleeps()), 1000000u) << "a miss waits 1 s in its pass";
  }
  address();
  ap_manage_step(st);
  no_address();
  for (int i = 0; i < 29; ++i) ap_manage_step(st);
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  // 58 misses in all have run no command, because the pass with the address set the count back to
  // 0 in between.
  EXPECT_EQ(commands_from(mark), std::vector<std::string>{});

  ap_manage_step(st);  // the 30th miss in a row
  EXPECT_EQ(g_ap_state, WIFI_STATE_LOST);
  EXPECT_EQ(commands_from(mark), kStopCommands);
  EXPECT_TRUE(log.contains("30 seconds passed away, disconnected, retry connect process "));
  // Back at 0, so a restarted access point again gets the full thirty passes.
  EXPECT_EQ(st.addr_misses, 0);

  // The next pass starts it again.
  mark = shell_commands().size();
  address();
  ap_manage_step(st);
  EXPECT_EQ(commands_from(mark), kStartCommands);
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
}

TEST_F(ApManage, AModeOutsideTheAccessPointModesBecomesSecure) {
  write_file(root.unit(PARAMS_CFG_PATH), "[wifi]\nwifi_mode = mode_sta\nwifi_ch = 0\n");
  params_load();
  ASSERT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  LogCapture log;
  ApManageState st;
  // The snapshot taken here holds the station mode. The first step corrects and saves the mode
  // without touching it, so the second step sees a difference and stops, and the third starts.
  ASSERT_EQ(ap_manage_init(st), 0);
  ap_manage_step(st);
  EXPECT_TRUE(log.contains("wifi mode faile and change it to ap .... "));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  // The correction goes into the settings in memory and, as the next check shows, into their file,
  // so the next start begins in the secured mode.
  EXPECT_STREQ(params_get_string("wifi:wifi_mode"), "mode_ap");
  EXPECT_NE(read_file(root.unit(PARAMS_CFG_PATH)).find("mode_ap"), std::string::npos);
  EXPECT_EQ(commands_from(0), std::vector<std::string>{});
  ap_manage_step(st);  // the mode differs from the snapshot: stop
  EXPECT_EQ(commands_from(0), kStopCommands);
  ap_manage_step(st);  // and start secured
  EXPECT_EQ(commands_from(0), concat({kStopCommands, kStartCommands}));
  EXPECT_TRUE(background_ran("hostapd /plor/hostapd.conf -B"));
}

// With a mode it does not know, the start still runs the preparing commands, returns 0 and sets
// the state to running, but launches no hostapd.
TEST_F(ApManage, StartInAnUnknownModeStillCountsAsRunning) {
  LogCapture log;
  EXPECT_EQ(ap_start_ap_sever(5), 0);
  EXPECT_TRUE(log.contains("wps or commod mode faile ..."));
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(commands_from(0), kStartCommands);
  for (const auto& c : shell_commands(false)) EXPECT_EQ(c.find("hostapd"), std::string::npos) << c;
}

TEST_F(ApManage, ManagerThreadStartsTheAccessPointAndStops) {
  // With skipped pauses the manager's loop would spin without rest, so the thread tests use the
  // real clock.
  record_calls(false);  // the thread waits for real
  g_device.wifi_mode = WIFI_MODE_AP;
  ASSERT_EQ(ap_manage_start(), 0);
  EXPECT_TRUE(background_ran("hostapd /plor/hostapd.conf -B"));
  EXPECT_TRUE(wait_until([] { return g_ap_state == WIFI_STATE_RUNNING; }, 20s));
  EXPECT_TRUE(ap_threads_stop(20000));
  // A manager that cannot read its channel ends by itself.
  ::unlink(conf().c_str());
  // The start itself succeeds, because the channel is read inside the thread. The stop then has to
  // cope with a thread that may already have ended.
  ASSERT_EQ(ap_manage_start(), 0);
  EXPECT_TRUE(ap_threads_stop(20000));
}

// ---- the automatic channel change ----

// Runs passes from a script: 'r' a pass with a bad report, 'C' one with a change request
// from the keep-alive thread, '.' a quiet pass.
void run_channel_passes(ApChannelState& st, const std::string& script) {
  // Each flag is raised just before its pass, the way another thread would do it between two
  // passes. Flags are not cleared here, so one the step does not take stays visible to the test.
  for (char p : script) {
    if (p == 'r') g_device.chan_bad_report = 1;
    if (p == 'C') g_device.chan_quality_state = CHAN_STATE_CHANGE;
    ap_channel_step(st);
  }
}

class ApChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    record_calls();
    // The step acts only while the access point runs and the index is 0, the automatic choice.
    // link_ok starts at 1 so that its clearing on a change can be seen.
    g_ap_state = WIFI_STATE_RUNNING;
    g_device.wifi_ch_index = 0;
    g_device.link_ok = 1;
  }
  void TearDown() override { stop_recording(); }
};

TEST_F(ApChannel, ReportsAndRequestsMoveThroughTheTable) {
  struct Case {
    const char* name;
    int32_t from;
    std::string script;
    int32_t to;
    int quality;  // the state after the script
  };
  // The order is 36, 48, 153, 165 and back to 36, and the fifth report in a row moves one place.
  // Ten reports from 36 therefore go to 48 and then 153. In "rrrr.rrrrr" the quiet pass drops the
  // first four, so the later five cause a single change.
  const Case cases[] = {
      {"five reports in a row", 48, "rrrrr", 153, CHAN_STATE_IDLE},
      {"four reports suspect only", 48, "rrrr", 48, CHAN_STATE_SUSPECT},
      {"a quiet pass restarts the count", 48, "rrrr.rrrr", 48, CHAN_STATE_SUSPECT},
      {"five after the quiet pass", 48, "rrrr.rrrrr", 153, CHAN_STATE_IDLE},
      {"ten in a row change twice", 36, "rrrrrrrrrr", 153, CHAN_STATE_IDLE},
      {"the table wraps", 165, "rrrrr", 36, CHAN_STATE_IDLE},
      {"a request changes at once", 48, "C", 153, CHAN_STATE_IDLE},
      {"a request on 165 goes to 36", 165, "C", 36, CHAN_STATE_IDLE},
      {"a request after reports", 36, "rrC", 48, CHAN_STATE_IDLE},
      {"a channel outside the table", 44, ".", 36, CHAN_STATE_IDLE},
      {"outside the table ignores a report that pass", 149, "r", 36, CHAN_STATE_IDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since it also counts the changes that lead to a hold.
    ApChannelState st;
    g_device.wifi_channel = c.from;
    g_device.chan_quality_state = CHAN_STATE_IDLE;
    g_device.chan_bad_report = 0;
    g_device.link_ok = 1;
    run_channel_passes(st, c.script);
    EXPECT_EQ(g_device.wifi_channel, c.to);
    EXPECT_EQ(g_device.chan_quality_state, c.quality);
    EXPECT_EQ(g_device.link_ok, c.to == c.from ? 1 : 0) << "a change clears the link";
  }
}

TEST_F(ApChannel, ChangeLogsAndWaits) {
  LogCapture log;
  ApChannelState st;
  g_device.wifi_channel = 48;
  run_channel_passes(st, "rrrr");
  take_sleeps();
  run_channel_passes(st, "r");
  EXPECT_EQ(take_sleeps(), std::vector<uint64_t>{8000000u}) << "8 s after a change";
  // The count is logged before it goes up, so five reports show 0 to 4, and the one that shows 4
  // causes the change.
  for (int n = 0; n <= 4; ++n) EXPECT_TRUE(log.contains("the network so bad num = " + std::to_string(n) + "....."));
  EXPECT_TRUE(log.contains("old chn = 48, new chn = 153, change wifi chn ..."));
  EXPECT_EQ(g_device.chan_bad_report, 0) << "the report is consumed";

  // Continues with the same state: the request moves from 153 to 165 in one pass, without waiting
  // for five reports.
  run_channel_passes(st, "C");
  EXPECT_TRUE(log.contains("command to change wifi chn ....."));
  EXPECT_TRUE(log.contains("old chn = 153, new chn = 165, change wifi chn ..."));

  g_device.wifi_channel = 44;
  take_sleeps();
  run_channel_passes(st, ".");
  EXPECT_EQ(take_sleeps(), std::vector<uint64_t>{10000000u}) << "10 s after leaving a channel outside the table";
  EXPECT_TRUE(log.contains("change wifi chn to chn_1 ..."));
  take_sleeps();
  run_channel_passes(st, "...");
  EXPECT_TRUE(take_sleeps().empty()) << "a quiet pass waits only in the thread body";
}

TEST_F(ApChannel, SuspicionEndsAfterSixtyQuietPasses) {
  ApChannelState st;
  g_device.wifi_channel = 36;
  // One report opens the suspicion and 59 quiet passes leave it open; the sixtieth, run separately
  // below, closes it.
  run_channel_passes(st, "r" + std::string(59, '.'));
  EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_SUSPECT);
  run_channel_passes(st, ".");
  EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_IDLE);
  // A new report opens a new window.
  run_channel_passes(st, std::string(30, '.') + "r" + std::string(59, '.'));
  EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_SUSPECT);
  run_channel_passes(st, ".");
  EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_IDLE);
  EXPECT_EQ(g_device.wifi_channel, 36);
}

TEST_F(ApChannel, FourChangesThenAHoldOf7201Passes) {
  ApChannelState st;
  g_device.wifi_channel = 36;
  // The second round repeats the first with the same state, which shows that the end of a hold
  // gives back the full four changes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run_channel_passes(st, "C");
    EXPECT_EQ(g_device.wifi_channel, 48) << "changes are allowed";
    // The fourth change; its pass is the hold's first.
    run_channel_passes(st, "CCC");
    ASSERT_EQ(g_device.wifi_channel, 36) << "36 -> 48 -> 153 -> 165 -> 36";
    // Passes 2..7200 of the hold refuse every request and report.
    run_channel_passes(st, "C" + std::string(3000, '.') + "rrrrr" + std::string(4193, '.'));
    // The script above is 1 + 3000 + 5 + 4193 = 7199 passes. With the pass of the fourth change,
    // which opened the hold, that makes 7200.
    EXPECT_EQ(g_device.wifi_channel, 36);
    run_channel_passes(st, "C");  // the 7,201st pass of the hold, which ends it
    EXPECT_EQ(g_device.wifi_channel, 36);
    // The request is consumed although it is refused, so it cannot fire later when the hold is
    // over.
    EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_IDLE) << "a refused request is still taken";
  }
  run_channel_passes(st, "C");
  EXPECT_EQ(g_device.wifi_channel, 48);
}

TEST_F(ApChannel, ManualChannelChangesNothingButTheHoldRuns) {
  ApChannelState st;
  g_device.wifi_channel = 36;
  // Four changes lead round the table back to 36 and start the hold, whose first pass is the last
  // of these.
  run_channel_passes(st, "CCCC");
  ASSERT_EQ(g_device.wifi_channel, 36);
  g_device.wifi_ch_index = 3;
  g_device.wifi_channel = 44;  // a manual channel outside the table stays too
  // 6 + 7194 = 7200 passes on top of the one that opened the hold, 7201 together, so the hold runs
  // out while the channel is manual.
  run_channel_passes(st, "rrrrrC" + std::string(7194, '.'));
  EXPECT_EQ(g_device.wifi_channel, 44);
  EXPECT_EQ(g_device.chan_quality_state, CHAN_STATE_CHANGE) << "nothing is taken";
  g_device.wifi_ch_index = 0;
  g_device.wifi_channel = 36;
  // Cleared by hand, because a manual channel leaves the request and the report untaken and they
  // would count in the pass below.
  g_device.chan_quality_state = CHAN_STATE_IDLE;
  g_device.chan_bad_report = 0;
  run_channel_passes(st, "C");
  EXPECT_EQ(g_device.wifi_channel, 48) << "the hold ended while the channel was manual";

  // And with the access point not running nothing is taken either.
  g_ap_state = WIFI_STATE_IDLE;
  run_channel_passes(st, "rrrrr");
  EXPECT_EQ(g_device.wifi_channel, 48);
  // Still raised: a report that comes while the access point is down is left for a later pass.
  EXPECT_EQ(g_device.chan_bad_report, 1);
}

// ---- the client watch ----

TEST_F(ApManage, ArpTableLookup) {
  std::string ssid = start_secure_ap();
  LogCapture log;
  EXPECT_EQ(ap_arp_has_client(), 0) << "no station yet";
  {
    EmuAirPeerStation station(ssid, "kv210secret");
    // The station joins in steps that poll() carries on, so it has to be called until the
    // association stands. A negative result counts as not joined.
    ASSERT_TRUE(wait_until([&] { return station.poll() >= 0 && station.associated(); }, 20s));
    EXPECT_EQ(ap_arp_has_client(), 1);
    station.drop();
    EXPECT_EQ(ap_arp_has_client(), 0) << "the station left";
  }
  {
    // This station knows the passphrase and does associate, but its address lies outside
    // 192.168.100.x, so the lookup must go by the network and not just by any entry.
    EmuAirPeerStation stranger(ssid, "kv210secret", "192.168.1.20", "02:aa:bb:cc:dd:03");
    ASSERT_TRUE(wait_until([&] { return stranger.poll() >= 0 && stranger.associated(); }, 20s));
    EXPECT_EQ(ap_arp_has_client(), 0) << "a host of another network is no station of the access point";
  }
  {
    EmuAirPeerStation wrong(ssid, "not-the-passphrase");
    // A few polls give the join its chance, so the refusal is due to the passphrase and not to a
    // handshake that was never tried.
    for (int i = 0; i < 5; ++i) wrong.poll();
    EXPECT_FALSE(wrong.associated());
    EXPECT_EQ(ap_arp_has_client(), 0);
  }
  // An empty or foreign table is an ordinary answer of 0 and logs no failure, unlike the two cases
  // below.
  EXPECT_FALSE(log.contains("faile"));

  // A table that cannot be opened, and one that reads nothing.
  remove_tree(root.unit("/proc/net"));
  // A plain file where the folder belongs makes opening the table fail, which gives -1.
  write_file(root.unit("/proc/net"), "");
  EXPECT_EQ(ap_arp_has_client(), -1);
  EXPECT_TRUE(log.contains("open /proc/net/arp faile ..."));
  ::unlink(root.unit("/proc/net").c_str());
  ASSERT_EQ(::mkdir(root.unit("/proc/net").c_str(), 0755), 0);
  // A folder in the table's place can be opened but not read. That gives 0 like an empty table,
  // and the log alone tells them apart.
  ASSERT_EQ(::mkdir(root.unit(AP_ARP_TABLE).c_str(), 0755), 0);
  EXPECT_EQ(ap_arp_has_client(), 0);
  EXPECT_TRUE(log.contains("read faile ..."));
}

TEST_F(ApManage, ClientWatchRestartsAfter41Misses) {
  start_secure_ap();
  ASSERT_EQ(g_ap_state, WIFI_STATE_RUNNING);
  LogCapture log;
  ApClientWatchState st;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t mark = shell_commands().size();
    // Forty misses are still tolerated. The restart comes with the next pass, which is run apart
    // so that its commands and waits can be read alone.
    for (int i = 0; i < 40; ++i) ap_client_watch_step(st);
    EXPECT_EQ(commands_from(mark), std::vector<std::string>{});
    EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
    take_sleeps();
    ap_client_watch_step(st);  // the 41st miss in a row
    EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands}));
    // Stopped and reloaded but not started: idle leaves the start to the manager, unlike a channel
    // change, which restarts in the same pass.
    EXPECT_EQ(g_ap_state, WIFI_STATE_IDLE);
    EXPECT_EQ(log.count("restart network ....."), static_cast<size_t>(round + 1));
    EXPECT_TRUE(log.contains("stop wifi end ..."));
    auto sleeps = take_sleeps();
    ASSERT_FALSE(sleeps.empty());
    // The last pause of the restart pass is 5 s, in microseconds. Other waits of the stop and the
    // reload may come before it.
    EXPECT_EQ(sleeps.back(), 5000000u);
    // While the access point is down the watch waits.
    for (int i = 0; i < 50; ++i) ap_client_watch_step(st);
    EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands}));
    // The second round counts a full 41 misses again, which shows that the restart had cleared the
    // counter.
    g_ap_state = WIFI_STATE_RUNNING;  // the manager started it again
  }
  EXPECT_EQ(g_ap_clients_seen, 0);
}

TEST_F(ApManage, ClientWatchNeverRestartsOnceAStationWasSeen) {
  std::string ssid = start_secure_ap();
  ApClientWatchState st;
  for (int i = 0; i < 20; ++i) ap_client_watch_step(st);
  // Part of the way to a restart, so that the station below has a count to clear.
  EXPECT_EQ(st.misses, 20);
  {
    EmuAirPeerStation station(ssid, "kv210secret");
    ASSERT_TRUE(wait_until([&] { return station.poll() >= 0 && station.associated(); }, 20s));
    ap_client_watch_step(st);
    EXPECT_EQ(g_ap_clients_seen, 1);
    EXPECT_EQ(st.misses, 0);
  }
  ASSERT_EQ(ap_arp_has_client(), 0) << "the station is gone";
  size_t mark = shell_commands().size();
  // Far more than the 41 misses that would otherwise restart the network. Once g_ap_clients_seen
  // is 1, an empty table no longer leads there.
  for (int i = 0; i < 100; ++i) {
    take_sleeps();
    ap_client_watch_step(st);
    // Each pass waits 10 s and does nothing else.
    EXPECT_EQ(take_sleeps(), std::vector<uint64_t>{10000000u});
  }
  EXPECT_EQ(commands_from(mark), std::vector<std::string>{});
  EXPECT_EQ(g_ap_clients_seen, 1);
  EXPECT_EQ(g_ap_state, WIFI_STATE_RUNNING);
}

TEST_F(ApManage, ClientWatchTakesAnUnreadableTableForNeitherStationNorMiss) {
  remove_tree(root.unit("/proc/net"));
  // Makes the table impossible to open, so the lookup returns -1 in each of the 60 passes below.
  write_file(root.unit("/proc/net"), "");
  start_secure_ap();
  size_t mark = shell_commands().size();
  ApClientWatchState st;
  // More passes than the 41 that would restart the network, had these been counted as misses.
  for (int i = 0; i < 60; ++i) ap_client_watch_step(st);
  EXPECT_EQ(commands_from(mark), std::vector<std::string>{});
  EXPECT_EQ(g_ap_clients_seen, 0) << "the watch goes on once the table reads again";
  ::unlink(root.unit("/proc/net").c_str());
  ASSERT_EQ(::mkdir(root.unit("/proc/net").c_str(), 0755), 0);
  ASSERT_EQ(ap_arp_has_client(), 0) << "the board writes the table again";
  // Exactly 41 passes are enough, and the earlier 60 had triggered nothing, so the count stood at
  // 0 when the table became readable.
  for (int i = 0; i < 41; ++i) ap_client_watch_step(st);
  EXPECT_EQ(commands_from(mark), concat({kStopCommands, kReloadCommands}));
}

TEST_F(ApManage, ThreadsEndOnStop) {
  // Real waits, so the stop at the end meets threads that are pausing.
  record_calls(false);
  g_ap_state = WIFI_STATE_RUNNING;
  // A channel outside the table is replaced in the first pass without any report, which gives the
  // test a visible sign that the thread is running.
  g_device.wifi_channel = 44;
  ASSERT_EQ(ap_client_watch_start(), 0);
  ASSERT_EQ(ap_channel_start(), 0);
  // The channel thread's first pass leaves 44 for 36 and then waits 10 s.
  EXPECT_TRUE(wait_until([] { return g_device.wifi_channel == 36; }, 20s));
  EXPECT_TRUE(ap_threads_stop(20000));
}

}  // namespace
