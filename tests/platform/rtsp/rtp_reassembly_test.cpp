// The receiver's RTP reassembly against the transmitter's own packetizers: frames of every
// size come back as they were sent, losses and disorder cost only the frame they hit, the
// SDP's parameter sets replace the stream's only where they fit, and short datagrams are
// dropped.
#include "platform/rtsp/rtputils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/device_state.h"
#include "platform/queues/ringfifo.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- frames ----

// Body bytes that never form a start code (every byte is 2 or more).
void fill_body(Bytes& f, size_t from, size_t to, unsigned salt) {
  for (size_t i = from; i < to; ++i) f[i] = static_cast<uint8_t>(2 + (i * 31 + salt * 17 + i / 1400) % 250);
}

void append_nal(Bytes& f, const Bytes& nal) {
  static const uint8_t code[4] = {0, 0, 0, 1};
  f.insert(f.end(), code, code + 4);
  f.insert(f.end(), nal.begin(), nal.end());
}

// A NAL unit of `len` bytes: its header byte, then body bytes (the last one odd, as the stop
// bit leaves it).
Bytes nal_unit(uint8_t header, size_t len, unsigned salt) {
  Bytes n(len);
  n[0] = header;
  fill_body(n, 1, len, salt);
  if (len > 1) n[len - 1] |= 1;
  return n;
}

// An H.264 access unit of exactly `len` bytes: one IDR slice after a 4-byte start code (a
// shorter "frame" is body bytes only).
Bytes h264_slice_frame(size_t len, unsigned salt = 0) {
  Bytes f(len);
  fill_body(f, 0, len, salt);
  if (len >= 5) {
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
  }
  return f;
}

// A key frame as the encoder writes it: SPS, PPS, then NAL units of the given sizes (the
// first an SEI, the last the IDR slice), each after a 4-byte start code.
Bytes h264_key_frame(const Bytes& sps, const Bytes& pps, const std::vector<size_t>& more, unsigned salt = 0) {
  Bytes f;
  append_nal(f, sps);
  append_nal(f, pps);
  for (size_t i = 0; i < more.size(); ++i) {
    append_nal(f, nal_unit(i + 1 == more.size() ? 0x65 : 0x06, more[i], salt + static_cast<unsigned>(i)));
  }
  return f;
}

// An H.265 access unit: 4-byte start code, a NAL header of type 19 (layer 0, TID 1), body.
Bytes h265_frame(size_t len, unsigned salt = 0) {
  Bytes f(len);
  fill_body(f, 0, len, salt);
  f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 19 << 1, f[5] = 0x01;
  return f;
}

// An ADTS frame of `len` bytes (AAC LC, 48 kHz, 2 channels) with its length field.
Bytes adts_frame(size_t len, unsigned salt = 0) {
  Bytes f(len);
  fill_body(f, 0, len, salt);
  f[0] = 0xFF, f[1] = 0xF1, f[2] = 0x4C;
  f[3] = static_cast<uint8_t>(0x80 | ((len >> 11) & 0x03));
  f[4] = static_cast<uint8_t>(len >> 3);
  f[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
  f[6] = 0xFC;
  return f;
}

// ---- the transmitter's packetizers, captured ----

// Runs a packetizer against a session whose socket is one end of a local packet pair and
// returns every packet it wrote. The pair keeps packet boundaries and holds the sender back
// while the reader is behind, so even a 1,482-packet frame arrives without loss.
std::vector<Bytes> capture(RtpSession& s, const std::function<int()>& send) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return {};
  }
  std::vector<Bytes> packets;
  std::thread reader([&] {
    Bytes buf(65536);
    for (;;) {
      ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
      if (n <= 0) return;
      packets.emplace_back(buf.begin(), buf.begin() + n);
    }
  });
  s.sock = fds[0];
  EXPECT_EQ(send(), 0);
  shutdown(fds[0], SHUT_WR);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  s.sock = -1;
  return packets;
}

struct Frame {
  Bytes data;
  uint64_t stamp = 0;  // pts, or the audio time stamp
  uint32_t seq = 0;    // audio only
  int32_t type = -1;   // video only
};

std::vector<Frame> take_video() {
  std::vector<Frame> out;
  VideoFifoSlot slot;
  while (int32_t n = ringfifo_video_get(&slot)) {
    out.push_back({Bytes(slot.buffer, slot.buffer + n), slot.pts, 0, slot.frame_type});
  }
  return out;
}

