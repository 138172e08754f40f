// The panel's line on a PC: /dev/ttyAMA2 is a real terminal whose far end the board relays
// to $KV_ROOT/emu/panel.sock (drained while no panel is attached), or the terminal the world
// names; and the unit's two panel threads served through it, driven by the panel simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/version.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "emu/world/world.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "port/port.h"
#include "tests/platform/lcd_display_uart/panel_pty.h"
#include "tests/support/test_support.h"
#include "tools/panel_sim/panel_proto.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

int attach(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until `want` bytes came or the timeout passed.
Bytes read_bytes(int fd, size_t want, std::chrono::milliseconds timeout = 20s) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Whether fd has something to read within the timeout.
bool readable(int fd, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Writes everything with the descriptor non-blocking; false when the line stopped taking
// bytes for the whole timeout.
bool write_without_blocking(int fd, size_t total, std::chrono::milliseconds timeout = 30s) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const Bytes chunk(4096, 0x55);
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (done < total) {
    ssize_t n = port_dev_write(fd, chunk.data(), std::min(chunk.size(), total - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

class PanelRelay : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int p : panels) ::close(p);
    if (fd >= 0) lcd_uart_close(fd);
  }
  std::string sock() const { return root.unit("/emu/panel.sock"); }
  TempRoot root;
  int fd = -1;
  std::vector<int> panels;
};

TEST_F(PanelRelay, PortIsATerminalNamedForOutsideChecks) {
  fd = lcd_uart_open(LCD_UART_PATH);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(::isatty(fd));
  const std::string name = ::ttyname(fd);
  EXPECT_EQ(read_file(root.unit("/emu/panel.tty")), name + "\n");
  ASSERT_EQ(lcd_uart_config(fd, 115200, 0, 8, 1, 'N'), 0);
  // Someone else opens the named terminal and reads the settings the unit gave it.
  int outside = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(outside, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(outside, &t), 0);
  ::close(outside);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(t.c_oflag & OPOST);
}

// How many bytes a terminal that nobody reads takes before a write would block.
size_t unread_terminal_takes(size_t want) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 0;
  int term = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  size_t taken = 0;
  if (term >= 0) {
    termios t{};
    tcgetattr(term, &t);
    cfmakeraw(&t);
    tcsetattr(term, TCSANOW, &t);
    const Bytes chunk(4096, 0x55);
    for (;;) {
      ssize_t n = ::write(term, chunk.data(), std::min(chunk.size(), want - taken));
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
      if (taken >= want) break;
    }
    ::close(term);
  }
  ::close(master);
  return taken;
}

TEST_F(PanelRelay, WritesNeverBlockWhileNoPanelIsAttached) {
  // One write of a size that no terminal takes whole while nobody reads it: on a plain
  // terminal it would block.
  const size_t size = 1u << 20;
  ASSERT_LT(unread_terminal_takes(size), size) << "a terminal nobody reads stops taking bytes";
  fd = lcd_uart_open(LCD_UART_PATH);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lcd_uart_config(fd, 115200, 0, 8, 1, 'N'), 0);
  ASSERT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "the unit's descriptor blocks";
  // The write runs beside the test, which waits for it to return: it returns because the
  // board drains the line while no panel is attached.
  auto written = std::make_shared<std::atomic<ssize_t>>(-2);
  const Bytes data(size, 0x55);
  std::thread writer([written, data, port = fd] { *written = port_dev_write(port, data.data(), data.size()); });
  const bool returned = wait_until([&] { return *written != -2; }, 120s);
  if (returned)
    writer.join();
  else
    writer.detach();  // still blocked: the test has failed, and the thread stays with the process
  ASSERT_TRUE(returned) << "the write blocked";
  EXPECT_EQ(*written, static_cast<ssize_t>(size));
}

// Once the relay serves a newly attached panel (frames written until one reaches it), puts
// a sentinel frame on the line and reads up to it: what the panel reads next is what the unit
// writes next.
bool in_step(int fd, int panel_fd) {
  const Bytes probe = panel::encode(17, {0});
  bool served = wait_until(
      [&] {
        port_dev_write(fd, probe.data(), probe.size());
        pollfd p{panel_fd, POLLIN, 0};
        return ::poll(&p, 1, 100) == 1;
      },
      20s);
  if (!served) return false;
  const Bytes sentinel = panel::encode(kSentinelCmd, {0});
  port_dev_write(fd, sentinel.data(), sentinel.size());
  panel::Decoder d;
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!seen && std::chrono::steady_clock::now() < end) {
    Bytes got = read_bytes(panel_fd, 1, 1s);
    d.feed(got.data(), got.size(), [&seen](const panel::Frame& f) { seen = seen || f.cmd == kSentinelCmd; });
  }
  return seen && d.pending() == 0;
}

