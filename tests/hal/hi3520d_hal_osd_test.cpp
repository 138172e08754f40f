// The receiver's on-screen text against the emulated platform: the rendered bitmaps, the
// text where it was asked for over the standby picture, the failures, the connecting texts'
// pass and texts written from several threads at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "port/port.h"
#include "tests/emu/mpp_decode_fixture.h"

namespace {

constexpr uint32_t kClear = 0x00000000u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

struct RenderRow {
  const char* text;
  int size;
  bool blank;
};

TEST(HalOsdRender, TextsAreOpaqueWhiteOnClear) {
  TempRoot root;  // the unit's font
  const RenderRow rows[] = {
      {"Connecting to Transmitter ......", 50, false},
      {"Connected to transmitter", 50, false},
      {"192.168.10.20", 48, false},
      {"    ", 64, true},
  };
  for (const RenderRow& r : rows) {
    SCOPED_TRACE(r.text);
    HalOsdBitmap b;
    ASSERT_EQ(hal_osd_render(r.text, r.size, &b), 0);
    ASSERT_GT(b.width, 0u);
    ASSERT_GT(b.height, 0u);
    EXPECT_LT(b.width, 1920u);
    ASSERT_EQ(b.pixels.size(), static_cast<size_t>(b.width) * b.height);
    size_t white = 0, other = 0;
    for (uint32_t px : b.pixels) {
      if (px == kWhite) {
        ++white;
      } else if (px != kClear) {
        ++other;
      }
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(white == 0, r.blank);
  }
  // A larger size gives a larger text.
  HalOsdBitmap small, large;
  ASSERT_EQ(hal_osd_render("Connected to transmitter", 20, &small), 0);
  ASSERT_EQ(hal_osd_render("Connected to transmitter", 60, &large), 0);
  EXPECT_GT(large.width, small.width);
  EXPECT_GT(large.height, small.height);
}

class HalOsd : public MppDecodeTest {
 protected:
  void SetUp() override {
    MppDecodeTest::SetUp();
    g_device.dev_type = DEV_RX;
  }
  void TearDown() override {
    hal_osd_exit();
    SAMPLE_COMM_VDEC_CutPauses(false);
    MppDecodeTest::TearDown();
  }

  // The receiver's decode paths, and the standby picture's region on group 1.
  void picture_path_up() {
    HalVideoInfo info;
    ASSERT_EQ(hal_vdec_init(&info), 0);
    ASSERT_EQ(HiInitRgn(1, 1), 0);
    SAMPLE_COMM_VDEC_CutPauses(true);
  }

  // Sends the standby picture once more and waits until the output has shown it.
  static void show_standby() {
    const uint64_t shown = mpp_emu_stats().shown;
    ASSERT_EQ(SAMPLE_COMM_VDEC_SendBlackPicture(), 0);
    ASSERT_TRUE(shown_reaches(shown + 1));
  }

  // The white and the other (neither white nor black) pixels of the output, and the box
  // around the white ones.
  struct Look {
    size_t white = 0, other = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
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
        } else if (px[0] > 25 || px[1] > 25 || px[2] > 25) {
          ++l.other;
        }
      }
    }
    return l;
  }

  static size_t white_of(const char* text, int size) {
    HalOsdBitmap b;
    EXPECT_EQ(hal_osd_render(text, size, &b), 0);
    size_t n = 0;
    for (uint32_t px : b.pixels) n += px == kWhite;
    return n;
  }

  LogCapture log;
};

struct PlaceRow {
  const char* text;
  int size, x, y;
};

TEST_F(HalOsd, TheTextStandsWhereItWasPutOverTheStandbyPicture) {
  picture_path_up();
  const PlaceRow rows[] = {
      {"Connected to transmitter", 50, 1000, 900},
      {"Connected to transmitter", 50, 200, 300},
      {"192.168.10.20", 48, 80, 60},
      {"Connecting to Transmitter ..    ", 50, 1000, 900},
  };
  for (const PlaceRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.text << " at " << r.x << "," << r.y);
    HalOsdBitmap b;
    ASSERT_EQ(hal_osd_render(r.text, r.size, &b), 0);
    ASSERT_EQ(setRgnOsd(1, 1, r.text, r.size, r.x, r.y), 0);
    show_standby();
    Look l = look();
    EXPECT_EQ(l.white, white_of(r.text, r.size));  // every glyph pixel, no more
    EXPECT_EQ(l.other, 0u);                        // no half-covered pixel
    EXPECT_GE(l.x0, r.x);
    EXPECT_GE(l.y0, r.y);
    EXPECT_LT(l.x1, r.x + static_cast<int>(b.width));
    EXPECT_LT(l.y1, r.y + static_cast<int>(b.height));
  }
  // The last rendering is left in the working directory.
  EXPECT_TRUE(file_exists(port_path("test.bmp")));
}

