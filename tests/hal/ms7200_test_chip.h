// A scripted MS7200 for the PHY and timing tests: a plain register file on the I2C bus at
// 0x56 (in front of the board's own model) whose input registers the test sets at will.
//
// - 32-bit registers of the core block can be given fixed values (`live32`), which reads
//   return whatever was written;
// - the TMDS clock counter 0x209C follows a script of clocks: entry k is what the source
//   sends after the k-th PHY set-up (a set-up ends with the band settings' write of 0x70 to
//   0x1024), the lock bit is `locked`;
// - the character-error counters 0x2824 and 0x2828 give, per channel, the 16-bit counter
//   field set for the equaliser code now in 0x102B / 0x102C, or, where `row_field` holds a
//   channel's 28 fields, the field for the equaliser table row now in that channel's
//   settings (0x1033 + 2 x channel and the next register; the row is 28 less their sum);
// - the PLL calibration count (14 bits of 0x1019) is `pll_step` times the setting in 0x1002;
// - group 2's status 0x2FE0 is `group2`, cleared by ones written to 0x2FE8.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/ms7200_mpi.h"
#include "tests/support/test_support.h"

class TestMs7200 : public EmuI2cRegDevice {
 public:
  TestMs7200() : EmuI2cRegDevice(2) {
    for (auto& ch : eq_field) ch.fill(0x8000);
  }

  uint8_t reg_read(uint16_t reg) override {
    std::lock_guard<std::mutex> g(lock_);
    if (reg >= 0x2000 && reg < 0x3000) {
      auto base = static_cast<uint16_t>(reg & ~3u);
      return static_cast<uint8_t>(read32_locked(base) >> (8 * (reg & 3)));
    }
    if ((reg == 0x1019 || reg == 0x101A) && pll_step) {
      auto count = static_cast<uint16_t>(regs_[0x1002] * pll_step);
      return static_cast<uint8_t>(reg == 0x1019 ? count & 0xFF : count >> 8);
    }
    return regs_[reg];
  }

  void reg_write(uint16_t reg, uint8_t value) override {
    std::lock_guard<std::mutex> g(lock_);
    writes_.emplace_back(reg, value);
    if (reg >= 0x2FE8 && reg < 0x2FEC) {
      group2 &= ~(uint32_t(value) << (8 * (reg - 0x2FE8)));
      return;
    }
    if (reg == 0x1024 && value == 0x70) ++setups_;
    regs_[reg] = value;
  }

  // Sets stored registers without a bus transfer.
  void poke(uint16_t reg, uint8_t value) {
    std::lock_guard<std::mutex> g(lock_);
    regs_[reg] = value;
  }
  void poke32(uint16_t reg, uint32_t value) {
    for (int i = 0; i < 4; ++i) poke(static_cast<uint16_t>(reg + i), static_cast<uint8_t>(value >> (8 * i)));
  }
  uint8_t peek(uint16_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    return regs_[reg];
  }
  uint32_t peek32(uint16_t reg) {
    std::lock_guard<std::mutex> g(lock_);
    return stored32_locked(reg);
  }
  int setups() {
    std::lock_guard<std::mutex> g(lock_);
    return setups_;
  }
  // Every write since the last call, in order.
  std::vector<std::pair<uint16_t, uint8_t>> take_writes() {
    std::lock_guard<std::mutex> g(lock_);
    auto w = std::move(writes_);
    writes_.clear();
    return w;
  }

  // The 0x209C counter value that reads back as the clock (10 kHz units).
  static uint32_t count_for(uint16_t clk) { return (uint32_t(clk) * 4095u + 2699u) / 2700u; }

  std::map<uint16_t, uint32_t> live32;
  std::vector<uint16_t> clocks{0};
  bool locked = true;
  std::array<std::array<uint16_t, 8>, 3> eq_field{};
  std::array<std::vector<uint16_t>, 3> row_field;
  uint16_t pll_step = 0;
  uint32_t group2 = 0;

 private:
  uint32_t stored32_locked(uint16_t base) const {
    return uint32_t(regs_[base]) | uint32_t(regs_[base + 1]) << 8 | uint32_t(regs_[base + 2]) << 16 |
           uint32_t(regs_[base + 3]) << 24;
  }
  uint16_t counter_locked(int ch) const {
    if (row_field[ch].size() == 28) {
      int sum = 0;
      for (int i = 0; i < 2; ++i) {
        uint8_t r = regs_[0x1033 + 2 * ch + i];
        sum += (r & 0x0F) + (r >> 4);
      }
      return row_field[ch][static_cast<size_t>(std::clamp(28 - sum, 0, 27))];
    }
    int code = ch == 0 ? regs_[0x102B] & 7 : ch == 1 ? (regs_[0x102B] >> 4) & 7 : regs_[0x102C] & 7;
    return eq_field[ch][code];
  }
  uint32_t read32_locked(uint16_t base) const {
    switch (base) {
      case 0x209C: {
        size_t i = std::min(static_cast<size_t>(setups_), clocks.size() - 1);
        uint16_t clk = clocks[i];
        if (clk == 0) return 0;
        return (count_for(clk) & 0xFFFF) | (1u << 17) | (locked ? 1u << 16 : 0);
      }
      case 0x2824: return uint32_t(counter_locked(0)) << 16;
      case 0x2828: return counter_locked(1) | uint32_t(counter_locked(2)) << 16;
      case 0x2FE0: return group2;
      default: break;
    }
    auto it = live32.find(base);
    return it != live32.end() ? it->second : stored32_locked(base);
  }

  std::mutex lock_;
  std::array<uint8_t, 0x10000> regs_{};
  std::vector<std::pair<uint16_t, uint8_t>> writes_;
  int setups_ = 0;
};

// A unit root with the I2C bus open and the driver addressing 0x56; with a test chip given,
// that chip answers there instead of the board's model.
class Ms7200Bus {
 public:
  explicit Ms7200Bus(TestMs7200* chip = nullptr) : chip_(chip) {
    emu_ms7200_reset();
    if (chip_) emu_i2c_attach(kEmuMs7200Addr, chip_);
    open_ = i2c_open() == 0;
    ms7200_set_i2c_addr(kEmuMs7200Addr);
  }
  ~Ms7200Bus() {
    i2c_close();
    if (chip_) emu_i2c_attach(kEmuMs7200Addr, nullptr);
  }
  Ms7200Bus(const Ms7200Bus&) = delete;
  Ms7200Bus& operator=(const Ms7200Bus&) = delete;
  bool open() const { return open_; }

 private:
  TempRoot root_;
  TestMs7200* chip_;
  bool open_ = false;
};

// Writes the world file (the board's model follows it at once).
inline void ms7200_test_world(const std::string& text) {
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), text);
  emu_world_sync();
}

// An HDMI input of the given format on the MS7200.
inline std::string ms7200_test_input(int w, int h, int fps, int scan) {
  return "[input]\npresent = 1\ntype = hdmi\nwidth = " + std::to_string(w) + "\nheight = " + std::to_string(h) +
         "\nfps = " + std::to_string(fps) + "\nscan = " + std::to_string(scan) + "\n[board]\nhdmi_rx_chip = ms7200\n";
}
