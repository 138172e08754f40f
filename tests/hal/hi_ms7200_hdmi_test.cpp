// The HDMI-receiver detection and the MS7200 service against the board's emulated chip: the
// world file says what the source sends, the service is driven poll by poll through its step
// function, and the chip's registers show what the service made of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/device_state.h"
#include "emu/dev/input_emu.h"
#include "emu/dev/ms7200_model.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/hi_ms7200_hdmi.h"
#include "hal/ms7200/ms7200_core.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A new world file renamed over the old one, then every subscriber (the chip model) told.
void set_world(const std::string& text) {
  const std::string path = emu_world_file();
  emu_make_parents(path);
  write_file(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(emu_world_sync());
}

std::string world(const std::string& type, int w, int h, int fps, int scan, bool present = true,
                  const std::string& chip = "ms7200") {
  return "[input]\npresent = " + std::to_string(present ? 1 : 0) + "\ntype = " + type +
         "\nwidth = " + std::to_string(w) + "\nheight = " + std::to_string(h) + "\nfps = " + std::to_string(fps) +
         "\nscan = " + std::to_string(scan) + "\n[board]\nhdmi_rx_chip = " + chip + "\n";
}

std::string hdmi(int w, int h, int fps, int scan = 0) { return world("hdmi", w, h, fps, scan); }

// A VIC no input gives, so that a publication is seen even where it writes the start value.
constexpr int32_t kUnpublished = 99;

// What the chip's output block shows.
bool video_on() { return emu_ms7200_peek(0xC2) & 0x04; }
bool port_on() { return (emu_ms7200_peek(0x09) & 0x02) && (emu_ms7200_peek(0x16) & 0x02) && (emu_ms7200_peek(0xE2) & 1); }
bool hot_plug_high() { return emu_ms7200_peek32(0x2000) & 1; }

class Ms7200Service : public ::testing::Test {
 protected:
  void SetUp() override {
    g_device.dev_type = DEV_TX;
    g_device.ms7200_vic = kUnpublished;
  }
  void TearDown() override { i2c_close(); }

  // The chip as the service thread finds it after the reset pulse: set up, hot plug low.
  void start_chip(const std::string& text) {
    set_world(text);
    ASSERT_EQ(i2c_open(), 0);
    hi_ms7200_hdmi_chip_init();
    ASSERT_FALSE(hot_plug_high());
  }

  // Runs polls until the timing is stable (at most `limit`); the number of polls it took.
  int polls_to_stable(int limit = 10) {
    for (int n = 1; n <= limit; ++n) {
      hi_ms7200_hdmi_thread_step();
      if (g_b_timing_stable) return n;
    }
    return -1;
  }

  TempRoot root_;
};

// A 1080p60 source: hot plug rises 200 ms after the first poll saw +5 V, the PHY is set up for
// 148.5 MHz, the timing is checked and found stable on the third poll, the outputs go on and
// the VIC is published on the transmitter roles only.
TEST_F(Ms7200Service, PlugIn1080p60PublishesTheVicOnTransmitterRoles) {
  const struct {
    int32_t role;
    int32_t published;
  } cases[] = {{DEV_TX, 16}, {DEV_TX_NET, 16}, {DEV_RX, kUnpublished}, {DEV_RX_NET, kUnpublished}};
  for (const auto& c : cases) {
    SCOPED_TRACE("role " + std::to_string(c.role));
    // Each role starts from a chip and a service at their power-on state.
    emu_ms7200_reset();
    g_u16_tmds_clk = 0;
    g_b_rxphy_status = 1;
    g_b_timing_stable = 0;
    g_u8_unstable_polls = 0;
    g_rx_video_info = Ms7200VideoInfo{};
    g_timing_stable_event = 0;
    g_device.dev_type = c.role;
    g_device.ms7200_vic = kUnpublished;
    start_chip(hdmi(1920, 1080, 60));
    EXPECT_EQ(emu_ms7200_edid(), std::vector<uint8_t>(g_ms7200_edid.begin(), g_ms7200_edid.end()))
        << "the EDID is loaded before hot plug rises";
    LogCapture log;

    auto t0 = std::chrono::steady_clock::now();
    hi_ms7200_hdmi_thread_step();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms) << "hot plug rises 200 ms after +5 V is seen";
    EXPECT_TRUE(hot_plug_high());
    EXPECT_EQ(g_u16_tmds_clk, 14850);
    EXPECT_TRUE(log.contains("g_u16_tmds_clk = 14850"));
    EXPECT_TRUE(log.contains("g_b_rxphy_status = 1"));
    EXPECT_FALSE(g_b_timing_stable);
    EXPECT_FALSE(video_on());

    hi_ms7200_hdmi_thread_step();
    EXPECT_FALSE(g_b_timing_stable) << "the timing is checked on the third poll";
    EXPECT_FALSE(log.contains("==========timing stable"));

    hi_ms7200_hdmi_thread_step();
    EXPECT_TRUE(g_b_timing_stable);
    EXPECT_EQ(log.count("==========timing stable"), 1u);
    EXPECT_TRUE(video_on());
    EXPECT_TRUE(port_on());
    EXPECT_EQ(g_rx_video_info.vic, 16);
    EXPECT_EQ(g_rx_video_info.hdmi_mode, 1);
    EXPECT_EQ(g_rx_video_info.tmds_clk, 14850);
    EXPECT_EQ(g_rx_video_info.aspect, 2);
    EXPECT_EQ(g_rx_video_info.audio_rate, 2) << "48 kHz";
    EXPECT_EQ(g_timing_stable_event, c.published == 16 ? 0 : 1) << "only the transmitter roles consume the event";
    EXPECT_EQ(g_device.ms7200_vic.load(), c.published);
    EXPECT_EQ(log.count("get main vic = 16, my get vic = 16"), c.published == 16 ? 1u : 0u);

    // A source that stays as it is changes nothing further.
    for (int i = 0; i < 3; ++i) hi_ms7200_hdmi_thread_step();
    EXPECT_TRUE(g_b_timing_stable);
    EXPECT_EQ(log.count("==========timing stable"), 1u);
    EXPECT_EQ(log.count("g_u16_tmds_clk = "), 1u);
    EXPECT_FALSE(log.contains("timing unstable"));
    EXPECT_FALSE(log.contains("===========infoframe change"));
    i2c_close();
  }
}

