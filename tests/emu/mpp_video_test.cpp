// The emulated platform's video units with frames flowing: capture refusals, which frames
// flow and which the frame-rate control keeps, the time code through scaling, the encoder's
// stream rules, settings and output, the groups' pre-scale and crop, the video output's
// state machine, compositor and files, and the HDMI events. Rates over the clock are the
// benchmarks' (bench/); these tests wait for events with generous deadlines.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "tests/emu/mpp_emu_fixture.h"

namespace {

using namespace std::chrono_literals;

using CaptureTest = MppEmuTest;
using TimeCodeTest = MppEmuTest;
using VencTest = MppEmuTest;
using VpssTest = MppEmuTest;
using VoTest = MppEmuTest;
using HdmiTest = MppEmuTest;

void bind(MppChn src, MppChn dest) { ASSERT_EQ(0, HI_MPI_SYS_Bind(&src, &dest)); }

TEST_F(CaptureTest, ChannelAttributesThePlatformRefuses) {
  sys_up();
  ViChnAttr ok = vi_chn(1920, 1080, 60, 60);
  // Channel attributes need an enabled device.
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_WRONG_STATE), res(HI_MPI_VI_SetChnAttr(0, &ok)));
  ViDevAttr d = bt1120();
  ASSERT_EQ(0, HI_MPI_VI_SetDevAttr(0, &d));
  ASSERT_EQ(0, HI_MPI_VI_EnableDev(0));
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_WRONG_STATE), res(HI_MPI_VI_SetDevAttr(0, &d)));

  struct Case {
    const char* what;
    void (*change)(ViChnAttr&);
  };
  const Case refused[] = {
      {"wider than the port", [](ViChnAttr& a) { a.cap_rect.width = a.dest_size.width = 3840; }},
      {"taller than the port", [](ViChnAttr& a) { a.cap_rect.height = a.dest_size.height = 2160; }},
      {"destination above capture", [](ViChnAttr& a) { a.dest_size.width = 1920 + 2, a.cap_rect.width = 1280; }},
      {"odd width", [](ViChnAttr& a) { a.cap_rect.width = a.dest_size.width = 1279; }},
      {"pixel format", [](ViChnAttr& a) { a.pixel_format = 21; }},
      {"scan mode", [](ViChnAttr& a) { a.scan_mode = 2; }},
      {"capture select", [](ViChnAttr& a) { a.cap_sel = 3; }},
      {"destination rate above source", [](ViChnAttr& a) { a.dst_frame_rate = 61; }},
      {"zero rate", [](ViChnAttr& a) { a.src_frame_rate = 0; }},
      {"mirror word", [](ViChnAttr& a) { a.mirror = 2; }},
  };
  for (const Case& c : refused) {
    ViChnAttr a = ok;
    c.change(a);
    EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_BAD_ATTR), res(HI_MPI_VI_SetChnAttr(0, &a))) << c.what;
  }
  ViChnAttr interlaced = ok;
  interlaced.scan_mode = 0;
  EXPECT_EQ(0, HI_MPI_VI_SetChnAttr(0, &interlaced));
  ViChnAttr small = vi_chn(1280, 720, 60, 60);
  EXPECT_EQ(0, HI_MPI_VI_SetChnAttr(0, &small));
  ViChnAttr back{};
  ASSERT_EQ(0, HI_MPI_VI_GetChnAttr(0, &back));
  EXPECT_EQ(1280u, back.dest_size.width);
}

TEST_F(CaptureTest, DeviceChannelOrderAndBindings) {
  sys_up();
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_UNSET), res(HI_MPI_VI_EnableDev(0)));
  ViChnBind b{};
  EXPECT_EQ(MPP_CODE_VI_UNBOUND, res(HI_MPI_VI_GetChnBind(4, &b)));
  ViChnBind to{1, 0};
  EXPECT_EQ(0, HI_MPI_VI_BindChn(4, &to));
  EXPECT_EQ(0, HI_MPI_VI_GetChnBind(4, &b));
  EXPECT_EQ(1, b.vi_dev);
  vi_up(320, 240, 30);
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_WRONG_STATE), res(HI_MPI_VI_DisableDev(0)));  // channel first
  ViChnAttr a = vi_chn(320, 240, 30, 30);
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_WRONG_STATE), res(HI_MPI_VI_SetChnAttr(0, &a)));  // running
  EXPECT_EQ(0, HI_MPI_VI_DisableChn(0));
  EXPECT_EQ(0, HI_MPI_VI_DisableChn(0));  // a disabled channel disables again
  EXPECT_EQ(0, HI_MPI_VI_SetChnAttr(0, &a));
  EXPECT_EQ(0, HI_MPI_VI_DisableDev(0));
  EXPECT_EQ(0, HI_MPI_VI_DisableDev(0));
  EXPECT_EQ(code(MPP_MOD_VI, MPP_REASON_BAD_CHN), res(HI_MPI_VI_EnableChn(32)));
}

// True once the capture has made no frame for one whole period of the once-a-second
// writer (two writes seen after the count was read), within the deadline.
bool capture_goes_quiet(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    uint64_t captured = mpp_emu_stats().captured;
    uint64_t written = mpp_emu_vo_files_written();
    if (!wait_until([&] { return mpp_emu_vo_files_written() >= written + 2; }, 10s)) return false;
    if (mpp_emu_stats().captured == captured) return true;
  }
  return false;
}

