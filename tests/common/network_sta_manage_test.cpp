#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_client_net_tcp.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "emu/clock.h"
#include "emu/emu.h"
#include "emu/net/net.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kStationAddr = 0xC0A86402u;  // 192.168.100.2

const char kWpaSecure[] = "wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty.conf";
const char kWpaOpen[] = "wpa_supplicant -Dnl80211 -i wlan0 -p use_multi_chan_concurrent=1 -c /plor/empty_open.conf";
const char kDhcp[] = "udhcpc -b -i wlan0 -n -s /plor/default.script";

// The driver reload's last module load, as the unit's shell ran it.
const char kReloadMark[] = "insmod /plor/wifi/ath6kl_usb.ko";

class StaManage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated air of this unit stays inside its root, which the test removes.
    setenv("KV_AIR", (root.path() + "/air").c_str(), 1);
    setenv("KV_NET", std::to_string(block.k()).c_str(), 1);
    port_path("/");
    // The receiver display's move that the program's entry hands the station side.
    sta_manage_set_link_calls(StaLinkCalls{nullptr, nullptr, [] { rx_display_event(RX_DISPLAY_LINK_LOST); }});
    // The manager's pauses pass at once and are counted; the radio's statistics answer
    // until a test makes them fail.
    emu_pauses_skip(true);
    emu_paused_ms_reset();
    g_device.dev_type = DEV_TX_NET;
    wlan0(true, true);
    // The secure network's file, as the pairing client writes it.
    write_file(root.unit("/plor/empty.conf"),
               "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"PLOR_5G_0a0b0c\"\n"
               "\tpsk=\"unit-test-passphrase\"\n\tkey_mgmt=WPA-PSK\n}\n");
  }
  void TearDown() override {
    // The manager first: it is the one that starts the link client.
    sta_manage_stop();
    sta_client_net_stop();
    EXPECT_EQ(g_sta_client_net_running, 0);
    emu_shell_stop_all();
    emu_net_reset_interfaces();
    emu_pauses_skip(false);
  }

  static void wlan0(bool present, bool has_address) {
    emu_net_set_interface("wlan0", present, has_address ? kStationAddr : 0);
  }

  // The commands the unit's shell ran, without their exit codes, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(root.unit("/emu/shell.log")));
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  // The driver reloads the unit's shell ran.
  size_t reloads() const { return command_count(kReloadMark); }
  // The connects' own "ifconfig wlan0 up": each driver reload ends with one too.
  size_t connect_wlan_ups() const { return command_count("ifconfig wlan0 up") - reloads(); }
  // The statistics probes fail (or answer again).
  static void probes_fail(bool fail) { emu_net_fail_wireless_stats(fail); }
  static uint64_t probes() { return emu_net_wireless_stats_queries(); }
  size_t command_count(const std::string& cmd) const {
    auto c = commands();
    return static_cast<size_t>(std::count(c.begin(), c.end(), cmd));
  }
  // Commands run since the mark (an index into commands()).
  std::vector<std::string> commands_since(size_t mark) const {
    auto c = commands();
    return std::vector<std::string>(c.begin() + static_cast<long>(std::min(mark, c.size())), c.end());
  }
  // wpa_supplicant is started in the background ("&"): its line reaches the log when the
  // background list has started it, so a test waits for it.
  bool wait_command(const std::string& cmd, size_t n) const {
    return wait_until([&] { return command_count(cmd) >= n; }, 20s);
  }
  // The commands run in the foreground since the mark, in order.
  std::vector<std::string> foreground_since(size_t mark) const {
    std::vector<std::string> out;
    for (auto& c : commands_since(mark)) {
      if (c.rfind("wpa_supplicant", 0) != 0) out.push_back(c);
    }
    return out;
  }
  static bool has(const std::vector<std::string>& cmds, const std::string& cmd) {
    return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
  }

  NetBlock block;
  TempRoot root;
  LogCapture log;
  StaManageState st;
};