template <class Get>
std::vector<Frame> take_audio(Get get) {
  std::vector<Frame> out;
  AudioFifoSlot slot;
  while (int32_t n = get(&slot)) out.push_back({Bytes(slot.buffer, slot.buffer + n), slot.timestamp, slot.seq, -1});
  return out;
}

void feed(const std::vector<Bytes>& packets) {
  for (const auto& p : packets) EXPECT_EQ(rtp_rx_packet(p.data(), static_cast<int32_t>(p.size())), 0);
}

class RtpReassembly : public ::testing::Test {
 protected:
  void SetUp() override {
    g_device.dev_type = DEV_TX;  // the packetizer sends frames whole, as a transmitter does
    ASSERT_EQ(ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES), 0);
    ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    ASSERT_EQ(ringfifo_relay_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    tx_.peer = loopback("127.0.0.1", 9);
    tx_.ssrc = 0x0164A8C0;
    tx_.own_client = 1;  // the system's own form, which the reassembly reads
    tx_.ts_us = uint64_t{1000} * 1000;
    rtp_rx_reset();
  }
  void TearDown() override {
    ringfifo_video_free();
    ringfifo_audio_free();
    ringfifo_relay_audio_free();
  }

  std::vector<Bytes> send_h264(const Bytes& f) {
    return capture(tx_, [&] { return rtp_send_h264(&tx_, f.data(), static_cast<int32_t>(f.size())); });
  }
  std::vector<Bytes> send_h265(const Bytes& f) {
    return capture(tx_, [&] { return rtp_send_h265(&tx_, f.data(), static_cast<int32_t>(f.size())); });
  }
  std::vector<Bytes> send_aac(const Bytes& f) {
    return capture(tx_, [&] { return rtp_send_aac(&tx_, f.data(), static_cast<int32_t>(f.size())); });
  }

  TempRoot root_;
  RtpSession tx_;
};

// ---- round trips ----

struct SizeCase {
  const char* name;
  size_t len;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kH264Sizes[] = {
    {"one_byte", 1},         {"thirteen", 13},      {"under_one_packet", 1399}, {"one_full_packet", 1400},
    {"two_fragments", 1401}, {"three_fragments", 2801}, {"p_frame_300k", 300 * 1000}, {"whole_buffer", 2073600},
};

class H264RoundTrip : public RtpReassembly, public ::testing::WithParamInterface<SizeCase> {};

// Each size twice, so the second frame follows the first one's sequence numbers.
TEST_P(H264RoundTrip, GivesTheSameFrame) {
  const size_t len = GetParam().len;
  for (unsigned round = 0; round < 2; ++round) {
    tx_.ts_us = (1000 + round) * uint64_t{1000};
    Bytes f = h264_slice_frame(len, round);
    auto packets = send_h264(f);
    ASSERT_EQ(packets.size(), len <= 1400 ? 1 : (len + 1399) / 1400);
    feed(packets);
    auto got = take_video();
    ASSERT_EQ(got.size(), 1u) << "round " << round;
    EXPECT_TRUE(got[0].data == f) << "round " << round;
    EXPECT_EQ(got[0].type, RINGFIFO_FRAME_KEY);
    EXPECT_EQ(got[0].stamp, (1000 + round) * 90);
  }
}
INSTANTIATE_TEST_SUITE_P(Sizes, H264RoundTrip, ::testing::ValuesIn(kH264Sizes),
                         [](const auto& info) { return std::string(info.param.name); });

// Key frames get the SDP's parameter sets in place of their own (same lengths) wherever the
// fragments cut them: also when a NAL unit begins exactly on a fragment boundary (a later
// fragment that starts with a start code continues its frame) and when the PPS is cut in two.
TEST_F(RtpReassembly, KeyFramesGetTheStoredSets) {
  const Bytes own_sps = nal_unit(0x67, 23, 1), own_pps = nal_unit(0x68, 4, 2);
  const Bytes sps = nal_unit(0x67, 23, 3), pps = nal_unit(0x68, 4, 4);
  ASSERT_NE(own_sps, sps);
  ASSERT_NE(own_pps, pps);
  ASSERT_EQ(rtp_rx_set_sps(sps.data(), sps.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(pps.data(), pps.size()), 0);
  // SPS (27 bytes with its start code) and PPS (8): an SEI of 1400 - 35 - 4 bytes ends right
  // at the first fragment's end, so the next start code opens the second fragment.
  const std::vector<std::pair<const char*, std::vector<size_t>>> cases = {
      {"single packet", {300}},
      {"fragmented", {600, 90000}},
      {"slice on a fragment boundary", {1400 - 35 - 4, 5000}},
      {"slices on two boundaries", {1400 - 35 - 4, 1400 - 4, 1400 - 4, 700}},
  };
  for (const auto& [name, more] : cases) {
    SCOPED_TRACE(name);
    feed(send_h264(h264_key_frame(own_sps, own_pps, more)));
    auto got = take_video();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].data == h264_key_frame(sps, pps, more));
  }
  // The PPS across the first fragment boundary: SPS, an SEI, then the PPS at bytes 1398-1401.
  auto straddling = [](const Bytes& s, const Bytes& p) {
    Bytes f;
    append_nal(f, s);
    append_nal(f, nal_unit(0x06, 1398 - 27 - 4 - 4, 5));
    append_nal(f, p);
    append_nal(f, nal_unit(0x65, 4000, 6));
    return f;
  };
  Bytes f = straddling(own_sps, own_pps);
  ASSERT_EQ(f[1398], 0x68);
  feed(send_h264(f));
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == straddling(sps, pps));
}

