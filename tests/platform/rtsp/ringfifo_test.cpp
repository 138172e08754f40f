#include "platform/rtsp/ringfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/rtsp/rtspservice.h"
#include "port/mpp/mpp.h"
#include "tests/support/test_support.h"

namespace {

std::vector<uint8_t> frame_of(size_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

// A plain video or audio put of a frame whose bytes all equal `fill`.
struct VideoRing {
  static int alloc(int32_t n) { return ringfifo_video_alloc(n); }
  static void put(const std::vector<uint8_t>& f) {
    ringfifo_video_put(f.data(), static_cast<int32_t>(f.size()), 1, 77);
  }
  static int32_t get(uint8_t* first) {
    VideoFifoSlot s;
    int32_t n = ringfifo_video_get(&s);
    if (n > 0) *first = s.buffer[0];
    return n;
  }
  static void reset() { ringfifo_video_reset(); }
  static void free_ring() { ringfifo_video_free(); }
  static FrameFifo<VideoFifoSlot>& ring() { return g_video_fifo; }
  static constexpr int32_t kSlot = 4096;
};
struct AudioRing {
  static int alloc(int32_t n) { return ringfifo_audio_alloc(n); }
  static void put(const std::vector<uint8_t>& f) {
    ringfifo_audio_put(f.data(), static_cast<int32_t>(f.size()), 5, 6);
  }
  static int32_t get(uint8_t* first) {
    AudioFifoSlot s;
    int32_t n = ringfifo_audio_get(&s);
    if (n > 0) *first = s.buffer[0];
    return n;
  }
  static void reset() { ringfifo_audio_reset(); }
  static void free_ring() { ringfifo_audio_free(); }
  static FrameFifo<AudioFifoSlot>& ring() { return g_audio_fifo; }
  static constexpr int32_t kSlot = RINGFIFO_AUDIO_SLOT_BYTES;
};
struct RelayVideoRing {
  static int alloc(int32_t n) { return ringfifo_relay_video_alloc(n); }
  static void put(const std::vector<uint8_t>& f) {
    ringfifo_relay_video_put(f.data(), static_cast<int32_t>(f.size()), 0, 1);
  }
  static int32_t get(uint8_t* first) {
    VideoFifoSlot s;
    int32_t n = ringfifo_relay_video_get(&s);
    if (n > 0) *first = s.buffer[0];
    return n;
  }
  static void reset() { ringfifo_relay_video_reset(); }
  static void free_ring() { ringfifo_relay_video_free(); }
  static FrameFifo<VideoFifoSlot>& ring() { return g_relay_video_fifo; }
  static constexpr int32_t kSlot = 4096;
};
struct RelayAudioRing {
  static int alloc(int32_t n) { return ringfifo_relay_audio_alloc(n); }
  static void put(const std::vector<uint8_t>& f) {
    ringfifo_relay_audio_put(f.data(), static_cast<int32_t>(f.size()), 5, 6);
  }
  static int32_t get(uint8_t* first) {
    AudioFifoSlot s;
    int32_t n = ringfifo_relay_audio_get(&s);
    if (n > 0) *first = s.buffer[0];
    return n;
  }
  static void reset() { ringfifo_relay_audio_reset(); }
  static void free_ring() { ringfifo_relay_audio_free(); }
  static FrameFifo<AudioFifoSlot>& ring() { return g_relay_audio_fifo; }
  static constexpr int32_t kSlot = RINGFIFO_AUDIO_SLOT_BYTES;
};

template <class R>
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(R::alloc(R::kSlot), 0); }
  void TearDown() override { R::free_ring(); }
};
using Rings = ::testing::Types<VideoRing, AudioRing, RelayVideoRing, RelayAudioRing>;
TYPED_TEST_SUITE(RingTest, Rings);

TYPED_TEST(RingTest, FullRingDropsTheNewFrameAndKeepsTheOldest) {
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) TypeParam::put(frame_of(10, static_cast<uint8_t>(i)));
  EXPECT_EQ(TypeParam::ring().count.load(), 24);
  TypeParam::put(frame_of(10, 99));
  EXPECT_EQ(TypeParam::ring().count.load(), 24);
  uint8_t first = 0xEE;
  EXPECT_EQ(TypeParam::get(&first), 10);
  EXPECT_EQ(first, 0);
  // The rest come out in order and the dropped one never does.
  for (int i = 1; i < RINGFIFO_SLOTS; ++i) {
    ASSERT_EQ(TypeParam::get(&first), 10);
    EXPECT_EQ(first, i);
  }
  EXPECT_EQ(TypeParam::get(&first), 0);
}