// A connect runs the station programs in this order for each mode, and the station then
// counts as running.
TEST_F(StaManage, ConnectRunsTheStationProgramsOfTheMode) {
  struct Case {
    int32_t wifi_mode;
    const char* wpa;
    const char* notice;
  };
  const Case cases[] = {
      {WIFI_MODE_STA, kWpaSecure, "start wifi mode sta ..."},
      {WIFI_MODE_STA_WPS, kWpaOpen, "start wifi mode sta wps ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wifi_mode);
    emu_shell_stop_all();
    size_t mark = commands().size();
    g_device.wifi_mode = c.wifi_mode;
    g_device.link_ok = 1;
    g_device.show_picture = 0;
    g_device.osd_connecting = 0;
    sta_manage_init(&st);
    EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);
    sta_manage_step(&st);
    std::vector<std::string> expected = {"killall -15 udhcpc", "killall -15 wpa_supplicant", "ifconfig wlan0 up",
                                         kDhcp, "ifconfig"};
    EXPECT_EQ(foreground_since(mark), expected);
    EXPECT_TRUE(wait_command(c.wpa, 1));
    EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
    EXPECT_TRUE(log.contains(c.notice));
    EXPECT_EQ(g_device.link_ok, 0);
    // Only the secure link makes the receiver show its standby picture with its text.
    EXPECT_EQ(g_device.show_picture, c.wifi_mode == WIFI_MODE_STA ? 1 : 0);
    EXPECT_EQ(g_device.osd_connecting, c.wifi_mode == WIFI_MODE_STA ? 1 : 0);
    // A running station does not connect again.
    mark = commands().size();
    sta_manage_step(&st);
    EXPECT_FALSE(has(commands_since(mark), kDhcp));
  }
}

// A DHCP client that has already ended must not keep wpa_supplicant alive: the second
// killall runs whatever the first gives.
TEST_F(StaManage, KillEndsTheSupplicantWithoutADhcpClient) {
  auto running = [](const char* name) {
    for (auto& p : emu_shell_processes()) {
      if (p.name == name) return true;
    }
    return false;
  };
  ASSERT_EQ(port_system((std::string(kWpaSecure) + " &").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return running("wpa_supplicant"); }, 20s));
  ASSERT_FALSE(running("udhcpc"));
  network_sta_kill();
  EXPECT_FALSE(running("wpa_supplicant"));

  // The stop does the same and leaves the station idle for the next pass.
  ASSERT_EQ(port_system((std::string(kWpaSecure) + " &").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return running("wpa_supplicant"); }, 20s));
  g_sta_state = WIFI_STATE_RUNNING;
  network_sta_stop();
  EXPECT_FALSE(running("wpa_supplicant"));
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);
}

TEST_F(StaManage, InterfaceUpIsTheFlagOfAPresentInterface) {
  EXPECT_EQ(network_if_is_up("wlan0"), 0);
  wlan0(false, false);
  EXPECT_EQ(network_if_is_up("wlan0"), -1);
  EXPECT_EQ(network_if_is_up("eth1"), -1) << "eth1 does not exist without the adapter";
}

// Ten passes in a row without an address rebuild the link; an address in between starts
// the count again.
TEST_F(StaManage, TenPassesWithoutAnAddressRebuildTheLink) {
  g_device.wifi_mode = WIFI_MODE_STA;
  sta_manage_init(&st);
  sta_manage_step(&st);
  ASSERT_EQ(g_sta_state, WIFI_STATE_RUNNING);

  wlan0(true, false);
  for (int i = 0; i < 9; ++i) sta_manage_step(&st);
  EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  wlan0(true, true);
  sta_manage_step(&st);
  EXPECT_EQ(st.no_addr_count, 0);
  wlan0(true, false);
  for (int i = 0; i < 9; ++i) sta_manage_step(&st);
  EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(reloads(), 0);
  EXPECT_FALSE(log.contains("30 seconds passed away, disconnected, retry connect process "));

  size_t mark = commands().size();
  sta_manage_step(&st);
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(log.count("30 seconds passed away, disconnected, retry connect process "), 1u);
  auto since = commands_since(mark);
  EXPECT_TRUE(has(since, "killall -15 udhcpc"));
  EXPECT_TRUE(has(since, "killall -15 wpa_supplicant"));
  EXPECT_EQ(st.no_addr_count, 0);

  // The next pass connects again.
  wlan0(true, true);
  mark = commands().size();
  sta_manage_step(&st);
  EXPECT_TRUE(has(commands_since(mark), kDhcp));
  EXPECT_TRUE(wait_command(kWpaSecure, 2));
  EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
}

