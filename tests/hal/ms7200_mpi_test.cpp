// The MS7200 driver's register access and output block against the emulated chip on the
// emulated /dev/i2c-0: what each access puts on the bus, in order, and what the chip's
// registers hold afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/ms7200_mpi.h"
#include "tests/support/test_support.h"

namespace {

// Each test opens the bus through the fixture, seeds registers with poke or a driver write where
// it needs known contents, runs driver calls and then compares two views: the transfers recorded
// on the bus and the bytes the emulated chip holds. Seeding goes over the same bus, so a test that
// checks transfers clears the trace between seeding and the call under test. Both trace and writes
// empty the recorded list as they return it, so consecutive checks see only what happened since
// the last one. The device address in force is driver state shared by the tests, which is why it
// is set again before each of them.
class Ms7200Mpi : public ::testing::Test {
 protected:
  // The bus has to be open before anything else here, and a failed open ends the test at once. The
  // trace is cleared last so that a test starts from an empty one.
  void SetUp() override {
    ASSERT_EQ(i2c_open(), 0);
    ms7200_set_i2c_addr(kEmuMs7200Addr);
    emu_i2c_trace_clear();
  }
  // An injected fault that was not used up would otherwise hit the next test's accesses.
  void TearDown() override {
    emu_i2c_clear_faults();
    i2c_close();
  }
  // Gives transfers as text: direction, device, count of register address bytes, count of data
  // bytes, the bytes sent, the bytes received for a read, and the outcome. "R 56 r2 d1 [0d 21] ->
  // [22] ok" is a one-byte read of register 0x0D21 that returned 0x22.
  static std::vector<std::string> trace() {
    std::vector<std::string> t;
    for (const EmuI2cTransfer& x : emu_i2c_trace()) t.push_back(emu_i2c_transfer_text(x));
    emu_i2c_trace_clear();
    return t;
  }
  // The registers written since the last clear, as "reg=value" in order.
  static std::vector<std::string> writes() {
    std::vector<std::string> w;
    for (const EmuI2cTransfer& x : emu_i2c_trace()) {
      // Three sent bytes are a two-byte register address and one data byte. Reads, failed
      // transfers and writes with a one-byte address are dropped, so an empty result does not mean
      // that the bus was idle.
      if (x.read || x.error || x.sent.size() != 3) continue;
      char s[16];
      // The first byte is the high half of the address: 00 16 02 becomes "0016=02".
      std::snprintf(s, sizeof s, "%04x=%02x", x.sent[0] << 8 | x.sent[1], x.sent[2]);
      w.push_back(s);
    }
    emu_i2c_trace_clear();
    return w;
  }
  // Names the chip's address itself, so it reaches the chip whatever address is in force.
  static void poke(uint16_t reg, uint8_t v) { ms7200_mpi_write(kEmuMs7200Addr, reg, v); }

