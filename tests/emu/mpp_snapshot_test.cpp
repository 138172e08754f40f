// The emulated platform's still pictures: JPEG encoder channels (their refusals, one picture
// per request from a binding or from a frame sent to them, a real JPEG file at the channel's
// size), the screen frames the output lends out, and the write-back of the output as a
// source for windows and encoders.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>

#include "tests/emu/mpp_emu_fixture.h"
#include "tests/support/jpeg_read.h"

namespace {

using namespace std::chrono_literals;

using SnapshotTest = MppEmuTest;

// The units come by value so that callers can pass the result of chn() directly, while the bind
// call itself needs addresses. A failed ASSERT leaves this helper alone: the test records a fatal
// failure but goes on with its next statement.
void bind(MppChn src, MppChn dest) { ASSERT_EQ(0, HI_MPI_SYS_Bind(&src, &dest)); }

// One size serves as the picture's and as its maximum, so a test that changes a single one of them
// makes the two disagree. The stream buffer gets two bytes a pixel: 640 x 360 gives 460800.
VencChnAttr jpeg_attr(uint32_t w, uint32_t h) {
  VencChnAttr a{};
  a.payload_type = MPP_PT_JPEG;
  a.codec.jpeg = {w, h, w * h * 2, 1, w, h, 0};
  return a;
}

// The next picture of a JPEG channel as its file, waited for on the channel's descriptor.
bool take_jpeg(int32_t chn, std::vector<uint8_t>* file, std::chrono::milliseconds wait = 30s) {
  const int fd = HI_MPI_VENC_GetFd(chn);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 when the descriptor is readable, 0 when the wait runs out and -1 on an error,
  // so anything but 1 means no picture. The default wait becomes 30000 ms.
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  VencChnStat stat{};
  if (HI_MPI_VENC_Query(chn, &stat) != 0 || stat.cur_packs == 0) return false;
  // The caller supplies the pack array, so its length comes from the query just made. It has to
  // stay alive until the release below, because the stream record points into it.
  std::vector<VencPack> packs(stat.cur_packs);
  VencStream s{};
  s.packs = packs.data();
  s.pack_count = stat.cur_packs;
  if (HI_MPI_VENC_GetStream(chn, &s, 0) != 0) return false;
  file->clear();
  // offset and len both count from addr, so a pack's bytes run from addr + offset up to addr +
  // len: an offset of 4 with a len of 100 gives 96 bytes. They are copied before the stream goes
  // back to the channel.
  for (uint32_t i = 0; i < s.pack_count; ++i)
    file->insert(file->end(), packs[i].addr + packs[i].offset, packs[i].addr + packs[i].len);
  return HI_MPI_VENC_ReleaseStream(chn, &s) == 0;
}

// A w x h picture in a pool block: mid grey with the time code of (time_us, frame_no).
struct PoolPicture {
  // This struct does not release the block: whoever calls make() gives blk back once the frame has
  // been read.
  VbBlk blk = MPP_VB_NO_BLOCK;
  VideoFrameInfo info{};
  bool make(uint32_t w, uint32_t h, uint64_t time_us, uint32_t frame_no) {
    const uint32_t luma = w * h, bytes = luma * 3 / 2;
    blk = HI_MPI_VB_GetBlock(MPP_VB_NO_POOL, bytes, nullptr);
    if (blk == MPP_VB_NO_BLOCK) return false;
    const uint32_t phys = mpp_vb_handle_to_phys_addr(blk);
    auto* p = static_cast<uint8_t*>(mpp_sys_mmap(phys, bytes));
    if (!p) return false;
    // 128 in both planes is mid luma and neutral chroma, hence grey. The time code is drawn over
    // it, so the fill has to come first.
    std::memset(p, 128, bytes);
    mpp_emu_timecode_write(p, static_cast<int>(w), p + luma, static_cast<int>(w), static_cast<int>(w),
                           static_cast<int>(h), time_us, frame_no);
    mpp_sys_munmap(p, bytes);
    VideoFrame& f = info.frame;
    f.width = w;
    f.height = h;
    f.pixel_format = MPP_PIXEL_YUV420SP;
    f.phys_addr[0] = phys;
    // The two chroma components are interleaved in one plane, so both addresses are the same: phys
    // + 76800 at 320 x 240. A chroma row holds w / 2 pairs of two bytes, which is why its stride
    // equals w too.
    f.phys_addr[1] = f.phys_addr[2] = phys + luma;
    f.stride[0] = f.stride[1] = f.stride[2] = w;
    info.pool_id = mpp_vb_handle_to_pool_id(blk);
    return true;
  }
};

// The cases start from attributes that are good and spoil one thing, so the code returned belongs
// to that thing. The unchanged attributes then create the channel, which shows that no refusal
// came from the base.
TEST_F(SnapshotTest, JpegChannelAttributesThePlatformRefuses) {
  sys_up();
  struct Case {
    const char* what;
    std::function<void(VencChnAttr&)> change;
    uint32_t reason;
  };
  // The odd and the small size change the maximum along with the picture, which keeps the two
  // equal and leaves the size itself as the fault. The width of 700 exceeds the unchanged maximum
  // of 640, and 1000 bytes stand against the usual 460800.
  const Case refused[] = {
      {"MJPEG", [](VencChnAttr& a) { a.payload_type = MPP_PT_MJPEG; }, MPP_REASON_UNSUPPORTED},
      {"picture above maximum", [](VencChnAttr& a) { a.codec.jpeg.pic_width = 700; }, MPP_REASON_BAD_ATTR},
      {"odd height", [](VencChnAttr& a) { a.codec.jpeg.pic_height = a.codec.jpeg.max_height = 359; },
       MPP_REASON_BAD_ATTR},
      {"below 64 wide", [](VencChnAttr& a) { a.codec.jpeg.pic_width = a.codec.jpeg.max_width = 32; },
       MPP_REASON_BAD_ATTR},
      {"stream buffer too small", [](VencChnAttr& a) { a.codec.jpeg.buf_size = 1000; }, MPP_REASON_BAD_ATTR},
      {"a rate control", [](VencChnAttr& a) { a.rc_mode = MPP_RC_MJPEG_CBR; }, MPP_REASON_BAD_ATTR},
      {"a GOP mode", [](VencChnAttr& a) { a.gop_mode = 1; }, MPP_REASON_BAD_ATTR},
  };
  for (const Case& c : refused) {
    VencChnAttr a = jpeg_attr(640, 360);
    c.change(a);
    EXPECT_EQ(code(MPP_MOD_VENC, c.reason), res(HI_MPI_VENC_CreateChn(1, &a))) << c.what;
  }
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_VENC));
  const VencChnAttr ok = jpeg_attr(640, 360);
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(1, &ok));
  MppEmuVencInfo info{};
  ASSERT_TRUE(mpp_emu_venc_info(1, &info));
  EXPECT_TRUE(info.jpeg);
  EXPECT_EQ(640, info.width);
  EXPECT_EQ(360, info.height);
  EXPECT_FALSE(info.receiving);
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_EXISTS), res(HI_MPI_VENC_CreateChn(1, &ok)));
  VencRecvPicParam zero{0};
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_BAD_ATTR), res(HI_MPI_VENC_StartRecvPicEx(1, &zero)));
  EXPECT_EQ(0, HI_MPI_VENC_DestroyChn(1));
}

