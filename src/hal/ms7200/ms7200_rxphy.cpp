// MS7200 receiver PHY and equaliser (see ms7200_rxphy.h).
#include "hal/ms7200/ms7200_rxphy.h"

#include <algorithm>

#include "hal/ms7200/ms7200_core.h"
#include "hal/ms7200/ms7200_mpi.h"

namespace {

// Clock measurement and lock.
constexpr uint16_t kRegClkCount = 0x209C;
constexpr uint32_t kClkCountMask = 0xFFFF;
constexpr uint32_t kClkLockBit = 1u << 16;
constexpr uint32_t kClkValidBit = 1u << 17;
// Equaliser codes and character-error counters.
constexpr uint16_t kRegEqCode01 = 0x102B;  // channel 0 bits 0-2, channel 1 bits 4-6
constexpr uint16_t kRegEqCode2 = 0x102C;   // channel 2 bits 0-2
constexpr uint16_t kRegErrCtl = 0x2800;    // bit 15 resets the counters
constexpr uint16_t kRegErr0 = 0x2824;      // channel 0 in bits 16-31
constexpr uint16_t kRegErr12 = 0x2828;     // channel 1 in bits 0-15, channel 2 in bits 16-31
constexpr uint16_t kRegEqApply = 0x215;    // a pulse takes the equaliser settings
constexpr uint16_t kRegG2Clear = 0x2FE8;
constexpr uint16_t kRegPhyMode = 0x2090;   // bits 28-29: 2 while the PHY is set up, 1 after
constexpr uint32_t kPhyModeMask = 0x30000000;

// Both writes replace the whole register, so its other bits end at zero. This suits a register
// that is nothing but a trigger, not one that holds settings.
void pulse8(uint16_t reg) {
  ms7200_write8(reg, 1);
  ms7200_write8(reg, 0);
}

// The division drops the fraction before the comparison: 5099 (50.99 MHz) still counts as 50 and
// gives band 0, while 10100 gives band 2.
uint8_t clock_mhz_band(uint16_t clk) {
  uint16_t mhz = clk / 100;
  return mhz <= 50 ? 0 : mhz <= 100 ? 1 : 2;
}

}  // namespace

// A count of 11262 gives 11262 x 2700 / 4095 = 7425, or 74.25 MHz. The largest count, 65535, gives
// 43209, so neither the 32-bit product nor the 16-bit result overflows. Without the valid bit the
// clock is 0, which ms7200_rxphy_setup treats as no input.
uint16_t ms7200_tmds_clk_from_count(uint32_t reg_209c) {
  if (!(reg_209c & kClkValidBit)) return 0;
  return static_cast<uint16_t>(((reg_209c & kClkCountMask) * 2700u) / 4095u);
}

uint16_t ms7200_measure_tmds_clk() { return ms7200_tmds_clk_from_count(ms7200_read32(kRegClkCount)); }

uint16_t ms7200_read_tmds_clk() { return ms7200_measure_tmds_clk(); }

// Setting up again reverses much of this: phy_front_end clears bits 0-2 of 0x1000 and restores
// 0x03 and 0x09, and ms7200_band_configure rewrites 0x1024. A change to those bits has to be made
// on both sides.
void ms7200_phy_power_down() {
  ms7200_soft_reset(MS7200_RESET_PHY_DOWN);
  ms7200_set_bits8(0x1000, 0x07);
  ms7200_set_bits8(0x1024, 0x07);
  ms7200_modify8(0x400, 0x03, 0x01);  // bit 1 clear, bit 0 set
  ms7200_clear_bits8(0x03, 0x83);
  ms7200_clear_bits8(0x09, 0x20);
}

uint8_t ms7200_rxphy_setup(uint16_t* clk) {
  uint16_t c = ms7200_measure_tmds_clk();
  if (clk) *clk = c;
  if (c <= kMs7200MinTmdsClk) {
    ms7200_phy_power_down();
    return 0;
  }
  ms7200_modify32(kRegPhyMode, kPhyModeMask, 2u << 28);
  ms7200_soft_reset(MS7200_RESET_PHY_SETUP);
  uint8_t r = ms7200_rxphy_try(&c, true);
  if (clk) *clk = c;
  // This runs whatever the attempts gave, so the mode field does not stay at its set-up value
  // after a failed lock.
  ms7200_modify32(kRegPhyMode, kPhyModeMask, 1u << 28);
  // The result is 0x81 with lock and 0x80 without, so non-zero does not mean locked. The
  // equaliser, clock and attempt bits of ms7200_rxphy_try are dropped here.
  return static_cast<uint8_t>(kMs7200PhySetUp | (r & kMs7200PhyLocked));
}

