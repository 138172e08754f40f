// Socket helpers, the send scheduler's passes and the reply writer.
#include "platform/rtsp/rtsputils.h"
#include "platform/rtsp/send_scheduler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "common/device_state.h"
#include "common/network_sta_manage.h"
#include "emu/net/net.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/queues/microphone_service.h"
#include "port/port.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", "0", 1);
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override { emu_net_reset_interfaces(); }
  TempRoot root_;
};

// ---- socket helpers ----

int next_fd() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  close(fd);
  return fd;
}

TEST_F(NetTest, ConnectWithoutListenerFailsAndLeavesNoSocket) {
  // A port nobody listens on: bind one, note it, close it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback("127.0.0.1", 0);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = local_port(probe);
  close(probe);
  int before = next_fd();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tcp_connect(port, "127.0.0.1"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("connect() error in tcp_connect.\n"), std::string::npos);
  EXPECT_EQ(next_fd(), before);
}

TEST_F(NetTest, ConnectedSocketWaitsAtMostFiveSecondsPerRead) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback("127.0.0.1", 0);
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  int fd = tcp_connect(local_port(ls), "127.0.0.1");
  ASSERT_GE(fd, 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 5);
  int keep = 0;
  len = sizeof keep;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
  EXPECT_NE(keep, 0);
  close(fd);
  close(ls);
}