// A JPEG channel bound to the capture takes as many pictures as each request asks for and
// encodes each at its own size, whatever the capture's.
TEST_F(SnapshotTest, AJpegChannelTakesOnePicturePerRequestFromItsBinding) {
  set_world(1280, 720, 30);
  mpp_emu_vi_set_noise(0);
  sys_up();
  vi_up(1280, 720, 30);
  const VencChnAttr a = jpeg_attr(640, 360);
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(2, &a));
  bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VENC, 0, 2));
  VencRecvPicParam one{1};
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPicEx(2, &one));
  std::vector<uint8_t> file;
  ASSERT_TRUE(take_jpeg(2, &file));
  JpegPicture pic;
  ASSERT_TRUE(jpeg_decode(file, &pic));
  EXPECT_EQ(640, pic.w);
  EXPECT_EQ(360, pic.h);
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(pic.timecode(&t, &n)) << "the captured picture, scaled";
  // The colour bars of the capture, scaled to the channel's width.
  uint8_t want[3];
  // Column 200 is the middle of the third eighth of the width (160 to 239), well away from the
  // edges where scaling and JPEG blur neighbouring colours. The tolerance of 24 allows for the
  // lossy encoding.
  mpp_emu_vi_bar_rgb(2 * 640 / 8 + 40, 640, want);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(pic.at(2 * 640 / 8 + 40, 180)[c], want[c], 24) << c;

  // No second picture: the capture goes on, the channel takes none.
  const uint64_t captured = mpp_emu_stats().captured;
  // Waiting for ten more captures, rather than for a time, shows that pictures were on offer and
  // the channel left them. An immediate check could pass just because nothing had arrived yet.
  ASSERT_TRUE(wait_until([&] { return mpp_emu_stats().captured >= captured + 10; }, 30s));
  MppEmuVencInfo info{};
  ASSERT_TRUE(mpp_emu_venc_info(2, &info));
  EXPECT_EQ(1u, info.frames_encoded);
  EXPECT_EQ(0, info.pictures_left);
  VencChnStat stat{};
  ASSERT_EQ(0, HI_MPI_VENC_Query(2, &stat));
  EXPECT_EQ(0u, stat.left_stream_frames);

  VencRecvPicParam two{2};
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPicEx(2, &two));
  // Starts from the number in the first request's picture. The strict comparison in the loop then
  // shows that both new pictures were captured later and that neither repeats the one before.
  uint32_t last = n;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(take_jpeg(2, &file)) << i;
    ASSERT_TRUE(jpeg_decode(file, &pic)) << i;
    ASSERT_TRUE(pic.timecode(&t, &n)) << i;
    EXPECT_GT(n, last) << i;
    last = n;
  }
  ASSERT_TRUE(mpp_emu_venc_info(2, &info));
  EXPECT_EQ(3u, info.frames_encoded);
  ASSERT_EQ(0, HI_MPI_VENC_StopRecvPic(2));
  ASSERT_EQ(0, HI_MPI_VENC_DestroyChn(2));
}

