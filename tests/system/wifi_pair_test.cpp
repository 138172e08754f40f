// Two real units on one loopback block, each in a fresh root of its own, sharing one Wi-Fi
// air folder: a transmitter that serves the access point and a receiver that joins it. They
// pair from their pairing modes, join the secure access point with the credentials handed
// over, and lose each other when the transmitter dies. Nothing leaves loopback: the units'
// 192.168.100.1 and .2 are 127.K.100.1 and .2 here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "emu/net/air.h"
#include "tests/support/test_support.h"
#include "tests/system/pair_fixture.h"

namespace {

using std::chrono::seconds;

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

class WifiPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair_.has_block()) << "no free loopback block"; }
  void TearDown() override {
    stop("rx", "receiver");
    stop("tx", "transmitter");
  }

  std::string root(const std::string& unit) const { return pair_.root(unit); }

  // Lays the files a unit's root starts with (relative paths under its root).
  void lay(const std::string& unit, const std::string& path, const std::string& text) {
    ASSERT_TRUE(pair_.lay(unit, path, text)) << unit << " " << path;
  }
  // A world without an input signal: these tests need no picture, and the encoder's work
  // would only slow a busy machine down.
  void lay_world(const std::string& unit, const std::string& extra = "") {
    lay(unit, "emu/world.ini", "[input]\npresent = 0\n" + extra);
  }

  // Ends a unit with SIGTERM; it must end cleanly.
  void stop(const std::string& unit, const char* what) {
    Child* c = pair_.child(unit);
    if (!c) return;
    bool was_running = c->running();
    int status = 0;
    EXPECT_TRUE(pair_.stop(unit, &status)) << what;
    if (was_running) {
      EXPECT_EQ(status, 0) << what << " ends cleanly on SIGTERM";
    }
  }
  pid_t pid(const std::string& unit) { return pair_.child(unit)->pid(); }

  std::string tail(const std::string& unit) const { return pair_.tail(unit); }
  std::string tails() const { return pair_.tails(); }

  // The access points and stations of the units' block on their air.
  std::vector<EmuAirAp> aps() const { return emu_air_aps(pair_.block(), pair_.air()); }
  std::vector<EmuAirStation> stations() const { return emu_air_stations(pair_.block(), pair_.air()); }
  bool ap_of(pid_t owner, bool wpa2, EmuAirAp* found = nullptr) const {
    for (auto& ap : aps()) {
      if (ap.pid == owner && ap.wpa2 == wpa2) {
        if (found) *found = ap;
        return true;
      }
    }
    return false;
  }
  // The receiver associated with the access point `ap` and holding its address.
  bool station_with_address(const std::string& ap_id) {
    for (auto& s : stations()) {
      if (s.pid == pid("rx") && s.ap == ap_id && s.address == "192.168.100.2") return true;
    }
    return false;
  }
  bool rx_on_air() {
    Child* rx = pair_.child("rx");
    for (auto& s : stations()) {
      if (rx && s.pid == rx->pid()) return true;
    }
    return false;
  }

  TempRoot base_;
  UnitPair pair_{base_.path()};
};