TEST_F(CaptureTest, FramesFlowOnlyWhileBothEndsAreUpAndASignalIsThere) {
  set_world(320, 240, 50);
  sys_up();
  vo_up(320, 240, 0);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  vi_up(320, 240, 50);
  // Frames are made, but with no group bound they reach no window.
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().captured >= 10; }, 30s));
  EXPECT_EQ(0u, mpp_emu_stats().shown);
  vpss_up(0, 2);
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown >= 20; }, 30s));
  MppEmuStats s = mpp_emu_stats();
  EXPECT_LE(s.shown, s.captured);
  EXPECT_GE(s.latency_us, 0);
  // The window shows captured frames in their order, each once.
  std::vector<uint32_t> numbers = mpp_emu_vo_frames_shown();
  ASSERT_GE(numbers.size(), 20u);
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<uint32_t>()) ==
              numbers.end());
  EXPECT_LT(numbers.back(), mpp_emu_stats().captured);

  // No signal: no frames.
  set_world(320, 240, 50, false);
  EXPECT_TRUE(capture_goes_quiet(30s)) << mpp_emu_stats().captured;
}

// Every picture the output shows with a time code is in the ring file a benchmark reads:
// the count of records, then (capture time, shown time, frame number) for each.
TEST_F(CaptureTest, ShownRingHoldsEveryPictureShown) {
  set_world(320, 240, 50);
  sys_up();
  vo_up(320, 240, 0);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  vi_up(320, 240, 50);
  vpss_up(0, 2);
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown >= 20; }, 30s));
  set_world(320, 240, 50, false);
  ASSERT_TRUE(capture_goes_quiet(30s));
  const std::vector<uint32_t> numbers = mpp_emu_vo_frames_shown();
  const std::string ring = read_file(root.path() + "/emu/shown.ring");
  ASSERT_GE(ring.size(), 8u);
  uint64_t count = 0;
  std::memcpy(&count, ring.data(), 8);
  ASSERT_EQ(count, numbers.size());
  ASSERT_GE(ring.size(), 8 + count * 24);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t rec[3];
    std::memcpy(rec, ring.data() + 8 + i * 24, sizeof rec);
    EXPECT_EQ(rec[2], numbers[i]) << i;
    EXPECT_LE(rec[0], rec[1]) << "shown after it was captured";
  }
}

TEST_F(CaptureTest, DestinationRateControlKeepsTheSameThreeOfFour) {
  set_world(320, 240, 60);
  sys_up();
  vo_up(320, 240, 0);
  ViDevAttr d = bt1120();
  ASSERT_EQ(0, HI_MPI_VI_SetDevAttr(0, &d));
  ASSERT_EQ(0, HI_MPI_VI_EnableDev(0));
  ViChnAttr a = vi_chn(320, 240, 60, 45);
  ASSERT_EQ(0, HI_MPI_VI_SetChnAttr(0, &a));
  vpss_up(0, 2);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  ASSERT_EQ(0, HI_MPI_VI_EnableChn(0));
  ASSERT_TRUE(wait_until([] { return mpp_emu_vo_frames_shown().size() >= 40; }, 30s));
  ASSERT_EQ(0, HI_MPI_VI_DisableChn(0));
  std::vector<uint32_t> numbers = mpp_emu_vo_frames_shown();
  // Every frame that reached the window is one the control keeps: of 0, 1, 2, 3, ... the
  // second of every four goes.
  for (uint32_t n : numbers) EXPECT_TRUE(mpp_emu_frame_rate_keeps(60, 45, n)) << "frame " << n;
  // With nothing lost on the way (a busy machine may drop frames from a full queue), the
  // window saw every kept frame.
  if (mpp_emu_stats().dropped == 0) {
    std::vector<uint32_t> kept;
    for (uint32_t n = numbers.front(); n <= numbers.back(); ++n)
      if (mpp_emu_frame_rate_keeps(60, 45, n)) kept.push_back(n);
    EXPECT_EQ(kept, numbers);
  }
}

// The output's count of numbers lost beyond the 60 -> 45 design: one missing number of every
// four is the design's, wherever the first falls.
TEST(LostBeyondDesign, MissingNumbersBeyondOneInFour) {
  struct Row {
    std::vector<uint32_t> shown;
    uint64_t lost;
  };
  const Row rows[] = {
      {{}, 0},
      {{0, 2, 3, 4, 6, 7, 8, 10}, 0},  // the design's own pattern
      {{7, 8, 9, 11, 12, 13, 15}, 0},  // the same, started elsewhere
      {{0, 2, 4, 6}, 1},               // 1 and 5 are the design's, 3 is lost
      {{0, 10}, 6},                    // a gap of nine owes the design three
      {{0, 1, 2, 3, 4, 5}, 0},         // nothing missing
      {{0, 0, 2, 2, 3}, 0},            // the same picture again is no loss
      {{20, 22, 5, 7}, 0},             // a number below the last starts afresh
      {{0, 2, 3, 5}, 1},               // 1 is the design's, 4 comes too soon after it
  };
  for (const Row& r : rows) {
    std::string seq;
    for (uint32_t n : r.shown) seq += std::to_string(n) + " ";
    EXPECT_EQ(r.lost, mpp_emu_lost_beyond_design(r.shown)) << seq;
  }
}