TEST_F(SnapshotTest, ASentFrameIsReadWhereItsRecordSaysAndEncoded) {
  sys_up();
  const VencChnAttr a = jpeg_attr(320, 240);
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &a));
  PoolPicture pic;
  ASSERT_TRUE(pic.make(320, 240, 123456789, 4242));
  // Refused: while the channel takes no pictures, and pictures it cannot read.
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(mpp_venc_send_frame(0, &pic.info, 0)));
  VencRecvPicParam one{1};
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPicEx(0, &one));
  struct Case {
    const char* what;
    std::function<void(VideoFrameInfo&)> change;
    uint32_t reason;
  };
  // The channel is 320 x 240. A stride of 100 cannot hold a row of 320 bytes, and a chroma plane
  // of 38400 bytes that begins 256 bytes below 4 GiB runs past the end of 32-bit addresses.
  const Case refused[] = {
      {"another size", [](VideoFrameInfo& f) { f.frame.width = 640; }, MPP_REASON_BAD_ATTR},
      {"4:2:2", [](VideoFrameInfo& f) { f.frame.pixel_format = MPP_PIXEL_YUV422SP; }, MPP_REASON_UNSUPPORTED},
      {"a stride below the width", [](VideoFrameInfo& f) { f.frame.stride[0] = 100; }, MPP_REASON_BAD_ADDRESS},
      {"beyond physical memory", [](VideoFrameInfo& f) { f.frame.phys_addr[1] = 0xFFFFFF00u; }, MPP_REASON_BAD_ADDRESS},
  };
  // The cases work on copies, so pic.info stays good for the send that must succeed. No refusal
  // may use up the one picture requested, or that later send would be refused as well.
  for (const Case& c : refused) {
    VideoFrameInfo f = pic.info;
    c.change(f);
    EXPECT_EQ(code(MPP_MOD_VENC, c.reason), res(mpp_venc_send_frame(0, &f, 0))) << c.what;
  }
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_NO_POINTER), res(mpp_venc_send_frame(0, nullptr, 0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_BAD_CHN), res(mpp_venc_send_frame(128, &pic.info, 0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_MISSING), res(mpp_venc_send_frame(1, &pic.info, 0)));
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_BAD_ATTR), res(mpp_venc_send_frame(0, &pic.info, -2)));

  ASSERT_EQ(0, mpp_venc_send_frame(0, &pic.info, -1));
  // One picture was asked for: a second one is refused.
  EXPECT_EQ(code(MPP_MOD_VENC, MPP_REASON_WRONG_STATE), res(mpp_venc_send_frame(0, &pic.info, 0)));
  std::vector<uint8_t> file;
  ASSERT_TRUE(take_jpeg(0, &file));
  // Guards the indexing below, which reads the first two and the last two bytes: JPEG's
  // start-of-image marker FF D8 and its end-of-image marker FF D9.
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(0xFF, file[0]);
  EXPECT_EQ(0xD8, file[1]);
  EXPECT_EQ(0xFF, file[file.size() - 2]);
  EXPECT_EQ(0xD9, file[file.size() - 1]);
  JpegPicture out;
  ASSERT_TRUE(jpeg_decode(file, &out));
  EXPECT_EQ(320, out.w);
  EXPECT_EQ(240, out.h);
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(out.timecode(&t, &n));
  EXPECT_EQ(123456789u, t);
  EXPECT_EQ(4242u, n);
  EXPECT_NEAR(out.at(300, 200)[0], 128, 6) << "the grey of the picture sent";
  EXPECT_EQ(0, mpp_vb_release_block(pic.blk));
}

