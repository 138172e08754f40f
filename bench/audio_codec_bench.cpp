// The AAC codec adapter against its targets, one frame of 1024 stereo 16-bit points at a
// time, with the program's settings (AAC-LC, 48000 Hz, stereo, 48000 bit/s, ADTS, the
// frame capped at 256 bytes):
//  - encode: EncodeAACFrm (the platform's frame of two channel buffers, interleaved by the
//    adapter, encoded by the emulated AAC kit) against bare libfdk-aac encoding the same
//    points, already interleaved, with the same settings; both against the frame period of
//    1024 / 48000 s (21.33 ms: the time one frame lasts, so the share of it is the share of a
//    core the encoder needs);
//  - decode: DecodeAACFrm (sync search, the kit's decode, the frame's information) against
//    bare libfdk-aac decoding the same ADTS frames; both against the frame period.
// The signal is music-like (a chord that swells and moves between the channels, with a
// little noise), so the encoder works as it does on programme sound. Adapter and baseline
// take turns frame by frame in one run (each first on every other frame), so both see the
// same machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "bench/fdk_bare.h"
#include "hal/hi3520dv400/audio_aac_adp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPoints = 1024;
constexpr int kRate = 48000;
constexpr int kFrames = 480;  // 10.24 s of sound, played in a loop
constexpr double kPeriodUs = 1e6 * kPoints / kRate;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// kFrames frames of the signal: the two channel buffers (as the capture gives them) and the
// same points interleaved (as the library takes them).
struct Signal {
  std::vector<int16_t> left, right, interleaved;
  Signal() {
    const size_t n = static_cast<size_t>(kFrames) * kPoints;
    left.resize(n);
    right.resize(n);
    interleaved.resize(2 * n);
    std::mt19937 rng(2024);
    std::normal_distribution<double> noise(0, 300);
    const double chord[] = {220.0, 277.18, 329.63, 440.0, 880.0, 1760.0};
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double l = 0, r = 0;
      for (size_t k = 0; k < std::size(chord); ++k) {
        const double pan = 0.5 + 0.5 * std::sin(2 * M_PI * 0.2 * t + static_cast<double>(k));
        const double v = std::sin(2 * M_PI * chord[k] * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t + k));
        l += v * pan;
        r += v * (1 - pan);
      }
      left[i] = static_cast<int16_t>(std::clamp(2500.0 * l + noise(rng), -32768.0, 32767.0));
      right[i] = static_cast<int16_t>(std::clamp(2500.0 * r + noise(rng), -32768.0, 32767.0));
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }
  }
};

const Signal& signal() {
  static const Signal s;
  return s;
}

AacEncAttr program_attr() {
  return {AAC_TYPE_AACLC, 48000, kRate, AAC_BPS_16, AAC_SOUND_STEREO, AAC_TRANS_TYPE_ADTS, 0};
}

// The platform's frame for frame i of the signal.
AUDIO_FRAME_S frame_of(int i) {
  AUDIO_FRAME_S f{};
  f.enBitwidth = 1;
  f.enSoundmode = 1;
  f.pVirAddr[0] = const_cast<int16_t*>(&signal().left[static_cast<size_t>(i) * kPoints]);
  f.pVirAddr[1] = const_cast<int16_t*>(&signal().right[static_cast<size_t>(i) * kPoints]);
  f.u32Len = kPoints * 2;
  f.seq = static_cast<uint32_t>(i);
  return f;
}

// Adapter and baseline each go first on every other frame, so neither always finds the
// caches warmed by the other.
template <class A, class B>
void take_turns(int i, A& adapter, B& baseline) {
  if (i % 2 == 0) {
    adapter();
    baseline();
  } else {
    baseline();
    adapter();
  }
}

void report(benchmark::State& state, const char* what, const std::vector<double>& adapter,
            const std::vector<double>& bare) {
  const double med = bench_percentile(adapter, 0.5), p99 = bench_percentile(adapter, 0.99);
  const double bare_med = bench_percentile(bare, 0.5), bare_p99 = bench_percentile(bare, 0.99);
  state.counters["adapter_us_median"] = med;
  state.counters["adapter_us_p99"] = p99;
  state.counters["bare_us_median"] = bare_med;
  state.counters["bare_us_p99"] = bare_p99;
  state.counters["per_bare"] = bare_med > 0 ? med / bare_med : 0;
  state.counters["per_period"] = med / kPeriodUs;
  std::printf(
      "aac %s, 1024 stereo points a frame: adapter median %.1f us, p99 %.1f us; bare libfdk-aac median %.1f us, "
      "p99 %.1f us (adapter/bare %.3f); against the frame period of %.2f ms: adapter %.4f (p99 %.4f), bare "
      "%.4f (%zu frames each)\n",
      what, med, p99, bare_med, bare_p99, bare_med > 0 ? med / bare_med : 0.0, kPeriodUs / 1000, med / kPeriodUs,
      p99 / kPeriodUs, bare_med / kPeriodUs, adapter.size());
  std::fflush(stdout);
}

