// The MS7200 driver's chip core against the emulated chip on /dev/i2c-0 (and, where a test
// needs status bits or calibration answers the world cannot make, against a chip of its own
// placed at the chip's address): chip connect, the fixed set-up, the calibration search,
// hot plug with the EDID load, the interrupt groups and the soft resets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/ms7200_core.h"
#include "hal/ms7200/ms7200_mpi.h"
#include "tests/support/test_support.h"

namespace {

using Trace = std::vector<std::string>;

void set_world(const std::string& text) {
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), text);
  ASSERT_TRUE(emu_world_sync());
}

std::string world(bool input, const std::string& chip) {
  return std::string("[input]\npresent = ") + (input ? "1" : "0") +
         "\ntype = hdmi\nwidth = 1920\nheight = 1080\nfps = 60\nscan = 0\n[board]\nhdmi_rx_chip = " + chip + "\n";
}

std::vector<std::string> trace() {
  std::vector<std::string> t;
  for (const EmuI2cTransfer& x : emu_i2c_trace()) t.push_back(emu_i2c_transfer_text(x));
  emu_i2c_trace_clear();
  return t;
}

// The registers written since the last clear, as "reg=value" in order.
std::vector<std::string> writes() {
  std::vector<std::string> w;
  for (const EmuI2cTransfer& x : emu_i2c_trace()) {
    if (x.read || x.error || x.sent.size() != 3) continue;
    char s[16];
    std::snprintf(s, sizeof s, "%04x=%02x", x.sent[0] << 8 | x.sent[1], x.sent[2]);
    w.push_back(s);
  }
  emu_i2c_trace_clear();
  return w;
}

// A chip of plain registers whose interrupt-status registers are cleared by writing ones to
// their clear registers, and whose calibration success bit (bit 4 of 0x102A) answers a
// rule over the selected channel's calibration register.
class FakeChip : public EmuI2cRegDevice {
 public:
  FakeChip() : EmuI2cRegDevice(2), regs_(new uint8_t[0x10000]()) {}
  uint8_t reg_read(uint16_t reg) override {
    std::lock_guard<std::mutex> g(lock_);
    if (reg == 0x102A && calib_ok) {
      uint8_t sel = regs_[0x102A] & 7;
      int ch = sel == 1 ? 0 : sel == 2 ? 1 : sel == 4 ? 2 : -1;
      bool ok = ch >= 0 && calib_ok(ch, regs_[0x1026 + ch]);
      return static_cast<uint8_t>((regs_[0x102A] & ~0x10) | (ok ? 0x10 : 0));
    }
    return regs_[reg];
  }
  void reg_write(uint16_t reg, uint8_t value) override {
    std::lock_guard<std::mutex> g(lock_);
    ++writes_[reg];
    static constexpr uint16_t kClear[4][2] = {{0x2F88, 0x2F80}, {0x2FD0, 0x2FC8}, {0x2FE8, 0x2FE0}, {0x2FB8, 0x2FB0}};
    for (auto c : kClear)
      if (reg >= c[0] && reg < c[0] + 4) {
        regs_[c[1] + (reg - c[0])] &= static_cast<uint8_t>(~value);
        return;
      }
    regs_[reg] = value;
  }
  void set32(uint16_t reg, uint32_t v) {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < 4; ++i) regs_[reg + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t get32(uint16_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | regs_[reg + i];
    return v;
  }
  uint8_t get(uint16_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    return regs_[reg];
  }
  void set(uint16_t reg, uint8_t v) {
    std::lock_guard<std::mutex> g(lock_);
    regs_[reg] = v;
  }
  int writes_to(uint16_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    return writes_[reg];
  }
  void forget_writes() {
    std::lock_guard<std::mutex> g(lock_);
    writes_.clear();
  }

  std::function<bool(int ch, uint8_t value)> calib_ok;

 private:
  std::mutex lock_;
  std::unique_ptr<uint8_t[]> regs_;
  std::map<uint16_t, int> writes_;
};

class Ms7200Core : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(i2c_open(), 0);
    ms7200_set_i2c_addr(kEmuMs7200Addr);
    emu_i2c_trace_clear();
  }
  void TearDown() override {
    emu_i2c_attach(kEmuMs7200Addr, nullptr);
    emu_i2c_clear_faults();
    i2c_close();
  }
  // Puts the test's own chip at the MS7200's address.
  FakeChip& fake() {
    if (!fake_) {
      fake_ = std::make_unique<FakeChip>();
      emu_i2c_attach(kEmuMs7200Addr, fake_.get());
    }
    return *fake_;
  }

  TempRoot root_;
  std::unique_ptr<FakeChip> fake_;
};

