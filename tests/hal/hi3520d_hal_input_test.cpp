// Input-format detection of the transmitter: the format tables, the limits, and the polls of
// the detection thread driven one by one, with a recorder handed in for the capture
// re-initialisation and the frame rings' resets read from the rings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/device_state.h"
#include "common/params.h"
#include "emu/emu.h"
#include "port/port.h"
#include "hal/hi3520dv400/hi3520d_hal_input.h"
#include "platform/queues/ringfifo.h"
#include "tests/support/test_support.h"

// Found by argument lookup from the assertions: beside the record, outside the test's namespace.
static bool operator==(const It6801VideoInfo& a, const It6801VideoInfo& b) {
  return a.width == b.width && a.height == b.height && a.scan == b.scan && a.fps == b.fps;
}
static std::ostream& operator<<(std::ostream& o, const It6801VideoInfo& v) {
  return o << v.width << "x" << v.height << (v.scan ? "i" : "p") << v.fps;
}

namespace {

It6801VideoInfo of(const HalVideoInfo& v) { return {v.width, v.height, v.scan, v.fps}; }

std::vector<It6801VideoInfo> g_reinits;
int record_reinit(HalVideoInfo* info) {
  g_reinits.push_back(of(*info));
  return 0;
}
// Every reset of a frame ring raises its epoch: the resets since the test's start.
uint32_t g_video_epoch = 0, g_audio_epoch = 0;
int video_resets() { return static_cast<int>(g_video_fifo.epoch - g_video_epoch); }
int audio_resets() { return static_cast<int>(g_audio_fifo.epoch - g_audio_epoch); }

// An IT6801 driver node: reports a settable record and is readable while a change waits.
class FakeItehdmi : public EmuDevQueueModel {
 public:
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request != IT6801_CMD_GET_VINFO) return -1;
    drain(fd);
    std::memcpy(arg, &report, sizeof report);
    return 0;
  }
  void change(const It6801VideoInfo& v) {
    report = v;
    for (int fd : open_fds()) push(fd, "x", 1);
  }
  It6801VideoInfo report{};
};

void set_video_info(const It6801VideoInfo& v) {
  hal_video_store(g_device.video_info, HalVideoFormat{v.height, v.width, v.fps, v.scan});
}

class InputDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(params_load(), 0);
    g_reinits.clear();
    hal_input_set_reinit(record_reinit);
    g_video_epoch = g_video_fifo.epoch;
    g_audio_epoch = g_audio_fifo.epoch;
    g_it6801_vinfo = It6801VideoInfo{};
    set_video_info({1920, 1080, 0, 60});
    g_device.stream_active = 1;
    g_device.video_source = VIDEO_SOURCE_HDMI;
    g_device.hdmi_rx_chip = HDMI_RX_IT6801;
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override {
    hal_input_detect_stop();
    hal_input_set_reinit(nullptr);
    if (g_itehdmi_fd >= 0) port_dev_close(g_itehdmi_fd);
    g_itehdmi_fd = -1;
  }
  static It6801VideoInfo keys() {
    return {params_get_int("video:video_width"), params_get_int("video:video_height"),
            params_get_int("video:video_scan"), params_get_int("video:video_fps")};
  }
  TempRoot root;
  LogCapture log;
  HalInputDetect detect;
};