TEST(FrameRateKeeps, WhichFramesGoOn) {
  struct Row {
    int src, dst;
    const char* pattern;  // frames 0, 1, 2, ...: k kept, - dropped
  };
  const Row rows[] = {
      {60, 45, "k-kkk-kkk-kk"}, {60, 30, "k-k-k-"}, {50, 25, "k-k-"},    {60, 60, "kkkkkk"},
      {30, 60, "kkkk"},         {60, 0, "kkk"},      {-1, -1, "kkk"},     {25, 24, "k-kkkk"},
      {60, 20, "k--k--k--"},    {50, 30, "k-k-kk-k-k"},
  };
  for (const Row& r : rows) {
    std::string got;
    for (size_t n = 0; n < std::strlen(r.pattern); ++n) got += mpp_emu_frame_rate_keeps(r.src, r.dst, n) ? 'k' : '-';
    EXPECT_EQ(r.pattern, got) << r.src << " -> " << r.dst;
  }
  // Over many frames exactly dst of every src go on, and the pattern repeats.
  for (auto [src, dst] : {std::pair{60, 45}, {60, 1}, {25, 24}, {120, 45}}) {
    int kept = 0;
    for (uint64_t n = 0; n < uint64_t(src) * 10; ++n) {
      kept += mpp_emu_frame_rate_keeps(src, dst, n);
      EXPECT_EQ(mpp_emu_frame_rate_keeps(src, dst, n), mpp_emu_frame_rate_keeps(src, dst, n + src));
    }
    EXPECT_EQ(dst * 10, kept) << src << " -> " << dst;
  }
  EXPECT_TRUE(mpp_emu_frame_rate_keeps(60, 45, uint64_t(1) << 62));  // no overflow far out
}

TEST_F(TimeCodeTest, WrittenCodeReadsBackAtEverySize) {
  std::mt19937_64 rng(7);
  for (int w : {1920, 1280, 960, 720, 352, 160}) {
    int h = w * 9 / 16;
    std::vector<uint8_t> y(size_t(w) * h, 90), uv(size_t(w) * (h / 2), 60);
    uint64_t t = rng();
    uint32_t n = static_cast<uint32_t>(rng());
    mpp_emu_timecode_write(y.data(), w, uv.data(), w, w, h, t, n);
    uint64_t rt = 0;
    uint32_t rn = 0;
    ASSERT_TRUE(mpp_emu_timecode_read(y.data(), w, w, h, &rt, &rn)) << w;
    EXPECT_EQ(t, rt);
    EXPECT_EQ(n, rn);
    int s = w / 80;
    EXPECT_EQ(128, uv[size_t(s / 2 + 1) * w + 2 * (s + 1)]) << "neutral chroma in the code";
    // A square that flips breaks the complement.
    int x = s * (1 + 40) + s / 2, yy = s * 2 + s / 2;
    y[size_t(yy) * w + x] = y[size_t(yy) * w + x] > 128 ? 16 : 235;
    EXPECT_FALSE(mpp_emu_timecode_read(y.data(), w, w, h, &rt, &rn)) << w;
  }
  std::vector<uint8_t> plain(320 * 180, 16);
  EXPECT_FALSE(mpp_emu_timecode_read(plain.data(), 320, 320, 180, nullptr, nullptr));
  EXPECT_FALSE(mpp_emu_timecode_read(plain.data(), 79, 79, 40, nullptr, nullptr));
}

TEST_F(TimeCodeTest, CodeSurvivesScalingOnTheWayToTheOutput) {
  set_world(1920, 1080, 30);
  sys_up();
  vi_up(1920, 1080, 30);
  vpss_up(0, 2);
  vo_up(960, 540, 12);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown >= 5; }, 30s));
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
  EXPECT_EQ(960, w);
  EXPECT_EQ(540, h);
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &t, &n));
  // A frame that was captured, at a time that has passed (how long ago depends on how busy
  // the machine is).
  EXPECT_LT(n, mpp_emu_stats().captured);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = uint64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  EXPECT_LE(t, now);
  EXPECT_LT(now - t, 60000000u);
  // The picture under the code is the bar pattern: the first bar is white, the third cyan.
  uint8_t bar[3];
  mpp_emu_vi_bar_rgb(300, 960, bar);
  const uint8_t* px = &rgb[(size_t(300) * w + 300) * 3];
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(bar[i], px[i], 16) << i;
}

// ---- encoder ----

struct Stream {
  std::vector<std::vector<uint8_t>> frames;        // access units
  std::vector<std::vector<uint32_t>> types;        // NAL types per frame, pack by pack
  bool every_pack_has_long_start = true;
};

// Takes n frames from encoder channel 0 the way the stream thread does.
void take_frames(int n, Stream* out) {
  int fd = HI_MPI_VENC_GetFd(0);
  ASSERT_GE(fd, 0);
  while (static_cast<int>(out->frames.size()) < n) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000)) << "no stream within 30 s";
    VencChnStat stat{};
    ASSERT_EQ(0, HI_MPI_VENC_Query(0, &stat));
    ASSERT_GT(stat.cur_packs, 0u);
    std::vector<VencPack> packs(stat.cur_packs);
    VencStream s{};
    s.packs = packs.data();
    s.pack_count = stat.cur_packs;
    ASSERT_EQ(0, HI_MPI_VENC_GetStream(0, &s, 1));
    std::vector<uint8_t> au;
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < s.pack_count; ++i) {
      const VencPack& pk = s.packs[i];
      if (pk.len < 5 || pk.addr[0] || pk.addr[1] || pk.addr[2] || pk.addr[3] != 1)
        out->every_pack_has_long_start = false;
      types.push_back(pk.addr[4] & 0x1F);
      EXPECT_EQ(pk.data_type, static_cast<uint32_t>(pk.addr[4] & 0x1F));
      au.insert(au.end(), pk.addr, pk.addr + pk.len);
    }
    EXPECT_EQ(1u, s.packs[s.pack_count - 1].frame_end);
    ASSERT_EQ(0, HI_MPI_VENC_ReleaseStream(0, &s));
    out->frames.push_back(std::move(au));
    out->types.push_back(std::move(types));
  }
}

