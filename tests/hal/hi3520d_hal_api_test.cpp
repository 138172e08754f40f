/*
 * Checks how an input format is turned into encoder settings and an output timing, then runs the
 * whole video path on the emulated board. The first two groups are tables over pure selections and
 * need no board. The output tests bring up the system themselves and start only the display side,
 * while the pipeline tests go through hal_venc_init, which starts capture, processing, encoder and
 * loop-out together. Results are read back from the platform, the log and the global vencParam.
 * The video FIFO must exist before the pipeline starts and outlive it.
 */
#include <gtest/gtest.h>

#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/hi3520d_hal_vo.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/sample_comm_vi.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "platform/queues/ringfifo.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

// ---- encoder start parameters ----

struct FillRow {
  const char* what;
  HalVideoFormat in;  // height, width, fps, scan
  int mbps;
  // What the fill must produce. The bitrate is in kbit/s, counted as 1024 for each Mbit/s.
  int32_t src, dst, bitrate, width, height;
};

// Progressive input above 45 fps is encoded at 45, so 60 and 50 both become 45 while 44 stays 44.
// Interlaced input arrives as fields: 540 lines become a height of 1080, and the field rate of 50
// or 60 is kept. The rate is mbps * 1024, so 40 gives 40960; 0 selects 8192, and a value outside 0
// to 40, such as 41 or -1, falls back to 4096.
const FillRow kFill[] = {
    {"1080i50 fields", {540, 1920, 50, 1}, 0, 50, 50, 8192, 1920, 1080},
    {"1080i60 fields", {540, 1920, 60, 1}, 8, 60, 60, 8192, 1920, 1080},
    {"1080p60 is encoded at 45", {1080, 1920, 60, 0}, 8, 60, 45, 8192, 1920, 1080},
    {"1080p45", {1080, 1920, 45, 0}, 8, 45, 45, 8192, 1920, 1080},
    {"1080p44 keeps its rate", {1080, 1920, 44, 0}, 8, 44, 44, 8192, 1920, 1080},
    {"720p50", {720, 1280, 50, 0}, 8, 50, 45, 8192, 1280, 720},
    {"576p25", {576, 720, 25, 0}, 8, 25, 25, 8192, 720, 576},
    {"40 Mbit/s", {1080, 1920, 30, 0}, 40, 30, 30, 40960, 1920, 1080},
    {"1 Mbit/s", {1080, 1920, 30, 0}, 1, 30, 30, 1024, 1920, 1080},
    {"41 Mbit/s is too much", {1080, 1920, 30, 0}, 41, 30, 30, 4096, 1920, 1080},
    {"-1 Mbit/s", {1080, 1920, 30, 0}, -1, 30, 30, 4096, 1920, 1080},
};

TEST(HalVencParam, FillFollowsTheInputAndClampsTheRate) {
  for (const auto& r : kFill) {
    HalVencParam p{};
    // These four get values that differ from their start values in vencParam, so a fill that wrote
    // them would show in the checks at the end of the loop.
    p.venc_chn = 3;
    p.vi_mode = 7;
    p.vpss_grp_cnt = 9;
    p.vpss_grp = 5;
    hal_venc_fill_param(&p, r.in, r.mbps);
    // These six are the same for each row: they don't depend on the input format or on the
    // requested rate.
    EXPECT_EQ(p.payload_type, 96) << r.what;
    EXPECT_EQ(p.video_norm, 0) << r.what;
    EXPECT_EQ(p.pic_size, 19) << r.what;
    EXPECT_EQ(p.rc_mode, 0) << r.what;
    EXPECT_EQ(p.profile, 1) << r.what;
    EXPECT_EQ(p.gop, 90) << r.what;
    EXPECT_EQ(p.src_frame_rate, r.src) << r.what;
    EXPECT_EQ(p.dst_frame_rate, r.dst) << r.what;
    EXPECT_EQ(p.u32BitRate, r.bitrate) << r.what;
    EXPECT_EQ(p.width, r.width) << r.what;
    EXPECT_EQ(p.height, r.height) << r.what;
    // Words the fill does not own.
    EXPECT_EQ(p.venc_chn, 3) << r.what;
    EXPECT_EQ(p.vi_mode, 7) << r.what;
    EXPECT_EQ(p.vpss_grp_cnt, 9) << r.what;
    EXPECT_EQ(p.vpss_grp, 5) << r.what;
  }
}