TYPED_TEST(RingTest, IndicesWrapAfterTwentyFourFrames) {
  uint8_t first = 0;
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) {
    TypeParam::put(frame_of(3, static_cast<uint8_t>(i)));
    ASSERT_EQ(TypeParam::get(&first), 3);
  }
  EXPECT_EQ(TypeParam::ring().put_index.load(), 0);
  EXPECT_EQ(TypeParam::ring().get_index.load(), 0);
  TypeParam::put(frame_of(3, 200));
  EXPECT_EQ(TypeParam::ring().put_index.load(), 1);
  ASSERT_EQ(TypeParam::get(&first), 3);
  EXPECT_EQ(first, 200);
}

TYPED_TEST(RingTest, ResetWhileQueuedEmptiesTheRingAndKeepsTheDropCount) {
  for (int i = 0; i < 10; ++i) TypeParam::put(frame_of(5, 1));
  int32_t drops = TypeParam::ring().full_drops.load();
  TypeParam::reset();
  uint8_t first = 0;
  EXPECT_EQ(TypeParam::get(&first), 0);
  EXPECT_EQ(TypeParam::ring().count.load(), 0);
  EXPECT_EQ(TypeParam::ring().full_drops.load(), drops);
  TypeParam::put(frame_of(5, 42));
  ASSERT_EQ(TypeParam::get(&first), 5);
  EXPECT_EQ(first, 42);
}

TYPED_TEST(RingTest, RefusesEmptyOversizeAndAfterFree) {
  TypeParam::put({});
  TypeParam::put(frame_of(TypeParam::kSlot + 1, 3));
  EXPECT_EQ(TypeParam::ring().count.load(), 0);
  // A frame that exactly fills the slot is taken.
  TypeParam::put(frame_of(TypeParam::kSlot, 4));
  EXPECT_EQ(TypeParam::ring().count.load(), 1);
  TypeParam::free_ring();
  uint8_t first = 0;
  EXPECT_EQ(TypeParam::get(&first), 0);
  TypeParam::put(frame_of(8, 1));
  EXPECT_EQ(TypeParam::get(&first), 0);
  // Allocated again it works from an empty ring.
  ASSERT_EQ(TypeParam::alloc(TypeParam::kSlot), 0);
  EXPECT_EQ(TypeParam::ring().count.load(), 0);
  TypeParam::put(frame_of(8, 9));
  EXPECT_EQ(TypeParam::get(&first), 8);
}

TEST(RingFifo, UnallocatedAndFailedRingsRefuse) {
  VideoFifoSlot s;
  s.size = 1234;
  uint8_t b[4] = {1, 2, 3, 4};
  ringfifo_video_put(b, 4, 1, 0);
  EXPECT_EQ(ringfifo_video_get(&s), 0);
  EXPECT_EQ(s.size, 1234) << "an empty get leaves the out record as it was";
  EXPECT_EQ(ringfifo_video_alloc(0), -1);
  ringfifo_video_put(b, 4, 1, 0);
  EXPECT_EQ(ringfifo_video_get(&s), 0);
}

TEST(RingFifo, GetHandsOutTheSlotRecord) {
  ASSERT_EQ(ringfifo_video_alloc(64), 0);
  uint8_t f[20];
  for (int i = 0; i < 20; ++i) f[i] = static_cast<uint8_t>(i);
  ringfifo_video_put(f, 20, 0, 0x1122334455667788ull);
  VideoFifoSlot s;
  ASSERT_EQ(ringfifo_video_get(&s), 20);
  EXPECT_EQ(s.size, 20);
  EXPECT_EQ(s.frame_type, 0);
  EXPECT_EQ(s.pts, 0x1122334455667788ull);
  EXPECT_EQ(0, std::memcmp(s.buffer, f, 20));

  ASSERT_EQ(ringfifo_audio_alloc(300), 0);
  ringfifo_audio_put(f, 7, 0xABCDEF0123ull, 4242);
  AudioFifoSlot a;
  ASSERT_EQ(ringfifo_audio_get(&a), 7);
  EXPECT_EQ(a.timestamp, 0xABCDEF0123ull);
  EXPECT_EQ(a.seq, 4242u);
  ringfifo_video_free();
  ringfifo_audio_free();
}

