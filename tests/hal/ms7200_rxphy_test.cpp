// The MS7200's PHY and equaliser through the real I2C access: against a scripted chip for
// exact clocks, counters and lock, and against the board's model, whose cable wants the
// equaliser codes 4, 4, 5.
#include "hal/ms7200/ms7200_rxphy.h"

#include <gtest/gtest.h>

#include <string>

#include "hal/ms7200/ms7200_mpi.h"
#include "tests/hal/ms7200_test_chip.h"

namespace {

uint8_t bits(uint8_t v, int lo, int n) { return static_cast<uint8_t>((v >> lo) & ((1u << n) - 1)); }

// The codes in force per channel.
std::array<uint8_t, 3> eq_codes(TestMs7200& chip) {
  return {bits(chip.peek(0x102B), 0, 3), bits(chip.peek(0x102B), 4, 3), bits(chip.peek(0x102C), 0, 3)};
}

TEST(Ms7200RxPhy, ClockFromTheCounter) {
  struct Case {
    uint32_t reg;
    uint16_t clk;
  };
  const Case cases[] = {
      {0x00000000, 0},     {0x0001FFFF, 0},        // count without the valid bit
      {0x00020000, 0},     {0x00020000 | 4095, 2700},
      {0x00020000 | 759, 500}, {0x00020000 | 760, 501},
      {0x0003FFFF, 43209},                          // the largest count, lock bit ignored
      {0xFFFC0000 | 0x20000 | 11264, 7426},         // high bits ignored
  };
  for (const Case& c : cases) EXPECT_EQ(ms7200_tmds_clk_from_count(c.reg), c.clk) << std::hex << c.reg;
}

TEST(Ms7200RxPhy, ClockOfTheWorldsInput) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  struct Case {
    int w, h, fps, scan;
    uint16_t clk;
  };
  const Case cases[] = {{1920, 1080, 60, 0, 14850}, {1280, 720, 60, 0, 7425}, {1920, 1080, 60, 1, 7425},
                        {720, 576, 50, 1, 2700},    {640, 480, 60, 0, 2520}};
  for (const Case& c : cases) {
    ms7200_test_world(ms7200_test_input(c.w, c.h, c.fps, c.scan));
    ms7200_clear_bits32(0x2000, 1);
    EXPECT_EQ(ms7200_read_tmds_clk(), 0) << "no TMDS while hot plug is low";
    ms7200_set_bits32(0x2000, 1);
    EXPECT_EQ(ms7200_read_tmds_clk(), c.clk) << c.w << "x" << c.h;
  }
}

// 500 (5 MHz) and below powers the PHY down; 501 sets it up with a scan.
TEST(Ms7200RxPhy, SetupPowersDownAtTheThresholdAndSetsUpAboveIt) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  for (uint16_t clk : {uint16_t{0}, uint16_t{300}, uint16_t{500}}) {
    SCOPED_TRACE(clk);
    chip.clocks = {clk};
    chip.poke(0x1000, 0x20);
    chip.poke(0x1024, 0x70);
    chip.poke(0x400, 0x02);
    chip.poke(0x03, 0xFF);
    chip.poke(0x09, 0xFF);
    chip.take_writes();
    uint16_t v = 0xFFFF;
    EXPECT_EQ(ms7200_rxphy_setup(&v), 0);
    EXPECT_EQ(v, clk);
    EXPECT_EQ(chip.peek32(0x2FF0), 0x04u) << "soft reset of the PHY";
    EXPECT_EQ(chip.peek(0x1000), 0x27);
    EXPECT_EQ(chip.peek(0x1024), 0x77);
    EXPECT_EQ(bits(chip.peek(0x400), 0, 2), 0x1);
    EXPECT_EQ(chip.peek(0x03), 0x7C);
    EXPECT_EQ(chip.peek(0x09), 0xDF);
    EXPECT_EQ(chip.setups(), 0) << "nothing set up";
  }

  chip.clocks = {501, 501};
  chip.poke32(0x2090, 0xC0000000);
  chip.take_writes();
  uint16_t v = 0;
  EXPECT_EQ(ms7200_rxphy_setup(&v), 0x81);
  EXPECT_EQ(v, 501);
  EXPECT_EQ(chip.setups(), 1);
  EXPECT_EQ(chip.peek32(0x2090), 0xD0000000u) << "bits 28-29 end at 1, the rest kept";
  // Bits 28-29 went to 2 and the soft reset 0x100 came before the set-up.
  auto w = chip.take_writes();
  bool mode2 = false, reset = false;
  for (auto [reg, val] : w) {
    if (reg == 0x2093 && (val & 0x30) == 0x20) mode2 = true;
    if (reg == 0x2FF1 && val == 0x01) reset = mode2;
    if (reg == 0x1024 && val == 0x70) {
      EXPECT_TRUE(reset);
      break;
    }
  }
  EXPECT_TRUE(reset);
}

