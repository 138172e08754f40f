// The receiver's receive loop and intercom loop: status packets against their effects
// (format follow, channel follow, the replies), datagrams taken only from the RTSP peer,
// and the intercom exchange with that peer.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "common/params.h"
#include "emu/clock.h"
#include "emu/net/net.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/queues/microphone_service.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

inline bool operator==(const HalVideoFormat& a, const HalVideoFormat& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.scan == b.scan;
}
inline std::ostream& operator<<(std::ostream& os, const HalVideoFormat& f) {
  return os << f.width << "x" << f.height << "@" << f.fps << (f.scan ? "i" : "p");
}

namespace {

using namespace std::chrono_literals;

struct Status {
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t fps = 60;
  int32_t scan = 0;
  int32_t channel = 0;
  int32_t bitrate = 8;
};

std::vector<uint8_t> wire(const Status& s, size_t len = LINK_STATUS_BYTES) {
  LinkStatusPacket p;
  for (int i = 0; i < 4; ++i) {
    p.head_tag[i] = LINK_STATUS_HEAD_TAG[i];
    p.tail_tag[i] = LINK_STATUS_TAIL_TAG[i];
  }
  p.width = s.width;
  p.height = s.height;
  p.fps = s.fps;
  p.scan = s.scan;
  p.wifi_ch_index = s.channel;
  p.venc_bitrate = s.bitrate;
  p.mac_tail[0] = 0x0A;
  p.mac_tail[1] = 0x0B;
  p.mac_tail[2] = 0x0C;
  p.panel_value5 = 5;
  std::vector<uint8_t> out(LINK_STATUS_BYTES);
  link_status_encode(p, out.data());
  out.resize(len, 0xEE);
  return out;
}

HalVideoFormat fmt(int32_t w, int32_t h, int32_t fps, int32_t scan) { return HalVideoFormat{h, w, fps, scan}; }

struct Reply {
  int pending, repeats, index, level, kind;
  bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << "{pending " << r.pending << ", repeats " << r.repeats << ", index " << r.index << ", level " << r.level
            << ", kind " << r.kind << "}";
}

class RecvLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(block_.k(), 0);
    setenv("KV_NET", std::to_string(block_.k()).c_str(), 1);
    port_path("/");
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_RX;
    params_load();
    emu_pauses_skip(true);  // the format follow's pauses pass at once; the board counts them
    g_rtspclient_stop = 0;  // the loops run as they do for a started client
    fresh();
  }
  void TearDown() override {
    g_rtspclient_stop = 1;
    emu_pauses_skip(false);
  }
  // The receiver as a client start finds it.
  void fresh() {
    hal_video_store(g_device.video_info, fmt(1920, 1080, 60, 0));
    hal_video_store(g_device.stream_video_info, HalVideoFormat{});
    g_device.link_status = LinkStatusPacket{};
    g_device.link_reply = LinkReply{};
    g_device.wifi_ch_index = 0;
    g_device.wifi_channel = 0;
    g_device.wifi_chn_changed = 0;
    g_device.stream_active = 0;
    g_device.vo_bind_stream = 0;
    g_device.vdec_ready = 1;
    g_device.venc_bitrate = 8;
    g_device.link_level = 8;
    g_chn_change_seen = 0;
    emu_paused_ms_reset();
    rtp_rx_reset();
    rtspclient_forget_server_ports();
    st_ = RecvLoopState{};
  }
  // Hands a status datagram to the loop as if it came from the transmitter.
  void status(const std::vector<uint8_t>& d) { rtspclient_status_packet(&st_, rx_.fd(), d.data(), d.size(), from_); }
  // The replies that came: the `due` ones waited for generously, then any more.
  std::vector<Reply> replies(size_t due) {
    std::vector<Reply> out;
    for (auto& d : tx_.recv_count(due)) {
      EXPECT_EQ(d.size(), LINK_REPLY_BYTES);
      if (d.size() != LINK_REPLY_BYTES) continue;
      LinkReply r;
      link_reply_decode(d.data(), r);
      out.push_back({r.chan_req_pending, r.chan_req_repeats, r.chan_req_index, r.level, r.kind});
    }
    return out;
  }

  NetBlock block_;
  TempRoot root_;
  UdpPeer rx_{"127.0.0.1"};  // the receiver's status socket
  UdpPeer tx_{"127.0.0.1"};  // the transmitter's
  sockaddr_in from_ = loopback("127.0.0.1", tx_.port());
  RecvLoopState st_;
};

