#include "platform/queues/ringfifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtsp/rtspservice.h"
#include "port/mpp/mpp.h"
#include "tests/support/test_support.h"

namespace {

// The four rings as the tests drive them. Each names its own calls; a put takes a time and
// a tag (the video rings' pts and frame type, the audio rings' timestamp and sequence
// number), and `meta` reads them back from a slot. `full_message`, `first_full` and
// `full_period`: the message a full ring logs, the drop that logs it first and the drops
// between two messages (no message: the ring drops silently).
struct VideoRing {
  using Slot = VideoFifoSlot;
  static constexpr uint32_t kind = RINGFIFO_PUT_VIDEO;  // what its puts signal
  static int alloc(int32_t n) { return ringfifo_video_alloc(n); }
  static void put(const uint8_t* d, int32_t n, uint64_t time, uint32_t tag) {
    ringfifo_video_put(d, n, static_cast<int32_t>(tag), time);
  }
  static int32_t get(Slot* s) { return ringfifo_video_get(s); }
  static void reset() { ringfifo_video_reset(); }
  static void free_ring() { ringfifo_video_free(); }
  static FrameFifo<Slot>& fifo() { return g_video_fifo; }
  static std::pair<uint64_t, uint32_t> meta(const Slot& s) { return {s.pts, static_cast<uint32_t>(s.frame_type)}; }
  static constexpr const char* full_message = "Vedio Buffer is full";
  static constexpr int first_full = 160, full_period = 161;
};
struct AudioRing {
  using Slot = AudioFifoSlot;
  static constexpr uint32_t kind = RINGFIFO_PUT_AUDIO;  // what its puts signal
  static int alloc(int32_t n) { return ringfifo_audio_alloc(n); }
  static void put(const uint8_t* d, int32_t n, uint64_t time, uint32_t tag) { ringfifo_audio_put(d, n, time, tag); }
  static int32_t get(Slot* s) { return ringfifo_audio_get(s); }
  static void reset() { ringfifo_audio_reset(); }
  static void free_ring() { ringfifo_audio_free(); }
  static FrameFifo<Slot>& fifo() { return g_audio_fifo; }
  static std::pair<uint64_t, uint32_t> meta(const Slot& s) { return {s.timestamp, s.seq}; }
  static constexpr const char* full_message = "Aedio Buffer is full";
  static constexpr int first_full = 61, full_period = 61;
};
struct RelayVideoRing {
  using Slot = VideoFifoSlot;
  static constexpr uint32_t kind = RINGFIFO_PUT_RELAY_VIDEO;  // what its puts signal
  static int alloc(int32_t n) { return ringfifo_relay_video_alloc(n); }
  static void put(const uint8_t* d, int32_t n, uint64_t time, uint32_t tag) {
    ringfifo_relay_video_put(d, n, static_cast<int32_t>(tag), time);
  }
  static int32_t get(Slot* s) { return ringfifo_relay_video_get(s); }
  static void reset() { ringfifo_relay_video_reset(); }
  static void free_ring() { ringfifo_relay_video_free(); }
  static FrameFifo<Slot>& fifo() { return g_relay_video_fifo; }
  static std::pair<uint64_t, uint32_t> meta(const Slot& s) { return {s.pts, static_cast<uint32_t>(s.frame_type)}; }
  static constexpr const char* full_message = nullptr;
  static constexpr int first_full = 0, full_period = 0;
};
struct RelayAudioRing {
  using Slot = AudioFifoSlot;
  static constexpr uint32_t kind = RINGFIFO_PUT_RELAY_AUDIO;  // what its puts signal
  static int alloc(int32_t n) { return ringfifo_relay_audio_alloc(n); }
  static void put(const uint8_t* d, int32_t n, uint64_t time, uint32_t tag) {
    ringfifo_relay_audio_put(d, n, time, tag);
  }
  static int32_t get(Slot* s) { return ringfifo_relay_audio_get(s); }
  static void reset() { ringfifo_relay_audio_reset(); }
  static void free_ring() { ringfifo_relay_audio_free(); }
  static FrameFifo<Slot>& fifo() { return g_relay_audio_fifo; }
  static std::pair<uint64_t, uint32_t> meta(const Slot& s) { return {s.timestamp, s.seq}; }
  static constexpr const char* full_message = "Aedio Buffer is full";
  static constexpr int first_full = 61, full_period = 61;
};

// A ring of one kind, not yet allocated; freed at the end.
template <class R>
class RingUnallocated : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 300;  // the audio rings' own slot size
  void TearDown() override { R::free_ring(); }
  // Puts a frame of `len` bytes that all equal `fill`.
  static void put(size_t len, uint8_t fill, uint64_t time = 0, uint32_t tag = 1) {
    std::vector<uint8_t> f(len, fill);
    R::put(f.data(), static_cast<int32_t>(len), time, tag);
  }
  // The size of the next frame (0: none) and its first byte.
  static int32_t get(uint8_t* first = nullptr) {
    typename R::Slot s;
    int32_t n = R::get(&s);
    if (n > 0 && first) *first = s.buffer[0];
    return n;
  }
  static int32_t queued() { return R::fifo().count.load(); }
};

