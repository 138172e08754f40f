/*
 * Checks the video output helpers, from plain lookups of picture size and HDMI format by sync code
 * to windows, bindings, HDMI hotplug, write-back and JPEG snapshots on an emulated board. Board
 * tests bring the output up as device, layer, then windows, and judge a call by the emulator's
 * counters, its live units and the printed text. Failures are injected by naming a platform call
 * and the error code it should return. SampleCommVoMore starts with a full-screen window already
 * open, and its snapshot tests read the written files back from the test's own root folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hal/hi3520dv400/sample_comm_vo.h"
#include "tests/hal/hal_media_fixture.h"
#include "tests/support/jpeg_read.h"

namespace {

// Expected answer of the size lookup for one sync code. Codes are not unique by content: 5 and 9
// both give 1920x1080 at 25, so a code cannot be recovered from its size and rate.
struct WhRow {
  int32_t sync;
  uint32_t width, height, rate;
};

// Every code that has a size.
const WhRow kWh[] = {
    {0, 720, 576, 25},     {1, 720, 480, 30},     {4, 1920, 1080, 24},   {5, 1920, 1080, 25},
    {6, 1920, 1080, 30},   {7, 1280, 720, 50},    {8, 1280, 720, 60},    {9, 1920, 1080, 25},
    {10, 1920, 1080, 30},  {11, 1920, 1080, 50},  {12, 1920, 1080, 60},  {13, 720, 576, 50},
    {14, 720, 480, 60},    {16, 800, 600, 60},    {17, 1024, 768, 60},   {18, 1280, 1024, 60},
    {19, 1366, 768, 60},   {20, 1440, 900, 60},   {21, 1280, 800, 60},   {22, 1680, 1050, 60},
    {24, 1600, 1200, 60},  {25, 1920, 1200, 60},  {26, 2560, 1440, 30},  {30, 3840, 2160, 30},
    {32, 3840, 2160, 60},  {33, 720, 576, 25},
};

TEST(SampleCommVoGetWH, EveryCodeWithASizeGivesItsPictureAndRate) {
  for (const auto& r : kWh) {
    // No row expects a zero, so an output left unwritten fails the comparison.
    uint32_t w = 0, h = 0, f = 0;
    EXPECT_EQ(SAMPLE_COMM_VO_GetWH(r.sync, &w, &h, &f), 0) << r.sync;
    EXPECT_EQ(w, r.width) << r.sync;
    EXPECT_EQ(h, r.height) << r.sync;
    EXPECT_EQ(f, r.rate) << r.sync;
  }
}

TEST(SampleCommVoGetWH, CodesWithoutASizeFailAndLeaveTheOutputs) {
  // The codes from 0 to 34 that are absent from kWh, plus two outside that range. A code that
  // gains a size has to move from this list to the table.
  for (int32_t sync : {2, 3, 15, 23, 27, 28, 29, 31, 34, 40, -1}) {
    PrintCapture prints;
    // Three different markers, so the test notices both a write on the failure path and outputs
    // that were mixed up.
    uint32_t w = 7, h = 8, f = 9;
    EXPECT_EQ(SAMPLE_COMM_VO_GetWH(sync, &w, &h, &f), -1) << sync;
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(f, 9u);
    EXPECT_TRUE(prints.contains("vo enIntfSync not support!")) << sync;
  }
}

// Pairs a sync code with the HDMI format word. The two numberings are unrelated, and format 0 is a
// real answer (sync 12), so a zero word cannot be read as "no format".
struct HdmiRow {
  int32_t sync;
  uint32_t fmt;
};

const HdmiRow kHdmi[] = {
    {0, 11}, {1, 14}, {4, 4},   {5, 3},   {6, 2},   {7, 8},   {8, 7},   {9, 6},   {10, 5},
    {11, 1}, {12, 0}, {13, 9},  {14, 10}, {16, 20}, {17, 21}, {18, 24}, {19, 25}, {20, 26},
    {21, 23}, {24, 29}, {26, 34}, {28, 36}, {30, 40},
};

TEST(SampleCommVoHdmiConvertSync, EveryCodeWithAFormatGivesIt) {
  for (const auto& r : kHdmi) {
    // A marker that no row expects. The outcome is judged through this word, so a conversion that
    // wrote nothing has to be distinguishable from one that wrote 0.
    uint32_t fmt = 0xABCD;
    SAMPLE_COMM_VO_HdmiConvertSync(r.sync, &fmt);
    EXPECT_EQ(fmt, r.fmt) << r.sync;
  }
}

TEST(SampleCommVoHdmiConvertSync, CodesWithoutAFormatKeepTheWordAndSaySo) {
  // Not the same gaps as in the size lookup: 22, 25, 32 and 33 have a size but no HDMI format,
  // while 28 has a format but no size.
  for (int32_t sync : {2, 3, 15, 22, 23, 25, 27, 29, 31, 32, 33, 34, -1}) {
    PrintCapture prints;
    uint32_t fmt = 0xABCD;
    SAMPLE_COMM_VO_HdmiConvertSync(sync, &fmt);
    EXPECT_EQ(fmt, 0xABCDu) << sync;
    EXPECT_TRUE(prints.contains("Unkonw VO_INTF_SYNC_E value!")) << sync;
  }
}

class SampleCommVo : public MediaTest {
 protected:
  // Device 0 and layer 0 at the given picture size.
  void start_layer(uint32_t w, uint32_t h) {
    VoPubAttr pub{};
    pub.intf_type = 0x24;
    // The output timing stays at 1080p60 for any w and h; only the layer takes the given size, and
    // the windows are cut from the layer.
    pub.intf_sync = MPP_VO_SYNC_1080P60;
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on and
    // fails at its next step.
    ASSERT_EQ(SAMPLE_COMM_VO_StartDev(0, &pub), 0);
    VoLayerAttr layer{};
    // Display rectangle and image size are equal, so the layer shows its picture unscaled.
    layer.disp_rect = {0, 0, w, h};
    layer.image_size = {w, h};
    layer.disp_frm_rt = 60;
    layer.pixel_format = MPP_PIXEL_YUV420SP;
    ASSERT_EQ(SAMPLE_COMM_VO_StartLayer(0, &layer), 0);
  }
};

// The layout is checked before the layer is read or a window is touched, so a wrong value leaves
// the output as it was.
TEST_F(SampleCommVo, UnknownLayoutFailsWithoutAPlatformCall) {
  EXPECT_EQ(SAMPLE_COMM_VO_StartChn(0, 4), -1);
  EXPECT_EQ(SAMPLE_COMM_VO_StopChn(0, 4), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_GetVideoLayerAttr"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_SetChnAttr"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_DisableChn"), 0);
  // One line from the start and one from the stop. The number in the text is 0, while both calls
  // return -1.
  EXPECT_EQ(prints.count("failed with 0!"), 2u);
}

TEST_F(SampleCommVo, WindowsDivideTheLayerInEvenSizes) {
  start_layer(1366, 768);
  EXPECT_EQ(SAMPLE_COMM_VO_StartChn(0, VO_LAYOUT_3X3), 0);
  // A third of 1366 is 455, rounded down to the even 454; a third of 768 is 256, which is already
  // even. The line is logged once for each of the nine windows.
  EXPECT_EQ(log.count("vo w * h = 454 * 256"), 9u);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_EnableChn"), 9);
}

TEST_F(SampleCommVo, OneFullScreenWindow) {
  start_layer(1920, 1080);
  EXPECT_EQ(SAMPLE_COMM_VO_StartChn(0, VO_LAYOUT_ONE), 0);
  EXPECT_TRUE(log.contains("vo w * h = 1920 * 1080"));
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VO), 3);  // device, layer, window
}

TEST_F(SampleCommVo, StopChnDisablesInOrderAndStopsAtTheFirstRefusal) {
  start_layer(1920, 1080);
  ASSERT_EQ(SAMPLE_COMM_VO_StartChn(0, VO_LAYOUT_2X2), 0);
  // Makes the third disable fail. The layout has four windows, so a count of 3 afterwards shows
  // that the last one was not attempted and stays enabled.
  mpp_emu_fail_call("HI_MPI_VO_DisableChn", 3, 0xA00F8009u);
  EXPECT_EQ(SAMPLE_COMM_VO_StopChn(0, VO_LAYOUT_2X2), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_DisableChn"), 3);
  EXPECT_TRUE(prints.contains("failed with 0xa00f8009!"));
}

TEST_F(SampleCommVo, BindingsFollowThePlatformRules) {
  // SampleCommVo has no SetUp of its own, so a test that binds starts the media system itself.
  init_system();
  // The first two numbers name the window, the last two the source that feeds it.
  EXPECT_EQ(SAMPLE_COMM_VO_BindVpss(0, 0, 0, 1), 0);
  EXPECT_EQ(mpp_emu_binding_count(), 1);
  // One source per destination: a second source for the same window is refused.
  EXPECT_EQ(SAMPLE_COMM_VO_BindVpss(0, 0, 1, 0), -1);
  // An unbind has to name the source that is really bound. The refused call leaves the binding in
  // place, which is why the next line can still succeed.
  EXPECT_EQ(SAMPLE_COMM_VO_UnBindVpss(0, 0, 1, 0), -1);  // not what is bound
  EXPECT_EQ(SAMPLE_COMM_VO_UnBindVpss(0, 0, 0, 1), 0);
  EXPECT_EQ(mpp_emu_binding_count(), 0);
  EXPECT_EQ(prints.count("failed with 0x"), 2u);
}

// HdmiStart has to read the current attributes, change some and write them back. The test splits
// the struct accordingly: the first group must hold fixed values, the last group must equal what
// was there before. Building the struct from zero would risk losing the second group.
TEST_F(SampleCommVo, HdmiStartWritesItsWordsAndKeepsTheOthers) {
  // Opened here only so that the earlier attributes can be read; the following tests call
  // HdmiStart without this step.
  mpp_hdmi_init();
  HI_MPI_HDMI_Open(0);
  HdmiAttr before{};
  ASSERT_EQ(HI_MPI_HDMI_GetAttr(0, &before), 0);
  EXPECT_EQ(SAMPLE_COMM_VO_HdmiStart(MPP_VO_SYNC_720P50), 0);
  EXPECT_TRUE(prints.contains("HDMI start success."));
  HdmiAttr a{};
  ASSERT_EQ(HI_MPI_HDMI_GetAttr(0, &a), 0);
  EXPECT_EQ(a.hdmi_mode, 1u);
  EXPECT_EQ(a.flag1, 1u);
  // The format for 1280x720 at 50, from the row {7, 8} of kHdmi.
  EXPECT_EQ(a.enVideoFmt, 8u);
  EXPECT_EQ(a.enVidOutMode, 2u);
  EXPECT_EQ(a.enDeepColorMode, 255u);
  EXPECT_EQ(a.bxvYCCMode, 0u);
  EXPECT_EQ(a.audio_enable, 1u);
  EXPECT_EQ(a.enSoundIntf, 0u);
  EXPECT_EQ(a.flag9, 0u);
  EXPECT_EQ(a.enBitDepth, 16u);
  EXPECT_EQ(a.flag14, 1u);
  EXPECT_EQ(a.flag15, 1u);
  EXPECT_EQ(a.bEnableSpdInfoFrame, 0u);
  EXPECT_EQ(a.bEnableMpegInfoFrame, 0u);
  EXPECT_EQ(a.bDebugFlag, 0u);
  EXPECT_EQ(a.bHDCPEnable, 0u);
  EXPECT_EQ(a.b3DEnable, 0u);
  EXPECT_EQ(a.eOutCscQuantization, before.eOutCscQuantization);
  EXPECT_EQ(a.enSampleRate, before.enSampleRate);
  EXPECT_EQ(a.u8DownSampleParm, before.u8DownSampleParm);
  EXPECT_EQ(a.u8I2SCtlVbit, before.u8I2SCtlVbit);
  EXPECT_EQ(a.u83DParam, before.u83DParam);
  EXPECT_EQ(a.enDefaultMode, before.enDefaultMode);
}

// The second sync has a size but no HDMI format. The conversion then leaves its word alone, and
// since the attributes were read from the device, the 8 of the first start survives. The start
// itself still succeeds.
TEST_F(SampleCommVo, HdmiStartWithASyncWithoutFormatKeepsTheFormatWord) {
  ASSERT_EQ(SAMPLE_COMM_VO_HdmiStart(MPP_VO_SYNC_720P50), 0);
  ASSERT_EQ(SAMPLE_COMM_VO_HdmiStart(MPP_VO_SYNC_1680x1050_60), 0);
  EXPECT_TRUE(prints.contains("Unkonw VO_INTF_SYNC_E value!"));
  HdmiAttr a{};
  ASSERT_EQ(HI_MPI_HDMI_GetAttr(0, &a), 0);
  EXPECT_EQ(a.enVideoFmt, 8u);
}

TEST_F(SampleCommVo, APluggedSinkStartsTheTransmitterThroughTheRegisteredHandler) {
  ASSERT_EQ(SAMPLE_COMM_VO_HdmiStart(MPP_VO_SYNC_1080P60), 0);
  // The test makes no direct call to start the transmitter: HdmiStart registers the handler and
  // the plugged event arrives later, so the state has to be polled.
  EXPECT_TRUE(wait_until([] { return mpp_emu_hdmi_started(); }, std::chrono::seconds(20)));
  EXPECT_GE(mpp_emu_hdmi_events_sent(MPP_HDMI_EVENT_PLUGGED), 1);
  EXPECT_EQ(SAMPLE_COMM_VO_HdmiShutdown(), 0);
  EXPECT_FALSE(mpp_emu_hdmi_started());
  // Shutdown must release what HdmiStart opened, not merely stop the transmitter.
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_HDMI), 0);
}

// The handler is called directly here, without the registration. Unreadable sink capabilities are
// reported but tolerated, so a display with a faulty description still gets a picture.
TEST_F(SampleCommVo, HotplugStartsEvenWhenTheSinkCapabilitiesCannotBeRead) {
  mpp_hdmi_init();
  HI_MPI_HDMI_Open(0);
  // Passed by address, as the context pointer that the handler receives with each event.
  int32_t id = 0;
  mpp_emu_fail_call("HI_MPI_HDMI_GetSinkCapability", 1, 0xA0288001u);
  SAMPLE_COMM_VO_HdmiEventCallback(MPP_HDMI_EVENT_PLUGGED, &id);
  EXPECT_TRUE(prints.contains("get sink caps failed!"));
  EXPECT_TRUE(mpp_emu_hdmi_started());
  SAMPLE_COMM_VO_HdmiEventCallback(MPP_HDMI_EVENT_UNPLUGGED, &id);
  EXPECT_FALSE(mpp_emu_hdmi_started());
}

TEST_F(SampleCommVo, OtherEventsAndMissingPointersDoNothing) {
  mpp_hdmi_init();
  HI_MPI_HDMI_Open(0);
  int32_t id = 0;
  // Neither 18 nor 0 is a plug or unplug event, so the transmitter must be neither started nor
  // stopped.
  SAMPLE_COMM_VO_HdmiEventCallback(18, &id);
  SAMPLE_COMM_VO_HdmiEventCallback(0, &id);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_Start"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_Stop"), 0);
  SAMPLE_COMM_VO_HdmiEventCallback(MPP_HDMI_EVENT_PLUGGED, nullptr);
  SAMPLE_COMM_VO_HdmiEventCallback(MPP_HDMI_EVENT_UNPLUGGED, nullptr);
  // Once for each of the two events: the pointer is checked on the unplug path as well.
  EXPECT_EQ(prints.count("The pointer is null"), 2u);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_Start"), 0);
}

// Unlike a failed capability read, refused attributes end the hotplug handling, so the transmitter
// is not started with settings it did not accept.
TEST_F(SampleCommVo, RefusedAttributesStopTheHotplugHandlerBeforeTheStart) {
  mpp_hdmi_init();
  HI_MPI_HDMI_Open(0);
  int32_t id = 0;
  mpp_emu_fail_call("HI_MPI_HDMI_SetAttr", 1, 0xA0288003u);
  SAMPLE_COMM_VO_HdmiOnHotplug(&id);
  EXPECT_TRUE(prints.contains("return value is not HI_SUCCESS, 0xa0288003!"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_Start"), 0);
}

// ---- the routines of the family that the sequences do not use ----

MppChn source_of(MppChn dest) {
  // A source of -1, -1, -1 means that nothing is bound. It is returned explicitly on failure, so
  // whatever the lookup may have written into src does not reach the caller.
  MppChn src{-1, -1, -1};
  if (HI_MPI_SYS_GetBindbyDest(&dest, &src) != 0) return {-1, -1, -1};
  return src;
}

bool same(const MppChn& a, const MppChn& b) {
  return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

// Output device 0 at 1080p60 with layer 0 and one full-screen window.
class SampleCommVoMore : public SampleCommVo {
 protected:
  // The order matters: StartChn computes its window from the layer, so the device and layer must
  // be running before it is called.
  void SetUp() override {
    SampleCommVo::SetUp();
    init_system();
    start_layer(1920, 1080);
    ASSERT_EQ(SAMPLE_COMM_VO_StartChn(0, VO_LAYOUT_ONE), 0);
  }
  // Capture channel 0 of the world's input, shown in window 0 until the capture
  // stops: the window then keeps its last picture, and the output shows it unchanged.
  void show_a_still_picture() {
    start_capture();
    ASSERT_EQ(SAMPLE_COMM_VO_BindViChn(0, 0, 0), 0);
    // Waiting for three more pictures than at this point makes sure that the window holds one from
    // the capture just bound.
    const uint64_t shown = mpp_emu_stats().shown;
    ASSERT_TRUE(wait_until([&] { return mpp_emu_stats().shown >= shown + 3; }, std::chrono::seconds(30)));
    // The window is cut off from its source before the channel stops, and from then on its content
    // no longer changes.
    ASSERT_EQ(SAMPLE_COMM_VO_UnBindViChn(0, 0), 0);
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
  }
};

// The rows run in order on one board. Write-back gets its source first, is then enabled, bound and
// stopped; the snapshot channel is created, used and destroyed. Call counts and files carry over
// from row to row, so a check may rely on what came before it.
TEST_F(SampleCommVoMore, EveryRoutineOfTheFamilyOnTheBoard) {
  const VoWbcSource device0{0, 0};
  const VoWbcAttr wbc{{640, 360}, MPP_PIXEL_YUV420SP, 30};
  const MppSize screen{1920, 1080};
  // Nine bytes split over two packets. The first has length 5 and offset 1, which leaves FF D8 01
  // 02; the second adds 03 04 FF D9. The saved file must therefore hold 4 + 4 = 8 bytes, without
  // the leading 00.
  std::vector<uint8_t> saved_bytes = {0x00, 0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9};
  VencPack packs[2]{};
  packs[0].addr = saved_bytes.data();
  packs[0].len = 5;
  packs[0].offset = 1;  // the payload starts after one byte
  packs[1].addr = saved_bytes.data() + 5;
  packs[1].len = 4;
  VencStream two_packs{};
  two_packs.packs = packs;
  two_packs.pack_count = 2;
  // Filled by the call of the SaveSnap row and read by its check, so it has to outlive both
  // lambdas.
  std::vector<std::string> before_save;
  const std::vector<RoutineRow> rows = {
      {"SAMPLE_COMM_VO_MemConfig", [] { return SAMPLE_COMM_VO_MemConfig(0, "ddr1"); }, 0,
       [] {
         std::string zone;
         EXPECT_TRUE(mpp_emu_mem_zone({MPP_MOD_VO, 0, 0}, &zone));
         EXPECT_EQ(zone, "ddr1");
       }},
      {"SAMPLE_COMM_WBC_BindVo", [&] { return SAMPLE_COMM_WBC_BindVo(0, &device0); }, 0,
       [] { EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_SetWbcSource"), 1); }},
      {"SAMPLE_COMM_VO_StartWbc", [&] { return SAMPLE_COMM_VO_StartWbc(0, &wbc); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_SetWbcAttr"), 1);
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_EnableWbc"), 1);
         // Counted from here and required to grow by at least two, which shows that frames keep
         // coming and not just that the enable call succeeded.
         const uint64_t before = mpp_emu_vo_wbc_frames();
         EXPECT_TRUE(wait_until([&] { return mpp_emu_vo_wbc_frames() > before + 1; }, std::chrono::seconds(30)));
       }},
      {"SAMPLE_COMM_VO_BindWbcChn", [] { return SAMPLE_COMM_VO_BindWbcChn(0, 0, 0); }, 0,
       [] {
         // Source and destination carry the same three numbers but are different ends: the
         // write-back output of device 0 feeds window 0 of the same device.
         EXPECT_TRUE(same(source_of({MPP_MOD_VO, 0, 0}), {MPP_MOD_VO, 0, 0}));
         EXPECT_EQ(mpp_emu_binding_count(), 1);
       }},
      {"SAMPLE_COMM_VO_UnBindWbcChn", [] { return SAMPLE_COMM_VO_UnBindWbcChn(0, 0); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"SAMPLE_COMM_VO_BindViChn", [] { return SAMPLE_COMM_VO_BindViChn(0, 0, 2); }, 0,
       [] { EXPECT_TRUE(same(source_of({MPP_MOD_VO, 0, 0}), {MPP_MOD_VI, 0, 2})); }},
      {"SAMPLE_COMM_VO_UnBindViChn", [] { return SAMPLE_COMM_VO_UnBindViChn(0, 0); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"SAMPLE_COMM_Vpss_BindVpss", [] { return SAMPLE_COMM_Vpss_BindVpss(1, 0, 0, 3); }, 0,
       [] { EXPECT_TRUE(same(source_of({MPP_MOD_VPSS, 1, 0}), {MPP_MOD_VPSS, 0, 3})); }},
      {"SAMPLE_COMM_VO_StopWbc", [] { return SAMPLE_COMM_VO_StopWbc(0); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VO_DisableWbc"), 1);
         // Stopping must also end the emulator's worker thread, not only disable the unit.
         EXPECT_FALSE(thread_runs("emu_vo_wbc"));
       }},
      {"SAMPLE_COMM_VO_SnapStart", [&] { return SAMPLE_COMM_VO_SnapStart(3, &screen); }, 0,
       [] {
         MppEmuVencInfo v{};
         ASSERT_TRUE(mpp_emu_venc_info(3, &v));
         EXPECT_TRUE(v.jpeg);
         EXPECT_EQ(v.width, 1920);
         EXPECT_EQ(v.height, 1080);
       }},
      {"SAMPLE_COMM_VO_SnapProcess", [] { return SAMPLE_COMM_VO_SnapProcess(3); }, 0,
       [&] {
         // One snapshot borrows a screen frame, sends it to the encoder, releases the stream,
         // gives the frame back and stops the channel, each exactly once. A missing release would
         // leave the frame counted as lent.
         EXPECT_EQ(mpp_emu_call_count("mpp_vo_get_screen_frame"), 1);
         EXPECT_EQ(mpp_emu_call_count("mpp_venc_send_frame"), 1);
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_ReleaseStream"), 1);
         EXPECT_EQ(mpp_emu_call_count("mpp_vo_release_screen_frame"), 1);
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_StopRecvPic"), 1);
         EXPECT_EQ(mpp_emu_vo_screen_frames_lent(), 0);
         const std::vector<std::string> snaps = snap_files(root);
         ASSERT_EQ(snaps.size(), 1u);
         JpegPicture pic;
         ASSERT_TRUE(jpeg_decode_file(root.unit("/plor/" + snaps[0]), &pic));
         EXPECT_EQ(pic.w, 1920);
         EXPECT_EQ(pic.h, 1080);
       }},
      // One file more than the folder held before, whatever the snapshot above left there.
      {"SAMPLE_COMM_VO_SaveSnap",
       [&] {
         // Listed inside the call because the snapshot row before has already written a file;
         // taken when the rows are built, the list would lack it.
         before_save = snap_files(root);
         return SAMPLE_COMM_VO_SaveSnap(&two_packs);
       },
       0,
       [&] {
         std::vector<std::string> now = snap_files(root);
         ASSERT_EQ(now.size(), before_save.size() + 1);
         std::string added;
         for (const std::string& name : now)
           if (std::find(before_save.begin(), before_save.end(), name) == before_save.end()) added = name;
         EXPECT_EQ(read_file(root.unit("/plor/" + added)), std::string("\xFF\xD8\x01\x02\x03\x04\xFF\xD9", 8));
       }},
      {"SAMPLE_COMM_VO_SnapStop", [] { return SAMPLE_COMM_VO_SnapStop(3); }, 0,
       [] {
         MppEmuVencInfo v{};
         EXPECT_FALSE(mpp_emu_venc_info(3, &v));
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_DestroyChn"), 1);
       }},
      // The failure row: a write-back the platform will not enable.
      {"SAMPLE_COMM_VO_StartWbc",
       [&] {
         // Counts from here: the earlier row already enabled write-back once. The attributes are
         // accepted, and only the enable is refused.
         mpp_emu_fail_call("HI_MPI_VO_EnableWbc", 1, 0xA00F8010u);
         return SAMPLE_COMM_VO_StartWbc(0, &wbc);
       },
       -1,
       [&] {
         EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_VO_StartWbc", "failed with 0xa00f8010!"));
         EXPECT_FALSE(thread_runs("emu_vo_wbc"));
       }},
  };
  run_routine_rows(rows);
}

TEST_F(SampleCommVoMore, ASnapshotIsThePictureTheOutputShows) {
  // The output must not change between the reference picture and the snapshot, otherwise the two
  // could show different frames.
  show_a_still_picture();
  std::vector<uint8_t> shown;
  int w = 0, h = 0;
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &shown, &w, &h));
  uint64_t shown_time = 0;
  uint32_t shown_frame = 0;
  // The stride is w * 3 because the picture is tightly packed RGB, three bytes for each pixel.
  ASSERT_TRUE(mpp_emu_timecode_read_rgb(shown.data(), w * 3, w, h, &shown_time, &shown_frame));
  const MppSize size{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  ASSERT_EQ(SAMPLE_COMM_VO_SnapStart(0, &size), 0);
  ASSERT_EQ(SAMPLE_COMM_VO_SnapProcess(0), 0);
  EXPECT_EQ(SAMPLE_COMM_VO_SnapStop(0), 0);
  const std::vector<std::string> snaps = snap_files(root);
  ASSERT_EQ(snaps.size(), 1u);
  JpegPicture pic;
  ASSERT_TRUE(jpeg_decode_file(root.unit("/plor/" + snaps[0]), &pic));
  EXPECT_EQ(pic.w, w);
  EXPECT_EQ(pic.h, h);
  uint64_t time_us = 0;
  uint32_t frame_no = 0;
  ASSERT_TRUE(pic.timecode(&time_us, &frame_no));
  // The time code is part of the picture, so equal codes prove that the file shows this very frame
  // and not an earlier or later one.
  EXPECT_EQ(time_us, shown_time);
  EXPECT_EQ(frame_no, shown_frame);
  // Besides its code, the file holds the shown picture (what JPEG keeps of it).
  EXPECT_LT(jpeg_picture_difference(pic, shown, w, h), 3.0);
}

// Breaks the snapshot at one step after another, on a single channel. After each fault the call
// must return -1 with its own message, no screen frame may stay borrowed, and the channel must be
// ready for the next round.
TEST_F(SampleCommVoMore, AFailedSnapshotGivesBackTheScreenFrameAndStopsTheChannel) {
  const MppSize screen{1920, 1080};
  ASSERT_EQ(SAMPLE_COMM_VO_SnapStart(0, &screen), 0);
  struct Fault {
    const char* call;
    uint32_t code;
    const char* line;
    bool started;  // the channel had begun taking pictures
  };
  // Listed in the order in which the snapshot reaches the calls. The first two fail before the
  // channel receives pictures, so there is nothing to stop; the other three must each lead to one
  // stop.
  const Fault faults[] = {
      {"mpp_vo_get_screen_frame", 0xA00F8006u, "mpp_vo_get_screen_frame failed with 0xa00f8006!", false},
      {"HI_MPI_VENC_StartRecvPicEx", 0xA0088009u, "HI_MPI_VENC_StartRecvPicEx failed with 0xa0088009!", false},
      {"mpp_venc_send_frame", 0xA008800Eu, "mpp_venc_send_frame failed with 0xa008800e!", true},
      {"HI_MPI_VENC_Query", 0xA0088005u, "HI_MPI_VENC_Query failed with 0xa0088005!", true},
      {"HI_MPI_VENC_GetStream", 0xA0088012u, "HI_MPI_VENC_GetStream failed with 0xa0088012!", true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.call);
    PrintCapture p;
    // The counter adds up over all rounds, so each fault is measured against its own starting
    // value.
    const int stops = mpp_emu_call_count("HI_MPI_VENC_StopRecvPic");
    mpp_emu_fail_call(f.call, 1, f.code);
    EXPECT_EQ(SAMPLE_COMM_VO_SnapProcess(0), -1);
    EXPECT_TRUE(printed_failure_line(p.texts(), "SAMPLE_COMM_VO_SnapProcess", f.line));
    EXPECT_EQ(mpp_emu_vo_screen_frames_lent(), 0);
    EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_StopRecvPic"), stops + (f.started ? 1 : 0));
    MppEmuVencInfo v{};
    ASSERT_TRUE(mpp_emu_venc_info(0, &v));
    // A channel left receiving would also spoil the next round, which starts the reception again.
    EXPECT_FALSE(v.receiving);
  }
  // None of the faults may leave a file behind, not even an empty one.
  EXPECT_TRUE(snap_files(root).empty());
  // The channel still serves a snapshot after all of them.
  EXPECT_EQ(SAMPLE_COMM_VO_SnapProcess(0), 0);
  EXPECT_EQ(snap_files(root).size(), 1u);
  EXPECT_EQ(SAMPLE_COMM_VO_SnapStop(0), 0);
}

TEST_F(SampleCommVoMore, ASnapshotThatCannotBeWrittenKeepsItsNumber) {
  VencPack pack{};
  uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xD9};
  pack.addr = bytes;
  pack.len = sizeof bytes;
  VencStream stream{};
  stream.packs = &pack;
  stream.pack_count = 1;
  ASSERT_EQ(SAMPLE_COMM_VO_SaveSnap(&stream), 0);
  const std::vector<std::string> first = snap_files(root);
  ASSERT_EQ(first.size(), 1u);
  // File names have the form snap_N.jpg. The prefix is five characters long and stoi stops at the
  // dot, so "snap_7.jpg" gives 7. The number is read from the name because the test does not
  // assume where counting starts.
  const int n = std::stoi(first[0].substr(5));
  // A folder where the next file goes: it cannot be opened as one.
  const std::string next = root.unit("/plor/snap_" + std::to_string(n + 1) + ".jpg");
  ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
  EXPECT_EQ(SAMPLE_COMM_VO_SaveSnap(&stream), -1);
  EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_VO_SaveSnap", "open file err"));
  // With the obstacle gone, the third save must land on exactly this path: the failed attempt did
  // not use up number n + 1.
  ASSERT_EQ(rmdir(next.c_str()), 0);
  EXPECT_EQ(SAMPLE_COMM_VO_SaveSnap(&stream), 0);
  EXPECT_EQ(read_file(next), std::string("\xFF\xD8\xFF\xD9", 4));
}

}  // namespace
