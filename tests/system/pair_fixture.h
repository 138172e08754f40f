// A transmitter and a receiver laid out already paired: two real units on one loopback block,
// each in a root of its own under one base folder, sharing one Wi-Fi air folder there. The
// transmitter has a fixed MAC and passphrase, so its secure access point is PLOR_5G_123456;
// the receiver's root holds /plor/empty.conf with those credentials, as pairing leaves it.
// Units are started through their role links and ended by their pid. Nothing leaves
// loopback: the units' 192.168.100.1 and .2 are 127.K.100.1 and .2 here.
//
// Used by the system tests and by the pair's benchmark, so it needs no test framework.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/mpp/mpp_emu_ctl.h"
#include "tests/support/test_support.h"

// What wpa_supplicant is given for the secure access point, as the pairing client writes it.
inline std::string pair_wpa_conf(const std::string& ssid, const std::string& passphrase) {
  return "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\nnetwork={\n\tssid=\"" +
         ssid + "\" \n\tscan_ssid=1\n\tpsk=\"" + passphrase +
         "\" \n\tkey_mgmt=WPA-PSK\n\tproto=WPA2\n\tgroup=CCMP TKIP\n}\n";
}

// The "key=value" lines of $KV_ROOT/emu/stats as numbers; empty when the file is missing.
inline std::map<std::string, long long> pair_parse_stats(const std::string& text) {
  std::map<std::string, long long> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos && eq + 1 < line.size()) {
      try {
        out[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
      } catch (...) {
        // a value that is no number is left out
      }
    }
    pos = end + 1;
  }
  return out;
}

// What a picture of the HDMI output (vo0.png) shows, in the terms the tests judge it by.
struct PairPicture {
  bool read = false;  // the file could be decoded
  int width = 0, height = 0;
  double black_share = 0;  // pixels with every channel below 40
  // White pixels (every channel above 200) inside the text area of the standby picture
  // (from x 950 and y 860 of a 1920x1080 output to the right and bottom edges, scaled with
  // the output: the text is drawn into the 1920x1080 standby picture) and outside it.
  long white_in_text_area = 0;
  long white_elsewhere = 0;
  bool has_time_code = false;
  uint64_t time_us = 0;
  uint32_t frame_no = 0;

  // The standby picture: mostly black, with the receiver's text drawn near (1000, 900)
  // and no time code.
  bool standby() const {
    return read && !has_time_code && black_share > 0.9 && white_in_text_area >= 50 &&
           white_elsewhere < white_in_text_area;
  }
  std::string describe() const {
    if (!read) return "(no picture)";
    return std::to_string(width) + "x" + std::to_string(height) + ", black " +
           std::to_string(static_cast<int>(black_share * 100)) + "%, white in the text area " +
           std::to_string(white_in_text_area) + ", white elsewhere " + std::to_string(white_elsewhere) +
           (has_time_code ? ", time code of frame " + std::to_string(frame_no) : ", no time code");
  }
};

inline PairPicture pair_read_picture(const std::string& png_path) {
  PairPicture p;
  std::vector<uint8_t> rgb;
  if (!mpp_emu_read_png(png_path, &rgb, &p.width, &p.height) || p.width <= 0 || p.height <= 0) return p;
  p.read = true;
  long black = 0;
  const long text_x = 950L * p.width / 1920, text_y = 860L * p.height / 1080;
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* row = rgb.data() + static_cast<size_t>(y) * p.width * 3;
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* px = row + static_cast<size_t>(x) * 3;
      if (px[0] < 40 && px[1] < 40 && px[2] < 40) ++black;
      if (px[0] > 200 && px[1] > 200 && px[2] > 200) {
        if (x >= text_x && y >= text_y)
          ++p.white_in_text_area;
        else
          ++p.white_elsewhere;
      }
    }
  }
  p.black_share = static_cast<double>(black) / (static_cast<double>(p.width) * p.height);
  p.has_time_code = mpp_emu_timecode_read_rgb(rgb.data(), p.width * 3, p.width, p.height, &p.time_us, &p.frame_no);
  return p;
}

class UnitPair {
 public:
  static constexpr const char* kSsid = "PLOR_5G_123456";
  static constexpr const char* kPassphrase = "pair-test-secret";

  // base: an existing folder that holds the roots, the air and the units' output.
  explicit UnitPair(std::string base) : base_(std::move(base)) {}
  ~UnitPair() {
    stop("rx");
    stop("tx");
  }
  UnitPair(const UnitPair&) = delete;
  UnitPair& operator=(const UnitPair&) = delete;

  bool has_block() const { return block_.k() >= 0; }
  int block() const { return block_.k(); }
  std::string root(const std::string& unit) const { return base_ + "/" + unit; }
  std::string air() const { return base_ + "/air"; }
  std::string out(const std::string& unit) const { return base_ + "/" + unit + ".out"; }
  // The units' addresses on this PC, and the RTSP stream each one serves.
  std::string ip(const std::string& unit) const {
    return "127." + std::to_string(block_.k()) + (unit == "tx" ? ".100.1" : ".100.2");
  }
  std::string url(const std::string& unit) const { return "rtsp://" + ip(unit) + ":554/test.264"; }

