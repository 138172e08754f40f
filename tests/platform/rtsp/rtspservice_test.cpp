// The RTSP server: message framing, request parsing, the methods and their replies, the
// state machine, the playing list with its keep-alive cut, the port pool, and the server
// thread on real loopback sockets.
#include "platform/rtsp/rtspservice.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/params.h"
#include "emu/net/net.h"
#include "platform/queues/microphone_service.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsp_server_loop.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/rtsp/send_scheduler.h"
#include "port/mpp/mpp.h"
#include "port/port.h"
#include "tests/platform/rtsp/adts_frames.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/support/test_support.h"

namespace {

std::string request(const std::string& method, const std::string& url, int cseq, const std::string& extra = "") {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// The requests and expected replies below are written for the first unit address of block 0
// (127.0.100.1). Each test runs on the loopback block its temporary root claimed, so that
// test programs and clones running side by side never bind the same server ports: Conn maps
// that address onto the block's on the way in and back on the way out.
const char kWrittenAddress[] = "127.0.100.1";

// The unit's address (an access point's wlan0) on the block of this test.
std::string unit_address() {
  const char* k = std::getenv("KV_NET");
  return std::string("127.") + (k ? k : "0") + ".100.1";
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  if (from == to) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}
std::string on_block(const std::string& s) { return replaced(s, kWrittenAddress, unit_address()); }
std::string off_block(const std::string& s) { return replaced(s, unit_address(), kWrittenAddress); }

const char kUrl[] = "rtsp://127.0.100.1:554/test.264";
const char kTrack0[] = "rtsp://127.0.100.1/test.264/track0";
const char kTrack1[] = "rtsp://127.0.100.1/test.264/track1";

std::string transport(int port) {
  return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
}

// Date and origin time vary: replaced by fixed marks.
std::string normalised(std::string s) {
  s = std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT"),
                         "Date: <date>");
  s = std::regex_replace(s, std::regex("o=- \\d+ 1"), "o=- <t> 1");
  s = std::regex_replace(s, std::regex("Session: \\d+"), "Session: <id>");
  s = std::regex_replace(s, std::regex("Content-Length: \\d+"), "Content-Length: <n>");
  return s;
}

int status_of(const std::string& reply) {
  int code = 0;
  std::sscanf(reply.c_str(), "RTSP/1.0 %d", &code);
  return code;
}

// Server port pairs still in the pool (the pool is left as it was).
int free_port_pairs() {
  int n = 0;
  for (int32_t a : g_rtsp_port_table) n += a != 0;
  return n;
}

int used_schedule_entries() {
  int used = 0;
  for (auto& e : g_schedule_table) used += e.used != 0;
  return used;
}

// Puts a socket whose peer never reads in the place of a descriptor and fills it, so that it
// takes nothing more: a stream socket pair of this process, whose far end is kept open.
class StalledPeer {
 public:
  explicit StalledPeer(int fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    dup2(sv[0], fd);
    close(sv[0]);
    far_ = sv[1];
    std::string chunk(4096, 'x');
    while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    while (send(fd, chunk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  ~StalledPeer() { close(far_); }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

 private:
  int far_ = -1;
};

class RtspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("KV_NET"), nullptr) << "the temporary root claims a block";
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_TX;
    g_device.wifi_mode = WIFI_MODE_AP;
    g_device.collect_lock = 0;
    g_device.link_ok = 0;
    for (auto& e : g_schedule_table) e = ScheduleEntry{};
    g_rtsp_started_tracks = 0;
    rtsp_reset_server_ports(RTSP_SERVER_PORT_BASE);
    rtsp_clear_sdp_params();
  }

  // The parameter sets of a Main-profile stream (level 4.0) and AAC LC at 48 kHz, stereo: what
  // the session description and the own receivers' forms are built from.
  static void set_stream_parameters() {
    const uint8_t sps[] = {0x67, 0x4D, 0x00, 0x28, 0x95, 0xA0, 0x1E, 0x00, 0x89};
    const uint8_t pps[] = {0x68, 0xEE, 0x3C, 0x80};
    rtsp_set_sps(sps, sizeof sps);
    rtsp_set_pps(pps, sizeof pps);
    g_aac_profile = 1;
    g_aac_sf_index = 3;
    g_aac_channels = 2;
  }
  TempRoot root_;
};

// A connection of the server to a test client, driven without the server thread.
class Conn {
 public:
  Conn() : pair_(unit_address().c_str()) {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    conn_ = rtsp_add_connection(&list_, pair_.server);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(pair_.server, reinterpret_cast<sockaddr*>(&peer), &len);
    conn_->peer = peer;
  }
  ~Conn() {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    DelClientWork(conn_);
    rtsp_release_session(conn_, "no user online now resetfifo", LOG_LEVEL_INFO, false);
    close(conn_->fd);
    delete conn_;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Appends received bytes, handles them, and gives what the server queued.
  std::string feed(const std::string& written) {
    const std::string bytes = on_block(written);
    size_t n = std::min(bytes.size(), static_cast<size_t>(RTSP_IN_BUF_SIZE - conn_->in_size));
    std::memcpy(conn_->in_buf + conn_->in_size, bytes.data(), n);
    conn_->in_size += static_cast<uint32_t>(n);
    conn_->in_buf[conn_->in_size] = '\0';
    rtsp_process_input(conn_);
    std::string out(conn_->out_buf, static_cast<size_t>(conn_->out_size));
    std::memset(conn_->out_buf, 0, sizeof conn_->out_buf);
    conn_->out_size = 0;
    return off_block(out);
  }
  int32_t session_id() const { return conn_->session ? conn_->session->id : -1; }
  std::string session_header() const { return "Session: " + std::to_string(session_id()) + "\r\n"; }
  int state() const { return conn_->session ? conn_->session->state : -1; }
  RtspConnection* operator->() { return conn_; }
  RtspConnection* get() { return conn_; }

  // Brings the session to READY (one SETUP of track0) or PLAYING.
  void setup(int port = 6000, const std::string& extra = "") {
    std::string r = feed(request("SETUP", kTrack0, 10, transport(port) + extra));
    ASSERT_EQ(status_of(r), 200) << r;
  }
  void play() {
    std::string r = feed(request("PLAY", kUrl, 11, session_header()));
    ASSERT_EQ(status_of(r), 200) << r;
  }

 private:
  TcpPair pair_;
  RtspConnection* list_ = nullptr;
  RtspConnection* conn_ = nullptr;
};

// ---- framing ----

struct FramingCase {
  const char* name;
  std::string bytes;
  int result;
  int hdr;   // checked when result is 1 or 2
  int body;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public RtspTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, ReportsCompleteIncompleteOrMalformed) {
  const FramingCase& c = GetParam();
  auto conn = std::make_unique<RtspConnection>();
  ASSERT_LE(c.bytes.size(), RTSP_IN_BUF_SIZE);
  std::memcpy(conn->in_buf, c.bytes.data(), c.bytes.size());
  conn->in_size = static_cast<uint32_t>(c.bytes.size());
  int hl = -7, bl = -7;
  testing::internal::CaptureStderr();
  int r = RTSP_full_msg_rcvd(conn.get(), &hl, &bl);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, c.result);
  if (r == 1 || r == 2) {
    EXPECT_EQ(hl, c.hdr);
    EXPECT_EQ(bl, c.body);
  }
  EXPECT_EQ(RTSP_full_msg_rcvd(conn.get(), nullptr, nullptr), c.result) << "the out-parameters are optional";
}

const std::string kOpt = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
const std::string kSet = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n";
const FramingCase kFramingCases[] = {
    {"crlf_crlf", kOpt + "\r\n", 1, 31, 0},
    {"one_crlf_ends_a_line_only", kOpt, 0, 0, 0},
    {"two_line_feeds", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 1, 28, 0},
    {"two_carriage_returns", "OPTIONS * RTSP/1.0\rCSeq: 1\r\r", 1, 28, 0},
    {"lf_cr_is_one_line_end", "OPTIONS * RTSP/1.0\n\r", 0, 0, 0},
    {"blank_line_with_spaces", kOpt + " \t\r\n", 1, 33, 0},
    {"lone_cr_after_crlf_ends_it", kOpt + "\r", 1, 30, 0},
    {"partial_request_line", "OPTIONS * RT", 0, 0, 0},
    {"empty_line_first", "\r\n" + kOpt + "\r\n", -1, 0, 0},
    {"empty_input", "", 0, 0, 0},
    {"second_message_stays", kOpt + "\r\n" + kOpt + "\r\n", 1, 31, 0},
    {"body_incomplete", kSet + "Content-Length: 5\r\n\r\nabc", 0, 0, 0},
    {"body_complete", kSet + "Content-Length: 5\r\n\r\nabcde", 1, 56, 5},
    {"zeros_after_body", kSet + "Content-Length: 5\r\n\r\nabcde" + std::string(3, '\0'), 1, 56, 8},
    {"content_length_zero", kSet + "Content-Length: 0\r\n\r\n", 1, 56, 0},
    {"content_length_no_blank", kSet + "Content-Length:2\r\n\r\nab", 1, 55, 2},
    {"content_length_too_big", kSet + "Content-Length: 4097\r\n\r\n", -1, 0, 0},
    {"content_length_huge", kSet + "Content-Length: 99999999999999999999\r\n\r\n", -1, 0, 0},
    {"content_length_not_a_number", kSet + "Content-Length: x\r\n\r\n", -1, 0, 0},
    {"content_length_lower_case_ignored", kSet + "content-length: 5\r\n\r\n", 1, 56, 0},
    {"message_cannot_fit_the_buffer", std::string("SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\nX: ") + std::string(3900, 'x') +
                                          "\r\nContent-Length: 4000\r\n\r\n",
     -1, 0, 0},
    {"interleaved_complete", std::string("$\x00\x00\x04" "abcd", 8), 2, 4, 4},
    {"interleaved_two_bytes", std::string("$\x00", 2), 0, 0, 0},
    {"interleaved_short", std::string("$\x01\x00\x10" "ab", 6), 0, 0, 0},
    {"interleaved_larger_than_the_buffer", std::string("$\x01\xff\xff", 4), -1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspTest, ConsumeKeepsTheRestZeroed) {
  auto c = std::make_unique<RtspConnection>();
  std::string two = kOpt + "\r\n" + "abc";
  std::memcpy(c->in_buf, two.data(), two.size());
  c->in_size = static_cast<uint32_t>(two.size());
  rtsp_discard_msg(c.get());
  EXPECT_EQ(c->in_size, 3u);
  EXPECT_STREQ(c->in_buf, "abc");
  EXPECT_EQ(c->in_buf[3], '\0');
  rtsp_discard_msg(c.get());  // incomplete: the whole buffer goes
  EXPECT_EQ(c->in_size, 0u);
  EXPECT_EQ(c->in_buf[0], '\0');
}

// ---- request parsing ----

TEST_F(RtspTest, ParseRequestMethodTableAndCseq) {
  const std::pair<const char*, int> rows[] = {
      {"DESCRIBE", RTSP_METHOD_DESCRIBE}, {"ANNOUNCE", RTSP_METHOD_ANNOUNCE},
      {"GET_PARAMETER", RTSP_METHOD_GET_PARAMETER}, {"OPTIONS", RTSP_METHOD_OPTIONS},
      {"PAUSE", RTSP_METHOD_PAUSE}, {"PLAY", RTSP_METHOD_PLAY}, {"RECORD", RTSP_METHOD_RECORD},
      {"REDIRECT", RTSP_METHOD_REDIRECT}, {"SETUP", RTSP_METHOD_SETUP},
      {"SET_PARAMETER", RTSP_METHOD_SET_PARAMETER}, {"TEARDOWN", RTSP_METHOD_TEARDOWN},
      {"options", -1}, {"GET_PARAMETERS", -1}, {"FOO", -1}};
  for (auto& [m, code] : rows) {
    auto c = std::make_unique<RtspConnection>();
    std::snprintf(c->in_buf, sizeof c->in_buf, "%s", request(m, kUrl, 42).c_str());
    EXPECT_EQ(rtsp_parse_request(c.get()), code) << m;
    EXPECT_EQ(c->cseq, 42) << "stored also for an unknown method: " << m;
  }
}

TEST_F(RtspTest, ParseRequestRefusesMissingOrBadCseq) {
  const char* bad[] = {
      "OPTIONS * RTSP/1.0\r\nUser-Agent: x\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: abc\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: -4\r\n\r\n",
      "OPTIONS\r\n\r\n",
  };
  for (const char* text : bad) {
    auto c = std::make_unique<RtspConnection>();
    c->cseq = 7;
    std::snprintf(c->in_buf, sizeof c->in_buf, "%s", text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtsp_parse_request(c.get()), -1) << text;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->cseq, 7) << text;
  }
}

TEST_F(RtspTest, ParseUrl) {
  struct Row {
    const char* url;
    int result;
    const char* server;
    unsigned short port;
    const char* object;
  };
  const Row rows[] = {
      {"rtsp://192.168.100.1:554/test.264", 0, "192.168.100.1", 554, "test.264"},
      {"rtsp://192.168.100.1:554/test.264/", 0, "192.168.100.1", 554, "test.264/"},
      {"rtsp://host:8554/a/b", 0, "host", 8554, "a/b"},
      {"rtsp://host/x:9/y", 0, "host", 554, "x:9/y"},
      {"rtsp://host/", 0, "host", 554, ""},
      {"rtsp://host", 1, "", 554, ""},
      {"http://host/x", 1, "", 0, ""},
  };
  for (const Row& r : rows) {
    char server[256] = "?", object[256] = "?";
    unsigned short port = 0;
    EXPECT_EQ(rtsp_parse_url(r.url, server, sizeof server, &port, object, sizeof object), r.result) << r.url;
    EXPECT_STREQ(object, r.object) << r.url;
    if (r.result == 0) {
      EXPECT_STREQ(server, r.server) << r.url;
      EXPECT_EQ(port, r.port) << r.url;
    }
  }
  // Every copy is bounded by its buffer.
  std::string long_url = "rtsp://h/" + std::string(400, 'o');
  char small[8];
  unsigned short port = 0;
  EXPECT_EQ(rtsp_parse_url(long_url.c_str(), small, sizeof small, &port, small, sizeof small), 0);
  EXPECT_EQ(std::strlen(small), 7u);
}

// The idle watch on a fake clock that starts just before the 32-bit wrap.
constexpr uint32_t kT0 = 0xFFFFF000u;

// ---- replies ----

TEST_F(RtspTest, GoldenRepliesOfADialogue) {
  Conn c;
  EXPECT_EQ(c.feed(request("OPTIONS", kUrl, 2)),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,PAUSE,TEARDOWN,GET_PARAMETER\r\n\r\n");
  EXPECT_EQ(g_device.collect_lock.load(), 1);
  EXPECT_EQ(g_device.link_ok.load(), 1);

  std::string describe = c.feed(request("DESCRIBE", kUrl, 3, "Accept: application/sdp\r\n"));
  const std::string sdp =
      "v=0\r\n"
      "o=- <t> 1 IN IP4 127.0.100.1\r\n"
      "s=plor RTSP Server\r\n"
      "c=IN IP4 127.0.100.1\r\n"
      "t=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=framerate:60\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=;sprop-parameter-sets=,;\r\n"
      "a=control:track0\r\n"
      "m=audio 0 RTP/AVP 97\r\n"
      "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      // Before the first AAC frame: what the encoder makes (AAC-LC, 48 kHz, stereo).
      "a=fmtp:97 streamType=5;profile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; indexdeltalength=3; "
      "config=1190\r\n"
      "a=control:track1\r\n";
  EXPECT_EQ(normalised(describe),
            "RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: marigold/1.11\r\nDate: <date>\r\n"
            "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.100.1/test.264/\r\n"
            "Content-Length: <n>\r\n\r\n" +
                sdp);
  size_t body = describe.find("\r\n\r\n") + 4;
  int length = 0;
  std::sscanf(describe.c_str() + describe.find("Content-Length: "), "Content-Length: %d", &length);
  EXPECT_EQ(static_cast<size_t>(length), on_block(describe).size() - on_block(describe.substr(0, body)).size())
      << "the length of the body as it was sent, with the block's address";
  // The origin time is a multiple of 256 (single precision).
  long long t = 0;
  std::sscanf(describe.c_str() + describe.find("o=- "), "o=- %lld", &t);
  EXPECT_EQ(t % 256, 0);
  EXPECT_GT(t, 3900000000LL);

  std::string setup = c.feed(request("SETUP", kTrack0, 4, transport(6000)));
  EXPECT_EQ(normalised(setup),
            "RTSP/1.0 200 OK\r\nCSeq: 4\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>;timeout=60\r\n"
            "Transport: RTP/AVP;unicast;client_port=6000-6001;destination=127.0.0.1;source=127.0.100.1;"
            "server_port=5004-5005\r\n\r\n");
  int32_t id = c.session_id();
  EXPECT_GE(id, 1);
  EXPECT_LE(id, 214748);
  EXPECT_NE(setup.find("Session: " + std::to_string(id) + ";timeout=60\r\n"), std::string::npos);

  // The PLAY reply says where the live stream starts: now (npt 0), the track's first
  // sequence number, and the RTP timestamp of this moment on the track's clock (the capture
  // clock at 90 kHz).
  const uint16_t first_seq = c->session->tracks->rtp->seq;
  const uint32_t clock_before = rtp_ts_from_us(port_now_us(), 90000);
  const std::string play = c.feed(request("PLAY", kUrl, 5, c.session_header() + "Range: npt=0.000-\r\n"));
  const uint32_t clock_after = rtp_ts_from_us(port_now_us(), 90000);
  unsigned seq = 0, rtptime = 0;
  ASSERT_EQ(std::sscanf(play.c_str() + play.find("RTP-Info: "),
                        "RTP-Info: url=rtsp://127.0.100.1/test.264/track0;seq=%u;rtptime=%u\r\n", &seq, &rtptime),
            2)
      << play;
  EXPECT_EQ(seq, first_seq);
  EXPECT_LE(rtptime - clock_before, clock_after - clock_before) << "the timestamp of the moment of the PLAY";
  EXPECT_EQ(std::regex_replace(normalised(play), std::regex("seq=\\d+;rtptime=\\d+"), "seq=<s>;rtptime=<t>"),
            "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>\r\n"
            "Range: npt=0.000-\r\nRTP-Info: url=rtsp://127.0.100.1/test.264/track0;seq=<s>;rtptime=<t>\r\n\r\n");
  EXPECT_EQ(c.state(), RTSP_STATE_PLAYING);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1);

  std::string teardown = c.feed(request("TEARDOWN", kUrl, 6, c.session_header()));
  EXPECT_EQ(normalised(teardown),
            "RTSP/1.0 200 OK\r\nCSeq: 6\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>\r\n\r\n");
  EXPECT_NE(teardown.find("Session: " + std::to_string(id)), std::string::npos);
  EXPECT_EQ(c->closing.load(), 1);
  EXPECT_EQ(c->session, nullptr);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 0);
}

