// What both sides of credential pairing share: the pairing frame written and read byte by
// byte, the reader that cuts whole frames out of a TCP stream however it is split or merged,
// and the checks a received SSID and passphrase must pass before they reach a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

constexpr uint16_t PAIRING_PORT = 10926;
constexpr uint8_t PAIRING_MARKER = 0x15;

constexpr size_t PAIRING_TAG_SIZE = 8;
constexpr size_t PAIRING_MARKER_AT = 9;
constexpr size_t PAIRING_LENGTH_AT = 12;
// A request or OK frame is the head alone; a reply is the head, the payload and a zero tail.
constexpr size_t PAIRING_HEAD_SIZE = 16;
constexpr size_t PAIRING_PAYLOAD_SIZE = 48;
constexpr size_t PAIRING_REPLY_SIZE = 80;
constexpr size_t PAIRING_BODY_SIZE = PAIRING_REPLY_SIZE - PAIRING_HEAD_SIZE;
// A line of /plor/hostapd.conf with its newline; the payload keeps at least one zero after it.
constexpr size_t PAIRING_LINE_MAX = PAIRING_PAYLOAD_SIZE - 1;
// One read from a pairing socket takes at most this much.
constexpr size_t PAIRING_READ_MAX = 512;
// The client's texts: bytes 16..79 of a reply, at most 63 characters and a terminating zero.
constexpr size_t PAIRING_TEXT_SIZE = 64;

static_assert(PAIRING_HEAD_SIZE == PAIRING_TAG_SIZE + 1 + 1 + 2 + 4, "head: tag, zero, marker, two zeros, length");
static_assert(PAIRING_REPLY_SIZE == PAIRING_HEAD_SIZE + PAIRING_PAYLOAD_SIZE + 16, "reply: head, payload, zero tail");
static_assert(PAIRING_TEXT_SIZE == PAIRING_BODY_SIZE, "a client text holds the whole body of a reply");

enum PairingTag : int {
  PAIRING_TAG_OTHER = 0,  // eight bytes that name no pairing request
  PAIRING_TAG_SSID,       // "QXR#SSID"
  PAIRING_TAG_PASS,       // "QXR#PASS"
  PAIRING_TAG_OKOK,       // "QXR#OKOK"
};

// One frame as read from the stream.
struct PairingFrame {
  std::array<uint8_t, PAIRING_TAG_SIZE> tag{};
  uint8_t marker = 0;   // byte 9
  uint32_t length = 0;  // bytes 12..15: 0 for a request or OK frame, 48 for a reply
  // A reply's bytes 16..79 (the payload and its tail); all zero for a request.
  std::array<uint8_t, PAIRING_BODY_SIZE> body{};
};

// The eight tag bytes of a pairing tag (PAIRING_TAG_OTHER has none: empty).
std::string_view pairing_tag_text(PairingTag tag);
PairingTag pairing_frame_tag(const PairingFrame& frame);
// A frame a pairing peer sent: byte 9 holds the marker.
inline bool pairing_frame_marked(const PairingFrame& frame) { return frame.marker == PAIRING_MARKER; }

// The 16-byte request or OK frame of a tag. Returns 16, or 0 when the tag is
// PAIRING_TAG_OTHER or the room is too small.
size_t pairing_encode_request(PairingTag tag, std::span<uint8_t> out);
// The 80-byte reply to a request: the line (at most 47 bytes) in the payload. Returns 80, or
// 0 when the line does not fit, the tag is PAIRING_TAG_OTHER or the room is too small.
size_t pairing_encode_reply(PairingTag tag, std::string_view line, std::span<uint8_t> out);

// Results of pairing_frame_decode besides the size of a whole frame.
constexpr ssize_t PAIRING_DECODE_MORE = 0;     // the frame is not whole yet
constexpr ssize_t PAIRING_DECODE_REFUSED = -1; // the head's length fits no frame of its tag: drop its 16 bytes
// Reads the frame at the start of the bytes: its size (16 or 80) when it is whole, else
// PAIRING_DECODE_MORE or PAIRING_DECODE_REFUSED. Reads nothing past len.
ssize_t pairing_frame_decode(const uint8_t* data, size_t len, PairingFrame* frame);

// A client's text from a reply: the body up to its first zero, at most 63 characters, with
// a terminating zero.
void pairing_frame_text(const PairingFrame& frame, std::span<char, PAIRING_TEXT_SIZE> text);

// Whole frames out of one connection's byte stream. The buffer holds one read and what is
// left of a frame before it, so it never grows past its fixed size.
class PairingReader {
 public:
  // Where the next read goes: at most PAIRING_READ_MAX bytes, never empty while the
  // frames read so far are taken with next().
  std::span<uint8_t> room();
  // n bytes were read into room().
  void commit(size_t n);
  // 1: a whole frame is in *frame; 0: no whole frame is buffered; -1: a head whose length
  // fits no frame was dropped (its 16 bytes), *refused_length says what it claimed.
  int next(PairingFrame* frame, uint32_t* refused_length = nullptr);
  size_t buffered() const { return have_ - start_; }

 private:
  std::array<uint8_t, PAIRING_READ_MAX + PAIRING_REPLY_SIZE> buf_{};
  size_t start_ = 0;
  size_t have_ = 0;
};

// The value of a "key=value" text: what follows the first "=", cut at the last newline.
// Returns the value's length, or -1 when the text has no "=" or the value does not fit
// (cap counts the terminating zero).
int pairing_text_value(const char* text, char* value, size_t cap);

// An SSID that may go into a configuration file: 1 to 32 bytes, none of them a control
// character, a double quote or a backslash.
bool pairing_ssid_valid(std::string_view ssid);
// A WPA passphrase that may go into a configuration file: 8 to 63 printable ASCII
// characters, none of them a double quote or a backslash.
bool pairing_passphrase_valid(std::string_view pass);

// A copy of a text from a peer fit for a log line: a final newline dropped, any other control
// character shown as '?'; cut to the room (cap counts the terminating zero).
void pairing_log_text(const char* text, char* out, size_t cap);

