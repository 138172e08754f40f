// The emulated transmitter's encoder against its targets: capture at the input rate,
// processing group, libx264 channel at the destination rate, the stream taken as the
// stream thread takes it. Each run prints, as ratios against the target:
//  - the encoded frame rate against the destination rate (1.0: the encoder keeps up with
//    the frames its frame-rate control lets through) and the capture rate against the input;
//  - the bit rate against the channel's rate, both over the wall clock and per frame at
//    the destination rate;
//  - the encode time of one picture (median and 99th percentile) against the frame interval
//    at the destination rate: the headroom the encoder leaves (aim: under a third).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "port/mpp/mpp.h"

namespace {

// CPU time of the whole process so far (every thread: capture, processing, libx264's).
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pipeline {
  int width, height, in_fps, dst_fps, kbps;
};

bool pipeline(const Pipeline& p) {
  if (!bench_write_world(p.width, p.height, p.in_fps)) return false;
  const auto w = static_cast<uint32_t>(p.width), h = static_cast<uint32_t>(p.height);
  VencChnAttr venc{};
  venc.payload_type = MPP_PT_H264;
  venc.codec.h26x = {w, h, w * h * 2, 1, 1, w, h};
  venc.rc_mode = MPP_RC_H264_CBR;
  venc.rc.cbr = {90, 1, uint32_t(p.in_fps), uint32_t(p.dst_fps), uint32_t(p.kbps), 1, {0, 0}};
  MppChn g{MPP_MOD_VPSS, 0, 0}, e{MPP_MOD_VENC, 0, 0};
  return bench_capture_to_group(w, h, p.in_fps, p.in_fps, 32, w, h) && HI_MPI_VENC_CreateChn(0, &venc) == 0 &&
         HI_MPI_SYS_Bind(&g, &e) == 0 && HI_MPI_VENC_StartRecvPic(0) == 0 && HI_MPI_VI_EnableChn(0) == 0;
}

// Takes one encoded frame; false when none came within 2 s.
bool take_frame(int fd, std::vector<VencPack>& packs, size_t* bytes) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return false;
  VencChnStat st{};
  if (HI_MPI_VENC_Query(0, &st) != 0 || st.cur_packs == 0) return true;
  if (packs.size() < st.cur_packs) packs.resize(st.cur_packs);
  VencStream s{};
  s.packs = packs.data();
  s.pack_count = static_cast<uint32_t>(packs.size());
  if (HI_MPI_VENC_GetStream(0, &s, 1) != 0) return false;
  for (uint32_t i = 0; i < s.pack_count; ++i) *bytes += s.packs[i].len;
  return HI_MPI_VENC_ReleaseStream(0, &s) == 0;
}

// Args: width, height, input rate, destination rate, bit rate (kbit/s). The time of a run
// is the encoder's wall time, so frames per second compare directly with the destination
// rate.
void BM_Venc(benchmark::State& state) {
  const Pipeline p{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                   static_cast<int>(state.range(2)), static_cast<int>(state.range(3)),
                   static_cast<int>(state.range(4))};
  BenchRoot root;
  mpp_emu_reset();
  if (!pipeline(p)) {
    state.SkipWithError("pipeline set-up failed");
    mpp_emu_reset();
    return;
  }
  int fd = HI_MPI_VENC_GetFd(0);
  std::vector<VencPack> packs(16);
  size_t bytes = 0;
  for (int i = 0; i < 10; ++i) take_frame(fd, packs, &bytes);  // encoder running
  MppEmuStats before = mpp_emu_stats();
  bytes = 0;
  int64_t frames = 0;
  const double cpu0 = process_cpu_s();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!take_frame(fd, packs, &bytes)) {
      state.SkipWithError("no stream");
      break;
    }
    ++frames;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_s = process_cpu_s() - cpu0;
  MppEmuStats after = mpp_emu_stats();
  std::vector<MppEmuEncodeRecord> encodes;
  mpp_emu_venc_encodes(0, &encodes);
  if (encodes.size() > static_cast<size_t>(frames)) encodes.erase(encodes.begin(), encodes.end() - frames);
  std::vector<double> encode_ms;
  uint64_t frame_bytes = 0;
  for (const auto& e : encodes) {
    encode_ms.push_back(e.encode_us / 1000.0);
    frame_bytes += e.bytes;
  }
  mpp_emu_reset();

  const double fps = secs > 0 ? frames / secs : 0;
  const double captured_fps = secs > 0 ? (after.captured - before.captured) / secs : 0;
  const double mbps = secs > 0 ? bytes * 8.0 / secs / 1e6 : 0;
  // Per frame at the destination rate: what a receiver gets once the encoder keeps up.
  const double frame_mbps =
      encodes.empty() ? 0 : frame_bytes * 8.0 * p.dst_fps / static_cast<double>(encodes.size()) / 1e6;
  const double target_mbps = p.kbps * 1000.0 / 1e6;  // x264's kbit/s are 1000 bit
  const double interval_ms = 1000.0 / p.dst_fps;
  const double median = bench_percentile(encode_ms, 0.5), p99 = bench_percentile(encode_ms, 0.99);
  state.counters["fps"] = fps;
  state.counters["ratio"] = fps / p.dst_fps;
  state.counters["capture_ratio"] = captured_fps / p.in_fps;
  state.counters["dropped"] = static_cast<double>(after.dropped - before.dropped);
  state.counters["Mbit_s"] = mbps;
  state.counters["bitrate_ratio"] = frame_mbps / target_mbps;
  state.counters["encode_ms_median"] = median;
  state.counters["encode_ms_p99"] = p99;
  state.counters["encode_per_interval"] = median / interval_ms;
  state.counters["cores"] = secs > 0 ? cpu_s / secs : 0;
  std::printf(
      "venc %dx%d %d->%d fps: %.1f fps encoded (ratio %.3f to %d), captured %.1f fps (ratio %.3f "
      "to %d), %llu dropped\n"
      "  bit rate %.2f Mbit/s over the clock, %.2f Mbit/s per frame at %d fps (ratio %.3f to %.3f)\n"
      "  encode per picture: median %.2f ms, p99 %.2f ms, frame interval %.1f ms (median %.2f, "
      "p99 %.2f of it); the whole pipeline %.1f ms CPU a picture, %.2f cores\n",
      p.width, p.height, p.in_fps, p.dst_fps, fps, fps / p.dst_fps, p.dst_fps, captured_fps,
      captured_fps / p.in_fps, p.in_fps, static_cast<unsigned long long>(after.dropped - before.dropped),
      mbps, frame_mbps, p.dst_fps, frame_mbps / target_mbps, target_mbps, median, p99, interval_ms,
      median / interval_ms, p99 / interval_ms, frames > 0 ? cpu_s * 1000 / frames : 0.0,
      secs > 0 ? cpu_s / secs : 0.0);
  std::fflush(stdout);
}
BENCHMARK(BM_Venc)
    ->ArgNames({"w", "h", "in", "dst", "kbps"})
    ->Args({1920, 1080, 60, 45, 8192})
    ->Args({640, 360, 60, 45, 2000})
    ->Args({1920, 1080, 120, 120, 8192})
    ->Iterations(270)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
