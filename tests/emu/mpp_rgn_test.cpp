// The emulated platform's overlay regions and covers: their rules and refusals, and what a
// processing group makes of them: opaque pixels exactly where the region stands, clear
// pixels not at all, clipped at the picture's edges, each channel's blend in a copy of its
// own, and a cover's rectangle in its colour.
#include <gtest/gtest.h>

#include <functional>

#include "tests/emu/mpp_decode_fixture.h"

namespace {

using RgnTest = MppDecodeTest;

RgnAttr overlay(uint32_t w, uint32_t h) { return {MPP_RGN_OVERLAY, MPP_PIXEL_ARGB8888, 0, w, h}; }

RgnChnAttr placed(int32_t x, int32_t y, uint32_t alpha = 255) {
  RgnChnAttr a{};
  a.show = 1;
  a.type = MPP_RGN_OVERLAY;
  a.point_x = x;
  a.point_y = y;
  a.fg_alpha = alpha;
  a.bg_alpha = alpha;
  return a;
}

// ARGB8888 pixels, alpha in the top byte.
struct Bitmap {
  int w, h;
  std::vector<uint32_t> px;
  Bitmap(int width, int height, std::function<uint32_t(int, int)> pixel) : w(width), h(height) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px.push_back(pixel(x, y));
  }
  RgnBitmap record() { return {MPP_PIXEL_ARGB8888, static_cast<uint32_t>(w), static_cast<uint32_t>(h), px.data()}; }
};

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kClearRed = 0x00FF0000;  // red, but fully transparent

TEST_F(RgnTest, RegionRulesAndRefusals) {
  RgnAttr a = overlay(1920, 1080);
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_NOT_STARTED), res(HI_MPI_RGN_Create(0, &a)));
  sys_up();
  struct Case {
    const char* what;
    int32_t handle;
    std::function<void(RgnAttr&)> change;
    uint32_t reason;
  };
  const Case refused[] = {
      {"handle 128", 128, [](RgnAttr&) {}, MPP_REASON_BAD_CHN},
      {"type 5", 0, [](RgnAttr& r) { r.type = 5; }, MPP_REASON_BAD_ATTR},
      {"semi-planar pixels", 0, [](RgnAttr& r) { r.pixel_format = MPP_PIXEL_YUV420SP; }, MPP_REASON_UNSUPPORTED},
      {"width 0", 0, [](RgnAttr& r) { r.width = 0; }, MPP_REASON_BAD_ATTR},
      {"height 4097", 0, [](RgnAttr& r) { r.height = 4097; }, MPP_REASON_BAD_ATTR},
  };
  for (const Case& c : refused) {
    RgnAttr r = a;
    c.change(r);
    EXPECT_EQ(code(MPP_MOD_RGN, c.reason), res(HI_MPI_RGN_Create(c.handle, &r))) << c.what;
  }
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_NO_POINTER), res(HI_MPI_RGN_Create(0, nullptr)));
  ASSERT_EQ(0, HI_MPI_RGN_Create(0, &a));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_EXISTS), res(HI_MPI_RGN_Create(0, &a)));
  EXPECT_EQ(1, mpp_emu_live_units(MPP_MOD_RGN));

  MppChn grp0 = chn(MPP_MOD_VPSS, 0, 0);
  RgnChnAttr at = placed(80, 20);
  // A region goes on an existing processing group's channel.
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(HI_MPI_RGN_AttachToChn(0, &grp0, &at)));
  vpss_up(0, 1);
  MppChn window = chn(MPP_MOD_VO, 0, 0), chn4 = chn(MPP_MOD_VPSS, 0, 4);
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_UNSUPPORTED), res(HI_MPI_RGN_AttachToChn(0, &window, &at)));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_BAD_ATTR), res(HI_MPI_RGN_AttachToChn(0, &chn4, &at)));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(HI_MPI_RGN_AttachToChn(1, &grp0, &at)));
  struct Placement {
    const char* what;
    std::function<void(RgnChnAttr&)> change;
  };
  const Placement bad[] = {
      {"show 2", [](RgnChnAttr& p) { p.show = 2; }},
      {"another type", [](RgnChnAttr& p) { p.type = MPP_RGN_COVER; }},
      {"left of the picture", [](RgnChnAttr& p) { p.point_x = -2; }},
      {"alpha 256", [](RgnChnAttr& p) { p.fg_alpha = 256; }},
      {"layer 8", [](RgnChnAttr& p) { p.layer = 8; }},
  };
  for (const Placement& b : bad) {
    RgnChnAttr p = at;
    b.change(p);
    EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_BAD_ATTR), res(HI_MPI_RGN_AttachToChn(0, &grp0, &p))) << b.what;
  }
  ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(0, &grp0, &at));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_EXISTS), res(HI_MPI_RGN_AttachToChn(0, &grp0, &at)));
  // Display attributes only where the region is attached (the set-up also tries channel 3).
  MppChn grp0_chn3 = chn(MPP_MOD_VPSS, 0, 3);
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(mpp_rgn_set_display_attr(0, &grp0_chn3, &at)));
  EXPECT_EQ(0, mpp_rgn_set_display_attr(0, &grp0, &at));

  Bitmap four(4, 4, [](int, int) { return kWhite; });
  RgnBitmap b = four.record();
  EXPECT_EQ(0, HI_MPI_RGN_SetBitMap(0, &b));
  RgnBitmap wrong = b;
  wrong.pixel_format = MPP_PIXEL_YUV420SP;
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_BAD_ATTR), res(HI_MPI_RGN_SetBitMap(0, &wrong)));
  RgnBitmap wide = b;
  wide.width = 1921;
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_BAD_ATTR), res(HI_MPI_RGN_SetBitMap(0, &wide)));
  RgnBitmap empty = b;
  empty.data = nullptr;
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_NO_POINTER), res(HI_MPI_RGN_SetBitMap(0, &empty)));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(HI_MPI_RGN_SetBitMap(1, &b)));

  // The attachment stays while its group is destroyed and made again.
  ASSERT_EQ(0, HI_MPI_VPSS_StopGrp(0));
  ASSERT_EQ(0, HI_MPI_VPSS_DestroyGrp(0));
  vpss_up(0, 1);
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_EXISTS), res(HI_MPI_RGN_AttachToChn(0, &grp0, &at)));

  EXPECT_EQ(0, mpp_rgn_detach_from_chn(0, &grp0));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(mpp_rgn_detach_from_chn(0, &grp0)));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(mpp_rgn_set_display_attr(0, &grp0, &at)));
  EXPECT_EQ(0, mpp_rgn_destroy(0));
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_MISSING), res(mpp_rgn_destroy(0)));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_RGN));

  // The system's end takes the regions with it.
  ASSERT_EQ(0, HI_MPI_RGN_Create(1, &a));
  ASSERT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_RGN));
}