// The set-up's clock thresholds: 200 MHz for the front end, 50 and 150 MHz for the PLL
// divider, 75 and 150 MHz (integer MHz) for the bands.
TEST(Ms7200RxPhy, SetupFollowsTheClockThresholds) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  struct Case {
    uint16_t clk;
    uint8_t c102c_45, c102d_23, c1005_2, c1004_01;
    uint8_t b1020, b1021, b1022, b1023;  // 0x1020/0x1022 as bits 4-5 << 4 | bits 0-2
  };
  // 0x101D reads 2 in bits 1-2: above 150 MHz the divider stays as read.
  const Case cases[] = {
      {501, 3, 1, 0, 3, 0x23, 2, 0x14, 4},     {5000, 3, 1, 0, 3, 0x23, 2, 0x14, 4},
      {5001, 3, 1, 1, 1, 0x23, 2, 0x14, 4},    {7599, 3, 1, 1, 1, 0x23, 2, 0x14, 4},
      {7600, 3, 1, 1, 1, 0x13, 4, 0x04, 12},   {15000, 3, 1, 1, 1, 0x13, 4, 0x04, 12},
      {15001, 3, 1, 1, 2, 0x13, 4, 0x04, 12},  {15099, 3, 1, 1, 2, 0x13, 4, 0x04, 12},
      {15100, 3, 1, 1, 2, 0x03, 9, 0x00, 12},  {19999, 3, 1, 1, 2, 0x03, 9, 0x00, 12},
      {20000, 2, 0, 1, 2, 0x03, 9, 0x00, 12},  {43000, 2, 0, 1, 2, 0x03, 9, 0x00, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clk);
    chip.clocks = {c.clk};
    // Registers with bits outside the fields, to see that those stay.
    for (uint16_t r : {0x102C, 0x102D, 0x1005, 0x1004, 0x1020, 0x1021, 0x1022, 0x1023}) chip.poke(r, 0xC8);
    chip.poke(0x1000, 0x07);
    chip.poke(0x101D, 0x04);
    chip.poke(0x101C, 0xA5);
    chip.poke(0x200, 0x00);
    ms7200_phy_configure(c.clk, 4);
    EXPECT_EQ(bits(chip.peek(0x102C), 4, 2), c.c102c_45);
    EXPECT_EQ(bits(chip.peek(0x102D), 2, 2), c.c102d_23);
    EXPECT_EQ(bits(chip.peek(0x102D), 6, 2), 3);
    EXPECT_EQ(bits(chip.peek(0x1005), 2, 1), c.c1005_2);
    EXPECT_EQ(bits(chip.peek(0x1004), 0, 2), c.c1004_01);
    EXPECT_EQ(chip.peek(0x1000), 0x50) << "bits 4-7 from 0x101C, bits 0-2 cleared";
    EXPECT_EQ(chip.peek(0x1020) & 0x37, c.b1020);
    EXPECT_EQ(chip.peek(0x1021) & 0x0F, c.b1021);
    EXPECT_EQ(chip.peek(0x1022) & 0x37, c.b1022);
    EXPECT_EQ(chip.peek(0x1023) & 0x0F, c.b1023);
    EXPECT_EQ(chip.peek(0x1020) & 0xC8, 0xC8);
    EXPECT_EQ(chip.peek(0x1024), 0x70);
    EXPECT_EQ(bits(chip.peek(0x200), 0, 3), 7);
    EXPECT_EQ(chip.peek(0x204), 2);
    EXPECT_EQ(bits(chip.peek(0x03), 0, 2), 0x3) << "bit 0 set again at the end, bit 1 set";
    EXPECT_EQ(bits(chip.peek(0x03), 7, 1), 1);
  }
}

