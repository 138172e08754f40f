// The transmitter's bitrate thread, pass by pass: which level reports restart the encoder,
// at what rate, and how long each pass pauses.
#include <gtest/gtest.h>

#include <vector>

#include "common/device_state.h"
#include "hal/hi3520dv400/hi3520d_hal_api.h"
#include "hal/hi3520dv400/hi3520d_hal_bitrate_tx.h"
#include "tests/support/test_support.h"

namespace {

std::vector<int> g_restarts;
int record_restart(HalVideoInfo* info, int mbps) {
  EXPECT_EQ(info, &g_device.video_info);
  g_restarts.push_back(mbps);
  return 0;
}

class Bitrate : public ::testing::Test {
 protected:
  void SetUp() override {
    g_restarts.clear();
    g_device.link_level = 8;
    g_device.bitrate_req_id = 0;
    hal_bitrate_reset();
  }
  HalBitrateState state;
};

// Level reports in latency mode, one pass each: the rate applied (or kept), the restart made
// and the pause.
TEST_F(Bitrate, LatencyModeLevels) {
  struct Pass {
    int32_t level, receiver;
    int32_t rate_after;
    int restarted_at;  // 0: no restart
    uint32_t pause_ms;
  };
  const Pass passes[] = {
      {3, 0xA, 3, 3, 500},  // the first report is taken from anyone
      {3, 0xA, 3, 0, 1000},  // level equals the rate: steady
      {6, 0xB, 3, 0, 500},  // higher from another receiver: ignored
      {2, 0xB, 2, 2, 500},  // lower from anyone: taken, B remembered
      {7, 0xB, 7, 7, 500},  // the receiver that set the rate may raise it
      {8, 0xA, 7, 0, 500},  // higher from A: ignored
      {0, 0xA, 1, 1, 500},  // no level: taken as 1 (lower, so taken)
      {1, 0xA, 1, 0, 1000},
  };
  g_device.low_latency = 1;
  for (const Pass& p : passes) {
    SCOPED_TRACE(testing::Message() << "level " << p.level << " from " << p.receiver);
    g_device.link_level = p.level;
    g_device.bitrate_req_id = p.receiver;
    g_restarts.clear();
    EXPECT_EQ(hal_bitrate_step(&state, record_restart), p.pause_ms);
    EXPECT_EQ(g_device.venc_bitrate.load(), p.rate_after);
    if (p.restarted_at) {
      EXPECT_EQ(g_restarts, std::vector<int>{p.restarted_at});
    } else {
      EXPECT_TRUE(g_restarts.empty());
    }
  }
  EXPECT_EQ(g_device.link_level.load(), 1);
}

TEST_F(Bitrate, ZeroLevelFirstReportGivesOneMbps) {
  g_device.low_latency = 1;
  g_device.link_level = 0;
  EXPECT_EQ(hal_bitrate_step(&state, record_restart), 500u);
  EXPECT_EQ(g_device.link_level.load(), 1);
  EXPECT_EQ(g_device.venc_bitrate.load(), 1);
  EXPECT_EQ(g_restarts, std::vector<int>{1});
}

// Quality mode brings the rate back to 8 once and then stays quiet; the start forces it.
TEST_F(Bitrate, QualityMode) {
  g_device.low_latency = 1;
  g_device.link_level = 3;
  hal_bitrate_step(&state, record_restart);
  ASSERT_EQ(g_device.venc_bitrate.load(), 3);
  g_restarts.clear();
  g_device.low_latency = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hal_bitrate_step(&state, record_restart), 2000u);
  EXPECT_EQ(g_restarts, std::vector<int>{8});
  EXPECT_EQ(g_device.venc_bitrate.load(), 8);

  // Back in latency mode, a level below the 8 of quality mode is taken from any receiver.
  g_device.low_latency = 1;
  g_device.link_level = 5;
  g_device.bitrate_req_id = 7;
  g_restarts.clear();
  hal_bitrate_step(&state, record_restart);
  EXPECT_EQ(g_restarts, std::vector<int>{5});

  g_device.low_latency = 1;
  g_device.venc_bitrate = 3;
  hal_bitrate_reset();
  EXPECT_EQ(g_device.low_latency.load(), 0);
  EXPECT_EQ(g_device.venc_bitrate.load(), 8);
}

// The thread starts once, forces quality mode at its start and ends on its stop.
TEST_F(Bitrate, ThreadStartAndStop) {
  TempRoot root;
  g_device.low_latency = 1;
  g_device.venc_bitrate = 3;
  ASSERT_EQ(hal_bitrate_start(), 0);
  EXPECT_EQ(hal_bitrate_start(), 0);
  EXPECT_TRUE(wait_until([] { return g_device.low_latency == 0 && g_device.venc_bitrate == 8; },
                         std::chrono::seconds(10)));
  hal_bitrate_stop();
  hal_bitrate_stop();
}

}  // namespace