// What the output shows, frozen: the capture's last picture on window 0 of device 0.
class ShownPictureTest : public MppEmuTest {
 protected:
  // googletest skips the test body after a fatal failure in SetUp, even one raised inside a helper
  // called here. The tests can therefore rely on a frozen picture whose time code was readable.
  void SetUp() override {
    MppEmuTest::SetUp();
    set_world(640, 360, 30);
    mpp_emu_vi_set_noise(0);
    sys_up();
    vi_up(640, 360, 30);
    vo_up(640, 360, 12, 0x0000FF);
    bind(chn(MPP_MOD_VI, 0, 0), chn(MPP_MOD_VO, 0, 0));
    ASSERT_TRUE(wait_until([] { return mpp_emu_stats().shown >= 3; }, 30s));
    MppChn vi = chn(MPP_MOD_VI, 0, 0), vo = chn(MPP_MOD_VO, 0, 0);
    // The binding goes before the snapshot is taken; otherwise a newer capture could replace the
    // picture between the snapshot and a test's comparison with it.
    ASSERT_EQ(0, HI_MPI_SYS_UnBind(&vi, &vo));  // the window keeps its last picture
    ASSERT_EQ(0, HI_MPI_VI_DisableChn(0));
    ASSERT_TRUE(mpp_emu_vo_snapshot(0, &shown, &w, &h));
    ASSERT_TRUE(mpp_emu_timecode_read_rgb(shown.data(), w * 3, w, h, &shown_time, &shown_frame));
  }
  std::vector<uint8_t> shown;
  int w = 0, h = 0;
  uint64_t shown_time = 0;
  uint32_t shown_frame = 0;
};