  TempRoot root_;
};

using Trace = std::vector<std::string>;

TEST_F(Ms7200Mpi, EveryWidthIsOneTransferPerByteWithTheAddressHighByteFirst) {
  // Four different bytes, so that a wrong byte order or a wrong register shows in the values as
  // well as in the trace.
  poke(0x0D20, 0x11);
  poke(0x0D21, 0x22);
  poke(0x0D22, 0x33);
  poke(0x0D23, 0x44);
  emu_i2c_trace_clear();
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to a plain function pointer, and a read case
    // can check its own value inside.
    void (*run)();
    Trace expect;
  };
  const Case cases[] = {
      {"read8", [] { EXPECT_EQ(ms7200_read8(0x0D21), 0x22); }, {"R 56 r2 d1 [0d 21] -> [22] ok"}},
      {"write8", [] { ms7200_write8(0x0D30, 0x5A); }, {"W 56 r2 d1 [0d 30 5a] ok"}},
      {"read16, lower address first",
       [] { EXPECT_EQ(ms7200_read16(0x0D21), 0x3322); },
       {"R 56 r2 d1 [0d 21] -> [22] ok", "R 56 r2 d1 [0d 22] -> [33] ok"}},
      {"write16, low byte first",
       [] { ms7200_write16(0x040B, 0x0300); },
       {"W 56 r2 d1 [04 0b 00] ok", "W 56 r2 d1 [04 0c 03] ok"}},
      {"read32, little-endian",
       [] { EXPECT_EQ(ms7200_read32(0x0D20), 0x44332211u); },
       {"R 56 r2 d1 [0d 20] -> [11] ok", "R 56 r2 d1 [0d 21] -> [22] ok", "R 56 r2 d1 [0d 22] -> [33] ok",
        "R 56 r2 d1 [0d 23] -> [44] ok"}},
      {"write32 of the soft reset",
       [] { ms7200_write32(0x2FF0, 0x30); },
       {"W 56 r2 d1 [2f f0 30] ok", "W 56 r2 d1 [2f f1 00] ok", "W 56 r2 d1 [2f f2 00] ok",
        "W 56 r2 d1 [2f f3 00] ok"}},
      {"modify8 with mask 0 writes the register back",
       [] { ms7200_modify8(0x0D22, 0x00, 0xFF); },
       {"R 56 r2 d1 [0d 22] -> [33] ok", "W 56 r2 d1 [0d 22 33] ok"}},
      {"modify32: one 32-bit read, then the four bytes",
       [] { ms7200_modify32(0x0D20, 0x0000FF00, 0x0000AB00); },
       {"R 56 r2 d1 [0d 20] -> [11] ok", "R 56 r2 d1 [0d 21] -> [22] ok", "R 56 r2 d1 [0d 22] -> [33] ok",
        "R 56 r2 d1 [0d 23] -> [44] ok", "W 56 r2 d1 [0d 20 11] ok", "W 56 r2 d1 [0d 21 ab] ok",
        "W 56 r2 d1 [0d 22 33] ok", "W 56 r2 d1 [0d 23 44] ok"}},
      {"burst write",
       [] {
         // The range crosses a 256-byte boundary: the third byte goes to 0x0E00, which shows that
         // the carry reaches the high address byte.
         const uint8_t b[3] = {1, 2, 3};
         ms7200_write_burst(0x0DFE, 3, b);
       },
       {"W 56 r2 d1 [0d fe 01] ok", "W 56 r2 d1 [0d ff 02] ok", "W 56 r2 d1 [0e 00 03] ok"}},
      {"burst read",
       [] {
         uint8_t b[2] = {};
         ms7200_read_burst(0x0D22, 2, b);
         EXPECT_EQ(b[0], 0x33);
         EXPECT_EQ(b[1], 0x44);
       },
       {"R 56 r2 d1 [0d 22] -> [33] ok", "R 56 r2 d1 [0d 23] -> [44] ok"}},
      {"32-bit access as two 16-bit halves, low half first",
       [] { ms7200_write32_by16(0x0D40, 0xA1B2C3D4); },
       {"W 56 r2 d1 [0d 40 d4] ok", "W 56 r2 d1 [0d 41 c3] ok", "W 56 r2 d1 [0d 42 b2] ok",
        "W 56 r2 d1 [0d 43 a1] ok"}},
  };
  // The cases run in order on one chip and their writes stay. The masked 32-bit write leaves 0xAB
  // in 0x0D21, which the last check of this test relies on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_EQ(trace(), c.expect);
  }
  // Reads back what the last case wrote, so the split read must join its halves in the same order
  // as the split write.
  EXPECT_EQ(ms7200_read32_by16(0x0D40), 0xA1B2C3D4u);
  EXPECT_EQ(emu_ms7200_peek32(0x0D20), 0x4433AB11u);
}

