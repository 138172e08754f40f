// What the tests of the emulated receiver half share: the decoder's module pool, decoder
// channels, JPEG files made with libjpeg, access units made by the emulated encoder, and a
// look at the composed output.
#pragma once

#include <cstdio>
#include <cstdlib>
extern "C" {
#include <jpeglib.h>
}

#include <map>
#include <vector>

#include "tests/emu/mpp_emu_fixture.h"

using namespace std::chrono_literals;

class MppDecodeTest : public MppEmuTest {
 public:
  // Pools and system, and the decoder's module pool as the receiver makes it (five blocks
  // of one 1920 x 1080 H.264 picture).
  static void decode_sys_up() {
    sys_up();
    VbConf mod{};
    mod.max_pool_cnt = 2;
    mod.comm_pool[0] = {3146496, 5, ""};
    ASSERT_EQ(0, HI_MPI_VB_SetModPoolConf(MPP_VB_USER_VDEC, &mod));
    ASSERT_EQ(0, HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC));
  }

  static VdecChnAttr vdec_attr(int32_t payload, uint32_t w, uint32_t h) {
    VdecChnAttr a{};
    a.payload_type = payload;
    a.buf_size = w * h * 3;
    a.priority = 100;
    a.pic_width = w;
    a.pic_height = h;
    a.codec[0] = payload == MPP_PT_H264 ? 2 : 1;
    a.codec[1] = 1;
    return a;
  }

  // A decoder channel made and receiving.
  static void vdec_up(int32_t chn, int32_t payload, uint32_t w, uint32_t h) {
    VdecChnAttr a = vdec_attr(payload, w, h);
    ASSERT_EQ(0, HI_MPI_VDEC_CreateChn(chn, &a));
    ASSERT_EQ(0, HI_MPI_VDEC_StartRecvStream(chn));
  }

  static int32_t send(int32_t chn, const std::vector<uint8_t>& bytes, uint64_t pts = 0) {
    VdecStream s{const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), pts, 1, 0};
    return HI_MPI_VDEC_SendStream(chn, &s, 0);
  }

  static VdecChnStat query(int32_t chn) {
    VdecChnStat s{};
    EXPECT_EQ(0, mpp_vdec_query(chn, &s));
    return s;
  }

  // A baseline JPEG of one colour (full-range RGB).
  static std::vector<uint8_t> make_jpeg(int w, int h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = r;
      row[3 * x + 1] = g;
      row[3 * x + 2] = b;
    }
    while (c.next_scanline < c.image_height) {
      JSAMPROW p = row.data();
      jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
  }

  // One encoded picture: the access unit as the transmitter puts it into its FIFO, and
  // the capture frame number of its picture.
  struct AccessUnit {
    std::vector<uint8_t> bytes;
    uint32_t frame_no = 0;
  };

  // The next n access units of VENC channel 0, with their frame numbers from the encoder's
  // record (the i-th stream taken is the i-th picture encoded since the channel was made).
  static std::vector<AccessUnit> take_access_units(int n) {
    std::vector<AccessUnit> aus;
    std::vector<VencPack> packs(64);
    for (int i = 0; i < n; ++i) {
      VencStream s{};
      s.packs = packs.data();
      s.pack_count = static_cast<uint32_t>(packs.size());
      int32_t r = HI_MPI_VENC_GetStream(0, &s, 120000);
      EXPECT_EQ(0, r) << std::hex << r;
      if (r != 0) break;
      AccessUnit au;
      for (uint32_t p = 0; p < s.pack_count; ++p)
        au.bytes.insert(au.bytes.end(), packs[p].addr, packs[p].addr + packs[p].len);
      EXPECT_EQ(0, HI_MPI_VENC_ReleaseStream(0, &s));
      aus.push_back(std::move(au));
    }
    std::vector<MppEmuEncodeRecord> record;
    EXPECT_TRUE(mpp_emu_venc_encodes(0, &record));
    EXPECT_GE(record.size(), aus.size());
    for (size_t i = 0; i < aus.size() && i < record.size(); ++i) aus[i].frame_no = record[i].frame_no;
    return aus;
  }

  // VI 0 capturing w x h at fps into VENC channel 0 (H.264, every frame kept, an IDR picture
  // every gop pictures).
  void encoder_up(uint32_t w, uint32_t h, int fps, uint32_t gop, uint32_t kbps) {
    set_world(static_cast<int>(w), static_cast<int>(h), fps);
    VencChnAttr a = h264_cbr(w, h, static_cast<uint32_t>(fps), static_cast<uint32_t>(fps), kbps, gop);
    ASSERT_EQ(0, HI_MPI_VENC_CreateChn(0, &a));
    MppChn vi = chn(MPP_MOD_VI, 0, 0), venc = chn(MPP_MOD_VENC, 0, 0);
    ASSERT_EQ(0, HI_MPI_SYS_Bind(&vi, &venc));
    ASSERT_EQ(0, HI_MPI_VENC_StartRecvPic(0));
    vi_up(w, h, fps);
  }

  // The encoder and the capture end, so that the decoding side runs alone.
  static void encoder_down() {
    EXPECT_EQ(0, HI_MPI_VI_DisableChn(0));
    EXPECT_EQ(0, HI_MPI_VENC_StopRecvPic(0));
  }

  static void bind(MppChn src, MppChn dest) { ASSERT_EQ(0, HI_MPI_SYS_Bind(&src, &dest)); }
  static void unbind(MppChn src, MppChn dest) { ASSERT_EQ(0, HI_MPI_SYS_UnBind(&src, &dest)); }

  // Waits until the output has shown n pictures in all.
  static bool shown_reaches(uint64_t n) {
    return wait_until([n] { return mpp_emu_stats().shown >= n; }, 120s);
  }

  // The lines of $KV_ROOT/emu/stats, written now.
  std::map<std::string, long long> stats_file() {
    mpp_emu_vo_write_files();
    std::map<std::string, long long> values;
    std::string text = read_file(root.path() + "/emu/stats");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
      at = end + 1;
    }
    return values;
  }

  struct Picture {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  };
  static Picture snapshot() {
    Picture p;
    EXPECT_TRUE(mpp_emu_vo_snapshot(0, &p.rgb, &p.w, &p.h));
    return p;
  }
};