// ---- format follow ----

TEST_F(RecvLoop, FormatFollowTable) {
  struct Case {
    const char* name;
    std::vector<HalVideoFormat> packets;
    size_t changes;   // "video data type change ..."
    size_t rejects;   // "the params faile ..."
    HalVideoFormat saved;  // the configuration's video section afterwards
    int32_t vdec_ready;  // a followed format clears it; this process has no decode path to rebuild
    uint64_t paused_ms;
  };
  const HalVideoFormat start = fmt(1920, 1080, 60, 0);
  const Case cases[] = {
      {"same_format_as_now", {start, start}, 0, 0, start, 1, 0},
      {"new_format_twice", {fmt(1280, 720, 60, 0), fmt(1280, 720, 60, 0)}, 1, 0, fmt(1280, 720, 60, 0), 0, 2000},
      {"interlaced_field_height", {fmt(1920, 540, 60, 1)}, 1, 0, fmt(1920, 540, 60, 1), 0, 2000},
      {"field_lines_288", {fmt(720, 288, 50, 1), fmt(720, 288, 50, 1)}, 0, 1, start, 1, 1000},
      {"frame_rate_61", {fmt(1920, 1080, 61, 0), fmt(1920, 1080, 61, 0)}, 0, 1, start, 1, 1000},
      {"width_599", {fmt(599, 480, 60, 0)}, 0, 1, start, 1, 1000},
      {"lowest_limits", {fmt(600, 400, 10, 0)}, 1, 0, fmt(600, 400, 10, 0), 0, 2000},
      // Inside the limits but larger than the decode path: followed, the reset refuses it.
      {"larger_than_the_decoder", {fmt(3840, 2160, 30, 0)}, 1, 0, fmt(3840, 2160, 30, 0), 0, 2000},
      {"invalid_then_valid", {fmt(720, 288, 50, 1), fmt(1280, 720, 50, 0)}, 1, 1, fmt(1280, 720, 50, 0), 0, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const char* key : {"video:video_width", "video:video_height", "video:video_fps", "video:video_scan"})
      params_set_int(key, -1);
    LogCapture log;
    for (const HalVideoFormat& f : c.packets) status(wire(Status{f.width, f.height, f.fps, f.scan}));
    EXPECT_EQ(log.count("video data type change ..."), c.changes);
    EXPECT_EQ(log.count("the params faile ..."), c.rejects);
    EXPECT_EQ(hal_video_load(g_device.video_info), c.packets.back()) << "video_info holds the last packet's format";
    EXPECT_EQ(g_device.vdec_ready, c.vdec_ready);
    // Every followed format asks for the reset; only the one too large for the decoder is refused.
    EXPECT_EQ(log.count("vdec reset skipped: the decode path is not up"),
              std::string(c.name) == "larger_than_the_decoder" ? 0u : c.changes);
    EXPECT_EQ(log.contains("vdec reset refused"), std::string(c.name) == "larger_than_the_decoder");
    EXPECT_EQ(emu_paused_ms(), c.paused_ms);
    if (c.changes) {
      HalVideoFormat saved{params_get_int("video:video_height"), params_get_int("video:video_width"),
                           params_get_int("video:video_fps"), params_get_int("video:video_scan")};
      EXPECT_EQ(saved, c.saved);
      EXPECT_EQ(g_device.vo_bind_stream, 1);
      EXPECT_EQ(g_device.stream_active, 0);
    } else {
      EXPECT_EQ(params_get_int("video:video_width"), -1) << "nothing saved";
    }
  }
}

// A format change empties the receive FIFOs and forgets the parameter sets of the old one.
TEST_F(RecvLoop, FormatChangeEmptiesTheFifosAndForgetsTheOldParameterSets) {
  ASSERT_EQ(ringfifo_video_alloc(4096), 0);
  ASSERT_EQ(ringfifo_audio_alloc(300), 0);
  const uint8_t frame[6] = {0, 0, 0, 1, 0x65, 0};
  ringfifo_video_put(frame, sizeof frame, 0, 0);
  ringfifo_audio_put(frame, sizeof frame, 0, 0);
  const uint8_t sps[9] = {0x67, 0x42, 0, 0x1f, 1, 2, 3, 4, 5};
  ASSERT_EQ(rtp_rx_set_sps(sps, sizeof sps), 0);
  g_device.stream_active = 1;
  status(wire(Status{1280, 720, 60, 0}));
  EXPECT_EQ(g_video_fifo.count, 0);
  EXPECT_EQ(g_audio_fifo.count, 0);
  EXPECT_EQ(rtp_rx_get_sps().len, 0u);
  EXPECT_EQ(g_device.stream_active, 0);
  ringfifo_video_free();
  ringfifo_audio_free();
}