TEST_F(Ms7200Mpi, MaskedWritesChangeOnlyTheMaskedBits) {
  struct Case8 {
    uint8_t old, mask, value, expect;
  };
  // The result is (old & ~mask) | (value & mask). For 0xA5, 0x0F, 0x03 that is 0xA0 | 0x03 = 0xA3.
  // Value bits outside the mask must not leak in, as in 0xA5, 0xF0, 0xFF giving 0xF5.
  const Case8 c8[] = {{0xA5, 0x0F, 0x03, 0xA3}, {0xA5, 0xF0, 0xFF, 0xF5}, {0x00, 0x81, 0xFF, 0x81},
                      {0xFF, 0x18, 0x08, 0xEF}, {0x5A, 0x00, 0xFF, 0x5A}, {0x5A, 0xFF, 0x00, 0x00}};
  for (const Case8& c : c8) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.old) << " " << int(c.mask) << " " << int(c.value));
    poke(0x0D50, c.old);
    ms7200_modify8(0x0D50, c.mask, c.value);
    EXPECT_EQ(emu_ms7200_peek(0x0D50), c.expect);
  }
  struct Case32 {
    uint32_t old, mask, value, expect;
  };
  // In the third row only the outer bytes are masked, so 0x12345678 takes 0xAA and 0xDD from the
  // value and keeps 0x3456 in the middle.
  const Case32 c32[] = {{0xFFFFFFFF, 0x30000000, 0x20000000, 0xEFFFFFFF},
                        {0x00000000, 0x0000001C, 0x00000014, 0x00000014},
                        {0x12345678, 0xFF0000FF, 0xAABBCCDD, 0xAA3456DD},
                        {0x89ABCDEF, 0x00000000, 0xFFFFFFFF, 0x89ABCDEF}};
  for (const Case32& c : c32) {
    SCOPED_TRACE(testing::Message() << std::hex << c.old << " " << c.mask << " " << c.value);
    ms7200_write32(0x0D60, c.old);
    ms7200_modify32(0x0D60, c.mask, c.value);
    EXPECT_EQ(emu_ms7200_peek32(0x0D60), c.expect);
    EXPECT_EQ(ms7200_read32(0x0D60), c.expect);
  }

  // Set, clear and assign; any non-zero flag sets, also one whose low byte is 0.
  poke(0x0D70, 0x0F);
  ms7200_set_bits8(0x0D70, 0x30);
  EXPECT_EQ(emu_ms7200_peek(0x0D70), 0x3F);
  ms7200_clear_bits8(0x0D70, 0x05);
  EXPECT_EQ(emu_ms7200_peek(0x0D70), 0x3A);
  // 0x100 cut down to eight bits would be 0 and clear the bits instead of setting them.
  ms7200_assign_bits8(0x0D70, 0xC0, 0x100);
  EXPECT_EQ(emu_ms7200_peek(0x0D70), 0xFA);
  ms7200_assign_bits8(0x0D70, 0x88, 0);
  EXPECT_EQ(emu_ms7200_peek(0x0D70), 0x72);
  ms7200_write32(0x0D80, 0x00010000);
  ms7200_set_bits32(0x0D80, 0x80000001);
  EXPECT_EQ(emu_ms7200_peek32(0x0D80), 0x80010001u);
  ms7200_clear_bits32(0x0D80, 0x00010001);
  EXPECT_EQ(emu_ms7200_peek32(0x0D80), 0x80000000u);
  ms7200_assign_bits32(0x0D80, 0x00FF0000, 0x100);
  EXPECT_EQ(emu_ms7200_peek32(0x0D80), 0x80FF0000u);
  ms7200_assign_bits32(0x0D80, 0x80000000, 0);
  EXPECT_EQ(emu_ms7200_peek32(0x0D80), 0x00FF0000u);
}

