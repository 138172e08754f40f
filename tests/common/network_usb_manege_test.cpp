#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "common/network_ap_manage.h"
#include "common/network_usb_manege.h"
#include "emu/clock.h"
#include "emu/emu.h"
#include "emu/net/net.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Cmds = std::vector<std::string>;

constexpr uint32_t kEth1Addr = 0xC0A80B6Fu;  // 192.168.11.111

const Cmds kStatic = {"ifconfig eth1 192.168.11.111", "route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1"};
const char kDhcp[] = "udhcpc -b -i eth1 -n -s /plor/default.script";
const char kMarkerRm[] = "rm -rf /tmp/USBNet_fifo";

std::mutex g_osd_lock;
std::vector<std::string> g_osd_texts;
int record_osd(int handle, int group, const char* text, int point_size, int x, int y) {
  // Region 0 of group 0, 48-point text at (80, 60) is the only place the link draws.
  if (handle != 0 || group != 0 || point_size != 48 || x != 80 || y != 60) return -1;
  std::lock_guard<std::mutex> guard(g_osd_lock);
  g_osd_texts.push_back(text);
  return 0;
}

Cmds operator+(Cmds a, const Cmds& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Eth1 { kAbsent, kUpNoAddress, kAddressed };

class UsbNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated air of this unit stays inside its root, which the test removes.
    setenv("KV_AIR", (root.path() + "/air").c_str(), 1);
    port_path("/");
    // The link's pauses pass at once; its on-screen text is recorded, handed in as the
    // program's entry hands in the real one.
    emu_pauses_skip(true);
    usb_net_set_osd(record_osd);
    g_device.dev_type = DEV_RX;
    g_usb_osd_count = 0;
    std::lock_guard<std::mutex> guard(g_osd_lock);
    g_osd_texts.clear();
  }
  void TearDown() override {
    emu_shell_stop_all();
    emu_net_reset_interfaces();
    usb_net_stop();
    usb_net_set_osd(nullptr);
    emu_pauses_skip(false);
  }

  static void eth1(Eth1 state) {
    emu_net_set_interface("eth1", state != Eth1::kAbsent, state == Eth1::kAddressed ? kEth1Addr : 0);
  }
  Cmds commands() const {
    Cmds out;
    std::istringstream in(read_file(root.unit("/emu/shell.log")));
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  // Runs fn and gives the commands it ran.
  template <class Fn>
  Cmds run(Fn fn) {
    size_t mark = commands().size();
    fn();
    Cmds all = commands();
    return Cmds(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  bool marker() const { return file_exists(root.unit("/tmp/USBNet_fifo")); }
  static std::vector<std::string> osd() {
    std::lock_guard<std::mutex> guard(g_osd_lock);
    return g_osd_texts;
  }
  static bool udhcpc_running() {
    for (auto& p : emu_shell_processes()) {
      if (p.name == "udhcpc") return true;
    }
    return false;
  }

  TempRoot root;
  LogCapture log;
  UsbNetState st;
};

TEST_F(UsbNet, ModulesLoadThenTheInterfaceComesUp) {
  Cmds expected = {"insmod /plor/usb_net/mii.ko",        "insmod /plor/usb_net/usbnet.ko",
                   "insmod /plor/usb_net/cdc_ether.ko",  "insmod /plor/usb_net/cdc_subset.ko",
                   "insmod /plor/usb_net/asix.ko",       "ifconfig eth1 up"};
  EXPECT_EQ(run([] { EXPECT_EQ(usb_net_load_modules(), 0); }), expected);
  EXPECT_TRUE(log.contains("ifconfig eth1 up "));
}

// The first pass of a mode applies its addressing once; a change of mode applies the other
// one once. Static after DHCP leaves the DHCP client running; DHCP after static clears the
// address first.
TEST_F(UsbNet, EachModeIsAppliedOnceAndSwitchesEachWay) {
  eth1(Eth1::kAbsent);
  struct Case {
    int32_t mode;
    Cmds commands;
    const char* line;
    bool udhcpc_after;
  };
  const Case cases[] = {
      {1, kStatic, "ifconfig eth1 192.168.11.111;route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1", false},
      {0, {"ifconfig eth1 0.0.0.0", kDhcp}, "connet network route ...", true},
      {1, kStatic, nullptr, true},  // the DHCP client is not stopped
      {0, {"ifconfig eth1 0.0.0.0", kDhcp}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    g_device.usb_net_static = c.mode;
    EXPECT_EQ(run([&] { usb_net_step(&st); }), c.commands);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(st.static_applied, c.mode == 1 ? 1 : 0);
    EXPECT_EQ(st.dhcp_applied, c.mode == 0 ? 1 : 0);
    // Applied: the next pass only watches, and eth1 is absent without the marker.
    EXPECT_EQ(run([&] { usb_net_step(&st); }), Cmds{});
    EXPECT_EQ(udhcpc_running(), c.udhcpc_after);
  }
  // A value that is neither does nothing.
  g_device.usb_net_static = 2;
  EXPECT_EQ(run([&] { usb_net_step(&st); }), Cmds{});
}

// One watch step per state of eth1 and of the marker: the marker is acted on and removed
// only while eth1 is down.
TEST_F(UsbNet, WatchStepActsOnTheInterfaceAndTheMarker) {
  const Cmds dhcp_restart = {"killall udhcpc", kDhcp};
  struct Case {
    int32_t mode;
    Eth1 state;
    bool marker;
    Cmds commands;
    bool marker_after;
    int32_t osd_count_after;  // from 7 before the step
    const char* line;
  };
  const Case cases[] = {
      {1, Eth1::kAbsent, false, {}, false, 7, nullptr},
      {0, Eth1::kAbsent, false, {}, false, 7, nullptr},
      {1, Eth1::kAbsent, true, Cmds{"ifconfig eth1 up"} + kStatic + Cmds{kMarkerRm}, false, 7,
       "connet usb network ..."},
      {0, Eth1::kAbsent, true, Cmds{"ifconfig eth1 up"} + dhcp_restart + Cmds{kMarkerRm}, false, 0,
       "connet usb network ..."},
      {1, Eth1::kUpNoAddress, false, kStatic, false, 7, "the eth1 ready, connet network ..."},
      {0, Eth1::kUpNoAddress, false, dhcp_restart, false, 0, "the eth1 ready, connet network ..."},
      {1, Eth1::kUpNoAddress, true, kStatic, true, 7, nullptr},
      {0, Eth1::kUpNoAddress, true, dhcp_restart, true, 0, nullptr},
      {1, Eth1::kAddressed, true, {}, true, 0, nullptr},  // a static address clears the display count
      {0, Eth1::kAddressed, true, {}, true, 8, nullptr},  // a DHCP address is shown once more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " eth1 " << static_cast<int>(c.state) << " marker "
                                    << c.marker);
    eth1(c.state);
    if (c.marker) {
      write_file(root.unit("/tmp/USBNet_fifo"), "");
    } else {
      std::remove(root.unit("/tmp/USBNet_fifo").c_str());
    }
    g_device.usb_net_static = c.mode;
    g_usb_osd_count = 7;
    EXPECT_EQ(run([] { usb_net_poll(); }), c.commands);
    EXPECT_EQ(marker(), c.marker_after);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    // A DHCP restart starts the address display again.
    EXPECT_EQ(g_usb_osd_count, c.osd_count_after);
  }
  EXPECT_EQ(log.count(kMarkerRm), 2u) << "the removal command is logged as it is run";
}

// In DHCP mode the address is shown for 60 watch steps, then a blank at every later step;
// a DHCP restart shows the address again. A static address is never shown.
TEST_F(UsbNet, DhcpAddressIsShownForSixtySteps) {
  eth1(Eth1::kAddressed);
  char ip[32] = {};
  ASSERT_EQ(network_get_if_ip("eth1", ip, sizeof ip), 0);
  g_device.usb_net_static = 0;
  for (int i = 0; i < 62; ++i) usb_net_poll();
  auto shown = osd();
  ASSERT_EQ(shown.size(), 62u);
  EXPECT_EQ(std::count(shown.begin(), shown.begin() + 60, std::string(ip)), 60);
  EXPECT_EQ(shown[60], " ");
  EXPECT_EQ(shown[61], " ");
  EXPECT_EQ(g_usb_osd_count, 60);

  eth1(Eth1::kUpNoAddress);
  usb_net_poll();
  EXPECT_EQ(g_usb_osd_count, 0);
  eth1(Eth1::kAddressed);
  usb_net_poll();
  EXPECT_EQ(osd().back(), ip);

  g_device.usb_net_static = 1;
  size_t before = osd().size();
  usb_net_poll();
  EXPECT_EQ(osd().size(), before);
  EXPECT_EQ(g_usb_osd_count, 0);
}

// The thread starts static whatever the panel asked before it, loads the modules and then
// applies the static addressing.
TEST_F(UsbNet, ThreadStartsStatic) {
  eth1(Eth1::kAbsent);
  g_device.usb_net_static = 0;
  ASSERT_EQ(usb_net_start(), 0);
  auto has = [&](const std::string& cmd) {
    Cmds c = commands();
    return std::find(c.begin(), c.end(), cmd) != c.end();
  };
  EXPECT_TRUE(wait_until([&] { return has("route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1"); }, 20s));
  usb_net_stop();
  EXPECT_TRUE(log.contains("network usb init ..."));
  EXPECT_TRUE(has("insmod /plor/usb_net/asix.ko"));
  EXPECT_FALSE(has("ifconfig eth1 0.0.0.0"));
  EXPECT_EQ(g_device.usb_net_static, 1);
}

}  // namespace