TEST_F(ShownPictureTest, AScreenFrameIsWhatTheLayersDeviceShows) {
  // Layer 4 is not enabled; it shows on device 0, so its screen frame is device 0's picture.
  for (int32_t layer : {0, 4}) {
    SCOPED_TRACE(layer);
    VideoFrameInfo f{};
    ASSERT_EQ(0, mpp_vo_get_screen_frame(layer, &f, 100));
    EXPECT_EQ(640u, f.frame.width);
    EXPECT_EQ(360u, f.frame.height);
    EXPECT_EQ(MPP_PIXEL_YUV420SP, f.frame.pixel_format);
    EXPECT_EQ(shown_frame, f.frame.time_ref);
    EXPECT_EQ(shown_time, f.frame.pts);
    // The mapped picture carries the same code, as does the one the physical address holds.
    uint64_t t = 0;
    uint32_t n = 0;
    ASSERT_NE(nullptr, f.frame.vir_addr[0]);
    EXPECT_TRUE(mpp_emu_timecode_read(static_cast<const uint8_t*>(f.frame.vir_addr[0]), static_cast<int>(f.frame.stride[0]),
                                      640, 360, &t, &n));
    EXPECT_EQ(shown_frame, n);
    EXPECT_EQ(1, mpp_emu_vo_screen_frames_lent());
    // Layers 0 and 4 show the same device, yet a frame goes back through the layer that lent it.
    // The refused call has to leave the frame lent, since the proper release right after it must
    // succeed.
    EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(mpp_vo_release_screen_frame(layer == 0 ? 4 : 0, &f)))
        << "released by another layer";
    EXPECT_EQ(0, mpp_vo_release_screen_frame(layer, &f));
    EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(mpp_vo_release_screen_frame(layer, &f)));
    EXPECT_EQ(0, mpp_emu_vo_screen_frames_lent());
  }
  VideoFrameInfo f{};
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_DEV), res(mpp_vo_get_screen_frame(5, &f, 100)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_NO_POINTER), res(mpp_vo_get_screen_frame(0, nullptr, 100)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(mpp_vo_get_screen_frame(0, &f, -2)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(mpp_vo_get_screen_frame(1, &f, 100)))
      << "layer 1 shows on device 1, which is off";
  // Eight lent at once at most.
  std::vector<VideoFrameInfo> lent(8);
  // Each record is kept, because a release needs the one that its own get filled in.
  for (auto& l : lent) ASSERT_EQ(0, mpp_vo_get_screen_frame(0, &l, 0));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_NO_BLOCK), res(mpp_vo_get_screen_frame(0, &f, 0)));
  for (auto& l : lent) EXPECT_EQ(0, mpp_vo_release_screen_frame(0, &l));
  // The system's end takes lent frames back.
  ASSERT_EQ(0, mpp_vo_get_screen_frame(0, &f, 0));
  // f is still lent at this point, so the count of zero below comes from the exit itself.
  ASSERT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0, mpp_emu_vo_screen_frames_lent());
}

TEST_F(ShownPictureTest, AScreenFrameSentToAJpegChannelIsTheShownPicture) {
  const VencChnAttr a = jpeg_attr(640, 360);
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &a));
  VencRecvPicParam one{1};
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPicEx(0, &one));
  VideoFrameInfo f{};
  ASSERT_EQ(0, mpp_vo_get_screen_frame(4, &f, 100));
  // The frame goes back to the output before the file is fetched, so the channel may not depend on
  // the loan once the send has returned.
  ASSERT_EQ(0, mpp_venc_send_frame(0, &f, 0));
  ASSERT_EQ(0, mpp_vo_release_screen_frame(4, &f));
  std::vector<uint8_t> file;
  ASSERT_TRUE(take_jpeg(0, &file));
  JpegPicture pic;
  ASSERT_TRUE(jpeg_decode(file, &pic));
  uint64_t t = 0;
  uint32_t n = 0;
  ASSERT_TRUE(pic.timecode(&t, &n));
  EXPECT_EQ(shown_frame, n);
  EXPECT_EQ(shown_time, t);
  EXPECT_LT(jpeg_picture_difference(pic, shown, w, h), 4.0);
}