TEST_F(RgnTest, CoverRulesAndRefusals) {
  sys_up();
  vpss_up(0, 1);
  RgnAttr cover{MPP_RGN_COVER, 0, 0, 0, 0};  // a cover's size and colour come with its placement
  ASSERT_EQ(0, HI_MPI_RGN_Create(2, &cover));
  RgnChnAttr at{};
  at.show = 1;
  at.type = MPP_RGN_COVER;
  at.cover_rect = {16, 8, 64, 32};
  at.cover_color = 0xFF0000;
  struct Placement {
    const char* what;
    std::function<void(RgnChnAttr&)> change;
  };
  const Placement bad[] = {
      {"an overlay's type", [](RgnChnAttr& p) { p.type = MPP_RGN_OVERLAY; }},
      {"left of the picture", [](RgnChnAttr& p) { p.cover_rect.x = -2; }},
      {"one pixel wide", [](RgnChnAttr& p) { p.cover_rect.width = 1; }},
      {"wider than any picture", [](RgnChnAttr& p) { p.cover_rect.width = 4097; }},
      {"a colour word above 24 bits", [](RgnChnAttr& p) { p.cover_color = 0x1000000; }},
  };
  MppChn grp0 = chn(MPP_MOD_VPSS, 0, 0);
  for (const Placement& b : bad) {
    RgnChnAttr p = at;
    b.change(p);
    EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_BAD_ATTR), res(HI_MPI_RGN_AttachToChn(2, &grp0, &p))) << b.what;
  }
  ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(2, &grp0, &at));
  // A cover has no bitmap.
  uint32_t px = kWhite;
  RgnBitmap b{MPP_PIXEL_ARGB8888, 1, 1, &px};
  EXPECT_EQ(code(MPP_MOD_RGN, MPP_REASON_UNSUPPORTED), res(HI_MPI_RGN_SetBitMap(2, &b)));
  EXPECT_EQ(0, mpp_rgn_detach_from_chn(2, &grp0));
  EXPECT_EQ(0, mpp_rgn_destroy(2));
}