// ---- output timing selection ----

struct SyncRow {
  int w, h, fps, scan;
  int32_t sync;
  // The extra line printed for this timing, or null when the selection prints its common line
  // alone.
  const char* log;
};

// Rates are matched by range, not by exact value: 1920x540 interlaced gives 9 at 45 to 50 and 10
// at 55 and 60. A size can be known and still miss each range, as 1920x1080 progressive at 40
// does, and then ends in the fallback of 12; the interlaced fallback is 10.
const SyncRow kSync[] = {
    // Every format the output knows, with both ends of each frame-rate range.
    {720, 576, 25, 0, 0, nullptr},
    {720, 576, 25, 1, 0, nullptr},  // 576 lines at 25 fps is PAL whatever the scan
    {720, 576, 30, 0, 1, nullptr},
    {720, 576, 50, 1, 13, nullptr},
    {720, 480, 60, 0, 14, nullptr},
    {800, 600, 60, 0, 16, nullptr},
    {1280, 720, 45, 0, 7, nullptr},
    {1280, 720, 50, 0, 7, nullptr},
    {1280, 720, 55, 0, 8, nullptr},
    {1280, 720, 60, 0, 8, nullptr},
    {1280, 720, 27, 0, 7, nullptr},
    {1280, 720, 30, 0, 7, nullptr},
    {1280, 720, 22, 0, 7, nullptr},
    {1280, 720, 25, 1, 7, nullptr},
    {1920, 1080, 25, 1, 9, "VO_OUTPUT_1080I50"},
    {1920, 1080, 30, 1, 10, "VO_OUTPUT_1080I60"},
    {1920, 540, 45, 1, 9, "==============VO_OUTPUT_1080I50"},
    {1920, 540, 47, 1, 9, "==============VO_OUTPUT_1080I50"},
    {1920, 540, 50, 1, 9, "==============VO_OUTPUT_1080I50"},
    {1920, 540, 55, 1, 10, "VO_OUTPUT_1080I60"},
    {1920, 540, 60, 1, 10, "VO_OUTPUT_1080I60"},
    {1280, 720, 40, 1, 8, nullptr},  // interlaced 720 lines at a rate of no progressive range
    {720, 480, 30, 1, 14, nullptr},
    {720, 576, 40, 1, 13, nullptr},
    {1920, 1080, 21, 0, 4, nullptr},
    {1920, 1080, 24, 0, 4, nullptr},
    {1920, 1080, 25, 0, 5, nullptr},
    {1920, 1080, 27, 0, 6, nullptr},
    {1920, 1080, 30, 0, 6, nullptr},
    {1920, 1080, 45, 0, 11, nullptr},
    {1920, 1080, 50, 0, 11, nullptr},
    {1920, 1080, 55, 0, 12, "output 1080p60..."},
    {1920, 1080, 60, 0, 12, "output 1080p60..."},
    {1920, 1080, 26, 0, 5, nullptr},  // 1080p26 is shown at 1080p25
    {1024, 768, 60, 0, 17, nullptr},
    {1280, 1024, 60, 0, 18, nullptr},
    {1366, 768, 60, 0, 19, nullptr},
    {1440, 900, 60, 0, 20, nullptr},
    {1280, 800, 60, 0, 21, nullptr},
    {1600, 1200, 60, 0, 24, nullptr},
    {1680, 1050, 60, 0, 22, nullptr},
    {1920, 1200, 60, 0, 25, nullptr},
    {2560, 1440, 30, 0, 26, nullptr},
    {3840, 2160, 30, 0, 30, nullptr},
    {3840, 2160, 60, 0, 32, nullptr},
    // Nothing matches: the scan decides.
    {1024, 600, 60, 0, 12, nullptr},
    {1024, 600, 60, 1, 10, nullptr},
    {1920, 1080, 26, 1, 10, nullptr},
    {1920, 1080, 40, 0, 12, nullptr},
    {1920, 540, 50, 0, 12, nullptr},
    {1280, 720, 40, 0, 12, nullptr},
    {0, 0, 0, 0, 12, nullptr},
};

