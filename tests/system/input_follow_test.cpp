// A paired transmitter and receiver while the transmitter's input changes under them, as a
// person would change it: the HDMI source switched from 1920x1080p60 to 1280x720p60, then an
// SDI 1080i50 source in its place, then the cable pulled. The transmitter detects each
// format, saves it and re-creates its capture and encoder for it; the receiver takes the
// format from the status packets, saves it, rebuilds its decoder and shows the new picture
// (its time code in vo0.png, rising frame numbers in the stats), and shows the standby
// picture once no video comes. In latency mode, chosen at the transmitter's front panel, the
// receiver's round-trip time sets the transmitter's encoder rate. The world files are changed
// by writing a new one and renaming it over the old.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/system/pair_fixture.h"
#include "tests/system/raw_rtsp.h"
#include "tests/system/pair_test.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

void say(const std::string& what, Clock::time_point since) {
  std::printf("%s %.1f s later\n", what.c_str(), std::chrono::duration<double>(Clock::now() - since).count());
  std::fflush(stdout);
}

milliseconds left_until(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
    if (!at) break;  // '=' or the end of the set
    const int v = static_cast<int>(at - kAlphabet);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Reads the bits of an H.264 NAL unit's payload, its emulation-prevention bytes taken out.
class NalBits {
 public:
  explicit NalBits(const std::vector<uint8_t>& nal) {
    int zeros = 0;
    for (uint8_t b : nal) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  bool ok() const { return ok_; }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) ++zeros;
    if (zeros > 31) ok_ = false;
    return ok_ ? ((1u << zeros) - 1) + u(zeros) : 0;
  }
  int32_t se() {
    uint32_t k = ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The picture size an H.264 sequence parameter set gives (frame size after cropping, 4:2:0),
// false when the set cannot be read.
bool sps_picture_size(const std::vector<uint8_t>& sps, int* width, int* height) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return false;
  NalBits r(sps);
  r.u(8);  // NAL header
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // set id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128) {
    if (r.ue() != 1) return false;  // 4:2:0 only
    r.ue();
    r.ue();
    r.u(1);
    if (r.u(1)) return false;  // scaling matrices: not written by this encoder
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.u(1);
    r.se();
    r.se();
    for (uint32_t i = r.ue(); i > 0 && r.ok(); --i) r.se();
  }
  r.ue();  // reference frames
  r.u(1);
  const uint32_t width_mbs = r.ue() + 1;
  const uint32_t height_units = r.ue() + 1;
  const uint32_t frame_mbs_only = r.u(1);
  if (!frame_mbs_only) r.u(1);
  r.u(1);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (r.u(1)) {
    for (auto& c : crop) c = r.ue();
  }
  if (!r.ok()) return false;
  *width = static_cast<int>(width_mbs * 16 - 2 * (crop[0] + crop[1]));
  *height = static_cast<int>((2 - frame_mbs_only) * height_units * 16 - 2 * (2 - frame_mbs_only) * (crop[2] + crop[3]));
  return true;
}

// What a plain player of the transmitter's video track sees on the wire: the RTP payload
// bytes of `frames` whole access units in a row (the marker bit ends one) and the frame rate
// their RTP timestamps carry (the media clock, not the time the reading took).
struct WireVideo {
  int frames = 0;
  long long bytes = 0;
  long long packets = 0;
  long long lost = 0;        // sequence numbers that never came
  double fps = 0;            // from the 90 kHz timestamps of the first and the last unit
  std::string error;
  double bytes_per_frame() const { return frames ? static_cast<double>(bytes) / frames : 0; }
  double kbps() const { return bytes_per_frame() * 8 * fps / 1000; }
  std::string text() const {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d frames, %.0f bytes per frame at %.2f fps (%.0f kbit/s), %lld packets, %lld lost%s%s",
                  frames, bytes_per_frame(), fps, kbps(), packets, lost, error.empty() ? "" : ": ", error.c_str());
    return buf;
  }
};

