/*
 * Brings an MS7200 HDMI receiver up over I2C and gives the service its chip-wide controls:
 * interrupt status, +5 V, hot plug with the EDID, and soft resets. ms7200_chip_connect comes
 * first, because it selects the bus address that the later register accesses use. ms7200_init then
 * runs the soft reset, the fixed registers and the receiver set-up with its calibration, in that
 * order. Status reads use a checked read, so a failed transfer, whose bytes come back as 0xFF, is
 * not mistaken for set bits.
 */
#include "hal/ms7200/ms7200_core.h"

#include <cstddef>

#include "hal/ms7200/ms7200_mpi.h"

// The EDID the receiver presents: 1920x1080p60 preferred, the CEA formats the transmitter
// encodes, two-channel LPCM audio, HDMI at physical address 1.0.0.0.
const std::array<uint8_t, 256> g_ms7200_edid = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x2E, 0xD8, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00,  // 0-15
    0x01, 0x1E, 0x01, 0x03, 0x80, 0x33, 0x1D, 0x78, 0x2A, 0xEE, 0x91, 0xA3, 0x54, 0x4D, 0x99, 0x26,  // 16-31
    0x0F, 0x50, 0x54, 0xBF, 0xEF, 0x00, 0xD1, 0xC0, 0xB3, 0x00, 0x95, 0x00, 0x81, 0x80, 0x81, 0x40,  // 32-47
    0x81, 0xC0, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,  // 48-63
    0x45, 0x00, 0xFD, 0x1E, 0x11, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x4C, 0x1E,  // 64-79
    0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x4B,  // 80-95
    0x56, 0x32, 0x31, 0x30, 0x20, 0x48, 0x44, 0x4D, 0x49, 0x0A, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFF,  // 96-111
    0x00, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x0A, 0x20, 0x20, 0x01, 0xEB,  // 112-127
    0x02, 0x03, 0x1F, 0xF1, 0x4C, 0x10, 0x1F, 0x05, 0x14, 0x04, 0x13, 0x03, 0x12, 0x02, 0x11, 0x01,  // 128-143
    0x22, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01, 0x00, 0x00, 0x65, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x8C,  // 144-159
    0x0A, 0xD0, 0x8A, 0x20, 0xE0, 0x2D, 0x10, 0x10, 0x3E, 0x96, 0x00, 0xFD, 0x1E, 0x11, 0x00, 0x00,  // 160-175
    0x18, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E, 0x28, 0x55, 0x00, 0xFD, 0x1E, 0x11,  // 176-191
    0x00, 0x00, 0x1E, 0x8C, 0x0A, 0xD0, 0x8A, 0x20, 0xE0, 0x2D, 0x10, 0x10, 0x3E, 0x96, 0x00, 0xFD,  // 192-207
    0x1E, 0x11, 0x00, 0x00, 0x18, 0x8C, 0x0A, 0xD0, 0x90, 0x20, 0x40, 0x31, 0x20, 0x0C, 0x40, 0x55,  // 208-223
    0x00, 0xFD, 0x1E, 0x11, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 224-239
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59,  // 240-255
};