TEST_F(Ms7200Mpi, AFailedReadReadsAsFfAndIsNeverWrittenBack) {
  poke(0x0D90, 0x12);
  poke(0x0D91, 0x34);
  emu_i2c_trace_clear();
  {
    LogCapture log;
    // This fault stays in force for the whole block, until it is cleared, so the write of 0x00
    // below does not reach the chip either: 0x0D90 still holds 0x12 at the end.
    emu_i2c_inject_fault({kEmuMs7200Addr, 0, 0, -1, 5});
    EXPECT_EQ(ms7200_read8(0x0D90), 0xFF);
    EXPECT_EQ(ms7200_read16(0x0D90), 0xFFFF);
    EXPECT_EQ(ms7200_read32(0x0D90), 0xFFFFFFFFu);
    // Starts at 0 so that 0xFF afterwards proves the failed read stored it. A register can really
    // hold 0xFF, so only the false return tells the two apart.
    uint8_t v = 0;
    EXPECT_FALSE(ms7200_mpi_read_ok(kEmuMs7200Addr, 0x0D90, &v));
    EXPECT_EQ(v, 0xFF);
    EXPECT_EQ(ms7200_mpi_write(kEmuMs7200Addr, 0x0D90, 0x00), 1) << "a write reports 1 whatever the outcome";
    EXPECT_TRUE(log.contains("CMD_I2C_READ error!"));
    emu_i2c_clear_faults();
  }
  emu_i2c_trace_clear();
  // The read of a masked write fails: nothing is written, so the chip keeps its bits.
  emu_i2c_inject_fault({kEmuMs7200Addr, 0, 0, 1, 5});
  // Had the 0xFF of the failed read been used, this would have written 0xF0 over 0x12.
  ms7200_modify8(0x0D90, 0x0F, 0x00);
  emu_i2c_inject_fault({kEmuMs7200Addr, 0, 1, 1, 5});
  // With an all-ones mask, a write-back would have put zeros into four registers.
  ms7200_clear_bits32(0x0D90, 0xFFFFFFFF);
  EXPECT_EQ(writes(), Trace{});
  EXPECT_EQ(emu_ms7200_peek(0x0D90), 0x12);
  EXPECT_EQ(emu_ms7200_peek(0x0D91), 0x34);
}

TEST_F(Ms7200Mpi, TheAddressInForceSelectsTheDevice) {
  EXPECT_EQ(ms7200_i2c_addr_table[0], 0xB2);
  EXPECT_EQ(ms7200_i2c_addr_table[1], 0x56);
  ms7200_set_i2c_addr(0xB2);
  EXPECT_EQ(ms7200_get_i2c_addr(), 0xB2);
  EXPECT_EQ(ms7200_read8(0x01), 0xFF) << "nothing answers on 0xB2";
  ms7200_set_i2c_addr(0x56);
  EXPECT_EQ(ms7200_read8(0x01), 0x20);
  EXPECT_EQ(trace(), (Trace{"R b2 r2 d1 [00 01] err 6", "R 56 r2 d1 [00 01] -> [20] ok"}));
}

TEST_F(Ms7200Mpi, OutputPortInitSetsTheOutputBlockPerMode) {
  struct Case {
    std::array<uint8_t, 4> mode;
    uint8_t flag;
    // Starting from 0x00 shows the bits that get set, starting from 0xFF those that get cleared.
    // In the first two cases 0xF0 ends as 0x14 and 0xF7: bits 2 and 4 are set, bit 3 is cleared
    // and the rest are kept. 0xE3 ends as 0x26 from both, so all its bits are determined by the
    // call.
    uint8_t before;  // every register of the block before the call
    // 0xF0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xC0, 0xA5, 0xC2, 0xA8 afterwards
    std::array<uint8_t, 10> after;
  };
  // Must stay in the order of the values in after, since both are indexed together.
  const uint16_t regs[10] = {0xF0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xC0, 0xA5, 0xC2, 0xA8};
  const Case cases[] = {
      // The system's mode: 16-bit output bus, no double clocking.
      {{2, 0, 0, 1}, 0, 0x00, {0x14, 0x10, 0x0A, 0x26, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}},
      {{2, 0, 0, 1}, 0, 0xFF, {0xF7, 0xDF, 0xEB, 0x26, 0xFF, 0xFE, 0xF3, 0xFA, 0xFF, 0xFC}},
      {{2, 1, 1, 2}, 1, 0x00, {0x14, 0x10, 0x14, 0x2A, 0x10, 0x00, 0x0C, 0x05, 0x10, 0x00}},
      {{0, 1, 0, 3}, 0, 0x00, {0x10, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x10, 0x00}},
      {{1, 0, 1, 0}, 0, 0xFF, {0xF7, 0xDF, 0xE1, 0xFF, 0xFF, 0xFE, 0xFB, 0xFA, 0xFF, 0xFC}},
      // A negative b0 skips the bus-mode step; b3 above 3 leaves bits 3-4 of 0xE2.
      {{0x80, 1, 0, 5}, 0, 0xFF, {0xF3, 0xDF, 0xFF, 0xFF, 0xFF, 0xFE, 0xF3, 0xFA, 0xFF, 0xFC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode[0]) << "," << int(c.mode[1]) << "," << int(c.mode[2]) << ","
                                    << int(c.mode[3]) << " flag " << int(c.flag) << " from " << int(c.before));
    for (uint16_t r : regs) poke(r, c.before);
    ms7200_output_port_init(c.mode, c.flag);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(emu_ms7200_peek(regs[i]), c.after[i]) << std::hex << "reg " << regs[i];
  }
  // The calls above passed other modes too, so this also shows that the init does not store its
  // argument in the global.
  EXPECT_EQ(g_ms7200_output_mode, (std::array<uint8_t, 4>{2, 0, 0, 1}));
}