TEST_F(HalOsd, FailuresGiveMinusOneAndKeepTheLastText) {
  picture_path_up();
  ASSERT_EQ(setRgnOsd(1, 1, "Connected to transmitter", 50, 1000, 900), 0);
  show_standby();
  const size_t shown_white = look().white;
  ASSERT_GT(shown_white, 0u);

  EXPECT_EQ(setRgnOsd(1, 1, nullptr, 50, 0, 0), -1);
  EXPECT_TRUE(log.contains("pOsd is NULL "));
  EXPECT_EQ(setRgnOsd(1, 1, "", 50, 0, 0), -1);        // nothing to render
  EXPECT_EQ(setRgnOsd(7, 1, "text", 50, 0, 0), -1);    // no such region
  EXPECT_EQ(setRgnOsd(1, 0, "text", 50, 0, 0), -1);    // region 1 is not on group 0
  EXPECT_EQ(setRgnOsd(1, 1, "text", 50, 4096, 0), -1); // refused by the platform

  ASSERT_EQ(unlink(port_path(HAL_OSD_FONT).c_str()), 0);
  LogCapture seen;
  EXPECT_EQ(setRgnOsd(1, 1, "Connecting to Transmitter ......", 50, 100, 100), -1);
  EXPECT_TRUE(seen.contains("Couldn't load pt font from "));
  HalOsdBitmap b;
  EXPECT_EQ(hal_osd_render("text", 50, &b), -1);
  EXPECT_EQ(HiInitRgn(2, 1), -1);  // made and attached, but without its blank
  show_standby();
  Look l = look();
  EXPECT_EQ(l.white, shown_white);
  EXPECT_GE(l.x0, 1000);
  EXPECT_GE(l.y0, 900);
}

TEST_F(HalOsd, RegionsAreMadeOnceAndTheWindowGoesToTheStandbyGroup) {
  HalVideoInfo info;
  ASSERT_EQ(hal_vdec_init(&info), 0);
  ASSERT_EQ(HiInitRgn(0, 0), 0);
  EXPECT_TRUE(log.contains("----text->w:"));
  LogCapture seen;
  EXPECT_EQ(HiInitRgn(0, 0), -1);  // already there: made again from scratch next time
  EXPECT_TRUE(seen.contains("HI_MPI_RGN_Create (0) failed with 0xa0038004!"));
  EXPECT_EQ(HiInitRgn(0, 0), 0);
  EXPECT_EQ(HiInitRgn(3, 9), -1);  // no group 9
  EXPECT_TRUE(seen.contains("HI_MPI_RGN_AttachToChn (3) failed with"));

  const MppChn vo{MPP_MOD_VO, 0, 0};
  const MppChn grp0{MPP_MOD_VPSS, 0, 0};
  ASSERT_EQ(SAMPLE_COMM_VO_UnBindVpss(0, 0, 1, 0), 0);
  EXPECT_EQ(OsdVpssBindVoCh(), 0);  // nothing on the window
  EXPECT_TRUE(seen.contains("HI_MPI_SYS_GetBindbyDest VO failed!"));
  MppChn src{};
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&vo, &src), 0);
  EXPECT_EQ(src.dev_id, 1);
  ASSERT_EQ(HI_MPI_SYS_UnBind(&src, &vo), 0);
  ASSERT_EQ(HI_MPI_SYS_Bind(&grp0, &vo), 0);
  EXPECT_EQ(OsdVpssBindVoCh(), 0);  // the stream on the window
  ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&vo, &src), 0);
  EXPECT_EQ(src.mod_id, MPP_MOD_VPSS);
  EXPECT_EQ(src.dev_id, 1);
  EXPECT_EQ(src.chn_id, 0);
}

TEST_F(HalOsd, ConnectingTextsRunOnlyWhileTheStandbyPictureWantsThem) {
  picture_path_up();
  rx_display_reset(RX_SCREEN_STANDBY_CONNECTING);
  const int sends = mpp_emu_call_count("HI_MPI_VDEC_SendStream");
  EXPECT_TRUE(hal_osd_step());
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VDEC_SendStream"), sends + 3);
  ASSERT_TRUE(shown_reaches(4));
  // The region holds the third text, at (1000, 900).
  Look l = look();
  EXPECT_EQ(l.white, white_of("Connecting to Transmitter ......", 50));
  EXPECT_GE(l.x0, 1000);
  EXPECT_GE(l.y0, 900);

  // Any other screen (the stream, the connected text, no output) wants no connecting text.
  for (RxScreen screen : {RX_SCREEN_STREAM, RX_SCREEN_STANDBY_CONNECTED, RX_SCREEN_OFF}) {
    SCOPED_TRACE(testing::Message() << "screen " << screen);
    rx_display_reset(screen);
    const int before = mpp_emu_call_count("HI_MPI_VDEC_SendStream");
    EXPECT_FALSE(hal_osd_step());
    EXPECT_EQ(mpp_emu_call_count("HI_MPI_VDEC_SendStream"), before);
  }
  show_standby();
  EXPECT_EQ(look().white, l.white);  // the last text stays
}

TEST_F(HalOsd, TextsFromSeveralThreadsAtOnce) {
  picture_path_up();
  ASSERT_EQ(HiInitRgn(0, 0), 0);
  // The text thread, the decoder feeder and the USB-Ethernet link all write texts.
  auto writer = [](int handle, int group, const char* text, int size, int x, int y, int* failures) {
    for (int i = 0; i < 20; ++i) *failures += setRgnOsd(handle, group, text, size, x, y) != 0;
  };
  int f1 = 0, f2 = 0, f3 = 0;
  std::thread a(writer, 1, 1, "Connecting to Transmitter ....  ", 50, 1000, 900, &f1);
  std::thread b(writer, 1, 1, "Connected to transmitter", 50, 1000, 900, &f2);
  std::thread c(writer, 0, 0, "192.168.10.20", 48, 80, 60, &f3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(f1 + f2 + f3, 0);
  ASSERT_EQ(setRgnOsd(1, 1, "Connected to transmitter", 50, 1000, 900), 0);
  show_standby();
  EXPECT_EQ(look().white, white_of("Connected to transmitter", 50));
}

}  // namespace
