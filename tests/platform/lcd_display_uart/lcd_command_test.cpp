// The panel's commands against their effects: the state record, the settings file, the
// answers on the line and the log; the role change with the unit's reboot intercepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/device_state.h"
#include "common/params.h"
#include "emu/emu.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "tests/platform/lcd_display_uart/panel_pty.h"
#include "tests/support/test_support.h"

namespace {

// Fixture for tests that call the command handler directly, without the receive parser. A test
// calls start() first, which loads the settings and opens the port, and only then command(). Each
// test builds its own root, line and settings path.
class LcdCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  // fd is still -1 when a test stops before the port opens, so the close is skipped. The port is
  // closed here, before the members it runs on are destroyed.
  void TearDown() override {
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
  }
  // The settings file has to be on disk before params_load() reads it. Calling this again
  // overwrites fd, so a test that starts twice closes the old port and frees the settings first.
  void start(int role, const std::string& settings) {
    g_device.dev_type = role;
    write_file(cfg, settings);
    ASSERT_EQ(params_load(), 0);
    fd = pty.open_port();
    ASSERT_GE(fd, 0);
  }
  // Every command here carries exactly one data byte. The handler gets the address of this
  // parameter, which lasts only until the call returns.
  void command(uint8_t cmd, uint8_t data) { lcd_on_command(fd, cmd, 1, &data); }
  std::string saved(const char* key) { return saved_setting(cfg, key); }

  // Members are built in the order they are declared and destroyed in reverse: pty and cfg both
  // use root, so root comes first and goes last.
  TempRoot root;
  PanelPty pty{root};
  std::string cfg = root.unit("/plor/sys_cfg.ini");
  int fd = -1;
};

using Field = i32 DeviceState::*;

// One row of the command table. An empty list means that kind of effect is not checked for the
// row, not that it is absent.
struct CommandCase {
  const char* what;
  int role;
  std::function<void()> before;  // the state the command meets (after the settings load)
  uint8_t cmd;
  uint8_t data;
  // Pointers to members let a row name any i32 field of the state record, read later as
  // g_device.*field.
  std::vector<std::pair<Field, int>> fields;  // fields and their values afterwards
  // Keys are written section:key, so fan:on_off is on_off under [fan].
  std::vector<std::pair<const char*, const char*>> settings;  // keys and their saved text afterwards
  std::vector<const char*> logs;  // log lines that must be there
};

// A settings file in which every key the commands write holds a value no command writes,
// so a write shows.
const char kSettings[] =
    "[wifi]\nwifi_mode = mode_ap\n[language]\nluage = english\n[ephone]\nspeak_listen = 1\n[fan]\non_off = 1\n";

// For rows that need no preparation beyond what start() leaves.
void nothing() {}

