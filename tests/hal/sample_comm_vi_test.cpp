/*
 * Checks the video input helpers in two ways. Table tests look up counts, sizes and device
 * templates by mode number, and fixture tests start capture on an emulated board. A start test
 * fills the fixture's info with set_info, calls sample_kv_vi_start, and then reads the outcome
 * through the platform getters, the emulator's call counters and the captured text. The fixture
 * brings the media system up before the body runs and shuts it down afterwards. The last test is a
 * chain of rows on one board, where later rows build on the channel state that earlier ones left.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/params.h"
#include "hal/hi3520dv400/sample_comm_sys.h"
#include "hal/hi3520dv400/sample_comm_vi.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

// Expected answers of two separate lookups for one mode. The two flags are independent because a
// mode may have one answer without the other: 16 has counts but no sizes, 18 has sizes but no
// counts. Where a flag is false, the values beside it are not compared.
struct ModeRow {
  int32_t mode;
  bool counts_ok;
  SampleViParam counts;
  bool size_ok;
  // Heights come in pairs, one for norm 0 and one for norm 1, and differ only for modes 14 and 15
  // (576 against 480). Mode 11 is the row whose capture and destination heights differ: 1080
  // against 540.
  uint32_t cap_w, cap_h_pal, cap_h_ntsc, dst_w, dst_h_pal, dst_h_ntsc;
};

const ModeRow kModes[] = {
    {4, true, {8, 1, 8, 4}, true, 1280, 720, 720, 1280, 720, 720},
    {5, true, {8, 1, 16, 2}, true, 1280, 720, 720, 1280, 720, 720},
    {6, true, {1, 1, 1, 8}, true, 1920, 1080, 1080, 1920, 1080, 1080},
    {7, true, {2, 1, 2, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080},
    {8, true, {4, 1, 4, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080},
    {9, true, {8, 1, 8, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080},
    {10, true, {2, 2, 2, 8}, true, 1920, 1080, 1080, 1920, 1080, 1080},
    {11, true, {1, 1, 1, 8}, true, 1920, 1080, 1080, 1920, 540, 540},
    {14, true, {4, 1, 16, 1}, true, 720, 576, 480, 720, 576, 480},
    {15, true, {4, 1, 16, 1}, true, 960, 576, 480, 960, 576, 480},
    {16, true, {4, 1, 16, 1}, false, 0, 0, 0, 0, 0, 0},
    {17, true, {4, 1, 16, 1}, false, 0, 0, 0, 0, 0, 0},
    {18, false, {}, true, 3840, 2160, 2160, 3840, 2160, 2160},
    {3, false, {}, false, 0, 0, 0, 0, 0, 0},
    {12, false, {}, false, 0, 0, 0, 0, 0, 0},
    {13, false, {}, false, 0, 0, 0, 0, 0, 0},
    {19, false, {}, false, 0, 0, 0, 0, 0, 0},
};

TEST(SampleCommViModes, CountsAndSizesOfEveryMode) {
  for (const auto& r : kModes) {
    // A fresh capture for each row, so a message printed for an earlier mode cannot satisfy this
    // row's text checks.
    PrintCapture prints;
    // No row expects -1, so a count that the lookup leaves unwritten while returning 0 is noticed.
    SampleViParam p{-1, -1, -1, -1};
    EXPECT_EQ(SAMPLE_COMM_VI_Mode2Param(r.mode, &p), r.counts_ok ? 0 : -1) << r.mode;
    if (r.counts_ok) {
      EXPECT_EQ(p.dev_cnt, r.counts.dev_cnt) << r.mode;
      EXPECT_EQ(p.dev_interval, r.counts.dev_interval) << r.mode;
      EXPECT_EQ(p.chn_cnt, r.counts.chn_cnt) << r.mode;
      EXPECT_EQ(p.chn_interval, r.counts.chn_interval) << r.mode;
    } else {
      EXPECT_TRUE(prints.contains("ViMode invaild!")) << r.mode;
    }
    for (int32_t norm : {0, 1}) {
      MppRect rect{};
      MppSize dst{};
      EXPECT_EQ(SAMPLE_COMM_VI_Mode2Size(r.mode, norm, &rect, &dst), r.size_ok ? 0 : -1) << r.mode;
      // A mode without sizes still has its return value checked for both norms; only the
      // comparison of sizes is skipped.
      if (!r.size_ok) continue;
      EXPECT_EQ(rect.width, r.cap_w) << r.mode;
      EXPECT_EQ(rect.height, norm == 0 ? r.cap_h_pal : r.cap_h_ntsc) << r.mode;
      EXPECT_EQ(dst.width, r.dst_w) << r.mode;
      EXPECT_EQ(dst.height, norm == 0 ? r.dst_h_pal : r.dst_h_ntsc) << r.mode;
    }
    // The text differs from the counts message above ("vi mode" against "ViMode"), so the failure
    // of one lookup cannot pass for the failure of the other, although both print into the same
    // capture.
    if (!r.size_ok) {
      EXPECT_TRUE(prints.contains("vi mode invaild!")) << r.mode;
    }
  }
}

// The return value is left to the table test. This one reads the log capture, not the print
// capture that receives the failure texts.
TEST(SampleCommViModes, TheInterlacedModeSaysSo) {
  LogCapture log;
  SampleViParam p{};
  SAMPLE_COMM_VI_Mode2Param(11, &p);
  EXPECT_TRUE(log.contains("set 1080i attr...."));
}

// One struct is reused through the loops without being cleared, so the template has to write the
// fields that change between groups: comp_mask[1] must go from 0x00FF0000 back to 0, and hsync_act
// from 1920 back to 0.
TEST(SampleCommViTemplates, DeviceAttributesOfEachTemplate) {
  ViDevAttr a{};
  for (int32_t mode : {6, 11}) {
    ASSERT_EQ(sample_kv_vi_dev_template(mode, &a), 0);
    EXPECT_EQ(a.intf_mode, 3);
    EXPECT_EQ(a.work_mode, 0);
    EXPECT_EQ(a.comp_mask[0], 0xFF000000u);
    EXPECT_EQ(a.comp_mask[1], 0x00FF0000u);
    EXPECT_EQ(a.data_seq, 1);
    EXPECT_EQ(a.vsync, 1);
    EXPECT_EQ(a.vsync_valid, 0);
    EXPECT_EQ(a.hsync_act, 1920u);
    EXPECT_EQ(a.vsync_vact, 1080u);
    for (int id : a.ad_chn_id) EXPECT_EQ(id, -1);
  }
  // Here only the second mask is checked, and it must be zero; the group with intf_mode 3 is the
  // one that needs both masks.
  for (int32_t mode : {4, 5, 7, 8, 10}) {
    ASSERT_EQ(sample_kv_vi_dev_template(mode, &a), 0) << mode;
    EXPECT_EQ(a.intf_mode, 0);
    EXPECT_EQ(a.work_mode, 0);
    EXPECT_EQ(a.comp_mask[1], 0u);
    EXPECT_EQ(a.data_seq, 3);
    EXPECT_EQ(a.vsync, 0);
    EXPECT_EQ(a.vsync_valid, 1);
    EXPECT_EQ(a.hsync_act, 0u);
  }
  for (int32_t mode : {14, 15}) {
    ASSERT_EQ(sample_kv_vi_dev_template(mode, &a), 0) << mode;
    EXPECT_EQ(a.work_mode, 2);
    EXPECT_EQ(a.data_seq, 3);
  }
  // Having counts or sizes does not imply having a template: in kModes, mode 9 has both, 16 and 17
  // have counts only, 18 has sizes only and 12 has neither. Code that picks a mode by its size
  // alone can still fail when the device is started.
  for (int32_t mode : {9, 16, 17, 18, 12}) EXPECT_EQ(sample_kv_vi_dev_template(mode, &a), -1) << mode;
}

// The first mask follows the parity of the device number: device 1 gets 0x00FF0000, device 2 gets
// 0xFF000000. The second mask follows intf_mode, which SetMask reads from the struct, so the field
// must be filled in before the call.
TEST(SampleCommViTemplates, MasksByDeviceParity) {
  ViDevAttr a{};
  a.intf_mode = 0;
  SAMPLE_COMM_VI_SetMask(1, &a);
  EXPECT_EQ(a.comp_mask[0], 0x00FF0000u);
  EXPECT_EQ(a.comp_mask[1], 0u);
  SAMPLE_COMM_VI_SetMask(2, &a);
  EXPECT_EQ(a.comp_mask[0], 0xFF000000u);
  EXPECT_EQ(a.comp_mask[1], 0u);
  a.intf_mode = 3;
  SAMPLE_COMM_VI_SetMask(0, &a);
  EXPECT_EQ(a.comp_mask[1], 0x00FF0000u);
}

class SampleCommVi : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    init_system();
  }
  void TearDown() override {
    // Reverse of SetUp: the media system goes down while the base fixture is still in place.
    SAMPLE_COMM_SYS_Shutdown();
    MediaTest::TearDown();
  }
  // Takes width first, whereas HalVideoFormat is filled height first; the swap happens here. With
  // scan 1 the height is that of one field, so 540 stands for a picture of 1080 lines.
  static void set_info(HalVideoInfo& info, int w, int h, int fps, int scan) {
    hal_video_store(info, HalVideoFormat{h, w, fps, scan});
  }
  // The input format handed to sample_kv_vi_start by address. It is separate from
  // g_device.video_info, which lets a test show that a failed start leaves the latter alone.
  HalVideoInfo info;
};

TEST_F(SampleCommVi, InterlacedInputCapturesBothFieldsAtTheInputRate) {
  set_info(info, 1920, 540, 30, 1);
  ASSERT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080I, 1, &info, 0), 0);
  ViChnAttr a{};
  ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &a), 0);
  EXPECT_EQ(a.cap_rect.x, 0);
  EXPECT_EQ(a.cap_rect.y, 0);
  EXPECT_EQ(a.cap_rect.width, 1920u);
  // Two fields of 540 lines give 1080 captured lines.
  EXPECT_EQ(a.cap_rect.height, 1080u);
  EXPECT_EQ(a.dest_size.width, 1920u);
  // The started channel delivers the full 1080 lines, although the size lookup gives 540 as the
  // destination height of mode 11.
  EXPECT_EQ(a.dest_size.height, 1080u);
  EXPECT_EQ(a.cap_sel, 2);
  // The channel's value runs opposite to the input's: scan 1 in the info becomes scan_mode 0 here,
  // and scan 0 becomes 1 in the progressive test below.
  EXPECT_EQ(a.scan_mode, 0);
  EXPECT_EQ(a.pixel_format, MPP_PIXEL_YUV420SP);
  EXPECT_EQ(a.mirror, 0);
  EXPECT_EQ(a.flip, 0);
  EXPECT_EQ(a.src_frame_rate, 30);
  EXPECT_EQ(a.dst_frame_rate, 30);
  EXPECT_TRUE(log.contains("scanf i "));
  EXPECT_TRUE(log.contains("[info] set vi i attr ..."));
  EXPECT_TRUE(log.contains("[vi] src fps = 30, dst fps = 30"));
  EXPECT_TRUE(log.contains("[info] befor vi mode = 11"));
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VI), 2);  // device 0 and channel 0
}

// The size reported by the input decides both the capture rectangle and the destination, so a 720p
// input under the 1080p mode is neither captured beyond its edges nor scaled up.
TEST_F(SampleCommVi, TheInputSizeWinsOverTheModeSize) {
  set_info(info, 1280, 720, 60, 0);
  ASSERT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080P, 1, &info, 0), 0);
  ViChnAttr a{};
  ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &a), 0);
  EXPECT_EQ(a.cap_rect.width, 1280u);
  EXPECT_EQ(a.cap_rect.height, 720u);
  EXPECT_EQ(a.dest_size.width, 1280u);
  EXPECT_EQ(a.dest_size.height, 720u);
  EXPECT_EQ(a.scan_mode, 1);
  EXPECT_TRUE(log.contains("[info] set vi p attr ..."));
  EXPECT_FALSE(log.contains("scanf i "));
}

TEST_F(SampleCommVi, ModesWithoutTemplateOrCountsFail) {
  set_info(info, 1920, 1080, 60, 0);
  // Mode 9 has counts, so the start gets as far as the device step and fails there for want of a
  // template.
  EXPECT_EQ(sample_kv_vi_start(9, 1, &info, 0), -1);
  EXPECT_TRUE(prints.contains("vi input type[9] is invalid!"));
  // The -1 of the template lookup, printed as unsigned hexadecimal.
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_VI_StartDev failed with 0xffffffff"));
  // The template is looked up before the board is touched, so a mode without one leaves no
  // half-configured device.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_SetDevAttr"), 0);
  // These two stop one step earlier, at the counts lookup, and so print other messages than mode
  // 9.
  for (int32_t mode : {12, 13}) {
    PrintCapture p;
    EXPECT_EQ(sample_kv_vi_start(mode, 1, &info, 0), -1);
    EXPECT_TRUE(p.contains("ViMode invaild!"));
    EXPECT_TRUE(p.contains("vi get param failed!"));
  }
}

// The last argument of 1 leaves the devices out. The second start follows the first with no stop
// between them, so the channel must take a new format while its device keeps running.
TEST_F(SampleCommVi, ARestartWithDevicesSkippedReconfiguresTheChannelOnly) {
  set_info(info, 1920, 1080, 60, 0);
  ASSERT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080P, 1, &info, 0), 0);
  // Read after the first start, so the comparisons below measure the second start alone.
  int set_dev = mpp_emu_call_count("HI_MPI_VI_SetDevAttr");
  int enable_dev = mpp_emu_call_count("HI_MPI_VI_EnableDev");
  set_info(info, 1920, 540, 50, 1);
  ASSERT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080I, 1, &info, 1), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_SetDevAttr"), set_dev);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_EnableDev"), enable_dev);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_DisableDev"), 0);
  ViChnAttr a{};
  ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &a), 0);
  EXPECT_EQ(a.cap_rect.height, 1080u);
  EXPECT_EQ(a.scan_mode, 0);
  EXPECT_EQ(a.src_frame_rate, 50);
}

// When the board refuses the channel, the start writes 1920x1080, 60 fps, progressive into the
// configuration and still returns -1. The values set beforehand (1280, 720, scan 1, 30) all differ
// from these, so each equality below proves a write.
TEST_F(SampleCommVi, ARefusedChannelLeavesTheSafeFormatInTheConfiguration) {
  g_device.dev_type = DEV_TX;
  ASSERT_EQ(params_load(), 0);
  params_set_int("video:video_width", 1280);
  params_set_int("video:video_height", 720);
  params_set_int("video:video_scan", 1);
  params_set_int("video:video_fps", 30);
  // Height comes first here. The size matches neither the refused input nor the fallback, so a
  // change to the running format from either side would show.
  hal_video_store(g_device.video_info, HalVideoFormat{720, 1280, 30, 0});
  set_info(info, 3840, 2160, 30, 0);  // more than one capture port carries
  EXPECT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080P, 1, &info, 0), -1);
  EXPECT_EQ(params_get_int("video:video_width"), 1920);
  EXPECT_EQ(params_get_int("video:video_height"), 1080);
  EXPECT_EQ(params_get_int("video:video_scan"), 0);
  EXPECT_EQ(params_get_int("video:video_fps"), 60);
  EXPECT_TRUE(log.contains("w*h = 1920*1080, fps = 60, scan = 0"));
  // Only the leading digits of the error code are matched, so the test does not depend on the
  // exact reason for the refusal.
  EXPECT_TRUE(log.contains("failed with 0xa010"));
  EXPECT_EQ(g_device.video_info.width, 1280);  // the running format is not touched
  EXPECT_EQ(g_device.video_info.height, 720);
  params_free();
}

TEST_F(SampleCommVi, ChannelsOfMultiplexedModesAreBoundToTheirDevicesFirst) {
  set_info(info, 1920, 1080, 30, 0);
  ASSERT_EQ(sample_kv_vi_start(7, 1, &info, 0), 0);
  // Mode 7 has two channels with an interval of 4, which gives channels 0 and 4, one bind for
  // each.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_BindChn"), 2);  // channels 0 and 4
  ViChnBind b{};
  ASSERT_EQ(HI_MPI_VI_GetChnBind(4, &b), 0);
  // Channel 4 is the second channel of the mode, so it belongs to the second device.
  EXPECT_EQ(b.vi_dev, 1);
  EXPECT_EQ(b.vi_way, 0);
  EXPECT_EQ(SAMPLE_COMM_VI_Stop(7), 0);
}

TEST_F(SampleCommVi, BindToGroupZeroUnbindAndStop) {
  set_info(info, 1920, 1080, 60, 0);
  ASSERT_EQ(sample_kv_vi_start(CAPTURE_MODE_1080P, 1, &info, 0), 0);
  ASSERT_EQ(SAMPLE_COMM_VI_BindVpss(CAPTURE_MODE_1080P), 0);
  // Bindings are looked up from the destination, which has a single source; that is also why the
  // repeated bind below is refused.
  MppChn dst{MPP_MOD_VPSS, 0, 0};
  MppChn src{};
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&dst, &src), 0);
  EXPECT_EQ(src.mod_id, MPP_MOD_VI);
  EXPECT_EQ(src.dev_id, 0);
  EXPECT_EQ(src.chn_id, 0);
  EXPECT_EQ(SAMPLE_COMM_VI_BindVpss(CAPTURE_MODE_1080P), -1);  // already bound
  EXPECT_EQ(SAMPLE_COMM_VI_UnBindVpss(CAPTURE_MODE_1080P), 0);
  EXPECT_EQ(SAMPLE_COMM_VI_UnBindVpss(CAPTURE_MODE_1080P), -1);  // nothing bound
  EXPECT_EQ(mpp_emu_binding_count(), 0);
  EXPECT_EQ(SAMPLE_COMM_VI_Stop(CAPTURE_MODE_1080P), 0);
  // The stop has to release both the channel and its device; either one left enabled would be
  // counted here.
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VI), 0);
}

// ---- the routines of the family that the sequences do not use ----

ViChnAttr chn_attr(int32_t chn) {
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // read the caller still gets a struct, and the failure is already recorded.
  ViChnAttr a{};
  EXPECT_EQ(HI_MPI_VI_GetChnAttr(chn, &a), 0);
  return a;
}

// Each row gives a name, a call, its expected result and an optional check. The rows share one
// board and depend on their order: the first creates channel 0, the following ones modify it, and
// the call counts add up from row to row. Inserting or moving a row can therefore change the
// numbers expected further down.
TEST_F(SampleCommVi, EveryRoutineOfTheFamilyOnTheBoard) {
  const MppRect full{0, 0, 1920, 1080};
  const MppSize full_size{1920, 1080};
  // A 64 x 32 planar 4:2:0 picture (Y, then U, then V) in a file.
  constexpr uint32_t kW = 64, kH = 32;
  std::string yuv;
  // The pattern repeats every 251 bytes while a line has 64, so the 32 lines all start with
  // different values and a wrong stride would show.
  for (uint32_t i = 0; i < kW * kH; ++i) yuv += static_cast<char>(i % 251);
  // U runs from 0x40 to 0x7F and V, below, from 0x90 to 0xCF. The ranges do not overlap, so
  // swapped chroma is recognisable from a single byte.
  for (uint32_t i = 0; i < kW * kH / 4; ++i) yuv += static_cast<char>(0x40 + i % 64);
  for (uint32_t i = 0; i < kW * kH / 4; ++i) yuv += static_cast<char>(0x90 + i % 64);
  const std::string yuv_path = root.path() + "/picture.yuv";
  write_file(yuv_path, yuv);
  // Declared outside the rows because one lambda fills it and another reads it.
  VideoFrameInfo frame{};
  const std::vector<RoutineRow> rows = {
      {"SAMPLE_COMM_VI_MixCap_Start", [] { return SAMPLE_COMM_VI_MixCap_Start(CAPTURE_MODE_1080P, 0); }, 0,
       [&] {
         EXPECT_TRUE(prints.contains("AD not support!"));  // no decoder chip for this mode
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_EnableDev"), 1);
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_SetChnMinorAttr"), 1);
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VI), 2);  // device 0 and channel 0
         const ViChnAttr a = chn_attr(0);
         EXPECT_EQ(a.dest_size.width, 720u);
         EXPECT_EQ(a.dest_size.height, 576u);
         EXPECT_EQ(a.src_frame_rate, 25);
         EXPECT_EQ(a.dst_frame_rate, 6);
       }},
      {"SAMPLE_COMM_VI_ChangeMixCap (minor path)", [] { return SAMPLE_COMM_VI_ChangeMixCap(0, 1, 12); }, 0,
       [] {
         // One call from the MixCap start and one from this row.
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_SetChnMinorAttr"), 2);
         EXPECT_EQ(chn_attr(0).dst_frame_rate, 6);  // the main path keeps its rate
       }},
      // The board takes a channel's own attributes while the channel is disabled.
      {"SAMPLE_COMM_VI_ChangeMixCap (main path)",
       [] {
         EXPECT_EQ(HI_MPI_VI_DisableChn(0), 0);
         return SAMPLE_COMM_VI_ChangeMixCap(0, 0, 10);
       },
       0, [] { EXPECT_EQ(chn_attr(0).dst_frame_rate, 10); }},
      {"SAMPLE_COMM_VI_ChangeCapSize", [] { return SAMPLE_COMM_VI_ChangeCapSize(0, 704, 576, 704, 576); }, 0,
       [] {
         const ViChnAttr a = chn_attr(0);
         EXPECT_EQ(a.cap_rect.width, 704u);
         EXPECT_EQ(a.cap_rect.height, 576u);
         EXPECT_EQ(a.dest_size.width, 704u);
         EXPECT_EQ(a.dest_size.height, 576u);
       }},
      {"SAMPLE_COMM_VI_ChangeDestSize", [] { return SAMPLE_COMM_VI_ChangeDestSize(0, 352, 288); }, 0,
       [&] {
         const ViChnAttr a = chn_attr(0);
         // Still the capture width set by the row before; only the destination may change.
         EXPECT_EQ(a.cap_rect.width, 704u);
         EXPECT_EQ(a.dest_size.width, 352u);
         EXPECT_EQ(a.dest_size.height, 288u);
         EXPECT_FALSE(prints.contains("HI_MPI_VI_SetChnAttr failed"));
       }},
      {"SAMPLE_COMM_VI_StartChn", [&] { return SAMPLE_COMM_VI_StartChn(0, &full, &full_size, 10, 2); }, 0,
       [] {
         const ViChnAttr a = chn_attr(0);
         EXPECT_EQ(a.cap_rect.width, 1920u);
         EXPECT_EQ(a.dest_size.height, 1080u);
         EXPECT_EQ(a.scan_mode, 1);
         EXPECT_EQ(a.mirror, 0);
         EXPECT_EQ(a.flip, 1);  // orientation 2
         // StartChn replaces the attributes as a whole: the source rate of 25 from the first row
         // is gone.
         EXPECT_EQ(a.src_frame_rate, -1);
         // The first enable came from the MixCap start; the channel was disabled in between.
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VI_EnableChn"), 2);
       }},
      {"SAMPLE_COMM_VI_BindVo", [] { return SAMPLE_COMM_VI_BindVo(0, 0, 3); }, 0,
       [] {
         MppChn dest{MPP_MOD_VO, 0, 3}, src{};
         ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&dest, &src), 0);
         EXPECT_EQ(src.mod_id, MPP_MOD_VI);
         EXPECT_EQ(src.chn_id, 0);
       }},
      {"SAMPLE_COMM_VI_UnBindVo", [] { return SAMPLE_COMM_VI_UnBindVo(0, 0, 3); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"SAMPLE_COMM_VI_GetDev", [] { return SAMPLE_COMM_VI_GetDev(10, 8); }, 2, nullptr},
      {"SAMPLE_COMM_VI_GetDev of a mode without counts", [] { return SAMPLE_COMM_VI_GetDev(12, 0); }, -1,
       [&] { EXPECT_TRUE(prints.contains("vi get param failed!")); }},
      {"SAMPLE_COMM_VI_ChipIdToCount", [] { return SAMPLE_COMM_VI_ChipIdToCount(0x3521D100u); }, 4, nullptr},
      {"SAMPLE_COMM_VI_ChipIdToCount of another chip", [] { return SAMPLE_COMM_VI_ChipIdToCount(0x3520D100u); }, 2,
       nullptr},
      {"SAMPLE_COMM_VI_GetVFrameFromYUV",
       [&] {
         FILE* file = std::fopen(yuv_path.c_str(), "rb");
         const int32_t r = SAMPLE_COMM_VI_GetVFrameFromYUV(file, kW, kH, kW, &frame);
         // The routine only reads from the file; closing it stays with the caller, whatever the
         // result.
         if (file) std::fclose(file);
         return r;
       },
       0,
       [&] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VB_GetBlock"), 1);
         EXPECT_EQ(frame.frame.width, kW);
         EXPECT_EQ(frame.frame.pixel_format, MPP_PIXEL_YUV420SP);
         // Chroma follows the 64 * 32 = 2048 luma bytes with no gap.
         EXPECT_EQ(frame.frame.phys_addr[1], frame.frame.phys_addr[0] + kW * kH);
         // The block holds the luma as read and the chroma interleaved V, U.
         auto* p = static_cast<const uint8_t*>(mpp_sys_mmap(frame.frame.phys_addr[0], kW * kH * 3 / 2));
         ASSERT_NE(p, nullptr);
         // One comparison covers all lines because the stride equals the width, so there is no
         // padding between them.
         EXPECT_EQ(std::memcmp(p, yuv.data(), kW * kH), 0);
         const uint8_t* vu = p + kW * kH;
         EXPECT_EQ(vu[0], 0x90);
         EXPECT_EQ(vu[1], 0x40);
         EXPECT_EQ(vu[2], 0x91);
         EXPECT_EQ(vu[3], 0x41);
         mpp_sys_munmap(const_cast<uint8_t*>(p), kW * kH * 3 / 2);
       }},
      // The failure row: the board refuses to enable the channel.
      {"SAMPLE_COMM_VI_StartChn",
       [&] {
         // The attributes can only be set on a disabled channel. Without this line the call would
         // fail before it reached the injected fault.
         EXPECT_EQ(HI_MPI_VI_DisableChn(0), 0);
         // The 1 counts from this point on, not from the start of the test: EnableChn has already
         // been called twice.
         mpp_emu_fail_call("HI_MPI_VI_EnableChn", 1, 0xA0108009u);
         return SAMPLE_COMM_VI_StartChn(0, &full, &full_size, 10, 0);
       },
       -1,
       [&] {
         EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_VI_StartChn", "failed with 0xa0108009!"));
         // Flip was 1 after the earlier StartChn row, so the 0 shows that the new attributes
         // arrived.
         EXPECT_EQ(chn_attr(0).flip, 0);  // the attributes were set, the channel not enabled
       }},
  };
  run_routine_rows(rows);
}

}  // namespace
