// A transmitter and its receiver, laid out already paired, with tones on their audio inputs,
// as a listener hears them: the programme sound of the transmitter's HDMI input on the
// receiver's HDMI output (ao1.wav), and the intercom between the two microphones and the
// other unit's speaker (ao0.wav) in both directions. The emulated outputs write what they
// play into WAV files in real time; the test reads their newest second and judges its
// frequency and its level. The same holds after the transmitter's restart, and against a
// stranger who sends the receiver intercom frames of its own. Nothing leaves loopback: the units' 192.168.100.1 and .2
// are 127.K.100.1 and .2 here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/system/pair_fixture.h"
#include "tests/system/pair_test.h"
#include "tests/system/wav_tone.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The tones on the inputs: the transmitter's HDMI input, its microphone, the receiver's
// microphone. Three different frequencies, so that each output tells where its sound came from.
constexpr double kProgrammeHz = 1000;
constexpr double kTxMicHz = 440;
constexpr double kRxMicHz = 660;

// How an output is judged: the newest second of it is a tone within a few hertz of the one
// expected, well above silence, and nearly pure (a second tone mixed in, or codec noise of
// the size of the signal, brings the share of the strongest component down).
constexpr double kWindowSeconds = 1.0;
constexpr double kHzTolerance = 3.0;
constexpr double kMinLevelDbfs = -40.0;
constexpr double kMinToneShare = 0.8;

