// The receiver's RTSP client: the request texts, the whole-response reader and its
// evaluation (CSeq, session, parameter sets, the empty-read count), the handshake and its
// life (start, stop, restart, the heartbeat and flush steps) against a scripted server and
// against the real RTSP server of this program.
#include "platform/rtsp/rtspclient.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "common/params.h"
#include "emu/clock.h"
#include "emu/net/net.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"
#include "tests/platform/rtsp/net_helpers.h"
#include "tests/platform/rtsp/rtsp_script_server.h"
#include "tests/support/test_support.h"

namespace {

// The client's threads that run now (receive, intercom, feeders, heartbeat, flush), by the
// names they run under.
int client_threads() {
  // Matching is by name, so a client thread started under a name missing from this list would
  // escape the leak checks in TearDown and in the tests below.
  return threads_named({"rtsp_recv_av", "rtsp_speak", "rtsp_vdec", "rtsp_adec", "rtsp_heartbeat", "rtsp_flush"});
}

using namespace std::chrono_literals;

// The request texts keep this address even though the connection goes to tx_ip(): the scripted
// server, bound to 127.k.100.1, still records URLs that begin with kUrl. The final slash matters,
// because SETUP appends "track0" or "track1" directly.
const std::string kUrl = "rtsp://192.168.100.1:554/test.264/";

// The 23-byte SPS and 4-byte PPS of the scripted server's SDP.
const std::vector<uint8_t> kSps23 = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0,
                                     0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0};
// The low five bits of the first byte give the H.264 NAL type: 0x67 & 0x1f is 7 for an SPS, 0x68 &
// 0x1f is 8 for a PPS. As base64 these four bytes are "aO48sA==", the text in the scripted
// server's SDP.
const std::vector<uint8_t> kPps4 = {0x68, 0xee, 0x3c, 0xb0};

// Copies exactly s.len bytes, so a comparison with an expected vector checks the stored length as
// well as the content.
std::vector<uint8_t> bytes_of(const RxParamSet& s) { return std::vector<uint8_t>(s.bytes, s.bytes + s.len); }

std::string b64(const std::vector<uint8_t>& v) {
  char out[SDP_PARAM_BASE64_SIZE];
  rtsp_base64_encode(v.data(), v.size(), out, sizeof out);
  return out;
}

// A blank line follows extra directly, so extra must be whole header lines, each with its own
// CRLF. With "Session: 9\r\n" the reply has two headers and then the empty line that ends it.
std::string ok_reply(long cseq, const std::string& extra = "") {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// Content-Length is computed from the finished body, so whatever fmtp_tail a case passes, the
// reader is told the exact number of bytes to wait for. The tail goes on the fmtp line straight
// after "packetization-mode=1;".
std::string describe_reply(long cseq, const std::string& fmtp_tail) {
  std::string body = "v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1;" + fmtp_tail + "\r\n";
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bytes waiting unread on a local socket.
int unread(int fd) {
  // FIONREAD reports the waiting bytes without consuming them, so a test can watch how far a
  // reader thread has got without taking data from it.
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// A stream socket pair: the client's end and the test's (server) end.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      client = sv[0];
      server = sv[1];
    }
  }
  // The pair owns both descriptors and closes them when the test's scope ends. Copying is deleted
  // below because a copy would close the same numbers a second time.
  ~Pair() {
    close(client);
    close(server);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // Consumes one request up to its blank line, so a following call would return the next request.
  std::string take_request() { return read_until(server, "\r\n\r\n"); }
};

// Fixture that gives a test its own loopback block, temporary root and log capture, and puts the
// receiver's global state at a known start. The client keeps its state in globals, so what one
// test leaves running would reach the next; TearDown therefore stops everything and counts the
// threads.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A negative number means no block was obtained. The fatal failure keeps the test body from
    // running, but TearDown still runs, so its calls must also work on a client that was never
    // started.
    ASSERT_GE(block_.k(), 0);
    setenv("KV_NET", std::to_string(block_.k()).c_str(), 1);
    port_path("/");
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_RX;
    g_device.link_ok = 0;
    params_load();
    // The client's pauses pass at once; the board counts their time.
    emu_pauses_skip(true);
    // Zeroed so that the total read later belongs to this test alone; the restart test compares it
    // with exactly 3000 ms.
    emu_paused_ms_reset();
    emu_net_cap_answer_waits(0);
  }
  void TearDown() override {
    // The client is stopped before the module's own threads are ended, and the count comes last,
    // when both groups must be gone. Tests may already have stopped the client themselves: a
    // second stop does nothing.
    rtspclient_stop();
    rtspclient_module_exit();
    emu_pauses_skip(false);
    emu_net_cap_answer_waits(0);
    EXPECT_EQ(client_threads(), 0) << "every client thread has ended";
  }
  // With block number 5 this gives 127.5.100.1. It uses the same k that SetUp puts into KV_NET, so
  // the client and the scripted server meet at one address.
  std::string tx_ip() const { return "127." + std::to_string(block_.k()) + ".100.1"; }

  NetBlock block_;
  TempRoot root_;
  LogCapture log_;
};

// ---- request texts ----

struct RequestCase {
  const char* name;
  const char* method;
  // Selects both the URL suffix and the client ports of a SETUP; the other methods in the table do
  // not show it in their text.
  int32_t track;
  // 0 stands for no session, and the request then has no Session header.
  int32_t session;
  std::string expected;
  // Differs from session for TEARDOWN, which sends the number and then sets the global to 0.
  int32_t session_after;
};

