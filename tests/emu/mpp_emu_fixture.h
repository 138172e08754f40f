// What the tests of the emulated media platform share: a fresh root with a chosen world,
// the platform reset around each test, and short ways to bring units up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/world/world.h"
#include "port/mpp/mpp.h"
#include "tests/support/test_support.h"

inline uint32_t code(int32_t mod, uint32_t reason) { return mpp_err_code(mod, reason); }
inline uint32_t res(int32_t r) { return static_cast<uint32_t>(r); }

class MppEmuTest : public ::testing::Test {
 public:
  void SetUp() override {
    mpp_emu_reset();
    mpp_emu_vi_set_noise(3);
  }
  void TearDown() override { mpp_emu_reset(); }

  // Replaces the world's input section (and the sink) of the default world.
  void set_world(int width, int height, int fps, bool present = true, bool sink = true) {
    std::string text = "[input]\npresent = " + std::to_string(present ? 1 : 0) +
                       "\ntype = hdmi\nwidth = " + std::to_string(width) +
                       "\nheight = " + std::to_string(height) + "\nfps = " + std::to_string(fps) +
                       "\nscan = 0\n[output]\nsink_plugged = " + std::to_string(sink ? 1 : 0) + "\n";
    emu_make_parents(emu_world_file());
    write_file(emu_world_file(), text);
  }

  // Pools and system as the media sequences bring them up.
  static void sys_up() {
    VbConf vb{};
    vb.max_pool_cnt = 128;
    vb.comm_pool[0] = {3159552, 8, ""};
    ASSERT_EQ(0, HI_MPI_VB_SetConf(&vb));
    ASSERT_EQ(0, HI_MPI_VB_Init());
    MppSysConf sys{16};
    ASSERT_EQ(0, HI_MPI_SYS_SetConf(&sys));
    ASSERT_EQ(0, HI_MPI_SYS_Init());
  }

  static ViDevAttr bt1120() {
    ViDevAttr a{};
    a.intf_mode = 3;
    a.comp_mask[0] = 0xFF000000;
    a.comp_mask[1] = 0x00FF0000;
    a.data_seq = 1;
    a.vsync = 1;
    return a;
  }

  static ViChnAttr vi_chn(uint32_t w, uint32_t h, int src_fps, int dst_fps) {
    ViChnAttr a{};
    a.cap_rect = {0, 0, w, h};
    a.dest_size = {w, h};
    a.cap_sel = 2;
    a.scan_mode = 1;
    a.pixel_format = MPP_PIXEL_YUV420SP;
    a.src_frame_rate = src_fps;
    a.dst_frame_rate = dst_fps;
    return a;
  }

  // VI device 0 and channel 0 capturing w x h.
  static void vi_up(uint32_t w, uint32_t h, int fps) {
    ViDevAttr d = bt1120();
    ASSERT_EQ(0, HI_MPI_VI_SetDevAttr(0, &d));
    ASSERT_EQ(0, HI_MPI_VI_EnableDev(0));
    ViChnAttr c = vi_chn(w, h, fps, fps);
    ASSERT_EQ(0, HI_MPI_VI_SetChnAttr(0, &c));
    ASSERT_EQ(0, HI_MPI_VI_EnableChn(0));
  }

  // VPSS group grp with its channels 0..chns-1 enabled and started.
  static void vpss_up(int grp, int chns, uint32_t max_w = 1920, uint32_t max_h = 1080) {
    VpssGrpAttr g{max_w, max_h, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, HI_MPI_VPSS_CreateGrp(grp, &g));
    VpssChnAttr c{0, 1, 0, 0, 0, 0, 0xFFFFFF, 0};
    for (int i = 0; i < chns; ++i) {
      ASSERT_EQ(0, HI_MPI_VPSS_SetChnAttr(grp, i, &c));
      ASSERT_EQ(0, HI_MPI_VPSS_EnableChn(grp, i));
    }
    ASSERT_EQ(0, HI_MPI_VPSS_StartGrp(grp));
  }

  // VO device 0, layer 0 of w x h and window 0 covering it.
  static void vo_up(uint32_t w, uint32_t h, int32_t sync = 12, uint32_t bg = 0x0000FF) {
    VoPubAttr pub{};
    pub.bg_color = bg;
    pub.intf_type = 0x24;
    pub.intf_sync = sync;
    ASSERT_EQ(0, HI_MPI_VO_SetPubAttr(0, &pub));
    ASSERT_EQ(0, HI_MPI_VO_Enable(0));
    VoLayerAttr l{};
    l.disp_rect = {0, 0, w, h};
    l.image_size = {w, h};
    l.disp_frm_rt = 60;
    l.pixel_format = MPP_PIXEL_YUV420SP;
    ASSERT_EQ(0, HI_MPI_VO_SetVideoLayerAttr(0, &l));
    ASSERT_EQ(0, HI_MPI_VO_EnableVideoLayer(0));
    VoChnAttr c{0, {0, 0, w, h}, 0};
    ASSERT_EQ(0, HI_MPI_VO_SetChnAttr(0, 0, &c));
    ASSERT_EQ(0, HI_MPI_VO_EnableChn(0, 0));
  }

  // An H.264 constant-bit-rate channel as the transmitter asks for it.
  static VencChnAttr h264_cbr(uint32_t w, uint32_t h, uint32_t src, uint32_t dst, uint32_t kbps,
                              uint32_t gop, uint32_t profile = 1) {
    VencChnAttr a{};
    a.payload_type = MPP_PT_H264;
    a.codec.h26x = {w, h, w * h * 2, profile, 1, w, h};
    a.rc_mode = MPP_RC_H264_CBR;
    a.rc.cbr = {gop, 1, src, dst, kbps, 1, {0, 0}};
    return a;
  }

  static MppChn chn(int32_t mod, int32_t dev, int32_t c) { return {mod, dev, c}; }

  TempRoot root;
};
