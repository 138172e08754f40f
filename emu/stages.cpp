// Stage stamps of the pictures (see emu/emu.h): one ring file per unit, written with pwrite
// so that a reader in another process sees each record once the count covers it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "emu/emu.h"

namespace {

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct StageRing {
  std::mutex m;
  std::string path;
  int fd = -1;
  uint64_t count = 0;
  void add(uint64_t stage, uint64_t key, uint64_t first_us, uint64_t last_us) {
    std::lock_guard<std::mutex> g(m);
    const std::string want = emu_root() + "/emu/stages.ring";
    if (fd < 0 || want != path) {
      if (fd >= 0) ::close(fd);
      path = want;
      emu_make_parents(path);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      count = 0;
      if (fd < 0) return;
    }
    const uint64_t rec[4] = {stage, key, first_us, last_us};
    const off_t at = static_cast<off_t>(8 + (count % kEmuStageRing) * sizeof rec);
    if (::pwrite(fd, rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) return;
    ++count;
    if (::pwrite(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) return;
  }
};

StageRing& ring() {
  static auto* r = new StageRing;
  return *r;
}

// The access unit whose packets pass now, one each way.
struct Unit {
  std::mutex m;
  bool open = false;
  uint32_t ts = 0;
  uint64_t first_us = 0;
  bool closed = false;  // its marker passed: later copies (a second player) are not stamped
};
Unit& unit(bool sent) {
  static auto* u = new Unit[2];
  return u[sent ? 1 : 0];
}

}  // namespace

void emu_stage_stamp(uint64_t stage, uint64_t key, uint64_t first_us, uint64_t last_us) {
  ring().add(stage, key, first_us, last_us);
}

void emu_stage_rtp(bool sent, const void* buf, size_t len) {
  if (!buf || len < 12) return;
  const auto* p = static_cast<const uint8_t*>(buf);
  if ((p[0] & 0xC0) != 0x80 || (p[1] & 0x7F) != 96) return;
  const bool marker = (p[1] & 0x80) != 0;
  const uint32_t ts = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  const uint64_t now = monotonic_us();
  Unit& u = unit(sent);
  uint64_t first = 0;
  {
    std::lock_guard<std::mutex> g(u.m);
    if (!u.open || u.ts != ts) {
      u.open = true;
      u.ts = ts;
      u.first_us = now;
      u.closed = false;
    }
    if (!marker || u.closed) return;
    u.closed = true;
    first = u.first_us;
  }
  emu_stage_stamp(sent ? EMU_STAGE_SENT : EMU_STAGE_RECEIVED, ts, first, now);
}