// A black picture from the JPEG decoder through group 0 channel 0 onto a window of the
// same size, so that what the window shows is the group's picture pixel for pixel.
class RgnBlendTest : public RgnTest {
 public:
  void SetUp() override {
    RgnTest::SetUp();
    decode_sys_up();
    vdec_up(1, MPP_PT_JPEG, kW, kH);
    vpss_up(0, 2, kW, kW);
    black = make_jpeg(kW, kH);
    bind(chn(MPP_MOD_VDEC, 0, 1), chn(MPP_MOD_VPSS, 0, 0));
  }

  // Sends the black picture and waits for the windows to show it (n windows).
  void show_black(int windows = 1) {
    uint64_t before = mpp_emu_stats().shown;
    ASSERT_EQ(0, send(1, black));
    ASSERT_TRUE(shown_reaches(before + windows));
  }

  static constexpr int kW = 320, kH = 180;
  std::vector<uint8_t> black;
};

TEST_F(RgnBlendTest, OpaquePixelsShowExactlyAtTheRegionsPositionClippedAtTheEdges) {
  vo_up(kW, kH, 12, 0x00FF00);
  bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  RgnAttr a = overlay(64, 64);
  ASSERT_EQ(0, HI_MPI_RGN_Create(1, &a));
  MppChn grp0 = chn(MPP_MOD_VPSS, 0, 0);
  RgnChnAttr at = placed(0, 0);
  ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(1, &grp0, &at));
  // A 4 x 4 checker of opaque white and clear red, 40 x 20, with one opaque column at its
  // right edge so that a cut right side shows.
  const int bw = 40, bh = 20;
  auto opaque = [](int x, int y) { return x == bw - 1 || (x / 4 + y / 4) % 2 == 0; };
  Bitmap checker(bw, bh, [&](int x, int y) { return opaque(x, y) ? kWhite : kClearRed; });
  RgnBitmap b = checker.record();
  ASSERT_EQ(0, HI_MPI_RGN_SetBitMap(1, &b));

  struct Case {
    const char* what;
    int x, y;
  };
  const Case cases[] = {
      {"inside", 100, 50},
      {"at an odd position", 101, 51},
      {"in the top-left corner", 0, 0},
      {"cut by the right edge", kW - 25, 60},
      {"cut by the bottom edge", 10, kH - 7},
      {"cut by both", kW - 3, kH - 3},
  };
  for (const Case& c : cases) {
    at = placed(c.x, c.y);
    ASSERT_EQ(0, mpp_rgn_set_display_attr(1, &grp0, &at));
    show_black();
    Picture p = snapshot();
    ASSERT_EQ(kW, p.w);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const int bx = x - c.x, by = y - c.y;
        const bool white = bx >= 0 && by >= 0 && bx < bw && by < bh && opaque(bx, by);
        const uint8_t* px = p.at(x, y);
        const bool ok = white ? px[0] >= 245 && px[1] >= 245 && px[2] >= 245
                              : px[0] <= 10 && px[1] <= 10 && px[2] <= 10;
        if (!ok && wrong++ < 5)
          ADD_FAILURE() << c.what << ": pixel (" << x << ", " << y << ") is " << int(px[0]) << ","
                        << int(px[1]) << "," << int(px[2]) << ", wanted " << (white ? "white" : "black");
      }
    EXPECT_EQ(0, wrong) << c.what;
  }

  // Hidden, it shows nowhere.
  at.show = 0;
  ASSERT_EQ(0, mpp_rgn_set_display_attr(1, &grp0, &at));
  show_black();
  Picture p = snapshot();
  int brightest = 0;
  for (uint8_t v : p.rgb) brightest = std::max<int>(brightest, v);
  EXPECT_LE(brightest, 10);
}

