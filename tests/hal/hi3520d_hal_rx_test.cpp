// The receiver's media sequence against the emulated platform: the decode paths' sizes, the
// set-up and its unwinding, the stream path's reset, a stream shown on the output, the whole
// sequence from start to stop, and the Wi-Fi channel watch.
#include <gtest/gtest.h>


#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/run_flags.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/hi3520d_hal_audio.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "hal/hi3520dv400/hi3520d_hal_wifi_chn.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "common/wifi_channel.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtsp_feeders.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"
#include "tests/emu/mpp_decode_fixture.h"
#include "tests/hal/hal_media_fixture.h"
#include "tests/support/jpeg_read.h"

namespace {

struct SizeRow {
  HalVideoFormat format;  // height, width, fps, scan
  MppSize chn;
  uint32_t grp_side;
  bool fits;
};

// What a format asks of the stream path, and whether the path built at start holds it.
TEST(HalVdecSize, ChannelAndGroupOfAFormat) {
  const SizeRow rows[] = {
      {{1080, 1920, 60, 0}, {1920, 1080}, 1920, true},
      {{540, 1920, 50, 1}, {1920, 1080}, 1920, true},    // interlaced: two fields a frame
      {{720, 1280, 60, 0}, {1280, 720}, 1280, true},
      {{576, 720, 25, 1}, {720, 1152}, 1152, true},
      {{720, 1280, 0, 0}, {1920, 1080}, 1920, false},    // a 0: the start's 1920 x 1080
      {{0, 0, 0, 0}, {1920, 1080}, 1920, false},
      {{1080, 1920, 30, 1}, {1920, 2160}, 2160, false},  // 2160 lines
      {{1440, 2560, 30, 0}, {2560, 1440}, 2560, false},
      {{1200, 1920, 60, 0}, {1920, 1200}, 1920, false},  // a block above the pool's
      {{1920, 1080, 30, 0}, {1080, 1920}, 1920, false},  // portrait: its block too
      {{1050, 1680, 60, 0}, {1680, 1050}, 1680, true},
  };
  for (const SizeRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.format.width << "x" << r.format.height << "@" << r.format.fps << " scan "
                                    << r.format.scan);
    const MppSize chn = hal_vdec_chn_size(r.format);
    EXPECT_EQ(chn.width, r.chn.width);
    EXPECT_EQ(chn.height, r.chn.height);
    const MppSize grp = hal_vdec_grp_size(chn);
    EXPECT_EQ(grp.width, r.grp_side);
    EXPECT_EQ(grp.height, r.grp_side);
    // A format with a 0 is rebuilt at the start's size, which always fits; the check itself
    // only judges real sizes.
    if (r.format.fps != 0) {
      EXPECT_EQ(hal_vdec_size_fits(r.format), r.fits);
    }
  }
}

