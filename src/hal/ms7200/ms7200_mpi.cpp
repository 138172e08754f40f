/*
 * Carries register traffic to the MS7200 and sets up its digital output port. The porting layer
 * moves single bytes over I2C with the register address in the chip's byte order. The register
 * layer adds the selected device address, g_ms7200_i2c_addr, and builds 16-bit and 32-bit values,
 * low byte at the lowest address, and masked updates on top. The output functions use those
 * updates for bus format, clock divider, colour space and enables. Wider accesses and masked
 * updates take several bus transfers, so they are not atomic on the chip.
 */
#include "hal/ms7200/ms7200_mpi.h"

#include "common/log.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "port/port.h"

// ---- porting layer ----

namespace {

// i2c_read and i2c_write send a two-byte register address low byte first; the MS7200 takes
// it high byte first, so the address is handed over with its bytes exchanged.
uint32_t wire_reg(uint16_t reg) { return static_cast<uint32_t>(((reg & 0xFFu) << 8) | (reg >> 8)); }

}  // namespace

bool ms7200_mpi_read_ok(uint8_t dev, uint16_t reg, uint8_t* value) {
  // Register 0x2F80 is handed over as 0x802F, so that 0x2F goes out first and 0x80 second.
  int32_t r = i2c_read(dev, wire_reg(reg), wire_reg(reg), 2, 1);
  *value = static_cast<uint8_t>(r & 0xFF);  // a failure (-1) reads as 0xFF
  // The value is assigned on failure too; only this result tells a failed read from a register
  // that holds 0xFF.
  return r >= 0;
}

// For callers that can live with 0xFF on failure; where a false set bit matters, use
// ms7200_mpi_read_ok.
uint8_t ms7200_mpi_read(uint8_t dev, uint16_t reg) {
  uint8_t v;
  ms7200_mpi_read_ok(dev, reg, &v);
  return v;
}

int ms7200_mpi_write(uint8_t dev, uint16_t reg, uint8_t value) {
  i2c_write(dev, wire_reg(reg), value, 2, 1);
  // A fixed 1, which does not tell whether the byte arrived.
  return 1;
}

void ms7200_mpi_burst_read(uint8_t dev, uint16_t reg, uint16_t count, uint8_t* buf) {
  // One transfer per byte, with the address counted up here; a count of 0 touches nothing.
  for (uint16_t i = 0; i < count; ++i) buf[i] = ms7200_mpi_read(dev, static_cast<uint16_t>(reg + i));
}

void ms7200_mpi_burst_write(uint8_t dev, uint16_t reg, uint16_t count, const uint8_t* buf) {
  for (uint16_t i = 0; i < count; ++i) ms7200_mpi_write(dev, static_cast<uint16_t>(reg + i), buf[i]);
}

void ms7200_mpi_delay_ms(uint32_t count) {
  // One sleep per second at most, so a long wait does not overflow the microseconds.
  while (count > 0) {
    // 2500 ms sleeps as 1000, 1000 and 500. Multiplied in one go, a count above 4294967 would
    // overflow 32 bits.
    uint32_t chunk = count < 1000 ? count : 1000;
    port_usleep(chunk * 1000u);
    count -= chunk;
  }
}

void ms7200_mpi_delay_us(uint32_t count) { port_usleep(count); }

void ms7200_mpi_chip_reset() { LOG_ERR("chip reset  ...\n"); }

int ms7200_mpi_read_interrupt() {
  LOG_ERR("read interrupt ...\n");
  return 1;
}

void ms7200_mpi_set_i2c_speed() { LOG_ERR("i2c set speed ...\n"); }

void ms7200_mpi_reserved1() { LOG_ERR("ms7200 mpi ...\n"); }
void ms7200_mpi_reserved2() { LOG_ERR("ms7200 mpi ...\n"); }
void ms7200_mpi_reserved3() { LOG_ERR("ms7200 mpi ...\n"); }
void ms7200_mpi_reserved4() { LOG_ERR("ms7200 mpi ...\n"); }
void ms7200_mpi_reserved5() { LOG_ERR("ms7200 mpi ...\n"); }

// For devices with one-byte register addresses: nothing is exchanged, and each call is logged. A
// failed read gives 0xFF.
uint8_t ms7200_mpi_read8(uint8_t dev, uint8_t reg) {
  LOG_INFO("dev = 0x%x, addr = 0x%x\n", dev, reg);
  return static_cast<uint8_t>(i2c_read(dev, reg, reg, 1, 1) & 0xFF);
}