namespace {

// Interrupt groups 0-3: status, clear (write one to clear), enable-set, enable-clear.
struct IrqGroup {
  uint16_t status, clear, en_set, en_clear;
  uint32_t keep;  // bits a status read keeps
};
// Indexed by group number. Group 4 has no row because it lives in the single byte 0x15 and is
// handled apart in ms7200_irq_status.
constexpr IrqGroup kIrqGroups[4] = {
    {0x2F80, 0x2F88, 0x2F7C, 0x2F78, 0xFFFFFFFF},
    {0x2FC8, 0x2FD0, 0x2FC4, 0x2FC0, MS7200_G1_KEEP},
    {0x2FE0, 0x2FE8, 0x2FDC, 0x2FD8, 0xFFFFFFFF},
    {0x2FB0, 0x2FB8, 0x2FAC, 0x2FA8, 0xFFFFFFFF},
};

constexpr uint16_t kRegIrqGroup4 = 0x15;  // also bit 0: +5 V
constexpr uint16_t kRegSoftReset = 0x2FF0;
constexpr uint16_t kRegHotPlug = 0x2000;  // bit 0: hot plug driven high
constexpr uint16_t kRegEdidCtl = 0x0C;    // bit 7: EDID memory open for loading
constexpr uint16_t kRegEdid = 0x0D00;
constexpr uint16_t kRegCalibCtl = 0x102A;  // bits 0-2 channel select, bit 4 success
constexpr uint16_t kRegCalib = 0x1026;     // + channel: bits 4-7 coarse, 0-3 fine

// Four bytes from reg upward; false when any byte did not reach the chip.
bool read32_ok(uint16_t reg, uint32_t* value) {
  uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    // The read stands left of &&, so all four bytes are fetched even after one has failed and the
    // result is fully assigned.
    ok = ms7200_mpi_read_ok(g_ms7200_i2c_addr, static_cast<uint16_t>(reg + i), &b) && ok;
    v |= uint32_t{b} << (8 * i);
  }
  *value = v;
  return ok;
}

// The calibration's success bit; a read that does not reach the chip is no success.
bool calib_done(uint32_t wait_ms) {
  // The wait comes before the read, giving the chip time to act on the value just written.
  ms7200_mpi_delay_ms(wait_ms);
  uint8_t v;
  return ms7200_mpi_read_ok(g_ms7200_i2c_addr, kRegCalibCtl, &v) && (v & 0x10);
}

// Hot plug towards the source: the pin (bit 2 of 0x0A) and the core's hot-plug bit.
void drive_hot_plug(uint8_t level) {
  // Both writes change only their own bit, and any non-zero level counts as high.
  ms7200_assign_bits8(0x0A, 0x04, level);
  ms7200_assign_bits32(kRegHotPlug, 0x01, level);
}

}  // namespace

int ms7200_chip_connect(uint8_t addr) {
  const uint8_t given[1] = {addr};
  // A non-zero address becomes a list of one, so both cases share the loop below.
  const uint8_t* cand = addr != 0 ? given : ms7200_i2c_addr_table.data();
  size_t n = addr != 0 ? 1 : ms7200_i2c_addr_table.size();
  for (size_t i = 0; i < n; ++i) {
    // Must precede the reads, which go to the selected address.
    ms7200_set_i2c_addr(cand[i]);
    // A value of 0x04 in 0xA3 gives 1 and passes. An absent chip reads as 0xFF, which gives 3, so
    // the test fails before 0x01 is read.
    if (((ms7200_read8(0xA3) >> 2) & 0x03) == 1 && ms7200_read8(0x01) == 0x20) return 1;
  }
  return 0;
}

// Needs an address already selected by ms7200_chip_connect.
void ms7200_init() {
  ms7200_soft_reset(MS7200_RESET_INIT);
  ms7200_init_registers();
  ms7200_rx_setup();
}

