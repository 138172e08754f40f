// The transmitter-receiver pair's audio, capture to output: how long after a sound reaches a
// unit's input it comes out of the other unit's output. The emulated audio inputs can hold a
// tone back until a set moment of CLOCK_MONOTONIC (world [audio] "tone:HZ@US": silent before,
// the tone from the first point captured at or after US), and every emulated output reports
// in its stats file when sound that starts after a quiet stretch came out (aoN_onset_us, on
// the same clock: both units run on this PC). So each measurement sets a moment 1.5 s ahead
// in the sending unit's world and reads the receiving unit's onset: the difference is the
// latency of that one sound, exact to a point (21 us).
//
// Measured, in this order, each as many times as asked (15 by default):
//  - programme sound: the transmitter's HDMI audio in (AI 0) to the receiver's HDMI audio out
//    (ao1): AAC encoder, audio FIFO, RTP over the emulated link, the receiver's decoder;
//  - beside it from the same tones, the transmitter's own HDMI loop-through (AI 0 bound to its
//    ao1, no codec, no network): what the emulated capture and output alone take;
//  - intercom, the transmitter's microphone (AI 1) to the receiver's speaker (ao0), and back,
//    the receiver's microphone to the transmitter's speaker (both units listen and speak).
// And, in this process, the AAC codec's own delay for the same onset: the program's adapter
// (over the emulated kit) encoding and decoding a tone that starts at a known point, beside
// bare libfdk-aac doing the same, the start found by the outputs' rule.
// Prints one line for each (milliseconds), with every sound's latency in order and the
// periods each output had nothing to play (every one puts a period on the latency of what
// follows, so a loaded PC shows a latency that grows in steps), and the pair's programme
// latency against the loop-through and the codec delay. "codec" as the argument measures the
// codec's delay alone; a number sets the sounds per path. Every process it starts is ended
// by its pid; nothing leaves loopback.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/fdk_bare.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "tests/system/pair_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kLeadUs = 1500000;  // the moment is set this far ahead: a quiet stretch before each tone
constexpr int kRate = 48000;

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Path {
  const char* name;
  const char* from;   // the unit whose input gets the tone
  const char* input;  // its [audio] key
  int hz;
  const char* to;  // the unit whose output plays it
  int ao;
};

const Path kProgramme{"programme, transmitter HDMI in -> receiver ao1", "tx", "hdmi_in", 1000, "rx", 1};
const Path kLoopThrough{"loop-through, transmitter HDMI in -> transmitter ao1", "tx", "hdmi_in", 1000, "tx", 1};
const Path kIntercomTx{"intercom, transmitter microphone -> receiver ao0", "tx", "mic_in", 440, "rx", 0};
const Path kIntercomRx{"intercom, receiver microphone -> transmitter ao0", "rx", "mic_in", 660, "tx", 0};

struct LipSync {
  std::vector<double> audio, video, offset;  // ms, one of each per sound
  std::vector<uint64_t> moment_us;            // when each sound began at the input (CLOCK_MONOTONIC)
  std::vector<long long> queued;              // frames in the receiver's HDMI output queue after each
  int missed = 0;
  double seconds = 0;
};

struct Series {
  std::vector<double> ms;
  int missed = 0;
  long long gaps_before = 0;  // periods the output had nothing to play from its start until the path was measured
  long long gaps = 0;         // and while it was measured
  long long queued = -1;      // frames waiting in the output's queue after the last sound
};

class AudioPairBench {
 public:
  explicit AudioPairBench(const std::string& base) : pair_(base) {}

  bool set_up(std::string* why) {
    if (!pair_.has_block() || !pair_.lay_paired()) {
      *why = "set-up failed (no free loopback block or unwritable root)";
      return false;
    }
    // Both units listen and speak; every input is silent until a moment is set.
    for (const char* unit : {"tx", "rx"}) {
      world_[unit] = read_file(pair_.root(unit) + "/emu/world.ini");
      audio_[unit] = {{"hdmi_in", "silence"}, {"mic_in", "silence"}};
      if (!write_world(unit) || !pair_.lay(unit, "plor/sys_cfg.ini", "[ephone]\nspeak_listen = 2\n")) {
        *why = "the units' files could not be laid";
        return false;
      }
    }
    pair_.start("rx");
    if (!wait_until([&] { return pair_.rx_standby_shown(); }, seconds(90), milliseconds(200))) {
      *why = "the receiver showed no standby picture within 90 s\n" + pair_.tail("rx");
      return false;
    }
    pair_.start("tx");
    auto frame = [&] {
      auto s = pair_.stats("rx");
      return s.count("last_frame") ? s["last_frame"] : -1;
    };
    if (!wait_until([&] { return frame() >= 0; }, seconds(120), milliseconds(100))) {
      *why = "the receiver showed no stream picture within 120 s\n" + pair_.tails();
      return false;
    }
    return true;
  }

