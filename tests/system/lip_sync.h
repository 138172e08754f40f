// Lip sync as a viewer meets it, measured with ffmpeg on a stream from a transmitter whose
// HDMI audio is the pulse source (the tone from every whole second of the capture clock, the
// clock whose time each picture carries in its time code): where ffmpeg's timestamps put the
// start of each pulse, against where they put the pictures captured at that second.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "emu/mpp/mpp_emu_ctl.h"
#include "tests/support/test_support.h"
#include "tests/system/tx_unit_fixture.h"

// What world.ini's [audio] section says for the measurement.
inline const char* lip_sync_world_audio() { return "[audio]\nhdmi_in = pulse:1000\nmic_in = silence\n"; }

// The pts_time of each frame a showinfo or ashowinfo filter printed, in order.
inline std::vector<double> lip_sync_shown_pts(const std::string& output, const std::string& filter) {
  std::vector<double> out;
  for (const std::string& l : lines_of(output)) {
    if (l.find(filter) == std::string::npos) continue;
    const size_t at = l.find("pts_time:");
    if (at != std::string::npos) out.push_back(std::atof(l.c_str() + at + 9));
  }
  return out;
}

struct LipSyncRun {
  std::string failure;          // empty when the run could be measured
  std::string output;           // what ffmpeg printed
  size_t pictures = 0;          // pictures written
  size_t time_codes = 0;        // of them, those whose time code was read
  size_t on_time = 0;           // of those, pictures whose pts is their capture time (within 25 ms)
  std::string off_time;         // the others: "picture:ms" from the median, in order
  std::vector<double> errors_ms;  // each pulse's start after its pictures, ms
  std::string figures() const {
    std::string s;
    for (double e : errors_ms) s += " " + std::to_string(static_cast<int>(std::lround(e)));
    return s;
  }
};

// Plays `input` (ffmpeg's input options and -i URL) for 180 pictures and 420 audio frames,
// the pictures scaled by 6 (each time-code square 4 pixels) in grey, the sound in mono, into
// files named from `prefix`.
inline LipSyncRun lip_sync_measure(const std::vector<std::string>& input, const std::string& prefix) {
  LipSyncRun r;
  const std::string out = prefix + ".out", video_path = prefix + "-video.gray", audio_path = prefix + "-audio.s16";
  constexpr int kW = 320, kH = 180;
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info"};
  for (auto& a : input) argv.push_back(a);
  for (auto a : {"-map", "0:v", "-vf", "scale=320:180:flags=area,format=gray,showinfo", "-fps_mode", "passthrough",
                 "-frames:v", "180", "-f", "rawvideo"})
    argv.push_back(a);
  argv.push_back(video_path);
  for (auto a : {"-map", "0:a", "-af", "ashowinfo", "-ac", "1", "-frames:a", "420", "-f", "s16le"}) argv.push_back(a);
  argv.push_back(audio_path);
  int status = -1;
  {
    Child ff(argv, {}, out);
    if (!ff.wait_exit(std::chrono::seconds(150), &status)) r.failure = "ffmpeg did not end within 150 s";
  }
  r.output = read_file(out);
  const std::string video = read_file(video_path);
  const std::string audio = read_file(audio_path);
  for (const std::string& f : {out, video_path, audio_path}) std::remove(f.c_str());
  if (!r.failure.empty()) return r;
  if (status != 0) {
    r.failure = "ffmpeg ended with status " + std::to_string(status);
    return r;
  }
  // The pictures: each one's pts against its capture time. The filters may see a few frames
  // more than the outputs take; the frames written are the first ones, in order.
  const std::vector<double> vpts = lip_sync_shown_pts(r.output, "Parsed_showinfo");
  const size_t frame_bytes = static_cast<size_t>(kW) * kH;
  r.pictures = video.size() / frame_bytes;
  if (r.pictures > vpts.size() || r.pictures < 100) {
    r.failure = std::to_string(r.pictures) + " pictures written, " + std::to_string(vpts.size()) + " shown";
    return r;
  }
  std::vector<std::pair<size_t, double>> offsets;  // picture, pts - capture time in seconds
  for (size_t i = 0; i < r.pictures; ++i) {
    uint64_t captured = 0;
    uint32_t number = 0;
    if (mpp_emu_timecode_read(reinterpret_cast<const uint8_t*>(video.data()) + i * frame_bytes, kW, kW, kH, &captured,
                              &number))
      offsets.emplace_back(i, vpts[i] - static_cast<double>(captured) / 1e6);
  }
  r.time_codes = offsets.size();
  if (r.time_codes < r.pictures * 9 / 10) {
    r.failure = "time codes read on " + std::to_string(r.time_codes) + " of " + std::to_string(r.pictures) + " pictures";
    return r;
  }
  std::vector<double> sorted;
  for (auto& o : offsets) sorted.push_back(o.second);
  std::sort(sorted.begin(), sorted.end());
  const double video_offset = sorted[sorted.size() / 2];
  // On the stream's frame grid, within half a period of it.
  for (auto& o : offsets) {
    if (std::fabs(o.second - video_offset) < 0.025) {
      ++r.on_time;
    } else {
      r.off_time += " " + std::to_string(o.first) + ":" +
                    std::to_string(static_cast<int>(std::lround((o.second - video_offset) * 1000)));
    }
  }
  // The sound: each pulse's start in pts (the frames' pts and the samples' place in them).
  const std::vector<double> apts = lip_sync_shown_pts(r.output, "Parsed_ashowinfo");
  const auto* pcm = reinterpret_cast<const int16_t*>(audio.data());
  const size_t samples = audio.size() / 2;
  if (apts.size() * 1024 < samples) {
    r.failure = "fewer audio frames shown than written";
    return r;
  }
  // A start: sound after at least 200 ms of quiet; its time is where the rise first passes
  // a third of the pulse's height.
  size_t quiet = 0;
  bool armed = false;
  for (size_t k = 0; k < samples; ++k) {
    const int v = std::abs(static_cast<int>(pcm[k]));
    if (v < 600) {
      ++quiet;
      continue;
    }
    if (quiet >= 9600) armed = true;
    quiet = 0;
    if (armed && v > 4000) {
      armed = false;
      const double at = apts[k / 1024] + static_cast<double>(k % 1024) / 48000.0;
      const double second = std::round(at - video_offset);  // the capture second it marks
      r.errors_ms.push_back(((at - second) - video_offset) * 1000.0);
    }
  }
  if (r.errors_ms.size() < 3) r.failure = std::to_string(r.errors_ms.size()) + " pulses heard";
  return r;
}
