// The MS7200's timing check, video information, output format and audio clock through the
// real I2C access: against the board's model for the world's inputs, and against a scripted
// chip for register values no real source sends.
#include "hal/ms7200/ms7200_timing.h"

#include <gtest/gtest.h>

#include <string>

#include "hal/ms7200/ms7200_mpi.h"
#include "hal/ms7200/ms7200_rxphy.h"
#include "tests/hal/ms7200_test_chip.h"

namespace {

// Extracts an n-bit field that starts at bit `lo`: bits(0x2C, 2, 2) shifts to 0x0B and masks with
// 3, giving 3. The register checks use it so that neighbouring bits cannot affect the comparison.
uint8_t bits(uint8_t v, int lo, int n) { return static_cast<uint8_t>((v >> lo) & ((1u << n) - 1)); }

// Raises hot plug so that the source sends.
void hot_plug_high() { ms7200_set_bits32(0x2000, 1); }

TEST(Ms7200Timing, InterlacedFrameLinesAndFieldRate) {
  struct Lines {
    uint16_t field, frame;
  };
  // An even field count n gives 2n + 1 and an odd one 2n - 1, so 312 and 313 both mean a 625-line
  // frame. 625 is the exception and is simply doubled to 1250. 32767 gives 65533, the largest odd
  // case here, while the frame for 32768 no longer fits 16 bits and 0 is expected.
  const Lines lines[] = {{562, 1125}, {625, 1250}, {313, 625}, {312, 625},
                         {262, 525},  {263, 525},  {32767, 65533}, {32768, 0}};
  for (const Lines& l : lines) EXPECT_EQ(ms7200_interlaced_vtotal(l.field), l.frame) << l.field;

  struct Rate {
    uint16_t line_period, vtotal;
    bool interlaced;
    uint64_t vfreq;
  };
  // Rates are in 0.01 Hz and follow 43,200,000,000 / (line period x frame lines), doubled when
  // interlaced: 6400 x 1125 gives 6000, and 12800 x 1125 gives 3000 frames, hence 6000 fields. A
  // zero period or line count must give 0 instead of a division. The dividend itself needs more
  // than 32 bits.
  const Rate rates[] = {
      {6400, 1125, false, 6000},  {12800, 1125, true, 6000}, {15360, 1125, true, 5000},
      {0, 1125, false, 0},        {6400, 0, false, 0},
      {1, 50, false, 864000000},  // no 32-bit wrap
      {100, 1125, false, 384000},
  };
  for (const Rate& r : rates)
    EXPECT_EQ(ms7200_timing_vfreq(r.line_period, r.vtotal, r.interlaced), r.vfreq) << r.line_period << "/" << r.vtotal;
}

// Takes each input through the whole order the driver needs: world written, hot plug low, hot plug
// high, PHY set up, then the timing check. The same bus serves all rows, so each row also starts
// from the register state the previous one left.
TEST(Ms7200Timing, CheckOfTheWorldsInputs) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  struct Case {
    int w, h, fps, scan;
    uint8_t sync_flags;
    uint16_t htotal, vtotal, hactive, vactive, clk, vfreq;
  };
  // Clocks are in 10 kHz units and rates in 0.01 Hz: 2200 x 1125 x 60 Hz is 148.5 MHz, or 14850.
  // Bit 0 of the sync flags is set in the progressive rows and clear in the interlaced ones. The
  // 576i row expects 1440 active pixels for a width of 720, because that format sends each pixel
  // twice, and its vertical sizes are those of the frame, not the field.
  const Case cases[] = {
      {1920, 1080, 60, 0, 7, 2200, 1125, 1920, 1080, 14850, 6000},
      {1920, 1080, 59, 0, 7, 2200, 1125, 1920, 1080, 14835, 5994},
      {1920, 1080, 50, 1, 6, 2640, 1125, 1920, 1080, 7425, 5000},
      {1920, 1080, 60, 1, 6, 2200, 1125, 1920, 1080, 7425, 6000},
      {1280, 720, 50, 0, 7, 1980, 750, 1280, 720, 7425, 5000},
      {720, 576, 50, 1, 0, 1728, 625, 1440, 576, 2700, 5000},
      {640, 480, 60, 0, 1, 800, 525, 640, 480, 2520, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.scan ? "i" : "p") + std::to_string(c.fps));
    ms7200_test_world(ms7200_test_input(c.w, c.h, c.fps, c.scan));
    // Hot plug is left high by the previous row, so it has to be dropped here; otherwise the check
    // below would see a source that is already sending.
    ms7200_clear_bits32(0x2000, 1);
    Ms7200Timing t;
    EXPECT_EQ(ms7200_check_timing(&t), 0) << "no timing without a source";
    hot_plug_high();
    // The timing reads valid once the PHY is set up for the clock.
    uint16_t clk = 0;
    ASSERT_EQ(ms7200_rxphy_setup(&clk), 0x81);
    // Starts from a fresh structure so that nothing left by the failed check above can satisfy the
    // comparisons.
    t = Ms7200Timing{};
    ASSERT_EQ(ms7200_check_timing(&t), 1);
    EXPECT_EQ(t.sync_flags, c.sync_flags);
    EXPECT_EQ(t.htotal, c.htotal);
    EXPECT_EQ(t.vtotal, c.vtotal);
    EXPECT_EQ(t.hactive, c.hactive);
    EXPECT_EQ(t.vactive, c.vactive);
    EXPECT_EQ(t.tmds_clk, c.clk);
    EXPECT_EQ(t.vfreq, c.vfreq);
  }
}

