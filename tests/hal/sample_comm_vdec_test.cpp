// The video decode routines against the emulated platform: pool, channel and group
// attributes, channel start and stop, the standby-picture sender's results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "port/port.h"
#include "tests/emu/mpp_decode_fixture.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

struct PoolRow {
  int32_t payload;
  uint32_t w, h;
  int32_t chns;
  VbCommPool pool0, pool1;
};

TEST(SampleCommVdecFill, ModulePoolsByPayloadAndSize) {
  const PoolRow rows[] = {
      {MPP_PT_H264, 1920, 1080, 2, {3146496, 10, ""}, {0, 0, ""}},
      {MPP_PT_H264, 1920, 1080, 1, {3146496, 5, ""}, {0, 0, ""}},
      {MPP_PT_H264, 1280, 720, 1, {1391104, 5, ""}, {0, 0, ""}},
      {MPP_PT_JPEG, 1920, 1080, 1, {3133440, 5, ""}, {0, 0, ""}},
      {MPP_PT_H265, 1920, 1080, 1, {3146496, 5, ""}, {139776, 5, ""}},
      {MPP_PT_H265, 1280, 720, 2, {1483776, 10, ""}, {63744, 10, ""}},
  };
  for (const PoolRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.payload << " " << r.w << "x" << r.h << " x" << r.chns);
    VbConf conf;
    std::memset(&conf, 0xAB, sizeof conf);  // the filler starts from a cleared record
    const MppSize size{r.w, r.h};
    SAMPLE_COMM_VDEC_FillModVbConf(&conf, r.payload, &size, r.chns);
    EXPECT_EQ(conf.max_pool_cnt, 2u);
    EXPECT_EQ(conf.comm_pool[0].blk_size, r.pool0.blk_size);
    EXPECT_EQ(conf.comm_pool[0].blk_cnt, r.pool0.blk_cnt);
    EXPECT_EQ(conf.comm_pool[1].blk_size, r.pool1.blk_size);
    EXPECT_EQ(conf.comm_pool[1].blk_cnt, r.pool1.blk_cnt);
    for (int i = 2; i < MPP_VB_COMM_POOL_COUNT; ++i) EXPECT_EQ(conf.comm_pool[i].blk_size, 0u) << i;
    EXPECT_EQ(conf.comm_pool[0].mmz_name[0], '\0');
  }
}

TEST(SampleCommVdecFill, SystemPoolIsThreePicturesOfFourBytesAPixel) {
  VbConf conf;
  std::memset(&conf, 0xAB, sizeof conf);
  const MppSize size{1920, 1080};
  SAMPLE_COMM_VDEC_FillSysVbConf(&conf, &size);
  EXPECT_EQ(conf.max_pool_cnt, 1u);
  EXPECT_EQ(conf.comm_pool[0].blk_size, 8294400u);
  EXPECT_EQ(conf.comm_pool[0].blk_cnt, 3u);
  EXPECT_EQ(conf.comm_pool[1].blk_size, 0u);
}

struct ChnRow {
  int32_t payload;
  uint32_t codec[3];  // 0xEE: the word the caller left
};

TEST(SampleCommVdecFill, ChannelWordsByPayload) {
  constexpr uint32_t kLeft = 0xEE;
  const ChnRow rows[] = {
      {MPP_PT_H264, {2, 1, 0}},        {MPP_PT_MP4VIDEO, {2, 1, 0}}, {MPP_PT_JPEG, {1, 1, kLeft}},
      {MPP_PT_MJPEG, {1, 1, kLeft}},   {MPP_PT_H265, {2, 1, 1}},     {8, {kLeft, kLeft, kLeft}},
  };
  for (const ChnRow& r : rows) {
    SCOPED_TRACE(r.payload);
    LogCapture log;
    VdecChnAttr attr[2];
    for (auto& a : attr) a = VdecChnAttr{0, 0, 0, 0, 0, {kLeft, kLeft, kLeft}};
    const MppSize size{1280, 720};
    SAMPLE_COMM_VDEC_FillChnAttr(2, attr, r.payload, &size);
    for (const auto& a : attr) {
      EXPECT_EQ(a.payload_type, r.payload);
      EXPECT_EQ(a.buf_size, 1280u * 720 * 3);
      EXPECT_EQ(a.priority, 100u);
      EXPECT_EQ(a.pic_width, 1280u);
      EXPECT_EQ(a.pic_height, 720u);
      for (int w = 0; w < 3; ++w) EXPECT_EQ(a.codec[w], r.codec[w]) << "word " << 5 + w;
    }
    EXPECT_EQ(log.count("vdec w*h = 1280*720 "), 2u);
  }
}