const SizeCase kH265Sizes[] = {
    {"smallest", 7},          {"one_full_packet", 1492}, {"two_fragments", 1493},
    {"three_fragments", 2979}, {"p_frame_300k", 300 * 1000}, {"whole_buffer", 2073600},
};

class H265RoundTrip : public RtpReassembly, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(H265RoundTrip, GivesTheSameFrame) {
  const size_t len = GetParam().len;
  for (unsigned round = 0; round < 2; ++round) {
    tx_.ts_us = (5000 + round) * uint64_t{1000};
    Bytes f = h265_frame(len, round);
    auto packets = send_h265(f);
    // One packet while the NAL unit and the header fit 1,500 bytes, else fragments of 1,485.
    ASSERT_EQ(packets.size(), len - 4 + 12 <= 1500 ? 1 : (len - 6 + 1484) / 1485);
    feed(packets);
    auto got = take_video();
    ASSERT_EQ(got.size(), 1u) << "round " << round;
    EXPECT_TRUE(got[0].data == f) << "round " << round;
    EXPECT_EQ(got[0].type, RINGFIFO_FRAME_KEY);
    EXPECT_EQ(got[0].stamp, (5000 + round) * 90);
  }
}
INSTANTIATE_TEST_SUITE_P(Sizes, H265RoundTrip, ::testing::ValuesIn(kH265Sizes),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole ADTS frames reach both audio rings with the RTP time stamp and sequence number; the
// AAC-hbr form (for other players) is no ADTS frame and is not passed on.
TEST_F(RtpReassembly, AacFramesReachBothAudioRings) {
  tx_.raw_audio = 1;
  tx_.seq = 700;
  const size_t sizes[] = {7, 8, 200, 300};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    tx_.ts_us = 2000000 + i * uint64_t{21333};  // one AU after another at 48 kHz
    Bytes f = adts_frame(sizes[i], static_cast<unsigned>(i));
    feed(send_aac(f));
    for (auto* ring : {&ringfifo_audio_get, &ringfifo_relay_audio_get}) {
      auto got = take_audio(ring);
      ASSERT_EQ(got.size(), 1u) << sizes[i];
      EXPECT_TRUE(got[0].data == f) << sizes[i];
      // The RTP timestamp: each AU's time at 48 kHz, 1024 samples apart.
      EXPECT_EQ(got[0].stamp, 2000 * 48 + i * AAC_FRAME_SAMPLES);
      EXPECT_EQ(got[0].seq, 700 + i);
    }
  }
  tx_.raw_audio = 0;
  feed(send_aac(adts_frame(200)));
  EXPECT_TRUE(take_audio(&ringfifo_audio_get).empty());
  EXPECT_TRUE(take_audio(&ringfifo_relay_audio_get).empty());
}

// ---- loss, disorder, repeats ----

enum Codec { H264, H265 };