TEST_F(PanelRelay, PanelsAttachAndLeaveAtAnyTime) {
  fd = lcd_uart_open(LCD_UART_PATH);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lcd_uart_config(fd, 115200, 0, 8, 1, 'N'), 0);
  ASSERT_TRUE(write_without_blocking(fd, 64 * 1024));  // said to nobody: dropped
  int a = attach(sock());
  ASSERT_GE(a, 0);
  panels.push_back(a);
  ASSERT_TRUE(in_step(fd, a));
  // The unit to the panel, and the panel to the unit.
  const Bytes frame = panel::encode(25, {0});
  ASSERT_EQ(port_dev_write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(read_bytes(a, frame.size()), frame);
  const Bytes from_panel = panel::encode(20, {1});
  ASSERT_EQ(::send(a, from_panel.data(), from_panel.size(), 0), static_cast<ssize_t>(from_panel.size()));
  // The unit's read waits a second for a byte; the board's relay brings them in its own
  // time, so each read comes once the port has a byte.
  Bytes got;
  for (uint8_t b; got.size() < from_panel.size() && readable(fd) && lcd_uart_read_timeout(fd, &b, 1) == 1;)
    got.push_back(b);
  EXPECT_EQ(got, from_panel);

  // A second panel sees the same output; when the first leaves, the second goes on.
  int b = attach(sock());
  ASSERT_GE(b, 0);
  panels.push_back(b);
  ASSERT_TRUE(in_step(fd, b));
  ::close(a);
  panels.erase(panels.begin());
  ASSERT_EQ(port_dev_write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(read_bytes(b, frame.size()), frame);

  // The port's close ends the relay: the panel sees the end and the socket goes.
  lcd_uart_close(fd);
  fd = -1;
  EXPECT_TRUE(read_bytes(b, 1, 20s).empty());
  EXPECT_FALSE(file_exists(sock()));
}

TEST_F(PanelRelay, WorldNamesTheTerminal) {
  PanelPty pty(root);
  ASSERT_TRUE(pty.ok());
  fd = pty.open_port();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(::ttyname(fd)), pty.name());
  EXPECT_FALSE(file_exists(sock())) << "nothing is relayed";
  const uint8_t one = 1;
  lcd_send_cmd(fd, 25, &one, 1);
  EXPECT_EQ(read_bytes(pty.master(), 6), (Bytes{0xAA, 0xBB, 0x19, 0x01, 0x01, 0x08}));
}

TEST_F(PanelRelay, WorldNamingAFileThatIsNoTerminalFailsTheOpen) {
  const std::string plain = root.unit("/tmp/not-a-tty");
  write_file(plain, "");
  std::string text = emu_world_default_text(root.path());
  text.insert(text.rfind("pty =") + 5, " " + plain);
  write_file(emu_world_file(), text);
  emu_world_sync();
  LogCapture log;
  EXPECT_EQ(lcd_uart_open(LCD_UART_PATH), -1);
  EXPECT_TRUE(log.contains("Can't Open Serial Port"));
}

// The unit's two panel threads on the relayed port, and the panel simulator as the panel.
class PanelThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    g_device.dev_type = DEV_TX;
    ASSERT_EQ(params_load(), 0);
    g_version_major = 1;
    g_version_minor = 2;
    g_version_patch = 4;
  }
  void TearDown() override {
    lcd_uart_stop();
    params_free();
  }
  std::vector<std::string> panel_sim(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(KV_BIN_DIR) + "/panel_sim", "--socket", root.unit("/emu/panel.sock")});
    return args;
  }
  TempRoot root;
};

TEST_F(PanelThreads, PanelSimulatorSeesTheCycleAndDrivesTheUnit) {
  ASSERT_EQ(lcd_uart_init(), 0);
  ASSERT_EQ(lcd_uart_start(), 0);
  const std::string out = root.unit("/panel_sim.out");
  {
    Child sim(panel_sim({"--send", "fan off", "--send", "channel 10", "--expect", "25=0", "--expect", "23=15",
                         "--timeout", "60"}),
              {}, out);
    int status = -1;
    ASSERT_TRUE(sim.wait_exit(90s, &status)) << read_file(out);
    EXPECT_EQ(status, 0) << read_file(out);
  }
  EXPECT_EQ(g_device.fan_on, 0);
  EXPECT_EQ(saved_setting(root.unit("/plor/sys_cfg.ini"), "fan:on_off"), "0");
  EXPECT_EQ(saved_setting(root.unit("/plor/sys_cfg.ini"), "wifi:wifi_ch"), "10");
  const std::string text = read_file(out);
  EXPECT_NE(text.find("sent 25 fan = 0 (fan off)"), std::string::npos) << text;
  EXPECT_NE(text.find("version 1.2.4"), std::string::npos) << text;
  EXPECT_NE(text.find("channel index 10, channel 157"), std::string::npos) << text;
  EXPECT_NE(text.find("15 channel ack = 23"), std::string::npos) << text;

  // A second panel attached to the running unit reads one whole cycle.
  const std::string out2 = root.unit("/panel_sim2.out");
  Child sim2(panel_sim({"--cycle", "--quiet", "--timeout", "60"}), {}, out2);
  int status = -1;
  ASSERT_TRUE(sim2.wait_exit(90s, &status)) << read_file(out2);
  EXPECT_EQ(status, 0) << read_file(out2);
  const std::string want = "cycle: 48=1 49=2 50=4 64=0 65=0 66=0 241=0 38=2 4=" +
                           std::to_string(network_sta_get_signal_level()) +
                           " 88=0 25=0 21=0 2=0 1=0 16=0 17=0 20=2 23=15\n";
  EXPECT_NE(read_file(out2).find(want), std::string::npos) << read_file(out2);
}

}  // namespace
