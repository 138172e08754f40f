// The wall clock reaches the streaming transport through the port: a scheduler pass reads
// it once and every packet of the pass carries that time; the replies' Date header and the
// session description's time come from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/clock.h"
#include "emu/net/net.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/rtsp/send_scheduler.h"
#include "platform/queues/microphone_service.h"
#include "port/port.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

namespace {

uint32_t rtp_ts(const std::vector<uint8_t>& pkt) {
  return pkt.size() < 8 ? 0 : (uint32_t{pkt[4]} << 24) | (uint32_t{pkt[5]} << 16) | (uint32_t{pkt[6]} << 8) | pkt[7];
}

// A played track with its own RTP (and RTCP) peer.
struct PlayedTrack {
  UdpPeer rtp_peer;
  UdpPeer rtcp_peer;
  RtspTrack track;
  RtspRtcpTrack rtcp;
  int slot = -1;
  explicit PlayedTrack(int kind) {
    track.kind = kind;
    track.rtp = rtp_session_create(rtp_peer.addr(), rtp_peer.port(), RTP_SESSION_TAG);
    if (track.rtp) track.rtp->own_client = 1;
    rtcp.rtcp = rtcp_session_create(rtcp_peer.addr(), rtcp_peer.port());
    slot = schedule_add(&track, &rtcp);
    schedule_start(slot);
  }
  ~PlayedTrack() {
    if (slot >= 0) schedule_remove(slot);
    rtp_session_destroy(track.rtp);
    rtcp_session_destroy(rtcp.rtcp);
  }
};

class WallClock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", "0", 1);
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_TX;
    for (auto& e : g_schedule_table) e = ScheduleEntry{};
    g_rtsp_started_tracks = 0;
    ASSERT_EQ(ringfifo_video_alloc(8192), 0);
    ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    ASSERT_EQ(micp_buffer_init(), 0);
  }
  void TearDown() override {
    emu_wall_clock_release();
    ringfifo_video_free();
    ringfifo_audio_free();
    micp_buffer_free();
    emu_net_reset_interfaces();
  }
  static void put_key_frame(size_t len, uint64_t capture_us) {
    std::vector<uint8_t> f(len, 0x41);
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
    ringfifo_video_put(f.data(), static_cast<int32_t>(len), RINGFIFO_FRAME_KEY, capture_us);
  }
  static void put_audio(uint64_t capture_us) {
    uint8_t adts[40] = {0xFF, 0xF1, 0x4C, 0x80};
    ringfifo_audio_put(adts, sizeof adts, capture_us, 0);
  }
  TempRoot root_;
};

// Two video clients and an audio client, key frames in several fragments and audio frames
// drained in passes one after another: no pass reads the wall clock, and every RTP packet
// carries its own frame's time (video: its capture time on the 45 fps grid of a 60 Hz
// input, 90 kHz; the audio count starts from its frame's capture time at 48 kHz), so
// frames sent together keep their own timestamps.
TEST_F(WallClock, EveryPacketCarriesItsFramesOwnTimeNotTheSendTime) {
  const HalVideoFormat before = hal_video_load(g_device.video_info);
  hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
  PlayedTrack video_a(0), video_b(0), audio(1);
  schedule_set_status_fill(rtsp_fill_link_status);  // as the server's start hands it in
  emu_wall_clock_set(1700000000123456);  // 2023-11-14 22:13:20.123456 UTC
  // 60 Hz capture times (the third a little late); the encoder kept 3 of 4.
  const uint64_t capture_us[] = {5000000, 5016667, 5034000};
  const uint32_t grid_ts[] = {450000, 452000, 454000};
  for (uint64_t t : capture_us) put_key_frame(5000, t);
  put_audio(5000000);
  emu_wall_clock_reset_reads();
  for (uint64_t t : capture_us) {
    (void)t;
    schedule_step(port_now_ms(), 5040000);
  }
  EXPECT_EQ(emu_wall_clock_reads(), 0u) << "the send time is never read for a stamp";
  for (PlayedTrack* v : {&video_a, &video_b}) {
    auto pkts = v->rtp_peer.recv_all();
    ASSERT_EQ(pkts.size(), 12u) << "three frames of 5000 bytes in fragments of 1400";
    for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(rtp_ts(pkts[i]), grid_ts[i / 4]) << i;
  }
  auto apkts = audio.rtp_peer.recv_all();
  ASSERT_EQ(apkts.size(), 1u);
  EXPECT_EQ(rtp_ts(apkts[0]), 5000000u * 48u / 1000u) << "audio on the same clock base";
  hal_video_store(g_device.video_info, before);
}

TEST_F(WallClock, DateHeaderIsTheWallClockInGmt) {
  struct Case {
    int64_t seconds;
    const char* date;
  };
  const Case cases[] = {
      {0, "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"},
      {784111777, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"},
      {951782400, "Date: Tue, 29 Feb 2000 00:00:00 GMT\r\n"},
      {1735689599, "Date: Tue, 31 Dec 2024 23:59:59 GMT\r\n"},
  };
  for (const Case& c : cases) {
    emu_wall_clock_set(c.seconds * 1000000 + 999999);
    char text[128] = "CSeq: 3\r\n";
    rtsp_add_date_header(text, sizeof text);
    EXPECT_EQ(std::string(text), std::string("CSeq: 3\r\n") + c.date) << c.seconds;
  }
}

// The description's time is the wall clock in NTP seconds, in the unit's single precision:
// a multiple of 256 within 256 s of the exact value.
TEST_F(WallClock, SessionDescriptionTimeIsTheWallClockInNtpSeconds) {
  for (int64_t s : {int64_t{1700000000}, int64_t{1900000123}}) {
    emu_wall_clock_set(s * 1000000);
    char text[32];
    rtsp_ntp_time_string(text, sizeof text);
    long long v = std::atoll(text);
    EXPECT_EQ(v % 256, 0) << text;
    EXPECT_LE(std::llabs(v - (s + 2208988800LL)), 256) << text;
  }
}

}  // namespace
