// The transmitter's media sequence (hal_tx_main) on the emulated board with its default
// 1920x1080p60 input, its video FIFO taken as the send scheduler takes it. Prints, as
// ratios against the targets: access units a second against the destination rate (45),
// and the bit rate against the sequence's 8 Mbit/s (8192 kbit/s), over the clock and per
// access unit at 45 a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/bench_support.h"
#include "common/device_state.h"
#include "common/log.h"
#include "common/run_flags.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "platform/queues/ringfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes one access unit from the video FIFO; its size, 0 when none came within the limit.
int32_t take_au(Clock::time_point limit) {
  while (Clock::now() < limit) {
    uint64_t seen = ringfifo_put_generation();
    VideoFifoSlot s{};
    int32_t n = ringfifo_video_get(&s);
    if (n > 0) return n;
    ringfifo_wait_put(seen, 100000);
  }
  return 0;
}

void BM_TxSequence1080p60(benchmark::State& state) {
  BenchRoot root;
  if (!bench_write_world(1920, 1080, 60) || chdir(root.path.c_str()) != 0 ||
      ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  mpp_emu_reset();
  log_set_silent(true);  // the sequence's log lines are not what is measured
  g_device.dev_type = DEV_TX;
  hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
  std::atomic<int> result{-99};
  std::thread av([&] { result = hal_tx_main(); });
  auto limit = Clock::now() + std::chrono::seconds(60);
  while (g_device.tx_hal_running != 1 && result == -99 && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool running = g_device.tx_hal_running == 1;
  for (int i = 0; running && i < 45; ++i) running = take_au(Clock::now() + std::chrono::seconds(10)) > 0;

  uint64_t bytes = 0;
  int64_t units = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    int32_t n = running ? take_au(Clock::now() + std::chrono::seconds(10)) : 0;
    if (n <= 0) {
      state.SkipWithError("no access units");
      break;
    }
    bytes += static_cast<uint64_t>(n);
    ++units;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const MppEmuStats stats = mpp_emu_stats();
  run_flag_clear(g_device.tx_hal_running);
  av.join();
  ringfifo_video_free();
  mpp_emu_reset();
  log_set_silent(false);
  if (chdir("/") != 0) {
  }

  const double rate = secs > 0 ? units / secs : 0;
  const double mbps = secs > 0 ? bytes * 8.0 / secs / 1e6 : 0;
  const double unit_mbps = units > 0 ? bytes * 8.0 * 45 / static_cast<double>(units) / 1e6 : 0;
  const double target = 8192 * 1000.0 / 1e6;
  state.counters["au_s"] = rate;
  state.counters["ratio"] = rate / 45;
  state.counters["bitrate_ratio"] = mbps / target;
  state.counters["dropped"] = static_cast<double>(stats.dropped);
  std::printf("tx sequence 1080p60: %.1f access units a second (ratio %.3f to 45); %.2f Mbit/s over "
              "the clock (ratio %.3f to %.3f), %.2f Mbit/s per access unit at 45 (ratio %.3f); %llu "
              "frames dropped in the platform\n",
              rate, rate / 45, mbps, mbps / target, target, unit_mbps, unit_mbps / target,
              static_cast<unsigned long long>(stats.dropped));
  std::fflush(stdout);
}
BENCHMARK(BM_TxSequence1080p60)->Iterations(270)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