TEST(Ms7200RxPhy, EqualiserChoice) {
  using Counts = std::array<uint16_t, kMs7200EqCodes>;
  struct Case {
    Counts counts;  // codes 2..7
    uint8_t code;
    bool ok;
  };
  const Case cases[] = {
      {{40, 12, 12, 12, 90, 90}, 4, true},  // three best: the middle
      {{12, 12, 50, 50, 50, 50}, 2, true},  // two best: the lower
      {{9, 0, 0, 0, 0, 9}, 4, true},        // four best: the lower middle
      {{5, 5, 5, 5, 5, 5}, 4, true},
      {{300, 300, 300, 300, 300, 7}, 7, true},
      {{256, 900, 900, 900, 900, 900}, 2, true},  // 256 still counts as good
      {{257, 900, 900, 900, 900, 900}, 4, false},
      {{0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF}, 4, false},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(ms7200_eq_choose(c.counts, &ok), c.code) << c.counts[0] << "," << c.counts[1];
    EXPECT_EQ(ok, c.ok);
  }
  // Counter fields: bit 15 valid, else the invalid count.
  EXPECT_EQ(ms7200_eq_count(0x8000 | 12), 12);
  EXPECT_EQ(ms7200_eq_count(0x8000), 0);
  EXPECT_EQ(ms7200_eq_count(12), kMs7200EqInvalidCount);
  EXPECT_EQ(ms7200_eq_count(0xFFFF), 0x7FFF);
}

// The scan reads each channel's own counter for each code and sets each channel's choice.
TEST(Ms7200RxPhy, ScanSetsEachChannelsBestCode) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  // Counter fields by code 0..7 (codes 0 and 1 are never tried: their zero counts must not win).
  chip.eq_field[0] = {0x8000, 0x8000, 0x8000 | 90, 0x8000 | 3, 0x8000 | 3, 0x8000 | 40, 0x8000 | 90, 0x8000 | 90};
  chip.eq_field[1] = {0x8000, 0x8000, 0x8000 | 90, 0x8000 | 90, 0x8000 | 90, 0x8000 | 90, 0x8000 | 1, 0x8000 | 90};
  chip.eq_field[2] = {0x8000, 0x8000, 0x8000 | 7, 0x8000 | 7, 0x8000 | 7, 0x8000 | 60, 0x8000 | 60, 0x8000 | 60};
  chip.poke(0x102B, 0x88);
  chip.poke(0x102C, 0xF8);
  EXPECT_EQ(ms7200_eq_scan(kMs7200EqScan), 1);
  EXPECT_EQ(eq_codes(chip), (std::array<uint8_t, 3>{3, 6, 3}));
  EXPECT_EQ(chip.peek(0x102B) & 0x88, 0x88) << "bits outside the codes kept";
  EXPECT_EQ(chip.peek(0x102C) & 0xF8, 0xF8);
  EXPECT_EQ(chip.peek(0x215), 0) << "the apply pulse ends low";
  EXPECT_EQ(chip.peek32(0x2800) & 0x8000, 0u) << "the counter reset ends released";

  // A channel whose counters are all invalid falls back to code 4 and fails the scan.
  chip.eq_field[1].fill(0x0000);
  EXPECT_EQ(ms7200_eq_scan(kMs7200EqScan), 0);
  EXPECT_EQ(eq_codes(chip), (std::array<uint8_t, 3>{3, 4, 3}));

  // A fixed code goes to all three channels; keep sets nothing.
  EXPECT_EQ(ms7200_eq_scan(6), 1);
  EXPECT_EQ(eq_codes(chip), (std::array<uint8_t, 3>{6, 6, 6}));
  EXPECT_EQ(ms7200_eq_scan(kMs7200EqKeep), 1);
  EXPECT_EQ(eq_codes(chip), (std::array<uint8_t, 3>{6, 6, 6}));
}

TEST(Ms7200RxPhy, LockedUnlessTheClockStateWasLost) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  chip.clocks = {7425};
  struct Case {
    uint32_t group2;
    bool lock;
    uint8_t result;
    uint32_t group2_after;
  };
  const Case cases[] = {
      {0x00, true, 1, 0x00}, {0x00, false, 0, 0x00}, {0x40, true, 1, 0x40},
      {0x10, true, 0, 0x00}, {0x20, true, 0, 0x00},  {0x70, true, 0, 0x40},
  };
  for (const Case& c : cases) {
    chip.group2 = c.group2;
    chip.locked = c.lock;
    EXPECT_EQ(ms7200_phy_locked(), c.result) << std::hex << c.group2;
    EXPECT_EQ(chip.group2, c.group2_after);
  }
}

