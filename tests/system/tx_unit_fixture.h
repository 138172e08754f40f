// What the real-player system tests share: a kv210_tx in a fresh unit root on a loopback
// block of its own, started through its role link and ended by its pid, and ffmpeg players
// with options that hold on a busy two-core machine. Nothing leaves loopback: the unit's
// 192.168.100.1 is 127.K.100.1 here.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// A TCP connection to ip:port (an optional receive buffer set before connecting); -1 when
// nobody listens.
inline int connect_to(const std::string& ip, uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool can_connect(const std::string& ip, uint16_t port) {
  int fd = connect_to(ip, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// One "section:key" of an INI text, "(missing)" when it is not there.
inline std::string ini_value(const std::string& text, const std::string& key) {
  std::string section;
  for (auto& raw : lines_of(text)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos && section + ":" + trim(line.substr(0, eq)) == key) return trim(line.substr(eq + 1));
  }
  return "(missing)";
}

class TxUnitFixture : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_GE(block_.k(), 0) << "no free loopback block"; }
  void TearDown() override {
    stop_unit();
    for (auto& f : scratch_files_) unlink(f.c_str());
  }

  // Starts kv210_tx and waits until it serves pictures: the server listens once the start-up
  // pause is over, the picture flows once the encoder has started. Deadlines hold on a busy
  // two-core machine; a healthy start takes a few seconds.
  void start_unit() {
    unit_out_ = scratch("unit.out");
    unit_ = std::make_unique<Child>(std::vector<std::string>{std::string(KV_BIN_DIR) + "/kv210_tx"},
                                    std::vector<std::string>{"KV_ROOT=" + root_.path(), "KV_NET=" + std::to_string(block_.k())},
                                    unit_out_, root_.path());
    ASSERT_TRUE(wait_until([&] { return can_connect(ip(), 554); }, std::chrono::seconds(90),
                           std::chrono::milliseconds(100)))
        << unit_tail();
    ASSERT_TRUE(wait_until([&] { return unit_log().find("TX: have video data") != std::string::npos; },
                           std::chrono::seconds(90), std::chrono::milliseconds(100)))
        << unit_tail();
  }
  // Ends the unit with SIGTERM; it must end cleanly.
  void stop_unit() {
    if (!unit_) return;
    unit_->signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(unit_->wait_exit(std::chrono::seconds(60), &status));
    EXPECT_EQ(status, 0) << "the unit ends cleanly on SIGTERM\n" << unit_tail();
    unit_.reset();
  }

  // A file next to the unit root (which the unit itself writes into), removed at the end.
  std::string scratch(const std::string& name) {
    std::string path = root_.path() + "-" + name;
    scratch_files_.push_back(path);
    return path;
  }
  std::string unit_log() const { return read_file(unit_out_); }
  // The end of what the unit logged, for failure messages.
  std::string unit_tail() const {
    std::string text = unit_log();
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }
  std::string ip() const { return block_.unit_address(); }
  std::string url() const { return "rtsp://" + ip() + ":554/test.264"; }

  // Options of the ffmpeg players for a busy machine. After probing the stream, ffmpeg
  // decodes what it read meanwhile before it reads its sockets again; on a loaded machine
  // that outlasts its default socket buffer at the stream's rate, so the player gets a
  // buffer that holds a few seconds of the stream. `-timeout` (microseconds) is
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

 protected:
  NetBlock block_;
  TempRoot root_;
  std::string unit_out_;
  std::unique_ptr<Child> unit_;
  std::vector<std::string> scratch_files_;
};