TEST(SampleCommVdecFill, GroupAttributesAlignTheSizeTo16) {
  LogCapture log;
  VpssGrpAttr attr;
  std::memset(&attr, 0xAB, sizeof attr);
  const MppSize size{1918, 1080};
  SAMPLE_COMM_VDEC_FillVpssGrpAttr(1, &attr, &size);
  EXPECT_EQ(attr.max_width, 1920u);
  EXPECT_EQ(attr.max_height, 1088u);
  EXPECT_EQ(attr.pixel_format, MPP_PIXEL_YUV420SP);
  const int32_t options[] = {attr.ie_en, attr.dci_en, attr.nr_en, attr.hist_en, attr.es_en, attr.die_mode};
  const int32_t want[] = {0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(options[i], want[i]) << i;
  EXPECT_TRUE(log.contains("vpss grp w*h 1920*1088"));
}

class SampleCommVdec : public MppDecodeTest {
 protected:
  void SetUp() override {
    MppDecodeTest::SetUp();
    SAMPLE_COMM_VDEC_CutPauses(true);  // the sender's pause after a send is not what is tested
  }
  void TearDown() override {
    SAMPLE_COMM_VDEC_CutPauses(false);
    MppDecodeTest::TearDown();
  }
  LogCapture log;
};

TEST_F(SampleCommVdec, StartMakesReceivingChannelsAndStopsAtTheFirstRefusal) {
  decode_sys_up();
  VdecChnAttr attr[2];
  const MppSize size{1920, 1080};
  SAMPLE_COMM_VDEC_FillChnAttr(1, &attr[0], MPP_PT_H264, &size);
  SAMPLE_COMM_VDEC_FillChnAttr(1, &attr[1], MPP_PT_JPEG, &size);
  const uint32_t refusal = code(MPP_MOD_VDEC, MPP_REASON_BUSY);
  mpp_emu_fail_call("HI_MPI_VDEC_StartRecvStream", 2, refusal);
  EXPECT_EQ(res(SAMPLE_COMM_VDEC_Start(2, attr)), refusal);
  EXPECT_TRUE(log.contains("HI_MPI_VDEC_StartRecvStream chn 1 failed at SAMPLE_COMM_VDEC_Start"));
  EXPECT_EQ(query(0).receiving, 1);
  EXPECT_EQ(query(1).receiving, 0);  // made, and left as it is
  EXPECT_EQ(query(1).payload_type, MPP_PT_JPEG);

  EXPECT_EQ(SAMPLE_COMM_VDEC_Stop(2), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VDEC), 0);
  EXPECT_EQ(res(SAMPLE_COMM_VDEC_Stop(1)), code(MPP_MOD_VDEC, MPP_REASON_MISSING));
  EXPECT_TRUE(log.contains("HI_MPI_VDEC_StopRecvStream chn 0 failed at SAMPLE_COMM_VDEC_Stop"));
}

TEST_F(SampleCommVdec, ModulePoolAndChannelsNeedEachOther) {
  sys_up();
  VbConf conf;
  const MppSize size{1920, 1080};
  SAMPLE_COMM_VDEC_FillModVbConf(&conf, MPP_PT_H264, &size, 1);
  VdecChnAttr attr;
  SAMPLE_COMM_VDEC_FillChnAttr(1, &attr, MPP_PT_H264, &size);
  // Without the decoder's pool no channel is made.
  EXPECT_NE(SAMPLE_COMM_VDEC_Start(1, &attr), 0);
  EXPECT_EQ(SAMPLE_COMM_VDEC_InitModCommVb(&conf), 0);
  EXPECT_EQ(SAMPLE_COMM_VDEC_Start(1, &attr), 0);

  const uint32_t refusal = code(MPP_MOD_VB, MPP_REASON_BUSY);
  mpp_emu_fail_call("HI_MPI_VB_InitModCommPool", 1, refusal);
  EXPECT_EQ(res(SAMPLE_COMM_VDEC_InitModCommVb(&conf)), refusal);
  EXPECT_TRUE(log.contains("HI_MPI_VB_InitModCommPool failed at SAMPLE_COMM_VDEC_InitModCommVb"));
}

