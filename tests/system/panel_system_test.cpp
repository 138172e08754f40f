// The front panel against real units: panel_sim attached to a unit's panel socket drives a
// running kv210_tx and kv210_rx as a person at the panel would. A role command renames the
// unit's role link and the emulated reboot starts the same process again in the other role;
// a channel command moves the transmitter's access point, and its receiver follows over the
// status channel. Each unit has a fresh root of its own in one TempRoot and is ended by its
// pid. Nothing leaves loopback: the units' 192.168.100.1 and .2 are 127.K.100.1 and .2 here.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "common/wifi_channel.h"
#include "emu/net/air.h"
#include "tests/support/test_support.h"
#include "tests/system/pair_fixture.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kRoleNames[] = {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"};

// One value of the settings file as Python's configparser reads it: the check by a reader
// that is not ours.
std::string configparser_value(const std::string& path, const std::string& section, const std::string& key) {
  std::string cmd = "python3 -c \"import configparser,sys\n"
                    "c=configparser.ConfigParser(interpolation=None)\n"
                    "c.read_file(open(sys.argv[1]))\n"
                    "print(c.get(sys.argv[2],sys.argv[3],fallback='(missing)'))\" '" +
                    path + "' '" + section + "' '" + key + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return trim(out.substr(0, out.find('\n')));
}

// A value of "key=value" lines (the hostapd file), "" when missing.
std::string conf_value(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    pos = end + 1;
  }
  return "";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The log lines that say a socket could not be bound: the texts of the unit's listeners and
// receive sockets, and the system's own for a port still held.
std::vector<std::string> bind_failures(const std::string& log) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("bind err") != std::string::npos || line.find("bind() error") != std::string::npos ||
        line.find("Address already in use") != std::string::npos)
      found.push_back(line);
  }
  return found;
}