TEST(HalVoIntfSync, SelectionTable) {
  for (const auto& r : kSync) {
    // A new capture for each row, so that the line counts below belong to a single selection.
    LogCapture log;
    EXPECT_EQ(hal_vo_get_intf_sync(r.w, r.h, r.fps, r.scan), r.sync)
        << r.w << "x" << r.h << "@" << r.fps << " scan " << r.scan;
    EXPECT_TRUE(log.contains("get vomode ..."));
    if (r.log) {
      EXPECT_TRUE(log.contains(r.log)) << r.log;
      EXPECT_EQ(log.lines().size(), 2u);
    } else {
      EXPECT_EQ(log.lines().size(), 1u) << r.w << "x" << r.h << "@" << r.fps;
    }
  }
}

// The selection and the size lookup are separate tables that have to agree. A timing added to the
// first without a size in the second fails here, and the fallback timings are covered too.
TEST(HalVoIntfSync, EveryChosenTimingHasAnOutputSize) {
  for (const auto& r : kSync) {
    uint32_t w, h, f;
    EXPECT_EQ(SAMPLE_COMM_VO_GetWH(hal_vo_get_intf_sync(r.w, r.h, r.fps, r.scan), &w, &h, &f), 0);
  }
  uint32_t w, h, f;
  ASSERT_EQ(SAMPLE_COMM_VO_GetWH(hal_vo_get_intf_sync(2560, 1440, 30, 0), &w, &h, &f), 0);
  EXPECT_EQ(w, 2560u);
  EXPECT_EQ(h, 1440u);
  EXPECT_EQ(f, 30u);
}

// ---- video output set-up ----

class HalVo : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // These tests call the output set-up directly, without hal_venc_init, so the pools and the
    // system have to be brought up here.
    init_system();
  }
  static MppChn source_of_window() {
    MppChn dst{MPP_MOD_VO, 0, 0};
    // The fields start at -1, which matches no module, device or channel the tests expect, so a
    // lookup that fills nothing in can't pass for a binding.
    MppChn src{-1, -1, -1};
    HI_MPI_SYS_GetBindbyDest(&dst, &src);
    return src;
  }
  HalVideoInfo info;
};

