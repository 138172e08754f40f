// The front panel's serial link: the port's settings as a terminal sees them, the bytes of
// a sent frame, and the receive parser, byte by byte and through the real read path.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <termios.h>
#include <vector>

#include "common/device_state.h"
#include "common/params.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "tests/platform/lcd_display_uart/panel_pty.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Handled {
  int cmd;
  Bytes data;
  bool operator==(const Handled&) const = default;
};
std::vector<Handled> g_handled;

void record(int, uint8_t cmd, uint8_t len, const uint8_t* data) { g_handled.push_back({cmd, Bytes(data, data + len)}); }

void parse_all(const Bytes& bytes) {
  for (uint8_t b : bytes) lcd_frame_parse_byte(3, b, record);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame written out by hand (the checksum is given, not computed).
Bytes frame_with_sum(uint8_t cmd, const Bytes& data, uint8_t sum) {
  Bytes out = {0xAA, 0xBB, cmd, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(sum);
  return out;
}

TEST(LcdFrameParser, TableOfByteStrings) {
  const Bytes fan_on = {0xAA, 0xBB, 0x19, 0x01, 0x01, 0x08};  // command 25, data 1
  const Bytes full(64, 0x5A);
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Handled> out;
  };
  const Case cases[] = {
      {"a good frame", fan_on, {{25, {1}}}},
      {"a doubled start byte loses the frame", cat({{0xAA}, fan_on}), {}},
      {"the frame after a doubled start byte is found", cat({{0xAA}, fan_on, fan_on}), {{25, {1}}}},
      {"length 0 abandons the frame", cat({{0xAA, 0xBB, 0x19, 0x00, 0x08}, fan_on}), {{25, {1}}}},
      {"length 65 abandons the frame", cat({{0xAA, 0xBB, 0x19, 0x41}, Bytes(65, 0x01), {0x00}, fan_on}), {{25, {1}}}},
      {"a bad checksum drops the frame", cat({frame_with_sum(0x19, {0x01}, 0x09), fan_on}), {{25, {1}}}},
      {"64 data bytes fill a frame", panel::encode(40, full), {{40, full}}},
      {"frames back to back", cat({panel::encode(20, {2}), panel::encode(88, {1})}), {{20, {2}}, {88, {1}}}},
      {"noise before a head is skipped", cat({{0x00, 0xBB, 0x13, 0xAB}, fan_on}), {{25, {1}}}},
      {"a head byte inside the data is data", panel::encode(41, {0xAA, 0xBB}), {{41, {0xAA, 0xBB}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_lcd_rx_state = LcdRxState{};
    g_handled.clear();
    parse_all(c.in);
    EXPECT_EQ(g_handled, c.out);
    EXPECT_EQ(g_lcd_rx_state.state, 0) << "the parser is back hunting a head";
  }
}

TEST(LcdFrameParser, ChecksumCoversHeadCommandLengthAndData) {
  struct Case {
    uint8_t cmd;
    Bytes data;
    uint8_t sum;
  };
  const Case cases[] = {
      {25, {1}, 0x08},                           // 0x11 ^ 0x19 ^ 0x01 ^ 0x01
      {23, {10}, 0x0D},                          // 0x11 ^ 0x17 ^ 0x01 ^ 0x0A
      {40, {0x07, 0x3F}, 0x11 ^ 40 ^ 2 ^ 0x07 ^ 0x3F},
  };
  for (const auto& c : cases) {
    LcdFrame f;
    f.cmd = c.cmd;
    f.len = static_cast<uint8_t>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), f.data);
    EXPECT_EQ(lcd_frame_checksum(f), c.sum) << "command " << int(c.cmd);
  }
}

class LcdLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    fd = pty.open_port();
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) lcd_uart_close(fd);
    params_free();
  }
  TempRoot root;
  PanelPty pty{root};
  int fd = -1;
};

TEST_F(LcdLink, PortIsRawAt115200EightNoneOne) {
  termios t{};
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);  // the far end reports the terminal's settings
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
  EXPECT_FALSE(t.c_iflag & (INPCK | ICRNL | IXON));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 1);
}

