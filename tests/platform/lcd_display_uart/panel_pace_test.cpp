// The panel line's pace: a frame goes in one write, the status thread's cycle waits for the
// time the line takes to carry it, its slow lookups are made again only when due, and the
// board's relay hands a listening panel the bytes no faster than the line carries them. The
// status thread is read through a pseudo-terminal: it sends the status cycle's frames in the
// cycle's order, and a change shows in the next cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/main.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "port/port.h"
#include "tests/platform/lcd_display_uart/panel_pty.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<int, int>>;

class PanelPace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  void TearDown() override {
    g_lcd_uart_fd = -1;
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
  }
  void start(int role, const std::string& settings) {
    g_device.dev_type = role;
    write_file(root.unit("/plor/sys_cfg.ini"), settings);
    ASSERT_EQ(params_load(), 0);
    fd = pty.open_port();
    ASSERT_GE(fd, 0);
    g_version_major = 1;
    g_version_minor = 2;
    g_version_patch = 4;
  }
  TempRoot root;
  PanelPty pty{root};
  int fd = -1;
};

TEST_F(PanelPace, LineTimeFollowsThePortSettings) {
  start(DEV_TX, "");
  const struct {
    int speed, bits, stop;
    char parity;
    uint64_t bytes;
    uint32_t us;
  } cases[] = {
      {115200, 8, 1, 'N', 1, 87},        // 10 bits a character: 86.8 us, rounded up
      {115200, 8, 1, 'N', 120, 10417},   // about one status cycle
      {9600, 8, 2, 'E', 1, 1250},        // 12 bits a character
      {115200, 8, 1, 'N', 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.bits) + c.parity + std::to_string(c.stop));
    ASSERT_EQ(lcd_uart_config(fd, c.speed, 0, c.bits, c.stop, c.parity), 0);
    EXPECT_EQ(lcd_line_time_us(c.bytes), c.us);
  }
}

TEST_F(PanelPace, EachFrameIsOneWriteAndCountedOnTheLine) {
  start(DEV_TX, "");
  const uint64_t before = lcd_line_bytes();
  const uint8_t table[3] = {1, 2, 3};
  lcd_send_cmd(fd, 40, table, sizeof table);
  lcd_send_cmd(fd, 25, table, 1);
  EXPECT_EQ(lcd_line_bytes() - before, (5u + 3u) + (5u + 1u));
  auto frames = pty.drain(fd);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].cmd, 40);
  EXPECT_EQ(frames[1].cmd, 25);
}

// The status thread's cycle hands the line all its frames in one write: the same frames in
// the same order as a cycle written a frame at a time, for each role.
TEST_F(PanelPace, AStatusCycleIsOneWriteOfTheCyclesFrames) {
  for (int role : {DEV_TX, DEV_RX, DEV_RX_NET}) {
    SCOPED_TRACE("role " + std::to_string(role));
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
    start(role, "[wifi]\nwifi_ch = 4\n");
    lcd_refresh_all(fd);
    const Pairs frame_by_frame = pairs_of(pty.drain(fd));
    ASSERT_FALSE(frame_by_frame.empty());
    LcdStatusState st;
    const uint64_t writes = lcd_line_writes(), bytes = lcd_line_bytes();
    lcd_refresh_all_at(fd, &st, 1000);
    EXPECT_EQ(lcd_line_writes() - writes, 1u);
    const uint64_t sent = lcd_line_bytes() - bytes;
    const auto frames = pty.drain(fd);
    uint64_t frame_bytes = 0;
    for (const auto& f : frames) frame_bytes += 5u + f.data.size();
    EXPECT_EQ(sent, frame_bytes);
    EXPECT_EQ(pairs_of(frames), frame_by_frame);
  }
}

// The thread's cycle makes its slow lookups again only when they are due; the stored
// channel follows every change of the settings at once.
TEST_F(PanelPace, SlowLookupsAreMadeWhenDue) {
  start(DEV_TX, "[wifi]\nwifi_ch = 4\n");
  const std::string marker = root.unit("/tmp/daemon_update");
  LcdStatusState st;
  auto cycle = [&](uint32_t now_ms) {
    lcd_refresh_all_at(fd, &st, now_ms);
    return pairs_of(pty.drain(fd));
  };
  auto has = [](const Pairs& p, int cmd, int value) {
    for (auto& [c, v] : p)
      if (c == cmd && v == value) return true;
    return false;
  };
  const uint32_t t0 = 0xFFFFFF80u;
  EXPECT_FALSE(has(cycle(t0), 240, 1));
  write_file(marker, "");
  EXPECT_FALSE(has(cycle(t0 + 249), 240, 1)) << "the marker is looked for again after 250 ms";
  EXPECT_TRUE(file_exists(marker));
  EXPECT_TRUE(has(cycle(t0 + 250), 240, 1));
  EXPECT_FALSE(file_exists(marker));
  params_set_int("wifi:wifi_ch", 10);
  EXPECT_TRUE(has(cycle(t0 + 251), 23, 15)) << "a changed setting shows in the next cycle";
  params_set_int("wifi:wifi_ch", 13);
  EXPECT_TRUE(has(cycle(t0 + 251), 23, 23));
}