bool same(const MppChn& a, const MppChn& b) {
  return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

class HalRx : public MppDecodeTest {
 protected:
  void SetUp() override {
    MppDecodeTest::SetUp();
    g_device.dev_type = DEV_RX;
    hal_audio_set_speaker_start(speak_service_start);
  }
  void TearDown() override {
    hal_wifi_chn_stop();
    hal_osd_exit();
    SAMPLE_COMM_VDEC_CutPauses(false);
    // The intercom's speaker thread, which the sequence's audio start leaves running, ends
    // with the shutdown's clearing of its run flag.
    run_flag_clear(g_device.speaker_running);
    EXPECT_TRUE(wait_until([] { return !thread_runs("speak_service"); }, 20s));
    // A start that failed returns without its teardown: the intercom's capture and playback
    // threads it started still hold frames of the emulation.
    SAMPLE_COMM_AUDIO_StopAllThreads();
    // A test that set the decode paths up and ended without their teardown: they go with
    // it, so the next test starts with none.
    if (hal_vdec_path_up()) hal_vdec_exit();
    MppDecodeTest::TearDown();
  }

  // The unit that feeds the output's window, {-1, -1, -1} when none.
  static MppChn window_source() {
    const MppChn vo{MPP_MOD_VO, 0, 0};
    MppChn src{-1, -1, -1};
    if (HI_MPI_SYS_GetBindbyDest(&vo, &src) != 0) return {-1, -1, -1};
    return src;
  }

  // What the output shows, by kind of pixel.
  struct Look {
    size_t white = 0, black = 0, other = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // the box around the white pixels
  };
  static Look look() {
    Look l;
    Picture p = snapshot();
    for (int y = 0; y < p.h; ++y) {
      for (int x = 0; x < p.w; ++x) {
        const uint8_t* px = p.at(x, y);
        if (px[0] > 230 && px[1] > 230 && px[2] > 230) {
          ++l.white;
          l.x0 = std::min(l.x0, x), l.y0 = std::min(l.y0, y), l.x1 = std::max(l.x1, x), l.y1 = std::max(l.y1, y);
        } else if (px[0] < 25 && px[1] < 25 && px[2] < 25) {
          ++l.black;
        } else {
          ++l.other;
        }
      }
    }
    return l;
  }

  // n access units of a fresh 30-a-second encoder of this size; then the encoding side
  // goes, so the receiver's sequence starts on a fresh platform.
  std::vector<AccessUnit> encoded(uint32_t w, uint32_t h, uint32_t kbps, size_t n) {
    sys_up();
    encoder_up(w, h, 30, 30, kbps);
    std::vector<AccessUnit> aus = take_access_units(n);
    encoder_down();
    mpp_emu_reset();
    return aus;
  }

  LogCapture log;
};

TEST_F(HalRx, SetUpBuildsBothPathsFor1080AndShowsTheStandbyPicture) {
  HalVideoInfo info;
  hal_video_store(info, {720, 1280, 60, 0});
  g_device.show_picture = 0;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  EXPECT_EQ(g_device.vdec_ready.load(), 0);  // until the start hands the stream path over
  hal_vdec_open_stream();
  EXPECT_EQ(g_device.vdec_ready.load(), 1);
  EXPECT_EQ(g_device.show_picture.load(), 1);
  EXPECT_TRUE(hal_vdec_path_up());
  // Channels and groups for 1920 x 1080 whatever the format; the output for the format.
  EXPECT_EQ(log.count("vdec w*h = 1920*1080 "), 2u);
  EXPECT_TRUE(log.contains("vpss grp w*h 1920*1920"));
  EXPECT_TRUE(log.contains("calcpicvb vbsize[0] = 24300 KB"));
  EXPECT_EQ(query(0).payload_type, MPP_PT_H264);
  EXPECT_EQ(query(1).payload_type, MPP_PT_JPEG);
  for (int i = 0; i < 2; ++i) {
    const MppChn grp{MPP_MOD_VPSS, i, 0};
    MppChn src{};
    ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&grp, &src), 0) << i;
    EXPECT_TRUE(same(src, {MPP_MOD_VDEC, 0, i})) << i;
  }
  // The window shows group 1: the black standby picture, and nothing of the stream.
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
  EXPECT_EQ(query(1).dec_pics, 1u);
  ASSERT_TRUE(shown_reaches(1));
  Picture p = snapshot();
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
  Look l = look();
  EXPECT_EQ(l.white + l.other, 0u);
  EXPECT_EQ(mpp_emu_stats().shown_stream, 0u);

  hal_vdec_exit();
  EXPECT_EQ(g_device.vdec_ready.load(), 0);
  EXPECT_FALSE(hal_vdec_path_up());
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0);
}

TEST_F(HalRx, AFormatWithAZeroBecomes1080p60) {
  HalVideoInfo info;
  hal_video_store(info, {1080, 1920, 0, 0});
  ASSERT_EQ(hal_vdec_init(&info), 0);
  EXPECT_TRUE(log.contains("vi_info is NULL ..."));
  const HalVideoFormat f = hal_video_load(info);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  EXPECT_EQ(f.fps, 60);
  EXPECT_EQ(f.scan, 0);
  EXPECT_TRUE(log.contains("[info] init hdmi vi param: fps = 60, height = 1080, width = 1920, vscan = 0"));
}

struct FaultRow {
  const char* call;
  int nth;
  const char* line;
};