// GoogleTest finds this by argument type and uses it to print the parameter; without it a failure
// would show the struct as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestText : public ClientTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestText, IsTheGoldenText) {
  const RequestCase& c = GetParam();
  Pair pair;
  // The counter is raised first and then written, so a start of 4 puts "CSeq: 5" into each
  // expected text.
  g_rtspclient_cseq = 4;
  g_rtspclient_track = c.track;
  g_rtspclient_session = c.session;
  ASSERT_EQ(rtspclient_send_request(pair.client, c.method), 0);
  EXPECT_EQ(pair.take_request(), c.expected);
  EXPECT_EQ(g_rtspclient_cseq, 5u) << "the CSeq counter is raised before the request";
  EXPECT_EQ(g_rtspclient_session, c.session_after);
}

// SetUp loads the parameters from a fresh root with no settings file, so the DESCRIBE of the table
// carries this built-in tag line. It must be defined above the table, since objects of one source
// file are initialized in the order they are written.
const std::string kTag = std::string(RTSP_OWN_RECEIVER_TAG) + "\r\n";
// The texts are compared byte for byte, so header order counts: in SETUP the Transport stands
// before the Session, and in PLAY the Session stands before the Range. The first client port is
// 52741 + 10000 * track, which gives 52741 for track 0 and 62741 for track 1.
const RequestCase kRequestCases[] = {
    {"options", "OPTIONS", 0, 0, "OPTIONS " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", 0},
    {"options_in_session", "OPTIONS", 0, 4242, "OPTIONS " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\nSession: 4242\r\n\r\n",
     4242},
    {"describe_names_the_own_receiver", "DESCRIBE", 0, 0, "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\n" + kTag + "\r\n",
     0},
    {"setup_track0", "SETUP", 0, 0,
     "SETUP " + kUrl + "track0 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;unicast;client_port=52741-52742\r\n\r\n", 0},
    {"setup_track1_in_session", "SETUP", 1, 4242,
     "SETUP " + kUrl +
         "track1 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;unicast;client_port=62741-62742\r\nSession: 4242\r\n\r\n",
     4242},
    {"setup_track2", "SETUP", 2, 0,
     "SETUP " + kUrl + "track2 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;unicast;client_port=72741-72742\r\n\r\n", 0},
    {"play", "PLAY", 0, 4242,
     "PLAY " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\nSession: 4242\r\nRange: npt=0.000-\r\n\r\n", 4242},
    {"teardown_carries_and_clears_the_session", "TEARDOWN", 0, 4242,
     "TEARDOWN " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\nSession: 4242\r\n\r\n", 0},
};

// The name becomes part of the GoogleTest test name, so it must be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, RequestText, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The DESCRIBE carries the tag of the unit's setting, the one the transmitter compares.
TEST_F(ClientTest, DescribeCarriesTheTagOfTheSetting) {
  // SetUp has already loaded the parameters without this file, so the second params_load() below
  // is what brings the setting in.
  write_file(root_.unit("/plor/sys_cfg.ini"), "[rtsp]\nown_receiver_tag = X-Site-Key: 5d1e07\n");
  g_device.dev_type = DEV_RX;
  ASSERT_EQ(params_load(), 0);
  Pair pair;
  g_rtspclient_cseq = 4;
  g_rtspclient_session = 0;
  ASSERT_EQ(rtspclient_send_request(pair.client, "DESCRIBE"), 0);
  EXPECT_EQ(pair.take_request(), "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\nX-Site-Key: 5d1e07\r\n\r\n");
  params_free();
}

// ---- response evaluation ----

struct ResponseCase {
  const char* name;
  std::string response;
  // 1 when the reply was accepted as a 200 with usable headers, 0 when it was refused or could not
  // be read.
  int result;
  uint32_t cseq_after;     // g_rtspclient_cseq starts at 3 (the request carries 4)
  int32_t session_after;   // g_rtspclient_session starts at 11
  int32_t link_ok_after;   // link_ok starts at 0
  int32_t timeouts_after;  // g_rtspclient_timeouts starts at 3
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseEval : public ClientTest, public ::testing::WithParamInterface<ResponseCase> {};

// The request raises the counter from 3 to 4, so a rejected reply must leave 4, session 11,
// link_ok 0 and 3 timeouts. An accepted one takes over the reply's numbers, sets link_ok and
// clears the timeouts.
TEST_P(ResponseEval, TakesTheHeadersOfA200ReplyOnly) {
  const ResponseCase& c = GetParam();
  Pair pair;
  g_rtspclient_cseq = 3;
  g_rtspclient_session = 11;
  g_rtspclient_timeouts = 3;
  // Some cases announce more body than they send; the cap bounds how long the reader waits for
  // bytes that never come.
  emu_net_cap_answer_waits(200);
  ASSERT_EQ(rtspclient_send_request(pair.client, "OPTIONS"), 0);
  pair.take_request();
  send_text(pair.server, c.response);
  EXPECT_EQ(rtspclient_read_response(pair.client), c.result);
  EXPECT_EQ(g_rtspclient_cseq, c.cseq_after);
  EXPECT_EQ(g_rtspclient_session, c.session_after);
  EXPECT_EQ(g_device.link_ok, c.link_ok_after);
  EXPECT_EQ(g_rtspclient_timeouts, c.timeouts_after);
}

// A reply CSeq above the request's is accepted and becomes the counter: 7 in answer to 4 leaves 7.
// Headers are taken together or not at all, so a session without digits also discards the valid
// CSeq next to it. A rejected reply is not an empty read, yet it does not clear the count either:
// 3 stays 3.
const ResponseCase kResponseCases[] = {
    {"ok_takes_the_cseq", ok_reply(7), 1, 7, 11, 1, 0},
    {"ok_takes_the_session", ok_reply(4, "Session: 1234;timeout=60\r\n"), 1, 4, 1234, 1, 0},
    {"header_names_without_case", "RTSP/1.0 200 OK\r\ncseq: 9\r\nsession: 77\r\n\r\n", 1, 9, 77, 1, 0},
    {"server_refusal_changes_nothing", "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n", 0, 4, 11, 0, 3},
    {"cseq_without_number", "RTSP/1.0 200 OK\r\nCSeq: x\r\n\r\n", 0, 4, 11, 0, 3},
    {"session_without_number", "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ;\r\n\r\n", 0, 4, 11, 0, 3},
    {"ok_not_at_the_start", "HTTP/1.1 404 Not Found\r\nX: RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", 0, 4, 11, 0, 3},
    {"body_longer_than_a_response", "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 5000\r\n\r\nabc", 0, 4, 11, 0, 3},
    {"content_length_not_a_number", "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: many\r\n\r\n", 0, 4, 11, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Replies, ResponseEval, ::testing::ValuesIn(kResponseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, SetupReplyPrintsTheServerRtpPort) {
  Pair pair;
  send_text(pair.server, ok_reply(1, "Session: 5\r\nTransport: RTP/AVP;unicast;client_port=52741-52742;"
                                     "server_port=5010-5011\r\n"));
  // The number printed must be the first of server_port=5010-5011 and not one of the client_port
  // pair that stands before it on the same line.
  EXPECT_EQ(rtspclient_read_response(pair.client), 1);
  EXPECT_TRUE(log_.contains("Transport.u.udp.ser_ports.RTP:5010\r\n"));
}

// A response whose body comes later than its header is read whole before it is evaluated:
// its parameter sets are taken, and nothing of it is left to be taken for the next response.
TEST_F(ClientTest, ResponseIsReadWholeHeaderThenBody) {
  Pair pair;
  std::string reply = describe_reply(1, "sprop-parameter-sets=" + b64(kSps23) + "," + b64(kPps4) + ";");
  // The 4 covers the blank line itself, so the first part is a complete header and the second part
  // is exactly the body.
  size_t split = reply.find("\r\n\r\n") + 4;
  send_text(pair.server, reply.substr(0, split));
  std::atomic<int> result{-1};
  std::thread reader([&] { result = rtspclient_read_response(pair.client); });
  // The body is held back until the header has left the socket, which forces the reader to collect
  // the response in at least two reads. Sent earlier, both parts could arrive together and the
  // test would prove nothing.
  ASSERT_TRUE(wait_until([&] { return unread(pair.client) == 0; }, 10s)) << "the reader took the header";
  send_text(pair.server, reply.substr(split));
  reader.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bytes_of(rtp_rx_get_sps()), kSps23);
  EXPECT_EQ(bytes_of(rtp_rx_get_pps()), kPps4);

  // The request then carries CSeq 2, matching the reply below. Had body bytes been left over, they
  // would stand in front of that reply and session 31 would not be read cleanly.
  g_rtspclient_cseq = 1;
  rtspclient_send_request(pair.client, "OPTIONS");
  send_text(pair.server, ok_reply(2, "Session: 31\r\n"));
  EXPECT_EQ(rtspclient_read_response(pair.client), 1);
  EXPECT_EQ(g_rtspclient_session, 31) << "the next read takes the next response";
}

// Two responses in one segment: each read takes one.
TEST_F(ClientTest, PipelinedResponsesAreTakenOneByOne) {
  Pair pair;
  rtspclient_send_request(pair.client, "OPTIONS");
  // Both replies are in the socket before the first read. That read must stop at the first reply's
  // end: session 0 afterwards shows that the second was not evaluated yet, and the second read
  // then finds it still there.
  send_text(pair.server, ok_reply(1) + ok_reply(2, "Session: 9\r\n"));
  EXPECT_EQ(rtspclient_read_response(pair.client), 1);
  EXPECT_EQ(g_rtspclient_session, 0);
  rtspclient_send_request(pair.client, "OPTIONS");
  EXPECT_EQ(rtspclient_read_response(pair.client), 1);
  EXPECT_EQ(g_rtspclient_session, 9);
}

// A reply that comes after its read gave up answers an earlier request: the next request's
// read skips it and takes its own reply.
TEST_F(ClientTest, LateReplyIsNeverTakenForTheNextOne) {
  Pair pair;
  // A short cap makes the first read give up while the server is silent; it is lifted again before
  // the PLAY, whose reply is already waiting when it is read.
  emu_net_cap_answer_waits(50);
  g_device.link_ok = 1;
  ASSERT_EQ(rtspclient_send_request(pair.client, "OPTIONS"), 0);  // CSeq 1
  EXPECT_EQ(rtspclient_read_response(pair.client), 0) << "no reply in time";
  send_text(pair.server, ok_reply(1, "Session: 66\r\n"));  // the late one
  emu_net_cap_answer_waits(0);
  ASSERT_EQ(rtspclient_send_request(pair.client, "PLAY"), 0);  // CSeq 2
  // Two replies now wait in order: the 200 with CSeq 1, then this 454 with CSeq 2. Taking the
  // first would return 1 and store session 66, so result 0 and session 0 prove that it was
  // skipped.
  send_text(pair.server, "RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(rtspclient_read_response(pair.client), 0) << "PLAY was refused; the late 200 is not its reply";
  EXPECT_EQ(g_rtspclient_session, 0) << "nothing of the late reply was taken";
  EXPECT_NE(std::string(rtspclient_last_response()).find("454"), std::string::npos);
  EXPECT_TRUE(log_.contains("late rtsp response skipped: CSeq 1, request CSeq 2"));
}

// ---- the empty-read count ----

TEST_F(ClientTest, SeventhEmptyReadInARowClearsTheLink) {
  Pair pair;
  emu_net_cap_answer_waits(20);
  g_device.link_ok = 1;
  // Reads 1 to 6 raise the count to 1 to 6 and leave the link alone; the seventh clears link_ok
  // and sets the count back to 0. The log prints the count before it is raised, hence the messages
  // 0 to 6.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rtspclient_read_response(pair.client), 0);
    EXPECT_EQ(g_device.link_ok, 1) << "after empty read " << i + 1;
    EXPECT_EQ(g_rtspclient_timeouts, i + 1);
  }
  EXPECT_EQ(rtspclient_read_response(pair.client), 0);
  EXPECT_EQ(g_device.link_ok, 0) << "the seventh";
  EXPECT_EQ(g_rtspclient_timeouts, 0) << "the count starts again";
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(log_.contains("tcp timeout num = " + std::to_string(i) + "!")) << i;

  // One 200 reply between empty reads starts the count again.
  g_device.link_ok = 1;
  // Three empty reads, one reply and six more make nine empty reads in total, but the reply sets
  // the count to 0, so it ends at 6 and the link stays up.
  for (int i = 0; i < 3; ++i) rtspclient_read_response(pair.client);
  send_text(pair.server, ok_reply(0));
  EXPECT_EQ(rtspclient_read_response(pair.client), 1);
  for (int i = 0; i < 6; ++i) rtspclient_read_response(pair.client);
  EXPECT_EQ(g_device.link_ok, 1) << "six in a row since the reply";
  EXPECT_EQ(g_rtspclient_timeouts, 6);
}

TEST_F(ClientTest, ClosedConnectionCountsEveryReadAsEmpty) {
  Pair pair;
  g_device.link_ok = 1;
  // Closing the write side gives the client end of file at once, so these reads come back empty
  // without waiting and need no cap.
  shutdown(pair.server, SHUT_WR);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rtspclient_read_response(pair.client), 0);
  EXPECT_EQ(g_device.link_ok, 0);
  EXPECT_EQ(rtspclient_read_response(-1), 0) << "no connection at all";
  // The seventh read had set the count back to 0; a read without a descriptor counts as an empty
  // one too and makes it 1.
  EXPECT_EQ(g_rtspclient_timeouts, 1);
}

// ---- parameter sets ----

TEST_F(ClientTest, Base64DecodeTable) {
  struct Case {
    const char* text;
    int result;
    std::vector<uint8_t> bytes;
  };
  // Four characters carry three bytes: '+' is 62 and '/' is 63, so "+/+/" is 111110 111111 111110
  // 111111, which regroups to fb ff bf. Failure is -1, and an empty text is a failure too, not a
  // result of 0 bytes.
  const Case cases[] = {
      {"Zm9v", 3, {'f', 'o', 'o'}},
      {"Zm8=", 2, {'f', 'o'}},
      {"Zg==", 1, {'f'}},
      {"Zm9vYmFy", 6, {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"+/+/", 3, {0xfb, 0xff, 0xbf}},
      {"", -1, {}},
      {"Zm9", -1, {}},
      {"Zm9$", -1, {}},
      {"Zg==Zm9v", -1, {}},  // fill before the last group
      {"Z===", -1, {}},
      {"Zm=v", -1, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // The pattern makes a byte that the decoder counts but does not write show up as a wrong
    // value, not as whatever the stack held.
    std::memset(out, 0xAA, sizeof out);
    int n = base64_decode(c.text, out, sizeof out);
    EXPECT_EQ(n, c.result) << c.text;
    if (n > 0) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
  }
  // "Zm9v" decodes to three bytes; with room for two the call must fail as a whole and not return
  // a shortened result.
  uint8_t two[2];
  EXPECT_EQ(base64_decode("Zm9v", two, sizeof two), -1) << "bytes that do not fit";
}

struct SpropCase {
  const char* name;
  std::string fmtp;  // the SDP's fmtp tail
  // When false, the sps and pps below stay empty and are not looked at: the pair stored beforehand
  // is what the test expects.
  bool replaced;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

void PrintTo(const SpropCase& c, std::ostream* os) { *os << c.name; }

class Sprop : public ClientTest, public ::testing::WithParamInterface<SpropCase> {};

// A valid pair stands before each case; only a valid, non-empty pair replaces it.
TEST_P(Sprop, OnlyAValidPairReplacesTheStoredOne) {
  const SpropCase& c = GetParam();
  const std::vector<uint8_t> sps9 = {0x67, 0x42, 0x00, 0x1f, 0x95, 0xa8, 0x14, 0x01, 0x6e};
  const std::vector<uint8_t> pps4 = {0x68, 0xce, 0x3c, 0x80};
  // Stored through the client's own function, so the starting pair is known to be valid. Both sets
  // are checked after the reply because one bad set must leave the two old ones together, never a
  // new SPS with an old PPS.
  ASSERT_EQ(rtspclient_take_param_sets(("sprop-parameter-sets=" + b64(sps9) + "," + b64(pps4) + ";").c_str()), 1);
  Pair pair;
  send_text(pair.server, describe_reply(1, c.fmtp));
  EXPECT_EQ(rtspclient_read_response(pair.client), 1) << "the reply itself is a 200";
  EXPECT_EQ(bytes_of(rtp_rx_get_sps()), c.replaced ? c.sps : sps9);
  EXPECT_EQ(bytes_of(rtp_rx_get_pps()), c.replaced ? c.pps : pps4);
}

// Differs from the sps9 that the test stores first, otherwise a replacement could not be told from
// a pair that was kept.
const std::vector<uint8_t> kSps9b = {0x67, 0x4d, 0x40, 0x28, 0x95, 0xa0, 0x3c, 0x01, 0x13};
// The first byte marks it as an SPS, so the type cannot be the reason for its rejection; its 300
// bytes are.
const std::vector<uint8_t> kSpsTooLong = [] {
  std::vector<uint8_t> v(300, 0x11);
  v[0] = 0x67;
  return v;
}();
// The table is built before main, so b64() runs during static initialization and the byte vectors
// it uses must stand above it. "Z2Q*KKzZ" has a correct length but a character outside the
// alphabet, "Z2QAK" has five valid characters and so no whole last group, and 600 times 'A' is
// valid base64 that is only too long.
const SpropCase kSpropCases[] = {
    {"valid_pair", "sprop-parameter-sets=" + b64(kSps9b) + "," + b64(kPps4) + ";", true, kSps9b, kPps4},
    {"long_sps_of_the_encoder", "sprop-parameter-sets=" + b64(kSps23) + "," + b64(kPps4) + ";", true, kSps23, kPps4},
    {"both_empty", "sprop-parameter-sets=,;", false, {}, {}},
    {"empty_pps", "sprop-parameter-sets=" + b64(kSps23) + ",;", false, {}, {}},
    {"invalid_character", "sprop-parameter-sets=Z2Q*KKzZ," + b64(kPps4) + ";", false, {}, {}},
    {"not_whole_groups", "sprop-parameter-sets=Z2QAK," + b64(kPps4) + ";", false, {}, {}},
    {"pps_that_is_an_sps", "sprop-parameter-sets=" + b64(kSps23) + "," + b64(kSps9b) + ";", false, {}, {}},
    {"no_comma", "sprop-parameter-sets=" + b64(kSps23) + ";", false, {}, {}},
    {"no_semicolon", "sprop-parameter-sets=" + b64(kSps23) + "," + b64(kPps4), false, {}, {}},
    {"no_parameter_sets", "profile-level-id=640028;", false, {}, {}},
    {"set_longer_than_the_store", "sprop-parameter-sets=" + b64(kSpsTooLong) + "," + b64(kPps4) + ";", false, {}, {}},
    {"text_longer_than_its_buffer", "sprop-parameter-sets=" + std::string(600, 'A') + "," + b64(kPps4) + ";", false,
     {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Sprop, ::testing::ValuesIn(kSpropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the client's life against a scripted server ----

class ScriptedClient : public ClientTest {
 protected:
  // The server listens before the test body runs, so rtspclient_start() has something to connect
  // to. It takes the default port 554, the one in kUrl, which can need extra rights to bind.
  void SetUp() override {
    ClientTest::SetUp();
    server_ = std::make_unique<ScriptedRtspServer>(tx_ip());
    ASSERT_TRUE(server_->ok()) << "port 554 of " << tx_ip();
  }
  void TearDown() override {
    // The client goes first, so its connection is closed while the server thread still runs. The
    // reset also works when a test has already dropped the server.
    ClientTest::TearDown();
    server_.reset();
  }
  std::unique_ptr<ScriptedRtspServer> server_;
};

TEST_F(ScriptedClient, StartRunsTheHandshakeAndStopEndsEveryThread) {
  ASSERT_EQ(rtspclient_start(), 1);
  EXPECT_EQ(server_->methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}));
  auto req = server_->requests();
  EXPECT_EQ(req[2].url, kUrl + "track0");
  EXPECT_EQ(req[3].url, kUrl + "track1");
  // The number comes from the reply to the first SETUP, so the second is the first request of the
  // handshake that can carry it.
  EXPECT_NE(req[3].text.find("Session: 4242\r\n"), std::string::npos) << "the second SETUP names the session";
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING);
  EXPECT_EQ(g_rtspclient_session, 4242);
  EXPECT_EQ(g_rtspclient_stop, 0);
  EXPECT_EQ(g_device.link_ok, 1);
  EXPECT_TRUE(g_video_fifo.ready);
  EXPECT_TRUE(g_audio_fifo.ready);
  EXPECT_EQ(bytes_of(rtp_rx_get_sps()), kSps23) << "the 23-byte SPS is kept whole";
  EXPECT_TRUE(log_.contains("rtsp client init success!"));
  EXPECT_GE(client_threads(), 2) << "receive and intercom threads";

  rtspclient_stop();
  EXPECT_EQ(client_threads(), 0);
  EXPECT_EQ(g_rtspclient_fd, -1);
  EXPECT_FALSE(g_video_fifo.ready) << "the FIFOs are freed after the threads ended";
  EXPECT_FALSE(g_audio_fifo.ready);
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING) << "stop leaves the state";
  // The server's own thread notices the close a little later, so its counter is waited for and not
  // read once.
  EXPECT_TRUE(wait_until([&] { return server_->open_connections() == 0; }, 10s)) << "the connection is closed";
  // The receive sockets are closed: their ports can be bound again without sharing.
  for (uint16_t port : {RTSP_CLIENT_VIDEO_RTP_PORT, RTSP_CLIENT_AUDIO_RTP_PORT, RTSP_CLIENT_VIDEO_RTCP_PORT,
                        RTSP_CLIENT_AUDIO_RTCP_PORT}) {
    // A new socket without any sharing option: the bind would fail while an old receive socket
    // still held the port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(port_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    close(fd);
  }
}

// Restart after restart, and a start of a client that runs: no thread, connection or FIFO
// is left behind or taken over.
TEST_F(ScriptedClient, RestartsLeaveNoThreadBehind) {
  // The receive and intercom threads run until the stop; the feeders may have ended.
  auto client_threads_ok = [] {
    int n = client_threads();
    // Two is receive and intercom, four adds both feeders. The heartbeat and flush threads are not
    // expected here because the module was never initialized in this test.
    return n >= 2 && n <= 4;
  };
  ASSERT_EQ(rtspclient_start(), 1);
  EXPECT_TRUE(client_threads_ok());
  for (int round = 0; round < 3; ++round) {
    // A restart reports success with 0, while rtspclient_start() reports it with 1.
    EXPECT_EQ(rtspclient_restart(), 0);
    EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING) << round;
    EXPECT_TRUE(client_threads_ok()) << round << ": " << client_threads();
    EXPECT_EQ(g_device.link_ok, 1);
  }
  EXPECT_EQ(rtspclient_start(), 1) << "a start of a running client starts it again";
  EXPECT_TRUE(client_threads_ok()) << client_threads();
  EXPECT_TRUE(wait_until([&] { return server_->open_connections() == 1; }, 10s)) << "one connection at a time";
  // One connection from the first start, three from the restarts and one from the second start.
  // Only the restarts send a TEARDOWN, so there are three of those and not four.
  EXPECT_EQ(server_->accepted(), 5);
  size_t teardowns = 0;
  for (auto& m : server_->methods()) teardowns += m == "TEARDOWN";
  EXPECT_EQ(teardowns, 3u);
  EXPECT_EQ(emu_paused_ms(), 3000u) << "each restart pauses 1 s after its TEARDOWN";
  // A new connection starts without a session: the TEARDOWN ended the old one.
  auto req = server_->requests();
  for (size_t i = 0; i + 1 < req.size(); ++i) {
    if (req[i].method != "TEARDOWN") continue;
    EXPECT_NE(req[i].text.find("Session: 4242\r\n"), std::string::npos) << "TEARDOWN names the session";
    EXPECT_EQ(req[i + 1].text.find("Session:"), std::string::npos) << req[i + 1].text;
    // After a TEARDOWN come OPTIONS at i + 1, DESCRIBE at i + 2 and the first SETUP at i + 3. The
    // index stays in range because a whole handshake of five requests follows each TEARDOWN here.
    EXPECT_EQ(req[i + 3].text.find("Session:"), std::string::npos) << "the first SETUP of the new connection";
  }
  rtspclient_stop();
  EXPECT_EQ(client_threads(), 0);
}

// The first request carries CSeq 1; after a 200 reply with CSeq 7 the next one carries 8,
// also across a restart.
TEST_F(ScriptedClient, CseqFollowsTheRepliesAcrossARestart) {
  // Set before the start, because the very first request needs the special answer. Replies carry
  // the CSeq given as the second argument, which need not be the request's.
  server_->set_reply([](const ScriptedRequest& r) {
    if (r.index == 0) return ScriptedRtspServer::default_reply(r, 7);
    if (r.method == "TEARDOWN") return ScriptedRtspServer::default_reply(r, 40);
    return ScriptedRtspServer::default_reply(r, r.cseq);
  });
  ASSERT_EQ(rtspclient_start(), 1);
  rtspclient_restart();
  std::vector<long> cseqs;
  for (auto& r : server_->requests()) cseqs.push_back(r.cseq);
  // OPTIONS goes out with 1 and is answered with 7, so DESCRIBE, two SETUPs, PLAY and TEARDOWN
  // carry 8 to 12. The TEARDOWN is answered with 40, so the new handshake carries 41 to 45.
  EXPECT_EQ(cseqs, (std::vector<long>{1, 8, 9, 10, 11, 12, 41, 42, 43, 44, 45}));
  EXPECT_EQ(server_->methods()[5], "TEARDOWN");
}

TEST_F(ScriptedClient, HandshakeFailureRebuildsTheStationLink) {
  server_->set_reply([](const ScriptedRequest& r) {
    // The added CRLF is the blank line that ends the reply; without it the client would see an
    // unfinished header and not a refusal.
    if (r.method == "PLAY") return ScriptedRtspServer::reply_head(454, r.cseq) + "\r\n";
    return ScriptedRtspServer::default_reply(r, r.cseq);
  });
  // Set to running so that the change to idle after the failed start can be seen.
  g_sta_state = WIFI_STATE_RUNNING;
  EXPECT_EQ(rtspclient_start(), 0);
  EXPECT_TRUE(log_.contains("rtsp client request failed!"));
  EXPECT_TRUE(log_.contains("rtsp client init failed!"));
  EXPECT_EQ(g_sta_state, WIFI_STATE_IDLE) << "network_sta_stop";
  EXPECT_NE(read_file(root_.unit("/emu/shell.log")).find("killall -15 wpa_supplicant"), std::string::npos);
  EXPECT_EQ(client_threads(), 0) << "no receive thread after a failed handshake";
  EXPECT_TRUE(g_video_fifo.ready) << "the FIFOs stay until the stop";
  rtspclient_stop();
  EXPECT_FALSE(g_video_fifo.ready);
}

TEST_F(ScriptedClient, ReceiverThatRunsTheAccessPointNeverConnects) {
  // Changed after SetUp, so the scripted server is up and reachable; that it accepted nothing
  // shows that the client did not even try.
  g_device.dev_type = DEV_RX_NET;
  EXPECT_EQ(rtspclient_start(), 0);
  EXPECT_TRUE(log_.contains("rtsp client connect failed! fd = -1"));
  EXPECT_EQ(server_->accepted(), 0);
}

TEST_F(ScriptedClient, NoServerIsAFailedStart) {
  server_.reset();
  EXPECT_EQ(rtspclient_start(), 0);
  EXPECT_TRUE(log_.contains("rtsp client connect failed! fd = -1"));
  EXPECT_TRUE(log_.contains("rtsp client init failed!"));
  // The stop flag is 1 after a failed start, where a playing client has 0.
  EXPECT_EQ(g_rtspclient_stop, 1);
}

TEST_F(ScriptedClient, StopOfAStoppedClientDoesNothing) {
  rtspclient_stop();
  // The message marks the freeing of the video FIFO, so counting it shows whether a stop did any
  // work: 0 before the first start, then 1, and still 1 after a second stop.
  EXPECT_FALSE(log_.contains("video buff begin free mem"));
  ASSERT_EQ(rtspclient_start(), 1);
  rtspclient_stop();
  EXPECT_EQ(log_.count("video buff begin free mem"), 1u);
  rtspclient_stop();
  EXPECT_EQ(log_.count("video buff begin free mem"), 1u);
}

TEST_F(ScriptedClient, MethodsDoNothingWhileIdle) {
  g_rtspclient_state = RTSP_CLIENT_IDLE;
  EXPECT_EQ(rtspclient_options(g_rtspclient_fd), 0);
  EXPECT_EQ(rtspclient_describe(g_rtspclient_fd), 0);
  EXPECT_EQ(rtspclient_teardown(g_rtspclient_fd), 0);
  EXPECT_EQ(g_rtspclient_cseq, 0u) << "no request was built";
  ASSERT_EQ(rtspclient_start(), 1);
  // Called directly, not through a restart, so state and session can be seen after the TEARDOWN
  // and before a new handshake would set them again.
  EXPECT_EQ(rtspclient_teardown(g_rtspclient_fd), 1);
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_IDLE) << "a successful TEARDOWN";
  EXPECT_EQ(g_rtspclient_session, 0);
}

// ---- heartbeat and flush steps, driven with the time ----

TEST_F(ScriptedClient, HeartbeatKeepsAnAnsweringSessionAndRestartsASilentOne) {
  ASSERT_EQ(rtspclient_start(), 1);
  RtspHeartbeatState hb;
  uint32_t t = 1000;
  g_sta_state = WIFI_STATE_IDLE;
  // The step takes the time as an argument and returns how long to wait before the next call, so
  // the test moves through the phases without sleeping. 0 means that the next phase can run at
  // once.
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 3000u) << "no station: look again in 3 s";
  g_sta_state = WIFI_STATE_RUNNING;
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 2000u) << "OPTIONS 2 s later";
  // The deadline is 1000 + 2000 = 3000; at 2500 there are 500 ms left and nothing is sent.
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t + 1500), 500u);
  size_t before = server_->requests().size();
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t + 2000), 0u);
  EXPECT_EQ(server_->requests().size(), before + 1);
  EXPECT_EQ(server_->requests().back().method, "OPTIONS");
  EXPECT_FALSE(log_.contains("Reset RTSP!!!"));

  // The transmitter stops answering: seven silent OPTIONS clear link_ok.
  server_->set_reply([](const ScriptedRequest&) { return std::string(); });
  emu_net_cap_answer_waits(20);
  t += 2000;
  // Each round has two steps: one sets the 2 s deadline, the other sends the OPTIONS at that time.
  // The seventh silent one, i == 6, is the read that clears link_ok, and only then is the reset
  // logged.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 2000u) << i;
    t += 2000;
    EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 0u) << i;
    EXPECT_EQ(log_.contains("Reset RTSP!!!"), i == 6) << i;
  }
  EXPECT_EQ(g_device.link_ok, 0);
  g_device.wifi_stats_ok = 0;
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 10u) << "waits for the wireless statistics";
  g_device.wifi_stats_ok = 1;
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t), 2000u);
  // An empty function puts the server back to its default replies; this must happen before the
  // step below, whose new handshake needs answers.
  server_->set_reply(nullptr);
  emu_net_cap_answer_waits(0);
  g_device.stream_video_info.width = 1920;
  g_device.stream_video_info.height = 1080;
  g_device.stream_video_info.fps = 60;
  g_device.stream_video_info.scan = 1;
  // Taken just before the step, so that the difference of one belongs to the restart and not to
  // the start at the top.
  const int accepted = server_->accepted();
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, t + 2000), 0u);
  EXPECT_TRUE(log_.contains("[1]check net status is ok!!!"));
  EXPECT_EQ(server_->accepted(), accepted + 1) << "the client was started again";
  EXPECT_EQ(g_device.stream_video_info.width, 0);
  EXPECT_EQ(g_device.stream_video_info.fps, 0);
  EXPECT_EQ(g_device.stream_video_info.scan, 1) << "scan is kept";
  EXPECT_EQ(g_device.link_ok, 1);
}