// One request on a raw RTSP connection and its reply, "" when none came in time.
std::string rtsp_ask(int fd, const std::string& request) { return ::rtsp_ask(fd, request, seconds(60)); }

// Plays the video track of the transmitter at ip as a player that is no own receiver would
// (DESCRIBE, SETUP of track0 to two loopback ports of this process, PLAY), counts `frames`
// access units from the first whole one, and tears the session down.
WireVideo measure_video_on_the_wire(const std::string& ip, int frames) {
  WireVideo w;
  const std::string url = "rtsp://" + ip + ":554/test.264";
  int rtp = socket(AF_INET, SOCK_DGRAM, 0), rtcp = socket(AF_INET, SOCK_DGRAM, 0);
  int bytes = 4 << 20;
  setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &here.sin_addr);
  bind(rtp, reinterpret_cast<sockaddr*>(&here), sizeof here);
  bind(rtcp, reinterpret_cast<sockaddr*>(&here), sizeof here);
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin_port));
  };
  const int fd = connect_to(ip, 554);
  auto finish = [&](const std::string& error) {
    w.error = error;
    if (fd >= 0) close(fd);
    close(rtp);
    close(rtcp);
    return w;
  };
  if (fd < 0) return finish("no RTSP connection");
  if (rtsp_ask(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n").find("200 OK") ==
      std::string::npos)
    return finish("DESCRIBE not answered 200");
  const std::string setup = rtsp_ask(fd, "SETUP " + url + "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                             std::to_string(port_of(rtp)) + "-" + std::to_string(port_of(rtcp)) +
                                             "\r\n\r\n");
  const size_t at = setup.find("Session: ");
  if (setup.find("200 OK") == std::string::npos || at == std::string::npos) return finish("SETUP refused: " + setup);
  int id = 0;
  std::sscanf(setup.c_str() + at, "Session: %d", &id);
  const std::string session = "Session: " + std::to_string(id) + "\r\n";
  if (rtsp_ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n" + session + "\r\n").find("200 OK") == std::string::npos)
    return finish("PLAY not answered 200");

  bool started = false;  // from the first packet after a marker: units are whole
  bool have_seq = false;
  uint16_t next_seq = 0;
  uint32_t first_ts = 0, last_ts = 0;
  long long unit_bytes = 0;
  const auto end = Clock::now() + seconds(120);
  std::vector<uint8_t> buf(65536);
  while (w.frames < frames && Clock::now() < end) {
    pollfd p{rtp, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = recv(rtp, buf.data(), buf.size(), 0);
    if (n < 12 || (buf[0] >> 6) != 2 || (buf[1] & 0x7F) != 96) continue;
    const bool marker = (buf[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    const uint32_t ts = uint32_t{buf[4]} << 24 | uint32_t{buf[5]} << 16 | uint32_t{buf[6]} << 8 | buf[7];
    if (have_seq && seq != next_seq) w.lost += static_cast<uint16_t>(seq - next_seq);
    have_seq = true;
    next_seq = static_cast<uint16_t>(seq + 1);
    if (!started) {
      started = marker;
      continue;
    }
    const size_t head = 12 + 4 * static_cast<size_t>(buf[0] & 0x0F);
    if (static_cast<size_t>(n) < head) continue;
    ++w.packets;
    unit_bytes += n - static_cast<ssize_t>(head);
    if (!marker) continue;
    if (w.frames == 0) first_ts = ts;
    last_ts = ts;
    w.bytes += unit_bytes;
    unit_bytes = 0;
    ++w.frames;
  }
  if (w.frames > 1 && last_ts != first_ts) w.fps = (w.frames - 1) * 90000.0 / static_cast<uint32_t>(last_ts - first_ts);
  rtsp_ask(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\n" + session + "\r\n");
  return finish(w.frames < frames ? "too few frames in 120 s" : "");
}

// A picture format as the program's logs, its settings and the world file spell it.
struct Format {
  int width, height, fps, scan;  // height: field lines when interlaced, as the program keeps it
};

class InputFollow : public PairTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pair_.lay("tx", "emu/world.ini", tx_world(hdmi(1920, 1080, 60, 0))));
  }

  std::string board() const { return std::string("[board]\nhdmi_rx_chip = ") + GetParam() + "\n"; }
  std::string tx_world(const std::string& input) const { return UnitPair::tx_world(board() + input); }
  // An [input] section with a signal of this type ("hdmi" or "sdi") and format.
  static std::string input(const char* type, int w, int h, int fps, int scan) {
    return std::string("[input]\npresent = 1\ntype = ") + type + "\nwidth = " + std::to_string(w) +
           "\nheight = " + std::to_string(h) + "\nfps = " + std::to_string(fps) + "\nscan = " + std::to_string(scan) +
           "\n";
  }
  static std::string hdmi(int w, int h, int fps, int scan) { return input("hdmi", w, h, fps, scan); }
  static std::string sdi(int w, int h, int fps, int scan) { return input("sdi", w, h, fps, scan); }

  std::string cfg(const std::string& unit) const { return read_file(pair_.root(unit) + "/plor/sys_cfg.ini"); }
  // The four video keys of a unit's settings as "width height scan fps".
  std::string video_keys(const std::string& unit) const {
    std::string text = cfg(unit);
    return ini_value(text, "video:video_width") + " " + ini_value(text, "video:video_height") + " " +
           ini_value(text, "video:video_scan") + " " + ini_value(text, "video:video_fps");
  }
  static std::string keys_of(const Format& f) {
    return std::to_string(f.width) + " " + std::to_string(f.height) + " " + std::to_string(f.scan) + " " +
           std::to_string(f.fps);
  }

  // The lines a unit's current run printed after the first `from` bytes.
  std::string log_since(const std::string& unit, size_t from) const {
    std::string text = pair_.run_log(unit);
    return from < text.size() ? text.substr(from) : "";
  }
  bool wait_log(const std::string& unit, size_t from, const std::string& what, seconds timeout) {
    return wait_until([&] { return log_since(unit, from).find(what) != std::string::npos; }, timeout,
                      milliseconds(100));
  }

  // The receiver shows a live stream of pictures of this size: two readings of its stats at
  // least 1 s apart carry a rising frame number and the later one a latency, and vo0.png is
  // a picture of the size with its time code. `width` 0: any size.
  bool wait_stream_shown(Clock::time_point end, int width = 0, int height = 0) {
    bool have_first = false;
    Clock::time_point first_at;
    long long first_frame = -1;
    return wait_until(
        [&] {
          auto s = pair_.stats("rx");
          if (!s.count("last_frame") || s["last_frame"] < 0) {
            have_first = false;
            return false;
          }
          if (!have_first || s["last_frame"] <= first_frame) {
            have_first = true;
            first_at = Clock::now();
            first_frame = s["last_frame"];
            return false;
          }
          if (Clock::now() - first_at < seconds(1) || !s.count("latency_us") || s["latency_us"] < 0) return false;
          PairPicture p = pair_.picture("rx");
          return p.has_time_code && (width == 0 || (p.width == width && p.height == height));
        },
        left_until(end), milliseconds(100));
  }

  // Both units up, the receiver showing the transmitter's 1080p60 picture.
  void start_streaming() {
    pair_.start("rx");
    ASSERT_TRUE(wait_until([&] { return pair_.rx_standby_shown(); }, seconds(120), milliseconds(200)))
        << rx_output_state() << pair_.tail("rx");
    pair_.start("tx");
    ASSERT_TRUE(wait_log("tx", 0, "TX: have video data", seconds(120))) << pair_.tails();
    // The transmitter found the board's HDMI receiver, whose path the format changes take.
    EXPECT_TRUE(wait_log("tx", 0,
                         std::string("the sensor id = ") + (GetParam() == std::string("ms7200") ? "MS7200" : "it6801"),
                         seconds(10)))
        << pair_.tail("tx");
    auto served = Clock::now();
    ASSERT_TRUE(wait_stream_shown(served + seconds(90), 1920, 1080)) << rx_output_state() << pair_.tails();
    say("the 1080p60 stream shown", served);
  }

  // panel_sim on a unit's front panel: it sends `sends` once it hears the unit and ends once
  // every "frame=value" of `expects` is the latest value heard (or after 120 s). Unless
  // `quiet`, it prints each frame whose value changed.
  struct PanelRun {
    std::unique_ptr<Child> sim;
    std::string out;
  };
  PanelRun panel_start(const std::string& unit, const std::vector<std::string>& sends,
                       const std::vector<std::string>& expects, bool quiet = true) {
    PanelRun run;
    run.out = base_.path() + "/panel-" + std::to_string(++panel_runs_) + ".out";
    std::vector<std::string> argv{std::string(KV_BIN_DIR) + "/panel_sim", "--socket",
                                  pair_.root(unit) + "/emu/panel.sock", "--timeout", "120"};
    if (quiet) argv.push_back("--quiet");
    for (auto& c : sends) argv.insert(argv.end(), {"--send", c});
    for (auto& e : expects) argv.insert(argv.end(), {"--expect", e});
    run.sim = std::make_unique<Child>(argv, std::vector<std::string>{}, run.out);
    return run;
  }
  // The panel_sim (started not quiet) has heard a status frame of its unit.
  static bool panel_heard(const PanelRun& run) {
    for (auto& line : lines_of(read_file(run.out)))
      if (!line.empty() && line[0] >= '0' && line[0] <= '9') return true;
    return false;
  }
  // Waits for a panel_sim to end: "" when it heard what it expected, else what it printed.
  static std::string panel_wait(PanelRun run) {
    int status = -1;
    if (!run.sim->wait_exit(seconds(180), &status))
      return "panel_sim did not end by its own timeout\n" + read_file(run.out);
    if (status != 0) return "panel_sim ended with " + std::to_string(status) + "\n" + read_file(run.out);
    return "";
  }
  std::string panel(const std::string& unit, const std::vector<std::string>& sends,
                    const std::vector<std::string>& expects) {
    return panel_wait(panel_start(unit, sends, expects));
  }
  // One command from the transmitter's front panel, sent once the panel shows the link up.
  std::string panel(const std::string& command) { return panel("tx", {command}, {"2=1"}); }

  int panel_runs_ = 0;
};

// The parameter sets the receiver took last from the transmitter's DESCRIBE replies after
// the first `from` bytes of its log, as the picture size they give; false when none reads.
bool last_sps_size(const std::string& rx_log, int* width, int* height) {
  const std::string key = "sps:";
  bool found = false;
  for (auto& line : lines_of(rx_log)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    std::string b64 = line.substr(at + key.size());
    b64 = b64.substr(0, b64.find(','));
    int w = 0, h = 0;
    if (sps_picture_size(base64_decode(b64), &w, &h)) {
      *width = w;
      *height = h;
      found = true;
    }
  }
  return found;
}

// One change of the transmitter's input and what both units make of it.
struct InputChange {
  const char* name;
  std::string input;         // the [input] section of the transmitter's world
  const char* detection;     // the transmitter's notice for the input that changed
  Format format;             // the format both units log and save
  int picture_w, picture_h;  // the encoded picture and what the receiver's output shows
  int source;                // the transmitter's input on its panel: 2 HDMI, 3 SDI
  int format_code;           // the format on both panels
};

TEST_P(InputFollow, TheReceiverFollowsTheTransmittersInputFormatChanges) {
  start_streaming();
  if (HasFatalFailure()) return;
  EXPECT_EQ(video_keys("tx"), "1920 1080 0 60") << cfg("tx");

  const InputChange changes[] = {
      {"HDMI 1280x720p60", hdmi(1280, 720, 60, 0), "it6801 data type change ...", {1280, 720, 60, 0}, 1280, 720, 2, 2},
      {"SDI 1080i50", sdi(1920, 1080, 50, 1), "sdi data type change ...", {1920, 540, 50, 1}, 1920, 1080, 3, 1},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const Format& f = c.format;
    const std::string size = std::to_string(f.width) + "*" + std::to_string(f.height);
    const std::string rest = ", fps = " + std::to_string(f.fps) + ", scan = " + std::to_string(f.scan);
    const size_t tx_mark = pair_.run_log("tx").size();
    const size_t rx_mark = pair_.run_log("rx").size();
    // The receiver's panel hears the transmitter's format (frame 37) only when it changes,
    // so its panel is attached before the change.
    const std::string code = std::to_string(c.format_code), fps = std::to_string(f.fps);
    PanelRun rx_panel = panel_start("rx", {}, {"37=" + code, "16=" + code, "17=" + fps}, false);
    ASSERT_TRUE(wait_until([&] { return panel_heard(rx_panel); }, seconds(60), milliseconds(50)))
        << read_file(rx_panel.out);
    ASSERT_TRUE(pair_.rewrite_world("tx", tx_world(c.input)));
    const auto changed = Clock::now();

    // The transmitter detects the format, saves it and re-creates its capture and encoder.
    ASSERT_TRUE(wait_log("tx", tx_mark, c.detection, seconds(60))) << pair_.tail("tx");
    EXPECT_TRUE(wait_log("tx", tx_mark, "w*h = " + size + rest, seconds(30))) << pair_.tail("tx");
    EXPECT_TRUE(wait_log("tx", tx_mark, "reinit vi success ...", seconds(60))) << pair_.tail("tx");
    say(std::string(c.name) + ": the transmitter re-created its capture", changed);
    EXPECT_TRUE(wait_until([&] { return video_keys("tx") == keys_of(f); }, seconds(10))) << cfg("tx");

    // The receiver takes it from the status packets, saves it and rebuilds its decoder.
    ASSERT_TRUE(wait_log("rx", rx_mark, "video data type change ...", seconds(60))) << pair_.tails();
    EXPECT_TRUE(wait_log("rx", rx_mark, size + rest, seconds(10))) << pair_.tail("rx");
    EXPECT_TRUE(wait_until([&] { return video_keys("rx") == keys_of(f); }, seconds(30))) << cfg("rx");
    say(std::string(c.name) + ": the receiver followed", changed);

    // And shows the new picture: live frames with their time code, at the new size.
    EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(90), c.picture_w, c.picture_h))
        << rx_output_state() << pair_.tails();
    say(std::string(c.name) + ": the new picture shown", changed);
    // The stream it shows is encoded at the new size: so says the sequence parameter set
    // that the receiver fetched from the transmitter after the change.
    int w = 0, h = 0;
    EXPECT_TRUE(wait_until(
        [&] { return last_sps_size(log_since("rx", rx_mark), &w, &h) && w == c.picture_w && h == c.picture_h; },
        seconds(30), milliseconds(200)))
        << "the last parameter set gives " << w << "x" << h << "\n"
        << pair_.tail("rx");

    // Both front panels show the new format and frame rate, the transmitter's its input too;
    // the receiver's also the format of the transmitter's status packets (frame 37).
    EXPECT_EQ(panel("tx", {}, {"38=" + std::to_string(c.source), "16=" + code, "17=" + fps}), "") << pair_.tail("tx");
    EXPECT_EQ(panel_wait(std::move(rx_panel)), "") << pair_.tail("rx");
  }
}

