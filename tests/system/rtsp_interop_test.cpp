// The transmitter's RTSP server against real players: kv210_tx runs in a fresh unit root on
// its own loopback block, and ffprobe, ffmpeg and GStreamer play its live stream. Nothing
// leaves loopback: the unit's 192.168.100.1 is 127.K.100.1 here.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/lip_sync.h"
#include "tests/system/player_output.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

// The last `bytes` of a text, for a failure message.
std::string last_of(const std::string& text, size_t bytes) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

class RtspInterop : public TxUnitFixture {
 protected:
  void SetUp() override {
    TxUnitFixture::SetUp();
    start_unit();
  }
  // One request on a raw connection and its whole reply (header and body), "" when none
  // came within the deadline.
  static std::string ask(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        int length = 0;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) std::sscanf(got.c_str() + cl, "Content-Length: %d", &length);
        if (got.size() >= head + 4 + static_cast<size_t>(length)) return got;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return "";
  }
  // The value of the session description's a=framerate line.
  double sdp_framerate() {
    int fd = connect_to(ip(), 554);
    if (fd < 0) return 0;
    std::string r = ask(fd, "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    close(fd);
    double rate = 0;
    size_t at = r.find("a=framerate:");
    if (at != std::string::npos) std::sscanf(r.c_str() + at, "a=framerate:%lf", &rate);
    return rate;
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
// line: 120 pictures, and 120 AAC frames in rising time order. Each track goes to a listing
// of its own with its own count, and ffmpeg ends once both are full. A player that falls
// behind the stream takes its audio in late, so the audio it had decoded by its 120th
// picture told the player's speed, not the unit's: on a loaded two-core machine 11 to 73
// AAC frames, while the unit sent 47 a second from the PLAY on.
TEST_F(RtspInterop, FfmpegDecodesTheVideoAndTheAudioWithoutAnError) {
  std::string out = scratch("ffmpeg-av.out");
  std::string video_crc = scratch("ffmpeg-av-video.crc");
  std::string audio_crc = scratch("ffmpeg-av-audio.crc");
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
  for (auto& a : player_input(url())) argv.push_back(a);
  for (auto a : {"-map", "0:v", "-frames:v", "120", "-f", "framecrc"}) argv.push_back(a);
  argv.push_back(video_crc);
  for (auto a : {"-map", "0:a", "-frames:a", "120", "-f", "framecrc"}) argv.push_back(a);
  argv.push_back(audio_crc);
  Child ff(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(ff.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string errors = read_file(out);
  std::string video = read_file(video_crc);
  std::string audio = read_file(audio_crc);
  EXPECT_EQ(status, 0) << errors << unit_tail();
  EXPECT_EQ(player_error_lines(errors), std::vector<std::string>{});
  EXPECT_EQ(decoded_frames(video), 120) << video;
  EXPECT_NE(audio.find("#sample_rate 0: 48000"), std::string::npos) << audio;
  EXPECT_NE(audio.find("#channel_layout_name 0: stereo"), std::string::npos) << audio;
  auto frames = framecrc_pts(audio, 0);
  EXPECT_EQ(frames.size(), 120u) << audio;
  EXPECT_TRUE(strictly_rising(frames)) << audio;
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

// GStreamer's standard chain (rtph264depay ! h264parse ! avdec_h264) decodes the video: the
// packets are RFC 6184 and the session description holds the parameter sets, so neither the
// depayloader nor the parser nor the decoder has anything to warn of.
TEST_F(RtspInterop, GstreamerDecodesTheVideoWithoutAWarning) {
  std::string out = scratch("gst-h264.out");
  Child gst(gst_h264_decode_argv(url(), 90), gst_h264_decode_env(), out);
  int status = -1;
  ASSERT_TRUE(gst.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  size_t eos = text.find("Got EOS from element");
  ASSERT_NE(eos, std::string::npos) << text << "\n--- unit ---\n" << unit_tail();
  std::string played = text.substr(0, eos);
  EXPECT_GE(gst_pictures(played), 90) << text;
  EXPECT_NE(played.find("avdec_h264-0.GstPad:src: caps = video/x-raw"), std::string::npos) << text;
  EXPECT_EQ(gst_h264_warnings(played), std::vector<std::string>{});
  if (status != 0) std::printf("gst-launch ended with %d after its EOS\n", status);
}

// ffmpeg decodes 150 pictures with nothing to say about their timestamps or parameter sets:
// every frame carries its own time on the stream's frame grid, and the parameter sets come
// with the session description. No two frames lie closer than one period of the rate the
// session description states.
TEST_F(RtspInterop, FfmpegDecodes150PicturesWithHonestTimestamps) {
  std::string out = scratch("ffmpeg-ts.out");
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "warning"};
  for (auto& a : player_input(url())) argv.push_back(a);
  for (auto a : {"-an", "-frames:v", "150", "-f", "framecrc", "-"}) argv.push_back(a);
  Child ff(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(ff.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text << unit_tail();
  EXPECT_EQ(decoded_frames(text), 150) << text;
  EXPECT_EQ(ffmpeg_stream_complaints(text), std::vector<std::string>{}) << text;
  EXPECT_TRUE(strictly_rising(framecrc_pts(text, 0))) << text;
  const double shown = framecrc_rate(text);
  const double stated = sdp_framerate();
  EXPECT_GT(stated, 0);
  EXPECT_GT(shown, 0) << text;
  EXPECT_LE(shown, stated * 1.01) << "the rate the frames' times show against the SDP's";
}

// The same into ffmpeg's null output, which takes the frames' times in periods of the
// stated rate and complains of any two frames that fall into one ("non monotonically
// increasing dts"): 150 pictures and not one complaint.
TEST_F(RtspInterop, FfmpegToTheNullOutputDecodes150PicturesWithoutATimestampComplaint) {
  std::string out = scratch("ffmpeg-null.out");
  Child ff(ffmpeg_null_argv(player_input(url()), 150), {}, out);
  int status = -1;
  ASSERT_TRUE(ff.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text << unit_tail();
  EXPECT_EQ(ffmpeg_progress_frames(text), 150) << text;
  EXPECT_EQ(ffmpeg_stream_complaints(text), std::vector<std::string>{}) << text;
}

// ffprobe reports the rate the stream goes out at: the encoder sends the emulated 1080p60
// input at 45 frames a second, the session description says so, and the frames' timestamps
// lie on that rate's grid, however many frames a busy machine drops.
TEST_F(RtspInterop, FfprobeReportsTheRateTheStreamIsSentAt) {
  std::string out = scratch("ffprobe-rate.out");
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "stream=avg_frame_rate,r_frame_rate", "-of", "default=nw=1"};
  for (auto& a : player_input(url())) argv.push_back(a);
  EXPECT_EQ(sdp_framerate(), 45.0);
  Child probe(argv, {}, out);
  int status = -1;
  ASSERT_TRUE(probe.wait_exit(std::chrono::seconds(150), &status)) << read_file(out);
  std::string text = read_file(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("avg_frame_rate=45/1"), std::string::npos) << text;
  EXPECT_NE(text.find("r_frame_rate=45/1"), std::string::npos) << text;
}

// The dialogue of a standard player, by hand: OPTIONS lists GET_PARAMETER, the session
// description holds the parameter sets and packetization-mode=1, the SETUP reply states the
// session's timeout, and GET_PARAMETER (the players' keep-alive) is answered 200.
TEST_F(RtspInterop, RawDialogueShowsKeepAliveAndTimeout) {
  int fd = connect_to(ip(), 554);
  ASSERT_GE(fd, 0);
  std::string options = ask(fd, "OPTIONS " + url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_NE(options.find("Public: OPTIONS,DESCRIBE,SETUP,PLAY,PAUSE,TEARDOWN,GET_PARAMETER\r\n"), std::string::npos)
      << options;
  // The parameter sets come with the first key frame, which a busy machine may encode a
  // little after the unit says it has video: the description is asked for again until they
  // are in it (on another connection, so that this one's CSeq stay in order).
  std::string describe;
  const auto sets_due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int probe = connect_to(ip(), 554);
    ASSERT_GE(probe, 0);
    describe = ask(probe, "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    close(probe);
    if (describe.find("sprop-parameter-sets=,;") == std::string::npos || std::chrono::steady_clock::now() > sets_due)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polls for the first key frame
  }
  describe = ask(fd, "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
  EXPECT_NE(describe.find("a=fmtp:96 packetization-mode=1;profile-level-id="), std::string::npos) << describe;
  EXPECT_EQ(describe.find("profile-level-id=;"), std::string::npos) << describe;
  EXPECT_EQ(describe.find("sprop-parameter-sets=,;"), std::string::npos) << describe;
  std::string setup = ask(fd, "SETUP " + url() + "/track0 RTSP/1.0\r\nCSeq: 3\r\n"
                              "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n");
  ASSERT_NE(setup.find("RTSP/1.0 200 OK"), std::string::npos) << setup;
  int id = 0;
  size_t at = setup.find("Session: ");
  ASSERT_NE(at, std::string::npos) << setup;
  std::sscanf(setup.c_str() + at, "Session: %d", &id);
  EXPECT_NE(setup.find("Session: " + std::to_string(id) + ";timeout=60\r\n"), std::string::npos) << setup;
  std::string keep = ask(fd, "GET_PARAMETER " + url() + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + std::to_string(id) +
                                 "\r\n\r\n");
  EXPECT_NE(keep.find("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"), std::string::npos) << keep;
  std::string teardown = ask(fd, "TEARDOWN " + url() + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + std::to_string(id) +
                                     "\r\n\r\n");
  EXPECT_NE(teardown.find("RTSP/1.0 200 OK"), std::string::npos) << teardown;
  close(fd);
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
  // The caps on the link from the depayloader to the parser: gst-launch -v prints them for
  // either end of the link, and now and then (its notifications race the streaming thread)
  // for only one of the two.
  const std::string depayloaded = "caps = audio/mpeg, mpegversion=(int)4, stream-format=(string)raw, codec_data=(buffer)1190";
  EXPECT_TRUE(played.find("rtpmp4gdepay0.GstPad:src: " + depayloaded) != std::string::npos ||
              played.find("aacparse0.GstPad:sink: " + depayloaded) != std::string::npos)
      << text;
  EXPECT_NE(played.find("avdec_aac0.GstPad:src: caps = audio/x-raw"), std::string::npos) << text;
  EXPECT_NE(played.find("rate=(int)48000, channels=(int)2"), std::string::npos) << text;
  EXPECT_NE(played.find("chain   ******* (fakesink0:sink)"), std::string::npos) << "decoded audio reached the sink";
  if (status != 0) std::printf("gst-launch ended with %d after its EOS\n", status);
}


// GStreamer plays both tracks as a viewer would, the sinks synchronised to the stream's
// clock (rtpbin lines the tracks up by their sender reports), with every element's warnings
// shown: for 8 s nothing warns, above all not of an invalid RTCP packet (rtpsession says
// that at its debug level, so that level is on for it alone).
TEST_F(RtspInterop, GstreamerPlaysBothTracksWithoutAWarning) {
  std::string out = scratch("gst-av.out");
  Child gst({"/usr/bin/gst-launch-1.0", "rtspsrc", "name=src", "location=" + url(), "protocols=udp", "timeout=60000000",
             "tcp-timeout=60000000", "src.", "!", "queue", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
             "fakesink", "sync=true", "src.", "!", "queue", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
             "fakesink", "sync=true"},
            {"GST_DEBUG=*:2,rtpsession:5", "GST_DEBUG_NO_COLOR=1"}, out);
  // It plays until it is ended: 8 s after its pipeline runs.
  ASSERT_TRUE(wait_until([&] { return read_file(out).find("Setting pipeline to PLAYING") != std::string::npos; },
                         std::chrono::seconds(60)))
      << last_of(read_file(out), 4000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  wait_until([&] { return std::chrono::steady_clock::now() >= until || !gst.running(); }, std::chrono::seconds(20),
             std::chrono::milliseconds(200));
  EXPECT_TRUE(gst.running()) << last_of(read_file(out), 4000);
  gst.signal(SIGINT);
  int status = -1;
  if (!gst.wait_exit(std::chrono::seconds(30), &status)) gst.signal(SIGKILL);
  const std::string text = read_file(out);
  // What it said while it played, before it was told to end.
  const std::string played = text.substr(0, text.find("handling interrupt"));
  std::vector<std::string> complaints;
  for (auto& l : lines_of(played)) {
    if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos ||
        l.find("invalid RTCP") != std::string::npos)
      complaints.push_back(l);
  }
  EXPECT_EQ(complaints, std::vector<std::string>{}) << last_of(text, 4000);
}

// ---- lip sync ----

// The transmitter with its HDMI audio a pulse that starts at every whole second of the
// capture clock, the clock whose time every picture carries in its time code.
class RtspLipSync : public TxUnitFixture {
 protected:
  void SetUp() override {
    TxUnitFixture::SetUp();
    mkdir((root_.path() + "/emu").c_str(), 0755);
    write_file(root_.path() + "/emu/world.ini", lip_sync_world_audio());
    start_unit();
  }
};

// ffmpeg plays audio and video captured at the same moment at the same time: its
// timestamps put the start of every pulse (captured at a whole second) at the time of the
// pictures captured then, within 40 ms. The player takes the two tracks' clocks from the
// sender reports; without them it starts each track's clock at its first packet, and the
// video's first packet waits for a key frame.
TEST_F(RtspLipSync, FfmpegPlaysTheAudioWithItsPicture) {
  const LipSyncRun r = lip_sync_measure(player_input(url()), scratch("sync"));
  ASSERT_EQ(r.failure, "") << r.output << unit_tail();
  // The pictures' pts follow their capture, all but a few: the player has no pts of its own
  // for its very first picture and makes one up, and now and then it puts every third of
  // its first dozen pictures a little early.
  EXPECT_GE(r.on_time * 10, r.time_codes * 9) << "pictures whose pts is their capture time; the others:" << r.off_time;
  std::printf("audio after its picture, ms:%s; pictures off their capture time (picture:ms):%s\n", r.figures().c_str(), r.off_time.c_str());
  for (double e : r.errors_ms) EXPECT_LE(std::fabs(e), 40.0) << r.figures();
}

}  // namespace