// A change of the source's format: the PHY is set up again when the clock moved by more than
// 10 MHz either way (a signed difference), the timing path is reset on the timing event, and
// the new VIC is published once the timing is stable again.
TEST_F(Ms7200Service, FormatChangesPublishTheNewVic) {
  start_chip(hdmi(1920, 1080, 60));
  ASSERT_EQ(polls_to_stable(), 3);
  ASSERT_EQ(g_device.ms7200_vic.load(), 16);
  const struct {
    std::string world;
    int32_t vic;
    uint16_t clk;
    bool phy_setup;
  } cases[] = {
      {hdmi(1280, 720, 60), 4, 7425, true},      // the clock falls by 74.25 MHz
      {hdmi(1920, 1080, 60), 16, 14850, true},   // and rises again
      {hdmi(1920, 1080, 50), 31, 14850, false},  // same clock, other timing: no PHY set-up
      {hdmi(1920, 1080, 60, 1), 5, 7425, true},  // 1080i60
      {hdmi(1280, 720, 50), 19, 7425, false},
      {hdmi(720, 576, 50), 18, 2700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world);
    LogCapture log;
    set_world(c.world);
    hi_ms7200_hdmi_thread_step();
    EXPECT_FALSE(g_b_timing_stable);
    EXPECT_FALSE(video_on()) << "outputs off while the timing settles";
    EXPECT_EQ(log.contains("g_u16_tmds_clk = " + std::to_string(c.clk)), c.phy_setup);
    // A PHY set-up ends the stable timing itself; otherwise the timing event does, and says so.
    EXPECT_EQ(log.contains("timing unstable"), !c.phy_setup);
    EXPECT_EQ(polls_to_stable(), 2) << "stable on the third poll after the event";
    EXPECT_EQ(g_u16_tmds_clk, c.clk);
    EXPECT_EQ(g_rx_video_info.vic, c.vic);
    EXPECT_EQ(g_device.ms7200_vic.load(), c.vic);
    EXPECT_TRUE(video_on());
  }
}