TEST(InputTables, Vic) {
  struct Case {
    uint32_t vic;
    It6801VideoInfo v;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}},         {2, {720, 480, 0, 60}},    {3, {720, 480, 0, 60}},
      {4, {1280, 720, 0, 60}},   {5, {1920, 540, 1, 60}},
      {16, {1920, 1080, 0, 60}}, {17, {720, 576, 0, 50}},   {18, {720, 576, 0, 50}},
      {19, {1280, 720, 0, 50}},  {20, {1920, 540, 1, 50}},  {39, {1920, 540, 1, 50}},
      {31, {1920, 1080, 0, 50}}, {32, {1920, 1080, 0, 24}}, {33, {1920, 1080, 0, 25}},
      {34, {1920, 1080, 0, 30}}, {60, {1280, 720, 0, 30}},  {61, {1280, 720, 0, 30}},
      {62, {1280, 720, 0, 30}},
  };
  for (const Case& c : cases) {
    g_it6801_vinfo = {1, 2, 3, 4};
    hal_ms7200_vic_to_vinfo(c.vic);
    EXPECT_EQ(g_it6801_vinfo, c.v) << "VIC " << c.vic;
  }
  // Interlaced standard definition is refused: the record stays as it was.
  for (uint32_t vic : {6u, 7u, 10u, 11u, 21u, 22u, 25u, 26u}) {
    LogCapture log;
    g_it6801_vinfo = {1, 2, 3, 4};
    hal_ms7200_vic_to_vinfo(vic);
    EXPECT_EQ(g_it6801_vinfo, (It6801VideoInfo{1, 2, 3, 4})) << "VIC " << vic;
    EXPECT_TRUE(log.contains("HDMI input vic = " + std::to_string(int(vic)))) << "VIC " << vic;
  }
  for (uint32_t vic : {1u, 8u, 23u, 63u, 95u, 0xFFFFFFFFu}) {
    LogCapture log;
    g_it6801_vinfo = {1, 2, 3, 4};
    hal_ms7200_vic_to_vinfo(vic);
    EXPECT_EQ(g_it6801_vinfo, (It6801VideoInfo{1, 2, 3, 4})) << "VIC " << vic;
    EXPECT_TRUE(log.contains("unknown the video vic = " + std::to_string(int(vic))));
  }
}

TEST(InputTables, SdiCode) {
  struct Case {
    int32_t code;
    It6801VideoInfo v;  // fps 33 comes from sdi_fps for every code
  };
  const Case cases[] = {
      {0, {0, 0, 0, 33}},        {1, {1920, 540, 1, 33}},   {2, {1280, 720, 0, 33}}, {3, {720, 240, 1, 33}},
      {4, {720, 480, 0, 33}},    {5, {720, 288, 1, 33}},    {6, {720, 576, 0, 33}},  {7, {1280, 360, 1, 33}},
      {8, {1920, 1080, 0, 33}},  {9, {1920, 1080, 0, 33}},  {10, {5, 6, 7, 33}},     {-1, {5, 6, 7, 33}},
  };
  g_device.sdi_fps = 33;
  for (const Case& c : cases) {
    g_device.sdi_format = c.code;
    It6801VideoInfo v{5, 6, 7, 8};
    hal_sdi_get_vinfo(&v);
    EXPECT_EQ(v, c.v) << "code " << c.code;
  }
}

TEST(InputTables, ClampAndLimits) {
  struct Case {
    It6801VideoInfo in, clamped;
    bool accepted;
  };
  const Case cases[] = {
      {{1920, 1080, 0, 60}, {1920, 1080, 0, 60}, true},
      {{3840, 2160, 0, 30}, {1920, 1080, 0, 30}, true},
      {{1920, 1080, 0, 120}, {1920, 1080, 0, 60}, true},
      {{720, 240, 1, 60}, {720, 240, 1, 60}, false},  // height below 400
      {{720, 400, 0, 10}, {720, 400, 0, 10}, true},   // lower bounds hold
      {{720, 399, 0, 10}, {720, 399, 0, 10}, false},
      {{600, 480, 0, 60}, {600, 480, 0, 60}, true},
      {{599, 480, 0, 60}, {599, 480, 0, 60}, false},
      {{1280, 720, 0, 9}, {1280, 720, 0, 9}, false},  // fps below 10
      {{1920, 540, 1, 50}, {1920, 540, 1, 50}, true},
  };
  for (const Case& c : cases) {
    It6801VideoInfo v = c.in;
    EXPECT_EQ(hal_vinfo_limit(&v), c.accepted) << c.in;
    EXPECT_EQ(v, c.clamped) << c.in;
  }
}

