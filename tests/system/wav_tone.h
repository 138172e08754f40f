// Reading a WAV file that a running unit writes (the emulated audio outputs ao0.wav and
// ao1.wav under $KV_ROOT/emu/) and judging what a window of it holds: its level and its
// dominant frequency.
//
// The unit writes the samples as they play and brings the header's sizes up to date about
// every quarter of a second, so the reader trusts the header's data length only as far as
// the file really holds whole sample frames; a file caught between its truncation and its
// first header reads as empty.
//
// Used by the system tests and benchmarks, so it needs no test framework.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// What a 16-bit PCM WAV file held when it was read: the first channel's samples (the
// outputs play mono material on both channels, and the first one is the one judged).
struct WavPcm {
  bool read = false;  // a RIFF/WAVE file with a 16-bit PCM format and a data chunk
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // first channel
  size_t total_frames = 0;       // sample frames the file held (more than samples when only its tail was read)

  double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0.0; }
};

// Parses a WAV file's bytes. The data chunk's length is taken from its header, cut down to
// the whole frames that follow it in the bytes (a header written ahead of its samples, or a
// file read while a frame is half written); a data length of 0 with samples behind it
// reads as empty, since nothing vouches for those samples yet.
inline WavPcm wav_parse(const std::string& bytes) {
  WavPcm w;
  auto u16 = [&](size_t o) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[o]) | (static_cast<uint8_t>(bytes[o + 1]) << 8));
  };
  auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return w;
  uint32_t format = 0, bits = 0;
  bool have_fmt = false;
  for (size_t o = 12; o + 8 <= bytes.size();) {
    const uint32_t len = u32(o + 4);
    const size_t body = o + 8;
    if (bytes.compare(o, 4, "fmt ") == 0) {
      if (len < 16 || len > bytes.size() - body) return w;
      format = u16(body);
      w.channels = static_cast<uint16_t>(u16(body + 2));
      w.rate = u32(body + 4);
      bits = u16(body + 14);
      have_fmt = true;
    } else if (bytes.compare(o, 4, "data") == 0) {
      if (!have_fmt || format != 1 || bits != 16 || w.channels == 0 || w.rate == 0) return w;
      const size_t frame = 2u * w.channels;
      const size_t present = (bytes.size() - body) / frame;
      const size_t frames = std::min<size_t>(len / frame, present);
      w.samples.resize(frames);
      for (size_t i = 0; i < frames; ++i) w.samples[i] = static_cast<int16_t>(u16(body + i * frame));
      w.total_frames = frames;
      w.read = true;
      return w;
    }
    if (len > bytes.size() - body) return w;
    o = body + len + (len & 1u);
  }
  return w;
}

inline WavPcm wav_read(const std::string& path) { return wav_parse(read_file(path)); }

// Reads only the header and the last `seconds` of a WAV file, as wav_parse would read them,
// so that a file that grows for minutes can be polled cheaply.
inline WavPcm wav_read_tail(const std::string& path, double seconds) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WavPcm{};
  std::string head(4096, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // Where the data chunk's samples start: the header up to them, parsed as a file of its own.
  size_t body = 0;
  for (size_t o = 12; o + 8 <= head.size();) {
    const uint32_t len = static_cast<uint32_t>(static_cast<uint8_t>(head[o + 4])) |
                         static_cast<uint32_t>(static_cast<uint8_t>(head[o + 5])) << 8 |
                         static_cast<uint32_t>(static_cast<uint8_t>(head[o + 6])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(head[o + 7])) << 24;
    if (head.compare(o, 4, "data") == 0) {
      body = o + 8;
      break;
    }
    o += 8 + len + (len & 1u);
  }
  WavPcm w = body ? wav_parse(head.substr(0, body)) : WavPcm{};
  struct stat st {};
  if (!w.read || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return WavPcm{};
  }
  const size_t frame = 2u * w.channels;
  const uint32_t header_len = static_cast<uint32_t>(static_cast<uint8_t>(head[body - 4])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(head[body - 3])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(head[body - 2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(head[body - 1])) << 24;
  const size_t present = st.st_size > static_cast<off_t>(body) ? (static_cast<size_t>(st.st_size) - body) / frame : 0;
  const size_t frames = std::min<size_t>(header_len / frame, present);
  const size_t want = std::min(frames, static_cast<size_t>(seconds * w.rate));
  std::string data(want * frame, '\0');
  const ssize_t n =
      want ? ::pread(fd, data.data(), data.size(), static_cast<off_t>(body + (frames - want) * frame)) : 0;
  ::close(fd);
  const size_t whole = n > 0 ? static_cast<size_t>(n) / frame : 0;
  w.samples.resize(whole);
  w.total_frames = frames;
  for (size_t i = 0; i < whole; ++i)
    w.samples[i] = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(data[i * frame]) | static_cast<uint8_t>(data[i * frame + 1]) << 8));
  return w;
}