  // One sound on the path's input at a moment 1.5 s ahead; the latency at each output that
  // reported it within the time given (ms), absent for one that did not.
  std::map<const Path*, double> sound(const Path& at, const std::vector<const Path*>& outputs, seconds wait,
                                      long long* video_us = nullptr, uint64_t* moment_us = nullptr) {
    std::map<const Path*, long long> before;
    for (const Path* p : outputs) before[p] = onsets(*p);
    const uint64_t moment = monotonic_us() + kLeadUs;
    if (moment_us) *moment_us = moment;
    audio_[at.from][at.input] = "tone:" + std::to_string(at.hz) + "@" + std::to_string(moment);
    std::map<const Path*, double> got;
    if (!write_world(at.from)) return got;
    wait_until(
        [&] {
          if (video_us) {
            auto rx = pair_.stats("rx");
            if (rx.count("latency_us") && rx["latency_us"] >= 0) *video_us = rx["latency_us"];
          }
          for (const Path* p : outputs) {
            if (got.count(p)) continue;
            auto s = pair_.stats(p->to);
            const std::string ao = "ao" + std::to_string(p->ao);
            if (s[ao + "_onsets"] > before[p] && s[ao + "_onset_us"] >= static_cast<long long>(moment))
              got[p] = static_cast<double>(s[ao + "_onset_us"] - static_cast<long long>(moment)) / 1000.0;
          }
          return got.size() == outputs.size();
        },
        wait, milliseconds(20));
    return got;
  }

  // Until a first sound comes out of the path's output (the units' streams are up), then
  // one more that is not counted.
  bool warm_up(const Path& p, std::string* why) {
    const auto end = Clock::now() + seconds(120);
    while (Clock::now() < end)
      if (!sound(p, {&p}, seconds(8)).empty()) {
        sound(p, {&p}, seconds(8));
        return true;
      }
    *why = "no sound came out of the " + std::string(p.name) + " within 120 s\n" + pair_.tails();
    return false;
  }

  void measure(const Path& at, const std::vector<const Path*>& outputs, int n, std::map<const Path*, Series>* out) {
    std::map<const Path*, long long> gaps;
    for (const Path* p : outputs) {
      gaps[p] = figure(*p, "_gaps");
      (*out)[p].gaps_before = gaps[p];
    }
    for (int i = 0; i < n; ++i) {
      auto got = sound(at, outputs, seconds(8));
      for (const Path* p : outputs) {
        if (got.count(p))
          (*out)[p].ms.push_back(got[p]);
        else
          ++(*out)[p].missed;
      }
    }
    for (const Path* p : outputs) {
      (*out)[p].gaps = figure(*p, "_gaps") - gaps[p];
      (*out)[p].queued = figure(*p, "_queued");
    }
  }

  // Programme sounds one after another for `span`: each sound's latency at the receiver's
  // HDMI output beside the receiver's video latency of that moment (capture to display of
  // the last frame shown, from its stats), and their difference, the lip-sync offset.
  void lipsync(seconds span, LipSync* out) {
    const auto end = Clock::now() + span;
    const auto begun = Clock::now();
    while (Clock::now() < end) {
      long long video_us = -1;
      uint64_t moment = 0;
      auto got = sound(kProgramme, {&kProgramme}, seconds(8), &video_us, &moment);
      if (!got.count(&kProgramme) || video_us < 0) {
        ++out->missed;
        continue;
      }
      out->moment_us.push_back(moment);
      out->queued.push_back(figure(kProgramme, "_queued"));
      out->audio.push_back(got[&kProgramme]);
      out->video.push_back(static_cast<double>(video_us) / 1000.0);
      out->offset.push_back(got[&kProgramme] - static_cast<double>(video_us) / 1000.0);
    }
    out->seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  }