// With clk null the clock is measured here and later changes are not reported. Example: a clock
// that moves from 7425 to 14850 during attempt 0, then locks with a good equaliser on attempt 1,
// gives 0x04 | 0x02 | 0x01 | 1 << 4 = 0x17.
uint8_t ms7200_rxphy_try(uint16_t* clk, bool scan) {
  uint16_t c = clk ? *clk : ms7200_measure_tmds_clk();
  uint8_t r = 0;
  uint8_t stopped_at = 3;
  for (uint8_t attempt = 0; attempt < 3; ++attempt) {
    // Without scan, the first attempt leaves the PHY settings alone and just tests the present
    // ones. A retry does the full set-up and scan, since keeping the settings has by then failed.
    uint8_t p = ms7200_phy_configure(c, (scan || attempt > 0) ? kMs7200EqScan : kMs7200EqKeep);
    // The lock and equaliser bits describe the latest attempt, while the moved bit stays set once
    // an earlier attempt has seen a change.
    r = static_cast<uint8_t>((r & ~(kMs7200PhyLocked | kMs7200PhyEqOk)) | (p & (kMs7200PhyLocked | kMs7200PhyEqOk)));
    uint16_t d = ms7200_measure_tmds_clk();
    if (d < kMs7200MinTmdsClk) {
      if (clk) *clk = d;
      r |= kMs7200PhyClkLost;
      stopped_at = attempt;
      break;
    }
    int moved = d > c ? d - c : c - d;
    // The settings were chosen for the old clock, so a lock found with them is not accepted and
    // the next attempt uses the new value. A move on the last attempt leaves the stopping attempt
    // at 3.
    if (moved >= kMs7200ClkMoved) {
      if (clk) *clk = d;
      r |= kMs7200PhyClkMoved;
      c = d;
      continue;
    }
    if (p & kMs7200PhyLocked) {
      stopped_at = attempt;
      break;
    }
  }
  return static_cast<uint8_t>(r | (stopped_at << kMs7200PhyAttemptShift));
}

// Bit 2 of 0x100F is held clear while the dividers change and set again afterwards; a write to
// 0x1010 and a 1 ms wait follow both steps. Exactly 5000 (50 MHz) still belongs to the low range.
void ms7200_pll_configure(uint16_t t) {
  ms7200_assign_bits8(0x1005, 0x04, t > 5000);
  ms7200_clear_bits8(0x100F, 0x04);
  ms7200_write8(0x1010, 1);
  ms7200_mpi_delay_ms(1);
  ms7200_write8(0x1003, 0x14);
  // The chip's own value from 0x101D is kept above 150 MHz; the two lower ranges override it with
  // fixed values.
  uint8_t d = (ms7200_read8(0x101D) >> 1) & 3;
  if (t <= 5000)
    d = 3;
  else if (t <= 15000)
    d = 1;
  ms7200_modify8(0x1004, 0x03, d);
  // The low nibble of 0x101C moves to bits 4-7. The mask leaves bits 0-2 alone, which
  // phy_front_end has just cleared.
  ms7200_modify8(0x1000, 0xF0, static_cast<uint8_t>((ms7200_read8(0x101C) & 0x0F) << 4));
  ms7200_write8(0x204, 2);
  ms7200_set_bits8(0x100F, 0x04);
  ms7200_write8(0x1010, 1);
  ms7200_mpi_delay_ms(1);
}

void ms7200_band_configure(uint16_t clk) {
  // The front end's settings per clock band, in MHz.
  struct Band {
    uint16_t up_to_mhz;
    uint8_t r1020_hi, r1020_lo, r1021, r1022_hi, r1022_lo, r1023;
  };
  // At 14850 the whole-MHz value is 148, which picks the second row: 0x1020 gets 0x13, 0x1021 gets
  // 4, 0x1022 gets 0x04 and 0x1023 gets 12. Rows must stay in rising order, and the 0xFFFF row
  // ends the search, as mhz is at most 655.
  static constexpr Band kBands[] = {
      {75, 2, 3, 2, 1, 4, 4},
      {150, 1, 3, 4, 0, 4, 12},
      {0xFFFF, 0, 3, 9, 0, 0, 12},
  };
  uint16_t mhz = clk / 100;
  const Band* b = &kBands[0];
  while (mhz > b->up_to_mhz) ++b;
  // 0x1024 and bits 0-2 of 0x200 are held at zero while the band's values change, and are set
  // again once the four registers are written.
  ms7200_write8(0x1024, 0);
  ms7200_clear_bits8(0x200, 0x07);
  ms7200_modify8(0x1020, 0x37, static_cast<uint8_t>(b->r1020_hi << 4 | b->r1020_lo));
  ms7200_modify8(0x1021, 0x0F, b->r1021);
  ms7200_modify8(0x1022, 0x37, static_cast<uint8_t>(b->r1022_hi << 4 | b->r1022_lo));
  ms7200_modify8(0x1023, 0x0F, b->r1023);
  ms7200_write8(0x1024, 0x70);
  ms7200_set_bits8(0x200, 0x07);
}

