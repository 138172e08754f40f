// The receiver's display: every event on every screen, the screen it leaves and the moves
// it makes, read at the emulated board (the window's binds, the text drawn over the standby
// picture, the standby picture's send), and the connecting texts drawn only while wanted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "port/mpp/mpp.h"
#include "tests/hal/display_moves.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> g_calls;

void note(const std::string& move) { g_calls.push_back(move); }

// The display's decoder sends: only the standby picture is expected.
int32_t note_vdec_send(int32_t chn, const VdecStream* s, int32_t timeout) {
  std::string move = DisplayMovesAtTheBoard::picture_send(chn, s, timeout);
  note(move.empty() ? "vdec " + std::to_string(chn) + " send" : move);
  return 0;
}

const char* screen_name(RxScreen s) {
  switch (s) {
    case RX_SCREEN_OFF: return "off";
    case RX_SCREEN_STANDBY_CONNECTING: return "standby, connecting texts";
    case RX_SCREEN_STANDBY_CONNECTED: return "standby, connected text";
    case RX_SCREEN_STREAM: return "stream";
  }
  return "?";
}

const RxScreen OFF = RX_SCREEN_OFF, CONNECTING = RX_SCREEN_STANDBY_CONNECTING,
               CONNECTED = RX_SCREEN_STANDBY_CONNECTED, STREAM = RX_SCREEN_STREAM;
const std::vector<std::string> kToPicture = {"unbind 0/0 grp 0/0", "bind 0/0 grp 1/0"};
const std::vector<std::string> kToStream = {"unbind 0/0 grp 1/0", "bind 0/0 grp 0/0"};
const std::vector<std::string> kConnected = {"osd 1/1 \"Connected to transmitter\" 50 at 1000,900", "black picture"};
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(moves_.ready(2)) << "the texts render with the unit's font and the standby picture is there";
    mpp_emu_tap_vdec_send(note_vdec_send);
    g_calls.clear();
  }
  void TearDown() override { mpp_emu_tap_vdec_send(nullptr); }

  TempRoot root_;  // the unit's font, its standby picture, the text's last rendering
  DisplayMovesAtTheBoard moves_{note, {{"Connected to transmitter", 50}, {"Connecting to Transmitter", 50}}};
};

// Every event on every screen: the screen after it, what the output is asked to do, and the
// flags the standby picture's sender and the text thread read.
TEST_F(Display, EventsAndTheScreensTheyLeave) {
  struct Case {
    RxScreen from;
    RxDisplayEvent event;
    int bars;
    RxScreen to;
    std::vector<std::string> calls;
    int show_picture, osd_connecting;  // osd_connecting -1: as it was (1 before the event)
  };
  const Case cases[] = {
      // A frame shows the stream from either standby screen; off and the stream stay.
      {CONNECTING, RX_DISPLAY_FRAME, 0, STREAM, kToStream, 0, 0},
      {CONNECTED, RX_DISPLAY_FRAME, 0, STREAM, kToStream, 0, 0},
      {STREAM, RX_DISPLAY_FRAME, 0, STREAM, {}, 0, -1},
      {OFF, RX_DISPLAY_FRAME, 0, OFF, {}, 1, -1},
      // No video: the standby picture, its text by the link's bars, once per spell.
      {STREAM, RX_DISPLAY_NO_VIDEO, 3, CONNECTED, cat(kToPicture, kConnected), 1, 0},
      {STREAM, RX_DISPLAY_NO_VIDEO, 0, CONNECTING, kToPicture, 1, 1},
      {CONNECTED, RX_DISPLAY_NO_VIDEO, 3, CONNECTED, {}, 1, -1},
      {CONNECTED, RX_DISPLAY_NO_VIDEO, 0, CONNECTING, {}, 1, 1},
      {CONNECTING, RX_DISPLAY_NO_VIDEO, 0, CONNECTING, {}, 1, -1},
      {CONNECTING, RX_DISPLAY_NO_VIDEO, 5, CONNECTED, kConnected, 1, 0},
      {OFF, RX_DISPLAY_NO_VIDEO, 3, OFF, {}, 1, -1},
      // The output stops from any screen; a new output starts on the standby picture.
      {STREAM, RX_DISPLAY_OUTPUT_STOPPED, 0, OFF, {}, 1, -1},
      {CONNECTED, RX_DISPLAY_OUTPUT_STOPPED, 0, OFF, {}, 1, -1},
      {OFF, RX_DISPLAY_OUTPUT_UP, 0, CONNECTING, kToPicture, 1, 1},
      {STREAM, RX_DISPLAY_OUTPUT_UP, 0, CONNECTING, kToPicture, 1, 1},
      // A link made again: the connecting texts over the standby picture.
      {STREAM, RX_DISPLAY_LINK_LOST, 0, CONNECTING, kToPicture, 1, 1},
      {CONNECTED, RX_DISPLAY_LINK_LOST, 0, CONNECTING, {}, 1, 1},
      {CONNECTING, RX_DISPLAY_LINK_LOST, 0, CONNECTING, {}, 1, 1},
      {OFF, RX_DISPLAY_LINK_LOST, 0, OFF, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(screen_name(c.from)) + ", event " + std::to_string(c.event) + ", bars " +
                 std::to_string(c.bars));
    rx_display_reset(c.from);
    g_device.osd_connecting = 1;
    g_calls.clear();
    EXPECT_EQ(rx_display_event(c.event, c.bars), c.to) << screen_name(c.to);
    EXPECT_EQ(rx_display_screen(), c.to);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(g_device.show_picture, c.show_picture);
    EXPECT_EQ(g_device.osd_connecting, c.osd_connecting < 0 ? 1 : c.osd_connecting);
  }
}