struct LossCase {
  const char* name;
  std::vector<int> order;  // indices into the first frame's three packets, as they arrive
  bool first_kept;
  bool open_at_next;  // the first frame is still open when the second one starts
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const LossCase kLossCases[] = {
    {"as_sent", {0, 1, 2}, true, false},
    {"first_lost", {1, 2}, false, false},
    {"middle_lost", {0, 2}, false, false},
    {"last_lost", {0, 1}, false, true},
    {"only_the_last", {2}, false, false},
    {"last_two_swapped", {0, 2, 1}, false, false},
    {"first_two_swapped", {1, 0, 2}, false, false},
    // A copy of a packet already taken is dropped on its own: the frame is whole.
    {"middle_twice", {0, 1, 1, 2}, true, false},
    {"last_twice", {0, 1, 2, 2}, true, false},
    {"first_again_at_the_end", {0, 1, 2, 0}, true, false},
};

class Losses : public RtpReassembly, public ::testing::WithParamInterface<std::tuple<Codec, LossCase>> {};

// Two frames of three fragments; the first one's packets arrive as the case says. A frame
// that misses a packet is dropped, never passed on cut; the second frame is always whole.
TEST_P(Losses, CostOnlyTheFrameTheyHit) {
  const auto& [codec, c] = GetParam();
  LogCapture log;
  const size_t len = codec == H264 ? 3000 : 6 + 2 * 1485 + 300;
  const Bytes a = codec == H264 ? h264_slice_frame(len, 1) : h265_frame(len, 1);
  const Bytes b = codec == H264 ? h264_slice_frame(len, 2) : h265_frame(len, 2);
  auto pa = codec == H264 ? send_h264(a) : send_h265(a);
  auto pb = codec == H264 ? send_h264(b) : send_h265(b);
  ASSERT_EQ(pa.size(), 3u);
  ASSERT_EQ(pb.size(), 3u);
  std::vector<Bytes> arriving;
  for (int i : c.order) arriving.push_back(pa[static_cast<size_t>(i)]);
  feed(arriving);
  feed(pb);
  auto got = take_video();
  ASSERT_EQ(got.size(), c.first_kept ? 2u : 1u);
  if (c.first_kept) {
    EXPECT_TRUE(got[0].data == a);
  }
  EXPECT_TRUE(got.back().data == b);
  // An H.264 frame still open when the next one starts is reported.
  EXPECT_EQ(log.count("FU-A End packet lost,pNalBuf is not NULL!"), codec == H264 && c.open_at_next ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, Losses, ::testing::Combine(::testing::Values(H264, H265), ::testing::ValuesIn(kLossCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == H264 ? "H264_" : "H265_") +
                                  std::get<1>(info.param).name;
                         });

// A frame whose fragments wrap the sequence number (65,535 then 0) is whole and nothing is
// reported about it.
TEST_F(RtpReassembly, SequenceWrapInsideAFrame) {
  LogCapture log;
  tx_.seq = 65534;
  Bytes a = h264_slice_frame(4000, 1), b = h264_slice_frame(700, 2);
  feed(send_h264(a));
  feed(send_h264(b));
  auto got = take_video();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data == a);
  EXPECT_TRUE(got[1].data == b);
  EXPECT_EQ(log.count("RTP Header ERR"), 0u);
}

// The sequence check's reports, on single-packet frames (whole frames pass a gap).
TEST_F(RtpReassembly, SequenceReports) {
  struct Case {
    const char* name;
    uint16_t first, second;
    std::vector<std::string> lines;  // reported after the second packet
    size_t frames;                   // frames passed on
  };
  const Case cases[] = {
      {"three ahead", 100, 103, {"[H264]RTP Header ERR,SeqOld:100,SeqNew:103"}, 2},
      {"forty ahead", 100, 140, {"[H264]RTP Header ERR,SeqOld:100,SeqNew:140", "lost num >= 30 ..."}, 2},
      {"one behind", 100, 99, {"[H264]RTP Header ERR,SeqOld:100,SeqNew:99", "[H264]The SeqNum disorder!!!"}, 1},
      {"repeated", 100, 100, {"[H264]RTP Header ERR,SeqOld:100,SeqNew:100"}, 1},
      {"sender started again", 5000, 0, {"[H264]RTP Header ERR,SeqOld:5000,SeqNew:0"}, 2},
      {"wrap", 65535, 0, {}, 2},
      {"next", 7, 8, {}, 2},
  };
  Bytes f = h264_slice_frame(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp_rx_reset();
    LogCapture log;
    tx_.seq = c.first;
    feed(send_h264(f));
    tx_.seq = c.second;
    feed(send_h264(f));
    std::vector<std::string> reports;
    for (const auto& l : log.lines()) {
      if (l.find("RTP Header ERR") != std::string::npos || l.find("lost num") != std::string::npos ||
          l.find("disorder") != std::string::npos)
        reports.push_back(l);
    }
    EXPECT_EQ(reports, c.lines);
    EXPECT_EQ(take_video().size(), c.frames);
  }
  // Each payload type keeps its own numbers; audio reports at error level with its tag.
  rtp_rx_reset();
  LogCapture log;
  tx_.seq = 10;
  feed(send_h264(f));
  tx_.raw_audio = 1;
  tx_.seq = 500;
  feed(send_aac(adts_frame(100)));
  tx_.seq = 11;
  feed(send_h264(f));
  tx_.seq = 502;
  feed(send_aac(adts_frame(100)));
  EXPECT_EQ(log.count("RTP Header ERR"), 1u);
  EXPECT_TRUE(log.contains("[AAC]RTP Header ERR,SeqOld:500,SeqNew:502"));
  EXPECT_EQ(take_video().size(), 2u);
  EXPECT_EQ(take_audio(&ringfifo_audio_get).size(), 2u);
}

// A payload type of no stream of ours is ignored: nothing is put and no sequence moves.
TEST_F(RtpReassembly, OtherPayloadTypesChangeNothing) {
  LogCapture log;
  tx_.seq = 40;
  Bytes f = h264_slice_frame(3000);
  auto p = send_h264(f);
  feed({p[0]});
  Bytes other = p[1];
  other[1] = static_cast<uint8_t>((other[1] & 0x80) | 99);
  other[2] = 0x12;  // a sequence number far from the stream's
  EXPECT_EQ(rtp_rx_packet(other.data(), static_cast<int32_t>(other.size())), 0);
  feed({p[1], p[2]});
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == f);
  EXPECT_EQ(log.count("RTP Header ERR"), 0u);
}

