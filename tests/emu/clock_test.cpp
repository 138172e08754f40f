// The board's pauses (port_pause_ms, port_pause_us, port_pause_on, port_pause_on_us): a real pause on a condition ends at
// its event, or at its time without one; skipped pauses pass at once, count their time and
// still tell whether the event is there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "emu/clock.h"
#include "port/port.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::condition_variable g_cv;
bool g_event = false;
bool event_there() { return g_event; }

class BoardPauses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(g_lock);
    g_event = false;
  }
  void TearDown() override {
    emu_pauses_skip(false);
    emu_paused_ms_reset();
  }
  static bool pause_on(uint32_t ms) {
    std::unique_lock<std::mutex> lock(g_lock);
    return port_pause_on(g_cv, lock, ms, event_there);
  }
  static void raise() {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_event = true;
    }
    g_cv.notify_all();
  }
};

TEST_F(BoardPauses, ARealPauseEndsAtItsEvent) {
  // An hour's pause: only the event can end it within the test's deadline.
  std::future<bool> paused = std::async(std::launch::async, [] { return pause_on(3600u * 1000u); });
  raise();
  ASSERT_EQ(paused.wait_for(60s), std::future_status::ready) << "the event ends the pause";
  EXPECT_TRUE(paused.get());
  EXPECT_EQ(emu_paused_ms(), 0u) << "a real pause counts nothing";
}

TEST_F(BoardPauses, ARealPauseWithoutItsEventEndsAtItsTime) {
  EXPECT_FALSE(pause_on(1));
  port_pause_ms(1);
  EXPECT_EQ(emu_paused_ms(), 0u);
}

TEST_F(BoardPauses, SkippedPausesPassAtOnceAndCountTheirTime) {
  emu_pauses_skip(true);
  emu_paused_ms_reset();
  // Pauses of an hour each: a pause that waited would outlast the test's time-out.
  EXPECT_FALSE(pause_on(3600u * 1000u)) << "no event: the pause passes as timed out";
  port_pause_ms(3600u * 1000u);
  raise();
  EXPECT_TRUE(pause_on(500)) << "an event already there is seen";
  EXPECT_EQ(emu_paused_ms(), 2u * 3600u * 1000u + 500u);
  emu_paused_ms_reset();
  EXPECT_EQ(emu_paused_ms(), 0u);
  emu_pauses_skip(false);
  EXPECT_TRUE(pause_on(3600u * 1000u)) << "a real pause whose event is there returns at once";
  EXPECT_EQ(emu_paused_ms(), 0u);
}

TEST_F(BoardPauses, MicrosecondPausesAreCountedOneByOne) {
  emu_pauses_skip(true);
  emu_paused_ms_reset();
  port_pause_us(50);
  port_pause_us(3600ull * 1000u * 1000u);
  {
    std::unique_lock<std::mutex> lock(g_lock);
    EXPECT_FALSE(port_pause_on_us(g_cv, lock, 500, [](const void* e) { return *static_cast<const bool*>(e); }, &g_event));
  }
  EXPECT_EQ(emu_pauses_taken(), (std::vector<uint64_t>{50, 3600ull * 1000u * 1000u, 500}));
  EXPECT_EQ(emu_paused_us(), 3600ull * 1000u * 1000u + 550u);
  EXPECT_EQ(emu_paused_ms(), 3600u * 1000u) << "whole milliseconds";
  emu_paused_ms_reset();
  EXPECT_TRUE(emu_pauses_taken().empty());
  emu_pauses_skip(false);
  raise();
  std::unique_lock<std::mutex> lock(g_lock);
  EXPECT_TRUE(port_pause_on_us(g_cv, lock, 3600ull * 1000u * 1000u, [](const void* e) { return *static_cast<const bool*>(e); },
                               &g_event))
      << "a real pause whose event is there returns at once";
}

}  // namespace
