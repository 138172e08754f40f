/*
 * Turns typed commands into frames, cuts a byte stream back into frames and puts received frames
 * into words. On the way out, parse_command fills a Frame whose cmd and data can go to encode. On
 * the way in, Decoder::feed passes each frame to a callback, which can give it to describe or to
 * PanelState::take. describe and PanelState::summary share the wording in meaning, so a change
 * there shows in both. Decoder and PanelState carry state from call to call, so bytes and frames
 * must reach them in line order.
 */
#include "tools/panel_sim/panel_proto.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace panel {

namespace {

constexpr uint8_t kHead1 = 0xAA;
constexpr uint8_t kHead2 = 0xBB;
constexpr size_t kHeadSize = 4;  // 0xAA 0xBB command length

// XOR of the bytes, 0 for none. The two head bytes count too: for AA BB 19 01 01 (fan on) it runs
// AA^BB = 11, ^19 = 08, ^01 = 09, ^01 = 08, so the frame ends in 08.
uint8_t checksum(const uint8_t* bytes, size_t len) {
  uint8_t sum = 0;
  for (size_t i = 0; i < len; ++i) sum ^= bytes[i];
  return sum;
}

// Serves commands 16 and 37. There is no entry for 8, and the -1 that stands for a missing value
// also ends up as "unknown".
std::string format_text(int code) {
  switch (code) {
    case 0: return "none";
    case 1: return "1080i";
    case 2: return "720p";
    case 3: return "480i";
    case 4: return "480p";
    case 5: return "576i";
    case 6: return "576p";
    case 7: return "720i";
    case 9: return "1080p";
    default: return "unknown";
  }
}

std::string mode_text(int code) {
  switch (code) {
    case 0: return "kv210_tx: transmitter, access point";
    case 1: return "kv210_rx: receiver, station";
    case 2: return "pairing";
    case 3: return "kv210_txnet: transmitter, station";
    case 4: return "kv210_rxnet: receiver, access point";
    default: return "unknown";
  }
}

// Undoes the mapping parse_command applies to "channel": 15 is index 10 and 23 is index 13. Other
// values pass unchanged, so the two places must change together.
int index_from_wire(int wire) {
  if (wire == 15) return 10;
  if (wire == 23) return 13;
  return wire;
}

// -1 outside 0..13. Several indexes share a channel (1 and 2 both give 36), so an index can't be
// recovered from its channel.
int channel_of_index(int index) {
  static const int kChannels[] = {0, 36, 36, 149, 44, 44, 48, 149, 153, 153, 157, 161, 161, 165};
  return index >= 0 && index < 14 ? kChannels[index] : -1;
}

std::string channel_text(int wire) {
  const int index = index_from_wire(wire);
  // Index 0 has to be caught before the lookup, since its table entry is 0 and would print as
  // "channel 0".
  if (index == 0) return "index 0, automatic";
  const int ch = channel_of_index(index);
  if (ch < 0) return "index " + std::to_string(index) + ", no channel";
  return "index " + std::to_string(index) + ", channel " + std::to_string(ch);
}

// Judges a frame by its first data byte, except command 40, which reports the data's length. Empty
// data becomes -1, which no real byte can equal. A command without an entry gives "", and describe
// then leaves the brackets out.
std::string meaning(uint8_t cmd, const std::vector<uint8_t>& data) {
  const int v = data.empty() ? -1 : data[0];
  switch (cmd) {
    case 1:
      switch (v) {
        case 0: return "no signal";
        case 1: return "receiver: video flows; transmitter: a client, no video yet";
        case 2: return "HDMI video to a client";
        case 3: return "SDI video to a client";
        default: return "unknown";
      }
    case 2: return v == 1 ? "link up" : v == 0 ? "link down" : "unknown";
    case 4: return std::to_string(v) + " of 5 bars";
    case 5: return "value " + std::to_string(v);
    case 15: return v == 23 ? "channel command taken" : "unknown";
    case 16:
    case 37: return format_text(v);
    case 17: return std::to_string(v) + " frames a second";
    case 20:
      switch (v) {
        case 0: return "speak and listen";
        case 1: return "listen only";
        case 2: return "off";
        default: return "unknown";
      }
    case 21: return mode_text(v);
    case 23: return channel_text(v);
    case 25: return v == 0 ? "fan off" : "fan on";
    case 33:
    case 38: return v == 2 ? "HDMI" : v == 3 ? "SDI" : "unknown";
    case 36: return v == 1 ? "kv210_tx" : v == 0 ? "kv210_rx" : "role " + std::to_string(v);
    case 39: return v == 4 ? "latency mode" : v == 8 ? "quality mode" : "unknown";
    case 40: return std::to_string(data.size()) + " bytes";
    case 41: return v == 1 ? "USB static address" : v == 0 ? "USB address by DHCP" : "unknown";
    case 48:
    case 49:
    case 50: return std::to_string(v);
    case 64:
    case 65:
    case 66: {
      char hex[8];
      // The mask keeps the text to two digits even for -1, which would otherwise print as
      // ffffffff.
      std::snprintf(hex, sizeof hex, "%02x", v & 0xFF);
      return hex;
    }
    case 88: return v == 0 ? "chinese" : v == 1 ? "english" : "unknown";
    case 240: return v == 1 ? "update done" : "unknown";
    case 241: return "customer " + std::to_string(v);
    default: return "";
  }
}

bool parse_byte(const std::string& word, uint8_t* out) {
  // strtol stops at once on an empty word with end at the terminator, so without this test ""
  // would pass as 0.
  if (word.empty()) return false;
  char* end = nullptr;
  // Base 0 takes decimal, 0x hex and also octal after a leading 0, so "010" is 8. Numbers too big
  // for a long are clamped by strtol and then fail the range test.
  long v = std::strtol(word.c_str(), &end, 0);
  if (*end != '\0' || v < 0 || v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

std::vector<uint8_t> encode(uint8_t cmd, const std::vector<uint8_t>& data) {
  // Length 0 and lengths above kMaxData are the ones Decoder::feed rejects, so neither is ever
  // built.
  if (data.empty() || data.size() > kMaxData) return {};
  std::vector<uint8_t> out = {kHead1, kHead2, cmd, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(checksum(out.data(), out.size()));
  return out;
}

// Appends to what the last call left over, then walks the buffer with `at` and drops the consumed
// bytes once at the end. on_frame runs while those bytes are still in buf_, so it must not call
// feed on the same decoder: the inner call would start again from the front.
void Decoder::feed(const uint8_t* bytes, size_t len, const std::function<void(const Frame&)>& on_frame) {
  buf_.insert(buf_.end(), bytes, bytes + len);
  size_t at = 0;
  // Moves on by a single byte, so a head inside a rejected stretch is still found: in AA AA BB the
  // first AA is skipped and the second begins the frame.
  auto skip = [&] {
    ++at;
    ++skipped_;
  };
  while (at < buf_.size()) {
    const size_t left = buf_.size() - at;
    const uint8_t* p = buf_.data() + at;
    if (p[0] != kHead1) {
      skip();
      continue;
    }
    // A lone 0xAA at the end may be half a head, so it waits for the next call instead of being
    // skipped.
    if (left < 2) break;
    if (p[1] != kHead2) {
      skip();
      continue;
    }
    if (left < kHeadSize) break;
    const size_t n = p[3];
    // Checked before waiting for the data, so a corrupt length such as 200 is rejected at once and
    // doesn't hold the stream up until 200 bytes arrive.
    if (n == 0 || n > kMaxData) {
      ++bad_;
      skip();
      continue;
    }
    // The extra 1 is the checksum: with one data byte a frame needs 4 + 1 + 1 = 6 bytes.
    if (left < kHeadSize + n + 1) break;
    if (checksum(p, kHeadSize + n) != p[kHeadSize + n]) {
      ++bad_;
      skip();
      continue;
    }
    Frame f;
    f.cmd = p[2];
    f.data.assign(p + kHeadSize, p + kHeadSize + n);
    // Position and count move on before the callback, so frames() already includes the frame being
    // handed out.
    at += kHeadSize + n + 1;
    ++frames_;
    on_frame(f);
  }
  // What stays is at most one unfinished frame, no more than 68 bytes, and pending() reports it.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
}

std::string command_name(uint8_t cmd) {
  switch (cmd) {
    case 1: return "signal";
    case 2: return "link";
    case 4: return "signal bars";
    case 5: return "value5";
    case 15: return "channel ack";
    case 16: return "format";
    case 17: return "fps";
    case 20: return "intercom";
    case 21: return "wifi mode";
    case 23: return "channel";
    case 25: return "fan";
    case 33: return "input";
    case 36: return "role";
    case 37: return "rx format";
    case 38: return "video source";
    case 39: return "code rate";
    case 40: return "init table";
    case 41: return "usb ip";
    case 48: return "version major";
    case 49: return "version minor";
    case 50: return "version patch";
    case 64: return "device id 1";
    case 65: return "device id 2";
    case 66: return "device id 3";
    case 88: return "language";
    case 240: return "update";
    case 241: return "oem code";
    default: return "";
  }
}

std::string describe(const Frame& frame) {
  std::ostringstream out;
  std::string name = command_name(frame.cmd);
  // The casts to int matter: a uint8_t would be streamed as a character, not a number.
  out << static_cast<int>(frame.cmd) << ' ' << (name.empty() ? "unknown command" : name) << " =";
  for (uint8_t b : frame.data) out << ' ' << static_cast<int>(b);
  std::string m = meaning(frame.cmd, frame.data);
  if (!m.empty()) out << " (" << m << ')';
  return out.str();
}

bool PanelState::take(const Frame& frame) {
  // A cycle is known to be complete only when the next 48 arrives. For 48, 49, 50, 48 the last
  // frame files the first three as last_cycle_ and opens a new cycle; the very first 48 only opens
  // one.
  if (frame.cmd == 48) {
    if (in_cycle_) {
      last_cycle_ = cycle_;
      ++cycles_;
    }
    cycle_.clear();
    in_cycle_ = true;
  }
  // Stands before the early return below, so a repeated value still appears in its cycle. Frames
  // ahead of the first 48 are left out.
  if (in_cycle_) cycle_.emplace_back(frame.cmd, frame.value());
  auto it = latest_.find(frame.cmd);
  if (it != latest_.end() && it->second == frame.data) return false;
  latest_[frame.cmd] = frame.data;
  return true;
}

// Gives -1 where Frame::value gives 0, so a command never heard can be told from one whose byte is
// 0.
int PanelState::value(uint8_t cmd) const {
  auto it = latest_.find(cmd);
  return it == latest_.end() || it->second.empty() ? -1 : it->second[0];
}

std::string PanelState::summary() const {
  std::ostringstream out;
  auto known = [this](uint8_t cmd) { return has(cmd); };
  auto part = [&out](const std::string& text) {
    if (out.tellp() > 0) out << ", ";
    out << text;
  };
  // The version needs all three parts, since a missing one would print as -1.
  if (known(48) && known(49) && known(50))
    part("version " + std::to_string(value(48)) + "." + std::to_string(value(49)) + "." + std::to_string(value(50)));
  if (known(64) && known(65) && known(66)) {
    char id[16];
    std::snprintf(id, sizeof id, "%02x:%02x:%02x", value(64), value(65), value(66));
    part(std::string("device id ") + id);
  }
  auto word = [&](uint8_t cmd, const std::string& label) {
    // The known test guards latest_.at, which throws for a command not heard yet.
    if (known(cmd)) part((label.empty() ? "" : label + " ") + meaning(cmd, latest_.at(cmd)));
  };
  word(21, "role");
  word(2, "");
  word(1, "signal:");
  word(4, "");
  // The frame rate is shown only behind a format, never alone.
  if (known(16)) part("format " + format_text(value(16)) + (known(17) ? " " + std::to_string(value(17)) + " fps" : ""));
  word(37, "received format");
  word(38, "input");
  word(23, "channel");
  word(20, "intercom");
  word(25, "");
  word(88, "language");
  // Needs no known test, because a missing command reads as -1.
  if (value(240) == 1) part("update done");
  if (known(241)) part("customer " + std::to_string(value(241)));
  return out.str();
}

// Splits the text at white space and matches words exactly, case included. `out` is written only
// on success, so a failed parse leaves the caller's frame as it was; `error` may be null.
bool parse_command(const std::string& text, Frame* out, std::string* error) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (w.empty()) return fail("no command");
  auto one = [out](uint8_t cmd, uint8_t value) {
    out->cmd = cmd;
    out->data = {value};
    return true;
  };
  // A word from a small table of names, or a byte given as a number.
  auto choice = [&](uint8_t cmd, std::initializer_list<std::pair<const char*, uint8_t>> names) {
    if (w.size() != 2) return fail(w[0] + " takes one value");
    for (const auto& [name, value] : names) {
      if (w[1] == name) return one(cmd, value);
    }
    uint8_t v;
    // Reached when no name matched, so "fan 1" equals "fan on", and an empty table, as for "rate",
    // takes numbers only. Any byte 0..255 passes here, named or not.
    if (!parse_byte(w[1], &v)) return fail("unknown value " + w[1] + " for " + w[0]);
    return one(cmd, v);
  };
  const std::string& c = w[0];
  if (c == "intercom") return choice(20, {{"both", 0}, {"listen", 1}, {"off", 2}});
  if (c == "fan") return choice(25, {{"on", 1}, {"off", 0}});
  if (c == "input") return choice(33, {{"hdmi", 2}, {"sdi", 3}});
  if (c == "role") return choice(36, {{"tx", 1}, {"rx", 0}});
  if (c == "usb") return choice(41, {{"static", 1}, {"dhcp", 0}});
  if (c == "language") return choice(88, {{"chinese", 0}, {"english", 1}});
  if (c == "value5") return choice(5, {});
  if (c == "rate") return choice(39, {});
  // With an extra word this doesn't match, and the text ends as an unknown command.
  if (c == "latency" && w.size() == 1) return one(39, 4);
  if (c == "quality" && w.size() == 1) return one(39, 8);
  if (c == "wifimode" && w.size() == 1) return one(21, 0);
  if (c == "channel") {
    uint8_t index;
    // The order matters: index is set only once parse_byte has succeeded.
    if (w.size() != 2 || !parse_byte(w[1], &index) || index > 13) return fail("channel takes an index 0..13");
    // The panel sends 10 as 15 and 13 as 23.
    return one(23, index == 10 ? 15 : index == 13 ? 23 : index);
  }
  if (c == "send") {
    // A frame can't be empty, so at least one data byte is required.
    if (w.size() < 3) return fail("send takes a command and at least one data byte");
    uint8_t cmd;
    if (!parse_byte(w[1], &cmd)) return fail("bad command " + w[1]);
    std::vector<uint8_t> data;
    for (size_t i = 2; i < w.size(); ++i) {
      uint8_t b;
      if (!parse_byte(w[i], &b)) return fail("bad data byte " + w[i]);
      data.push_back(b);
    }
    if (data.size() > kMaxData) return fail("at most 64 data bytes");
    out->cmd = cmd;
    out->data = std::move(data);
    return true;
  }
  return fail("unknown command " + c);
}

std::string command_help() {
  return "intercom both|listen|off   (20)\n"
         "channel <index 0..13>      (23; 0 automatic)\n"
         "fan on|off                 (25)\n"
         "input hdmi|sdi             (33)\n"
         "role tx|rx                 (36; the unit renames itself and reboots)\n"
         "latency | quality          (39)\n"
         "usb static|dhcp            (41)\n"
         "language english|chinese   (88)\n"
         "wifimode                   (21; pairing mode on or off)\n"
         "value5 <n>                 (5)\n"
         "send <cmd> <byte>...       (any frame)\n";
}

}  // namespace panel
