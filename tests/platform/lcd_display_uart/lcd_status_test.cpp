// The status cycle as the panel receives it: the (command, data) sequence of one cycle for
// each role, read off the line with the panel simulator's decoder; the update marker; the
// received format; a receiver's channel request on the transmitter; two senders at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/device_state.h"
#include "common/version.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "tests/platform/lcd_display_uart/panel_pty.h"
#include "tests/support/test_support.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// The signal bars' place in a table: filled with what the station side reports now.
constexpr int kBars = -1;

// Fixture shared by the tests here: start() loads the settings and opens the port, cycle() runs
// one status cycle and returns what reached the line. Members are built in declaration order, so
// root must stay ahead of pty and cfg, which are both made from it.
class LcdStatus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  // The port is closed only if one is open; descriptor 0 counts as open, and -1 means start()
  // never got that far or the test closed the port itself.
  void TearDown() override {
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
  }
  // Loads settings for the role and opens the port as the unit does.
  void start(int role, const std::string& settings) {
    // The role and the settings file must be in place before params_load() and the open. A failed
    // ASSERT here ends only start(), not the test that called it.
    g_device.dev_type = role;
    write_file(cfg, settings);
    ASSERT_EQ(params_load(), 0);
    fd = pty.open_port();
    ASSERT_GE(fd, 0);
    // These three numbers come out as the first frames of a full cycle: 48=1, 49=2, 50=4.
    g_version_major = 1;
    g_version_minor = 2;
    g_version_patch = 4;
  }
  Pairs cycle() {
    lcd_refresh_all(fd);
    return pairs_of(pty.drain(fd));
  }
  // Works on a copy, so the constant tables keep their placeholder. The level is asked for at
  // comparison time, so it has to be the same as when the cycle ran.
  static Pairs with_bars(Pairs p) {
    for (auto& [cmd, value] : p)
      if (value == kBars) value = network_sta_get_signal_level();
    return p;
  }

  TempRoot root;
  PanelPty pty{root};
  std::string cfg = root.unit("/plor/sys_cfg.ini");
  int fd = -1;
};

void set_mac_tail(std::array<u8, 3>& tail, uint8_t a, uint8_t b, uint8_t c) {
  tail[0] = a;
  tail[1] = b;
  tail[2] = c;
}

// One role's unit: settings, the state the status cycle reads, and the cycle it must send.
struct RoleCase {
  // Also the source of the test's name, so it must stay unique after punctuation and spaces become
  // underscores.
  const char* what;
  int role;
  const char* settings;
  // Run after start(), so loading the settings cannot overwrite what it puts in g_device.
  std::function<void()> state;
  // Compared as a whole vector: order matters, and a missing or additional frame fails the case.
  Pairs want;
};

