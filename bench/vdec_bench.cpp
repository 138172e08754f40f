// The emulated receiver's decoder against its targets. Access units of the emulated
// transmitter (1080p, 60 -> 45 fps, 8192 kbit/s, GOP 90) are recorded first; then each is
// sent to an H.264 decoder channel bound through a processing group to the output, as the
// receiver's feeder sends them. Each run prints, as ratios:
//  - the send (the decode, in the sender's thread) of one access unit, median and 99th
//    percentile, against the frame interval at 45 fps (aim: well under a half);
//  - the same against a bare libavcodec decoder with the same settings fed the same units
//    in the same loop, one to each in turn (the platform's own cost on top of the decoder:
//    aim within 1.1);
//  - send to shown: from the start of a send until the output has taken the picture;
//  - the JPEG standby picture (1920 x 1080, black) from send to decoded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
}

#include "bench/bench_support.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "port/mpp/mpp.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Pools for capture and the decoder's module pool, then the system.
bool pools_up() {
  VbConf mod{};
  mod.max_pool_cnt = 2;
  mod.comm_pool[0] = {3146496, 5, ""};
  return HI_MPI_VB_SetModPoolConf(MPP_VB_USER_VDEC, &mod) == 0 && HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC) == 0;
}

// n access units of the transmitter's encoder at 1080p.
bool record(int n, std::vector<std::vector<uint8_t>>* aus) {
  if (!bench_write_world(1920, 1080, 60)) return false;
  VencChnAttr venc{};
  venc.payload_type = MPP_PT_H264;
  venc.codec.h26x = {1920, 1080, 1920 * 1080 * 2, 1, 1, 1920, 1080};
  venc.rc_mode = MPP_RC_H264_CBR;
  venc.rc.cbr = {90, 1, 60, 45, 8192, 1, {0, 0}};
  MppChn g{MPP_MOD_VPSS, 0, 0}, e{MPP_MOD_VENC, 0, 0};
  if (!bench_capture_to_group(1920, 1080, 60, 60, 32, 1920, 1080) || !pools_up() ||
      HI_MPI_VENC_CreateChn(0, &venc) != 0 || HI_MPI_SYS_Bind(&g, &e) != 0 || HI_MPI_VENC_StartRecvPic(0) != 0 ||
      HI_MPI_VI_EnableChn(0) != 0)
    return false;
  std::vector<VencPack> packs(64);
  while (static_cast<int>(aus->size()) < n) {
    VencStream s{};
    s.packs = packs.data();
    s.pack_count = static_cast<uint32_t>(packs.size());
    if (HI_MPI_VENC_GetStream(0, &s, 2000) != 0) return false;
    std::vector<uint8_t> au;
    for (uint32_t i = 0; i < s.pack_count; ++i) au.insert(au.end(), packs[i].addr, packs[i].addr + packs[i].len);
    HI_MPI_VENC_ReleaseStream(0, &s);
    aus->push_back(std::move(au));
  }
  HI_MPI_VI_DisableChn(0);
  HI_MPI_VENC_StopRecvPic(0);
  HI_MPI_SYS_UnBind(&g, &e);
  MppChn vi{MPP_MOD_VI, 0, 0};
  HI_MPI_SYS_UnBind(&vi, &g);
  HI_MPI_VPSS_StopGrp(0);
  HI_MPI_VPSS_DestroyGrp(0);
  return true;
}

// Decoder channels 0 (H.264) and 1 (JPEG) into groups 0 and 1, group 0 on a 1080p window.
bool receiver_up() {
  VdecChnAttr h264{MPP_PT_H264, 1920 * 1080 * 3, 100, 1920, 1080, {2, 1, 0}};
  VdecChnAttr jpeg{MPP_PT_JPEG, 1920 * 1080 * 3, 100, 1920, 1080, {1, 1, 0}};
  VpssGrpAttr grp{1920, 1920, MPP_PIXEL_YUV420SP, 0, 1, 0, 0, 0, 0};
  VpssChnAttr vc{0, 1, 0, 0, 0, 0, 0xFFFFFF, 0};
  VoPubAttr pub{};
  pub.intf_type = 0x24;
  pub.intf_sync = 12;
  VoLayerAttr l{};
  l.disp_rect = {0, 0, 1920, 1080};
  l.image_size = {1920, 1080};
  l.disp_frm_rt = 60;
  l.pixel_format = MPP_PIXEL_YUV420SP;
  VoChnAttr w{0, {0, 0, 1920, 1080}, 0};
  bool ok = HI_MPI_VDEC_CreateChn(0, &h264) == 0 && HI_MPI_VDEC_StartRecvStream(0) == 0 &&
            HI_MPI_VDEC_CreateChn(1, &jpeg) == 0 && HI_MPI_VDEC_StartRecvStream(1) == 0;
  for (int i = 0; ok && i < 2; ++i) {
    MppChn d{MPP_MOD_VDEC, 0, i}, g{MPP_MOD_VPSS, i, 0};
    ok = HI_MPI_VPSS_CreateGrp(i, &grp) == 0 && HI_MPI_VPSS_SetChnAttr(i, 0, &vc) == 0 &&
         HI_MPI_VPSS_EnableChn(i, 0) == 0 && HI_MPI_VPSS_StartGrp(i) == 0 && HI_MPI_SYS_Bind(&d, &g) == 0;
  }
  MppChn g0{MPP_MOD_VPSS, 0, 0}, win{MPP_MOD_VO, 0, 0};
  return ok && HI_MPI_VO_SetPubAttr(0, &pub) == 0 && HI_MPI_VO_Enable(0) == 0 &&
         HI_MPI_VO_SetVideoLayerAttr(0, &l) == 0 && HI_MPI_VO_EnableVideoLayer(0) == 0 &&
         HI_MPI_VO_SetChnAttr(0, 0, &w) == 0 && HI_MPI_VO_EnableChn(0, 0) == 0 && HI_MPI_SYS_Bind(&g0, &win) == 0;
}