// What a viewer of the transmitter's loop-out gets for an input format: the output timing
// and HDMI format the sink is driven with, the size of the picture the output composes, and
// the capture group's display channel (group 0, channel 1) in the window.
TEST_F(HalVo, TransmitterShowsTheCaptureGroupAtTheInputTiming) {
  struct Case {
    const char* what;
    HalVideoFormat in;  // height, width, fps, scan
    int32_t sync;
    uint32_t hdmi_fmt;
    int width, height;
    // Whole frames a second, not fields: 1080i50 is 25 here although its input format says 50.
    uint32_t frame_rate;
  };
  const Case cases[] = {
      {"1080i50 fields give 1080i50", {540, 1920, 50, 1}, VO_OUTPUT_1080I50, MPP_HDMI_FMT_1080I50, 1920, 1080,
       25},
      {"1080i60 fields give 1080i60", {540, 1920, 60, 1}, VO_OUTPUT_1080I60, MPP_HDMI_FMT_1080I60, 1920, 1080,
       30},
      {"1080p60", {1080, 1920, 60, 0}, MPP_VO_SYNC_1080P60, MPP_HDMI_FMT_1080P60, 1920, 1080, 60},
      {"1080p50", {1080, 1920, 50, 0}, MPP_VO_SYNC_1080P50, MPP_HDMI_FMT_1080P50, 1920, 1080, 50},
      {"720p60", {720, 1280, 60, 0}, MPP_VO_SYNC_720P60, MPP_HDMI_FMT_720P60, 1280, 720, 60},
      {"576 lines at 25 fps give PAL", {576, 720, 25, 0}, MPP_VO_SYNC_PAL, MPP_HDMI_FMT_PAL, 720, 576, 25},
      {"an unknown progressive format gives 1080p60", {600, 1024, 60, 0}, MPP_VO_SYNC_1080P60,
       MPP_HDMI_FMT_1080P60, 1920, 1080, 60},
  };
  // All rows share one board, so each must take its output down completely before the next one
  // sets up a different timing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hal_video_store(info, c.in);
    ASSERT_EQ(Hi3520dv400_VoInit(&info), 0);
    VoPubAttr pub{};
    ASSERT_EQ(HI_MPI_VO_GetPubAttr(0, &pub), 0);
    EXPECT_EQ(pub.intf_sync, c.sync);
    HdmiAttr hdmi{};
    ASSERT_EQ(HI_MPI_HDMI_GetAttr(0, &hdmi), 0);
    EXPECT_EQ(hdmi.enVideoFmt, c.hdmi_fmt);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    // The size is checked twice: here on the picture the output really composes, and below on the
    // layer's display rectangle.
    ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    VoLayerAttr layer{};
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerAttr(0, &layer), 0);
    EXPECT_EQ(layer.disp_rect.width, uint32_t(c.width));
    EXPECT_EQ(layer.disp_rect.height, uint32_t(c.height));
    EXPECT_EQ(layer.disp_frm_rt, c.frame_rate);
    MppChn src = source_of_window();
    EXPECT_EQ(src.mod_id, MPP_MOD_VPSS);
    EXPECT_EQ(src.dev_id, 0);
    EXPECT_EQ(src.chn_id, 1);

    // The transmitter's exit also removes the window's binding. The receiver's does not, as the
    // standby test below shows.
    EXPECT_EQ(hal_vo_exit(), 0);
    EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VO), 0) << mpp_emu_describe();
    EXPECT_EQ(mpp_emu_live_units(MPP_MOD_HDMI), 0);
    EXPECT_EQ(mpp_emu_binding_count(), 0);
  }
}

// A receiver's new output always starts on the standby picture, also right after a format
// follow asked for the stream (a window put on the stream that no stream follows shows the
// bare background): the stream's first frame moves it.
TEST_F(HalVo, TheReceiversOutputStartsOnTheStandbyPicture) {
  // The base SetUp chose the transmitter role, so the receiver role has to be set before the
  // output is initialised.
  g_device.dev_type = DEV_RX;
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  for (int32_t bind_stream : {1, 0}) {
    SCOPED_TRACE(bind_stream);
    g_device.vo_bind_stream = bind_stream;
    ASSERT_EQ(Hi3520dv400_VoInit(&info), 0);
    EXPECT_TRUE(log.contains("vo bind vpss for picture "));
    // Device 1, channel 0 is the picture group that supplies the standby screen; the stream comes
    // through device 0.
    EXPECT_EQ(source_of_window().dev_id, 1);
    EXPECT_EQ(source_of_window().chn_id, 0);
    EXPECT_EQ(rx_display_screen(), RX_SCREEN_STANDBY_CONNECTING);
    EXPECT_EQ(g_device.show_picture, 1);
    EXPECT_EQ(g_device.osd_connecting, 1);
    // The receiver's exit unbinds group 0 only: the picture group stays bound.
    ASSERT_EQ(hal_vo_exit(), 0);
    EXPECT_EQ(source_of_window().dev_id, 1);
    EXPECT_EQ(rx_display_screen(), RX_SCREEN_OFF);
  }
  // Back on the stream, and its output rebuilt: the standby picture again.
  ASSERT_EQ(Hi3520dv400_VoInit(&info), 0);
  // The first decoded frame is reported as an event, and that event moves the window from group 1
  // to group 0. The rebuild below must not remember this.
  rx_display_event(RX_DISPLAY_FRAME);
  EXPECT_EQ(source_of_window().dev_id, 0);
  ASSERT_EQ(hal_vo_exit(), 0);
  ASSERT_EQ(Hi3520dv400_VoInit(&info), 0);
  EXPECT_EQ(source_of_window().dev_id, 1);
  EXPECT_EQ(rx_display_screen(), RX_SCREEN_STANDBY_CONNECTING);
}