// Frame 38 is expected from the two transmitter roles only, and 21 tells role and mode apart: 0
// for DEV_TX, 1 or 2 for DEV_RX, 3 for DEV_TX_NET, 4 for DEV_RX_NET. Frame 20 combines two flags:
// listen 1 with speak 0 gives 1, both on give 0, listen 0 with speak 1 gives 2.
const RoleCase kRoleCases[] = {
    {"transmitter with an SDI client", DEV_TX, "[wifi]\nwifi_mode = mode_ap\nwifi_ch = 10\n[language]\nluage = english\n",
     [] {
       set_mac_tail(g_device.wlan_mac_tail, 0x0A, 0x0B, 0x0C);
       g_device.video_source = VIDEO_SOURCE_SDI;
       g_device.link_ok = 1;
       g_device.collect_lock = 1;
       g_device.stream_active = 1;
       hal_video_store(g_device.stream_video_info, {1080, 1920, 60, 0});
       g_device.listen_on = 1;
       g_device.speak_on = 0;
       g_device.oem_code = 6;
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 0x0A}, {65, 0x0B}, {66, 0x0C}, {241, 6}, {38, 3}, {4, kBars}, {88, 1},
      {25, 1}, {21, 0}, {2, 1}, {1, 3}, {16, 9}, {17, 60}, {20, 1}, {23, 15}}},
    {"transmitter with a client and no video, 1080i", DEV_TX, "[wifi]\nwifi_ch = 13\n[fan]\non_off = 0\n",
     [] {
       g_device.collect_lock = 1;
       g_device.stream_active = 0;
       // 540 lines with the last field 1 is one field of 1080i and gives code 1 in frame 16, where
       // 1080 lines with 0 gave 9. The format is sent even though stream_active is 0.
       hal_video_store(g_device.stream_video_info, {540, 1920, 60, 1});
       g_device.listen_on = 1;
       g_device.speak_on = 1;
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 0}, {65, 0}, {66, 0}, {241, 0}, {38, 2}, {4, kBars}, {88, 0},
      {25, 0}, {21, 0}, {2, 0}, {1, 1}, {16, 1}, {17, 60}, {20, 0}, {23, 23}}},
    {"receiver with a stream", DEV_RX, "[wifi]\nwifi_mode = mode_sta\n",
     [] {
       // Both tails are set to different values to show which one a receiver reports: frames 64 to
       // 66 carry 1, 2, 3 from link_status, not its own 0A, 0B, 0C.
       set_mac_tail(g_device.link_status.mac_tail, 0x01, 0x02, 0x03);
       set_mac_tail(g_device.wlan_mac_tail, 0x0A, 0x0B, 0x0C);
       g_device.stream_active = 1;
       // The received format has its own frame, 37: 1280 by 360 with scan 1 gives code 7,
       // independent of the 720-line output format in frame 16.
       g_device.link_status.width = 1280;
       g_device.link_status.height = 360;
       g_device.link_status.scan = 1;
       hal_video_store(g_device.stream_video_info, {720, 1280, 50, 0});
       g_device.wifi_channel = 149;  // no stored channel: the index comes from here
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 1}, {65, 2}, {66, 3}, {241, 0}, {4, kBars}, {88, 0}, {25, 1},
      {21, 1}, {2, 0}, {1, 1}, {16, 2}, {17, 50}, {20, 2}, {37, 7}, {23, 3}}},
    {"receiver whose channel request is pending", DEV_RX, "[wifi]\nwifi_mode = mode_sta_wps\n",
     [] {
       // With the request pending the expected cycle stops at frame 20; no channel frame 23
       // follows.
       g_device.link_reply.chan_req_pending = 1;
       g_device.link_reply.chan_req_index = 4;
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 0}, {65, 0}, {66, 0}, {241, 0}, {4, kBars}, {88, 0}, {25, 1},
      {21, 2}, {2, 0}, {1, 0}, {16, 0}, {17, 0}, {20, 2}}},
    {"net transmitter", DEV_TX_NET, "[wifi]\nwifi_mode = mode_sta\n",
     [] {
       set_mac_tail(g_device.wlan_mac_tail, 0x0A, 0x0B, 0x0C);
       g_device.stream_active = 1;  // no client: no signal
       hal_video_store(g_device.stream_video_info, {576, 720, 50, 0});
       // No wifi_ch is stored, so frame 23 is derived from this channel: 165 gives 23, just as 157
       // gives 15 in the next case.
       g_device.wifi_channel = 165;
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 0x62}, {65, 0x3E}, {66, 0x01}, {241, 0}, {38, 2}, {4, kBars}, {88, 0},
      {25, 1}, {21, 3}, {2, 0}, {1, 0}, {16, 6}, {17, 50}, {20, 2}, {23, 23}}},
    {"net receiver without a stream", DEV_RX_NET, "[wifi]\nwifi_mode = mode_ap\n",
     [] {
       set_mac_tail(g_device.wlan_mac_tail, 0x0D, 0x0E, 0x0F);
       g_device.link_ok = 1;
       g_device.listen_on = 0;
       g_device.speak_on = 1;
       g_device.wifi_channel = 157;
     },
     {{48, 1}, {49, 2}, {50, 4}, {64, 0x0D}, {65, 0x0E}, {66, 0x0F}, {241, 0}, {4, kBars}, {88, 0}, {25, 1},
      {21, 4}, {2, 1}, {1, 0}, {16, 0}, {17, 0}, {20, 2}, {23, 15}}},
};

