// ADTS frames as an AAC encoder writes them, for the tests of the audio side of the
// streaming transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An ADTS frame of `len` bytes, its length field included (a `len` below the 7-byte header
// gives the body bytes only). AAC LC (ADTS profile 1), 48 kHz (index 3), stereo unless told
// otherwise; a CRC after the header when `crc`; `blocks` + 1 raw data blocks. Body byte i is
// i + 3.
inline std::vector<uint8_t> adts_frame(size_t len, bool crc = false, int blocks = 0, int sf_index = 3,
                                       int channels = 2, int profile = 1) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i + 3);
  if (len < 7) return f;
  f[0] = 0xFF;
  f[1] = crc ? 0xF0 : 0xF1;  // MPEG-4, layer 0, protection absent unless a CRC follows
  f[2] = static_cast<uint8_t>(profile << 6 | sf_index << 2 | channels >> 2);
  f[3] = static_cast<uint8_t>((channels & 3) << 6 | (len >> 11 & 3));
  f[4] = static_cast<uint8_t>(len >> 3 & 0xFF);
  f[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  f[6] = static_cast<uint8_t>(0xFC | blocks);
  return f;
}
