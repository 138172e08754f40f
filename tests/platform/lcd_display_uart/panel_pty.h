// The front panel's end of the line for tests: a pseudo-terminal that the test holds, whose
// terminal end the world names as the panel's, so the unit's /dev/ttyAMA2 opens it. The
// test reads the unit's frames from the other end with the panel simulator's decoder and
// writes the panel's bytes there.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "emu/world/world.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "tests/support/test_support.h"
#include "tools/panel_sim/panel_proto.h"

// A command the unit never sends: a test puts it behind what it sends, and everything
// before it has arrived once it has.
constexpr uint8_t kSentinelCmd = 0xFE;

class PanelPty {
 public:
  explicit PanelPty(const TempRoot& root) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    name_ = name;
    // The world file as the board lays it, with this terminal as the panel's.
    std::string text = emu_world_default_text(root.path());
    const std::string key = "pty =";
    size_t at = text.rfind(key);
    if (at == std::string::npos) return;
    text.insert(at + key.size(), " " + name_);
    write_file(emu_world_file(), text);
    emu_world_sync();
  }
  ~PanelPty() {
    if (master_ >= 0) ::close(master_);
  }
  PanelPty(const PanelPty&) = delete;
  PanelPty& operator=(const PanelPty&) = delete;

  bool ok() const { return master_ >= 0 && emu_world().panel_pty == name_; }
  int master() const { return master_; }
  const std::string& name() const { return name_; }

  // The port as the unit opens and configures it.
  int open_port() {
    int fd = lcd_uart_open(LCD_UART_PATH);
    if (fd >= 0 && lcd_uart_config(fd, 115200, 0, 8, 1, 'N') != 0) {
      lcd_uart_close(fd);
      return -1;
    }
    return fd;
  }

  void send(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void send_frame(uint8_t cmd, const std::vector<uint8_t>& data) { send(panel::encode(cmd, data)); }

  // Reads until pred(frames so far) holds or the timeout passes; the frames read.
  template <class Pred>
  std::vector<panel::Frame> read_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<panel::Frame> frames;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(frames)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      raw_.insert(raw_.end(), buf, buf + n);
      decoder_.feed(buf, static_cast<size_t>(n), [&frames](const panel::Frame& f) { frames.push_back(f); });
    }
    return frames;
  }

  // Everything the unit sent up to now: sends the sentinel on fd and reads up to it (the
  // sentinel itself is left out).
  std::vector<panel::Frame> drain(int fd) {
    lcd_send_cmd(fd, kSentinelCmd, &kSentinelData, 1);
    auto frames = read_until([](const std::vector<panel::Frame>& f) { return !f.empty() && f.back().cmd == kSentinelCmd; });
    if (!frames.empty() && frames.back().cmd == kSentinelCmd) frames.pop_back();
    return frames;
  }

  const panel::Decoder& decoder() const { return decoder_; }
  // Every byte read from the line so far.
  const std::vector<uint8_t>& raw() const { return raw_; }
  void clear_raw() { raw_.clear(); }

 private:
  static constexpr uint8_t kSentinelData = 0;
  int master_ = -1;
  std::string name_;
  panel::Decoder decoder_;
  std::vector<uint8_t> raw_;
};

// (command, first data byte) of each frame, the form the status tables are written in.
inline std::vector<std::pair<int, int>> pairs_of(const std::vector<panel::Frame>& frames) {
  std::vector<std::pair<int, int>> out;
  for (const auto& f : frames) out.emplace_back(f.cmd, f.value());
  return out;
}

// The settings file as key -> value ("wifi:wifi_ch" -> "10"), read the way a reader of the
// INI format reads it.
inline std::string saved_setting(const std::string& cfg_path, const std::string& key) {
  std::string text = read_file(cfg_path);
  std::string section;
  size_t pos = 0;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
  };
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (section + ":" + trim(line.substr(0, eq)) == key) return trim(line.substr(eq + 1));
  }
  return "(missing)";
}