// Register values no source of the world sends: the limits of the check.
TEST(Ms7200Timing, CheckRejectsImplausibleTimings) {
  // Declared before the bus on purpose: locals are destroyed in reverse order, so the bus detaches
  // the chip from its address while the chip still exists.
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  // With a single entry the script index is held at 0, so the counter reads as 148.5 MHz however
  // many PHY set-ups have been made. No set-up is run in this test.
  chip.clocks = {14850};
  chip.live32[0x20BC] = 0x300;
  // Further values: 16-bit 0x40 = 0x0110, 0x3E = 0x0220, 0x36 = 0x1234.
  for (auto [r, v] : {std::pair{0x40, 0x10}, {0x41, 0x01}, {0x3E, 0x20}, {0x3F, 0x02}, {0x36, 0x34}, {0x37, 0x12}})
    chip.poke(static_cast<uint16_t>(r), static_cast<uint8_t>(v));
  // The two words differ in bit 3 alone, which marks interlace. The two incomplete rows of the
  // table take bit 12 or bit 0 out of the progressive word, and either loss must reject the
  // timing.
  constexpr uint32_t P = 0x1107, I = 0x110F;  // complete, progressive / interlaced
  struct Case {
    const char* name;
    uint32_t status;
    uint16_t htotal, vtotal, hactive, vactive, line_period;
    uint8_t result;
    uint16_t vtotal_after, vactive_after, vfreq;
  };
  // The limits sit in adjacent rows. 8640 lines at period 10000 give exactly 500, while 10001
  // truncates to 499 and is refused. 100 lines at 6592 give 65533, but 6591 gives 65543, too large
  // for 16 bits. Period 100 with 1125 lines gives 384000, whose low 16 bits (56320) would look
  // plausible, so the range must be tested before narrowing. For 100 interlaced lines at 5373 the
  // frame rate 40001 fits and the doubled field rate does not.
  const Case cases[] = {
      {"1080p60", P, 2200, 1125, 1920, 1080, 6400, 1, 1125, 1080, 6000},
      {"status without bit 12", 0x0107, 2200, 1125, 1920, 1080, 6400, 0, 0, 0, 0},
      {"status without bit 0", 0x1106, 2200, 1125, 1920, 1080, 6400, 0, 0, 0, 0},
      {"sizes of 50", P, 50, 50, 50, 50, 43200, 1, 50, 50, 20000},
      {"hactive 49", P, 2200, 1125, 49, 1080, 6400, 0, 0, 0, 0},
      {"vactive 49", P, 2200, 1125, 1920, 49, 6400, 0, 0, 0, 0},
      {"htotal below hactive", P, 1919, 1125, 1920, 1080, 6400, 0, 0, 0, 0},
      {"vtotal below vactive", P, 2200, 1079, 1920, 1080, 6400, 0, 0, 0, 0},
      {"no line period", P, 2200, 1125, 1920, 1080, 0, 0, 0, 0, 0},
      {"5.00 Hz", P, 2200, 8640, 1920, 1080, 10000, 1, 8640, 1080, 500},
      {"4.99 Hz", P, 2200, 8640, 1920, 1080, 10001, 0, 0, 0, 0},
      {"655.33 Hz", P, 100, 100, 100, 100, 6592, 1, 100, 100, 65533},
      {"above 16 bits", P, 100, 100, 100, 100, 6591, 0, 0, 0, 0},
      {"above 16 bits, 32-bit product fits", P, 2200, 1125, 1920, 1080, 100, 0, 0, 0, 0},
      {"line period 1", P, 2200, 1125, 1920, 1080, 1, 0, 0, 0, 0},
      {"1080i60", I, 2200, 562, 1920, 540, 12800, 1, 1125, 1080, 6000},
      {"576i50", I, 1728, 312, 1440, 288, 27648, 1, 625, 576, 5000},
      {"625 lines per field", I, 1728, 625, 1440, 576, 27648, 1, 1250, 1152, 2500},
      {"313 lines per field", I, 1728, 313, 1440, 288, 27648, 1, 625, 576, 5000},
      {"doubled field rate above 16 bits", I, 100, 100, 100, 100, 5373, 0, 0, 0, 0},
      {"frame lines beyond 16 bits", I, 2200, 40000, 1920, 1080, 100, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip.live32[0x2180] = c.status;
    chip.live32[0x214C] = uint32_t(c.htotal) << 16 | 44;
    // The upper half is filled with a pattern so that a read which fails to mask to 16 bits shows
    // up as a wrong size. The total width and the line period are the other way round: they sit in
    // the upper half, above an unrelated low half.
    chip.live32[0x2170] = 0xABCD0000u | c.vtotal;
    chip.live32[0x2150] = 0xABCD0000u | c.hactive;
    chip.live32[0x2168] = 0xABCD0000u | c.vactive;
    chip.live32[0x2148] = uint32_t(c.line_period) << 16 | 0x1234;
    Ms7200Timing t;
    ASSERT_EQ(ms7200_check_timing(&t), c.result);
    // A rejected timing has no defined contents to compare, so the "after" columns of those rows
    // are just fillers.
    if (!c.result) continue;
    EXPECT_EQ(t.vtotal, c.vtotal_after);
    EXPECT_EQ(t.vactive, c.vactive_after);
    EXPECT_EQ(t.vfreq, c.vfreq);
    // The other status words appear in rejected rows only, so anything that gets here is either P
    // or I, and the interlace bit shows up as a cleared bit 0.
    EXPECT_EQ(t.sync_flags, c.status == P ? 7 : 6);
    EXPECT_EQ(t.tmds_clk, 14850);
    EXPECT_EQ(t.reg_214c_low, 44);
    // The sum of the two poked 16-bit values, 0x0110 + 0x0220; the second is also reported by
    // itself in `reg_3e`.
    EXPECT_EQ(t.reg_40_plus_3e, 0x0330);
    EXPECT_EQ(t.reg_36, 0x1234);
    EXPECT_EQ(t.reg_3e, 0x0220);
  }
}

// Decoding works on a plain register structure, so no bus is needed. Each row names one output
// field through a member pointer and checks that field alone; several rows set all the surrounding
// bits to show that the field is properly masked.
TEST(Ms7200Timing, VideoInfoDecodingPerField) {
  using F = uint8_t Ms7200VideoInfo::*;
  struct Case {
    const char* name;
    Ms7200InfoRegs regs;
    F field;
    uint8_t value;
  };
  // Multipliers for two fields of 0x23A4: `C` places a 2-bit value at bits 14 and 15, `EC` a 3-bit
  // value from bit 20 up. The extended code counts only when the first field is 3, which is why
  // the BT.709 row sets one and still expects 1. 8 x EC lands on bit 23, outside the code, and
  // decodes like code 0.
  constexpr uint32_t C = 1u << 14, EC = 1u << 20;  // AVI colorimetry, extended colorimetry
  // Values outside a field's known set fall back to a default instead of passing through: depth
  // codes other than 5, 6 and 7 give 0, and an HDMI VIC outside 1 to 4 gives 1. For the word
  // length only the low four bits of 0x54 count: 0xFA is 10 and gives 1, 0x1B is 11 and gives 2,
  // and 2 gives 0. A channel count of 8 in 0x23C8 has its low three bits clear, so 0x52 decides.
  const Case cases[] = {
      {"HDMI", {}, &Ms7200VideoInfo::hdmi_mode, 1},
      {"DVI", {.r2360 = 1u << 28}, &Ms7200VideoInfo::hdmi_mode, 0},
      {"HDMI, other bits set", {.r2360 = ~(1u << 28)}, &Ms7200VideoInfo::hdmi_mode, 1},
      {"VIC 16", {.r23a4 = 16u << 24}, &Ms7200VideoInfo::vic, 16},
      {"VIC, 7 bits", {.r23a4 = 0xFFu << 24}, &Ms7200VideoInfo::vic, 127},
      {"pixel repetition", {.r23a0 = 0x01000000}, &Ms7200VideoInfo::pixel_repeat, 1},
      {"pixel repetition, 4 bits", {.r23a0 = 0xF9FFFFFF}, &Ms7200VideoInfo::pixel_repeat, 9},
      {"underscan", {.r23a4 = 2}, &Ms7200VideoInfo::scan_info, 2},
      {"no scan information", {.r23a4 = 0xFFFFFFFC}, &Ms7200VideoInfo::scan_info, 0},
      {"4:3", {.r23a4 = 1u << 12}, &Ms7200VideoInfo::aspect, 1},
      {"16:9", {.r23a4 = 2u << 12}, &Ms7200VideoInfo::aspect, 2},
      {"YCbCr 4:4:4", {.r23a4 = 2u << 5}, &Ms7200VideoInfo::color_space, 2},
      {"colour space 3", {.r23a4 = 3u << 5}, &Ms7200VideoInfo::color_space, 3},
      {"RGB, other bits set", {.r23a4 = 0xFFFFFF9F}, &Ms7200VideoInfo::color_space, 0},
      {"24-bit colour", {.r20bc = 4u << 28}, &Ms7200VideoInfo::color_depth, 0},
      {"30-bit colour", {.r20bc = 5u << 28}, &Ms7200VideoInfo::color_depth, 1},
      {"36-bit colour", {.r20bc = 6u << 28}, &Ms7200VideoInfo::color_depth, 2},
      {"48-bit colour", {.r20bc = 0x7FFFFFFF}, &Ms7200VideoInfo::color_depth, 3},
      {"depth not indicated", {.r20bc = 3u << 28}, &Ms7200VideoInfo::color_depth, 0},
      {"reserved depth", {.r20bc = 8u << 28}, &Ms7200VideoInfo::color_depth, 0},
      {"reserved depth 15", {.r20bc = 0xF0000000}, &Ms7200VideoInfo::color_depth, 0},
      {"no colorimetry", {}, &Ms7200VideoInfo::colorimetry, 0},
      {"BT.601", {.r23a4 = 1 * C}, &Ms7200VideoInfo::colorimetry, 0},
      {"BT.709", {.r23a4 = 2 * C | 3 * EC}, &Ms7200VideoInfo::colorimetry, 1},
      {"extended, code 0", {.r23a4 = 3 * C}, &Ms7200VideoInfo::colorimetry, 5},
      {"extended, code 1", {.r23a4 = 3 * C | 1 * EC}, &Ms7200VideoInfo::colorimetry, 6},
      {"extended, code 7", {.r23a4 = 3 * C | 7 * EC}, &Ms7200VideoInfo::colorimetry, 6},
      {"extended, bit 23 not the code", {.r23a4 = 3 * C | 8 * EC}, &Ms7200VideoInfo::colorimetry, 5},
      {"extended resolution", {.r2368 = 1u << 5}, &Ms7200VideoInfo::hdmi_video_format, 1},
      {"3D", {.r2368 = 2u << 5}, &Ms7200VideoInfo::hdmi_video_format, 2},
      {"video format 3", {.r2368 = 3u << 5}, &Ms7200VideoInfo::hdmi_video_format, 0},
      {"video format 7", {.r2368 = 7u << 5}, &Ms7200VideoInfo::hdmi_video_format, 0},
      {"HDMI VIC absent", {}, &Ms7200VideoInfo::hdmi_vic, 1},
      {"HDMI VIC 2", {.r2368 = 2u << 8}, &Ms7200VideoInfo::hdmi_vic, 2},
      {"HDMI VIC 4", {.r2368 = 4u << 8}, &Ms7200VideoInfo::hdmi_vic, 4},
      {"HDMI VIC 5", {.r2368 = 5u << 8}, &Ms7200VideoInfo::hdmi_vic, 1},
      {"HDMI VIC 0x102", {.r2368 = 0x102u << 8}, &Ms7200VideoInfo::hdmi_vic, 2},
      {"3D structure 1", {.r2368 = 1u << 20}, &Ms7200VideoInfo::structure_3d, 1},
      {"3D structure 5", {.r2368 = 5u << 20}, &Ms7200VideoInfo::structure_3d, 5},
      {"3D structure 6", {.r2368 = 6u << 20}, &Ms7200VideoInfo::structure_3d, 0},
      {"3D structure 8", {.r2368 = 8u << 20}, &Ms7200VideoInfo::structure_3d, 8},
      {"3D structure 15", {.r2368 = 15u << 20}, &Ms7200VideoInfo::structure_3d, 0},
      {"reserved", {.r2360 = ~0u, .r2368 = ~0u, .r23a0 = ~0u, .r23a4 = ~0u, .r23c8 = ~0u, .r20bc = ~0u},
       &Ms7200VideoInfo::reserved, 0},
      // Audio infoframe sampling frequency, and the channel status 0x53 (9 here) for 44.1 kHz.
      {"rate from the stream", {.r23c8 = 0u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 2},
      {"32 kHz", {.r23c8 = 1u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 3},
      {"44.1 kHz", {.r23c8 = 2u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 9},
      {"44.1 kHz, 0x53 low bits", {.r23c8 = 2u << 10, .r53 = 0xF0}, &Ms7200VideoInfo::audio_rate, 0},
      {"48 kHz", {.r23c8 = 3u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 2},
      {"88.2 kHz", {.r23c8 = 4u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 8},
      {"96 kHz", {.r23c8 = 5u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 10},
      {"176.4 kHz", {.r23c8 = 6u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 12},
      {"192 kHz", {.r23c8 = 7u << 10, .r53 = 9}, &Ms7200VideoInfo::audio_rate, 14},
      // Sample size, and the channel status word length 0x54 when the infoframe gives none.
      {"20 bits", {.r23c8 = 2u << 8, .r54 = 11}, &Ms7200VideoInfo::audio_bits, 1},
      {"24 bits", {.r23c8 = 3u << 8, .r54 = 3}, &Ms7200VideoInfo::audio_bits, 2},
      {"16 bits: from 0x54", {.r23c8 = 1u << 8, .r54 = 11}, &Ms7200VideoInfo::audio_bits, 2},
      {"from 0x54: 3", {.r54 = 3}, &Ms7200VideoInfo::audio_bits, 1},
      {"from 0x54: 10", {.r54 = 0xFA}, &Ms7200VideoInfo::audio_bits, 1},
      {"from 0x54: 11", {.r54 = 0x1B}, &Ms7200VideoInfo::audio_bits, 2},
      {"from 0x54: 2", {.r54 = 2}, &Ms7200VideoInfo::audio_bits, 0},
      {"channels from the infoframe", {.r23c8 = 7, .r52 = 3}, &Ms7200VideoInfo::audio_channels, 7},
      {"channels from 0x52", {.r23c8 = 8, .r52 = 0x15}, &Ms7200VideoInfo::audio_channels, 5},
      {"allocation", {.r23c8 = 0x13000000}, &Ms7200VideoInfo::audio_alloc, 0x13},
  };
  for (const Case& c : cases) {
    Ms7200VideoInfo v;
    // A wrong clock to begin with, so that the check after decoding proves that the clock passed
    // in was stored.
    v.tmds_clk = 1;
    ms7200_decode_video_info(c.regs, 7425, &v);
    EXPECT_EQ(v.*c.field, c.value) << c.name;
    EXPECT_EQ(v.tmds_clk, 7425) << c.name;
  }
}

TEST(Ms7200Timing, VideoInfoOfTheWorldsInputs) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  hot_plug_high();
  struct Case {
    std::string world;
    Ms7200VideoInfo info;
  };
  // The replaced text is 11 characters long. If the generated world text ever changed so that it
  // was not found, `replace` would throw and the test would fail, rather than quietly test HDMI
  // twice.
  std::string dvi = ms7200_test_input(1920, 1080, 60, 0);
  dvi.replace(dvi.find("type = hdmi"), 11, "type = dvi");
  // The DVI row shows what remains without infoframes: most fields are 0, but `hdmi_vic` stays 1
  // and `audio_rate` 2, which are the decoder's results for absent values and not signs of
  // received data. The 576i row carries a pixel repetition of 1, matching its doubled line width.
  const Case cases[] = {
      {ms7200_test_input(1920, 1080, 60, 0),
       {.hdmi_mode = 1, .vic = 16, .tmds_clk = 14850, .pixel_repeat = 0, .scan_info = 1, .aspect = 2,
        .color_space = 0, .color_depth = 0, .colorimetry = 1, .hdmi_video_format = 0, .hdmi_vic = 1,
        .structure_3d = 0, .reserved = 0, .audio_rate = 2, .audio_bits = 0, .audio_channels = 1, .audio_alloc = 0}},
      {ms7200_test_input(720, 576, 50, 1),
       {.hdmi_mode = 1, .vic = 22, .tmds_clk = 2700, .pixel_repeat = 1, .scan_info = 1, .aspect = 2,
        .color_space = 0, .color_depth = 0, .colorimetry = 0, .hdmi_video_format = 0, .hdmi_vic = 1,
        .structure_3d = 0, .reserved = 0, .audio_rate = 2, .audio_bits = 0, .audio_channels = 1, .audio_alloc = 0}},
      {dvi,
       {.hdmi_mode = 0, .vic = 0, .tmds_clk = 14850, .pixel_repeat = 0, .scan_info = 0, .aspect = 0,
        .color_space = 0, .color_depth = 0, .colorimetry = 0, .hdmi_video_format = 0, .hdmi_vic = 1,
        .structure_3d = 0, .reserved = 0, .audio_rate = 2, .audio_bits = 0, .audio_channels = 0, .audio_alloc = 0}},
  };
  for (const Case& c : cases) {
    ms7200_test_world(c.world);
    Ms7200VideoInfo v;
    ms7200_read_video_info(&v);
    // The whole structure is compared at once, while the message prints just a few fields. A
    // mismatch in another field therefore shows only the world text and has to be looked up by
    // hand.
    EXPECT_TRUE(v == c.info) << c.world << "vic " << int(v.vic) << " clk " << v.tmds_clk << " colorimetry "
                             << int(v.colorimetry) << " mode " << int(v.hdmi_mode);
  }
}

TEST(Ms7200Timing, DefaultSetsTouchOnlyTheirFields) {
  // 0xEE is a result none of the three default sets produces, so a field that should have been
  // left alone but was written differs from the copy. Between them the sets cover all fields
  // except `hdmi_mode` and `tmds_clk`, which must keep the filler throughout. A field added to the
  // structure needs a filler here too.
  Ms7200VideoInfo start;
  start.hdmi_mode = start.vic = start.pixel_repeat = start.scan_info = start.aspect = start.color_space = 0xEE;
  start.color_depth = start.colorimetry = start.hdmi_video_format = start.hdmi_vic = start.structure_3d = 0xEE;
  start.reserved = start.audio_rate = start.audio_bits = start.audio_channels = start.audio_alloc = 0xEE;
  start.tmds_clk = 0xEEEE;

  Ms7200VideoInfo v = start, want = start;
  hi_ms7200_hdmi_default_avi(&v);
  want.vic = 0, want.pixel_repeat = 0, want.scan_info = 1, want.aspect = 2, want.color_space = 0;
  want.color_depth = 0, want.colorimetry = 1;
  EXPECT_TRUE(v == want);

  v = start, want = start;
  hi_ms7200_hdmi_default_vsi(&v);
  want.hdmi_video_format = 0, want.hdmi_vic = 1, want.structure_3d = 0;
  EXPECT_TRUE(v == want);

  v = start, want = start;
  hi_ms7200_hdmi_default_audio(&v);
  want.reserved = 0, want.audio_rate = 2, want.audio_bits = 0, want.audio_channels = 1, want.audio_alloc = 0;
  EXPECT_TRUE(v == want);
}

TEST(Ms7200Timing, OutputFormatSettings) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  struct Case {
    uint8_t color_space, color_depth, pixel_repeat;
    uint16_t clk;
    uint32_t r20b0, r20b4_low;
    uint8_t f0_01, c1_03;
  };
  // The clock column probes the 0xC1 field: 27 MHz gives 3, 50.00 MHz gives 1 and 50.01 MHz gives
  // 0, so 5000 is still inside the lower range. Colour space 4 shows how a value past 3 is
  // treated: no conversion bits are set, and the 0xF0 field is held at 3.
  const Case cases[] = {
      {0, 0, 0, 14850, 0, 0, 0, 0},           {1, 1, 0, 7425, 0, 0x8000, 2, 0},
      {2, 2, 1, 2700, 0x8000, 0x8000, 1, 3},  {3, 3, 0, 5000, 0x8000, 0, 3, 1},
      {4, 0, 0, 5001, 0, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.color_space));
    // The filler separates full from partial writes: 0x20B0 must be replaced entirely, while
    // 0x20B4 must keep its upper half 0xABCD. The bytes at 0x03 and 0x102D have ones everywhere
    // but in the field under test, so a write that disturbs neighbouring bits is noticed.
    ms7200_write32(0x20B0, 0x12345678);
    ms7200_write32(0x20B4, 0xABCD1234);
    ms7200_write8(0x03, 0xCF);
    ms7200_write8(0x102D, 0xEF);
    Ms7200VideoInfo v;
    v.color_space = c.color_space;
    v.color_depth = c.color_depth;
    v.pixel_repeat = c.pixel_repeat;
    v.tmds_clk = c.clk;
    // Drops the seeding writes above, so that the trace searched below holds only what the set-up
    // call sends.
    emu_i2c_trace_clear();
    ms7200_setup_output_format(v);
    EXPECT_EQ(emu_ms7200_peek32(0x20B0), c.r20b0);
    EXPECT_EQ(emu_ms7200_peek32(0x20B4), 0xABCD0000u | c.r20b4_low);
    EXPECT_EQ(bits(emu_ms7200_peek(0x102D), 4, 1), c.color_depth != 0);
    EXPECT_EQ(emu_ms7200_peek(0x102D) & 0xEF, 0xEF);
    EXPECT_EQ(bits(emu_ms7200_peek(0x03), 4, 2), c.color_depth);
    EXPECT_EQ(emu_ms7200_peek(0x03) & 0xCF, 0xCF);
    EXPECT_EQ(bits(emu_ms7200_peek(0xF0), 0, 2), c.f0_01);
    EXPECT_EQ(bits(emu_ms7200_peek(0xC0), 4, 4), c.pixel_repeat);
    EXPECT_EQ(bits(emu_ms7200_peek(0xC1), 0, 4), c.c1_03);
    // The conversion is taken by a pulse of bit 31 of 0x2400: set, then cleared.
    std::vector<uint8_t> pulse;
    // A single-byte write is sent as register high byte, low byte and data. Bit 31 of the
    // little-endian word at 0x2400 is bit 7 of the byte at 0x2403, hence the address match and the
    // 0x80 mask. The end state alone could not show the pulse, since the bit finishes clear.
    for (const EmuI2cTransfer& t : emu_i2c_trace())
      if (!t.read && t.sent.size() == 3 && t.sent[0] == 0x24 && t.sent[1] == 0x03) pulse.push_back(t.sent[2] & 0x80);
    EXPECT_EQ(pulse, (std::vector<uint8_t>{0x80, 0x00}));
  }
}

TEST(Ms7200Timing, SamplingRateFromNAndCts) {
  struct Case {
    uint16_t clk;
    uint32_t n, cts;
    uint16_t rate;
  };
  // Rates are in 100 Hz, truncated. 7425 first becomes 7425 x 100 / 128 = 5800 units, and 5800 x
  // 6144 / 74250 = 479.9 gives 479 for 48 kHz. Code that looks at the rate must therefore expect
  // 479 and not 480. A zero clock, N or CTS gives 0.
  const Case cases[] = {
      {7425, 6144, 74250, 479},  {7425, 6272, 82500, 440},   {7425, 4096, 74250, 319},
      {14850, 6144, 148500, 479}, {7425, 12288, 74250, 959}, {7425, 24576, 74250, 1919},
      {2520, 6144, 25200, 479},  {7425, 6144, 0, 0},         {7425, 0, 74250, 0},
      {0, 6144, 74250, 0},       {65535, 0xFFFFF, 1, 65535},  // saturates, no 32-bit wrap
  };
  for (const Case& c : cases) EXPECT_EQ(ms7200_acr_rate(c.clk, c.n, c.cts), c.rate) << c.clk << " " << c.n << "/" << c.cts;
  EXPECT_EQ(ms7200_acr_clock_units(7425), 5800u);
  EXPECT_EQ(ms7200_acr_clock_units(65535), 51199u);
}

TEST(Ms7200Timing, AudioPllValues) {
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t clk;
    uint32_t n, cts;
    bool hbr;
    uint8_t band, div, ratio_int;
    uint32_t ratio_frac;  // within 4
  };
  // The divider follows 1440 over the rate in kHz: 30 at 48, 15 at 96, 45 at 32; high bit rate
  // halves it. Type 1 has ratio 120 at 48 kHz and type 2 twice that, so type 2 at 32 kHz would
  // need 360 and is held at 255. Type 3 scales by N / CTS: 6144 x 240 / 74240 = 19.862, or 19 and
  // 903945 / 2^20. The factor 240 becomes 120 in band 0 and 960 in band 3.
  const Case cases[] = {
      {"48 kHz, type 1", 1, 7425, 6144, 74250, false, 1, 30, 120, 0},
      {"48 kHz, type 1, HBR", 1, 7425, 6144, 74250, true, 1, 15, 120, 0},
      {"48 kHz, type 2", 2, 7425, 6144, 74250, false, 1, 30, 240, 0},
      {"48 kHz, type 0", 0, 7425, 6144, 74250, false, 1, 30, 240, 0},
      {"96 kHz, type 1", 1, 14850, 12288, 148500, false, 2, 15, 60, 0},
      {"no audio clock values, type 3", 3, 7425, 6144, 74240, false, 1, 30, 19, 903945},
      {"type 3 at 50 MHz", 3, 5000, 6144, 50000, false, 0, 30, 14, 0xBEDFA},
      {"type 3 just above 200 MHz", 3, 20001, 6144, 200010, false, 3, 30, 29, 0x7D5EA},
      {"no clock: 48 kHz taken", 1, 0, 6144, 74250, false, 0, 30, 120, 0},
      {"no CTS: 48 kHz taken, nothing to scale", 3, 7425, 6144, 0, false, 1, 30, 0, 0},
      {"ratio beyond 8 bits is held below 256", 2, 7425, 4096, 74250, false, 1, 45, 255, 0xFFFF0},
      {"type 3 at a low clock is held below 256", 3, 100, 6144, 1000, false, 0, 30, 255, 0xFFFF0},
      {"huge N over CTS: no overflow", 3, 65535, 0xFFFFF, 1, false, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ms7200AudioPll p = ms7200_audio_pll_compute(c.type, c.clk, c.n, c.cts, c.hbr);
    EXPECT_EQ(p.band, c.band);
    EXPECT_EQ(p.div, c.div);
    EXPECT_EQ(p.ratio_int, c.ratio_int);
    EXPECT_NEAR(double(p.ratio_frac), double(c.ratio_frac), 4.0);
    // The fraction has 20 bits, spread over 0x402, 0x403 and the low nibble of 0x404. A larger
    // value would spill into bit 4 of 0x404, which is a separate control bit.
    EXPECT_LT(p.ratio_frac, 1u << 20);
  }
}

// 48 kHz at 74.25 MHz on the board's model: the audio held in reset while the PLL is
// programmed as type 1.
TEST(Ms7200Timing, AudioRestartProgramsThePllFor48kHz) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  ms7200_test_world(ms7200_test_input(1280, 720, 60, 0));
  hot_plug_high();
  // A marker that no 48 kHz set-up produces (the ratio there is 120), so an untouched PLL can be
  // told from a programmed one.
  ms7200_write8(0x401, 0x5A);
  ms7200_write8(0x0C, 0x2C);  // routing bits of another type
  ms7200_write8(0x09, 0x40);
  // Without the flag the call still has to leave the audio released and bit 0 of 0x409 set; it
  // just skips the PLL and reports a rate of 0.
  EXPECT_EQ(ms7200_audio_restart(false, 7425), 0);
  EXPECT_EQ(emu_ms7200_peek(0x401), 0x5A) << "without the flag the PLL is left";
  EXPECT_EQ(emu_ms7200_peek32(0x2240) & 1, 0u);
  EXPECT_EQ(emu_ms7200_peek(0x409) & 1, 1);

  emu_i2c_trace_clear();
  EXPECT_EQ(ms7200_audio_restart(true, 7425), 479);
  EXPECT_EQ(emu_ms7200_peek(0x401), 120);
  EXPECT_EQ(emu_ms7200_peek(0x402), 0);
  EXPECT_EQ(emu_ms7200_peek(0x403), 0);
  EXPECT_EQ(emu_ms7200_peek(0x404) & 0x0F, 0);
  EXPECT_EQ(emu_ms7200_peek(0x404) & 0x10, 0x10);
  EXPECT_EQ(emu_ms7200_peek(0x407), 30);
  EXPECT_EQ(bits(emu_ms7200_peek(0x0C), 2, 2), 1) << "type 1 routing";
  EXPECT_EQ(bits(emu_ms7200_peek(0x0C), 5, 1), 0);
  EXPECT_EQ(bits(emu_ms7200_peek(0x0C), 1, 1), 1) << "not high bit rate";
  EXPECT_EQ(bits(emu_ms7200_peek(0x406), 4, 1), 1);
  EXPECT_EQ(bits(emu_ms7200_peek(0x09), 6, 1), 0);
  EXPECT_EQ(bits(emu_ms7200_peek(0x405), 7, 1), 1);
  EXPECT_EQ(emu_ms7200_peek(0x400) & 0x03, 0x02) << "PLL reset released, enabled";
  EXPECT_EQ(emu_ms7200_peek32(0x2240) & 1, 0u) << "audio released";
  EXPECT_EQ(emu_ms7200_peek(0x409) & 1, 1);
  // The PLL was programmed between holding the audio in reset and releasing it.
  std::vector<std::string> order;
  for (const EmuI2cTransfer& t : emu_i2c_trace()) {
    if (t.read || t.sent.size() != 3) continue;
    uint16_t reg = static_cast<uint16_t>(t.sent[0] << 8 | t.sent[1]);
    // Bit 0 of 0x2240 lies in the word's first byte, so matching that address alone is enough.
    // Since the list is compared exactly, a second hold, release or ratio write would fail as well
    // as a wrong order.
    if (reg == 0x2240) order.push_back(t.sent[2] & 1 ? "hold" : "release");
    if (reg == 0x401) order.push_back("ratio");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hold", "ratio", "release"}));
}

// A DVI source sends no audio clock regeneration values: the PLL runs as type 3 from the
// clock with the N and CTS of 48 kHz, and no rate is given.
TEST(Ms7200Timing, AudioPllWithoutClockRegeneration) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  std::string dvi = ms7200_test_input(1280, 720, 60, 0);
  dvi.replace(dvi.find("type = hdmi"), 11, "type = dvi");
  ms7200_test_world(dvi);
  hot_plug_high();
  // Bit 4 set and band 0 are both wrong for the expected result, so the checks below prove that
  // the bit is cleared and the band written.
  ms7200_write8(0x406, 0x10);
  // Mode 1 is asked for, but with no N and CTS to work from the type 3 set-up is used instead, and
  // 0 tells the caller that the rate is not known.
  EXPECT_EQ(ms7200_audio_pll_from_acr(1, 7425), 0);
  EXPECT_EQ(bits(emu_ms7200_peek(0x406), 0, 2), 1) << "band for 74.25 MHz";
  EXPECT_EQ(bits(emu_ms7200_peek(0x406), 4, 1), 0);
  EXPECT_EQ(bits(emu_ms7200_peek(0x0C), 2, 2), 0);
  EXPECT_EQ(bits(emu_ms7200_peek(0x09), 6, 1), 1);
  EXPECT_EQ(emu_ms7200_peek(0x401), 19);
  EXPECT_EQ(emu_ms7200_peek(0x407), 30) << "divider of 48 kHz";
  // Rebuilds the 20-bit fraction from its three registers, low byte first. The upper nibble of
  // 0x404 is masked off because it does not belong to the number.
  uint32_t frac = emu_ms7200_peek(0x402) | emu_ms7200_peek(0x403) << 8 | (emu_ms7200_peek(0x404) & 0x0F) << 16;
  EXPECT_NEAR(double(frac), 903945.0, 4.0);
  // Without a clock either: CTS falls back to 74250, nothing divides by zero.
  EXPECT_EQ(ms7200_audio_pll_from_acr(1, 0), 0);
  // Clock 0 falls in band 0, whose factor is 120: 6144 x 120 / 74250 = 9.93, so the integer part
  // is 9.
  EXPECT_EQ(emu_ms7200_peek(0x401), 9);
  EXPECT_EQ(bits(emu_ms7200_peek(0x406), 0, 2), 0);
}

// The PLL type by mode and by how wide CTS is against N.
TEST(Ms7200Timing, AudioPllTypeByModeAndAcr) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t n_reg, cts_reg, r2364;
    uint16_t rate;
    int type;  // -1: routing 0 only, nothing programmed
  };
  // With N at 6144 the switch between wide and narrow lies between CTS 12410 and 12411, a little
  // over twice N. Mode 1 picks type 1 or 2 by it, and mode 5 programs the PLL only when narrow.
  // Mode 4 ignores valid registers and runs like a source without them, so its rate is 0. The row
  // with filled upper bits expects both values to be cut to 20 bits.
  const Case cases[] = {
      {"mode 1, wide", 1, 6144, 74250, 0, 479, 1},
      {"mode 1, 20-bit fields", 1, 0xFFF00000 | 6144, 0xABC00000 | 74250, 0, 479, 1},
      {"mode 1, narrow", 1, 6144, 12000, 0, 2969, 2},
      {"mode 1, at the edge", 1, 6144, 12410, 0, 2871, 2},
      {"mode 1, just wide", 1, 6144, 12411, 0, 2871, 1},
      {"mode 2, wide", 2, 6144, 74250, 0, 479, 2},
      {"mode 3", 3, 6144, 74250, 0, 479, 3},
      {"mode 5, wide", 5, 6144, 74250, 0, 479, -1},
      {"mode 5, narrow", 5, 6144, 12000, 0, 2969, 2},
      {"mode 4 takes no values", 4, 6144, 74250, 0, 0, 3},
      {"mode 1, high bit rate", 1, 6144, 74250, 0x8, 479, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chip for each row, so registers programmed by one type cannot make the next row pass.
    TestMs7200 chip;
    Ms7200Bus bus(&chip);
    ASSERT_TRUE(bus.open());
    chip.live32[0x2394] = c.n_reg;
    chip.live32[0x2390] = c.cts_reg;
    chip.live32[0x2364] = c.r2364;
    // Each seed differs from what a programmed row must leave: 0x5A is no expected ratio, band 3
    // differs from the band 1 of 74.25 MHz, and 0x08 is routing 2, which neither outcome uses. An
    // unchanged seed therefore means that the register was not written.
    chip.poke(0x401, 0x5A);
    chip.poke(0x406, 0x03);
    chip.poke(0x0C, 0x08);
    EXPECT_EQ(ms7200_audio_pll_from_acr(c.mode, 7425), c.rate);
    uint8_t c0c = chip.peek(0x0C), c406 = chip.peek(0x406), c09 = chip.peek(0x09);
    switch (c.type) {
      case -1:
        EXPECT_EQ(bits(c0c, 2, 2), 2);
        EXPECT_EQ(bits(c0c, 5, 1), 0);
        EXPECT_EQ(chip.peek(0x401), 0x5A);
        EXPECT_EQ(c406, 0x03);
        break;
      case 1:
      case 2:
        EXPECT_EQ(bits(c0c, 2, 2), 1);
        EXPECT_EQ(bits(c0c, 5, 1), c.type == 2);
        EXPECT_EQ(bits(c406, 4, 1), 1);
        EXPECT_EQ(bits(c406, 0, 2), 3) << "band only for type 3";
        EXPECT_EQ(bits(c09, 6, 1), 0);
        break;
      case 3:
        EXPECT_EQ(bits(c0c, 2, 2), 0);
        EXPECT_EQ(bits(c406, 4, 1), 0);
        EXPECT_EQ(bits(c406, 0, 2), 1);
        EXPECT_EQ(bits(c09, 6, 1), 1);
        break;
    }
    // High bit rate halves the divider from 30 to 15 and clears bit 1 of 0x0C, but leaves the
    // ratio at 120.
    if (c.r2364 & 0x8) {
      EXPECT_EQ(bits(c0c, 1, 1), 0) << "high bit rate";
      EXPECT_EQ(chip.peek(0x407), 15);
      EXPECT_EQ(chip.peek(0x401), 120);
    } else if (c.type == 1) {
      EXPECT_EQ(bits(c0c, 1, 1), 1);
      // The other type 1 row has a rate of 2871, or 287.1 kHz, and 1440 / 287.1 is about 5.
      EXPECT_EQ(chip.peek(0x407), c.rate == 479 ? 30 : 5);
    }
  }
}

TEST(Ms7200Timing, AudioFifoStatus) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  // Only the low five bits are status: 0xFFFFFFE4 has all the higher bits set and must still read
  // as 0x04.
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {0x14, 0x14}, {0xFFFFFFE4, 0x04}, {0xFFFFFFFF, 0x1F}};
  for (auto [reg, status] : cases) {
    chip.live32[0x227C] = reg;
    EXPECT_EQ(ms7200_audio_fifo_status(), status) << std::hex << reg;
  }
}

TEST(Ms7200Timing, FurtherCoreBits) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  struct Case {
    uint32_t r2268;
    bool flag;
    uint8_t type, result;
    uint32_t r2254_after;
  };
  // Result 0 needs the flag, all four low bits of 0x2268 and an accepted type; 0x0E lacks one bit,
  // and type 7 is refused. Starting from all ones, the good case clears bits 4 and 5 of 0x2254,
  // and the others clear bits 2 to 7. Bits outside that range must survive in both.
  const Case cases[] = {
      {0x0F, true, 3, 0, 0xFFFFFFCF},  {0xFF, true, 0, 0, 0xFFFFFFCF}, {0x0F, true, 7, 1, 0xFFFFFF03},
      {0x0F, false, 3, 1, 0xFFFFFF03}, {0x0E, true, 3, 1, 0xFFFFFF03},
  };
  for (const Case& c : cases) {
    chip.live32[0x2268] = c.r2268;
    // Stored with `poke32` and not in `live32`, because a fixed value would hide the driver's
    // write from later bus reads. It is refilled for each row, since the call clears bits.
    chip.poke32(0x2254, 0xFFFFFFFF);
    EXPECT_EQ(ms7200_check_2268(c.flag, c.type), c.result);
    EXPECT_EQ(chip.peek32(0x2254), c.r2254_after);
  }
  chip.live32[0x2380] = 0x2;
  EXPECT_EQ(ms7200_read_2380_bit1(), 1);
  // All bits but the tested one are set, so a result of 0 shows that the neighbours are masked
  // out.
  chip.live32[0x2380] = ~0x2u;
  EXPECT_EQ(ms7200_read_2380_bit1(), 0);
  chip.poke32(0x2808, 0xFFFFFFFE);
  ms7200_assign_2808_bit0(true);
  EXPECT_EQ(chip.peek32(0x2808), 0xFFFFFFFFu);
  ms7200_assign_2808_bit0(false);
  EXPECT_EQ(chip.peek32(0x2808), 0xFFFFFFFEu);
}

}  // namespace
