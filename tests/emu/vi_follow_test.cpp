// The emulated capture follows the world's input: a channel makes pictures only while its
// capture window and scan mode are those of the input the world presents, so a capture that
// was not set up again after an input change shows no picture, as on the unit. Checked for
// pairs of world input and channel attributes, for the formats the program's input detection
// records (set up through the program's own capture start), and for a world that changes
// under a running channel.
#include <gtest/gtest.h>

#include <string>

#include "common/device_state.h"
#include "hal/hi3520dv400/hi3520d_hal_input.h"
#include "hal/hi3520dv400/sample_comm_sys.h"
#include "hal/hi3520dv400/sample_comm_vi.h"
#include "tests/emu/mpp_emu_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Input {
  int width, height, fps, scan;  // height of the whole frame; scan 0 progressive, 1 interlaced
  bool present = true;
  const char* type = "hdmi";
};

std::string input_text(const Input& in) {
  return "[input]\npresent = " + std::to_string(in.present ? 1 : 0) + "\ntype = " + in.type +
         "\nwidth = " + std::to_string(in.width) + "\nheight = " + std::to_string(in.height) +
         "\nfps = " + std::to_string(in.fps) + "\nscan = " + std::to_string(in.scan) + "\n";
}

std::string describe(const MppEmuViChnState& s) {
  return std::string(mpp_emu_vi_fit_name(s.fit)) + ", passes " + std::to_string(s.passes) + ", frames " +
         std::to_string(s.frames);
}

class ViFollowTest : public MppEmuTest {
 public:
  void put_world(const Input& in) {
    emu_make_parents(emu_world_file());
    write_file(emu_world_file(), input_text(in));
    ASSERT_TRUE(emu_world_sync());
  }

  static MppEmuViChnState state() {
    MppEmuViChnState s{};
    EXPECT_TRUE(mpp_emu_vi_chn_state(0, &s));
    return s;
  }

  // Channel 0's state once its capture thread has looked at the world as it is now: a pass
  // that starts after the world was told sees it, so two passes more than now.
  static MppEmuViChnState settled() {
    EXPECT_TRUE(emu_world_sync());
    const uint64_t p0 = state().passes;
    EXPECT_TRUE(wait_until([&] { return state().passes >= p0 + 2; }, 20s)) << describe(state());
    return state();
  }

  // True when channel 0 makes more pictures from now on.
  static bool pictures_flow() {
    const uint64_t f0 = state().frames;
    return wait_until([&] { return state().frames >= f0 + 3; }, 20s);
  }

  // True when channel 0, settled on a world that does not fit it, makes no picture over two
  // further passes of its thread.
  static bool pictures_stopped() {
    MppEmuViChnState s = settled();
    if (s.fit == MppEmuViFit::delivering) return false;
    if (!wait_until([&] { return state().passes >= s.passes + 2; }, 20s)) return false;
    return state().frames == s.frames;
  }

  // The format as the program's detection records it into the capture's start.
  static void program_starts_capture(const It6801VideoInfo& v, bool devices_up) {
    HalVideoInfo info;
    hal_video_store(info, HalVideoFormat{v.height, v.width, v.fps, v.scan});
    const int32_t mode = v.scan == 1 ? CAPTURE_MODE_1080I : CAPTURE_MODE_1080P;
    ASSERT_EQ(0, sample_kv_vi_start(mode, VIDEO_NORM_480, &info, devices_up ? 1 : 0));
  }
};

