// The emulated platform's system, pools, bindings, memory zones, fault injection and
// counters: the rules the media routines rely on.
#include <gtest/gtest.h>

#include "emu/mpp/mpp_emu.h"
#include "tests/emu/mpp_emu_fixture.h"

namespace {

using SysTest = MppEmuTest;

// Start-up goes from the pools to the system, and the end goes the other way round. The refused
// calls in between must change nothing, since the right order still succeeds after them.
TEST_F(SysTest, BringUpFollowsThePlatformOrder) {
  MppSysConf sys{16};
  VbConf vb{};
  vb.max_pool_cnt = 2;
  vb.comm_pool[0] = {1024, 4, ""};
  EXPECT_EQ(MPP_CODE_SYS_NO_POINTER, res(HI_MPI_SYS_SetConf(nullptr)));
  EXPECT_EQ(0, HI_MPI_SYS_SetConf(&sys));
  // The system needs its pools first, the pools need their configuration.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_NOT_STARTED), res(HI_MPI_SYS_Init()));
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_UNSET), res(HI_MPI_VB_Init()));
  EXPECT_EQ(0, HI_MPI_VB_SetConf(&vb));
  EXPECT_EQ(0, HI_MPI_VB_Init());
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_WRONG_STATE), res(HI_MPI_VB_SetConf(&vb)));
  EXPECT_EQ(0, HI_MPI_SYS_Init());
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_WRONG_STATE), res(HI_MPI_SYS_SetConf(&sys)));
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_BUSY), res(mpp_vb_exit()));  // the system still runs
  EXPECT_EQ(1, mpp_emu_live_units(MPP_MOD_SYS));
  EXPECT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_vb_exit());
  EXPECT_EQ(0, mpp_emu_live_units());
}

TEST_F(SysTest, CleanUpWithNothingToCleanIsRefused) {
  // What the system start clears first, on a platform where nothing runs.
  EXPECT_NE(0, mpp_sys_exit());
  // All user ids and pool numbers are walked, and any non-zero code will do: a caller that clears
  // up before its first start has to expect a failure from each of these calls.
  for (int uid = 0; uid < MPP_VB_USER_COUNT; ++uid) EXPECT_NE(0, mpp_vb_exit_mod_comm_pool(uid));
  for (uint32_t pool = 0; pool < MPP_VB_POOL_COUNT; ++pool) EXPECT_NE(0, mpp_vb_destroy_pool(pool));
  EXPECT_NE(0, mpp_vb_exit());
  EXPECT_EQ(0, mpp_emu_live_units());
}

TEST_F(SysTest, PoolCountWordIsAMaximumAndPoolsAreAccounted) {
  VbConf vb{};
  vb.max_pool_cnt = 128;  // more than the 16 entries: only real entries count
  vb.comm_pool[0] = {3159552, 32, ""};
  vb.comm_pool[1] = {3159552, 16, ""};
  ASSERT_EQ(0, HI_MPI_VB_SetConf(&vb));
  ASSERT_EQ(0, HI_MPI_VB_Init());
  // The pools take block size times block count: 3159552 x (32 + 16) = 151658496 bytes.
  EXPECT_EQ(3159552ull * 48, mpp_emu_vb_pool_bytes());
  EXPECT_EQ(2, mpp_emu_live_units(MPP_MOD_VB));
  ASSERT_EQ(0, mpp_vb_exit());

  // 64 MiB is 67108864 bytes, less than the first pool alone needs (3159552 x 32 = 101105664), so
  // the configuration that started before now fails for lack of memory.
  mpp_emu_set_mmz_limit(64ull << 20);
  ASSERT_EQ(0, HI_MPI_VB_SetConf(&vb));
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_NO_MEMORY), res(HI_MPI_VB_Init()));
  mpp_emu_set_mmz_limit(384ull << 20);
}