TEST_F(ScriptedClient, HeartbeatGivesUpWhenTheStationGoes) {
  ASSERT_EQ(rtspclient_start(), 1);
  server_->set_reply([](const ScriptedRequest&) { return std::string(); });
  emu_net_cap_answer_waits(20);
  g_sta_state = WIFI_STATE_RUNNING;
  g_device.link_ok = 0;
  // Places the count at its limit, so one silent OPTIONS is enough to reach the reset and the
  // seven rounds of the test above are not needed.
  g_rtspclient_timeouts = RTSP_CLIENT_EMPTY_READ_LIMIT;
  RtspHeartbeatState hb;
  rtspclient_heartbeat_step(&hb, 0);
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, 2000), 0u);
  ASSERT_TRUE(log_.contains("Reset RTSP!!!"));
  // The station goes away between the reset and the new start. The next step gives up the restart,
  // and the one after it, at the same time 2001, is back at the 3 s wait.
  g_sta_state = WIFI_STATE_IDLE;
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, 2001), 0u);
  EXPECT_TRUE(log_.contains("connect wifi ..."));
  EXPECT_EQ(rtspclient_heartbeat_step(&hb, 2001), 3000u) << "back to waiting for a playing client";
}

TEST_F(ClientTest, FlushStepEmptiesTheFifosThreeTimesAfterAnAacError) {
  ASSERT_EQ(ringfifo_video_alloc(1024), 0);
  ASSERT_EQ(ringfifo_audio_alloc(64), 0);
  const uint8_t frame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  // Puts one frame in each FIFO. The tests look only at the counts, so the audio FIFO can take the
  // same bytes as the video one.
  auto fill = [&] {
    ringfifo_video_put(frame, sizeof frame, 0, 0);
    ringfifo_audio_put(frame, sizeof frame, 0, 0);
  };
  g_device.wifi_mode = WIFI_MODE_STA;
  g_device.aac_decode_error = 0;
  RtspFlushState fl;
  EXPECT_EQ(rtspclient_flush_step(&fl, 0), 2000u);
  g_device.aac_decode_error = 1;
  // The error is seen at 2000 and the first emptying is due 2 s later, at 4000, so the call at
  // 3000 returns 1000 and leaves the frame in place.
  EXPECT_EQ(rtspclient_flush_step(&fl, 2000), 2000u);
  fill();
  EXPECT_EQ(rtspclient_flush_step(&fl, 3000), 1000u) << "not yet due";
  EXPECT_EQ(g_video_fifo.count, 1);
  struct Due {
    uint32_t at;
    uint32_t next;
  };
  // The three emptyings are at 4000, 5000 and 9000, each return value being the gap to the next.
  // The FIFOs are filled before each one, so a count of 0 means that this step emptied them. After
  // the third the error flag is cleared and the 2 s polling resumes.
  for (Due d : {Due{4000, 1000}, Due{5000, 4000}, Due{9000, 2000}}) {
    fill();
    EXPECT_EQ(rtspclient_flush_step(&fl, d.at), d.next) << d.at;
    EXPECT_EQ(g_video_fifo.count, 0) << d.at;
    EXPECT_EQ(g_audio_fifo.count, 0) << d.at;
  }
  EXPECT_EQ(g_device.aac_decode_error, 0);
  fill();
  EXPECT_EQ(rtspclient_flush_step(&fl, 11000), 2000u);
  EXPECT_EQ(g_video_fifo.count, 1) << "no error: nothing is emptied";
  ringfifo_video_free();
  ringfifo_audio_free();

  g_device.aac_decode_error = 1;
  g_device.wifi_mode = WIFI_MODE_STA_WPS;
  // A fresh state, so a phase of 0 shows that the error was ignored in this mode and is not left
  // over from the sequence above.
  RtspFlushState other;
  rtspclient_flush_step(&other, 0);
  EXPECT_EQ(other.phase, 0) << "only in the station mode";
}