// The peer: libavcodec alone, as the channel opens it, fed the same units in the same loop
// as the channel (one to each in turn), so that whatever else runs on the PC meets both alike.
class BareDecoder {
 public:
  BareDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    c_ = avcodec_alloc_context3(codec);
    c_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c_->flags2 |= AV_CODEC_FLAG2_FAST;
    c_->thread_type = FF_THREAD_SLICE;
    c_->thread_count = 2;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    ok_ = avcodec_open2(c_, codec, nullptr) == 0;
  }
  ~BareDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&c_);
  }
  bool ok() const { return ok_; }
  // The time of one unit's decode, ms.
  double decode(const std::vector<uint8_t>& au) {
    buf_.assign(au.begin(), au.end());
    buf_.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    auto t0 = Clock::now();
    pkt_->data = buf_.data();
    pkt_->size = static_cast<int>(au.size());
    if (avcodec_send_packet(c_, pkt_) == 0)
      while (avcodec_receive_frame(c_, frame_) == 0) av_frame_unref(frame_);
    return ms_since(t0);
  }
  void flush() { avcodec_flush_buffers(c_); }

 private:
  AVCodecContext* c_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> buf_;
  bool ok_ = false;
};

std::vector<uint8_t> black_jpeg() {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 1920;
  c.image_height = 1080;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(1920 * 3, 0);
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

// Waits (polling) until the output has shown n pictures; false after 2 s.
bool shown(uint64_t n) {
  auto end = Clock::now() + std::chrono::seconds(2);
  while (mpp_emu_stats().shown < n)
    if (Clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::microseconds(50));
  return true;
}

void BM_Vdec(benchmark::State& state) {
  BenchRoot root;
  mpp_emu_reset();
  std::vector<std::vector<uint8_t>> aus;
  if (!record(180, &aus)) {
    state.SkipWithError("recording the stream failed");
    mpp_emu_reset();
    return;
  }
  if (!receiver_up()) {
    state.SkipWithError("receiver set-up failed");
    mpp_emu_reset();
    return;
  }
  BareDecoder bare;
  if (!bare.ok()) {
    state.SkipWithError("bare libavcodec did not open");
    mpp_emu_reset();
    return;
  }
  std::vector<double> send_ms, shown_ms, bare_ms;
  size_t i = 0;
  for (auto _ : state) {
    uint64_t before = mpp_emu_stats().shown;
    VdecStream s{aus[i].data(), static_cast<uint32_t>(aus[i].size()), 0, 1, 0};
    auto t0 = Clock::now();
    if (HI_MPI_VDEC_SendStream(0, &s, 1) != 0) {
      state.SkipWithError("send refused");
      break;
    }
    send_ms.push_back(ms_since(t0));
    if (!shown(before + 1)) {
      state.SkipWithError("no picture shown");
      break;
    }
    shown_ms.push_back(ms_since(t0));
    bare_ms.push_back(bare.decode(aus[i]));
    i = (i + 1) % aus.size();
    if (i == 0) {  // the stream starts again with its IDR picture
      mpp_vdec_reset_chn(0);
      bare.flush();
    }
  }
  std::vector<uint8_t> jpeg = black_jpeg();
  std::vector<double> jpeg_ms;
  for (int k = 0; k < 10; ++k) {
    VdecStream s{jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, 1, 0};
    auto t0 = Clock::now();
    if (HI_MPI_VDEC_SendStream(1, &s, 0) == 0) jpeg_ms.push_back(ms_since(t0));
  }
  mpp_emu_reset();

  const double interval_ms = 1000.0 / 45;
  const double median = bench_percentile(send_ms, 0.5), p99 = bench_percentile(send_ms, 0.99);
  const double bare_median = bench_percentile(bare_ms, 0.5);

  const double shown_median = bench_percentile(shown_ms, 0.5), shown_p99 = bench_percentile(shown_ms, 0.99);
  state.counters["send_ms_median"] = median;
  state.counters["send_ms_p99"] = p99;
  state.counters["send_per_interval"] = median / interval_ms;
  state.counters["send_per_bare_decode"] = bare_median > 0 ? median / bare_median : 0;
  state.counters["shown_ms_median"] = shown_median;
  state.counters["shown_ms_p99"] = shown_p99;
  state.counters["shown_per_bare_decode"] = bare_median > 0 ? shown_median / bare_median : 0;
  state.counters["jpeg_ms_median"] = bench_percentile(jpeg_ms, 0.5);
  std::printf(
      "vdec 1080p H.264: send (decode) median %.2f ms, p99 %.2f ms against a frame interval of "
      "%.1f ms (median %.3f, p99 %.3f of it); bare libavcodec median %.2f ms (ratio %.3f)\n"
      "  send to shown: median %.2f ms, p99 %.2f ms (median against bare libavcodec %.3f); JPEG standby 1920x1080: "
      "median %.2f ms\n",
      median, p99, interval_ms, median / interval_ms, p99 / interval_ms, bare_median,
      bare_median > 0 ? median / bare_median : 0.0, shown_median, shown_p99,
      bare_median > 0 ? shown_median / bare_median : 0.0, bench_percentile(jpeg_ms, 0.5));
  std::fflush(stdout);
}
BENCHMARK(BM_Vdec)->Iterations(360)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
