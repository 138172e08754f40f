/*
 * Exercises the heartbeat sender at two levels: single steps on an anonymous pipe, then the whole
 * thread on a path under a temporary root. The step tests pass in the descriptor and counter, so
 * wraparound and write failure show without waiting. The thread tests share the path and end the
 * thread differently, by closing the reader or by clearing a flag in the global device state.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/daemon_monitor.h"
#include "common/device_state.h"
#include "tests/support/test_support.h"

namespace {

// Needs a non-blocking descriptor: an empty pipe then gives -1 and ends the loop, where a blocking
// one would hang while the write end is open.
std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Heartbeat, CounterRunsTo128ThenStartsAgain) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  uint8_t counter = 0;
  std::string expected;
  std::string got;
  for (int i = 0; i < 131; ++i) {
    // The counter has 129 values, 0 to 128, so i = 128 sends 128 and i = 129 sends 0.
    expected += "being alives" + std::to_string(i % 129);
    ASSERT_EQ(daemon_monitor_step(p[1], &counter), 0);
    got += read_available(p[0]);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(counter, 2) << "the 130th message carried 0, the 131st 1";
  close(p[0]);
  close(p[1]);
}

TEST(Heartbeat, EndsWhenTheReaderCloses) {
  // With the default action, writing to a pipe without a reader would kill the test process
  // instead of returning EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  uint8_t counter = 5;
  LogCapture log;
  EXPECT_EQ(daemon_monitor_step(p[1], &counter), -1);
  EXPECT_EQ(counter, 5);
  EXPECT_TRUE(log.contains("write data failed,Broken pipe"));
  close(p[1]);
}

// The thread makes the pipe, waits for the daemon, sends every 2 s, and ends on a closed reader.
TEST(Heartbeat, ThreadFeedsTheNamedPipe) {
  TempRoot root;
  std::string fifo = root.unit("/tmp/daemon_fifo");
  LogCapture log;
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, nullptr, daemon_monitor_thread, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return file_exists(fifo); }, std::chrono::seconds(20)));
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[64];
  // A pipe keeps no message boundaries, so a read may return part of a message; collect until both
  // 13-byte messages are in.
  while (got.size() < std::string("being alives0being alives1").size()) {
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "being alives0being alives1");
  // Must precede the join, since the closed reader is what makes the thread's write fail.
  close(fd);
  pthread_join(tid, nullptr);  // the next write fails and the thread ends
  EXPECT_TRUE(log.contains("write data failed,"));
}

TEST(Heartbeat, ExistingRegularFileIsWrittenLikeThePipe) {
  TempRoot root;
  std::string path = root.unit("/tmp/daemon_fifo");
  write_file(path, "");
  LogCapture log;
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, nullptr, daemon_monitor_thread, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return read_file(path).size() >= 13; }, std::chrono::seconds(20)));
  EXPECT_EQ(read_file(path).substr(0, 13), "being alives0");
  EXPECT_TRUE(log.contains("the daemon fifo has created"));
  // A regular file has no reader to close, so the flag has to stop the thread.
  g_device.daemon_monitor_running = 0;  // the loop ends after its next pause
  pthread_join(tid, nullptr);
}

}  // namespace