TEST_F(RtspTest, EveryPlayerGetsTheParameterSetsOnlyOwnReceiversWholeAdtsFramesAndTheOwnVideoForm) {
  set_stream_parameters();
  Conn own, other;
  std::string tag = std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n";
  std::string a = own.feed(request("DESCRIBE", std::string(kUrl) + "/", 1, tag));
  EXPECT_NE(a.find("a=fmtp:96 packetization-mode=1;profile-level-id=4d0028;sprop-parameter-sets=Z00AKJWgHgCJ,"
                   "aO48gA==;\r\n"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("config=1190\r\n"), std::string::npos);
  EXPECT_NE(a.find("Content-Base: rtsp://127.0.100.1/test.264//\r\n"), std::string::npos);
  EXPECT_EQ(own->own_client, 1);
  std::string b = other.feed(request("DESCRIBE", kUrl, 1));
  EXPECT_NE(b.find("a=fmtp:96 packetization-mode=1;profile-level-id=4d0028;sprop-parameter-sets=Z00AKJWgHgCJ,"
                   "aO48gA==;\r\n"),
            std::string::npos)
      << "a standard player cannot decode without them: " << b;
  EXPECT_NE(b.find("config=1190\r\n"), std::string::npos);
  EXPECT_EQ(other->own_client, 0);

  own.feed(request("SETUP", kTrack1, 2, transport(62741)));
  other.feed(request("SETUP", kTrack1, 2, transport(7000)));
  ASSERT_TRUE(own->session->tracks && own->session->tracks->rtp);
  EXPECT_EQ(own->session->tracks->kind, 1) << "a first SETUP of track1 makes an audio track";
  EXPECT_EQ(own->session->tracks->rtp->raw_audio, 1);
  EXPECT_EQ(other->session->tracks->rtp->raw_audio, 0);
  EXPECT_EQ(own->session->tracks->rtp->own_client, 1) << "the system's own H.264 form";
  EXPECT_EQ(other->session->tracks->rtp->own_client, 0) << "the standard H.264 form";
  ASSERT_TRUE(own->session->rtcp_tracks && own->session->rtcp_tracks->rtcp);
  EXPECT_EQ(own->session->rtcp_tracks->rtcp->own_client, 1) << "its replies steer the link";
  EXPECT_EQ(other->session->rtcp_tracks->rtcp->own_client, 0) << "its replies are dropped";
}

// What the system's own receivers get on the wire, pinned byte for byte: the replies of the
// dialogue their client speaks, the system's own RTP forms (sequence numbers from 0, one
// SSRC for both tracks: the unit's address reversed), the 56-byte status packet on the video
// track's RTCP port and the intercom blocks on the audio track's, and nothing else there.
TEST_F(RtspTest, OwnReceiverGetsTheSystemsOwnBytesOnTheWire) {
  set_stream_parameters();
  const HalVideoFormat input_before = hal_video_load(g_device.video_info);
  hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
  ASSERT_EQ(ringfifo_video_alloc(8192), 0);
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  ASSERT_EQ(micp_buffer_init(), 0);
  schedule_set_status_fill(rtsp_fill_link_status);
  g_device.speak_on = 1;
  UdpPeer video_rtp, video_rtcp, audio_rtp, audio_rtcp;
  {
    Conn c;
    const std::string url = std::string(kUrl) + "/";
    const std::string tag = std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n";
    EXPECT_EQ(c.feed(request("OPTIONS", url, 1)),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,PAUSE,TEARDOWN,GET_PARAMETER\r\n\r\n");
    EXPECT_EQ(normalised(c.feed(request("DESCRIBE", url, 2, tag))),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: marigold/1.11\r\nDate: <date>\r\n"
              "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.100.1/test.264//\r\n"
              "Content-Length: <n>\r\n\r\n"
              "v=0\r\n"
              "o=- <t> 1 IN IP4 127.0.100.1\r\n"
              "s=plor RTSP Server\r\n"
              "t=0 0\r\n"
              "m=video 0 RTP/AVP 96\r\n"
              "a=rtpmap:96 H264/90000\r\n"
              "a=framerate:45\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=4d0028;sprop-parameter-sets=Z00AKJWgHgCJ,aO48gA==;\r\n"
              "a=control:track0\r\n"
              "m=audio 0 RTP/AVP 97\r\n"
              "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
              "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; indexdeltalength=3; "
              "config=1190\r\n"
              "a=control:track1\r\n");
    auto ports = [](const UdpPeer& rtp, const UdpPeer& rtcp) {
      return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
             std::to_string(rtcp.port()) + "\r\n";
    };
    EXPECT_EQ(normalised(c.feed(request("SETUP", url + "track0", 3, ports(video_rtp, video_rtcp)))),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>\r\n"
              "Transport: RTP/AVP;unicast;client_port=" +
                  std::to_string(video_rtp.port()) + "-" + std::to_string(video_rtcp.port()) +
                  ";destination=127.0.0.1;source=127.0.100.1;server_port=5004-5005\r\n\r\n");
    EXPECT_EQ(normalised(c.feed(request("SETUP", url + "track1", 4, ports(audio_rtp, audio_rtcp) + c.session_header()))),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>\r\n"
              "Transport: RTP/AVP;unicast;client_port=" +
                  std::to_string(audio_rtp.port()) + "-" + std::to_string(audio_rtcp.port()) +
                  ";destination=127.0.0.1;source=127.0.100.1;server_port=5006-5007\r\n\r\n");
    EXPECT_EQ(normalised(c.feed(request("PLAY", url, 5, c.session_header() + "Range: npt=0.000-\r\n"))),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: marigold/1.11\r\nDate: <date>\r\nSession: <id>\r\n\r\n");

    // A key frame of 3,000 bytes, an AAC frame and a microphone block, one pass; then passes
    // over the next seconds with nothing to send.
    std::vector<uint8_t> key(3000);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1, key[4] = 0x67;
    ringfifo_video_put(key.data(), static_cast<int32_t>(key.size()), RINGFIFO_FRAME_KEY, 7000000);
    const std::vector<uint8_t> adts = adts_frame(40);
    ringfifo_audio_put(adts.data(), static_cast<int32_t>(adts.size()), 7000000, 0);
    const uint8_t mic[24] = {0x5A, 1, 2, 3};
    micp_buffer_put(mic, sizeof mic, INTERCOM_BLOCK_TAG);
    const uint32_t t0 = 9000000;
    schedule_step(t0, uint64_t{t0} * 1000);
    for (uint32_t ms = 100; ms <= 6000; ms += 100) schedule_step(t0 + ms, uint64_t{t0 + ms} * 1000);

    const std::string unit = unit_address();
    in_addr a{};
    inet_pton(AF_INET, unit.c_str(), &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    const std::vector<uint8_t> ssrc{b[3], b[2], b[1], b[0]};
    auto video = video_rtp.recv_count(3);
    ASSERT_EQ(video.size(), 3u);
    const size_t sizes[] = {1414, 1414, 214};
    const uint8_t fu[] = {0x80, 0x00, 0x40};
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& p = video[i];
      ASSERT_EQ(p.size(), sizes[i]);
      EXPECT_EQ(p[0], 0x80);
      EXPECT_EQ(p[1], i == 2 ? 0x80 | 96 : 96);
      EXPECT_EQ(p[2], 0);
      EXPECT_EQ(p[3], i) << "sequence numbers from 0";
      EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 8), std::vector<uint8_t>(video[0].begin() + 4, video[0].begin() + 8));
      EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12), ssrc);
      EXPECT_EQ(p[12], 0x1C);
      EXPECT_EQ(p[13], fu[i]);
      carried.insert(carried.end(), p.begin() + 14, p.end());
    }
    EXPECT_EQ(carried, key) << "the access unit whole, its start code included";
    auto audio = audio_rtp.recv_count(1);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(audio[0].size(), 12 + adts.size());
    EXPECT_EQ(audio[0][0], 0x80);
    EXPECT_EQ(audio[0][1], 0x80 | 97);
    EXPECT_EQ(audio[0][2], 0);
    EXPECT_EQ(audio[0][3], 0);
    EXPECT_EQ(std::vector<uint8_t>(audio[0].begin() + 8, audio[0].begin() + 12), ssrc) << "the video's SSRC";
    EXPECT_EQ(std::vector<uint8_t>(audio[0].begin() + 12, audio[0].end()), adts) << "the ADTS frame whole";
    // The status packet once a second over the six seconds, nothing else.
    auto status = video_rtcp.recv_all(200);
    EXPECT_GE(status.size(), 5u);
    EXPECT_LE(status.size(), 7u);
    for (const auto& d : status) {
      ASSERT_EQ(d.size(), LINK_STATUS_BYTES);
      EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 4), (std::vector<uint8_t>{0x00, 0x0F, 0x0A, 0x01}));
      EXPECT_EQ(std::vector<uint8_t>(d.begin() + 52, d.end()), (std::vector<uint8_t>{0x00, 0xC0, 0xB0, 0xA2}));
    }
    auto intercom = audio_rtcp.recv_all(200);
    ASSERT_EQ(intercom.size(), 1u);
    EXPECT_EQ(intercom[0], std::vector<uint8_t>(mic, mic + sizeof mic));
  }
  g_device.speak_on = 0;
  micp_buffer_free();
  ringfifo_video_free();
  ringfifo_audio_free();
  hal_video_store(g_device.video_info, input_before);
}

