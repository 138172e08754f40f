// RTP senders and the status channel on real loopback sockets.
#include "platform/rtsp/rtputils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/device_state.h"
#include "emu/net/net.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/speaker/speak_service.h"
#include "tests/platform/rtsp/adts_frames.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

namespace {

uint16_t be16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

class RtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", "0", 1);
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override { emu_net_reset_interfaces(); }

  // A session towards one of the system's own receivers (own = true), which get the
  // system's own H.264 form, or towards any other player.
  RtpSession* session_to(const UdpPeer& peer, bool own = true) {
    RtpSession* s = rtp_session_create(peer.addr(), peer.port(), RTP_SESSION_TAG);
    EXPECT_NE(s, nullptr);
    if (s) s->own_client = own ? 1 : 0;
    return s;
  }
  TempRoot root_;
};

// An Annex-B access unit of `len` bytes whose byte i is (i * 7) & 0xFF after its start code.
std::vector<uint8_t> access_unit(size_t len) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7);
  if (len >= 5) {
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
  }
  return f;
}

struct PacketShape {
  size_t size;
  bool marker;
  int fu;  // -1: single packet; else the FU header's S/E bits (0x80 start, 0x40 end)
};

struct H264Case {
  const char* name;
  int32_t role;
  size_t frame_len;
  std::vector<PacketShape> packets;
};

void PrintTo(const H264Case& c, std::ostream* os) { *os << c.name; }

class H264Packets : public RtpTest, public ::testing::WithParamInterface<H264Case> {};

TEST_P(H264Packets, MatchTheFrame) {
  const H264Case& c = GetParam();
  g_device.dev_type = c.role;
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  ASSERT_NE(s, nullptr);
  s->seq = 1000;
  s->ts_us = 2000000;
  std::vector<uint8_t> frame = access_unit(c.frame_len);
  ASSERT_EQ(rtp_send_h264(s, frame.data(), static_cast<int32_t>(frame.size())), 0);
  auto got = peer.recv_count(c.packets.size());
  ASSERT_EQ(got.size(), c.packets.size());
  const bool tx = dev_is_tx(c.role);
  std::vector<uint8_t> payload;  // what the packets carry after their NAL or FU bytes
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& p = got[i];
    const PacketShape& want = c.packets[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(p.size(), want.size);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1] & 0x7F, 96);
    EXPECT_EQ((p[1] & 0x80) != 0, want.marker);
    EXPECT_EQ(be16(p, 2), 1000 + i);
    EXPECT_EQ(be32(p, 4), 2000u * 90u);
    // SSRC: wlan0's address (127.0.100.1 on access points, .2 on stations) reversed.
    EXPECT_EQ(be32(p, 8), dev_runs_ap(c.role) ? 0x0164007Fu : 0x0264007Fu);
    if (want.fu < 0) {
      EXPECT_EQ(p[12], frame[0]);
      payload.insert(payload.end(), p.begin() + 13, p.end());
    } else {
      EXPECT_EQ(p[12], (frame[0] & 0xE0) | 28);
      EXPECT_EQ(p[13] & 0xC0, want.fu);
      EXPECT_EQ(p[13] & 0x1F, frame[0] & 0x1F);
      payload.insert(payload.end(), p.begin() + 14, p.end());
    }
  }
  std::vector<uint8_t> expect(frame.begin() + (tx ? 0 : 1), frame.end());
  EXPECT_EQ(payload, expect);
  EXPECT_EQ(s->seq, 1000 + c.packets.size());
  rtp_session_destroy(s);
}