TEST_F(LcdLink, SetOptRefusesWhatThePortCannotDo) {
  LogCapture log;
  struct Case {
    int speed, flow, bits, stop;
    char parity;
    int result;
    const char* message;  // what standard error says
  };
  const Case cases[] = {
      {9600, 1, 8, 2, 'n', 0, nullptr},
      {115200, 0, 9, 1, 'N', -1, "Unsupported data size\n"},
      {115200, 0, 8, 1, 'X', -1, "Unsupported parity\n"},
      {115200, 0, 8, 3, 'N', -1, "Unsupported stop bits\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lcd_uart_set_opt(fd, c.speed, c.flow, c.bits, c.stop, c.parity), c.result) << c.bits << c.parity << c.stop;
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
  }
  // The accepted case took effect: 9600, RTS/CTS, 2 stop bits. (A pseudo-terminal keeps
  // 8 data bits without parity whatever it is asked, so those are not looked at here.)
  termios t{};
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(cfgetispeed(&t), B9600);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_EQ(lcd_uart_set_opt(-1, 115200, 0, 8, 1, 'N'), -1);
  EXPECT_TRUE(log.contains("SetupSerial 1: Bad file descriptor\n"));
}

TEST_F(LcdLink, SentFrameIsItsBytesInOrder) {
  const uint8_t one = 1;
  lcd_send_cmd(fd, 25, &one, 1);
  lcd_send_cmd40(fd);
  pty.drain(fd);
  const Bytes cmd40 = {0x07, 0x3F, 0x88, 0x60, 0x60, 0x10, 0x20, 0x08, 0x20, 0x00, 0x10, 0x00,
                       0x30, 0x00, 0x80, 0x00, 0x30, 0x00, 0x40, 0x00, 0x90, 0x00, 0xD8};
  const Bytes want = cat({{0xAA, 0xBB, 0x19, 0x01, 0x01, 0x08}, panel::encode(40, cmd40), panel::encode(kSentinelCmd, {0})});
  EXPECT_EQ(pty.raw(), want);
}

TEST_F(LcdLink, DataLongerThan64IsNotSent) {
  const Bytes big(65, 0x42);
  lcd_send_cmd(fd, 40, big.data(), big.size());
  LcdFrame f;
  f.cmd = 40;
  f.len = 65;
  lcd_send_frame(fd, f);
  EXPECT_TRUE(pty.drain(fd).empty());
  EXPECT_EQ(pty.decoder().skipped(), 0u);
  EXPECT_EQ(pty.raw().size(), 6u) << "only the sentinel's bytes";
}

// The real read path: a frame that arrives in pieces, bytes that a terminal would translate
// or swallow (CR, XON, XOFF), and a silent second.
TEST_F(LcdLink, ReceiveStepTakesFramesSplitAcrossReads) {
  ASSERT_EQ(params_load(), 0);
  g_device.dev_type = DEV_TX;
  auto step_until = [this](auto done) {
    for (int i = 0; i < 64 && !done(); ++i) lcd_uart_rx_step(fd);
    return done();
  };
  // Fan 0x13 (XOFF as a data byte), in two pieces, then fan 0x11 (XON).
  const Bytes fan = panel::encode(25, {0x13});
  pty.send(Bytes(fan.begin(), fan.begin() + 3));
  EXPECT_TRUE(step_until([] { return g_lcd_rx_state.state == 3; }));
  EXPECT_EQ(g_device.fan_on, 1) << "half a frame does nothing";
  pty.send(Bytes(fan.begin() + 3, fan.end()));
  EXPECT_TRUE(step_until([] { return g_device.fan_on == 0x13; }));
  pty.send(panel::encode(25, {0x11}));
  EXPECT_TRUE(step_until([] { return g_device.fan_on == 0x11; }));
  // Channel index 10 sent as itself has the checksum 0x0D (CR).
  pty.send(panel::encode(23, {10}));
  EXPECT_TRUE(step_until([] { return g_device.wifi_channel == 157; }));
  EXPECT_EQ(saved_setting(root.unit("/plor/sys_cfg.ini"), "wifi:wifi_ch"), "10");
}

TEST_F(LcdLink, SilentSecondHandsNothingOn) {
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lcd_uart_rx_step(fd), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "it waited its second";
  EXPECT_EQ(g_lcd_rx_state.state, 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
