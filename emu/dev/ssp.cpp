// /dev/ssp: the GV7601 SDI receiver behind the serial-peripheral bus. Its 16-bit registers
// hold what the program writes, except the live ones that present the world's SDI input:
// 0x23 bits 0-1 (locked), 0x06 bits 8-13 (the video standard code), 0x22 bit 11
// (interlaced) and bit 13 (the 1000/1001 frame rate); and the ancillary data space from
// 0x800, which shows the ancillary packets of the SDI signal that pass the filters.
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"

namespace {

// The receiver's standard table: {standard code, format if progressive, format if
// interlaced, rate code}; a code's first row is what the chip's code means.
struct StdRow {
  uint8_t std, progressive, interlaced, rate;
};
constexpr StdRow kStdTable[] = {
    {0x2B, 0, 1, 0}, {0x2D, 0, 1, 2}, {0x2A, 0, 1, 0}, {0x2C, 0, 1, 2}, {0x20, 2, 7, 0}, {0x24, 2, 7, 2},
    {0x2B, 0, 1, 6}, {0x2D, 0, 1, 5}, {0x0A, 0, 1, 0}, {0x0C, 0, 1, 2}, {0x20, 2, 7, 0}, {0x14, 0, 1, 2},
    {0x0B, 0, 1, 6}, {0x0D, 0, 1, 5}, {0x10, 0, 1, 3}, {0x11, 0, 0, 7}, {0x0E, 0, 1, 5}, {0x0F, 0, 0, 11},
    {0x12, 0, 1, 3}, {0x13, 0, 0, 7}, {0x04, 2, 7, 2}, {0x05, 2, 7, 2}, {0x00, 2, 7, 0}, {0x01, 2, 7, 0},
    {0x16, 4, 3, 0}, {0x17, 6, 5, 2}, {0x19, 4, 3, 0}, {0x1B, 6, 5, 2}, {0x18, 6, 5, 2}, {0x1A, 6, 5, 2},
};

bool first_row_of_its_code(size_t i) {
  for (size_t j = 0; j < i; ++j)
    if (kStdTable[j].std == kStdTable[i].std) return false;
  return true;
}

// What the chip shows for an SDI signal of this format.
struct SdiSignal {
  bool locked = false;
  uint8_t std = 0;
  bool interlaced = false;
  bool rate_1001 = false;
};

// The table's format code of a picture, or -1 when SDI carries no such picture.
int format_code(int w, int h, bool interlaced) {
  if (w == 1920 && h == 1080) return interlaced ? 1 : 0;
  if (w == 1280 && h == 720) return interlaced ? 7 : 2;
  if (w == 720 && h == 480) return interlaced ? 3 : 4;
  if (w == 720 && h == 576) return interlaced ? 5 : 6;
  return -1;
}

// The rate code of a frame rate (the 1000/1001 variants by their integer part: 59, 29, 23)
// and whether it is the 1000/1001 variant; -1 for a rate SDI does not carry.
int rate_code(int fps, bool* rate_1001) {
  *rate_1001 = fps == 59 || fps == 29 || fps == 23;
  switch (fps) {
    case 60: case 59: return 0;
    case 50: return 2;
    case 30: case 29: return 6;
    case 25: return 5;
    case 24: case 23: return 3;
    default: return -1;
  }
}

// The world's SDI input as the chip shows it. A format that no standard of the table gives
// leaves the receiver unlocked, as a signal it cannot lock to.
SdiSignal signal_of(const EmuWorld& w) {
  SdiSignal s;
  if (!w.input_present || w.input_type != "sdi") return s;
  bool interlaced = w.input_scan != 0;
  int fmt = format_code(w.input_width, w.input_height, interlaced);
  int rate = rate_code(w.input_fps, &s.rate_1001);
  if (fmt < 0 || rate < 0) return s;
  for (size_t i = 0; i < std::size(kStdTable); ++i) {
    const StdRow& r = kStdTable[i];
    if (!first_row_of_its_code(i) || r.rate != rate) continue;
    if ((interlaced ? r.interlaced : r.progressive) != fmt) continue;
    s.locked = true;
    s.std = r.std;
    s.interlaced = interlaced;
    return s;
  }
  return s;
}

class SspModel : public EmuDevQueueModel {
 public:
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (!is_open(fd)) {
      errno = EBADF;
      return -1;
    }
    if (request != kEmuSspRead && request != kEmuSspWrite) {
      errno = ENOTTY;
      return -1;
    }
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    auto* word = static_cast<uint32_t*>(arg);
    if (request == kEmuSspRead) {
      *word = peek(static_cast<uint16_t>(*word & 0xFFFF));
    } else {
      write(static_cast<uint16_t>(*word >> 16), static_cast<uint16_t>(*word & 0xFFFF));
    }
    return 0;
  }