// The cable pulled while the receiver shows the picture: no video reaches it and it shows
// its standby picture; plugged in again, the picture comes back.
TEST_P(InputFollow, UnpluggedTheReceiverShowsStandbyAndPluggedInAgainThePicture) {
  start_streaming();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world("[input]\npresent = 0\n")));
  const auto pulled = Clock::now();
  EXPECT_TRUE(wait_until([&] { return pair_.rx_standby_shown(); }, seconds(60), milliseconds(200)))
      << rx_output_state() << pair_.tails();
  say("unplugged: the standby picture shown", pulled);
  EXPECT_EQ(video_keys("tx"), "1920 1080 0 60") << "no format is saved for a missing input\n" << cfg("tx");

  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world(hdmi(1920, 1080, 60, 0))));
  const auto plugged = Clock::now();
  EXPECT_TRUE(wait_stream_shown(plugged + seconds(90), 1920, 1080)) << rx_output_state() << pair_.tails();
  say("plugged in again: the picture shown", plugged);
}

// The cable pulled after the receiver has followed a format change: the receiver shows its
// standby picture as it does without one (the follow's request that the output bind the
// stream must not outlive the new stream's first frame).
TEST_P(InputFollow, UnpluggedAfterAFormatChangeTheReceiverShowsStandby) {
  start_streaming();
  if (HasFatalFailure()) return;
  const size_t rx_mark = pair_.run_log("rx").size();
  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world(hdmi(1280, 720, 60, 0))));
  ASSERT_TRUE(wait_log("rx", rx_mark, "video data type change ...", seconds(60))) << pair_.tails();
  ASSERT_TRUE(wait_stream_shown(Clock::now() + seconds(90), 1280, 720)) << rx_output_state() << pair_.tails();

  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world("[input]\npresent = 0\n")));
  const auto pulled = Clock::now();
  EXPECT_TRUE(wait_until([&] { return pair_.rx_standby_shown(); }, seconds(60), milliseconds(200)))
      << rx_output_state() << pair_.tails();
  say("unplugged: the standby picture shown", pulled);
}

