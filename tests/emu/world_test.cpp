// The emulated world: its file, the unit's own MAC address, and the notifier that tells the
// device models and the emulated network of a change.
#include "emu/world/world.h"

#include <gtest/gtest.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <set>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "port/port.h"
#include "tests/emu/mpp_emu_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Writes the world file as a tool would: whole, under another name, then renamed into place.
void write_world_by_rename(const std::string& root, const std::string& text) {
  std::string tmp = root + "/emu/world.ini.new";
  write_file(tmp, text);
  ASSERT_EQ(std::rename(tmp.c_str(), (root + "/emu/world.ini").c_str()), 0);
}

// Every world the notifier tells, kept for the test.
class Told {
 public:
  Told() {
    id_ = emu_world_subscribe([this](const EmuWorld& w) {
      {
        std::lock_guard<std::mutex> g(m_);
        worlds_.push_back(w);
      }
      cv_.notify_all();
    });
  }
  ~Told() { emu_world_unsubscribe(id_); }
  // Waits until a told world satisfies pred.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] {
      for (auto& w : worlds_)
        if (pred(w)) return true;
      return false;
    });
  }
  std::vector<EmuWorld> worlds() {
    std::lock_guard<std::mutex> g(m_);
    return worlds_;
  }

 private:
  int id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EmuWorld> worlds_;
};

TEST(World, DefaultsAreWrittenAndEditsAreSeen) {
  TempRoot root;
  EmuWorld w = emu_world();
  EXPECT_TRUE(w.input_present);
  EXPECT_EQ(w.input_width, 1920);
  EXPECT_EQ(w.input_height, 1080);
  EXPECT_EQ(w.input_fps, 60);
  EXPECT_EQ(w.hdmi_rx_chip, "ms7200");
  EXPECT_TRUE(w.sink_plugged);
  EXPECT_EQ(w.rate_kbps, 0) << "the link has no rate of its own";
  ASSERT_TRUE(file_exists(root.unit("/emu/world.ini")));
  // Written in place and closed: the next read has it.
  write_file(root.unit("/emu/world.ini"),
             "[input]\nwidth = 1280\nheight = 720 ; hd\n[output]\nsink_plugged = 0\n[link]\nrate_kbps = 20000\n");
  w = emu_world();
  EXPECT_EQ(w.input_width, 1280);
  EXPECT_EQ(w.input_height, 720);
  EXPECT_EQ(w.input_fps, 60) << "keys not in the file keep their defaults";
  EXPECT_FALSE(w.sink_plugged);
  EXPECT_EQ(w.rate_kbps, 20000);
  write_file(root.unit("/emu/world.ini"), "[link]\nrate_kbps = -5\n");
  EXPECT_EQ(emu_world().rate_kbps, 0) << "a rate below nothing is none";
}

TEST(World, EachRootHasItsOwnDefaultMac) {
  TempRoot temp;
  const std::regex local_unicast("02(:[0-9a-f]{2}){5}");
  std::set<std::string> macs;
  for (const char* name : {"/a", "/b", "/unit-root", "/unit-root2"}) {
    SCOPED_TRACE(name);
    std::string root = temp.path() + name;
    setenv("KV_ROOT", root.c_str(), 1);
    emu_root_reset();
    std::string mac = emu_world().mac;
    EXPECT_TRUE(std::regex_match(mac, local_unicast)) << mac;
    EXPECT_NE(read_file(root + "/emu/world.ini").find("mac = " + mac + "\n"), std::string::npos)
        << "the default world file carries it";
    EXPECT_EQ(mac, emu_world_default_mac(root));
    macs.insert(mac);
    // A world file without a MAC: the root's own.
    write_file(root + "/emu/world.ini", "[link]\nsignal_dbm = -60\n");
    EXPECT_EQ(emu_world().mac, mac);
  }
  EXPECT_EQ(macs.size(), 4u) << "no two roots share a MAC";
  EXPECT_EQ(emu_world_default_mac(temp.path() + "/a"), emu_world_default_mac(temp.path() + "/a"));
}