// What one window of samples holds.
struct ToneReading {
  size_t samples = 0;
  double rms_dbfs = -200;  // level against a full-scale square wave; -200 for digital silence
  double hz = 0;           // the frequency of the strongest sine component
  // The share of the window's power in that component (1 for a pure sine, near 0 for
  // noise); tells a tone from noise or a mixture of tones.
  double tone_share = 0;

  std::string describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%zu samples, %.1f dBFS, strongest %.1f Hz holding %.0f%% of the power", samples,
                  rms_dbfs, hz, tone_share * 100);
    return text;
  }
};

// The squared magnitude of the window's component at hz (Goertzel).
inline double goertzel_power(const int16_t* x, size_t n, uint32_t rate, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Reads a window: its level, and the strongest component between lo_hz and hi_hz. The
// component is looked for on the window's first 4096 samples, one frequency resolution of
// theirs apart, then on the whole window around the best of those, on a grid of half the
// whole window's resolution, and refined from there to a twentieth of a hertz.
inline ToneReading tone_reading(const int16_t* x, size_t n, uint32_t rate, double lo_hz = 50, double hi_hz = 8000) {
  ToneReading r;
  r.samples = n;
  if (n < 64 || rate == 0) return r;
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
  if (energy <= 0) return r;
  r.rms_dbfs = 20.0 * std::log10(std::sqrt(energy / n) / 32768.0);
  const size_t coarse_n = std::min<size_t>(n, 4096);
  const double coarse_step = static_cast<double>(rate) / coarse_n;
  double best_hz = lo_hz, best = -1;
  for (double f = lo_hz; f <= hi_hz; f += coarse_step) {
    const double p = goertzel_power(x, coarse_n, rate, f);
    if (p > best) best = p, best_hz = f;
  }
  const double step = 0.5 * rate / static_cast<double>(n);
  const double centre = best_hz;
  best = -1;
  for (double f = std::max(lo_hz, centre - 2 * coarse_step); f <= std::min(hi_hz, centre + 2 * coarse_step);
       f += step) {
    const double p = goertzel_power(x, n, rate, f);
    if (p > best) best = p, best_hz = f;
  }
  for (double span = step / 2; span > 0.05; span /= 2) {  // the peak lies within a grid step
    for (double f : {best_hz - span, best_hz + span}) {
      const double p = goertzel_power(x, n, rate, f);
      if (p > best) best = p, best_hz = f;
    }
  }
  r.hz = best_hz;
  // A sine of amplitude A over n samples gives a Goertzel power of (A n / 2)^2 against an
  // energy of A^2 n / 2: their ratio, times 2 / n, is 1.
  r.tone_share = std::min(1.0, 2.0 * best / (static_cast<double>(n) * energy));
  return r;
}

// The share of a window's power in its component at hz (0 for a silent window).
inline double tone_share_at(const int16_t* x, size_t n, uint32_t rate, double hz) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
  if (energy <= 0 || n == 0) return 0;
  return std::min(1.0, 2.0 * goertzel_power(x, n, rate, hz) / (static_cast<double>(n) * energy));
}

// The last `seconds` of what a file holds (all of it when it holds less).
inline ToneReading tone_of_last(const WavPcm& w, double seconds) {
  if (!w.read || w.samples.empty()) return ToneReading{};
  const size_t n = std::min(w.samples.size(), static_cast<size_t>(seconds * w.rate));
  return tone_reading(w.samples.data() + (w.samples.size() - n), n, w.rate);
}