// Latency mode, chosen at the transmitter's front panel: the encoder's rate follows the level
// that the receiver derives from its round-trip time to the transmitter, lower for a slower
// link and higher again once it is quick.
TEST_P(InputFollow, InLatencyModeTheReceiversRoundTripTimeSetsTheEncodersRate) {
  start_streaming();
  if (HasFatalFailure()) return;
  const std::string rate_line = "[info] vencParam.u32BitRate: ";

  // The bitrate thread starts in quality mode; the panel's latency command changes it.
  size_t tx_mark = pair_.run_log("tx").size();
  ASSERT_EQ(panel("latency"), "");
  ASSERT_TRUE(wait_log("tx", tx_mark, "change video mode to latency ...", seconds(30))) << pair_.tail("tx");

  // The receiver's round-trip time and the encoder rate (kbit/s) it leads to.
  struct Link {
    int rtt_ms;
    int kbps;
  };
  const Link links[] = {{100, 3 << 10}, {10, 5 << 10}, {2, 8 << 10}};
  for (const auto& l : links) {
    SCOPED_TRACE("round-trip time " + std::to_string(l.rtt_ms) + " ms");
    tx_mark = pair_.run_log("tx").size();
    ASSERT_TRUE(pair_.rewrite_world("rx", "[input]\npresent = 0\n[link]\nrtt_ms = " + std::to_string(l.rtt_ms) + "\n"));
    const auto changed = Clock::now();
    EXPECT_TRUE(wait_log("tx", tx_mark, rate_line + std::to_string(l.kbps) + "\n", seconds(60))) << pair_.tails();
    say("round-trip time " + std::to_string(l.rtt_ms) + " ms: the encoder restarted at " + std::to_string(l.kbps) +
            " kbit/s",
        changed);
    // The restarted encoder's stream is shown.
    EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(60), 1920, 1080)) << rx_output_state() << pair_.tails();
  }

  tx_mark = pair_.run_log("tx").size();
  ASSERT_TRUE(pair_.rewrite_world("rx", "[input]\npresent = 0\n[link]\nrtt_ms = 100\n"));
  EXPECT_TRUE(wait_log("tx", tx_mark, rate_line + std::to_string(3 << 10) + "\n", seconds(60))) << pair_.tails();
  EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(60), 1920, 1080)) << rx_output_state() << pair_.tails();

  // On the wire, a player of the video track counts the bytes of whole frames. The encoder
  // gives each frame its share of the rate at the stream's frame rate (45 a second for a
  // progressive input above 44), so the bytes of a frame are the link's 3072 kbit/s over 45
  // (with room for the encoder's buffer over the frames counted), far below the 8192 kbit/s
  // of quality mode, also when a starved machine encodes fewer frames than the input has.
  constexpr int kFrames = 300;
  constexpr double kLatencyKbps = 3 << 10;
  constexpr double kStreamFps = 45;
  constexpr double kRoom = 1.4;
  constexpr double kLatencyFrameBytes = kLatencyKbps * 1000 / 8 / kStreamFps * kRoom;
  auto within_the_links_rate = [&](const WireVideo& w) {
    EXPECT_TRUE(w.error.empty()) << w.text();
    EXPECT_LE(w.lost * 100, w.packets) << w.text();
    EXPECT_GT(w.fps, 0.0) << w.text();
    EXPECT_LE(w.fps, kStreamFps + 0.5) << "the frames' timestamps lie on the stream's grid: " << w.text();
    EXPECT_LE(w.bytes_per_frame(), kLatencyFrameBytes) << w.text();
  };
  const WireVideo before_change = measure_video_on_the_wire(pair_.ip("tx"), kFrames);
  std::printf("on the wire in latency mode before the input change: %s\n", before_change.text().c_str());
  within_the_links_rate(before_change);

  // An input change in latency mode: the encoder comes back at the link's rate, and nothing
  // brings it to 8 Mbit/s.
  tx_mark = pair_.run_log("tx").size();
  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world(hdmi(1280, 720, 60, 0))));
  const auto input_changed = Clock::now();
  ASSERT_TRUE(wait_log("tx", tx_mark, "reinit vi success ...", seconds(60))) << pair_.tail("tx");
  EXPECT_TRUE(wait_log("tx", tx_mark, rate_line + std::to_string(3 << 10) + "\n", seconds(30))) << pair_.tail("tx");
  EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(90), 1280, 720)) << rx_output_state() << pair_.tails();
  say("latency mode, input changed: the encoder restarted at 3072 kbit/s", input_changed);
  const WireVideo after_change = measure_video_on_the_wire(pair_.ip("tx"), kFrames);
  std::printf("on the wire in latency mode after the input change: %s\n", after_change.text().c_str());
  within_the_links_rate(after_change);
  EXPECT_EQ(pair_.run_log("tx").find(rate_line + std::to_string(8 << 10) + "\n", tx_mark), std::string::npos)
      << pair_.tail("tx");

  // Back in quality mode the encoder runs at 8 Mbit/s whatever the link, also after an input
  // change.
  tx_mark = pair_.run_log("tx").size();
  ASSERT_EQ(panel("quality"), "");
  EXPECT_TRUE(wait_log("tx", tx_mark, "change video mode to Quatity ...", seconds(30))) << pair_.tail("tx");
  EXPECT_TRUE(wait_log("tx", tx_mark, rate_line + std::to_string(8 << 10) + "\n", seconds(30))) << pair_.tail("tx");
  EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(60), 1280, 720)) << rx_output_state() << pair_.tails();
  // The same picture at 8192 kbit/s takes more bytes per frame than the latency rate allows:
  // the counts above tell the two rates apart.
  const WireVideo quality = measure_video_on_the_wire(pair_.ip("tx"), kFrames);
  std::printf("on the wire in quality mode: %s\n", quality.text().c_str());
  EXPECT_TRUE(quality.error.empty()) << quality.text();
  EXPECT_GT(quality.bytes_per_frame(), kLatencyFrameBytes) << quality.text();
  tx_mark = pair_.run_log("tx").size();
  ASSERT_TRUE(pair_.rewrite_world("tx", tx_world(hdmi(1920, 1080, 60, 0))));
  ASSERT_TRUE(wait_log("tx", tx_mark, "reinit vi success ...", seconds(60))) << pair_.tail("tx");
  EXPECT_TRUE(wait_log("tx", tx_mark, rate_line + std::to_string(8 << 10) + "\n", seconds(30))) << pair_.tail("tx");
  EXPECT_TRUE(wait_stream_shown(Clock::now() + seconds(90), 1920, 1080)) << rx_output_state() << pair_.tails();
}

INSTANTIATE_TEST_SUITE_P(Boards, InputFollow, ::testing::Values("it6801", "ms7200"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