TEST_F(HalRx, AFailedSetUpStepUnwindsToNothing) {
  const FaultRow rows[] = {
      {"HI_MPI_VB_Init", 1, "init sys fail for"},
      {"HI_MPI_VB_InitModCommPool", 1, "init mod common vb fail for"},
      {"HI_MPI_VDEC_CreateChn", 2, "start VDEC fail for"},
      {"HI_MPI_VPSS_CreateGrp", 2, "start VPSS fail for"},
      {"HI_MPI_VO_EnableVideoLayer", 1, "Vo init error..."},
      {"HI_MPI_SYS_Bind", 3, "vdec bind vpss fail for"},  // the window's, channel 0's, then channel 1's
  };
  for (const FaultRow& r : rows) {
    SCOPED_TRACE(r.call);
    mpp_emu_reset();
    LogCapture seen;
    g_device.vdec_ready = 0;
    const uint32_t refusal = code(MPP_MOD_SYS, MPP_REASON_BUSY);
    mpp_emu_fail_call(r.call, r.nth, refusal);
    HalVideoInfo info;
    EXPECT_NE(hal_vdec_init(&info), 0);
    EXPECT_TRUE(seen.contains(r.line));
    EXPECT_EQ(g_device.vdec_ready.load(), 0);
    EXPECT_FALSE(hal_vdec_path_up());
    EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
    EXPECT_EQ(mpp_emu_binding_count(), 0);
    HalVideoInfo next;
    hal_video_store(next, {720, 1280, 60, 0});
    EXPECT_EQ(hal_vdec_reset(&next), -1);  // nothing to reset
  }
}

struct ResetRow {
  HalVideoFormat format;
  const char* chn_line;
  const char* grp_line;
};

TEST_F(HalRx, AResetRebuildsTheStreamPathForTheFormatAndKeepsThePicturePath) {
  const ResetRow rows[] = {
      {{720, 1280, 60, 0}, "vdec w*h = 1280*720 ", "vpss max w = 1280"},
      {{540, 1920, 50, 1}, "vdec w*h = 1920*1080 ", "vpss max w = 1920"},
      {{720, 1280, 0, 0}, "vdec w*h = 1920*1080 ", "vpss max w = 1920"},
      {{576, 720, 50, 1}, "vdec w*h = 720*1152 ", "vpss max w = 1152"},
      {{1080, 1920, 60, 0}, "vdec w*h = 1920*1080 ", "vpss max w = 1920"},
  };
  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  hal_vdec_open_stream();
  SAMPLE_COMM_VDEC_CutPauses(true);
  for (const ResetRow& r : rows) {
    SCOPED_TRACE(r.chn_line);
    for (int stream : {0, 1}) {
      LogCapture seen;
      g_device.vdec_ready = 0;  // as the receive loop leaves it
      g_device.vo_bind_stream = stream;
      hal_video_store(info, r.format);
      EXPECT_EQ(hal_vdec_reset(&info), 0);
      EXPECT_EQ(g_device.vdec_ready.load(), 1);
      EXPECT_TRUE(seen.contains(r.chn_line));
      EXPECT_TRUE(seen.contains(r.grp_line));
      EXPECT_EQ(seen.count("vdec w*h = "), 1u);  // channel 0 only
      // The window: the standby picture, also when the receive loop asked for the stream
      // (the stream's first frame moves it; a stream that never comes leaves no bare
      // background).
      const MppChn shown = window_source();
      EXPECT_TRUE(same(shown, {MPP_MOD_VPSS, 1, 0})) << shown.mod_id << " " << shown.dev_id;
      EXPECT_EQ(rx_display_screen(), RX_SCREEN_STANDBY_CONNECTING);
      // The stream path is bound as before; the picture path kept its channel, group and
      // binding, and still shows the standby picture.
      const MppChn grp0{MPP_MOD_VPSS, 0, 0}, grp1{MPP_MOD_VPSS, 1, 0};
      MppChn src{};
      ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&grp0, &src), 0);
      EXPECT_TRUE(same(src, {MPP_MOD_VDEC, 0, 0}));
      ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&grp1, &src), 0);
      EXPECT_TRUE(same(src, {MPP_MOD_VDEC, 0, 1}));
      EXPECT_EQ(query(0).receiving, 1);
      EXPECT_EQ(SAMPLE_COMM_VDEC_SendBlackPicture(), 0);
    }
  }
}