class PanelSystem : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(block_.k(), 0) << "no free loopback block"; }
  void TearDown() override {
    stop(rx_, "receiver");
    stop(tx_, "transmitter");
  }

  std::string root(const std::string& unit) const { return base_.path() + "/" + unit; }
  std::string air() const { return base_.path() + "/air"; }
  std::string out(const std::string& unit) const { return base_.path() + "/" + unit + ".out"; }
  std::string log(const std::string& unit) const { return read_file(out(unit)); }
  std::string cfg(const std::string& unit) const { return root(unit) + "/plor/sys_cfg.ini"; }
  std::string saved(const std::string& unit, const std::string& key) const {
    return ini_value(read_file(cfg(unit)), key);
  }
  std::string address(int host) const { return "127." + std::to_string(block_.k()) + ".100." + std::to_string(host); }

  void lay(const std::string& unit, const std::string& path, const std::string& text) {
    std::string full = root(unit) + "/" + path;
    ASSERT_EQ(system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str()), 0);
    write_file(full, text);
  }
  // A world without an input signal: the panel and the links need no picture, and the
  // encoder's work would only slow a busy machine down.
  void lay_world(const std::string& unit, const std::string& extra = "") {
    lay(unit, "emu/world.ini", "[input]\npresent = 0\n" + extra);
  }

  std::unique_ptr<Child> start(const std::string& unit, const std::string& role) {
    return std::make_unique<Child>(
        std::vector<std::string>{std::string(KV_BIN_DIR) + "/" + role},
        std::vector<std::string>{"KV_ROOT=" + root(unit), "KV_NET=" + std::to_string(block_.k()), "KV_AIR=" + air()},
        out(unit), root(unit));
  }
  void stop(std::unique_ptr<Child>& unit, const char* what) {
    if (!unit) return;
    if (unit->running()) {
      unit->signal(SIGTERM);
      int status = -1;
      EXPECT_TRUE(unit->wait_exit(seconds(60), &status)) << what;
      EXPECT_EQ(status, 0) << what << " ends cleanly on SIGTERM";
    }
    unit.reset();
  }

  // Runs panel_sim on a unit's panel socket with these arguments until it ends (it ends by
  // itself once its --expect values are heard, or at its --timeout); its exit status, and
  // its output in *text.
  int panel(const std::string& unit, const std::string& name, std::vector<std::string> args,
            std::string* text = nullptr) {
    // The simulator's own time-out keeps inside the test's budget, so that it ends by itself
    // and says what it saw.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--timeout") continue;
      const auto left = std::chrono::duration_cast<seconds>(test_budget_clip(seconds(std::stoi(args[i + 1]))));
      args[i + 1] = std::to_string(std::max<long long>(1, left.count()));
    }
    args.insert(args.begin(), {std::string(KV_BIN_DIR) + "/panel_sim", "--socket", root(unit) + "/emu/panel.sock"});
    const std::string file = base_.path() + "/" + name + ".out";
    Child sim(args, {}, file);
    int status = -1;
    bool ended = sim.wait_exit(seconds(240), &status);
    if (text) *text = read_file(file);
    EXPECT_TRUE(ended) << name << " did not end by its own timeout\n" << read_file(file);
    return ended ? status : -1;
  }

  std::string tail(const std::string& unit) const {
    std::string text = log(unit);
    return "--- " + unit + " ---\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
  }
  std::string tails() const { return tail("tx") + "\n" + tail("rx"); }

  std::vector<std::string> role_links(const std::string& unit) const {
    std::vector<std::string> links;
    for (const char* role : kRoleNames) {
      if (file_exists(root(unit) + "/plor/" + role)) links.push_back(role);
    }
    return links;
  }

  // The access point the process `pid` publishes on the units' air, secured.
  bool secure_ap_of(pid_t pid, EmuAirAp* found = nullptr) const {
    for (auto& ap : emu_air_aps(block_.k(), air())) {
      if (ap.pid == pid && ap.wpa2) {
        if (found) *found = ap;
        return true;
      }
    }
    return false;
  }
  // The receiver associated with the access point `ap_id` and holding its address.
  bool rx_joined(const std::string& ap_id) const {
    for (auto& s : emu_air_stations(block_.k(), air())) {
      if (rx_ && s.pid == rx_->pid() && s.ap == ap_id && s.address == "192.168.100.2") return true;
    }
    return false;
  }

  NetBlock block_;
  TempRoot base_;
  std::unique_ptr<Child> tx_, rx_;
};