// Five failed statistics probes in a row rebuild the link; a good one in between starts the
// count again and marks the statistics readable.
TEST_F(StaManage, FiveFailedProbesRebuildTheLink) {
  g_device.wifi_mode = WIFI_MODE_STA;
  sta_manage_init(&st);
  probes_fail(false);
  sta_manage_step(&st);
  ASSERT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(g_device.wifi_stats_ok, 1);

  probes_fail(true);
  for (int i = 0; i < 4; ++i) sta_manage_step(&st);
  EXPECT_EQ(g_device.wifi_stats_ok, 0);
  probes_fail(false);
  sta_manage_step(&st);
  EXPECT_EQ(g_device.wifi_stats_ok, 1);
  EXPECT_EQ(st.outage_count, 0);

  probes_fail(true);
  for (int i = 0; i < 4; ++i) sta_manage_step(&st);
  EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(reloads(), 0);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(log.count("network outage cmt = " + std::to_string(n)), 2u) << n;

  size_t mark = commands().size();
  sta_manage_step(&st);
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(log.count("network outage cmt = 4"), 1u);
  EXPECT_TRUE(log.contains("retry connect connnet wifi ..."));
  EXPECT_TRUE(has(commands_since(mark), "killall -15 wpa_supplicant"));
  EXPECT_EQ(st.outage_count, 0);

  // No probe while the station is idle or wlan0 has no address.
  const uint64_t probed = probes();
  g_sta_state = WIFI_STATE_RUNNING;
  wlan0(true, false);
  sta_manage_step(&st);
  EXPECT_EQ(probes(), probed);
}

// Ten connects in a row without wlan0 up reboot the unit; one that succeeds starts the
// count again.
TEST_F(StaManage, TenConnectsWithoutWlan0UpReboot) {
  std::atomic<int> reboots{0};
  std::vector<std::string> reboot_argv;
  emu_shell_register("reboot", [&](const std::vector<std::string>& argv, std::string&) {
    reboot_argv = argv;
    ++reboots;
    return 0;
  });

  wlan0(false, false);
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(network_sta_connect(1), -1);
    EXPECT_EQ(g_wlan_up_failures, i);
    EXPECT_TRUE(log.contains("ifconfig wlan0 up failed--------------- " + std::to_string(i) + " ----------------"));
  }
  EXPECT_EQ(reloads(), 9);
  EXPECT_EQ(connect_wlan_ups(), 9u);
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);

  wlan0(true, true);
  EXPECT_EQ(network_sta_connect(1), 0);
  EXPECT_EQ(g_wlan_up_failures, 0);
  EXPECT_TRUE(log.contains("ifconfig wlan0 up success"));

  wlan0(false, false);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(network_sta_connect(1), -1);
  EXPECT_EQ(reboots, 0);
  EXPECT_EQ(network_sta_connect(1), -1);
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(reboot_argv, (std::vector<std::string>{"reboot", "-f"}));
  EXPECT_TRUE(log.contains("ifconfig wlan0 up failed, retry 10 times, give up to restart system"));
  EXPECT_EQ(reloads(), 18) << "the tenth failure reboots instead of reloading";
  EXPECT_TRUE(wait_command(kWpaSecure, 1));
  EXPECT_EQ(command_count(kDhcp), 1u) << "no station programs without wlan0 up";
}

