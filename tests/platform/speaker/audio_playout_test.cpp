// The live output's playout step, driven against a model of an output that plays one frame
// per period at its own clock: a backlog goes, what the queue never needed goes after a
// watch, the delay after an output's stall comes back to what it was, an output that
// starved takes frames again at once.
#include "platform/queues/audio_playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// One output fed by a producer at the output's own rate: per period the output plays one
// frame (when it has one) and the producer offers `per_period` frames, each asked through
// the step first.
struct Output {
  uint32_t queued = 0;  // frames waiting at the output
  uint32_t seen = 0;    // what the step saw last
  void period(AudioPlayout* p, uint32_t per_period, uint32_t now_ms) {
    if (queued > 0) --queued;
    for (uint32_t i = 0; i < per_period; ++i) {
      seen = queued;
      if (audio_playout_step(p, queued, now_ms) == PlayoutVerdict::play) ++queued;
    }
  }
};

TEST(AudioPlayout, ABacklogGoesAndTheQueueComesBackToItsNormalDepth) {
  struct Case {
    uint32_t target, limit, backlog;
  };
  for (Case c : {Case{2, 3, 30}, Case{2, 4, 12}, Case{1, 2, 30}, Case{3, 5, 8}}) {
    SCOPED_TRACE(::testing::Message() << "target " << c.target << " limit " << c.limit << " backlog " << c.backlog);
    LogCapture log;
    AudioPlayout p(1, 0, c.target, c.limit);
    Output out;
    out.queued = out.seen = c.backlog;
    // The backlog drains by one a period while what arrives meanwhile is dropped.
    uint32_t periods = 0;
    while (out.seen > c.target && periods < 100) out.period(&p, 1, periods++ * 21);
    EXPECT_LE(periods, c.backlog) << "the backlog is gone within a queue's time";
    EXPECT_EQ(out.seen, c.target);
    EXPECT_GE(p.dropped.load(), c.backlog - c.target - 1);
    // The producer runs in step with the output: nothing needs to wait, so what the target
    // holds is only delay, and it goes after a watch in which it was never needed.
    const uint32_t watch_periods = kAudioPlayoutWatchMs / 21 + 2;
    for (uint32_t i = 0; i < watch_periods + c.target + 1; ++i) out.period(&p, 1, periods++ * 21);
    EXPECT_EQ(out.seen, 0u) << "back to its normal depth";
    // From then on every frame plays.
    const uint64_t dropped = p.dropped.load();
    for (int i = 0; i < 500; ++i) {
      out.period(&p, 1, periods++ * 21);
      EXPECT_EQ(out.seen, 0u);
    }
    EXPECT_EQ(p.dropped.load(), dropped);
    EXPECT_TRUE(log.contains("audio output 1/0: ")) << "drops are logged";
  }
}