// The decoder's pool has a cycle of its own beside the common pools that sys_up starts: configure,
// start, end. Ending it leaves nothing for a second end to do, which is therefore a failure.
TEST_F(SysTest, ModulePoolOfTheDecoder) {
  sys_up();
  VbConf mod{};
  mod.max_pool_cnt = 2;
  mod.comm_pool[0] = {3146496, 5, ""};
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_UNSET), res(HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC)));
  EXPECT_EQ(0, HI_MPI_VB_SetModPoolConf(MPP_VB_USER_VDEC, &mod));
  EXPECT_EQ(0, HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC));
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_WRONG_STATE), res(HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC)));
  EXPECT_EQ(0, mpp_vb_exit_mod_comm_pool(MPP_VB_USER_VDEC));
  EXPECT_NE(0, mpp_vb_exit_mod_comm_pool(MPP_VB_USER_VDEC));
  EXPECT_EQ(code(MPP_MOD_VB, MPP_REASON_BAD_ATTR), res(HI_MPI_VB_SetModPoolConf(22, &mod)));
}

TEST_F(SysTest, BlocksAndRegistersMapOntoPhysicalMemory) {
  sys_up();
  VbBlk b = HI_MPI_VB_GetBlock(MPP_VB_NO_POOL, 1920 * 1080 * 3 / 2, nullptr);
  ASSERT_NE(MPP_VB_NO_BLOCK, b);
  EXPECT_EQ(0u, mpp_vb_handle_to_pool_id(b));
  uint32_t phys = mpp_vb_handle_to_phys_addr(b);
  ASSERT_NE(0u, phys);
  auto* p = static_cast<uint32_t*>(mpp_sys_mmap(phys, 4096));
  ASSERT_NE(nullptr, p);
  p[0] = 0x12345678;
  // This reads by physical address, past the mapping, so an equal value shows that the mapping is
  // the memory itself and not a copy.
  EXPECT_EQ(0x12345678u, emu_mem_read32(phys));
  EXPECT_EQ(0, mpp_sys_munmap(p, 4096));
  EXPECT_NE(0, mpp_sys_munmap(p, 4096));
  EXPECT_EQ(0, mpp_vb_release_block(b));
  EXPECT_NE(0, mpp_vb_release_block(b));
  // A block larger than any pool's blocks is not there.
  EXPECT_EQ(MPP_VB_NO_BLOCK, HI_MPI_VB_GetBlock(MPP_VB_NO_POOL, 4000000, nullptr));

  // A register written through the platform's mapping is the one /dev/mem shows.
  auto* reg = static_cast<volatile uint32_t*>(mpp_sys_mmap(0x120F0164, 4));
  ASSERT_NE(nullptr, reg);
  *reg = 0xA5;
  // The cast drops volatile, which a plain pointer parameter does not accept. The value is read
  // back after the mapping has gone, so it has to live in the emulated memory.
  EXPECT_EQ(0, mpp_sys_munmap(const_cast<uint32_t*>(reg), 4));
  EXPECT_EQ(0xA5u, emu_mem_read32(0x120F0164));
}

TEST_F(SysTest, BindingRules) {
  // grp0 and g0c0 below hold the same three values. As a destination they mean the group, as a
  // source its channel 0.
  MppChn vi = chn(MPP_MOD_VI, 0, 0), grp0 = chn(MPP_MOD_VPSS, 0, 0);
  MppChn g0c0 = chn(MPP_MOD_VPSS, 0, 0), g0c1 = chn(MPP_MOD_VPSS, 0, 1);
  MppChn venc = chn(MPP_MOD_VENC, 0, 0), vo = chn(MPP_MOD_VO, 0, 0);
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_NOT_STARTED), res(HI_MPI_SYS_Bind(&vi, &grp0)));
  sys_up();
  EXPECT_EQ(0, HI_MPI_SYS_Bind(&vi, &grp0));
  EXPECT_EQ(0, HI_MPI_SYS_Bind(&g0c0, &venc));
  EXPECT_EQ(0, HI_MPI_SYS_Bind(&g0c0, &vo));  // one source may feed several destinations
  EXPECT_EQ(3, mpp_emu_binding_count());
  // One source per destination.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_EXISTS), res(HI_MPI_SYS_Bind(&g0c1, &vo)));
  // Even repeating the binding that already stands is refused, so binding twice is an error and
  // not a harmless no-op.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_EXISTS), res(HI_MPI_SYS_Bind(&g0c0, &vo)));
  MppChn src{};
  EXPECT_EQ(0, HI_MPI_SYS_GetBindbyDest(&vo, &src));
  EXPECT_EQ(MPP_MOD_VPSS, src.mod_id);
  EXPECT_EQ(0, src.chn_id);
  EXPECT_EQ(MPP_CODE_SYS_NO_POINTER, res(HI_MPI_SYS_GetBindbyDest(&vo, nullptr)));
  // Unbinding what is not bound fails, also with the wrong source.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_MISSING), res(HI_MPI_SYS_UnBind(&g0c1, &vo)));
  EXPECT_EQ(0, HI_MPI_SYS_UnBind(&g0c0, &vo));
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_MISSING), res(HI_MPI_SYS_UnBind(&g0c0, &vo)));
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_MISSING), res(HI_MPI_SYS_GetBindbyDest(&vo, &src)));
  // Without a source the destination's binding goes, whatever feeds it.
  EXPECT_EQ(0, HI_MPI_SYS_UnBind(nullptr, &venc));
  // Units that cannot stand at that end.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_Bind(&venc, &vo)));
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_Bind(&vi, &vi)));
  MppChn bad_grp = chn(MPP_MOD_VPSS, 256, 0);
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_Bind(&vi, &bad_grp)));
  // Three bindings were made and two taken away, those of vo and venc, which leaves VI to group 0.
  // The refused calls must not have added one.
  EXPECT_EQ(1, mpp_emu_binding_count());
  // The system's end drops every binding.
  EXPECT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_emu_binding_count());
}

