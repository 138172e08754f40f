// The one output sink: every door (log lines, rtsp_plain, hal_printf / HAL_PRT, the
// diagnostics on standard error) reaches its stream whole, in one write, and the hook sees
// it unchanged; silent means nothing reaches the descriptors.
#include "common/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/params.h"
#include "hal/hi3520dv400/hal_print.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

// Makes standard output and standard error each one end of a packet socket pair while it
// lives: every write(2) arrives as one packet, so a test sees how many writes a text took.
// A reader per stream drains the packets as they come, so no writer waits for room.
class StreamTap {
 public:
  StreamTap() {
    for (int i = 0; i < 2; ++i) {
      int fd = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair";
        return;
      }
      saved_[i] = dup(fd);
      dup2(pair[0], fd);
      close(pair[0]);
      readers_[i] = std::thread([this, i, rd = pair[1]] {
        std::vector<char> buf(1 << 16);
        for (;;) {
          pollfd p{rd, POLLIN, 0};
          int r = poll(&p, 1, 20);
          if (r > 0) {
            ssize_t n = recv(rd, buf.data(), buf.size(), 0);
            if (n <= 0) break;  // the writing end is closed: everything was read
            packets_[i].emplace_back(buf.data(), static_cast<size_t>(n));
          }
        }
        close(rd);
      });
    }
  }
  ~StreamTap() { restore(); }
  // Puts the real descriptors back (before anything is asserted: a failure prints) and
  // waits until the readers took everything that was written.
  void restore() {
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);  // closes our writing end
      close(saved_[i]);
      saved_[i] = -1;
      if (readers_[i].joinable()) readers_[i].join();
    }
  }
  // Every write that reached the stream (0: standard output, 1: standard error), in order.
  const std::vector<std::string>& writes(int stream) {
    restore();
    return packets_[stream];
  }

 private:
  int saved_[2] = {-1, -1};
  std::thread readers_[2];
  std::vector<std::string> packets_[2];
};

// Every text the hook sees, with its door and stream.
struct Seen {
  LogSource source;
  LogStream stream;
  std::string file;
  int line;
  std::string message;
  std::string text;
};

class HookRecorder {
 public:
  HookRecorder() {
    log_set_hook([this](const LogText& t) {
      seen.push_back({t.source, t.stream, t.file, t.line, std::string(t.message), std::string(t.text)});
    });
  }
  ~HookRecorder() { log_set_hook(nullptr); }
  std::vector<Seen> seen;
};

int g_info_line = 0;
int g_hal_line = 0;

void print_log_info() {
  g_info_line = __LINE__ + 1;
  LOG_INFO("w*h = %d * %d %dfps\n", 1920, 1080, 60);
}
void print_hal_prt() {
  g_hal_line = __LINE__ + 1;
  HAL_PRT("failed with %#x!\n", 0xa00f8009u);
}

struct Door {
  const char* name;
  std::function<void()> print;
  LogSource source;
  int stream;  // 0 standard output, 1 standard error
  std::function<std::string()> expected;
  std::function<std::string()> message;  // what the hook gets as the message
};

std::string info_text() {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "\033[1;36m[%16s:%4d]\033[0m ", "log_test.cpp", g_info_line);
  return std::string(prefix) + "w*h = 1920 * 1080 60fps\n\r";
}

const std::string kLong = std::string(3000, 'R') + "\r\nCSeq: 1\r\n";