  // Writes a file of a unit's root (a path relative to the root), making its folders.
  bool lay(const std::string& unit, const std::string& path, const std::string& text) {
    std::string full = root(unit) + "/" + path;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    if (ec) return false;
    write_file(full, text);
    return file_exists(full);
  }
  // The transmitter's world: its default 1920x1080p60 HDMI input (encoded at 45 a second),
  // a fixed MAC for a known SSID and a known passphrase. The receiver's: no input (it has
  // none to capture), the plugged HDMI sink of the defaults, and the credentials. `both`
  // goes into both worlds (further sections, such as a [link]).
  bool lay_paired(const std::string& both = "") {
    bool ok = lay("tx", "emu/world.ini", tx_world(both));
    ok = lay("rx", "emu/world.ini", "[input]\npresent = 0\n" + both) && ok;
    ok = lay("rx", "plor/empty.conf", pair_wpa_conf(kSsid, kPassphrase)) && ok;
    if (ok) chmod((root("rx") + "/plor/empty.conf").c_str(), 0600);
    return ok;
  }

  // The paired transmitter's world file: its MAC and passphrase, then `more` (further
  // sections, such as an [input] or a [board]).
  static std::string tx_world(const std::string& more = "") {
    return std::string("[unit]\nmac = 02:00:00:12:34:56\n[wifi]\npassphrase = ") + kPassphrase + "\n" + more;
  }
  // Changes a unit's world while it runs, as a person would save it: the new text is written
  // beside the file and renamed over it, so the emulation never takes a half-written world.
  bool rewrite_world(const std::string& unit, const std::string& text) {
    const std::string path = root(unit) + "/emu/world.ini";
    const std::string tmp = root(unit) + "/emu/world.ini.new";
    write_file(tmp, text);
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec && read_file(path) == text;
  }

  // Starts a unit ("tx" or "rx") through its role link; a unit that runs already is left.
  // Each start prints into a file of its own (tx.out, tx.out.2, ...); log() joins them.
  void start(const std::string& unit) {
    auto& u = unit == "tx" ? tx_ : rx_;
    if (u && u->running()) return;
    int& starts = unit == "tx" ? tx_starts_ : rx_starts_;
    ++starts;
    const std::string role = unit == "tx" ? "kv210_tx" : "kv210_rx";
    u = std::make_unique<Child>(
        std::vector<std::string>{std::string(KV_BIN_DIR) + "/" + role},
        std::vector<std::string>{"KV_ROOT=" + root(unit), "KV_NET=" + std::to_string(block_.k()), "KV_AIR=" + air()},
        out_of_start(unit, starts), root(unit));
  }
  // Ends a unit with SIGTERM and waits for it; true when it ended in time, with its status.
  bool stop(const std::string& unit, int* status = nullptr) {
    auto& u = unit == "tx" ? tx_ : rx_;
    if (!u) return true;
    bool ended = true;
    int st = 0;
    if (u->running()) {
      u->signal(SIGTERM);
      ended = u->wait_exit(std::chrono::seconds(60), &st);
    }
    if (status) *status = st;
    u.reset();  // one that did not end is killed by its pid here
    return ended;
  }
  Child* child(const std::string& unit) { return (unit == "tx" ? tx_ : rx_).get(); }

  // What a unit printed since its first start (every start's output, in order).
  std::string log(const std::string& unit) const {
    std::string text;
    int starts = unit == "tx" ? tx_starts_ : rx_starts_;
    for (int i = 1; i <= starts; ++i) text += read_file(out_of_start(unit, i));
    return text;
  }
  // What the current run of a unit printed.
  std::string run_log(const std::string& unit) const {
    return read_file(out_of_start(unit, unit == "tx" ? tx_starts_ : rx_starts_));
  }
  std::string tail(const std::string& unit, size_t bytes = 5000) const {
    std::string text = log(unit);
    return "--- " + unit + " ---\n" + (text.size() > bytes ? text.substr(text.size() - bytes) : text);
  }
  std::string tails() const { return tail("tx") + "\n" + tail("rx"); }

  std::map<std::string, long long> stats(const std::string& unit) const {
    return pair_parse_stats(read_file(root(unit) + "/emu/stats"));
  }
  std::string stats_text(const std::string& unit) const { return read_file(root(unit) + "/emu/stats"); }
  PairPicture picture(const std::string& unit) const { return pair_read_picture(root(unit) + "/emu/vo0.png"); }
  // The receiver's output shows the standby picture: vo0.png is the black picture with its
  // text, and the stats hold no frame number and no latency.
  bool rx_standby_shown() const {
    auto s = stats("rx");
    return s.count("last_frame") && s["last_frame"] == -1 && s["latency_us"] == -1 && picture("rx").standby();
  }

 private:
  std::string out_of_start(const std::string& unit, int start) const {
    return start <= 1 ? out(unit) : out(unit) + "." + std::to_string(start);
  }

  std::string base_;
  NetBlock block_;
  std::unique_ptr<Child> tx_, rx_;
  int tx_starts_ = 0, rx_starts_ = 0;
};
