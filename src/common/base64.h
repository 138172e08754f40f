// Standard base64 (RFC 4648: its alphabet, '=' to fill the last group), the program's one
// codec: the session description's parameter sets are written with it and the client reads
// them back with it.
#pragma once

#include <cstddef>
#include <cstdint>

// The decode table: the alphabet's bytes map to 0..63, every other byte (also '=') to -1.
struct Base64DecodeTable {
  int v[256];
};
constexpr Base64DecodeTable base64_decode_table() {
  Base64DecodeTable t{};
  for (int& x : t.v) x = -1;
  for (int i = 0; i < 26; ++i) {
    t.v['A' + i] = i;
    t.v['a' + i] = 26 + i;
  }
  for (int i = 0; i < 10; ++i) t.v['0' + i] = 52 + i;
  t.v[static_cast<unsigned char>('+')] = 62;
  t.v[static_cast<unsigned char>('/')] = 63;
  return t;
}
inline constexpr Base64DecodeTable kBase64Decode = base64_decode_table();

// The text of n bytes into out, terminated. Gives the text length, or -1 when the text and
// its terminator do not fit out_size (out is then an empty text when it has room).
int base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size);
// Standard base64 into out (at most out_size bytes): the number of bytes, or -1 for a text
// that is empty, not a whole number of groups, holds a byte outside the alphabet, or whose
// bytes do not fit.
int base64_decode(const char* text, uint8_t* out, size_t out_size);