TEST_F(HalRx, AResetRefusesWhatThePathCannotHoldBeforeTearingDown) {
  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  const HalVideoFormat refused[] = {{1440, 2560, 30, 0}, {1080, 1920, 30, 1}, {1200, 1920, 60, 0}, {2160, 3840, 30, 0}};
  for (const HalVideoFormat& f : refused) {
    SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " scan " << f.scan);
    LogCapture seen;
    g_device.vdec_ready = 0;
    hal_video_store(info, f);
    const int destroyed = mpp_emu_call_count("HI_MPI_VDEC_DestroyChn");
    const int disabled = mpp_emu_call_count("HI_MPI_VO_Disable");
    EXPECT_EQ(hal_vdec_reset(&info), -1);
    EXPECT_TRUE(seen.contains("vdec reset refused"));
    EXPECT_EQ(g_device.vdec_ready.load(), 0);
    EXPECT_EQ(mpp_emu_call_count("HI_MPI_VDEC_DestroyChn"), destroyed);
    EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_Disable"), disabled);
    EXPECT_EQ(query(0).receiving, 1);
  }
}

TEST_F(HalRx, AResetBeforeTheSetUpOrAfterTheTeardownDoesNothing) {
  HalVideoInfo info;
  hal_video_store(info, {720, 1280, 60, 0});
  EXPECT_EQ(hal_vdec_reset(&info), -1);
  EXPECT_EQ(g_device.vdec_ready.load(), 0);
  EXPECT_EQ(mpp_emu_live_units(), 0);
  HalVideoInfo start;
  ASSERT_EQ(hal_vdec_init(&start), 0);
  hal_vdec_exit();
  EXPECT_EQ(hal_vdec_reset(&info), -1);
  EXPECT_EQ(g_device.vdec_ready.load(), 0);
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
}

TEST_F(HalRx, AFailedRebuildLeavesTheFeederNothingToSendTo) {
  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  hal_vdec_open_stream();
  g_device.vdec_ready = 0;
  mpp_emu_fail_call("HI_MPI_VDEC_CreateChn", 1, code(MPP_MOD_VDEC, MPP_REASON_NO_MEMORY));
  hal_video_store(info, {720, 1280, 60, 0});
  EXPECT_EQ(hal_vdec_reset(&info), -1);
  EXPECT_TRUE(log.contains("start VDEC fail for"));
  EXPECT_EQ(g_device.vdec_ready.load(), 0);
  // The next format change rebuilds it.
  EXPECT_EQ(hal_vdec_reset(&info), 0);
  EXPECT_EQ(g_device.vdec_ready.load(), 1);
}

// The reset's two halves, which the reset runs under its lock and which are also routines of
// their own: the stream path and the output go and come back for a format, the picture
// path stays.
TEST_F(HalRx, TheResetHalvesOnTheBoard) {
  PrintCapture prints;
  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  hal_vdec_open_stream();
  SAMPLE_COMM_VDEC_CutPauses(true);
  const MppChn grp0{MPP_MOD_VPSS, 0, 0}, grp1{MPP_MOD_VPSS, 1, 0};
  auto source = [](MppChn dest) {
    MppChn src{-1, -1, -1};
    if (HI_MPI_SYS_GetBindbyDest(&dest, &src) != 0) return MppChn{-1, -1, -1};
    return src;
  };
  auto stream_channel_exists = [] {
    VdecChnStat s{};
    return mpp_vdec_query(SAMPLE_VDEC_CHN_STREAM, &s) == 0;
  };
  const std::vector<RoutineRow> rows = {
      {"hal_vdec_exit_reset", [] { return hal_vdec_exit_reset(); }, 0,
       [&] {
         EXPECT_EQ(g_device.vdec_ready.load(), 0);
         EXPECT_FALSE(stream_channel_exists());
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VO), 0);  // device, layer and window gone
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_ClearChnBuffer"), 1);
         // The picture path stays: its channel, its group, their binding.
         EXPECT_EQ(query(SAMPLE_VDEC_CHN_PICTURE).payload_type, MPP_PT_JPEG);
         EXPECT_TRUE(same(source(grp1), {MPP_MOD_VDEC, 0, 1}));
       }},
      {"hal_vdec_init_reset",
       [&] {
         hal_video_store(info, {720, 1280, 60, 0});
         return hal_vdec_init_reset(&info);
       },
       0,
       [&] {
         EXPECT_TRUE(log.contains("vdec w*h = 1280*720 "));
         EXPECT_TRUE(log.contains("vpss max w = 1280"));
         EXPECT_EQ(query(SAMPLE_VDEC_CHN_STREAM).receiving, 1);
         EXPECT_TRUE(same(source(grp0), {MPP_MOD_VDEC, 0, 0}));  // the binding outlived both ends
         EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
         EXPECT_EQ(g_device.vdec_ready.load(), 0);  // the reset itself sets it
         ASSERT_TRUE(shown_reaches(1));
         EXPECT_EQ(snapshot().w, 1280);
       }},
      // The failure row: the board refuses the stream channel.
      {"hal_vdec_init_reset",
       [&] {
         EXPECT_EQ(hal_vdec_exit_reset(), 0);
         mpp_emu_fail_call("HI_MPI_VDEC_CreateChn", 1, code(MPP_MOD_VDEC, MPP_REASON_NO_MEMORY));
         return hal_vdec_init_reset(&info);
       },
       static_cast<int32_t>(code(MPP_MOD_VDEC, MPP_REASON_NO_MEMORY)),
       [&] {
         EXPECT_TRUE(printed_failure_line(prints.texts(), "hal_vdec_init_reset", "start VDEC fail for 0xa005800c!"));
         EXPECT_FALSE(stream_channel_exists());
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VO), 0);  // nothing after the refusal
       }},
  };
  run_routine_rows(rows);
}