// The receiver's front end held and set for the clock's range, before the PLL and the
// equaliser are set up.
static void phy_front_end(uint16_t clk) {
  ms7200_clear_bits8(0x1000, 0x07);
  // Bits 7 and 1 are set but bit 0 stays clear. The callers set bit 0 last, after the PLL and the
  // band settings are in place.
  ms7200_modify8(0x03, 0x83, 0x82);
  ms7200_set_bits8(0x09, 0x20);
  ms7200_mpi_delay_us(1);
  if (clk <= 19999) {
    ms7200_modify8(0x102C, 0x30, 3 << 4);
    ms7200_modify8(0x102D, 0x0C, 1 << 2);
  } else {
    ms7200_modify8(0x102C, 0x30, 2 << 4);
    ms7200_modify8(0x102D, 0x0C, 0);
  }
  ms7200_set_bits8(0x102D, 0xC0);
}

uint8_t ms7200_phy_configure(uint16_t clk, uint8_t mode) {
  // Keep mode skips the set-up but still goes through ms7200_eq_scan, which applies the present
  // codes again and restarts the error counters.
  if (mode != kMs7200EqKeep) {
    phy_front_end(clk);
    ms7200_pll_configure(clk);
    ms7200_band_configure(clk);
    ms7200_set_bits8(0x03, 0x01);
    ms7200_mpi_delay_ms(1);
    // The set-up itself may disturb the clock state. Clearing the flags here makes
    // ms7200_phy_locked below report only what happened from the equaliser step on.
    ms7200_write32(kRegG2Clear, MS7200_G2_CLOCK_STATE);
  }
  uint8_t r = ms7200_eq_scan(mode) ? kMs7200PhyEqOk : 0;
  if (ms7200_phy_locked()) r |= kMs7200PhyLocked;
  return r;
}

// 0x8005 gives 5, but 0x0005 gives 32767, which is above the limits of both searches, so a channel
// without a valid count cannot pass as error-free.
uint16_t ms7200_eq_count(uint16_t field) { return (field & 0x8000) ? (field & 0x7FFF) : kMs7200EqInvalidCount; }

std::array<uint16_t, 3> ms7200_eq_read_counts() {
  uint32_t a = ms7200_read32(kRegErr0);
  uint32_t b = ms7200_read32(kRegErr12);
  return {ms7200_eq_count(static_cast<uint16_t>(a >> 16)), ms7200_eq_count(static_cast<uint16_t>(b & 0xFFFF)),
          ms7200_eq_count(static_cast<uint16_t>(b >> 16))};
}

void ms7200_eq_reset_counters() {
  ms7200_set_bits32(kRegErrCtl, 0x8000);
  ms7200_clear_bits32(kRegErrCtl, 0x8000);
}

void ms7200_eq_set_code(int channel, uint8_t code) {
  code &= 7;
  switch (channel) {
    case 0: ms7200_modify8(kRegEqCode01, 0x07, code); break;
    case 1: ms7200_modify8(kRegEqCode01, 0x70, static_cast<uint8_t>(code << 4)); break;
    case 2: ms7200_modify8(kRegEqCode2, 0x07, code); break;
    default: break;
  }
}

// A code of 5 writes 0x55 under the mask 0x77. Just the low three bits count, so a fixed mode of
// 12 sets code 4.
void ms7200_eq_set_all(uint8_t code) {
  code &= 7;
  ms7200_modify8(kRegEqCode01, 0x77, static_cast<uint8_t>(code << 4 | code));
  ms7200_modify8(kRegEqCode2, 0x07, code);
}

