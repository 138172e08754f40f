// A transmitter and its receiver, laid out already paired, with tones on their audio inputs,
// as a listener hears them: the programme sound of the transmitter's HDMI input on the
// receiver's HDMI output (ao1.wav), and the intercom between the two microphones and the
// other unit's speaker (ao0.wav) in both directions. The emulated outputs write what they
// play into WAV files in real time; the test reads their newest second and judges its
// frequency and its level. Nothing leaves loopback: the units' 192.168.100.1 and .2 are
// 127.K.100.1 and .2 here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "tests/system/pair_fixture.h"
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
    return std::to_string(wav.rate) + " Hz, " + std::to_string(wav.channels) + " channels, newest " +
           tone.describe();
  }
};

class AudioPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.has_block()) << "no free loopback block";
    ASSERT_TRUE(pair_.lay_paired());
  }
  void TearDown() override {
    for (const char* unit : {"rx", "tx"}) {
      if (!pair_.child(unit)) continue;
      int status = -1;
      EXPECT_TRUE(pair_.stop(unit, &status)) << unit << " ends on SIGTERM";
      EXPECT_EQ(status, 0) << unit << " ends cleanly on SIGTERM\n" << pair_.tail(unit);
    }
  }

  // Adds the [audio] sources to a unit's world and its intercom setting to its
  // configuration file, before the unit's first start.
  void lay_audio(const std::string& unit, const std::string& hdmi_in, const std::string& mic_in,
                 int speak_listen) {
    const std::string world = read_file(pair_.root(unit) + "/emu/world.ini");
    ASSERT_TRUE(pair_.lay(unit, "emu/world.ini",
                          world + "[audio]\nhdmi_in = " + hdmi_in + "\nmic_in = " + mic_in + "\n"));
    ASSERT_TRUE(pair_.lay(unit, "plor/sys_cfg.ini", "[ephone]\nspeak_listen = " + std::to_string(speak_listen) + "\n"));
  }

  OutputReading output(const std::string& unit, int ao) const {
    OutputReading r;
    r.wav = wav_read_tail(pair_.root(unit) + "/emu/ao" + std::to_string(ao) + ".wav", kWindowSeconds);
    if (r.wav.seconds() >= kWindowSeconds * 0.99) r.tone = tone_reading(r.wav.samples.data(), r.wav.samples.size(), r.wav.rate);
    return r;
  }
  static bool holds_tone(const OutputReading& r, double hz) {
    return r.wav.read && r.tone.samples > 0 && std::fabs(r.tone.hz - hz) <= kHzTolerance &&
           r.tone.rms_dbfs >= kMinLevelDbfs && r.tone.tone_share >= kMinToneShare;
  }
  // Waits until an output's newest second holds the tone; the last reading in *last.
  bool wait_tone(const std::string& unit, int ao, double hz, Clock::time_point end, OutputReading* last) {
    return wait_until(
        [&] {
          *last = output(unit, ao);
          return holds_tone(*last, hz);
        },
        left_until(end), milliseconds(250));
  }
  void say(const std::string& what, Clock::time_point since) {
    std::printf("%s %.1f s after the start\n", what.c_str(), std::chrono::duration<double>(Clock::now() - since).count());
  }

  TempRoot base_;
  UnitPair pair_{base_.path()};
};

// One intercom setting of each unit, and what its speakers then play.
struct IntercomCase {
  const char* name;
  int tx_speak_listen;  // "ephone:speak_listen": 0 off, 1 listen only, 2 listen and speak
  int rx_speak_listen;
  bool rx_hears_tx;  // the transmitter's microphone on the receiver's speaker (ao0)
  bool tx_hears_rx;  // the receiver's microphone on the transmitter's speaker (ao0)
};

void PrintTo(const IntercomCase& c, std::ostream* os) {
  *os << c.name;
}

class AudioPairIntercom : public AudioPair, public ::testing::WithParamInterface<IntercomCase> {};

// Whatever the intercom setting, the programme sound of the transmitter's HDMI input plays
// on both units' HDMI outputs (looped out on the transmitter's own). A unit's microphone
// reaches the other unit's speaker only while it speaks and the other listens; and a
// receiver answers only once its transmitter's voice has come in, since it speaks to
// whoever last spoke to it. An output that must stay quiet is judged once the outputs that
// play have played a further few seconds.
TEST_P(AudioPairIntercom, EachOutputPlaysTheToneOfItsSourceOrStaysQuiet) {
  const IntercomCase& c = GetParam();
  lay_audio("tx", "tone:" + std::to_string(static_cast<int>(kProgrammeHz)),
            "tone:" + std::to_string(static_cast<int>(kTxMicHz)), c.tx_speak_listen);
  lay_audio("rx", "silence", "tone:" + std::to_string(static_cast<int>(kRxMicHz)), c.rx_speak_listen);
  pair_.start("rx");
  pair_.start("tx");
  const auto started = Clock::now();
  // Generous: two units start, join and set up their stream on a loaded two-core machine.
  const auto end = started + seconds(240);

  struct Output {
    const char* what;
    const char* unit;
    int ao;
    double hz;
    bool plays;
  };
  const Output outputs[] = {
      {"the programme sound looped out on the transmitter's own HDMI output", "tx", 1, kProgrammeHz, true},
      {"the programme sound on the receiver's HDMI output", "rx", 1, kProgrammeHz, true},
      {"the transmitter's microphone on the receiver's speaker", "rx", 0, kTxMicHz, c.rx_hears_tx},
      {"the receiver's microphone on the transmitter's speaker", "tx", 0, kRxMicHz, c.tx_hears_rx},
  };
  for (const auto& o : outputs) {
    if (!o.plays) continue;
    SCOPED_TRACE(o.what);
    OutputReading last;
    ASSERT_TRUE(wait_tone(o.unit, o.ao, o.hz, end, &last))
        << o.unit << " ao" << o.ao << ".wav: " << last.describe() << "\n"
        << pair_.tails();
    say(std::string(o.what) + " (" + last.describe() + ")", started);
    EXPECT_EQ(last.wav.rate, 48000u);
    EXPECT_EQ(last.wav.channels, 2u);
  }

  // The receiver's HDMI output plays on for a further 3 s: time enough for any intercom
  // frame to have come through, since both directions start with the stream.
  const size_t played = output("rx", 1).wav.total_frames;
  ASSERT_TRUE(wait_until([&] { return output("rx", 1).wav.total_frames >= played + 3 * 48000; }, left_until(end),
                         milliseconds(250)))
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

INSTANTIATE_TEST_SUITE_P(
    Settings, AudioPairIntercom,
    ::testing::Values(IntercomCase{"BothListenAndSpeak", 2, 2, true, true},
                      IntercomCase{"ReceiverOnlyListens", 2, 1, true, false},
                      IntercomCase{"IntercomOff", 0, 0, false, false}),
    [](const ::testing::TestParamInfo<IntercomCase>& info) { return std::string(info.param.name); });

}  // namespace
