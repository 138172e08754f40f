// The HDMI receivers on the I2C bus: the MS7200's register model and the IT6801's
// identification registers.
//
// The MS7200 holds 64 K byte-wide registers (16-bit addresses, high byte first on the wire;
// the core block 0x2000-0x2FFF is 32-bit registers of four little-endian bytes). What the
// program writes is kept; the registers that describe the input are live and present the
// world's HDMI input, which reaches the chip only while it drives hot plug high (the source
// sends TMDS then): +5 V (0x15 bit 0), the TMDS clock counter and lock (0x209C), the
// timing (0x2148-0x2180), the infoframes (0x2360-0x23C8), N and CTS (0x2390, 0x2394) and
// the character-error counters (0x2824, 0x2828, by the equaliser codes in 0x102B and 0x102C)
// and the audio channel status (0x52-0x54). Plugging, unplugging and changing the
// input latch the interrupt-status bits a real chip raises (clock change and clock lost in
// group 2, timing change in group 1, infoframe and audio clock changes in group 0); a write
// of ones to a group's clear register clears them. Infoframes the source sends every frame
// keep their "received" bits in group 0 set while the signal lasts, as they come back after
// every clear. The EDID written into 0x0D00-0x0DFF is kept, and written to
// $KV_ROOT/emu/ms7200_edid.bin once its load ends (bit 7 of 0x0C cleared).
//
// A world input of type "dvi" is a DVI source on the HDMI connector: the same +5 V, clock
// and timing, the DVI bit of 0x2360 set, and no infoframes, audio or audio clock values.
//
// The chip does only what it was set up to do:
// - The clock counter measures the TMDS clock whenever it flows. The PHY locks (0x209C bit
//   16) only while it is powered (bits 0-2 of 0x1000 and of 0x1024 clear), its front end,
//   PLL and band settings are those of the input's clock band, and its PLL was started
//   (0x03 bit 0 set) after the last PHY reset; a change of band loses the lock until the
//   PHY is set up again.
// - The timing registers (0x2148 line period, 0x214C, 0x2150, 0x2168, 0x2170, 0x2180 and
//   the sync bits of 0x20BC) read valid only while the PHY is locked.
// - Calibration (0x102A) succeeds only with the receiver's analogue blocks on (0x102E bit
//   0, 0x1025 bit 7, 0x102D bit 0) and one channel selected, once that channel's coarse
//   setting (bits 4-7 of 0x1026 + channel) has come down to the chip's own point.
// - Soft reset (0x2FF0): 0x01 resets the core (interrupt latches and enables, hot plug low,
//   the PHY's start), 0x04 and 0x100 the PHY's start, 0x10 and 0x20 the latches of groups
//   0 and 1.
// - The digital output towards the capture carries the picture only while the PHY is
//   locked, the output port (0x16 bit 1, 0x09 bit 1, 0xE2 bit 0) and the video output (0xC2
//   bit 2) are on, and the output is set up as the capture takes it: BT.1120 as the
//   output-port set-up makes it (0xF0 bits 2-4, 0xE1 bits 4-5, 0xE2 bits 1-4, 0xE3, 0xC2
//   bit 4), the colour conversion of the source's AVI colour space (0xF0 bits 0-1) and the
//   output clock of its pixel repetition (0xC0 bits 4-7, 0xC1 bits 0-3). Until a driver
//   writes to the chip after power-on, the output is taken as set up, for tests of the
//   media path that run no receiver driver.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "emu/dev/ms7200_model.h"
#include "emu/emu.h"
#include "emu/text_file.h"
#include "emu/world/world.h"