void encoder_pipeline(uint32_t w, uint32_t h, int fps, const VencChnAttr& attr) {
  MppEmuTest::sys_up();
  MppEmuTest::vi_up(w, h, fps);
  MppEmuTest::vpss_up(0, 2);
  bind(MppEmuTest::chn(MPP_MOD_VI, 0, 0), MppEmuTest::chn(MPP_MOD_VPSS, 0, 0));
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &attr));
  bind(MppEmuTest::chn(MPP_MOD_VPSS, 0, 0), MppEmuTest::chn(MPP_MOD_VENC, 0, 0));
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPic(0));
}

TEST_F(VencTest, ChannelAttributesThePlatformRefuses) {
  sys_up();
  const VencChnAttr ok = h264_cbr(1920, 1080, 60, 45, 8192, 90);
  struct Case {
    const char* what;
    void (*change)(VencChnAttr&);
    uint32_t reason;
  };
  const Case refused[] = {
      {"H.265", [](VencChnAttr& a) { a.payload_type = MPP_PT_H265; }, MPP_REASON_UNSUPPORTED},
      {"picture above maximum", [](VencChnAttr& a) { a.codec.h26x.pic_width = 2000; }, MPP_REASON_BAD_ATTR},
      {"stream buffer too small", [](VencChnAttr& a) { a.codec.h26x.buf_size = 1000; }, MPP_REASON_BAD_ATTR},
      {"profile", [](VencChnAttr& a) { a.codec.h26x.profile = 3; }, MPP_REASON_BAD_ATTR},
      {"destination rate above source", [](VencChnAttr& a) { a.rc.cbr.dst_frame_rate = 61; }, MPP_REASON_BAD_ATTR},
      {"zero GOP", [](VencChnAttr& a) { a.rc.cbr.gop = 0; }, MPP_REASON_BAD_ATTR},
      {"zero bit rate", [](VencChnAttr& a) { a.rc.cbr.bit_rate = 0; }, MPP_REASON_BAD_ATTR},
      {"rate-control mode", [](VencChnAttr& a) { a.rc_mode = 4; }, MPP_REASON_BAD_ATTR},
      {"GOP mode", [](VencChnAttr& a) { a.gop_mode = 3; }, MPP_REASON_BAD_ATTR},
  };
  for (const Case& c : refused) {
    VencChnAttr a = ok;
    c.change(a);
    EXPECT_EQ(code(MPP_MOD_VENC, c.reason), res(HI_MPI_VENC_CreateChn(0, &a))) << c.what;
  }
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VENC));
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &ok));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_EXISTS), res(HI_MPI_VENC_CreateChn(0, &ok)));
  VencChnAttr back{};
  ASSERT_EQ(0, HI_MPI_VENC_GetChnAttr(0, &back));
  EXPECT_EQ(0, std::memcmp(&ok, &back, sizeof ok));
  MppEmuVencInfo info{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &info));
  EXPECT_EQ(8192, info.bitrate_kbps);
  EXPECT_EQ(90, info.gop);
  EXPECT_EQ(45, info.dst_frame_rate);
  EXPECT_EQ(1, info.profile);
  // A smart-P GOP is kept with the channel.
  VencChnAttr smart = ok;
  smart.gop_mode = 2;
  smart.gop_param[0] = 90;
  smart.gop_param[1] = 4;
  smart.gop_param[2] = 2;
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(1, &smart));
  ASSERT_EQ(0, HI_MPI_VENC_GetChnAttr(1, &back));
  EXPECT_EQ(2, back.gop_mode);
  EXPECT_EQ(90u, back.gop_param[0]);
}

TEST_F(VencTest, StopsAndDestroyFollowTheChannelState) {
  sys_up();
  VencChnAttr a = h264_cbr(320, 240, 30, 30, 500, 30);
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_MISSING), res(HI_MPI_VENC_StopRecvPic(0)));
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &a));
  EXPECT_EQ(0, HI_MPI_VENC_StopRecvPic(0));  // created, not receiving
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPic(0));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(HI_MPI_VENC_DestroyChn(0)));
  EXPECT_EQ(0, HI_MPI_VENC_StopRecvPic(0));
  EXPECT_EQ(0, HI_MPI_VENC_StopRecvPic(0));
  EXPECT_EQ(0, HI_MPI_VENC_DestroyChn(0));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_MISSING), res(HI_MPI_VENC_DestroyChn(0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_MISSING), res(HI_MPI_VENC_GetFd(0)));
  VencChnStat st{};
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_MISSING), res(HI_MPI_VENC_Query(0, &st)));
}

