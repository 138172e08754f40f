// The emulated Wi-Fi air: the unit's hostapd, udhcpd, wpa_supplicant and udhcpc against the
// entries of other units. Within one process the other unit is played by the air's peers
// (EmuAirPeerAp, EmuAirPeerStation), since a unit never joins its own access point.
#include "emu/net/air.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/device_state.h"
#include "emu/emu.h"
#include "emu/net/net.h"
#include "emu/world/factory.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 120s;  // what a loaded machine (or a sanitizer build) meets
constexpr char kApUp[] = "ifconfig wlan0 up && ifconfig wlan0 192.168.100.1 netmask 255.255.255.0";
// The line ends in &, so it returns before the daemons are ready; start_secure_ap polls the air
// for them.
constexpr char kSecureAp[] = "hostapd /plor/hostapd.conf -B && udhcpd -fS /plor/udhcpd.conf &";
constexpr char kStation[] =
    "wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty.conf &";
constexpr char kDhcpClient[] = "udhcpc -b -i wlan0 -n -s /plor/default.script";

// The text of a wpa_supplicant file with one network. Without a passphrase the network is open;
// otherwise it is WPA2 with a pre-shared key.
std::string wpa_conf(const std::string& ssid, const std::string& passphrase) {
  std::string net = "network={\n\tssid=\"" + ssid + "\" \n\tscan_ssid=1\n";
  net += passphrase.empty() ? "\tkey_mgmt=NONE\n" : "\tpsk=\"" + passphrase + "\" \n\tkey_mgmt=WPA-PSK\n\tproto=WPA2\n";
  return "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\n" + net + "}\n";
}

// Gives each test its own root, network block and air folder, so that the entries it counts are
// its own. The programs learn the block from KV_NET and the folder from KV_AIR, which is why both
// are set before a test starts anything.
class Air : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", std::to_string(block_.k()).c_str(), 1);
    air_ = root_.path() + "-air";
    setenv("KV_AIR", air_.c_str(), 1);
    emu_net_reset_interfaces();
    // The unit starts as the access point's side; tests that play the station set DEV_RX
    // themselves.
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override {
    // The processes stop first, while KV_AIR and KV_NET still name this test's air. The folder
    // goes last, when none of them is left to write into it.
    emu_shell_stop_all();
    emu_net_reset_interfaces();
    unsetenv("KV_AIR");
    unsetenv("KV_NET");
    remove_tree(air_);
  }

  std::string k() const { return std::to_string(block_.k()); }
  // The air is read again at each call, so wait_until can poll this and stations() for a change.
  std::vector<EmuAirAp> aps() const { return emu_air_aps(block_.k()); }
  std::vector<EmuAirStation> stations() const { return emu_air_stations(block_.k()); }
  std::string passphrase() const { return emu_world().wifi_passphrase; }
  std::string secure_ssid() const { return "PLOR_5G_000000"; }  // as laid: nothing rewrote it here

  // Runs a command line; its exit code.
  int run(const std::string& line) {
    std::string out;
    int code = emu_shell_run(line, out);
    // Output of all the lines of a test is gathered here, both for failure messages and for the
    // checks that no passphrase was printed.
    output_ += out;
    return code;
  }

  void start_secure_ap() {
    // The interface comes first: hostapd does not start on a wlan0 that is down.
    ASSERT_EQ(run(kApUp), 0) << output_;
    ASSERT_EQ(run(kSecureAp), 0) << output_;
    // The entry appears when hostapd is up and its dhcp flag when udhcpd serves, so waiting for
    // the flag covers both. The size is tested before the index because the list may still be
    // empty.
    ASSERT_TRUE(wait_until([&] { return aps().size() == 1 && aps()[0].dhcp; }, kDeadline)) << "on the air, serving";
  }

  // The address the port layer reports for wlan0, or "-" when it has none. Tests poll it to see a
  // lease come and go.
  std::string wlan0_address() {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "wlan0", IFNAMSIZ - 1);
    // The socket is only a handle for the ioctl; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = port_if_ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (r != 0) return "-";
    sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    return ip;
  }

  // The signal level SIOCGIWSTATS gives for wlan0, or 1 when it fails.
  int radio_level() {
    // The buffer has the size of the kernel's iw_statistics: two bytes of status, then quality,
    // then the level at index 3. The level is a signed byte, so 211 reads as -45; a failure gives
    // 1, which no expected level equals.
    uint8_t stats[32] = {};
    iwreq wrq{};
    std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
    wrq.u.data.pointer = stats;
    wrq.u.data.length = sizeof stats;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = port_if_ioctl(fd, SIOCGIWSTATS, &wrq);
    close(fd);
    return r == 0 ? static_cast<int8_t>(stats[3]) : 1;
  }

  std::string arp() { return read_file(port_path("/proc/net/arp")); }

  TempRoot root_;
  NetBlock block_;
  std::string air_;
  std::string output_;
};