TEST_F(ViFollowTest, PicturesOnlyWhileTheWindowAndScanAreTheInputs) {
  struct Chn {
    uint32_t cap_w, cap_h, dest_w, dest_h;
    int32_t scan_mode;  // the channel's: 1 progressive, 0 interlaced
    int fps;
    int32_t x = 0;
  };
  struct Case {
    const char* what;
    Input in;
    Chn chn;
    MppEmuViFit want;
  };
  const Case cases[] = {
      {"1080p60", {1920, 1080, 60, 0}, {1920, 1080, 1920, 1080, 1, 60}, MppEmuViFit::delivering},
      {"720p50", {1280, 720, 50, 0}, {1280, 720, 1280, 720, 1, 50}, MppEmuViFit::delivering},
      {"1080i60, both fields", {1920, 1080, 60, 1}, {1920, 1080, 1920, 1080, 0, 60}, MppEmuViFit::delivering},
      {"576p50 from SDI", {720, 576, 50, 0, true, "sdi"}, {720, 576, 720, 576, 1, 50}, MppEmuViFit::delivering},
      {"scaled down on the way out", {1920, 1080, 60, 0}, {1920, 1080, 960, 540, 1, 60}, MppEmuViFit::delivering},
      {"slower input than the channel's rate", {1920, 1080, 30, 0}, {1920, 1080, 1920, 1080, 1, 60},
       MppEmuViFit::delivering},
      {"faster input than the channel's rate", {1920, 1080, 60, 0}, {1920, 1080, 1920, 1080, 1, 24},
       MppEmuViFit::delivering},
      {"1080 window on a 720 input", {1280, 720, 60, 0}, {1920, 1080, 1920, 1080, 1, 60},
       MppEmuViFit::size_mismatch},
      {"720 window on a 1080 input", {1920, 1080, 60, 0}, {1280, 720, 1280, 720, 1, 60},
       MppEmuViFit::size_mismatch},
      {"one field's height of an interlaced input", {1920, 1080, 60, 1}, {1920, 540, 1920, 540, 0, 60},
       MppEmuViFit::size_mismatch},
      {"window taller than an interlaced input", {720, 480, 60, 1}, {720, 960, 720, 960, 0, 60},
       MppEmuViFit::size_mismatch},
      {"window cut from the input", {1920, 1080, 60, 0}, {1904, 1080, 1904, 1080, 1, 60, 16},
       MppEmuViFit::size_mismatch},
      {"progressive channel, interlaced input", {1920, 1080, 60, 1}, {1920, 1080, 1920, 1080, 1, 60},
       MppEmuViFit::scan_mismatch},
      {"interlaced channel, progressive input", {1920, 1080, 50, 0}, {1920, 1080, 1920, 1080, 0, 50},
       MppEmuViFit::scan_mismatch},
      {"no signal", {1920, 1080, 60, 0, false}, {1920, 1080, 1920, 1080, 1, 60}, MppEmuViFit::no_signal},
  };
  sys_up();
  ViDevAttr d = bt1120();
  ASSERT_EQ(0, HI_MPI_VI_SetDevAttr(0, &d));
  ASSERT_EQ(0, HI_MPI_VI_EnableDev(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_world(c.in);
    ViChnAttr a = vi_chn(c.chn.cap_w, c.chn.cap_h, c.chn.fps, c.chn.fps);
    a.cap_rect.x = c.chn.x;
    a.dest_size = {c.chn.dest_w, c.chn.dest_h};
    a.scan_mode = c.chn.scan_mode;
    ASSERT_EQ(0, HI_MPI_VI_SetChnAttr(0, &a));
    ASSERT_EQ(0, HI_MPI_VI_EnableChn(0));
    MppEmuViChnState s = settled();
    EXPECT_EQ(mpp_emu_vi_fit_name(c.want), std::string(mpp_emu_vi_fit_name(s.fit)));
    if (c.want == MppEmuViFit::delivering)
      EXPECT_TRUE(pictures_flow()) << describe(state());
    else
      EXPECT_TRUE(pictures_stopped()) << describe(state());
    ASSERT_EQ(0, HI_MPI_VI_DisableChn(0));
    EXPECT_EQ(MppEmuViFit::disabled, state().fit);
  }
}

// Every format the detection records and accepts, set up by the program's capture start,
// fits the input that the chip reports it from.
TEST_F(ViFollowTest, TheProgramsCaptureOfEachDetectedFormatDelivers) {
  struct Hdmi {
    uint32_t vic;
    Input in;
  };
  const Hdmi hdmi[] = {
      {16, {1920, 1080, 60, 0}}, {31, {1920, 1080, 50, 0}}, {34, {1920, 1080, 30, 0}},
      {33, {1920, 1080, 25, 0}}, {32, {1920, 1080, 24, 0}}, {4, {1280, 720, 60, 0}},
      {19, {1280, 720, 50, 0}},  {62, {1280, 720, 30, 0}},  {5, {1920, 1080, 60, 1}},
      {20, {1920, 1080, 50, 1}}, {2, {720, 480, 60, 0}},    {17, {720, 576, 50, 0}},
  };
  struct Sdi {
    int32_t format;
    uint8_t fps;
    Input in;
  };
  const Sdi sdi[] = {
      {8, 60, {1920, 1080, 60, 0, true, "sdi"}}, {9, 25, {1920, 1080, 25, 0, true, "sdi"}},
      {1, 60, {1920, 1080, 60, 1, true, "sdi"}}, {1, 50, {1920, 1080, 50, 1, true, "sdi"}},
      {2, 50, {1280, 720, 50, 0, true, "sdi"}},  {6, 50, {720, 576, 50, 0, true, "sdi"}},
      {4, 60, {720, 480, 60, 0, true, "sdi"}},
  };
  sys_up();
  bool devices_up = false;
  auto check = [&](const It6801VideoInfo& detected, const Input& in) {
    It6801VideoInfo v = detected;
    ASSERT_TRUE(hal_vinfo_limit(&v));
    put_world(in);
    program_starts_capture(v, devices_up);
    devices_up = true;
    MppEmuViChnState s = settled();
    EXPECT_EQ(MppEmuViFit::delivering, s.fit) << describe(s);
    EXPECT_TRUE(pictures_flow()) << describe(state());
  };
  for (const Hdmi& h : hdmi) {
    SCOPED_TRACE("VIC " + std::to_string(h.vic));
    g_it6801_vinfo = It6801VideoInfo{};
    hal_ms7200_vic_to_vinfo(h.vic);
    check(g_it6801_vinfo, h.in);
  }
  // 480i and 576i HDMI are refused at detection: nothing is recorded, so no capture is ever
  // set up for them.
  for (uint32_t vic : {6u, 7u, 10u, 11u, 21u, 22u, 25u, 26u}) {
    g_it6801_vinfo = It6801VideoInfo{};
    hal_ms7200_vic_to_vinfo(vic);
    EXPECT_EQ(g_it6801_vinfo.width, 0) << "VIC " << vic;
    EXPECT_EQ(g_it6801_vinfo.height, 0) << "VIC " << vic;
  }
  for (const Sdi& c : sdi) {
    SCOPED_TRACE("SDI format " + std::to_string(c.format) + " at " + std::to_string(c.fps));
    g_device.sdi_format = c.format;
    g_device.sdi_fps = c.fps;
    It6801VideoInfo v{};
    hal_sdi_get_vinfo(&v);
    check(v, c.in);
  }
  ASSERT_EQ(0, SAMPLE_COMM_VI_Stop(CAPTURE_MODE_1080P));
}

// The world changes under a running channel: its pictures stop at once, without a restart
// of the channel, and come again when the program sets the channel up for the new input.
// A change of the frame rate alone keeps them coming.
TEST_F(ViFollowTest, AChangedInputStopsPicturesUntilTheCaptureIsSetUpAgain) {
  struct Step {
    const char* what;
    Input in;
    It6801VideoInfo detected;  // what the program re-initialises with (width, height, scan, fps)
  };
  const Step steps[] = {
      {"to 720p60", {1280, 720, 60, 0}, {1280, 720, 0, 60}},
      {"to 1080i50", {1920, 1080, 50, 1}, {1920, 540, 1, 50}},
      {"to 576p50", {720, 576, 50, 0}, {720, 576, 0, 50}},
  };
  sys_up();
  put_world({1920, 1080, 60, 0});
  program_starts_capture({1920, 1080, 0, 60}, false);
  ASSERT_EQ(MppEmuViFit::delivering, settled().fit);
  ASSERT_TRUE(pictures_flow());

  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int enables = mpp_emu_call_count("HI_MPI_VI_EnableChn");
    put_world(s.in);
    EXPECT_NE(MppEmuViFit::delivering, settled().fit);
    EXPECT_TRUE(pictures_stopped()) << describe(state());
    EXPECT_EQ(enables, mpp_emu_call_count("HI_MPI_VI_EnableChn")) << "the channel was not restarted";
    // The input comes back: the same channel delivers again.
    put_world({1920, 1080, 60, 0});
    EXPECT_EQ(MppEmuViFit::delivering, settled().fit);
    EXPECT_TRUE(pictures_flow()) << describe(state());
    put_world(s.in);
    EXPECT_TRUE(pictures_stopped()) << describe(state());
    // The program's re-initialisation: the channel alone, devices skipped.
    program_starts_capture(s.detected, true);
    EXPECT_EQ(MppEmuViFit::delivering, settled().fit);
    EXPECT_TRUE(pictures_flow()) << describe(state());
    program_starts_capture({1920, 1080, 0, 60}, true);
    put_world({1920, 1080, 60, 0});
    ASSERT_EQ(MppEmuViFit::delivering, settled().fit);
  }

  // Only the rate changes: pictures go on, at the input's new rate.
  put_world({1920, 1080, 30, 0});
  EXPECT_EQ(MppEmuViFit::delivering, settled().fit);
  EXPECT_TRUE(pictures_flow());
  ASSERT_EQ(0, SAMPLE_COMM_VI_Stop(CAPTURE_MODE_1080P));
}

}  // namespace
