/*
 * Builds and parses the fixed-size frames of credential pairing and checks the texts they carry.
 * Received bytes go through PairingReader: room() gives the space to read into, commit() counts
 * what arrived, and next() is called until it returns 0, with pairing_frame_decode judging the
 * bytes at the front. A reply's body then becomes text, the value after "=" is cut out, and the
 * validity checks are there for that value. The reader holds the only state, two offsets into its
 * buffer with start_ never past have_.
 */
#include "common/pairing_frame.h"

#include <cstring>

#include "common/bytes.h"
#include "port/port.h"

namespace {

constexpr std::string_view kTagSsid = "QXR#SSID";
constexpr std::string_view kTagPass = "QXR#PASS";
constexpr std::string_view kTagOkok = "QXR#OKOK";
// put_head copies exactly this many bytes from a tag, so a shorter one would be read past its end.
static_assert(kTagSsid.size() == PAIRING_TAG_SIZE && kTagPass.size() == PAIRING_TAG_SIZE &&
              kTagOkok.size() == PAIRING_TAG_SIZE);

// The head every frame starts with: tag, a zero, the marker, two zeros, the length.
void put_head(std::string_view tag, uint32_t length, uint8_t* out) {
  std::memset(out, 0, PAIRING_HEAD_SIZE);
  std::memcpy(out, tag.data(), PAIRING_TAG_SIZE);
  out[PAIRING_MARKER_AT] = PAIRING_MARKER;
  put_le32(out + PAIRING_LENGTH_AT, length);
}

}  // namespace

std::string_view pairing_tag_text(PairingTag tag) {
  switch (tag) {
    case PAIRING_TAG_SSID:
      return kTagSsid;
    case PAIRING_TAG_PASS:
      return kTagPass;
    case PAIRING_TAG_OKOK:
      return kTagOkok;
    case PAIRING_TAG_OTHER:
      break;
  }
  // The encoders take this empty view as the sign of a tag they cannot send.
  return {};
}

PairingTag pairing_frame_tag(const PairingFrame& frame) {
  // The tag has no terminating zero, so the view needs its explicit size.
  std::string_view tag(reinterpret_cast<const char*>(frame.tag.data()), frame.tag.size());
  if (tag == kTagSsid) return PAIRING_TAG_SSID;
  if (tag == kTagPass) return PAIRING_TAG_PASS;
  if (tag == kTagOkok) return PAIRING_TAG_OKOK;
  return PAIRING_TAG_OTHER;
}

size_t pairing_encode_request(PairingTag tag, std::span<uint8_t> out) {
  std::string_view text = pairing_tag_text(tag);
  if (text.empty() || out.size() < PAIRING_HEAD_SIZE) return 0;
  put_head(text, 0, out.data());
  return PAIRING_HEAD_SIZE;
}

size_t pairing_encode_reply(PairingTag tag, std::string_view line, std::span<uint8_t> out) {
  std::string_view text = pairing_tag_text(tag);
  if (text.empty() || line.size() > PAIRING_LINE_MAX || out.size() < PAIRING_REPLY_SIZE) return 0;
  std::memset(out.data(), 0, PAIRING_REPLY_SIZE);
  // The length field says 48 although 80 bytes go out: 16 of head, 48 of payload and 16 of zero
  // tail that it does not count.
  put_head(text, PAIRING_PAYLOAD_SIZE, out.data());
  std::memcpy(out.data() + PAIRING_HEAD_SIZE, line.data(), line.size());
  return PAIRING_REPLY_SIZE;
}

ssize_t pairing_frame_decode(const uint8_t* data, size_t len, PairingFrame* frame) {
  if (!data || len < PAIRING_HEAD_SIZE) return PAIRING_DECODE_MORE;
  uint32_t length = get_le32(data + PAIRING_LENGTH_AT);
  // The OK frame is always the head alone; the other tags come as a request (the head
  // alone) or a reply (head and payload).
  bool okok = std::string_view(reinterpret_cast<const char*>(data), PAIRING_TAG_SIZE) == kTagOkok;
  size_t size = 0;
  if (length == 0) {
    size = PAIRING_HEAD_SIZE;
  } else if (length == PAIRING_PAYLOAD_SIZE && !okok) {
    size = PAIRING_REPLY_SIZE;
  } else {
    // Refusal needs only the head, so a wrong length never makes the reader wait for more bytes.
    // Of the frame only the length is set, which next() reports.
    if (frame) frame->length = length;
    return PAIRING_DECODE_REFUSED;
  }
  if (len < size) return PAIRING_DECODE_MORE;
  if (frame) {
    std::memcpy(frame->tag.data(), data, PAIRING_TAG_SIZE);
    frame->marker = data[PAIRING_MARKER_AT];
    frame->length = length;
    frame->body.fill(0);
    if (size == PAIRING_REPLY_SIZE) std::memcpy(frame->body.data(), data + PAIRING_HEAD_SIZE, PAIRING_BODY_SIZE);
  }
  return static_cast<ssize_t>(size);
}