const H264Case kH264Cases[] = {
    {"tx_1400_single", DEV_TX, 1400, {{1413, true, -1}}},
    {"tx_1401_two_fragments", DEV_TX, 1401, {{1414, false, 0x80}, {15, true, 0x40}}},
    {"txnet_3000_three_fragments", DEV_TX_NET, 3000, {{1414, false, 0x80}, {1414, false, 0}, {214, true, 0x40}}},
    {"tx_2800_two_full_fragments", DEV_TX, 2800, {{1414, false, 0x80}, {1414, true, 0x40}}},
    {"tx_1_single", DEV_TX, 1, {{14, true, -1}}},
    {"rx_1401_single", DEV_RX, 1401, {{1413, true, -1}}},
    {"rxnet_1402_two_fragments", DEV_RX_NET, 1402, {{1414, false, 0x80}, {15, true, 0x40}}},
    {"rx_1_empty_payload", DEV_RX, 1, {{13, true, -1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264Packets, ::testing::ValuesIn(kH264Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the standard H.264 form (RFC 6184) for players that are not own receivers ----

// An access unit built from NAL units: each {start code length, NAL header, body length}.
struct NalSpec {
  int start_code;  // 3 or 4
  uint8_t header;
  size_t body;
  size_t trailing_zeros = 0;  // zero bytes after the unit, before the next start code
};

std::vector<uint8_t> build_unit(const std::vector<NalSpec>& nals) {
  std::vector<uint8_t> au;
  uint8_t fill = 1;
  for (const NalSpec& n : nals) {
    if (n.start_code == 4) au.push_back(0);
    au.insert(au.end(), {0, 0, 1, n.header});
    for (size_t i = 0; i < n.body; ++i) au.push_back(static_cast<uint8_t>(0x10 + (fill++ % 0xE0)));
    au.insert(au.end(), n.trailing_zeros, 0);
  }
  return au;
}

// One expected payload: head bytes (none, or FU indicator and header), the NAL unit's bytes
// it carries (its index in the unit list, from which byte of the unit, how many), marker.
struct PayloadSpec {
  std::vector<uint8_t> head;
  int nal;
  size_t from;
  size_t len;
  bool marker;
};

struct Rfc6184Case {
  const char* name;
  std::vector<NalSpec> nals;
  size_t max_payload;
  std::vector<PayloadSpec> payloads;
};

void PrintTo(const Rfc6184Case& c, std::ostream* os) { *os << c.name; }

class Rfc6184Layout : public ::testing::TestWithParam<Rfc6184Case> {};

TEST_P(Rfc6184Layout, SplitsAtStartCodesAndFragmentsLargeUnits) {
  const Rfc6184Case& c = GetParam();
  const std::vector<uint8_t> au = build_unit(c.nals);
  // Where each NAL unit (its header byte) starts in the access unit.
  std::vector<size_t> nal_at;
  size_t pos = 0;
  for (const NalSpec& n : c.nals) {
    nal_at.push_back(pos + static_cast<size_t>(n.start_code));
    pos += static_cast<size_t>(n.start_code) + 1 + n.body + n.trailing_zeros;
  }
  std::vector<H264Payload> out;
  ASSERT_EQ(h264_packetize_rfc6184(au.data(), au.size(), c.max_payload, out), c.payloads.size());
  ASSERT_EQ(out.size(), c.payloads.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const PayloadSpec& w = c.payloads[i];
    EXPECT_EQ(std::vector<uint8_t>(out[i].head, out[i].head + out[i].head_len), w.head);
    EXPECT_EQ(out[i].offset, nal_at[static_cast<size_t>(w.nal)] + w.from);
    EXPECT_EQ(out[i].len, w.len);
    EXPECT_EQ(out[i].marker, w.marker);
    EXPECT_LE(out[i].head_len + out[i].len, c.max_payload);
  }
}

const Rfc6184Case kRfc6184Cases[] = {
    {"one_small_unit", {{4, 0x65, 99}}, 1400, {{{}, 0, 0, 100, true}}},
    {"sps_pps_idr_three_single_packets",
     {{4, 0x67, 8}, {4, 0x68, 3}, {4, 0x65, 500}},
     1400,
     {{{}, 0, 0, 9, false}, {{}, 1, 0, 4, false}, {{}, 2, 0, 501, true}}},
    {"three_byte_start_codes", {{3, 0x67, 8}, {3, 0x41, 20}}, 1400, {{{}, 0, 0, 9, false}, {{}, 1, 0, 21, true}}},
    {"unit_of_exactly_the_limit_is_single", {{4, 0x65, 1399}}, 1400, {{{}, 0, 0, 1400, true}}},
    // 1401 bytes: the header byte goes into the FU bytes, 1400 bytes follow in 1398 + 2.
    {"one_byte_over_the_limit_two_fragments",
     {{4, 0x65, 1400}},
     1400,
     {{{0x7C, 0x85}, 0, 1, 1398, false}, {{0x7C, 0x45}, 0, 1399, 2, true}}},
    // NRI 0 and type 1 (a non-reference slice) travel in the FU indicator and header.
    {"fragments_carry_nri_and_type",
     {{4, 0x01, 3000}},
     1400,
     {{{0x1C, 0x81}, 0, 1, 1398, false}, {{0x1C, 0x01}, 0, 1399, 1398, false}, {{0x1C, 0x41}, 0, 2797, 204, true}}},
    {"parameter_sets_single_then_a_fragmented_slice",
     {{4, 0x67, 8}, {4, 0x68, 3}, {4, 0x65, 2000}},
     1400,
     {{{}, 0, 0, 9, false},
      {{}, 1, 0, 4, false},
      {{0x7C, 0x85}, 2, 1, 1398, false},
      {{0x7C, 0x45}, 2, 1399, 602, true}}},
    {"zeros_before_a_start_code_are_not_sent",
     {{4, 0x67, 8, 2}, {4, 0x65, 10}},
     1400,
     {{{}, 0, 0, 9, false}, {{}, 1, 0, 11, true}}},
    {"small_limit", {{4, 0x65, 9}}, 6, {{{0x7C, 0x85}, 0, 1, 4, false}, {{0x7C, 0x05}, 0, 5, 4, false}, {{0x7C, 0x45}, 0, 9, 1, true}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Rfc6184Layout, ::testing::ValuesIn(kRfc6184Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc6184, WithoutStartCodeTheUnitIsOneNalAndNothingIsNoPayload) {
  std::vector<H264Payload> out;
  const uint8_t bare[] = {0x65, 1, 2, 3};
  ASSERT_EQ(h264_packetize_rfc6184(bare, sizeof bare, 1400, out), 1u);
  EXPECT_EQ(out[0].offset, 0u);
  EXPECT_EQ(out[0].len, 4u);
  EXPECT_TRUE(out[0].marker);
  const uint8_t only_code[] = {0, 0, 0, 1};
  EXPECT_EQ(h264_packetize_rfc6184(only_code, sizeof only_code, 1400, out), 0u);
  EXPECT_EQ(h264_packetize_rfc6184(nullptr, 10, 1400, out), 0u);
  EXPECT_EQ(h264_packetize_rfc6184(bare, sizeof bare, 2, out), 0u);
}

TEST(Rfc6184, TimestampsRoundTripThroughMicroseconds) {
  for (uint32_t ts : {0u, 1u, 8u, 90000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(rtp_ts_from_us(rtp_us_from_ts(ts, 90000), 90000), ts) << ts;
    EXPECT_EQ(rtp_ts_from_us(rtp_us_from_ts(ts, 48000), 48000), ts) << ts;
  }
  EXPECT_EQ(rtp_ts_from_us(1000000, 90000), 90000u);
  EXPECT_EQ(rtp_ts_from_us(16667, 90000), 1500u);
}

// Frames go out on the stream's frame grid: capture times (microseconds) in, 90 kHz
// timestamps of grid points out, each frame at least one period after the one before.
TEST(VideoGrid, CaptureTimesGoToTheStreamsFrameGrid) {
  struct Case {
    const char* what;
    int32_t fps;
    std::vector<uint64_t> capture_us;
    std::vector<uint32_t> ts;  // expected 90 kHz timestamps
  };
  const Case cases[] = {
      // 3 of every 4 frames of 60 Hz: capture gaps of 16.7, 16.7, 33.3 ms become 22.2 ms.
      {"60 Hz input kept 3 of 4 for 45 fps", 45,
       {5000000, 5016667, 5033333, 5066667, 5083333, 5100000, 5133333},
       {450000, 452000, 454000, 456000, 458000, 460000, 462000}},
      // A late-stamped frame only 6 ms after the one before takes the next point.
      {"jittered capture times closer than a period", 45,
       {5000000, 5012000, 5018000, 5040000},
       {450000, 452000, 454000, 456000}},
      {"frames dropped under load keep their own points", 45,
       {5000000, 5050000, 5116667},
       {450000, 454000, 460000}},
      {"30 Hz on its own grid", 30, {2000000, 2033333, 2066667, 2100000}, {180000, 183000, 186000, 189000}},
      {"no rate known: the capture times", 0, {5000000, 5012000}, {450000, 451080}},
      // A frame more than RTP_VIDEO_GRID_MAX_LEAD periods behind the grid (the clock went
      // back) takes its own point again.
      {"clock went back", 45, {5000000, 4000000}, {450000, 360000}},
  };
  for (const Case& c : cases) {
    RtpVideoGrid grid;
    ASSERT_EQ(c.capture_us.size(), c.ts.size()) << c.what;
    for (size_t i = 0; i < c.capture_us.size(); ++i) {
      const uint64_t us = rtp_video_grid_us(&grid, c.capture_us[i], c.fps);
      EXPECT_EQ(rtp_ts_from_us(us, 90000), c.ts[i]) << c.what << ", frame " << i;
      if (c.fps > 0) {
        EXPECT_LE(us > c.capture_us[i] ? us - c.capture_us[i] : c.capture_us[i] - us, 4u * 1000000 / c.fps) << c.what;
      }
    }
  }
}

// A player that is not an own receiver gets the access unit as standard packets on the wire:
// the SPS and PPS in packets of their own with their real headers, the slice in FU-A
// fragments, the marker on the last, consecutive sequence numbers, one timestamp: the
// frame's time at 90 kHz.
TEST_F(RtpTest, OtherPlayersGetTheStandardFormOnTheWire) {
  for (int32_t role : {DEV_TX, DEV_RX}) {
    g_device.dev_type = role;
    UdpPeer peer;
    RtpSession* s = session_to(peer, false);
    ASSERT_NE(s, nullptr);
    s->seq = 7;
    s->ts_us = 2000000;
    const std::vector<uint8_t> au = build_unit({{4, 0x67, 8}, {4, 0x68, 3}, {4, 0x65, 2000}});
    ASSERT_EQ(rtp_send_h264(s, au.data(), static_cast<int32_t>(au.size())), 0);
    // The packets wait in the session's pacer for their send step; four are due within one.
    EXPECT_EQ(rtp_pace_pending(s), 4u);
    EXPECT_EQ(rtp_pace_step(s, 1000000), 0u);
    auto got = peer.recv_count(4);
    ASSERT_EQ(got.size(), 4u);
    const size_t sizes[] = {12 + 9, 12 + 4, 12 + 2 + 1398, 12 + 2 + 602};
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(got[i].size(), sizes[i]);
      EXPECT_EQ(be16(got[i], 2), 7 + i);
      EXPECT_EQ(be32(got[i], 4), 180000u);
      EXPECT_EQ((got[i][1] & 0x80) != 0, i == 3);
    }
    EXPECT_EQ(got[0][12], 0x67);
    EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 12, got[0].end()), std::vector<uint8_t>(au.begin() + 4, au.begin() + 13));
    EXPECT_EQ(got[1][12], 0x68);
    EXPECT_EQ(got[2][12], 0x7C);
    EXPECT_EQ(got[2][13], 0x85);
    EXPECT_EQ(got[3][13], 0x45);
    // The fragments rebuild the slice: its header from the FU bytes, then the bodies.
    std::vector<uint8_t> slice{static_cast<uint8_t>((got[2][12] & 0xE0) | (got[2][13] & 0x1F))};
    slice.insert(slice.end(), got[2].begin() + 14, got[2].end());
    slice.insert(slice.end(), got[3].begin() + 14, got[3].end());
    EXPECT_EQ(slice, std::vector<uint8_t>(au.begin() + 25, au.end()));
    rtp_session_destroy(s);
  }
}

// The packets of one access unit are spaced evenly, 100 µs apart or closer, so that the last
// leaves at most the unit's spread after the first: half the frame interval of its stream.
TEST(RtpPacing, PacketsOfAUnitAreSpacedWithinHalfAFrame) {
  struct Case {
    size_t k, total;
    uint64_t spread_us;
    uint64_t offset_us;
  };
  const Case cases[] = {
      {0, 1, 11111, 0},          {0, 150, 11111, 0},        {1, 2, 11111, 100},       {5, 20, 11111, 500},
      {19, 20, 11111, 1900},     {25, 20, 11111, 1900},  // past the last: the last
      {112, 113, 11111, 11111},  {56, 113, 11111, 5555},    {152, 153, 11111, 11111}, {76, 153, 11111, 5555},
      {152, 153, 8333, 8333},    {152, 153, 16666, 15200},  {10, 100, 11111, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "packet " << c.k << " of " << c.total << " within " << c.spread_us);
    EXPECT_EQ(rtp_pace_offset_us(c.k, c.total, c.spread_us), c.offset_us);
  }
  struct Rate {
    double fps;
    uint64_t spread_us;
  };
  const Rate rates[] = {{45, 11111}, {60, 8333}, {30, 16666}, {25, 20000}, {29.97, 16683},
                        {0, RTP_PACE_SPREAD_DEFAULT_US}, {-3, RTP_PACE_SPREAD_DEFAULT_US}, {5000, RTP_PACE_SPREAD_DEFAULT_US}};
  for (const Rate& r : rates) EXPECT_EQ(rtp_pace_spread_us(r.fps), r.spread_us) << r.fps;
}

// The scheduler's wait: the idle wait when nothing is paced, else up to the next due packet.
TEST(RtpPacing, TheSchedulerWaitsUntilTheNextPacketIsDue) {
  struct Case {
    uint64_t due_us, now_us;
    uint32_t wait_us;
  };
  const Case cases[] = {
      {0, 5, 5000}, {100, 200, 0}, {200, 200, 0}, {300, 200, 100}, {5200, 200, 5000}, {1000000, 200, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "due " << c.due_us << " at " << c.now_us);
    EXPECT_EQ(rtp_pace_wait_us(c.due_us, c.now_us, 5000), c.wait_us);
  }
}

namespace {
// The datagrams waiting in a peer's queue now (the sends on loopback are queued before the
// send returns).
std::vector<std::vector<uint8_t>> take_queued(UdpPeer& peer) {
  std::vector<std::vector<uint8_t>> out;
  for (auto d = peer.recv(0); !d.empty(); d = peer.recv(0)) out.push_back(std::move(d));
  return out;
}
// A slice of one NAL unit that the standard form splits into `packets` FU-A fragments.
std::vector<uint8_t> slice_of_packets(size_t packets) {
  return build_unit({{4, 0x65, (packets - 1) * 1398 + 700}});
}
}  // namespace

// A player's session sends nothing itself: each send step takes the packets due by its time
// (and those due within the slack after it), in order, and says when the next is due.
TEST_F(RtpTest, PacedPacketsLeaveAtTheirTimes) {
  UdpPeer peer;
  RtpSession* s = session_to(peer, false);
  ASSERT_NE(s, nullptr);
  s->seq = 100;
  const std::vector<uint8_t> au = slice_of_packets(20);
  ASSERT_EQ(rtp_send_h264(s, au.data(), static_cast<int32_t>(au.size())), 0);
  EXPECT_TRUE(take_queued(peer).empty());
  ASSERT_EQ(rtp_pace_pending(s), 20u);
  const uint64_t t0 = 7000000;
  struct Step {
    uint64_t at_us;      // after t0
    size_t sent;         // packets on the wire by then
    uint64_t next_us;    // the step's answer after t0, or 0 for none
  };
  // 20 packets 100 µs apart: packet k is due at t0 + 100 k; a step sends up to 300 µs ahead.
  // A step a little late (at 650, packet 5 was due at 500) sends what fell due meanwhile; one
  // more than 1 ms late (at 2500, packet 10 was due at 1000) moves the rest of the unit on by
  // its lateness: packet 10 at 2500, and on from there 100 µs apart.
  const Step steps[] = {{0, 4, 400}, {0, 4, 400}, {124, 5, 500}, {650, 10, 1000}, {2500, 14, 2900}};
  std::vector<std::vector<uint8_t>> got;
  uint64_t next = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "step at t0 + " << st.at_us);
    next = rtp_pace_step(s, t0 + st.at_us);
    EXPECT_EQ(next, st.next_us ? t0 + st.next_us : 0);
    for (auto& d : take_queued(peer)) got.push_back(std::move(d));
    EXPECT_EQ(got.size(), st.sent);
    EXPECT_EQ(rtp_pace_pending(s), 20 - st.sent);
  }
  // Steps at the times the pacer names send the rest, the last (packets 18 and 19) at 3300.
  uint64_t last = 0;
  for (; next != 0; next = rtp_pace_step(s, next)) last = next;
  EXPECT_EQ(last, t0 + 3300);
  for (auto& d : take_queued(peer)) got.push_back(std::move(d));
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(be16(got[i], 2), 100 + i);
    EXPECT_EQ((got[i][1] & 0x80) != 0, i == 19) << "the marker on the last";
  }
  rtp_session_destroy(s);
}

// A unit queued while the one before is still being paced starts one gap after that one's
// last packet; one queued later starts at its first step. Their sequence numbers follow on.
TEST_F(RtpTest, PacedUnitsFollowEachOther) {
  UdpPeer peer;
  RtpSession* s = session_to(peer, false);
  ASSERT_NE(s, nullptr);
  s->seq = 65530;
  const std::vector<uint8_t> a = slice_of_packets(20), b = slice_of_packets(4);
  ASSERT_EQ(rtp_send_h264(s, a.data(), static_cast<int32_t>(a.size())), 0);
  ASSERT_EQ(rtp_send_h264(s, b.data(), static_cast<int32_t>(b.size())), 0);
  const uint64_t t0 = 1000;
  // a: t0 .. t0 + 1900; b: t0 + 2000 .. t0 + 2300. Steps when each says the next is due.
  std::vector<uint64_t> steps;
  for (uint64_t t = t0; t != 0; t = rtp_pace_step(s, t)) steps.push_back(t - t0);
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 400, 800, 1200, 1600, 2000}));
  const auto got = take_queued(peer);
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(be16(got.back(), 2), static_cast<uint16_t>(65530 + 23));
  // Long after: the next unit starts at its own first step.
  ASSERT_EQ(rtp_send_h264(s, b.data(), static_cast<int32_t>(b.size())), 0);
  EXPECT_EQ(rtp_pace_step(s, t0 + 90000), 0u);
  EXPECT_EQ(take_queued(peer).size(), 4u);
  rtp_session_destroy(s);
}