// A frame the consumer holds is never written over, even when the producer fills the
// whole ring again before the consumer's next get.
TEST(RingFifo, HeldBufferSurvivesAFullRingOfPuts) {
  ASSERT_EQ(ringfifo_video_alloc(16), 0);
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) {
    uint8_t b[16];
    std::memset(b, i, sizeof b);
    ringfifo_video_put(b, 16, 1, 0);
  }
  VideoFifoSlot held;
  ASSERT_EQ(ringfifo_video_get(&held), 16);
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) {
    uint8_t b[16];
    std::memset(b, 0xA0 + i, sizeof b);
    ringfifo_video_put(b, 16, 1, 0);
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(held.buffer[i], 0) << i;
  ringfifo_video_free();
}

struct FullMessageCase {
  const char* name;
  void (*put)();
  int (*alloc)();
  void (*free_ring)();
  const char* message;  // nullptr: the ring is silent
  int first;            // the drop that logs first
  int period;           // drops between two messages
};

void put_video() {
  uint8_t b = 1;
  ringfifo_video_put(&b, 1, 1, 0);
}
void put_audio() {
  uint8_t b = 1;
  ringfifo_audio_put(&b, 1, 0, 0);
}
void put_relay_video() {
  uint8_t b = 1;
  ringfifo_relay_video_put(&b, 1, 1, 0);
}
void put_relay_audio() {
  uint8_t b = 1;
  ringfifo_relay_audio_put(&b, 1, 0, 0);
}

const FullMessageCase kFullCases[] = {
    {"video", put_video, [] { return ringfifo_video_alloc(8); }, ringfifo_video_free, "Vedio Buffer is full", 160,
     161},
    {"audio", put_audio, [] { return ringfifo_audio_alloc(8); }, ringfifo_audio_free, "Aedio Buffer is full", 61,
     61},
    {"relay_video", put_relay_video, [] { return ringfifo_relay_video_alloc(8); }, ringfifo_relay_video_free,
     nullptr, 0, 0},
    {"relay_audio", put_relay_audio, [] { return ringfifo_relay_audio_alloc(8); }, ringfifo_relay_audio_free,
     "Aedio Buffer is full", 61, 61},
};

void PrintTo(const FullMessageCase& c, std::ostream* os) { *os << c.name; }

class FullMessage : public ::testing::TestWithParam<FullMessageCase> {};

TEST_P(FullMessage, IsPacedByTheDropCount) {
  const auto& c = GetParam();
  ASSERT_EQ(c.alloc(), 0);
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) c.put();
  LogCapture log;
  const char* text = c.message ? c.message : "Buffer is full";
  if (!c.message) {
    for (int i = 0; i < 1000; ++i) c.put();
    EXPECT_EQ(log.count(text), 0u);
  } else {
    for (int i = 1; i < c.first; ++i) c.put();
    EXPECT_EQ(log.count(text), 0u);
    c.put();
    EXPECT_EQ(log.count(text), 1u);
    for (int i = 1; i < c.period; ++i) c.put();
    EXPECT_EQ(log.count(text), 1u);
    c.put();
    EXPECT_EQ(log.count(text), 2u);
  }
  c.free_ring();
}