  // Both units get no processor for a while (stopped by their pids, then continued): what a
  // machine starved of time does to them, at its worst.
  void starve(seconds span) {
    for (const char* unit : {"tx", "rx"})
      if (Child* c = pair_.child(unit)) c->signal(SIGSTOP);
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      timespec ts{1, 0};
      nanosleep(&ts, nullptr);  // the stretch itself is what is measured here
    }
    for (const char* unit : {"tx", "rx"})
      if (Child* c = pair_.child(unit)) c->signal(SIGCONT);
  }

  // The receiver's HDMI output stops its clock for `ms` from `from_us` on (world [audio]
  // ao1_stall), as a device whose clock stopped: it plays nothing and takes no frames.
  bool stall_rx_output(uint64_t from_us, int ms) {
    audio_["rx"]["ao1_stall"] = std::to_string(from_us) + ":" + std::to_string(ms);
    return write_world("rx");
  }

  // The frames each unit's live outputs dropped to keep up (their last log line on it) and
  // the emulation's count of frames dropped anywhere.
  std::string drops() {
    std::string text;
    for (const char* unit : {"tx", "rx"}) {
      const std::string log = pair_.log(unit);
      text += std::string(unit) + ":";
      for (const char* out : {"1/0", "0/0"}) {
        const std::string key = std::string("audio output ") + out + ": ";
        const size_t at = log.rfind(key);
        const std::string name = std::string(out) == "1/0" ? " HDMI output" : " speaker";
        if (at == std::string::npos) {
          text += name + " none dropped;";
          continue;
        }
        const size_t eol = log.find_first_of("\r\n", at);
        text += name + " " + log.substr(at + key.size(), eol == std::string::npos ? std::string::npos : eol - at - key.size()) + ";";
      }
      auto st = pair_.stats(unit);
      text += " emulation dropped " + std::to_string(st.count("dropped") ? st["dropped"] : 0) + " frames (video and audio); ";
    }
    return text;
  }

  void stop() {
    int st = 0;
    bool rx_ended = pair_.stop("rx", &st), tx_ended = pair_.stop("tx", &st);
    if (!rx_ended || !tx_ended) std::fprintf(stderr, "a unit did not end on SIGTERM and was killed\n");
  }

 private:
  long long onsets(const Path& p) { return figure(p, "_onsets"); }
  // A figure of the path's output in its unit's stats ("_onsets", "_gaps"); 0 when missing.
  long long figure(const Path& p, const std::string& name) {
    auto s = pair_.stats(p.to);
    const std::string key = "ao" + std::to_string(p.ao) + name;
    return s.count(key) ? s[key] : 0;
  }
  // The unit's world as laid, with its [audio] section; by rename, so that the unit never
  // reads a half-written file.
  bool write_world(const std::string& unit) {
    std::string text = world_[unit] + "\n[audio]\n";
    for (auto& [key, value] : audio_[unit]) text += key + " = " + value + "\n";
    const std::string path = pair_.root(unit) + "/emu/world.ini";
    write_file(path + ".tmp", text);
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
  }

  UnitPair pair_;
  std::map<std::string, std::string> world_;
  std::map<std::string, std::map<std::string, std::string>> audio_;
};

// ---- the codec's own delay ----

// The outputs' rule for where sound starts: the first point of level 1000 or more (the larger
// channel) after a tenth of a second of points below it.
long onset_point(const std::vector<int16_t>& interleaved) {
  uint64_t quiet = 0;
  for (size_t i = 0; i < interleaved.size() / 2; ++i) {
    const int level = std::max(std::abs(static_cast<int>(interleaved[2 * i])), std::abs(static_cast<int>(interleaved[2 * i + 1])));
    if (level < 1000) {
      ++quiet;
      continue;
    }
    if (quiet >= kRate / 10) return static_cast<long>(i);
    quiet = 0;
  }
  return -1;
}

// 20 frames of silence and then a 1 kHz tone of the emulated input's level from point
// `start` of a frame (at phase 0, as the emulated input starts it), interleaved.
constexpr int kPoints = 1024, kFrames = 40, kQuietFrames = 20;
std::vector<int16_t> onset_signal(int start, long* tone_from) {
  *tone_from = static_cast<long>(kQuietFrames) * kPoints + start;
  std::vector<int16_t> pcm(2 * static_cast<size_t>(kFrames) * kPoints);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const long k = static_cast<long>(i) - *tone_from;
    pcm[2 * i] = pcm[2 * i + 1] =
        k < 0 ? 0 : static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 1000.0 * k / kRate)));
  }
  return pcm;
}