TEST_F(VencTest, GetAndReleaseRules) {
  set_world(320, 240, 30);
  encoder_pipeline(320, 240, 30, h264_cbr(320, 240, 30, 30, 500, 30));
  int fd = HI_MPI_VENC_GetFd(0);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 30000));
  ASSERT_EQ(0, HI_MPI_VENC_StopRecvPic(0));  // nothing more arrives while the rules are tried
  VencChnStat stat{};
  ASSERT_EQ(0, HI_MPI_VENC_Query(0, &stat));
  ASSERT_GE(stat.cur_packs, 3u);  // SPS, PPS and the IDR picture at least
  ASSERT_GE(stat.left_stream_frames, 1u);

  std::vector<VencPack> packs(stat.cur_packs + 1);
  VencStream s{};
  s.packs = packs.data();
  s.pack_count = stat.cur_packs - 1;  // too small for the frame
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_BAD_ATTR), res(HI_MPI_VENC_GetStream(0, &s, 0)));
  VencChnStat again{};
  ASSERT_EQ(0, HI_MPI_VENC_Query(0, &again));
  EXPECT_EQ(stat.cur_packs, again.cur_packs);  // the frame is still there

  VencStream none{};
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_NO_POINTER), res(HI_MPI_VENC_GetStream(0, &none, 0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(HI_MPI_VENC_ReleaseStream(0, &s)));

  s.pack_count = static_cast<uint32_t>(packs.size());
  ASSERT_EQ(0, HI_MPI_VENC_GetStream(0, &s, 0));
  EXPECT_EQ(stat.cur_packs, s.pack_count);
  VencStream second{};
  std::vector<VencPack> more(64);
  second.packs = more.data();
  second.pack_count = 64;
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(HI_MPI_VENC_GetStream(0, &second, 0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_BAD_ATTR), res(HI_MPI_VENC_ReleaseStream(0, &second)));
  EXPECT_EQ(0, HI_MPI_VENC_ReleaseStream(0, &s));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(HI_MPI_VENC_ReleaseStream(0, &s)));

  // Drained (pictures taken before the stop may still come out of the encoder): the
  // descriptor no longer reads and a get finds nothing.
  packs.resize(64);
  for (;;) {
    s.packs = packs.data();
    s.pack_count = static_cast<uint32_t>(packs.size());
    int32_t r = HI_MPI_VENC_GetStream(0, &s, 500);
    if (r != 0) {
      EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_EMPTY), res(r));
      break;
    }
    ASSERT_EQ(0, HI_MPI_VENC_ReleaseStream(0, &s));
  }
  p.revents = 0;
  EXPECT_EQ(0, poll(&p, 1, 0));
  ASSERT_EQ(0, HI_MPI_VENC_Query(0, &stat));
  EXPECT_EQ(0u, stat.cur_packs);
  s.pack_count = static_cast<uint32_t>(packs.size());
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_EMPTY), res(HI_MPI_VENC_GetStream(0, &s, 0)));
}

std::string run_ffprobe(const std::string& file, const std::string& entries, const std::string& out) {
  Child probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", file},
              {}, out);
  int status = -1;
  EXPECT_TRUE(probe.wait_exit(180s, &status));  // ffprobe on a loaded machine
  EXPECT_EQ(0, status);
  return read_file(out);
}

TEST_F(VencTest, StreamIsAnnexBWithParameterSetsBeforeEveryIdr) {
  set_world(640, 360, 60);
  const int gop = 15;
  encoder_pipeline(640, 360, 60, h264_cbr(640, 360, 60, 45, 1500, gop));
  Stream s;
  take_frames(3 * gop + 1, &s);
  ASSERT_EQ(0, HI_MPI_VENC_StopRecvPic(0));
  EXPECT_TRUE(s.every_pack_has_long_start);
  int idr = 0;
  for (size_t f = 0; f < s.frames.size(); ++f) {
    const auto& t = s.types[f];
    bool has_idr = std::find(t.begin(), t.end(), 5u) != t.end();
    EXPECT_EQ(f % gop == 0, has_idr) << "frame " << f;
    EXPECT_EQ(t.end(), std::find(t.begin(), t.end(), 9u)) << "no access unit delimiter";
    if (has_idr) {
      ++idr;
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(7u, t[0]) << "SPS first, in a pack of its own";
      EXPECT_EQ(8u, t[1]) << "then the PPS";
    } else {
      EXPECT_EQ(t.end(), std::find(t.begin(), t.end(), 7u));
    }
  }
  EXPECT_EQ(4, idr);
  std::string file = root.path() + "/out.h264";
  {
    std::ofstream o(file, std::ios::binary);
    for (auto& f : s.frames) o.write(reinterpret_cast<const char*>(f.data()), f.size());
  }
  std::string info = run_ffprobe(file, "stream=codec_name,profile,width,height,r_frame_rate,has_b_frames",
                                 root.path() + "/probe.txt");
  EXPECT_NE(std::string::npos, info.find("codec_name=h264")) << info;
  EXPECT_NE(std::string::npos, info.find("profile=Main")) << info;
  EXPECT_NE(std::string::npos, info.find("width=640")) << info;
  EXPECT_NE(std::string::npos, info.find("height=360")) << info;
  EXPECT_NE(std::string::npos, info.find("r_frame_rate=45/1")) << info;
  EXPECT_NE(std::string::npos, info.find("has_b_frames=0")) << info;
}