// Sends each access unit to decoder channel 0 as the feeder does and waits until the output
// has shown one more stream picture; false when one was refused or not shown.
bool feed(const std::vector<MppDecodeTest::AccessUnit>& aus) {
  for (const auto& au : aus) {
    const uint64_t before = mpp_emu_stats().shown_stream;
    if (MppDecodeTest::send(SAMPLE_VDEC_CHN_STREAM, au.bytes) != 0) return false;
    if (!wait_until([&] { return mpp_emu_stats().shown_stream > before; }, 20s)) return false;
  }
  return true;
}

TEST_F(HalRx, AStreamIntoChannel0ShowsOnceTheWindowIsOnGroup0) {
  mpp_emu_vi_set_noise(0);
  const std::vector<AccessUnit> aus = encoded(1920, 1080, 4000, 6);
  ASSERT_EQ(aus.size(), 6u);

  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
  // What the feeder does on the first frame: the window goes over to group 0.
  SAMPLE_COMM_VO_UnBindVpss(0, 0, 1, 0);
  ASSERT_EQ(SAMPLE_COMM_VO_BindVpss(0, 0, 0, 0), 0);
  ASSERT_TRUE(feed(aus));
  // Every access unit's picture reached the output, in the order captured, and the output
  // shows the last one.
  const std::vector<uint32_t> numbers = mpp_emu_vo_frames_shown();
  ASSERT_EQ(numbers.size(), aus.size());
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
  MppEmuStats s = mpp_emu_stats();
  EXPECT_EQ(s.shown_stream, aus.size());
  EXPECT_EQ(s.last_frame_shown, static_cast<int64_t>(numbers.back()));
  EXPECT_GE(s.latency_us, 0);
  Picture p = snapshot();
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(mpp_emu_timecode_read_rgb(p.rgb.data(), p.w * 3, p.w, p.h, &t, &n));
  EXPECT_EQ(n, numbers.back());
}

TEST_F(HalRx, AResetTo720pTakes720pPicturesAndRefusesLargerOnes) {
  const std::vector<AccessUnit> big = encoded(1920, 1080, 4000, 1);
  const std::vector<AccessUnit> small = encoded(1280, 720, 2000, 3);
  ASSERT_EQ(big.size(), 1u);
  ASSERT_EQ(small.size(), 3u);

  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  hal_video_store(info, {720, 1280, 60, 0});
  g_device.vo_bind_stream = 1;  // as the receive loop asks after a format change
  ASSERT_EQ(hal_vdec_reset(&info), 0);
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
  rx_display_event(RX_DISPLAY_FRAME);  // as the feeder's first frame asks
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
  EXPECT_EQ(res(send(SAMPLE_VDEC_CHN_STREAM, big[0].bytes)), code(MPP_MOD_VDEC, MPP_REASON_BAD_ATTR));
  ASSERT_TRUE(feed(small));
  EXPECT_EQ(mpp_emu_stats().shown_stream, small.size());
  Picture p = snapshot();
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
}