void BM_AacEncode(benchmark::State& state) {
  AacEncAttr attr = program_attr();
  void* enc = nullptr;
  BareEncoder bare;
  if (OpenAACEncoder(&attr, &enc) != 0 || !bare.ok()) {
    state.SkipWithError("an encoder did not open");
    if (enc) CloseAACEncoder(enc);
    return;
  }
  std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
  std::vector<double> adapter_us, bare_us;
  uint64_t adapter_bytes = 0, bare_bytes = 0;
  int i = 0;
  for (auto _ : state) {
    AUDIO_FRAME_S f = frame_of(i);
    uint32_t len = 0;
    int32_t r = 0;
    int n = 0;
    auto adapter = [&] {
      auto t0 = Clock::now();
      r = EncodeAACFrm(enc, &f, out.data(), &len);
      adapter_us.push_back(us_since(t0));
    };
    auto baseline = [&] {
      auto t0 = Clock::now();
      n = bare.encode(&signal().interleaved[static_cast<size_t>(i) * 2 * kPoints]);
      bare_us.push_back(us_since(t0));
    };
    take_turns(i, adapter, baseline);
    if (r != 0 || len == 0 || n < 0) {
      state.SkipWithError("an encode failed");
      break;
    }
    adapter_bytes += len;
    bare_bytes += static_cast<uint64_t>(n);
    i = (i + 1) % kFrames;
  }
  CloseAACEncoder(enc);
  state.counters["adapter_kbit_s"] = static_cast<double>(adapter_bytes) * 8 / (adapter_us.size() * kPeriodUs / 1e3);
  state.counters["bare_kbit_s"] = static_cast<double>(bare_bytes) * 8 / (bare_us.size() * kPeriodUs / 1e3);
  report(state, "encode", adapter_us, bare_us);
}
BENCHMARK(BM_AacEncode)->Iterations(4 * kFrames)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AacDecode(benchmark::State& state) {
  // The signal encoded once by the adapter: the ADTS frames the receiver gets.
  std::vector<std::vector<uint8_t>> frames;
  {
    AacEncAttr attr = program_attr();
    void* enc = nullptr;
    if (OpenAACEncoder(&attr, &enc) != 0) {
      state.SkipWithError("the encoder did not open");
      return;
    }
    std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
    for (int i = 0; i < kFrames; ++i) {
      AUDIO_FRAME_S f = frame_of(i);
      uint32_t len = 0;
      if (EncodeAACFrm(enc, &f, out.data(), &len) != 0 || len == 0) break;
      frames.emplace_back(out.begin(), out.begin() + len);
    }
    CloseAACEncoder(enc);
  }
  AacDecAttr dattr{AAC_TRANS_TYPE_ADTS};
  void* dec = nullptr;
  BareDecoder bare;
  if (frames.size() != kFrames || OpenAACDecoder(&dattr, &dec) != 0 || !bare.ok()) {
    state.SkipWithError("encoding the frames or opening a decoder failed");
    if (dec) CloseAACDecoder(dec);
    return;
  }
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  std::vector<uint8_t> in;
  std::vector<double> adapter_us, bare_us;
  size_t i = 0;
  for (auto _ : state) {
    in = frames[i];  // the decoder is handed its bytes as the platform's stream buffer holds them
    uint8_t* p = in.data();
    int32_t left = static_cast<int32_t>(in.size());
    uint32_t len = 0, chns = 0;
    int32_t r = 0;
    int n = 0;
    auto adapter = [&] {
      auto t0 = Clock::now();
      r = DecodeAACFrm(dec, &p, &left, pcm.data(), &len, &chns);
      adapter_us.push_back(us_since(t0));
    };
    auto baseline = [&] {
      auto t0 = Clock::now();
      n = bare.decode(frames[i]);
      bare_us.push_back(us_since(t0));
    };
    take_turns(static_cast<int>(i), adapter, baseline);
    if (r != 0 || len != kPoints * 2 || chns != 2 || left != 0 || n != kPoints) {
      state.SkipWithError("a decode failed");
      break;
    }
    i = (i + 1) % frames.size();
  }
  CloseAACDecoder(dec);
  report(state, "decode", adapter_us, bare_us);
}
BENCHMARK(BM_AacDecode)->Iterations(4 * kFrames)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