namespace {

// Interrupt groups 0-3: status, clear (write one to clear), enable-set, enable-clear.
struct Group {
  uint16_t status, clear, en_set, en_clear;
};
constexpr Group kGroups[4] = {
    {0x2F80, 0x2F88, 0x2F7C, 0x2F78},
    {0x2FC8, 0x2FD0, 0x2FC4, 0x2FC0},
    {0x2FE0, 0x2FE8, 0x2FDC, 0x2FD8},
    {0x2FB0, 0x2FB8, 0x2FAC, 0x2FA8},
};
constexpr uint32_t kG0AudioIf = 0x8000, kG0AviIf = 0x40000, kG0IfChanged = 0x0B000000, kG0AcrChanged = 0x00C00000;
constexpr uint32_t kG1TimingChange = 0x3000;
// The equaliser code per TMDS channel that the emulated cable needs.
constexpr int kCableEq[3] = {4, 4, 5};
constexpr uint32_t kG2ClockChange = 0x40, kG2ClockLost = 0x30;

// What the source sends, as the chip measures it.
struct Signal {
  bool five_volt = false;  // the source is connected and powered
  bool tmds = false;       // TMDS flows (+5 V and hot plug high)
  bool dvi = false;        // a DVI source: no infoframes, no audio
  uint16_t clk = 0;        // TMDS clock, 10 kHz
  uint16_t hactive = 0, vactive = 0, htotal = 0, vtotal = 0;  // vactive, vtotal: per field
  uint16_t hsync = 0;
  uint16_t line_period = 0;  // 432000000 / line frequency
  bool interlaced = false;
  bool positive_sync = false;
  uint8_t vic = 0;
  uint8_t pixel_repeat = 0;
  uint8_t aspect = 0;       // 1 4:3, 2 16:9
  uint8_t colorimetry = 0;  // AVI C field: 1 BT.601, 2 BT.709
  uint32_t n = 0, cts = 0;
  bool operator==(const Signal&) const = default;
};

struct Format {
  int w, h, interlaced, fps;  // fps: frames, or fields when interlaced
  int htotal, vtotal;         // vtotal of the whole frame
  int hsync;
  int vic;
  int repeat;
  int aspect;
};
// CEA-861 formats the model knows by their timing; the 1000/1001 rates share the VIC.
constexpr Format kFormats[] = {
    {1920, 1080, 0, 60, 2200, 1125, 44, 16, 0, 2}, {1920, 1080, 0, 50, 2640, 1125, 44, 31, 0, 2},
    {1920, 1080, 0, 30, 2200, 1125, 44, 34, 0, 2}, {1920, 1080, 0, 25, 2640, 1125, 44, 33, 0, 2},
    {1920, 1080, 0, 24, 2750, 1125, 44, 32, 0, 2}, {1920, 1080, 1, 60, 2200, 1125, 44, 5, 0, 2},
    {1920, 1080, 1, 50, 2640, 1125, 44, 20, 0, 2}, {1280, 720, 0, 60, 1650, 750, 40, 4, 0, 2},
    {1280, 720, 0, 50, 1980, 750, 40, 19, 0, 2},   {1280, 720, 0, 30, 3300, 750, 40, 62, 0, 2},
    {720, 480, 0, 60, 858, 525, 62, 3, 0, 2},      {720, 576, 0, 50, 864, 625, 64, 18, 0, 2},
    {720, 480, 1, 60, 858, 525, 62, 7, 1, 2},      {720, 576, 1, 50, 864, 625, 63, 22, 1, 2},
    {640, 480, 0, 60, 800, 525, 96, 1, 0, 1},
};

int base_rate(int fps) {
  switch (fps) {
    case 59: return 60;
    case 29: return 30;
    case 23: return 24;
    default: return fps;
  }
}

Signal signal_of(const EmuWorld& w, bool hot_plug) {
  Signal s;
  bool dvi = w.input_type == "dvi";
  if (!w.input_present || (w.input_type != "hdmi" && !dvi) || w.input_width <= 0 || w.input_height <= 0 ||
      w.input_fps <= 0)
    return s;
  s.five_volt = true;
  if (!hot_plug) return s;
  s.tmds = true;
  s.dvi = dvi;
  bool il = w.input_scan != 0;
  const Format* f = nullptr;
  for (const Format& c : kFormats)
    if (c.w == w.input_width && c.h == w.input_height && c.interlaced == int(il) && c.fps == base_rate(w.input_fps))
      f = &c;
  // A format outside the table gets a plausible timing of its own and no VIC.
  Format g{w.input_width, w.input_height, int(il), w.input_fps, w.input_width + w.input_width / 8 + 40,
           w.input_height + (il ? 45 : 45), 44, 0, 0, 2};
  if (!f) f = &g;
  double frames = il ? w.input_fps / 2.0 : w.input_fps;
  if (w.input_fps != base_rate(w.input_fps)) frames = frames * base_rate(w.input_fps) / w.input_fps * 1000.0 / 1001.0;
  double line_hz = f->vtotal * frames;
  double pixel_hz = line_hz * f->htotal * (f->repeat + 1);
  // The clock the chip measures stays below what its 16-bit count can hold.
  double clk = pixel_hz / 10000.0;
  if (clk > 43000) clk = 43000;
  s.clk = static_cast<uint16_t>(clk + 0.5);
  s.hactive = static_cast<uint16_t>(f->w * (f->repeat + 1));
  s.htotal = static_cast<uint16_t>(f->htotal * (f->repeat + 1));
  s.hsync = static_cast<uint16_t>(f->hsync);
  s.interlaced = il;
  s.vactive = static_cast<uint16_t>(il ? f->h / 2 : f->h);
  s.vtotal = static_cast<uint16_t>(il ? f->vtotal / 2 : f->vtotal);
  double period = 432000000.0 / line_hz;
  s.line_period = static_cast<uint16_t>(period > 65535 ? 65535 : period + 0.5);
  s.positive_sync = f->h >= 720;
  if (dvi) return s;  // nothing but the picture
  s.vic = static_cast<uint8_t>(f->vic);
  s.pixel_repeat = static_cast<uint8_t>(f->repeat);
  s.aspect = static_cast<uint8_t>(f->aspect);
  s.colorimetry = f->h >= 720 ? 2 : 1;
  // 48 kHz audio: N 6144, CTS the TMDS clock in Hz x N / (128 x 48000).
  s.n = 6144;
  s.cts = static_cast<uint32_t>(s.clk) * 10u;
  return s;
}

class Ms7200 : public EmuI2cRegDevice {
 public:
  Ms7200() : EmuI2cRegDevice(2) {}