TEST_F(Ms7200Mpi, OutputEnablesGoInTheirOrder) {
  poke(0x16, 0x00);
  poke(0x09, 0x80);
  poke(0xE2, 0x0A);
  emu_i2c_trace_clear();
  ms7200_output_port_enable(1);
  // Enabling writes 0x16 before 0x09 and disabling reverses those two, while 0xE2 comes last both
  // ways. Bit 7 of 0x09 and the 0x0A in 0xE2 were seeded to show that they survive.
  EXPECT_EQ(writes(), (Trace{"0016=02", "0009=82", "00e2=0b"}));
  ms7200_output_port_enable(0);
  EXPECT_EQ(writes(), (Trace{"0009=80", "0016=00", "00e2=0a"}));

  poke(0xC2, 0x10);
  ms7200_output_video_enable(1);
  EXPECT_EQ(emu_ms7200_peek(0xC2), 0x14);
  ms7200_output_video_enable(0);
  EXPECT_EQ(emu_ms7200_peek(0xC2), 0x10);
}

TEST_F(Ms7200Mpi, ColourSpaceAndClockSettings) {
  const struct {
    // Codes 1 and 2 swap values on the way to bits 0-1, and 7 gives the same field as 3.
    uint8_t code, field;
  } spaces[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {7, 3}};
  for (auto s : spaces) {
    poke(0xF0, 0x54);
    ms7200_output_set_color_space(s.code);
    EXPECT_EQ(emu_ms7200_peek(0xF0), 0x54 | s.field) << "code " << int(s.code);
  }
  const struct {
    uint8_t repeat;
    uint16_t clk;
    // The repeat value goes into 0xC0 from bit 4 up. The low bits of 0xC1 change between 5001 and
    // 5000 at repeat 0, yet 5400 at repeat 1 also gives 0xF1, so the choice depends on the repeat
    // as well as the clock.
    uint8_t c0, c1;  // from 0x0F and 0xF0
  } clocks[] = {{0, 14850, 0x0F, 0xF0}, {0, 5001, 0x0F, 0xF0}, {0, 5000, 0x0F, 0xF1},
                {1, 2700, 0x1F, 0xF3},  {1, 5400, 0x1F, 0xF1}, {3, 1350, 0x3F, 0xF7}};
  for (auto c : clocks) {
    SCOPED_TRACE(testing::Message() << "repeat " << int(c.repeat) << " clock " << c.clk);
    poke(0xC0, 0x0F);
    poke(0xC1, 0xF0);
    ms7200_output_set_clock(c.repeat, c.clk);
    EXPECT_EQ(emu_ms7200_peek(0xC0), c.c0);
    EXPECT_EQ(emu_ms7200_peek(0xC1), c.c1);
  }
}