TEST_F(HalVo, ARoleOutsideTheFourIsRefused) {
  g_device.dev_type = 7;
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  EXPECT_EQ(Hi3520dv400_VoInit(&info), -1);
  EXPECT_TRUE(log.contains("the dev faile ..."));
  EXPECT_EQ(hal_vo_exit(), -1);
  EXPECT_TRUE(log.contains("dev faile .."));
  // The role is checked before the platform is touched, so a refused set-up leaves no output
  // device enabled.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_Enable"), 0);
}

TEST_F(HalVo, AFailedLayerStartFailsTheSetUp) {
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  mpp_emu_fail_call("HI_MPI_VO_EnableVideoLayer", 1, 0xA00F8009u);
  EXPECT_EQ(Hi3520dv400_VoInit(&info), -1);
  // The layer helper reports -1 and not the platform's own code, so the line shows 0xffffffff,
  // which is -1 as 32 bits, instead of 0xA00F8009.
  EXPECT_TRUE(log.contains("SAMPLE_COMM_VO_StartLayer fail for 0xffffffff!"));
  // Set-up stops at the failed layer: no channel is enabled on top of it.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_EnableChn"), 0);
}

// ---- the pipeline and its restarts ----

class HalPipeline : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // The FIFO comes first, because the stream thread started by hal_venc_init puts access units
    // into it.
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  }
  void TearDown() override {
    // Runs after each test, including those that never started the pipeline or have already taken
    // it down, so the exit has to accept both. The FIFO is freed last, once nothing can put into
    // it.
    hal_venc_exit();
    SAMPLE_COMM_VO_HdmiShutdown();
    MediaTest::TearDown();
    ringfifo_video_free();
  }
  // Waits for the next access unit that the encoder puts into the video FIFO.
  static bool next_frame(std::chrono::milliseconds timeout) {
    // A successful poll takes the unit out of the FIFO, so a second call waits for another one.
    // Units queued earlier also count, which is why tests that restart the encoder reset the FIFO
    // first.
    VideoFifoSlot s{};
    return wait_until([&] { return ringfifo_video_get(&s) > 0; }, timeout, std::chrono::milliseconds(5));
  }
  // The folder belongs to root in the base class. Derived members are destroyed before base
  // members, so the old working directory is restored while the folder still exists.
  ScopedCwd cwd{root.path()};
  HalVideoInfo info;
};

TEST_F(HalPipeline, AnEmptyFormatBecomes1080p60BeforeTheCaptureStarts) {
  // info is still empty here. The start writes the default format back into it, which is why the
  // load below reads 1080p60 from the same object.
  EXPECT_EQ(hal_venc_init(&info), 0);
  EXPECT_TRUE(log.contains("vi_info is NULL ..."));
  HalVideoFormat f = hal_video_load(info);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(f.fps, 60);
  EXPECT_EQ(f.scan, 0);
  // Both sizes are multiples of the block size: 3159552 * 32 / 1024 = 98736 KB and 3159552 * 16 /
  // 1024 = 49368 KB.
  EXPECT_TRUE(log.contains("calcpicvb blksize = 3159552, vbsize[0] = 98736 KB , vbsize[1] = 49368 KB"));
  // The first start runs at 8 Mbit/s, which is 8 * 1024 = 8192.
  EXPECT_TRUE(log.contains("[info] vencParam.u32BitRate: 8192"));
  EXPECT_TRUE(log.contains(" ---------- Hi3520dv400_VencInit start ok ---------- "));
  EXPECT_TRUE(hal_pipeline_up());
  EXPECT_EQ(vencParam.vi_mode, 6);
  EXPECT_TRUE(next_frame(std::chrono::seconds(20)));
  // Capture to group 0, group channel 0 to the encoder, group channel 1 to the window.
  EXPECT_EQ(mpp_emu_binding_count(), 3) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
}