// The system's own receivers keep the packets of a unit back to back: nothing waits.
TEST_F(RtpTest, OwnReceiversAreNotPaced) {
  UdpPeer peer;
  RtpSession* s = session_to(peer, true);
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> au = slice_of_packets(20);
  ASSERT_EQ(rtp_send_h264(s, au.data(), static_cast<int32_t>(au.size())), 0);
  EXPECT_EQ(rtp_pace_pending(s), 0u);
  EXPECT_EQ(rtp_pace_step(s, 5000), 0u);
  EXPECT_EQ(take_queued(peer).size(), 20u);
  rtp_session_destroy(s);
}

TEST_F(RtpTest, ReceiverPacketCarriesTheFrameExactly) {
  g_device.dev_type = DEV_RX;
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  std::vector<uint8_t> frame = access_unit(1401);
  ASSERT_EQ(rtp_send_h264(s, frame.data(), 1401), 0);
  auto p = peer.recv();
  ASSERT_EQ(p.size(), 1413u);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), frame);
  rtp_session_destroy(s);
}

TEST_F(RtpTest, EmptyFramesAreRefused) {
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  uint8_t b[1] = {0};
  EXPECT_EQ(rtp_send_h264(s, b, 0), -1);
  EXPECT_EQ(rtp_send_h264(s, nullptr, 10), -1);
  EXPECT_EQ(rtp_send_aac(s, b, 0), -1);
  EXPECT_TRUE(peer.recv_all(50).empty());
  EXPECT_EQ(s->seq, 0);
  rtp_session_destroy(s);
}

