// The transmitter's media sequence as the audio/video thread runs it, against the emulated
// platform with the default world (1920 x 1080p60 HDMI input, a plugged sink).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/main.h"
#include "common/run_flags.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/hi3520d_hal_bitrate_tx.h"
#include "hal/hi3520dv400/hi3520d_hal_input.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "platform/queues/ringfifo.h"
#include "tests/hal/hal_media_fixture.h"
#include "tests/support/jpeg_read.h"

namespace {

using namespace std::chrono_literals;

class HalTxMain : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  }
  void TearDown() override {
    // A sequence that failed returns without its teardown and leaves the input watchers, the
    // bitrate thread and the audio threads running: they end before the emulation they read
    // goes (the audio threads in the media fixture's teardown).
    hal_input_detect_stop();
    hal_bitrate_stop();
    gv7601_stop_status_thread();
    MediaTest::TearDown();
    ringfifo_video_free();
  }
  ScopedCwd cwd{root.path()};
};

// Runs a command and gives its standard output.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The value of "key=value" in ffprobe's default output.
std::string probe_value(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) at = text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return "";
  at = text.find('=', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(HalTxMain, EncodesTheInputIntoTheVideoFifoAndShowsItOnTheOutput) {
  std::atomic<int> result{-99};
  std::thread av([&] { result = hal_tx_main(); });
  ASSERT_TRUE(wait_until([] { return g_device.tx_hal_running == 1; }, 60s, 10ms));

  // The encoder runs as the sequence set it up for a 1080p60 input: 8 Mbit/s constant rate
  // (the VBV at that rate, one second deep), 45 of 60 pictures, a 90-picture GOP, Main.
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v)) << mpp_emu_describe();
  EXPECT_EQ(v.bitrate_kbps, 8192);
  EXPECT_EQ(v.src_frame_rate, 60);
  EXPECT_EQ(v.dst_frame_rate, 45);
  EXPECT_EQ(v.gop, 90);
  EXPECT_EQ(v.profile, 1);
  EXPECT_EQ(v.x264.bitrate_kbps, 8192);
  EXPECT_EQ(v.x264.vbv_max_kbps, 8192);
  EXPECT_EQ(v.x264.vbv_buffer_kbit, 8192);
  EXPECT_EQ(v.x264.fps_num, 45);
  EXPECT_EQ(v.x264.fps_den, 1);

  // Take access units as the send scheduler would, until two seconds of stream have come.
  // How fast they come depends on the machine (benchmarks measure it); that they come does not.
  const int kFrames = 90;
  const std::string stream_path = root.path() + "/tx.h264";
  std::ofstream out(stream_path, std::ios::binary);
  std::vector<uint8_t> first;
  int frames = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (frames < kFrames && std::chrono::steady_clock::now() < deadline) {
    uint64_t seen = ringfifo_put_generation();
    VideoFifoSlot s{};
    int32_t n = ringfifo_video_get(&s);
    if (n <= 0) {
      ringfifo_wait_put(seen, 100000);
      continue;
    }
    if (frames == 0) first.assign(s.buffer, s.buffer + n);
    out.write(reinterpret_cast<const char*>(s.buffer), n);
    ++frames;
  }
  out.close();
  ASSERT_EQ(frames, kFrames) << "access units within the deadline";

  // The output composes the scaled input: colour bars across the middle row.
  const std::string png = root.path() + "/emu/vo0.png";
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(wait_until([&] { return mpp_emu_read_png(png, &rgb, &w, &h); }, 30s));
  ASSERT_EQ(w, 1920);
  ASSERT_EQ(h, 1080);
  for (int bar = 0; bar < 8; ++bar) {
    int x = bar * w / 8 + w / 16;
    uint8_t want[3];
    mpp_emu_vi_bar_rgb(x, w, want);
    const uint8_t* got = &rgb[(static_cast<size_t>(h / 2) * w + x) * 3];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 24) << "bar " << bar << " channel " << c;
  }
  uint64_t code_time = 0;
  uint32_t code_frame = 0;
  EXPECT_TRUE(mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &code_time, &code_frame));
  EXPECT_GT(code_frame, 0u);

  run_flag_clear(g_device.tx_hal_running);  // what the shutdown does
  av.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0) << mpp_emu_describe();
  EXPECT_FALSE(hal_pipeline_up());
  EXPECT_TRUE(log.contains("TX: have video data ..."));
  EXPECT_EQ(g_device.stream_active, 1);

  // The first access unit begins with the sequence parameter set.
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 0);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 1);
  EXPECT_EQ(first[4] & 0x1F, 7);

  std::string probe = run_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                                 stream_path + "' 2>&1");
  EXPECT_EQ(probe_value(probe, "codec_name"), "h264") << probe;
  EXPECT_EQ(probe_value(probe, "profile"), "Main") << probe;
  EXPECT_EQ(probe_value(probe, "width"), "1920") << probe;
  EXPECT_EQ(probe_value(probe, "height"), "1080") << probe;
  EXPECT_EQ(probe_value(probe, "r_frame_rate"), "45/1") << probe;
  EXPECT_EQ(std::atoi(probe_value(probe, "nb_read_frames").c_str()), frames) << probe;
}