std::vector<Door> doors() {
  return {
      {"LOG_INFO", print_log_info, LOG_SOURCE_LINE, 0, info_text, [] { return std::string("w*h = 1920 * 1080 60fps"); }},
      {"rtsp_plain", [] { rtsp_plain("dell current fd:%d\n", 7); }, LOG_SOURCE_PLAIN, 0,
       [] { return std::string("dell current fd:7\n"); }, nullptr},
      {"rtsp_plain over three lines",
       [] { rtsp_plain("\t+++++++++++++++++++++\n\tstart to play %d now!\n\t+++++++++++++++++++++\n", 2); },
       LOG_SOURCE_PLAIN, 0,
       [] { return std::string("\t+++++++++++++++++++++\n\tstart to play 2 now!\n\t+++++++++++++++++++++\n"); }, nullptr},
      {"hal_printf", [] { hal_printf("vo w * h = %d * %d\n", 454, 256); }, LOG_SOURCE_HAL, 0,
       [] { return std::string("vo w * h = 454 * 256\n"); }, nullptr},
      {"HAL_PRT", print_hal_prt, LOG_SOURCE_HAL, 0,
       [] { return "[print_hal_prt]-" + std::to_string(g_hal_line) + ": failed with 0xa00f8009!\n"; }, nullptr},
      {"standard-error diagnostic", [] { log_stderr("exceed the MAX client, ignore this connecting\n"); },
       LOG_SOURCE_PLAIN, 1, [] { return std::string("exceed the MAX client, ignore this connecting\n"); }, nullptr},
      {"diagnostic without line end", [] { log_stderr("bind() error in tcp_listen"); }, LOG_SOURCE_PLAIN, 1,
       [] { return std::string("bind() error in tcp_listen"); }, nullptr},
      {"request dump longer than the stack buffer",
       [] { log_stderr("========\n%s\n==========\n%s %s %s hdr:%s\n", kLong.c_str(), "", "", "", ""); },
       LOG_SOURCE_PLAIN, 1, [] { return "========\n" + kLong + "\n==========\n   hdr:\n"; }, nullptr},
      {"plain text longer than the stack buffer", [] { rtsp_plain("%s", kLong.c_str()); }, LOG_SOURCE_PLAIN, 0,
       [] { return kLong; }, nullptr},
  };
}

TEST(LogSink, EveryDoorWritesItsTextWholeInOneWriteAndTheHookSeesItUnchanged) {
  for (const Door& d : doors()) {
    SCOPED_TRACE(d.name);
    std::vector<std::string> out, err;
    HookRecorder hook;
    {
      StreamTap tap;
      d.print();
      tap.restore();
      out = tap.writes(0);
      err = tap.writes(1);
    }
    const std::string want = d.expected();
    const auto& written = d.stream == 0 ? out : err;
    const auto& other = d.stream == 0 ? err : out;
    ASSERT_EQ(written.size(), 1u) << "one write";
    EXPECT_EQ(written[0], want);
    EXPECT_TRUE(other.empty());
    ASSERT_EQ(hook.seen.size(), 1u);
    const Seen& s = hook.seen[0];
    EXPECT_EQ(s.source, d.source);
    EXPECT_EQ(s.stream, d.stream == 0 ? LOG_STREAM_OUT : LOG_STREAM_ERR);
    EXPECT_EQ(s.text, want);
    EXPECT_EQ(s.message, d.message ? d.message() : want);
    if (d.source == LOG_SOURCE_LINE) {
      EXPECT_EQ(s.file, "log_test.cpp");
      EXPECT_EQ(s.line, g_info_line);
    } else {
      EXPECT_EQ(s.file, "");
      EXPECT_EQ(s.line, 0);
    }
  }
}

// A message ends in exactly one "\n\r", whatever line ends it had.
TEST(LogSink, LogLinesEndInOneLineEnd) {
  struct Case {
    const char* message;
    const char* written_tail;
    const char* hook_message;
  };
  const Case cases[] = {
      {"no line end", "]\033[0m no line end\n\r", "no line end"},
      {"unix\n", "]\033[0m unix\n\r", "unix"},
      {"crlf\r\n", "]\033[0m crlf\n\r", "crlf"},
      {"two\n\n", "]\033[0m two\n\r", "two"},
      {"", "]\033[0m \n\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HookRecorder hook;
    std::vector<std::string> out;
    {
      StreamTap tap;
      LOG_ERR("%s", c.message);
      tap.restore();
      out = tap.writes(0);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("\033[1;31m[    log_test.cpp:", 0), 0u) << out[0];
    const std::string tail = c.written_tail;
    ASSERT_GE(out[0].size(), tail.size());
    EXPECT_EQ(out[0].substr(out[0].size() - tail.size()), tail);
    ASSERT_EQ(hook.seen.size(), 1u);
    EXPECT_EQ(hook.seen[0].message, c.hook_message);
  }
}

TEST(LogSink, SilentWritesNothingAndTheHookStillSeesEveryDoor) {
  HookRecorder hook;
  std::vector<std::string> out, err;
  {
    StreamTap tap;
    log_set_silent(true);
    for (const Door& d : doors()) d.print();
    log_set_silent(false);
    tap.restore();
    out = tap.writes(0);
    err = tap.writes(1);
  }
  EXPECT_TRUE(out.empty()) << out.size() << " writes on standard output, the first: " << (out.empty() ? "" : out[0]);
  EXPECT_TRUE(err.empty()) << err.size() << " writes on standard error";
  const auto all = doors();
  ASSERT_EQ(hook.seen.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(hook.seen[i].text, all[i].expected()) << all[i].name;
}

TEST(LogSink, SilentWithoutHookFormatsNothing) {
  log_set_hook(nullptr);
  std::vector<std::string> out, err;
  int n = -2;
  {
    StreamTap tap;
    log_set_silent(true);
    n = log_stderr("%s", kLong.c_str());
    LOG_NOTICE("rtsp teardown ...\n");
    log_set_silent(false);
    tap.restore();
    out = tap.writes(0);
    err = tap.writes(1);
  }
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(err.empty());
  // And loud again afterwards.
  {
    StreamTap tap;
    n = log_stderr("UNSUPPORTED: Play while playing.\n");
    tap.restore();
    err = tap.writes(1);
  }
  EXPECT_EQ(n, static_cast<int>(std::strlen("UNSUPPORTED: Play while playing.\n")));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], "UNSUPPORTED: Play while playing.\n");
}