TEST_F(RtpTest, SequenceWrapsAndFragmentsShareTheTimestamp) {
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  s->seq = 65535;
  s->ts_us = 0x123456789ull * 1000;
  auto frame = access_unit(3000);
  ASSERT_EQ(rtp_send_h264(s, frame.data(), 3000), 0);
  auto got = peer.recv_count(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(be16(got[0], 2), 65535);
  EXPECT_EQ(be16(got[1], 2), 0);
  EXPECT_EQ(be16(got[2], 2), 1);
  uint32_t ts = static_cast<uint32_t>(0x123456789ull * 90);
  for (auto& p : got) EXPECT_EQ(be32(p, 4), ts);
  rtp_session_destroy(s);
}

TEST_F(RtpTest, SendMediaStoresTheTimeAndPicksTheKind) {
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  auto frame = access_unit(100);
  ASSERT_EQ(rtp_send_media(s, frame.data(), 100, 1000000, SEND_KIND_VIDEO), 0);
  auto v = peer.recv();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(be32(v, 4), 90000u);
  uint8_t adts[20] = {0xFF, 0xF1, 0x4C, 0x80};
  ASSERT_EQ(rtp_send_media(s, adts, 20, 1000000, SEND_KIND_AUDIO), 0);
  auto a = peer.recv();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(be32(a, 4), 48000u);
  EXPECT_EQ(a[1], 0x80 | 97);
  EXPECT_EQ(rtp_send_media(s, frame.data(), 100, 1000, 7), -1);
  EXPECT_EQ(rtp_send_media(nullptr, frame.data(), 100, 1000, SEND_KIND_VIDEO), -1);
  rtp_session_destroy(s);
}

struct AacCase {
  const char* name;
  int raw;
  std::vector<uint8_t> frame;
  int result;
  size_t packet;
  std::vector<uint8_t> bytes_12_15;  // empty: not checked
  size_t au_from;                    // where in the frame the AU starts (AAC-hbr form)
};

void PrintTo(const AacCase& c, std::ostream* os) { *os << c.name; }

class AacPackets : public RtpTest, public ::testing::WithParamInterface<AacCase> {};

TEST_P(AacPackets, HaveTheirForm) {
  const AacCase& c = GetParam();
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  s->raw_audio = c.raw;
  s->ts_us = 1000000;
  const auto len = static_cast<int32_t>(c.frame.size());
  EXPECT_EQ(rtp_send_aac(s, c.frame.data(), len), c.result);
  auto p = peer.recv(c.result == 0 ? UdpPeer::kDueMs : 50);
  ASSERT_EQ(p.size(), c.packet);
  if (c.packet == 0) {
    EXPECT_EQ(s->seq, 0) << "a frame not sent takes no sequence number";
    rtp_session_destroy(s);
    return;
  }
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 0x80 | 97) << "marker always set";
  EXPECT_EQ(be16(p, 2), 0);
  EXPECT_EQ(be32(p, 4), 48000u) << "the 48 kHz clock at 1 s";
  if (!c.bytes_12_15.empty()) {
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16), c.bytes_12_15);
  }
  if (c.raw) {
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), c.frame);
  } else {
    // The AU-header's 13-bit size is the raw AU that follows it, ADTS header and CRC left out.
    EXPECT_EQ(size_t{be16(p, 14)} >> 3, p.size() - 16);
    EXPECT_EQ(be16(p, 14) & 7, 0) << "AU index 0";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()),
              std::vector<uint8_t>(c.frame.begin() + static_cast<long>(c.au_from), c.frame.end()));
  }
  rtp_session_destroy(s);
}

std::vector<uint8_t> not_adts(size_t len) {
  auto f = adts_frame(len);
  f[1] = 0x0F;  // no sync word
  return f;
}