TEST_F(ClientTest, ModuleThreadsRunUntilTheModuleEnds) {
  ASSERT_EQ(rtspclient_module_init(), 0);
  EXPECT_EQ(client_threads(), 2) << "heartbeat and flush";
  rtspclient_module_exit();
  EXPECT_EQ(client_threads(), 0);
  // Set before the init, which decides by the device type which threads to start.
  g_device.dev_type = DEV_RX_NET;
  ASSERT_EQ(rtspclient_module_init(), 0);
  EXPECT_EQ(client_threads(), 1) << "no flush thread on DEV_RX_NET";
  rtspclient_module_exit();
}

// ---- against this program's own RTSP server ----

class RealServer : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The server runs as the transmitter would, then this process turns receiver.
    g_device.dev_type = DEV_TX;
    rtsp_reset_server_ports(RTSP_SERVER_PORT_BASE);
    rtsp_clear_sdp_params();
    rtsp_set_sps(kSps23.data(), static_cast<int>(kSps23.size()));
    rtsp_set_pps(kPps4.data(), static_cast<int>(kPps4.size()));
    g_rtsp_listen_port = RTSP_PORT;
    ASSERT_EQ(kv_thread_start(&tid_, "rtsp_server", rtsp_server_thread, nullptr, false), 0);
    // Set only after the thread exists, so TearDown does not join a thread that was never created.
    // If the wait below fails, the thread is still stopped and joined.
    running_ = true;
    ASSERT_TRUE(wait_until([] { return g_rtsp_bound_port != 0; }, 20s));
    g_device.dev_type = DEV_RX;
  }
  void TearDown() override {
    // The client leaves first, while the server can still serve the closing connection; then the
    // server is told to stop and its thread joined, so it does not run into the next test.
    ClientTest::TearDown();
    if (running_) {
      rtsp_server_stop();
      pthread_join(tid_, nullptr);
    }
  }
  // The server's playing connections: whether each is an own receiver, and its tracks'
  // client RTP ports.
  static std::vector<std::pair<int, std::vector<int>>> playing() {
    std::vector<std::pair<int, std::vector<int>>> out;
    // The server thread changes the play list and its sessions, so the lock is held for the whole
    // walk and plain numbers are copied out, no pointers.
    std::lock_guard<RtspServerLock> g(g_rtsp_lock);
    for (RtspConnection* c = g_rtsp_play_list; c; c = c->play_next) {
      std::vector<int> ports;
      if (c->session) {
        for (RtspTrack* t = c->session->tracks; t; t = t->next) ports.push_back(t->client_rtp_port);
      }
      // Sorted so that the comparison does not depend on the order in which the server links its
      // tracks.
      std::sort(ports.begin(), ports.end());
      out.push_back({c->own_client, ports});
    }
    return out;
  }
  pthread_t tid_{};
  bool running_ = false;
};