void ms7200_init_registers() {
  ms7200_modify8(0x77, 0x03, 0x00);
  ms7200_write8(0x60, 0x81);
  ms7200_write8(0x61, 0x3B);
  ms7200_modify8(0x1029, 0x0F, 0x05);
  ms7200_modify8(0x204, 0x03, 0x01);
  ms7200_modify8(0x205, 0x07, 0x00);

  // Audio PLL defaults.
  ms7200_write8(0x41F, 0x00);
  ms7200_write8(0x41E, 0x01);
  ms7200_write8(0x41D, 0x01);
  ms7200_write8(0x41C, 0x01);
  ms7200_write8(0x420, 0x00);
  ms7200_write8(0x421, 0x01);
  ms7200_write8(0x422, 0x01);
  ms7200_write8(0x423, 0x01);
  // Low byte first: 0x00 goes to 0x40B and 0x03 to 0x40C.
  ms7200_write16(0x40B, 0x0300);
  ms7200_write8(0x40A, 0x0A);
  ms7200_set_bits8(0x04, 0x01);
  ms7200_set_bits8(0x09, 0x80);

  // Receiver core.
  ms7200_write32(0x2094, 0x0112FFF0);
  ms7200_write32(0x2098, 0xFFFF0800);
  ms7200_write32(0x2080, 0x30110000);
  // Replaces the top byte alone; the lower 24 bits keep what the chip holds.
  ms7200_modify32(0x2174, 0xFF000000, 0x11000000);
  ms7200_write32(0x2144, 0x0000223A);
  ms7200_write32(0x216C, 0x00000A92);
  // A 3-bit field at bits 2-4 takes the value 5, so 0x14 is written under the mask 0x1C.
  ms7200_modify32(0x2330, 0x0000001C, 5u << 2);
  ms7200_write32(0x2244, 0x0300C060);
  ms7200_modify32(0x2258, 0x00000060, 0);
  ms7200_modify32(0x2260, 0x000007FE, 0);
  ms7200_modify32(0x20A8, 0x0000003C, 2u << 2);
  ms7200_modify32(0x233C, 0x00000FFF, 0x00000FFF);
  ms7200_write32(kIrqGroups[2].en_set, MS7200_G2_CLOCK_CHANGE);  // the one enabled interrupt

  ms7200_set_bits8(0x18, 0x30);
}

void ms7200_rx_setup() {
  ms7200_set_bits8(0x09, 0x04);
  ms7200_set_bits8(0x102E, 0x01);
  ms7200_set_bits8(0x1025, 0x80);
  ms7200_set_bits8(0x102D, 0x01);
  // With 1 ms a step, a channel that never succeeds costs 16 + 16 + 1 = 33 waits, so all three
  // take about 99 ms at worst.
  ms7200_rx_calibrate(1);
  ms7200_write8(0x1000, 0x20);
  ms7200_modify8(0x100F, 0x07, 0x00);
  ms7200_set_bits8(0x03, 0x40);
  ms7200_clear_bits8(0x100F, 0x80);
  ms7200_set_bits8(0x103B, 0x02);
  ms7200_set_bits32(0x2808, 0x00000001);
  ms7200_set_bits32(0x2800, 0x00001F00);
  // A second read-modify-write, so bit 14 rises after bits 8-12 and leaves them set.
  ms7200_set_bits32(0x2800, 0x00004000);
}

int ms7200_rx_calibrate(uint32_t wait_ms) {
  int all_ok = 1;
  for (uint8_t ch = 0; ch < 3; ++ch) {
    const uint16_t reg = static_cast<uint16_t>(kRegCalib + ch);
    // One-hot select: channels 0, 1 and 2 write 1, 2 and 4.
    ms7200_modify8(kRegCalibCtl, 0x07, static_cast<uint8_t>(1u << ch));
    bool ok = false;
    // The coarse value falls from 15 and stops at the first success, with the fine bits left as
    // they were.
    for (int n = 15; n >= 0 && !ok; --n) {
      ms7200_modify8(reg, 0xF0, static_cast<uint8_t>(n << 4));
      ok = calib_done(wait_ms);
    }
    // Runs only when no coarse value worked, so the coarse field stands at 0 while the fine value
    // climbs from 0 to 15.
    for (int j = 0; j <= 15 && !ok; ++j) {
      ms7200_modify8(reg, 0x0F, static_cast<uint8_t>(j));
      ok = calib_done(wait_ms);
    }
    // Last try with the fine field back at 0; a channel that still fails is left with 0x00 in its
    // register.
    if (!ok) {
      ms7200_modify8(reg, 0x0F, 0x00);
      ok = calib_done(wait_ms);
    }
    // One failed channel spoils the result but does not stop the others from being calibrated.
    if (!ok) all_ok = 0;
  }
  ms7200_modify8(kRegCalibCtl, 0x07, 0x00);
  return all_ok;
}