TEST_F(Air, HostapdAndUdhcpdPublishTheAccessPointWhileTheyRun) {
  EXPECT_EQ(radio_level(), -45) << "wlan0 as a process finds it";
  start_secure_ap();
  EmuAirAp ap = aps()[0];
  EXPECT_EQ(ap.ssid, secure_ssid());
  EXPECT_EQ(ap.channel, 36);
  EXPECT_TRUE(ap.wpa2);
  // The entry holds a digest made from SSID and passphrase, which a station can compare without
  // the passphrase being on the air.
  EXPECT_EQ(ap.psk, emu_air_psk(secure_ssid(), passphrase()));
  EXPECT_EQ(ap.address, "192.168.100.1");
  EXPECT_EQ(ap.mac, emu_world().mac);
  // The emulated hostapd runs inside the test's own process, so the entry carries this process id.
  EXPECT_EQ(ap.pid, getpid());
  EXPECT_EQ(ap.id, emu_air_own_ap());
  EXPECT_EQ(radio_level(), -45) << "an access point's radio has statistics";

  struct stat st;
  // An entry is a file named by its id. Only its owner may read it, and the passphrase must appear
  // neither there nor in the command output nor in the shell's log.
  std::string file = emu_air_dir() + "/" + ap.id;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(file);
  EXPECT_EQ(text.find(passphrase()), std::string::npos) << text;
  EXPECT_NE(text.find("block=" + k() + "\n"), std::string::npos) << text;
  EXPECT_EQ(output_.find(passphrase()), std::string::npos);
  EXPECT_EQ(read_file(root_.unit("/emu/shell.log")).find(passphrase()), std::string::npos);

  // Ending udhcpd alone takes back the dhcp flag and leaves the access point. That update comes in
  // its own time, so it is polled, unlike the end of hostapd below.
  ASSERT_EQ(run("killall udhcpd"), 0);
  ASSERT_TRUE(wait_until([&] { return aps().size() == 1 && !aps()[0].dhcp; }, kDeadline)) << "no more leases";
  ASSERT_EQ(run("killall hostapd"), 0);
  EXPECT_TRUE(aps().empty()) << "killall returns once hostapd has ended and taken its entry";
  EXPECT_EQ(radio_level(), 1);
}

// Each case breaks one precondition with its first command and then expects hostapd to fail with
// its own message, leaving no entry and no process behind.
TEST_F(Air, HostapdFailsWithoutAnUpWlan0OrAUsableFile) {
  struct Case {
    const char* before;
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"rmmod ath6kl_usb", "hostapd /plor/hostapd.conf -B", "Could not read interface wlan0 flags: No such device"},
      {"ifconfig wlan0 down", "hostapd /plor/hostapd.conf -B", "interface state UNINITIALIZED->DISABLED"},
      {"rm /plor/hostapd_open.conf", "hostapd /plor/hostapd_open.conf -B",
       "Could not open configuration file '/plor/hostapd_open.conf' for reading."},
      {"echo wpa=2 > /plor/bad.conf", "hostapd /plor/bad.conf -B",
       "WPA-PSK enabled, but PSK or passphrase is not configured."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Brings the interfaces back after the case before, which may have removed the driver or put
    // wlan0 down.
    emu_net_reset_interfaces();
    output_.clear();
    ASSERT_EQ(run(c.before), 0) << output_;
    LogCapture log;
    // port_system gives a wait status, not an exit code: exit code 1 is 1 << 8, or 256. The touch
    // after && would leave a file if the failure did not stop the line.
    EXPECT_EQ(port_system((std::string(c.line) + " && touch /tmp/started").c_str()), 1 << 8);
    EXPECT_TRUE(log.contains(c.says));
    EXPECT_FALSE(file_exists(root_.unit("/tmp/started"))) << "the line stops at the failure";
    EXPECT_TRUE(aps().empty());
    EXPECT_TRUE(emu_shell_processes().empty());
  }
}

