// The emulated capture and video output against their targets: frames captured and shown
// a second against the input and destination rates, with the capture-to-display latency;
// and the output's own cost, the once-a-second writer of $KV_ROOT/emu/vo0.png (compose the
// 1080p output, convert to RGB, PNG) and the stats file: the CPU time of one write and the
// share of a core it takes at its one write a second.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "port/mpp/mpp.h"

namespace {

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Capture (at in fps, keeping dst of them) -> processing group -> window 0 of a w x h output.
bool capture_to_output(int w, int h, int in_fps, int dst_fps) {
  if (!bench_write_world(w, h, in_fps)) return false;
  const auto uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
  VoPubAttr pub{};
  pub.bg_color = 0x0000FF;
  pub.intf_type = 0x24;
  pub.intf_sync = 12;
  VoLayerAttr layer{};
  layer.disp_rect = {0, 0, uw, uh};
  layer.image_size = {uw, uh};
  layer.disp_frm_rt = 60;
  layer.pixel_format = MPP_PIXEL_YUV420SP;
  VoChnAttr win{0, {0, 0, uw, uh}, 0};
  MppChn g{MPP_MOD_VPSS, 0, 0}, vo{MPP_MOD_VO, 0, 0};
  return bench_capture_to_group(uw, uh, in_fps, dst_fps, 8, 1920, 1080) && HI_MPI_VO_SetPubAttr(0, &pub) == 0 &&
         HI_MPI_VO_Enable(0) == 0 && HI_MPI_VO_SetVideoLayerAttr(0, &layer) == 0 &&
         HI_MPI_VO_EnableVideoLayer(0) == 0 && HI_MPI_VO_SetChnAttr(0, 0, &win) == 0 &&
         HI_MPI_VO_EnableChn(0, 0) == 0 && HI_MPI_SYS_Bind(&g, &vo) == 0 && HI_MPI_VI_EnableChn(0) == 0;
}

bool wait_shown(uint64_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mpp_emu_stats().shown < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Args: width, height, input rate, capture destination rate. Each iteration is 20 ms of
// the clock, at whose end the capture-to-display latency of the last frame shown is read.
// Prints the capture rate against the input rate, the rate frames reach the window against
// the destination rate, and the latency.
void BM_CaptureToOutput(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int in_fps = static_cast<int>(state.range(2)), dst_fps = static_cast<int>(state.range(3));
  BenchRoot root;
  mpp_emu_reset();
  if (!capture_to_output(w, h, in_fps, dst_fps) || !wait_shown(10)) {
    state.SkipWithError("pipeline set-up failed");
    mpp_emu_reset();
    return;
  }
  MppEmuStats before = mpp_emu_stats();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> latency_ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    latency_ms.push_back(mpp_emu_stats().latency_us / 1000.0);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  MppEmuStats after = mpp_emu_stats();
  mpp_emu_reset();
  const double captured = (after.captured - before.captured) / secs;
  const double shown = (after.shown - before.shown) / secs;
  state.counters["capture_ratio"] = captured / in_fps;
  state.counters["shown_ratio"] = shown / dst_fps;
  state.counters["latency_ms_median"] = bench_percentile(latency_ms, 0.5);
  std::printf("capture %dx%d %d->%d fps to the output: captured %.1f fps (ratio %.3f to %d), shown %.1f fps "
              "(ratio %.3f to %d), %llu dropped; capture-to-display latency median %.2f ms, p99 %.2f ms\n",
              w, h, in_fps, dst_fps, captured, captured / in_fps, in_fps, shown, shown / dst_fps, dst_fps,
              static_cast<unsigned long long>(after.dropped - before.dropped), bench_percentile(latency_ms, 0.5),
              bench_percentile(latency_ms, 0.99));
  std::fflush(stdout);
}
BENCHMARK(BM_CaptureToOutput)
    ->ArgNames({"w", "h", "in", "dst"})
    ->Args({320, 240, 50, 50})
    ->Args({320, 240, 60, 45})
    ->Args({1920, 1080, 60, 60})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A 1080p output that keeps its last picture: the capture stops once one is shown, so the
// writer is the only work left.
bool output_with_picture() {
  return capture_to_output(1920, 1080, 60, 60) && wait_shown(3) && HI_MPI_VI_DisableChn(0) == 0;
}

void BM_VoFilesWrite(benchmark::State& state) {
  BenchRoot root;
  mpp_emu_reset();
  if (!output_with_picture()) {
    state.SkipWithError("output set-up failed");
    mpp_emu_reset();
    return;
  }
  std::vector<double> cpu_ms;
  for (auto _ : state) {
    double t0 = thread_cpu_ms();
    mpp_emu_vo_write_files();
    cpu_ms.push_back(thread_cpu_ms() - t0);
  }
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  bool readable = mpp_emu_read_png(root.path + "/emu/vo0.png", &rgb, &w, &h);
  FILE* f = std::fopen((root.path + "/emu/vo0.png").c_str(), "rb");
  long png_bytes = 0;
  if (f) {
    std::fseek(f, 0, SEEK_END);
    png_bytes = std::ftell(f);
    std::fclose(f);
  }
  mpp_emu_reset();
  const double median = bench_percentile(cpu_ms, 0.5);
  state.counters["cpu_ms_median"] = median;
  state.counters["core_share"] = median / 1000.0;
  state.counters["png_kB"] = png_bytes / 1024.0;
  std::printf("vo0.png writer, 1920x1080: %.1f ms CPU a write (median, p99 %.1f ms), %.1f %% of a core "
              "at one write a second; %ld kB, %s\n",
              median, bench_percentile(cpu_ms, 0.99), median / 10.0, png_bytes / 1024,
              readable && w == 1920 && h == 1080 ? "reads back" : "DOES NOT READ BACK");
  std::fflush(stdout);
}
BENCHMARK(BM_VoFilesWrite)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