// A ring of one kind allocated with slots of kSlot bytes.
template <class R>
class Ring : public RingUnallocated<R> {
 protected:
  void SetUp() override { ASSERT_EQ(R::alloc(this->kSlot), 0); }
};

using RingKinds = ::testing::Types<VideoRing, AudioRing, RelayVideoRing, RelayAudioRing>;
TYPED_TEST_SUITE(RingUnallocated, RingKinds);
TYPED_TEST_SUITE(Ring, RingKinds);

TYPED_TEST(RingUnallocated, RefusesBeforeTheAllocationAndAfterAFailedOne) {
  typename TypeParam::Slot s;
  s.size = 1234;
  this->put(4, 1);
  EXPECT_EQ(TypeParam::get(&s), 0);
  EXPECT_EQ(s.size, 1234) << "an empty get leaves the out record as it was";
  EXPECT_EQ(TypeParam::alloc(0), -1);
  this->put(4, 1);
  EXPECT_EQ(this->get(), 0);
  // A good allocation after the failed one works from an empty ring.
  ASSERT_EQ(TypeParam::alloc(this->kSlot), 0);
  this->put(4, 1);
  EXPECT_EQ(this->get(), 4);
}

// A put raises the generation of its own kind only: a waiter for that kind (alone or among
// others) sees it, a waiter for other kinds sleeps on; a thread that waits is woken by it
// (well before its wait runs out).
TYPED_TEST(Ring, APutWakesTheWaitersOfItsKindOnly) {
  const uint32_t sets[] = {RINGFIFO_PUT_VIDEO,
                           RINGFIFO_PUT_AUDIO,
                           RINGFIFO_PUT_RELAY_VIDEO,
                           RINGFIFO_PUT_RELAY_AUDIO,
                           RINGFIFO_PUT_MIC | RINGFIFO_PUT_SPEAK | RINGFIFO_PUT_OTHER,
                           RINGFIFO_PUT_VIDEO | RINGFIFO_PUT_AUDIO | RINGFIFO_PUT_MIC | RINGFIFO_PUT_OTHER,
                           RINGFIFO_PUT_RELAY_VIDEO | RINGFIFO_PUT_RELAY_AUDIO | RINGFIFO_PUT_OTHER,
                           RINGFIFO_PUT_ALL};
  for (uint32_t kinds : sets) {
    SCOPED_TRACE("kinds " + std::to_string(kinds));
    const bool wakes = (kinds & TypeParam::kind) != 0;
    const uint64_t seen = ringfifo_put_generation(kinds);
    this->put(10, 1);
    EXPECT_EQ(ringfifo_wait_put(seen, 1000, kinds), wakes);
    EXPECT_EQ(this->get(), 10);
  }
  const uint32_t kinds = TypeParam::kind | RINGFIFO_PUT_MIC;
  const uint64_t seen = ringfifo_put_generation(kinds);
  constexpr auto kLimit = std::chrono::seconds(20);
  bool woken = false;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    const auto t0 = std::chrono::steady_clock::now();
    woken = ringfifo_wait_put(seen, std::chrono::duration_cast<std::chrono::microseconds>(kLimit).count(), kinds);
    waited = std::chrono::steady_clock::now() - t0;
  });
  this->put(10, 2);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(waited, kLimit) << "the put did not wake the waiting thread";
}