// The SETUP reply tells other players the session's timeout; own receivers get the reply
// as before.
TEST_F(RtspTest, SetupReplyStatesTheTimeoutToOtherPlayersOnly) {
  Conn own, other;
  own.feed(request("DESCRIBE", kUrl, 1, std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n"));
  other.feed(request("DESCRIBE", kUrl, 1));
  std::string a = own.feed(request("SETUP", kTrack0, 2, transport(6000)));
  std::string b = other.feed(request("SETUP", kTrack0, 2, transport(6002)));
  EXPECT_NE(a.find("Session: " + std::to_string(own.session_id()) + "\r\n"), std::string::npos) << a;
  EXPECT_NE(b.find("Session: " + std::to_string(other.session_id()) + ";timeout=60\r\n"), std::string::npos) << b;
}

TEST_F(RtspTest, GetParameterIsAKeepAliveAnsweredWithItsSession) {
  Conn c;
  EXPECT_EQ(normalised(c.feed(request("GET_PARAMETER", kUrl, 7))),
            "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: marigold/1.11\r\nDate: <date>\r\n\r\n");
  c.setup();
  c.play();
  std::string r = c.feed(request("GET_PARAMETER", kUrl, 12, c.session_header()));
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_NE(r.find("CSeq: 12\r\n"), std::string::npos);
  EXPECT_NE(r.find(c.session_header()), std::string::npos) << r;
  EXPECT_EQ(c.state(), RTSP_STATE_PLAYING);
  testing::internal::CaptureStderr();
  EXPECT_EQ(status_of(c.feed("GET_PARAMETER rtsp://127.0.100.1/test.264 RTSP/1.0\r\n\r\n")), 400);
  testing::internal::GetCapturedStderr();
}

// A relay's session description states the rate its relayed frames' timestamps show: one
// over the shortest time between two frames in a row, so a frame the transmitter dropped
// does not lower it and no two frames lie closer than one stated period.
TEST_F(RtspTest, RelayFramerateLineIsTheRateTheFramesShow) {
  g_device.dev_type = DEV_RX;
  struct Case {
    const char* what;
    uint64_t period_us;
    int frames;
    int missing;  // every missing-th frame is not there (0: none)
    const char* line;
  };
  const Case cases[] = {
      {"no frames yet: the input's rate (none known: 60)", 0, 0, 0, "a=framerate:60\r\n"},
      {"frames on a 45 Hz grid", 22222, 40, 0, "a=framerate:45\r\n"},
      {"on a 45 Hz grid with every third frame dropped", 22222, 60, 3, "a=framerate:45\r\n"},
      {"30 frames a second", 33333, 40, 0, "a=framerate:30\r\n"},
      {"29.97", 33367, 40, 0, "a=framerate:29.97\r\n"},
      {"too few frames to tell", 16667, 5, 0, "a=framerate:60\r\n"},
  };
  for (const Case& k : cases) {
    rtsp_clear_sdp_params();
    for (int i = 0; i < k.frames; ++i) {
      if (k.missing == 0 || i % k.missing != 1) rtsp_note_video_frame(7000000 + static_cast<uint64_t>(i) * k.period_us);
    }
    Conn c;
    std::string r = c.feed(request("DESCRIBE", kUrl, 1));
    EXPECT_NE(r.find(k.line), std::string::npos) << k.what << "\n" << r;
  }
}

// A transmitter states the rate its encoder sends the input at (45 for a progressive input
// above 44 frames a second), the rate of the grid its frames' timestamps lie on.
TEST_F(RtspTest, TransmitterFramerateLineIsTheEncodersRate) {
  struct Case {
    HalVideoFormat input;
    const char* line;
  };
  const Case cases[] = {
      {{1080, 1920, 60, 0}, "a=framerate:45\r\n"}, {{1080, 1920, 50, 0}, "a=framerate:45\r\n"},
      {{1080, 1920, 30, 0}, "a=framerate:30\r\n"}, {{720, 1280, 25, 0}, "a=framerate:25\r\n"},
      {{540, 1920, 60, 1}, "a=framerate:60\r\n"},  {{0, 0, 0, 0}, "a=framerate:60\r\n"},
  };
  const HalVideoFormat before = hal_video_load(g_device.video_info);
  for (const Case& k : cases) {
    hal_video_store(g_device.video_info, k.input);
    // Frames noted (a relay's measure) do not change what a transmitter states.
    for (int i = 0; i < 40; ++i) rtsp_note_video_frame(7000000 + static_cast<uint64_t>(i) * 10000);
    Conn c;
    std::string r = c.feed(request("DESCRIBE", kUrl, 1));
    EXPECT_NE(r.find(k.line), std::string::npos) << k.input.fps << "\n" << r;
  }
  hal_video_store(g_device.video_info, before);
}

// A player that is not one of the system's own receivers and falls silent is torn down once
// its session timeout has passed since its last request; its slot and tracks are freed.
TEST_F(RtspTest, SilentForeignSessionIsTornDownAfterItsTimeout) {
  Conn player;
  player.setup();
  player.play();
  ASSERT_EQ(g_rtsp_started_tracks.load(), 1);
  rtsp_idle_close_step(player.get(), kT0);
  // Keep-alives at 50 s and 100 s hold it.
  for (uint32_t t : {50000u, 100000u}) {
    EXPECT_EQ(status_of(player.feed(request("GET_PARAMETER", kUrl, 20, player.session_header()))), 200);
    EXPECT_EQ(rtsp_idle_close_step(player.get(), kT0 + t), 0) << t;
  }
  LogCapture log;
  EXPECT_EQ(rtsp_idle_close_step(player.get(), kT0 + 100000 + RTSP_SESSION_TIMEOUT_MS - 1), 0);
  EXPECT_EQ(player->closing.load(), 0);
  EXPECT_EQ(rtsp_idle_close_step(player.get(), kT0 + 100000 + RTSP_SESSION_TIMEOUT_MS), 1);
  EXPECT_EQ(player->closing.load(), 1);
  EXPECT_EQ(player->session, nullptr);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 0);
  EXPECT_EQ(used_schedule_entries(), 0);
  EXPECT_EQ(g_rtsp_play_list, nullptr);
  EXPECT_TRUE(log.contains("timed out, torn down"));
}

// The audio line describes the AAC the served ring carries: on the transmitter its encoded
// frames, on a receiver the frames it relays (taken in from RTP packets of the transmitter).
// Before any frame both announce what the transmitter's encoder makes; a frame that is not
// ADTS, or has a reserved sampling index, leaves the line as it was.
struct AudioLineCase {
  const char* name;
  int32_t role;
  std::vector<std::vector<uint8_t>> frames;
  const char* rtpmap;
  const char* config;
};

void PrintTo(const AudioLineCase& c, std::ostream* os) { *os << c.name; }

class AudioLine : public RtspTest, public ::testing::WithParamInterface<AudioLineCase> {};

std::vector<uint8_t> rtp_aac_packet(uint16_t seq, const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> p{0x80, 0x80 | 97, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
                         1, 2, 3, 4};
  p.insert(p.end(), frame.begin(), frame.end());
  return p;
}

TEST_P(AudioLine, DescribesTheServedAac) {
  const AudioLineCase& c = GetParam();
  g_device.dev_type = c.role;
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  ASSERT_EQ(ringfifo_relay_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  uint16_t seq = 0;
  for (const auto& f : c.frames) {
    if (dev_is_tx(c.role)) {
      AudioStream st{};
      st.addr = const_cast<uint8_t*>(f.data());
      st.u32Len = static_cast<uint32_t>(f.size());
      ASSERT_EQ(ringfifo_audio_put_aac(&st), 0);
    } else {
      auto p = rtp_aac_packet(seq++, f);
      ASSERT_EQ(rtp_rx_packet(p.data(), static_cast<int32_t>(p.size())), 0);
    }
  }
  Conn conn;
  std::string reply = conn.feed(request("DESCRIBE", kUrl, 2));
  EXPECT_NE(reply.find("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 " + std::string(c.rtpmap) +
                       "\r\na=fmtp:97 streamType=5;profile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; "
                       "indexdeltalength=3; config=" + c.config + "\r\na=control:track1\r\n"),
            std::string::npos)
      << reply;
  ringfifo_relay_audio_free();
  ringfifo_audio_free();
}

const AudioLineCase kAudioLineCases[] = {
    {"transmitter_before_any_frame", DEV_TX, {}, "MPEG4-GENERIC/48000/2", "1190"},
    {"transmitter_with_its_encoders_frames", DEV_TX, {adts_frame(200), adts_frame(180)}, "MPEG4-GENERIC/48000/2",
     "1190"},
    {"transmitter_frames_with_a_crc", DEV_TX_NET, {adts_frame(200, true)}, "MPEG4-GENERIC/48000/2", "1190"},
    {"relay_before_any_frame", DEV_RX, {}, "MPEG4-GENERIC/48000/2", "1190"},
    {"relay_of_the_transmitters_frames", DEV_RX, {adts_frame(200)}, "MPEG4-GENERIC/48000/2", "1190"},
    // AAC LC, 44.1 kHz (index 4), mono: object type 2, index 4, one channel.
    {"relay_of_lc_44k1_mono", DEV_RX, {adts_frame(200), adts_frame(150, false, 0, 4, 1)}, "MPEG4-GENERIC/44100/1",
     "1208"},
    // AAC Main (ADTS profile 0, object type 1), 32 kHz (index 5), 5.1 (configuration 6).
    {"relay_of_main_32k_5_1", DEV_RX_NET, {adts_frame(300, false, 0, 5, 6, 0)}, "MPEG4-GENERIC/32000/6", "0ab0"},
    // Configuration 7 is 7.1: eight channels.
    {"relay_of_lc_48k_7_1", DEV_RX, {adts_frame(300, false, 0, 3, 7)}, "MPEG4-GENERIC/48000/8", "11b8"},
    {"a_reserved_sampling_index_is_not_taken", DEV_TX, {adts_frame(200, false, 0, 13, 1)}, "MPEG4-GENERIC/48000/2",
     "1190"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AudioLine, ::testing::ValuesIn(kAudioLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame without the ADTS sync word changes nothing: neither through the encoder's put
// nor through the relay (whose receive path does not take it at all).
TEST_F(RtspTest, AudioLineKeepsItsLayoutForAFrameThatIsNotAdts) {
  ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
  auto mono = adts_frame(100, false, 0, 4, 1);
  AudioStream st{};
  st.addr = mono.data();
  st.u32Len = static_cast<uint32_t>(mono.size());
  ASSERT_EQ(ringfifo_audio_put_aac(&st), 0);
  auto garbage = adts_frame(100);
  garbage[1] = 0x10;
  st.addr = garbage.data();
  ASSERT_EQ(ringfifo_audio_put_aac(&st), 0);
  Conn conn;
  std::string reply = conn.feed(request("DESCRIBE", kUrl, 2));
  EXPECT_NE(reply.find("a=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("config=1208\r\n"), std::string::npos) << reply;
  // A stream that starts again announces the encoder's layout until its first frame.
  rtsp_clear_sdp_params();
  reply = conn.feed(request("DESCRIBE", kUrl, 3));
  EXPECT_NE(reply.find("a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("config=1190\r\n"), std::string::npos) << reply;
  ringfifo_audio_free();
}

TEST_F(RtspTest, TheTagCountsOnlyInsideTheCurrentRequest) {
  Conn c;
  // The tag line arrives in the request after the DESCRIBE.
  std::string two = request("DESCRIBE", kUrl, 1) + request("OPTIONS", kUrl, 2, std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n");
  std::string out = c.feed(two);
  EXPECT_EQ(c->own_client, 0);
  EXPECT_NE(out.find("profile-level-id=;"), std::string::npos);
}

// The own receivers are known by the unit's own tag setting, as a whole line of the DESCRIBE:
// the default tag of old, a tag that merely holds the setting's, or the setting inside
// another header are another client's, whose replies cannot steer the link.
TEST_F(RtspTest, OwnReceiversAreKnownByTheUnitsTagSettingAsAWholeLine) {
  write_file(root_.unit("/plor/sys_cfg.ini"), "[rtsp]\nown_receiver_tag = X-Site-Key: 5d1e07\n");
  ASSERT_EQ(params_load(), 0);
  ASSERT_EQ(params_own_tag(), "X-Site-Key: 5d1e07");
  struct Case {
    const char* name;
    std::string headers;
    int own;
    std::string body = "";
  };
  const Case cases[] = {
      {"the_setting", "X-Site-Key: 5d1e07\r\n", 1},
      {"the_setting_ended_by_lf_alone", "User-Agent: x\r\nX-Site-Key: 5d1e07\n", 1},
      {"the_default_of_old", std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n", 0},
      {"a_longer_tag", "X-Site-Key: 5d1e07a\r\n", 0},
      {"the_setting_inside_another_header", "User-Agent: X-Site-Key: 5d1e07\r\n", 0},
      {"another_case", "x-site-key: 5d1e07\r\n", 0},
      {"no_tag", "", 0},
      // The body is the client's data: a line there that reads as the tag is no header.
      {"the_setting_in_the_body", "Content-Length: 20\r\n", 0, "X-Site-Key: 5d1e07\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    std::string reply = conn.feed(request("DESCRIBE", kUrl, 1, c.headers) + c.body);
    EXPECT_NE(reply.find("RTSP/1.0 200 OK"), std::string::npos) << reply;
    EXPECT_EQ(conn->own_client, c.own);
    conn.feed(request("SETUP", kTrack0, 2, transport(52741)));
    ASSERT_TRUE(conn->session && conn->session->rtcp_tracks && conn->session->rtcp_tracks->rtcp);
    EXPECT_EQ(conn->session->rtcp_tracks->rtcp->own_client, c.own) << "only own receivers' replies steer the link";
  }
  params_free();
}

struct ErrorCase {
  const char* name;
  std::string request;
  int code;
  int next_state = RTSP_STATE_INIT;  // a DESCRIBE moves on whatever its outcome
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorReplies : public RtspTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorReplies, AreAnsweredWithTheirCode) {
  const ErrorCase& c = GetParam();
  Conn conn;
  conn->cseq = 3;
  testing::internal::CaptureStderr();
  std::string out = conn.feed(c.request);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(out), c.code) << out;
  // The reply is the status line and CSeq only (of the request, or the previous one).
  EXPECT_EQ(out.find("Server:"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nCSeq: "), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
  EXPECT_EQ(conn.state(), c.next_state) << "a refused request does not move the state";
}

const ErrorCase kErrorCases[] = {
    {"unknown_method", request("FOO", kUrl, 4), 400},
    {"no_cseq", "OPTIONS * RTSP/1.0\r\nUser-Agent: x\r\n\r\n", 400},
    {"describe_not_rtsp_url", request("DESCRIBE", "http://x/y", 4), 400, RTSP_STATE_READY},
    {"describe_url_without_path", request("DESCRIBE", "rtsp://host", 4), 400, RTSP_STATE_READY},
    {"setup_without_track", request("SETUP", kUrl, 4, transport(6000)), 400},
    {"setup_track_out_of_range", request("SETUP", "rtsp://h/test.264/track7", 4, transport(6000)), 404},
    {"setup_without_transport", request("SETUP", kTrack0, 4), 406},
    {"setup_empty_transport", request("SETUP", kTrack0, 4, "Transport:\r\n"), 400},
    {"setup_not_rtp_avp", request("SETUP", kTrack0, 4, "Transport: RAW/RAW/UDP;unicast;client_port=1-2\r\n"), 461},
    {"setup_interleaved_tcp", request("SETUP", kTrack0, 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), 461},
    {"setup_multicast", request("SETUP", kTrack0, 4, "Transport: RTP/AVP;multicast;client_port=6000-6001\r\n"), 461},
    {"setup_without_client_port", request("SETUP", kTrack0, 4, "Transport: RTP/AVP;unicast\r\n"), 461},
    {"setup_port_zero", request("SETUP", kTrack0, 4, "Transport: RTP/AVP;unicast;client_port=0-1\r\n"), 461},
    {"setup_port_too_big", request("SETUP", kTrack0, 4, "Transport: RTP/AVP;unicast;client_port=70000-70001\r\n"), 461},
    {"setup_rtcp_port_too_big", request("SETUP", kTrack0, 4, "Transport: RTP/AVP;unicast;client_port=65535\r\n"), 461},
    {"malformed_session", request("OPTIONS", kUrl, 4, "Session: x\r\n"), 454},
    {"play_in_init", request("PLAY", kUrl, 4, "Session: 1\r\n"), 455},
    {"pause_in_init", request("PAUSE", kUrl, 4, "Session: 1\r\n"), 455},
    {"announce_in_init", request("ANNOUNCE", kUrl, 4), 501},
    {"interleaved_block", std::string("$\x00\x00\x02" "ab", 6), 400},
    {"content_length_out_of_range", request("SET_PARAMETER", kUrl, 4, "Content-Length: 5000\r\n"), 400},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErrorReplies, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspTest, RtcpPortDefaultsToTheNextOne) {
  Conn c;
  std::string out = c.feed(request("SETUP", kTrack0, 4, "Transport: RTP/AVP;unicast;client_port=6000\r\n"));
  EXPECT_NE(out.find("client_port=6000-6001;"), std::string::npos) << out;
}

TEST_F(RtspTest, PlayWithAnotherSessionIdIsRefusedAndTheStateStays) {
  Conn c;
  c.setup();
  std::string out = c.feed(request("PLAY", kUrl, 5, "Session: " + std::to_string(c.session_id() + 1) + "\r\n"));
  EXPECT_EQ(status_of(out), 454);
  EXPECT_EQ(c.state(), RTSP_STATE_READY);
  EXPECT_EQ(status_of(c.feed(request("PLAY", kUrl, 6))), 400) << "PLAY without Session";
  EXPECT_EQ(g_rtsp_started_tracks.load(), 0);
  c.play();
  EXPECT_EQ(c.state(), RTSP_STATE_PLAYING);
}

TEST_F(RtspTest, TeardownWithoutSetupMatchesSessionMinusOne) {
  Conn c;
  std::string out = c.feed(request("TEARDOWN", kUrl, 9));
  EXPECT_EQ(status_of(out), 200);
  EXPECT_NE(out.find("Session: -1\r\n"), std::string::npos);
  EXPECT_EQ(c->closing.load(), 1);
}

TEST_F(RtspTest, TeardownWithAnotherSessionIsRefusedButStillCloses) {
  Conn c;
  c.setup();
  std::string out = c.feed(request("TEARDOWN", kUrl, 9, "Session: 1234567\r\n"));
  EXPECT_EQ(status_of(out), 454);
  EXPECT_EQ(c->closing.load(), 1);
}

// ---- the state table ----

struct StateCase {
  int state;
  const char* method;
  int code;
  int next_state;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.method << " in state " << c.state; }

class StateTable : public RtspTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTable, GivesTheReplyAndTheNextState) {
  const StateCase& c = GetParam();
  Conn conn;
  if (c.state >= RTSP_STATE_READY) conn.setup();
  if (c.state == RTSP_STATE_PLAYING) conn.play();
  ASSERT_EQ(conn.state(), c.state);
  std::string method = c.method;
  std::string url = method == "SETUP" ? kTrack1 : kUrl;
  std::string extra = method == "SETUP" ? transport(6100) : "";
  if (c.state != RTSP_STATE_INIT) extra += conn.session_header();
  testing::internal::CaptureStderr();
  std::string out = conn.feed(request(method, url, 20, extra));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(out), c.code) << out;
  EXPECT_NE(out.find("CSeq: 20\r\n"), std::string::npos) << out;
  if (method == "TEARDOWN") {
    EXPECT_EQ(conn->closing.load(), 1);
  } else {
    EXPECT_EQ(conn.state(), c.next_state);
  }
}

constexpr int I = RTSP_STATE_INIT, R = RTSP_STATE_READY, P = RTSP_STATE_PLAYING;
const StateCase kStateCases[] = {
    {I, "DESCRIBE", 200, R}, {I, "OPTIONS", 200, I}, {I, "SETUP", 200, R}, {I, "PLAY", 455, I},
    {I, "PAUSE", 455, I}, {I, "TEARDOWN", 200, I}, {I, "ANNOUNCE", 501, I}, {I, "GET_PARAMETER", 200, I},
    {I, "RECORD", 501, I}, {I, "REDIRECT", 501, I}, {I, "SET_PARAMETER", 501, I},
    {R, "DESCRIBE", 200, R}, {R, "OPTIONS", 200, R}, {R, "SETUP", 200, R}, {R, "PLAY", 200, P},
    {R, "PAUSE", 455, R}, {R, "TEARDOWN", 200, R}, {R, "ANNOUNCE", 501, R}, {R, "RECORD", 501, R},
    {R, "SET_PARAMETER", 501, R}, {R, "GET_PARAMETER", 200, R},
    {P, "DESCRIBE", 200, P}, {P, "OPTIONS", 200, P}, {P, "SETUP", 455, P}, {P, "PLAY", 551, P},
    {P, "PAUSE", 200, R}, {P, "TEARDOWN", 200, P}, {P, "ANNOUNCE", 501, P}, {P, "REDIRECT", 501, P},
    {P, "SET_PARAMETER", 501, P}, {P, "GET_PARAMETER", 200, P},
};

INSTANTIATE_TEST_SUITE_P(Cases, StateTable, ::testing::ValuesIn(kStateCases));

TEST_F(RtspTest, OptionsBetweenSetupAndPlayKeepsReady) {
  Conn c;
  c.setup();
  EXPECT_EQ(status_of(c.feed(request("OPTIONS", kUrl, 12))), 200);
  EXPECT_EQ(c.state(), RTSP_STATE_READY);
  c.play();
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1);
}

// SETUP of a track the session holds already: refused, and no second pair or entry is taken,
// however often it comes.
TEST_F(RtspTest, RepeatedSetupOfATrackIsRefusedAndTakesNoSecondPair) {
  Conn c;
  c.setup(6000);
  ASSERT_EQ(status_of(c.feed(request("SETUP", kTrack1, 12, transport(6002) + c.session_header()))), 200);
  for (const char* url : {kTrack0, kTrack1}) {
    for (int i = 0; i < RTSP_PORT_PAIRS; ++i) {
      std::string out = c.feed(request("SETUP", url, 20 + i, transport(7000 + 2 * i) + c.session_header()));
      ASSERT_EQ(status_of(out), 455) << url << " " << i << ": " << out;
      EXPECT_NE(out.find("RTSP/1.0 455 Method Not Valid In This State\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(free_port_pairs(), RTSP_PORT_PAIRS - 2);
  EXPECT_EQ(used_schedule_entries(), 2);
  ASSERT_NE(c->session->tracks, nullptr);
  EXPECT_EQ(c->session->tracks->client_rtp_port, 6000) << "the first SETUP's track stays";
  EXPECT_EQ(c.state(), RTSP_STATE_READY);
  // Every other player still gets its pairs.
  Conn other;
  EXPECT_EQ(status_of(other.feed(request("SETUP", kTrack0, 1, transport(8000)))), 200);
  c.play();
  EXPECT_EQ(g_rtsp_started_tracks.load(), 2);
}

TEST_F(RtspTest, SetupOfTrackZeroAfterAnotherTrackStartsTheTracksAfresh) {
  Conn c;
  ASSERT_EQ(status_of(c.feed(request("SETUP", kTrack1, 10, transport(6002)))), 200);
  ASSERT_EQ(status_of(c.feed(request("SETUP", kTrack0, 11, transport(6004) + c.session_header()))), 200);
  RtspTrack* t = c->session->tracks;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->next, nullptr);
  EXPECT_EQ(t->kind, 0);
  EXPECT_EQ(t->client_rtp_port, 6004);
  EXPECT_EQ(free_port_pairs(), RTSP_PORT_PAIRS - 1) << "the replaced track's pair came back";
  EXPECT_EQ(used_schedule_entries(), 1);
  c.play();
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1);
}

// Every client the server accepts can set up every track it may ask for.
TEST_F(RtspTest, PoolServesEveryTrackOfEveryAcceptedClient) {
  std::vector<std::unique_ptr<Conn>> clients;
  std::vector<int32_t> server_ports;
  for (int i = 0; i < RTSP_MAX_CLIENTS; ++i) {
    clients.push_back(std::make_unique<Conn>());
    Conn& c = *clients.back();
    for (int track = 0; track < RTSP_TRACKS_PER_CLIENT; ++track) {
      std::string url = std::string("rtsp://127.0.100.1/test.264/track") + std::to_string(track);
      std::string extra = transport(10000 + 10 * i + 2 * track) + (track ? c.session_header() : "");
      std::string out = c.feed(request("SETUP", url, 1 + track, extra));
      ASSERT_EQ(status_of(out), 200) << "client " << i << " track " << track << ": " << out;
    }
    c.play();
    for (RtspTrack* t = c->session->tracks; t; t = t->next) server_ports.push_back(t->server_rtp_port);
  }
  ASSERT_EQ(server_ports.size(), static_cast<size_t>(RTSP_PORT_PAIRS));
  for (size_t i = 0; i < server_ports.size(); ++i) {
    EXPECT_EQ(server_ports[i], RTSP_SERVER_PORT_BASE + 2 * static_cast<int32_t>(i)) << "in order from 5004";
  }
  EXPECT_EQ(free_port_pairs(), 0);
  EXPECT_EQ(used_schedule_entries(), RTSP_PORT_PAIRS);
  EXPECT_EQ(g_rtsp_started_tracks.load(), RTSP_PORT_PAIRS);
}

// A SETUP whose track cannot get its senders or its schedule entry is answered 500 and gives
// back what it took; a track the session had stays.
struct SetupFailureCase {
  const char* name;
  std::function<void()> inject;
  std::function<void()> undo;
};

void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public RtspTest, public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailure, Answers500AndReleasesWhatItTook) {
  const SetupFailureCase& c = GetParam();
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first SETUP of the session" : "SETUP of a second track");
    Conn conn;
    if (!first) conn.setup(6000);
    const int pairs = free_port_pairs();
    const int entries = used_schedule_entries();
    c.inject();
    LogCapture log;
    const char* url = first ? kTrack0 : kTrack1;
    std::string out = conn.feed(request("SETUP", url, 5, transport(6100) + (first ? "" : conn.session_header())));
    c.undo();
    EXPECT_EQ(status_of(out), 500) << out;
    EXPECT_EQ(out, "RTSP/1.0 500 Internal Server Error\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(free_port_pairs(), pairs);
    EXPECT_EQ(used_schedule_entries(), entries);
    if (first) {
      EXPECT_EQ(conn->session->tracks, nullptr);
      EXPECT_EQ(conn->session->rtcp_tracks, nullptr);
      EXPECT_EQ(conn.state(), RTSP_STATE_INIT);
      EXPECT_EQ(conn.session_id(), -1);
      EXPECT_TRUE(log.contains("setup faile ..."));
    } else {
      ASSERT_NE(conn->session->tracks, nullptr);
      EXPECT_EQ(conn->session->tracks->next, nullptr);
      EXPECT_EQ(conn->session->tracks->client_rtp_port, 6000);
      EXPECT_NE(conn->session->rtcp_tracks, nullptr);
      EXPECT_EQ(conn->session->rtcp_tracks->next, nullptr);
    }
    // Once the cause is gone the same SETUP succeeds.
    out = conn.feed(request("SETUP", url, 6, transport(6100) + (first ? "" : conn.session_header())));
    EXPECT_EQ(status_of(out), 200) << out;
  }
}

void fill_schedule() {
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  for (auto& e : g_schedule_table) {
    if (!e.used) e.used = 2;  // taken by no track of these tests
  }
}
void empty_schedule() {
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  for (auto& e : g_schedule_table) {
    if (e.used == 2) e = ScheduleEntry{};
  }
}

// UDP sockets of this test on the unit's address, holding ports the server would take.
std::vector<int> g_held_ports;
int hold_port(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (port_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  g_held_ports.push_back(fd);
  return fd;
}
void release_held_ports() {
  for (int fd : g_held_ports) close(fd);
  g_held_ports.clear();
}
// The RTP port of every pair of the pool (a pair the server holds already stays its own).
void hold_every_pair() {
  for (int i = 0; i < RTSP_PORT_PAIRS; ++i) hold_port(static_cast<uint16_t>(RTSP_SERVER_PORT_BASE + 2 * i));
}

const SetupFailureCase kSetupFailureCases[] = {
    {"no_free_schedule_entry", fill_schedule, empty_schedule},
    // The reply must not name ports the track does not send from.
    {"no_server_port_pair_can_be_bound", hold_every_pair, release_held_ports},
    {"rtp_session_cannot_be_created", [] { emu_net_set_interface("wlan0", false, 0); },
     [] { emu_net_reset_interfaces(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetupFailure, ::testing::ValuesIn(kSetupFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pair whose RTCP port another program holds is passed over: the reply names the next pair,
// which the track's sockets are bound to, and the passed pair goes back to the pool.
TEST_F(RtspTest, APairWithAPortHeldElsewhereIsPassedOver) {
  ASSERT_GE(hold_port(RTSP_SERVER_PORT_BASE + 1), 0);
  {
    Conn c;
    LogCapture log;
    std::string out = c.feed(request("SETUP", kTrack0, 4, transport(6000)));
    ASSERT_EQ(status_of(out), 200) << out;
    EXPECT_NE(out.find(";server_port=5006-5007\r\n"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("server ports 5004-5005 cannot be bound"));
    EXPECT_EQ(free_port_pairs(), RTSP_PORT_PAIRS - 1) << "5004 is back in the pool";
    ASSERT_NE(c->session->tracks, nullptr);
    EXPECT_EQ(local_port(c->session->tracks->rtp->sock), 5006);
    EXPECT_EQ(local_port(c->session->rtcp_tracks->rtcp->sock), 5007);
  }
  release_held_ports();
  Conn c;
  std::string out = c.feed(request("SETUP", kTrack0, 4, transport(6000)));
  EXPECT_NE(out.find(";server_port=5004-5005\r\n"), std::string::npos) << "the freed pair serves again: " << out;
}

TEST_F(RtspTest, RefusedSetupLeavesTheExistingTracks) {
  Conn c;
  c.setup(6000);
  std::string out = c.feed(request("SETUP", kTrack0, 13, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n" + c.session_header()));
  EXPECT_EQ(status_of(out), 461);
  ASSERT_NE(c->session->tracks, nullptr);
  EXPECT_EQ(c->session->tracks->client_rtp_port, 6000);
}

TEST_F(RtspTest, PauseStopsTheTracksAndPlayResumesThem) {
  Conn c;
  c.setup();
  c.play();
  RtspTrack* t = c->session->tracks;
  EXPECT_EQ(t->paused, 0);
  EXPECT_EQ(status_of(c.feed(request("PAUSE", kUrl, 30, c.session_header()))), 200);
  EXPECT_EQ(t->paused, 1);
  EXPECT_EQ(c.state(), RTSP_STATE_READY);
  EXPECT_EQ(status_of(c.feed(request("PLAY", kUrl, 31, c.session_header()))), 200);
  EXPECT_EQ(t->paused, 0);
  EXPECT_EQ(c.state(), RTSP_STATE_PLAYING);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1) << "a resumed track is not counted twice";
  int on_list = 0;
  for (RtspConnection* p = g_rtsp_play_list; p; p = p->play_next) on_list += p == c.get();
  EXPECT_EQ(on_list, 1);
}

TEST_F(RtspTest, RequestOnAReleasedSessionIsAnswered) {
  Conn c;
  c.setup();
  c.play();
  rtsp_close_all_clients();
  EXPECT_EQ(c->closing.load(), 1);
  c->closing = 0;  // look at what a request would get
  EXPECT_EQ(status_of(c.feed(request("OPTIONS", kUrl, 40))), 454);
}

TEST_F(RtspTest, PipelinedRequestsAreAnsweredInOrder) {
  Conn c;
  std::string out = c.feed(request("OPTIONS", kUrl, 1) + request("OPTIONS", kUrl, 2) + request("DESCRIBE", kUrl, 3));
  size_t a = out.find("CSeq: 1\r\n"), b = out.find("CSeq: 2\r\n"), d = out.find("CSeq: 3\r\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_EQ(c->in_size, 0u);
}

TEST_F(RtspTest, SplitRequestIsKeptUntilItIsComplete) {
  Conn c;
  std::string r = request("SETUP", kTrack0, 8, transport(6000));
  for (size_t cut : {size_t{5}, size_t{25}, r.size() - 2, r.size() - 1}) {
    Conn d;
    std::string first = d.feed(r.substr(0, cut));
    // Up to the last line feed the request is incomplete; "...\r\n\r" already ends it.
    if (cut < r.size() - 1) {
      EXPECT_EQ(first, "") << cut;
    }
    std::string out = first + d.feed(r.substr(cut));
    EXPECT_EQ(status_of(out), 200) << cut << ": " << out;
    EXPECT_EQ(out.find("RTSP/1.0", 1), std::string::npos) << "one reply only, at " << cut;
    EXPECT_EQ(d->in_size, 0u);
  }
  // A request that ends in a lone carriage return, its line feed in the next read.
  std::string lone = "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r";
  EXPECT_EQ(status_of(c.feed(lone)), 200);
  EXPECT_EQ(c.feed("\n"), "");
  EXPECT_EQ(status_of(c.feed(request("OPTIONS", kUrl, 4))), 200);
}

TEST_F(RtspTest, MalformedInputIsAnsweredOnceAndDropped) {
  Conn c;
  std::string out = c.feed("\r\n" + request("OPTIONS", kUrl, 5));
  EXPECT_EQ(status_of(out), 400);
  EXPECT_EQ(out.find("RTSP/1.0", 5), std::string::npos) << "one reply only";
  EXPECT_EQ(c->in_size, 0u);
}

// ---- reply writer (the connection's backlog) ----

TEST(ReplyWriter, BwriteTakesWholeTextsOnly) {
  auto c = std::make_unique<RtspConnection>();
  c->out_size = 8100;
  std::string t100(100, 'a'), t92(92, 'b');
  testing::internal::CaptureStderr();
  EXPECT_EQ(bwrite(t100.c_str(), 100, c.get()), -4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not enough free space"), std::string::npos);
  EXPECT_EQ(c->out_size, 8100);
  EXPECT_EQ(bwrite(t92.c_str(), 92, c.get()), 0);
  EXPECT_EQ(c->out_size, 8192);
  EXPECT_EQ(c->out_buf[8191], 'b');
}

TEST(ReplyWriter, SendReplyQueuesTheStatusLineAndCseq) {
  auto c = std::make_unique<RtspConnection>();
  c->cseq = 17;
  EXPECT_EQ(send_reply(454, nullptr, c.get()), 0);
  EXPECT_EQ(std::string(c->out_buf, c->out_size), "RTSP/1.0 454 Session Not Found\r\nCSeq: 17\r\n\r\n");
  c->out_size = RTSP_OUT_BUF_SIZE - 10;
  EXPECT_EQ(send_reply(400, "x", c.get()), -4);
}

// The error replies the server sends, as a player reads them: a status line of version, code
// and reason phrase, the request's CSeq, and the empty line that ends the reply. A code the
// table does not know keeps its number with an empty phrase.
TEST(ReplyWriter, ErrorRepliesCarryTheirReasonPhrase) {
  struct Case {
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {400, "Bad Request"},
      {404, "Not Found"},
      {406, "Not Acceptable"},
      {454, "Session Not Found"},
      {455, "Method Not Valid In This State"},
      {461, "Unsupported transport"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {551, "Option not supported"},
      {999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto conn = std::make_unique<RtspConnection>();
    conn->cseq = 40 + c.code % 7;
    ASSERT_EQ(send_reply(c.code, nullptr, conn.get()), 0);
    std::string reply(conn->out_buf, conn->out_size);
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    EXPECT_EQ(end + 4, reply.size()) << "nothing after the empty line";
    size_t eol = reply.find("\r\n");
    std::string status = reply.substr(0, eol);
    std::string headers = reply.substr(eol + 2, end - eol - 2);
    // "RTSP/1.0" SP code SP reason
    ASSERT_EQ(status.compare(0, 9, "RTSP/1.0 "), 0) << status;
    size_t sp = status.find(' ', 9);
    ASSERT_NE(sp, std::string::npos) << status;
    EXPECT_EQ(std::stoi(status.substr(9, sp - 9)), c.code);
    EXPECT_EQ(status.substr(sp + 1), c.reason);
    EXPECT_EQ(headers, "CSeq: " + std::to_string(conn->cseq));
  }
}

// ---- the server lock ----

// A relock by the holder, a give-back by a thread that does not hold it, and a function that
// needs the lock called without it: each ends the program at once with a message that names
// the fault, where a plain mutex would deadlock or the lists would be torn.
TEST(RtspLockDeathTest, FaultsEndTheProgramWithTheirMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* message;
  };
  static RtspConnection conn;
  const Case cases[] = {
      {"relock_by_the_holder",
       [] {
         std::lock_guard<RtspServerLock> a(g_rtsp_lock);
         std::lock_guard<RtspServerLock> b(g_rtsp_lock);
       },
       "g_rtsp_lock: taken again by the thread that holds it"},
      {"unlock_by_a_thread_that_does_not_hold_it", [] { g_rtsp_lock.unlock(); },
       "g_rtsp_lock: given back by a thread that does not hold it"},
      {"playing_list_without_the_lock", [] { DelClientWork(&conn); },
       "DelClientWork: called without g_rtsp_lock held"},
      {"port_pool_without_the_lock",
       [] {
         int32_t pair[2];
         rtsp_alloc_server_ports(pair);
       },
       "rtsp_alloc_server_ports: called without g_rtsp_lock held"},
      {"entry_point_under_the_lock",
       [] {
         std::lock_guard<RtspServerLock> a(g_rtsp_lock);
         rtsp_close_all_clients();
       },
       "g_rtsp_lock: taken again by the thread that holds it"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.fault(), c.message) << c.name;
}

TEST(RtspLock, KnowsItsHolderAndPassesBetweenThreads) {
  EXPECT_FALSE(g_rtsp_lock.held_by_caller());
  {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    EXPECT_TRUE(g_rtsp_lock.held_by_caller());
    rtsp_lock_check("the holder");  // returns
    bool other_sees_held = true;
    std::thread([&] { other_sees_held = g_rtsp_lock.held_by_caller(); }).join();
    EXPECT_FALSE(other_sees_held) << "held by this thread, not by the other";
  }
  EXPECT_FALSE(g_rtsp_lock.held_by_caller());
  bool other_took_it = false;
  std::thread([&] {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    other_took_it = g_rtsp_lock.held_by_caller();
  }).join();
  EXPECT_TRUE(other_took_it);
}

// ---- server port pool ----

TEST_F(RtspTest, PortPoolHandsOutPairsAndTakesThemBack) {
  std::lock_guard<RtspServerLock> g(g_rtsp_lock);  // the pool's calls need it held
  int32_t pair[2];
  for (int i = 0; i < RTSP_PORT_PAIRS; ++i) {
    ASSERT_EQ(rtsp_alloc_server_ports(pair), 0);
    EXPECT_EQ(pair[0], 5004 + 2 * i);
    EXPECT_EQ(pair[1], 5005 + 2 * i);
  }
  EXPECT_EQ(rtsp_alloc_server_ports(pair), -1);
  rtsp_free_server_ports(5010);
  rtsp_free_server_ports(5011);  // not the start of a pair: ignored
  rtsp_free_server_ports(4000);
  ASSERT_EQ(rtsp_alloc_server_ports(pair), 0);
  EXPECT_EQ(pair[0], 5010);
  EXPECT_EQ(rtsp_alloc_server_ports(pair), -1);
}

TEST_F(RtspTest, ClientsThatComeAndGoNeverExhaustThePool) {
  Conn player;
  player.setup(6000);
  player.play();
  for (int i = 0; i < 3 * RTSP_MAX_CLIENTS; ++i) {
    Conn visitor;
    ASSERT_EQ(status_of(visitor.feed(request("SETUP", kTrack0, 1, transport(7000)))), 200) << i;
    if (i % 2) visitor.feed(request("TEARDOWN", kUrl, 2, visitor.session_header()));
  }
  std::string out = player.feed(request("OPTIONS", kUrl, 50));
  EXPECT_EQ(status_of(out), 200);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1);
}

TEST_F(RtspTest, LastStartedTrackEmptiesTheServedFifos) {
  ASSERT_EQ(ringfifo_video_alloc(64), 0);
  uint8_t b[8] = {0, 0, 0, 1, 0x65};
  Conn a, d;
  a.setup(6000);
  a.play();
  d.setup(6010);  // set up, never played
  ringfifo_video_put(b, 8, 0, 0);
  d.feed(request("TEARDOWN", kUrl, 3, d.session_header()));
  EXPECT_EQ(g_video_fifo.count.load(), 1) << "a track still plays";
  EXPECT_EQ(g_rtsp_started_tracks.load(), 1);
  a.feed(request("TEARDOWN", kUrl, 3, a.session_header()));
  EXPECT_EQ(g_rtsp_started_tracks.load(), 0);
  EXPECT_EQ(g_video_fifo.count.load(), 0);
  ringfifo_video_free();
}

// ---- keep-alive ----

TEST_F(RtspTest, KeepAliveCutsASilentOwnReceiverOnly) {
  Conn own, other, talking;
  std::string tag = std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n";
  for (Conn* c : {&own, &talking}) c->feed(request("DESCRIBE", std::string(kUrl) + "/", 1, tag));
  other.feed(request("DESCRIBE", kUrl, 1));
  int port = 6000;
  for (Conn* c : {&own, &other, &talking}) {
    c->setup(port += 10);
    c->play();
  }
  rtsp_client_clear_alive();
  talking.feed(request("OPTIONS", kUrl, 30));  // within the window
  g_rtsp_conn_count = 3;
  LogCapture log;
  EXPECT_EQ(rtsp_work_step(), 0);
  EXPECT_EQ(own->closing.load(), 1);
  EXPECT_EQ(own->session, nullptr);
  EXPECT_EQ(other->closing.load(), 0);
  EXPECT_NE(other->session, nullptr);
  EXPECT_EQ(talking->closing.load(), 0);
  EXPECT_TRUE(log.contains("======= START:"));
  int on_list = 0;
  for (RtspConnection* p = g_rtsp_play_list; p; p = p->play_next) ++on_list;
  EXPECT_EQ(on_list, 2);
  EXPECT_EQ(g_rtsp_started_tracks.load(), 2);
  g_rtsp_conn_count = 0;
}

TEST_F(RtspTest, KeepAliveCutOfTheOnlyReceiverAsksForAChannelChange) {
  Conn own;
  own.feed(request("DESCRIBE", kUrl, 1, std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n"));
  own.setup();
  own.play();
  g_device.wifi_ch_index = 0;
  g_device.chan_quality_state = CHAN_STATE_SUSPECT;
  g_rtsp_conn_count = 1;
  rtsp_client_clear_alive();
  EXPECT_EQ(rtsp_work_step(), 1);
  g_rtsp_conn_count = 0;
  g_device.chan_quality_state = CHAN_STATE_IDLE;
}

// ---- idle watch ----


TEST_F(RtspTest, QuietConnectionIsClosedTenSecondsAfterItOpened) {
  Conn c;
  LogCapture log;
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0), 0);  // the watch first sees it
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + 9999), 0);
  EXPECT_EQ(c->closing.load(), 0);
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + RTSP_IDLE_CLOSE_MS), 1);
  EXPECT_EQ(c->closing.load(), 1);
  EXPECT_TRUE(log.contains("RTSP connection completed no request for 10000 ms, closed."));
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + 2 * RTSP_IDLE_CLOSE_MS), 0) << "marked once";
}

TEST_F(RtspTest, EveryRequestStartsTheQuietTimeAgain) {
  Conn c;
  rtsp_idle_close_step(c.get(), kT0);
  for (uint32_t t = 9000; t < 60000; t += 9000) {
    ASSERT_EQ(status_of(c.feed(request("OPTIONS", kUrl, static_cast<int>(t)))), 200);
    EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + t), 0) << t;
  }
  // The last request was seen at 54000: closed 10 s later, not before.
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + 54000 + 9999), 0);
  EXPECT_EQ(rtsp_idle_close_step(c.get(), kT0 + 54000 + 10000), 1);
}

// What a connection did before it fell quiet, and whether 10 quiet seconds close it.
struct IdleCase {
  const char* name;
  std::function<void(Conn&)> before;
  bool closed;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleWatch : public RtspTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleWatch, ClosesAllButTheOwnReceiversPlayingSessions) {
  const IdleCase& c = GetParam();
  Conn conn;
  testing::internal::CaptureStderr();
  c.before(conn);
  testing::internal::GetCapturedStderr();
  // From the first look on, nothing arrives for a long time.
  rtsp_idle_close_step(conn.get(), kT0);
  for (uint32_t t = 1000; t <= 600000; t += 1000) rtsp_idle_close_step(conn.get(), kT0 + t);
  EXPECT_EQ(conn->closing.load(), c.closed ? 1 : 0);
}

const IdleCase kIdleCases[] = {
    {"nothing_sent", [](Conn&) {}, true},
    {"half_a_request", [](Conn& c) { c.feed("OPTIONS * RTSP/1.0\r\nCSe"); }, true},
    {"set_up_but_not_played", [](Conn& c) { c.setup(); }, true},
    // Another player's playing session ends with its session timeout.
    {"playing", [](Conn& c) { c.setup(); c.play(); }, true},
    {"paused_after_playing",
     [](Conn& c) {
       c.setup();
       c.play();
       c.feed(request("PAUSE", kUrl, 12, c.session_header()));
     },
     true},
    // An own receiver's is left to its keep-alive rules.
    {"own_receiver_playing",
     [](Conn& c) {
       c.feed(request("DESCRIBE", kUrl, 1, std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n"));
       c.setup();
       c.play();
     },
     false},
    {"own_receiver_paused_after_playing",
     [](Conn& c) {
       c.feed(request("DESCRIBE", kUrl, 1, std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n"));
       c.setup();
       c.play();
       c.feed(request("PAUSE", kUrl, 12, c.session_header()));
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdleWatch, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspTest, MessagesThatAreNoRequestDoNotKeepAConnection) {
  Conn c;
  rtsp_idle_close_step(c.get(), kT0);
  testing::internal::CaptureStderr();
  for (uint32_t t = 2000; t <= 10000; t += 2000) {
    EXPECT_EQ(status_of(c.feed("GARBAGE\r\n\r\n")), 400);
    rtsp_idle_close_step(c.get(), kT0 + t);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->closing.load(), 1);
}

// A closing connection (after TEARDOWN) writes its last replies first; a client that does not
// take them within the idle time loses them and the connection ends.
TEST_F(RtspTest, ClosingConnectionWaitsForItsRepliesOnlyUntilTheIdleTime) {
  Conn c;
  StalledPeer stalled(c->fd);
  std::string out = request("TEARDOWN", kUrl, 3);
  std::memcpy(c->in_buf, out.data(), out.size());
  c->in_size = static_cast<uint32_t>(out.size());
  rtsp_process_input(c.get());
  ASSERT_EQ(c->closing.load(), 1);
  ASSERT_GT(c->out_size, 0);
  EXPECT_EQ(rtsp_serve_connection(c.get()), 0) << "the reply waits for the socket";
  rtsp_idle_close_step(c.get(), kT0);
  rtsp_idle_close_step(c.get(), kT0 + RTSP_IDLE_CLOSE_MS - 1);
  EXPECT_EQ(rtsp_serve_connection(c.get()), 0);
  rtsp_idle_close_step(c.get(), kT0 + RTSP_IDLE_CLOSE_MS);
  EXPECT_TRUE(c->close_abandoned);
  EXPECT_EQ(rtsp_serve_connection(c.get()), -1);
}

// ---- reply backlog ----

// A client that asks faster than it reads: once its socket takes no more, the replies wait
// in the backlog; when a request finds no room for its reply the connection is closed.
TEST_F(RtspTest, BacklogOverflowClosesTheConnection) {
  Conn c;
  StalledPeer stalled(c->fd);
  LogCapture log;
  std::string got;
  int handled = 0;
  for (int i = 0; i < 200 && !c->out_failed; ++i) {
    std::string r = request("OPTIONS", kUrl, i);
    std::memcpy(c->in_buf, r.data(), r.size());
    c->in_size = static_cast<uint32_t>(r.size());
    c->in_buf[c->in_size] = '\0';
    rtsp_process_input(c.get());
    if (!c->out_failed) ++handled;
    EXPECT_LE(c->out_size, RTSP_OUT_BUF_SIZE);
  }
  EXPECT_TRUE(c->out_failed);
  EXPECT_GT(handled, 10) << "the backlog held replies before it overflowed";
  EXPECT_GE(c->out_size, RTSP_OUT_BUF_SIZE - RTSP_REPLY_MAX);
  EXPECT_TRUE(log.contains("RTSP reply backlog overflow: the client does not take its replies."));
  EXPECT_EQ(rtsp_serve_connection(c.get()), -1);
}

// ---- the server thread on real sockets ----

// A port that is taken when the server starts: the failure is logged with its reason, and
// the server listens as soon as the port is free again.
TEST_F(RtspTest, ServerRetriesItsListenUntilThePortIsFree) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a = loopback(unit_address().c_str(), 0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  LogCapture log;
  g_rtsp_listen_port = port;
  pthread_t tid;
  ASSERT_EQ(kv_thread_start(&tid, "rtsp_server", rtsp_server_thread, nullptr, false), 0);
  const std::string reason = "bind() error in tcp_listen: port " + std::to_string(port) + ": Address already in use\n";
  EXPECT_TRUE(wait_until([&] { return log.count(reason) >= 2; }, std::chrono::seconds(30)))
      << "the failure is logged with its reason, and tried again";
  EXPECT_EQ(g_rtsp_bound_port.load(), 0);
  close(holder);
  EXPECT_TRUE(wait_until([&] { return g_rtsp_bound_port.load() == port; }, std::chrono::seconds(30)));
  rtsp_server_stop();
  pthread_join(tid, nullptr);
  g_rtsp_listen_port = RTSP_PORT;
}

// Every slot taken, a host opening one connection after another: each is closed at once,
// but its line is written at most once a second, and a later line names how many more were
// refused since the last one. Every refusal is told once, by its own line or in a count.
TEST_F(RtspTest, RefusedConnectionsAreToldAtMostOnceASecondWithTheirCount) {
  rtsp_server_loop_start();
  const int lfd = tcp_listen(0);
  ASSERT_GE(lfd, 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen), 0);
  const uint16_t port = ntohs(bound.sin_port);
  {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    g_rtsp_conn_count = RTSP_MAX_CLIENTS;
  }
  struct Step {
    uint32_t at_ms;
    bool connect;         // a new connection waits to be accepted
    const char* line;     // what the step writes: "" nothing, else the line's end
  };
  const Step steps[] = {
      {1000, true, "connecting\n"},  // the first refusal is told at once
      {1200, true, ""},
      {1400, true, ""},
      {1999, true, ""},
      {1999, false, ""},
      {2000, false, "connecting (3 more refused since the last line)\n"},  // without a new one
      {2500, false, ""},
      {3100, true, "connecting\n"},  // a second and more after the last line
      {3200, true, ""},
      {4100, true, "connecting (1 more refused since the last line)\n"},
      {9000, false, "connecting (1 more refused since the last line)\n"},
      {9500, false, ""},
  };
  int refused = 0, told = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at_ms);
    int client = -1;
    if (st.connect) {
      client = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(unit_address().c_str(), port);
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ++refused;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rtsp_event_loop_step(lfd, st.at_ms);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("cli_fd"), std::string::npos) << "no accept line for a refused connection\n" << out;
    if (client >= 0) {
      pollfd p{client, POLLIN, 0};
      char b;
      EXPECT_TRUE(poll(&p, 1, 10000) == 1 && recv(client, &b, 1, 0) <= 0) << "the connection is closed at once";
      close(client);
    }
    const std::string head = "exceed the MAX client, ignore this ";
    if (*st.line == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, head + st.line);
      const size_t more = err.find("(");
      told += more == std::string::npos ? 1 : std::atoi(err.c_str() + more + 1);
    }
  }
  EXPECT_EQ(told, refused);
  {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    EXPECT_EQ(g_rtsp_conn_count, RTSP_MAX_CLIENTS) << "a refused connection takes no slot";
    EXPECT_EQ(g_rtsp_conn_list, nullptr);
    g_rtsp_conn_count = 0;
  }
  close(lfd);
}

class ServerThread : public RtspTest {
 protected:
  void SetUp() override {
    RtspTest::SetUp();
    g_rtsp_listen_port = 0;
    start();
  }
  void TearDown() override {
    stop();
    g_rtsp_listen_port = RTSP_PORT;
    RtspTest::TearDown();
  }
  void start() {
    ASSERT_EQ(kv_thread_start(&tid_, "rtsp_server", rtsp_server_thread, nullptr, false), 0);
    running_ = true;
    ASSERT_TRUE(wait_until([] { return g_rtsp_bound_port != 0; }, std::chrono::seconds(20)));
    port_ = static_cast<uint16_t>(g_rtsp_bound_port.load());
  }
  void stop() {
    if (!running_) return;
    rtsp_server_stop();
    pthread_join(tid_, nullptr);
    running_ = false;
  }
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(unit_address().c_str(), port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // True when the server closed the connection (end of stream or reset) within the time.
  static bool closed_by_server(int fd, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
  std::string options(int fd, int cseq) {
    send_text(fd, request("OPTIONS", kUrl, cseq));
    return read_until(fd, "\r\n\r\n");
  }
  // Runs f, under the server's lock, on the server's record of the connection whose client
  // end is fd (known once the server has read from it); false when there is none.
  template <class F>
  static bool with_server_conn(int fd, F f) {
    const uint16_t port = local_port(fd);
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    for (RtspConnection* c = g_rtsp_conn_list; c; c = c->next) {
      if (c->peer.sin_port != 0 && ntohs(c->peer.sin_port) == port) {
        f(*c);
        return true;
      }
    }
    return false;
  }
  // A client that takes hardly any of its replies: a tiny receive buffer, never read.
  int connect_stalled_client() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int tiny = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in a = loopback(unit_address().c_str(), port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  pthread_t tid_{};
  bool running_ = false;
  uint16_t port_ = 0;
};

TEST_F(ServerThread, StartsAndStopsManyTimesInOneProcess) {
  for (int round = 0; round < 4; ++round) {
    int fd = connect_client();
    ASSERT_GE(fd, 0) << round;
    EXPECT_EQ(status_of(options(fd, round)), 200) << round;
    EXPECT_TRUE(g_video_fifo.ready);
    stop();
    EXPECT_FALSE(g_video_fifo.ready) << "the served FIFOs are freed";
    EXPECT_EQ(g_rtsp_conn_list, nullptr);
    EXPECT_TRUE(closed_by_server(fd, 10000));
    close(fd);
    start();
  }
}

TEST_F(ServerThread, NineteenthConnectionIsClosedAtOnceAndTheOthersAreServed) {
  std::vector<int> fds;
  for (int i = 0; i < RTSP_MAX_CLIENTS; ++i) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    return g_rtsp_conn_count == RTSP_MAX_CLIENTS;
  }, std::chrono::seconds(20)));
  testing::internal::CaptureStderr();
  int extra = connect_client();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_server(extra, 10000));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("exceed the MAX client, ignore this connecting"), std::string::npos);
  close(extra);
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(status_of(options(fds[i], static_cast<int>(i))), 200) << i;
  for (int fd : fds) close(fd);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    return g_rtsp_conn_count == 0;
  }, std::chrono::seconds(20)));
}

TEST_F(ServerThread, SplitReadsOverTheNetworkGiveOneReply) {
  int fd = connect_client();
  std::string r = request("OPTIONS", kUrl, 77);
  send_text(fd, r.substr(0, 10));
  // The second part goes only once the server has read the first: nothing waits unread on
  // its side of the connection.
  sockaddr_in client{}, server{};
  socklen_t len = sizeof client;
  getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len);
  len = sizeof server;
  getpeername(fd, reinterpret_cast<sockaddr*>(&server), &len);
  EXPECT_TRUE(wait_until([&] { return tcp_unread_bytes(server, client) == 0; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(2)));
  send_text(fd, r.substr(10));
  std::string got = read_until(fd, "\r\n\r\n");
  EXPECT_EQ(status_of(got), 200);
  EXPECT_NE(got.find("CSeq: 77"), std::string::npos);
  EXPECT_EQ(read_until(fd, "RTSP", 200), "") << "nothing more";
  close(fd);
}

TEST_F(ServerThread, InputOverflowClosesTheConnection) {
  int fd = connect_client();
  LogCapture log;
  send_text(fd, "OPTIONS * RTSP/1.0\r\nX: " + std::string(5000, 'a'));
  EXPECT_TRUE(closed_by_server(fd, 10000));
  EXPECT_TRUE(log.contains("RTSP buffer overflow"));
  close(fd);
}

TEST_F(ServerThread, PairingModeClosesEveryConnection) {
  int fd = connect_client();
  EXPECT_EQ(status_of(options(fd, 1)), 200);
  g_device.wifi_mode = WIFI_MODE_AP_WPS;
  EXPECT_TRUE(closed_by_server(fd, 10000));
  g_device.wifi_mode = WIFI_MODE_AP;
  close(fd);
}

// The replies of a client that does not read wait in its backlog; the server thread goes on
// at once with the other clients: the other client's reply arrives while the stalled one's
// replies still wait.
TEST_F(ServerThread, StalledClientDoesNotDelayAnotherClientsReply) {
  int slow = connect_stalled_client();
  ASSERT_GE(slow, 0);
  int fine = connect_client();
  ASSERT_EQ(status_of(options(fine, 1)), 200);
  bool backlog = false;
  bool small_buffer = false;
  int cseq = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!backlog && std::chrono::steady_clock::now() < end) {
    // Small bursts, each handled whole before the next, so the backlog never overflows.
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += request("OPTIONS", kUrl, ++cseq);
    send_text(slow, burst);
    const int last = cseq;
    int32_t seen = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          with_server_conn(slow, [&](RtspConnection& c) {
            seen = c.cseq;
            backlog = c.out_size > 0;
            if (!small_buffer) {
              // The server's send side of this connection is made small, so it fills soon.
              int size = 4096;
              setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
              small_buffer = true;
            }
          });
          return seen == last;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)))
        << "the server handled the burst up to " << seen;
  }
  ASSERT_TRUE(backlog) << "the stalled client's replies never waited";
  EXPECT_EQ(status_of(options(fine, 2)), 200);
  bool still_waiting = false;
  EXPECT_TRUE(with_server_conn(slow, [&](RtspConnection& c) {
    still_waiting = c.out_size > 0 && !c.closing && !c.out_failed;
  }));
  EXPECT_TRUE(still_waiting) << "the other reply came while the stalled one's backlog was full";
  close(slow);
  close(fine);
}

TEST_F(ServerThread, ClientThatStopsReadingIsClosedAndOthersGoOn) {
  int slow = connect_stalled_client();
  ASSERT_GE(slow, 0);
  fcntl(slow, F_SETFL, O_NONBLOCK);
  int fine = connect_client();
  LogCapture log;
  // Requests without end, their replies never read.
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += request("OPTIONS", kUrl, i);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    ssize_t n = send(slow, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
    closed = closed || log.contains("RTSP reply backlog overflow: the client does not take its replies.");
    if (n < 0 && !closed) {
      // Full: wait until the server reads again, or closes.
      pollfd p{slow, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until([&] { return log.contains("RTSP connection closed by server."); }, std::chrono::seconds(20)));
  // The server gave up on the stalled client and goes on serving the other one.
  EXPECT_EQ(status_of(options(fine, 5)), 200);
  close(slow);
  close(fine);
}

// Pipelined requests of more than the input buffer holds: each read takes only the room left,
// and every request is answered, in order. The replies are read whole (a DESCRIBE's with its
// session description), so the reply to the request after them is read from its first byte.
TEST_F(ServerThread, PipelinedRequestsBeyondTheBufferAreAllAnsweredInOrder) {
  int fd = connect_client();
  std::string all;
  int n = 0;
  while (all.size() < 8192) {
    ++n;
    all += n % 10 ? request("OPTIONS", "*", n) : request("DESCRIBE", kUrl, n);
  }
  send_text(fd, all);
  std::vector<std::string> replies = read_replies(fd, static_cast<size_t>(n), 30000);
  ASSERT_EQ(replies.size(), static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const std::string& r = replies[static_cast<size_t>(i - 1)];
    const std::string which = "reply " + std::to_string(i) + " of " + std::to_string(n) + ":\n" + r;
    ASSERT_EQ(status_of(r), 200) << which;
    ASSERT_NE(r.find("\r\nCSeq: " + std::to_string(i) + "\r\n"), std::string::npos) << which;
    if (i % 10 == 0) {
      ASSERT_NE(r.find("\r\n\r\nv=0\r\n"), std::string::npos) << which;
    }
  }
  EXPECT_EQ(status_of(options(fd, n + 1)), 200) << "the connection stays";
  close(fd);
}

// A raw RTSP dialogue: the track's RTP and its status packets come from the server_port pair
// the SETUP reply named, on the address it named as the source.
TEST_F(ServerThread, TheTracksDatagramsComeFromTheServerPortsItsSetupReplyNamed) {
  UdpPeer rtp("127.0.0.1"), rtcp("127.0.0.1");
  int fd = connect_client();
  ASSERT_GE(fd, 0);
  send_text(fd, request("SETUP", kTrack0, 1,
                        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                            std::to_string(rtcp.port()) + "\r\n"));
  std::string setup = read_until(fd, "\r\n\r\n");
  ASSERT_EQ(status_of(setup), 200) << setup;
  int server_rtp = 0, server_rtcp = 0;
  ASSERT_EQ(std::sscanf(setup.c_str() + setup.find("server_port="), "server_port=%d-%d", &server_rtp, &server_rtcp), 2)
      << setup;
  char source[64] = "";
  ASSERT_EQ(std::sscanf(setup.c_str() + setup.find("source="), "source=%63[0-9.]", source), 1) << setup;
  int id = 0;
  std::sscanf(setup.c_str() + setup.find("Session: "), "Session: %d", &id);
  send_text(fd, request("PLAY", kUrl, 2, "Session: " + std::to_string(id) + "\r\n"));
  ASSERT_EQ(status_of(read_until(fd, "\r\n\r\n")), 200);
  std::vector<uint8_t> key(3000, 0x22);
  key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1, key[4] = 0x65;
  ringfifo_video_put(key.data(), 3000, RINGFIFO_FRAME_KEY, 0);
  sockaddr_in from{};
  ASSERT_FALSE(rtp.recv(UdpPeer::kDueMs, &from).empty());
  EXPECT_EQ(ntohs(from.sin_port), server_rtp) << "RTP from the named RTP port";
  EXPECT_EQ(from.sin_addr.s_addr, addr_of(source));
  from = sockaddr_in{};
  const auto report = rtcp.recv(UdpPeer::kDueMs, &from);
  ASSERT_GE(report.size(), 28u);
  EXPECT_EQ(report[1], RTCP_PT_SR) << "a player that is no own receiver gets sender reports there";
  EXPECT_EQ(ntohs(from.sin_port), server_rtcp) << "the sender report from the named RTCP port";
  EXPECT_EQ(from.sin_addr.s_addr, addr_of(source));
  close(fd);
}

TEST_F(ServerThread, PlayingClientReceivesRtpFromTheFifo) {
  UdpPeer rtp("127.0.0.1");
  int fd = connect_client();
  send_text(fd, request("SETUP", kTrack0, 1, transport(rtp.port())));
  std::string setup = read_until(fd, "\r\n\r\n");
  ASSERT_EQ(status_of(setup), 200) << setup;
  int id = 0;
  std::sscanf(setup.c_str() + setup.find("Session: "), "Session: %d", &id);
  send_text(fd, request("PLAY", kUrl, 2, "Session: " + std::to_string(id) + "\r\n"));
  ASSERT_EQ(status_of(read_until(fd, "\r\n\r\n")), 200);
  std::vector<uint8_t> key(3000, 0x22);
  key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1, key[4] = 0x67;
  ringfifo_video_put(key.data(), 3000, RINGFIFO_FRAME_KEY, 0);
  // A player that is no own receiver: the SPS-typed unit of 2,996 bytes in standard FU-A
  // fragments of 1,398 bytes after the FU indicator and header.
  auto got = rtp.recv_count(3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 1412u);
  EXPECT_EQ(got[0][12], 0x7C);
  EXPECT_EQ(got[0][13], 0x87);
  close(fd);
}

}  // namespace