// Frames that wait before every frame of a whole watch are only delay; a watch in which one
// frame found fewer waiting keeps them (the queue needed them for that one).
TEST(AudioPlayout, TrimsOnlyWhatAWholeWatchNeverNeeded) {
  struct Case {
    const char* what;
    uint32_t steady;   // frames waiting before each frame
    uint32_t dip_at;   // the frame (from 1) that finds `dip` waiting instead; 0: none
    uint32_t dip;
    uint32_t dropped;  // frames dropped once the watch has run
  };
  const Case cases[] = {
      {"one frame never needed", 1, 0, 0, 1},
      {"two frames never needed", 2, 0, 0, 2},
      {"one of two needed once", 2, 50, 1, 1},
      {"the queue ran dry once", 1, 50, 0, 0},
      {"nothing waits", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioPlayout p(1, 0, 2, 3);
    // A frame every 20 ms through one watch and a little more, each finding the same number
    // waiting (as a queue that stays where it is): the verdicts of the frames after the watch.
    uint32_t t = 0, n = 0;
    for (; t <= kAudioPlayoutWatchMs; t += 20) {
      ++n;
      const uint32_t queued = n == c.dip_at ? c.dip : c.steady;
      EXPECT_EQ(PlayoutVerdict::play, audio_playout_step(&p, queued, t)) << "within the watch, at " << t;
    }
    // The frames that follow find fewer waiting as the drops take effect.
    uint32_t queued = c.steady, dropped = 0;
    for (int i = 0; i < 10; ++i, t += 20) {
      if (audio_playout_step(&p, queued, t) == PlayoutVerdict::drop) {
        ++dropped;
        if (queued > 0) --queued;  // the output played one and nothing came in its place
      }
    }
    EXPECT_EQ(c.dropped, dropped);
    EXPECT_EQ(c.steady - c.dropped, queued);
  }
}

// A receiver's output whose clock stops for 3 s: frames come at the output's own rate, each a
// little after the output's period begins, with a few ms of jitter. What each frame waits at
// the output is its share of the sound's delay against the picture; a while after the stall
// every frame waits again as long as before it, within 10 ms.
TEST(AudioPlayout, AfterAnOutputStallTheDelayComesBackWithinFiveSeconds) {
  constexpr uint64_t kPeriodUs = 1024 * 1000000ull / 48000;  // 21333 us
  constexpr uint64_t kStallFromUs = 20000000, kStallUs = 3000000;
  constexpr uint64_t kEndUs = 40000000;
  AudioPlayout p(1, 0, 2, 3);
  std::deque<uint64_t> queue;  // when each waiting frame arrived
  uint32_t seed = 12345;
  auto jitter_us = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint64_t>((seed >> 16) % 5000);
  };
  struct Waited {
    uint64_t played_us;
    double ms;
  };
  std::vector<Waited> waited;
  uint64_t dropped_before_stall = 0;
  for (uint64_t k = 0; k * kPeriodUs < kEndUs; ++k) {
    const uint64_t tick = k * kPeriodUs;
    // The output's period: it plays the oldest frame, unless its clock stands still.
    const bool stalled = tick >= kStallFromUs && tick < kStallFromUs + kStallUs;
    if (!stalled && !queue.empty()) {
      waited.push_back({tick, static_cast<double>(tick - queue.front()) / 1000.0});
      queue.pop_front();
    }
    // One frame arrives 5 to 10 ms into the period and asks the playout.
    const uint64_t arrives = tick + 5000 + jitter_us();
    if (audio_playout_step(&p, static_cast<uint32_t>(queue.size()), static_cast<uint32_t>(arrives / 1000)) ==
        PlayoutVerdict::play)
      queue.push_back(arrives);
    if (tick < kStallFromUs) dropped_before_stall = p.dropped.load();
  }
  EXPECT_EQ(0u, dropped_before_stall) << "a steady stream loses nothing";
  std::vector<double> before;
  for (const Waited& w : waited)
    if (w.played_us > 5000000 && w.played_us < kStallFromUs) before.push_back(w.ms);
  ASSERT_FALSE(before.empty());
  std::sort(before.begin(), before.end());
  const double usual = before[before.size() / 2];
  const uint64_t back_by = kStallFromUs + kStallUs + 5000000;
  for (const Waited& w : waited)
    if (w.played_us >= back_by) {
      EXPECT_NEAR(usual, w.ms, 10.0) << "played at " << w.played_us / 1000 << " ms";
    }
}

TEST(AudioPlayout, BurstsAfterStallsNeverLeaveMoreThanTheLimit) {
  AudioPlayout p(0, 0, 2, 3);
  Output out;
  uint32_t t = 0;
  for (int round = 0; round < 20; ++round) {
    // A stall: the producer delivers nothing for a while, the output starves ...
    for (int i = 0; i < 10; ++i) out.period(&p, 0, t += 21);
    EXPECT_EQ(out.queued, 0u);
    // ... and then everything at once.
    out.period(&p, 10, t += 21);
    EXPECT_LE(out.queued, p.limit + 1);
    for (int i = 0; i < 50; ++i) {
      out.period(&p, 1, t += 21);
      EXPECT_LE(out.queued, p.limit);
    }
  }
}

TEST(AudioPlayout, AStarvedOutputTakesTheNextFrameAtOnce) {
  AudioPlayout p(1, 0, 2, 3);
  EXPECT_EQ(audio_playout_step(&p, 9, 0), PlayoutVerdict::drop);
  EXPECT_EQ(audio_playout_step(&p, 0, 20), PlayoutVerdict::play);
  EXPECT_EQ(audio_playout_step(&p, 1, 40), PlayoutVerdict::play);
  EXPECT_EQ(audio_playout_step(&p, 3, 60), PlayoutVerdict::play) << "at the limit: still played";
  EXPECT_EQ(audio_playout_step(&p, 4, 80), PlayoutVerdict::drop);
  EXPECT_EQ(audio_playout_step(&p, 3, 100), PlayoutVerdict::drop) << "until back at the target";
  EXPECT_EQ(audio_playout_step(&p, 2, 120), PlayoutVerdict::play);
  EXPECT_EQ(p.played.load(), 4u);
  EXPECT_EQ(p.dropped.load(), 3u);
}

TEST(AudioPlayout, DropsAreLoggedOnceAndThenAtALimitedRate) {
  LogCapture log;
  AudioPlayout p(1, 0, 2, 3);
  for (uint32_t t = 0; t < 10000; t += 20) audio_playout_step(&p, 10, t);
  EXPECT_EQ(log.count("frames dropped to keep up"), 2u) << "at 0 ms and 5000 ms";
  audio_playout_lost(&p, 10000);
  EXPECT_EQ(log.count("frames dropped to keep up"), 3u);
}

}  // namespace