TEST_F(VencTest, EncodesAtTheChannelsRateWhatTheFrameRateControlKeeps) {
  set_world(640, 360, 60);
  encoder_pipeline(640, 360, 60, h264_cbr(640, 360, 60, 45, 2000, 45));
  Stream s;
  take_frames(135, &s);  // three GOPs

  // libx264 runs at the channel's rate, as the unit's encoder does: constant 2000 kbit/s
  // with the VBV at that rate and one second deep, 45/1, IDR every 45, no B-frames, one
  // picture in and one out, Annex-B with the parameter sets and no delimiter.
  MppEmuVencInfo info{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &info));
  EXPECT_EQ(2000, info.x264.bitrate_kbps);
  EXPECT_EQ(2000, info.x264.vbv_max_kbps);
  EXPECT_EQ(2000, info.x264.vbv_buffer_kbit);
  EXPECT_EQ(45, info.x264.fps_num);
  EXPECT_EQ(1, info.x264.fps_den);
  EXPECT_EQ(45, info.x264.keyint_max);
  EXPECT_EQ(0, info.x264.bframes);
  EXPECT_EQ(0, info.x264.delayed_frames);
  EXPECT_TRUE(info.x264.annexb);
  EXPECT_TRUE(info.x264.repeat_headers);
  EXPECT_FALSE(info.x264.aud);
  EXPECT_GE(info.frames_encoded, 135u);

  // Per picture the stream carries the channel's rate at the destination rate, once the
  // rate control has settled (the first GOP left out). This counts bytes per frame, not per
  // second of the clock: how fast frames come is the benchmark's business.
  size_t bytes = 0;
  for (size_t f = 45; f < s.frames.size(); ++f) bytes += s.frames[f].size();
  double kbps = bytes * 8.0 * 45 / double(s.frames.size() - 45) / 1000.0;
  EXPECT_NEAR(2000.0, kbps, 500.0);

  // The encoder took the pictures its 60 to 45 control keeps, in order. Frames that a busy
  // machine drops from a full queue upstream shift what the control counts, so the exact
  // pattern holds only when nothing was dropped.
  std::vector<MppEmuEncodeRecord> encodes;
  ASSERT_TRUE(mpp_emu_venc_encodes(0, &encodes));
  ASSERT_GE(encodes.size(), 135u);
  for (size_t i = 1; i < encodes.size(); ++i) EXPECT_LT(encodes[i - 1].frame_no, encodes[i].frame_no);
  if (mpp_emu_stats().dropped == 0) {
    uint32_t first = encodes.front().frame_no;
    for (const auto& e : encodes)
      EXPECT_TRUE(mpp_emu_frame_rate_keeps(60, 45, e.frame_no - first)) << "frame " << e.frame_no;
  }
}

TEST_F(VencTest, ScalesToTheChannelSizeInTheProfileItAsksFor) {
  set_world(1280, 720, 30);
  struct Row {
    uint32_t profile;
    const char* probed;
  };
  const Row rows[] = {{0, "Constrained Baseline"}, {1, "Main"}, {2, "High"}};
  sys_up();
  vi_up(1280, 720, 30);
  vpss_up(0, 2);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  for (const Row& r : rows) {
    VencChnAttr a = h264_cbr(352, 288, 30, 30, 500, 10, r.profile);
    ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &a)) << r.probed;
    bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VENC, 0, 0));
    ASSERT_EQ(0, HI_MPI_VENC_StartRecvPic(0));
    Stream s;
    take_frames(3, &s);
    MppEmuVencInfo info{};
    ASSERT_TRUE(mpp_emu_venc_info(0, &info));
    EXPECT_FALSE(info.x264.cabac) << r.probed;  // CAVLC in every profile: the cheap coder
    ASSERT_EQ(0, HI_MPI_VENC_StopRecvPic(0));
    MppChn src = chn(MPP_MOD_VPSS, 0, 0), dest = chn(MPP_MOD_VENC, 0, 0);
    ASSERT_EQ(0, HI_MPI_SYS_UnBind(&src, &dest));
    ASSERT_EQ(0, HI_MPI_VENC_DestroyChn(0));
    std::string file = root.path() + "/small.h264";
    {
      std::ofstream o(file, std::ios::binary);
      for (auto& f : s.frames) o.write(reinterpret_cast<const char*>(f.data()), f.size());
    }
    std::string info_text = run_ffprobe(file, "stream=width,height,profile", root.path() + "/probe.txt");
    EXPECT_NE(std::string::npos, info_text.find("width=352")) << info_text;
    EXPECT_NE(std::string::npos, info_text.find("height=288")) << info_text;
    EXPECT_NE(std::string::npos, info_text.find(std::string("profile=") + r.probed + "\n")) << info_text;
  }
}

// ---- processing groups ----

TEST_F(VpssTest, PreScaleAndCropAreCheckedAndKeptWithTheGroup) {
  sys_up();
  VpssPreScale pre{1, {960, 540}};
  EXPECT_EQ(code(MPP_MOD_VPSS, MPP_REASON_MISSING), res(HI_MPI_VPSS_SetPreScale(0, &pre)));
  vpss_up(0, 1, 1920, 1080);
  const VpssPreScale bad_pre[] = {{2, {960, 540}}, {1, {32, 540}}, {1, {960, 4098}}};
  for (const VpssPreScale& p : bad_pre)
    EXPECT_EQ(code(MPP_MOD_VPSS, MPP_REASON_BAD_ATTR), res(HI_MPI_VPSS_SetPreScale(0, &p))) << p.enable;
  const VpssCropInfo bad_crop[] = {{2, 1, {0, 0, 64, 64}}, {1, 2, {0, 0, 64, 64}}, {1, 1, {1800, 0, 480, 240}},
                                   {1, 1, {-2, 0, 64, 64}}};
  for (const VpssCropInfo& c : bad_crop)
    EXPECT_EQ(code(MPP_MOD_VPSS, MPP_REASON_BAD_ATTR), res(HI_MPI_VPSS_SetGrpCrop(0, &c))) << c.rect.x;
  ASSERT_EQ(0, HI_MPI_VPSS_SetPreScale(0, &pre));
  const VpssCropInfo crop{1, 1, {160, 160, 480, 240}};
  ASSERT_EQ(0, HI_MPI_VPSS_SetGrpCrop(0, &crop));
  VpssPreScale pre_back{};
  VpssCropInfo crop_back{};
  ASSERT_TRUE(mpp_emu_vpss_settings(0, &pre_back, &crop_back));
  EXPECT_EQ(0, std::memcmp(&pre, &pre_back, sizeof pre));
  EXPECT_EQ(0, std::memcmp(&crop, &crop_back, sizeof crop));
  EXPECT_FALSE(mpp_emu_vpss_settings(1, &pre_back, &crop_back));
}