// The start values name the path the first encoder start takes: encoder channel 0 fed by
// processing group 0, channel 0, after a capture in the progressive 1080p mode.
TEST_F(HalPipeline, TheStartValuesMakeTheFirstEncoderStart) {
  EXPECT_EQ(vencParam.venc_chn, 0);
  EXPECT_EQ(vencParam.vpss_grp, 0);
  EXPECT_EQ(vencParam.vi_mode, CAPTURE_MODE_1080P);
  EXPECT_EQ(vencParam.vpss_grp_cnt, 4);
  EXPECT_EQ(vencParam.u32BitRate, 0) << "nothing is filled before the first start";
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 0);

  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  EXPECT_TRUE(log.contains("[info] set vi p attr ..."));
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v)) << mpp_emu_describe();
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
  MppChn dst{MPP_MOD_VENC, 0, 0};
  MppChn src{-1, -1, -1};
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&dst, &src), 0);
  EXPECT_EQ(src.mod_id, MPP_MOD_VPSS);
  EXPECT_EQ(src.dev_id, 0);
  EXPECT_EQ(src.chn_id, 0);
  // The first frame comes within a second on an idle machine; a loaded one may take long.
  EXPECT_TRUE(next_frame(std::chrono::seconds(120)));
}

// The loop-out shows the captured picture: the output composes frames that carry the
// capture's time code and colour bars.
TEST_F(HalPipeline, TheLoopOutShowsTheCapturedPicture) {
  // Without noise the bars have flat colours, so single pixels can be compared with the expected
  // ones.
  mpp_emu_vi_set_noise(0);
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  // A snapshot taken before the first picture is shown would hold no captured content.
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown > 0; }, std::chrono::seconds(10)));
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  uint64_t time_us = 0;
  uint32_t frame_no = 0;
  // The second argument is the length of a row in bytes: three for each pixel, without padding.
  EXPECT_TRUE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &time_us, &frame_no));
  for (int bar = 0; bar < 8; ++bar) {
    SCOPED_TRACE(bar);
    // The middle of each bar, away from the edges where neighbouring colours may mix. At 1920 wide
    // a bar has 240 pixels, so x is 120 for bar 0, 360 for bar 1 and 1800 for bar 7.
    int x = w / 16 + bar * w / 8;
    uint8_t want[3];
    mpp_emu_vi_bar_rgb(x, w, want);
    // Three bytes for each pixel on the middle row: for bar 0 the offset is (540 * 1920 + 120) * 3
    // = 3110760.
    const uint8_t* got = &rgb[(size_t(h / 2) * w + x) * 3];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 24) << "component " << k;
  }
}

TEST_F(HalPipeline, AnInterlacedInputSelectsTheInterlacedCaptureMode) {
  hal_video_store(info, HalVideoFormat{540, 1920, 50, 1});
  ASSERT_EQ(hal_venc_init(&info), 0);
  // Interlaced input switches the capture mode to 11, where progressive input uses 6. The 540
  // field lines become 1080 encoded lines, and the rate stays at 50 because the limit of 45
  // applies to progressive input.
  EXPECT_EQ(vencParam.vi_mode, 11);
  EXPECT_EQ(vencParam.height, 1080);
  EXPECT_EQ(vencParam.dst_frame_rate, 50);
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v));
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.dst_frame_rate, 50);
}