// A frame whose fragments add up to more than the frame buffer is dropped whole, and the
// next frame is whole.
TEST_F(RtpReassembly, FrameOverTheBufferIsDroppedWhole) {
  LogCapture log;
  Bytes big = h264_slice_frame(RTP_RX_FRAME_BYTES + 1), next = h264_slice_frame(5000, 3);
  feed(send_h264(big));
  feed(send_h264(next));
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == next);
  EXPECT_TRUE(log.contains("RTP frame over 2073600 bytes dropped"));

  Bytes big265 = h265_frame(RTP_RX_FRAME_BYTES + 1), next265 = h265_frame(5000, 3);
  feed(send_h265(big265));
  feed(send_h265(next265));
  got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == next265);
}

// Fragments of a sender that leaves the S bit clear: a fragment that begins with a start
// code opens a frame when none is open and nothing was lost before it.
TEST_F(RtpReassembly, StartCodeOpensAFrameWithoutTheStartBit) {
  Bytes f = h264_slice_frame(3000, 5), g = h264_slice_frame(3000, 6);
  auto clear_s = [](std::vector<Bytes> p) {
    for (auto& x : p) x[13] &= static_cast<uint8_t>(~RTP_FU_START);
    return p;
  };
  auto pf = clear_s(send_h264(f));
  auto pg = clear_s(send_h264(g));
  feed(pf);
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == f);
  // After a loss the same fragment opens nothing: its frame's start may be what was lost.
  feed({pg[1], pg[2]});
  EXPECT_TRUE(take_video().empty());
}

// ---- parameter sets ----

Bytes to_bytes(const RxParamSet& s) { return Bytes(s.bytes, s.bytes + s.len); }

// The single-packet frame of the golden case: start code, a 9-byte SPS, start code, a
// 4-byte PPS, start code, an IDR slice.
Bytes golden_frame() {
  Bytes f;
  append_nal(f, nal_unit(0x67, 9, 10));
  append_nal(f, nal_unit(0x68, 4, 11));
  append_nal(f, nal_unit(0x65, 200, 12));
  return f;
}