TEST_F(RecvLoop, StreamFormatFollowsOnlyWhileTheStreamIsActive) {
  struct Case {
    const char* name;
    int32_t active;
    HalVideoFormat before;
    HalVideoFormat after;
  };
  const HalVideoFormat now = fmt(1920, 1080, 60, 0);
  const Case cases[] = {
      {"active_and_unknown", 1, fmt(0, 0, 0, 1), now},
      {"active_and_partly_known", 1, fmt(1920, 0, 60, 0), now},
      {"active_and_known", 1, fmt(1280, 720, 50, 0), fmt(1280, 720, 50, 0)},
      {"idle_clears_all_four", 0, fmt(1280, 720, 50, 1), HalVideoFormat{}},
      {"idle_and_unknown", 0, fmt(0, 0, 0, 1), fmt(0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    g_device.stream_active = c.active;
    hal_video_store(g_device.stream_video_info, c.before);
    status(wire(Status{}));
    EXPECT_EQ(hal_video_load(g_device.stream_video_info), c.after);
  }
}

// ---- channel follow ----

TEST_F(RecvLoop, ChannelFollowTable) {
  struct Case {
    const char* name;
    int32_t role;
    std::vector<int32_t> channels;  // one packet each
    int32_t ch_index;               // wifi_ch_index afterwards
    int32_t wifi_channel;
    int32_t chn_changed;            // wifi_chn_changed
    int32_t seen;                   // g_chn_change_seen
    int32_t reply_changed;          // chan_changed of link_reply
    size_t notices;                 // "TX change WIFI channel!!!"
  };
  const Case cases[] = {
      {"first_packet_never_changes", DEV_RX, {5}, 0, 5, 0, 0, 0, 0},
      {"second_packet_changes", DEV_RX, {0, 5}, 5, 5, 0, 1, 1, 1},
      {"first_change_of_the_process_only_marks", DEV_RX, {5, 5, 5}, 5, 5, 0, 1, 1, 1},
      {"later_changes_ask_for_a_restart", DEV_RX, {0, 5, 7}, 7, 7, 1, 1, 1, 2},
      {"index_out_of_range_is_ignored", DEV_RX, {0, 14, -1}, 0, 0, 0, 0, 0, 0},
      {"receiver_running_the_access_point", DEV_RX_NET, {0, 5}, 5, 0, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    g_device.dev_type = c.role;
    params_set_int("wifi:wifi_ch", -1);
    LogCapture log;
    for (int32_t ch : c.channels) status(wire(Status{1920, 1080, 60, 0, ch, 8}));
    EXPECT_EQ(g_device.wifi_ch_index, c.ch_index);
    EXPECT_EQ(g_device.wifi_channel, c.wifi_channel);
    EXPECT_EQ(g_device.wifi_chn_changed, c.chn_changed);
    EXPECT_EQ(g_chn_change_seen, c.seen);
    EXPECT_EQ(g_device.link_reply.chan_changed, c.reply_changed);
    EXPECT_EQ(log.count("TX change WIFI channel!!!"), c.notices);
    EXPECT_EQ(params_get_int("wifi:wifi_ch"), c.notices ? c.ch_index : -1);
  }
}

// ---- replies ----

TEST_F(RecvLoop, ReplyTable) {
  struct Case {
    const char* name;
    int32_t role;
    int32_t link_level;
    std::vector<int32_t> bitrates;  // one packet each
    std::vector<Reply> replies;
    int32_t venc_bitrate;  // afterwards
  };
  const Case cases[] = {
      {"level_equal_to_the_rate", DEV_RX, 8, {8, 8}, {}, 8},
      {"level_below_the_rate", DEV_RX, 5, {8}, {{0, 0, 0, 5, LINK_REPLY_LEVEL}}, 5},
      {"level_0_answers_every_packet",
       DEV_RX,
       0,
       {8, 8, 1},
       {{0, 0, 0, 0, LINK_REPLY_LEVEL}, {0, 0, 0, 0, LINK_REPLY_LEVEL}, {0, 0, 0, 0, LINK_REPLY_LEVEL}},
       1},
      {"receiver_running_the_access_point_never_answers", DEV_RX_NET, 0, {8}, {}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    g_device.dev_type = c.role;
    g_device.link_level = c.link_level;
    for (int32_t b : c.bitrates) status(wire(Status{1920, 1080, 60, 0, 0, b}));
    EXPECT_EQ(replies(c.replies.size()), c.replies);
    EXPECT_EQ(g_device.venc_bitrate, c.venc_bitrate);
  }
}

// A channel request set with 10 repeats goes out ten times with the pending byte 1 and an
// eleventh time with 0; then no more.
TEST_F(RecvLoop, ChannelRequestIsRepeatedTenTimesThenDropped) {
  g_device.link_reply.chan_req_pending = 1;
  g_device.link_reply.chan_req_repeats = 10;
  g_device.link_reply.chan_req_index = 6;
  for (int i = 0; i < 13; ++i) status(wire(Status{1920, 1080, 60, 0, 0, 8}));
  std::vector<Reply> want;
  for (int left = 9; left >= 0; --left) want.push_back({1, left, 6, 0, LINK_REPLY_CHANNEL});
  want.push_back({0, 0, 6, 0, LINK_REPLY_CHANNEL});
  EXPECT_EQ(replies(want.size()), want);
}

TEST_F(RecvLoop, ChannelRequestMetByTheTransmitterEndsWithoutAReply) {
  g_device.link_reply.chan_req_pending = 1;
  g_device.link_reply.chan_req_repeats = 10;
  g_device.link_reply.chan_req_index = 6;
  status(wire(Status{1920, 1080, 60, 0, 0, 8}));  // the first packet: index 0 is kept
  status(wire(Status{1920, 1080, 60, 0, 6, 8}));  // the transmitter moved to 6
  EXPECT_EQ(replies(1), (std::vector<Reply>{{1, 9, 6, 0, LINK_REPLY_CHANNEL}}));
  EXPECT_EQ(g_device.link_reply.chan_req_pending, 0);
  EXPECT_EQ(g_device.wifi_ch_index, 6);
}

// ---- datagram lengths ----

TEST_F(RecvLoop, StatusDatagramLengths) {
  g_device.link_level = 8;
  status(wire(Status{1920, 1080, 60, 0, 0, 8}));
  // Shorter than the fields the loop reads: dropped whole.
  LogCapture log;
  status(wire(Status{1280, 720, 60, 0, 0, 3}, LINK_STATUS_USED_BYTES - 1));
  EXPECT_EQ(g_device.link_status.width, 1920);
  EXPECT_EQ(g_device.venc_bitrate, 8);
  EXPECT_TRUE(log.contains("status datagram of 43 bytes dropped"));
  // Just long enough: it replaces what it holds, the record's tail stays.
  g_device.link_level = 3;
  status(wire(Status{1920, 1080, 60, 0, 0, 3}, LINK_STATUS_USED_BYTES));
  EXPECT_EQ(g_device.venc_bitrate, 3);
  EXPECT_EQ(g_device.link_status.mac_tail[0], 0x0A) << "bytes beyond the datagram kept";
  EXPECT_EQ(g_device.link_status.panel_value5, 5);
  // Longer than the record: only its 56 bytes are taken.
  const LinkReply before = g_device.link_reply;
  status(wire(Status{1920, 1080, 60, 0, 0, 3}, 200));
  EXPECT_EQ(g_device.link_status.tail_tag[3], LINK_STATUS_TAIL_TAG[3]);
  EXPECT_EQ(g_device.link_reply.level, before.level);
  EXPECT_EQ(g_device.link_reply.kind, before.kind);
  EXPECT_EQ(g_device.video_info.width, 1920);
}

// ---- the loop on real sockets: only the RTSP peer is heard ----

class PeerLoop : public RecvLoop {
 protected:
  std::string ip(int host) const { return "127." + std::to_string(block_.k()) + ".100." + std::to_string(host); }
  sockaddr_in unit_port(uint16_t port) const { return loopback(ip(2).c_str(), port); }
  // The transmitter's 200 reply to the SETUP of `track`, taken by the client.
  void setup_reply(TcpPair& rtsp, int track, const std::string& transport) {
    g_rtspclient_track = track;
    const std::string reply = "RTSP/1.0 200 OK\r\nSession: 7\r\nTransport: " + transport + "\r\n\r\n";
    ASSERT_EQ(send(rtsp.server, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(rtspclient_read_response(rtsp.client), 1);
    g_rtspclient_track = 0;
  }
};

TEST_F(PeerLoop, DatagramsFromAnyOtherAddressAreIgnored) {
  // The RTSP connection reaches the transmitter at 127.K.100.1; the loop hears only it.
  TcpPair rtsp(ip(1).c_str());
  ASSERT_GE(rtsp.client, 0);
  int socks[RECV_SOCKETS];
  rtspclient_recv_sockets(socks);
  for (int s : socks) ASSERT_GE(s, 0);
  rtspclient_recv_init(&st_, socks, RECV_SOCKETS, rtsp.client);
  ASSERT_EQ(st_.peer_addr, addr_of(ip(1).c_str()));
  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  g_device.link_level = 0;  // every status packet that is taken is answered

  UdpPeer genuine(ip(1).c_str());
  UdpPeer forged(ip(9).c_str());
  // A single-packet H.264 frame: header, the frame's first byte, the frame.
  std::vector<uint8_t> rtp = {0x80, 0x80 | RTP_PT_H264, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0x43};
  LogCapture log;
  forged.send_to(wire(Status{1280, 720, 60, 0, 3, 8}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  forged.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  // Both wait in their sockets: one pass visits both and takes neither.
  EXPECT_EQ(rtspclient_recv_step(&st_, 1000), 0);
  EXPECT_EQ(rtspclient_recv_step(&st_, 0), 0) << "nothing left";
  int taken = 0;
  EXPECT_EQ(g_device.video_info.width, 1920) << "the forged status packet changed nothing";
  EXPECT_EQ(g_video_fifo.count, 0) << "the forged RTP packet was not reassembled";
  EXPECT_TRUE(forged.recv_all(50).empty()) << "nobody answers a forged packet";
  EXPECT_TRUE(log.contains("dropped: not the RTSP peer"));

  // (The same format as now: a format change would empty the FIFO.)
  genuine.send_to(wire(Status{1920, 1080, 60, 0, 3, 5}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  genuine.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  EXPECT_TRUE(wait_until([&] { return (taken += rtspclient_recv_step(&st_, 100)) >= 2; }, 20s));
  EXPECT_EQ(g_device.venc_bitrate, 5) << "the transmitter's status packet is taken";
  EXPECT_EQ(g_video_fifo.count, 1) << "its RTP packet is reassembled";
  auto reply = genuine.recv();
  ASSERT_EQ(reply.size(), LINK_REPLY_BYTES) << "the reply goes to the transmitter";
  EXPECT_TRUE(forged.recv_all(50).empty());
  for (int s : socks) close(s);
  ringfifo_video_free();
  ringfifo_audio_free();
}

// A server whose SETUP replies named no server port: the first datagram on each socket fixes
// the port that socket hears. The transmitter's session sends each stream from one socket of
// its own, so another port of the same address (a player on the transmitter, or a forger on
// its address) is not heard after it.
TEST_F(PeerLoop, DatagramsFromAnotherPortOfTheTransmitterAreIgnored) {
  TcpPair rtsp(ip(1).c_str());
  ASSERT_GE(rtsp.client, 0);
  int socks[RECV_SOCKETS];
  rtspclient_recv_sockets(socks);
  for (int s : socks) ASSERT_GE(s, 0);
  rtspclient_recv_init(&st_, socks, RECV_SOCKETS, rtsp.client);
  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  g_device.link_level = 0;  // every status packet that is taken is answered

  UdpPeer status_src(ip(1).c_str()), rtp_src(ip(1).c_str()), other(ip(1).c_str());
  std::vector<uint8_t> rtp = {0x80, 0x80 | RTP_PT_H264, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0x43};
  // The session's first datagrams fix its ports.
  status_src.send_to(wire(Status{1920, 1080, 60, 0, 3, 5}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  rtp_src.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  int taken = 0;
  ASSERT_TRUE(wait_until([&] { return (taken += rtspclient_recv_step(&st_, 100)) >= 2; }, 20s));
  ASSERT_EQ(status_src.recv().size(), LINK_REPLY_BYTES);
  ASSERT_EQ(g_video_fifo.count, 1);

  LogCapture log;
  // Three status packets with an impossible frame rate, and an RTP packet, from another port.
  for (int i = 0; i < 3; ++i)
    other.send_to(wire(Status{1920, 1080, 61, 0, 4, 2}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  other.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  // The status port's own datagram marks the end: once it is taken, all four were seen.
  status_src.send_to(wire(Status{1920, 1080, 60, 0, 3, 5}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  ASSERT_TRUE(wait_until([&] {
    rtspclient_recv_step(&st_, 100);
    return !status_src.recv(0).empty();
  }, 20s));
  while (rtspclient_recv_step(&st_, 0) > 0) {
  }
  EXPECT_TRUE(log.contains("dropped: not the session's source port"));
  EXPECT_EQ(g_device.video_info.fps, 60) << "the forged status packets changed nothing";
  EXPECT_NE(g_device.wifi_ch_index, 4);
  EXPECT_EQ(g_device.venc_bitrate, 5);
  EXPECT_FALSE(log.contains("the params faile ..."));
  EXPECT_EQ(g_video_fifo.count, 1) << "the RTP packet from another port was not reassembled";
  EXPECT_TRUE(other.recv_all(50).empty()) << "nobody answers the other port";
  for (int s : socks) close(s);
  ringfifo_video_free();
  ringfifo_audio_free();
}

// The server ports a SETUP reply names, as the client keeps them for the reply's track.
TEST_F(PeerLoop, SetupRepliesNameTheServerPortsOfTheirTrack) {
  struct Case {
    const char* name;
    const char* transport;
    uint16_t rtp, rtcp;
  };
  const Case cases[] = {
      {"pair", "RTP/AVP;unicast;client_port=52741-52742;server_port=5004-5005", 5004, 5005},
      {"after_source", "RTP/AVP;unicast;client_port=52741-52742;destination=a;source=b;server_port=5010-5011", 5010,
       5011},
      {"one_port_then_the_next", "RTP/AVP;unicast;client_port=52741-52742;server_port=6000", 6000, 6001},
      {"none", "RTP/AVP;unicast;client_port=52741-52742", 0, 0},
      {"port_zero", "RTP/AVP;unicast;client_port=52741-52742;server_port=0-1", 0, 0},
      {"beyond_the_port_range", "RTP/AVP;unicast;client_port=52741-52742;server_port=70000-70001", 0, 0},
  };
  for (const Case& c : cases) {
    for (int track : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + " track " + std::to_string(track));
      TcpPair rtsp(ip(1).c_str());
      g_rtspclient_server_ports[track][0] = 1;  // what an earlier reply left
      g_rtspclient_server_ports[track][1] = 2;
      g_rtspclient_server_ports[1 - track][0] = 7;
      setup_reply(rtsp, track, c.transport);
      EXPECT_EQ(g_rtspclient_server_ports[track][0], c.rtp);
      EXPECT_EQ(g_rtspclient_server_ports[track][1], c.rtcp);
      EXPECT_EQ(g_rtspclient_server_ports[1 - track][0], 7) << "the other track's ports stay";
    }
  }
}

// The transmitter's SETUP replies name the ports its streams come from: from the first
// datagram on, only those ports of its address are heard (RTP of each track on its RTP
// socket, the video track's RTCP port on the status socket, the audio track's on the
// intercom socket). A forger on the transmitter's address whose datagrams come before the
// transmitter's first ones is not heard.
TEST_F(PeerLoop, OnlyTheServerPortsTheSetupRepliesNamedAreHeardFromTheFirstDatagramOn) {
  TcpPair rtsp(ip(1).c_str());
  ASSERT_GE(rtsp.client, 0);
  UdpPeer video_rtp(ip(1).c_str()), status_src(ip(1).c_str()), audio_rtp(ip(1).c_str()),
      intercom_src(ip(1).c_str()), forger(ip(1).c_str());
  setup_reply(rtsp, 0, "RTP/AVP;unicast;client_port=52741-52742;server_port=" + std::to_string(video_rtp.port()) +
                           "-" + std::to_string(status_src.port()));
  setup_reply(rtsp, 1, "RTP/AVP;unicast;client_port=62741-62742;server_port=" + std::to_string(audio_rtp.port()) +
                           "-" + std::to_string(intercom_src.port()));
  int socks[RECV_SOCKETS];
  rtspclient_recv_sockets(socks);
  for (int s : socks) ASSERT_GE(s, 0);
  rtspclient_recv_init(&st_, socks, RECV_SOCKETS, rtsp.client);
  ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  g_device.link_level = 0;  // every status packet that is taken is answered

  std::vector<uint8_t> rtp = {0x80, 0x80 | RTP_PT_H264, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0x43};
  LogCapture log;
  // The forger is first on every socket: three status packets with an impossible frame rate
  // and a channel, a video and an audio packet.
  for (int i = 0; i < 3; ++i)
    forger.send_to(wire(Status{1920, 1080, 61, 0, 4, 2}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  forger.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  forger.send_to(rtp, unit_port(RTSP_CLIENT_AUDIO_RTP_PORT));
  // Then the transmitter's own, queued behind them.
  status_src.send_to(wire(Status{1920, 1080, 60, 0, 3, 5}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  video_rtp.send_to(rtp, unit_port(RTSP_CLIENT_VIDEO_RTP_PORT));
  int taken = 0;
  ASSERT_TRUE(wait_until([&] { return (taken += rtspclient_recv_step(&st_, 100)) >= 2; }, 20s));
  EXPECT_EQ(taken, 2) << "only the transmitter's two datagrams were taken";
  EXPECT_TRUE(log.contains("dropped: not the session's source port"));
  EXPECT_EQ(g_device.video_info.fps, 60) << "the forged status packets changed nothing";
  EXPECT_FALSE(log.contains("the params faile ..."));
  EXPECT_NE(g_device.wifi_ch_index, 4);
  EXPECT_EQ(g_device.venc_bitrate, 5) << "the transmitter's status packet was taken";
  EXPECT_EQ(g_video_fifo.count, 1) << "only the transmitter's RTP packet was reassembled";
  EXPECT_EQ(status_src.recv().size(), LINK_REPLY_BYTES) << "the reply goes to the status port";
  EXPECT_TRUE(forger.recv_all(50).empty()) << "nobody answers the forger";
  for (int s : socks) close(s);

  // The intercom socket hears the audio track's RTCP port only, also before its first datagram.
  int sock = UdpCreate(RTSP_CLIENT_AUDIO_RTCP_PORT);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(speak_buffer_init(), 0);
  ASSERT_EQ(micp_buffer_init(), 0);
  SpeakLoopState sp;
  rtspclient_speak_init(&sp, sock, rtsp.client);
  g_device.listen_on = 1;
  g_device.speak_on = 1;
  const std::vector<uint8_t> voice = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3};
  const uint8_t mic[5] = {0xFF, 0xF1, 9, 9, 9};
  forger.send_to(voice, unit_port(RTSP_CLIENT_AUDIO_RTCP_PORT));
  rtspclient_speak_step(&sp, 1000);
  EXPECT_EQ(g_speak_buffer.count, 0) << "the forger's datagram is not queued";
  intercom_src.send_to(voice, unit_port(RTSP_CLIENT_AUDIO_RTCP_PORT));
  rtspclient_speak_step(&sp, 1000);
  EXPECT_EQ(g_speak_buffer.count, 1) << "the transmitter's intercom audio is";
  micp_buffer_put(mic, sizeof mic, INTERCOM_BLOCK_TAG);
  rtspclient_speak_step(&sp, 0);
  EXPECT_EQ(intercom_src.recv(), std::vector<uint8_t>(mic, mic + sizeof mic)) << "the microphone goes to it";
  EXPECT_TRUE(forger.recv_all(50).empty());
  g_device.listen_on = 0;
  g_device.speak_on = 0;
  close(sock);
  speak_buffer_free();
  micp_buffer_free();
  ringfifo_video_free();
  ringfifo_audio_free();
}

// A 1080p key frame reaches the receiver as one burst of some 150 datagrams, faster than a
// loop on a busy unit reads. The video socket holds a whole burst that nobody read yet.
TEST_F(PeerLoop, TheVideoSocketHoldsAKeyFramesBurstUnread) {
  int socks[RECV_SOCKETS];
  rtspclient_recv_sockets(socks);
  for (int s : socks) ASSERT_GE(s, 0);
  UdpPeer tx(ip(1).c_str());
  const int kDatagrams = 160;
  std::vector<uint8_t> packet(1400, 0x5A);
  const sockaddr_in to = unit_port(RTSP_CLIENT_VIDEO_RTP_PORT);
  for (int i = 0; i < kDatagrams; ++i) {
    packet[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(sendto(tx.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }
  // Only now is the socket read: what the kernel could not hold is gone.
  int got = 0;
  uint8_t buf[RECV_DATAGRAM_BYTES];
  pollfd p{socks[RECV_SOCKET_VIDEO], POLLIN, 0};
  while (got < kDatagrams && poll(&p, 1, 2000) == 1) {
    ASSERT_EQ(recv(p.fd, buf, sizeof buf, 0), static_cast<ssize_t>(packet.size()));
    EXPECT_EQ(buf[0], static_cast<uint8_t>(got)) << "in order, none missing";
    ++got;
  }
  EXPECT_EQ(got, kDatagrams);
  for (int s : socks) close(s);
}

TEST_F(PeerLoop, NoRtspConnectionMeansNoPeer) {
  int sock = UdpCreate(RTSP_CLIENT_VIDEO_RTCP_PORT);
  ASSERT_GE(sock, 0);
  int socks[RECV_SOCKETS] = {-1, -1, sock};
  rtspclient_recv_init(&st_, socks, RECV_SOCKETS, -1);
  EXPECT_EQ(st_.peer_addr, 0u);
  UdpPeer anyone(ip(1).c_str());
  anyone.send_to(wire(Status{1280, 720, 60, 0, 3, 8}), unit_port(RTSP_CLIENT_VIDEO_RTCP_PORT));
  EXPECT_EQ(rtspclient_recv_step(&st_, 1000), 0);
  EXPECT_EQ(g_device.video_info.width, 1920);
  close(sock);
}

// ---- intercom ----

TEST_F(PeerLoop, IntercomIsExchangedWithTheRtspPeerOnly) {
  TcpPair rtsp(ip(1).c_str());
  int sock = UdpCreate(RTSP_CLIENT_AUDIO_RTCP_PORT);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(speak_buffer_init(), 0);
  ASSERT_EQ(micp_buffer_init(), 0);
  SpeakLoopState sp;
  rtspclient_speak_init(&sp, sock, rtsp.client);
  UdpPeer genuine(ip(1).c_str());
  UdpPeer forged(ip(9).c_str());
  const std::vector<uint8_t> voice = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3};
  const uint8_t mic[5] = {0xFF, 0xF1, 9, 9, 9};

  // Speaking before the peer has sent anything: the frame has nowhere to go.
  g_device.speak_on = 1;
  g_device.listen_on = 0;
  micp_buffer_put(mic, sizeof mic, INTERCOM_BLOCK_TAG);
  rtspclient_speak_step(&sp, 0);
  EXPECT_EQ(g_micp_buffer.count, 0) << "taken";
  EXPECT_TRUE(genuine.recv_all(50).empty()) << "and dropped";

  // Listening: the forged datagram is not queued and does not become the peer.
  g_device.listen_on = 1;
  forged.send_to(voice, unit_port(RTSP_CLIENT_AUDIO_RTCP_PORT));
  rtspclient_speak_step(&sp, 1000);
  EXPECT_EQ(g_speak_buffer.count, 0);
  micp_buffer_put(mic, sizeof mic, INTERCOM_BLOCK_TAG);
  rtspclient_speak_step(&sp, 0);
  EXPECT_TRUE(forged.recv_all(50).empty());

  genuine.send_to(voice, unit_port(RTSP_CLIENT_AUDIO_RTCP_PORT));
  rtspclient_speak_step(&sp, 1000);
  EXPECT_EQ(g_speak_buffer.count, 1) << "the transmitter's intercom audio reaches the speaker queue";
  micp_buffer_put(mic, sizeof mic, INTERCOM_BLOCK_TAG);
  rtspclient_speak_step(&sp, 0);
  EXPECT_EQ(genuine.recv(), std::vector<uint8_t>(mic, mic + sizeof mic)) << "the microphone goes to the peer";
  EXPECT_TRUE(forged.recv_all(50).empty());

  // Not listening: the datagram waits in the socket.
  g_device.listen_on = 0;
  genuine.send_to(voice, unit_port(RTSP_CLIENT_AUDIO_RTCP_PORT));
  rtspclient_speak_step(&sp, 0);
  EXPECT_EQ(g_speak_buffer.count, 1);
  close(sock);
  speak_buffer_free();
  micp_buffer_free();
}

}  // namespace