TEST(InputTables, FrameRateNormalisation) {
  struct Case {
    It6801VideoInfo in, out;
  };
  const Case cases[] = {
      {{1920, 1080, 0, 59}, {1920, 1080, 0, 60}}, {{1920, 1080, 0, 52}, {1920, 1080, 0, 60}},
      {{1920, 1080, 0, 51}, {1920, 1080, 0, 51}}, {{1920, 1080, 0, 61}, {1920, 1080, 0, 61}},
      {{1920, 1080, 0, 45}, {1920, 1080, 0, 50}}, {{1920, 1080, 0, 49}, {1920, 1080, 0, 50}},
      {{1920, 1080, 0, 44}, {1920, 1080, 0, 44}}, {{1920, 1080, 0, 26}, {1920, 1080, 0, 30}},
      {{1920, 1080, 0, 29}, {1920, 1080, 0, 30}}, {{1920, 1080, 0, 25}, {1920, 1080, 0, 25}},
      {{1920, 1080, 0, 31}, {1920, 1080, 0, 31}}, {{1920, 540, 0, 60}, {1920, 540, 1, 60}},
      {{1920, 540, 1, 59}, {1920, 540, 1, 60}},   {{1280, 540, 0, 60}, {1280, 540, 0, 60}},
  };
  for (const Case& c : cases) {
    It6801VideoInfo v = c.in;
    hal_it6801_normalise(&v);
    EXPECT_EQ(v, c.out) << c.in;
  }
}

// SDI code 3 (720x240 interlaced) is recorded, rejected, not re-initialised, and later
// polls with the same code stay silent.
TEST_F(InputDetect, SdiRejectedOnceThenQuiet) {
  g_device.video_source = VIDEO_SOURCE_SDI;
  g_device.sdi_format = 3;
  g_device.sdi_fps = 60;
  EXPECT_EQ(hal_input_detect_step(&detect), 1300u);
  EXPECT_EQ(of(g_device.video_info), (It6801VideoInfo{720, 240, 1, 60}));
  EXPECT_EQ(log.count("the params faile ..."), 1u);
  EXPECT_TRUE(g_reinits.empty());
  EXPECT_EQ(keys(), (It6801VideoInfo{1920, 1080, 0, 60}));  // configuration as it was
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hal_input_detect_step(&detect), 300u);
  EXPECT_EQ(log.count("the params faile ..."), 1u);
  EXPECT_EQ(log.count("sdi data type change ..."), 1u);
}

// SDI code 1 at 50 fps: accepted, keys written, pipeline restarted for 1920x540 interlaced
// and both FIFOs emptied.
TEST_F(InputDetect, SdiAccepted) {
  g_device.video_source = VIDEO_SOURCE_SDI;
  g_device.sdi_format = 1;
  g_device.sdi_fps = 50;
  EXPECT_EQ(hal_input_detect_step(&detect), 300u);
  EXPECT_EQ(keys(), (It6801VideoInfo{1920, 540, 1, 50}));
  EXPECT_EQ(g_reinits, (std::vector<It6801VideoInfo>{{1920, 540, 1, 50}}));
  EXPECT_EQ(video_resets(), 1);
  EXPECT_EQ(audio_resets(), 1);
  EXPECT_EQ(of(g_device.stream_video_info), (It6801VideoInfo{1920, 540, 1, 50}));
  EXPECT_TRUE(log.contains("w*h = 1920*540, fps = 50, scan = 1"));
  hal_input_detect_step(&detect);
  EXPECT_EQ(g_reinits.size(), 1u);
}