TEST_F(HalPipeline, ARestartBringsTheEncoderBackWithTheNewRate) {
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  ASSERT_TRUE(next_frame(std::chrono::seconds(20)));
  EXPECT_EQ(hal_venc_restart(&info, 20), 0);
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v));
  EXPECT_EQ(v.bitrate_kbps, 20480);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
  EXPECT_NE(g_venc_stream_thread, pthread_t{0});
  // Drops what the first encoder left in the FIFO, so the frame waited for next must come from the
  // restarted one.
  ringfifo_video_reset();
  EXPECT_TRUE(next_frame(std::chrono::seconds(20)));
}

// The encoder's mode before the input changes, and the rate the restarted encoder must run at:
// quality mode keeps its fixed 8 Mbit/s, latency mode the rate the link asked for.
struct ReinitModeCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits
  // only.
  const char* name;
  int32_t low_latency;
  // The rate in Mbit/s, as the mode sets it in g_device. The expected encoder rate is this value
  // times 1024.
  int32_t venc_bitrate;
  uint32_t expect_kbps;
};

class HalPipelineReinit : public HalPipeline, public testing::WithParamInterface<ReinitModeCase> {};

INSTANTIATE_TEST_SUITE_P(Modes, HalPipelineReinit,
                         testing::Values(ReinitModeCase{"Quality", 0, 8, 8192},
                                         ReinitModeCase{"LatencyAtLevel4", 1, 4, 4096},
                                         ReinitModeCase{"LatencyAtLevel1", 1, 1, 1024}),
                         [](const testing::TestParamInfo<ReinitModeCase>& i) { return std::string(i.param.name); });

TEST_P(HalPipelineReinit, AReinitialisationFollowsTheNewFormat) {
  const ReinitModeCase& c = GetParam();
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  // The bitrate thread has brought the encoder to the mode's rate before the input changes.
  g_device.low_latency = c.low_latency;
  // hal_vi_reinit takes no rate, so the encoder it restarts has to find the mode's rate by itself.
  // The rows with 4 and 1 Mbit/s would fail if it went back to the 8 Mbit/s of the first start.
  g_device.venc_bitrate = c.venc_bitrate;
  ASSERT_EQ(hal_venc_restart(&info, c.venc_bitrate), 0);
  // The input changes to 720p50; the capture delivers again only once it is set up for it.
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), "[input]\npresent = 1\ntype = hdmi\nwidth = 1280\nheight = 720\nfps = 50\nscan = 0\n");
  // The emulated world only takes up the new file at a sync. Without it the input would still be
  // 1080p60 while the capture is set up for 720p50.
  ASSERT_TRUE(emu_world_sync());
  hal_video_store(info, HalVideoFormat{720, 1280, 50, 0});
  EXPECT_EQ(hal_vi_reinit(&info), 0);
  EXPECT_TRUE(log.contains("reinit vi success ..."));
  ViChnAttr a{};
  ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &a), 0);
  EXPECT_EQ(a.dest_size.width, 1280u);
  // The capture keeps the full input rate; the limit of 45 fps applies to the encoder's output
  // only.
  EXPECT_EQ(a.src_frame_rate, 50);
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v));
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_EQ(v.bitrate_kbps, c.expect_kbps);
  // The reinitialisation reads the requested rate but must not change it.
  EXPECT_EQ(g_device.venc_bitrate, c.venc_bitrate);
  VoLayerAttr layer{};
  ASSERT_EQ(HI_MPI_VO_GetVideoLayerAttr(0, &layer), 0);
  // The loop-out has to follow the input as well: its layer now takes 1280 pixel wide pictures at
  // 50 frames a second.
  EXPECT_EQ(layer.image_size.width, 1280u);
  EXPECT_EQ(layer.disp_frm_rt, 50u);
  EXPECT_EQ(vencParam.vi_mode, 6);
  EXPECT_EQ(mpp_emu_binding_count(), 3) << mpp_emu_describe();
  // Access units of the 1080p encoder may still be queued, and one of them would satisfy the wait
  // below.
  ringfifo_video_reset();
  EXPECT_TRUE(next_frame(std::chrono::seconds(20)));
}