int if_ioctl(unsigned long request, ifreq* ifr) {
  std::memset(ifr, 0, sizeof *ifr);
  std::strncpy(ifr->ifr_name, "wlan0", IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int r = port_if_ioctl(fd, request, ifr);
  close(fd);
  return r;
}

int signal_level() {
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

TEST(World, ARenamedWorldIsToldAndTheNetworkShowsIt) {
  TempRoot root;
  Told told;
  write_world_by_rename(root.path(),
                        "[output]\nsink_plugged = 0\n[link]\nsignal_dbm = -77\n[unit]\nmac = 02:aa:bb:cc:dd:ee\n");
  // Nobody reads the world: the notifier takes it and tells.
  ASSERT_TRUE(told.wait_for([](const EmuWorld& w) { return !w.sink_plugged; }));
  ifreq ifr;
  ASSERT_EQ(if_ioctl(SIOCGIFHWADDR, &ifr), 0);
  const uint8_t mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  EXPECT_EQ(0, std::memcmp(ifr.ifr_hwaddr.sa_data, mac, 6));
  EXPECT_EQ(signal_level(), -77);

  // And back: the network follows the next change too.
  uint64_t before = emu_world_generation();
  write_world_by_rename(root.path(), "[link]\nsignal_dbm = -50\n");
  ASSERT_TRUE(emu_world_sync());
  EXPECT_GT(emu_world_generation(), before);
  EXPECT_EQ(signal_level(), -50);
  EXPECT_TRUE(told.wait_for([](const EmuWorld& w) { return w.signal_dbm == -50 && w.sink_plugged; }, 0ms));
}

TEST(World, APartlyWrittenFileIsNotTaken) {
  TempRoot root;
  Told told;
  const std::string text = "[input]\nwidth = 1280\nheight = 720\n[output]\nsink_plugged = 0\n";
  uint64_t generation = emu_world_generation();
  int fd = open(root.unit("/emu/world.ini").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const size_t half = text.find("[output]");
  ASSERT_EQ(write(fd, text.data(), half), static_cast<ssize_t>(half));
  // Truncated and half written, still open: the world stays as it was.
  EXPECT_TRUE(emu_world_sync());
  EmuWorld w = emu_world();
  EXPECT_EQ(w.input_width, 1920);
  EXPECT_TRUE(w.sink_plugged);
  EXPECT_EQ(emu_world_generation(), generation);

  ASSERT_EQ(write(fd, text.data() + half, text.size() - half), static_cast<ssize_t>(text.size() - half));
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(told.wait_for([](const EmuWorld& w) { return w.input_width == 1280; }));
  for (const EmuWorld& t : told.worlds()) {
    EXPECT_FALSE(t.sink_plugged) << "only the whole file was told, never its first half";
  }
}

TEST(World, TheNotifierFollowsANewRoot) {
  TempRoot first;
  Told told;
  const std::string first_root = first.path();
  {
    TempRoot second;
    // The new root's world is told at its start.
    const std::string mac = emu_world_default_mac(second.path());
    ASSERT_TRUE(told.wait_for([&](const EmuWorld& w) { return w.mac == mac; }));
    // A change in the old root is no change of this unit's world.
    write_world_by_rename(first_root, "[output]\nsink_plugged = 0\n");
    write_world_by_rename(second.path(), "[link]\nrtt_ms = 40\n");
    ASSERT_TRUE(emu_world_sync());
    EmuWorld w = emu_world();
    EXPECT_EQ(w.rtt_ms, 40);
    EXPECT_TRUE(w.sink_plugged);
  }
  // Back to the first root (started again): its file as it now is.
  setenv("KV_ROOT", first_root.c_str(), 1);
  emu_root_reset();
  EXPECT_FALSE(emu_world().sink_plugged);
  ASSERT_TRUE(told.wait_for([](const EmuWorld& w) { return !w.sink_plugged; }));
}

class WorldCapture : public MppEmuTest {};

TEST_F(WorldCapture, AnInputThatComesIsCapturedWithoutAnyoneReadingTheWorld) {
  set_world(320, 240, 50, false);
  sys_up();
  vi_up(320, 240, 50);
  EXPECT_EQ(0u, mpp_emu_stats().captured);
  write_world_by_rename(root.path(),
                        "[input]\npresent = 1\nwidth = 320\nheight = 240\nfps = 50\n");
  EXPECT_TRUE(wait_until([] { return mpp_emu_stats().captured > 0; }, 120s));
}

}  // namespace