// Each case runs in a process of its own, so it starts from the state record's start values.
class LcdRoleCycle : public LcdStatus, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(LcdRoleCycle, OneCycle) {
  const RoleCase& c = GetParam();
  start(c.role, c.settings);
  c.state();
  EXPECT_EQ(cycle(), with_bars(c.want));
  // Matching pairs alone would not reveal stray bytes between frames, so the decoder's counters
  // are checked too.
  EXPECT_EQ(pty.decoder().skipped(), 0u);
  EXPECT_EQ(pty.decoder().bad_frames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, LcdRoleCycle, ::testing::ValuesIn(kRoleCases), [](const auto& info) {
  std::string name;
  // Test names may hold only letters, digits and underscores. The cast matters because isalnum is
  // undefined for a negative char.
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST_F(LcdStatus, ChannelFrameFollowsTheStoredIndex) {
  start(DEV_TX, "[wifi]\nwifi_ch = 4\n");
  // Gives -1 unless frame 23 closes the cycle, so a channel frame in another position fails as
  // well.
  auto channel_of = [](const Pairs& p) { return p.empty() || p.back().first != 23 ? -1 : p.back().second; };
  EXPECT_EQ(channel_of(cycle()), 4);
  EXPECT_EQ(g_device.wifi_ch_index, 4);
  // Changed in the loaded settings without a reload; the very next cycle must pick it up. Index 10
  // goes out as 15 and 13 as 23, while g_device keeps the plain index.
  params_set_int("wifi:wifi_ch", 10);
  EXPECT_EQ(channel_of(cycle()), 15);
  EXPECT_EQ(g_device.wifi_ch_index, 10);
  params_set_int("wifi:wifi_ch", 13);
  EXPECT_EQ(channel_of(cycle()), 23);
}

TEST_F(LcdStatus, UpdateMarkerIsSeenOnceAndRemovedWithoutTheShell) {
  start(DEV_TX, "");
  const std::string marker = root.unit("/tmp/daemon_update");
  // A cycle without frame 240 counts as no update, the same as one carrying a value other than 1.
  auto has_update = [](const Pairs& p) {
    for (auto& [cmd, value] : p)
      if (cmd == 240) return value == 1;
    return false;
  };
  EXPECT_FALSE(has_update(cycle()));
  write_file(marker, "");
  Pairs p = cycle();
  EXPECT_TRUE(has_update(p));
  // Guards the index below: 48, 49, 50, 64, 65 and 66 fill places 0 to 5, so the marker frame is
  // at 6.
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(p[6], std::make_pair(240, 1)) << "after the device ID, before the customer code";
  EXPECT_FALSE(file_exists(marker));
  EXPECT_EQ(g_device.update_marker_seen, 1);
  EXPECT_TRUE(has_update(cycle())) << "the flag stays once seen";
  // A marker that comes back is left alone once the flag is set.
  write_file(marker, "");
  cycle();
  EXPECT_TRUE(file_exists(marker));
  EXPECT_EQ(read_file(root.unit("/emu/shell.log")).find("rm "), std::string::npos);
}

TEST_F(LcdStatus, ReceivedFormatIsSentOnlyWhenItsCodeChanges) {
  start(DEV_RX, "");
  // Each call runs a whole cycle and so moves on the last sent code; the calls below depend on one
  // another and cannot be reordered.
  auto rx_formats = [this] {
    std::vector<int> out;
    for (auto& [cmd, value] : cycle())
      if (cmd == 37) out.push_back(value);
    return out;
  };
  EXPECT_TRUE(rx_formats().empty()) << "code 0 from the start is not sent";
  g_device.link_status.width = 1920;
  g_device.link_status.height = 540;
  g_device.link_status.scan = 1;
  EXPECT_EQ(rx_formats(), std::vector<int>{1});
  EXPECT_TRUE(rx_formats().empty());
  g_device.link_status.height = 1080;  // 1080i given with frame lines: the same code
  EXPECT_TRUE(rx_formats().empty());
  g_device.link_status.width = 720;
  g_device.link_status.height = 576;
  g_device.link_status.scan = 0;
  EXPECT_EQ(rx_formats(), std::vector<int>{6});
  // 1000 by 576 matches no known format, so the code falls back to 0. It is sent this time because
  // the last code sent was 6.
  g_device.link_status.width = 1000;
  EXPECT_EQ(rx_formats(), std::vector<int>{0});
}

TEST_F(LcdStatus, TransmitterAppliesAReceiversChannelRequest) {
  struct Case {
    const char* what;
    int stored_index;
    int channel;  // wifi_channel before
    int link_ok;
    uint8_t request;
    int want_saved;
    int want_channel;
    int want_link_ok;
    // Null means the log is not checked, not that it must be empty.
    const char* log;
    const char* want_conf_channel;  // the access point's file's channel line afterwards
    bool full_disk = false;
  };
  // Rows list the stored index, the channel and link before, the request, then the results. In the
  // fifth row index 1 is in use on channel 36 and the receiver asks for 2, which is also 36: the
  // new index is saved, the channel stays, and link_ok drops to 0.
  const Case cases[] = {
      {"a new channel", 13, 165, 1, 4, 4, 44, 1, "RX tall TX change Channel!", "channel=44"},
      {"automatic", 13, 165, 1, 0, 0, 0, 1, "RX tall TX change Channel!", "channel=0"},
      {"the index already in use", 13, 165, 1, 13, 13, 165, 1, nullptr, "channel=36"},
      {"an index without a channel", 13, 165, 1, 20, 13, 165, 1, nullptr, "channel=36"},
      {"another index of the same channel", 1, 36, 1, 2, 2, 36, 0, "RX tall TX change Channel error!", "channel=36"},
      // Neither file can take it: the access point stays, and the log says so.
      {"a new channel on a full disk", 13, 165, 1, 4, 13, 165, 1,
       "the receiver's request for channel index 4 is not taken: it could not be saved", "channel=36", true},
  };
  const std::string conf = root.unit("/plor/hostapd.conf");
  // All cases share one root and one g_device, so each round reopens the port, reloads the
  // settings and sets every field the request depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
    start(DEV_TX, "[wifi]\nwifi_ch = " + std::to_string(c.stored_index) + "\n");
    // Channel 36 differs from the new channels 44 and 0, so a rewritten file can be told from an
    // untouched one.
    write_file(conf, "interface=wlan0\nssid=PLOR_5G_000000\nchannel=36\nwpa=2\n");
    cycle();  // the stored index is now the one in use
    g_device.wifi_channel = c.channel;
    g_device.link_ok = c.link_ok;
    g_device.link_reply.chan_req_index = c.request;
    g_device.link_reply.chan_req_pending = 1;
    if (c.full_disk) set_disk_full(root.path(), true);
    // Created after the first cycle, so a message from that one cannot satisfy the check.
    LogCapture log;
    Pairs p = cycle();
    // Lifted straight after the cycle, so an ended test does not leave the disk full.
    set_disk_full(root.path(), false);
    // The request is used up whether it was applied, ignored or could not be saved.
    EXPECT_EQ(g_device.link_reply.chan_req_pending, 0);
    // The newlines on both sides make the whole line match, so channel=4 would not pass for
    // channel=44.
    EXPECT_NE(read_file(conf).find(std::string("\n") + c.want_conf_channel + "\n"), std::string::npos)
        << read_file(conf);
    EXPECT_EQ(saved_setting(cfg, "wifi:wifi_ch"), std::to_string(c.want_saved));
    EXPECT_EQ(g_device.wifi_channel, c.want_channel);
    EXPECT_EQ(g_device.link_ok, c.want_link_ok);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    ASSERT_FALSE(p.empty());
    // Of the indices in this table only 13 is sent as another number, 23; 0, 2 and 4 go out as
    // they are.
    EXPECT_EQ(p.back(), std::make_pair(23, c.want_saved == 13 ? 23 : c.want_saved)) << "the cycle shows the new index";
  }
}

TEST_F(LcdStatus, StatusThreadServesDescriptorZero) {
  start(DEV_TX, "");
  // The port opened again with descriptor 0 free, so it gets 0.
  lcd_uart_close(fd);
  // Standard input is kept aside, since an open takes the lowest free descriptor and closing 0
  // makes that 0.
  int saved_stdin = ::dup(0);
  ::close(0);
  fd = pty.open_port();
  ASSERT_EQ(fd, 0);
  // The step takes its port from this global, where -1 stands for none, so 0 has to be treated as
  // a real port.
  g_lcd_uart_fd = 0;
  lcd_uart_status_step();
  Pairs p = pairs_of(pty.drain(fd));
  g_lcd_uart_fd = -1;
  lcd_uart_close(fd);
  // Descriptor 0 becomes standard input again below, and TearDown must not close it.
  fd = -1;
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), std::make_pair(48, 1));
}