// The role command (36) from the panel: the unit renames its role link, reboots into the
// other role in the same process, binds that role's ports again, and the panel hears the
// new role; then the same way back.
TEST_F(PanelSystem, RoleCommandRebootsTheUnitIntoTheOtherRoleAndBack) {
  lay_world("tx");
  tx_ = start("tx", "kv210_tx");
  const pid_t pid = tx_->pid();
  ASSERT_TRUE(wait_until([&] { return can_connect(address(1), 554); }, seconds(90), milliseconds(100))) << tail("tx");
  EXPECT_EQ(role_links("tx"), std::vector<std::string>{"kv210_tx"});

  // To the receiver: the panel's Wi-Fi mode frame (21) says 1 only for a receiver on its
  // station, so panel_sim ends once the unit has come back as one.
  std::string text;
  ASSERT_EQ(panel("tx", "to_rx", {"--send", "role rx", "--expect", "21=1", "--timeout", "180"}, &text), 0)
      << text << tail("tx");
  EXPECT_NE(text.find("sent 36 role = 0 (kv210_rx)"), std::string::npos) << text;
  EXPECT_NE(text.find("the unit went away (a reboot?)"), std::string::npos) << text;
  EXPECT_NE(text.find("role kv210_rx: receiver, station"), std::string::npos) << text;

  ASSERT_TRUE(tx_->running()) << "the reboot starts the program in place\n" << tail("tx");
  EXPECT_EQ(tx_->pid(), pid);
  EXPECT_EQ(role_links("tx"), std::vector<std::string>{"kv210_rx"});
  std::string shell = read_file(root("tx") + "/emu/shell.log");
  EXPECT_NE(shell.find("mv kv210_tx kv210_rx"), std::string::npos) << shell;
  EXPECT_NE(shell.find("reboot"), std::string::npos) << shell;

  // The receiver's start after the reboot line, from the renamed link in the unit's /plor.
  std::string out = log("tx");
  size_t reboot = out.find("======== reboot ....");
  ASSERT_NE(reboot, std::string::npos) << tail("tx");
  EXPECT_NE(out.find("argv[0] = " + root("tx") + "/plor/kv210_rx", reboot), std::string::npos) << tail("tx");
  EXPECT_NE(out.find("device type is kv210_rx", reboot), std::string::npos) << tail("tx");
  // Its RTSP server listens on the receiver's own address.
  EXPECT_TRUE(wait_until([&] { return can_connect(address(2), 554); }, seconds(60), milliseconds(100))) << tail("tx");
  // The station manager keeps the receiver's mode saved.
  EXPECT_TRUE(wait_until([&] { return saved("tx", "wifi:wifi_mode") == "mode_sta"; }, seconds(30)))
      << read_file(cfg("tx"));

  // Back to the transmitter: its servers bind their addresses again in the same process.
  ASSERT_EQ(panel("tx", "to_tx", {"--send", "role tx", "--expect", "21=0", "--timeout", "180"}, &text), 0)
      << text << tail("tx");
  EXPECT_NE(text.find("sent 36 role = 1 (kv210_tx)"), std::string::npos) << text;
  ASSERT_TRUE(tx_->running()) << tail("tx");
  EXPECT_EQ(tx_->pid(), pid);
  EXPECT_EQ(role_links("tx"), std::vector<std::string>{"kv210_tx"});
  shell = read_file(root("tx") + "/emu/shell.log");
  EXPECT_NE(shell.find("mv kv210_rx kv210_tx"), std::string::npos) << shell;
  out = log("tx");
  size_t second = out.find("======== reboot ....", reboot + 1);
  ASSERT_NE(second, std::string::npos) << tail("tx");
  EXPECT_NE(out.find("argv[0] = " + root("tx") + "/plor/kv210_tx", second), std::string::npos) << tail("tx");
  EXPECT_NE(out.find("device type is kv210_tx", second), std::string::npos) << tail("tx");
  EXPECT_EQ(count_of(out, "device type is "), 3u) << tail("tx");
  EXPECT_TRUE(wait_until([&] { return can_connect(address(1), 554); }, seconds(60), milliseconds(100))) << tail("tx");
  EXPECT_TRUE(wait_until([&] { return saved("tx", "wifi:wifi_mode") == "mode_ap"; }, seconds(30)))
      << read_file(cfg("tx"));
  // Its access point is on the air again, published by the same process.
  EXPECT_TRUE(wait_until([&] { return secure_ap_of(pid); }, seconds(60), milliseconds(200))) << tail("tx");

  // No socket of either life failed to bind.
  EXPECT_EQ(bind_failures(log("tx")), std::vector<std::string>{}) << tail("tx");
}

