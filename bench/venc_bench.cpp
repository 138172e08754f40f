// Encode rate of the emulated transmitter pipeline at 1080p against its input rate:
// capture at the input rate, processing group, libx264 channel at the destination rate,
// the stream taken as the stream thread takes it. A ratio of 1.0 means the encoder keeps
// up with the frames its frame-rate control lets through; dropped frames are counted.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/world/world.h"
#include "port/mpp/mpp.h"

namespace {

struct Root {
  std::string path;
  Root() {
    char tmpl[] = "/tmp/kv210-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "/tmp/kv210-bench";
    setenv("KV_ROOT", path.c_str(), 1);
    emu_root_reset();
    emu_root();
  }
  ~Root() {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
    emu_root_reset();
  }
};

bool pipeline(int in_fps, int dst_fps, int kbps) {
  std::string world = "[input]\npresent = 1\nwidth = 1920\nheight = 1080\nfps = " +
                      std::to_string(in_fps) + "\nscan = 0\n";
  emu_make_parents(emu_world_file());
  FILE* f = std::fopen(emu_world_file().c_str(), "w");
  if (!f) return false;
  std::fputs(world.c_str(), f);
  std::fclose(f);

  VbConf vb{};
  vb.max_pool_cnt = 128;
  vb.comm_pool[0] = {3159552, 32, ""};
  MppSysConf sys{16};
  ViDevAttr dev{};
  dev.intf_mode = 3;
  ViChnAttr chn{};
  chn.cap_rect = {0, 0, 1920, 1080};
  chn.dest_size = {1920, 1080};
  chn.cap_sel = 2;
  chn.scan_mode = 1;
  chn.pixel_format = MPP_PIXEL_YUV420SP;
  chn.src_frame_rate = in_fps;
  chn.dst_frame_rate = in_fps;
  VpssGrpAttr grp{1920, 1080, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
  VpssChnAttr vc{0, 1, 0, 0, 0, 0, 0xFFFFFF, 0};
  VencChnAttr venc{};
  venc.payload_type = MPP_PT_H264;
  venc.codec.h26x = {1920, 1080, 1920 * 1080 * 2, 1, 1, 1920, 1080};
  venc.rc_mode = VENC_RC_MODE_H264CBR;
  venc.rc.cbr = {90, 1, uint32_t(in_fps), uint32_t(dst_fps), uint32_t(kbps), 1, {0, 0}};
  MppChn vi{MPP_MOD_VI, 0, 0}, g{MPP_MOD_VPSS, 0, 0}, e{MPP_MOD_VENC, 0, 0};
  return HI_MPI_VB_SetConf(&vb) == 0 && HI_MPI_VB_Init() == 0 && HI_MPI_SYS_SetConf(&sys) == 0 &&
         HI_MPI_SYS_Init() == 0 && HI_MPI_VI_SetDevAttr(0, &dev) == 0 &&
         HI_MPI_VI_EnableDev(0) == 0 && HI_MPI_VI_SetChnAttr(0, &chn) == 0 &&
         HI_MPI_VPSS_CreateGrp(0, &grp) == 0 && HI_MPI_VPSS_SetChnAttr(0, 0, &vc) == 0 &&
         HI_MPI_VPSS_EnableChn(0, 0) == 0 && HI_MPI_VPSS_StartGrp(0) == 0 &&
         HI_MPI_SYS_Bind(&vi, &g) == 0 && HI_MPI_VENC_CreateChn(0, &venc) == 0 &&
         HI_MPI_SYS_Bind(&g, &e) == 0 && HI_MPI_VENC_StartRecvPic(0) == 0 &&
         HI_MPI_VI_EnableChn(0) == 0;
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

// Args: input rate, destination rate. The time of a run is the encoder's wall time, so
// frames per second (fps) compare directly with the destination rate (ratio).
void BM_Venc1080p(benchmark::State& state) {
  const int in_fps = static_cast<int>(state.range(0));
  const int dst_fps = static_cast<int>(state.range(1));
  Root root;
  mpp_emu_reset();
  if (!pipeline(in_fps, dst_fps, 8192)) {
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
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!take_frame(fd, packs, &bytes)) {
      state.SkipWithError("no stream");
      break;
    }
    ++frames;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  MppEmuStats after = mpp_emu_stats();
  double fps = secs > 0 ? frames / secs : 0;
  state.counters["fps"] = fps;
  state.counters["ratio"] = fps / dst_fps;
  state.counters["captured_fps"] = secs > 0 ? (after.captured - before.captured) / secs : 0;
  state.counters["dropped"] = static_cast<double>(after.dropped - before.dropped);
  state.counters["Mbit_s"] = secs > 0 ? bytes * 8.0 / secs / 1e6 : 0;
  std::printf("venc 1080p%d->%d: %.1f fps encoded, ratio %.3f to the destination rate, %.2f Mbit/s\n",
              in_fps, dst_fps, fps, fps / dst_fps, secs > 0 ? bytes * 8.0 / secs / 1e6 : 0.0);
  mpp_emu_reset();
}
BENCHMARK(BM_Venc1080p)->Args({60, 45})->Args({120, 120})->Iterations(270)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
