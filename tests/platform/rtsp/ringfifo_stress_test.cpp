// The frame FIFO under concurrent producer, consumer and resets. Labelled for the
// ThreadSanitizer build as well.
#include "platform/rtsp/ringfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A producer stamps every frame with its sequence number at both ends; the consumer holds
// each frame a while and checks that the stamps are still intact and in order, while a
// third thread resets the ring now and then. Run under ThreadSanitizer as well.
TEST(RingFifoStress, HeldFrameStaysIntactUnderPutsAndResets) {
  constexpr int32_t kSlot = 4096;
  ASSERT_EQ(ringfifo_video_alloc(kSlot), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint32_t> received{0};
  std::thread producer([&] {
    std::vector<uint8_t> f(kSlot);
    for (uint32_t seq = 1; !stop.load(); ++seq) {
      int32_t len = 8 + static_cast<int32_t>(seq % (kSlot - 8));
      std::memcpy(f.data(), &seq, 4);
      std::memcpy(f.data() + len - 4, &seq, 4);
      ringfifo_video_put(f.data(), len, 1, seq);
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread resetter([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(700));
      ringfifo_video_reset();
    }
  });
  uint32_t last = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < end) {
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
    // Hold it while the producer refills the ring, then check it again.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    uint32_t head2, tail2;
    std::memcpy(&head2, s.buffer, 4);
    std::memcpy(&tail2, s.buffer + n - 4, 4);
    if (head2 != head || tail2 != tail) bad.fetch_add(1);
    received.fetch_add(1);
  }
  stop = true;
  producer.join();
  resetter.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(received.load(), 100u);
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
