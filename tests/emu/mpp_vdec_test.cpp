// The emulated platform's decoder channels: their rules and refusals, the JPEG standby
// picture and files that are no picture, pictures above the channel's size, a stream of
// the emulated encoder decoded into the output with its time code, one picture out for
// every access unit in, and what the stats file says of the pictures shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/emu/mpp_decode_fixture.h"

namespace {

using VdecTest = MppDecodeTest;

TEST_F(VdecTest, ChannelRulesAndRefusals) {
  VdecChnAttr h264 = vdec_attr(MPP_PT_H264, 1920, 1080);
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_NOT_STARTED), res(HI_MPI_VDEC_CreateChn(0, &h264)));
  sys_up();
  // The pictures need the decoder's module pool.
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_NO_MEMORY), res(HI_MPI_VDEC_CreateChn(0, &h264)));
  VbConf mod{};
  mod.max_pool_cnt = 2;
  mod.comm_pool[0] = {3146496, 5, ""};
  ASSERT_EQ(0, HI_MPI_VB_SetModPoolConf(MPP_VB_USER_VDEC, &mod));
  ASSERT_EQ(0, HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC));

  struct Case {
    const char* what;
    int32_t chn;
    std::function<void(VdecChnAttr&)> change;
    uint32_t reason;
  };
  const Case refused[] = {
      {"channel 64", 64, [](VdecChnAttr&) {}, MPP_REASON_BAD_CHN},
      {"H.265", 0, [](VdecChnAttr& a) { a.payload_type = MPP_PT_H265; }, MPP_REASON_UNSUPPORTED},
      {"AAC", 0, [](VdecChnAttr& a) { a.payload_type = MPP_PT_AAC; }, MPP_REASON_UNSUPPORTED},
      {"width 0", 0, [](VdecChnAttr& a) { a.pic_width = 0; }, MPP_REASON_BAD_ATTR},
      {"height 4097", 0, [](VdecChnAttr& a) { a.pic_height = 4097; }, MPP_REASON_BAD_ATTR},
      {"no stream buffer", 0, [](VdecChnAttr& a) { a.buf_size = 0; }, MPP_REASON_BAD_ATTR},
      {"pictures above the pool's blocks", 0, [](VdecChnAttr& a) { a.pic_width = a.pic_height = 4096; },
       MPP_REASON_NO_MEMORY},
  };
  for (const Case& c : refused) {
    VdecChnAttr a = h264;
    c.change(a);
    EXPECT_EQ(code(MPP_MOD_VDEC, c.reason), res(HI_MPI_VDEC_CreateChn(c.chn, &a))) << c.what;
  }
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_NO_POINTER), res(HI_MPI_VDEC_CreateChn(0, nullptr)));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VDEC));

  // Every call on a channel that is not there is refused.
  std::vector<uint8_t> jpeg = make_jpeg(64, 64);
  VdecChnStat stat{};
  VdecChnLuma luma{};
  const uint32_t missing = code(MPP_MOD_VDEC, MPP_REASON_MISSING);
  EXPECT_EQ(missing, res(HI_MPI_VDEC_StartRecvStream(1)));
  EXPECT_EQ(missing, res(HI_MPI_VDEC_StopRecvStream(1)));
  EXPECT_EQ(missing, res(send(1, jpeg)));
  EXPECT_EQ(missing, res(mpp_vdec_reset_chn(1)));
  EXPECT_EQ(missing, res(mpp_vdec_get_chn_luma(1, &luma)));
  EXPECT_EQ(missing, res(mpp_vdec_query(1, &stat)));
  EXPECT_EQ(missing, res(HI_MPI_VDEC_DestroyChn(1)));

  VdecChnAttr pic = vdec_attr(MPP_PT_JPEG, 1920, 1080);
  ASSERT_EQ(0, HI_MPI_VDEC_CreateChn(1, &pic));
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_EXISTS), res(HI_MPI_VDEC_CreateChn(1, &pic)));
  EXPECT_EQ(1, mpp_emu_live_units(MPP_MOD_VDEC));
  // Streams only while the channel receives.
  const uint32_t not_receiving = code(MPP_MOD_VDEC, MPP_REASON_WRONG_STATE);
  EXPECT_EQ(not_receiving, res(send(1, jpeg)));
  ASSERT_EQ(0, HI_MPI_VDEC_StartRecvStream(1));
  EXPECT_EQ(0, HI_MPI_VDEC_StartRecvStream(1));
  EXPECT_EQ(0, send(1, jpeg, 1234));
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_NO_POINTER), res(HI_MPI_VDEC_SendStream(1, nullptr, 0)));
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_WRONG_STATE), res(HI_MPI_VDEC_DestroyChn(1)));  // stop first
  stat = query(1);
  EXPECT_EQ(MPP_PT_JPEG, stat.payload_type);
  EXPECT_EQ(1, stat.receiving);
  EXPECT_EQ(1u, stat.recv_stream_frames);
  EXPECT_EQ(1u, stat.dec_pics);
  EXPECT_EQ(0u, stat.left_stream_frames + stat.left_pics + stat.left_stream_bytes);
  ASSERT_EQ(0, mpp_vdec_get_chn_luma(1, &luma));
  EXPECT_EQ(1234u, luma.pts);
  EXPECT_EQ(16u, luma.luma_pix_average);  // black, in video range
  EXPECT_EQ(16u * 64 * 64, luma.luma_pix_sum);

  // A reset forgets the pictures and the counts, and the channel goes on receiving.
  ASSERT_EQ(0, mpp_vdec_reset_chn(1));
  stat = query(1);
  EXPECT_EQ(0u, stat.recv_stream_frames + stat.dec_pics);
  EXPECT_EQ(1, stat.receiving);
  ASSERT_EQ(0, mpp_vdec_get_chn_luma(1, &luma));
  EXPECT_EQ(0u, luma.luma_pix_sum);
  EXPECT_EQ(0, send(1, jpeg));

  ASSERT_EQ(0, HI_MPI_VDEC_StopRecvStream(1));
  EXPECT_EQ(0, HI_MPI_VDEC_StopRecvStream(1));
  EXPECT_EQ(not_receiving, res(send(1, jpeg)));
  EXPECT_EQ(0, query(1).receiving);
  EXPECT_EQ(0, HI_MPI_VDEC_DestroyChn(1));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VDEC));

  // The system's end takes its channels with it.
  ASSERT_EQ(0, HI_MPI_VDEC_CreateChn(0, &h264));
  ASSERT_EQ(0, HI_MPI_VDEC_StartRecvStream(0));
  ASSERT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VDEC));
}