const AacCase kAacCases[] = {
    {"hbr_200", 0, adts_frame(200), 0, 209, {0x00, 0x10, 0x06, 0x08}, 7},
    {"hbr_300", 0, adts_frame(300), 0, 309, {0x00, 0x10, 0x09, 0x28}, 7},
    {"hbr_header_only", 0, adts_frame(7), 0, 16, {0x00, 0x10, 0x00, 0x00}, 7},
    {"hbr_shorter_than_its_header", 0, adts_frame(6), -1, 0, {}, 0},
    // With protection: the 16-bit CRC after the header is not part of the AU either.
    {"hbr_with_crc_200", 0, adts_frame(200, true), 0, 207, {0x00, 0x10, 0x05, 0xF8}, 9},
    {"hbr_with_crc_shorter_than_header_and_crc", 0, adts_frame(8, true), -1, 0, {}, 0},
    {"hbr_not_an_adts_frame", 0, not_adts(200), -1, 0, {}, 0},
    {"hbr_two_raw_blocks_in_one_frame", 0, adts_frame(200, false, 1), -1, 0, {}, 0},
    {"hbr_longest_that_fits", 0, adts_frame(1491), 0, 1500, {}, 7},
    {"hbr_too_long_for_a_packet", 0, adts_frame(1492), -1, 0, {}, 0},
    {"raw_200", 1, adts_frame(200), 0, 212, {}, 0},
    {"raw_with_crc_200", 1, adts_frame(200, true), 0, 212, {}, 0},
    {"raw_too_long_for_a_packet", 1, adts_frame(1489), -1, 0, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, AacPackets, ::testing::ValuesIn(kAacCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The AAC track's RTP clock is the sampling rate. Each AU is stamped with its own time (its
// capture time, or on a relay the time its transmitter stamped it with), counted 1024
// samples on from the AU before while its own time lies within a quarter AU of the count:
// a steady stream steps by 1024 exactly, whatever the rounding of its times to ticks. An AU
// further off (AUs lost before it, the sound paused, its clock started again) is stamped
// with its own time, so a gap in the sound is a gap in the timestamps: a receiver that
// relays the stream, and knows the tracks' times only from them, keeps sound and picture
// together after it.
TEST_F(RtpTest, AacTimestampsCountSamplesAndKeepTheGapsOfTheSound) {
  struct Step {
    const char* what;
    uint64_t own_us;  // the AU's own time
    int sf_index;
    uint32_t ts;
  };
  const Step steps[] = {
      {"first AU: its own time at 48 kHz", 1000000, 3, 48000},
      {"the next AU, 1024 samples later", 1021333, 3, 49024},
      {"the next, its own time a tick after the count: counted", 1042688, 3, 50048},
      {"3 ms off its place: counted", 1067000, 3, 51072},
      {"one AU lost before it: its own time", 1106667, 3, 53120},
      {"counted on", 1128000, 3, 54144},
      {"5 ms after its count, within a quarter AU: counted", 1154313, 3, 55168},
      {"6 ms after its count: its own time", 1176667, 3, 56480},
      {"6 ms before its count: its own time", 1192000, 3, 57216},
      {"a pause of 1 s: its own time", 2213333, 3, 106240},
      {"counted on", 2234667, 3, 107264},
      {"44.1 kHz: the clock of the new rate", 2256000, 4, 99490},
      {"counted at 44.1 kHz", 2279220, 4, 100514},
      {"its clock started again, 2 s back: its own time", 100000, 4, 4410},
      {"counted on", 123220, 4, 5434},
  };
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  uint16_t seq = 0;
  for (const Step& st : steps) {
    auto frame = adts_frame(120, false, 0, st.sf_index);
    ASSERT_EQ(rtp_send_media(s, frame.data(), 120, st.own_us, SEND_KIND_AUDIO), 0) << st.what;
    auto p = peer.recv();
    ASSERT_EQ(p.size(), 129u) << st.what;
    EXPECT_EQ(be32(p, 4), st.ts) << st.what;
    EXPECT_EQ(be16(p, 2), seq++) << st.what;
  }
  rtp_session_destroy(s);
}

TEST_F(RtpTest, BroadcastPeerGetsTheBroadcastOption) {
  auto broadcast_of = [](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, &len);
    return v;
  };
  RtpSession* b = rtp_session_create(addr_of("127.0.100.255"), 9, RTP_SESSION_TAG);
  RtpSession* u = rtp_session_create(addr_of("127.0.100.2"), 9, RTP_SESSION_TAG);
  RtcpSession* rb = rtcp_session_create(addr_of("127.0.100.255"), 9);
  ASSERT_TRUE(b && u && rb);
  EXPECT_NE(broadcast_of(b->sock), 0);
  EXPECT_EQ(broadcast_of(u->sock), 0);
  EXPECT_NE(broadcast_of(rb->sock), 0);
  EXPECT_EQ(b->tag, RTP_SESSION_TAG);
  EXPECT_EQ(b->seq, 0);
  rtp_session_destroy(b);
  rtp_session_destroy(u);
  rtcp_session_destroy(rb);
}

TEST_F(RtpTest, EthOneWinsOverWlanZeroForTheSsrc) {
  emu_net_set_interface("eth1", true, 0xC0A80A05u);  // 192.168.10.5
  RtpSession* s = rtp_session_create(addr_of("127.0.0.1"), 9, RTP_SESSION_TAG);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ssrc, 0x050A007Fu);
  rtp_session_destroy(s);
}

TEST_F(RtpTest, NoInterfaceAddressMeansNoSession) {
  emu_net_set_interface("wlan0", false, 0);
  LogCapture log;
  EXPECT_EQ(rtp_session_create(addr_of("127.0.0.1"), 9, RTP_SESSION_TAG), nullptr);
  EXPECT_EQ(rtcp_session_create(addr_of("127.0.0.1"), 9), nullptr);
  EXPECT_EQ(log.count("Failed to get host eth0 or wlan0 ip"), 2u);
}

TEST_F(RtpTest, DestroyLogsAndToleratesNothing) {
  LogCapture log;
  rtp_session_destroy(nullptr);
  rtcp_session_destroy(nullptr);
  EXPECT_TRUE(log.lines().empty());
  rtp_session_destroy(rtp_session_create(addr_of("127.0.0.1"), 9, 1));
  rtcp_session_destroy(rtcp_session_create(addr_of("127.0.0.1"), 9));
  EXPECT_TRUE(log.contains("free RTP connect!"));
  EXPECT_TRUE(log.contains("free RTCP connect!"));
}

TEST_F(RtpTest, H265SplitsAfterItsNalHeader) {
  UdpPeer peer;
  RtpSession* s = session_to(peer);
  std::vector<uint8_t> small = {0, 0, 0, 1, 38, 1, 0xAA, 0xBB};
  ASSERT_EQ(rtp_send_h265(s, small.data(), static_cast<int32_t>(small.size())), 0);
  auto p = peer.recv();
  ASSERT_EQ(p.size(), 12u + 4u);
  EXPECT_EQ(p[1], 0x80 | 98);
  EXPECT_EQ(p[12], 38);
  std::vector<uint8_t> big(3 + 2 + 3000, 0x11);
  big[0] = 0, big[1] = 0, big[2] = 1, big[3] = 2, big[4] = 1;  // 3-byte start code, TRAIL_R
  ASSERT_EQ(rtp_send_h265(s, big.data(), static_cast<int32_t>(big.size())), 0);
  auto got = peer.recv_count(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 15u + 1485u);
  EXPECT_EQ(got[0][12], 98);
  EXPECT_EQ(got[0][13], 1);
  EXPECT_EQ(got[0][14], 0x80 | 1);
  EXPECT_EQ(got[2][14], 0x40 | 1);
  EXPECT_EQ(got[2].size(), 15u + 3000u - 2u * 1485u);
  EXPECT_NE(got[2][1] & 0x80, 0);
  EXPECT_EQ(got[1][1] & 0x80, 0);
  rtp_session_destroy(s);
}

// ---- status channel ----

TEST_F(RtpTest, StatusPacketGoldenBytes) {
  hal_video_store(g_device.video_info, HalVideoFormat{540, 1920, 60, 1});
  g_device.wifi_ch_index = 3;
  g_device.venc_bitrate = 8;
  g_device.wlan_mac_tail[0] = 0x0A;
  g_device.wlan_mac_tail[1] = 0x0B;
  g_device.wlan_mac_tail[2] = 0x0C;
  g_device.panel_value5 = 5;
  LinkStatusPacket p;
  rtsp_fill_link_status(&p);
  uint8_t wire[LINK_STATUS_BYTES];
  link_status_encode(p, wire);
  const uint8_t expect[LINK_STATUS_BYTES] = {
      0x00, 0x0F, 0x0A, 0x01,                                                          // head tag
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                  // never written
      0x80, 0x07, 0, 0, 0x1C, 0x02, 0, 0, 0x3C, 0, 0, 0, 0x01, 0, 0, 0,                // format
      0x03, 0, 0, 0, 0x08, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x00, 0x05, 0, 0, 0,            // channel .. panel
      0x00, 0xC0, 0xB0, 0xA2};                                                         // tail tag
  EXPECT_EQ(0, std::memcmp(wire, expect, sizeof expect));
  LinkStatusPacket back;
  link_status_decode(wire, back);
  EXPECT_EQ(back.width, 1920);
  EXPECT_EQ(back.height, 540);
  EXPECT_EQ(back.mac_tail[2], 0x0C);
}

TEST_F(RtpTest, ReplyWireForm) {
  LinkReply r;
  r.chan_req_pending = 1;
  r.chan_req_repeats = 10;
  r.chan_req_index = 6;
  r.chan_changed = 0;
  r.level = 5;
  r.kind = LINK_REPLY_LEVEL;
  uint8_t wire[LINK_REPLY_BYTES];
  link_reply_encode(r, wire);
  const uint8_t expect[LINK_REPLY_BYTES] = {1, 10, 6, 0, 5, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(wire, expect, sizeof expect));
}

std::vector<uint8_t> reply_bytes(int32_t kind, int32_t level, uint8_t index = 0) {
  LinkReply r;
  r.chan_req_pending = 1;
  r.chan_req_repeats = 9;
  r.chan_req_index = index;
  r.level = level;
  r.kind = kind;
  std::vector<uint8_t> b(LINK_REPLY_BYTES);
  link_reply_encode(r, b.data());
  return b;
}

class StatusExchange : public RtpTest {
 protected:
  void SetUp() override {
    RtpTest::SetUp();
    g_device.link_level = 7;
    g_device.chan_bad_report = 0;
    g_device.bitrate_req_id = 0;
    g_device.link_reply = LinkReply{};
    rtcp_ = rtcp_session_create(receiver_.addr(), receiver_.port());
    ASSERT_NE(rtcp_, nullptr);
    rtcp_->rtsp_peer_addr = addr_of("127.0.0.1");
    rtcp_->own_client = 1;  // an own receiver's replies steer the link
  }
  void TearDown() override {
    rtcp_session_destroy(rtcp_);
    RtpTest::TearDown();
  }
  // One status send; the receiver gets the packet and learns where it came from.
  sockaddr_in send_status() {
    uint8_t pkt[LINK_STATUS_BYTES] = {0x00, 0x0F, 0x0A, 0x01};
    EXPECT_EQ(rtp_send_link_status(rtcp_, pkt, LINK_STATUS_BYTES), 0);
    sockaddr_in from{};
    auto got = receiver_.recv(UdpPeer::kDueMs, &from);
    EXPECT_EQ(got.size(), LINK_STATUS_BYTES);
    return from;
  }
  UdpPeer receiver_{"127.0.0.1"};
  RtcpSession* rtcp_ = nullptr;
};

// Who sends a reply: the receiver from its status port, or someone else.
enum class Sender { kPeer, kOtherAddress, kOtherPort };

struct ReplyCase {
  const char* name;
  std::vector<uint8_t> datagram;
  Sender sender;
  int32_t link_level;
  int32_t chan_bad_report;
  bool bitrate_id_set;
  bool link_reply_replaced;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyHandling : public StatusExchange, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyHandling, FollowsTheTable) {
  const ReplyCase& c = GetParam();
  sockaddr_in tx = send_status();
  UdpPeer other_address("127.0.0.9");
  UdpPeer other_port("127.0.0.1");
  // A datagram from anyone but the receiver's status port never reaches the socket's queue:
  // there is nothing to wait for.
  if (c.sender == Sender::kPeer) receiver_.send_to(c.datagram, tx);
  if (c.sender == Sender::kOtherAddress) other_address.send_now(c.datagram, tx);
  if (c.sender == Sender::kOtherPort) other_port.send_now(c.datagram, tx);
  // The reply is taken at the next status send.
  send_status();
  EXPECT_EQ(g_device.link_level.load(), c.link_level);
  EXPECT_EQ(g_device.chan_bad_report.load(), c.chan_bad_report);
  EXPECT_EQ(g_device.bitrate_req_id.load(), c.bitrate_id_set ? rtcp_->sock : 0);
  EXPECT_EQ(g_device.link_reply.kind.load() == LINK_REPLY_CHANNEL && g_device.link_reply.chan_req_index == 6,
            c.link_reply_replaced);
}

const ReplyCase kReplyCases[] = {
    {"level_5", reply_bytes(LINK_REPLY_LEVEL, 5), Sender::kPeer, 5, 0, true, false},
    {"level_0_reports_a_bad_link", reply_bytes(LINK_REPLY_LEVEL, 0), Sender::kPeer, 0, 1, true, false},
    {"level_8", reply_bytes(LINK_REPLY_LEVEL, 8), Sender::kPeer, 8, 0, true, false},
    {"level_9_dropped", reply_bytes(LINK_REPLY_LEVEL, 9), Sender::kPeer, 7, 0, false, false},
    {"level_negative_dropped", reply_bytes(LINK_REPLY_LEVEL, -1), Sender::kPeer, 7, 0, false, false},
    {"channel_request_replaces_the_reply", reply_bytes(LINK_REPLY_CHANNEL, 0, 6), Sender::kPeer, 7, 0, false, true},
    {"short_datagram_dropped", std::vector<uint8_t>(8, 1), Sender::kPeer, 7, 0, false, false},
    {"other_address_dropped", reply_bytes(LINK_REPLY_LEVEL, 3), Sender::kOtherAddress, 7, 0, false, false},
    {"other_port_of_the_peer_address_dropped", reply_bytes(LINK_REPLY_LEVEL, 3), Sender::kOtherPort, 7, 0, false,
     false},
    {"channel_request_from_another_port_dropped", reply_bytes(LINK_REPLY_CHANNEL, 0, 6), Sender::kOtherPort, 7, 0,
     false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplyHandling, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusExchange, UnknownKindIsStoredWhole) {
  sockaddr_in tx = send_status();
  receiver_.send_to(reply_bytes(7, 3, 4), tx);
  send_status();
  EXPECT_EQ(g_device.link_reply.kind.load(), 7);
  EXPECT_EQ(g_device.link_reply.chan_req_index.load(), 4);
  EXPECT_EQ(g_device.link_reply.chan_req_repeats.load(), 9);
}

TEST_F(StatusExchange, SecondBadReportWhilePendingChangesNothingMore) {
  sockaddr_in tx = send_status();
  receiver_.send_to(reply_bytes(LINK_REPLY_LEVEL, 0), tx);
  send_status();
  EXPECT_EQ(g_device.chan_bad_report.load(), 1);
  g_device.chan_bad_report = 2;  // taken up by the channel thread meanwhile
  receiver_.send_to(reply_bytes(LINK_REPLY_LEVEL, 0), tx);
  send_status();
  EXPECT_EQ(g_device.chan_bad_report.load(), 2);
  EXPECT_EQ(g_device.link_level.load(), 0);
}

TEST_F(StatusExchange, OneReplyPerStatusSend) {
  sockaddr_in tx = send_status();
  receiver_.send_to(reply_bytes(LINK_REPLY_LEVEL, 3), tx);
  receiver_.send_to(reply_bytes(LINK_REPLY_LEVEL, 6), tx);
  send_status();
  EXPECT_EQ(g_device.link_level.load(), 3);
  send_status();
  EXPECT_EQ(g_device.link_level.load(), 6) << "the second reply waited for the next status send";
}

// The status socket is connected to the receiver's status port: a flood from another port of
// the receiver's address, or from another address, never reaches its queue, so the genuine
// reply that follows is the one taken, and the status packets stay with the receiver.
TEST_F(StatusExchange, FloodFromOtherPortsAndAddressesLeavesTheGenuineReplyTaken) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(rtcp_->sock, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), receiver_.port());
  EXPECT_EQ(peer.sin_addr.s_addr, receiver_.addr());

  sockaddr_in tx = send_status();
  UdpPeer other_port("127.0.0.1");
  UdpPeer other_address("127.0.0.9");
  for (int i = 0; i < 100; ++i) {
    other_port.send_now(reply_bytes(LINK_REPLY_LEVEL, 3), tx);
    other_address.send_now(reply_bytes(LINK_REPLY_CHANNEL, 0, 6), tx);
  }
  receiver_.send_to(reply_bytes(LINK_REPLY_LEVEL, 5), tx);
  send_status();
  EXPECT_EQ(g_device.link_level.load(), 5);
  EXPECT_EQ(g_device.link_reply.chan_req_index.load(), 0) << "no channel request from a stranger";
  EXPECT_EQ(ntohs(rtcp_->peer.sin_port), receiver_.port());
  // The next status packet goes to the receiver again (send_status checks it), none to the
  // other port.
  send_status();
  EXPECT_TRUE(other_port.recv(100).empty());
}