// A 3840x2160 report: two restarts (the unclamped format, then the clamped one), then quiet.
TEST_F(InputDetect, HdmiAboveLimitsSettlesOnClampedFormat) {
  g_it6801_vinfo = {3840, 2160, 0, 30};
  hal_input_detect_step(&detect);
  EXPECT_EQ(of(g_device.video_info), (It6801VideoInfo{3840, 2160, 0, 30}));
  EXPECT_EQ(keys(), (It6801VideoInfo{1920, 1080, 0, 30}));
  hal_input_detect_step(&detect);
  hal_input_detect_step(&detect);
  EXPECT_EQ(g_reinits, (std::vector<It6801VideoInfo>{{3840, 2160, 0, 30}, {1920, 1080, 0, 30}}));
  EXPECT_EQ(of(g_device.video_info), (It6801VideoInfo{1920, 1080, 0, 30}));
  EXPECT_EQ(log.count("it6801 data type change ..."), 2u);
}

// MS7200 boards take the format from the VIC in every poll; a VIC without a row leaves the
// record empty, so nothing changes.
TEST_F(InputDetect, Ms7200Vic) {
  g_device.hdmi_rx_chip = HDMI_RX_MS7200;
  g_device.ms7200_vic = 4;
  hal_input_detect_step(&detect);
  EXPECT_EQ(g_reinits, (std::vector<It6801VideoInfo>{{1280, 720, 0, 60}}));
  EXPECT_EQ(keys(), (It6801VideoInfo{1280, 720, 0, 60}));
  g_device.ms7200_vic = 1;
  hal_input_detect_step(&detect);
  EXPECT_EQ(g_it6801_vinfo, (It6801VideoInfo{0, 0, 0, 0}));
  EXPECT_EQ(g_reinits.size(), 1u);
}

// Interlaced standard definition (480i: VIC 6, 7, 10, 11; 576i: 21, 22, 25, 26) has no
// capture set-up: it is refused at detection with one line, and the stored format, the
// keys and the pipeline stay as they were, poll after poll.
TEST_F(InputDetect, Ms7200InterlacedStandardDefinitionIsRefused) {
  g_device.hdmi_rx_chip = HDMI_RX_MS7200;
  struct Case {
    int32_t vic;
    const char* line;
  };
  const Case cases[] = {
      {6, "HDMI input vic = 6 (480i) is not supported: the stored format is kept"},
      {7, "HDMI input vic = 7 (480i) is not supported: the stored format is kept"},
      {10, "HDMI input vic = 10 (480i) is not supported: the stored format is kept"},
      {11, "HDMI input vic = 11 (480i) is not supported: the stored format is kept"},
      {21, "HDMI input vic = 21 (576i) is not supported: the stored format is kept"},
      {22, "HDMI input vic = 22 (576i) is not supported: the stored format is kept"},
      {25, "HDMI input vic = 25 (576i) is not supported: the stored format is kept"},
      {26, "HDMI input vic = 26 (576i) is not supported: the stored format is kept"},
  };
  const It6801VideoInfo stored = of(g_device.video_info);
  for (const Case& c : cases) {
    g_device.ms7200_vic = c.vic;
    for (int i = 0; i < 5; ++i) hal_input_detect_step(&detect);
    EXPECT_EQ(log.count(c.line), 1u) << c.vic;
    EXPECT_TRUE(g_reinits.empty()) << c.vic;
    EXPECT_EQ(of(g_device.video_info), stored) << c.vic;
    EXPECT_EQ(keys(), (It6801VideoInfo{1920, 1080, 0, 60})) << c.vic;
  }
  // A format it takes after the refused one is followed at once.
  g_device.ms7200_vic = 19;
  hal_input_detect_step(&detect);
  EXPECT_EQ(g_reinits, (std::vector<It6801VideoInfo>{{1280, 720, 0, 50}}));
}