  uint8_t reg_read(uint16_t reg) override {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    return read_locked(reg);
  }

  void reg_write(uint16_t reg, uint8_t value) override {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    driven_ = true;
    if (reg == 0x2FF0 || reg == 0x2FF1) soft_reset_locked(reg == 0x2FF0 ? value : uint32_t(value) << 8);
    if (reg == 0x03 && (value & 1) && !(regs_[0x03] & 1)) pll_started_ = true;
    for (int i = 0; i < 4; ++i) {
      const Group& gr = kGroups[i];
      if (reg >= gr.clear && reg < gr.clear + 4) {
        latched_[i] &= ~(uint32_t(value) << (8 * (reg - gr.clear)));
        return;
      }
      if (reg >= gr.en_set && reg < gr.en_set + 4) {
        enabled_[i] |= uint32_t(value) << (8 * (reg - gr.en_set));
        return;
      }
      if (reg >= gr.en_clear && reg < gr.en_clear + 4) {
        enabled_[i] &= ~(uint32_t(value) << (8 * (reg - gr.en_clear)));
        return;
      }
      if (reg >= gr.status && reg < gr.status + 4) return;  // read-only
    }
    uint8_t old = regs_[reg];
    regs_[reg] = value;
    if (reg == 0x2000 && ((old ^ value) & 1)) refresh_locked();
    if (reg == 0x0C && (old & 0x80) && !(value & 0x80)) save_edid_locked();
  }

  uint8_t peek(uint16_t reg) { return reg_read(reg); }

  std::vector<uint8_t> edid() {
    std::lock_guard<std::mutex> g(lock_);
    return {regs_.begin() + 0x0D00, regs_.begin() + 0x0E00};
  }

  void set_avi_colour_space(uint8_t code) {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    code &= 3;
    if (code != avi_colour_space_ && sig_.tmds && !sig_.dvi) latched_[0] |= kG0IfChanged;
    avi_colour_space_ = code;
  }

  void set_audio_fifo(uint8_t bits) {
    std::lock_guard<std::mutex> g(lock_);
    audio_fifo_ = bits & 0x1F;
  }

  void raise(int group, uint32_t bits) {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    if (group >= 0 && group < 4) latched_[static_cast<size_t>(group)] |= bits;
  }

  void reset() {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    regs_.fill(0);
    latched_ = {};
    enabled_ = {};
    avi_colour_space_ = 0;
    audio_fifo_ = 0;
    driven_ = false;
    pll_started_ = false;
    sig_ = Signal{};
    refresh_locked();
  }

  bool output_live() {
    std::lock_guard<std::mutex> g(lock_);
    start_locked();
    return !driven_ || output_live_locked();
  }

 private:
  // The first use subscribes to the world (outside every bus lock a subscriber could need).
  void start_locked() {
    if (started_) return;
    started_ = true;
    regs_.fill(0);
    EmuWorld now;
    emu_world_subscribe(
        [this](const EmuWorld& w) {
          std::lock_guard<std::mutex> g(lock_);
          world_ = w;
          refresh_locked();
        },
        &now);
    world_ = now;
    refresh_locked();
  }