TYPED_TEST(Ring, GetHandsOutTheFrameWithItsTimeAndTag) {
  uint8_t f[20];
  for (int i = 0; i < 20; ++i) f[i] = static_cast<uint8_t>(i);
  TypeParam::put(f, 20, 0x1122334455667788ull, 4242);
  typename TypeParam::Slot s;
  ASSERT_EQ(TypeParam::get(&s), 20);
  EXPECT_EQ(s.size, 20);
  EXPECT_EQ(0, std::memcmp(s.buffer, f, 20));
  auto [time, tag] = TypeParam::meta(s);
  EXPECT_EQ(time, 0x1122334455667788ull);
  EXPECT_EQ(tag, 4242u);
}

TYPED_TEST(Ring, FullRingDropsTheNewFrameAndKeepsTheOldest) {
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) this->put(10, static_cast<uint8_t>(i));
  EXPECT_EQ(this->queued(), RINGFIFO_SLOTS);
  this->put(10, 99);
  EXPECT_EQ(this->queued(), RINGFIFO_SLOTS);
  // The frames come out in order and the dropped one never does.
  uint8_t first = 0xEE;
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) {
    ASSERT_EQ(this->get(&first), 10);
    EXPECT_EQ(first, i);
  }
  EXPECT_EQ(this->get(&first), 0);
}

TYPED_TEST(Ring, IndicesWrapAfterAFullTurn) {
  uint8_t first = 0;
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) {
    this->put(3, static_cast<uint8_t>(i));
    ASSERT_EQ(this->get(&first), 3);
    EXPECT_EQ(first, i);
  }
  EXPECT_EQ(TypeParam::fifo().put_index.load(), 0);
  EXPECT_EQ(TypeParam::fifo().get_index.load(), 0);
  this->put(3, 200);
  EXPECT_EQ(TypeParam::fifo().put_index.load(), 1);
  ASSERT_EQ(this->get(&first), 3);
  EXPECT_EQ(first, 200);
}

TYPED_TEST(Ring, ResetWhileQueuedEmptiesTheRingAndKeepsTheDropCount) {
  for (int i = 0; i < 10; ++i) this->put(5, 1);
  int32_t drops = TypeParam::fifo().full_drops.load();
  TypeParam::reset();
  EXPECT_EQ(this->get(), 0);
  EXPECT_EQ(this->queued(), 0);
  EXPECT_EQ(TypeParam::fifo().full_drops.load(), drops);
  uint8_t first = 0;
  this->put(5, 42);
  ASSERT_EQ(this->get(&first), 5);
  EXPECT_EQ(first, 42);
}

TYPED_TEST(Ring, RefusesEmptyAndOversizeFramesAndUseAfterFree) {
  this->put(0, 0);
  this->put(this->kSlot + 1, 3);
  EXPECT_EQ(this->queued(), 0);
  // A frame that exactly fills the slot is taken.
  this->put(this->kSlot, 4);
  EXPECT_EQ(this->queued(), 1);
  TypeParam::free_ring();
  EXPECT_EQ(this->get(), 0);
  this->put(8, 1);
  EXPECT_EQ(this->get(), 0);
  // Allocated again it works from an empty ring.
  ASSERT_EQ(TypeParam::alloc(this->kSlot), 0);
  EXPECT_EQ(this->queued(), 0);
  this->put(8, 9);
  EXPECT_EQ(this->get(), 8);
}

// A frame the consumer holds is never written over, even when the producer fills the
// whole ring again before the consumer's next get.
TYPED_TEST(Ring, HeldBufferSurvivesAFullRingOfPuts) {
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) this->put(16, static_cast<uint8_t>(i));
  typename TypeParam::Slot held;
  ASSERT_EQ(TypeParam::get(&held), 16);
  // The first of these lands in the slot the held frame came from.
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) this->put(16, static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(this->queued(), RINGFIFO_SLOTS);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(held.buffer[i], 0) << i;
}