// The points between the tone's first point and the onset the outputs' rule finds in the
// decoded sound, in ms; -1 when it failed. (The tone starts at phase 0, so the rule sees it
// one point after its start, as it does at the emulated outputs.)
double onset_delay_ms(const std::vector<int16_t>& decoded, long tone_from) {
  const long found = onset_point(decoded);
  return found < 0 ? -1 : static_cast<double>(found - (tone_from + 1)) * 1000.0 / kRate;
}

// The program's adapter: each frame as the platform hands it (two channel buffers) to
// EncodeAACFrm, every ADTS frame out to DecodeAACFrm, the decoded points one after another.
double adapter_delay_ms(int start) {
  long tone_from = 0;
  const std::vector<int16_t> in = onset_signal(start, &tone_from);
  AacEncAttr attr{AAC_TYPE_AACLC, 48000, kRate, AAC_BPS_16, AAC_SOUND_STEREO, AAC_TRANS_TYPE_ADTS, 0};
  AacDecAttr dattr{AAC_TRANS_TYPE_ADTS};
  void* enc = nullptr;
  void* dec = nullptr;
  if (OpenAACEncoder(&attr, &enc) != 0) return -1;
  if (OpenAACDecoder(&dattr, &dec) != 0) {
    CloseAACEncoder(enc);
    return -1;
  }
  std::vector<int16_t> l(kPoints), r(kPoints), decoded;
  std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  bool ok = true;
  for (int f = 0; f < kFrames && ok; ++f) {
    for (int i = 0; i < kPoints; ++i) {
      l[i] = in[2 * (static_cast<size_t>(f) * kPoints + i)];
      r[i] = in[2 * (static_cast<size_t>(f) * kPoints + i) + 1];
    }
    AUDIO_FRAME_S frame{};
    frame.enBitwidth = 1;
    frame.enSoundmode = 1;
    frame.pVirAddr[0] = l.data();
    frame.pVirAddr[1] = r.data();
    frame.u32Len = kPoints * 2;
    uint32_t len = 0;
    ok = EncodeAACFrm(enc, &frame, out.data(), &len) == 0 && len > 0;
    uint8_t* p = out.data();
    int32_t left = static_cast<int32_t>(len);
    uint32_t out_len = 0, chns = 0;
    ok = ok && DecodeAACFrm(dec, &p, &left, pcm.data(), &out_len, &chns) == 0 && chns == 2;
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    if (ok) decoded.insert(decoded.end(), s, s + out_len / 2 * chns);
  }
  CloseAACDecoder(dec);
  CloseAACEncoder(enc);
  return ok ? onset_delay_ms(decoded, tone_from) : -1;
}

// Bare libfdk-aac with the same settings: the frames the library gives (none while it fills
// its look-ahead) decoded one after another; the decoded stream starts with the library's
// delay, as the library makes it.
double bare_delay_ms(int start, int* library_delay) {
  long tone_from = 0;
  const std::vector<int16_t> in = onset_signal(start, &tone_from);
  BareEncoder enc;
  BareDecoder dec;
  if (!enc.ok() || !dec.ok()) return -1;
  *library_delay = enc.delay();
  std::vector<int16_t> decoded;
  for (int f = 0; f < kFrames; ++f) {
    const int bytes = enc.encode(&in[2 * static_cast<size_t>(f) * kPoints]);
    if (bytes < 0) return -1;
    if (bytes == 0) continue;
    const int n = dec.decode(enc.data(), static_cast<size_t>(bytes));
    if (n <= 0) return -1;
    decoded.insert(decoded.end(), dec.pcm(), dec.pcm() + 2 * n);
  }
  return onset_delay_ms(decoded, tone_from);
}