// Up to three configure-and-measure attempts, following a clock that moves.
TEST(Ms7200RxPhy, AttemptsFollowTheClock) {
  struct Case {
    std::string name;
    std::vector<uint16_t> clocks;  // before the first set-up, after the first, ...
    bool locked, scan;
    uint8_t result;
    uint16_t clk_after;
    int setups;
    uint16_t last_setup_1021;  // band setting of the last set-up: 2 up to 75 MHz, 4 up to 150
  };
  const Case cases[] = {
      {"steady and locked", {7425, 7425}, true, true, 0x03, 7425, 1, 2},
      {"moved by 499 stays", {7425, 7924}, true, true, 0x03, 7425, 1, 2},
      {"moved by 500", {7425, 7925, 7925}, true, true, 0x07 | 1 << 4, 7925, 2, 4},
      {"moved down by 500", {7925, 7425, 7425}, true, true, 0x07 | 1 << 4, 7425, 2, 2},
      {"moves every time", {7425, 14850, 7425, 14850}, true, true, 0x07 | 3 << 4, 14850, 3, 2},
      {"lost", {7425, 499}, true, true, 0x0B, 499, 1, 2},
      {"never locks", {7425}, false, true, 0x02 | 3 << 4, 7425, 3, 2},
      {"keep first, then scans", {7425}, false, false, 0x02 | 3 << 4, 7425, 2, 2},
      {"keep, locked", {7425}, true, false, 0x03, 7425, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMs7200 chip;
    Ms7200Bus bus(&chip);
    ASSERT_TRUE(bus.open());
    chip.clocks = c.clocks;
    chip.locked = c.locked;
    uint16_t clk = c.clocks[0];
    EXPECT_EQ(ms7200_rxphy_try(&clk, c.scan), c.result);
    EXPECT_EQ(clk, c.clk_after);
    EXPECT_EQ(chip.setups(), c.setups);
    EXPECT_EQ(chip.peek(0x1021) & 0x0F, c.last_setup_1021);
  }
}

// Against the board's model: the cable wants 4, 4, 5, and the set-up finds and locks.
TEST(Ms7200RxPhy, SetupOnTheBoardsReceiverFindsTheCablesCodes) {
  Ms7200Bus bus;
  ASSERT_TRUE(bus.open());
  ms7200_test_world(ms7200_test_input(1920, 1080, 60, 0));
  uint16_t clk = 0;
  EXPECT_EQ(ms7200_rxphy_setup(&clk), 0) << "hot plug low: no clock, powered down";
  EXPECT_EQ(clk, 0);
  EXPECT_EQ(emu_ms7200_peek(0x1000) & 0x07, 0x07);

  ms7200_set_bits32(0x2000, 1);
  EXPECT_EQ(ms7200_rxphy_setup(&clk), 0x81);
  EXPECT_EQ(clk, 14850);
  uint8_t b = emu_ms7200_peek(0x102B), c = emu_ms7200_peek(0x102C);
  EXPECT_EQ(b & 7, 4);
  EXPECT_EQ((b >> 4) & 7, 4);
  EXPECT_EQ(c & 7, 5);
  EXPECT_EQ(ms7200_eq_read_counts(), (std::array<uint16_t, 3>{0, 0, 0}));
  EXPECT_EQ(ms7200_phy_locked(), 1);
}

TEST(Ms7200RxPhy, EqualiserTableRows) {
  const auto& t = ms7200_eq_table;
  EXPECT_EQ(t[0], (std::array<uint8_t, 4>{7, 7, 7, 7}));
  EXPECT_EQ(t[1], (std::array<uint8_t, 4>{6, 7, 7, 7}));
  EXPECT_EQ(t[7], (std::array<uint8_t, 4>{0, 7, 7, 7}));
  EXPECT_EQ(t[14], (std::array<uint8_t, 4>{0, 0, 7, 7}));
  EXPECT_EQ(t[27], (std::array<uint8_t, 4>{0, 0, 0, 1}));
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i][0] + t[i][1] + t[i][2] + t[i][3], int(28 - i)) << i;
}