// Rows that change nothing start from values a wrong branch would disturb. Intercom 7 starts with
// speak and listen both 1 and "1" saved: taken as 0 it would save "2", taken as 1 it would clear
// speak, taken as 2 it would clear both. The state and the file can also differ: fan 7 leaves 7 in
// fan_on but "1" in the file, and language 5 sets the field while the file keeps english.
const CommandCase kCommandCases[] = {
    {"intercom 0: speak and listen", DEV_TX, nothing, 20, 0,
     {{&DeviceState::listen_on, 1}, {&DeviceState::speak_on, 1}}, {{"ephone:speak_listen", "2"}},
     {"This is a earphone cmd:0"}},
    {"intercom 1: listen only", DEV_RX, [] { g_device.speak_on = 1; }, 20, 1,
     {{&DeviceState::listen_on, 1}, {&DeviceState::speak_on, 0}}, {{"ephone:speak_listen", "1"}},
     {"This is a earphone cmd:1"}},
    {"intercom 2: off", DEV_TX, nothing, 20, 2,
     {{&DeviceState::listen_on, 0}, {&DeviceState::speak_on, 0}}, {{"ephone:speak_listen", "0"}},
     {"This is a earphone cmd:2"}},
    {"intercom 7 changes nothing", DEV_TX, [] { g_device.speak_on = 1; }, 20, 7,
     {{&DeviceState::listen_on, 1}, {&DeviceState::speak_on, 1}}, {{"ephone:speak_listen", "1"}},
     {"This is a earphone cmd:7"}},
    {"fan off", DEV_TX, nothing, 25, 0, {{&DeviceState::fan_on, 0}}, {{"fan:on_off", "0"}}, {}},
    {"fan 7 is on", DEV_RX, [] { g_device.fan_on = 0; }, 25, 7, {{&DeviceState::fan_on, 7}}, {{"fan:on_off", "1"}}, {}},
    {"latency mode", DEV_TX, nothing, 39, 4, {{&DeviceState::low_latency, 1}}, {},
     {"[Code Rate]:4", "change video mode to latency ..."}},
    {"quality mode", DEV_TX, [] { g_device.low_latency = 1; }, 39, 8, {{&DeviceState::low_latency, 0}}, {},
     {"[Code Rate]:8", "change video mode to Quatity ..."}},
    {"another code rate changes nothing", DEV_TX, [] { g_device.low_latency = 1; }, 39, 5,
     {{&DeviceState::low_latency, 1}}, {}, {"[Code Rate]:5"}},
    {"language chinese", DEV_RX, nothing, 88, 0, {{&DeviceState::lang_english, 0}}, {{"language:luage", "chinese"}}, {}},
    {"language english", DEV_RX, [] { params_set_string("language:luage", "chinese"); }, 88, 1,
     {{&DeviceState::lang_english, 1}}, {{"language:luage", "english"}}, {}},
    {"language 5 is shown but not saved", DEV_TX, nothing, 88, 5, {{&DeviceState::lang_english, 5}},
     {{"language:luage", "english"}}, {}},
    {"USB by DHCP", DEV_RX, nothing, 41, 0, {{&DeviceState::usb_net_static, 0}}, {},
     {"[IP]:0", "change usb network to route ..."}},
    {"USB static", DEV_RX, [] { g_device.usb_net_static = 0; }, 41, 1, {{&DeviceState::usb_net_static, 1}}, {},
     {"[IP]:1", "change usb network to stastic ..."}},
    {"USB 9 changes nothing", DEV_RX, nothing, 41, 9, {{&DeviceState::usb_net_static, 1}}, {}, {"[IP]:9"}},
    {"input SDI", DEV_TX, nothing, 33, 3, {{&DeviceState::video_source_req, VIDEO_SOURCE_SDI}}, {}, {}},
    {"input HDMI", DEV_TX, nothing, 33, 2, {{&DeviceState::video_source_req, VIDEO_SOURCE_HDMI}}, {}, {}},
    {"input 4 changes nothing", DEV_TX, nothing, 33, 4, {{&DeviceState::video_source_req, 0}}, {}, {}},
    {"value 5 on a transmitter", DEV_TX_NET, nothing, 5, 9, {{&DeviceState::panel_value5, 9}}, {}, {}},
    {"value 5 on a receiver is ignored", DEV_RX_NET, nothing, 5, 9, {{&DeviceState::panel_value5, 5}}, {}, {}},
    {"wifi mode on an access point to pairing", DEV_TX, nothing, 21, 0, {{&DeviceState::wifi_mode, WIFI_MODE_AP_WPS}},
     {{"wifi:wifi_mode", "mode_ap"}}, {"change wifi mode to ap_wps ..."}},
    {"wifi mode on an access point back from pairing", DEV_RX_NET, [] { g_device.wifi_mode = WIFI_MODE_AP_WPS; }, 21, 0,
     {{&DeviceState::wifi_mode, WIFI_MODE_AP}}, {}, {"change wifi mode to ap ..."}},
    {"wifi mode on a station to pairing", DEV_RX, [] { g_device.wifi_mode = WIFI_MODE_STA; }, 21, 0,
     {{&DeviceState::wifi_mode, WIFI_MODE_STA_WPS}}, {}, {"change wifi mode to sta_wps ..."}},
    {"wifi mode on a station back from pairing", DEV_TX_NET, [] { g_device.wifi_mode = WIFI_MODE_STA_WPS; }, 21, 0,
     {{&DeviceState::wifi_mode, WIFI_MODE_STA}}, {}, {"change wifi mode to sta ..."}},
    {"an unknown command", DEV_TX, nothing, 99, 1, {}, {}, {"The cmd unknow"}},
};

