#include "hal/hi3520dv400/gv7601_tccode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "port/port.h"

Gv7601TcState g_gv7601_tc;
uint8_t g_gv7601_tccode_init_state = 1;

namespace {
// An ancillary packet as the chip extracts it, one byte per word: the data flag 00 FF FF,
// DID, SDID, data count, the user data words, the checksum (low byte of the sum of DID,
// SDID, data count and user data words).
constexpr size_t kHeader = 6;
constexpr uint32_t kAuxRepeatEvery[2] = {20, 40};  // an unchanged packet is still shown this often
constexpr unsigned kSetupPauseUs = 100 * 1000;

bool data_flag_at(const uint8_t* p) { return p[0] == 0x00 && p[1] == 0xFF && p[2] == 0xFF; }

// The length of a whole, correct packet at pos, or 0.
size_t packet_at(const uint8_t* buf, size_t len, size_t pos) {
  if (pos + kHeader > len || !data_flag_at(buf + pos)) return 0;
  size_t dc = buf[pos + 5];
  size_t size = kHeader + dc + 1;
  if (size > len - pos) return 0;
  uint8_t sum = 0;
  for (size_t i = 3; i < kHeader + dc; ++i) sum = static_cast<uint8_t>(sum + buf[pos + i]);
  return sum == buf[pos + kHeader + dc] ? size : 0;
}

uint8_t nibble(const uint8_t* udw, size_t i) { return static_cast<uint8_t>(udw[i] >> 4); }

void log_packet(int which, const uint8_t* p, size_t size) {
  std::string text = which == 0 ? "TcBuff[0] : " : "TcBuff[1] : ";
  char hex[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%x ", p[i]);
    text += hex;
  }
  LOG_INFO("%s\n", text.c_str());
}

// Whether an unchanged DID 0x52/SDID 0x4D packet is passed over this time; a changed one
// becomes the one kept.
bool skip_aux(int which, const uint8_t* p, size_t size) {
  Gv7601TcState& s = g_gv7601_tc;
  if (s.aux_len[which] == size && std::memcmp(s.aux_last[which], p, size) == 0) {
    ++s.aux_repeats[which];
    return s.aux_repeats[which] % kAuxRepeatEvery[which] != 0;
  }
  std::memcpy(s.aux_last[which], p, size);
  s.aux_len[which] = size;
  s.aux_repeats[which] = 0;
  return false;
}

// Scans one buffer; the number of time codes decoded.
int scan_buffer(int which) {
  const uint8_t* buf = g_gv7601_tc.buf[which];
  const size_t len = sizeof g_gv7601_tc.buf[which];
  int found = 0;
  size_t pos = 0;
  while (pos < GV7601_TC_SCAN_POSITIONS) {
    size_t size = packet_at(buf, len, pos);
    if (size == 0) {
      ++pos;
      continue;
    }
    const uint8_t* p = buf + pos;
    pos += size;
    uint8_t did = p[3], sdid = p[4], dc = p[5];
    if (sdid == GV7601_TC_AUX_SDID && skip_aux(which, p, size)) continue;
    if (did == GV7601_TC_DID) {
      Gv7601TimeCode tc;
      if (gv7601_tccode_parse(p + kHeader, dc, &tc) == 0) ++found;
    }
    log_packet(which, p, size);
  }
  return found;
}
}  // namespace

void gv7601_tccode_reset() {
  g_gv7601_tc = Gv7601TcState{};
  g_gv7601_tccode_init_state = 1;
}

void gv7601_tccode_anc_init() {
  switch (g_gv7601_tccode_init_state) {
    case 1:
      LOG_NOTICE("====set anc init ....\n");
      gv7601_anc_set_filter(0, 0, 0);
      gv7601_anc_set_filter(1, 0, 0);
      g_gv7601_tccode_init_state = 2;
      port_usleep(kSetupPauseUs);
      break;
    case 2:
      LOG_NOTICE("set anc init ....\n");
      gv7601_anc_set_filter(0, GV7601_TC_DID, GV7601_TC_SDID);
      gv7601_anc_set_filter(1, GV7601_TC_AUX_DID, GV7601_TC_AUX_SDID);
      g_gv7601_tccode_init_state = 0;
      break;
    default:
      break;
  }
}

int gv7601_tccode_read_anc() {
  Gv7601TcState& s = g_gv7601_tc;
  gv7601_anc_extract_enable(false);
  static_assert(GV7601_TC_ANC_WORDS <= GV7601_TC_BUF_SIZE);
  int ret = gv7601_read_regs(GV7601_REG_ANC_DATA, s.buf[s.next_buf], GV7601_TC_ANC_WORDS);
  if (ret == 0) {
    s.next_buf ^= 1;
    s.new_data = true;
  }
  gv7601_anc_extract_enable(true);
  return ret;
}

int gv7601_tccode_parse(const uint8_t* udw, size_t len, Gv7601TimeCode* out) {
  if (!udw || len < GV7601_TC_UDW) return -1;
  // Words 0, 2, ... 14 carry the time digits and flags, words 1, 3, ... 15 the user groups.
  Gv7601TimeCode tc;
  uint8_t ft = nibble(udw, 2), st = nibble(udw, 6), mt = nibble(udw, 10), ht = nibble(udw, 14);
  tc.frames = static_cast<uint8_t>(nibble(udw, 0) + (ft & 0x3) * 10);
  tc.seconds = static_cast<uint8_t>(nibble(udw, 4) + (st & 0x7) * 10);
  tc.minutes = static_cast<uint8_t>(nibble(udw, 8) + (mt & 0x7) * 10);
  tc.hours = static_cast<uint8_t>(nibble(udw, 12) + (ht & 0x3) * 10);
  tc.flags = static_cast<uint8_t>(((ft >> 2) & 0x3) | ((st >> 3) << 2) | ((mt >> 3) << 3) | (((ht >> 2) & 0x3) << 4));
  for (size_t g = 0; g < 8; ++g) tc.user[g] = nibble(udw, 2 * g + 1);

  Gv7601TcState& s = g_gv7601_tc;
  if (s.decoded > 0) {
    uint8_t prev = s.ring[(s.ring_at + GV7601_TC_RING - 1) % GV7601_TC_RING];
    if (tc.frames != (prev + 1) % 24) ++s.skipped_frames;
  }
  s.ring[s.ring_at] = tc.frames;
  s.ring_at = (s.ring_at + 1) % GV7601_TC_RING;
  ++s.decoded;
  s.last = tc;
  if (out) *out = tc;
  return 0;
}

int gv7601_tccode_scan() {
  Gv7601TcState& s = g_gv7601_tc;
  if (!s.new_data) return 0;
  int found = scan_buffer(0) + scan_buffer(1);
  if (found > 0) {
    s.empty_scans = 0;
  } else if (++s.empty_scans >= GV7601_TC_EMPTY_SCANS) {
    g_gv7601_tccode_init_state = 1;
    s.empty_scans = 0;
    LOG_INFO("set flag = 1 \n");
  }
  std::memset(s.buf, 0, sizeof s.buf);
  s.new_data = false;
  return found;
}