TEST_F(SampleCommVdec, BindingsGoFromTheChannelToChannel0OfTheGroup) {
  decode_sys_up();
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  vpss_up(1, 1);
  EXPECT_EQ(SAMPLE_COMM_VDEC_BindVpss(1, 1), 0);
  const MppChn grp{MPP_MOD_VPSS, 1, 0};
  MppChn src{};
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&grp, &src), 0);
  EXPECT_EQ(src.mod_id, MPP_MOD_VDEC);
  EXPECT_EQ(src.chn_id, 1);
  EXPECT_EQ(SAMPLE_COMM_VDEC_UnBindVpss(1, 1), 0);
  EXPECT_NE(SAMPLE_COMM_VDEC_UnBindVpss(1, 1), 0);
  EXPECT_TRUE(log.contains("HI_MPI_SYS_UnBind failed at SAMPLE_COMM_VDEC_UnBindVpss"));
}

TEST_F(SampleCommVdec, StoppingSendThreadsThatNeverRanStopsReceivingAndJoinsNothing) {
  decode_sys_up();
  vdec_up(0, MPP_PT_H264, 1920, 1080);
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  VdecThreadParam params[2];
  params[1].payload_type = MPP_PT_JPEG;
  pthread_t threads[2 * SAMPLE_VDEC_MAX_CHN] = {};
  SAMPLE_COMM_VDEC_StopSendThreads(2, params, threads);
  SAMPLE_COMM_VDEC_StopLumaThreads(2, params, threads);
  EXPECT_EQ(query(0).receiving, 0);
  EXPECT_EQ(query(1).receiving, 0);
  for (const auto& p : params) EXPECT_EQ(p.control.load(), VDEC_CTRL_STOP);
}

struct BlackRow {
  const char* name;
  int kind;  // 0 the factory's picture, 1 no file, 2 empty, 3 no picture, 4 refused by the decoder
  int32_t result;
  const char* line;
};

TEST_F(SampleCommVdec, StandbyPictureResults) {
  const BlackRow rows[] = {
      {"the factory's black picture", 0, 0, nullptr},
      {"no file", 1, -1, "SAMPLE_TEST:can't open file  in send stream thread"},
      {"an empty file", 2, -2, "read picture data faile ..."},
      {"a file that is no picture", 3, -1, "sendstream for pitcture faile ..."},
      {"a decoder that refuses", 4, -1, "sendstream for pitcture faile ..."},
  };
  decode_sys_up();
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  const std::string path = port_path(SAMPLE_VDEC_BLACK_PICTURE);
  const std::string black = read_file(path);
  ASSERT_GT(black.size(), 100u);
  for (const BlackRow& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture seen;
    write_file(path, black);
    if (r.kind == 1) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    if (r.kind == 2) write_file(path, "");
    if (r.kind == 3) write_file(path, std::string(4096, 'x'));
    if (r.kind == 4) mpp_emu_fail_call("HI_MPI_VDEC_SendStream", 1, code(MPP_MOD_VDEC, MPP_REASON_FULL));
    const uint32_t taken = query(1).recv_stream_frames;
    EXPECT_EQ(SAMPLE_COMM_VDEC_SendBlackPicture(), r.result);
    if (r.line) {
      EXPECT_TRUE(seen.contains(r.line));
    }
    if (r.result == 0) {
      EXPECT_EQ(query(1).dec_pics, 1u);
      EXPECT_EQ(query(1).recv_stream_frames, taken + 1);
    }
    // The file is closed again on every path: it can be replaced and removed.
    EXPECT_EQ(unlink(path.c_str()) == 0, r.kind != 1);
  }
}