// A channel command (23) at the transmitter's panel moves its access point to the channel;
// the paired receiver comes back on it, takes the channel index from the status channel
// and saves it, and the transmitter's panel shows the link up again.
TEST_F(PanelSystem, ChannelCommandMovesTheAccessPointAndTheReceiverFollows) {
  const std::string passphrase = "panel-test-secret";
  lay_world("tx", "[unit]\nmac = 02:00:00:ab:cd:ef\n[wifi]\npassphrase = " + passphrase + "\n");
  lay_world("rx");
  lay("rx", "plor/empty.conf", pair_wpa_conf("PLOR_5G_abcdef", passphrase));
  tx_ = start("tx", "kv210_tx");
  rx_ = start("rx", "kv210_rx");

  // Linked: the receiver joins the secure access point and plays the transmitter's stream;
  // the transmitter's panel shows the link up (frame 2).
  EmuAirAp ap;
  ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap) && rx_joined(ap.id); }, seconds(120),
                         milliseconds(200)))
      << tails();
  const int first_channel = ap.channel;
  EXPECT_EQ(conf_value(read_file(root("tx") + "/plor/hostapd.conf"), "channel"), std::to_string(first_channel));
  ASSERT_TRUE(wait_until([&] { return log("rx").find("rtsp client init success!") != std::string::npos; },
                         seconds(120), milliseconds(200)))
      << tails();
  std::string text;
  EXPECT_EQ(panel("tx", "link_up", {"--quiet", "--expect", "2=1", "--timeout", "120"}, &text), 0) << text << tails();
  // The receiver takes the transmitter's channel index from its status packets.
  const std::string tx_index = saved("tx", "wifi:wifi_ch");
  ASSERT_TRUE(wait_until([&] { return saved("rx", "wifi:wifi_ch") == tx_index; }, seconds(60), milliseconds(200)))
      << read_file(cfg("rx")) << tails();

  // Index 10 (channel 157) goes on the wire as 15; the panel hears it back in frame 23 once
  // the transmitter has saved it.
  ASSERT_NE(tx_index, "10") << "the test needs a change";
  ASSERT_NE(first_channel, 157) << "the test needs a change";
  EXPECT_EQ(panel("tx", "channel", {"--quiet", "--send", "channel 10", "--expect", "23=15", "--timeout", "120"}, &text),
            0)
      << text << tail("tx");
  EXPECT_EQ(saved("tx", "wifi:wifi_ch"), "10");

  // The access point's file and the air carry the new channel, on the line the old one had.
  EXPECT_TRUE(wait_until(
      [&] { return conf_value(read_file(root("tx") + "/plor/hostapd.conf"), "channel") == "157"; }, seconds(60)))
      << read_file(root("tx") + "/plor/hostapd.conf") << tail("tx");
  ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap) && ap.channel == 157; }, seconds(120),
                         milliseconds(200)))
      << tails();

  // The receiver joins it again, follows the channel of the status packets and saves it.
  EXPECT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap) && rx_joined(ap.id); }, seconds(120),
                         milliseconds(200)))
      << tails();
  EXPECT_TRUE(wait_until([&] { return saved("rx", "wifi:wifi_ch") == "10"; }, seconds(180), milliseconds(200)))
      << read_file(cfg("rx")) << tails();
  EXPECT_EQ(configparser_value(cfg("rx"), "wifi", "wifi_ch"), "10");
  EXPECT_NE(log("rx").find("TX change WIFI channel!!!"), std::string::npos) << tail("rx");
  // The access point's restart closed the receiver's session: it plays again on the new
  // channel, and the transmitter's panel shows the link up.
  EXPECT_TRUE(wait_until([&] { return count_of(log("rx"), "rtsp client init success!") >= 2; }, seconds(120),
                         milliseconds(200)))
      << tails();
  EXPECT_EQ(panel("tx", "link_again", {"--quiet", "--expect", "2=1", "--expect", "23=15", "--timeout", "180"}, &text),
            0)
      << text << tails();
  EXPECT_EQ(configparser_value(cfg("tx"), "wifi", "wifi_ch"), "10");
}

// ---- what the unit says it saved, it saved ----