// The system holds a binding by unit numbers, apart from the units themselves. A group can thus be
// destroyed and made again under it, and the caller need not bind a second time.
TEST_F(SysTest, BindingsSurviveDestroyAndRecreateOfEitherEnd) {
  sys_up();
  vpss_up(0, 1);
  MppChn vi = chn(MPP_MOD_VI, 0, 0), grp = chn(MPP_MOD_VPSS, 0, 0);
  ASSERT_EQ(0, HI_MPI_SYS_Bind(&vi, &grp));
  ASSERT_EQ(0, HI_MPI_VPSS_StopGrp(0));
  ASSERT_EQ(0, HI_MPI_VPSS_DestroyGrp(0));
  EXPECT_EQ(1, mpp_emu_binding_count());
  vpss_up(0, 1);
  MppChn src{};
  EXPECT_EQ(0, HI_MPI_SYS_GetBindbyDest(&grp, &src));
  EXPECT_EQ(MPP_MOD_VI, src.mod_id);
}

TEST_F(SysTest, FaultInjectionFailsTheNthCallOnly) {
  sys_up();
  const uint32_t injected = 0xA007800Cu;
  // Calls count from here: the first creation passes, the second gets the code and the third
  // passes again, since a fault covers one call unless a fourth argument asks for more.
  mpp_emu_fail_call("HI_MPI_VPSS_CreateGrp", 2, injected);
  VpssGrpAttr g{1920, 1080, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, HI_MPI_VPSS_CreateGrp(0, &g));
  EXPECT_EQ(injected, res(HI_MPI_VPSS_CreateGrp(1, &g)));
  EXPECT_EQ(1, mpp_emu_live_units(MPP_MOD_VPSS));  // the failing call made nothing
  EXPECT_EQ(0, HI_MPI_VPSS_CreateGrp(1, &g));
  // The failed call counts as well: one good, one failed, one good.
  EXPECT_EQ(3, mpp_emu_call_count("HI_MPI_VPSS_CreateGrp"));

  // Several calls in a row, from the nth on.
  mpp_emu_fail_call("HI_MPI_VPSS_StartGrp", 1, injected, 2);
  EXPECT_EQ(injected, res(HI_MPI_VPSS_StartGrp(0)));
  EXPECT_EQ(injected, res(HI_MPI_VPSS_StartGrp(0)));
  EXPECT_EQ(0, HI_MPI_VPSS_StartGrp(0));

  // A mapping call returns a pointer and has no room for a code, so the fault shows as null.
  mpp_emu_fail_call("mpp_sys_mmap", 1, 1);
  EXPECT_EQ(nullptr, mpp_sys_mmap(0x120F0000, 4));
  mpp_emu_clear_faults();
  void* p = mpp_sys_mmap(0x120F0000, 4);
  EXPECT_NE(nullptr, p);
  mpp_sys_munmap(p, 4);
}