TEST_F(RtpReassembly, ParameterSetsReplaceOnlyTheirOwnLength) {
  const Bytes sps9 = nal_unit(0x67, 9, 20), pps4 = nal_unit(0x68, 4, 21);
  const Bytes sps23 = nal_unit(0x67, 23, 22), pps5 = nal_unit(0x68, 5, 23);
  // The frame with the wanted sets at bytes 4-12 and 17-20 (an empty one: the frame's own).
  auto with = [](Bytes e, const Bytes& sps, const Bytes& pps) {
    std::copy(sps.begin(), sps.end(), e.begin() + 4);
    std::copy(pps.begin(), pps.end(), e.begin() + 17);
    return e;
  };
  struct Case {
    const char* name;
    Bytes sps, pps;     // stored (empty: none)
    Bytes want_sps, want_pps;  // what lands at bytes 4-12 and 17-20 (empty: the frame's own)
  };
  const Case cases[] = {
      {"both of the same length", sps9, pps4, sps9, pps4},
      {"an SPS of another length", sps23, pps4, {}, pps4},
      {"a PPS of another length", sps9, pps5, sps9, {}},
      {"none stored", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp_rx_reset();
    if (!c.sps.empty()) {
      ASSERT_EQ(rtp_rx_set_sps(c.sps.data(), c.sps.size()), 0);
    }
    if (!c.pps.empty()) {
      ASSERT_EQ(rtp_rx_set_pps(c.pps.data(), c.pps.size()), 0);
    }
    tx_.ts_us = uint64_t{3000} * 1000;
    for (bool fragmented : {false, true}) {
      SCOPED_TRACE(fragmented ? "fragmented" : "single packet");
      Bytes frame = golden_frame();
      if (fragmented) {  // a longer IDR slice, so the frame goes out in fragments
        frame.resize(17 + 4);
        append_nal(frame, nal_unit(0x65, 5000, 13));
      }
      const Bytes want = with(frame, c.want_sps, c.want_pps);
      feed(send_h264(frame));
      auto got = take_video();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].data == want);
      EXPECT_EQ(got[0].type, RINGFIFO_FRAME_KEY);
      EXPECT_EQ(got[0].stamp, 3000u * 90);
    }
  }
}

// After a format change no set of the old format goes into the stream (and a frame being
// put together is dropped) until the new sets arrive.
TEST_F(RtpReassembly, FormatChangeClearsTheStoredSets) {
  const Bytes sps = nal_unit(0x67, 9, 30), pps = nal_unit(0x68, 4, 31);
  const Bytes f = golden_frame();
  ASSERT_EQ(rtp_rx_set_sps(sps.data(), sps.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(pps.data(), pps.size()), 0);
  Bytes open = h264_slice_frame(3000, 7);
  auto po = send_h264(open);
  feed({po[0], po[1]});
  rtp_rx_format_change();
  EXPECT_EQ(rtp_rx_get_sps().len, 0u);
  EXPECT_EQ(rtp_rx_get_pps().len, 0u);
  feed({po[2]});
  EXPECT_TRUE(take_video().empty());

  feed(send_h264(f));
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == f);

  const Bytes sps2 = nal_unit(0x67, 9, 32), pps2 = nal_unit(0x68, 4, 33);
  ASSERT_EQ(rtp_rx_set_sps(sps2.data(), sps2.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(pps2.data(), pps2.size()), 0);
  feed(send_h264(f));
  got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::equal(sps2.begin(), sps2.end(), got[0].data.begin() + 4));
  EXPECT_TRUE(std::equal(pps2.begin(), pps2.end(), got[0].data.begin() + 17));
}