// A VIC without a row: printed when it comes, not again while it stays, and again when
// another one comes or the same one comes back after a known format.
TEST_F(InputDetect, Ms7200UnknownVicIsPrintedOncePerChange) {
  g_device.hdmi_rx_chip = HDMI_RX_MS7200;
  auto poll = [&](int32_t vic, int times) {
    g_device.ms7200_vic = vic;
    for (int i = 0; i < times; ++i) hal_input_detect_step(&detect);
  };
  poll(1, 50);
  EXPECT_EQ(log.count("unknown the video vic = 1"), 1u);
  poll(8, 20);
  EXPECT_EQ(log.count("unknown the video vic = 8"), 1u);
  poll(16, 3);
  poll(8, 20);
  EXPECT_EQ(log.count("unknown the video vic = 8"), 2u);
  EXPECT_EQ(log.count("unknown the video vic = 1"), 1u);
}

// Without a stream the panel's format is cleared at the end of every poll (scan kept); with
// one it follows the input.
TEST_F(InputDetect, StreamFormat) {
  g_it6801_vinfo = {1280, 720, 1, 50};
  g_device.stream_active = 0;
  hal_input_detect_step(&detect);
  EXPECT_EQ(of(g_device.stream_video_info), (It6801VideoInfo{0, 0, 1, 0}));
  g_device.stream_active = 1;
  hal_input_detect_step(&detect);
  EXPECT_EQ(of(g_device.stream_video_info), (It6801VideoInfo{1280, 720, 1, 50}));
  g_device.video_source = 7;
  EXPECT_EQ(hal_input_detect_step(&detect), 1000u);
  EXPECT_TRUE(log.contains("video source parameter erroe ..."));
}

// The probe on an IT6801 board: opens the node, reads and normalises the format, records it
// and writes the keys; the watch re-reads on the driver's signal only.
TEST_F(InputDetect, It6801ProbeAndWatch) {
  auto* ite = new FakeItehdmi();  // the registry keeps models for the process's life
  emu_dev_register("/dev/itehdmi", ite);
  ite->report = {1920, 540, 0, 59};
  ASSERT_EQ(hal_input_probe(), 0);
  ASSERT_GE(g_itehdmi_fd, 0);
  EXPECT_EQ(of(g_device.video_info), (It6801VideoInfo{1920, 540, 1, 60}));
  EXPECT_EQ(g_it6801_vinfo, (It6801VideoInfo{1920, 540, 1, 60}));
  EXPECT_EQ(keys(), (It6801VideoInfo{1920, 540, 1, 60}));
  EXPECT_TRUE(g_reinits.empty());
  EXPECT_EQ(log.count("it6801 voinfo :1920*540, 60pfs, scan = 1"), 1u);

  EXPECT_FALSE(hal_it6801_watch_step(0));  // no change reported
  ite->change({1280, 720, 0, 48});
  EXPECT_TRUE(hal_it6801_watch_step(5000));
  EXPECT_EQ(g_it6801_vinfo, (It6801VideoInfo{1280, 720, 0, 50}));
  EXPECT_FALSE(hal_it6801_watch_step(0));

  // The threads: the detection follows the watch's report into the pipeline.
  ASSERT_EQ(hal_input_detect_start(), 0);
  ite->change({720, 576, 0, 50});
  EXPECT_TRUE(wait_until([] { return g_device.video_info.height == 576; }, std::chrono::seconds(10)));
  hal_input_detect_stop();
  EXPECT_EQ(keys(), (It6801VideoInfo{720, 576, 0, 50}));
}

TEST_F(InputDetect, ProbeWithoutNodeAndRoles) {
  emu_dev_register("/dev/itehdmi", nullptr);
  EXPECT_EQ(hal_input_probe(), -1);
  EXPECT_TRUE(log.contains("open /dev/itehdmi faile ..."));
  g_device.dev_type = 9;
  EXPECT_EQ(hal_input_detect_start(), -1);
  EXPECT_TRUE(log.contains("dev faile ..."));
  EXPECT_EQ(hal_it6801_get_vinfo(nullptr), -1);
  EXPECT_TRUE(log.contains("paramm fail for voinfo ..."));
}

}  // namespace