TEST_F(Air, TheOpenAccessPointHasNoDigest) {
  ASSERT_EQ(run(kApUp), 0);
  // There is no & here, so the entry can be checked at once, without polling.
  ASSERT_EQ(run("hostapd /plor/hostapd_open.conf -B"), 0) << output_;
  ASSERT_EQ(aps().size(), 1u) << "-B returns once it is on the air";
  EXPECT_EQ(aps()[0].ssid, "PLOR_5G_PAIRING");
  EXPECT_FALSE(aps()[0].wpa2);
  EXPECT_EQ(aps()[0].psk, "");
  EXPECT_FALSE(aps()[0].dhcp);
  EXPECT_EQ(run("hostapd /plor/hostapd.conf -B"), 1) << "one access point per radio";
}

TEST_F(Air, AStationJoinsOnlyAMatchingAccessPoint) {
  start_secure_ap();
  // Both access points are on the air for all the cases, so a station has to choose by SSID and
  // key and not take whichever is there.
  EmuAirPeerAp open_ap("PLOR_5G_PAIRING", "");
  struct Case {
    const char* name;
    std::string ssid, passphrase;
    std::string joins;  // the id it joins, "" none
  };
  // The ids are read while the table is built, so both access points must already be up.
  const Case cases[] = {
      {"the secure one", secure_ssid(), passphrase(), emu_air_own_ap()},
      {"a wrong passphrase", secure_ssid(), "not-the-passphrase", ""},
      {"a wrong SSID", "PLOR_5G_999999", passphrase(), ""},
      {"open for a secure one", secure_ssid(), "", ""},
      {"the open one", "PLOR_5G_PAIRING", "", open_ap.id()},
      {"secure for the open one", "PLOR_5G_PAIRING", passphrase(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The station lives for one turn of the loop and takes its entry with it, so each case starts
    // with none.
    EmuAirPeerStation station(c.ssid, c.passphrase);
    // poll() reports a change: 1 when the station has joined, 0 when nothing changed, and -1 when
    // its access point is gone.
    EXPECT_EQ(station.poll(), c.joins.empty() ? 0 : 1);
    EmuAirAp ap;
    EXPECT_EQ(station.associated(&ap), !c.joins.empty());
    if (!c.joins.empty()) {
      EXPECT_EQ(ap.id, c.joins);
    }
    EXPECT_EQ(stations().size(), c.joins.empty() ? 0u : 1u);
  }
  EXPECT_TRUE(stations().empty()) << "a station's entry goes with it";
}

TEST_F(Air, KillallHostapdDropsTheStationAndItsArpEntry) {
  start_secure_ap();
  std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  EXPECT_EQ(arp(), header);
  // The address and the MAC are fixed, so that the whole row of the ARP table can be compared.
  EmuAirPeerStation station(secure_ssid(), passphrase(), "192.168.100.2", "02:11:22:33:44:55");
  ASSERT_EQ(station.poll(), 1);
  ASSERT_EQ(stations().size(), 1u);
  EXPECT_EQ(stations()[0].ap, emu_air_own_ap());
  EXPECT_EQ(stations()[0].address, "192.168.100.2");
  EXPECT_EQ(arp(), header + "192.168.100.2    0x1         0x2         02:11:22:33:44:55     *        wlan0\n");
  // udhcpd writes its lease file in its own time, so the file is polled, while the ARP row above
  // is there as soon as the station has joined.
  ASSERT_TRUE(wait_until([&] { return read_file(root_.unit("/var/lib/misc/udhcpd.leases")).find("192.168.100.2") !=
                                      std::string::npos; },
                         kDeadline))
      << "udhcpd's lease file lists it";
  EXPECT_EQ(station.poll(), 0) << "it stays";

  ASSERT_EQ(run("killall hostapd"), 0);
  // The loss is reported by the station's next poll, and by then its entry and its ARP row are
  // gone as well.
  EXPECT_EQ(station.poll(), -1) << "its access point left";
  EXPECT_FALSE(station.associated());
  EXPECT_TRUE(stations().empty());
  EXPECT_EQ(arp(), header);

  // The access point started again is a new one, which the station joins again.
  ASSERT_EQ(run("hostapd /plor/hostapd.conf -B"), 0);
  EXPECT_EQ(station.poll(), 1);
  // The id is asked for again, since the restarted access point does not keep the entry of the
  // first.
  EXPECT_EQ(stations().at(0).ap, emu_air_own_ap());
}

TEST_F(Air, WpaSupplicantFollowsItsAccessPointAndUdhcpcItsLease) {
  g_device.dev_type = DEV_RX;  // a station: its own address is 192.168.100.2
  std::string ssid = "PLOR_5G_abcdef", pass = "peer-pass-123";
  // The file must be there before wpa_supplicant starts, as it names the network to join.
  write_file(root_.unit("/plor/empty.conf"), wpa_conf(ssid, pass));
  // A decoy first: the same SSID with another passphrase (it sorts before the real one).
  EmuAirPeerAp decoy(ssid, "other-pass-456");
  // Held by pointer so that the test can take the access point off the air and bring it back while
  // the daemons run.
  auto peer = std::make_unique<EmuAirPeerAp>(ssid, pass);
  ASSERT_EQ(run("ifconfig wlan0 up && ifconfig wlan0 0.0.0.0"), 0) << "no address before the lease";
  ASSERT_EQ(run(kStation), 0);
  ASSERT_EQ(run(kDhcpClient), 0);
  std::string own = "127." + k() + ".100.2";
  ASSERT_TRUE(wait_until([&] { return wlan0_address() == own; }, kDeadline)) << "the lease: the unit's own address";
  EmuAirAp ap;
  ASSERT_TRUE(emu_air_associated(&ap));
  EXPECT_EQ(ap.id, peer->id());
  EXPECT_EQ(radio_level(), -45);
  ASSERT_EQ(stations().size(), 1u);
  EXPECT_EQ(stations()[0].ap, peer->id());
  EXPECT_EQ(stations()[0].mac, emu_world().mac);
  // Joining and leasing are separate steps: the entry exists from the association on and gets its
  // address only with the lease.
  ASSERT_TRUE(wait_until([&] { return !stations().empty() && stations()[0].address == "192.168.100.2"; }, kDeadline));
  EXPECT_NE(arp().find("192.168.100.1    0x1         0x2         02:aa:bb:cc:dd:01"), std::string::npos)
      << "a station's table holds its access point";

  peer.reset();  // the access point leaves the air
  ASSERT_TRUE(wait_until([&] { return wlan0_address() == "-"; }, kDeadline)) << "the lease goes with it";
  EXPECT_FALSE(emu_air_associated());
  EXPECT_EQ(radio_level(), 1);
  EXPECT_TRUE(stations().empty());

  // Nothing is started again here: the running wpa_supplicant must find the new access point and
  // udhcpc must renew the address by themselves.
  peer = std::make_unique<EmuAirPeerAp>(ssid, pass);  // and comes back
  ASSERT_TRUE(wait_until([&] { return wlan0_address() == own; }, kDeadline)) << "joined again";

  ASSERT_EQ(run("killall -15 udhcpc ; killall -15 wpa_supplicant"), 0) << output_;
  // Checked without polling, because killall returns only after the daemons have ended and cleaned
  // up.
  EXPECT_EQ(wlan0_address(), "-") << "the association ends, and the lease with it";
  EXPECT_TRUE(stations().empty());
  EXPECT_EQ(output_.find(pass), std::string::npos);
}

TEST_F(Air, WpaSupplicantWithoutItsFileEnds) {
  output_.clear();
  // The fixture's root has no such file yet. The command still returns 0, so the failure shows
  // only in the process ending by itself.
  ASSERT_EQ(run("wpa_supplicant -Dnl80211 -i wlan0 -c /plor/empty.conf"), 0) << "a daemon's line returns at once";
  ASSERT_TRUE(wait_until([] { return emu_shell_processes().empty(); }, kDeadline));
  // WPA asks for at least 8 characters and this key has 6. The message must give the length and
  // never the key.
  write_file(root_.unit("/plor/short.conf"), "network={\n\tssid=\"x\"\n\tpsk=\"secret\"\n}\n");
  LogCapture log;
  port_system("wpa_supplicant -i wlan0 -c /plor/short.conf");
  ASSERT_TRUE(wait_until([] { return emu_shell_processes().empty(); }, kDeadline));
  bool told = false;
  for (auto& l : log.lines()) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    told = told || l.find("Invalid passphrase length 6") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(Air, Eth1ObtainsTheWorldsLeaseWhileAnAdapterIsPlugged) {
  std::string w = read_file(root_.unit("/emu/world.ini"));
  // The counts are the lengths of the texts searched for, 11 and 29. If the default world no
  // longer held one of them, find would give npos and replace would throw, so the test cannot go
  // on with an unchanged world.
  w.replace(w.find("adapter = 0"), 11, "adapter = 1");
  w.replace(w.find("dhcp_address = 192.168.11.100"), 29, "dhcp_address = 192.168.11.57");
  write_file(root_.unit("/emu/world.ini"), w);
  // The order follows the modules' dependencies: usbnet needs mii, and the adapter drivers need
  // usbnet.
  ASSERT_EQ(run("insmod /plor/usb_net/mii.ko && insmod /plor/usb_net/usbnet.ko && insmod /plor/usb_net/cdc_ether.ko"),
            0);
  ASSERT_EQ(run("insmod /plor/usb_net/cdc_subset.ko && insmod /plor/usb_net/asix.ko && ifconfig eth1 up"), 0);
  ASSERT_EQ(run("ifconfig eth1 0.0.0.0 && udhcpc -b -i eth1 -n -s /plor/default.script"), 0);
  auto eth1 = [] {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth1", IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = port_if_ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return r == 0 ? std::string(inet_ntoa(sin.sin_addr)) : std::string("-");
  };
  ASSERT_TRUE(wait_until([&] { return eth1() == "127." + k() + ".11.57"; }, kDeadline));
}

TEST_F(Air, UdhcpcConfiguresNothingWithoutItsScript) {
  g_device.dev_type = DEV_RX;
  EmuAirPeerAp peer("PLOR_5G_PAIRING", "");
  // The script is what puts a lease on the interface, so it has to be gone before udhcpc runs.
  ASSERT_EQ(run("rm /plor/default.script && ifconfig wlan0 0.0.0.0"), 0);
  ASSERT_EQ(run("wpa_supplicant -Dnl80211 -i wlan0 -c /plor/empty_open.conf &"), 0);
  LogCapture log;
  ASSERT_EQ(port_system(kDhcpClient), 0);
  ASSERT_TRUE(wait_until([&] { return log.contains("udhcpc: can't execute '/plor/default.script'"); }, kDeadline));
  // The station did join, so the address is missing because of the script and not for want of an
  // access point.
  EXPECT_TRUE(emu_air_associated()) << "joined the open access point";
  EXPECT_EQ(wlan0_address(), "-");
}

TEST_F(Air, EntriesOfDeadOwnersAreRemovedByTheirReaders) {
  emu_air::Entry probe("ap");  // makes the folder
  // A live entry beside the dead ones shows that cleaning up spares it.
  ASSERT_TRUE(probe.put(emu_air::ap_lines("X", 36, false, "", false, "192.168.100.1", "02:00:00:00:00:01")));
  pid_t child = fork();
  // _exit ends the child at once, without running the exit handlers it inherited from the test.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Waiting also reaps the child; as a zombie its process id would still exist.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process id that no longer runs
  struct Ghost {
    std::string name;
    int pid;
  };
  // The names carry kind, block and process id. The second ghost has a running process id but a
  // start of 1, which is not this process's, so a reader must compare both to see through a reused
  // id.
  const Ghost ghosts[] = {
      {"ap-" + k() + "-" + std::to_string(child) + "-1-00000001", child},
      {"ap-" + k() + "-" + std::to_string(getpid()) + "-1-00000002", getpid()},  // this id, another start
      {"sta-" + k() + "-" + std::to_string(child) + "-1-00000003", child},
  };
  for (auto& g : ghosts) {
    std::string kind = g.name.substr(0, g.name.find('-'));
    write_file(emu_air_dir() + "/" + g.name, "kind=" + kind + "\npid=" + std::to_string(g.pid) +
                                                 "\nstart=1\nblock=" + k() + "\nssid=X\naddress=192.168.100.9\n");
  }
  // Reading is what removes the dead entries, so both lists are read before the files are looked
  // for.
  ASSERT_EQ(aps().size(), 1u) << "only the live one";
  EXPECT_EQ(aps()[0].id, probe.id());
  EXPECT_TRUE(stations().empty());
  for (auto& g : ghosts) EXPECT_FALSE(file_exists(emu_air_dir() + "/" + g.name)) << g.name;
}

TEST_F(Air, BlocksAndTheUnitsEndSeparateTheEntries) {
  EmuAirPeerAp peer("PLOR_5G_PAIRING", "");
  NetBlock other;
  EXPECT_TRUE(emu_air_aps(other.k()).empty()) << "another block sees nothing";
  // The stranger is made and polled while KV_NET names the other block. The variable is set back
  // afterwards, as the rest of the test is about the first block again.
  setenv("KV_NET", std::to_string(other.k()).c_str(), 1);
  EmuAirPeerStation stranger("PLOR_5G_PAIRING", "");
  EXPECT_EQ(stranger.poll(), 0) << "nor joins it";
  setenv("KV_NET", k().c_str(), 1);

  // The default folder: "air" beside the root.
  unsetenv("KV_AIR");
  std::string parent = root_.path().substr(0, root_.path().rfind('/'));
  EXPECT_EQ(emu_air_dir(), parent + "/air");
  setenv("KV_AIR", air_.c_str(), 1);

  // The peer is still there before the hooks run, and the object outlives them, so the empty list
  // below is the hooks' work and not its destructor's.
  ASSERT_EQ(aps().size(), 1u);
  emu_run_exit_hooks();  // the unit's end
  EXPECT_TRUE(aps().empty());
}

// ---- the installed files ----

TEST_F(Air, TheFactoryLaysTheWifiFilesWithTheWorldsPassphrase) {
  // A usable passphrase is taken over whole, including a # inside it. An empty one means the
  // default and is no error; one that is too short or too long, or has a space, a quote or a
  // backslash, gives the default and an error in the log.
  struct Case {
    const char* world_value;
    const char* passphrase;  // what hostapd.conf gets
    bool error;
  };
  const Case cases[] = {
      {"root-own-pass#1", "root-own-pass#1", false},
      {"", "kv210-demo-pass", false},
      {"short", "kv210-demo-pass", true},
      {"has space inside", "kv210-demo-pass", true},
      {"quote\"inside", "kv210-demo-pass", true},
      {"back\\slash-inside", "kv210-demo-pass", true},
      {"0123456789012345678901234567890123", "kv210-demo-pass", true},  // longer than 31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world_value);
    std::string root = root_.path() + "-factory";
    // Each case installs into an empty folder beside the fixture's root, so files of the case
    // before cannot pass for new ones.
    remove_tree(root);
    std::string world = emu_world_default_text(root);
    // 28 is the length of the default line, so the whole value is replaced.
    world.replace(world.find("passphrase = kv210-demo-pass"), 28, std::string("passphrase = ") + c.world_value);
    ASSERT_EQ(emu_make_parents(root + "/emu/world.ini"), 0);
    write_file(root + "/emu/world.ini", world);
    LogCapture log;
    emu_factory_install(root);
    std::string conf = read_file(root + "/plor/hostapd.conf");
    // With a line break on both sides, the whole line has to match; a value with something left
    // over at its end would not.
    EXPECT_NE(conf.find(std::string("\nwpa_passphrase=") + c.passphrase + "\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("\nssid=PLOR_5G_000000\n"), std::string::npos);
    EXPECT_NE(conf.find("\nchannel=36\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((root + "/plor/hostapd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log.contains("[wifi] passphrase of world.ini"), c.error);
    // An empty text is found at position 0 of every line, so the check that the log does not
    // repeat the value makes sense only for a value with characters.
    if (*c.world_value) {
      for (auto& l : log.lines()) EXPECT_EQ(l.find(c.world_value), std::string::npos) << l;
    }
    for (const char* f : {"/plor/hostapd_open.conf", "/plor/udhcpd.conf", "/plor/empty_open.conf",
                          "/plor/default.script", "/plor/wifi/compat.ko", "/plor/wifi/cfg80211.ko",
                          "/plor/wifi/ath6kl_usb.ko", "/plor/usb_net/mii.ko", "/plor/usb_net/usbnet.ko",
                          "/plor/usb_net/cdc_ether.ko", "/plor/usb_net/cdc_subset.ko", "/plor/usb_net/asix.ko"}) {
      EXPECT_TRUE(file_exists(root + f)) << f;
    }
    remove_tree(root);
  }
}

}  // namespace
