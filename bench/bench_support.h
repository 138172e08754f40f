// What the media benchmarks share: a temporary unit root for the run, the world file, and
// percentiles of a sample.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/world/world.h"
#include "port/mpp/mpp.h"

// A fresh $KV_ROOT for one benchmark, removed again at the end.
struct BenchRoot {
  std::string path;
  BenchRoot() {
    char tmpl[] = "/tmp/kv210-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "/tmp/kv210-bench";
    setenv("KV_ROOT", path.c_str(), 1);
    emu_root_reset();
    emu_root();
  }
  ~BenchRoot() {
    // KV_BENCH_KEEP=1 keeps the root (the units' logs, rings and stats) for a look after.
    if (const char* keep = std::getenv("KV_BENCH_KEEP"); keep && *keep == '1') {
      std::fprintf(stderr, "kept the bench root %s\n", path.c_str());
      emu_root_reset();
      return;
    }
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
    emu_root_reset();
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
};

// Writes a world with a present progressive HDMI input of the given format (by rename, so
// that nobody reads a half-written file).
inline bool bench_write_world(int width, int height, int fps) {
  std::string world = "[input]\npresent = 1\ntype = hdmi\nwidth = " + std::to_string(width) +
                      "\nheight = " + std::to_string(height) + "\nfps = " + std::to_string(fps) +
                      "\nscan = 0\n";
  const std::string path = emu_world_file();
  emu_make_parents(path);
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(world.c_str(), f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The q-quantile (0..1) of a sample, nearest rank; 0 for an empty one.
inline double bench_percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(rank > 0 ? rank - 1 : 0, v.size() - 1)];
}

// The capture half the media benchmarks share: pools of `blocks` 1080p blocks, the system,
// VI device 0 channel 0 capturing w x h at in_fps and keeping dst_fps of them, and processing
// group 0 (group_w x group_h) channel 0 bound to it. The capture channel is left disabled:
// the caller binds its sink to the group first and then enables it with HI_MPI_VI_EnableChn(0).
inline bool bench_capture_to_group(uint32_t w, uint32_t h, int in_fps, int dst_fps, uint32_t blocks,
                                   uint32_t group_w, uint32_t group_h) {
  VbConf vb{};
  vb.max_pool_cnt = 128;
  vb.comm_pool[0] = {3159552, blocks, ""};
  MppSysConf sys{16};
  ViDevAttr dev{};
  dev.intf_mode = 3;
  ViChnAttr chn{};
  chn.cap_rect = {0, 0, w, h};
  chn.dest_size = {w, h};
  chn.cap_sel = 2;
  chn.scan_mode = 1;
  chn.pixel_format = MPP_PIXEL_YUV420SP;
  chn.src_frame_rate = in_fps;
  chn.dst_frame_rate = dst_fps;
  VpssGrpAttr grp{group_w, group_h, MPP_PIXEL_YUV420SP, 0, 0, 0, 0, 0, 0};
  VpssChnAttr vc{0, 1, 0, 0, 0, 0, 0xFFFFFF, 0};
  MppChn vi{MPP_MOD_VI, 0, 0}, g{MPP_MOD_VPSS, 0, 0};
  return HI_MPI_VB_SetConf(&vb) == 0 && HI_MPI_VB_Init() == 0 && HI_MPI_SYS_SetConf(&sys) == 0 &&
         HI_MPI_SYS_Init() == 0 && HI_MPI_VI_SetDevAttr(0, &dev) == 0 && HI_MPI_VI_EnableDev(0) == 0 &&
         HI_MPI_VI_SetChnAttr(0, &chn) == 0 && HI_MPI_VPSS_CreateGrp(0, &grp) == 0 &&
         HI_MPI_VPSS_SetChnAttr(0, 0, &vc) == 0 && HI_MPI_VPSS_EnableChn(0, 0) == 0 &&
         HI_MPI_VPSS_StartGrp(0) == 0 && HI_MPI_SYS_Bind(&vi, &g) == 0;
}