// ---- video output ----

TEST_F(VoTest, DeviceLayerWindowOrder) {
  sys_up();
  VoLayerAttr l{};
  l.disp_rect = {0, 0, 1920, 1080};
  l.image_size = {1920, 1080};
  l.disp_frm_rt = 60;
  l.pixel_format = MPP_PIXEL_YUV420SP;
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_UNSET), res(HI_MPI_VO_Enable(0)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_SetVideoLayerAttr(0, &l)));
  EXPECT_EQ(0, HI_MPI_VO_Disable(0));  // a disabled device disables again
  VoPubAttr pub{};
  pub.intf_type = 0x24;
  pub.intf_sync = 28;  // no such timing
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(HI_MPI_VO_SetPubAttr(0, &pub)));
  VoLayerAttr none{};
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_UNSET), res(HI_MPI_VO_GetVideoLayerAttr(0, &none)));
  vo_up(1920, 1080);
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_Disable(0)));  // layer first
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_DisableVideoLayer(0)));  // window first
  VoChnAttr outside{0, {960, 0, 1920, 1080}, 0};
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(HI_MPI_VO_SetChnAttr(0, 1, &outside)));
  VoLayerAttr back{};
  ASSERT_EQ(0, HI_MPI_VO_GetVideoLayerAttr(0, &back));
  EXPECT_EQ(1920u, back.image_size.width);
  EXPECT_EQ(3, mpp_emu_live_units(MPP_MOD_VO));  // device, layer, window
  EXPECT_EQ(0, HI_MPI_VO_DisableChn(0, 0));
  EXPECT_EQ(0, HI_MPI_VO_DisableChn(0, 0));
  EXPECT_EQ(0, HI_MPI_VO_DisableVideoLayer(0));
  EXPECT_EQ(0, HI_MPI_VO_Disable(0));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VO));
  VoCsc csc{};
  ASSERT_EQ(0, HI_MPI_VO_GetVideoLayerCSC(0, &csc));
  csc.luma = 40;
  csc.contrast = 59;
  EXPECT_EQ(0, HI_MPI_VO_SetVideoLayerCSC(0, &csc));
  VoCsc csc2{};
  ASSERT_EQ(0, HI_MPI_VO_GetVideoLayerCSC(0, &csc2));
  EXPECT_EQ(59u, csc2.contrast);
}

TEST_F(VoTest, WindowKeepsItsLastPictureUntilCleared) {
  set_world(640, 360, 30);
  sys_up();
  vi_up(640, 360, 30);
  vpss_up(0, 2);
  vo_up(1280, 720, 8, 0x0000FF);
  // Before any picture the device shows its background.
  std::vector<uint8_t> rgb;
  int w, h;
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
  ASSERT_EQ(1280, w);
  EXPECT_EQ(0, rgb[0]);
  EXPECT_EQ(255, rgb[2]);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown >= 3; }, 30s));
  MppChn src = chn(MPP_MOD_VPSS, 0, 1), dest = chn(MPP_MOD_VO, 0, 0);
  ASSERT_EQ(0, HI_MPI_SYS_UnBind(&src, &dest));
  // Capture goes on; the window takes at most the frame that was on its way at the unbind.
  uint64_t shown = mpp_emu_stats().shown;
  uint64_t captured = mpp_emu_stats().captured;
  ASSERT_TRUE(wait_until([&] { return mpp_emu_stats().captured >= captured + 10; }, 30s));
  EXPECT_LE(mpp_emu_stats().shown, shown + 1);
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
  uint64_t t;
  uint32_t n;
  EXPECT_TRUE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &t, &n)) << "the last picture stays";
  ASSERT_EQ(0, HI_MPI_VO_ClearChnBuffer(0, 0, 1));
  ASSERT_TRUE(mpp_emu_vo_snapshot(0, &rgb, &w, &h));
  EXPECT_FALSE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &t, &n));
  EXPECT_EQ(255, rgb[(size_t(h / 2) * w + w / 2) * 3 + 2]);  // background again
}