TEST_F(VdecTest, FramesSentInPiecesAreDecodedWhenTheirLastPieceComes) {
  decode_sys_up();
  vdec_up(1, MPP_PT_JPEG, 640, 360);
  std::vector<uint8_t> jpeg = make_jpeg(640, 360);
  size_t half = jpeg.size() / 2;
  VdecStream first{jpeg.data(), static_cast<uint32_t>(half), 0, 0, 0};
  VdecStream rest{jpeg.data() + half, static_cast<uint32_t>(jpeg.size() - half), 0, 1, 0};
  ASSERT_EQ(0, HI_MPI_VDEC_SendStream(1, &first, 0));
  VdecChnStat s = query(1);
  EXPECT_EQ(half, s.left_stream_bytes);
  EXPECT_EQ(0u, s.dec_pics);
  ASSERT_EQ(0, HI_MPI_VDEC_SendStream(1, &rest, 0));
  s = query(1);
  EXPECT_EQ(0u, s.left_stream_bytes);
  EXPECT_EQ(1u, s.dec_pics);
  // A frame larger than the stream buffer goes whole, and the next one is taken.
  std::vector<uint8_t> big(640 * 360 * 3 + 1, 0);
  EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_FULL), res(send(1, big)));
  EXPECT_EQ(0, send(1, jpeg));
  EXPECT_EQ(2u, query(1).dec_pics);
}