// A format change while the stream is shown, before the feeder ever found its FIFO empty
// (it was still working through frames when the receive loop rebuilt the path): the rebuild
// shows the standby picture and says so, so the feeder's next key frame brings the window
// back to the stream, which then shows picture after picture of the new size.
TEST_F(HalRx, AResetWhileTheStreamIsShownGivesTheWindowBackToTheNextFrames) {
  const std::vector<AccessUnit> aus = encoded(1280, 720, 2000, 4);
  ASSERT_EQ(aus.size(), 4u);
  ASSERT_EQ(aus[0].bytes[4] & 0x1F, 7) << "the first unit starts with an SPS";

  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  hal_vdec_open_stream();
  // The 1080p stream on the window, as the feeder leaves it.
  rx_display_event(RX_DISPLAY_FRAME);
  ASSERT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
  g_device.stream_active = 1;
  g_video_started = 1;

  // The receive loop's follow: no stream bound at the set-up, as the follow asks for it only
  // after the rebuild.
  g_device.vdec_ready = 0;
  g_device.vo_bind_stream = 0;
  hal_video_store(info, {720, 1280, 60, 0});
  ASSERT_EQ(hal_vdec_reset(&info), 0);
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
  EXPECT_EQ(g_device.show_picture.load(), 1);
  g_device.vo_bind_stream = 1;

  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  std::vector<uint8_t> buffer(FEEDER_VIDEO_BUFFER_BYTES);
  VideoFeederState st;
  st.buffer = buffer.data();
  for (size_t i = 0; i < aus.size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t before = mpp_emu_stats().shown_stream;
    ASSERT_EQ(ringfifo_video_put(aus[i].bytes.data(), static_cast<int32_t>(aus[i].bytes.size()), RINGFIFO_FRAME_KEY, 0),
              1);
    EXPECT_EQ(rtspclient_video_step(&st, port_now_ms()), 0u);
    EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
    EXPECT_EQ(g_device.show_picture.load(), 0);
    EXPECT_TRUE(wait_until([&] { return mpp_emu_stats().shown_stream > before; }, 20s));
  }
  EXPECT_EQ(rx_display_screen(), RX_SCREEN_STREAM);
  const MppEmuStats s = mpp_emu_stats();
  EXPECT_GE(s.last_frame_shown, 0);
  EXPECT_GE(s.latency_us, 0);
  Picture p = snapshot();
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
  ringfifo_video_free();
}

TEST_F(HalRx, TheSequenceShowsTheStandbyTextUntilStoppedAndStartsAgain) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::future<int> rx = std::async(std::launch::async, hal_rx_main);
    // The standby picture with "Connecting to Transmitter" over it, near (1000, 900).
    ASSERT_TRUE(wait_until(
        [&] {
          if (g_device.rx_hal_running != 1 || mpp_emu_stats().shown == 0) return false;
          Look l = look();
          return l.white > 500;
        },
        30s));
    Look l = look();
    EXPECT_GE(l.x0, 1000);
    EXPECT_GE(l.y0, 900);
    EXPECT_LT(l.y1, 1080);
    EXPECT_EQ(l.other, 0u);
    EXPECT_GT(l.black, static_cast<size_t>(1920 * 1080 * 9 / 10));
    EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 1, 0}));
    EXPECT_TRUE(thread_runs("hal_osd_thread"));
    EXPECT_TRUE(thread_runs("hal_wifi_chn"));
    EXPECT_EQ(g_device.osd_connecting.load(), 1);
    EXPECT_EQ(g_device.vdec_ready.load(), 1);

    run_flag_clear(g_device.rx_hal_running);
    ASSERT_EQ(rx.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_FALSE(thread_runs("hal_osd_thread"));
    EXPECT_FALSE(thread_runs("hal_wifi_chn"));
    EXPECT_EQ(g_device.vdec_ready.load(), 0);
    EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
    EXPECT_EQ(mpp_emu_binding_count(), 0);
    // The platform as a new process finds it (codec registrations live as long as the process).
    mpp_emu_reset();
  }
}

