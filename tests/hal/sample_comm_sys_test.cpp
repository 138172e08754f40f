/*
 * Checks the system and picture-processing helpers against an emulated media platform. The size,
 * block and suffix helpers are called directly and compared with tables of expected results. The
 * tests that start units run on the MediaTest fixture: they make a call, then read the emulator's
 * call counts, live units and pool bytes to see how far it got and what it left. Refusals are
 * armed just before the call that must meet them. The last test runs a list of rows whose checks
 * build on the state and the counts left by earlier rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/hi3520dv400/sample_comm_sys.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

struct PicRow {
  int32_t code;
  // The height under norm 0, then the one expected under both norm 1 and norm 2. Code 1 gives 360
  // x 288 and 360 x 240; for sizes such as 1920 x 1080 the two are equal.
  uint32_t width, h_norm0, h_other;
};

const PicRow kPics[] = {
    {0, 180, 144, 120},     {1, 360, 288, 240},     {2, 360, 576, 480},     {4, 720, 576, 480},
    {5, 960, 576, 480},     {8, 320, 240, 240},     {9, 640, 480, 480},     {10, 1024, 768, 768},
    {11, 1400, 1050, 1050}, {12, 1600, 1200, 1200}, {13, 2048, 1536, 1536}, {14, 854, 480, 480},
    {15, 1680, 1050, 1050}, {16, 1920, 1200, 1200}, {17, 2560, 1600, 1600}, {18, 1280, 720, 720},
    {19, 1920, 1080, 1080}, {20, 1920, 540, 540},
};

TEST(SampleCommSysGetPicSize, EveryCodeUnderBothNorms) {
  for (const auto& r : kPics) {
    for (int32_t norm : {0, 1, 2}) {
      MppSize s{};
      ASSERT_EQ(SAMPLE_COMM_SYS_GetPicSize(norm, r.code, &s), 0) << r.code;
      EXPECT_EQ(s.width, r.width) << r.code;
      EXPECT_EQ(s.height, norm == 0 ? r.h_norm0 : r.h_other) << r.code << " norm " << norm;
    }
  }
}

TEST(SampleCommSysGetPicSize, CodesWithoutSizeFailSilentlyAndLeaveTheOutput) {
  for (int32_t code : {3, 6, 7, 21, 22, -1}) {
    PrintCapture prints;
    // Sentinel values that no table row uses, so a refused code that still wrote a zero or a
    // default size would show.
    MppSize s{11, 22};
    EXPECT_EQ(SAMPLE_COMM_SYS_GetPicSize(1, code, &s), -1) << code;
    EXPECT_EQ(s.width, 11u);
    EXPECT_EQ(s.height, 22u);
    EXPECT_TRUE(prints.texts().empty());
  }
}

struct BlkRow {
  int32_t norm, code, fmt;
  uint32_t align;
  int32_t compress;
  // A refused call returns 0xFFFFFFFF, which is -1 read as unsigned, so a caller has to test for
  // it before using the result as a size.
  uint32_t bytes;
  const char* message;  // printed on failure
};

// Both sides are rounded up to the alignment before multiplying: 720 x 576 at 32 becomes 736 x
// 576, and 180 x 120 at 16 becomes 192 x 128. The header is added for compress 1 only; 0 and 2
// give the same size.
const BlkRow kBlk[] = {
    // 1920 x 1088 x 3 / 2 = 3,133,440 plus a header of 1088 x 24.
    {1, 19, 23, 16, 1, 3159552, nullptr},
    {1, 19, 23, 16, 0, 3133440, nullptr},
    {1, 19, 23, 16, 2, 3133440, nullptr},
    // 4:2:2: two bytes a pixel, header 32 bytes a line.
    {1, 19, 22, 16, 1, 1920 * 1088 * 2 + 1088 * 32, nullptr},
    {1, 19, 23, 64, 0, 1920 * 1088 * 3 / 2, nullptr},
    {0, 4, 23, 32, 0, 736 * 576 * 3 / 2, nullptr},
    {1, 0, 23, 16, 0, 192 * 128 * 3 / 2, nullptr},
    {1, 19, 23, 8, 1, 0xFFFFFFFFu, "system align width[8] input failed!"},
    {1, 19, 21, 16, 1, 0xFFFFFFFFu, "pixel format[21] input failed!"},
    {1, 3, 23, 16, 1, 0xFFFFFFFFu, "get picture size[3] failed!"},
};

TEST(SampleCommSysCalcPicVbBlkSize, SizesAndRefusals) {
  for (const auto& r : kBlk) {
    // A fresh capture for each row, so a message printed by an earlier row can't satisfy this one.
    PrintCapture prints;
    EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(r.norm, r.code, r.fmt, r.align, r.compress), r.bytes)
        << r.code << "/" << r.fmt << "/" << r.align;
    if (r.message) {
      EXPECT_TRUE(prints.contains(r.message)) << r.message;
    }
  }
}

TEST(SampleCommSysPayload, FileSuffixes) {
  // The buffer is reused on purpose: ".jpg" is shorter than ".h264", so a missing terminator would
  // leave the old "4" at the end.
  char s[16] = {};
  EXPECT_EQ(SAMPLE_COMM_SYS_Payload2FilePostfix(96, s), 0);
  EXPECT_STREQ(s, ".h264");
  EXPECT_EQ(SAMPLE_COMM_SYS_Payload2FilePostfix(26, s), 0);
  EXPECT_STREQ(s, ".jpg");
  EXPECT_EQ(SAMPLE_COMM_SYS_Payload2FilePostfix(1002, s), 0);
  EXPECT_STREQ(s, ".mjp");
  PrintCapture prints;
  EXPECT_EQ(SAMPLE_COMM_SYS_Payload2FilePostfix(265, s), -1);
  EXPECT_TRUE(prints.contains("payload type err!"));
}

using SampleCommSys = MediaTest;

TEST_F(SampleCommSys, InitWithTheTransmitterPoolsAndShutdownLeaveNothing) {
  uint32_t blk = SAMPLE_COMM_SYS_CalcPicVbBlkSize(1, 19, 23, 16, 1);
  VbConf vb{};
  vb.max_pool_cnt = 128;  // a maximum: only the 16 entries of the record exist
  vb.comm_pool[0] = {blk, 32, {}};
  vb.comm_pool[1] = {blk, 16, {}};
  ASSERT_EQ(SAMPLE_COMM_SYS_Init(&vb), 0);
  // Both pools use the same block size, so the total is (32 + 16) blocks of 3,159,552 bytes, or
  // 151,658,496.
  EXPECT_EQ(mpp_emu_vb_pool_bytes(), uint64_t{blk} * 48);
  EXPECT_GT(mpp_emu_live_units(), 0);
  SAMPLE_COMM_SYS_Shutdown();
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
}

TEST_F(SampleCommSys, InitClearsWhatAnEarlierRunLeft) {
  VbConf vb{};
  vb.max_pool_cnt = 2;
  vb.comm_pool[0] = {4096, 4, {}};
  ASSERT_EQ(SAMPLE_COMM_SYS_Init(&vb), 0);
  ASSERT_EQ(SAMPLE_COMM_SYS_Init(&vb), 0);  // pools and system were up: cleared first
  // 16,384 bytes is one set of pools. Had the first set survived the second call, the total would
  // be 32,768.
  EXPECT_EQ(mpp_emu_vb_pool_bytes(), 4096u * 4);
}

TEST_F(SampleCommSys, InitWithoutConfigurationFails) {
  EXPECT_EQ(SAMPLE_COMM_SYS_Init(nullptr), -1);
  EXPECT_TRUE(prints.contains("input parameter is null, it is invaild!"));
}

TEST_F(SampleCommSys, InitStopsAtTheFirstRefusedStep) {
  VbConf vb{};
  vb.max_pool_cnt = 1;
  vb.comm_pool[0] = {4096, 4, {}};
  mpp_emu_fail_call("HI_MPI_SYS_Init", 1, 0xA0028010u);
  EXPECT_EQ(SAMPLE_COMM_SYS_Init(&vb), -1);
  EXPECT_TRUE(prints.contains("HI_MPI_SYS_Init failed!"));
  // The refusal counts calls from the moment it is armed, so 1 means the next HI_MPI_VB_SetConf,
  // whatever the first attempt already called.
  mpp_emu_fail_call("HI_MPI_VB_SetConf", 1, 0xA0018003u);
  EXPECT_EQ(SAMPLE_COMM_SYS_Init(&vb), -1);
  EXPECT_TRUE(prints.contains("HI_MPI_VB_SetConf failed!"));
  // The single call belongs to the first attempt, which set up the pools before HI_MPI_SYS_Init
  // was refused. The second attempt ended at HI_MPI_VB_SetConf and never got here.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VB_Init"), 1);
}

class SampleCommVpss : public MediaTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because init_system works on the environment it prepares.
    MediaTest::SetUp();
    init_system();
  }
};

TEST_F(SampleCommVpss, StartWithoutAttributesBuildsThemFromTheSize) {
  MppSize size{1920, 1080};
  EXPECT_EQ(SAMPLE_COMM_VPSS_Start(2, &size, 1, nullptr), 0);
  EXPECT_TRUE(log.contains("vpss input attr null ..."));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VPSS_CreateGrp"), 2);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VPSS_EnableChn"), 2);
  EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(2, 1), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VPSS), 0);
}

TEST_F(SampleCommVpss, ACountOfZeroDoesNothing) {
  MppSize size{1920, 1080};
  EXPECT_EQ(SAMPLE_COMM_VPSS_Start(0, &size, 4, nullptr), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VPSS_CreateGrp"), 0);
}

TEST_F(SampleCommVpss, StopOfMoreGroupsThanExistStopsTheLowOnesThenFails) {
  MppSize size{1920, 1080};
  VpssGrpAttr attr{1920, 1080, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(SAMPLE_COMM_VPSS_Start(2, &size, 4, &attr), 0);
  // Groups 0 and 1 are taken down, then group 2, which was never created, is refused before its
  // destroy call. Hence two destroys and -1, with nothing left alive.
  EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(3, 4), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VPSS_DestroyGrp"), 2);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VPSS), 0);
  EXPECT_TRUE(prints.contains("failed with 0xa007"));
}

TEST_F(SampleCommVpss, AFailedStartLeavesWhatItMade) {
  MppSize size{1920, 1080};
  // Channels 0 and 1 are enabled and the third call is refused. Start doesn't roll back, so after
  // -1 the caller still has the group to stop.
  mpp_emu_fail_call("HI_MPI_VPSS_EnableChn", 3, 0xA0078003u);
  EXPECT_EQ(SAMPLE_COMM_VPSS_Start(1, &size, 4, nullptr), -1);
  EXPECT_TRUE(prints.contains("HI_MPI_VPSS_EnableChn failed with 0xa0078003"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VPSS_StartGrp"), 0);
  EXPECT_GE(mpp_emu_live_units(MPP_MOD_VPSS), 1);
}

// ---- the routines of the family that the sequences do not use ----

std::string zone_of(const MppChn& unit) {
  // Differs from the empty string, which is a valid zone here, so a lookup that writes nothing
  // can't pass for one.
  std::string zone = "(none)";
  mpp_emu_mem_zone(unit, &zone);
  return zone;
}

// Row order matters: the register read expects the value written by the row before it, and call
// counts accumulate across rows.
TEST_F(SampleCommSys, EveryRoutineOfTheFamilyOnTheBoard) {
  init_system();
  const MppSize size{1920, 1080};
  // Group 0 must exist for the pre-scale rows near the end.
  ASSERT_EQ(SAMPLE_COMM_VPSS_Start(1, &size, 1, nullptr), 0);
  constexpr uint32_t kRegister = 0x120F0010u;  // a register of the board's register space
  uint32_t read_back = 0;
  // 44 isn't a multiple of 16, so the expected result shows the rounding: 48 x 48 x 64 = 147,456.
  const MppSize hist{44, 44};
  const std::vector<RoutineRow> rows = {
      {"SAMPLE_COMM_SYS_MemConfig", [] { return SAMPLE_COMM_SYS_MemConfig(); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_SYS_SetMemConf"), 64 + 256 + 128 + 1);
         EXPECT_EQ(mpp_emu_mem_zone_count(), 64 + 256 + 128 + 1);
         // This and the next three lookups take the last index of each range, so a loop ending one
         // short would show.
         EXPECT_EQ(zone_of({MPP_MOD_VDEC, 0, 63}), "");
         EXPECT_EQ(zone_of({MPP_MOD_VPSS, 255, 0}), "");
         EXPECT_EQ(zone_of({MPP_MOD_VENC, 0, 127}), "");
         EXPECT_EQ(zone_of({MPP_MOD_VO, 0, 0}), "");
       }},
      {"SAMPLE_COMM_VPSS_MemConfig", [] { return SAMPLE_COMM_VPSS_MemConfig(); }, 0,
       [] {
         // Even groups get the empty zone and odd ones "ddr1"; both ends of the range are checked.
         EXPECT_EQ(zone_of({MPP_MOD_VPSS, 0, 0}), "");
         EXPECT_EQ(zone_of({MPP_MOD_VPSS, 1, 0}), "ddr1");
         EXPECT_EQ(zone_of({MPP_MOD_VPSS, 254, 0}), "");
         EXPECT_EQ(zone_of({MPP_MOD_VPSS, 255, 0}), "ddr1");
         EXPECT_EQ(mpp_emu_mem_zone_count(), 64 + 256 + 128 + 1);  // the same units, new zones
       }},
      {"SAMPLE_COMM_SYS_RegWrite32", [] { return SAMPLE_COMM_SYS_RegWrite32(kRegister, 0x5A5AC3C3u); }, 0,
       [] {
         EXPECT_EQ(mpp_emu_call_count("mpp_sys_mmap"), 1);
         // The mapping is released within the same call, so repeated register accesses don't pile
         // up mappings.
         EXPECT_EQ(mpp_emu_call_count("mpp_sys_munmap"), 1);
       }},
      {"SAMPLE_COMM_SYS_RegRead32", [&] { return SAMPLE_COMM_SYS_RegRead32(kRegister, &read_back); }, 0,
       [&] {
         EXPECT_EQ(read_back, 0x5A5AC3C3u);  // what the write left in the board's memory
         // One more than after the write. The next row expects 2 again, as a null destination is
         // refused before anything is mapped.
         EXPECT_EQ(mpp_emu_call_count("mpp_sys_mmap"), 2);
       }},
      {"SAMPLE_COMM_SYS_RegRead32 without a place for the value",
       [] { return SAMPLE_COMM_SYS_RegRead32(kRegister, nullptr); }, static_cast<int32_t>(0xA0028006u),
       [] { EXPECT_EQ(mpp_emu_call_count("mpp_sys_mmap"), 2); }},
      {"SAMPLE_COMM_SYS_CalcHistVbBlkSize",
       [&] { return static_cast<int32_t>(SAMPLE_COMM_SYS_CalcHistVbBlkSize(0, PIC_SIZE_1920x1080, &hist, 16)); },
       48 * 48 * 64,
       [&] {
         EXPECT_TRUE(prints.contains("stPicSize.u32Width1920,pstHistBlkSize->u32Width44\n"
                                     ",stPicSize.u32Height1080,pstHistBlkSize->u32Height44\n"));
       }},
      {"SAMPLE_COMM_EnableVpssPreScale", [] { return SAMPLE_COMM_EnableVpssPreScale(0, 960, 540); }, 0,
       [] {
         VpssPreScale pre{};
         ASSERT_TRUE(mpp_emu_vpss_settings(0, &pre, nullptr));
         EXPECT_EQ(pre.enable, 1);
         EXPECT_EQ(pre.dest_size.width, 960u);
         EXPECT_EQ(pre.dest_size.height, 540u);
       }},
      {"SAMPLE_COMM_DisableVpssPreScale", [] { return SAMPLE_COMM_DisableVpssPreScale(0, 960, 540); }, 0,
       [] {
         VpssPreScale pre{};
         ASSERT_TRUE(mpp_emu_vpss_settings(0, &pre, nullptr));
         EXPECT_EQ(pre.enable, 0);
       }},
      // The failure row: the board refuses the zone of the first processing group.
      {"SAMPLE_COMM_SYS_MemConfig",
       [] {
         // Counted from arming, not from the 705 calls made by earlier rows: the 64 decoder
         // channels pass, and the 65th call is group 0.
         mpp_emu_fail_call("HI_MPI_SYS_SetMemConf", 65, 0xA0028003u);
         return SAMPLE_COMM_SYS_MemConfig();
       },
       -1,
       [&] {
         EXPECT_TRUE(printed_failure_line(prints.texts(), "SAMPLE_COMM_SYS_MemConfig", "HI_MPI_SYS_SetMemConf ERR !"));
         // It stopped at the refused call: the first run, the groups' run, then 65 calls.
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_SYS_SetMemConf"), (64 + 256 + 128 + 1) + 256 + 65);
       }},
  };
  run_routine_rows(rows);
}

}  // namespace