// The DESCRIBE that follows a format change may reach the transmitter before it has encoded
// in the new format, and bring the old format's sets (of the same length as the new ones):
// those are never put into the new stream. The new stream's first key frame brings its own.
TEST_F(RtpReassembly, SetsFetchedBeforeTheNewFormatsFirstKeyFrameAreNotUsed) {
  const Bytes f = golden_frame();
  const Bytes old_sps = nal_unit(0x67, 9, 60), old_pps = nal_unit(0x68, 4, 61);
  ASSERT_EQ(rtp_rx_set_sps(old_sps.data(), old_sps.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(old_pps.data(), old_pps.size()), 0);
  rtp_rx_format_change();
  LogCapture log;
  EXPECT_EQ(rtp_rx_set_sps(old_sps.data(), old_sps.size()), -1);
  EXPECT_EQ(rtp_rx_set_pps(old_pps.data(), old_pps.size()), -1);
  EXPECT_TRUE(log.contains("parameter sets from before the new format's first key frame ignored"));
  for (int i = 0; i < 2; ++i) {
    feed(send_h264(f));
    auto got = take_video();
    ASSERT_EQ(got.size(), 1u) << "key frame " << i;
    EXPECT_TRUE(got[0].data == f) << "key frame " << i << " keeps its own sets";
  }
  EXPECT_EQ(to_bytes(rtp_rx_get_sps()), Bytes(f.begin() + 4, f.begin() + 13));
  EXPECT_EQ(to_bytes(rtp_rx_get_pps()), Bytes(f.begin() + 17, f.begin() + 21));
  // Sets fetched after the new stream's key frame are the new format's: taken and used.
  const Bytes sps2 = nal_unit(0x67, 9, 62), pps2 = nal_unit(0x68, 4, 63);
  ASSERT_EQ(rtp_rx_set_sps(sps2.data(), sps2.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(pps2.data(), pps2.size()), 0);
  feed(send_h264(f));
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::equal(sps2.begin(), sps2.end(), got[0].data.begin() + 4));
  EXPECT_TRUE(std::equal(pps2.begin(), pps2.end(), got[0].data.begin() + 17));
}

// A FIFO that has no room for a frame: the frames after it would refer to the one it lost,
// so none goes in until the next frame that starts with an SPS, single packets and
// fragmented frames alike; a key frame that meets a full FIFO goes too, and the wait goes on
// to the key frame after it. A format change ends the wait.
TEST_F(RtpReassembly, AFullFifoTakesNothingUntilTheNextKeyFrame) {
  LogCapture log;
  const Bytes sps = nal_unit(0x67, 23, 50), pps = nal_unit(0x68, 4, 51);
  unsigned salt = 100;
  auto key = [&] { return h264_key_frame(sps, pps, {40, 3000}, ++salt); };
  auto p_frame = [&](size_t len) {
    Bytes f = h264_slice_frame(len, ++salt);
    f[4] = 0x41;  // a P slice
    return f;
  };
  // Frames as the FIFO should hold them, oldest first.
  std::vector<Bytes> kept;
  auto arrive = [&](const Bytes& f, bool taken) {
    feed(send_h264(f));
    if (taken) kept.push_back(f);
  };
  auto consume = [&](size_t n) {
    VideoFifoSlot slot;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_GT(ringfifo_video_get(&slot), 0);
      ASSERT_FALSE(kept.empty());
      EXPECT_TRUE(Bytes(slot.buffer, slot.buffer + slot.size) == kept.front()) << "frame " << i;
      kept.erase(kept.begin());
    }
  };

  arrive(key(), true);
  for (int i = 1; i < RINGFIFO_SLOTS; ++i) arrive(p_frame(i % 2 ? 300 : 5000), true);
  ASSERT_EQ(g_video_fifo.count.load(), RINGFIFO_SLOTS);
  arrive(p_frame(5000), false);  // no room
  EXPECT_EQ(log.count("video FIFO took no frame: the frames up to the next key frame are dropped"), 1u);
  consume(3);
  arrive(p_frame(300), false);  // room again, but its reference is gone
  arrive(p_frame(5000), false);
  arrive(key(), true);
  arrive(p_frame(300), true);
  arrive(p_frame(5000), true);
  ASSERT_EQ(g_video_fifo.count.load(), RINGFIFO_SLOTS);
  arrive(key(), false);  // a key frame that finds the FIFO full
  consume(4);
  arrive(p_frame(300), false);
  arrive(key(), true);
  arrive(p_frame(300), true);
  consume(kept.size());
  EXPECT_EQ(ringfifo_video_get(nullptr), 0);

  // Full once more; then the format changes, and the new stream's first frame goes in.
  for (int i = 0; i < RINGFIFO_SLOTS; ++i) arrive(p_frame(300), true);
  arrive(p_frame(300), false);
  consume(kept.size());
  rtp_rx_format_change();
  arrive(p_frame(300), true);
  consume(1);
}

// A set that is empty, too long or of the wrong kind leaves the stored one in place.
TEST_F(RtpReassembly, BadSetsLeaveTheStoredOnes) {
  const Bytes sps = nal_unit(0x67, 23, 40), pps = nal_unit(0x68, 4, 41);
  ASSERT_EQ(rtp_rx_set_sps(sps.data(), sps.size()), 0);
  ASSERT_EQ(rtp_rx_set_pps(pps.data(), pps.size()), 0);
  const Bytes too_long = nal_unit(0x67, RTP_RX_PARAM_SET_MAX + 1, 42);
  const Bytes forbidden = nal_unit(0xE7, 9, 43);
  EXPECT_EQ(rtp_rx_set_sps(sps.data(), 0), -1);
  EXPECT_EQ(rtp_rx_set_sps(nullptr, 9), -1);
  EXPECT_EQ(rtp_rx_set_sps(too_long.data(), too_long.size()), -1);
  EXPECT_EQ(rtp_rx_set_sps(pps.data(), pps.size()), -1);
  EXPECT_EQ(rtp_rx_set_sps(forbidden.data(), forbidden.size()), -1);
  EXPECT_EQ(rtp_rx_set_pps(pps.data(), 0), -1);
  EXPECT_EQ(rtp_rx_set_pps(sps.data(), sps.size()), -1);
  EXPECT_EQ(to_bytes(rtp_rx_get_sps()), sps);
  EXPECT_EQ(to_bytes(rtp_rx_get_pps()), pps);
  const Bytes longest = nal_unit(0x67, RTP_RX_PARAM_SET_MAX, 44);
  EXPECT_EQ(rtp_rx_set_sps(longest.data(), longest.size()), 0);
  EXPECT_EQ(to_bytes(rtp_rx_get_sps()), longest);
}