INSTANTIATE_TEST_SUITE_P(Rings, FullMessage, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pack-list put ----

std::vector<uint8_t> nal_pack(std::initializer_list<uint8_t> nal) {
  std::vector<uint8_t> p(4 + nal.size());
  p[3] = 1;
  std::copy(nal.begin(), nal.end(), p.begin() + 4);
  return p;
}

struct PackFrame {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<VencPack> packs;
  VencStream stream{};
  explicit PackFrame(std::vector<std::vector<uint8_t>> b) : bytes(std::move(b)) {
    for (auto& p : bytes) {
      VencPack pack{};
      pack.addr = p.data();
      pack.len = static_cast<uint32_t>(p.size());
      packs.push_back(pack);
    }
    stream.packs = packs.data();
    stream.pack_count = static_cast<uint32_t>(packs.size());
  }
};

class PackPut : public ::testing::Test {
 protected:
  void SetUp() override {
    rtsp_clear_sdp_params();
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  }
  void TearDown() override { ringfifo_video_free(); }
};

TEST_F(PackPut, KeyFrameJoinsPacksAndFeedsTheSdpStore) {
  // A 9-byte SPS (Main profile, level 4.0), a 4-byte PPS and an IDR slice.
  PackFrame f({nal_pack({0x67, 0x4D, 0x00, 0x28, 0x95, 0xA0, 0x1E, 0x00, 0x89}),
               nal_pack({0x68, 0xEE, 0x3C, 0x80}), nal_pack({0x65, 0x88, 0x84, 0x00, 0x33})});
  EXPECT_EQ(ringfifo_video_put_packs(&f.stream), 0);
  VideoFifoSlot s;
  ASSERT_EQ(ringfifo_video_get(&s), 13 + 8 + 9);
  EXPECT_EQ(s.frame_type, 0);
  std::vector<uint8_t> joined;
  for (auto& p : f.bytes) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(std::vector<uint8_t>(s.buffer, s.buffer + s.size), joined);
  char plid[16], sps[512], pps[512];
  rtsp_get_sdp_params(plid, sizeof plid, sps, sizeof sps, pps, sizeof pps);
  EXPECT_STREQ(plid, "4d0028");
  EXPECT_STREQ(sps, "Z00AKJWgHgCJ");
  EXPECT_STREQ(pps, "aO48gA==");
}

TEST_F(PackPut, LongerParameterSetsKeepTheirRealLength) {
  // An SPS of 25 bytes, as an encoder with timing information writes.
  std::vector<uint8_t> sps = {0x67, 0x4D, 0x40, 0x28};
  for (int i = 0; i < 21; ++i) sps.push_back(static_cast<uint8_t>(0x10 + i));
  std::vector<uint8_t> sps_pack(4 + sps.size());
  sps_pack[3] = 1;
  std::copy(sps.begin(), sps.end(), sps_pack.begin() + 4);
  PackFrame f({sps_pack, nal_pack({0x68, 0xEE, 0x3C, 0x80, 0x11}), nal_pack({0x65, 1})});
  ringfifo_video_put_packs(&f.stream);
  char expect[512];
  rtsp_base64_encode(sps.data(), sps.size(), expect, sizeof expect);
  char plid[16], sps_b64[512], pps_b64[512];
  rtsp_get_sdp_params(plid, sizeof plid, sps_b64, sizeof sps_b64, pps_b64, sizeof pps_b64);
  EXPECT_STREQ(sps_b64, expect);
  EXPECT_STREQ(pps_b64, "aO48gBE=");
  EXPECT_STREQ(plid, "4d4028");
}

TEST_F(PackPut, OtherFrameIsTypeOneAndLeavesTheStore) {
  PackFrame f({nal_pack({0x41, 0x9A, 0x02, 0x03})});
  ringfifo_video_put_packs(&f.stream);
  VideoFifoSlot s;
  ASSERT_EQ(ringfifo_video_get(&s), 8);
  EXPECT_EQ(s.frame_type, 1);
  char plid[16], sps[512], pps[512];
  rtsp_get_sdp_params(plid, sizeof plid, sps, sizeof sps, pps, sizeof pps);
  EXPECT_STREQ(plid, "");
  EXPECT_STREQ(sps, "");
  EXPECT_STREQ(pps, "");
}

TEST_F(PackPut, FullRingAndOversizeFramesAreDroppedSilentlyWhole) {
  std::vector<uint8_t> big(RINGFIFO_VIDEO_SLOT_BYTES / 2 + 8, 0x11);
  big[0] = 0, big[1] = 0, big[2] = 0, big[3] = 1, big[4] = 0x41;
  PackFrame over({big, big});
  ringfifo_video_put_packs(&over.stream);
  EXPECT_EQ(g_video_fifo.count.load(), 0);

  PackFrame f({nal_pack({0x41, 1})});
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) ringfifo_video_put_packs(&f.stream);
  int32_t drops = g_video_fifo.full_drops.load();
  LogCapture log;
  for (int i = 0; i < 400; ++i) EXPECT_EQ(ringfifo_video_put_packs(&f.stream), 0);
  EXPECT_EQ(g_video_fifo.count.load(), 24);
  EXPECT_EQ(g_video_fifo.full_drops.load(), drops);
  EXPECT_EQ(log.count("Vedio Buffer is full"), 0u);
}