// Counts {9, 0, 0, 0, 4, 300} belong to codes 2 to 7; codes 3, 4 and 5 tie at zero and 4 is
// chosen, the one with most margin on both sides. If codes 3 and 4 alone tied, the result would be
// 3. ok may be null.
uint8_t ms7200_eq_choose(const std::array<uint16_t, kMs7200EqCodes>& counts, bool* ok) {
  uint16_t m = *std::min_element(counts.begin(), counts.end());
  if (m > kMs7200EqMaxErrors) {
    if (ok) *ok = false;
    return kMs7200EqFallbackCode;
  }
  std::array<uint8_t, kMs7200EqCodes> best{};
  int n = 0;
  for (int i = 0; i < kMs7200EqCodes; ++i)
    if (counts[i] == m) best[n++] = static_cast<uint8_t>(kMs7200EqFirstCode + i);
  if (ok) *ok = true;
  // The middle entry; of two middle entries the lower one.
  return best[(n - 1) / 2];
}

uint8_t ms7200_eq_scan(uint8_t mode) {
  uint8_t result = 1;
  if (mode == kMs7200EqScan) {
    std::array<std::array<uint16_t, kMs7200EqCodes>, 3> counts{};
    for (int i = 0; i < kMs7200EqCodes; ++i) {
      ms7200_eq_set_all(static_cast<uint8_t>(kMs7200EqFirstCode + i));
      pulse8(kRegEqApply);
      ms7200_mpi_delay_us(100);
      // The counters restart after the 100 us settling time, so errors from the change of code do
      // not count against the new one. The 3 ms that follow are the counting window.
      ms7200_eq_reset_counters();
      ms7200_mpi_delay_ms(3);
      std::array<uint16_t, 3> c = ms7200_eq_read_counts();
      for (int ch = 0; ch < 3; ++ch) counts[ch][i] = c[ch];
    }
    for (int ch = 0; ch < 3; ++ch) {
      bool ok = true;
      // A channel without a usable code still gets the fallback, and the other channels keep their
      // own choice; the result of 0 covers the three together.
      ms7200_eq_set_code(ch, ms7200_eq_choose(counts[ch], &ok));
      if (!ok) result = 0;
    }
  } else if (mode != kMs7200EqKeep) {
    ms7200_eq_set_all(mode);
  }
  // The code registers take effect through this pulse. After a scan the last trial code is still
  // applied until then.
  pulse8(kRegEqApply);
  ms7200_mpi_delay_us(100);
  ms7200_eq_reset_counters();
  return result;
}

// The query has a side effect: it clears the clock-state flags it finds. A second call straight
// after a 0 can therefore return 1.
uint8_t ms7200_phy_locked() {
  if (ms7200_irq_status(2, MS7200_G2_CLOCK_STATE, 1)) return 0;
  return (ms7200_read32(kRegClkCount) & kClkLockBit) ? 1 : 0;
}

// ---- further operations ----