int ms7200_mpi_write8(uint8_t dev, uint8_t reg, uint8_t value) {
  LOG_INFO("dev = 0x%x, addr = 0x%x\n", dev, reg);
  i2c_write(dev, reg, value, 1, 1);
  return 1;
}

void ms7200_mpi_burst_read8(uint8_t dev, uint8_t reg, uint16_t count, uint8_t* buf) {
  LOG_INFO("dev = 0x%x, addr = 0x%x\n", dev, reg);
  for (uint16_t i = 0; i < count; ++i) {
    // The register number wraps within 8 bits: from 0xFE, four bytes come from 0xFE, 0xFF, 0x00
    // and 0x01.
    uint32_t r = (reg + i) & 0xFFu;
    buf[i] = static_cast<uint8_t>(i2c_read(dev, r, r, 1, 1) & 0xFF);
  }
}

// ---- register access ----

uint8_t g_ms7200_i2c_addr = 0xB2;
const std::array<uint8_t, 2> ms7200_i2c_addr_table = {0xB2, 0x56};

// Redirects every later access of the register layer below; the porting functions take their
// device address from the caller.
void ms7200_set_i2c_addr(uint8_t addr) { g_ms7200_i2c_addr = addr; }
uint8_t ms7200_get_i2c_addr() { return g_ms7200_i2c_addr; }

uint8_t ms7200_read8(uint16_t reg) { return ms7200_mpi_read(g_ms7200_i2c_addr, reg); }
void ms7200_write8(uint16_t reg, uint8_t value) { ms7200_mpi_write(g_ms7200_i2c_addr, reg, value); }

// With 0x34 at reg and 0x12 at reg + 1 the result is 0x1234.
uint16_t ms7200_read16(uint16_t reg) {
  uint16_t lo = ms7200_read8(reg);
  uint16_t hi = ms7200_read8(static_cast<uint16_t>(reg + 1));
  return static_cast<uint16_t>(lo | (hi << 8));
}

void ms7200_write16(uint16_t reg, uint16_t value) {
  ms7200_write8(reg, static_cast<uint8_t>(value & 0xFF));
  ms7200_write8(static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(value >> 8));
}

void ms7200_modify8(uint16_t reg, uint8_t mask, uint8_t value) {
  uint8_t old;
  // Without a valid old value the bits outside the mask would be written back as ones, so a failed
  // read leaves the register alone.
  if (!ms7200_mpi_read_ok(g_ms7200_i2c_addr, reg, &old)) return;
  // With old 0xE3, mask 0x1C and value 0x14, the byte written is 0xF7.
  ms7200_write8(reg, static_cast<uint8_t>((value & mask) | (old & ~mask)));
}

void ms7200_set_bits8(uint16_t reg, uint8_t mask) { ms7200_modify8(reg, mask, mask); }
void ms7200_clear_bits8(uint16_t reg, uint8_t mask) { ms7200_modify8(reg, mask, 0); }
void ms7200_assign_bits8(uint16_t reg, uint8_t mask, uint32_t flag) {
  // Any non-zero flag sets all bits of the mask, so flag need not be 1 or match the mask.
  ms7200_modify8(reg, mask, flag != 0 ? mask : 0);
}

void ms7200_read_burst(uint16_t reg, uint16_t count, uint8_t* buf) {
  ms7200_mpi_burst_read(g_ms7200_i2c_addr, reg, count, buf);
}

void ms7200_write_burst(uint16_t reg, uint16_t count, const uint8_t* buf) {
  ms7200_mpi_burst_write(g_ms7200_i2c_addr, reg, count, buf);
}

namespace {

// Four bytes from reg upward, little-endian; false when a byte's read failed (it reads 0xFF).
bool read32_ok(uint16_t reg, uint32_t* value) {
  bool ok = true;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    ok = ms7200_mpi_read_ok(g_ms7200_i2c_addr, static_cast<uint16_t>(reg + i), &b) && ok;
    v |= uint32_t{b} << (8 * i);
  }
  *value = v;
  return ok;
}

}  // namespace

// Bytes that fail read as 0xFF without a sign to the caller; ms7200_modify32 checks for that
// itself.
uint32_t ms7200_read32(uint16_t reg) {
  uint32_t v;
  read32_ok(reg, &v);
  return v;
}

void ms7200_write32(uint16_t reg, uint32_t value) {
  // Lowest byte first: 0x0112FFF0 goes out as F0, FF, 12, 01.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  ms7200_write_burst(reg, 4, bytes);
}

void ms7200_modify32(uint16_t reg, uint32_t mask, uint32_t value) {
  uint32_t old;
  // One failed byte out of four is enough to drop the whole update.
  if (!read32_ok(reg, &old)) return;
  ms7200_write32(reg, (old & ~mask) | (value & mask));
}