// The pairing client changes the mode from 2 to 3: the manager stops the open link, and one
// pass later joins the secure access point and starts the RTSP client once the address is
// there.
TEST_F(StaManage, ModeChangeFromPairingToSecureReconnects) {
  g_device.dev_type = DEV_RX;
  g_device.wifi_mode = WIFI_MODE_STA_WPS;
  sta_manage_init(&st);
  sta_manage_step(&st);
  ASSERT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  EXPECT_TRUE(wait_command(kWpaOpen, 1));
  // The pairing client is started (it clears its flag itself when it ends).
  EXPECT_EQ(log.count("start ap client tcp ..."), 1u);

  g_device.wifi_mode = WIFI_MODE_STA;
  g_device.link_ok = 1;
  size_t mark = commands().size();
  sta_manage_step(&st);
  EXPECT_TRUE(log.contains("change wifi mode"));
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE);
  EXPECT_EQ(g_device.link_ok, 0);
  auto since = commands_since(mark);
  EXPECT_EQ(since, (std::vector<std::string>{"killall -15 udhcpc", "killall -15 wpa_supplicant"}));
  EXPECT_EQ(g_device.link_service_started, 0);

  // The next pass joins the secure access point, but wlan0 has no address yet.
  wlan0(true, false);
  mark = commands().size();
  sta_manage_step(&st);
  EXPECT_TRUE(has(commands_since(mark), kDhcp));
  EXPECT_TRUE(wait_command(kWpaSecure, 1));
  EXPECT_EQ(g_sta_state, WIFI_STATE_RUNNING);
  EXPECT_EQ(g_device.link_service_started, 0) << "the RTSP client waits for the address";
  EXPECT_EQ(g_device.show_picture, 1);
  EXPECT_EQ(g_device.osd_connecting, 1);

  // With the address the RTSP client is started (here it finds no transmitter and stops
  // the station, so the next pass connects again: the client's own behaviour).
  wlan0(true, true);
  sta_manage_step(&st);
  EXPECT_EQ(g_device.link_service_started, 1);
  EXPECT_EQ(log.count("start ap client tcp ..."), 1u) << "the pairing client belongs to mode 2 only";
}

// On DEV_TX_NET the secure link starts the net-role link client once; with nobody on the
// access point's port it fails once and is not tried again.
TEST_F(StaManage, SecureLinkStartsTheNetLinkClientOnce) {
  g_device.wifi_mode = WIFI_MODE_STA;
  sta_manage_init(&st);
  sta_manage_step(&st);
  EXPECT_EQ(st.link_client_started, 1);
  ASSERT_TRUE(wait_until([] { return g_sta_client_net_running == 0; }, 20s));
  EXPECT_EQ(log.count("connect fail"), 1u);
  for (int i = 0; i < 3; ++i) sta_manage_step(&st);
  EXPECT_EQ(g_sta_client_net_running, 0);
  EXPECT_EQ(log.count("connect fail"), 1u);
  EXPECT_EQ(g_device.link_service_started, 0) << "the RTSP client belongs to DEV_RX";
}

// A mode without a station meaning is replaced by WIFI_MODE_STA and saved; the manager then
// takes it as a mode change and joins the secure access point a pass later.
TEST_F(StaManage, InvalidModeIsReplacedAndSaved) {
  write_file(root.unit("/plor/sys_cfg.ini"), "[wifi]\nwifi_mode = mode_ap\n");
  ASSERT_EQ(params_load(), 0);
  ASSERT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  sta_manage_init(&st);
  sta_manage_step(&st);
  EXPECT_TRUE(log.contains("wifi mode faile and change it to sta .... "));
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_STREQ(params_get_string("wifi:wifi_mode"), "mode_sta");
  EXPECT_NE(read_file(root.unit("/plor/sys_cfg.ini")).find("mode_sta"), std::string::npos);
  EXPECT_EQ(command_count(kDhcp), 0u);

  sta_manage_step(&st);
  EXPECT_TRUE(log.contains("change wifi mode"));
  EXPECT_EQ(command_count(kDhcp), 0u);
  sta_manage_step(&st);
  EXPECT_TRUE(wait_command(kWpaSecure, 1));
  params_free();
}

// The bars of a signal level, read from the wireless statistics of wlan0.
TEST_F(StaManage, SignalBarsFollowTheLevel) {
  struct Case {
    int dbm;
    int bars;
  };
  const Case cases[] = {{-30, 5}, {-60, 5},  {-61, 4},   {-75, 4},   {-76, 3},   {-90, 3},
                        {-91, 2}, {-100, 2}, {-101, 1},  {-120, 1},  {-121, 0},  {-128, 0}};
  g_device.dev_type = DEV_RX;
  g_device.wifi_mode = WIFI_MODE_STA;
  g_device.link_ok = 1;
  for (const Case& c : cases) {
    write_file(emu_world_file(), "[link]\nsignal_dbm = " + std::to_string(c.dbm) + "\n");
    ASSERT_EQ(emu_world().signal_dbm, c.dbm);
    EXPECT_EQ(network_sta_get_signal_level(), c.bars) << c.dbm;
  }
  EXPECT_FALSE(log.contains("Error performing SIOCGIWSTATS"));
}

