/*
 * Checks the encoder routines at two levels. The plain tests call the attribute, suffix and
 * picture-group helpers directly, while the fixture's tests run channels, bindings and the stream
 * thread on the emulated platform. Requests mostly come from one builder, and outcomes are read
 * back as encoder state, live unit counts, printed lines and files. Refusals are injected by call
 * name, position and code just before the routine under test. The stream thread is followed
 * through globals it shares with the tests, so it has to be joined before the system goes down.
 * The closing table runs its rows in order on one board, and later rows use the channels, bindings
 * and buffers of earlier ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hal/hi3520dv400/sample_comm_sys.h"
#include "hal/hi3520dv400/sample_comm_venc.h"
#include "tests/hal/hal_media_fixture.h"
#include "tests/support/jpeg_read.h"

namespace {

// Fixes everything a case does not vary. The group length 90, the rates 60 and 45 and the bit rate
// 8192 are all different, so a value put in the wrong word shows up in the tables. Width and
// height are given apart from the size number.
HalVencParam param(int32_t payload, int32_t rc, int32_t size, int32_t w = 1920, int32_t h = 1080) {
  HalVencParam p{};
  p.venc_chn = 0;
  p.payload_type = payload;
  p.pic_size = size;
  p.rc_mode = rc;
  p.profile = 1;
  p.gop = 90;
  p.src_frame_rate = 60;
  p.dst_frame_rate = 45;
  p.u32BitRate = 8192;
  p.width = w;
  p.height = h;
  return p;
}

// One request with the answer expected for it. When result is not 0 the fields after it are not
// compared, so refused rows leave the arrays empty.
struct AttrRow {
  const char* what;
  HalVencParam in;
  int32_t result;
  int32_t rc_code;
  // The raw words of the rate control union; their meaning changes with rc_code. The constant rate
  // H.264 row has 60 and 45 in words 2 and 3, the fixed QP row has them in words 1 and 2. Words
  // the mode does not use must stay 0.
  std::array<uint32_t, 8> rc;
  std::array<uint32_t, 7> codec;
};

// H.264 and H.265 expect a buffer of two bytes a pixel.
constexpr uint32_t kBuf = 1920 * 1080 * 2;  // 4,147,200
const std::array<uint32_t, 7> kH264Codec = {1920, 1080, kBuf, 1, 1, 1920, 1080};
// Differs from the H.264 words in word 3 alone, which is 0 here although the request carries the
// same profile.
const std::array<uint32_t, 7> kH265Codec = {1920, 1080, kBuf, 0, 1, 1920, 1080};
// The JPEG layout, shared by stills and motion JPEG: three bytes a pixel, 6,220,800 in all, and
// the second width and height one word earlier than in the H.26x layout.
const std::array<uint32_t, 7> kJpegCodec = {1920, 1080, 1920 * 1080 * 3, 1, 1920, 1080, 0};

// The picture is the same in all rows, so the size number shows only in the bit rate, and that
// also depends on payload and mode: size 18 gives 8192 for H.264 at constant rate but 3072 for
// H.265. Motion JPEG does not simply echo the requested 60 and 45: constant rate expects 45 and
// 45, variable rate 60 and 5. A still JPEG accepts mode 2, which motion JPEG refuses, because it
// has no rate control. An unknown mode gives -1, an unknown payload a platform code.
const AttrRow kAttrs[] = {
    {"transmitter", param(96, 0, 19), 0, 1, {90, 1, 60, 45, 8192, 1, 0, 0}, kH264Codec},
    {"cbr size 0", param(96, 0, 0), 0, 1, {90, 1, 60, 45, 256, 1, 0, 0}, kH264Codec},
    {"cbr size 1", param(96, 0, 1), 0, 1, {90, 1, 60, 45, 512, 1, 0, 0}, kH264Codec},
    {"cbr size 8", param(96, 0, 8), 0, 1, {90, 1, 60, 45, 512, 1, 0, 0}, kH264Codec},
    {"cbr size 18", param(96, 0, 18), 0, 1, {90, 1, 60, 45, 8192, 1, 0, 0}, kH264Codec},
    {"vbr size 4", param(96, 1, 4), 0, 2, {90, 1, 60, 45, 2048, 40, 10, 10}, kH264Codec},
    {"vbr size 19", param(96, 1, 19), 0, 2, {90, 1, 60, 45, 20480, 40, 10, 10}, kH264Codec},
    {"vbr size 22", param(96, 1, 22), 0, 2, {90, 1, 60, 45, 8192, 40, 10, 10}, kH264Codec},
    {"vbr size 10", param(96, 1, 10), 0, 2, {90, 1, 60, 45, 4096, 40, 10, 10}, kH264Codec},
    {"avbr size 18", param(96, 2, 18), 0, 3, {90, 1, 60, 45, 3072, 0, 0, 0}, kH264Codec},
    {"avbr size 19", param(96, 2, 19), 0, 3, {90, 1, 60, 45, 20480, 0, 0, 0}, kH264Codec},
    {"fixqp", param(96, 3, 19), 0, 5, {90, 60, 45, 20, 23, 23, 0, 0}, kH264Codec},
    {"h265 cbr 19", param(265, 0, 19), 0, 10, {90, 1, 60, 45, 8192, 1, 0, 0}, kH265Codec},
    {"h265 cbr 18", param(265, 0, 18), 0, 10, {90, 1, 60, 45, 3072, 1, 0, 0}, kH265Codec},
    {"h265 cbr 12", param(265, 0, 12), 0, 10, {90, 1, 60, 45, 4096, 1, 0, 0}, kH265Codec},
    {"h265 vbr 19", param(265, 1, 19), 0, 11, {90, 1, 60, 45, 20480, 40, 10, 10}, kH265Codec},
    {"h265 avbr 22", param(265, 2, 22), 0, 12, {90, 1, 60, 45, 8192, 0, 0, 0}, kH265Codec},
    {"h265 fixqp", param(265, 3, 19), 0, 14, {90, 60, 45, 20, 23, 25, 0, 0}, kH265Codec},
    {"mjpeg cbr 4", param(1002, 0, 4), 0, 7, {1, 45, 45, 9216, 1, 0, 0, 0}, kJpegCodec},
    {"mjpeg cbr 19", param(1002, 0, 19), 0, 7, {1, 45, 45, 30720, 1, 0, 0, 0}, kJpegCodec},
    {"mjpeg vbr 19", param(1002, 1, 19), 0, 8, {1, 60, 5, 18432, 95, 50, 0, 0}, kJpegCodec},
    {"mjpeg fixqp", param(1002, 3, 19), 0, 9, {60, 45, 90, 0, 0, 0, 0, 0}, kJpegCodec},
    {"jpeg", param(26, 2, 19), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, kJpegCodec},
    {"h264 rc 4", param(96, 4, 19), -1, 0, {}, {}},
    {"h265 rc 5", param(265, 5, 19), -1, 0, {}, {}},
    {"payload 97", param(97, 0, 19), static_cast<int32_t>(0xA0088008u), 0, {}, {}},
};

TEST(SampleCommVencAttr, FillsCodecAndRateControlWordsForEveryPayloadAndMode) {
  for (const auto& r : kAttrs) {
    // Cleared for each row, so that words the filler does not touch compare as 0 and nothing
    // carries over from the row before.
    VencChnAttr a{};
    ASSERT_EQ(sample_venc_build_attr(r.in, &a), r.result) << r.what;
    // A refused request has no expected words; only its result counts.
    if (r.result != 0) continue;
    EXPECT_EQ(a.payload_type, r.in.payload_type) << r.what;
    EXPECT_EQ(a.rc_mode, r.rc_code) << r.what;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.rc.words[i], r.rc[i]) << r.what << " rc word " << i;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a.codec.words[i], r.codec[i]) << r.what << " codec word " << i;
    EXPECT_EQ(a.gop_mode, 0) << r.what;
    EXPECT_EQ(a.gop_param[0], 0u) << r.what;
    EXPECT_EQ(a.reserved17, 0u) << r.what;
  }
}

// Mode 2 is accepted for H.264 and H.265, so this refusal belongs to the payload and not to the
// mode number. The text is matched exactly as it is printed.
TEST(SampleCommVencAttr, MjpegWithAnotherModeSaysSo) {
  PrintCapture prints;
  VencChnAttr a{};
  EXPECT_EQ(sample_venc_build_attr(param(1002, 2, 19), &a), -1);
  EXPECT_TRUE(prints.contains("cann't support other mode in this version!"));
}

// The buffer is reused from row to row, which also checks the terminator: ".mp4" written over
// ".h264" without one would read ".mp44".
TEST(SampleCommVencPostfix, Suffixes) {
  char s[16];
  const std::pair<int32_t, const char*> rows[] = {
      {26, ".jpg"}, {96, ".h264"}, {230, ".mp4"}, {265, ".h265"}, {1002, ".mjp"}};
  for (const auto& [pt, text] : rows) {
    ASSERT_EQ(SAMPLE_COMM_VENC_GetFilePostfix(pt, s), 0);
    EXPECT_STREQ(s, text);
  }
  PrintCapture prints;
  EXPECT_EQ(SAMPLE_COMM_VENC_GetFilePostfix(97, s), -1);
  EXPECT_TRUE(prints.contains("payload type err!"));
}

// The last argument picks the norm: mode 2 gets 90 in word 1 for norm 1 and 75 for norm 0, three
// times the group lengths of 30 and 25 that the channel starts further down use. The array is not
// cleared between calls, so each call has to write its own values over the old ones.
TEST(SampleCommVencGop, Modes) {
  uint32_t g[4] = {};
  ASSERT_EQ(SAMPLE_COMM_VENC_GetGopAttr(2, g, 1), 0);
  EXPECT_EQ(g[1], 90u);
  ASSERT_EQ(SAMPLE_COMM_VENC_GetGopAttr(2, g, 0), 0);
  EXPECT_EQ(g[1], 75u);
  ASSERT_EQ(SAMPLE_COMM_VENC_GetGopAttr(1, g, 0), 0);
  EXPECT_EQ(g[0], 1u);
  EXPECT_EQ(g[3], 4u);
  PrintCapture prints;
  EXPECT_EQ(SAMPLE_COMM_VENC_GetGopAttr(3, g, 0), -1);
  EXPECT_TRUE(prints.contains("not support the gop mode !"));
}

class SampleCommVenc : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    init_system();
  }
  void TearDown() override {
    // Joined first, because the thread works on a channel of the system that the next line shuts
    // down. Tests may therefore leave the thread running; with no thread the join does nothing and
    // returns 0.
    SAMPLE_COMM_VENC_JoinStreamThread();
    SAMPLE_COMM_SYS_Shutdown();
    MediaTest::TearDown();
  }
};

// Follows the first row of the attribute table through to the encoder: the words must arrive as
// the size, profile, rates and bit rate meant. A stop then both ends receiving and destroys the
// channel, so no unit is left.
TEST_F(SampleCommVenc, TheTransmitterChannelIsAConstantRateMainProfileEncoder) {
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19)), 0);
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v));
  EXPECT_EQ(v.width, 1920);
  EXPECT_EQ(v.height, 1080);
  EXPECT_EQ(v.profile, 1);
  EXPECT_EQ(v.gop, 90);
  EXPECT_EQ(v.src_frame_rate, 60);
  EXPECT_EQ(v.dst_frame_rate, 45);
  EXPECT_EQ(v.bitrate_kbps, 8192);
  EXPECT_TRUE(v.receiving);
  EXPECT_EQ(SAMPLE_COMM_VENC_Stop(0), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 0);
}

TEST_F(SampleCommVenc, AnUnsupportedPayloadCreatesNothing) {
  // Platform codes have the top bit set and are negative as int32_t, hence the comparison as
  // unsigned. The payload is refused while the attributes are built, before the platform is called
  // and without a printed line.
  EXPECT_EQ(static_cast<uint32_t>(TQ_SAMPLE_COMM_VENC_Start(param(97, 0, 19))), 0xA0088008u);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_CreateChn"), 0);
  EXPECT_TRUE(prints.texts().empty());
}

TEST_F(SampleCommVenc, ARefusedCreationGivesThePlatformCode) {
  // The number counts calls from this point on, not from the start of the test: 1 refuses the next
  // creation.
  mpp_emu_fail_call("HI_MPI_VENC_CreateChn", 1, 0xA008800Cu);
  EXPECT_EQ(static_cast<uint32_t>(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19))), 0xA008800Cu);
  EXPECT_TRUE(prints.contains("HI_MPI_VENC_CreateChn [0] faild with 0xa008800c! ==="));
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 0);
}

// Unlike a refused creation, this returns plain -1 and the platform's code appears only in the
// printed line. The channel stays created, so the caller still has to stop it.
TEST_F(SampleCommVenc, ARefusedReceiveStartLeavesTheChannel) {
  mpp_emu_fail_call("HI_MPI_VENC_StartRecvPic", 1, 0xA0088009u);
  EXPECT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19)), -1);
  EXPECT_TRUE(prints.contains("HI_MPI_VENC_StartRecvPic faild with0xa0088009!"));
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
  // Stopping a channel that does not receive succeeds, then it is destroyed.
  EXPECT_EQ(SAMPLE_COMM_VENC_Stop(0), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 0);
}

// The stop gives up at its first failing call and does not go on to destroy the channel, so the
// channel can be stopped again. The injected refusal is used up by then and the second stop
// succeeds.
TEST_F(SampleCommVenc, AStopWhoseFirstCallFailsLeavesTheChannel) {
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19)), 0);
  mpp_emu_fail_call("HI_MPI_VENC_StopRecvPic", 1, 0xA0088009u);
  EXPECT_EQ(SAMPLE_COMM_VENC_Stop(0), -1);
  EXPECT_TRUE(prints.contains("HI_MPI_VENC_StopRecvPic vechn[0] failed with 0xa0088009!"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_DestroyChn"), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1);
  EXPECT_EQ(SAMPLE_COMM_VENC_Stop(0), 0);
}

TEST_F(SampleCommVenc, BindToTheProcessingChannelAndBack) {
  EXPECT_EQ(SAMPLE_COMM_VENC_BindVpss(0, 0, 0), 0);
  MppChn dst{MPP_MOD_VENC, 0, 0};
  MppChn src{};
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&dst, &src), 0);
  EXPECT_EQ(src.mod_id, MPP_MOD_VPSS);
  EXPECT_EQ(src.dev_id, 0);
  EXPECT_EQ(src.chn_id, 0);
  EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(0, 0, 0), 0);
  // The binding is already gone, so the platform refuses and the routine turns that into -1.
  EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(0, 0, 0), -1);
  // Only the leading digits of the code are matched; the reason in its lower digits is left open.
  EXPECT_TRUE(prints.contains("failed with 0xa002"));
}

// The caller learns of a set-up failure from the launch itself. Afterwards the handle is 0 and the
// run flag is down, the state in which a join has nothing to wait for and returns 0.
TEST_F(SampleCommVenc, AFailedThreadSetUpFailsTheLaunch) {
  ScopedCwd cwd(root.path());
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19, 320, 240)), 0);
  mpp_emu_fail_call("HI_MPI_VENC_GetFd", 1, 0xA0088005u);
  EXPECT_NE(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0);
  EXPECT_TRUE(prints.contains("HI_MPI_VENC_GetFd failed with 0xa0088005!"));
  EXPECT_EQ(g_venc_stream_thread, pthread_t{0});
  EXPECT_EQ(g_venc_stream_ctl.run, 0);
  EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0);
  // A channel that does not exist fails the set-up as well.
  SAMPLE_COMM_VENC_Stop(0);
  // The descriptor refusal was used up by the first launch. This one fails on reading the
  // channel's attributes, so the two launches cover two different set-up calls.
  EXPECT_NE(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0);
  EXPECT_TRUE(prints.contains("HI_MPI_VENC_GetChnAttr chn[0] failed with"));
}

TEST_F(SampleCommVenc, FilesThatCannotBeCreatedDoNotStopTheThread) {
  ScopedCwd cwd(root.path());
  // The folder takes the name of the middle file, so opening that one fails. Finding Tid0 and Tid2
  // afterwards shows that the launch goes on past the failure instead of ending at it.
  ASSERT_EQ(mkdir(root.unit("/plor/Tid1.h264").c_str(), 0755), 0);  // a folder is no file
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19, 320, 240)), 0);
  EXPECT_EQ(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0);
  EXPECT_TRUE(prints.contains("open file[Tid1.h264] failed!"));
  EXPECT_TRUE(file_exists(root.unit("/plor/Tid0.h264")));
  EXPECT_TRUE(file_exists(root.unit("/plor/Tid2.h264")));
  EXPECT_NE(g_venc_stream_thread, pthread_t{0});
  EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0);
}

// The thread survives a time-out in spite of the words "exit thread" in its line: the second half
// of the test relies on the same thread timing out again.
TEST_F(SampleCommVenc, SilenceMarksTheStreamStoppedAndClearsAnHdmiRequest) {
  ScopedCwd cwd(root.path());
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19, 320, 240)), 0);  // nothing feeds it
  // Both values are set before the launch, so that the first time-out already has a mark and a
  // request to clear.
  g_device.stream_active = 1;
  g_device.video_source_req = VIDEO_SOURCE_HDMI;
  ASSERT_EQ(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0);
  // The thread's wait is 2 s; the time-out is handled once its line is out and the stream
  // marked stopped (the mark comes last).
  EXPECT_TRUE(wait_until(
      [&] { return log.contains("get venc stream time out, exit thread") && g_device.stream_active == 0; },
      std::chrono::seconds(30)));
  EXPECT_EQ(g_device.stream_active, 0);
  EXPECT_EQ(g_device.video_source_req, 0);
  // Set before the mark is raised again. The wait below ends when the mark drops; in the opposite
  // order a time-out between the two writes could end it without having met the SDI request.
  g_device.video_source_req = VIDEO_SOURCE_SDI;  // only an HDMI request is cleared
  // The time-out line comes once a spell; the next time-out shows as the stream marked
  // stopped again.
  g_device.stream_active = 1;
  EXPECT_TRUE(wait_until([&] { return g_device.stream_active == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(g_device.video_source_req, VIDEO_SOURCE_SDI);
  EXPECT_FALSE(log.contains("TX: have video data ..."));
}

// A join has to wake the thread, not just lower its run flag. The proof is the missing time-out
// line, not a measured time. The channel is kept over the three rounds, so only the thread and its
// wake are made anew.
TEST_F(SampleCommVenc, AJoinEndsTheThreadsWaitAtOnce) {
  ScopedCwd cwd(root.path());
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19, 320, 240)), 0);  // nothing feeds it
  for (int round = 0; round < 3; ++round) {  // every launch gets a fresh wake
    ASSERT_EQ(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0) << round;
    // The thread waits 2 s for a silent channel; a join that sat the wait out would see it
    // end in a time-out first.
    EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0) << round;
    EXPECT_EQ(g_venc_stream_thread, pthread_t{0}) << round;
    EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0) << round;  // nothing to join any more
  }
  EXPECT_FALSE(log.contains("get venc stream time out, exit thread"));
}

// Complements the test above: the wake must also work once a wait has run out and the thread has
// begun another.
TEST_F(SampleCommVenc, AJoinAfterATimeOutEndsTheNextWait) {
  ScopedCwd cwd(root.path());
  ASSERT_EQ(TQ_SAMPLE_COMM_VENC_Start(param(96, 0, 19, 320, 240)), 0);
  ASSERT_EQ(SAMPLE_COMM_VENC_LaunchStreamThread(1, 60), 0);
  // One silence waited out: the thread is back in its wait when the join comes.
  ASSERT_TRUE(wait_until([&] { return log.contains("get venc stream time out, exit thread"); },
                         std::chrono::seconds(30)));
  EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0);
  EXPECT_EQ(log.count("get venc stream time out, exit thread"), 1u);
}

// ---- the routines of the family that the sequences do not use ----

MppChn source_of(MppChn dest) {
  // Module, device and channel numbers can all be 0, so -1 stands for no source. A failed query
  // returns a fresh record instead of whatever the call left in src.
  MppChn src{-1, -1, -1};
  if (HI_MPI_SYS_GetBindbyDest(&dest, &src) != 0) return {-1, -1, -1};
  return src;
}

// Each row holds a name, the call, its expected result, a check of the effects and, for the
// snapshot, a clean-up. The order matters: channel 0 is started, bound to the capture and then
// read by both threads; channel 2 lives from SnapStart to SnapStop; the plane reader fills the
// buffers that the interleaving row rewrites.
TEST_F(SampleCommVenc, EveryRoutineOfTheFamilyOnTheBoard) {
  ScopedCwd cwd(root.path());
  // Must run before the table: the encoded pictures that the binding, thread and snapshot rows
  // wait for come from this capture.
  start_capture();
  uint32_t smart_p[4] = {};
  ASSERT_EQ(SAMPLE_COMM_VENC_GetGopAttr(2, smart_p, 1), 0);
  const MppSize half{960, 540};
  // Planes of a 64 x 32 planar 4:2:0 picture in a file, read into buffers with strides.
  constexpr uint32_t kW = 64, kH = 32;
  std::string yuv;
  // 2048 bytes of Y, then 512 each of U and V. U starts at 0x20 and V at 0x80, so swapped planes
  // show, and as neither 199 nor 97 divides a row length, rows begin with different values and a
  // row read from the wrong place shows too.
  for (uint32_t i = 0; i < kW * kH; ++i) yuv += static_cast<char>(i % 199);
  for (uint32_t i = 0; i < kW * kH / 4; ++i) yuv += static_cast<char>(0x20 + i % 97);
  for (uint32_t i = 0; i < kW * kH / 4; ++i) yuv += static_cast<char>(0x80 + i % 97);
  const std::string yuv_path = root.path() + "/planes.yuv";
  write_file(yuv_path, yuv);
  // Sized exactly for strides of 64 and 32, with no spare bytes. The rows capture these by
  // reference, so they have to live until the table has run.
  std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  const std::vector<RoutineRow> rows = {
      {"SAMPLE_COMM_VENC_MemConfig", [] { return SAMPLE_COMM_VENC_MemConfig(); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_mem_zone_count(), 64);
         // Starts with a marker, so a lookup that succeeds without writing the zone would still
         // fail the comparison.
         std::string zone = "(none)";
         EXPECT_TRUE(mpp_emu_mem_zone({MPP_MOD_VENC, 0, 63}, &zone));
         EXPECT_EQ(zone, "");
         EXPECT_FALSE(mpp_emu_mem_zone({MPP_MOD_VENC, 0, 64}, &zone));
       }},
      {"SAMPLE_COMM_VENC_Start", [] { return SAMPLE_COMM_VENC_Start(0, MPP_PT_H264, 0, 1, HAL_RC_CBR, 1); }, 0,
       [] {
         MppEmuVencInfo i{};
         ASSERT_TRUE(mpp_emu_venc_info(0, &i));
         // Norm 0: 288 lines and 25 pictures a second, with a group of one second. The next row
         // passes norm 1 and gets 240 lines and a group of 30.
         EXPECT_EQ(i.width, 360);
         EXPECT_EQ(i.height, 288);
         EXPECT_EQ(i.gop, 25);
         EXPECT_EQ(i.src_frame_rate, 25);
         EXPECT_EQ(i.dst_frame_rate, 25);
         EXPECT_EQ(i.bitrate_kbps, 512);
         EXPECT_EQ(i.profile, 1);
         EXPECT_TRUE(i.receiving);
       }},
      {"SAMPLE_COMM_VENC_StartEx",
       [&] { return SAMPLE_COMM_VENC_StartEx(1, MPP_PT_H264, 1, 1, HAL_RC_VBR, 0, smart_p); }, 0,
       [] {
         VencChnAttr a{};
         ASSERT_EQ(HI_MPI_VENC_GetChnAttr(1, &a), 0);
         EXPECT_EQ(a.codec.h26x.pic_height, 240u);  // the second norm's size
         EXPECT_EQ(a.rc.vbr.gop, 30u);
         EXPECT_EQ(a.gop_mode, 2);
         // Word 1 of smart_p arrives here as the first parameter; the mode is kept apart in
         // gop_mode.
         EXPECT_EQ(a.gop_param[0], 90u);
         EXPECT_EQ(a.gop_param[1], 4u);
         EXPECT_EQ(a.gop_param[2], 2u);
       }},
      {"SAMPLE_COMM_VENC_BindVi", [] { return SAMPLE_COMM_VENC_BindVi(0, 0); }, 0,
       [] {
         const MppChn src = source_of({MPP_MOD_VENC, 0, 0});
         EXPECT_EQ(src.mod_id, MPP_MOD_VI);
         EXPECT_EQ(src.chn_id, 0);
         MppEmuVencInfo i{};
         // Encoding runs on its own after the binding, so the check has to wait. Two pictures show
         // a flow and not a single one let through.
         EXPECT_TRUE(wait_until([&] { return mpp_emu_venc_info(0, &i) && i.frames_encoded >= 2; },
                                std::chrono::seconds(30)));
       }},
      {"SAMPLE_COMM_VENC_StartStreamThread", [] { return SAMPLE_COMM_VENC_StartStreamThread(1); }, 0,
       [&] {
         EXPECT_TRUE(thread_runs("hi_Proc_Svc_t"));
         EXPECT_TRUE(wait_until([&] { return log.contains("TX: have video data ..."); }, std::chrono::seconds(30)));
         // Joined within the row, because the file thread of the next row is ended through the
         // same join.
         EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0);
         EXPECT_FALSE(thread_runs("hi_Proc_Svc_t"));
       }},
      {"SAMPLE_COMM_VENC_StartFileThread", [] { return SAMPLE_COMM_VENC_StartFileThread(1); }, 0,
       [&] {
         // The thread names itself once it runs.
         EXPECT_TRUE(wait_until([] { return thread_runs("hi_GetStream"); }, std::chrono::seconds(10)));
         const std::string file = root.unit("/plor/stream_chn0.h264");
         EXPECT_TRUE(wait_until([&] { return read_file(file).size() > 1000; }, std::chrono::seconds(30)));
         // The file is read for its content only after the join, when the thread no longer writes
         // to it.
         EXPECT_EQ(SAMPLE_COMM_VENC_JoinStreamThread(), 0);
         EXPECT_FALSE(thread_runs("hi_GetStream"));
         // The length is given because the literal begins with zero bytes; without it the string
         // would be empty and the comparison would check nothing. The four bytes are an H.264
         // start code.
         EXPECT_EQ(read_file(file).compare(0, 4, std::string("\0\0\0\1", 4)), 0);  // H.264 as encoded
       }},
      {"SAMPLE_COMM_VENC_BindVo", [] { return SAMPLE_COMM_VENC_BindVo(0, 0, 1); }, 0,
       [] {
         // The encoder channel is the last argument of the bind but the first of the unbind in the
         // next row. That unbind also frees channel 1 for the decoder binding that follows.
         const MppChn src = source_of({MPP_MOD_VENC, 0, 1});
         EXPECT_EQ(src.mod_id, MPP_MOD_VO);  // the output's write-back
         EXPECT_EQ(src.dev_id, 0);
       }},
      {"SAMPLE_COMM_VENC_UnBindVo", [] { return SAMPLE_COMM_VENC_UnBindVo(1, 0, 0); }, 0,
       [] { EXPECT_EQ(source_of({MPP_MOD_VENC, 0, 1}).mod_id, -1); }},
      {"SAMPLE_COMM_VDEC_BindVenc", [] { return SAMPLE_COMM_VDEC_BindVenc(5, 1); }, 0,
       [] {
         const MppChn src = source_of({MPP_MOD_VENC, 0, 1});
         EXPECT_EQ(src.mod_id, MPP_MOD_VDEC);
         EXPECT_EQ(src.chn_id, 5);
         // Undone inside the check, so no later row finds channel 1 still bound.
         EXPECT_EQ(SAMPLE_COMM_VDEC_UnBindVenc(5, 1), 0);
       }},
      {"SAMPLE_COMM_VENC_SnapStart", [&] { return SAMPLE_COMM_VENC_SnapStart(2, &half); }, 0,
       [] {
         MppEmuVencInfo i{};
         ASSERT_TRUE(mpp_emu_venc_info(2, &i));
         EXPECT_TRUE(i.jpeg);
         // Starting a snapshot channel only creates it; SnapProcess opens it, for one picture.
         EXPECT_FALSE(i.receiving);
       }},
      // The routine lets one picture into the channel and gives it 2 s to come out encoded:
      // it is called once the capture makes pictures along the channel's new binding.
      {"SAMPLE_COMM_VENC_SnapProcess",
       [] {
         EXPECT_EQ(SAMPLE_COMM_VENC_BindVi(2, 0), 0);  // the snapshot's pictures come from the capture
         EXPECT_TRUE(capture_has_a_picture(0)) << mpp_emu_describe();
         return SAMPLE_COMM_VENC_SnapProcess(2);
       },
       0,
       [&] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_StartRecvPicEx"), 1);
         MppEmuVencInfo i{};
         ASSERT_TRUE(mpp_emu_venc_info(2, &i));
         EXPECT_FALSE(i.receiving);
         // After a time-out, "pictures still to take: 0" says the capture handed the picture
         // over and its encode was what came late.
         EXPECT_EQ(i.frames_encoded, 1u) << "pictures still to take: " << i.pictures_left;
         // The folder is listed instead of a fixed name being opened, and exactly one file must
         // have come from the one picture.
         const std::vector<std::string> snaps = snap_files(root);
         ASSERT_EQ(snaps.size(), 1u);
         JpegPicture pic;
         ASSERT_TRUE(jpeg_decode_file(root.unit("/plor/" + snaps[0]), &pic));
         EXPECT_EQ(pic.w, 960);
         EXPECT_EQ(pic.h, 540);
         uint64_t t = 0;
         uint32_t n = 0;
         EXPECT_TRUE(pic.timecode(&t, &n));  // a captured picture, with its time code
       },
       [] {
         // A snapshot that failed leaves its channel taking a picture; the binding is the row's.
         MppEmuVencInfo i{};
         // Both steps look at the state first: after a good snapshot the channel no longer
         // receives, and unbinding a missing binding returns -1, which would add a failure of its
         // own.
         if (mpp_emu_venc_info(2, &i) && i.receiving) {
           EXPECT_EQ(HI_MPI_VENC_StopRecvPic(2), 0);
         }
         if (source_of({MPP_MOD_VENC, 0, 2}).mod_id == MPP_MOD_VI) {
           EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVi(2, 0), 0);
         }
       }},
      {"SAMPLE_COMM_VENC_SnapStop", [] { return SAMPLE_COMM_VENC_SnapStop(2); }, 0,
       [] {
         MppEmuVencInfo i{};
         EXPECT_FALSE(mpp_emu_venc_info(2, &i));
       }},
      {"SAMPLE_COMM_VENC_ReadYuvPlanes",
       [&] {
         FILE* f = std::fopen(yuv_path.c_str(), "rb");
         SAMPLE_COMM_VENC_ReadYuvPlanes(f, y.data(), u.data(), v.data(), kW, kH, kW, kW / 2);
         if (f) std::fclose(f);
         return 0;
       },
       0,
       [&] {
         // The strides equal the plane widths, so each plane lies in memory without gaps and can
         // be compared in one piece, at file offsets 0, 2048 and 2560.
         EXPECT_EQ(std::memcmp(y.data(), yuv.data(), y.size()), 0);
         EXPECT_EQ(std::memcmp(u.data(), yuv.data() + y.size(), u.size()), 0);
         EXPECT_EQ(std::memcmp(v.data(), yuv.data() + y.size() + u.size(), v.size()), 0);
       }},
      {"SAMPLE_COMM_VENC_PlanarToSemiPlanar",
       [&] { return SAMPLE_COMM_VENC_PlanarToSemiPlanar(y.data(), kW, u.data(), kW, v.data(), kW, kW, kH); }, 0,
       [&] {
         // The chroma interleaved V, U: its first half in the U plane, the rest in the V plane.
         const size_t plane = kW / 2 * (kH / 2);
         // The result overwrites the source buffers. 256 V, U pairs fill the 512 bytes of u, so v
         // begins with pair 256: 256 % 97 is 62, which gives 0xBE and 0x5E.
         EXPECT_EQ(u[0], 0x80);
         EXPECT_EQ(u[1], 0x20);
         EXPECT_EQ(u[2], 0x81);
         EXPECT_EQ(v[0], static_cast<uint8_t>(0x80 + (plane / 2) % 97));
         EXPECT_EQ(v[1], static_cast<uint8_t>(0x20 + (plane / 2) % 97));
       }},
      // The failure row: the board refuses the channel.
      {"SAMPLE_COMM_VENC_Start",
       [] {
         // Channel 3 is used by no other row, so its absence afterwards can only mean that the
         // refused start left nothing behind.
         mpp_emu_fail_call("HI_MPI_VENC_CreateChn", 1, 0xA008800Cu);
         return SAMPLE_COMM_VENC_Start(3, MPP_PT_H264, 0, 1, HAL_RC_CBR, 1);
       },
       static_cast<int32_t>(0xA008800Cu),
       [&] {
         EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_VENC_Start",
                                          "HI_MPI_VENC_CreateChn [3] faild with 0xa008800c! ==="));
         MppEmuVencInfo i{};
         EXPECT_FALSE(mpp_emu_venc_info(3, &i));
       }},
  };
  run_routine_rows(rows);
  // Channels 0 and 1 are the ones the table leaves alive: 2 was removed by SnapStop and 3 was
  // never made. They go before the teardown shuts the system down.
  SAMPLE_COMM_VENC_Stop(0);
  SAMPLE_COMM_VENC_Stop(1);
}

}  // namespace
