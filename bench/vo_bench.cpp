// The emulated video output's own cost: the once-a-second writer of $KV_ROOT/emu/vo0.png
// (compose the 1080p output, convert to RGB, PNG) and the stats file. Prints the CPU time
// of one write and what share of a core the writer takes at its one write a second.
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

// Capture -> processing group -> window 0 of a 1920x1080 output, until a picture is shown;
// then the capture stops, so that the output keeps its last picture and the writer is the
// only work left.
bool output_with_picture() {
  if (!bench_write_world(1920, 1080, 60)) return false;
  VbConf vb{};
  vb.max_pool_cnt = 128;
  vb.comm_pool[0] = {3159552, 8, ""};
  MppSysConf sys{16};
  ViDevAttr dev{};
  dev.intf_mode = 3;
  ViChnAttr chn{};
  chn.cap_rect = {0, 0, 1920, 1080};
  chn.dest_size = {1920, 1080};
  chn.cap_sel = 2;
  chn.scan_mode = 1;
  chn.pixel_format = MPP_PIXEL_YUV420SP;
  chn.src_frame_rate = 60;
  chn.dst_frame_rate = 60;
  VpssGrpAttr grp{1920, 1080, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
  VpssChnAttr vc{0, 1, 0, 0, 0, 0, 0xFFFFFF, 0};
  VoPubAttr pub{};
  pub.bg_color = 0x0000FF;
  pub.intf_type = 0x24;
  pub.intf_sync = 12;
  VoLayerAttr layer{};
  layer.disp_rect = {0, 0, 1920, 1080};
  layer.image_size = {1920, 1080};
  layer.disp_frm_rt = 60;
  layer.pixel_format = MPP_PIXEL_YUV420SP;
  VoChnAttr win{0, {0, 0, 1920, 1080}, 0};
  MppChn vi{MPP_MOD_VI, 0, 0}, g{MPP_MOD_VPSS, 0, 0}, vo{MPP_MOD_VO, 0, 0};
  bool ok = HI_MPI_VB_SetConf(&vb) == 0 && HI_MPI_VB_Init() == 0 && HI_MPI_SYS_SetConf(&sys) == 0 &&
            HI_MPI_SYS_Init() == 0 && HI_MPI_VI_SetDevAttr(0, &dev) == 0 && HI_MPI_VI_EnableDev(0) == 0 &&
            HI_MPI_VI_SetChnAttr(0, &chn) == 0 && HI_MPI_VPSS_CreateGrp(0, &grp) == 0 &&
            HI_MPI_VPSS_SetChnAttr(0, 0, &vc) == 0 && HI_MPI_VPSS_EnableChn(0, 0) == 0 &&
            HI_MPI_VPSS_StartGrp(0) == 0 && HI_MPI_VO_SetPubAttr(0, &pub) == 0 && HI_MPI_VO_Enable(0) == 0 &&
            HI_MPI_VO_SetVideoLayerAttr(0, &layer) == 0 && HI_MPI_VO_EnableVideoLayer(0) == 0 &&
            HI_MPI_VO_SetChnAttr(0, 0, &win) == 0 && HI_MPI_VO_EnableChn(0, 0) == 0 &&
            HI_MPI_SYS_Bind(&vi, &g) == 0 && HI_MPI_SYS_Bind(&g, &vo) == 0 && HI_MPI_VI_EnableChn(0) == 0;
  if (!ok) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mpp_emu_stats().shown < 3) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return HI_MPI_VI_DisableChn(0) == 0;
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
