// The transmitter's media sequence as the audio/video thread runs it, against the emulated
// platform with the default world (1920 x 1080p60 HDMI input, a plugged sink).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/main.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "platform/rtsp/ringfifo.h"
#include "tests/hal/hal_media_fixture.h"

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
  ASSERT_TRUE(wait_until([] { return g_device.tx_hal_running == 1; }, 15s, 10ms));

  // Take access units for a few seconds, as the send scheduler would.
  const std::string stream_path = root.path() + "/tx.h264";
  std::ofstream out(stream_path, std::ios::binary);
  std::vector<uint8_t> first;
  uint64_t bytes = 0;
  int frames = 0;
  auto t_first = std::chrono::steady_clock::now();
  auto t_last = t_first;
  auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    uint64_t seen = ringfifo_put_generation();
    VideoFifoSlot s{};
    int32_t n = ringfifo_video_get(&s);
    if (n <= 0) {
      ringfifo_wait_put(seen, 100000);
      continue;
    }
    if (frames == 0) {
      first.assign(s.buffer, s.buffer + n);
      t_first = std::chrono::steady_clock::now();
    }
    t_last = std::chrono::steady_clock::now();
    out.write(reinterpret_cast<const char*>(s.buffer), n);
    bytes += static_cast<uint64_t>(n);
    ++frames;
  }
  out.close();

  // The output composes the scaled input: colour bars across the middle row.
  const std::string png = root.path() + "/emu/vo0.png";
  ASSERT_TRUE(wait_until([&] { return file_exists(png); }, 3s));
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(wait_until([&] { return mpp_emu_read_png(png, &rgb, &w, &h); }, 2s));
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

  g_device.tx_hal_running = 0;  // what the shutdown does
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

  // 45 access units a second (60 in, 3 of 4 kept). On a busy machine the encoder may fall
  // behind its input; it must never pass the destination rate.
  ASSERT_GT(frames, 60);
  double seconds = std::chrono::duration<double>(t_last - t_first).count();
  double rate = (frames - 1) / seconds;
  EXPECT_LT(rate, 50.0);
  EXPECT_GT(rate, 25.0);

  std::string probe = run_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                                 stream_path + "' 2>&1");
  EXPECT_EQ(probe_value(probe, "codec_name"), "h264") << probe;
  EXPECT_EQ(probe_value(probe, "profile"), "Main") << probe;
  EXPECT_EQ(probe_value(probe, "width"), "1920") << probe;
  EXPECT_EQ(probe_value(probe, "height"), "1080") << probe;
  EXPECT_EQ(probe_value(probe, "r_frame_rate"), "45/1") << probe;
  int probed = std::atoi(probe_value(probe, "nb_read_frames").c_str());
  EXPECT_EQ(probed, frames) << probe;
  // Bit rate at the destination frame rate.
  double mbps = probed > 0 ? static_cast<double>(bytes) * 8.0 * 45.0 / probed / 1e6 : 0;
  EXPECT_NEAR(mbps, 8.0, 0.8) << bytes << " bytes in " << probed << " frames";
  std::printf("access units %d at %.1f a second, %.2f Mbit/s\n", frames, rate, mbps);
}

TEST_F(HalTxMain, AFailedLayerEnableEndsTheSequenceWithoutTeardown) {
  mpp_emu_fail_call("HI_MPI_VO_EnableVideoLayer", 1, 0xA00F8009u);
  EXPECT_EQ(hal_tx_main(), -1);
  EXPECT_TRUE(log.contains("[ERR] hal avenc init faile ..."));
  EXPECT_TRUE(log.contains("Vo init error..."));
  EXPECT_EQ(g_device.tx_hal_running, 0);
  // No encoder was started, but the audio set-ups and the media threads still were.
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_VENC_CreateChn"), 0);
  EXPECT_TRUE(log.contains("hal_adec_tlv320_init"));
  EXPECT_TRUE(log.contains("hal_bitrate_start"));
  EXPECT_TRUE(log.contains("hal_input_detect_start"));
  EXPECT_FALSE(hal_pipeline_up());
}

TEST_F(HalTxMain, AStopBeforeTheStartIsNotLost) {
  g_device.dev_type = 99;  // the shutdown then stops no network side
  std::thread sig([] { main_on_signal(SIGTERM); });
  ASSERT_TRUE(wait_until([] { return main_shutdown_latched(); }, 5s, 5ms));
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
