// Fuzzes what credential pairing reads from a peer: the bytes arrive in pieces (as separate
// reads would bring them) into one connection's reader, which cuts whole frames out of
// them; each frame's text goes through the value extraction and the checks the client makes
// before a file is written. Nothing may read or write outside its buffers, the reader must
// account for every byte, and a frame in its canonical form must encode back to its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/pairing_frame.h"

namespace {

void check_text(const char* text) {
  char value[PAIRING_TEXT_SIZE];
  int n = pairing_text_value(text, value, sizeof value);
  if (n >= static_cast<int>(sizeof value)) abort();
  if (n >= 0) {
    if (std::strlen(value) != static_cast<size_t>(n)) abort();
    // A value that passes a check holds none of what a configuration file cannot take.
    std::string_view v(value, static_cast<size_t>(n));
    if (pairing_ssid_valid(v) || pairing_passphrase_valid(v)) {
      for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') abort();
      }
    }
  }
  char shown[PAIRING_TEXT_SIZE];
  pairing_log_text(text, shown, sizeof shown);
  for (const char* p = shown; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) abort();
  }
}

// Encodes the frame back when its bytes are in the form the encoders write, and compares.
void check_canonical(const PairingFrame& f, const uint8_t* raw, size_t size) {
  PairingTag tag = pairing_frame_tag(f);
  if (tag == PAIRING_TAG_OTHER || !pairing_frame_marked(f) || raw[8] != 0 || raw[10] != 0 || raw[11] != 0) return;
  uint8_t again[PAIRING_REPLY_SIZE];
  size_t n = 0;
  if (size == PAIRING_HEAD_SIZE) {
    n = pairing_encode_request(tag, again);
  } else {
    size_t line = 0;
    while (line < PAIRING_BODY_SIZE && f.body[line] != 0) ++line;
    for (size_t i = line; i < PAIRING_BODY_SIZE; ++i) {
      if (f.body[i] != 0) return;
    }
    if (line > PAIRING_LINE_MAX) return;
    n = pairing_encode_reply(tag, std::string_view(reinterpret_cast<const char*>(f.body.data()), line), again);
  }
  if (n != size || std::memcmp(again, raw, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    log_set_silent(true);
    return true;
  }();
  (void)once;

  PairingReader reader;
  size_t at = 0;
  size_t taken = 0;  // bytes the reader handed out as frames or dropped heads
  // The first byte chooses the size of the pieces.
  size_t piece = size ? 1 + data[0] % 97 : 1;
  while (at < size) {
    std::span<uint8_t> room = reader.room();
    if (room.empty() || room.size() > PAIRING_READ_MAX) abort();
    size_t n = size - at < piece ? size - at : piece;
    if (n > room.size()) n = room.size();
    std::memcpy(room.data(), data + at, n);
    reader.commit(n);
    at += n;
    PairingFrame f;
    int r;
    while ((r = reader.next(&f)) != 0) {
      if (r < 0) {
        taken += PAIRING_HEAD_SIZE;
        continue;
      }
      size_t frame_size = f.length == 0 ? PAIRING_HEAD_SIZE : PAIRING_REPLY_SIZE;
      if (f.length != 0 && f.length != PAIRING_PAYLOAD_SIZE) abort();
      check_canonical(f, data + taken, frame_size);
      taken += frame_size;
      char text[PAIRING_TEXT_SIZE];
      pairing_frame_text(f, text);
      if (std::memchr(text, 0, sizeof text) == nullptr) abort();
      check_text(text);
    }
    if (reader.buffered() >= PAIRING_REPLY_SIZE) abort();  // every whole frame was taken
    piece = piece * 3 % 251 + 1;
  }
  if (taken + reader.buffered() != size) abort();

  // The decoder on its own, over the raw input at every offset of the first bytes.
  for (size_t off = 0; off < size && off < 64; ++off) {
    PairingFrame f;
    ssize_t r = pairing_frame_decode(data + off, size - off, &f);
    if (r > 0 && static_cast<size_t>(r) > size - off) abort();
  }
  return 0;
}