// Device 1 with layer 1 and one window of w x h, for the write-back to feed.
void device1_up(uint32_t w, uint32_t h) {
  VoPubAttr pub{};
  pub.intf_type = 0x24;
  pub.intf_sync = 12;
  // The calls go from the outside in: the device's attributes and the device, then the layer, then
  // the window on it. Display area, image and window share one size, so none of them asks for
  // scaling of its own.
  ASSERT_EQ(0, HI_MPI_VO_SetPubAttr(1, &pub));
  ASSERT_EQ(0, HI_MPI_VO_Enable(1));
  VoLayerAttr l{};
  l.disp_rect = {0, 0, w, h};
  l.image_size = {w, h};
  l.disp_frm_rt = 60;
  l.pixel_format = MPP_PIXEL_YUV420SP;
  ASSERT_EQ(0, HI_MPI_VO_SetVideoLayerAttr(1, &l));
  ASSERT_EQ(0, HI_MPI_VO_EnableVideoLayer(1));
  VoChnAttr c{0, {0, 0, w, h}, 0};
  ASSERT_EQ(0, HI_MPI_VO_SetChnAttr(1, 0, &c));
  ASSERT_EQ(0, HI_MPI_VO_EnableChn(1, 0));
}

TEST_F(ShownPictureTest, WriteBackRulesAndRefusals) {
  const VoWbcAttr ok{{320, 180}, MPP_PIXEL_YUV420SP, 30};
  struct Case {
    const char* what;
    std::function<void(VoWbcAttr&)> change;
    uint32_t reason;
  };
  const Case refused[] = {
      {"odd width", [](VoWbcAttr& a) { a.target_size.width = 321; }, MPP_REASON_BAD_ATTR},
      {"below 64 high", [](VoWbcAttr& a) { a.target_size.height = 32; }, MPP_REASON_BAD_ATTR},
      {"frame rate 0", [](VoWbcAttr& a) { a.frame_rate = 0; }, MPP_REASON_BAD_ATTR},
      {"frame rate 61", [](VoWbcAttr& a) { a.frame_rate = 61; }, MPP_REASON_BAD_ATTR},
      {"4:2:2", [](VoWbcAttr& a) { a.pixel_format = MPP_PIXEL_YUV422SP; }, MPP_REASON_UNSUPPORTED},
      {"ARGB", [](VoWbcAttr& a) { a.pixel_format = MPP_PIXEL_ARGB8888; }, MPP_REASON_BAD_ATTR},
  };
  for (const Case& c : refused) {
    VoWbcAttr a = ok;
    c.change(a);
    EXPECT_EQ(code(MPP_MOD_VO, c.reason), res(HI_MPI_VO_SetWbcAttr(0, &a))) << c.what;
  }
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_DEV), res(HI_MPI_VO_SetWbcAttr(1, &ok)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_NO_POINTER), res(HI_MPI_VO_SetWbcAttr(0, nullptr)));
  // The attributes refused above must not have been stored, or the write-back would count as
  // configured here and start.
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_UNSET), res(HI_MPI_VO_EnableWbc(0)));
  // The first field tells the kind of source, the second which one. Device 1 is a valid source: it
  // is refused below while the write-back runs and accepted once that is disabled.
  const VoWbcSource layer_source{1, 0}, device2{0, 2}, device1{0, 1};
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_UNSUPPORTED), res(HI_MPI_VO_SetWbcSource(0, &layer_source)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_BAD_ATTR), res(HI_MPI_VO_SetWbcSource(0, &device2)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_NO_POINTER), res(HI_MPI_VO_SetWbcSource(0, nullptr)));
  ASSERT_EQ(0, HI_MPI_VO_SetWbcAttr(0, &ok));
  ASSERT_EQ(0, HI_MPI_VO_EnableWbc(0));
  const int live = mpp_emu_live_units(MPP_MOD_VO);
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_EnableWbc(0)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_SetWbcAttr(0, &ok)));
  EXPECT_EQ(code(MPP_MOD_VO, MPP_REASON_WRONG_STATE), res(HI_MPI_VO_SetWbcSource(0, &device1)));
  ASSERT_EQ(0, HI_MPI_VO_DisableWbc(0));
  EXPECT_EQ(live - 1, mpp_emu_live_units(MPP_MOD_VO));
  EXPECT_EQ(0, HI_MPI_VO_DisableWbc(0));  // a disabled write-back disables again
  EXPECT_EQ(0, HI_MPI_VO_SetWbcSource(0, &device1));
  // Only write-back 0 is a binding's source.
  MppChn wbc1 = chn(MPP_MOD_VO, 1, 0), window = chn(MPP_MOD_VO, 1, 0);
  // Both units hold the same three values, and the end at which they stand gives the meaning: as a
  // source it is write-back 1, as a destination window 0 of layer 1.
  EXPECT_EQ(code(MPP_MOD_SYS, MPP_REASON_BAD_ATTR), res(HI_MPI_SYS_Bind(&wbc1, &window)));
}