// A caller that asks on every pass reads the statistics again only when its reading is
// older than the age it allows; the states that need no radio answer at once.
TEST_F(StaManage, CachedSignalBarsAreReadAgainAfterTheirAge) {
  g_device.dev_type = DEV_RX;
  g_device.wifi_mode = WIFI_MODE_STA;
  g_device.link_ok = 1;
  auto signal = [](int dbm) {
    write_file(emu_world_file(), "[link]\nsignal_dbm = " + std::to_string(dbm) + "\n");
    ASSERT_EQ(emu_world().signal_dbm, dbm);
  };
  signal(-30);
  const uint32_t t0 = 0xFFFFFF00u;  // the age is taken across the 32-bit wrap
  EXPECT_EQ(network_sta_get_signal_level_cached(t0, 250), 5);
  signal(-100);
  EXPECT_EQ(network_sta_get_signal_level_cached(t0 + 249, 250), 5) << "the reading is still young";
  EXPECT_EQ(network_sta_get_signal_level(), 2) << "the plain call always asks";
  g_device.link_ok = 0;
  EXPECT_EQ(network_sta_get_signal_level_cached(t0 + 249, 250), 0) << "no link: 0 at once";
  g_device.link_ok = 1;
  EXPECT_EQ(network_sta_get_signal_level_cached(t0 + 250, 250), 2);
  signal(-121);
  EXPECT_EQ(network_sta_get_signal_level_cached(t0 + 499, 250), 2);
  EXPECT_EQ(network_sta_get_signal_level_cached(t0 + 500, 250), 0);
}

// Where the bars are 0 without asking the radio, and what a failed request gives.
TEST_F(StaManage, SignalBarsWithoutALink) {
  g_device.dev_type = DEV_RX;
  wlan0(false, false);  // a query would fail and say so
  struct Case {
    int32_t link_ok;
    int32_t wifi_mode;
  };
  const Case cases[] = {{0, WIFI_MODE_STA}, {1, WIFI_MODE_STA_WPS}, {2, WIFI_MODE_STA}};
  for (const Case& c : cases) {
    g_device.link_ok = c.link_ok;
    g_device.wifi_mode = c.wifi_mode;
    EXPECT_EQ(network_sta_get_signal_level(), 0);
  }
  EXPECT_FALSE(log.contains("Error performing SIOCGIWSTATS"));
  EXPECT_EQ(emu_paused_us(), 0u);

  g_device.link_ok = 1;
  g_device.wifi_mode = WIFI_MODE_STA;
  EXPECT_EQ(network_sta_get_signal_level(), 0);
  EXPECT_EQ(log.count("Error performing SIOCGIWSTATS"), 1u);
  EXPECT_EQ(emu_paused_us(), 1000u * 1000u) << "a failed request pauses 1 s";
}

// The transmitter that runs the access point shows full bars while it runs.
TEST_F(StaManage, SignalBarsOnTheAccessPoint) {
  g_device.dev_type = DEV_TX;
  g_device.link_ok = 0;
  g_ap_state = WIFI_STATE_RUNNING;
  EXPECT_EQ(network_sta_get_signal_level(), 5);
  g_ap_state = WIFI_STATE_IDLE;
  EXPECT_EQ(network_sta_get_signal_level(), 0);
  g_ap_state = WIFI_STATE_LOST;
  EXPECT_EQ(network_sta_get_signal_level(), 0);
}

// The thread runs the passes and ends on its stop flag.
TEST_F(StaManage, ThreadConnectsAndStops) {
  g_device.wifi_mode = WIFI_MODE_STA;
  ASSERT_EQ(sta_manage_start(), 0);
  EXPECT_TRUE(wait_command(kWpaSecure, 1));
  EXPECT_TRUE(wait_until([&] { return log.contains("connect fail"); }, 20s));
  sta_manage_stop();
  EXPECT_EQ(command_count(kDhcp), 1u) << "one connect, then the link is only watched";
}

}  // namespace