TEST_F(RealServer, HandshakePlaysBothTracksAndTakesTheParameterSets) {
  ASSERT_EQ(rtspclient_start(), 1) << "the handshake against the server";
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING);
  EXPECT_NE(g_rtspclient_session, 0);
  EXPECT_EQ(bytes_of(rtp_rx_get_sps()), kSps23) << "the SDP carried the encoder's SPS whole";
  EXPECT_EQ(bytes_of(rtp_rx_get_pps()), kPps4);
  // The 1 is own_client: the server recognized the DESCRIBE's tag. The ports are the ones the
  // client asked for in the SETUPs of track 0 and track 1.
  EXPECT_EQ(playing(), (std::vector<std::pair<int, std::vector<int>>>{{1, {52741, 62741}}}))
      << "one own receiver plays the video and audio tracks";

  EXPECT_EQ(rtspclient_restart(), 0);
  EXPECT_EQ(g_rtspclient_state, RTSP_CLIENT_PLAYING);
  EXPECT_NE(g_rtspclient_session, 0);
  // The server's thread removes the old connection in its own time, so for a moment the list may
  // not hold exactly one entry.
  EXPECT_TRUE(wait_until([] { return playing().size() == 1; }, 20s)) << "the old session was torn down";
  EXPECT_EQ(rtspclient_options(g_rtspclient_fd), 1) << "the heartbeat's request";
  rtspclient_stop();
  EXPECT_EQ(client_threads(), 0);
}

}  // namespace
