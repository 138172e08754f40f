/*
 * Turns bytes into base64 text and back, three bytes to four characters at a time. Encoding checks
 * the room once for the whole text, decoding checks it group by group, so a decode that fails late
 * leaves the earlier groups in the buffer.
 */
#include "common/base64.h"

#include <cstring>

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the terminator not
// counted.
size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }
static_assert(kBase64Decode.v['Z'] == 25 && kBase64Decode.v['z'] == 51 && kBase64Decode.v['9'] == 61 &&
              kBase64Decode.v['='] == -1 && kBase64Decode.v[0x80] == -1);
}  // namespace

int base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!in && n) return -1;
  if (base64_length(n) + 1 > out_size) return -1;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  // One byte left: 0x4D becomes "TQ==", with zero bits filling up the second character.
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int base64_decode(const char* text, uint8_t* out, size_t out_size) {
  if (out && out_size > 0) out[0] = 0;
  if (!text || !out) return -1;
  const size_t len = std::strlen(text);
  if (len < 4 || len % 4 != 0) return -1;
  size_t n = 0;
  for (size_t g = 0; g < len; g += 4) {
    const bool last = g + 4 == len;
    const auto* c = reinterpret_cast<const unsigned char*>(text + g);
    const int w = kBase64Decode.v[c[0]], x = kBase64Decode.v[c[1]];
    int y = kBase64Decode.v[c[2]], z = kBase64Decode.v[c[3]];
    if (w < 0 || x < 0) return -1;
    size_t bytes = 3;
    // '=' maps to -1 in the table, so padding gets through only in these two branches, at the end
    // of the last group; anywhere else it is refused.
    if (c[2] == '=' && c[3] == '=' && last) {
      bytes = 1;
      y = z = 0;
    } else if (c[3] == '=' && last && y >= 0) {
      bytes = 2;
      z = 0;
    } else if (y < 0 || z < 0) {
      return -1;
    }
    if (n + bytes > out_size) return -1;
    // "TWE=" gives 19, 22, 4, 0: 19 << 2 | 22 >> 4 is 0x4D, and 22 << 4 | 4 >> 2 cut to eight bits
    // is 0x61.
    const uint8_t b[3] = {static_cast<uint8_t>(w << 2 | x >> 4), static_cast<uint8_t>(x << 4 | y >> 2),
                          static_cast<uint8_t>(y << 6 | z)};
    std::memcpy(out + n, b, bytes);
    n += bytes;
  }
  return static_cast<int>(n);
}