// A full ring logs its message after a number of drops and then once per period of drops;
// the relay video ring drops silently.
TYPED_TEST(Ring, FullMessageIsPacedByTheDropCount) {
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) this->put(1, 1);
  LogCapture log;
  const char* text = TypeParam::full_message;
  if (!text) {
    for (int i = 0; i < 1000; ++i) this->put(1, 1);
    EXPECT_EQ(log.count("Buffer is full"), 0u);
    return;
  }
  for (int i = 1; i < TypeParam::first_full; ++i) this->put(1, 1);
  EXPECT_EQ(log.count(text), 0u);
  this->put(1, 1);
  EXPECT_EQ(log.count(text), 1u);
  for (int i = 1; i < TypeParam::full_period; ++i) this->put(1, 1);
  EXPECT_EQ(log.count(text), 1u);
  this->put(1, 1);
  EXPECT_EQ(log.count(text), 2u);
}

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
  st.addr = adts;
  st.u32Len = sizeof adts;
  st.pts = 123456789;
  st.seq = 17;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), 0);
  EXPECT_EQ(g_aac_profile.load(), 1);
  EXPECT_EQ(g_aac_sf_index.load(), 3);
  EXPECT_EQ(g_aac_channels.load(), 2);
  AudioFifoSlot s;
  ASSERT_EQ(ringfifo_audio_get(&s), 64);
  EXPECT_EQ(s.timestamp, 123456789u);
  EXPECT_EQ(s.seq, 17u);
  // The notes start at the encoder's own layout, so a frame of another shows that they follow
  // the headers: AAC Main (0), 44.1 kHz (index 4), 5.1 (channel configuration 6, whose top
  // bit ends byte 2).
  uint8_t other[16] = {0xFF, 0xF1, 0x11, 0x80};
  st.addr = other;
  st.u32Len = sizeof other;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), 0);
  EXPECT_EQ(g_aac_profile.load(), 0);
  EXPECT_EQ(g_aac_sf_index.load(), 4);
  EXPECT_EQ(g_aac_channels.load(), 6);
  ringfifo_audio_free();
}

TEST(AacPut, FullRingGivesMinusOneAndChangesNothing) {
  rtsp_clear_sdp_params();
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  uint8_t lc[16] = {0xFF, 0xF1, 0x4C, 0x80};
  AudioStream st{};
  st.addr = lc;
  st.u32Len = sizeof lc;
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) ASSERT_EQ(ringfifo_audio_put_aac(&st), 0);
  int32_t drops = g_audio_fifo.full_drops.load();
  uint8_t main_profile[16] = {0xFF, 0xF1, 0x10, 0x40};
  st.addr = main_profile;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), -1);
  EXPECT_EQ(g_audio_fifo.count.load(), 24);
  EXPECT_EQ(g_audio_fifo.full_drops.load(), drops);
  EXPECT_EQ(g_aac_profile.load(), 1);
  EXPECT_EQ(g_aac_sf_index.load(), 3);
  EXPECT_EQ(g_aac_channels.load(), 2);
  // Oversize frames are dropped whole, not cut.
  ringfifo_audio_reset();
  std::vector<uint8_t> big(301, 0);
  st.addr = big.data();
  st.u32Len = 301;
  EXPECT_EQ(ringfifo_audio_put_aac(&st), 0);
  EXPECT_EQ(g_audio_fifo.count.load(), 0);
  ringfifo_audio_free();
}

}  // namespace