TEST_F(SysTest, MemoryZonesAreRecordedOnceTheSystemIsUp) {
  const MppChn vdec1{MPP_MOD_VDEC, 0, 1};
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_NOT_STARTED), res(HI_MPI_SYS_SetMemConf(&vdec1, "ddr1")));
  sys_up();
  EXPECT_EQ(0, HI_MPI_SYS_SetMemConf(&vdec1, "ddr1"));
  const MppChn vpss0{MPP_MOD_VPSS, 0, 0};
  // A null name is recorded as an empty one. It is still an entry, so the lookup below finds it
  // and the final count is 2.
  EXPECT_EQ(0, HI_MPI_SYS_SetMemConf(&vpss0, nullptr));
  std::string zone;
  ASSERT_TRUE(mpp_emu_mem_zone(vdec1, &zone));
  EXPECT_EQ("ddr1", zone);
  ASSERT_TRUE(mpp_emu_mem_zone(vpss0, &zone));
  EXPECT_EQ("", zone);
  const MppChn vdec64{MPP_MOD_VDEC, 0, 64}, venc128{MPP_MOD_VENC, 0, 128};
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_SetMemConf(&vdec64, nullptr)));
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_SetMemConf(&venc128, nullptr)));
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_SetMemConf(&vdec1, "a-zone-name-of-16")));
  EXPECT_EQ(2, mpp_emu_mem_zone_count());
  ASSERT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_emu_mem_zone_count());
}

TEST_F(SysTest, ResetLeavesNoUnitNoBindingAndNoThread) {
  set_world(320, 240, 30);
  sys_up();
  vi_up(320, 240, 30);
  vpss_up(0, 2);
  MppChn vi = chn(MPP_MOD_VI, 0, 0), grp = chn(MPP_MOD_VPSS, 0, 0);
  ASSERT_EQ(0, HI_MPI_SYS_Bind(&vi, &grp));
  // The pools are taken out of the sum because sys_up makes them too, which leaves the four other
  // units.
  EXPECT_EQ(1 + 1 + 1 + 1, mpp_emu_live_units() - mpp_emu_live_units(MPP_MOD_VB));
  // The capture is still running and bound here, so the reset has to stop and unbind by itself.
  mpp_emu_reset();
  EXPECT_EQ(0, mpp_emu_live_units()) << mpp_emu_describe();
  EXPECT_EQ(0, mpp_emu_binding_count());
  EXPECT_EQ(0, mpp_emu_call_count("HI_MPI_VI_EnableChn"));
}

TEST(FrameRateCtl, KeepsEvenlySpreadFrames) {
  struct Case {
    int src, dst, frames, kept;
  };
  // The numbers are source rate, destination rate, frames offered and frames kept: 60 to 45 keeps
  // 4 x 45 / 60 = 3. A higher destination rate cannot add frames, and the cases with 0 or -1 keep
  // them all.
  const Case cases[] = {{60, 45, 4, 3},  {60, 45, 60, 45}, {60, 30, 10, 5}, {50, 25, 50, 25},
                        {60, 60, 20, 20}, {30, 60, 20, 20}, {60, 0, 7, 7},   {-1, -1, 9, 9},
                        {60, 1, 120, 2}};
  for (const Case& c : cases) {
    // A fresh object for each case, because what keep() answers depends on the calls before it.
    mppemu::FrameRateCtl frc;
    frc.set(c.src, c.dst);
    int kept = 0;
    for (int i = 0; i < c.frames; ++i) kept += frc.keep();
    EXPECT_EQ(c.kept, kept) << c.src << " -> " << c.dst;
  }
  // 60 to 45: of every four frames three go on, the dropped one at the same place.
  mppemu::FrameRateCtl frc;
  frc.set(60, 45);
  std::string pattern;
  for (int i = 0; i < 8; ++i) pattern += frc.keep() ? 'k' : '-';
  // The group "k-kk" comes twice: counted from 0, frames 1 and 5 are dropped, and the very first
  // frame is kept.
  EXPECT_EQ("k-kkk-kk", pattern);
}

}  // namespace