void ms7200_set_bits32(uint16_t reg, uint32_t mask) { ms7200_modify32(reg, mask, mask); }
void ms7200_clear_bits32(uint16_t reg, uint32_t mask) { ms7200_modify32(reg, mask, 0); }
void ms7200_assign_bits32(uint16_t reg, uint32_t mask, uint32_t flag) {
  ms7200_modify32(reg, mask, flag != 0 ? mask : 0);
}

// Gives the same byte order as ms7200_read32, built from two 16-bit reads.
uint32_t ms7200_read32_by16(uint16_t reg) {
  uint32_t lo = ms7200_read16(reg);
  uint32_t hi = ms7200_read16(static_cast<uint16_t>(reg + 2));
  return lo | (hi << 16);
}

void ms7200_write32_by16(uint16_t reg, uint32_t value) {
  ms7200_write16(reg, static_cast<uint16_t>(value & 0xFFFF));
  ms7200_write16(static_cast<uint16_t>(reg + 2), static_cast<uint16_t>(value >> 16));
}

// ---- digital output ----

std::array<uint8_t, 4> g_ms7200_output_mode = {2, 0, 0, 1};

// The default mode {2, 0, 0, 1} with flag 0 puts 0x14 in the format bits of 0xF0, 0x10 in 0xE1,
// 0x02 and then 0x08 in the two fields of 0xE2, and 0x26 in 0xE3.
void ms7200_output_port_init(const std::array<uint8_t, 4>& mode, uint8_t flag) {
  const uint8_t b0 = mode[0], b1 = mode[1], b2 = mode[2], b3 = mode[3];
  // Output bus format: bit 4 on, bits 2-3 the format (mode 2 uses format 1).
  uint8_t v = b0 == 2 ? 1 : b0;
  ms7200_modify8(0xF0, 0x1C, static_cast<uint8_t>(0x10 | ((v & 3) << 2)));
  ms7200_modify8(0xE1, 0x30, b0 != 0 ? 0x10 : 0x00);
  uint8_t marked = 0;  // bits of 0xC0 that step 4 sets
  if (static_cast<int8_t>(b0) >= 0) {
    if (b0 == 0 || b0 == 1) {
      ms7200_clear_bits8(0xE2, 0x06);
      if (b1 == 1) {
        ms7200_set_bits8(0xE5, 0x02);
        marked |= 0x04;
      }
    } else if (b0 == 2) {
      if (b1 == 0) {
        ms7200_modify8(0xE2, 0x06, 0x02);
        ms7200_write8(0xE3, 0x26);
      } else if (b1 == 1) {
        ms7200_modify8(0xE2, 0x06, 0x04);
        ms7200_write8(0xE3, 0x2A);
        ms7200_set_bits8(0xE4, 0x10);
        marked |= 0x04;
      }
    }
  }
  if (b2 == 1) marked |= 0x08;
  // Writes both bits, so one that was not marked is cleared from an earlier set-up.
  ms7200_modify8(0xC0, 0x0C, marked);
  switch (b3) {
    case 0:
    // Values 0 and 3 look the same in 0xE2; bit 0 of 0xE5 below tells them apart.
    case 3: ms7200_clear_bits8(0xE2, 0x18); break;
    case 1: ms7200_modify8(0xE2, 0x18, 0x08); break;
    case 2: ms7200_modify8(0xE2, 0x18, 0x10); break;
    default: break;
  }
  ms7200_assign_bits8(0xE5, 0x01, b3 == 3);
  ms7200_assign_bits8(0xA5, 0x05, flag);
  ms7200_set_bits8(0xC2, 0x10);
  ms7200_clear_bits8(0xA8, 0x03);
}

void ms7200_output_port_enable(uint8_t on) {
  if (on) {
    ms7200_set_bits8(0x16, 0x02);
    ms7200_set_bits8(0x09, 0x02);
  } else {
    // Switching off undoes the two enables in reverse order; bit 0 of 0xE2 comes last both ways.
    ms7200_clear_bits8(0x09, 0x02);
    ms7200_clear_bits8(0x16, 0x02);
  }
  ms7200_assign_bits8(0xE2, 0x01, on);
}

// Touches bit 2 alone, because 0xC2 also holds bit 4 from the port set-up and the field in bits
// 6-7.
void ms7200_output_video_enable(uint8_t on) { ms7200_assign_bits8(0xC2, 0x04, on); }

