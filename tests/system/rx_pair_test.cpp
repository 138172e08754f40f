// A receiver and its transmitter, laid out already paired, as a person sees them: what the
// receiver's HDMI output shows (vo0.png and the stats of the emulated output) while no
// transmitter runs, once one serves its stream, when it ends and when it comes back; and the
// receiver's own RTSP server, which passes the transmitter's stream on to real players.
// Nothing leaves loopback: the units' 192.168.100.1 and .2 are 127.K.100.1 and .2 here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/lip_sync.h"
#include "tests/system/pair_fixture.h"
#include "tests/system/pair_test.h"
#include "tests/system/player_output.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a step took, for a reader of the log judging the margins.
void say(const char* what, Clock::time_point since) {
  std::printf("%s %.1f s later\n", what, std::chrono::duration<double>(Clock::now() - since).count());
}

milliseconds left_until(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

class RxPair : public PairTest {
 protected:
  // The transmitter serves pictures: its encoder has handed its first access unit on.
  bool wait_tx_serving(seconds timeout) {
    return wait_until([&] { return pair_.run_log("tx").find("TX: have video data") != std::string::npos; },
                      timeout, milliseconds(100));
  }

  // The receiver shows a live stream: two readings of its stats at least 1 s apart carry a
  // rising frame number, and the later one a capture-to-display latency.
  bool wait_stream_shown(Clock::time_point end, long long* latency_us = nullptr) {
    bool have_first = false;
    Clock::time_point first_at;
    long long first_frame = -1;
    return wait_until(
        [&] {
          auto s = pair_.stats("rx");
          if (!s.count("last_frame") || s["last_frame"] < 0) {
            have_first = false;
            return false;
          }
          if (!have_first) {
            have_first = true;
            first_at = Clock::now();
            first_frame = s["last_frame"];
            return false;
          }
          if (Clock::now() - first_at < seconds(1)) return false;
          if (s["last_frame"] <= first_frame) {  // the same picture held: start over from here
            first_at = Clock::now();
            first_frame = s["last_frame"];
            return false;
          }
          if (!s.count("latency_us") || s["latency_us"] < 0) return false;
          if (latency_us) *latency_us = s["latency_us"];
          return true;
        },
        left_until(end), milliseconds(100));
  }

  bool standby_shown() const { return pair_.rx_standby_shown(); }

  static std::vector<std::string> decode_errors(const std::string& output) {
    std::vector<std::string> errors;
    for (auto& l : lines_of(output)) {
      if (l.find("[h264") != std::string::npos || l.find("rror while decoding") != std::string::npos) {
        errors.push_back(l);
      }
    }
    return errors;
  }
  // The receiver first, then the transmitter: the stream shown and the receiver's own server
  // open for players.
  void start_relaying() {
  pair_.start("rx");
  ASSERT_TRUE(wait_until([&] { return standby_shown(); }, seconds(90), milliseconds(200)))
      << rx_output_state() << pair_.tail("rx");
  pair_.start("tx");
  ASSERT_TRUE(wait_tx_serving(seconds(120))) << pair_.tails();
  ASSERT_TRUE(wait_stream_shown(Clock::now() + seconds(60))) << rx_output_state() << pair_.tails();
  ASSERT_TRUE(wait_until([&] { return can_connect(pair_.ip("rx"), 554); }, seconds(30), milliseconds(100)))
      << pair_.tail("rx");
  }

  std::string scratch(const std::string& name) const { return base_.path() + "/" + name; }

};

TEST_F(RxPair, StandbyWithoutATransmitterItsPictureOnceItServesAndStandbyWhileItIsAway) {
  // Alone, the receiver shows the black standby picture with its text near (1000, 900).
  pair_.start("rx");
  ASSERT_TRUE(wait_until([&] { return standby_shown(); }, seconds(90), milliseconds(200)))
      << rx_output_state() << pair_.tail("rx");
  EXPECT_EQ(pair_.stats("rx")["shown_stream"], 0) << "no stream picture was ever shown";

  // Once the transmitter serves its stream, the receiver shows its picture within 20 s.
  pair_.start("tx");
  ASSERT_TRUE(wait_tx_serving(seconds(120))) << pair_.tails();
  auto served = Clock::now();
  long long latency_us = -1;
  ASSERT_TRUE(wait_stream_shown(served + seconds(20), &latency_us)) << rx_output_state() << pair_.tails();
  EXPECT_GT(latency_us, 0);
  say("the stream shown", served);
  // The picture itself is the transmitter's: its time code reads from the output's file.
  PairPicture shown;
  EXPECT_TRUE(wait_until(
      [&] {
        shown = pair_.picture("rx");
        return shown.has_time_code;
      },
      seconds(30), milliseconds(100)))
      << shown.describe();
  EXPECT_GT(pair_.stats("rx")["shown_stream"], 0);

  // After the transmitter's SIGTERM the standby picture is back (a second or two on an idle
  // machine; the deadline is one a loaded machine meets, and the time taken is printed).
  pair_.child("tx")->signal(SIGTERM);
  auto termed = Clock::now();
  EXPECT_TRUE(wait_until([&] { return standby_shown(); }, seconds(60), milliseconds(100)))
      << rx_output_state() << pair_.tail("rx");
  say("standby shown after the SIGTERM", termed);
  int status = -1;
  ASSERT_TRUE(pair_.stop("tx", &status));
  EXPECT_EQ(status, 0) << "the transmitter ends cleanly on SIGTERM\n" << pair_.tail("tx");

  // Within 60 s of the transmitter's restart its picture is back.
  pair_.start("tx");
  auto restarted = Clock::now();
  ASSERT_TRUE(wait_stream_shown(restarted + seconds(60))) << rx_output_state() << pair_.tails();
  say("the stream shown after the restart", restarted);
  EXPECT_TRUE(wait_until([&] { return pair_.picture("rx").has_time_code; }, seconds(30), milliseconds(100)))
      << pair_.picture("rx").describe();
}

TEST_F(RxPair, TheReceiversOwnServerPassesTheStreamOnToRealPlayers) {
  ASSERT_NO_FATAL_FAILURE(start_relaying());

  // ffprobe lists the video stream and the relayed AAC as the ADTS headers of the frames
  // the relay passes on describe it: AAC LC, 48 kHz, stereo, without a decode_pce complaint.
  {
    std::string out = scratch("ffprobe.out");
    std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner"};
    for (auto& a : TxUnitFixture::player_input(pair_.url("rx"))) argv.push_back(a);
    Child probe(argv, {}, out);
    int status = -1;
    ASSERT_TRUE(probe.wait_exit(seconds(150), &status)) << read_file(out);
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << text << pair_.tail("rx");
    EXPECT_NE(text.find("Video: h264"), std::string::npos) << text << pair_.tail("rx");
    EXPECT_NE(text.find("1920x1080"), std::string::npos) << text;
    EXPECT_NE(text.find("Audio: aac (LC), 48000 Hz, stereo"), std::string::npos) << text << pair_.tail("rx");
    EXPECT_EQ(text.find("decode_pce"), std::string::npos) << text;
    EXPECT_EQ(text.find("[aac"), std::string::npos) << text;
  }

  // ffmpeg with both tracks (no -an) decodes 60 pictures and the AAC frames that came with
  // them, in rising time order, without one error line.
  {
    std::string out = scratch("ffmpeg.out");
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
    for (auto& a : TxUnitFixture::player_input(pair_.url("rx"))) argv.push_back(a);
    for (auto a : {"-frames:v", "60", "-f", "framecrc", "-"}) argv.push_back(a);
    Child ff(argv, {}, out);
    int status = -1;
    ASSERT_TRUE(ff.wait_exit(seconds(150), &status)) << read_file(out);
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << text << pair_.tail("rx");
    EXPECT_EQ(TxUnitFixture::decoded_frames(text), 60) << text;
    EXPECT_EQ(decode_errors(text), std::vector<std::string>{});
    EXPECT_EQ(player_error_lines(text), std::vector<std::string>{});
    EXPECT_NE(text.find("#sample_rate 1: 48000"), std::string::npos) << text;
    EXPECT_NE(text.find("#channel_layout_name 1: stereo"), std::string::npos) << text;
    auto audio = framecrc_pts(text, 1);
    // 60 pictures are 1 s of the stream: 47 AAC frames, of which a player that opened the
    // audio late still has a good part.
    EXPECT_GE(audio.size(), 10u) << text;
    EXPECT_TRUE(strictly_rising(audio)) << text;
  }

  // GStreamer's standard chain decodes the relayed video without a warning: the relay sends
  // RFC 6184 packets and its session description carries the parameter sets of the key
  // frames it relays.
  {
    std::string out = scratch("gst-h264.out");
    Child gst(gst_h264_decode_argv(pair_.url("rx"), 90), gst_h264_decode_env(), out);
    int status = -1;
    ASSERT_TRUE(gst.wait_exit(seconds(150), &status)) << read_file(out);
    std::string text = read_file(out);
    size_t eos = text.find("Got EOS from element");
    ASSERT_NE(eos, std::string::npos) << text << pair_.tail("rx");
    std::string played = text.substr(0, eos);
    EXPECT_GE(gst_pictures(played), 90) << text;
    EXPECT_EQ(gst_h264_warnings(played), std::vector<std::string>{});
  }

  // ffmpeg has nothing to say about the relayed stream's timestamps or parameter sets, also
  // into its null output, which takes the frames' times in periods of the stated rate.
  {
    std::string out = scratch("ffmpeg-ts.out");
    Child ff(ffmpeg_null_argv(TxUnitFixture::player_input(pair_.url("rx")), 150), {}, out);
    int status = -1;
    ASSERT_TRUE(ff.wait_exit(seconds(150), &status)) << read_file(out);
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << text << pair_.tail("rx");
    EXPECT_EQ(ffmpeg_progress_frames(text), 150) << text;
    EXPECT_EQ(ffmpeg_stream_complaints(text), std::vector<std::string>{}) << text;
  }

  // ffprobe reports the relayed stream's real rate: the transmitter's 45 frames a second.
  {
    std::string out = scratch("ffprobe-rate.out");
    std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-select_streams", "v:0",
                                  "-show_entries", "stream=avg_frame_rate,r_frame_rate", "-of", "default=nw=1"};
    for (auto& a : TxUnitFixture::player_input(pair_.url("rx"))) argv.push_back(a);
    Child probe(argv, {}, out);
    int status = -1;
    ASSERT_TRUE(probe.wait_exit(seconds(150), &status)) << read_file(out);
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("avg_frame_rate=45/1"), std::string::npos) << text;
    EXPECT_NE(text.find("r_frame_rate=45/1"), std::string::npos) << text;
  }
}