  bool hot_plug_locked() const { return regs_[0x2000] & 1; }

  uint8_t field(uint16_t reg, int lo, int n) const { return static_cast<uint8_t>((regs_[reg] >> lo) & ((1u << n) - 1)); }

  void soft_reset_locked(uint32_t mask) {
    if (mask & 0x01) {
      latched_ = {};
      enabled_ = {};
      regs_[0x2000] &= static_cast<uint8_t>(~1u);
      pll_started_ = false;
      refresh_locked();
    }
    if (mask & (0x04 | 0x100)) pll_started_ = false;
    if (mask & 0x30) latched_[0] = latched_[1] = 0;
  }

  // The PHY settings for a TMDS clock t (10 kHz): front end, PLL and band.
  bool phy_set_for_locked(uint32_t t) const {
    if ((regs_[0x1000] & 7) || (regs_[0x1024] & 7)) return false;  // powered down
    const bool high = t >= 20000;
    if (field(0x102C, 4, 2) != (high ? 2 : 3) || field(0x102D, 2, 2) != (high ? 0 : 1) || field(0x102D, 6, 2) != 3)
      return false;
    if (field(0x1005, 2, 1) != (t > 5000 ? 1 : 0) || !field(0x100F, 2, 1) || regs_[0x1003] != 0x14) return false;
    const uint8_t d = t <= 5000 ? 3 : t <= 15000 ? 1 : field(0x101D, 1, 2);
    if (field(0x1004, 0, 2) != d) return false;
    struct Band {
      uint8_t a_hi, a_lo, b, c_hi, c_lo, d;
    };
    const uint32_t mhz = t / 100;
    const Band band = mhz <= 75 ? Band{2, 3, 2, 1, 4, 4} : mhz <= 150 ? Band{1, 3, 4, 0, 4, 12} : Band{0, 3, 9, 0, 0, 12};
    return field(0x1020, 4, 2) == band.a_hi && field(0x1020, 0, 3) == band.a_lo && field(0x1021, 0, 4) == band.b &&
           field(0x1022, 4, 2) == band.c_hi && field(0x1022, 0, 3) == band.c_lo && field(0x1023, 0, 4) == band.d &&
           regs_[0x1024] == 0x70 && field(0x200, 0, 3) == 7;
  }

  bool locked_locked() const { return sig_.tmds && pll_started_ && phy_set_for_locked(sig_.clk); }

  bool output_live_locked() const {
    if (!locked_locked()) return false;
    const bool on = (regs_[0x16] & 2) && (regs_[0x09] & 2) && (regs_[0xE2] & 1) && (regs_[0xC2] & 4);
    const bool bt1120 = (regs_[0xF0] & 0x1C) == 0x14 && (regs_[0xE1] & 0x30) == 0x10 && (regs_[0xE2] & 0x1E) == 0x0A &&
                        regs_[0xE3] == 0x26 && (regs_[0xC2] & 0x10);
    const uint8_t cs = sig_.dvi ? 0 : avi_colour_space_;
    const uint8_t conversion = cs == 0 ? 0 : cs == 1 ? 2 : cs == 2 ? 1 : 3;
    const uint8_t repeat = sig_.dvi ? 0 : sig_.pixel_repeat;
    const uint8_t divider = static_cast<uint8_t>(((sig_.clk > 5000 ? 1 : 2) * (repeat + 1) - 1) & 0xF);
    const bool clocked = field(0xC0, 4, 4) == repeat && field(0xC1, 0, 4) == divider;
    return on && bt1120 && field(0xF0, 0, 2) == conversion && clocked;
  }

  // Takes the input anew and latches the status bits of what changed.
  void refresh_locked() {
    Signal s = signal_of(world_, hot_plug_locked());
    const Signal& o = sig_;
    if (s.clk != o.clk) {
      latched_[2] |= kG2ClockChange;
      if (!s.tmds && o.tmds) latched_[2] |= kG2ClockLost;
    }
    if (s.tmds != o.tmds || s.hactive != o.hactive || s.vactive != o.vactive || s.htotal != o.htotal ||
        s.vtotal != o.vtotal || s.interlaced != o.interlaced || s.line_period != o.line_period)
      latched_[1] |= kG1TimingChange;
    if (s.tmds && !s.dvi &&
        (s.vic != o.vic || s.pixel_repeat != o.pixel_repeat || s.aspect != o.aspect ||
         s.colorimetry != o.colorimetry || !o.tmds || o.dvi))
      latched_[0] |= kG0IfChanged;
    if (s.tmds && !s.dvi && (s.n != o.n || s.cts != o.cts)) latched_[0] |= kG0AcrChanged;
    sig_ = s;
  }

