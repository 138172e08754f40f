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