void pairing_frame_text(const PairingFrame& frame, std::span<char, PAIRING_TEXT_SIZE> text) {
  size_t n = 0;
  while (n < text.size() - 1 && n < frame.body.size() && frame.body[n] != 0) {
    text[n] = static_cast<char>(frame.body[n]);
    ++n;
  }
  // Fills the rest with zeros, including the terminator: the loop stops at 63 characters at the
  // latest, so at least one byte is left.
  std::memset(text.data() + n, 0, text.size() - n);
}

std::span<uint8_t> PairingReader::room() {
  // Moves the unread bytes to the front, which makes spans from an earlier room() stale.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, have_ - start_);
    have_ -= start_;
    start_ = 0;
  }
  size_t free = buf_.size() - have_;
  // Once next() has returned 0, at most 79 bytes are left of the 592, so 513 are free and a full
  // read of 512 fits.
  return {buf_.data() + have_, free < PAIRING_READ_MAX ? free : PAIRING_READ_MAX};
}

void PairingReader::commit(size_t n) {
  size_t free = buf_.size() - have_;
  have_ += n < free ? n : free;
}

int PairingReader::next(PairingFrame* frame, uint32_t* refused_length) {
  PairingFrame local;
  // Decoding needs a frame even when the caller passes none, because the refused length is read
  // back from it.
  PairingFrame* f = frame ? frame : &local;
  ssize_t r = pairing_frame_decode(buf_.data() + start_, have_ - start_, f);
  if (r == PAIRING_DECODE_MORE) return 0;
  if (r == PAIRING_DECODE_REFUSED) {
    if (refused_length) *refused_length = f->length;
    // Only the head is skipped; the following bytes are tried as a new head on the next call.
    start_ += PAIRING_HEAD_SIZE;
    return -1;
  }
  start_ += static_cast<size_t>(r);
  return 1;
}

int pairing_text_value(const char* text, char* value, size_t cap) {
  if (!text || !value || cap == 0) return -1;
  // The first "=" splits the text, so a value may hold more of them: "key=a=b\n" gives "a=b" and
  // returns 3.
  const char* eq = std::strchr(text, '=');
  if (!eq) return -1;
  std::string_view v(eq + 1);
  size_t nl = v.rfind('\n');
  if (nl != std::string_view::npos) v = v.substr(0, nl);
  // Equality is refused too, as the terminating zero needs a byte: a cap of 64 takes 63
  // characters.
  if (v.size() >= cap) return -1;
  std::memcpy(value, v.data(), v.size());
  value[v.size()] = '\0';
  return static_cast<int>(v.size());
}

namespace {
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool is_refused_char(unsigned char c) { return is_control(c) || c == '"' || c == '\\'; }
}  // namespace

bool pairing_ssid_valid(std::string_view ssid) {
  // The limit counts bytes, not characters; bytes from 0x80 up pass, so a UTF-8 name can be valid
  // but reaches 32 sooner.
  if (ssid.empty() || ssid.size() > 32) return false;
  for (char c : ssid) {
    if (is_refused_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool pairing_passphrase_valid(std::string_view pass) {
  if (pass.size() < 8 || pass.size() > 63) return false;
  for (char c : pass) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x7E || is_refused_char(u)) return false;
  }
  return true;
}

void pairing_log_text(const char* text, char* out, size_t cap) {
  if (!out || cap == 0) return;
  size_t n = 0;
  if (text) {
    size_t len = std::strlen(text);
    // Drops one newline only; an earlier one is a control character and becomes '?'.
    if (len > 0 && text[len - 1] == '\n') --len;
    for (; n < len && n < cap - 1; ++n) {
      auto c = static_cast<unsigned char>(text[n]);
      out[n] = is_control(c) ? '?' : static_cast<char>(c);
    }
  }
  out[n] = '\0';
}