// The status thread on the line, read through the pseudo-terminal: every cycle it sends is
// the status cycle's frames in their order, and a change shows in the cycles after it.
TEST_F(PanelPace, StatusThreadSendsTheCycleInOrderAndFollowsAChange) {
  start(DEV_TX, "[wifi]\nwifi_ch = 4\n");
  g_device.lang_english = 0;
  lcd_refresh_all(fd);
  const Pairs old_cycle = pairs_of(pty.drain(fd));
  g_device.lang_english = 1;
  lcd_refresh_all(fd);
  const Pairs new_cycle = pairs_of(pty.drain(fd));
  ASSERT_NE(old_cycle, new_cycle);
  g_device.lang_english = 0;

  g_lcd_uart_fd = fd;
  pthread_t tid;
  ASSERT_EQ(kv_thread_start(&tid, "lcd_uart_status", lcd_uart_status_thread, nullptr, false), 0);  // joined below
  // Reads until `cycles` whole cycles starting with the version frame came after the first
  // version frame; the cycles read.
  auto read_cycles = [&](size_t cycles) {
    std::vector<Pairs> out;
    auto frames = pty.read_until([&](const std::vector<panel::Frame>& f) {
      size_t starts = 0;
      for (const auto& x : f) starts += x.cmd == 48;
      return starts > cycles;
    });
    Pairs cur;
    bool started = false;
    for (const auto& f : frames) {
      if (f.cmd == 48) {
        if (started) out.push_back(cur);
        cur.clear();
        started = true;
      }
      if (started) cur.emplace_back(f.cmd, f.value());
    }
    return out;
  };
  for (const auto& c : read_cycles(3)) EXPECT_EQ(c, old_cycle);
  g_device.lang_english = 1;
  // The cycle that was on its way when the change came may be either; the ones after it
  // all show the change.
  bool changed = false;
  for (const auto& c : read_cycles(4)) {
    if (c == new_cycle) {
      changed = true;
      continue;
    }
    EXPECT_FALSE(changed) << "an old cycle after a new one";
    EXPECT_EQ(c, old_cycle);
  }
  EXPECT_TRUE(changed);
  // The port is taken back first, so the stop ends the thread without closing the port under
  // a write of its; the fixture closes it once the thread is gone.
  g_lcd_uart_fd = -1;
  lcd_uart_stop();
  pthread_join(tid, nullptr);
  EXPECT_EQ(pty.decoder().bad_frames(), 0u);
}

int attach(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The board's relay hands a listening panel the program's bytes at the line's pace: the last
// of them comes no sooner than the line takes to carry them all (less one burst the relay
// hands on at once). A slower machine only makes it later.
TEST(PanelRelayPace, AListeningPanelGetsTheBytesAtTheLinesPace) {
  TempRoot root;
  int fd = lcd_uart_open(LCD_UART_PATH);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lcd_uart_config(fd, 115200, 0, 8, 1, 'N'), 0);
  int panel = attach(root.unit("/emu/panel.sock"));
  ASSERT_GE(panel, 0);
  // Once a probe reaches the panel, the relay serves it.
  const uint8_t probe[6] = {0xA5, 0x5A, 17, 1, 0, 0};
  ASSERT_TRUE(wait_until(
      [&] {
        port_dev_write(fd, probe, sizeof probe);
        pollfd p{panel, POLLIN, 0};
        return ::poll(&p, 1, 100) == 1;
      },
      20s));
  // What is still on its way, then quiet.
  uint8_t buf[4096];
  for (;;) {
    pollfd p{panel, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) break;
    if (::read(panel, buf, sizeof buf) <= 0) break;
  }
  constexpr size_t kBytes = 2304;  // 200 ms at 115200 8N1
  std::vector<uint8_t> out(kBytes, 0x33);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(port_dev_write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  size_t got = 0;
  const auto end = start + 20s;
  while (got < kBytes && std::chrono::steady_clock::now() < end) {
    pollfd p{panel, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    ssize_t n = ::read(panel, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, kBytes);
  EXPECT_GE(took, 190ms) << "the line carries 11520 bytes a second";
  ::close(panel);
  lcd_uart_close(fd);
}

}  // namespace