// One thread sends whole cycles while the other sends table frames and channel acknowledgements on
// the same descriptor; a frame cut into by another would show up as skipped bytes or a bad frame.
TEST_F(LcdStatus, TwoSendersNeverInterleaveFrames) {
  start(DEV_TX, "");
  constexpr int kRounds = 40;
  std::atomic<bool> go{false};
  std::thread status([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) lcd_refresh_all(fd);
  });
  std::thread answers([&] {
    const uint8_t out_of_range = 14;  // a channel command that is only acknowledged
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      lcd_send_cmd40(fd);
      lcd_on_command(fd, 23, 1, &out_of_range);
    }
  });
  go = true;
  // Read while they write: the line holds only a few kilobytes.
  int versions = 0, tables = 0, acks = 0;
  auto frames = pty.read_until([&](const std::vector<panel::Frame>& f) {
    // The counts start over on each call because the predicate is given the frames collected so
    // far, not just the new ones.
    versions = tables = acks = 0;
    for (const auto& x : f) {
      // Frame 48 opens each full cycle, so its count is the number of cycles begun.
      versions += x.cmd == 48;
      tables += x.cmd == 40;
      acks += x.cmd == 15;
    }
    return versions == kRounds && tables == kRounds && acks == kRounds;
  });
  status.join();
  answers.join();
  // The wait can end on the last cycle's first frame; the remainder is read here so that the
  // decoder's counters cover it.
  pty.drain(fd);
  EXPECT_EQ(versions, kRounds);
  EXPECT_EQ(tables, kRounds);
  EXPECT_EQ(acks, kRounds);
  EXPECT_EQ(pty.decoder().bad_frames(), 0u);
  EXPECT_EQ(pty.decoder().skipped(), 0u) << "every byte on the line belongs to a whole frame";
}

TEST_F(LcdStatus, ChangedCycleSendsOnlyWhatChanged) {
  start(DEV_RX, "[wifi]\nwifi_mode = mode_sta\n");
  lcd_refresh_changed(fd);
  Pairs first = pairs_of(pty.drain(fd));
  // Even the first changed cycle is shorter than a full one: version, device ID, customer code and
  // fan frames are absent.
  EXPECT_EQ(first, with_bars({{4, kBars}, {88, 0}, {21, 1}, {2, 0}, {1, 0}, {16, 0}, {17, 0}, {20, 2}, {23, 0}}));
  lcd_refresh_changed(fd);
  // With nothing changed, frames 4, 2 and 23 still go out every time.
  EXPECT_EQ(pairs_of(pty.drain(fd)), with_bars({{4, kBars}, {2, 0}, {23, 0}}));
  g_device.lang_english = 1;
  g_device.stream_active = 1;
  lcd_refresh_changed(fd);
  // The language shows as 88=1 and the stream as 1=1. Frames 16 and 17 stay away because
  // stream_video_info was not touched.
  EXPECT_EQ(pairs_of(pty.drain(fd)), with_bars({{4, kBars}, {88, 1}, {2, 0}, {1, 1}, {23, 0}}));
}

}  // namespace