void ms7200_output_set_color_space(uint8_t color_space) {
  uint8_t code;
  switch (color_space) {
    case 0: code = 0; break;  // RGB
    case 1: code = 2; break;  // YCbCr 4:2:2
    case 2: code = 1; break;  // YCbCr 4:4:4
    default: code = 3; break;
  }
  // The mask keeps the bus format that ms7200_output_port_init put in bits 2-4 of the same
  // register.
  ms7200_modify8(0xF0, 0x03, code);
}

void ms7200_output_set_clock(uint8_t pixel_repeat, uint16_t tmds_clk) {
  ms7200_modify8(0xC0, 0xF0, static_cast<uint8_t>(pixel_repeat << 4));
  // The clock counts in 10 kHz units, so 5000 is 50 MHz, and exactly 5000 still takes the factor
  // 2.
  uint8_t k = tmds_clk > 5000 ? 1 : 2;  // below 50 MHz the output clock is divided once more
  // The register holds the divider less one. A clock of 14850 with no repeat gives 1 * 1 - 1 = 0;
  // 2700 with repeat 1 gives 2 * 2 - 1 = 3.
  uint8_t div = static_cast<uint8_t>(k * (pixel_repeat + 1) - 1);
  ms7200_modify8(0xC1, 0x0F, div);
}

void ms7200_output_toggle_e2() {
  uint8_t v;
  // Each call flips bit 7, so a second call restores it; nothing is written when the read fails.
  if (ms7200_mpi_read_ok(g_ms7200_i2c_addr, 0xE2, &v)) ms7200_write8(0xE2, static_cast<uint8_t>(v ^ 0x80));
}

void ms7200_output_swap_e3() {
  uint8_t v = ms7200_read8(0xE3);
  // Exchanges the outer two of three 2-bit fields and keeps the middle one: 0x06 becomes 0x24, and
  // a second call turns it back.
  uint8_t f = static_cast<uint8_t>((v & 0x0C) | ((v & 0x03) << 4) | ((v >> 4) & 0x03));
  ms7200_modify8(0xE3, 0x3F, f);
}

void ms7200_output_shift_e3() {
  // The three 2-bit fields move up by one place; the top field comes round to bits 0-1.
  uint8_t v = ms7200_read8(0xE3);
  // 0x26 becomes 0x1A; three calls bring the starting value back.
  uint8_t f = static_cast<uint8_t>(((v & 0x0F) << 2) | ((v >> 4) & 0x03));
  ms7200_modify8(0xE3, 0x3F, f);
}

void ms7200_output_pulse_e3() {
  uint8_t old = ms7200_read8(0xE3);
  // 0x15 puts 1 in each of the three 2-bit fields for 100 ms, after which the whole old byte is
  // written back.
  ms7200_modify8(0xE3, 0x3F, 0x15);
  ms7200_mpi_delay_ms(100);
  ms7200_write8(0xE3, old);
}

void ms7200_output_set_1281(uint8_t a, uint8_t b) {
  // Only bit 0 of a survives the mask, landing in bit 2: a = 1 with b = 2 writes 6.
  ms7200_modify8(0x1281, 0x07, static_cast<uint8_t>((a << 2) | (b & 3)));
}

void ms7200_output_set_c2_high(uint8_t a) { ms7200_modify8(0xC2, 0xC0, static_cast<uint8_t>(a << 6)); }

void ms7200_output_set_b8(uint8_t b8, uint8_t b9, uint8_t ba) {
  ms7200_write8(0xB8, b8);
  ms7200_write8(0xB9, b9);
  ms7200_write8(0xBA, ba);
  // Bits 4-6 of 0xB1 are set only after all three values are in place.
  ms7200_set_bits8(0xB1, 0x70);
}

// A 32-bit update, so 0xB1-0xB3 are read and written back unchanged along with 0xB0.
void ms7200_output_set_b0(uint8_t flag) { ms7200_assign_bits32(0xB0, 0x01, flag); }

// Selectors above 2 do nothing.
void ms7200_output_api_e3(uint8_t which) {
  switch (which) {
    case 0: ms7200_output_toggle_e2(); break;
    case 1: ms7200_output_swap_e3(); break;
    case 2: ms7200_output_shift_e3(); break;
    default: break;
  }
}

void ms7200_output_api_pulse() { ms7200_output_pulse_e3(); }
void ms7200_output_api_1281(uint8_t a, uint8_t b) { ms7200_output_set_1281(a, b); }
void ms7200_output_api_b8(uint8_t b8, uint8_t b9, uint8_t ba) { ms7200_output_set_b8(b8, b9, ba); }
void ms7200_output_api_color(uint8_t color_space, uint8_t flag) {
  ms7200_output_set_color_space(color_space);
  ms7200_output_set_b0(flag);
}