  uint32_t live32_locked(uint16_t base, bool* live) const {
    const Signal& s = sig_;
    const bool frames = s.tmds && !s.dvi;  // infoframes and audio come with HDMI only
    const bool lock = locked_locked();
    *live = true;
    uint32_t stored = uint32_t(regs_[base]) | uint32_t(regs_[base + 1]) << 8 | uint32_t(regs_[base + 2]) << 16 |
                      uint32_t(regs_[base + 3]) << 24;
    for (int i = 0; i < 4; ++i) {
      if (base == kGroups[i].status) {
        uint32_t v = latched_[i];
        if (i == 0 && frames) v |= kG0AviIf | kG0AudioIf;
        return v;
      }
      if (base == kGroups[i].en_set || base == kGroups[i].en_clear) return enabled_[i];
      if (base == kGroups[i].clear) return 0;
    }
    switch (base) {
      case 0x209C: {  // clock count over the window (valid in bit 17), lock in bit 16
        if (!s.tmds) return stored & ~0x3FFFFu;
        uint32_t count = (uint32_t(s.clk) * 4095u + 2699u) / 2700u;
        return (stored & ~0x3FFFFu) | (count & 0xFFFF) | 0x20000u | (lock ? 0x10000u : 0);
      }
      case 0x2148: return (stored & 0xFFFF) | uint32_t(lock ? s.line_period : 0) << 16;
      case 0x214C: return lock ? uint32_t(s.htotal) << 16 | s.hsync : 0;
      case 0x2150: return lock ? s.hactive : 0;
      case 0x2168: return lock ? s.vactive : 0;
      case 0x2170: return lock ? s.vtotal : 0;
      case 0x2180: return lock ? 0x1107u | (s.interlaced ? 0x8u : 0) : 0;  // bit 3: interlaced
      case 0x20BC: return (stored & ~0xF0000300u) | (lock && s.positive_sync ? 0x300u : 0);
      case 0x2360: return (stored & ~0x10000000u) | (s.dvi ? 0x10000000u : 0);  // bit 28: DVI
      case 0x2368: return 0;                      // no vendor-specific infoframe
      case 0x23A0: return frames ? uint32_t(s.pixel_repeat) << 24 : 0;
      case 0x23A4:  // AVI data bytes 1-4: RGB, overscan; aspect and colorimetry; VIC
        return frames ? 0x1u | uint32_t(avi_colour_space_) << 5 | uint32_t(s.aspect) << 12 |
                            uint32_t(s.colorimetry) << 14 | uint32_t(s.vic) << 24
                      : 0;
      case 0x23C8:  // audio infoframe: two channels, 48 kHz, 16 bits
        return frames ? 0x1u | 3u << 10 | 1u << 8 : 0;
      case 0x2390: return frames ? s.cts : 0;
      case 0x2394: return frames ? s.n : 0;
      case 0x227C: return audio_fifo_;  // 0: audio FIFO neither under- nor overflowing
      case 0x2824: return (stored & 0xFFFF) | (s.tmds ? counter_locked(0) << 16 : 0);
      case 0x2828: return s.tmds ? counter_locked(1) | counter_locked(2) << 16 : 0;
      default: *live = false; return stored;
    }
  }

  // A channel's character-error counter (valid in bit 15) for the equaliser code in force:
  // none within one step of the code the cable needs, more the further it is off.
  uint32_t counter_locked(int ch) const {
    int code = ch == 0 ? regs_[0x102B] & 7 : ch == 1 ? (regs_[0x102B] >> 4) & 7 : regs_[0x102C] & 7;
    int off = code > kCableEq[ch] ? code - kCableEq[ch] : kCableEq[ch] - code;
    uint32_t errors = off <= 1 ? 0u : 300u * static_cast<uint32_t>(off - 1);
    return 0x8000u | (errors > 0x7FFF ? 0x7FFFu : errors);
  }