// A DVI source sends no AVI infoframe: the AVI defaults give VIC 0 and RGB, and 0 is published
// because the fresh read gives 0 too. An infoframe event then logs the RGB default and, with
// nothing changed, leaves the outputs alone.
TEST_F(Ms7200Service, DviSourceGetsTheDefaultsAndPublishesVicZero) {
  start_chip(world("dvi", 1920, 1080, 60, 0));
  LogCapture log;
  ASSERT_EQ(polls_to_stable(), 3);
  EXPECT_EQ(g_rx_video_info.hdmi_mode, 0);
  EXPECT_EQ(g_rx_video_info.vic, 0);
  EXPECT_EQ(g_rx_video_info.color_space, 0) << "RGB";
  EXPECT_EQ(g_rx_video_info.scan_info, 1);
  EXPECT_EQ(g_rx_video_info.aspect, 2);
  EXPECT_EQ(g_rx_video_info.colorimetry, 1);
  EXPECT_EQ(g_rx_video_info.hdmi_vic, 1);
  EXPECT_EQ(g_rx_video_info.audio_rate, 2);
  EXPECT_EQ(g_rx_video_info.audio_channels, 1);
  EXPECT_TRUE(log.contains("get main vic = 0, my get vic = 0"));
  EXPECT_EQ(g_device.ms7200_vic.load(), 0);

  emu_ms7200_raise_irq(0, 0x01000000);
  hi_ms7200_hdmi_thread_step();
  EXPECT_TRUE(log.contains("set RGB...."));
  EXPECT_FALSE(log.contains("===========infoframe change")) << "the record with its defaults is unchanged";
  EXPECT_TRUE(video_on());
}