TEST_F(VdecTest, BlackStandbyPictureIsShownAndFilesThatAreNoPictureAreRefused) {
  decode_sys_up();
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  vpss_up(1, 1, 1920, 1920);
  vo_up(1920, 1080, 12, 0x00FF00);
  bind(chn(MPP_MOD_VDEC, 0, 1), chn(MPP_MOD_VPSS, 1, 0));
  bind(chn(MPP_MOD_VPSS, 1, 0), chn(MPP_MOD_VO, 0, 0));

  std::vector<uint8_t> black = make_jpeg(1920, 1080);
  ASSERT_EQ(0, send(1, black));
  ASSERT_TRUE(shown_reaches(1));
  Picture p = snapshot();
  ASSERT_EQ(1920, p.w);
  ASSERT_EQ(1080, p.h);
  int brightest = 0;
  for (uint8_t v : p.rgb) brightest = std::max<int>(brightest, v);
  EXPECT_LE(brightest, 4);  // black everywhere, no green background left
  MppEmuStats s = mpp_emu_stats();
  EXPECT_EQ(0u, s.shown_stream);  // a still, not the stream
  EXPECT_EQ(-1, s.last_frame_shown);
  EXPECT_EQ(-1, s.latency_us);

  // Files that are no picture: each is refused with a code, and the channel goes on.
  std::vector<uint8_t> noise(4096);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> no_width = black;
  for (size_t i = 0; i + 8 < no_width.size(); ++i)
    if (no_width[i] == 0xFF && no_width[i + 1] == 0xC0) {  // start of frame: lines, then columns
      no_width[i + 7] = no_width[i + 8] = 0;
      break;
    }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case bad[] = {
      {"random bytes", noise},
      {"the first half of a picture", std::vector<uint8_t>(black.begin(), black.begin() + black.size() / 2)},
      {"only the start-of-image marker", std::vector<uint8_t>(black.begin(), black.begin() + 2)},
      {"a frame of no columns", no_width},
      {"a PNG signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}},
  };
  for (const Case& c : bad)
    EXPECT_EQ(code(MPP_MOD_VDEC, MPP_REASON_UNSUPPORTED), res(send(1, c.bytes))) << c.what;
  VdecChnStat st = query(1);
  EXPECT_EQ(std::size(bad), st.error_frames);
  EXPECT_EQ(1u, st.dec_pics);
  ASSERT_EQ(0, send(1, black));
  EXPECT_EQ(2u, query(1).dec_pics);
  EXPECT_TRUE(shown_reaches(2));
}

TEST_F(VdecTest, PicturesLargerThanTheChannelAreRefused) {
  decode_sys_up();
  encoder_up(640, 360, 30, 30, 2000);
  std::vector<AccessUnit> aus = take_access_units(1);
  encoder_down();
  ASSERT_EQ(1u, aus.size());
  vdec_up(0, MPP_PT_H264, 320, 240);
  vdec_up(1, MPP_PT_JPEG, 640, 360);
  vdec_up(2, MPP_PT_H264, 640, 360);

  struct Case {
    const char* what;
    int32_t chn;
    std::vector<uint8_t> bytes;
    uint32_t result;
  };
  const uint32_t too_large = code(MPP_MOD_VDEC, MPP_REASON_BAD_ATTR);
  const Case cases[] = {
      {"a 640 x 360 stream on a 320 x 240 channel", 0, aus[0].bytes, too_large},
      {"the same stream on a 640 x 360 channel", 2, aus[0].bytes, 0},
      {"a 1920 x 1080 JPEG on a 640 x 360 channel", 1, make_jpeg(1920, 1080), too_large},
      {"a JPEG two columns too wide", 1, make_jpeg(642, 360), too_large},
      {"a JPEG two lines too high", 1, make_jpeg(640, 362), too_large},
      {"a JPEG of the channel's size", 1, make_jpeg(640, 360), 0},
      {"a smaller JPEG", 1, make_jpeg(320, 200), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, res(send(c.chn, c.bytes))) << c.what;
  EXPECT_EQ(0u, query(0).dec_pics);
  EXPECT_EQ(1u, query(0).error_frames);
  EXPECT_EQ(1u, query(2).dec_pics);
  EXPECT_EQ(2u, query(1).dec_pics);
}

TEST_F(VdecTest, EncodedStreamIsShownWithItsTimeCodeAndNoPictureIsHeldBack) {
  mpp_emu_vi_set_noise(0);
  decode_sys_up();
  vdec_up(0, MPP_PT_H264, 640, 360);
  vpss_up(0, 1, 640, 640);
  vo_up(640, 360, 12);
  bind(chn(MPP_MOD_VDEC, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  encoder_up(640, 360, 30, 30, 2000);
  std::vector<AccessUnit> aus = take_access_units(40);
  encoder_down();
  ASSERT_EQ(40u, aus.size());
  ASSERT_EQ(7, aus[0].bytes[4] & 0x1F);  // the stream begins with its parameter sets

  for (size_t i = 0; i < aus.size(); ++i) {
    ASSERT_EQ(0, send(0, aus[i].bytes)) << "access unit " << i;
    // Decoded and handed on within the send, through the idle group to the output: the
    // picture of this access unit, not of an earlier one, is shown when the send returns.
    ASSERT_EQ(i + 1, query(0).dec_pics);
    ASSERT_EQ(i + 1, mpp_emu_stats().shown) << "access unit " << i;
    std::vector<uint32_t> numbers = mpp_emu_vo_frames_shown();
    ASSERT_EQ(i + 1, numbers.size()) << "the time code of access unit " << i << " did not read";
    ASSERT_EQ(aus[i].frame_no, numbers.back());
  }
  // The composed output carries the time code of the last picture.
  Picture p = snapshot();
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(mpp_emu_timecode_read_rgb(p.rgb.data(), p.w * 3, p.w, p.h, &t, &n));
  EXPECT_EQ(aus.back().frame_no, n);
  MppEmuStats s = mpp_emu_stats();
  EXPECT_EQ(aus.size(), s.shown_stream);
  EXPECT_EQ(aus.back().frame_no, s.last_frame_shown);
  EXPECT_GE(s.latency_us, 0);
}

TEST_F(VdecTest, StatsFileCountsStreamPicturesAndLossBeyondTheCapturesDesign) {
  decode_sys_up();
  vdec_up(0, MPP_PT_H264, 320, 240);
  vdec_up(1, MPP_PT_JPEG, 1920, 1080);
  vpss_up(0, 1, 1920, 1920);
  vpss_up(1, 1, 1920, 1920);
  vo_up(320, 240, 12);
  bind(chn(MPP_MOD_VDEC, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  bind(chn(MPP_MOD_VDEC, 0, 1), chn(MPP_MOD_VPSS, 1, 0));
  bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  // Every picture an IDR, so that any of them decodes alone.
  encoder_up(320, 240, 20, 1, 2000);
  std::vector<AccessUnit> aus = take_access_units(32);
  encoder_down();
  ASSERT_EQ(32u, aus.size());

  // The transmitter's design: of every four numbers from the first, the second is missing.
  // On top of that the viewer misses three more.
  const uint32_t base = aus[0].frame_no;
  auto designed = [&](uint32_t n) { return (n - base) % 4 == 1; };
  const std::set<uint32_t> also_missed = {base + 6, base + 10, base + 19};
  std::set<uint32_t> sent;
  for (size_t i = 0; i < 24; ++i) {  // the last one comes after a gap
    uint32_t n = aus[i].frame_no;
    if (designed(n) || also_missed.count(n)) continue;
    ASSERT_EQ(0, send(0, aus[i].bytes));
    sent.insert(n);
    ASSERT_TRUE(shown_reaches(sent.size()));
  }
  // The numbers a viewer missed that the design would have shown (the three, and any the
  // capture itself lost).
  uint64_t expected_lost = 0;
  for (uint32_t n = base; n < *sent.rbegin(); ++n) expected_lost += !sent.count(n) && !designed(n);
  ASSERT_EQ(std::vector<uint32_t>(sent.begin(), sent.end()), mpp_emu_vo_frames_shown());

  std::map<std::string, long long> v = stats_file();
  for (const char* line : {"captured", "encoded", "shown", "dropped", "latency_us", "shown_stream",
                           "last_frame", "lost"})
    EXPECT_TRUE(v.count(line)) << line;
  EXPECT_EQ(static_cast<long long>(sent.size()), v["shown_stream"]);
  EXPECT_EQ(static_cast<long long>(sent.size()), v["shown"]);
  EXPECT_EQ(*sent.rbegin(), v["last_frame"]);
  EXPECT_GE(v["latency_us"], 0);
  EXPECT_LT(v["latency_us"], 600 * 1000000LL);
  EXPECT_EQ(static_cast<long long>(expected_lost), v["lost"]);
  EXPECT_GE(v["lost"], 3);

  // The standby picture has no time code: no frame number, no latency; nothing is lost.
  unbind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  bind(chn(MPP_MOD_VPSS, 1, 0), chn(MPP_MOD_VO, 0, 0));
  ASSERT_EQ(0, send(1, make_jpeg(1920, 1080)));
  ASSERT_TRUE(shown_reaches(sent.size() + 1));
  v = stats_file();
  EXPECT_EQ(static_cast<long long>(sent.size()), v["shown_stream"]);
  EXPECT_EQ(-1, v["last_frame"]);
  EXPECT_EQ(-1, v["latency_us"]);
  EXPECT_EQ(static_cast<long long>(expected_lost), v["lost"]);

  // Back to the stream after the gap: the count starts afresh from its next picture.
  unbind(chn(MPP_MOD_VPSS, 1, 0), chn(MPP_MOD_VO, 0, 0));
  bind(chn(MPP_MOD_VPSS, 0, 0), chn(MPP_MOD_VO, 0, 0));
  ASSERT_EQ(0, send(0, aus.back().bytes));
  ASSERT_TRUE(shown_reaches(sent.size() + 2));
  v = stats_file();
  EXPECT_EQ(static_cast<long long>(sent.size() + 1), v["shown_stream"]);
  EXPECT_EQ(aus.back().frame_no, v["last_frame"]);
  EXPECT_GE(v["latency_us"], 0);
  EXPECT_EQ(static_cast<long long>(expected_lost), v["lost"]);
}

// The pictures a channel hands on are libavcodec's own, pixel for pixel, over a group of
// pictures (each P picture decoded from the references the channel keeps), whether the
// decoder wrote them straight into the platform's frames (640 wide: strides the decoder's
// alignment allows) or they were converted (720 wide: a stride it does not).
TEST_F(VdecTest, PicturesHandedOnAreTheDecodersOwnPixels) {
  struct Size {
    uint32_t w, h;
  };
  for (const Size size : {Size{640, 360}, Size{720, 576}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    mpp_emu_reset();
    decode_sys_up();
    vdec_up(0, MPP_PT_H264, size.w, size.h);
    encoder_up(size.w, size.h, 30, 30, 2000);
    const std::vector<AccessUnit> aus = take_access_units(12);
    encoder_down();
    ASSERT_EQ(12u, aus.size());

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* bare = avcodec_alloc_context3(codec);
    bare->flags |= AV_CODEC_FLAG_LOW_DELAY;
    bare->flags2 |= AV_CODEC_FLAG2_FAST;
    ASSERT_EQ(0, avcodec_open2(bare, codec, nullptr));
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    for (size_t i = 0; i < aus.size(); ++i) {
      ASSERT_EQ(0, send(0, aus[i].bytes)) << "access unit " << i;
      std::vector<uint8_t> padded = aus[i].bytes;
      padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = padded.data();
      pkt->size = static_cast<int>(aus[i].bytes.size());
      ASSERT_EQ(0, avcodec_send_packet(bare, pkt));
      ASSERT_EQ(0, avcodec_receive_frame(bare, pic));
      ASSERT_EQ(AV_PIX_FMT_YUV420P, pic->format);
      std::vector<uint8_t> want;
      for (int y = 0; y < pic->height; ++y)
        want.insert(want.end(), pic->data[0] + y * pic->linesize[0], pic->data[0] + y * pic->linesize[0] + pic->width);
      for (int y = 0; y < pic->height / 2; ++y)
        for (int x = 0; x < pic->width / 2; ++x) {
          want.push_back(pic->data[1][y * pic->linesize[1] + x]);
          want.push_back(pic->data[2][y * pic->linesize[2] + x]);
        }
      av_frame_unref(pic);
      std::vector<uint8_t> got;
      int w = 0, h = 0;
      ASSERT_TRUE(mpp_emu_vdec_picture(0, &got, &w, &h));
      ASSERT_EQ(static_cast<int>(size.w), w);
      ASSERT_EQ(static_cast<int>(size.h), h);
      ASSERT_TRUE(got == want) << "access unit " << i;
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&bare);
  }
}

// Captured pictures lost on their way to the encoder are the ones a viewer of the stream
// never sees: they are counted apart from pictures the decoder made.
TEST_F(VdecTest, CapturedPicturesDroppedBeforeTheEncoderAreCountedApart) {
  decode_sys_up();
  set_world(320, 240, 50);
  // Both groups take pictures of at most 160 x 120: every 320 x 240 picture is dropped.
  vdec_up(1, MPP_PT_JPEG, 320, 240);
  vpss_up(0, 1, 160, 120);
  vpss_up(1, 1, 160, 120);
  bind(chn(MPP_MOD_VDEC, 0, 1), chn(MPP_MOD_VPSS, 1, 0));
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VPSS, 0, 0));
  const std::vector<uint8_t> still = make_jpeg(320, 240);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, send(1, still));
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().dropped >= 3; }, 30s));
  EXPECT_EQ(0u, mpp_emu_stats().capture_dropped) << "decoded pictures are no captured ones";

  vi_up(320, 240, 50);
  ASSERT_TRUE(wait_until([] { return mpp_emu_stats().capture_dropped >= 5; }, 30s));
  ASSERT_EQ(0, HI_MPI_VI_DisableChn(0));
  const MppEmuStats s = mpp_emu_stats();
  EXPECT_EQ(s.dropped, s.capture_dropped + 3);
  EXPECT_LE(s.capture_dropped, s.captured);
  EXPECT_EQ(static_cast<long long>(s.capture_dropped), stats_file()["capture_dropped"]);
}

}  // namespace