TEST_F(StatusExchange, NoDataIsAnError) {
  EXPECT_EQ(rtp_send_link_status(rtcp_, nullptr, 56), -1);
  EXPECT_EQ(rtp_send_media(rtcp_, nullptr, 56, 0, SEND_KIND_STATUS), -1);
}

// A player that is not one of the system's own receivers sends replies from the port the
// status packets go to: none of them steers the link, and the drop is logged.
TEST_F(StatusExchange, RepliesOfAPlayerThatIsNoOwnReceiverAreDropped) {
  rtcp_->own_client = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  };
  const Case cases[] = {
      {"a link level", reply_bytes(LINK_REPLY_LEVEL, 3)},
      {"a bad-channel report (level 0)", reply_bytes(LINK_REPLY_LEVEL, 0)},
      {"a channel request", reply_bytes(LINK_REPLY_CHANNEL, 0, 5)},
  };
  LogCapture log;
  for (const Case& c : cases) {
    sockaddr_in tx = send_status();
    receiver_.send_to(c.datagram, tx);
    send_status();
    EXPECT_EQ(g_device.link_level.load(), 7) << c.what;
    EXPECT_EQ(g_device.chan_bad_report.load(), 0) << c.what;
    EXPECT_EQ(g_device.bitrate_req_id.load(), 0) << c.what;
    EXPECT_EQ(g_device.link_reply.kind.load(), 0) << c.what;
    EXPECT_EQ(g_device.link_reply.chan_req_index.load(), 0) << c.what;
  }
  EXPECT_TRUE(log.contains("from a client that is no own receiver, dropped"));
  // The status packets still reach it (send_status checks each).
}

class IntercomExchange : public StatusExchange {
 protected:
  void SetUp() override {
    StatusExchange::SetUp();
    ASSERT_EQ(speak_buffer_init(), 0);
  }
  void TearDown() override {
    speak_buffer_free();
    g_device.listen_on = 0;
    g_device.speak_on = 0;
    StatusExchange::TearDown();
  }
  // Lets the receiver know the transmitter's address with one microphone block.
  sockaddr_in tx_address() {
    g_device.speak_on = 1;
    uint8_t block[4] = {1, 2, 3, 4};
    rtp_exchange_speak(rtcp_, block, 4);
    sockaddr_in from{};
    EXPECT_EQ(receiver_.recv(UdpPeer::kDueMs, &from).size(), 4u);
    g_device.speak_on = 0;
    return from;
  }
};

TEST_F(IntercomExchange, ListenTakesOneDatagramFromThePeerIntoTheSpeakerQueue) {
  sockaddr_in tx = tx_address();
  g_device.listen_on = 1;
  UdpPeer stranger("127.0.0.9");
  UdpPeer other_port("127.0.0.1");
  stranger.send_now(std::vector<uint8_t>(50, 0xEE), tx);
  other_port.send_now(std::vector<uint8_t>(60, 0xEF), tx);
  receiver_.send_to(std::vector<uint8_t>(100, 0x5A), tx);
  receiver_.send_to(std::vector<uint8_t>(300, 0x5B), tx);  // over 256 bytes: dropped whole
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rtp_exchange_speak(rtcp_, nullptr, 0), 0);
  IntercomSlot slot;
  ASSERT_EQ(speak_buffer_get(&slot), 100);
  EXPECT_EQ(slot.tag, INTERCOM_BLOCK_TAG);
  EXPECT_EQ(slot.data[0], 0x5A);
  EXPECT_EQ(speak_buffer_get(&slot), 0);
}

