// Encoder restarts from the bitrate thread and the input-detection thread at once, and the
// teardown racing them: the media lock keeps each operation whole. Labelled "tsan" for the
// ThreadSanitizer run.
#include <gtest/gtest.h>

#include <thread>

#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "platform/queues/ringfifo.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

using namespace std::chrono_literals;

class HalRestarts : public MediaTest {
 protected:
  // The format goes into g_device.video_info, the one record both racing threads pass to their
  // restarts, and the pipeline is already up when a test body starts.
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
    hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
    ASSERT_EQ(hal_venc_init(&g_device.video_info), 0);
  }
  // The pipeline goes down before the FIFO is freed, because the encoder's stream thread puts its
  // access units there.
  void TearDown() override {
    hal_venc_exit();
    SAMPLE_COMM_VO_HdmiShutdown();
    MediaTest::TearDown();
    ringfifo_video_free();
  }
  // A consumer that keeps taking access units, as the send scheduler does.
  void start_consumer() {
    consumer_ = std::thread([this] {
      while (!stop_consumer_) {
        // The generation is read before the FIFO is tried. A put that lands between the empty get
        // and the wait has then already moved the generation past seen, so it isn't slept through.
        uint64_t seen = ringfifo_put_generation();
        VideoFifoSlot s{};
        if (ringfifo_video_get(&s) > 0) {
          ++taken_;
          continue;
        }
        ringfifo_wait_put(seen, 20000);
      }
    });
  }
  void stop_consumer() {
    stop_consumer_ = true;
    if (consumer_.joinable()) consumer_.join();
  }
  ScopedCwd cwd{root.path()};
  std::thread consumer_;
  std::atomic<bool> stop_consumer_{false};
  std::atomic<int> taken_{0};
};

TEST_F(HalRestarts, FromTwoThreadsAtOnceLeaveOneWorkingEncoder) {
  start_consumer();
  std::thread bitrate([] {
    for (int mbps : {4, 12, 20, 8}) EXPECT_EQ(hal_venc_restart(&g_device.video_info, mbps), 0);
  });
  std::thread detect([] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(hal_vi_reinit(&g_device.video_info), 0);
      EXPECT_EQ(hal_venc_restart(&g_device.video_info, 16), 0);
    }
  });
  bitrate.join();
  detect.join();

  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_VENC), 1) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 3) << mpp_emu_describe();
  EXPECT_NE(g_venc_stream_thread, pthread_t{0});
  MppEmuVencInfo v{};
  ASSERT_TRUE(mpp_emu_venc_info(0, &v));
  EXPECT_TRUE(v.receiving);
  // Either thread may restart last, so the final rate can be 8 or 16 Mbit/s. The running encoder
  // is therefore compared with vencParam and not with a fixed number.
  EXPECT_EQ(v.bitrate_kbps, vencParam.u32BitRate);
  int before = taken_;
  EXPECT_TRUE(wait_until([&] { return taken_ > before + 5; }, 60s));
  stop_consumer();
}

TEST_F(HalRestarts, ATeardownAmongRestartsLeavesNothingBehind) {
  start_consumer();
  std::thread bitrate([] {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(hal_venc_restart(&g_device.video_info, 4 + i), 0);
  });
  std::thread detect([] {
    for (int i = 0; i < 3; ++i) hal_vi_reinit(&g_device.video_info);
  });
  // The teardown comes once the restarts are under way (an encoder made again).
  ASSERT_TRUE(wait_until([] { return mpp_emu_call_count("HI_MPI_VENC_CreateChn") >= 2; }, 60s));
  // SetUp's start made the first encoder channel, so the second creation just waited for belongs
  // to a restart. Restarts that come after this exit must still return 0, as the bitrate thread
  // checks, and must not build anything again.
  EXPECT_EQ(hal_venc_exit(), 0);
  bitrate.join();
  detect.join();
  stop_consumer();
  SAMPLE_COMM_VO_HdmiShutdown();
  EXPECT_FALSE(hal_pipeline_up());
  EXPECT_EQ(mpp_emu_live_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0) << mpp_emu_describe();
  EXPECT_EQ(g_venc_stream_thread, pthread_t{0});
}

}  // namespace