TEST_F(VoTest, FilesUnderTheRoot) {
  set_world(640, 360, 30);
  sys_up();
  vi_up(640, 360, 30);
  vpss_up(0, 2);
  vo_up(640, 360, 12);
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 1), chn(MPP_MOD_VO, 0, 0));
  const std::string png = root.path() + "/emu/vo0.png";
  // Written once a second by the platform itself: wait for a write that began after the
  // window had shown frames (the one under way may have begun before).
  ASSERT_TRUE(wait_until([&] { return file_exists(png) && mpp_emu_stats().shown > 30; }, 30s));
  uint64_t written = mpp_emu_vo_files_written();
  ASSERT_TRUE(wait_until([&] { return mpp_emu_vo_files_written() >= written + 2; }, 30s));
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(mpp_emu_read_png(png, &rgb, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(360, h);
  uint64_t t;
  uint32_t n;
  EXPECT_TRUE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &t, &n));
  std::string stats = read_file(root.path() + "/emu/stats");
  EXPECT_NE(std::string::npos, stats.find("captured=")) << stats;
  EXPECT_NE(std::string::npos, stats.find("shown=")) << stats;
  EXPECT_NE(std::string::npos, stats.find("latency_us=")) << stats;
  EXPECT_EQ(std::string::npos, stats.find("shown=0\n")) << stats;
}

// ---- HDMI ----

std::atomic<int> g_events16{0};
std::atomic<int> g_events17{0};
std::atomic<int32_t> g_seen_id{-1};
int32_t g_hdmi_id = 0;
HdmiCallback g_cb;

void on_event(uint32_t event, void* priv) {
  g_seen_id = *static_cast<int32_t*>(priv);
  if (event == MPP_HDMI_EVENT_PLUGGED) ++g_events16;
  if (event == MPP_HDMI_EVENT_UNPLUGGED) ++g_events17;
}

TEST_F(HdmiTest, OpenStartStopAndAttributes) {
  HdmiAttr a{};
  EXPECT_NE(0, HI_MPI_HDMI_Open(0));  // not initialised
  EXPECT_EQ(0, mpp_hdmi_init());
  EXPECT_EQ(0, mpp_hdmi_init());  // twice is no error
  EXPECT_EQ(code(MPP_MOD_HDMI, MPP_REASON_WRONG_STATE), res(HI_MPI_HDMI_GetAttr(0, &a)));
  EXPECT_EQ(0, HI_MPI_HDMI_Open(0));
  EXPECT_EQ(0, HI_MPI_HDMI_Open(0));
  EXPECT_EQ(code(MPP_MOD_HDMI, MPP_REASON_BAD_DEV), res(HI_MPI_HDMI_Open(1)));
  ASSERT_EQ(0, HI_MPI_HDMI_GetAttr(0, &a));
  a.enVideoFmt = 2;
  EXPECT_EQ(0, HI_MPI_HDMI_SetAttr(0, &a));
  HdmiAttr b{};
  ASSERT_EQ(0, HI_MPI_HDMI_GetAttr(0, &b));
  EXPECT_EQ(2u, b.enVideoFmt);
  b.enVideoFmt = 99;
  EXPECT_EQ(code(MPP_MOD_HDMI, MPP_REASON_BAD_ATTR), res(HI_MPI_HDMI_SetAttr(0, &b)));
  EXPECT_EQ(0, HI_MPI_HDMI_Stop(0));  // not started: no error
  EXPECT_EQ(0, HI_MPI_HDMI_Start(0));
  EXPECT_TRUE(mpp_emu_hdmi_started());
  EXPECT_EQ(code(MPP_MOD_HDMI, MPP_REASON_BUSY), res(mpp_hdmi_deinit()));  // close first
  EXPECT_EQ(0, HI_MPI_HDMI_Stop(0));
  EXPECT_EQ(0, HI_MPI_HDMI_Close(0));
  EXPECT_NE(0, HI_MPI_HDMI_Close(0));
  EXPECT_EQ(0, mpp_hdmi_deinit());
  EXPECT_NE(0, mpp_hdmi_deinit());
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_HDMI));
}

TEST_F(HdmiTest, HotPlugEventsFollowTheWorld) {
  set_world(1920, 1080, 60, true, true);
  g_events16 = g_events17 = 0;
  g_hdmi_id = 0;
  g_cb = {on_event, &g_hdmi_id};
  ASSERT_EQ(0, mpp_hdmi_init());
  ASSERT_EQ(0, HI_MPI_HDMI_Open(0));
  EXPECT_TRUE(wait_until([] { return thread_runs("HI_HDMI_Event"); }, 30s));
  ASSERT_EQ(0, HI_MPI_HDMI_RegCallbackFunc(0, &g_cb));
  ASSERT_TRUE(wait_until([] { return g_events16 == 1; }, 30s));
  EXPECT_EQ(0, g_seen_id);
  HdmiSinkCapability cap{};
  ASSERT_EQ(0, HI_MPI_HDMI_GetSinkCapability(0, &cap));
  EXPECT_EQ(1, cap.connected);
  set_world(1920, 1080, 60, true, false);
  ASSERT_TRUE(wait_until([] { return g_events17 == 1; }, 30s));
  ASSERT_EQ(0, HI_MPI_HDMI_GetSinkCapability(0, &cap));
  EXPECT_EQ(0, cap.connected);
  set_world(1920, 1080, 60, true, true);
  ASSERT_TRUE(wait_until([] { return g_events16 == 2; }, 30s));
  EXPECT_EQ(2, mpp_emu_hdmi_events_sent(MPP_HDMI_EVENT_PLUGGED));
  EXPECT_EQ(1, mpp_emu_hdmi_events_sent(MPP_HDMI_EVENT_UNPLUGGED));
  ASSERT_EQ(0, HI_MPI_HDMI_Close(0));
  EXPECT_FALSE(thread_runs("HI_HDMI_Event"));
  ASSERT_EQ(0, mpp_hdmi_deinit());
}

}  // namespace