// The RTCP socket sends from the server port its SETUP reply named, which is where any player
// sends its own RTCP reports: a player's datagrams are no intercom audio.
TEST_F(IntercomExchange, DatagramsOfAPlayerThatIsNoOwnReceiverAreNotQueued) {
  rtcp_->own_client = 0;
  sockaddr_in tx = tx_address();
  g_device.listen_on = 1;
  // An RTCP receiver report's first bytes.
  std::vector<uint8_t> report = {0x81, 0xC9, 0x00, 0x07, 1, 2, 3, 4};
  report.resize(32, 0);
  receiver_.send_to(report, tx);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rtp_exchange_speak(rtcp_, nullptr, 0), 0);
  IntercomSlot slot;
  EXPECT_EQ(speak_buffer_get(&slot), 0);
}

TEST_F(IntercomExchange, ListenOffLeavesDatagramsQueuedAndSpeakOffSendsNothing) {
  sockaddr_in tx = tx_address();
  g_device.listen_on = 0;
  receiver_.send_to(std::vector<uint8_t>(10, 1), tx);
  uint8_t block[8] = {};
  EXPECT_EQ(rtp_exchange_speak(rtcp_, block, 8), 0);
  EXPECT_TRUE(receiver_.recv(100).empty());
  IntercomSlot slot;
  EXPECT_EQ(speak_buffer_get(&slot), 0);
  g_device.listen_on = 1;
  rtp_exchange_speak(rtcp_, nullptr, 0);
  EXPECT_EQ(speak_buffer_get(&slot), 10) << "the datagram waited in the socket";
  g_device.speak_on = 1;
  EXPECT_EQ(rtp_exchange_speak(rtcp_, block, 0), 0);
  EXPECT_TRUE(receiver_.recv(100).empty()) << "an empty block is not sent";
}


// ---- RTCP towards players that are not own receivers ----

// A sender report as it goes on the wire: the SR with the stream's SSRC, the NTP time, the
// RTP timestamp and the counts, then an SDES packet with the CNAME, padded to 32 bits.
TEST(Rtcp, SenderReportGoldenBytes) {
  RtcpSenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntp = 0xE9A1B2C3'80000000ull;
  sr.rtp_ts = 0xDEADBEEF;
  sr.packets = 7;
  sr.octets = 0x01020304;
  uint8_t out[RTCP_SR_PACKET_MAX];
  ASSERT_EQ(rtcp_build_sender_report(sr, "kv", out, sizeof out), 28u + 16u);
  const uint8_t expect[] = {0x80, 200,  0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0xE9, 0xA1, 0xB2, 0xC3, 0x80, 0x00, 0x00,
                            0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x81, 202,
                            0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 'k',  'v',  0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 44), std::vector<uint8_t>(expect, expect + sizeof expect));
  // A CNAME whose END item takes a word more, one cut to its longest, and no room.
  EXPECT_EQ(rtcp_build_sender_report(sr, "kv2104", out, sizeof out), 28u + 20u);
  EXPECT_EQ(out[28 + 3], 4);
  const std::string name(200, 'n');
  EXPECT_EQ(rtcp_build_sender_report(sr, name.c_str(), out, sizeof out), 28u + (10 + RTCP_CNAME_MAX + 1 + 3) / 4 * 4);
  EXPECT_EQ(out[28 + 9], RTCP_CNAME_MAX);
  EXPECT_EQ(rtcp_build_sender_report(sr, "kv", out, 43), 0u);
  EXPECT_TRUE(rtcp_parse_compound(out, rtcp_build_sender_report(sr, "kv", out, sizeof out), nullptr))
      << "our own report reads as RTCP";
}

TEST(Rtcp, NtpTimeOfTheWallClock) {
  EXPECT_EQ(rtcp_ntp_time(0), 2208988800ull << 32);
  EXPECT_EQ(rtcp_ntp_time(1500000), ((2208988800ull + 1) << 32) | 0x80000000ull);
  EXPECT_EQ(rtcp_ntp_time(1700000000250000ll), ((2208988800ull + 1700000000ull) << 32) | 0x40000000ull);
}