milliseconds left_until(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

struct OutputReading {
  WavPcm wav;
  ToneReading tone;
  std::string describe() const {
    if (!wav.read) return "(no WAV file with a data chunk)";
    return std::to_string(wav.rate) + " Hz, " + std::to_string(wav.channels) + " channels, newest " + tone.describe();
  }
};

class AudioPair : public PairTest {
 protected:
  // Lays the [audio] sources into a unit's world (the world of the pair's layout, with this
  // section after it) while the unit does not run.
  void lay_sources(const std::string& unit, const std::string& hdmi_in, const std::string& mic_in) {
    std::string& world = layout_world_[unit];
    if (world.empty()) world = read_file(pair_.root(unit) + "/emu/world.ini");
    ASSERT_TRUE(
        pair_.lay(unit, "emu/world.ini", world + "[audio]\nhdmi_in = " + hdmi_in + "\nmic_in = " + mic_in + "\n"));
  }
  // Lays the intercom setting into a unit's configuration file before its first start.
  void lay_intercom(const std::string& unit, int speak_listen) {
    ASSERT_TRUE(pair_.lay(unit, "plor/sys_cfg.ini", "[ephone]\nspeak_listen = " + std::to_string(speak_listen) + "\n"));
  }
  static std::string tone(double hz) { return "tone:" + std::to_string(static_cast<int>(hz)); }

  OutputReading output(const std::string& unit, int ao) const {
    OutputReading r;
    r.wav = wav_read_tail(pair_.root(unit) + "/emu/ao" + std::to_string(ao) + ".wav", kWindowSeconds);
    if (r.wav.seconds() >= kWindowSeconds * 0.99)
      r.tone = tone_reading(r.wav.samples.data(), r.wav.samples.size(), r.wav.rate);
    return r;
  }
  // How many sample frames an output has played (what its file holds), read cheaply.
  size_t played(const std::string& unit, int ao) const {
    return wav_read_tail(pair_.root(unit) + "/emu/ao" + std::to_string(ao) + ".wav", 0).total_frames;
  }
  static bool holds_tone(const OutputReading& r, double hz, double min_share) {
    return r.wav.read && r.tone.samples > 0 && std::fabs(r.tone.hz - hz) <= kHzTolerance &&
           r.tone.rms_dbfs >= kMinLevelDbfs && r.tone.tone_share >= min_share;
  }
  // Waits until an output's newest second holds the tone; the last reading in *last.
  bool wait_tone(const std::string& unit, int ao, double hz, double min_share, Clock::time_point end,
                 OutputReading* last) {
    return wait_until(
        [&] {
          *last = output(unit, ao);
          return holds_tone(*last, hz, min_share);
        },
        left_until(end), milliseconds(250));
  }
  void say(const std::string& what, Clock::time_point since) {
    std::printf("%s %.1f s after the start\n", what.c_str(),
                std::chrono::duration<double>(Clock::now() - since).count());
  }

  std::map<std::string, std::string> layout_world_;
};

// ---- the judge itself, on signals made here ----

// A 16-bit stereo WAV file as the emulated outputs write it: a 44-byte header whose data
// length says `header_frames`, then the frames (both channels alike).
std::string make_wav(const std::vector<int16_t>& mono, size_t header_frames, uint32_t rate = 48000) {
  std::string b;
  auto put16 = [&](uint32_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>((v >> 8) & 0xFF); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  b += "RIFF";
  put32(static_cast<uint32_t>(36 + header_frames * 4));
  b += "WAVEfmt ";
  put32(16), put16(1), put16(2), put32(rate), put32(rate * 4), put16(4), put16(16);
  b += "data";
  put32(static_cast<uint32_t>(header_frames * 4));
  for (int16_t v : mono) put16(static_cast<uint16_t>(v)), put16(static_cast<uint16_t>(v));
  return b;
}

std::vector<int16_t> tones(std::initializer_list<double> hz, double amplitude, size_t n, double noise = 0,
                           uint32_t rate = 48000) {
  std::vector<int16_t> out(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (double f : hz) v += amplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
    if (noise > 0) {
      seed = seed * 1664525u + 1013904223u;
      v += noise * (static_cast<double>(seed >> 8) / (1u << 24) * 2 - 1) * std::sqrt(3.0);  // uniform, rms = noise
    }
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

TEST(ToneJudge, FindsTheStrongestComponentItsLevelAndItsShareOfThePower) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    double hz;    // expected strongest component (0: none)
    double dbfs;  // expected level
    double share_min, share_max;
  };
  const double sine_dbfs = 20 * std::log10(12000 / std::sqrt(2.0) / 32768);
  const Case cases[] = {
      {"440 Hz", tones({440}, 12000, 48000), 440, sine_dbfs, 0.99, 1.0},
      {"660 Hz", tones({660}, 12000, 48000), 660, sine_dbfs, 0.99, 1.0},
      {"1 kHz, a quarter second", tones({1000}, 12000, 12000), 1000, sine_dbfs, 0.99, 1.0},
      {"between grid points", tones({997.3}, 12000, 48000), 997.3, sine_dbfs, 0.99, 1.0},
      {"quiet", tones({440}, 30, 48000), 440, 20 * std::log10(30 / std::sqrt(2.0) / 32768), 0.99, 1.0},
      // Noise of the tone's own power halves the share but leaves the frequency.
      {"in noise", tones({660}, 12000, 48000, 12000 / std::sqrt(2.0)), 660, sine_dbfs + 3.0, 0.4, 0.6},
      // Two tones alike: either is the strongest, with half the power.
      {"two tones", tones({440, 660}, 6000, 48000), -1, 20 * std::log10(6000 / 32768.0), 0.45, 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToneReading r = tone_reading(c.samples.data(), c.samples.size(), 48000);
    if (c.hz > 0) {
      EXPECT_NEAR(r.hz, c.hz, 0.2) << r.describe();
    } else {
      EXPECT_TRUE(std::fabs(r.hz - 440) < 0.2 || std::fabs(r.hz - 660) < 0.2) << r.describe();
    }
    EXPECT_NEAR(r.rms_dbfs, c.dbfs, 0.3) << r.describe();
    EXPECT_GE(r.tone_share, c.share_min) << r.describe();
    EXPECT_LE(r.tone_share, c.share_max) << r.describe();
  }
  // On a window of one frame's length, a tone shows at its own frequency and not at another
  // an octave away.
  const auto frame_440 = tones({440}, 12000, 1024), frame_880 = tones({880}, 12000, 1024);
  EXPECT_GT(tone_share_at(frame_880.data(), 1024, 48000, 880), 0.95);
  EXPECT_LT(tone_share_at(frame_440.data(), 1024, 48000, 880), 0.01);
  const std::vector<int16_t> silence(48000, 0);
  EXPECT_EQ(tone_share_at(silence.data(), 1024, 48000, 880), 0);
  const ToneReading quiet = tone_reading(silence.data(), silence.size(), 48000);
  EXPECT_EQ(quiet.rms_dbfs, -200);
  EXPECT_EQ(quiet.tone_share, 0);
}

TEST(ToneJudge, ReadsAWavFileAsFarAsBothItsHeaderAndItsBytesVouchFor) {
  TempRoot dir;
  const std::string path = dir.path() + "/ao.wav";
  const std::vector<int16_t> ramp = [] {
    std::vector<int16_t> v(96000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i % 30000);
    return v;
  }();
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
    size_t frames;
  };
  std::string half_frame = make_wav(ramp, ramp.size());
  half_frame.resize(half_frame.size() - 6);  // the last frame and a half not yet written
  const Case cases[] = {
      {"whole", make_wav(ramp, ramp.size()), true, ramp.size()},
      {"header behind its samples", make_wav(ramp, 48000), true, 48000},
      {"header ahead of its samples", half_frame, true, ramp.size() - 2},
      {"header not yet updated", make_wav(ramp, 0), true, 0},
      {"header only", make_wav({}, 0), true, 0},
      {"cut inside the header", make_wav(ramp, ramp.size()).substr(0, 30), false, 0},
      {"no RIFF file", std::string(200, 'x'), false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.bytes);
    const WavPcm whole = wav_parse(c.bytes);
    EXPECT_EQ(whole.read, c.read);
    EXPECT_EQ(whole.samples.size(), c.frames);
    EXPECT_EQ(whole.total_frames, c.frames);
    // The tail reader sees the same file and hands out its newest second.
    const WavPcm tail = wav_read_tail(path, 1.0);
    EXPECT_EQ(tail.read, c.read);
    EXPECT_EQ(tail.total_frames, c.frames);
    const size_t want = std::min<size_t>(c.frames, 48000);
    ASSERT_EQ(tail.samples.size(), want);
    for (size_t i = 0; i < want; ++i) {
      if (tail.samples[i] != ramp[c.frames - want + i]) {
        ADD_FAILURE() << "tail sample " << i << " is " << tail.samples[i] << ", the file's is "
                      << ramp[c.frames - want + i];
        break;
      }
    }
    if (c.read) {
      EXPECT_EQ(tail.rate, 48000u);
      EXPECT_EQ(tail.channels, 2u);
    }
  }
  EXPECT_FALSE(wav_read_tail(dir.path() + "/missing.wav", 1.0).read);
}

// One intercom setting of each unit, and what its speakers then play.
struct IntercomCase {
  const char* name;
  int tx_speak_listen;  // "ephone:speak_listen": 0 off, 1 listen only, 2 listen and speak
  int rx_speak_listen;
  bool rx_hears_tx;  // the transmitter's microphone on the receiver's speaker (ao0)
  bool tx_hears_rx;  // the receiver's microphone on the transmitter's speaker (ao0)
  // The microphones hear their tones in noise of a quarter of the tone's power (WAV files
  // played in a loop), so that the intercom encoder meets its largest frames; the
  // speakers then hold the tone with at least kMinNoisyToneShare of the power.
  bool noisy_microphones = false;
};
constexpr double kMinNoisyToneShare = 0.5;

void PrintTo(const IntercomCase& c, std::ostream* os) { *os << c.name; }

class AudioPairIntercom : public AudioPair, public ::testing::WithParamInterface<IntercomCase> {};

// Whatever the intercom setting, the programme sound of the transmitter's HDMI input plays
// on both units' HDMI outputs (looped out on the transmitter's own). A unit's microphone
// reaches the other unit's speaker only while it speaks and the other listens; and a
// receiver answers only once its transmitter's voice has come in, since it speaks to
// whoever last spoke to it. An output that must stay quiet is judged once the outputs that
// play have played a further few seconds.
TEST_P(AudioPairIntercom, EachOutputPlaysTheToneOfItsSourceOrStaysQuiet) {
  const IntercomCase& c = GetParam();
  auto microphone = [&](const std::string& unit, double hz) {
    if (!c.noisy_microphones) return tone(hz);
    // Two seconds hold whole periods of either tone, so the loop plays on without a seam.
    const std::string path = base_.path() + "/" + unit + "-mic.wav";
    write_file(path, make_wav(tones({hz}, 12000, 96000, 12000 / std::sqrt(2.0) / 2), 96000));
    return "wav:" + path;
  };
  lay_sources("tx", tone(kProgrammeHz), microphone("tx", kTxMicHz));
  lay_sources("rx", "silence", microphone("rx", kRxMicHz));
  lay_intercom("tx", c.tx_speak_listen);
  lay_intercom("rx", c.rx_speak_listen);
  pair_.start("rx");
  pair_.start("tx");
  const auto started = Clock::now();
  // Generous: two units start, join and set up their stream on a loaded two-core machine.
  const auto end = started + seconds(240);

  const double mic_share = c.noisy_microphones ? kMinNoisyToneShare : kMinToneShare;
  struct Output {
    const char* what;
    const char* unit;
    int ao;
    double hz;
    bool plays;
    double min_share = kMinToneShare;
  };
  const Output outputs[] = {
      {"the programme sound looped out on the transmitter's own HDMI output", "tx", 1, kProgrammeHz, true},
      {"the programme sound on the receiver's HDMI output", "rx", 1, kProgrammeHz, true},
      {"the transmitter's microphone on the receiver's speaker", "rx", 0, kTxMicHz, c.rx_hears_tx, mic_share},
      {"the receiver's microphone on the transmitter's speaker", "tx", 0, kRxMicHz, c.tx_hears_rx, mic_share},
  };
  for (const auto& o : outputs) {
    if (!o.plays) continue;
    SCOPED_TRACE(o.what);
    OutputReading last;
    ASSERT_TRUE(wait_tone(o.unit, o.ao, o.hz, o.min_share, end, &last))
        << o.unit << " ao" << o.ao << ".wav: " << last.describe() << "\n"
        << pair_.tails();
    say(std::string(o.what) + " (" + last.describe() + ")", started);
    EXPECT_EQ(last.wav.rate, 48000u);
    EXPECT_EQ(last.wav.channels, 2u);
  }

  // The receiver's HDMI output plays on for a further 3 s: time enough for any intercom
  // frame to have come through, since both directions start with the stream.
  const size_t so_far = played("rx", 1);
  ASSERT_TRUE(wait_until([&] { return played("rx", 1) >= so_far + 3 * 48000; }, left_until(end), milliseconds(250)))
      << pair_.tails();
  for (const auto& o : outputs) {
    if (o.plays) continue;
    SCOPED_TRACE(o.what);
    const WavPcm all = wav_read(pair_.root(o.unit) + "/emu/ao" + std::to_string(o.ao) + ".wav");
    const ToneReading whole = tone_reading(all.samples.data(), all.samples.size(), all.rate);
    EXPECT_TRUE(all.samples.empty() || whole.rms_dbfs < -60)
        << o.unit << " ao" << o.ao << ".wav holds " << all.seconds() << " s: " << whole.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AudioPairIntercom,
                         ::testing::Values(IntercomCase{"BothListenAndSpeak", 2, 2, true, true},
                                           IntercomCase{"ReceiverOnlyListens", 2, 1, true, false},
                                           IntercomCase{"IntercomOff", 0, 0, false, false},
                                           IntercomCase{"NoisyMicrophones", 2, 2, true, true, true}),
                         [](const ::testing::TestParamInfo<IntercomCase>& info) {
                           return std::string(info.param.name);
                         });

// The receiver follows its transmitter through a restart: once the transmitter is back
// (now with other tones on its inputs) the programme sound plays on the receiver again and
// the intercom carries both microphones again, the receiver answering the new transmitter.
TEST_F(AudioPair, SoundAndIntercomComeBackWhenTheTransmitterRestarts) {
  lay_sources("tx", tone(kProgrammeHz), tone(kTxMicHz));
  lay_sources("rx", "silence", tone(kRxMicHz));
  lay_intercom("tx", 2);
  lay_intercom("rx", 2);
  pair_.start("rx");
  pair_.start("tx");
  auto started = Clock::now();
  OutputReading last;
  struct Output {
    const char* what;
    const char* unit;
    int ao;
    double hz;
  };
  auto all_play = [&](std::initializer_list<Output> outputs, Clock::time_point since) {
    for (const auto& o : outputs) {
      SCOPED_TRACE(o.what);
      ASSERT_TRUE(wait_tone(o.unit, o.ao, o.hz, kMinToneShare, since + seconds(240), &last))
          << o.unit << " ao" << o.ao << ".wav: " << last.describe() << "\n"
          << pair_.tails();
      say(std::string(o.what) + " (" + last.describe() + ")", since);
    }
  };
  all_play({{"the programme sound on the receiver", "rx", 1, kProgrammeHz},
            {"the transmitter's microphone on the receiver", "rx", 0, kTxMicHz},
            {"the receiver's microphone on the transmitter", "tx", 0, kRxMicHz}},
           started);
  if (HasFatalFailure()) return;

  int status = -1;
  ASSERT_TRUE(pair_.stop("tx", &status));
  EXPECT_EQ(status, 0) << "the transmitter ends cleanly on SIGTERM\n" << pair_.tail("tx");
  // Other tones from now on, so that what the receiver plays next can only have come from
  // the restarted transmitter.
  constexpr double kProgrammeHzAfter = 1500;
  constexpr double kTxMicHzAfter = 550;
  lay_sources("tx", tone(kProgrammeHzAfter), tone(kTxMicHzAfter));
  pair_.start("tx");
  started = Clock::now();
  all_play({{"the new programme sound on the receiver", "rx", 1, kProgrammeHzAfter},
            {"the restarted transmitter's microphone on the receiver", "rx", 0, kTxMicHzAfter},
            {"the receiver's microphone on the restarted transmitter", "tx", 0, kRxMicHz}},
           started);
}

// The transmitter's own HDMI output (the loop-through) stops taking sound for 3 s, as a
// device whose clock stalled: its queue fills and sends to it time out. That costs the
// loop-through its frames and nothing else: the capture goes on, the receiver's programme
// sound never stops for good, and within 5 s of the stall's end the receiver's HDMI output
// carries the tone again (and so does the loop-through).
TEST_F(AudioPair, AStallOfTheLoopThroughOutputLeavesTheStreamRunning) {
  lay_sources("tx", tone(kProgrammeHz), "silence");
  lay_sources("rx", "silence", "silence");
  lay_intercom("tx", 0);
  lay_intercom("rx", 0);
  pair_.start("rx");
  pair_.start("tx");
  const auto started = Clock::now();
  OutputReading last;
  ASSERT_TRUE(wait_tone("rx", 1, kProgrammeHz, kMinToneShare, started + seconds(240), &last))
      << last.describe() << "\n"
      << pair_.tails();
  ASSERT_TRUE(wait_tone("tx", 1, kProgrammeHz, kMinToneShare, started + seconds(240), &last)) << last.describe();

  // The stall, from half a second ahead (on the units' clock, CLOCK_MONOTONIC), for 3 s.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now_us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  const uint64_t from_us = now_us + 500000, until_us = from_us + 3000000;
  ASSERT_TRUE(pair_.rewrite_world("tx", layout_world_["tx"] + "[audio]\nhdmi_in = " + tone(kProgrammeHz) +
                                            "\nmic_in = silence\nao1_stall = " + std::to_string(from_us) +
                                            ":3000\n"));
  // Waits until the units' clock reaches a moment (microseconds of CLOCK_MONOTONIC).
  auto reach = [&](uint64_t at_us) {
    return wait_until(
        [&] {
          clock_gettime(CLOCK_MONOTONIC, &ts);
          return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u >= at_us;
        },
        seconds(60), milliseconds(20));
  };
  // The stall holds: the loop-through's file hardly grows in its middle second and a half
  // (the file's header is brought up to date four times a second).
  ASSERT_TRUE(reach(from_us + 1000000));
  const size_t tx_in_stall = played("tx", 1);
  ASSERT_TRUE(reach(until_us - 500000));
  EXPECT_LT(played("tx", 1), tx_in_stall + 24000) << "the transmitter's output played on through its stall";
  // From the stall's end, 5 s for the receiver's newest second of sound, made after the
  // stall, to be the tone again.
  ASSERT_TRUE(reach(until_us));
  const auto stall_end = Clock::now();
  const size_t rx_at_end = played("rx", 1);
  const bool back = wait_until(
      [&] {
        last = output("rx", 1);
        return played("rx", 1) >= rx_at_end + 48000 && holds_tone(last, kProgrammeHz, kMinToneShare);
      },
      seconds(5), milliseconds(100));
  say("the receiver's programme sound after the stall (" + last.describe() + ")", stall_end);
  EXPECT_TRUE(back) << "rx ao1.wav: " << last.describe() << "\n" << pair_.tails();
  EXPECT_EQ(pair_.log("tx").find("[info] close fd pafd ..."), std::string::npos)
      << "the capture thread ended\n"
      << pair_.tail("tx");
  const size_t tx_at = played("tx", 1);
  EXPECT_TRUE(wait_until(
      [&] {
        last = output("tx", 1);
        return played("tx", 1) >= tx_at + 48000 && holds_tone(last, kProgrammeHz, kMinToneShare);
      },
      seconds(10), milliseconds(100)))
      << "tx ao1.wav: " << last.describe();
}

// Intercom datagrams are taken only from the transmitter the receiver plays. A stranger on
// another address of the link sends the receiver's intercom port AAC frames of a tone of its
// own, at the pace of a real intercom: the receiver's speaker never plays that tone and
// goes on with its transmitter's, the receiver logs the foreign datagrams, and it never
// answers the stranger with its own microphone.
TEST_F(AudioPair, IntercomDatagramsFromAStrangerAreNeitherPlayedNorAnswered) {
  constexpr double kStrangerHz = 880;
  // The stranger's frames, as an intercom encoder makes them: AAC-LC in ADTS, 48 kHz stereo.
  const std::string aac = base_.path() + "/stranger.aac";
  {
    Child enc({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
               "sine=frequency=" + std::to_string(static_cast<int>(kStrangerHz)) + ":duration=4:sample_rate=48000",
               "-ac", "2", "-c:a", "aac", "-b:a", "48k", "-f", "adts", "-y", aac},
              {}, base_.path() + "/ffmpeg.out");
    int status = -1;
    ASSERT_TRUE(enc.wait_exit(seconds(120), &status)) << read_file(base_.path() + "/ffmpeg.out");
    ASSERT_EQ(status, 0) << read_file(base_.path() + "/ffmpeg.out");
  }
  std::vector<std::string> frames;
  {
    const std::string bytes = read_file(aac);
    for (size_t o = 0; o + 7 <= bytes.size();) {
      const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[o + i]); };
      ASSERT_TRUE(b(0) == 0xFF && (b(1) & 0xF0) == 0xF0) << "ADTS sync at " << o;
      const size_t len = static_cast<size_t>((b(3) & 3) << 11 | b(4) << 3 | b(5) >> 5);
      ASSERT_TRUE(len >= 7 && o + len <= bytes.size()) << "ADTS frame length " << len << " at " << o;
      frames.push_back(bytes.substr(o, len));
      o += len;
    }
  }
  ASSERT_GT(frames.size(), 100u);

  lay_sources("tx", tone(kProgrammeHz), tone(kTxMicHz));
  lay_sources("rx", "silence", tone(kRxMicHz));
  lay_intercom("tx", 2);
  lay_intercom("rx", 2);
  pair_.start("rx");
  pair_.start("tx");
  const auto started = Clock::now();
  const auto end = started + seconds(240);
  OutputReading last;
  ASSERT_TRUE(wait_tone("rx", 0, kTxMicHz, kMinToneShare, end, &last)) << last.describe() << "\n" << pair_.tails();
  ASSERT_TRUE(wait_tone("tx", 0, kRxMicHz, kMinToneShare, end, &last)) << last.describe() << "\n" << pair_.tails();

  // The stranger: an address of the pair's block that is neither unit's.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(pair_.block()) << 16 | 100u << 8 | 9u);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << std::strerror(errno);
  sockaddr_in rx{};
  rx.sin_family = AF_INET;
  rx.sin_port = htons(62742);  // the receiver's audio RTCP port, its intercom socket
  rx.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(pair_.block()) << 16 | 100u << 8 | 2u);

  // One frame at every look (at most about 50 a second) until the stranger has sent 150 and
  // the receiver's speaker has played 3 s more; whatever comes back to the stranger is
  // counted.
  const size_t from_frame = played("rx", 0);
  size_t sent = 0, answered = 0;
  const bool played_on = wait_until(
      [&] {
        const std::string& f = frames[sent % frames.size()];
        if (::sendto(sock, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&rx), sizeof rx) ==
            static_cast<ssize_t>(f.size()))
          ++sent;
        char buf[2048];
        while (::recv(sock, buf, sizeof buf, 0) > 0) ++answered;
        return sent >= 150 && played("rx", 0) >= from_frame + 3 * 48000;
      },
      left_until(end), milliseconds(20));
  char buf[2048];
  while (::recv(sock, buf, sizeof buf, 0) > 0) ++answered;
  ::close(sock);
  ASSERT_TRUE(played_on) << sent << " frames sent; the receiver's speaker stopped: " << output("rx", 0).describe()
                         << "\n"
                         << pair_.tails();
  EXPECT_EQ(answered, 0u) << "the receiver sent its microphone to the stranger";
  EXPECT_NE(pair_.log("rx").find("dropped: not the RTSP peer"), std::string::npos) << pair_.tail("rx");

  // What the speaker played while the stranger sent: no stretch of a frame's length holds
  // the stranger's tone, and its newest second is still the transmitter's microphone.
  const WavPcm all = wav_read(pair_.root("rx") + "/emu/ao0.wav");
  ASSERT_GE(all.samples.size(), from_frame + 3 * 48000);
  double worst = 0;
  size_t worst_at = 0;
  for (size_t at = from_frame; at + 1024 <= all.samples.size(); at += 512) {
    const double share = tone_share_at(all.samples.data() + at, 1024, all.rate, kStrangerHz);
    if (share > worst) worst = share, worst_at = at;
  }
  // (A frame of the stranger's holds nearly all of its power there; a seam in the
  // transmitter's tone, as a late frame on a loaded machine makes, a few per cent.)
  std::printf("the stranger's tone holds at most %.1f%% of a frame's power\n", worst * 100);
  EXPECT_LT(worst, 0.3) << "the stranger's tone holds " << worst * 100 << "% of the power at sample " << worst_at;
  // A seam may spoil one newest second: the tone is looked for until the deadline.
  EXPECT_TRUE(wait_tone("rx", 0, kTxMicHz, kMinToneShare, end, &last)) << last.describe();
  // The receiver still speaks to its transmitter.
  EXPECT_TRUE(wait_tone("tx", 0, kRxMicHz, kMinToneShare, end, &last)) << last.describe();
}

}  // namespace