  void set_anc(std::vector<std::vector<uint8_t>> packets) {
    std::lock_guard<std::mutex> g(lock_);
    anc_packets_ = std::move(packets);
  }

  uint16_t peek(uint16_t reg) {
    if (reg >= kAncData && reg < kAncData + kAncWords) return anc_word(reg - kAncData);
    uint16_t v;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = regs_.find(reg);
      v = it == regs_.end() ? 0 : it->second;
    }
    if (reg != 0x23 && reg != 0x06 && reg != 0x22) return v;
    SdiSignal s = signal_of(emu_world());
    switch (reg) {
      case 0x23:
        return static_cast<uint16_t>((v & ~0x3u) | (s.locked ? 0x3u : 0u));
      case 0x06:
        return static_cast<uint16_t>((v & ~0x3F00u) | (s.locked ? unsigned(s.std) << 8 : 0u));
      default:
        return static_cast<uint16_t>((v & ~0x2800u) | (s.locked && s.interlaced ? 0x0800u : 0u) |
                                     (s.locked && s.rate_1001 ? 0x2000u : 0u));
    }
  }

 private:
  // The ancillary control register: bit 1 filters on, bit 3 extraction on. Filters 0-4 are
  // registers 15-19, filters 5 on registers 25 onward, each DID << 8 | SDID (0: none).
  static constexpr uint16_t kAncCtrl = 10;
  static constexpr uint16_t kAncFilterOn = 1u << 1;
  static constexpr uint16_t kAncExtractOn = 1u << 3;
  static constexpr uint16_t kAncData = 0x800;
  static constexpr uint16_t kAncWords = 0x400;

  void write(uint16_t reg, uint16_t value) {
    bool locked = signal_of(emu_world()).locked;
    std::lock_guard<std::mutex> g(lock_);
    uint16_t was = regs_.count(kAncCtrl) ? regs_[kAncCtrl] : 0;
    regs_[reg] = value;
    // Extraction held: the data space keeps the packets of the last field until it runs
    // again, so the program reads one field's packets whole.
    if (reg == kAncCtrl && (was & kAncExtractOn) && !(value & kAncExtractOn)) anc_latched_ = live_anc(locked);
  }

  bool passes_filters(const std::vector<uint8_t>& p) const {
    auto it = regs_.find(kAncCtrl);
    if (it == regs_.end() || !(it->second & kAncFilterOn)) return true;
    if (p.size() < 5) return false;
    uint16_t id = static_cast<uint16_t>(p[3] << 8 | p[4]);
    for (uint16_t r = 15; r < 15 + 5 + 5; ++r) {
      uint16_t reg = r < 20 ? r : static_cast<uint16_t>(r + 5);
      auto f = regs_.find(reg);
      if (f != regs_.end() && f->second != 0 && f->second == id) return true;
    }
    return false;
  }

  // The data space as extraction fills it now: the signal's packets that pass, one after
  // the other, one byte per word. Nothing without a locked SDI signal.
  std::vector<uint8_t> live_anc(bool locked) const {
    std::vector<uint8_t> out;
    if (!locked) return out;
    for (const auto& p : anc_packets_)
      if (passes_filters(p) && out.size() + p.size() <= kAncWords) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  uint16_t anc_word(size_t i) {
    bool locked = signal_of(emu_world()).locked;
    std::lock_guard<std::mutex> g(lock_);
    auto it = regs_.find(kAncCtrl);
    bool extracting = it != regs_.end() && (it->second & kAncExtractOn);
    if (extracting) anc_latched_ = live_anc(locked);
    return i < anc_latched_.size() ? anc_latched_[i] : 0;
  }

  bool is_open(int fd) {
    for (int f : open_fds())
      if (f == fd) return true;
    return false;
  }

  std::mutex lock_;
  std::map<uint16_t, uint16_t> regs_;
  std::vector<std::vector<uint8_t>> anc_packets_;  // what the signal carries
  std::vector<uint8_t> anc_latched_;               // the data space
};

SspModel& ssp() {
  static SspModel* m = new SspModel();
  return *m;
}

}  // namespace

EmuDevModel* emu_dev_ssp_model() { return &ssp(); }
uint16_t emu_ssp_peek(uint16_t reg) { return ssp().peek(reg); }
void emu_ssp_set_anc(std::vector<std::vector<uint8_t>> packets) { ssp().set_anc(std::move(packets)); }