// The settings file as each kind of damage leaves it, then a channel and a fan change from
// the panel, then a reboot (the unit stopped and started again in the same root). Afterwards
// the saved channel and the running access point agree, the fan is as sent or the log said
// plainly that it could not be saved, and no good line of the original file is lost.
struct DamageCase {
  const char* name;
  std::function<void(const std::string& cfg)> damage;  // what is done to the settings file
  bool full_disk = false;                              // the unit's flash is full for both runs
  bool saved = true;                                   // the changes can be saved
  std::vector<std::string> good;                       // "section:key=value" lines that must survive
  const char* load_log = nullptr;                      // a line the first start logs
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The same random bytes on every run, with a line end after them so that the good line that
// follows keeps its own.
std::string random_block(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string b;
  for (size_t i = 0; i < n; ++i) b += static_cast<char>(gen() & 0xFF);
  return b + "\n";
}

// A good file whose channel agrees with the installed hostapd.conf (36, index 1).
const char kGoodSettings[] =
    "[video]\nvideo_width = 1280\nvideo_height = 720\nvideo_fps = 30\nvideo_form = PAL\n"
    "[audio]\naudio_source = SDI_IN\n"
    "[wifi]\nwifi_mode = mode_ap\nwifi_ch = 1\n"
    "[language]\nluage = english\n"
    "[ephone]\nspeak_listen = 1\n"
    "[fan]\non_off = 1\n"
    "[rtsp]\nown_receiver_tag = X-Plor-Unit: KV4410\n";
// The lines the unit itself never rewrites (the input detection writes the video format).
const std::vector<std::string> kGoodLines = {"video:video_form=PAL", "audio:audio_source=SDI_IN",
                                             "wifi:wifi_mode=mode_ap", "language:luage=english",
                                             "ephone:speak_listen=1"};

std::vector<DamageCase> damage_cases() {
  const std::string good = kGoodSettings;
  const size_t wifi = good.find("[wifi]");
  return {
      {"binary_bytes_in_a_good_file",
       [good, wifi](const std::string& cfg) {
         write_file(cfg, good.substr(0, wifi) + random_block(512, 9) + good.substr(wifi));
       },
       false, true, kGoodLines, "cannot be parsed, it is skipped"},
      {"a_binary_file",
       [](const std::string& cfg) { write_file(cfg, random_block(3000, 11)); }, false, true, {},
       "cannot be parsed, it is skipped"},
      {"an_empty_file", [](const std::string& cfg) { write_file(cfg, ""); }, false, true, {},
       "[video] session not exists, set it..."},
      {"a_folder",
       [](const std::string& cfg) {
         ::unlink(cfg.c_str());
         ::mkdir(cfg.c_str(), 0755);
         write_file(cfg + "/inside", "[fan]\non_off = 1\n");
       },
       false, true, {}, "is moved aside as /plor/sys_cfg.ini.damaged"},
      {"a_folder_that_cannot_be_moved_aside",
       [](const std::string& cfg) {
         ::unlink(cfg.c_str());
         ::mkdir(cfg.c_str(), 0755);
         write_file(cfg + "/inside", "[fan]\non_off = 1\n");
         write_file(cfg + ".damaged", "an earlier damage\n");
       },
       false, false, {}, "no change can be saved"},
      {"a_full_disk", [good](const std::string& cfg) { write_file(cfg, good); }, true, false, kGoodLines,
       nullptr},
  };
}

class SettingsDamage : public PanelSystem, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SettingsDamage, ThePanelsChangesAndTheRunningUnitAgreeAfterAReboot) {
  const DamageCase& c = GetParam();
  lay_world("tx", "[unit]\nmac = 02:00:00:ab:cd:ef\n");
  // The board lays the unit's files at its first start; the damage is done to them after.
  tx_ = start("tx", "kv210_tx");
  ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid()); }, seconds(120), milliseconds(200))) << tail("tx");
  stop(tx_, "transmitter");
  const std::string conf = root("tx") + "/plor/hostapd.conf";  // as installed: channel=36
  c.damage(cfg("tx"));
  const std::string original = path_snapshot(cfg("tx"));
  const std::string aside_before = path_snapshot(cfg("tx") + ".damaged");
  if (c.full_disk) set_disk_full(root("tx"), true);

  tx_ = start("tx", "kv210_tx");
  EmuAirAp ap;
  ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap); }, seconds(120), milliseconds(200)))
      << tail("tx");
  const int first_channel = ap.channel;
  ASSERT_NE(first_channel, 157) << "the test needs a change";
  if (c.load_log) {
    EXPECT_NE(log("tx").find(c.load_log), std::string::npos) << c.load_log << "\n" << tail("tx");
  }

  std::vector<std::string> args = {"--quiet", "--send", "channel 10", "--send", "fan off", "--expect", "25=0"};
  if (c.saved) args.insert(args.end(), {"--expect", "23=15"});
  args.insert(args.end(), {"--timeout", "120"});
  std::string text;
  ASSERT_EQ(panel("tx", "changes", args, &text), 0) << text << tail("tx");
  if (c.saved) {
    ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap) && ap.channel == 157; }, seconds(120),
                           milliseconds(200)))
        << tail("tx");
  } else {
    // Refused, and said so: the access point was never restarted.
    EXPECT_NE(log("tx").find("the channel change to index 10 is not made: it could not be saved"), std::string::npos)
        << tail("tx");
    EXPECT_NE(log("tx").find("fan:on_off = 0 holds until the unit restarts: it could not be saved"), std::string::npos)
        << tail("tx");
    EXPECT_EQ(count_of(log("tx"), "==== ap_start_ap_sever"), 1u) << tail("tx");
    EXPECT_TRUE(secure_ap_of(tx_->pid(), &ap) && ap.channel == first_channel);
  }

  // The reboot: the unit ends and starts again on what it left on disk.
  stop(tx_, "transmitter");
  const std::string first_log = log("tx");
  tx_ = start("tx", "kv210_tx");
  ASSERT_TRUE(wait_until([&] { return secure_ap_of(tx_->pid(), &ap); }, seconds(120), milliseconds(200)))
      << tail("tx");
  stop(tx_, "transmitter");
  if (c.full_disk) set_disk_full(root("tx"), false);

  // The access point ran on the channel its file names, and the saved index names it too.
  EXPECT_EQ(conf_value(read_file(conf), "channel"), std::to_string(ap.channel));
  EXPECT_EQ(ap.channel, c.saved ? 157 : first_channel);
  struct stat st {};
  const bool settings_file = ::stat(cfg("tx").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (c.saved) {
    ASSERT_TRUE(settings_file);
    EXPECT_EQ(configparser_value(cfg("tx"), "wifi", "wifi_ch"), "10");
    EXPECT_EQ(wifi_index_to_channel(std::stoi(configparser_value(cfg("tx"), "wifi", "wifi_ch"))), ap.channel);
    EXPECT_EQ(configparser_value(cfg("tx"), "fan", "on_off"), "0");
  } else {
    EXPECT_EQ(path_snapshot(cfg("tx")), original) << "nothing was written";
    if (settings_file) {
      EXPECT_EQ(wifi_index_to_channel(std::stoi(configparser_value(cfg("tx"), "wifi", "wifi_ch"))), ap.channel);
    }
    EXPECT_NE(first_log.find("settings not saved (fan:on_off)"), std::string::npos) << first_log;
  }
  for (const std::string& line : c.good) {
    const size_t colon = line.find(':'), eq = line.find('=');
    EXPECT_EQ(configparser_value(cfg("tx"), line.substr(0, colon), line.substr(colon + 1, eq - colon - 1)),
              line.substr(eq + 1))
        << line;
  }
  // A damaged file or folder is kept once, whole, beside.
  if (std::string(c.name) == "a_folder_that_cannot_be_moved_aside") {
    EXPECT_EQ(path_snapshot(cfg("tx") + ".damaged"), aside_before);
  } else if (c.load_log && std::string(c.load_log).find("session") == std::string::npos) {
    EXPECT_EQ(path_snapshot(cfg("tx") + ".damaged"), original);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsDamage, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