// A transmitter whose ring is full (no client takes frames) or not allocated yet still has
// its parameter sets for the next DESCRIBE.
TEST_F(PackPut, DroppedKeyFrameStillFeedsTheSdpStore) {
  PackFrame p({nal_pack({0x41, 1})});
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) ringfifo_video_put_packs(&p.stream);
  ASSERT_EQ(g_video_fifo.count.load(), 24);
  PackFrame key({nal_pack({0x67, 0x4D, 0x00, 0x28, 0x95, 0xA0, 0x1E, 0x00, 0x89}),
                 nal_pack({0x68, 0xEE, 0x3C, 0x80}), nal_pack({0x65, 0x88})});
  EXPECT_EQ(ringfifo_video_put_packs(&key.stream), 0);
  EXPECT_EQ(g_video_fifo.count.load(), 24) << "the frame itself is dropped";
  char plid[16], sps[512], pps[512];
  rtsp_get_sdp_params(plid, sizeof plid, sps, sizeof sps, pps, sizeof pps);
  EXPECT_STREQ(plid, "4d0028");
  EXPECT_STREQ(sps, "Z00AKJWgHgCJ");
  EXPECT_STREQ(pps, "aO48gA==");

  ringfifo_video_free();
  rtsp_clear_sdp_params();
  EXPECT_EQ(ringfifo_video_put_packs(&key.stream), 0);
  rtsp_get_sdp_params(plid, sizeof plid, sps, sizeof sps, pps, sizeof pps);
  EXPECT_STREQ(sps, "Z00AKJWgHgCJ") << "a freed ring refuses the frame, not the parameter sets";
  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
}

// ---- AAC put ----

TEST(AacPut, NotesTheAdtsFields) {
  rtsp_clear_sdp_params();
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  uint8_t adts[64] = {0xFF, 0xF1, 0x4C, 0x80, 0x08, 0x1F, 0xFC};
  AudioStream st{};
  st.pStream = adts;
  st.u32Len = sizeof adts;
  st.u64TimeStamp = 123456789;
  st.u32Seq = 17;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), 0);
  EXPECT_EQ(g_aac_profile.load(), 1);
  EXPECT_EQ(g_aac_sf_index.load(), 3);
  EXPECT_EQ(g_aac_channels.load(), 2);
  AudioFifoSlot s;
  ASSERT_EQ(ringfifo_audio_get(&s), 64);
  EXPECT_EQ(s.timestamp, 123456789u);
  EXPECT_EQ(s.seq, 17u);
  ringfifo_audio_free();
}

TEST(AacPut, FullRingGivesMinusOneAndChangesNothing) {
  rtsp_clear_sdp_params();
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  uint8_t lc[16] = {0xFF, 0xF1, 0x4C, 0x80};
  AudioStream st{};
  st.pStream = lc;
  st.u32Len = sizeof lc;
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) ASSERT_EQ(ringfifo_audio_put_aac(&st), 0);
  int32_t drops = g_audio_fifo.full_drops.load();
  uint8_t main_profile[16] = {0xFF, 0xF1, 0x10, 0x40};
  st.pStream = main_profile;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), -1);
  EXPECT_EQ(g_audio_fifo.count.load(), 24);
  EXPECT_EQ(g_audio_fifo.full_drops.load(), drops);
  EXPECT_EQ(g_aac_profile.load(), 1);
  EXPECT_EQ(g_aac_sf_index.load(), 3);
  EXPECT_EQ(g_aac_channels.load(), 2);
  // Oversize frames are dropped whole, not cut.
  ringfifo_audio_reset();
  std::vector<uint8_t> big(301, 0);
  st.pStream = big.data();
  st.u32Len = 301;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), 0);
  EXPECT_EQ(g_audio_fifo.count.load(), 0);
  ringfifo_audio_free();
}

}  // namespace
