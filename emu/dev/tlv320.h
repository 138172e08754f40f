// Control side of the emulated TLV320AIC31 audio codec behind /dev/tlv320aic31, for tests.
// Nothing under src/ includes this.
//
// The node takes every ioctl request with the address of the 12-byte control record and
// keeps, in order, the request number and the record's bytes as they were at the call. A
// chosen request can be refused (the ioctl fails with EIO, the refusal is kept in the log
// too). The codec itself holds no state a test needs: what it would do is in the log.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct EmuTlv320Request {
  unsigned long request;
  std::array<uint8_t, 12> record;  // zeros when the call gave no record
  bool refused;
};

// Every request since the last clear, oldest first (at most 4096 are kept).
std::vector<EmuTlv320Request> emu_tlv320_requests();
void emu_tlv320_clear();
// The next `times` calls of request fail with EIO (times 0 ends a refusal). Cleared by
// emu_tlv320_clear too.
void emu_tlv320_refuse(unsigned long request, int times = 1);
// Opens of the node that are still open.
int emu_tlv320_open_count();