// What a player sends to the RTCP port: compound packets of RFC 3550 are read, anything
// else is refused without reading past its end.
TEST(Rtcp, CompoundPacketsAreReadWithinTheirBounds) {
  // A receiver report with one block (fraction 0x40, cumulative -2) and an SDES.
  const std::vector<uint8_t> rr{0x81, 201, 0x00, 0x07, 1, 2, 3, 4,  // RR, 1 block
                                9, 9, 9, 9, 0x40, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
  const std::vector<uint8_t> sdes{0x81, 202, 0x00, 0x02, 1, 2, 3, 4, 1, 2, 'p', 'l'};
  const std::vector<uint8_t> bye{0x81, 203, 0x00, 0x01, 1, 2, 3, 4};
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<uint8_t> padded_last = cat({rr, {0xA1, 203, 0x00, 0x02, 1, 2, 3, 4, 0, 0, 0, 4}});
  std::vector<uint8_t> padded_first = cat({rr, sdes});
  padded_first[0] |= 0x20;
  std::vector<uint8_t> bad_pad = cat({rr, {0xA1, 203, 0x00, 0x01, 1, 2, 3, 9}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
    int rr, sdes, bye;
  };
  const Case cases[] = {
      {"receiver report, sdes", cat({rr, sdes}), true, 1, 1, 0},
      {"receiver report, sdes, bye", cat({rr, sdes, bye}), true, 1, 1, 1},
      {"empty receiver report", {0x80, 201, 0, 1, 1, 2, 3, 4}, true, 1, 0, 0},
      {"padding on the last", padded_last, true, 1, 0, 1},
      {"padding not on the last", padded_first, false, 0, 0, 0},
      {"padding count past the body", bad_pad, false, 1, 0, 0},
      {"sdes first", cat({sdes, rr}), false, 0, 0, 0},
      {"version 0 (a status packet)", std::vector<uint8_t>(56, 0), false, 0, 0, 0},
      {"length past the end", {0x81, 201, 0x00, 0x07, 1, 2, 3, 4, 9, 9}, false, 0, 0, 0},
      {"a block count the length does not hold", {0x82, 201, 0x00, 0x07, 1, 2, 3, 4, 9, 9, 9, 9, 0, 0, 0, 0,
                                                   0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, false, 0, 0, 0},
      {"a cut header after a good packet", cat({rr, {0x81, 202}}), false, 1, 0, 0},
      {"three bytes", {0x80, 201, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpCompoundInfo info;
    // A copy of exactly its size, so a read past the end is caught by the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(rtcp_parse_compound(exact.get(), c.bytes.size(), &info), c.valid);
    EXPECT_EQ(info.receiver_reports, c.rr);
    if (c.valid) {
      EXPECT_EQ(info.sdes, c.sdes);
      EXPECT_EQ(info.bye, c.bye);
    }
  }
  RtcpCompoundInfo info;
  ASSERT_TRUE(rtcp_parse_compound(rr.data(), rr.size(), &info));
  EXPECT_TRUE(info.has_block);
  EXPECT_EQ(info.fraction_lost, 0x40);
  EXPECT_EQ(info.cumulative_lost, -2);
}

// A player's sessions: each stream its own random SSRC and first sequence number.
TEST_F(RtpTest, PlayersStreamsHaveSsrcsAndFirstSequenceNumbersOfTheirOwn) {
  UdpPeer peer;
  std::vector<uint32_t> ssrcs;
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 8; ++i) {
    RtpSession* s = session_to(peer, false);
    ASSERT_NE(s, nullptr);
    const uint32_t address_ssrc = s->ssrc;
    rtp_session_standard(s);
    EXPECT_NE(s->ssrc, address_ssrc);
    EXPECT_EQ(s->own_client, 0);
    ssrcs.push_back(s->ssrc);
    seqs.push_back(s->seq);
    rtp_session_destroy(s);
  }
  std::sort(ssrcs.begin(), ssrcs.end());
  EXPECT_EQ(std::unique(ssrcs.begin(), ssrcs.end()), ssrcs.end()) << "no two streams share an SSRC";
  EXPECT_NE(std::count(seqs.begin(), seqs.end(), 0), 8) << "the first sequence numbers are drawn";
}

// The sender report goes from the track's RTCP session to the player's RTCP port with the
// RTP session's SSRC and what it has sent; what the player sends back is read and dropped:
// reports are counted, anything else is refused, nothing reaches the intercom queue.
TEST_F(RtpTest, SenderReportsGoOutAndThePlayersReportsAreTaken) {
  UdpPeer player_rtp, player_rtcp;
  RtpSession* rtp = session_to(player_rtp, false);
  RtcpSession* rtcp = rtcp_session_create(player_rtcp.addr(), player_rtcp.port());
  ASSERT_TRUE(rtp && rtcp);
  rtp_session_standard(rtp);
  std::snprintf(rtcp->cname, sizeof rtcp->cname, "kv210-1@test");
  const std::vector<uint8_t> adts = adts_frame(100);
  rtp->ts_us = 3000000;
  ASSERT_EQ(rtp_send_aac(rtp, adts.data(), static_cast<int32_t>(adts.size())), 0);
  ASSERT_EQ(rtcp_send_sender_report(rtcp, rtp, 0xABCDEF01u, 1700000000500000ll), 0);
  const auto got = player_rtcp.recv();
  ASSERT_EQ(got.size(), 28u + 4 + 4 + 2 + 12 + 2);
  EXPECT_EQ(got[1], RTCP_PT_SR);
  EXPECT_EQ(be32(got, 4), rtp->ssrc);
  EXPECT_EQ((uint64_t{be32(got, 8)} << 32) | be32(got, 12), rtcp_ntp_time(1700000000500000ll));
  EXPECT_EQ(be32(got, 16), 0xABCDEF01u);
  EXPECT_EQ(be32(got, 20), 1u) << "packets sent";
  EXPECT_EQ(be32(got, 24), 100u - 7u + 4u) << "payload octets sent";
  EXPECT_EQ(std::string(got.begin() + 38, got.begin() + 50), "kv210-1@test");
  sockaddr_in server{};
  socklen_t len = sizeof server;
  getsockname(rtcp->sock, reinterpret_cast<sockaddr*>(&server), &len);
  const std::vector<uint8_t> rr{0x80, 201, 0, 1, 1, 2, 3, 4};
  player_rtcp.send_to(rr, server);
  player_rtcp.send_to(std::vector<uint8_t>(40, 0x11), server);
  ASSERT_EQ(speak_buffer_init(), 0);
  g_device.listen_on = 1;
  LogCapture log;
  EXPECT_EQ(rtcp_take_reports(rtcp), 2);
  EXPECT_EQ(rtcp->reports_taken, 1u);
  EXPECT_EQ(rtcp->invalid_taken, 1u);
  EXPECT_TRUE(log.contains("is no RTCP, dropped"));
  EXPECT_EQ(g_speak_buffer.count.load(), 0) << "nothing of it is played";
  EXPECT_EQ(rtcp_take_reports(rtcp), 0);
  g_device.listen_on = 0;
  speak_buffer_free();
  rtp_session_destroy(rtp);
  rtcp_session_destroy(rtcp);
}

// A session's clock for its sender reports: the anchor of its last frame, at the stream's
// rate, either way of the anchor and across the timestamp's wrap.
TEST(RtpClock, TheTimestampOfAMomentComesFromTheLastFramesAnchor) {
  RtpSession s;
  uint32_t ts = 0;
  EXPECT_FALSE(rtp_session_ts_at(&s, 5000000, 90000, &ts)) << "no frame yet";
  s.last_ts = 0xFFFFFF00u;
  rtp_session_note_clock(&s, 10000000);
  struct Case {
    uint64_t at_us;
    uint32_t rate;
    uint32_t ts;
  };
  const Case cases[] = {
      {10000000, 90000, 0xFFFFFF00u},       {10001000, 90000, 0xFFFFFF00u + 90},
      {11000000, 48000, 0xFFFFFF00u + 48000}, {9990000, 90000, 0xFFFFFF00u - 900},
      {10000011, 90000, 0xFFFFFF00u + 1},   {10000005, 90000, 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rtp_session_ts_at(&s, c.at_us, c.rate, &ts));
    EXPECT_EQ(ts, c.ts) << c.at_us;
  }
}

// A relay's clock: both tracks' timestamps come from the transmitter's one capture clock C
// (90 kHz and 48 kHz, each wrapping at 2^32 ticks of its own rate), however late each
// track's frames arrive; the relay maps them onto its own clock with one offset, so that the
// moment a video timestamp and an audio timestamp stand for is the same C.
TEST(RtpClock, ARelayMapsBothTracksOntoOneCaptureClock) {
  struct Case {
    const char* name;
    double capture_s;  // the transmitter's clock at the first frame
    int64_t video_delay_us, audio_delay_us;
    bool audio_first;
  };
  const Case cases[] = {
      {"no wrap yet", 100.0, 80000, 10000, false},
      {"video wrapped once, audio not", 60000.0, 120000, 5000, false},
      {"both wrapped, audio first", 200000.0, 30000, 90000, true},
      {"at the video's wrap", 47721.8, 50000, 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpRelayClock clock;
    const uint64_t local0 = 5000000000ull;  // the relay's clock at capture_s
    auto video_ts = [](double s) { return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(s * 90000))); };
    auto audio_ts = [](double s) { return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(s * 48000))); };
    std::vector<std::pair<uint64_t, uint64_t>> video_map, audio_map;  // (local capture, local arrival)
    for (int i = 0; i < 100; ++i) {
      const double t = c.capture_s + i * 0.0213;  // frames of both every 21.3 ms
      const uint64_t local = local0 + static_cast<uint64_t>(i * 21300);
      auto take_video = [&] {
        video_map.push_back({rtp_relay_clock_take(&clock, 0, video_ts(t), 90000, local + c.video_delay_us), local});
      };
      auto take_audio = [&] {
        audio_map.push_back({rtp_relay_clock_take(&clock, 1, audio_ts(t), 48000, local + c.audio_delay_us), local});
      };
      if (c.audio_first) {
        take_audio();
        take_video();
      } else {
        take_video();
        take_audio();
      }
    }
    // Frames captured together stand for one moment of the relay's clock, which moves with
    // the capture clock.
    for (size_t i = 0; i < video_map.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(video_map[i].first), static_cast<double>(audio_map[i].first), 30.0) << i;
      EXPECT_NEAR(static_cast<double>(video_map[i].first - video_map[0].first),
                  static_cast<double>(video_map[i].second - video_map[0].second), 30.0)
          << i;
    }
    // The timestamps of one later moment on both tracks stand for one capture time.
    uint32_t tv = 0, ta = 0;
    const uint64_t later = local0 + 3000000 + c.video_delay_us;
    ASSERT_TRUE(rtp_relay_clock_ts(&clock, 0, 90000, later, &tv));
    ASSERT_TRUE(rtp_relay_clock_ts(&clock, 1, 48000, later, &ta));
    const int64_t dv = static_cast<int32_t>(tv - video_ts(c.capture_s + 3.0));
    const int64_t da = static_cast<int32_t>(ta - audio_ts(c.capture_s + 3.0));
    EXPECT_NEAR(static_cast<double>(dv) / 90.0, static_cast<double>(da) / 48.0, 1.0) << "ms apart";
  }
}

// A transmitter that starts again (its clock from near 0) is followed: the relay's map is
// set anew from the first frame far from its arrival, and the other track finds its step to
// it again.
TEST(RtpClock, ARelayFollowsATransmitterThatStartedAgain) {
  RtpRelayClock clock;
  const uint64_t local = 7000000000ull;
  rtp_relay_clock_take(&clock, 0, 90000u * 50000, 90000, local);
  rtp_relay_clock_take(&clock, 1, 48000u * 50000, 48000, local);
  uint32_t ts = 0;
  // The transmitter's clock now reads 10 s.
  const uint64_t v = rtp_relay_clock_take(&clock, 0, 900000, 90000, local + 1000000);
  EXPECT_EQ(v, local + 1000000);
  const uint64_t a = rtp_relay_clock_take(&clock, 1, 480000 + 480, 48000, local + 1000000);
  EXPECT_NEAR(static_cast<double>(a), static_cast<double>(local + 1010000), 30.0);
  ASSERT_TRUE(rtp_relay_clock_ts(&clock, 1, 48000, local + 2000000, &ts));
  EXPECT_NEAR(static_cast<double>(ts), 48000.0 * 11, 2.0);
}

}  // namespace