namespace {

// Settings are counted down from the first to the last: row 0 is {7, 7, 7, 7}, row 7 {0, 7, 7, 7},
// row 8 {0, 6, 7, 7}, row 13 {0, 1, 7, 7} and row 27 {0, 0, 0, 1}.
constexpr std::array<std::array<uint8_t, 4>, 28> make_eq_table() {
  std::array<std::array<uint8_t, 4>, 28> t{};
  std::array<uint8_t, 4> row{7, 7, 7, 7};
  for (auto& r : t) {
    r = row;
    for (auto& s : row)
      if (s > 0) {
        --s;
        break;
      }
  }
  return t;
}

// Writes one table row's four settings to a channel's two registers (0x1033 + 2 x channel:
// settings 0 and 1 in the low and high nibble; the next register settings 2 and 3).
void eq_table_apply(int row) {
  const auto& r = ms7200_eq_table[static_cast<size_t>(row)];
  for (int ch = 0; ch < 3; ++ch) {
    auto reg = static_cast<uint16_t>(0x1033 + 2 * ch);
    ms7200_write8(reg, static_cast<uint8_t>(r[1] << 4 | r[0]));
    ms7200_write8(static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(r[3] << 4 | r[2]));
  }
  ms7200_clear_bits8(0x200, 0x07);
  ms7200_set_bits8(0x200, 0x07);
  pulse8(kRegEqApply);
}

std::array<uint16_t, 3> eq_table_trial(int row, uint32_t wait_ms) {
  eq_table_apply(row);
  ms7200_eq_reset_counters();
  ms7200_mpi_delay_ms(wait_ms);
  return ms7200_eq_read_counts();
}

constexpr int kEqTableRows = 28;
constexpr int kEqTableFallbackRow = 13;
// This stricter limit narrows the rows searched by the next pass; the limit below decides whether
// a channel's best row is acceptable.
constexpr uint16_t kEqTableGood = 32;
constexpr uint16_t kEqTableMaxErrors = 1280;

// One pass over rows first..last (step): per channel the middle of the rows with the fewest
// errors (-1 when even those are above kEqTableMaxErrors), and the window of rows where
// every channel stayed below kEqTableGood.
struct PassResult {
  std::array<int, 3> row{-1, -1, -1};
  int good_first = -1, good_last = -1;
};

PassResult eq_table_pass(int first, int last, int step, uint32_t wait_ms) {
  PassResult p;
  // Counts do not exceed 0x7FFF, so the first row tried replaces these start values on every
  // channel.
  std::array<uint16_t, 3> best{0xFFFF, 0xFFFF, 0xFFFF};
  std::array<int, 3> best_first{-1, -1, -1}, best_last{-1, -1, -1};
  for (int row = first; row <= last; row += step) {
    std::array<uint16_t, 3> c = eq_table_trial(row, wait_ms);
    bool good = true;
    for (int ch = 0; ch < 3; ++ch) {
      // A lower count starts a new run, and an equal one extends it. Ties at rows 3 and 12 give (3
      // + 12) / 2 = 7, which a pass in steps of 3 has not tried itself.
      if (c[ch] < best[ch]) {
        best[ch] = c[ch];
        best_first[ch] = best_last[ch] = row;
      } else if (c[ch] == best[ch]) {
        best_last[ch] = row;
      }
      if (c[ch] >= kEqTableGood) good = false;
    }
    if (good) {
      // Just the ends of the window are kept, so a row between them may have been bad for some
      // channel.
      if (p.good_first < 0) p.good_first = row;
      p.good_last = row;
    }
  }
  for (int ch = 0; ch < 3; ++ch)
    if (best_first[ch] >= 0 && best[ch] <= kEqTableMaxErrors) p.row[ch] = (best_first[ch] + best_last[ch]) / 2;
  return p;
}

}  // namespace

const std::array<std::array<uint8_t, 4>, 28> ms7200_eq_table = make_eq_table();

// The waits alone add up to about 1.8 s when no window is found: 10 rows and 28 rows at 10 ms,
// then 28 rows at 50 ms.
uint8_t ms7200_eq_table_search() {
  // Pass 1: every third row with a short wait; passes 2 and 3: every row of the window where
  // all channels stayed good (widened by a step), the last with a longer wait.
  PassResult p1 = eq_table_pass(0, kEqTableRows - 1, 3, 10);
  int first = 0, last = kEqTableRows - 1;
  // Good rows 9 to 15 give a window of 6 to 18, as the edges may lie between the rows tried.
  // Without a good row the full table is searched.
  if (p1.good_first >= 0) {
    first = std::max(0, p1.good_first - 3);
    last = std::min(kEqTableRows - 1, p1.good_last + 3);
  }
  PassResult p2 = eq_table_pass(first, last, 1, 10);
  if (p2.good_first >= 0) {
    first = p2.good_first;
    last = p2.good_last;
  }
  PassResult p3 = eq_table_pass(first, last, 1, 50);

  uint8_t result = 1;
  std::array<int, 3> chosen{};
  for (int ch = 0; ch < 3; ++ch) {
    int a = p1.row[ch], b = p2.row[ch], c = p3.row[ch];
    // One failed pass is enough for the fallback. Testing this first also keeps -1 out of the
    // votes and the table index.
    if (a < 0 || b < 0 || c < 0) {
      result = 0;
      chosen[ch] = kEqTableFallbackRow;
    } else if (a == b || a == c) {
      chosen[ch] = a;  // two passes agree: their vote
    } else if (b == c) {
      chosen[ch] = b;
    } else {
      // Three different votes give their mean, rounded down: 9, 11 and 14 give 11.
      chosen[ch] = (a + b + c) / 3;
    }
  }
  // A clock disturbance at some point during the search makes the counts meaningless, so it
  // overrides the votes of all three channels.
  if (!ms7200_phy_locked()) {
    result = 0;
    chosen = {kEqTableFallbackRow, kEqTableFallbackRow, kEqTableFallbackRow};
  }
  // Each channel gets its own row.
  for (int ch = 0; ch < 3; ++ch) {
    const auto& r = ms7200_eq_table[static_cast<size_t>(chosen[ch])];
    auto reg = static_cast<uint16_t>(0x1033 + 2 * ch);
    ms7200_write8(reg, static_cast<uint8_t>(r[1] << 4 | r[0]));
    ms7200_write8(static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(r[3] << 4 | r[2]));
  }
  ms7200_clear_bits8(0x200, 0x07);
  ms7200_set_bits8(0x200, 0x07);
  pulse8(kRegEqApply);
  ms7200_eq_reset_counters();
  return result;
}