  uint8_t read_locked(uint16_t reg) const {
    if (reg >= 0x2000 && reg < 0x3000) {
      bool live;
      uint32_t v = live32_locked(static_cast<uint16_t>(reg & ~3u), &live);
      return static_cast<uint8_t>(v >> (8 * (reg & 3)));
    }
    uint8_t v = regs_[reg];
    const bool audio = sig_.tmds && !sig_.dvi;
    switch (reg) {
      case 0x01: return 0x20;                                  // chip identification
      case 0xA3: return static_cast<uint8_t>((v & ~0x0Cu) | 0x04u);
      case 0x15: return static_cast<uint8_t>((v & ~0x01u) | (sig_.five_volt ? 1 : 0));
      // Audio channel status: two channels, 48 kHz, 16-bit samples.
      case 0x52: return static_cast<uint8_t>((v & 0xF0) | (audio ? 1 : 0));
      case 0x53: return static_cast<uint8_t>((v & 0xF0) | (audio ? 2 : 0));
      case 0x54: return static_cast<uint8_t>((v & 0xF0) | (audio ? 2 : 0));
      case 0x102A: return static_cast<uint8_t>((v & ~0x10u) | (calibrated_locked() ? 0x10 : 0));
      default: return v;
    }
  }

  // The success bit of the calibration step in progress.
  bool calibrated_locked() const {
    static constexpr uint8_t kPoint[3] = {12, 10, 11};  // the coarse setting each channel needs
    if (!(regs_[0x102E] & 1) || !(regs_[0x1025] & 0x80) || !(regs_[0x102D] & 1)) return false;
    const uint8_t sel = regs_[0x102A] & 7;
    const int ch = sel == 1 ? 0 : sel == 2 ? 1 : sel == 4 ? 2 : -1;
    return ch >= 0 && field(static_cast<uint16_t>(0x1026 + ch), 4, 4) <= kPoint[ch];
  }

  void save_edid_locked() {
    std::string path = emu_root() + "/emu/ms7200_edid.bin";
    emu_make_parents(path);
    emu_write_replace(path, path + ".new",
                      std::string_view(reinterpret_cast<const char*>(regs_.data() + 0x0D00), 256), 0644);
  }

  std::mutex lock_;
  bool started_ = false;
  EmuWorld world_;
  Signal sig_;
  std::array<uint8_t, 0x10000> regs_{};
  std::array<uint32_t, 4> latched_{};
  std::array<uint32_t, 4> enabled_{};
  uint8_t avi_colour_space_ = 0;  // the AVI infoframe's Y field the source sends (0 RGB)
  uint8_t audio_fifo_ = 0;        // bits 0-4 of 0x227C
  bool driven_ = false;           // a driver wrote to the chip since power-on
  bool pll_started_ = false;      // 0x03 bit 0 set since the last PHY reset
};

// The IT6801 as the program sees it: identification bytes at registers 0 to 3.
class It6801 : public EmuI2cRegDevice {
 public:
  It6801() : EmuI2cRegDevice(1) {}
  uint8_t reg_read(uint16_t reg) override {
    static constexpr uint8_t kId[4] = {0x54, 0x49, 0x02, 0x68};
    std::lock_guard<std::mutex> g(lock_);
    if (reg < 4) return kId[reg];
    return regs_[reg & 0xFF];
  }
  void reg_write(uint16_t reg, uint8_t value) override {
    std::lock_guard<std::mutex> g(lock_);
    regs_[reg & 0xFF] = value;
  }

 private:
  std::mutex lock_;
  std::array<uint8_t, 256> regs_{};
};

Ms7200& ms7200() {
  static Ms7200* m = new Ms7200();
  return *m;
}

}  // namespace

EmuI2cDevice* emu_ms7200_device() { return &ms7200(); }
EmuI2cDevice* emu_it6801_device() {
  static It6801* d = new It6801();
  return d;
}

uint8_t emu_ms7200_peek(uint16_t reg) { return ms7200().peek(reg); }
uint32_t emu_ms7200_peek32(uint16_t reg) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | ms7200().peek(static_cast<uint16_t>(reg + i));
  return v;
}
std::vector<uint8_t> emu_ms7200_edid() { return ms7200().edid(); }
void emu_ms7200_reset() { ms7200().reset(); }
bool emu_ms7200_output_live() { return ms7200().output_live(); }
void emu_ms7200_raise_irq(int group, uint32_t bits) { ms7200().raise(group, bits); }
void emu_ms7200_set_avi_colour_space(uint8_t code) { ms7200().set_avi_colour_space(code); }
void emu_ms7200_set_audio_fifo(uint8_t bits) { ms7200().set_audio_fifo(bits); }