TEST_F(Ms7200Mpi, FurtherOutputSettings) {
  // 0xE3 holds three 2-bit fields: bits 0-1 = 1, bits 2-3 = 2, bits 4-5 = 3, bits 6-7 kept.
  poke(0xE3, 0xC0 | 0x39);
  ms7200_output_swap_e3();
  EXPECT_EQ(emu_ms7200_peek(0xE3), 0xC0 | 0x1B) << "fields 0-1 and 4-5 exchanged";
  poke(0xE3, 0xC0 | 0x39);
  ms7200_output_shift_e3();
  EXPECT_EQ(emu_ms7200_peek(0xE3), 0xC0 | 0x27) << "each field one place up, the top one round to bits 0-1";
  poke(0xE3, 0xC0 | 0x39);
  ms7200_output_api_e3(1);
  EXPECT_EQ(emu_ms7200_peek(0xE3), 0xC0 | 0x1B);

  poke(0xE2, 0x0B);
  ms7200_output_toggle_e2();
  EXPECT_EQ(emu_ms7200_peek(0xE2), 0x8B);
  // Argument 0 flips bit 7 of 0xE2 as the toggle above did. The register is not seeded again, so
  // it returns to its first value.
  ms7200_output_api_e3(0);
  EXPECT_EQ(emu_ms7200_peek(0xE2), 0x0B);

  poke(0xE3, 0xE6);
  emu_i2c_trace_clear();
  ms7200_output_pulse_e3();
  // The pulse puts 1 into the three low fields, 0xE6 becoming 0xD5 with bits 6-7 kept, and then
  // restores the old value.
  EXPECT_EQ(writes(), (Trace{"00e3=d5", "00e3=e6"}));

  poke(0x1281, 0xF8);
  ms7200_output_set_1281(1, 6);
  EXPECT_EQ(emu_ms7200_peek(0x1281), 0xFE);
  poke(0xC2, 0x15);
  ms7200_output_set_c2_high(2);
  EXPECT_EQ(emu_ms7200_peek(0xC2), 0x95);
  poke(0xB1, 0x81);
  ms7200_output_set_b8(0x11, 0x22, 0x33);
  EXPECT_EQ(emu_ms7200_peek(0xB8), 0x11);
  EXPECT_EQ(emu_ms7200_peek(0xB9), 0x22);
  EXPECT_EQ(emu_ms7200_peek(0xBA), 0x33);
  EXPECT_EQ(emu_ms7200_peek(0xB1), 0xF1);
  // Covers 0xB0 to 0xB3 and so overwrites 0xB1, which is why it comes after the check of that
  // register.
  ms7200_write32(0xB0, 0x12345670);
  ms7200_output_api_color(2, 1);
  EXPECT_EQ(emu_ms7200_peek32(0xB0), 0x12345671u);
  EXPECT_EQ(emu_ms7200_peek(0xF0) & 3, 1);
}

TEST_F(Ms7200Mpi, PortingEntriesThatOnlyLog) {
  LogCapture log;
  ms7200_mpi_chip_reset();
  EXPECT_EQ(ms7200_mpi_read_interrupt(), 1);
  ms7200_mpi_set_i2c_speed();
  ms7200_mpi_reserved1();
  ms7200_mpi_reserved2();
  ms7200_mpi_reserved3();
  ms7200_mpi_reserved4();
  ms7200_mpi_reserved5();
  EXPECT_EQ(log.lines(), (Trace{"chip reset  ...", "read interrupt ...", "i2c set speed ...", "ms7200 mpi ...",
                                "ms7200 mpi ...", "ms7200 mpi ...", "ms7200 mpi ...", "ms7200 mpi ..."}));
  EXPECT_EQ(trace(), Trace{});
}

TEST_F(Ms7200Mpi, OneByteAddressAccessIsLoggedFirst) {
  LogCapture log;
  EXPECT_EQ(ms7200_mpi_write8(0x90, 0x10, 0x77), 1);
  uint8_t b[2] = {};
  ms7200_mpi_burst_read8(0x90, 0x05, 2, b);
  EXPECT_EQ(ms7200_mpi_read8(0x90, 0x01), 0xFF);
  Trace logged;
  // The failed transfers may log lines of their own, so only the access lines are compared. The
  // two-byte burst logs once, with its start address, but makes two transfers.
  for (const std::string& l : log.lines())
    if (l.rfind("dev = ", 0) == 0) logged.push_back(l);
  EXPECT_EQ(logged, (Trace{"dev = 0x90, addr = 0x10", "dev = 0x90, addr = 0x5", "dev = 0x90, addr = 0x1"}));
  EXPECT_EQ(trace(), (Trace{"W 90 r1 d1 [10 77] err 6", "R 90 r1 d1 [05] err 6", "R 90 r1 d1 [06] err 6",
                            "R 90 r1 d1 [01] err 6"}));
}

}  // namespace