// The video feeder's move from the stream to the standby picture sends the picture and
// goes back to its frames at once: it does not wait out the sender's pause of a second (a
// stream back within that second would overflow the FIFO and lose frames up to the next
// key frame, and the empty FIFO would bring the standby picture back again).
TEST_F(SampleCommVdec, TheFeedersMoveToTheStandbyPictureDoesNotWaitOutTheSendersPause) {
  decode_sys_up();
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  SAMPLE_COMM_VDEC_CutPauses(false);  // the pause is what is looked at here
  rx_display_reset(RX_SCREEN_STREAM);
  auto move = std::async(std::launch::async, [] { return rx_display_event(RX_DISPLAY_NO_VIDEO, 3); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query(1).dec_pics == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls for the picture
  ASSERT_EQ(query(1).dec_pics, 1u) << "the standby picture never reached its decoder";
  // A paced send would return a second after the picture was taken; this one returns at once.
  EXPECT_EQ(move.wait_for(std::chrono::milliseconds(900)), std::future_status::ready);
  EXPECT_EQ(move.get(), RX_SCREEN_STANDBY_CONNECTED);
  rx_display_reset();
}

TEST_F(SampleCommVdec, AFileLargerThanTheBufferGoesCutToIt) {
  decode_sys_up();
  // A stream buffer that holds exactly one buffer's worth: an uncut file would not fit it.
  VdecChnAttr a = vdec_attr(MPP_PT_JPEG, 1920, 1080);
  a.buf_size = SAMPLE_VDEC_BLACK_PICTURE_MAX;
  ASSERT_EQ(HI_MPI_VDEC_CreateChn(1, &a), 0);
  ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(1), 0);
  const std::string path = port_path(SAMPLE_VDEC_BLACK_PICTURE);
  std::string big = read_file(path);  // the black picture, then filler past the buffer
  big.resize(SAMPLE_VDEC_BLACK_PICTURE_MAX + 500000, '\0');
  write_file(path, big);
  EXPECT_EQ(SAMPLE_COMM_VDEC_SendBlackPicture(), 0);
  EXPECT_EQ(query(1).error_frames, 0u);
  EXPECT_EQ(query(1).dec_pics, 1u);
}

}  // namespace