uint8_t ms7200_phy_configure_table(uint16_t clk) {
  phy_front_end(clk);
  ms7200_write8(0x103A, 0x63);
  ms7200_write8(0x1007, 0x63);
  ms7200_write8(0x1008, 0x63);
  uint8_t boost = clk < 20000 ? 0x55 : 0x11;
  ms7200_write8(0x1031, boost);
  ms7200_write8(0x1032, boost);
  ms7200_pll_configure(clk);
  ms7200_band_configure(clk);
  ms7200_set_bits8(0x03, 0x01);
  ms7200_mpi_delay_ms(1);
  ms7200_write32(kRegG2Clear, MS7200_G2_CLOCK_STATE);
  uint8_t r = ms7200_eq_table_search() ? kMs7200PhyEqOk : 0;
  // The search has already cleared the clock-state flags it found, so this can report lock even
  // when the search gave up for a lost one.
  if (ms7200_phy_locked()) r |= kMs7200PhyLocked;
  return r;
}

// The reset makes each call cover the time since the previous reset. An invalid counter reads as
// 32767 and so reaches any limit up to that value.
bool ms7200_eq_errors_at_least(uint16_t limit) {
  std::array<uint16_t, 3> c = ms7200_eq_read_counts();
  ms7200_eq_reset_counters();
  return std::any_of(c.begin(), c.end(), [limit](uint16_t v) { return v >= limit; });
}

uint8_t ms7200_pll_calibrate(uint16_t clk) {
  // Enable the PLL block.
  ms7200_clear_bits8(0x1000, 0x01);
  ms7200_set_bits8(0x1004, 0x04);
  ms7200_set_bits8(0x1001, 0x01);
  ms7200_set_bits8(0x1003, 0x80);
  ms7200_mpi_delay_us(10);
  ms7200_set_bits8(0x1011, 0x02);
  ms7200_clear_bits8(0x1011, 0x02);
  // The reference is taken before the band's dividers are written; the trials below are compared
  // with this one 14-bit value.
  uint16_t reference = ms7200_read16(0x1017) & 0x3FFF;
  // The divider settings by the clock's band (up to 50, up to 100, above 100 MHz).
  uint8_t band = clock_mhz_band(clk);
  ms7200_modify8(0x1004, 0x03, static_cast<uint8_t>(2 - band));
  ms7200_modify8(0x1000, 0x30, static_cast<uint8_t>((2 - band) << 4));
  ms7200_modify8(0x1003, 0x03, band);
  // Writes the trial setting, pulses bit 1 of 0x1011 and waits 30 us before reading the count.
  auto measure = [](uint8_t setting) {
    ms7200_write8(0x1002, setting);
    ms7200_set_bits8(0x1011, 0x02);
    ms7200_clear_bits8(0x1011, 0x02);
    ms7200_mpi_delay_us(30);
    return static_cast<uint16_t>(ms7200_read16(0x1019) & 0x3FFF);
  };
  // The largest setting whose count stays at or below the reference: first in steps of 16,
  // then bits 3 down to 0.
  uint8_t setting = 0;
  for (uint8_t s = 16; s < 64; s = static_cast<uint8_t>(s + 16))
    if (measure(s) <= reference) setting = s;
  for (int bit = 3; bit >= 0; --bit) {
    auto trial = static_cast<uint8_t>(setting | (1u << bit));
    if (measure(trial) <= reference) setting = trial;
  }
  // The last trial may have been rejected and would otherwise stay in the register.
  ms7200_write8(0x1002, setting);
  if (band == 2) ms7200_modify8(0x1003, 0x03, 2);
  // Disable the block again.
  ms7200_set_bits8(0x1000, 0x01);
  ms7200_clear_bits8(0x1004, 0x04);
  ms7200_clear_bits8(0x1001, 0x01);
  ms7200_clear_bits8(0x1003, 0x80);
  return setting;
}

uint8_t ms7200_phy_status_bit0() { return ms7200_read8(0x1016) & 1; }
uint8_t ms7200_phy_status_bit1() { return (ms7200_read8(0x1016) >> 1) & 1; }