TEST_F(Ms7200Core, ChipConnectTriesTheTableInOrder) {
  struct Case {
    const char* chip;
    uint8_t addr;
    int result;
    uint8_t selected;
    Trace bus;
  };
  const Case cases[] = {
      {"ms7200", 0, 1, 0x56,
       {"R b2 r2 d1 [00 a3] err 6", "R 56 r2 d1 [00 a3] -> [04] ok", "R 56 r2 d1 [00 01] -> [20] ok"}},
      {"ms7200", 0x56, 1, 0x56, {"R 56 r2 d1 [00 a3] -> [04] ok", "R 56 r2 d1 [00 01] -> [20] ok"}},
      {"ms7200", 0xB2, 0, 0xB2, {"R b2 r2 d1 [00 a3] err 6"}},
      {"none", 0, 0, 0x56, {"R b2 r2 d1 [00 a3] err 6", "R 56 r2 d1 [00 a3] err 6"}},
      {"it6801", 0x56, 0, 0x56, {"R 56 r2 d1 [00 a3] err 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " at " + std::to_string(c.addr));
    set_world(world(true, c.chip));
    ms7200_set_i2c_addr(0x11);
    emu_i2c_trace_clear();
    EXPECT_EQ(ms7200_chip_connect(c.addr), c.result);
    EXPECT_EQ(g_ms7200_i2c_addr, c.selected);
    EXPECT_EQ(trace(), c.bus);
  }

  // Something else at 0x56: the identification must match in both registers.
  const struct {
    uint8_t a3, id;
    int result;
  } ids[] = {{0x04, 0x20, 1}, {0xF7, 0x20, 1}, {0x08, 0x20, 0}, {0x0C, 0x20, 0}, {0x04, 0x21, 0}};
  for (auto id : ids) {
    fake().set(0xA3, id.a3);
    fake().set(0x01, id.id);
    EXPECT_EQ(ms7200_chip_connect(0x56), id.result) << std::hex << int(id.a3) << " " << int(id.id);
  }
}

TEST_F(Ms7200Core, InitSoftResetsAndWritesTheFixedSetUp) {
  ASSERT_EQ(ms7200_chip_connect(0x56), 1);
  // Bits outside the fields the set-up writes must survive it.
  ms7200_write32(0x2174, 0x00ABCDEF);
  ms7200_write32(0x2330, 0xFFFFFFFF);
  ms7200_write32(0x2258, 0xFFFFFFFF);
  ms7200_write32(0x2260, 0xFFFFFFFF);
  ms7200_write32(0x20A8, 0xFFFFFFFF);
  ms7200_write32(0x233C, 0xF0000000);
  ms7200_write32(0x2800, 0x00010000);
  ms7200_write8(0x77, 0xFF);
  ms7200_write8(0x1029, 0xF0);
  ms7200_write8(0x204, 0xFE);
  ms7200_write8(0x205, 0xFF);
  ms7200_write8(0x100F, 0xFF);
  ms7200_write8(0x1026, 0x0A);
  emu_i2c_trace_clear();

  ms7200_init();

  Trace w = writes();
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(Trace(w.begin(), w.begin() + 4), (Trace{"2ff0=01", "2ff1=00", "2ff2=00", "2ff3=00"}))
      << "soft reset 1 comes first";
  const std::pair<uint16_t, uint8_t> bytes[] = {
      {0x77, 0xFC},   {0x60, 0x81},   {0x61, 0x3B},   {0x1029, 0xF5}, {0x204, 0xFD},  {0x205, 0xF8},
      {0x41F, 0x00},  {0x41E, 0x01},  {0x41D, 0x01},  {0x41C, 0x01},  {0x420, 0x00},  {0x421, 0x01},
      {0x422, 0x01},  {0x423, 0x01},  {0x40B, 0x00},  {0x40C, 0x03},  {0x40A, 0x0A},  {0x04, 0x01},
      {0x09, 0x84},   {0x18, 0x30},   {0x102E, 0x01}, {0x1025, 0x80}, {0x102D, 0x01}, {0x1000, 0x20},
      {0x100F, 0x78}, {0x03, 0x40},   {0x103B, 0x02},
  };
  for (auto [reg, v] : bytes) EXPECT_EQ(emu_ms7200_peek(reg), v) << std::hex << "reg " << reg;
  const std::pair<uint16_t, uint32_t> words[] = {
      {0x2094, 0x0112FFF0}, {0x2098, 0xFFFF0800}, {0x2080, 0x30110000}, {0x2174, 0x11ABCDEF},
      {0x2144, 0x0000223A}, {0x216C, 0x00000A92}, {0x2330, 0xFFFFFFF7}, {0x2244, 0x0300C060},
      {0x2258, 0xFFFFFF9F}, {0x2260, 0xFFFFF801}, {0x20A8, 0xFFFFFFCB}, {0x233C, 0xF0000FFF},
      {0x2808, 0x00000001}, {0x2800, 0x00015F00}, {0x2FF0, 0x00000001},
  };
  for (auto [reg, v] : words) EXPECT_EQ(emu_ms7200_peek32(reg), v) << std::hex << "reg " << reg;
  EXPECT_EQ(emu_ms7200_peek(0x102A) & 0x07, 0) << "no calibration channel left selected";
  // Group 2's clock-change interrupt is the one enabled.
  EXPECT_EQ(emu_ms7200_peek32(0x2FDC), 0x40u);
  // The model's channels calibrate at the coarse settings 12, 10 and 11: the search came down
  // to each and stopped there, the fine bits untouched.
  EXPECT_EQ(emu_ms7200_peek(0x1026), 0xCA);
  EXPECT_EQ(emu_ms7200_peek(0x1027) >> 4, 10);
  EXPECT_EQ(emu_ms7200_peek(0x1028) >> 4, 11);
}

TEST_F(Ms7200Core, CalibrationSearchesCoarseThenFine) {
  struct Case {
    const char* what;
    std::function<bool(int, uint8_t)> ok;
    int result;
    uint8_t after[3];  // 0x1026..0x1028, from 0x55 each
    int steps[3];      // writes to each channel's calibration register
  };
  const Case cases[] = {
      {"coarse at 9, 15, 0", [](int ch, uint8_t v) { return (v >> 4) == (ch == 0 ? 9 : ch == 1 ? 15 : 0); }, 1,
       {0x95, 0xF5, 0x05}, {7, 1, 16}},
      {"fine at 3 on channel 1 only",
       [](int ch, uint8_t v) { return ch == 1 ? (v >> 4) == 0 && (v & 15) == 3 : (v >> 4) == 12; }, 1,
       {0xC5, 0x03, 0xC5}, {4, 20, 4}},
      {"never", [](int, uint8_t) { return false; }, 0, {0x00, 0x00, 0x00}, {33, 33, 33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChip& chip = fake();
    chip.calib_ok = c.ok;
    for (int ch = 0; ch < 3; ++ch) chip.set(static_cast<uint16_t>(0x1026 + ch), 0x55);
    chip.set(0x102A, 0xE8);
    chip.forget_writes();
    EXPECT_EQ(ms7200_rx_calibrate(0), c.result);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(chip.get(static_cast<uint16_t>(0x1026 + ch)), c.after[ch]) << "channel " << ch;
      EXPECT_EQ(chip.writes_to(static_cast<uint16_t>(0x1026 + ch)), c.steps[ch]) << "channel " << ch;
    }
    // Bit 4 is the chip's success flag, which the masked writes carry back.
    EXPECT_EQ(chip.get(0x102A) & ~0x10, 0xE8) << "no channel selected at the end, other bits kept";
  }
  // A chip that does not answer never reports success, even though its reads give 0xFF.
  emu_i2c_inject_fault({kEmuMs7200Addr, 0, 0, -1, 5});
  EXPECT_EQ(ms7200_rx_calibrate(0), 0);
}

TEST_F(Ms7200Core, HotPlugLoadsTheEdidWhileLowAndRisesAfterAWait) {
  ASSERT_EQ(ms7200_chip_connect(0x56), 1);
  ms7200_write8(0x0C, 0x05);
  ms7200_write8(0x0A, 0x00);
  emu_i2c_trace_clear();
  ms7200_set_hot_plug(0, &g_ms7200_edid);

  Trace w = writes();
  // Hot plug low (pin, then the core bit), EDID memory opened, 256 bytes ascending, closed.
  ASSERT_EQ(w.size(), 5u + 1 + 256 + 1);
  EXPECT_EQ(Trace(w.begin(), w.begin() + 6),
            (Trace{"000a=00", "2000=00", "2001=00", "2002=00", "2003=00", "000c=85"}));
  for (int i = 0; i < 256; ++i) {
    char s[16];
    std::snprintf(s, sizeof s, "%04x=%02x", 0x0D00 + i, g_ms7200_edid[i]);
    EXPECT_EQ(w[6 + i], s);
  }
  EXPECT_EQ(w.back(), "000c=05");
  EXPECT_EQ(read_file(root_.path() + "/emu/ms7200_edid.bin"),
            std::string(g_ms7200_edid.begin(), g_ms7200_edid.end()));

  // Already low, no EDID: the state is read and nothing written.
  ms7200_set_hot_plug(0, nullptr);
  EXPECT_EQ(writes(), Trace{});

  // Raising waits 200 ms, then drives the pin and the core bit; the source then sends TMDS.
  EXPECT_EQ(ms7200_5v_present(), 1);
  auto t0 = std::chrono::steady_clock::now();
  ms7200_set_hot_plug(1, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(writes(), (Trace{"000a=04", "2000=01", "2001=00", "2002=00", "2003=00"}));
  EXPECT_NE(emu_ms7200_peek32(0x209C) & 0x20000, 0u) << "the clock count is valid once TMDS flows";
  ms7200_set_hot_plug(7, nullptr);
  EXPECT_EQ(writes(), Trace{}) << "any non-zero level is high, already in force";

  // Loading an EDID again drops hot plug first and leaves it low.
  ms7200_set_hot_plug(0, &g_ms7200_edid);
  EXPECT_EQ(emu_ms7200_peek(0x0A) & 0x04, 0);
  EXPECT_EQ(emu_ms7200_peek(0x2000) & 0x01, 0);
  EXPECT_EQ(emu_ms7200_edid(), std::vector<uint8_t>(g_ms7200_edid.begin(), g_ms7200_edid.end()));

  // Without a chip nothing is driven (no write is even tried).
  emu_i2c_trace_clear();
  emu_i2c_inject_fault({kEmuMs7200Addr, 0, 0, -1, 5});
  ms7200_set_hot_plug(1, nullptr);
  for (const EmuI2cTransfer& x : emu_i2c_trace()) EXPECT_TRUE(x.read) << emu_i2c_transfer_text(x);
}

TEST_F(Ms7200Core, FiveVoltFollowsTheSource) {
  set_world(world(true, "ms7200"));
  EXPECT_EQ(ms7200_5v_present(), 1);
  set_world(world(false, "ms7200"));
  EXPECT_EQ(ms7200_5v_present(), 0);
  set_world(world(true, "none"));
  EXPECT_EQ(ms7200_5v_present(), 0) << "no chip, no +5 V";
}

TEST_F(Ms7200Core, InterruptGroupsKeepTheirBitsAndClearWithOnes) {
  struct Case {
    uint8_t group;
    uint32_t status, mask;
    uint8_t clear;
    uint32_t result;
    Trace bus_writes;
    uint32_t status_after;
  };
  const Case cases[] = {
      {0, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF, {"2f88=ff", "2f89=ff", "2f8a=ff", "2f8b=ff"}, 0},
      {0, 0x0B048000, 0x0B000000, 0, 0x0B000000, {}, 0x0B048000},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFE6F, {"2fd0=6f", "2fd1=fe", "2fd2=00", "2fd3=00"}, 0xFFFF0190},
      {1, 0x00011000, 0x3000, 1, 0x1000, {"2fd0=00", "2fd1=10", "2fd2=00", "2fd3=00"}, 0x00010000},
      {1, 0x00000090, 0xFFFF, 1, 0, {}, 0x00000090},
      {2, 0x00000070, 0x70, 0, 0x70, {}, 0x70},
      {2, 0x000000D0, 0x70, 1, 0x50, {"2fe8=50", "2fe9=00", "2fea=00", "2feb=00"}, 0x80},
      {3, 0x00000005, 0x04, 1, 0x04, {"2fb8=04", "2fb9=00", "2fba=00", "2fbb=00"}, 0x01},
      {5, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0, {}, 0xFFFFFFFF},
  };
  const uint16_t status_reg[6] = {0x2F80, 0x2FC8, 0x2FE0, 0x2FB0, 0, 0x2F80};
  FakeChip& chip = fake();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << int(c.group) << std::hex << " status " << c.status << " mask "
                                    << c.mask << " clear " << int(c.clear));
    chip.set32(status_reg[c.group], c.status);
    emu_i2c_trace_clear();
    EXPECT_EQ(ms7200_irq_status(c.group, c.mask, c.clear), c.result);
    EXPECT_EQ(writes(), c.bus_writes);
    EXPECT_EQ(chip.get32(status_reg[c.group]), c.status_after);
  }

  // Group 4 is bits 2-3 of 0x15; the read-and-clear form then clears bit 1.
  const struct {
    uint8_t reg, mask, clear, result, after;
  } g4[] = {{0x0F, 0xFF, 1, 0x0C, 0x0D}, {0x0F, 0x04, 0, 0x04, 0x0F}, {0xF3, 0xFF, 1, 0x00, 0xF1},
            {0x0A, 0x08, 1, 0x08, 0x08}};
  for (auto c : g4) {
    chip.set(0x15, c.reg);
    EXPECT_EQ(ms7200_irq_status(4, c.mask, c.clear), c.result) << std::hex << int(c.reg) << " " << int(c.mask);
    EXPECT_EQ(chip.get(0x15), c.after) << std::hex << int(c.reg) << " " << int(c.mask);
  }

  // A status read that does not reach the chip reports nothing and clears nothing.
  chip.set32(0x2FE0, 0x40);
  emu_i2c_trace_clear();
  emu_i2c_inject_fault({kEmuMs7200Addr, 0, 2, 1, 5});
  EXPECT_EQ(ms7200_irq_status(2, 0xFFFFFFFF, 1), 0u);
  EXPECT_EQ(writes(), Trace{});
  EXPECT_EQ(chip.get32(0x2FE0), 0x40u);

  // Enables go to the set and clear registers.
  const struct {
    uint8_t group;
    uint32_t mask;
    uint8_t on;
    Trace bus;
  } en[] = {{2, 0x40, 1, {"2fdc=40", "2fdd=00", "2fde=00", "2fdf=00"}},
            {0, 0x00080000, 0, {"2f78=00", "2f79=00", "2f7a=08", "2f7b=00"}},
            {1, 0x3000, 1, {"2fc4=00", "2fc5=30", "2fc6=00", "2fc7=00"}},
            {3, 0x1, 0, {"2fa8=01", "2fa9=00", "2faa=00", "2fab=00"}},
            {4, 0x1, 1, {}}};
  for (const auto& e : en) {
    ms7200_irq_enable(e.group, e.mask, e.on);
    EXPECT_EQ(writes(), e.bus) << "group " << int(e.group);
  }
}

TEST_F(Ms7200Core, InterruptGroupsOnTheChipAsTheSourceComesAndGoes) {
  ASSERT_EQ(ms7200_chip_connect(0x56), 1);
  ms7200_init();
  ms7200_set_hot_plug(0, &g_ms7200_edid);
  for (uint8_t g = 0; g < 4; ++g) ms7200_irq_status(g, 0xFFFFFFFF, 1);
  ms7200_set_hot_plug(1, nullptr);

  // The source's TMDS arrives: clock change, timing change, infoframes and audio clock.
  EXPECT_EQ(ms7200_irq_status(2, 0x70, 0), 0x40u);
  EXPECT_EQ(ms7200_irq_status(2, 0x70, 1), 0x40u) << "a read without the flag leaves the bits";
  EXPECT_EQ(ms7200_irq_status(2, 0x70, 0), 0u);
  EXPECT_EQ(ms7200_irq_status(1, 0x3000, 1), 0x3000u);
  EXPECT_EQ(ms7200_irq_status(1, 0x3000, 1), 0u);
  uint32_t g0 = ms7200_irq_status(0, 0xFFFFFFFF, 1);
  EXPECT_EQ(g0 & (MS7200_G0_IF_CHANGED | MS7200_G0_ACR_CHANGED), MS7200_G0_IF_CHANGED | MS7200_G0_ACR_CHANGED);
  EXPECT_EQ(g0 & MS7200_G0_AVI_IF, MS7200_G0_AVI_IF);
  // Change bits are gone after the clear; the infoframes keep arriving.
  g0 = ms7200_irq_status(0, 0xFFFFFFFF, 1);
  EXPECT_EQ(g0 & (MS7200_G0_IF_CHANGED | MS7200_G0_ACR_CHANGED), 0u);
  EXPECT_EQ(g0 & (MS7200_G0_AVI_IF | MS7200_G0_AUDIO_IF), MS7200_G0_AVI_IF | MS7200_G0_AUDIO_IF);

  // The source goes: hot plug drops at once, and the chip reports the clock lost.
  set_world(world(false, "ms7200"));
  EXPECT_EQ(ms7200_5v_present(), 0);
  ms7200_set_hot_plug(ms7200_5v_present(), nullptr);
  EXPECT_EQ(emu_ms7200_peek(0x2000) & 1, 0);
  EXPECT_EQ(ms7200_irq_status(2, 0x70, 1), 0x70u);
  EXPECT_EQ(ms7200_irq_status(1, 0x3000, 1), 0x3000u);

  // Enables on the chip's own registers.
  ms7200_irq_enable(3, 0x5, 1);
  EXPECT_EQ(emu_ms7200_peek32(0x2FAC), 0x5u);
  ms7200_irq_enable(3, 0x1, 0);
  EXPECT_EQ(emu_ms7200_peek32(0x2FAC), 0x4u);
}

TEST_F(Ms7200Core, SoftResetsWriteTheMaskAsOne32BitRegister) {
  const struct {
    uint32_t mask;
    Trace bus;
  } cases[] = {{MS7200_RESET_INIT, {"2ff0=01", "2ff1=00", "2ff2=00", "2ff3=00"}},
               {MS7200_RESET_PHY_DOWN, {"2ff0=04", "2ff1=00", "2ff2=00", "2ff3=00"}},
               {MS7200_RESET_TIMING, {"2ff0=30", "2ff1=00", "2ff2=00", "2ff3=00"}},
               {MS7200_RESET_PHY_SETUP, {"2ff0=00", "2ff1=01", "2ff2=00", "2ff3=00"}}};
  for (const auto& c : cases) {
    ms7200_soft_reset(c.mask);
    EXPECT_EQ(writes(), c.bus) << std::hex << c.mask;
    EXPECT_EQ(emu_ms7200_peek32(0x2FF0), c.mask);
  }
}

TEST_F(Ms7200Core, TheEdidIsTwoWellFormedBlocks) {
  const auto& e = g_ms7200_edid;
  EXPECT_EQ(std::accumulate(e.begin(), e.begin() + 128, 0u) % 256, 0u) << "base block checksum";
  EXPECT_EQ(std::accumulate(e.begin() + 128, e.end(), 0u) % 256, 0u) << "extension checksum";
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(std::equal(header, header + 8, e.begin()));
  EXPECT_EQ(e[18], 1);
  EXPECT_EQ(e[19], 3);
  EXPECT_EQ(e[126], 1) << "one extension";
  // Base block descriptors at 54, 72, 90, 108: the preferred timing, range limits, name, serial.
  EXPECT_NE(e[54] | e[55], 0);
  for (auto [at, tag] : {std::pair{72, 0xFD}, {90, 0xFC}, {108, 0xFF}}) {
    EXPECT_EQ(e[at] | e[at + 1] | e[at + 2] | e[at + 4], 0) << at;
    EXPECT_EQ(e[at + 3], tag) << at;
  }
  // Manufacturer ID: three letters A-Z in five bits each.
  uint16_t id = static_cast<uint16_t>(e[8] << 8 | e[9]);
  EXPECT_EQ(id & 0x8000, 0);
  for (int s : {10, 5, 0}) EXPECT_TRUE(((id >> s) & 31) >= 1 && ((id >> s) & 31) <= 26);
  // Extension: the data blocks end exactly where the detailed timings start, and those are
  // four timings (non-zero pixel clocks) followed by zero padding.
  ASSERT_EQ(e[128], 0x02);
  ASSERT_EQ(e[129], 0x03);
  size_t dtd = 128 + e[130];
  size_t at = 132;
  std::vector<int> tags;
  while (at < dtd) {
    tags.push_back(e[at] >> 5);
    at += 1 + (e[at] & 31);
  }
  EXPECT_EQ(at, dtd);
  EXPECT_EQ(tags, (std::vector<int>{2, 1, 4, 3})) << "video, audio, speaker, vendor-specific";
  for (int i = 0; i < 4; ++i) EXPECT_NE(e[dtd + 18 * i] | e[dtd + 18 * i + 1], 0) << "timing " << i;
  for (size_t i = dtd + 72; i < 255; ++i) EXPECT_EQ(e[i], 0) << i;
}

TEST_F(Ms7200Core, FurtherChipFunctions) {
  ms7200_write32(0x2FF4, 0x0000F00F);
  ms7200_assign_2ff4(0x00FF0000, 1);
  EXPECT_EQ(emu_ms7200_peek32(0x2FF4), 0x00FFF00Fu);
  ms7200_assign_2ff4(0x0000000F, 0);
  EXPECT_EQ(emu_ms7200_peek32(0x2FF4), 0x00FFF000u);
  ms7200_write32(0x20B4, 0x8000);
  ms7200_assign_20b4_bit16(1);
  EXPECT_EQ(emu_ms7200_peek32(0x20B4), 0x18000u);
  ms7200_write8(0x1030, 0x5C);
  EXPECT_EQ(ms7200_read_1030(), 0x5C);
  ms7200_write8(0x1025, 0xC0);
  ms7200_set_1025(0x2A);
  EXPECT_EQ(emu_ms7200_peek(0x1025), 0xEA);
  ms7200_set_1025_bit7(0);
  EXPECT_EQ(emu_ms7200_peek(0x1025), 0x6A);
  EXPECT_NE(std::string(ms7200_build_date()).find("ms7200"), std::string::npos);
}

}  // namespace