TEST_F(WifiPair, PairFromTheWpsModesThenJoinTheSecureAccessPoint) {
  lay("tx", "plor/sys_cfg.ini", "[wifi]\nwifi_mode = mode_ap_wps\n");
  lay("rx", "plor/sys_cfg.ini", "[wifi]\nwifi_mode = mode_sta_wps\n");
  lay_world("tx");
  lay_world("rx");
  pair_.start("tx");
  pair_.start("rx");

  // The receiver writes what the transmitter's secure access point is called and its passphrase.
  std::string empty_conf = root("rx") + "/plor/empty.conf";
  ASSERT_TRUE(wait_until([&] { return read_file(empty_conf).find("psk=") != std::string::npos; }, seconds(120),
                         std::chrono::milliseconds(200)))
      << tails();
  std::string hostapd = read_file(root("tx") + "/plor/hostapd.conf");
  std::string ssid = conf_value(hostapd, "ssid"), passphrase = conf_value(hostapd, "wpa_passphrase");
  ASSERT_EQ(ssid.rfind("PLOR_5G_", 0), 0u) << hostapd;
  ASSERT_GE(passphrase.size(), 8u) << "the transmitter's file holds its passphrase";
  ASSERT_TRUE(wait_until([&] { return read_file(empty_conf) == pair_wpa_conf(ssid, passphrase); }, seconds(10)))
      << read_file(empty_conf);
  struct stat st {};
  ASSERT_EQ(stat(empty_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the passphrase";
  ASSERT_EQ(stat((root("tx") + "/plor/hostapd.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the access point's file keeps its mode";

  // Both save their secure modes.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(root("tx") + "/plor/sys_cfg.ini").find("mode_ap\n") != std::string::npos; }, seconds(30)))
      << read_file(root("tx") + "/plor/sys_cfg.ini");
  EXPECT_TRUE(wait_until(
      [&] { return read_file(root("rx") + "/plor/sys_cfg.ini").find("mode_sta\n") != std::string::npos; }, seconds(30)))
      << read_file(root("rx") + "/plor/sys_cfg.ini");

  // The receiver joins the secure access point with the credentials and gets its address,
  // and the transmitter's ARP table lists it.
  EmuAirAp secure;
  ASSERT_TRUE(wait_until([&] { return ap_of(pid("tx"), true, &secure); }, seconds(90), std::chrono::milliseconds(200)))
      << tails();
  EXPECT_EQ(secure.ssid, ssid);
  ASSERT_TRUE(wait_until([&] { return ap_of(pid("tx"), true, &secure) && station_with_address(secure.id); },
                         seconds(90), std::chrono::milliseconds(200)))
      << tails();
  EXPECT_TRUE(wait_until(
      [&] { return read_file(root("tx") + "/proc/net/arp").find("192.168.100.2 ") != std::string::npos; },
      seconds(30), std::chrono::milliseconds(200)))
      << read_file(root("tx") + "/proc/net/arp") << tails();

  // The passphrase went over the pairing link only: no log line and no shell command holds it.
  for (const char* unit : {"tx", "rx"}) {
    EXPECT_EQ(pair_.log(unit).find(passphrase), std::string::npos) << unit << " logged the passphrase";
    EXPECT_EQ(read_file(root(unit) + "/emu/shell.log").find(passphrase), std::string::npos) << unit;
  }

  // A transmitter that dies leaves the air, and its receiver loses its association.
  pid_t tx_pid = pid("tx");
  auto killed = std::chrono::steady_clock::now();
  pair_.child("tx")->signal(SIGKILL);
  int status = 0;
  ASSERT_TRUE(pair_.child("tx")->wait_exit(seconds(10), &status));
  pair_.stop("tx");
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& ap : aps()) {
          if (ap.pid == tx_pid) return false;
        }
        return true;
      },
      seconds(5), std::chrono::milliseconds(50)));
  // Its receiver's wpa_supplicant finds the access point gone within 5 s of the kill.
  EXPECT_TRUE(wait_until([&] { return !rx_on_air(); }, seconds(5) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       std::chrono::steady_clock::now() - killed),
                         std::chrono::milliseconds(50)))
      << tail("rx");
}

TEST_F(WifiPair, AReceiverWithAWrongPassphraseNeverJoinsOneWithTheRightOneDoes) {
  const std::string passphrase = "pair-test-secret";
  lay_world("tx", "[unit]\nmac = 02:00:00:12:34:56\n[wifi]\npassphrase = " + passphrase + "\n");
  pair_.start("tx");
  EmuAirAp secure;
  ASSERT_TRUE(wait_until([&] { return ap_of(pid("tx"), true, &secure); }, seconds(90), std::chrono::milliseconds(200)))
      << tail("tx");
  EXPECT_EQ(secure.ssid, "PLOR_5G_123456") << "the SSID carries the last three bytes of the MAC";

  // Wrong passphrase: the receiver's station manager gives up waiting for an address and
  // starts over, and it never was on the air meanwhile.
  lay("rx", "plor/empty.conf", pair_wpa_conf("PLOR_5G_123456", "not-the-passphrase"));
  lay_world("rx");
  pair_.start("rx");
  bool joined = false;
  ASSERT_TRUE(wait_until(
      [&] {
        joined = joined || rx_on_air();
        return pair_.log("rx").find("30 seconds passed away, disconnected, retry connect process") !=
               std::string::npos;
      },
      seconds(120), std::chrono::milliseconds(100)))
      << tail("rx");
  EXPECT_FALSE(joined || rx_on_air()) << "a wrong passphrase never associates";
  stop("rx", "receiver");

  // Laid out already paired: a receiver whose root holds only the credentials joins within 20 s.
  ASSERT_EQ(system(("rm -rf '" + root("rx") + "'").c_str()), 0);
  lay("rx", "plor/empty.conf", pair_wpa_conf("PLOR_5G_123456", passphrase));
  pair_.start("rx");
  EXPECT_TRUE(wait_until([&] { return ap_of(pid("tx"), true, &secure) && station_with_address(secure.id); },
                         seconds(20), std::chrono::milliseconds(100)))
      << tails();
}

}  // namespace