namespace {

class SampleCommVdecVo : public SampleCommVdec {
 protected:
  static VoLayerAttr layer_attr(uint32_t w, uint32_t h) {
    return VoLayerAttr{{0, 0, w, h}, {w, h}, 30, MPP_PIXEL_YUV420SP, 0, 0};
  }
  // Two side-by-side windows of a 640 x 360 layer.
  static void windows(VoChnAttr* chn) {
    chn[0] = VoChnAttr{0, {0, 0, 320, 360}, 0};
    chn[1] = VoChnAttr{0, {320, 0, 320, 360}, 0};
  }
  static int32_t window_rate(int32_t layer, int32_t c) {
    int32_t fps = -1;
    int32_t r = mpp_vo_get_chn_frame_rate(layer, c, &fps);
    return r == 0 ? fps : -1;
  }
};

TEST_F(SampleCommVdecVo, StartVoLayerPutsLayer2AndItsWindowsOnTheDevice) {
  vo_up(1920, 1080);
  const VoLayerAttr la = layer_attr(640, 360);
  VoChnAttr chn[2];
  windows(chn);
  ASSERT_EQ(SAMPLE_COMM_VDEC_StartVoLayer(0, &la, chn, 2), 0);
  VoLayerAttr got{};
  ASSERT_EQ(HI_MPI_VO_GetVideoLayerAttr(2, &got), 0);
  EXPECT_EQ(got.image_size.width, 640u);
  EXPECT_EQ(window_rate(2, 0), 30) << "window 0 enabled, at the layer's rate";
  EXPECT_EQ(window_rate(2, 1), 30);
  EXPECT_EQ(window_rate(2, 2), -1) << "only the windows asked for";
  // Enabled, the layer's mode can no longer change: a second start is refused at once.
  EXPECT_EQ(res(SAMPLE_COMM_VDEC_StartVoLayer(0, &la, chn, 2)), code(MPP_MOD_VO, MPP_REASON_WRONG_STATE));
  EXPECT_TRUE(log.contains("mpp_vo_set_layer_partition_mode failed at SAMPLE_COMM_VDEC_StartVoLayer"));
}

TEST_F(SampleCommVdecVo, StartVoLayerStopsAtTheFirstRefusal) {
  struct Case {
    const char* what;
    int32_t dev;
    const char* fail_call;  // nullptr: none injected
    uint32_t code;
    const char* line;
  };
  const uint32_t busy = code(MPP_MOD_VO, MPP_REASON_BUSY);
  const Case cases[] = {
      // Layer 2 is on device 0 and is only moved after it is taken off it, which the
      // routine does for device 2 alone.
      {"device 1", 1, nullptr, code(MPP_MOD_VO, MPP_REASON_WRONG_STATE),
       "mpp_vo_bind_layer failed at SAMPLE_COMM_VDEC_StartVoLayer"},
      {"device 2, which this platform lacks", 2, nullptr, code(MPP_MOD_VO, MPP_REASON_BAD_DEV),
       "mpp_vo_bind_layer failed at SAMPLE_COMM_VDEC_StartVoLayer"},
      {"layer attributes", 0, "HI_MPI_VO_SetVideoLayerAttr", busy,
       "HI_MPI_VO_SetVideoLayerAttr failed at SAMPLE_COMM_VDEC_StartVoLayer"},
      {"layer enable", 0, "HI_MPI_VO_EnableVideoLayer", busy,
       "HI_MPI_VO_EnableVideoLayer failed at SAMPLE_COMM_VDEC_StartVoLayer"},
      {"second window", 0, "HI_MPI_VO_EnableChn", busy, "HI_MPI_VO_EnableChn chn 1 failed at SAMPLE_COMM_VDEC_StartVoLayer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mpp_emu_reset();
    LogCapture cap;
    vo_up(1920, 1080);
    const VoLayerAttr la = layer_attr(640, 360);
    VoChnAttr chn[2];
    windows(chn);
    if (c.fail_call) mpp_emu_fail_call(c.fail_call, std::string(c.fail_call) == "HI_MPI_VO_EnableChn" ? 2 : 1, c.code);
    EXPECT_EQ(res(SAMPLE_COMM_VDEC_StartVoLayer(c.dev, &la, chn, 2)), c.code);
    EXPECT_TRUE(cap.contains(c.line));
    EXPECT_EQ(window_rate(2, 1), -1) << "nothing after the refusal";
  }
}

// The console, fed from a stream: each command's effect on the platform, and its lines.
TEST_F(SampleCommVdecVo, TheConsolePausesStepsChangesRatesQueriesAndExits) {
  decode_sys_up();
  vdec_up(0, MPP_PT_H264, 1920, 1080);
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  vo_up(1920, 1080);  // layer 0 at 60
  const VoLayerAttr la = layer_attr(640, 360);
  VoChnAttr chn[2];
  windows(chn);
  ASSERT_EQ(SAMPLE_COMM_VDEC_StartVoLayer(0, &la, chn, 1), 0);  // layer 2 at 30

  auto run = [](const std::string& input) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(in, nullptr);
    SAMPLE_COMM_VDEC_CmdLoopOn(2, g_vdec_ctx.params, in);
    std::fclose(in);
  };

  run("s\np\n");  // a step before a pause does nothing; the end of the input ends the loop
  EXPECT_EQ(log.count("SAMPLE_TEST:press 'e' to exit; 'p' to pause/resume; 'q' to query!;'s' to step!;'a' to add!;'d' to sub!;"), 3u)
      << "a prompt before the first command and after each one";
  EXPECT_TRUE(log.contains("VO Pause."));
  EXPECT_FALSE(log.contains("mpp_vo_step_chn"));
  EXPECT_EQ(mpp_vo_step_chn(0, 0), 0) << "window 0 of layer 0 is paused";
  EXPECT_EQ(mpp_vo_step_chn(2, 0), 0) << "and of layer 2";

  // A console starts unpaused: here it pauses, steps twice, resumes (a step now does
  // nothing), and exits before the query.
  run("p\ns\ns\np\ns\ne\nq\n");
  EXPECT_EQ(mpp_emu_call_count("mpp_vo_step_chn"), 2 + 4);
  EXPECT_TRUE(log.contains("VO Resume."));
  EXPECT_EQ(res(mpp_vo_step_chn(0, 0)), code(MPP_MOD_VO, MPP_REASON_WRONG_STATE)) << "resumed";
  EXPECT_EQ(res(mpp_vo_step_chn(2, 0)), code(MPP_MOD_VO, MPP_REASON_WRONG_STATE));
  EXPECT_FALSE(log.contains("chn 0: type"));

  run("a\na\nd\n");
  EXPECT_EQ(window_rate(0, 0), 70);
  EXPECT_EQ(window_rate(2, 0), 40);
  EXPECT_TRUE(log.contains("mpp_vo_get_chn_frame_rate chn 1 failed at")) << "layer 1 has no window";
  run(std::string(12, 'a'));
  EXPECT_EQ(window_rate(0, 0), 120);
  EXPECT_EQ(window_rate(2, 0), 120);
  run(std::string(14, 'd'));
  EXPECT_EQ(window_rate(0, 0), 10);
  EXPECT_EQ(window_rate(2, 0), 10);

  run("q");
  EXPECT_TRUE(log.contains("chn 0: type 96, receiving 1"));
  EXPECT_TRUE(log.contains("chn 1: type 26, receiving 1"));
}

// ---- the routines of the family that the receiver does not use ----

MppChn source_of(MppChn dest) {
  MppChn src{-1, -1, -1};
  if (HI_MPI_SYS_GetBindbyDest(&dest, &src) != 0) return {-1, -1, -1};
  return src;
}

// Whether a red failure line of the family names the call and the routine and ends with the
// code, whatever its source line.
bool red_line(const LogCapture& log, const std::string& call, const std::string& routine, uint32_t code) {
  char tail[48];
  std::snprintf(tail, sizeof tail, " with %#x!\033[0;39m\n", code);
  const std::string head = "\033[0;31m" + call + " failed at " + routine + ": LINE: ";
  for (const std::string& l : log.lines())
    if (l.rfind(head, 0) == 0 && l.size() > head.size() + std::strlen(tail) &&
        l.compare(l.size() - std::strlen(tail), std::string::npos, tail) == 0)
      return true;
  return false;
}

TEST_F(SampleCommVdecVo, EveryRoutineOfTheFamilyOnTheBoard) {
  PrintCapture prints;
  decode_sys_up();
  vdec_up(0, MPP_PT_H264, 1920, 1080);
  vpss_up(0, 4);
  vpss_up(1, 4);
  vo_up(1920, 1080);
  VoPubAttr pub{};
  VoLayerAttr layer{};
  VoChnAttr windows[4]{};
  const std::vector<RoutineRow> rows = {
      // The routine walks decoder channels 0 to 79; this platform has 64, and refuses the
      // zone of channel 64.
      {"SAMPLE_COMM_VDEC_MemConfig", [] { return SAMPLE_COMM_VDEC_MemConfig(); }, -1,
       [&] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_SYS_SetMemConf"), 65);
         EXPECT_EQ(mpp_emu_mem_zone_count(), 64);
         std::string zone;
         ASSERT_TRUE(mpp_emu_mem_zone({MPP_MOD_VDEC, 0, 62}, &zone));
         EXPECT_EQ(zone, "");
         ASSERT_TRUE(mpp_emu_mem_zone({MPP_MOD_VDEC, 0, 63}, &zone));
         EXPECT_EQ(zone, "ddr1");
         EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_VDEC_MemConfig", "HI_MPI_SYS_SetMemConf ERR !"));
       }},
      {"SAMPLE_COMM_VDEC_SetVpssCrop", [] { return SAMPLE_COMM_VDEC_SetVpssCrop(1); }, 0,
       [] {
         VpssCropInfo crop{};
         ASSERT_TRUE(mpp_emu_vpss_settings(1, nullptr, &crop));
         EXPECT_EQ(crop.enable, 1);
         EXPECT_EQ(crop.coordinate, 1);
         EXPECT_EQ(crop.rect.x, 160);
         EXPECT_EQ(crop.rect.y, 160);
         EXPECT_EQ(crop.rect.width, 480u);
         EXPECT_EQ(crop.rect.height, 240u);
       }},
      {"SAMPLE_COMM_VDEC_FillVoAttr",
       [&] {
         SAMPLE_COMM_VDEC_FillVoAttr(0, 1, &pub, &layer);
         return 0;
       },
       0,
       [&] {
         EXPECT_EQ(pub.bg_color, 255u);
         EXPECT_EQ(pub.intf_type, 4u);
         EXPECT_EQ(pub.intf_sync, MPP_VO_SYNC_720P50);
         EXPECT_EQ(layer.image_size.width, 1280u);
         EXPECT_EQ(layer.disp_frm_rt, 30u);
         VoPubAttr pal{};
         SAMPLE_COMM_VDEC_FillVoAttr(0, 3, &pal, &layer);
         EXPECT_EQ(pal.intf_sync, MPP_VO_SYNC_PAL);
         EXPECT_EQ(layer.disp_rect.height, 576u);
       }},
      {"SAMPLE_COMM_VDEC_FillVoDefaults",
       [&] {
         SAMPLE_COMM_VDEC_FillVoDefaults(0, &pub, &layer, 2, windows);
         return 0;
       },
       0,
       [&] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_GetPubAttr"), 1);  // read, and nothing set
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_SetPubAttr"), 1);  // vo_up's own
         EXPECT_EQ(pub.intf_sync, MPP_VO_SYNC_PAL);
         EXPECT_EQ(layer.disp_frm_rt, 25u);
         EXPECT_EQ(windows[3].rect.x, 360);
         EXPECT_EQ(windows[3].rect.y, 288);
         EXPECT_EQ(windows[3].rect.width, 360u);
         EXPECT_EQ(windows[3].deflicker, 1u);
       }},
      {"SAMPLE_COMM_VDEC_BindVo", [] { return SAMPLE_COMM_VDEC_BindVo(0, 0, 0); }, 0,
       [] {
         const MppChn src = source_of({MPP_MOD_VO, 0, 0});
         EXPECT_EQ(src.mod_id, MPP_MOD_VDEC);
         EXPECT_EQ(src.chn_id, 0);
       }},
      {"SAMPLE_COMM_VDEC_UnBindVo", [] { return SAMPLE_COMM_VDEC_UnBindVo(0, 0, 0); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"Sample_COMM_VPSS_StartCover", [] { return Sample_COMM_VPSS_StartCover(0); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_RGN), 1);  // region 1
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_RGN_AttachToChn"), 3);
         // On channels 0, 2 and 3, not on 1.
         const MppChn chn1{MPP_MOD_VPSS, 0, 1};
         EXPECT_EQ(res(mpp_rgn_detach_from_chn(1, &chn1)), code(MPP_MOD_RGN, MPP_REASON_MISSING));
       }},
      {"SAMPLE_COMM_Nop1", [] { return SAMPLE_COMM_Nop1(); }, 0, nullptr},
      {"SAMPLE_COMM_Nop2", [] { return SAMPLE_COMM_Nop2(); }, 0, nullptr},
      {"SAMPLE_COMM_Nop3", [] { return SAMPLE_COMM_Nop3(); }, 0, nullptr},
      {"SAMPLE_COMM_Nop4", [] { return SAMPLE_COMM_Nop4(); }, 0, nullptr},
      // The failure row: the board refuses the cover on the group's second channel.
      {"Sample_COMM_VPSS_StartCover",
       [] {
         mpp_emu_fail_call("HI_MPI_RGN_AttachToChn", 2, 0xA0038010u);
         return Sample_COMM_VPSS_StartCover(1);
       },
       static_cast<int32_t>(0xA0038010u),
       [&] {
         EXPECT_TRUE(red_line(log, "HI_MPI_RGN_AttachToChn", "Sample_COMM_VPSS_StartCover", 0xA0038010u));
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_RGN), 2);  // made, attached to channel 0 only
       }},
  };
  run_routine_rows(rows);
}

}  // namespace