// Through the receiver's relay, too, ffmpeg plays audio and video captured at the same
// moment at the same time, within 40 ms: the relay's sender reports map both relayed tracks
// onto its own clock. The transmitter's HDMI audio is the pulse source.
TEST_F(RxPair, ThroughTheRelayFfmpegPlaysTheAudioWithItsPicture) {
  ASSERT_TRUE(pair_.lay("tx", "emu/world.ini", UnitPair::tx_world(lip_sync_world_audio())));
  ASSERT_NO_FATAL_FAILURE(start_relaying());
  const LipSyncRun r = lip_sync_measure(TxUnitFixture::player_input(pair_.url("rx")), scratch("sync"));
  ASSERT_EQ(r.failure, "") << r.output << pair_.tail("rx");
  EXPECT_GE(r.on_time * 10, r.time_codes * 9) << "pictures whose pts is their capture time; the others:" << r.off_time;
  std::printf("audio after its picture through the relay, ms:%s; pictures off their capture time (picture:ms):%s\n", r.figures().c_str(), r.off_time.c_str());
  for (double e : r.errors_ms) EXPECT_LE(std::fabs(e), 40.0) << r.figures();
}

// Through the relay, the sound stays with its picture when the receiver's video feeder is
// held back and when the transmitter's sound has a gap. The receiver's decoder takes 120 ms
// for each picture, holding its video feeder back by as much for each frame, so the frames
// reach the relay late and fewer while the sound reaches it on arrival. And the transmitter
// is stopped for 600 ms, longer than its sound input waits, so the sound it captures has a
// gap that the relay has no sender reports to learn of: the timestamps must carry it. The
// relay's players get each sound with the pictures captured with it, within 30 ms in ffmpeg.
TEST_F(RxPair, ThroughTheRelayTheSoundKeepsToItsPictureWithTheFeederHeldBackAndAGap) {
  ASSERT_TRUE(pair_.lay("tx", "emu/world.ini", UnitPair::tx_world(lip_sync_world_audio())));
  ASSERT_TRUE(pair_.lay("rx", "emu/world.ini", "[input]\npresent = 0\n[board]\ndecode_ms = 120\n"));
  ASSERT_NO_FATAL_FAILURE(start_relaying());
  pair_.child("tx")->signal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(600));  // the length of the gap, not a wait for an event
  pair_.child("tx")->signal(SIGCONT);
  const LipSyncRun r = lip_sync_measure(TxUnitFixture::player_input(pair_.url("rx")), scratch("sync"));
  ASSERT_EQ(r.failure, "") << r.output << pair_.tail("rx");
  std::printf("audio after its picture through the relay, the feeder held back, after a gap, ms:%s\n",
              r.figures().c_str());
  for (double e : r.errors_ms) EXPECT_LE(std::fabs(e), 30.0) << r.figures();
}

