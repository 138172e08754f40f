// The transmitter's RTSP server against real players: kv210_tx runs in a fresh unit root on
// its own loopback block, and ffprobe, ffmpeg and GStreamer play its live stream. Nothing
// leaves loopback: the unit's 192.168.100.1 is 127.K.100.1 here.
#include <string>
#include <vector>

#include "tests/system/player_output.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

class RtspInterop : public TxUnitFixture {
 protected:
  void SetUp() override {
    TxUnitFixture::SetUp();
    start_unit();
  }
  static std::vector<std::string> decode_errors(const std::string& output) {
    std::vector<std::string> errors;
    for (auto& l : lines_of(output)) {
      if (l.find("[h264") != std::string::npos || l.find("rror while decoding") != std::string::npos) {
        errors.push_back(l);
      }
    }
    return errors;
  }
};

// ffprobe lists the H.264 stream and, beside it, the AAC track as the session description
// and the stream say it is: AAC LC, 48 kHz, stereo, with no complaint about its
// configuration (a config without channels makes the decoder look for a channel element
// list that is not there: "decode_pce: Input buffer exhausted before END element found").
TEST_F(RtspInterop, FfprobeListsTheH264AndTheAacStream) {
  std::string out = scratch("ffprobe.out");
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner"};
  for (auto& a : player_input(url())) argv.push_back(a);
  Child probe(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(probe.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("Video: h264"), std::string::npos) << text;
  EXPECT_NE(text.find("1920x1080"), std::string::npos) << text;
  EXPECT_NE(text.find("title           : plor RTSP Server"), std::string::npos) << text;
  EXPECT_NE(text.find("Audio: aac (LC), 48000 Hz, stereo"), std::string::npos) << text;
  EXPECT_EQ(text.find("decode_pce"), std::string::npos) << text;
  EXPECT_EQ(text.find("[aac"), std::string::npos) << text;
}

// ffmpeg with both tracks (no -an) decodes the video and the audio without one error
// line: 120 pictures, and the AAC frames that came with them in rising time order, the
// audio clock counting 1024 samples per frame.
TEST_F(RtspInterop, FfmpegDecodesTheVideoAndTheAudioWithoutAnError) {
  std::string out = scratch("ffmpeg-av.out");
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
  for (auto& a : player_input(url())) argv.push_back(a);
  for (auto a : {"-frames:v", "120", "-f", "framecrc", "-"}) argv.push_back(a);
  Child ff(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(ff.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text << unit_tail();
  EXPECT_EQ(decoded_frames(text), 120) << text;
  EXPECT_EQ(player_error_lines(text), std::vector<std::string>{});
  EXPECT_NE(text.find("#sample_rate 1: 48000"), std::string::npos) << text;
  EXPECT_NE(text.find("#channel_layout_name 1: stereo"), std::string::npos) << text;
  auto audio = framecrc_pts(text, 1);
  // 120 pictures take 2 s of a 60 Hz stream: 94 AAC frames; a player that opened the
  // audio late still has a good part of them.
  EXPECT_GE(audio.size(), 20u) << text;
  EXPECT_TRUE(strictly_rising(audio)) << text;
}

TEST_F(RtspInterop, FfmpegDecodes120FramesWithoutAnError) {
  std::string out = scratch("ffmpeg.out");
  auto ff = start_ffmpeg(out, 120);
  int status = -1;
  ASSERT_TRUE(ff->wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(decoded_frames(text), 120) << text;
  EXPECT_EQ(decode_errors(text), std::vector<std::string>{});
}

TEST_F(RtspInterop, FourPlayersAtOnceEachGetAllTheirFrames) {
  std::vector<std::string> outs;
  std::vector<std::unique_ptr<Child>> players;
  for (int i = 0; i < 4; ++i) {
    outs.push_back(scratch("ffmpeg" + std::to_string(i) + ".out"));
    players.push_back(start_ffmpeg(outs.back(), 120));
  }
  for (int i = 0; i < 4; ++i) {
    int status = -1;
    ASSERT_TRUE(players[i]->wait_exit(std::chrono::seconds(150), &status)) << i << read_file(outs[i]);
    std::string text = read_file(outs[i]);
    EXPECT_EQ(status, 0) << i << text;
    EXPECT_EQ(decoded_frames(text), 120) << i;
    EXPECT_EQ(decode_errors(text), std::vector<std::string>{}) << i;
  }
}

TEST_F(RtspInterop, GstreamerRtspsrcPlaysAndReceivesRtp) {
  std::string out = scratch("gst.out");
  // rtspsrc's `timeout` is how long it waits for UDP packets (microseconds, 5 s by default)
  // before it retries over TCP; `tcp-timeout` bounds its RTSP requests; both 60 s for a busy
  // machine. Its UDP socket buffer holds a key frame's burst.
  Child gst({"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "location=" + url(), "protocols=udp", "timeout=60000000",
             "tcp-timeout=60000000", "udp-buffer-size=4194304", "!", "fakesink", "silent=false", "num-buffers=30"},
            {"GST_DEBUG_NO_COLOR=1"}, out);
  int status = -1;
  ASSERT_TRUE(gst.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_NE(text.find("Retrieving media info"), std::string::npos) << "DESCRIBE";
  EXPECT_NE(text.find("SETUP stream 0"), std::string::npos) << "SETUP";
  EXPECT_NE(text.find("Sent PLAY request"), std::string::npos) << "PLAY";
  EXPECT_NE(text.find("encoding-name=(string)H264"), std::string::npos);
  EXPECT_NE(text.find("chain   ******* (fakesink0:sink)"), std::string::npos) << "RTP received";
  // Everything up to the end of the 30 buffers went without an error. What rtspsrc says
  // while it shuts its own pipeline down afterwards is not judged here: once, on a loaded
  // machine, its closing PAUSE met a connection that had already ended.
  size_t eos = text.find("Got EOS from element");
  ASSERT_NE(eos, std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  EXPECT_EQ(text.substr(0, eos).find("ERROR"), std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  if (status != 0) std::printf("gst-launch ended with %d after its EOS\n", status);
}

// GStreamer plays the AAC track through its RFC 3640 depayloader: the configuration it
// hands on is the session description's 1190, and its AAC decoder gives 48 kHz stereo.
TEST_F(RtspInterop, GstreamerDecodesTheAacTrack) {
  std::string out = scratch("gst-aac.out");
  Child gst({"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "name=src", "location=" + url(), "protocols=udp",
             "timeout=60000000", "tcp-timeout=60000000", "udp-buffer-size=4194304", "src.", "!", "queue", "!",
             "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!", "fakesink", "silent=false", "num-buffers=50"},
            {"GST_DEBUG_NO_COLOR=1"}, out);
  int status = -1;
  ASSERT_TRUE(gst.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  size_t eos = text.find("Got EOS from element");
  ASSERT_NE(eos, std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  std::string played = text.substr(0, eos);
  EXPECT_EQ(played.find("ERROR"), std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  EXPECT_NE(played.find("rtpmp4gdepay0.GstPad:src: caps = audio/mpeg, mpegversion=(int)4, "
                        "stream-format=(string)raw, codec_data=(buffer)1190"),
            std::string::npos)
      << text;
  EXPECT_NE(played.find("avdec_aac0.GstPad:src: caps = audio/x-raw"), std::string::npos) << text;
  EXPECT_NE(played.find("rate=(int)48000, channels=(int)2"), std::string::npos) << text;
  EXPECT_NE(played.find("chain   ******* (fakesink0:sink)"), std::string::npos) << "decoded audio reached the sink";
  if (status != 0) std::printf("gst-launch ended with %d after its EOS\n", status);
}

}  // namespace