// Events while the timing is stable: group 1 bit 0x1000 alone is ignored, bit 0x2000 (alone or
// with 0x1000) makes the timing unstable until the third poll after it. A changed audio clock
// restarts the audio; an infoframe event with unchanged contents leaves the outputs on.
TEST_F(Ms7200Service, EventsWhileStable) {
  start_chip(hdmi(1920, 1080, 60));
  ASSERT_EQ(polls_to_stable(), 3);
  const struct {
    int group;
    uint32_t bits;
    bool unstable;
    const char* line;  // logged by the poll that sees the event, or ""
  } cases[] = {
      {1, 0x1000, false, ""},
      {1, 0x2000, true, "timing unstable"},
      {1, 0x3000, true, "timing unstable"},
      {0, 0x00400000, false, "acr change"},
      {0, 0x00800000, false, "acr change"},
      {0, 0x01000000, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("group " + std::to_string(c.group) + " bits " + std::to_string(c.bits));
    LogCapture log;
    emu_ms7200_raise_irq(c.group, c.bits);
    hi_ms7200_hdmi_thread_step();
    EXPECT_EQ(g_b_timing_stable, c.unstable ? 0 : 1);
    EXPECT_EQ(video_on(), !c.unstable);
    if (*c.line) {
      EXPECT_EQ(log.count(c.line), 1u);
    }
    EXPECT_FALSE(log.contains("===========infoframe change"));
    EXPECT_EQ(emu_ms7200_peek32(c.group == 1 ? 0x2FC8 : 0x2F80) & c.bits, 0u) << "the event is cleared";
    if (c.unstable) {
      EXPECT_EQ(polls_to_stable(), 2);
      EXPECT_EQ(log.count("==========timing stable"), 1u);
    }
    EXPECT_EQ(g_device.ms7200_vic.load(), 16);
  }
}

// A source that changes only its AVI infoframe (the colour space) while the timing is stable:
// the output is set up afresh for the new record, with the outputs off and on around it.
TEST_F(Ms7200Service, InfoframeChangeSetsTheOutputUpAgain) {
  start_chip(hdmi(1920, 1080, 60));
  ASSERT_EQ(polls_to_stable(), 3);
  const struct {
    uint8_t code;
    uint8_t output_bits;  // bits 0-1 of 0xF0
    uint32_t csc_20b4;    // bits 0-15 of 0x20B4
  } cases[] = {{2, 1, 0x8000}, {1, 2, 0x8000}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("colour space " + std::to_string(c.code));
    LogCapture log;
    emu_ms7200_set_avi_colour_space(c.code);
    hi_ms7200_hdmi_thread_step();
    EXPECT_EQ(log.count("===========infoframe change"), 1u);
    EXPECT_FALSE(log.contains("set RGB....")) << "the source sends its AVI infoframe";
    EXPECT_EQ(g_rx_video_info.color_space, c.code);
    EXPECT_EQ(g_rx_video_info.vic, 16);
    EXPECT_EQ(emu_ms7200_peek(0xF0) & 3, c.output_bits);
    EXPECT_EQ(emu_ms7200_peek32(0x20B4) & 0xFFFF, c.csc_20b4);
    EXPECT_TRUE(video_on());
    EXPECT_TRUE(g_b_timing_stable);
    hi_ms7200_hdmi_thread_step();
    EXPECT_EQ(log.count("===========infoframe change"), 1u) << "once per change";
  }
}

// The audio FIFO while the timing is stable: it is reset (the audio restarted without touching
// the PLL) when bit 2 and one of bits 3-4 are set, and left alone otherwise; a changed audio
// clock restarts the audio with the PLL programmed afresh.
TEST_F(Ms7200Service, AudioFifoAndClockEventsRestartTheAudio) {
  start_chip(hdmi(1920, 1080, 60));
  ASSERT_EQ(polls_to_stable(), 3);
  // Writes of the PLL's ratio register 0x401 (address high byte first on the wire).
  auto pll_writes = [] {
    int n = 0;
    for (const EmuI2cTransfer& t : emu_i2c_trace())
      if (!t.read && t.sent.size() == 3 && t.sent[0] == 0x04 && t.sent[1] == 0x01) ++n;
    return n;
  };
  const struct {
    uint8_t fifo;
    bool reset;
  } cases[] = {{0x04, false}, {0x08, false}, {0x10, false}, {0x18, false}, {0x0C, true}, {0x14, true}, {0x1F, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("fifo " + std::to_string(c.fifo));
    LogCapture log;
    emu_ms7200_set_audio_fifo(c.fifo);
    emu_i2c_trace_clear();
    hi_ms7200_hdmi_thread_step();
    EXPECT_EQ(log.count("audio fifo reset"), c.reset ? 1u : 0u);
    EXPECT_EQ(emu_ms7200_peek(0x409) & 1, 1) << "audio out of reset";
    EXPECT_EQ(pll_writes(), 0);
  }
  emu_ms7200_set_audio_fifo(0);
  LogCapture log;
  emu_i2c_trace_clear();
  emu_ms7200_raise_irq(0, 0x00400000);
  hi_ms7200_hdmi_thread_step();
  EXPECT_EQ(log.count("acr change"), 1u);
  EXPECT_EQ(pll_writes(), 1);
  EXPECT_TRUE(g_b_timing_stable);
}

// A clock below 5 MHz never gets past the clock step: the outputs stay off and nothing is
// published, whether the source starts so or falls there from 1080p60 (which powers the PHY
// down).
TEST_F(Ms7200Service, ClockBelowFiveMegahertzKeepsTheOutputsOff) {
  const struct {
    std::string before;  // stable first, or "" to start with the slow source
    bool phy_setup;
  } cases[] = {{"", false}, {hdmi(1920, 1080, 60), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.empty() ? "from the start" : "after 1080p60");
    emu_ms7200_reset();
    g_u16_tmds_clk = 0;
    g_b_rxphy_status = 1;
    g_b_timing_stable = 0;
    g_u8_unstable_polls = 0;
    g_device.ms7200_vic = kUnpublished;
    if (!c.before.empty()) {
      start_chip(c.before);
      ASSERT_EQ(polls_to_stable(), 3);
      g_device.ms7200_vic = kUnpublished;
    } else {
      start_chip(hdmi(320, 240, 30));  // 3.42 MHz
    }
    set_world(hdmi(320, 240, 30));
    LogCapture log;
    for (int i = 0; i < 6; ++i) hi_ms7200_hdmi_thread_step();
    EXPECT_TRUE(hot_plug_high());
    EXPECT_LT(g_u16_tmds_clk, 500);
    EXPECT_EQ(log.contains("g_u16_tmds_clk = "), c.phy_setup);
    EXPECT_FALSE(g_b_timing_stable);
    EXPECT_FALSE(video_on());
    EXPECT_FALSE(log.contains("==========timing stable"));
    EXPECT_FALSE(log.contains("timing error"));
    EXPECT_EQ(g_device.ms7200_vic.load(), kUnpublished);
    i2c_close();
  }
}

// Unplugging: hot plug drops on the next poll, the PHY is powered down, the outputs go off and
// the timing is no longer stable; the last VIC stays published (no input publishes none).
// Plugging in again comes back to a stable 1080p60.
TEST_F(Ms7200Service, UnplugDropsToNoSignalAndReplugRecovers) {
  start_chip(hdmi(1920, 1080, 60));
  ASSERT_EQ(polls_to_stable(), 3);
  LogCapture log;
  set_world(world("hdmi", 1920, 1080, 60, 0, false));
  hi_ms7200_hdmi_thread_step();
  EXPECT_FALSE(hot_plug_high());
  EXPECT_EQ(g_u16_tmds_clk, 0);
  EXPECT_TRUE(log.contains("g_u16_tmds_clk = 0"));
  EXPECT_FALSE(g_b_timing_stable);
  EXPECT_FALSE(video_on());
  EXPECT_FALSE(port_on());
  for (int i = 0; i < 4; ++i) hi_ms7200_hdmi_thread_step();
  EXPECT_FALSE(g_b_timing_stable);
  EXPECT_FALSE(hot_plug_high());
  EXPECT_EQ(g_device.ms7200_vic.load(), 16);

  set_world(hdmi(1280, 720, 60));
  auto t0 = std::chrono::steady_clock::now();
  hi_ms7200_hdmi_thread_step();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(hot_plug_high());
  EXPECT_EQ(polls_to_stable(), 2);
  EXPECT_EQ(g_device.ms7200_vic.load(), 4);
}

// Detection: the MS7200 when it answers at 0x56, else the IT6801 when its identification
// bytes answer at 0x90, else the MS7200 is assumed.
TEST(Ms7200Detect, ChoosesTheChipThatAnswers) {
  const struct {
    const char* chip;
    int32_t result;
    const char* line;
    bool probed;  // the IT6801's registers were asked
  } cases[] = {
      {"ms7200", HDMI_RX_MS7200, "the sensor id = MS7200", false},
      {"it6801", HDMI_RX_IT6801, "the sensor id = it6801", true},
      {"none", HDMI_RX_MS7200, "the sensor id = MS7200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    TempRoot root;
    set_world(world("hdmi", 1920, 1080, 60, 0, true, c.chip));
    g_device.hdmi_rx_chip = c.result == HDMI_RX_MS7200 ? HDMI_RX_IT6801 : HDMI_RX_MS7200;
    emu_i2c_trace_clear();
    LogCapture log;
    EXPECT_EQ(hi_ms7200_hdmi_detect(), 0);
    EXPECT_EQ(g_device.hdmi_rx_chip.load(), c.result);
    EXPECT_TRUE(log.contains(c.line));
    std::vector<std::string> probe;
    for (const EmuI2cTransfer& t : emu_i2c_trace())
      if (t.dev == kEmuIt6801Addr) probe.push_back(emu_i2c_transfer_text(t));
    if (c.probed) {
      ASSERT_EQ(probe.size(), 4u) << "registers 0 to 3, one at a time";
      EXPECT_EQ(probe[0].substr(0, 14), "R 90 r1 d1 [00");
      EXPECT_EQ(probe[3].substr(0, 14), "R 90 r1 d1 [03");
    } else {
      EXPECT_TRUE(probe.empty());
    }
    EXPECT_EQ(hi_it6801_probe(), std::string(c.chip) == "it6801");
    i2c_close();
  }
}

// With no chip fitted the service still polls: nothing is published, and each device error
// line appears once however many polls fail.
TEST(Ms7200NoChip, PollsQuietlyAndPublishesNothing) {
  TempRoot root;
  set_world(world("hdmi", 1920, 1080, 60, 0, true, "none"));
  g_device.dev_type = DEV_TX;
  g_device.ms7200_vic = kUnpublished;
  LogCapture log;
  ASSERT_EQ(i2c_open(), 0);
  hi_ms7200_hdmi_chip_init();
  EXPECT_TRUE(log.contains("ms7200 chip connect = 0"));
  for (int i = 0; i < 20; ++i) hi_ms7200_hdmi_thread_step();
  EXPECT_EQ(g_device.ms7200_vic.load(), kUnpublished);
  EXPECT_FALSE(g_b_timing_stable);
  EXPECT_FALSE(log.contains("==========timing stable"));
  EXPECT_EQ(log.count("CMD_I2C_READ error!"), 1u);
  EXPECT_EQ(log.count("I2C_WRITE error!"), 1u);
  i2c_close();
}

// The register self-check reads the identification, and what it writes reads back.
TEST(Ms7200DumpRegs, WritesReadBack) {
  TempRoot root;
  set_world(hdmi(1920, 1080, 60));
  ASSERT_EQ(i2c_open(), 0);
  LogCapture log;
  hi_ms7200_hdmi_dump_regs();
  EXPECT_TRUE(log.contains("value = 0x20 ")) << "register 1";
  EXPECT_EQ(log.count("value = 0x5a "), 2u) << "registers 3 and 0x1000 read back";
  EXPECT_TRUE(log.contains("ValueBurst [0] default Value = 0x5a"));
  EXPECT_TRUE(log.contains("ValueBurst [1] default Value = 0xa5"));
  EXPECT_TRUE(log.contains("ValueBurst [2] default Value = 0x69"));
  EXPECT_TRUE(log.contains("ValueBurst [3] default Value = 0x96"));
  EXPECT_EQ(emu_ms7200_peek32(0x20B0), 0x9669A55Au);
  i2c_close();
}

// The thread: reset pulse, chip set-up, then polls every 100 ms until its stop, which joins it.
TEST(Ms7200Thread, ServesUntilStopped) {
  TempRoot root;
  set_world(hdmi(1280, 720, 60));
  g_device.dev_type = DEV_TX;
  g_device.ms7200_vic = kUnpublished;
  LogCapture log;
  ASSERT_EQ(i2c_open(), 0);
  ASSERT_EQ(hi_ms7200_hdmi_start(), 0);
  EXPECT_EQ(hi_ms7200_hdmi_start(), 0) << "a second start while it runs does nothing";
  EXPECT_TRUE(wait_until([] { return g_device.ms7200_vic.load() == 4; }, 30s));
  EXPECT_TRUE(thread_runs("ms7200_hdmi"));
  hi_ms7200_hdmi_stop();
  EXPECT_FALSE(thread_runs("ms7200_hdmi"));
  EXPECT_EQ(log.count("reset success ..."), 1u);
  EXPECT_EQ(log.count("ms7200 chip connect = 1"), 1u);
  EXPECT_EQ(log.count("ms7200 init ..."), 1u);
  EXPECT_EQ(log.count("==========timing stable"), 1u);
  hi_ms7200_hdmi_stop();  // nothing left to stop
  i2c_close();
}

}  // namespace