TEST_F(NetTest, ListenerIsNonBlockingOnTheUnitAddressAndAcceptWaitsForNobody) {
  int ls = tcp_listen(0);
  ASSERT_GE(ls, 0);
  EXPECT_NE(fcntl(ls, F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.100.1");
  LogCapture log;
  EXPECT_LT(tcp_accept(ls), 0);
  EXPECT_TRUE(log.lines().empty());
  // A client that connects is accepted with a notice.
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback("127.0.100.1", ntohs(a.sin_port));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int s = -1;
  ASSERT_TRUE(wait_until([&] { return (s = tcp_accept(ls)) > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(log.contains("cli_fd = "));
  close(s);
  close(c);
  close(ls);
}

TEST_F(NetTest, WriteHandsLargeDataOverInPieces) {
  // Small buffers from the start (set before the connection, so that the window agrees).
  int small = 2048;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(ls, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in a = loopback("127.0.0.1", 0);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  a.sin_port = htons(local_port(ls));
  TcpPair pair(-1, -1);
  pair.client = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(connect(pair.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pair.server = accept(ls, nullptr, nullptr);
  close(ls);
  ASSERT_GE(pair.server, 0);
  std::vector<uint8_t> data(256 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got;
  bool backed_up = false;
  std::thread reader([&] {
    // Read only once the writer is held up: bytes wait unsent because the peer has no room.
    backed_up = wait_until(
        [&] {
          int unsent = 0;
          return ioctl(pair.server, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    uint8_t buf[700];
    while (got.size() < data.size()) {
      ssize_t n = recv(pair.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(tcp_write(pair.server, data.data(), static_cast<int>(data.size())), 0);
  reader.join();
  EXPECT_TRUE(backed_up) << "the data fitted the socket buffers; the write was never held up";
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or out of order";
  close(pair.server);
}

// The write without waiting: what the socket takes now, 0 once it takes nothing, -1 once the
// peer is gone; the bytes it took arrive whole and in order.
TEST_F(NetTest, WriteSomeTakesWhatTheSocketTakesWithoutWaiting) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
  std::vector<uint8_t> sent;
  int n = 0;
  size_t writes = 0;
  while ((n = tcp_write_some(sv[0], data.data(), static_cast<int>(data.size()))) > 0) {
    sent.insert(sent.end(), data.begin(), data.begin() + n);
    ++writes;
    ASSERT_LT(writes, 100000u) << "the socket never filled";
  }
  EXPECT_EQ(n, 0) << "a full socket takes nothing and the call does not wait";
  EXPECT_FALSE(sent.empty());
  std::vector<uint8_t> got(sent.size());
  size_t at = 0;
  while (at < got.size()) {
    ssize_t r = recv(sv[1], got.data() + at, got.size() - at, 0);
    ASSERT_GT(r, 0);
    at += static_cast<size_t>(r);
  }
  EXPECT_TRUE(got == sent);
  close(sv[1]);
  EXPECT_EQ(tcp_write_some(sv[0], data.data(), 10), -1) << "the peer has gone";
  EXPECT_EQ(tcp_write_some(sv[0], nullptr, 10), -1);
  close(sv[0]);
}

TEST_F(NetTest, ReadFillsThePeerAddress) {
  TcpPair pair;
  send_text(pair.client, "hello");
  char buf[16] = {};
  sockaddr_in peer{};
  EXPECT_EQ(tcp_read(pair.server, buf, sizeof buf, reinterpret_cast<sockaddr*>(&peer)), 5);
  EXPECT_EQ(peer.sin_addr.s_addr, addr_of("127.0.0.1"));
  EXPECT_EQ(ntohs(peer.sin_port), local_port(pair.client));
  close(pair.client);
  pair.client = -1;
  EXPECT_EQ(tcp_read(pair.server, buf, sizeof buf, reinterpret_cast<sockaddr*>(&peer)), 0);
  close(pair.server);
}

TEST_F(NetTest, AddressText) {
  char text[80];
  sockaddr_in v4 = loopback("127.3.100.1", 1);
  EXPECT_STREQ(sock_ntop_host(reinterpret_cast<sockaddr*>(&v4), sizeof v4, text, sizeof text), "127.3.100.1");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  EXPECT_STREQ(sock_ntop_host(reinterpret_cast<sockaddr*>(&v6), sizeof v6, text, sizeof text),
               "sock_ntop_host: unknown AF_xxx: 10, len 28");
}

TEST_F(NetTest, WirelessStatisticsProbe) {
  EXPECT_EQ(wifi_stats_probe(), 0);
  emu_net_set_interface("wlan0", false, 0);
  LogCapture log;
  EXPECT_EQ(wifi_stats_probe(), -1);
  EXPECT_TRUE(log.contains("Error performing SIOCGIWSTATS"));
}

// ---- session numbers ----

TEST(ReplyWriter, SessionNumbersJoinTwoWords) {
  EXPECT_EQ(u64_from_words(0x89ABCDEFu, 0x01234567u), 0x0123456789ABCDEFull);
}

// ---- send scheduler ----

// One client track: an RTP sender (and an RTCP one) towards loopback peers.
struct TestTrack {
  UdpPeer rtp_peer;
  UdpPeer rtcp_peer;
  RtspTrack track;
  RtspRtcpTrack rtcp;
  int slot = -1;
  TestTrack(int kind, bool with_rtcp) {
    track.kind = kind;
    track.rtp = rtp_session_create(rtp_peer.addr(), rtp_peer.port(), RTP_SESSION_TAG);
    if (track.rtp) track.rtp->own_client = 1;  // the own form, whose sizes the cases count
    if (with_rtcp) rtcp.rtcp = rtcp_session_create(rtcp_peer.addr(), rtcp_peer.port());
    slot = schedule_add(&track, with_rtcp ? &rtcp : nullptr);
  }
  ~TestTrack() {
    if (slot >= 0) schedule_remove(slot);
    rtp_session_destroy(track.rtp);
    rtcp_session_destroy(rtcp.rtcp);
  }
};

class Scheduler : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    for (auto& e : g_schedule_table) e = ScheduleEntry{};
    g_rtsp_started_tracks = 0;
    ASSERT_EQ(ringfifo_video_alloc(4096), 0);
    ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    ASSERT_EQ(ringfifo_relay_video_alloc(4096), 0);
    ASSERT_EQ(ringfifo_relay_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    ASSERT_EQ(micp_buffer_init(), 0);
    g_device.speak_on = 1;
    // The server hands the scheduler its link status fill at its start.
    schedule_set_status_fill(rtsp_fill_link_status);
  }
  void TearDown() override {
    ringfifo_video_free();
    ringfifo_audio_free();
    ringfifo_relay_video_free();
    ringfifo_relay_audio_free();
    micp_buffer_free();
    g_device.speak_on = 0;
    NetTest::TearDown();
  }
  static void put_video(int32_t type, size_t len = 100, bool relay = false) {
    std::vector<uint8_t> f(len, 0x41);
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1;
    if (relay) {
      ringfifo_relay_video_put(f.data(), static_cast<int32_t>(len), type, 0);
    } else {
      ringfifo_video_put(f.data(), static_cast<int32_t>(len), type, 0);
    }
  }
  static void put_audio(bool relay = false) {
    uint8_t adts[40] = {0xFF, 0xF1, 0x4C, 0x80};
    (relay ? ringfifo_relay_audio_put : ringfifo_audio_put)(adts, sizeof adts, 0, 0);
  }
};

TEST_F(Scheduler, AddTakesTheFirstFreeEntryAndRefusesOneMoreThanTheTable) {
  RtspTrack tracks[SCHEDULE_ENTRIES + 1];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(schedule_add(&tracks[i], nullptr), i);
  schedule_remove(1);
  EXPECT_EQ(schedule_add(&tracks[3], nullptr), 1);
  for (int i = 3; i < SCHEDULE_ENTRIES; ++i) EXPECT_EQ(schedule_add(&tracks[i], nullptr), i);
  EXPECT_EQ(schedule_add(&tracks[SCHEDULE_ENTRIES], nullptr), -1);
  EXPECT_EQ(g_schedule_table[5].send_cb, &rtp_send_media);
  EXPECT_EQ(schedule_start(-1), -1);
  EXPECT_EQ(schedule_remove(SCHEDULE_ENTRIES), -1);
  for (int i = 0; i < SCHEDULE_ENTRIES; ++i) schedule_remove(i);
}

TEST_F(Scheduler, EveryPassTakesOneOfEachEvenWithoutEntries) {
  for (int i = 0; i < 3; ++i) {
    put_video(RINGFIFO_FRAME_OTHER);
    put_audio();
    uint8_t b[10] = {};
    micp_buffer_put(b, 10, 26);
  }
  EXPECT_EQ(schedule_step(port_now_ms()), 3);
  EXPECT_EQ(g_video_fifo.count.load(), 2);
  EXPECT_EQ(g_audio_fifo.count.load(), 2);
  EXPECT_EQ(g_micp_buffer.count.load(), 2);
  EXPECT_EQ(g_device.link_status.head_tag[1].load(), 0x0F) << "the status packet is rebuilt every pass";
  EXPECT_EQ(schedule_step(port_now_ms()), 3);
  EXPECT_EQ(schedule_step(port_now_ms()), 3);
  EXPECT_EQ(schedule_step(port_now_ms()), 0);
}

// The status packet carries the record the server's fill builds before every pass; without a
// fill handed in, the record as the device state holds it.
TEST_F(Scheduler, StatusPacketCarriesTheRecordOfTheFillTheServerHandedIn) {
  struct Case {
    const char* name;
    ScheduleStatusFill fill;
    int32_t width;
  };
  const HalVideoFormat before = hal_video_load(g_device.video_info);
  hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
  const Case cases[] = {
      {"the_servers_fill", rtsp_fill_link_status, 1920},
      {"no_fill", nullptr, 77},
  };
  for (const Case& c : cases) {
    TestTrack video(0, true);
    schedule_start(video.slot);
    schedule_set_status_fill(c.fill);
    g_device.link_status.width = 77;
    schedule_step(5000);
    const auto wire = video.rtcp_peer.recv();
    ASSERT_EQ(wire.size(), LINK_STATUS_BYTES) << c.name;
    LinkStatusPacket got;
    link_status_decode(wire.data(), got);
    EXPECT_EQ(got.width.load(), c.width) << c.name;
  }
  hal_video_store(g_device.video_info, before);
}

TEST_F(Scheduler, StartedTrackIsServedFromItsFirstKeyFrame) {
  TestTrack video(0, true);
  EXPECT_EQ(schedule_step(1000), 0);
  put_video(RINGFIFO_FRAME_OTHER);
  schedule_step(1000);
  EXPECT_TRUE(video.rtp_peer.recv(50).empty()) << "SETUP without PLAY: paused";
  int before = g_rtsp_started_tracks;
  ASSERT_EQ(schedule_start(video.slot), 0);
  EXPECT_EQ(g_rtsp_started_tracks.load(), before + 1);
  EXPECT_EQ(video.track.started, 1);
  put_video(RINGFIFO_FRAME_OTHER);
  schedule_step(1000);
  EXPECT_TRUE(video.rtp_peer.recv(50).empty()) << "no key frame yet";
  put_video(RINGFIFO_FRAME_KEY);
  schedule_step(1000);
  EXPECT_EQ(video.rtp_peer.recv().size(), 113u);
  put_video(RINGFIFO_FRAME_OTHER);
  schedule_step(1000);
  EXPECT_EQ(video.rtp_peer.recv().size(), 113u);
  schedule_pause(video.slot);
  put_video(RINGFIFO_FRAME_KEY);
  schedule_step(1000);
  EXPECT_TRUE(video.rtp_peer.recv(50).empty()) << "paused";
}

TEST_F(Scheduler, TwoClientsGetEveryFrameAndEachItsStatusPacketOncePerInterval) {
  TestTrack a(0, true), b(0, true);
  schedule_start(a.slot);
  schedule_start(b.slot);
  put_video(RINGFIFO_FRAME_KEY);
  schedule_step(5000);
  for (TestTrack* t : {&a, &b}) {
    EXPECT_EQ(t->rtp_peer.recv().size(), 113u);
    EXPECT_EQ(t->rtcp_peer.recv().size(), LINK_STATUS_BYTES) << "first visit sends the status";
  }
  for (uint32_t now : {5100u, 5500u, 6000u}) {
    put_video(RINGFIFO_FRAME_OTHER);
    schedule_step(now);
  }
  for (TestTrack* t : {&a, &b}) {
    EXPECT_EQ(t->rtp_peer.recv_count(3).size(), 3u);
    EXPECT_TRUE(t->rtcp_peer.recv(20).empty());
  }
  schedule_step(5000 + SCHEDULE_STATUS_INTERVAL_MS);
  for (TestTrack* t : {&a, &b}) EXPECT_EQ(t->rtcp_peer.recv().size(), LINK_STATUS_BYTES);
  // The monotonic clock wrapping does not stop the status packets.
  schedule_step(0xFFFFFF00u);
  schedule_step(0xFFFFFF00u + SCHEDULE_STATUS_INTERVAL_MS);
  for (TestTrack* t : {&a, &b}) EXPECT_EQ(t->rtcp_peer.recv_count(2).size(), 2u);
}

TEST_F(Scheduler, AudioTrackSendsFramesAndRunsTheIntercomEveryPass) {
  TestTrack audio(1, true);
  TestTrack no_rtcp(1, false);
  schedule_start(audio.slot);
  schedule_start(no_rtcp.slot);
  put_audio();
  uint8_t mic[30];
  std::memset(mic, 0x33, sizeof mic);
  micp_buffer_put(mic, sizeof mic, 26);
  schedule_step(1);
  EXPECT_EQ(audio.rtp_peer.recv().size(), 12u + 40u - 7u + 4u);
  EXPECT_EQ(no_rtcp.rtp_peer.recv().size(), 12u + 40u - 7u + 4u);
  auto sent = audio.rtcp_peer.recv();
  ASSERT_EQ(sent.size(), sizeof mic);
  EXPECT_EQ(sent[0], 0x33);
  schedule_step(2);
  EXPECT_TRUE(audio.rtcp_peer.recv(50).empty()) << "no block, nothing sent";
}

TEST_F(Scheduler, ReceiverRolesServeTheRelayFifosWithoutStatusOrIntercom) {
  g_device.dev_type = DEV_RX_NET;
  TestTrack video(0, true), audio(1, true);
  schedule_start(video.slot);
  schedule_start(audio.slot);
  put_video(RINGFIFO_FRAME_KEY);          // the transmitter's ring: not served here
  put_video(RINGFIFO_FRAME_KEY, 100, true);
  put_audio(true);
  uint8_t mic[8] = {};
  micp_buffer_put(mic, 8, 26);
  EXPECT_EQ(schedule_step(1), 2);
  EXPECT_EQ(video.rtp_peer.recv().size(), 112u) << "receiver roles send the frame from its second byte";
  EXPECT_FALSE(audio.rtp_peer.recv().empty());
  EXPECT_TRUE(video.rtcp_peer.recv(50).empty());
  EXPECT_TRUE(audio.rtcp_peer.recv(50).empty());
  EXPECT_EQ(g_video_fifo.count.load(), 1);
  EXPECT_EQ(g_micp_buffer.count.load(), 1);
}

// The transmitter never sends a frame captured more than 100 ms ago once a newer key frame
// waits: the frames before that key frame are dropped, and the stream goes on from it.
// In one pass an own receiver gets a frame whole and a player that is no own receiver the
// first of its paced packets; later passes, with no new frame, send that player the rest as
// they fall due, and the pass leaves the time of the next one for the scheduler's wait.
TEST_F(Scheduler, PlayersThatAreNoOwnReceiversGetTheirPacketsPaced) {
  ringfifo_video_free();
  ASSERT_EQ(ringfifo_video_alloc(65536), 0);
  TestTrack own(0, false), player(0, false);
  player.track.rtp->own_client = 0;
  schedule_start(own.slot);
  schedule_start(player.slot);
  // A key frame of one IDR slice: 20 FU-A fragments in the standard form.
  std::vector<uint8_t> f(4 + 1 + 19 * 1398 + 700, 0x41);
  f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
  ringfifo_video_put(f.data(), static_cast<int32_t>(f.size()), RINGFIFO_FRAME_KEY, 0);
  auto queued = [](UdpPeer& peer) {
    size_t n = 0;
    while (!peer.recv(0).empty()) ++n;
    return n;
  };
  const uint64_t t0 = 50000000;
  EXPECT_EQ(schedule_step(50000, t0), 1);
  EXPECT_EQ(queued(own.rtp_peer), 20u) << "the own form at once";
  EXPECT_EQ(queued(player.rtp_peer), 4u) << "those due within the slack";
  EXPECT_EQ(g_schedule_pace_due_us.load(), t0 + 4 * RTP_PACE_GAP_US);
  // Passes at the times the last one left: the rest leave four a pass, the last 1.9 ms after
  // the first.
  int passes = 0;
  for (uint64_t due = g_schedule_pace_due_us; due != 0; due = g_schedule_pace_due_us) {
    EXPECT_EQ(schedule_step(static_cast<uint32_t>(due / 1000), due), 0);
    ++passes;
    EXPECT_LE(due, t0 + 19 * RTP_PACE_GAP_US);
  }
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(queued(player.rtp_peer), 16u);
  EXPECT_EQ(queued(own.rtp_peer), 0u);
  EXPECT_EQ(g_schedule_pace_due_us.load(), 0u) << "nothing waits";
}

// A player that is no own receiver gets, on each track's RTCP port, RTCP alone: a sender
// report before the track's first media packet and then one per interval; never the status
// packet or the intercom audio that own receivers get there. The reports of both tracks
// describe one clock: the moment a report's NTP time names has one capture time on both.
TEST_F(Scheduler, PlayersThatAreNoOwnReceiversGetSenderReportsOnTheirRtcpPortsAndNothingElse) {
  struct Role {
    int32_t dev_type;
    double capture_s;  // the transmitter's capture clock at the frames (a relay's frames carry it)
  };
  for (const Role role : {Role{DEV_TX, 0}, Role{DEV_RX, 60000.0}}) {
    SCOPED_TRACE(role.dev_type);
    g_device.dev_type = role.dev_type;
    const bool tx = dev_is_tx(role.dev_type);
    schedule_reset_clocks();
    TestTrack video(0, true), audio(1, true);
    for (TestTrack* t : {&video, &audio}) {
      rtp_session_standard(t->track.rtp);
      t->track.rtp->raw_audio = 0;
    }
    schedule_start(video.slot);
    schedule_start(audio.slot);
    const uint32_t t0_ms = 50000;
    const uint64_t t0_us = uint64_t{t0_ms} * 1000;
    auto report = [](const std::vector<uint8_t>& d, uint32_t ssrc, uint64_t* ntp, uint32_t* ts) {
      ASSERT_GE(d.size(), 28u);
      EXPECT_EQ(d[0], 0x80);
      EXPECT_EQ(d[1], RTCP_PT_SR);
      EXPECT_TRUE(rtcp_parse_compound(d.data(), d.size(), nullptr));
      const uint32_t got_ssrc = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
      EXPECT_EQ(got_ssrc, ssrc);
      *ntp = 0;
      for (int i = 8; i < 16; ++i) *ntp = *ntp << 8 | d[static_cast<size_t>(i)];
      *ts = uint32_t{d[16]} << 24 | uint32_t{d[17]} << 16 | uint32_t{d[18]} << 8 | d[19];
    };
    if (tx) {
      // The transmitter knows its clock from the start: the first reports go out before any
      // frame, in the pass after the PLAY.
      schedule_step(t0_ms, t0_us);
    } else {
      schedule_step(t0_ms, t0_us);
      EXPECT_TRUE(video.rtcp_peer.recv(50).empty()) << "a relay that has relayed nothing knows no clock yet";
    }
    // A key frame, an AAC frame and a microphone block captured at capture_s (on the
    // transmitter: 40 ms before the pass).
    const uint64_t capture_us = tx ? t0_us - 40000 : 0;
    const uint32_t video_pts = tx ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(std::llround(role.capture_s * 90000)));
    const uint32_t audio_pts = tx ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(std::llround(role.capture_s * 48000)));
    std::vector<uint8_t> key(100, 0x41);
    key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1, key[4] = 0x65;
    uint8_t adts[40] = {0xFF, 0xF1, 0x4C, 0x80, 0x05, 0x1F, 0xFC};
    if (tx) {
      ringfifo_video_put(key.data(), 100, RINGFIFO_FRAME_KEY, capture_us);
      ringfifo_audio_put(adts, sizeof adts, capture_us, 0);
    } else {
      ringfifo_relay_video_put(key.data(), 100, RINGFIFO_FRAME_KEY, video_pts);
      ringfifo_relay_audio_put(adts, sizeof adts, audio_pts, 0);
    }
    uint8_t mic[16] = {0x33};
    micp_buffer_put(mic, sizeof mic, 26);
    schedule_step(t0_ms + 10, t0_us + 10000);
    EXPECT_FALSE(video.rtp_peer.recv().empty());
    EXPECT_FALSE(audio.rtp_peer.recv().empty());
    uint64_t ntp_v = 0, ntp_a = 0;
    uint32_t ts_v = 0, ts_a = 0;
    report(video.rtcp_peer.recv(), video.track.rtp->ssrc, &ntp_v, &ts_v);
    report(audio.rtcp_peer.recv(), audio.track.rtp->ssrc, &ntp_a, &ts_a);
    EXPECT_TRUE(video.rtcp_peer.recv(50).empty()) << "one report, no status packet";
    EXPECT_TRUE(audio.rtcp_peer.recv(50).empty()) << "one report, no intercom block";
    // Both name one moment: on the transmitter the pass's time on the capture clock; on a
    // relay the frames arrived then, so it stands for their capture time.
    EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(ntp_v - ntp_a)), 0.0, 4295.0 * 1000) << "within 1 ms";
    const double expect_s = tx ? static_cast<double>(t0_us) / 1e6 : role.capture_s;
    const uint32_t first_report_ms = tx ? t0_ms : t0_ms + 10;
    EXPECT_NEAR(static_cast<int32_t>(ts_v - static_cast<uint32_t>(static_cast<uint64_t>(std::llround(expect_s * 90000)))) / 90.0, 0.0, 1.0);
    // The audio report names the frame whose sound a player presents then: an AAC decoder
    // gives a unit's sound out one unit (1024 samples) late.
    EXPECT_NEAR(static_cast<int32_t>(ts_a - AAC_FRAME_SAMPLES -
                                     static_cast<uint32_t>(static_cast<uint64_t>(std::llround(expect_s * 48000)))) /
                    48.0,
                0.0, 1.0);
    // One interval later the next reports, with the packets and octets sent; between, none.
    schedule_step(t0_ms + 1000, t0_us + 1000000);
    EXPECT_TRUE(video.rtcp_peer.recv(50).empty());
    schedule_step(t0_ms + 10 + RTCP_SR_INTERVAL_MS, t0_us + 10000 + uint64_t{RTCP_SR_INTERVAL_MS} * 1000);
    const auto next = video.rtcp_peer.recv();
    uint64_t ntp2 = 0;
    uint32_t ts2 = 0;
    report(next, video.track.rtp->ssrc, &ntp2, &ts2);
    EXPECT_EQ(ts2 - ts_v, (t0_ms + 10 + RTCP_SR_INTERVAL_MS - first_report_ms) * 90u) << "the clock runs on at 90 kHz";
    EXPECT_EQ(uint32_t{next[20]} << 24 | uint32_t{next[21]} << 16 | uint32_t{next[22]} << 8 | next[23], 1u);
    EXPECT_FALSE(audio.rtcp_peer.recv().empty());
  }
}

TEST_F(Scheduler, StaleFramesGiveWayToTheNewestWaitingKeyFrame) {
  TestTrack video(0, false);
  schedule_start(video.slot);
  auto put = [](int32_t type, uint64_t capture_us, uint8_t mark) {
    std::vector<uint8_t> f(100, mark);
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1;
    ringfifo_video_put(f.data(), 100, type, capture_us);
  };
  struct Case {
    const char* what;
    uint64_t now_us;
    std::vector<std::tuple<int32_t, uint64_t, uint8_t>> queued;  // type, capture time, mark
    uint8_t sent_first;
    int32_t left;
    uint64_t skipped;  // counted as skipped
  };
  const Case cases[] = {
      {"fresh backlog: sent in order", 10050000,
       {{RINGFIFO_FRAME_KEY, 10000000, 1}, {RINGFIFO_FRAME_OTHER, 10016000, 2}, {RINGFIFO_FRAME_KEY, 10033000, 3}}, 1,
       2, 0},
      {"at the age limit: sent in order", 10100000,
       {{RINGFIFO_FRAME_OTHER, 10000000, 1}, {RINGFIFO_FRAME_KEY, 10016000, 2}}, 1, 1, 0},
      {"old backlog, no newer key frame: sent in order", 20300000,
       {{RINGFIFO_FRAME_KEY, 20000000, 4}, {RINGFIFO_FRAME_OTHER, 20016000, 5}, {RINGFIFO_FRAME_OTHER, 20033000, 6}}, 4,
       2, 0},
      {"just over the limit: skips to the key frame behind", 10100001,
       {{RINGFIFO_FRAME_OTHER, 10000000, 1}, {RINGFIFO_FRAME_KEY, 10016000, 2}, {RINGFIFO_FRAME_OTHER, 10033000, 3}},
       2, 1, 1},
      {"old backlog: skips to the newest key frame", 30300000,
       {{RINGFIFO_FRAME_OTHER, 30000000, 7},
        {RINGFIFO_FRAME_KEY, 30016000, 8},
        {RINGFIFO_FRAME_OTHER, 30033000, 9},
        {RINGFIFO_FRAME_KEY, 30250000, 10},
        {RINGFIFO_FRAME_OTHER, 30266000, 11}},
       10, 1, 3},
  };
  for (const Case& c : cases) {
    ringfifo_video_reset();
    for (const auto& [type, t, mark] : c.queued) put(type, t, mark);
    const uint64_t skipped_before = g_video_stale_skipped;
    schedule_step(static_cast<uint32_t>(c.now_us / 1000), c.now_us);
    EXPECT_EQ(g_video_stale_skipped - skipped_before, c.skipped) << c.what;
    auto p = video.rtp_peer.recv();
    ASSERT_EQ(p.size(), 113u) << c.what;
    EXPECT_EQ(p.back(), c.sent_first) << c.what;
    EXPECT_EQ(g_video_fifo.count.load(), c.left) << c.what;
  }
}

TEST_F(Scheduler, ThreadWaitsForPutsAndStopsOnItsFlag) {
  TestTrack video(0, false);
  schedule_start(video.slot);
  g_schedule_stop = 0;
  std::thread t([] { schedule_do(nullptr); });
  put_video(RINGFIFO_FRAME_KEY);
  EXPECT_EQ(video.rtp_peer.recv().size(), 113u);
  put_video(RINGFIFO_FRAME_OTHER);
  EXPECT_EQ(video.rtp_peer.recv().size(), 113u);
  g_schedule_stop = 1;
  ringfifo_notify_put();
  t.join();
  g_schedule_stop = 0;
}

}  // namespace
