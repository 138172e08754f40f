// MS7200 receiver PHY and equaliser: measuring the incoming TMDS clock, powering the PHY down
// without a clock, the clock-range settings of the receiver PLL and analogue front end, and
// the equaliser scan that picks, per TMDS channel, the setting with the fewest character
// errors.
//
// Clock values are unsigned 16-bit numbers in units of 10 kHz (7425 = 74.25 MHz).
#pragma once

#include <array>
#include <cstdint>

// At or below this clock (5 MHz) there is no usable input and the PHY is powered down.
constexpr uint16_t kMs7200MinTmdsClk = 500;
// A clock that moves by this much between set-up and measurement is set up anew.
constexpr uint16_t kMs7200ClkMoved = 500;
// Equaliser modes of ms7200_phy_configure and ms7200_eq_scan; 0-253 is a fixed code.
constexpr uint8_t kMs7200EqScan = 0xFF;
constexpr uint8_t kMs7200EqKeep = 0xFE;
// The codes the scan tries, and the code a channel falls back to.
constexpr uint8_t kMs7200EqFirstCode = 2;
constexpr uint8_t kMs7200EqLastCode = 7;
constexpr uint8_t kMs7200EqFallbackCode = 4;
constexpr int kMs7200EqCodes = kMs7200EqLastCode - kMs7200EqFirstCode + 1;
// A channel whose best code still counts more errors than this has no usable setting.
constexpr uint16_t kMs7200EqMaxErrors = 256;
// The value an invalid character-error counter stands for.
constexpr uint16_t kMs7200EqInvalidCount = 0x7FFF;

// Result bits of ms7200_phy_configure (and bits 0-1 of ms7200_rxphy_try).
constexpr uint8_t kMs7200PhyLocked = 0x01;
constexpr uint8_t kMs7200PhyEqOk = 0x02;
// Further result bits of ms7200_rxphy_try.
constexpr uint8_t kMs7200PhyClkMoved = 0x04;
constexpr uint8_t kMs7200PhyClkLost = 0x08;
constexpr int kMs7200PhyAttemptShift = 4;  // bits 4-5: the stopping attempt, 3 when none stopped
// ms7200_rxphy_setup's result when the PHY was set up (OR the lock bit).
constexpr uint8_t kMs7200PhySetUp = 0x80;

// The clock from the counter of 0x209C: (count x 2700) / 4095 when the count is valid, else 0.
uint16_t ms7200_read_tmds_clk();
uint16_t ms7200_measure_tmds_clk();
// The clock for a raw 0x209C value (the computation of the two above).
uint16_t ms7200_tmds_clk_from_count(uint32_t reg_209c);

// Measures the clock into *clk; powers the PHY down at kMs7200MinTmdsClk or less (0), else sets
// it up with an equaliser scan and gives kMs7200PhySetUp OR the lock bit.
uint8_t ms7200_rxphy_setup(uint16_t* clk);
// Up to three configure-and-measure attempts; see the result bits above. *clk follows the
// clock as measured when it moved or was lost.
uint8_t ms7200_rxphy_try(uint16_t* clk, bool scan);
// PHY set-up for the clock (skipped in kMs7200EqKeep mode), then the equaliser in the mode:
// kMs7200PhyEqOk when the equaliser step succeeded, OR kMs7200PhyLocked when locked.
uint8_t ms7200_phy_configure(uint16_t clk, uint8_t mode);
// The equaliser in the mode: 1, or 0 when a scanned channel found no setting with at most
// kMs7200EqMaxErrors errors (it then gets kMs7200EqFallbackCode).
uint8_t ms7200_eq_scan(uint8_t mode);
// 0 when group 2 reports a lost clock state (bits 0x30, which are then cleared); else the lock
// bit (16) of 0x209C, as 0 or 1.
uint8_t ms7200_phy_locked();

// The pieces of the set-up, in the order ms7200_phy_configure runs them.
void ms7200_phy_power_down();
void ms7200_pll_configure(uint16_t clk);
void ms7200_band_configure(uint16_t clk);

// One channel's character-error count from its 16-bit counter field (bit 15 valid, bits 0-14
// the count); an invalid counter counts kMs7200EqInvalidCount.
uint16_t ms7200_eq_count(uint16_t field);
// The three channels' counts as read now from 0x2824 and 0x2828.
std::array<uint16_t, 3> ms7200_eq_read_counts();
// Sets the error counters back to zero (bit 15 of 0x2800 set, then cleared).
void ms7200_eq_reset_counters();
// Sets one equaliser code on one channel (0-2), or on all three.
void ms7200_eq_set_code(int channel, uint8_t code);
void ms7200_eq_set_all(uint8_t code);
// The scan's choice for one channel from its counts under codes 2..7: the middle one of the
// codes with the fewest errors (the lower of two middle ones). *ok is false, and the code is
// kMs7200EqFallbackCode, when the fewest errors are above kMs7200EqMaxErrors.
uint8_t ms7200_eq_choose(const std::array<uint16_t, kMs7200EqCodes>& counts, bool* ok);

// ---- further operations that the service does not use ----
// 28 rows of four 4-bit settings whose sum is 28 - row.
extern const std::array<std::array<uint8_t, 4>, 28> ms7200_eq_table;
// The second PLL mode: calibrates the 6-bit setting of 0x1002 against the reference by
// successive approximation for the clock (the largest setting whose count stays at or below
// the reference); gives the setting found.
uint8_t ms7200_pll_calibrate(uint16_t clk);
// The PHY set-up with the table's fixed values, followed by the table search: the same result
// bits as ms7200_phy_configure.
uint8_t ms7200_phy_configure_table(uint16_t clk);
// The table search over ms7200_eq_table: 1, or 0 when some channel found no row with at most
// 1280 errors (that channel gets row 13) or the lock was lost (every channel gets row 13).
uint8_t ms7200_eq_table_search();
// Reads the counters, resets them, and says whether any channel's count reaches the limit.
bool ms7200_eq_errors_at_least(uint16_t limit);
// Bits 0 and 1 of 0x1016.
uint8_t ms7200_phy_status_bit0();
uint8_t ms7200_phy_status_bit1();