TEST_F(HalPipeline, AFailedCaptureRestartLeavesTheEncoderRunning) {
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  hal_video_store(info, HalVideoFormat{2160, 3840, 30, 0});  // more than the capture port carries
  EXPECT_EQ(hal_vi_reinit(&info), -1);
  EXPECT_TRUE(log.contains("reinit vi failed!"));
  // A failed capture restart must not cost the encoder: exactly one channel still exists.
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
}

TEST_F(HalPipeline, RestartsBeforeTheStartAndAfterTheTeardownDoNothing) {
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  EXPECT_FALSE(hal_pipeline_up());
  // A skipped restart returns 0 and not an error, so a thread that calls too early or too late
  // sees no failure.
  EXPECT_EQ(hal_venc_restart(&info, 12), 0);
  EXPECT_EQ(hal_vi_reinit(&info), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_CreateChn"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_SetChnAttr"), 0);
  ASSERT_EQ(hal_venc_init(&info), 0);
  EXPECT_EQ(hal_venc_exit(), 0);
  EXPECT_FALSE(hal_pipeline_up());
  // Call counts keep growing over the test, so the number is noted here and must not have changed
  // after the two skipped calls.
  int created = mpp_emu_call_count("HI_MPI_VENC_CreateChn");
  EXPECT_EQ(hal_venc_restart(&info, 12), 0);
  EXPECT_EQ(hal_vi_reinit(&info), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_CreateChn"), created);
  // One line for each skipped call: two before the start and two after the teardown.
  EXPECT_EQ(log.count("skipped: the video pipeline is not up"), 4u);
  SAMPLE_COMM_VO_HdmiShutdown();
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0);
}

TEST_F(HalPipeline, EncoderStartFailuresAreToldApart) {
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  // Undoes an encoder start in reverse: first the stream thread that reads from the channel, then
  // the binding that feeds it, then the channel itself. It also has to work after a start that
  // failed before its thread existed.
  auto stop_encoder = [] {
    SAMPLE_COMM_VENC_JoinStreamThread();
    SAMPLE_COMM_VENC_UnBindVpss(0, 0, 0);
    SAMPLE_COMM_VENC_Stop(0);
  };
  stop_encoder();
  // A failed creation leaves nothing behind, so the next start follows without a stop. The two
  // later failures leave the channel in place and need one.
  mpp_emu_fail_call("HI_MPI_VENC_CreateChn", 1, 0xA008800Cu);
  EXPECT_EQ(hal_venc_start(&info, 8), -1);
  mpp_emu_fail_call("HI_MPI_SYS_Bind", 1, 0xA0028003u);
  EXPECT_EQ(hal_venc_start(&info, 8), -2);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);  // created, not bound
  stop_encoder();
  // Channel and binding are made by now; what fails is getting the descriptor for the stream,
  // which gives the third result, -3.
  mpp_emu_fail_call("HI_MPI_VENC_GetFd", 1, 0xA0088005u);
  EXPECT_EQ(hal_venc_start(&info, 8), -3);
  EXPECT_EQ(log.count("Start Venc failed!"), 3u);
  stop_encoder();
  // After the three failures and their clean-up a normal start works again, so no failure leaves
  // the channel blocked.
  EXPECT_EQ(hal_venc_start(&info, 8), 0);
  EXPECT_TRUE(next_frame(std::chrono::seconds(20)));
}

TEST_F(HalPipeline, IntraRefreshRefusesADivisorOfZero) {
  // The zero is refused before any platform call, which the count of 0 proves; the pipeline isn't
  // even up yet.
  EXPECT_EQ(hal_venc_set_intra_refresh(0, 1080), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_SetIntraRefresh"), 0);
  hal_video_store(info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(hal_venc_init(&info), 0);
  EXPECT_EQ(hal_venc_set_intra_refresh(2, 1080), 0);
  // Exactly one call: the start of the pipeline makes none of its own, and the refused request
  // added none.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_SetIntraRefresh"), 1);
  EXPECT_TRUE(log.contains("======set intra refresh ..."));
}

}  // namespace