// The sequences wait for their run flag to drop; a clear wakes the wait itself, so the
// teardown starts at once. The poll here is an hour: only the wake can end the wait.
TEST(RunFlagWait, EndsAtTheClearNotAtThePoll) {
  struct Case {
    const char* what;
    void (*clear)();
  };
  const Case cases[] = {
      {"run_flag_clear", [] { run_flag_clear(g_device.tx_hal_running); }},
      // Last: the shutdown latches, and no run flag can be set after it.
      {"the shutdown", [] {
         g_device.dev_type = 99;  // stops no network side
         main_on_signal(SIGTERM);
       }},
  };
  std::vector<std::thread> clearers;
  for (const Case& c : cases) {
    g_device.tx_hal_running = 1;  // as run_flag_set sets it, also after a shutdown
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([done] {
      run_flag_wait(g_device.tx_hal_running, std::chrono::hours(1));
      *done = true;
    });
    clearers.emplace_back(c.clear);  // the shutdown goes on for a while after the clear
    bool woke = wait_until([&] { return done->load(); }, 30s, 5ms);
    EXPECT_TRUE(woke) << c.what;
    if (woke)
      waiter.join();
    else
      waiter.detach();  // would wait for the hour
  }
  for (auto& t : clearers) t.join();
}

// A snapshot of the running transmitter's output, as the video-output snapshot routines take
// it (nothing in the program takes one): the JPEG written is a picture the output showed
// between the looks just before and just after, at the output's size.
TEST_F(HalTxMain, ASnapshotOfTheRunningOutputIsAPictureItShowed) {
  std::atomic<int> result{-99};
  std::thread av([&] { result = hal_tx_main(); });
  ASSERT_TRUE(wait_until([] { return g_device.tx_hal_running == 1; }, 60s, 10ms));
  // What the output shows: its time code, once a captured picture is on it.
  auto shown_frame = [](uint32_t* frame_no) {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    uint64_t t = 0;
    return mpp_emu_vo_snapshot(0, &rgb, &w, &h) && mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, &t, frame_no);
  };
  uint32_t before = 0, after = 0;
  ASSERT_TRUE(wait_until([&] { return shown_frame(&before); }, 60s));

  const MppSize screen{1920, 1080};
  ASSERT_EQ(SAMPLE_COMM_VO_SnapStart(1, &screen), 0);  // channel 0 is the stream's
  EXPECT_EQ(SAMPLE_COMM_VO_SnapProcess(1), 0);
  ASSERT_TRUE(shown_frame(&after));
  EXPECT_EQ(SAMPLE_COMM_VO_SnapStop(1), 0);

  const std::vector<std::string> snaps = snap_files(root);
  ASSERT_EQ(snaps.size(), 1u);
  JpegPicture pic;
  ASSERT_TRUE(jpeg_decode_file(root.unit("/plor/" + snaps[0]), &pic));
  EXPECT_EQ(pic.w, 1920);
  EXPECT_EQ(pic.h, 1080);
  uint64_t time_us = 0;
  uint32_t frame_no = 0;
  ASSERT_TRUE(pic.timecode(&time_us, &frame_no));
  EXPECT_GE(frame_no, before);
  EXPECT_LE(frame_no, after);
  // The input's colour bars across the middle row, as the output shows them.
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * pic.w / 8 + pic.w / 16;
    uint8_t want[3];
    mpp_emu_vi_bar_rgb(x, pic.w, want);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pic.at(x, pic.h / 2)[c], want[c], 24) << "bar " << bar << " channel " << c;
  }

  run_flag_clear(g_device.tx_hal_running);
  av.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
}

TEST_F(HalTxMain, AFailedLayerEnableEndsTheSequenceWithoutTeardown) {
  mpp_emu_fail_call("HI_MPI_VO_EnableVideoLayer", 1, 0xA00F8009u);
  // What the bitrate and detection threads do at once on their start shows they run: the
  // first forces quality mode, the second clears the panel's format while nothing streams.
  g_device.low_latency = 1;
  g_device.stream_active = 0;
  g_device.stream_video_info.width = 1920;
  EXPECT_EQ(hal_tx_main(), -1);
  EXPECT_TRUE(log.contains("[ERR] hal avenc init faile ..."));
  EXPECT_TRUE(log.contains("Vo init error..."));
  EXPECT_EQ(g_device.tx_hal_running, 0);
  // No encoder was started, but the audio set-ups and the media threads still were.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_CreateChn"), 0);
  EXPECT_TRUE(log.contains("hal_adec_tlv320_init"));
  EXPECT_TRUE(wait_until([] { return g_device.low_latency == 0; }, 10s));
  EXPECT_TRUE(wait_until([] { return g_device.stream_video_info.width == 0; }, 10s));
  EXPECT_FALSE(hal_pipeline_up());
}

TEST_F(HalTxMain, AStopBeforeTheStartIsNotLost) {
  g_device.dev_type = 99;  // the shutdown then stops no network side
  std::thread sig([] { main_on_signal(SIGTERM); });
  ASSERT_TRUE(wait_until([] { return shutdown_begun(); }, 5s, 5ms));
  ASSERT_TRUE(wait_until([&] { return log.contains("mprogram termination abnormally!"); }, 5s, 5ms));
  g_device.dev_type = DEV_TX;
  EXPECT_EQ(hal_tx_main(), 0);
  EXPECT_EQ(g_device.tx_hal_running, 0);
  EXPECT_TRUE(log.contains("tx media: stopped before it ran, tearing down"));
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0);
  sig.join();
}

}  // namespace
