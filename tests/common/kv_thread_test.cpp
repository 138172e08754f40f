// The loop record: a thread that runs until stopped, whose pauses a stop ends at once and
// whose pauses the emulated board's clock can let pass; a stop waits for the thread, a
// second start of a running loop starts nothing, and a loop whose body returned starts anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/kv_thread.h"
#include "emu/clock.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

KvLoop g_loop;
std::atomic<int> g_passes{0};
std::atomic<int> g_bodies{0};
std::atomic<bool> g_in_pause{false};

// Passes with an hour's pause between them: only a stop (or a skipped clock) ends one.
void* hour_loop(void*) {
  g_bodies.fetch_add(1);
  while (!g_loop.stopped()) {
    g_passes.fetch_add(1);
    g_in_pause = true;
    if (g_loop.pause(3600u * 1000u)) break;
  }
  return nullptr;
}

// A body that ends on its own after one pass.
void* one_pass(void*) {
  g_bodies.fetch_add(1);
  g_passes.fetch_add(1);
  return nullptr;
}

// A body that stops its own loop: only the ask is made, since a thread cannot wait for itself.
void* stops_itself(void*) {
  g_bodies.fetch_add(1);
  g_loop.stop();
  g_passes = g_loop.stopped() ? 1 : 0;
  return nullptr;
}

class LoopRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    g_passes = 0;
    g_bodies = 0;
    g_in_pause = false;
  }
  void TearDown() override {
    g_loop.stop();
    emu_pauses_skip(false);
    emu_paused_ms_reset();
  }
};

TEST_F(LoopRecord, AStopEndsTheThreadInItsPauseAndWaitsForIt) {
  ASSERT_EQ(g_loop.start("loop_test", hour_loop), 0);
  EXPECT_TRUE(g_loop.running());
  ASSERT_TRUE(wait_until([] { return g_in_pause.load(); }, 60s));
  EXPECT_EQ(g_loop.start("loop_test", hour_loop), 0) << "a running loop is left as it is";
  g_loop.stop();
  EXPECT_FALSE(g_loop.running());
  EXPECT_TRUE(g_loop.finished()) << "stop came back after the body had returned";
  EXPECT_TRUE(g_loop.stopped());
  EXPECT_EQ(g_bodies, 1);
  EXPECT_EQ(g_passes, 1);
  g_loop.stop();  // a second stop does nothing
  EXPECT_EQ(emu_paused_ms(), 0u) << "a real pause counts nothing";
}

TEST_F(LoopRecord, ABodyThatReturnedIsStartedAgainAndAStartClearsTheStop) {
  ASSERT_EQ(g_loop.start("loop_test", one_pass), 0);
  ASSERT_TRUE(wait_until([] { return g_loop.finished(); }, 60s));
  EXPECT_TRUE(g_loop.running()) << "not yet joined";
  g_loop.ask_stop();
  EXPECT_TRUE(g_loop.stopped());
  ASSERT_EQ(g_loop.start("loop_test", one_pass), 0);
  EXPECT_FALSE(g_loop.stopped());
  ASSERT_TRUE(wait_until([] { return g_bodies == 2; }, 60s));
  g_loop.stop();
  EXPECT_EQ(g_passes, 2);
}

TEST_F(LoopRecord, AThreadThatStopsItsOwnLoopOnlyAsks) {
  ASSERT_EQ(g_loop.start("loop_test", stops_itself), 0);
  ASSERT_TRUE(wait_until([] { return g_loop.finished(); }, 60s));
  EXPECT_EQ(g_passes, 1) << "the ask holds inside the thread";
  g_loop.stop();
  EXPECT_FALSE(g_loop.running());
}

TEST_F(LoopRecord, ThePausesAreTheBoardsAndASkippedClockLetsThemPass) {
  emu_pauses_skip(true);
  emu_paused_ms_reset();
  ASSERT_EQ(g_loop.start("loop_test", hour_loop), 0);
  ASSERT_TRUE(wait_until([] { return g_passes >= 3; }, 60s)) << "hour-long pauses pass at once";
  g_loop.stop();
  EXPECT_GE(emu_paused_ms(), 2u * 3600u * 1000u);
  EXPECT_EQ(emu_pauses_taken().front(), 3600u * 1000u * 1000u) << "each pause counted in microseconds";
  // After a stop (until the next start) a real pause ends at once.
  emu_pauses_skip(false);
  EXPECT_TRUE(g_loop.pause(3600u * 1000u));
}

}  // namespace
