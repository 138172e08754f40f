// The live output's playout step, driven against a model of an output that plays one frame
// per period at its own clock: a backlog goes, a queue near its target stays as it is, an
// output that starved takes frames again at once.
#include "platform/queues/audio_playout.h"

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(AudioPlayout, ABacklogDropsToTheTargetAndStaysThere) {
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
    // From then on every frame plays: the queue is at its target, nothing is dropped.
    const uint64_t dropped = p.dropped.load();
    for (int i = 0; i < 500; ++i) {
      out.period(&p, 1, (periods + i) * 21);
      EXPECT_LE(out.queued, c.limit);
    }
    EXPECT_EQ(p.dropped.load(), dropped);
    EXPECT_EQ(out.seen, c.target) << "each frame finds the target waiting before it";
    EXPECT_TRUE(log.contains("audio output 1/0: ")) << "drops are logged";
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