// An SPS without a PPS before the first slice is reported: the single-packet line as a log
// line, the fragment line as a plain line.
TEST_F(RtpReassembly, MissingPpsIsReported) {
  Bytes single;
  append_nal(single, nal_unit(0x67, 9, 50));
  append_nal(single, nal_unit(0x65, 100, 51));
  Bytes fragmented;
  append_nal(fragmented, nal_unit(0x67, 9, 52));
  append_nal(fragmented, nal_unit(0x65, 4000, 53));
  LogCapture lines([](const LogText& t) { return t.source == LOG_SOURCE_LINE; });
  LogCapture plain([](const LogText& t) { return t.source == LOG_SOURCE_PLAIN; });
  feed(send_h264(single));
  EXPECT_EQ(lines.count("This NAL lost the pps!!!"), 1u);
  EXPECT_EQ(plain.count("This FU_A lost the pps!!!"), 0u);
  feed(send_h264(fragmented));
  EXPECT_EQ(plain.count("This FU_A lost the pps!!!\n"), 1u);
  auto got = take_video();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data == single);
  EXPECT_TRUE(got[1].data == fragmented);
}

// ---- short datagrams ----

Bytes rtp_packet(uint8_t pt, uint16_t seq, const Bytes& after_header) {
  Bytes p = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 9, 1, 2, 3, 4};
  p.insert(p.end(), after_header.begin(), after_header.end());
  return p;
}

// A datagram shorter than the fields of its kind is refused (-1) and changes nothing: the
// frame it would have continued is dropped as if the packet had been lost.
TEST_F(RtpReassembly, ShortDatagramsAreDropped) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"shorter than the header", Bytes{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"H.264 header only", rtp_packet(96, 2, {})},
      {"H.264 single without payload", rtp_packet(96, 2, {0x00})},
      {"H.264 FU-A without payload", rtp_packet(96, 2, {0x1C, 0x00})},
      {"H.264 FU-A without its header", rtp_packet(96, 2, {0x1C})},
      {"H.265 half a NAL header", rtp_packet(98, 2, {0x26})},
      {"H.265 FU without its header", rtp_packet(98, 2, {98, 1})},
      {"H.265 FU without payload", rtp_packet(98, 2, {98, 1, 0x13})},
      {"AAC shorter than an ADTS header", rtp_packet(97, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x10, 0x1F})},
  };
  EXPECT_EQ(rtp_rx_packet(nullptr, 100), -1);
  Bytes any = rtp_packet(96, 1, {0, 1, 2});
  EXPECT_EQ(rtp_rx_packet(any.data(), -5), -1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp_rx_reset();
    EXPECT_EQ(rtp_rx_packet(c.packet.data(), static_cast<int32_t>(c.packet.size())), -1);
    EXPECT_TRUE(take_video().empty());
    EXPECT_TRUE(take_audio(&ringfifo_audio_get).empty());
    EXPECT_TRUE(take_audio(&ringfifo_relay_audio_get).empty());
  }
  // A middle fragment cut to its fixed fields: the frame is dropped, the next one is whole.
  rtp_rx_reset();
  Bytes a = h264_slice_frame(3000, 1), b = h264_slice_frame(3000, 2);
  auto pa = send_h264(a), pb = send_h264(b);
  Bytes cut(pa[1].begin(), pa[1].begin() + 14);
  feed({pa[0]});
  EXPECT_EQ(rtp_rx_packet(cut.data(), static_cast<int32_t>(cut.size())), -1);
  feed({pa[2]});
  feed(pb);
  auto got = take_video();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == b);
}

}  // namespace