namespace {

// Frames for the backlog skip: the first byte names the kind ('K' key, 'R' reference,
// 'N' non-reference); the second is the frame's place in the put order.
FifoFrameKind kind_by_first_byte(const uint8_t* d, int32_t len) {
  if (len < 1) return FifoFrameKind::reference;
  return d[0] == 'K' ? FifoFrameKind::key : d[0] == 'N' ? FifoFrameKind::non_reference : FifoFrameKind::reference;
}

TEST(VideoBacklog, SkipsToTheNewestFrameTheDecoderCanGoOnAt) {
  constexpr uint32_t kMax = 9000;  // 100 ms at 90 kHz
  const struct {
    const char* name;
    const char* kinds;   // one letter a frame, oldest first
    uint32_t step;       // time stamp step between frames
    uint32_t start;      // the first frame's time stamp
    int32_t skipped;     // frames dropped
  } cases[] = {
      {"a backlog within the limit is left", "RRKRR", 2000, 0, 0},
      {"a span of exactly the limit is left", "RRKRRR", 1800, 0, 0},
      {"over the limit: to the key frame", "RRKRR", 3000, 0, 2},
      {"two key frames: the newest", "KRKRRKR", 3000, 0, 5},
      {"no key frame and references: decoded", "RRRRR", 3000, 0, 0},
      {"a key frame at the head only: decoded", "KRRRR", 3000, 0, 0},
      {"the key frame is the newest frame", "RRRRK", 3000, 0, 4},
      {"non-reference frames at the head go", "NNRRR", 3000, 0, 2},
      {"all non-reference: to the newest frame", "NNNN", 4000, 0, 3},
      {"a reference between breaks the run", "NRNR", 4000, 0, 1},
      {"a key frame after non-reference ones", "NNKR", 4000, 0, 2},
      {"the time stamps wrap", "RRKRR", 3000, 0xFFFFF000u, 2},
      {"one frame is never dropped", "R", 30000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ringfifo_video_alloc(64), 0);
    const int32_t n = static_cast<int32_t>(std::strlen(c.kinds));
    // The ring starts mid-way so the skip crosses the end of the slot array.
    for (int i = 0; i < 20; ++i) {
      uint8_t filler[2] = {'R', 0xEE};
      VideoFifoSlot s;
      ringfifo_video_put(filler, 2, RINGFIFO_FRAME_OTHER, 0);
      ringfifo_video_get(&s);
    }
    for (int32_t i = 0; i < n; ++i) {
      uint8_t f[2] = {static_cast<uint8_t>(c.kinds[i]), static_cast<uint8_t>(i)};
      ASSERT_EQ(ringfifo_video_put(f, 2, RINGFIFO_FRAME_OTHER, static_cast<uint32_t>(c.start + c.step * i)), 1);
    }
    EXPECT_EQ(ringfifo_video_skip_backlog(kMax, kind_by_first_byte), c.skipped);
    EXPECT_EQ(g_video_fifo.count.load(), n - c.skipped);
    // The frames after the skip come out in order, and the ring goes on taking frames.
    for (int32_t i = c.skipped; i < n; ++i) {
      VideoFifoSlot s;
      ASSERT_EQ(ringfifo_video_get(&s), 2);
      EXPECT_EQ(s.buffer[1], i);
    }
    VideoFifoSlot s;
    EXPECT_EQ(ringfifo_video_get(&s), 0);
    uint8_t more[2] = {'R', 99};
    ASSERT_EQ(ringfifo_video_put(more, 2, RINGFIFO_FRAME_OTHER, 0), 1);
    ASSERT_EQ(ringfifo_video_get(&s), 2);
    EXPECT_EQ(s.buffer[1], 99);
    ringfifo_video_free();
  }
}

TEST(VideoBacklog, RefusedWithoutARingOrAClassifier) {
  EXPECT_EQ(ringfifo_video_skip_backlog(0, kind_by_first_byte), 0);
  ASSERT_EQ(ringfifo_video_alloc(64), 0);
  uint8_t k[2] = {'K', 0};
  ringfifo_video_put(k, 2, RINGFIFO_FRAME_OTHER, 0);
  ringfifo_video_put(k, 2, RINGFIFO_FRAME_OTHER, 100000);
  EXPECT_EQ(ringfifo_video_skip_backlog(0, nullptr), 0);
  EXPECT_EQ(g_video_fifo.count.load(), 2);
  ringfifo_video_free();
  EXPECT_EQ(ringfifo_video_skip_backlog(0, kind_by_first_byte), 0);
}

}  // namespace