// Both units powered on at once: the receiver may join the transmitter's access point and
// receive its stream before its own media start-up (decoder, output, on-screen text) is over.
// It shows the transmitter's picture all the same, within the time it takes when it started
// first.
TEST_F(RxPair, StartedTogetherTheReceiverShowsTheTransmittersPicture) {
  pair_.start("tx");
  pair_.start("rx");
  ASSERT_TRUE(wait_tx_serving(seconds(120))) << pair_.tails();
  auto served = Clock::now();
  ASSERT_TRUE(wait_stream_shown(served + seconds(60))) << rx_output_state() << pair_.tails();
  say("the stream shown", served);
  EXPECT_TRUE(wait_until([&] { return pair_.picture("rx").has_time_code; }, seconds(30), milliseconds(100)))
      << pair_.picture("rx").describe();
}

// A receiver whose decoder takes 60 ms for each picture, far slower than the transmitter's
// stream: its video FIFO runs full. It still shows whole pictures of the stream (their time
// code readable, frame numbers rising), fewer of them, rather than pictures damaged by the
// frames it had no room for.
TEST_F(RxPair, AReceiverSlowerThanTheStreamShowsWholePictures) {
  ASSERT_TRUE(pair_.lay("rx", "emu/world.ini", "[input]\npresent = 0\n[board]\ndecode_ms = 60\n"));
  pair_.start("rx");
  pair_.start("tx");
  ASSERT_TRUE(wait_tx_serving(seconds(120))) << pair_.tails();
  // Well into the overload: a hundred pictures shown after the first.
  ASSERT_TRUE(wait_until([&] { return pair_.stats("rx")["shown_stream"] > 0; }, seconds(60), milliseconds(100)))
      << rx_output_state() << pair_.tails();
  const long long first = pair_.stats("rx")["shown_stream"];
  ASSERT_TRUE(wait_until([&] { return pair_.stats("rx")["shown_stream"] >= first + 100; }, seconds(120),
                         milliseconds(100)))
      << rx_output_state() << pair_.tails();
  EXPECT_TRUE(pair_.run_log("rx").find("Vedio Buffer is full") != std::string::npos ||
              pair_.run_log("rx").find("video FIFO took no frame") != std::string::npos)
      << "the decoder did not fall behind\n" << pair_.tail("rx");
  const auto overloaded = Clock::now();
  EXPECT_TRUE(wait_stream_shown(overloaded + seconds(60))) << rx_output_state() << pair_.tails();
  EXPECT_TRUE(wait_until([&] { return pair_.picture("rx").has_time_code; }, seconds(30), milliseconds(100)))
      << pair_.picture("rx").describe();
  say("whole pictures shown in the overload", overloaded);
}

}  // namespace