void print_lipsync(const char* when, const LipSync& l) {
  if (l.offset.empty()) {
    std::printf("audio lip-sync %s: not measured (%d sounds, none came out with a video latency)\n", when, l.missed);
    return;
  }
  auto med = [](const std::vector<double>& v) { return bench_percentile(v, 0.5); };
  auto p99 = [](const std::vector<double>& v) { return bench_percentile(v, 0.99); };
  // Whether anything grows over the run: the first and the last third beside each other.
  const size_t third = l.offset.size() / 3;
  std::vector<double> first(l.offset.begin(), l.offset.begin() + static_cast<long>(third));
  std::vector<double> last(l.offset.end() - static_cast<long>(third), l.offset.end());
  std::printf("audio lip-sync %s, over %.0f s (%zu sounds, %d missed): programme sound at the receiver median %.1f ms, "
              "p99 %.1f ms; video median %.1f ms, p99 %.1f ms; offset (sound minus picture) median %.1f ms, p99 %.1f "
              "ms, least %.1f ms, most %.1f ms; offset median of the first third %.1f ms, of the last third %.1f ms\n",
              when, l.seconds, l.offset.size(), l.missed, med(l.audio), p99(l.audio), med(l.video), p99(l.video),
              med(l.offset), p99(l.offset), bench_percentile(l.offset, 0.0), bench_percentile(l.offset, 1.0),
              first.empty() ? 0.0 : med(first), last.empty() ? 0.0 : med(last));
  std::string order = "  offsets in order (ms):";
  for (double v : l.offset) order += " " + std::to_string(static_cast<int>(std::lround(v)));
  std::printf("%s\n", order.c_str());
  std::fflush(stdout);
}

void print_series(const Path& p, const Series& s) {
  if (s.ms.empty()) {
    std::printf("audio %s: not measured (%d sounds, none came out)\n", p.name, s.missed);
  } else {
    std::printf("audio %s, capture to output over %zu sounds: median %.1f ms, min %.1f ms, max %.1f ms, p90 %.1f ms; "
                "%d not heard within 8 s; the output had nothing to play in %lld periods before and %lld "
                "meanwhile, and %lld frames (%.1f ms) in its queue at the end\n",
                p.name, s.ms.size(), bench_percentile(s.ms, 0.5), bench_percentile(s.ms, 0.0),
                bench_percentile(s.ms, 1.0), bench_percentile(s.ms, 0.9), s.missed, s.gaps_before, s.gaps, s.queued,
                static_cast<double>(s.queued) * 1024 * 1000 / kRate);
    // In the order measured: a latency that grows from sound to sound is a queue filling
    // (each period the output had nothing to play adds one).
    std::string order = "  in order (ms):";
    for (double v : s.ms) order += " " + std::to_string(static_cast<int>(std::lround(v)));
    std::printf("%s\n", order.c_str());
  }
  std::fflush(stdout);
}

// A stall of the receiver's HDMI output and the lip-sync offset after it: each sound's
// offset by when it began against the stall's end, and when the offset came back for good
// within kBackMs of its median before the stall; then the medians of the offset and of the
// programme sound's own delay over the sounds from kSettledS after the stall's end, against
// theirs before (a sound's offset also carries its picture's latency, which varies by more
// than kBackMs from sound to sound on a busy PC).
constexpr double kBackMs = 10;
constexpr double kSettledS = 5;