// Lines from many threads at once never mix: each write is one whole line.
TEST(LogSink, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::string> out;
  {
    StreamTap tap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) rtsp_plain("thread %d line %d %s\n", t, i, std::string(100, 'x').c_str());
      });
    }
    for (auto& th : threads) th.join();
    tap.restore();
    out = tap.writes(0);
  }
  ASSERT_EQ(out.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& w : out) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(w.c_str(), "thread %d line %d", &t, &i), 2) << w;
    EXPECT_EQ(w, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
  }
}

// LogCapture takes the message of log lines and the whole text of every other door; two
// captures that live at once both see everything; a filtered one sees only its texts.
TEST(LogCaptureSupport, CapturesEveryDoorAndNests) {
  log_set_silent(true);
  LogCapture outer;
  LogCapture hal_only([](const LogText& t) { return t.source == LOG_SOURCE_HAL; });
  {
    LogCapture inner;
    LOG_INFO("TX:link success ...\n");
    rtsp_plain("serial num error\n");
    hal_printf("HDMI start success.\n");
    log_stderr("Invalid Session number\n");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"TX:link success ...", "serial num error\n",
                                                        "HDMI start success.\n", "Invalid Session number\n"}));
  }
  LOG_INFO("after the inner capture\n");
  log_set_silent(false);
  EXPECT_EQ(outer.lines().size(), 5u);
  EXPECT_TRUE(outer.contains("after the inner capture"));
  EXPECT_EQ(hal_only.lines(), std::vector<std::string>{"HDMI start success.\n"});
}

// The configuration parser's own complaints come through the sink on standard error.
TEST(LogSink, ConfigurationParserMessagesGoThroughTheSink) {
  TempRoot root;
  write_file(root.unit("/plor/sys_cfg.ini"), "[video]\nthis line is no key\n");
  LogCapture log([](const LogText& t) { return t.stream == LOG_STREAM_ERR; });
  log_set_silent(true);
  params_load();
  log_set_silent(false);
  params_free();
  EXPECT_TRUE(log.contains("iniparser: syntax error")) << (log.lines().empty() ? "" : log.lines()[0]);
}

// A lasting condition's line: when it starts, when its key changes, then once per interval
// while it stays (the clock wraps); after clear() its next start prints at once.
TEST(LogGate, PrintsOncePerChangeThenAtItsRate) {
  struct Step {
    int64_t key;
    uint32_t at_ms;
    bool clear_before;
    bool due;
  };
  const Step steps[] = {
      {6, 1000, false, true},     {6, 1300, false, false},   {6, 60999, false, false},
      {6, 61000, false, true},    {7, 61300, false, true},   {6, 61600, false, true},
      {6, 61900, true, true},     {6, 62200, false, false},  {6, 0xFFFFFF00u, false, true},
      {6, 0x0000EA00u, false, true}, {6, 0x0000EB00u, false, false},
  };
  LogGate gate;
  for (const Step& s : steps) {
    if (s.clear_before) gate.clear();
    EXPECT_EQ(gate.due_at(s.key, s.at_ms, 60000), s.due) << "key " << s.key << " at " << s.at_ms;
  }
}

}  // namespace