class LcdCommandTable : public LcdCommand, public ::testing::WithParamInterface<CommandCase> {};

// Runs one row on a fresh fixture: load, prepare, capture the log, send, then compare the state,
// the file, the log and the line.
TEST_P(LcdCommandTable, Effect) {
  const CommandCase& c = GetParam();
  start(c.role, kSettings);
  // Runs after the load so that the load cannot overwrite what the row sets, and because the
  // english row changes a setting that must already be loaded.
  c.before();
  // Capturing starts only now, which keeps messages from the load and the preparation out of the
  // row's log.
  LogCapture log;
  command(c.cmd, c.data);
  for (const auto& [field, value] : c.fields) EXPECT_EQ(g_device.*field, value);
  // saved() returns a std::string, so this compares text and not pointers.
  for (const auto& [key, text] : c.settings) EXPECT_EQ(saved(key), text) << key;
  for (const char* line : c.logs) EXPECT_TRUE(log.contains(line)) << line;
  // drain() sends a sentinel frame and leaves it out of its result, so an empty result means that
  // nothing was sent before it.
  EXPECT_TRUE(pty.drain(fd).empty()) << "only the channel command answers";
}

INSTANTIATE_TEST_SUITE_P(Commands, LcdCommandTable, ::testing::ValuesIn(kCommandCases), [](const auto& info) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores in these names, and they must be
  // unique: "intercom 0: speak and listen" becomes intercom_0__speak_and_listen. Two labels
  // differing only in punctuation would clash. The cast is needed because std::isalnum is
  // undefined for negative char values.
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Commands 22 and 40 are dropped silently, unlike the unknown command 99 in the table, which logs
// a line.
TEST_F(LcdCommand, IgnoredCommandsSayNothing) {
  start(DEV_TX, kSettings);
  const std::string before = read_file(cfg);
  LogCapture log;
  command(22, 1);
  command(40, 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read_file(cfg), before);
}

// One row for command 23. It keeps the saved index apart from the channel in use, since the two
// can change separately.
struct ChannelCase {
  const char* what;
  int role;
  const char* stored;  // "wifi:wifi_ch" before ("" for none)
  int channel;         // wifi_channel before
  uint8_t data;
  const char* want_saved;
  int want_channel;
  int want_link_ok;  // link_ok starts at 1
  // nullptr means the row does not check the log.
  const char* log;
};

// The byte sent is not always the index: 15 and 10 both give index 10 (channel 157), and 23 gives
// index 13 (channel 165). Saving an index need not move the channel: 0 on the transmitter and 4 on
// the net transmitter are saved while 165 stays. Going from index 1 to 2 keeps channel 36, yet
// still clears link_ok.
const ChannelCase kChannelCases[] = {
    {"index 10 sent as 15", DEV_TX, "13", 165, 15, "10", 157, 0, "now chn = 165, tx change wifi chn to 157"},
    {"index 10 sent as itself", DEV_TX, "13", 165, 10, "10", 157, 0, "Get change is:10"},
    {"index 13 sent as 23", DEV_RX_NET, "4", 44, 23, "13", 165, 0, "Get change is:13"},
    {"14 is only acknowledged", DEV_TX, "13", 165, 14, "13", 165, 1, nullptr},
    {"200 is only acknowledged", DEV_TX, "13", 165, 200, "13", 165, 1, nullptr},
    {"the stored index", DEV_TX, "13", 165, 23, "13", 165, 1,
     "input the channel is equal play channel, need not change ..."},
    {"automatic on the transmitter", DEV_TX, "13", 165, 0, "0", 165, 1, "Get change is:0"},
    {"the same channel by another index", DEV_TX, "1", 36, 2, "2", 36, 0, "TX change Channel but the same....!"},
    {"net transmitter keeps its channel", DEV_TX_NET, "", 165, 4, "4", 165, 1, "the tx net mode do not change chn ...."},
};

class LcdChannelCommand : public LcdCommand, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(LcdChannelCommand, Effect) {
  const ChannelCase& c = GetParam();
  std::string settings = "[wifi]\n";
  // With no stored index the key is left out, so the file has only its [wifi] section.
  if (*c.stored) settings += std::string("wifi_ch = ") + c.stored + "\n";
  start(c.role, settings);
  // The channel and link state are set by hand after start(), so each row begins from known values
  // whatever the load did.
  g_device.wifi_channel = c.channel;
  g_device.link_ok = 1;
  LogCapture log;
  command(23, c.data);
  EXPECT_EQ(saved("wifi:wifi_ch"), c.want_saved);
  EXPECT_EQ(g_device.wifi_channel, c.want_channel);
  EXPECT_EQ(g_device.link_ok, c.want_link_ok);
  if (c.log) {
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
  // The answer is the same in every row, including the ignored 14 and 200: command 15 carrying 23,
  // the number of the command just sent.
  EXPECT_EQ(pairs_of(pty.drain(fd)), (std::vector<std::pair<int, int>>{{15, 23}})) << "one acknowledgement";
}

INSTANTIATE_TEST_SUITE_P(Channels, LcdChannelCommand, ::testing::ValuesIn(kChannelCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// A channel the settings and the access point's file cannot take together (a full disk):
// the panel gets its acknowledgement, the access point does not move, both files stay as
// they were and the log says why; on a receiver no request goes to the transmitter.
TEST_F(LcdCommand, AChannelThatCannotBeSavedIsNotMade) {
  struct Case {
    int role;
    const char* log;
  };
  const Case cases[] = {
      {DEV_TX, "the channel change to index 10 is not made: it could not be saved"},
      {DEV_RX_NET, "the channel change to index 10 is not made: it could not be saved"},
      {DEV_RX, "the channel change to index 10 is not asked of the transmitter: it could not be saved"},
  };
  const std::string conf = root.unit("/plor/hostapd.conf");
  // The roles share one test, so each pass closes the port and frees the settings before starting
  // again, then rewrites both files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
    start(c.role, "[wifi]\nwifi_ch = 13\n");
    write_file(conf, "interface=wlan0\nchannel=165\nwpa=2\n");
    const std::string cfg_before = read_file(cfg), conf_before = read_file(conf);
    g_device.wifi_channel = 165;
    g_device.link_ok = 1;
    g_device.link_reply.chan_req_pending = 0;
    // The disk fills only after both files are written and their contents noted. It is freed right
    // after the command, so the next pass can write its files.
    set_disk_full(root.path(), true);
    LogCapture log;
    command(23, 15);
    set_disk_full(root.path(), false);
    EXPECT_EQ(pairs_of(pty.drain(fd)), (std::vector<std::pair<int, int>>{{15, 23}})) << "the acknowledgement";
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    // The message names the unit's own path, without the temporary root in front.
    EXPECT_TRUE(log.contains("settings not saved (wifi:wifi_ch): /plor/sys_cfg.ini could not be written (No space "
                             "left on device)"));
    EXPECT_EQ(read_file(cfg), cfg_before);
    EXPECT_EQ(read_file(conf), conf_before);
    // The loaded settings must still hold 13 as well; otherwise memory and file would disagree,
    // and a later save could write the refused index.
    EXPECT_EQ(params_get_int("wifi:wifi_ch"), 13);
    EXPECT_EQ(g_device.wifi_channel, 165);
    EXPECT_EQ(g_device.link_ok, 1);
    // Checked for every role, but it matters most for DEV_RX, where a successful command 23 sets
    // this flag.
    EXPECT_EQ(g_device.link_reply.chan_req_pending, 0);
  }
}

// The channel on an access-point role lands in the access point's file with the index.
TEST_F(LcdCommand, AChannelIsSavedWithTheAccessPointsFile) {
  start(DEV_TX, "[wifi]\nwifi_ch = 13\n");
  const std::string conf = root.unit("/plor/hostapd.conf");
  write_file(conf, "interface=wlan0\nchannel=165\nwpa=2\n");
  g_device.wifi_channel = 165;
  // 15 stands for index 10, which differs from the stored 13, so the command does not stop at the
  // equal-channel case.
  command(23, 15);
  // Comparing the whole file shows that only the channel line changed and its neighbours survived.
  EXPECT_EQ(read_file(conf), "interface=wlan0\nchannel=157\nwpa=2\n");
  EXPECT_EQ(saved("wifi:wifi_ch"), "10");
  EXPECT_EQ(g_device.wifi_channel, 157);
}

// Settings that act at once (fan, intercom, language) and cannot be saved hold for this run,
// and the log says they were not saved.
TEST_F(LcdCommand, ASettingThatCannotBeSavedHoldsForThisRunAndIsSaidSo) {
  // kSettings starts with the fan on, listening on and english, so each command below has to
  // change something.
  start(DEV_TX, kSettings);
  const std::string before = read_file(cfg);
  set_disk_full(root.path(), true);
  LogCapture log;
  command(25, 0);
  command(20, 2);
  command(88, 0);
  set_disk_full(root.path(), false);
  EXPECT_EQ(g_device.fan_on, 0);
  EXPECT_EQ(g_device.listen_on, 0);
  EXPECT_EQ(g_device.lang_english, 0);
  EXPECT_TRUE(log.contains("fan:on_off = 0 holds until the unit restarts: it could not be saved"));
  // The log gives the value as the file would hold it, not the byte sent: intercom command 2 is
  // saved as 0, and language 0 as chinese.
  EXPECT_TRUE(log.contains("ephone:speak_listen = 0 holds until the unit restarts: it could not be saved"));
  EXPECT_TRUE(log.contains("language:luage = chinese holds until the unit restarts: it could not be saved"));
  EXPECT_EQ(read_file(cfg), before);
}

TEST_F(LcdCommand, ReceiverAsksTheTransmitterForTheChannel) {
  start(DEV_RX, "[wifi]\nwifi_mode = mode_sta\n");
  command(23, 15);
  EXPECT_EQ(g_device.link_reply.chan_req_pending, 1);
  // This 10 is the repeat count; the 10 on the next line is the index that byte 15 stands for.
  EXPECT_EQ(g_device.link_reply.chan_req_repeats, 10);
  EXPECT_EQ(g_device.link_reply.chan_req_index, 10);
  EXPECT_EQ(saved("wifi:wifi_ch"), "10");
  EXPECT_EQ(g_device.wifi_channel, 0) << "the receiver's own channel follows the transmitter";
}

// The role change renames the role link in the unit's /plor and reboots; the reboot is
// recorded instead of run.
class LcdRoleChange : public LcdCommand {
 protected:
  void SetUp() override {
    LcdCommand::SetUp();
    // An empty string is recorded for a reboot without arguments, otherwise the first argument.
    // Returning 0 reports success to the caller. The handler writes to this fixture's members,
    // under the same lock that reboots() takes.
    emu_shell_register("reboot", [this](const std::vector<std::string>& argv, std::string&) {
      std::lock_guard<std::mutex> g(lock_);
      reboots_.push_back(argv.size() > 1 ? argv[1] : "");
      return 0;
    });
  }
  // A role link as the factory lays it (any executable file will do for the rename).
  void lay_link(const char* name) {
    write_file(root.unit(std::string("/plor/") + name), "");
    ::chmod(root.unit(std::string("/plor/") + name).c_str(), 0755);
  }
  bool link_exists(const char* name) { return file_exists(root.unit(std::string("/plor/") + name)); }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> reboots() {
    std::lock_guard<std::mutex> g(lock_);
    return reboots_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> reboots_;
};

TEST_F(LcdRoleChange, ReceiverBecomesTransmitter) {
  start(DEV_RX, "[wifi]\nwifi_mode = mode_sta\n");
  // The link must exist beforehand, or the rename would have nothing to move.
  lay_link("kv210_rx");
  LogCapture log;
  command(36, 1);
  EXPECT_TRUE(link_exists("kv210_tx"));
  EXPECT_FALSE(link_exists("kv210_rx"));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  EXPECT_EQ(saved("wifi:wifi_mode"), "mode_ap");
  EXPECT_EQ(g_device.dev_type, DEV_RX) << "the role itself changes only with the reboot";
  // Exactly one reboot, run without an argument.
  EXPECT_EQ(reboots(), std::vector<std::string>{""});
  EXPECT_TRUE(log.contains("This cmd is change device!!"));
  EXPECT_TRUE(log.contains("The device is kv210_tx!!"));
  EXPECT_TRUE(log.contains("======== reboot ...."));
  const std::string shell = read_file(root.unit("/emu/shell.log"));
  // The rename must come before the reboot. If the mv is missing, find() returns npos, the largest
  // value, and the check fails; a missing reboot is caught by the reboots() check above.
  EXPECT_LT(shell.find("mv kv210_rx kv210_tx"), shell.find("reboot")) << shell;
}

TEST_F(LcdRoleChange, TransmitterBecomesReceiver) {
  start(DEV_TX, "[wifi]\nwifi_mode = mode_ap\n");
  lay_link("kv210_tx");
  command(36, 0);
  EXPECT_TRUE(link_exists("kv210_rx"));
  EXPECT_FALSE(link_exists("kv210_tx"));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(saved("wifi:wifi_mode"), "mode_sta");
  EXPECT_EQ(reboots().size(), 1u);
}

// A role whose Wi-Fi mode cannot be saved is not taken: no rename, no reboot, the mode as
// it was, and the log says why.
TEST_F(LcdRoleChange, ARoleThatCannotBeSavedIsNotTaken) {
  start(DEV_RX, "[wifi]\nwifi_mode = mode_sta\n");
  lay_link("kv210_rx");
  // Set after lay_link(), which has to write its file first.
  set_disk_full(root.path(), true);
  LogCapture log;
  command(36, 1);
  set_disk_full(root.path(), false);
  EXPECT_TRUE(link_exists("kv210_rx"));
  EXPECT_FALSE(link_exists("kv210_tx"));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(saved("wifi:wifi_mode"), "mode_sta");
  EXPECT_TRUE(reboots().empty());
  EXPECT_TRUE(log.contains("the device is not changed to kv210_tx: its Wi-Fi mode could not be saved"));
  // The reboot line must be absent too, so the log does not announce a restart that never comes.
  EXPECT_FALSE(log.contains("======== reboot ...."));
}

TEST_F(LcdRoleChange, OwnRoleDoesNothing) {
  start(DEV_TX, "[wifi]\nwifi_mode = mode_ap\n");
  lay_link("kv210_tx");
  LogCapture log;
  // The data byte equals the current dev_type, so the command ends before its first log line, the
  // link stays and nothing reboots.
  command(36, DEV_TX);
  EXPECT_TRUE(link_exists("kv210_tx"));
  EXPECT_TRUE(reboots().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A role number other than plain transmitter or receiver has no link name to move to here: the
// link and Wi-Fi mode stay as they were, but the unit still reboots once.
TEST_F(LcdRoleChange, AnotherRoleNumberRebootsWithoutRenaming) {
  start(DEV_RX, "[wifi]\nwifi_mode = mode_sta\n");
  lay_link("kv210_rx");
  command(36, DEV_RX_NET);
  EXPECT_TRUE(link_exists("kv210_rx"));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(saved("wifi:wifi_mode"), "mode_sta");
  EXPECT_EQ(reboots().size(), 1u);
}

}  // namespace