// Snapshots of the running receiver's output, as the video-output snapshot routines take them
// (nothing in the program takes one): first the standby picture, then a stream fed to
// decoder channel 0 and stopped on its last picture. Each JPEG is the picture shown, at the
// output's size: the same time code as the output (none on the standby picture) and the
// same pixels, as far as JPEG keeps them.
TEST_F(HalRx, SnapshotsOfTheRunningOutputAreThePicturesItShows) {
  mpp_emu_vi_set_noise(0);
  const std::vector<AccessUnit> aus = encoded(1920, 1080, 4000, 4);  // before the sequence's platform
  ASSERT_EQ(aus.size(), 4u);
  PrintCapture prints;
  std::future<int> rx = std::async(std::launch::async, hal_rx_main);
  ASSERT_TRUE(wait_until([] { return g_device.rx_hal_running == 1 && look().white > 500; }, 30s));

  const MppSize screen{1920, 1080};
  ASSERT_EQ(SAMPLE_COMM_VO_SnapStart(0, &screen), 0);  // the receiver encodes nothing
  // One snapshot of what the output shows now; the picture decoded from its new file.
  auto snap = [&](JpegPicture* pic) {
    const std::vector<std::string> before = snap_files(root);
    if (SAMPLE_COMM_VO_SnapProcess(0) != 0) return false;
    for (const std::string& name : snap_files(root))
      if (std::find(before.begin(), before.end(), name) == before.end())
        return jpeg_decode_file(root.unit("/plor/" + name), pic);
    return false;
  };
  struct Stage {
    const char* what;
    std::function<void()> show;  // brings the output to the picture
    bool time_code;              // the picture carries one
  };
  const Stage stages[] = {
      {"the standby picture", [] {}, false},
      {"the stream's last picture",
       [&] {
         rx_display_event(RX_DISPLAY_FRAME);  // as the feeder's first frame asks
         ASSERT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
         ASSERT_TRUE(feed(aus));
       },
       true},
  };
  for (const Stage& st : stages) {
    SCOPED_TRACE(st.what);
    st.show();
    const Picture shown = snapshot();
    uint64_t shown_time = 0;
    uint32_t shown_frame = 0;
    EXPECT_EQ(mpp_emu_timecode_read_rgb(shown.rgb.data(), shown.w * 3, shown.w, shown.h, &shown_time, &shown_frame),
              st.time_code);
    JpegPicture pic;
    ASSERT_TRUE(snap(&pic));
    EXPECT_EQ(pic.w, shown.w);
    EXPECT_EQ(pic.h, shown.h);
    uint64_t time_us = 0;
    uint32_t frame_no = 0;
    ASSERT_EQ(pic.timecode(&time_us, &frame_no), st.time_code);
    if (st.time_code) {
      EXPECT_EQ(frame_no, shown_frame);
      EXPECT_EQ(frame_no, aus.back().frame_no);
      EXPECT_EQ(time_us, shown_time);
    }
    EXPECT_LT(jpeg_picture_difference(pic, shown.rgb, shown.w, shown.h), 3.0);
  }
  EXPECT_EQ(SAMPLE_COMM_VO_SnapStop(0), 0);
  EXPECT_EQ(mpp_emu_vo_screen_frames_lent(), 0);

  run_flag_clear(g_device.rx_hal_running);
  ASSERT_EQ(rx.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rx.get(), 0);
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
}

// A stream that is there at once: the feeder puts it on the window on its first frame, as
// soon as it may send. The rest of the start must not put the standby picture back over it.
TEST_F(HalRx, AStreamThatStartsWithTheSequenceStaysOnTheWindow) {
  std::thread feeder([] {
    if (!wait_until([] { return g_device.vdec_ready == 1; }, 30s, 1ms)) return;
    rx_display_event(RX_DISPLAY_FRAME);
  });
  std::future<int> rx = std::async(std::launch::async, hal_rx_main);
  feeder.join();
  ASSERT_TRUE(wait_until([] { return g_device.rx_hal_running == 1; }, 30s));
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
  EXPECT_EQ(g_device.show_picture.load(), 0);
  run_flag_clear(g_device.rx_hal_running);
  ASSERT_EQ(rx.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rx.get(), 0);
}

TEST_F(HalRx, AFailedStartEndsWithoutTeardownAndLeavesNoThread) {
  mpp_emu_fail_call("HI_MPI_VDEC_CreateChn", 1, code(MPP_MOD_VDEC, MPP_REASON_NO_MEMORY));
  EXPECT_EQ(hal_rx_main(), -1);
  EXPECT_TRUE(log.contains("[ERR] hal avdec init faile ret = "));
  EXPECT_FALSE(thread_runs("hal_osd_thread"));
  EXPECT_FALSE(thread_runs("hal_wifi_chn"));
  EXPECT_EQ(g_device.rx_hal_running.load(), 0);
}

