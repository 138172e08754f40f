// The intercom queues, the speaker thread and the level function.
#include "platform/speaker/speak_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "common/device_state.h"
#include "platform/queues/ringfifo.h"
#include "platform/queues/microphone_service.h"
#include "tests/support/test_support.h"

namespace {

struct QueueOps {
  const char* name;
  int (*init)();
  int (*free_queue)();
  int (*put)(const uint8_t*, int32_t, uint8_t);  // 1 queued, 0 dropped
  int32_t (*get)(IntercomSlot*);
  void (*reset)();
  IntercomQueue* queue;
  const char* full_text;
  int drops_per_message;  // 0: the message is paced by time (see MicrophoneQueue below)
};

// The microphone queue takes frames while the unit speaks.
int micp_init_speaking() {
  g_device.speak_on = 1;
  return micp_buffer_init();
}

int micp_put(const uint8_t* d, int32_t n, uint8_t tag) {
  int32_t before = g_micp_buffer.count;
  micp_buffer_put(d, n, tag);
  return g_micp_buffer.count > before;
}

const QueueOps kQueues[] = {
    {"speak", speak_buffer_init, speak_buffer_free, speak_buffer_put, speak_buffer_get, speak_buffer_reset,
     &g_speak_buffer, "speak buffer is full num = 12", 51},
    {"micp", micp_init_speaking, micp_buffer_free, micp_put, micp_buffer_get, micp_buffer_reset, &g_micp_buffer,
     "micp buffer is full num = 12", 0},
};

void PrintTo(const QueueOps& q, std::ostream* os) { *os << q.name; }

class Queue : public ::testing::TestWithParam<QueueOps> {
 protected:
  void SetUp() override { ASSERT_EQ(GetParam().init(), 0); }
  void TearDown() override { GetParam().free_queue(); }
  static int put_byte(uint8_t v, int32_t len = 16) {
    std::vector<uint8_t> b(static_cast<size_t>(len), v);
    return GetParam().put(b.data(), len, 26);
  }
};

TEST_P(Queue, ThirteenthPutIsDroppedAndTheOldestComesFirst) {
  for (int i = 0; i < INTERCOM_SLOTS; ++i) EXPECT_EQ(put_byte(static_cast<uint8_t>(i)), 1);
  EXPECT_EQ(put_byte(99), 0);
  EXPECT_EQ(GetParam().queue->count.load(), 12);
  IntercomSlot s;
  for (int i = 0; i < INTERCOM_SLOTS; ++i) {
    ASSERT_EQ(GetParam().get(&s), 16);
    EXPECT_EQ(s.data[0], i);
    EXPECT_EQ(s.tag, 26);
  }
  s.len = 77;
  EXPECT_EQ(GetParam().get(&s), 0);
  EXPECT_EQ(s.len, 77) << "an empty get leaves the out record";
}

TEST_P(Queue, ResetEmptiesItAndStartsAgainAtSlotZero) {
  for (int i = 0; i < 3; ++i) put_byte(static_cast<uint8_t>(i));
  IntercomSlot s;
  ASSERT_EQ(GetParam().get(&s), 16);
  GetParam().reset();
  EXPECT_EQ(GetParam().queue->count.load(), 0);
  EXPECT_EQ(GetParam().queue->put_index, 0);
  EXPECT_EQ(GetParam().queue->get_index, 0);
  EXPECT_EQ(GetParam().get(&s), 0);
  // The queue still takes frames, the first one after the reset coming out first.
  EXPECT_EQ(put_byte(42), 1);
  ASSERT_EQ(GetParam().get(&s), 16);
  EXPECT_EQ(s.data[0], 42);
}

TEST_P(Queue, IndexWrapsToSlotZero) {
  IntercomSlot s;
  for (int i = 0; i < INTERCOM_SLOTS; ++i) {
    put_byte(1);
    GetParam().get(&s);
  }
  EXPECT_EQ(GetParam().queue->put_index.load(), 0);
  put_byte(5);
  EXPECT_EQ(GetParam().queue->put_index.load(), 1);
  ASSERT_EQ(GetParam().get(&s), 16);
  EXPECT_EQ(s.data[0], 5);
  EXPECT_EQ(speak_buffer_next(11), 0);
  EXPECT_EQ(micp_buffer_next(3), 4);
}

TEST_P(Queue, FullMessageIsPacedEvenWhenBlocksAreQueuedBetween) {
  const int n = GetParam().drops_per_message;
  if (n == 0) GTEST_SKIP() << "this queue's message is paced by time";
  for (int i = 0; i < INTERCOM_SLOTS; ++i) put_byte(1);
  LogCapture log;
  for (int i = 1; i < n; ++i) put_byte(2);
  EXPECT_EQ(log.count("buffer is full"), 0u);
  put_byte(2);
  EXPECT_EQ(log.count(GetParam().full_text), 1u);
  // A successful put in between does not lower the drop count.
  IntercomSlot s;
  GetParam().get(&s);
  EXPECT_EQ(put_byte(3), 1);
  for (int i = 1; i < n; ++i) put_byte(2);
  EXPECT_EQ(log.count("buffer is full"), 1u);
  put_byte(2);
  EXPECT_EQ(log.count("buffer is full"), 2u);
}

TEST_P(Queue, BlockOverTwoHundredFiftySixBytesIsDroppedWhole) {
  EXPECT_EQ(put_byte(1, 257), 0);
  EXPECT_EQ(put_byte(1, 0), 0);
  EXPECT_EQ(GetParam().queue->count.load(), 0);
  EXPECT_EQ(put_byte(1, 256), 1);
  IntercomSlot s;
  EXPECT_EQ(GetParam().get(&s), 256);
}

TEST_P(Queue, HeldBlockSurvivesLaterPuts) {
  for (int i = 0; i < INTERCOM_SLOTS; ++i) put_byte(static_cast<uint8_t>(i));
  IntercomSlot held;
  ASSERT_EQ(GetParam().get(&held), 16);
  for (int i = 0; i < INTERCOM_SLOTS; ++i) put_byte(0xEE);
  EXPECT_EQ(held.data[0], 0);
  EXPECT_EQ(held.data[15], 0);
}

TEST_P(Queue, FreeIsSafeToRepeatAndRefusesUse) {
  put_byte(1);
  LogCapture log;
  GetParam().free_queue();
  GetParam().free_queue();
  EXPECT_EQ(log.count("begin free speaker mem"), 2u);
  IntercomSlot s;
  EXPECT_EQ(GetParam().get(&s), 0);
  EXPECT_EQ(put_byte(1), 0);
  ASSERT_EQ(GetParam().init(), 0);
  EXPECT_EQ(GetParam().queue->count.load(), 0);
  EXPECT_EQ(put_byte(4), 1);
}

INSTANTIATE_TEST_SUITE_P(Queues, Queue, ::testing::ValuesIn(kQueues),
                         [](const auto& info) { return std::string(info.param.name); });

// The microphone queue's full message comes when drops begin and then at most every 10 s
// while they go on, in its own words; a second without drops ends the condition, and the
// next drop is told at once.
TEST(MicrophoneQueue, FullMessageOnceWhenDropsBeginThenAtALimitedRate) {
  ASSERT_EQ(micp_init_speaking(), 0);
  const uint8_t b[16] = {1};
  for (int i = 0; i < INTERCOM_SLOTS; ++i) ASSERT_EQ(intercom_queue_put_at(g_micp_buffer, b, 16, 26, 0), 1);
  LogCapture log;
  IntercomSlot s;
  // 25 s of a producer one frame ahead every 21 ms: a drop on most puts, a block taken now
  // and then.
  uint32_t t = 1000;
  for (; t < 26000; t += 21) {
    if (t % 5 == 0) micp_buffer_get(&s);
    intercom_queue_put_at(g_micp_buffer, b, 16, 26, t);
  }
  EXPECT_EQ(log.count("micp buffer is full num = "), 3u) << "at 1 s, 11 s and 21 s";
  EXPECT_EQ(log.count("micp buffer is full num = 12"), 3u);
  // A second without drops, then drops again: told at once.
  intercom_queue_put_at(g_micp_buffer, b, 16, 26, t + 1500);
  EXPECT_EQ(log.count("micp buffer is full num = "), 4u);
  micp_buffer_free();
}

// With the unit's microphone off, frames are not queued at all.
TEST(MicrophoneQueue, NothingIsQueuedWhileTheUnitDoesNotSpeak) {
  ASSERT_EQ(micp_init_speaking(), 0);
  g_device.speak_on = 0;
  LogCapture log;
  const uint8_t b[16] = {1};
  for (int i = 0; i < 200; ++i) micp_buffer_put(b, 16, 26);
  EXPECT_EQ(g_micp_buffer.count.load(), 0);
  EXPECT_FALSE(log.contains("micp buffer is full"));
  g_device.speak_on = 1;
  micp_buffer_put(b, 16, 26);
  EXPECT_EQ(g_micp_buffer.count.load(), 1);
  micp_buffer_free();
}

TEST(Intercom, LevelInDecibels) {
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 480; ++i) {
    int16_t v = (i % 2) ? 1000 : -1000;
    pcm.push_back(static_cast<uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  EXPECT_EQ(audio_level_db(pcm.data(), static_cast<int32_t>(pcm.size())), 60);
  std::vector<uint8_t> zero(960, 0);
  EXPECT_EQ(audio_level_db(zero.data(), 960), 0);
  const uint8_t loud[2] = {0x00, 0x80};  // -32768
  EXPECT_EQ(audio_level_db(loud, 2), static_cast<int32_t>(20 * std::log10(32768.0)));
  EXPECT_EQ(audio_level_db(nullptr, 10), 0);
  EXPECT_EQ(audio_level_db(zero.data(), 1), 0);
}

// The intercom decoder is not set up here, so the platform refuses every block: the thread
// logs the refusal, drops the block and takes the next ones.
TEST(SpeakerThread, ARefusedBlockCostsThatBlockAndTheThreadGoesOn) {
  ASSERT_EQ(speak_buffer_init(), 0);
  LogCapture log;
  int32_t chn = 1;
  std::thread t([&] { speak_service_thread(&chn); });
  ASSERT_TRUE(wait_until([] { return g_device.speaker_running == 1; }, std::chrono::seconds(20)));
  uint8_t block[100] = {0xFF, 0xF1};
  speak_buffer_put(block, sizeof block, 26);
  ASSERT_TRUE(wait_until([&] { return log.contains("HI_MPI_ADEC_SendStream(1) failed with 0x"); },
                         std::chrono::seconds(20)));
  // More blocks are taken, although each is refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(speak_buffer_put(block, sizeof block, 26), 1);
  EXPECT_TRUE(wait_until([] { return g_speak_buffer.count.load() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(g_device.speaker_running, 1);
  EXPECT_FALSE(log.contains("close pafd_t ..."));
  g_device.speaker_running = 0;
  ringfifo_notify_put();
  t.join();
  EXPECT_TRUE(log.contains("ADEC chn = 1"));
  EXPECT_TRUE(log.contains("close pafd_t ..."));
  speak_buffer_free();
}

TEST(SpeakerThread, EndsWithinAPassOnceItsFlagIsCleared) {
  ASSERT_EQ(speak_buffer_init(), 0);
  LogCapture log;
  int32_t chn = 1;
  std::thread t([&] { speak_service_thread(&chn); });
  ASSERT_TRUE(wait_until([] { return g_device.speaker_running == 1; }, std::chrono::seconds(20)));
  g_device.speaker_running = 0;
  // The thread sees the cleared flag on its next pass and leaves through its close.
  EXPECT_TRUE(wait_until([&] { return log.contains("close pafd_t ..."); }, std::chrono::seconds(20)));
  t.join();
  speak_buffer_free();
}

TEST(SpeakerThread, StartLogsTheChannel) {
  ASSERT_EQ(speak_buffer_init(), 0);
  LogCapture log;
  static int32_t chn = 1;
  EXPECT_EQ(speak_service_start(&chn), 0);
  EXPECT_TRUE(log.contains("adchn = 1"));
  ASSERT_TRUE(wait_until([] { return g_device.speaker_running == 1; }, std::chrono::seconds(20)));
  g_device.speaker_running = 0;
  EXPECT_TRUE(wait_until([&] { return log.contains("close pafd_t ..."); }, std::chrono::seconds(20)));
  // The queue stays: the detached thread may still be on its way out.
}

}  // namespace
