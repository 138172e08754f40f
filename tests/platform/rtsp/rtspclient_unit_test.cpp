// The receiver's RTSP client, in this process, against a real transmitter unit (kv210_tx)
// on a loopback block of its own: the handshake, the parameter sets of the live encoder,
// the status packets that the receive loop follows, and the reassembled stream.
#include <gtest/gtest.h>

#include "common/device_state.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "emu/net/net.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspclient.h"
#include "port/port.h"
#include "tests/system/tx_unit_fixture.h"

namespace {

// The client's threads that run now (receive, intercom, feeders, heartbeat, flush), by the
// names they run under.
int client_threads() {
  return threads_named({"rtsp_recv_av", "rtsp_speak", "rtsp_vdec", "rtsp_adec", "rtsp_heartbeat", "rtsp_flush"});
}

using namespace std::chrono_literals;

class ClientAgainstUnit : public TxUnitFixture {
 protected:
  void SetUp() override {
    TxUnitFixture::SetUp();
    start_unit();
    // This process is the receiver, with a unit root of its own, on the unit's block.
    setenv("KV_NET", std::to_string(block_.k()).c_str(), 1);
    rx_root_ = std::make_unique<TempRoot>();
    port_path("/");
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_RX;
    params_load();
  }
  void TearDown() override {
    rtspclient_stop();
    rtspclient_module_exit();
    EXPECT_EQ(client_threads(), 0);
    rx_root_.reset();
    TxUnitFixture::TearDown();
  }
  std::unique_ptr<TempRoot> rx_root_;
};

TEST_F(ClientAgainstUnit, PlaysTheTransmitterAndFollowsItsStatus) {
  // The receiver last showed another format: the transmitter's status packets bring its own.
  hal_video_store(g_device.video_info, HalVideoFormat{720, 1280, 60, 0});
  g_device.link_level = 8;
  // The heartbeat keeps the session alive, as on the unit once the station runs.
  g_sta_state = WIFI_STATE_RUNNING;
  ASSERT_EQ(rtspclient_module_init(), 0);
  LogCapture log;
  ASSERT_EQ(rtspclient_start(), 1) << unit_tail();
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING);

  RxParamSet sps = rtp_rx_get_sps();
  RxParamSet pps = rtp_rx_get_pps();
  ASSERT_GT(sps.len, 4u) << "the live encoder's SPS came with the DESCRIBE reply";
  EXPECT_EQ(sps.bytes[0] & 0x1F, 7);
  EXPECT_EQ(pps.bytes[0] & 0x1F, 8);

  // The format follow saves the transmitter's format and asks for the decoder reset; this
  // process has no decode path, so the reset is skipped and says so.
  EXPECT_TRUE(wait_until([&] { return log.contains("vdec reset skipped: the decode path is not up"); }, 60s))
      << unit_tail();
  EXPECT_EQ(hal_video_load(g_device.video_info).width, 1920);
  EXPECT_EQ(hal_video_load(g_device.video_info).height, 1080);
  EXPECT_EQ(hal_video_load(g_device.video_info).fps, 60);
  EXPECT_EQ(hal_video_load(g_device.video_info).scan, 0);
  EXPECT_TRUE(log.contains("video data type change ..."));
  EXPECT_EQ(params_get_int("video:video_width"), 1920);
  EXPECT_EQ(params_get_int("video:video_height"), 1080);
  EXPECT_EQ(g_device.venc_bitrate, 8) << "the transmitter's rate";

  // The stream itself: whole access units reach the receive FIFO (the video feeder leaves
  // them there while no decoder is ready).
  ASSERT_TRUE(wait_until([] { return g_video_fifo.count.load() > 0; }, 60s)) << unit_tail();
  VideoFifoSlot slot;
  ASSERT_GT(ringfifo_video_get(&slot), 4);
  EXPECT_EQ(std::vector<uint8_t>(slot.buffer, slot.buffer + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_FALSE(log.contains("dropped: not the RTSP peer")) << "every datagram came from the transmitter";

  rtspclient_stop();
  EXPECT_EQ(client_threads(), 2) << "only the heartbeat and flush threads are left";
}

}  // namespace