// Every path that leaves the stream ends on the standby picture with a text: no video, a
// format reset that no stream follows (the output stopped and set up again), a lost link.
TEST_F(Display, EveryPathAwayFromTheStreamEndsOnTheStandbyPictureWithItsText) {
  struct Path {
    const char* name;
    std::vector<std::pair<RxDisplayEvent, int>> events;
    RxScreen end;
  };
  const Path paths[] = {
      {"no video with bars", {{RX_DISPLAY_NO_VIDEO, 2}}, CONNECTED},
      {"no video without bars", {{RX_DISPLAY_NO_VIDEO, 0}}, CONNECTING},
      {"a format reset, no stream after it",
       {{RX_DISPLAY_OUTPUT_STOPPED, 0}, {RX_DISPLAY_NO_VIDEO, 3}, {RX_DISPLAY_OUTPUT_UP, 0}, {RX_DISPLAY_NO_VIDEO, 3}},
       CONNECTED},
      {"a format reset, the link lost meanwhile",
       {{RX_DISPLAY_OUTPUT_STOPPED, 0}, {RX_DISPLAY_LINK_LOST, 0}, {RX_DISPLAY_OUTPUT_UP, 0}, {RX_DISPLAY_NO_VIDEO, 0}},
       CONNECTING},
      {"the link lost", {{RX_DISPLAY_LINK_LOST, 0}, {RX_DISPLAY_NO_VIDEO, 0}}, CONNECTING},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    rx_display_reset(STREAM);
    for (const auto& e : p.events) rx_display_event(e.first, e.second);
    EXPECT_EQ(rx_display_screen(), p.end) << screen_name(rx_display_screen());
    EXPECT_EQ(g_device.show_picture, 1);
    // The window is on the standby picture, and a text is on it or on its way.
    if (p.end == CONNECTING) {
      EXPECT_TRUE(rx_display_wants_connecting_text());
    } else {
      EXPECT_FALSE(rx_display_wants_connecting_text());
    }
  }
}

// The text thread draws its connecting texts only while they are wanted: once a frame or
// the connected text has moved the screen on, nothing it draws reaches the standby picture.
TEST_F(Display, TheConnectingTextsAreDrawnOnlyWhileWanted) {
  rx_display_reset(CONNECTING);
  g_calls.clear();
  EXPECT_TRUE(rx_display_connecting_text("Connecting to Transmitter", 50, 1000, 900));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"osd 1/1 \"Connecting to Transmitter\" 50 at 1000,900", "black picture"}));
  rx_display_event(RX_DISPLAY_FRAME);
  g_calls.clear();
  EXPECT_FALSE(rx_display_connecting_text("Connecting to Transmitter", 50, 1000, 900));
  rx_display_event(RX_DISPLAY_NO_VIDEO, 4);
  g_calls.clear();
  EXPECT_FALSE(rx_display_connecting_text("Connecting to Transmitter", 50, 1000, 900));
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