void print_stall(int run, int stall_ms, uint64_t stall_end_us, const LipSync& before, const LipSync& after) {
  const double before_ms = bench_percentile(before.offset, 0.5);
  std::string order;
  double back_s = -1;            // the start of the first sound of the last stretch within the bound
  std::vector<double> stretch;   // that stretch's offsets
  std::vector<double> settled_offset, settled_audio;  // the sounds from kSettledS after the end
  for (size_t i = 0; i < after.offset.size(); ++i) {
    const double at_s = (static_cast<double>(after.moment_us[i]) - static_cast<double>(stall_end_us)) / 1e6;
    if (std::abs(after.offset[i] - before_ms) > kBackMs) {
      back_s = -1;
      stretch.clear();
    } else if (at_s >= 0) {
      if (back_s < 0) back_s = at_s;
      stretch.push_back(after.offset[i]);
    }
    if (at_s >= kSettledS) {
      settled_offset.push_back(after.offset[i]);
      settled_audio.push_back(after.audio[i]);
    }
    char one[64];
    std::snprintf(one, sizeof one, " %+.1fs:%.0f/%.0f(%lld)", at_s, after.offset[i], after.audio[i], after.queued[i]);
    order += one;
  }
  if (after.offset.empty())
    std::printf("audio stall run %d: no sound came out after the stall (%d missed)\n", run, after.missed);
  else if (back_s < 0)
    std::printf("audio stall run %d: %d ms stall of the receiver's HDMI output; offset before %.1f ms; not back within "
                "%.0f ms of it by the end of the watch\n",
                run, stall_ms, before_ms, kBackMs);
  else
    std::printf("audio stall run %d: %d ms stall of the receiver's HDMI output; offset before %.1f ms; back within %.0f "
                "ms of it for good from the sound that began %.1f s after the stall's end (median %.1f ms over the %zu "
                "sounds from there)\n",
                run, stall_ms, before_ms, kBackMs, back_s, bench_percentile(stretch, 0.5), stretch.size());
  if (!settled_offset.empty())
    std::printf("  from %.0f s after the stall's end (%zu sounds): offset median %.1f ms (before %.1f ms, %+.1f ms); "
                "programme sound median %.1f ms (before %.1f ms, %+.1f ms)\n",
                kSettledS, settled_offset.size(), bench_percentile(settled_offset, 0.5), before_ms,
                bench_percentile(settled_offset, 0.5) - before_ms, bench_percentile(settled_audio, 0.5),
                bench_percentile(before.audio, 0.5),
                bench_percentile(settled_audio, 0.5) - bench_percentile(before.audio, 0.5));
  std::printf("  each sound after the stall (its start against the stall's end: offset / programme sound ms (frames "
              "queued at the output)):%s\n",
              order.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "stall [stalls, 3] [s before, 15] [s after, 20] [stall ms, 3000]": the lip-sync offset
  // before and after stalls of the receiver's HDMI output.
  if (argc > 1 && std::string(argv[1]) == "stall") {
    const int stalls = argc > 2 ? std::atoi(argv[2]) : 3;
    const int before_s = argc > 3 ? std::atoi(argv[3]) : 15;
    const int after_s = argc > 4 ? std::atoi(argv[4]) : 20;
    const int stall_ms = argc > 5 ? std::atoi(argv[5]) : 3000;
    if (stalls < 1 || before_s < 1 || after_s < 1 || stall_ms < 1) {
      std::fprintf(stderr, "usage: %s stall [stalls, 3] [s before, 15] [s after, 20] [stall ms, 3000]\n", argv[0]);
      return 2;
    }
    BenchRoot root;
    AudioPairBench bench(root.path);
    std::string why;
    bool ok = bench.set_up(&why) && bench.warm_up(kProgramme, &why);
    if (!ok) std::printf("audio stall: not measured: %s\n", why.c_str());
    for (int run = 1; ok && run <= stalls; ++run) {
      LipSync before, after;
      bench.lipsync(seconds(before_s), &before);
      print_lipsync("before the stall", before);
      if (before.offset.empty()) {
        ok = false;
        break;
      }
      // The stall begins a second from now; the sounds go on meanwhile (those that begin
      // during it come out when it ends).
      const uint64_t from = monotonic_us() + 1000000;
      if (!bench.stall_rx_output(from, stall_ms)) {
        std::printf("audio stall: the receiver's world could not be written\n");
        ok = false;
        break;
      }
      bench.lipsync(seconds(after_s + stall_ms / 1000 + 1), &after);
      print_stall(run, stall_ms, from + static_cast<uint64_t>(stall_ms) * 1000, before, after);
    }
    std::printf("audio frames dropped: %s\n", bench.drops().c_str());
    bench.stop();
    return ok ? 0 : 1;
  }
  // "codec" measures the codec's delay alone; a number, the sounds per path of the pair;
  // then the seconds of the lip-sync series before and after the starvation (120 and 60 by
  // default; 0 0 leaves them out) and the starvation's seconds (10).
  const std::string arg = argc > 1 ? argv[1] : "15";
  const bool codec_only = arg == "codec";
  const int n = codec_only ? 0 : std::atoi(arg.c_str());
  const int lipsync_s = argc > 2 ? std::atoi(argv[2]) : 120;
  const int after_s = argc > 3 ? std::atoi(argv[3]) : 60;
  const int starve_s = argc > 4 ? std::atoi(argv[4]) : 10;
  if (!codec_only && (n < 1 || lipsync_s < 0 || after_s < 0 || starve_s < 0)) {
    std::fprintf(stderr, "usage: %s [codec | sounds per path (15) [lip-sync s (120) [after s (60) [starved s (10)]]]]\n",
                 argv[0]);
    return 2;
  }
  // The codec's share first: tones that start at the beginning, inside and near the end of
  // a frame.
  const int starts[] = {0, 300, 512, 1000};
  std::vector<double> codec, bare;
  int library_delay = -1;
  for (int start : starts) {
    codec.push_back(adapter_delay_ms(start));
    bare.push_back(bare_delay_ms(start, &library_delay));
  }
  std::printf("audio AAC codec delay, onset found after the tone's start (starts at points 0, 300, 512, 1000 of a "
              "frame): adapter over the emulated kit %.1f, %.1f, %.1f, %.1f ms; bare libfdk-aac %.1f, %.1f, %.1f, "
              "%.1f ms (the library reports a delay of %d points, %.1f ms)\n",
              codec[0], codec[1], codec[2], codec[3], bare[0], bare[1], bare[2], bare[3], library_delay,
              library_delay * 1000.0 / kRate);
  std::fflush(stdout);
  if (codec_only) return codec[1] >= 0 && bare[1] >= 0 ? 0 : 1;

  BenchRoot root;
  AudioPairBench bench(root.path);
  std::string why;
  std::map<const Path*, Series> series;
  bool ok = bench.set_up(&why) && bench.warm_up(kProgramme, &why);
  if (ok) {
    bench.measure(kProgramme, {&kProgramme, &kLoopThrough}, n, &series);
    print_series(kProgramme, series[&kProgramme]);
    print_series(kLoopThrough, series[&kLoopThrough]);
    if (lipsync_s > 0) {
      LipSync before, after;
      bench.lipsync(seconds(lipsync_s), &before);
      print_lipsync("on a running pair", before);
      std::printf("audio frames dropped before the starvation: %s\n", bench.drops().c_str());
      bench.starve(seconds(starve_s));
      std::printf("audio: both units were stopped for %d s and continued\n", starve_s);
      if (after_s > 0) {
        bench.lipsync(seconds(after_s), &after);
        print_lipsync("after the starvation", after);
      }
      std::printf("audio frames dropped after the starvation: %s\n", bench.drops().c_str());
    }
    // The receiver answers whoever spoke to it last: the transmitter speaks first.
    if (bench.warm_up(kIntercomTx, &why)) {
      bench.measure(kIntercomTx, {&kIntercomTx}, n, &series);
      print_series(kIntercomTx, series[&kIntercomTx]);
      if (bench.warm_up(kIntercomRx, &why)) {
        bench.measure(kIntercomRx, {&kIntercomRx}, n, &series);
        print_series(kIntercomRx, series[&kIntercomRx]);
      } else {
        std::printf("audio %s: not measured: %s\n", kIntercomRx.name, why.c_str());
      }
    } else {
      std::printf("audio %s: not measured: %s\n", kIntercomTx.name, why.c_str());
    }
  } else {
    std::printf("audio pair: not measured: %s\n", why.c_str());
  }
  bench.stop();
  const Series& prog = series[&kProgramme];
  const Series& loop = series[&kLoopThrough];
  if (!prog.ms.empty() && !loop.ms.empty() && codec[1] >= 0) {
    // The least of each series is the sound that met the shortest queues: the floor of the
    // path; each period an output had nothing to play puts one more period on what follows.
    const double pm = bench_percentile(prog.ms, 0.5), lm = bench_percentile(loop.ms, 0.5);
    const double pf = bench_percentile(prog.ms, 0.0), lf = bench_percentile(loop.ms, 0.0);
    std::printf("audio programme against the loop-through: median %.1f ms against %.1f ms (ratio %.2f), least %.1f ms "
                "against %.1f ms (ratio %.2f); of the programme's least, the AAC codec's delay is %.1f ms and the "
                "rest (capture frame, the program's queues, the link, the receiver's output queue) %.1f ms\n",
                pm, lm, lm > 0 ? pm / lm : 0.0, pf, lf, lf > 0 ? pf / lf : 0.0, codec[1], pf - codec[1]);
  }
  std::fflush(stdout);
  return ok && !prog.ms.empty() ? 0 : 1;
}