TEST_F(HalRx, ThePictureOnlyVariantShowsTheStandbyPictureThroughItsThreadsAndStopsThem) {
  g_device.vo_bind_stream = 1;  // its one group is group 0
  HalVideoInfo info;
  hal_video_store(info, {1080, 1920, 60, 0});
  ASSERT_EQ(hal_vdec_jpg_init(&info), 0);
  // Each thread names itself once it runs.
  EXPECT_TRUE(wait_until([] { return thread_runs("hi_SendStream") && thread_runs("hi_GetChnLuma"); }, 20s));
  EXPECT_TRUE(same(window_source(), {MPP_MOD_VPSS, 0, 0}));
  // The send thread's picture reaches the output; the luma thread logs its black (luma 16).
  ASSERT_TRUE(shown_reaches(1));
  const std::string luma_file = port_path("LumaPixChn0.txt");
  EXPECT_TRUE(wait_until([&] { return read_file(luma_file).find("LumPixAverage=16!") != std::string::npos; }, 20s))
      << read_file(luma_file);
  hal_vdec_exit();
  EXPECT_FALSE(thread_runs("hi_SendStream"));
  EXPECT_FALSE(thread_runs("hi_GetChnLuma"));
  EXPECT_EQ(g_vdec_ctx.threads[0], pthread_t{});
  EXPECT_EQ(g_vdec_ctx.threads[SAMPLE_VDEC_MAX_CHN], pthread_t{});
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
}

// ---- channel watch ----

int g_restarts = 0;
int count_restart() { return ++g_restarts; }

struct WatchPass {
  int changed;  // the receive loop's announcement
  int index;    // the channel index it received
  bool restart;
};

TEST(HalWifiChnWatch, ASameChannelAnnouncementRestartsTheClientAnotherOnlyClears) {
  LogCapture log;
  // Indexes 1 and 2 are both channel 36, 3 is 149.
  const WatchPass passes[] = {
      {0, 1, false},  // the watch learns channel 36
      {1, 2, true},   // announced, but still 36
      {1, 3, false},  // announced and moved to 149
      {0, 3, false},
      {1, 3, true},   // announced, still 149
      {1, 1, false},  // back to 36
  };
  HalWifiChnWatch watch;
  g_restarts = 0;
  int restarts = 0;
  for (const WatchPass& p : passes) {
    SCOPED_TRACE(testing::Message() << "changed " << p.changed << " index " << p.index);
    hal_video_store(g_device.stream_video_info, {1080, 1920, 60, 0});
    g_device.wifi_chn_changed = p.changed;
    g_device.wifi_ch_index = static_cast<uint8_t>(p.index);
    const size_t said = log.count("change wifi chn but the same ...");
    hal_wifi_chn_step(&watch, count_restart);
    restarts += p.restart;
    EXPECT_EQ(g_restarts, restarts);
    EXPECT_EQ(log.count("change wifi chn but the same ..."), said + p.restart);
    const HalVideoFormat f = hal_video_load(g_device.stream_video_info);
    EXPECT_EQ(f.width, p.restart ? 0 : 1920);
    EXPECT_EQ(f.height, p.restart ? 0 : 1080);
    EXPECT_EQ(f.fps, p.restart ? 0 : 60);
    EXPECT_EQ(g_device.wifi_chn_changed.load(), 0);
    EXPECT_EQ(watch.seen_channel, wifi_index_to_channel(p.index));
  }
}

TEST(HalWifiChnWatch, TheThreadClearsAnAnnouncementAndStops) {
  g_device.wifi_ch_index = 1;
  ASSERT_EQ(hal_wifi_chn_start(), 0);
  EXPECT_EQ(hal_wifi_chn_start(), 0);  // one thread at most
  // A move to another channel: the flag goes, nothing restarts.
  g_device.wifi_ch_index = 3;
  g_device.wifi_chn_changed = 1;
  EXPECT_TRUE(wait_until([] { return g_device.wifi_chn_changed == 0; }, 10s));
  hal_wifi_chn_stop();
  EXPECT_FALSE(thread_runs("hal_wifi_chn"));
  hal_wifi_chn_stop();  // a second stop does nothing
}

}  // namespace
