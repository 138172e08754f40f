// Frame FIFO put plus get of 1 KB, 300 KB and 2 MB frames against a plain memcpy of the
// same size, measured in the same run. "ratio" is FIFO time over memcpy time into one
// buffer; "ratio_rotating" over memcpy into 25 buffers in turn, as the ring's copies go.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/queues/ringfifo.h"

namespace {

// A plain memcpy of `size` bytes into one buffer, or into the next of as many buffers as
// the ring holds (the same memory footprint as the FIFO's copies).
double memcpy_ns(size_t size, int buffers) {
  std::vector<uint8_t> src(size, 0x5A);
  std::vector<std::vector<uint8_t>> dst(static_cast<size_t>(buffers), std::vector<uint8_t>(size));
  // Touch them first, so no copy pays for page faults.
  for (auto& d : dst) std::memcpy(d.data(), src.data(), size);
  const int rounds = size > 1000000 ? 100 : 2000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    src[static_cast<size_t>(i) % size] = static_cast<uint8_t>(i);
    std::memcpy(dst[static_cast<size_t>(i % buffers)].data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

void BM_FifoPutGet(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  if (ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES) != 0) {
    state.SkipWithError("alloc failed");
    return;
  }
  std::vector<uint8_t> frame(size, 0x5A);
  // Fill every slot and the spare once so that the timed loop sees no first-touch faults.
  for (int i = 0; i < RINGFIFO_SLOTS + 2; ++i) {
    ringfifo_video_put(frame.data(), static_cast<int32_t>(size), 1, 0);
    VideoFifoSlot s;
    ringfifo_video_get(&s);
  }
  const double base = memcpy_ns(size, 1);
  const double rotating = memcpy_ns(size, RINGFIFO_SLOTS + 1);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ringfifo_video_put(frame.data(), static_cast<int32_t>(size), 1, 0);
    VideoFifoSlot s;
    benchmark::DoNotOptimize(ringfifo_video_get(&s));
    benchmark::DoNotOptimize(s.buffer);
  }
  auto t1 = std::chrono::steady_clock::now();
  double fifo = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  state.counters["memcpy_ns"] = base;
  state.counters["fifo_ns"] = fifo;
  state.counters["ratio"] = fifo / base;
  state.counters["ratio_rotating"] = fifo / rotating;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ringfifo_video_free();
}

BENCHMARK(BM_FifoPutGet)->Arg(1024)->Arg(300 * 1024)->Arg(2 * 1000 * 1000)->Unit(benchmark::kMicrosecond);

}  // namespace
