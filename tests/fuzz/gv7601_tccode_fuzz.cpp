// Fuzzes the scan of the SDI receiver's extracted ancillary data: the input fills the two
// packet buffers (the first 1024 bytes the first, the next 1024 the second) and the scan
// runs over them, keeping its state from input to input as it does from field to field.
// A packet is at least 7 bytes, so a scan decodes at most that many time codes per buffer;
// after a scan both buffers are clear and a second scan finds nothing new.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "hal/hi3520dv400/gv7601_tccode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_silent(true);
  Gv7601TcState& s = g_gv7601_tc;
  size_t first = std::min(size, GV7601_TC_BUF_SIZE);
  size_t second = std::min(size - first, GV7601_TC_BUF_SIZE);
  std::memcpy(s.buf[0], data, first);
  std::memcpy(s.buf[1], data + first, second);
  s.new_data = true;
  uint32_t decoded_before = s.decoded;
  int found = gv7601_tccode_scan();
  if (found < 0 || found > int(2 * (GV7601_TC_SCAN_POSITIONS / 7 + 1))) abort();
  if (s.decoded - decoded_before != uint32_t(found)) abort();
  if (s.ring_at >= GV7601_TC_RING) abort();
  if (s.aux_len[0] > GV7601_TC_BUF_SIZE || s.aux_len[1] > GV7601_TC_BUF_SIZE) abort();
  for (const auto& b : s.buf)
    for (uint8_t v : b)
      if (v != 0) abort();
  if (gv7601_tccode_scan() != 0) abort();
  return 0;
}