TEST_F(ShownPictureTest, TheWriteBackFeedsAWindowAndAnEncoderWithTheShownPicture) {
  device1_up(320, 180);
  const VoWbcAttr a{{320, 180}, MPP_PIXEL_YUV420SP, 30};
  ASSERT_EQ(0, HI_MPI_VO_SetWbcAttr(0, &a));
  bind(chn(MPP_MOD_VO, 0, 0), chn(MPP_MOD_VO, 1, 0));
  const VencChnAttr j = jpeg_attr(320, 180);
  ASSERT_EQ(0, HI_MPI_VENC_CreateChn(3, &j));
  bind(chn(MPP_MOD_VO, 0, 0), chn(MPP_MOD_VENC, 0, 3));
  VencRecvPicParam one{1};
  ASSERT_EQ(0, HI_MPI_VENC_StartRecvPicEx(3, &one));
  // Enabled last, with both bindings and the request in place, so that the first picture written
  // back can already reach the window and the encoder.
  ASSERT_EQ(0, HI_MPI_VO_EnableWbc(0));

  // Device 1 shows device 0's picture, scaled to the write-back's size.
  std::vector<uint8_t> rgb;
  int w1 = 0, h1 = 0;
  uint64_t t = 0;
  uint32_t n = 0;
  // Until a picture arrives the snapshot may fail or show no readable time code, so both
  // conditions are polled together.
  ASSERT_TRUE(wait_until(
      [&] {
        return mpp_emu_vo_snapshot(1, &rgb, &w1, &h1) && mpp_emu_timecode_read_rgb(rgb.data(), w1 * 3, w1, h1, &t, &n);
      },
      30s));
  EXPECT_EQ(320, w1);
  EXPECT_EQ(180, h1);
  EXPECT_EQ(shown_frame, n);
  // The encoder took one picture of it.
  std::vector<uint8_t> file;
  ASSERT_TRUE(take_jpeg(3, &file));
  JpegPicture pic;
  ASSERT_TRUE(jpeg_decode(file, &pic));
  EXPECT_EQ(320, pic.w);
  EXPECT_EQ(180, pic.h);
  ASSERT_TRUE(pic.timecode(&t, &n));
  EXPECT_EQ(shown_frame, n);

  ASSERT_EQ(0, HI_MPI_VO_DisableWbc(0));
  const uint64_t written = mpp_emu_vo_wbc_frames();
  EXPECT_GE(written, 1u);
  // Once disabled nothing more is written back: its thread has ended.
  ASSERT_EQ(0, HI_MPI_VENC_StopRecvPic(3));
  EXPECT_EQ(written, mpp_emu_vo_wbc_frames());
}

}  // namespace
