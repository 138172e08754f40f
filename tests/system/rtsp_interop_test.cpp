// The transmitter's RTSP server against real players: kv210_tx runs in a fresh unit root on
// its own loopback block, and ffprobe, ffmpeg and GStreamer play its live stream. Nothing
// leaves loopback: the unit's 192.168.100.1 is 127.K.100.1 here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

bool can_connect(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class RtspInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(block_.k(), 0) << "no free loopback block";
    unit_out_ = scratch("unit.out");
    unit_ = std::make_unique<Child>(std::vector<std::string>{std::string(KV_BIN_DIR) + "/kv210_tx"},
                                    std::vector<std::string>{"KV_ROOT=" + root_.path(), "KV_NET=" + std::to_string(block_.k())},
                                    unit_out_, root_.path());
    // The server listens once the start-up pause is over; the picture flows once the
    // encoder has started. Deadlines hold on a busy two-core machine; a healthy start takes
    // a few seconds.
    ASSERT_TRUE(wait_until([&] { return can_connect(block_.unit_address(), 554); }, std::chrono::seconds(90),
                           std::chrono::milliseconds(100)))
        << read_file(unit_out_);
    ASSERT_TRUE(wait_until([&] { return read_file(unit_out_).find("TX: have video data") != std::string::npos; },
                           std::chrono::seconds(90), std::chrono::milliseconds(100)))
        << read_file(unit_out_);
  }
  void TearDown() override {
    if (unit_) {
      unit_->signal(SIGTERM);
      int status = -1;
      EXPECT_TRUE(unit_->wait_exit(std::chrono::seconds(60), &status));
      EXPECT_EQ(status, 0) << "the unit ends cleanly on SIGTERM\n" << unit_tail();
      unit_.reset();
    }
    for (auto& f : scratch_files_) unlink(f.c_str());
  }
  // A file next to the unit root (which the unit itself writes into).
  std::string scratch(const std::string& name) {
    std::string path = root_.path() + "-" + name;
    scratch_files_.push_back(path);
    return path;
  }
  // The end of what the unit logged, for failure messages.
  std::string unit_tail() const {
    std::string text = read_file(unit_out_);
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }
  std::string url() const { return "rtsp://" + block_.unit_address() + ":554/test.264"; }

  // Options of the ffmpeg players for a busy machine. A key frame arrives as one burst of
  // datagrams: the player gets a socket buffer that holds it. `-timeout` (microseconds) is
  // the RTSP socket timeout, and it also bounds the wait for RTP packets, which is otherwise
  // unbounded: 60 s, so that a player that gets nothing ends with its own error inside the
  // test's deadline. Stream analysis may look at up to 10 s of stream time and 20 MB.
  static std::vector<std::string> player_input(const std::string& url) {
    return {"-rtsp_transport", "udp", "-timeout", "60000000", "-buffer_size", "4194304",
            "-analyzeduration", "10000000", "-probesize", "20000000", "-i", url};
  }
  // An ffmpeg that decodes `frames` video frames and prints one line per frame.
  std::unique_ptr<Child> start_ffmpeg(const std::string& out, int frames) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
    for (auto& a : player_input(url())) argv.push_back(a);
    for (auto a : {"-an", "-frames:v"}) argv.push_back(a);
    argv.push_back(std::to_string(frames));
    for (auto a : {"-f", "framecrc", "-"}) argv.push_back(a);
    return std::make_unique<Child>(argv, std::vector<std::string>{}, out);
  }
  static int decoded_frames(const std::string& output) {
    int n = 0;
    for (auto& l : lines_of(output)) n += l.rfind("0, ", 0) == 0;
    return n;
  }
  static std::vector<std::string> decode_errors(const std::string& output) {
    std::vector<std::string> errors;
    for (auto& l : lines_of(output)) {
      if (l.find("[h264") != std::string::npos || l.find("rror while decoding") != std::string::npos) {
        errors.push_back(l);
      }
    }
    return errors;
  }

  NetBlock block_;
  TempRoot root_;
  std::string unit_out_;
  std::unique_ptr<Child> unit_;
  std::vector<std::string> scratch_files_;
};

TEST_F(RtspInterop, FfprobeListsTheH264Stream) {
  std::string out = scratch("ffprobe.out");
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner"};
  for (auto& a : player_input(url())) argv.push_back(a);
  Child probe(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(probe.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_NE(text.find("Video: h264"), std::string::npos) << text;
  EXPECT_NE(text.find("1920x1080"), std::string::npos) << text;
  EXPECT_NE(text.find("title           : plor RTSP Server"), std::string::npos) << text;
}

TEST_F(RtspInterop, FfmpegDecodes120FramesWithoutAnError) {
  std::string out = scratch("ffmpeg.out");
  auto ff = start_ffmpeg(out, 120);
  int status = -1;
  ASSERT_TRUE(ff->wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(decoded_frames(text), 120) << text;
  EXPECT_EQ(decode_errors(text), std::vector<std::string>{});
}

TEST_F(RtspInterop, FourPlayersAtOnceEachGetAllTheirFrames) {
  std::vector<std::string> outs;
  std::vector<std::unique_ptr<Child>> players;
  for (int i = 0; i < 4; ++i) {
    outs.push_back(scratch("ffmpeg" + std::to_string(i) + ".out"));
    players.push_back(start_ffmpeg(outs.back(), 120));
  }
  for (int i = 0; i < 4; ++i) {
    int status = -1;
    ASSERT_TRUE(players[i]->wait_exit(std::chrono::seconds(150), &status)) << i << read_file(outs[i]);
    std::string text = read_file(outs[i]);
    EXPECT_EQ(status, 0) << i << text;
    EXPECT_EQ(decoded_frames(text), 120) << i;
    EXPECT_EQ(decode_errors(text), std::vector<std::string>{}) << i;
  }
}

TEST_F(RtspInterop, GstreamerRtspsrcPlaysAndReceivesRtp) {
  std::string out = scratch("gst.out");
  // rtspsrc's `timeout` is how long it waits for UDP packets (microseconds, 5 s by default)
  // before it retries over TCP; `tcp-timeout` bounds its RTSP requests; both 60 s for a busy
  // machine. Its UDP socket buffer holds a key frame's burst.
  Child gst({"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "location=" + url(), "protocols=udp", "timeout=60000000",
             "tcp-timeout=60000000", "udp-buffer-size=4194304", "!", "fakesink", "silent=false", "num-buffers=30"},
            {"GST_DEBUG_NO_COLOR=1"}, out);
  int status = -1;
  ASSERT_TRUE(gst.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_NE(text.find("Retrieving media info"), std::string::npos) << "DESCRIBE";
  EXPECT_NE(text.find("SETUP stream 0"), std::string::npos) << "SETUP";
  EXPECT_NE(text.find("Sent PLAY request"), std::string::npos) << "PLAY";
  EXPECT_NE(text.find("encoding-name=(string)H264"), std::string::npos);
  EXPECT_NE(text.find("chain   ******* (fakesink0:sink)"), std::string::npos) << "RTP received";
  // Everything up to the end of the 30 buffers went without an error. What rtspsrc says
  // while it shuts its own pipeline down afterwards is not judged here: once, on a loaded
  // machine, its closing PAUSE met a connection that had already ended.
  size_t eos = text.find("Got EOS from element");
  ASSERT_NE(eos, std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  EXPECT_EQ(text.substr(0, eos).find("ERROR"), std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  if (status != 0) std::printf("gst-launch ended with %d after its EOS\n", status);
}

}  // namespace