uint32_t ms7200_irq_status(uint8_t group, uint32_t mask, uint8_t clear) {
  if (group < 4) {
    const IrqGroup& g = kIrqGroups[group];
    uint32_t keep = group == 1 ? (mask & 0xFFFFu) & g.keep : mask & g.keep;
    uint32_t status;
    // A status read that did not reach the chip reports no event (and clears nothing).
    if (!read32_ok(g.status, &status)) return 0;
    uint32_t bits = status & keep;
    // Only the bits being returned are cleared, so events outside the mask stay pending for a
    // later call. In group 2, status 0x70 with mask 0x40 returns 0x40 and leaves 0x30 set.
    if (clear && bits != 0) ms7200_write32(g.clear, bits);
    return bits;
  }
  if (group == 4) {
    uint8_t v;
    if (!ms7200_mpi_read_ok(g_ms7200_i2c_addr, kRegIrqGroup4, &v)) return 0;
    uint32_t bits = v & (mask & 0xFFu) & MS7200_G4_KEEP;
    // Runs even when no bit is returned, unlike the clear of groups 0-3.
    if (clear) ms7200_clear_bits8(kRegIrqGroup4, 0x02);
    return bits;
  }
  return 0;
}

void ms7200_irq_enable(uint8_t group, uint32_t mask, uint8_t on) {
  if (group >= 4) return;
  // Setting and clearing have registers of their own, so no read is needed first.
  ms7200_write32(on ? kIrqGroups[group].en_set : kIrqGroups[group].en_clear, mask);
}

uint8_t ms7200_5v_present() {
  uint8_t v;
  // An unchecked failure would read as 0xFF and show +5 V that is not there.
  if (!ms7200_mpi_read_ok(g_ms7200_i2c_addr, kRegIrqGroup4, &v)) return 0;
  return v & 0x01;
}

void ms7200_set_hot_plug(uint8_t level, const std::array<uint8_t, 256>* edid) {
  // Reduced to 0 or 1 so that it can be compared with bit 0 of the state below.
  const uint8_t high = level != 0 ? 1 : 0;
  if (edid != nullptr) {
    // The source must not read the EDID while it changes: hot plug low, then the load.
    drive_hot_plug(0);
    // Bit 7 must stay set for the whole load, 256 single-byte writes to 0x0D00-0x0DFF, and is
    // dropped afterwards.
    ms7200_set_bits8(kRegEdidCtl, 0x80);
    for (size_t i = 0; i < edid->size(); ++i) ms7200_write8(static_cast<uint16_t>(kRegEdid + i), (*edid)[i]);
    ms7200_clear_bits8(kRegEdidCtl, 0x80);
  }
  uint32_t state;
  if (!read32_ok(kRegHotPlug, &state)) return;  // no chip: nothing to drive
  // The service calls this on every poll; comparing with the chip's own state spares it the 200 ms
  // wait and the writes when nothing changes.
  if ((state & 0x01) == high) return;
  if (high) ms7200_mpi_delay_ms(200);  // the source's +5 V settles before hot plug rises
  drive_hot_plug(high);
}

void ms7200_soft_reset(uint32_t mask) { ms7200_write32(kRegSoftReset, mask); }

// The literals are joined at compile time, so the text tells when this source was compiled and the
// pointer stays valid.
const char* ms7200_build_date() { return "ms7200 driver build " __DATE__ " " __TIME__; }

void ms7200_assign_2ff4(uint32_t mask, uint32_t flag) { ms7200_assign_bits32(0x2FF4, mask, flag); }

void ms7200_assign_20b4_bit16(uint32_t flag) { ms7200_assign_bits32(0x20B4, 1u << 16, flag); }

uint8_t ms7200_read_1030() { return ms7200_read8(0x1030); }

// Bits 6-7 of value are dropped by the mask; bit 7 has its own setter below.
void ms7200_set_1025(uint8_t value) { ms7200_modify8(0x1025, 0x3F, value); }

void ms7200_set_1025_bit7(uint32_t flag) { ms7200_assign_bits8(0x1025, 0x80, flag); }