TEST_F(RgnBlendTest, EachChannelBlendsIntoItsOwnCopy) {
  // Two windows side by side: window 0 shows channel 0 of the group, window 1 channel 1.
  VoPubAttr pub{};
  pub.intf_type = 0x24;
  pub.intf_sync = 12;
  ASSERT_EQ(0, HI_MPI_VO_SetPubAttr(0, &pub));
  ASSERT_EQ(0, HI_MPI_VO_Enable(0));
  VoLayerAttr l{};
  l.disp_rect = {0, 0, 2 * kW, kH};
  l.image_size = {2 * kW, kH};
  l.disp_frm_rt = 60;
  l.pixel_format = MPP_PIXEL_YUV420SP;
  ASSERT_EQ(0, HI_MPI_VO_SetVideoLayerAttr(0, &l));
  ASSERT_EQ(0, HI_MPI_VO_EnableVideoLayer(0));
  for (int w = 0; w < 2; ++w) {
    VoChnAttr c{0, {w * kW, 0, kW, kH}, 0};
    ASSERT_EQ(0, HI_MPI_VO_SetChnAttr(0, w, &c));
    ASSERT_EQ(0, HI_MPI_VO_EnableChn(0, w));
    bind(chn(MPP_MOD_VPSS, 0, w), chn(MPP_MOD_VO, 0, w));
  }
  // Region 0, half-transparent white, on both channels; region 1, opaque white, on channel
  // 0 only.
  RgnAttr a = overlay(32, 32);
  ASSERT_EQ(0, HI_MPI_RGN_Create(0, &a));
  ASSERT_EQ(0, HI_MPI_RGN_Create(1, &a));
  Bitmap half(32, 32, [](int, int) { return 0x80FFFFFFu; });
  Bitmap full(32, 32, [](int, int) { return kWhite; });
  RgnBitmap hb = half.record(), fb = full.record();
  ASSERT_EQ(0, HI_MPI_RGN_SetBitMap(0, &hb));
  ASSERT_EQ(0, HI_MPI_RGN_SetBitMap(1, &fb));
  RgnChnAttr at0 = placed(20, 20), at1 = placed(200, 100);
  for (int c = 0; c < 2; ++c) {
    MppChn ch = chn(MPP_MOD_VPSS, 0, c);
    ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(0, &ch, &at0));
  }
  MppChn ch0 = chn(MPP_MOD_VPSS, 0, 0);
  ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(1, &ch0, &at1));

  for (int round = 0; round < 3; ++round) {
    show_black(2);
    Picture p = snapshot();
    // Half of white over black is the middle grey (128 after one blend, about 192 after two).
    for (int w = 0; w < 2; ++w) {
      const uint8_t* grey = p.at(w * kW + 36, 36);
      EXPECT_NEAR(128, grey[1], 4) << "window " << w << ", round " << round;
      const uint8_t* outside = p.at(w * kW + 100, 36);
      EXPECT_LE(outside[1], 4) << "window " << w;
    }
    EXPECT_GE(p.at(216, 116)[1], 245) << "channel 0 has region 1";
    EXPECT_LE(p.at(kW + 216, 116)[1], 4) << "channel 1 has not";
  }
}

TEST_F(RgnBlendTest, ACoverPaintsItsRectangleInItsColour) {
  vo_up(kW, kH, 12, 0x00FF00);
  bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  RgnAttr cover{MPP_RGN_COVER, 0, 0, 0, 0};
  ASSERT_EQ(0, HI_MPI_RGN_Create(3, &cover));
  MppChn grp0 = chn(MPP_MOD_VPSS, 0, 0);
  RgnChnAttr at{};
  at.show = 1;
  at.type = MPP_RGN_COVER;
  at.cover_rect = {40, 20, 100, 60};
  at.cover_color = 0x0000FF;  // blue
  ASSERT_EQ(0, HI_MPI_RGN_AttachToChn(3, &grp0, &at));
  show_black();
  Picture p = snapshot();
  // The chroma of the two pixels along each edge mixes with the next sample's when the
  // output scales it up: only the pixels two or more away from an edge are judged.
  int wrong = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 40 && x < 140 && y >= 20 && y < 80;
      const bool near_edge = x >= 38 && x < 142 && y >= 18 && y < 82 && !(x >= 42 && x < 138 && y >= 22 && y < 78);
      if (near_edge) continue;
      const uint8_t* px = p.at(x, y);
      const bool ok = inside ? px[0] <= 16 && px[1] <= 16 && px[2] >= 235 : px[0] <= 10 && px[1] <= 10 && px[2] <= 10;
      if (!ok && wrong++ < 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);
    }
  EXPECT_EQ(0, wrong);
  // Hidden, it paints nothing.
  at.show = 0;
  ASSERT_EQ(0, mpp_rgn_set_display_attr(3, &grp0, &at));
  show_black();
  p = snapshot();
  EXPECT_LE(p.at(90, 50)[2], 10);
}


}  // namespace
