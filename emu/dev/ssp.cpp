// /dev/ssp: the GV7601 SDI receiver behind the serial-peripheral bus. Its 16-bit registers
// hold what the program writes, except the live ones that present the world's SDI input:
// 0x23 bits 0-1 (locked), 0x06 bits 8-13 (the video standard code), 0x22 bit 11
// (interlaced) and bit 13 (the 1000/1001 frame rate); and the ancillary data space from
// 0x800, which shows the ancillary packets of the SDI signal that pass the filters.
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"

namespace {

// The SDI signals the receiver locks to, as the SMPTE and ITU-R standards define them, with
// the standard code the chip shows for each. Rates are frames per second for progressive
// and fields per second for interlaced pictures; `rate_1001` is the 1000/1001 variant.
// 525-line pictures exist only at the 1000/1001 rate, so a world rate of 60 for them means
// 59.94. A signal outside this table (720p at 30, 25 or 24, for one) leaves the receiver
// unlocked.
struct SdiStandard {
  const char* standard;
  int width, active_lines;  // the picture (lines of the whole frame)
  int total_lines;          // lines of the frame, blanking included
  bool interlaced;
  int rate;
  bool rate_1001;
  uint8_t code;
};
constexpr SdiStandard kStandards[] = {
    {"SMPTE ST 274 1080p60", 1920, 1080, 1125, false, 60, false, 0x2B},
    {"SMPTE ST 274 1080p59.94", 1920, 1080, 1125, false, 60, true, 0x2B},
    {"SMPTE ST 274 1080p50", 1920, 1080, 1125, false, 50, false, 0x2D},
    {"SMPTE ST 274 1080p30", 1920, 1080, 1125, false, 30, false, 0x0B},
    {"SMPTE ST 274 1080p29.97", 1920, 1080, 1125, false, 30, true, 0x0B},
    {"SMPTE ST 274 1080p25", 1920, 1080, 1125, false, 25, false, 0x0D},
    {"SMPTE ST 274 1080p24", 1920, 1080, 1125, false, 24, false, 0x10},
    {"SMPTE ST 274 1080p23.98", 1920, 1080, 1125, false, 24, true, 0x10},
    {"SMPTE ST 274 1080i60", 1920, 1080, 1125, true, 60, false, 0x2B},
    {"SMPTE ST 274 1080i59.94", 1920, 1080, 1125, true, 60, true, 0x2B},
    {"SMPTE ST 274 1080i50", 1920, 1080, 1125, true, 50, false, 0x2D},
    {"SMPTE ST 296 720p60", 1280, 720, 750, false, 60, false, 0x20},
    {"SMPTE ST 296 720p59.94", 1280, 720, 750, false, 60, true, 0x20},
    {"SMPTE ST 296 720p50", 1280, 720, 750, false, 50, false, 0x24},
    {"SMPTE ST 125 525i59.94", 720, 480, 525, true, 60, true, 0x16},
    {"SMPTE ST 293 525p59.94", 720, 480, 525, false, 60, true, 0x16},
    {"ITU-R BT.656 625i50", 720, 576, 625, true, 50, false, 0x17},
    {"ITU-R BT.1358 625p50", 720, 576, 625, false, 50, false, 0x17},
};

// What the chip shows for an SDI signal of this format.
struct SdiSignal {
  bool locked = false;
  uint8_t std = 0;
  bool interlaced = false;
  bool rate_1001 = false;
};

// The world's SDI input as the chip shows it.
SdiSignal signal_of(const EmuWorld& w) {
  SdiSignal s;
  if (!w.input_present || w.input_type != "sdi") return s;
  const bool interlaced = w.input_scan != 0;
  // The world names the 1000/1001 rates by their integer part (59, 29, 23).
  bool rate_1001 = w.input_fps == 59 || w.input_fps == 29 || w.input_fps == 23;
  const int rate = rate_1001 ? w.input_fps + 1 : w.input_fps;
  if (w.input_height == 480) rate_1001 = true;
  for (const SdiStandard& st : kStandards) {
    if (st.width != w.input_width || st.active_lines != w.input_height || st.interlaced != interlaced ||
        st.rate != rate || st.rate_1001 != rate_1001)
      continue;
    s.locked = true;
    s.std = st.code;
    s.interlaced = interlaced;
    s.rate_1001 = rate_1001;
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
      write_reg(static_cast<uint16_t>(*word >> 16), static_cast<uint16_t>(*word & 0xFFFF));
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

  void write_reg(uint16_t reg, uint16_t value) {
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
