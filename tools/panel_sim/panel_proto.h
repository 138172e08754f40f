// The front panel's side of the unit's serial protocol, written from the panel's point of
// view and apart from the unit's own code, so that what it reads of the unit is an
// independent check: frames of 0xAA 0xBB, command, length 1..64, data and the XOR of every
// byte before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace panel {

constexpr size_t kMaxData = 64;

struct Frame {
  uint8_t cmd = 0;
  std::vector<uint8_t> data;
  // The first data byte (every status frame carries one); 0 when there is none.
  uint8_t value() const { return data.empty() ? 0 : data[0]; }
};

// The bytes of one frame on the line; empty when the data does not fit a frame.
std::vector<uint8_t> encode(uint8_t cmd, const std::vector<uint8_t>& data);

// Takes the line's bytes as they come (in pieces of any size) and hands out each good frame.
// A byte that starts no good frame is skipped: the decoder looks for the next head after
// the first byte of a frame that turned out bad, so a frame behind a broken one is found.
class Decoder {
 public:
  void feed(const uint8_t* bytes, size_t len, const std::function<void(const Frame&)>& on_frame);
  uint64_t frames() const { return frames_; }
  // Bytes that were part of no good frame.
  uint64_t skipped() const { return skipped_; }
  // Heads whose length byte or checksum was wrong.
  uint64_t bad_frames() const { return bad_; }
  // Bytes held back because the frame they begin is not complete yet.
  size_t pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  uint64_t frames_ = 0;
  uint64_t skipped_ = 0;
  uint64_t bad_ = 0;
};

// The name of a command in either direction ("channel", "signal bars"); "" when unknown.
std::string command_name(uint8_t cmd);
// What a status frame says, in words: "23 channel = 15 (index 10, channel 157)".
std::string describe(const Frame& frame);

// The unit's status as the panel last heard it.
class PanelState {
 public:
  // Takes a status frame; true when its data differs from the last one of its command (or
  // it is the first of its command).
  bool take(const Frame& frame);
  bool has(uint8_t cmd) const { return latest_.count(cmd) != 0; }
  // The latest first data byte of a command; -1 when none came.
  int value(uint8_t cmd) const;
  const std::map<uint8_t, std::vector<uint8_t>>& latest() const { return latest_; }
  // Status cycles start with the frame 48. The last complete cycle's (command, first data
  // byte) pairs in order, and how many complete cycles were seen.
  const std::vector<std::pair<uint8_t, uint8_t>>& last_cycle() const { return last_cycle_; }
  uint64_t cycles() const { return cycles_; }
  // One line: version, device ID, role, link, signal, format, channel, intercom and so on.
  std::string summary() const;

 private:
  std::map<uint8_t, std::vector<uint8_t>> latest_;
  std::vector<std::pair<uint8_t, uint8_t>> cycle_;
  std::vector<std::pair<uint8_t, uint8_t>> last_cycle_;
  bool in_cycle_ = false;
  uint64_t cycles_ = 0;
};

// A command typed for the unit: "fan off", "channel 10", "intercom listen", "role tx",
// "latency", "quality", "usb dhcp", "language english", "input sdi", "wifimode",
// "value5 7" or "send <command> <data byte>..." (decimal or 0x hex). False with a reason
// when the text is no command.
bool parse_command(const std::string& text, Frame* out, std::string* error);
// The commands parse_command knows, one per line.
std::string command_help();

}  // namespace panel