// The table search: each channel's row (its four settings in 0x1033 + 2 x channel), with
// row 13 when a channel has no usable row or the lock is gone.
TEST(Ms7200RxPhy, TableSearchSetsEachChannelsRow) {
  auto row_of = [](TestMs7200& chip, int ch) {
    int sum = 0;
    for (int i = 0; i < 2; ++i) {
      uint8_t r = chip.peek(static_cast<uint16_t>(0x1033 + 2 * ch + i));
      sum += (r & 0x0F) + (r >> 4);
    }
    return 28 - sum;
  };
  struct Case {
    const char* name;
    std::array<std::pair<int, int>, 3> clean;  // rows first..last without errors, per channel
    uint16_t elsewhere;                        // the counter field of the other rows
    bool locked;
    uint8_t result;
    std::array<int, 3> rows;
  };
  const Case cases[] = {
      {"shared clean rows", {{{9, 15}, {9, 15}, {9, 15}}}, 0x8000 | 500, true, 1, {12, 12, 12}},
      {"one channel never below 1281", {{{9, 15}, {0, -1}, {9, 15}}}, 0x8000 | 1281, true, 0, {12, 13, 12}},
      {"no lock", {{{3, 5}, {3, 5}, {3, 5}}}, 0x8000 | 500, false, 0, {13, 13, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMs7200 chip;
    Ms7200Bus bus(&chip);
    ASSERT_TRUE(bus.open());
    chip.clocks = {7425};
    chip.locked = c.locked;
    for (int ch = 0; ch < 3; ++ch) {
      chip.row_field[ch].assign(28, c.elsewhere);
      for (int r = c.clean[ch].first; r <= c.clean[ch].second; ++r) chip.row_field[ch][r] = 0x8000;
    }
    EXPECT_EQ(ms7200_eq_table_search(), c.result);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(row_of(chip, ch), c.rows[ch]) << "channel " << ch;
  }
}

TEST(Ms7200RxPhy, TableSetupFixedValuesByClock) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  for (auto [clk, boost] : {std::pair<uint16_t, uint8_t>{19999, 0x55}, {20000, 0x11}}) {
    SCOPED_TRACE(clk);
    chip.clocks = {clk};
    for (int ch = 0; ch < 3; ++ch) chip.row_field[ch].assign(28, 0x8000);
    EXPECT_EQ(ms7200_phy_configure_table(clk), kMs7200PhyEqOk | kMs7200PhyLocked);
    for (uint16_t r : {0x103A, 0x1007, 0x1008}) EXPECT_EQ(chip.peek(r), 0x63) << std::hex << r;
    EXPECT_EQ(chip.peek(0x1031), boost);
    EXPECT_EQ(chip.peek(0x1032), boost);
    EXPECT_EQ(chip.peek(0x1024), 0x70) << "band settings done";
  }
}

TEST(Ms7200RxPhy, PllCalibrationFindsTheSettingByApproximation) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  struct Case {
    uint16_t clk, reference, step;
    uint8_t setting, c1003_01;
  };
  const Case cases[] = {
      {7425, 2345, 100, 23, 1}, {4000, 0x3FFF, 100, 63, 0}, {15000, 50, 100, 0, 2}, {20000, 1600, 100, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clk);
    chip.pll_step = c.step;
    chip.poke(0x1017, static_cast<uint8_t>(c.reference & 0xFF));
    chip.poke(0x1018, static_cast<uint8_t>(0xC0 | c.reference >> 8));  // bits above 14 are not the reference
    chip.poke(0x1000, 0x00);
    chip.poke(0x1001, 0x01);
    EXPECT_EQ(ms7200_pll_calibrate(c.clk), c.setting);
    EXPECT_EQ(chip.peek(0x1002), c.setting);
    EXPECT_EQ(bits(chip.peek(0x1003), 0, 2), c.c1003_01);
    // The block is disabled again.
    EXPECT_EQ(chip.peek(0x1000) & 1, 1);
    EXPECT_EQ(chip.peek(0x1001) & 1, 0);
    EXPECT_EQ(chip.peek(0x1003) & 0x80, 0);
    EXPECT_EQ(chip.peek(0x1004) & 0x04, 0);
  }
}

TEST(Ms7200RxPhy, ErrorLimitAndStatusBits) {
  TestMs7200 chip;
  Ms7200Bus bus(&chip);
  ASSERT_TRUE(bus.open());
  struct Case {
    std::array<uint16_t, 3> fields;
    uint16_t limit;
    bool reached;
  };
  const Case cases[] = {
      {{0x8000 | 5, 0x8000, 0x8000}, 5, true},  {{0x8000 | 4, 0x8000 | 4, 0x8000 | 4}, 5, false},
      {{0x8000, 0x8000, 0x8000 | 9}, 9, true},  {{0x8000, 0x0003, 0x8000}, 0x7FFF, true},
  };
  for (const Case& c : cases) {
    for (int ch = 0; ch < 3; ++ch) chip.eq_field[ch].fill(c.fields[ch]);
    chip.take_writes();
    EXPECT_EQ(ms7200_eq_errors_at_least(c.limit), c.reached);
    // The counters are reset after the read: bit 15 of 0x2800 set, then cleared.
    std::vector<uint8_t> reset;
    for (auto [reg, val] : chip.take_writes())
      if (reg == 0x2801) reset.push_back(val & 0x80);
    EXPECT_EQ(reset, (std::vector<uint8_t>{0x80, 0x00}));
  }
  for (uint8_t v : {0x00, 0x01, 0x02, 0xFF}) {
    chip.poke(0x1016, v);
    EXPECT_EQ(ms7200_phy_status_bit0(), v & 1);
    EXPECT_EQ(ms7200_phy_status_bit1(), (v >> 1) & 1);
  }
}

}  // namespace
