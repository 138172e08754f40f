// The frame FIFO under concurrent producer, consumer and resets. Labelled for the
// ThreadSanitizer build as well.
#include "platform/queues/ringfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A producer stamps every frame with its sequence number at both ends; the consumer holds
// each frame while the producer makes a ring's worth of puts and more, and checks that the
// stamps are still intact and in order, while a third thread resets the ring now and then.
// The run ends after a number of frames and resets, not after a time. Run under
// ThreadSanitizer as well.
TEST(RingFifoStress, HeldFrameStaysIntactUnderPutsAndResets) {
  constexpr int32_t kSlot = 4096;
  constexpr uint32_t kFrames = 400;  // frames the consumer checks
  constexpr uint32_t kResets = 50;   // resets made during the run, at least
  ASSERT_EQ(ringfifo_video_alloc(kSlot), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint32_t> produced{0};
  std::atomic<uint32_t> resets{0};
  std::thread producer([&] {
    std::vector<uint8_t> f(kSlot);
    for (uint32_t seq = 1; !stop.load(); ++seq) {
      int32_t len = 8 + static_cast<int32_t>(seq % (kSlot - 8));
      std::memcpy(f.data(), &seq, 4);
      std::memcpy(f.data() + len - 4, &seq, 4);
      ringfifo_video_put(f.data(), len, 1, seq);
      produced.store(seq);
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  // Pacing, not synchronisation: resets spread over the run instead of emptying the ring
  // before every get.
  std::thread resetter([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(700));
      ringfifo_video_reset();
      resets.fetch_add(1);
    }
  });
  uint32_t last = 0;
  uint32_t received = 0;
  bool in_time = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < kFrames || resets.load() < kResets) {
    if (std::chrono::steady_clock::now() > deadline) {
      in_time = false;
      break;
    }
    VideoFifoSlot s;
    int32_t n = ringfifo_video_get(&s);
    if (n <= 0) {
      ringfifo_wait_put(ringfifo_put_generation(), 200);
      continue;
    }
    uint32_t head, tail;
    std::memcpy(&head, s.buffer, 4);
    std::memcpy(&tail, s.buffer + n - 4, 4);
    if (head != tail || head != s.pts || head <= last) bad.fetch_add(1);
    last = head;
    // Hold it while the producer puts more than a ring's worth, then check it again.
    uint32_t until = head + 2 * RINGFIFO_SLOTS;
    while (produced.load() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    uint32_t head2, tail2;
    std::memcpy(&head2, s.buffer, 4);
    std::memcpy(&tail2, s.buffer + n - 4, 4);
    if (head2 != head || tail2 != tail) bad.fetch_add(1);
    ++received;
  }
  stop = true;
  producer.join();
  resetter.join();
  EXPECT_TRUE(in_time) << received << " frames checked, " << resets.load() << " resets";
  EXPECT_EQ(bad.load(), 0);
  ringfifo_video_free();
}

TEST(RingFifoStress, FreeWaitsForAPutInFlight) {
  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<uint8_t> f(256 * 1024, 7);
    while (!stop.load()) ringfifo_video_put(f.data(), static_cast<int32_t>(f.size()), 1, 0);
  });
  for (int i = 0; i < 20; ++i) {
    ringfifo_video_free();
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  }
  stop = true;
  producer.join();
  ringfifo_video_free();
}

}  // namespace
