// Credential pairing: the frames byte for byte, the stream reader, the server against a test
// peer, the client against a test server, and a whole exchange of both in one process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/network_ap_service_tcp.h"
#include "common/network_sta_client_tcp.h"
#include "common/pairing_frame.h"
#include "common/params.h"
#include "emu/clock.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Copies the parts one after another, so a test can put several frames, or pieces of frames, into
// a single send. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gets the 16 bytes from the encoder under test and also checks the size it reports. EXPECT is
// used because an ASSERT can only stand in a function returning void, so a refusal marks the test
// as failed but bytes are still returned.
Bytes request(PairingTag tag) {
  Bytes b(PAIRING_HEAD_SIZE);
  EXPECT_EQ(pairing_encode_request(tag, b), PAIRING_HEAD_SIZE);
  return b;
}

// The 80-byte counterpart of request(). The line goes in as it is, with its own newline if it has
// one, and the server tests compare received bytes with this result.
Bytes reply(PairingTag tag, std::string_view line) {
  Bytes b(PAIRING_REPLY_SIZE);
  EXPECT_EQ(pairing_encode_reply(tag, line, b), PAIRING_REPLY_SIZE);
  return b;
}

// Works on its own copy and needs at least one byte, since pop_back on an empty vector is
// undefined. It makes the longest possible incomplete frame: 79 bytes of a reply or 15 of a head.
Bytes cut_last(Bytes b) {
  b.pop_back();
  return b;
}

// A head as a peer might send it: any tag text, marker and length field.
Bytes head(std::string_view tag8, uint8_t marker, uint32_t length) {
  // All bytes start at zero, so those not set below (8, 10 and 11) stay zero. The copy always
  // reads eight characters, so tag8 must hold at least eight; a shorter text would be read past
  // its end.
  Bytes b(PAIRING_HEAD_SIZE, 0);
  std::memcpy(b.data(), tag8.data(), 8);
  b[9] = marker;
  // The length goes out lowest byte first whatever the host's byte order: 1000 is 0x3E8 and
  // becomes E8 03 00 00 at bytes 12 to 15.
  b[12] = static_cast<uint8_t>(length);
  b[13] = static_cast<uint8_t>(length >> 8);
  b[14] = static_cast<uint8_t>(length >> 16);
  b[15] = static_cast<uint8_t>(length >> 24);
  return b;
}

// ---- frames ----

TEST(PairingFrameBytes, GoldenRequestOkAndReply) {
  // These bytes are spelled out by hand instead of coming from head() or the encoder, so a change
  // of the wire format in the encoder cannot pass unnoticed. A request and the OK frame have the
  // same shape: eight characters of tag, 0x15 at byte 9 and a length of zero.
  const Bytes ssid_req = {'Q', 'X', 'R', '#', 'S', 'S', 'I', 'D', 0, 0x15, 0, 0, 0, 0, 0, 0};
  const Bytes pass_req = {'Q', 'X', 'R', '#', 'P', 'A', 'S', 'S', 0, 0x15, 0, 0, 0, 0, 0, 0};
  const Bytes ok = {'Q', 'X', 'R', '#', 'O', 'K', 'O', 'K', 0, 0x15, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(request(PAIRING_TAG_SSID), ssid_req);
  EXPECT_EQ(request(PAIRING_TAG_PASS), pass_req);
  EXPECT_EQ(request(PAIRING_TAG_OKOK), ok);

  const std::string line = "ssid=KV210_0A0B0C\n";
  // A reply takes 80 bytes: the head of 16 and 64 after it. The length field says 48 all the same,
  // so the last 16 bytes are a zero tail that the length does not count.
  Bytes expected(80, 0);
  const Bytes head_bytes = {'Q', 'X', 'R', '#', 'S', 'S', 'I', 'D', 0, 0x15, 0, 0, 48, 0, 0, 0};
  std::copy(head_bytes.begin(), head_bytes.end(), expected.begin());
  std::copy(line.begin(), line.end(), expected.begin() + 16);
  EXPECT_EQ(reply(PAIRING_TAG_SSID, line), expected);

  // 48 at byte 12 whatever the line's length, and the rest of the payload and the tail zero.
  for (std::string_view l : {std::string_view(""), std::string_view("wpa_passphrase=12345678\n"),
                             std::string_view("wpa_passphrase=0123456789012345678901234567890\n")}) {
    Bytes r = reply(PAIRING_TAG_PASS, l);
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), (Bytes{48, 0, 0, 0})) << l;
    EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 16 + static_cast<long>(l.size())), l);
    // Runs from the first byte after the line to the end of the frame, so it covers both the
    // unused payload and the tail. Bytes left over from an earlier buffer would show here.
    for (size_t i = 16 + l.size(); i < 80; ++i) ASSERT_EQ(r[i], 0) << "byte " << i;
  }
}

TEST(PairingFrameBytes, EncodersRefuseWhatDoesNotFit) {
  Bytes out(80);
  // The payload of 48 must keep a zero after the line, so 47 characters are the most that fit.
  // With 48 the encoder returns 0 instead of sending a shortened line, which the other side could
  // take for a whole passphrase.
  EXPECT_EQ(pairing_encode_reply(PAIRING_TAG_PASS, std::string(47, 'a'), out), 80u);
  EXPECT_EQ(pairing_encode_reply(PAIRING_TAG_PASS, std::string(48, 'a'), out), 0u) << "a line is never cut";
  EXPECT_EQ(pairing_encode_reply(PAIRING_TAG_OTHER, "ssid=x\n", out), 0u);
  // One byte less than a reply needs. The 15-byte span further down does the same for a head; in
  // both cases 0 is returned instead of a part of a frame.
  EXPECT_EQ(pairing_encode_reply(PAIRING_TAG_SSID, "ssid=x\n", std::span<uint8_t>(out.data(), 79)), 0u);
  EXPECT_EQ(pairing_encode_request(PAIRING_TAG_OTHER, out), 0u);
  EXPECT_EQ(pairing_encode_request(PAIRING_TAG_OKOK, std::span<uint8_t>(out.data(), 15)), 0u);
}

TEST(PairingFrameBytes, DecodeByLengthField) {
  // The result is the number of bytes the frame takes up, or one of the two codes for "more bytes
  // needed" and "refused". The tag and marked columns count only where the result is positive.
  struct Case {
    const char* name;
    Bytes data;
    ssize_t result;
    PairingTag tag;
    bool marked;
  };
  // Only lengths 0 and 48 make a frame, and an OK frame may only have 0. The refused cases hold
  // just 16 bytes, so the head alone decides, without waiting for a payload. In 0x30000000 the
  // value 48 sits in the highest byte, so a decoder reading the field in the wrong byte order
  // would accept it. An unknown tag with a payload must still decode to 80, so that the stream can
  // move past it.
  const Case cases[] = {
      {"request", request(PairingTag::PAIRING_TAG_PASS), 16, PAIRING_TAG_PASS, true},
      {"reply", reply(PAIRING_TAG_SSID, "ssid=a\n"), 80, PAIRING_TAG_SSID, true},
      {"reply not whole", cut_last(reply(PAIRING_TAG_SSID, "ssid=a\n")), PAIRING_DECODE_MORE, PAIRING_TAG_OTHER, false},
      {"head not whole", Bytes(15, 0), PAIRING_DECODE_MORE, PAIRING_TAG_OTHER, false},
      {"unmarked request", head("QXR#SSID", 0x14, 0), 16, PAIRING_TAG_SSID, false},
      {"other tag", head("QXR#ABCD", 0x15, 0), 16, PAIRING_TAG_OTHER, true},
      {"OK frame with a payload", head("QXR#OKOK", 0x15, 48), PAIRING_DECODE_REFUSED, PAIRING_TAG_OTHER, false},
      {"other tag with a payload", cat({head("QXR#ABCD", 0x15, 48), Bytes(64, 0)}), 80, PAIRING_TAG_OTHER, true},
      {"length 47", head("QXR#SSID", 0x15, 47), PAIRING_DECODE_REFUSED, PAIRING_TAG_OTHER, false},
      {"length 49", head("QXR#SSID", 0x15, 49), PAIRING_DECODE_REFUSED, PAIRING_TAG_OTHER, false},
      {"length 0x30000000", head("QXR#SSID", 0x15, 0x30000000u), PAIRING_DECODE_REFUSED, PAIRING_TAG_OTHER, false},
  };
  for (const Case& c : cases) {
    PairingFrame f;
    ssize_t r = pairing_frame_decode(c.data.data(), c.data.size(), &f);
    EXPECT_EQ(r, c.result) << c.name;
    // With a code instead of a size there is no decoded frame to look at, so the frame's fields
    // are compared only after a success.
    if (r > 0) {
      EXPECT_EQ(pairing_frame_tag(f), c.tag) << c.name;
      EXPECT_EQ(pairing_frame_marked(f), c.marked) << c.name;
    }
  }
}

TEST(PairingFrameBytes, ClientTextStopsAtTheFirstZeroAndKeepsItsTerminator) {
  PairingFrame f;
  Bytes r = reply(PAIRING_TAG_SSID, "ssid=abc\n");
  ASSERT_EQ(pairing_frame_decode(r.data(), r.size(), &f), 80);
  char text[PAIRING_TEXT_SIZE];
  // Filled with a character other than zero, so that the terminator found below must have been
  // written by pairing_frame_text and was not there by chance.
  std::memset(text, 'x', sizeof text);
  pairing_frame_text(f, text);
  EXPECT_STREQ(text, "ssid=abc\n");
  // A peer's reply with no zero at all in bytes 16..79 still gives at most 63 characters.
  Bytes full = head("QXR#SSID", 0x15, 48);
  // Grows the 16-byte head to 80 bytes, so all 64 bytes after it are 'A', the tail included. One
  // of the 64 has to give way to the terminator, which leaves 63 characters.
  full.resize(80, 'A');
  ASSERT_EQ(pairing_frame_decode(full.data(), full.size(), &f), 80);
  pairing_frame_text(f, text);
  EXPECT_EQ(std::string(text), std::string(63, 'A'));
}

// What the reader gives, one entry per next() that was not 0: the tag text and marker of a
// frame, or "refused" for a dropped head.
std::vector<std::string> read_all(const Bytes& stream, const std::vector<size_t>& cuts) {
  PairingReader reader;
  std::vector<std::string> got;
  size_t at = 0;
  // The cuts are positions in the stream in rising order; the stream's end is added as the last
  // one. With no cuts the whole stream is a single chunk.
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    while (at < end) {
      // The reader lends its free space, the bytes are copied in and commit() says how many there
      // are. Because next() is called until it returns 0 after each commit, whole frames are taken
      // out before more room is asked for, and the room must not run out.
      std::span<uint8_t> room = reader.room();
      EXPECT_FALSE(room.empty());
      // A chunk may be larger than the free space, so it goes in over several rounds of the inner
      // loop. The smaller of the two sizes keeps the copy inside the lent span and inside the
      // chunk.
      size_t n = std::min(room.size(), end - at);
      std::memcpy(room.data(), stream.data() + at, n);
      reader.commit(n);
      at += n;
      PairingFrame f;
      int r;
      // One commit can complete several frames, so a single call would leave some behind. A
      // negative result is a dropped head and does not end the loop, as good frames may follow it.
      while ((r = reader.next(&f)) != 0) {
        if (r < 0) {
          got.push_back("refused");
        } else {
          // A marked SSID reply becomes "QXR#SSID+48" and an unmarked PASS request "QXR#PASS-0".
          // The number is the length field, not the size of the frame on the wire.
          got.push_back(std::string(f.tag.begin(), f.tag.end()) + (pairing_frame_marked(f) ? "+" : "-") +
                        std::to_string(f.length));
        }
      }
    }
  }
  // The streams given here end on a frame boundary, so a byte left over means the reader lost its
  // place. A stream ending inside a frame would fail this check.
  EXPECT_EQ(reader.buffered(), 0u);
  return got;
}

TEST(PairingReaderStream, SameFramesHoweverTheStreamIsCut) {
  // The stream is 80 + 16 + 16 + 80 + 16 = 208 bytes. The head with length 7 costs only its own 16
  // bytes: the unmarked PASS right behind it must still be found at the correct place.
  const Bytes stream = cat({reply(PAIRING_TAG_SSID, "ssid=KV210_0A0B0C\n"), head("QXR#PASS", 0x15, 7),
                            head("QXR#PASS", 0x14, 0), reply(PAIRING_TAG_PASS, "wpa_passphrase=abcdefgh\n"),
                            request(PAIRING_TAG_OKOK)});
  const std::vector<std::string> expected = {"QXR#SSID+48", "refused", "QXR#PASS-0", "QXR#PASS+48", "QXR#OKOK+0"};
  EXPECT_EQ(read_all(stream, {}), expected) << "all merged into one read";
  // Tries the 207 places where the stream can be cut in two, so cuts fall inside heads, payloads,
  // tails and the refused head. ASSERT stops at the first bad cut instead of repeating the same
  // failure.
  for (size_t cut = 1; cut < stream.size(); ++cut) ASSERT_EQ(read_all(stream, {cut}), expected) << "cut at " << cut;
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_all(stream, every), expected) << "one byte a read";
}

TEST(PairingReaderStream, ManyMergedFramesNeverOverflowTheBuffer) {
  Bytes stream;
  // Each round adds 16 + 80 = 96 bytes, so the stream has 9600 bytes and 200 frames.
  for (int i = 0; i < 100; ++i) stream = cat({stream, request(PAIRING_TAG_SSID), reply(PAIRING_TAG_PASS, "x\n")});
  std::vector<size_t> cuts;
  // 509 is 5 x 96 + 29, so the first cut lands 13 bytes into a reply, and the next ones land at
  // other offsets. Parts of frames of differing sizes are thus carried over from one read to the
  // next.
  for (size_t at = 509; at < stream.size(); at += 509) cuts.push_back(at);
  EXPECT_EQ(read_all(stream, cuts).size(), 200u);
}

// ---- values from the peer ----

TEST(PairingValues, KeyValueTexts) {
  struct Case {
    const char* text;
    int result;
    const char* value;
  };
  // The result is the length of the value, so "ssid=\n" gives 0 and is no error here; the check
  // for an empty SSID comes later. The first equals sign splits the text, which lets a passphrase
  // contain more of them: "a=b=c" has length 5.
  const Case cases[] = {
      {"ssid=KV210_0A0B0C\n", 12, "KV210_0A0B0C"},
      {"wpa_passphrase=a=b=c\n", 5, "a=b=c"},
      {"ssid=two\nlines\n", 9, "two\nlines"},  // cut at the last newline only
      {"ssid=no newline", 10, "no newline"},
      {"ssid=\n", 0, ""},
      {"no equals sign\n", -1, nullptr},
  };
  for (const Case& c : cases) {
    char value[PAIRING_TEXT_SIZE];
    EXPECT_EQ(pairing_text_value(c.text, value, sizeof value), c.result) << c.text;
    if (c.value) {
      EXPECT_STREQ(value, c.value) << c.text;
    }
  }
  // The value "abcd" needs five bytes with its terminator, and there are four. The call fails
  // instead of giving a cut value.
  char small[4];
  EXPECT_EQ(pairing_text_value("ssid=abcd\n", small, sizeof small), -1) << "a value that does not fit";
}

TEST(PairingValues, SsidAndPassphraseChecks) {
  struct Case {
    std::string text;
    bool ssid;
    bool pass;
  };
  // An SSID has 1 to 32 bytes and a passphrase 8 to 63, so both sides of these limits are listed.
  // The texts with a refused character all have at least eight bytes, so the passphrase is refused
  // for the character and not for its length. The DEL entry is two literals because a hex escape
  // takes in all hex digits after it, and the 'c' of "char1" is one.
  const Case cases[] = {
      {"KV210_0A0B0C", true, true},
      {"a", true, false},
      {std::string(32, 's'), true, true},
      {std::string(33, 's'), false, true},
      {std::string(8, 'p'), true, true},
      {std::string(7, 'p'), true, false},
      {std::string(63, 'p'), false, true},
      {std::string(64, 'p'), false, false},
      {"", false, false},
      {"with space and = ~", true, true},
      {"quote\"inside", false, false},
      {"back\\slash", false, false},
      {"new\nline1", false, false},
      {"carriage\rret", false, false},
      {"tab\tinside", false, false},
      {"del\x7f" "char1", false, false},
      {"caf\xc3\xa9 lounge", true, false},  // UTF-8 bytes may name an SSID, not a passphrase
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing_ssid_valid(c.text), c.ssid) << "ssid '" << c.text << "'";
    EXPECT_EQ(pairing_passphrase_valid(c.text), c.pass) << "passphrase '" << c.text << "'";
  }
}

// ---- the unit around the tests ----

const char kPass[] = "Zq7-unlikely-PASS-31";
// The line "ignore_broadcast_ssid=0" stands before the real one and contains "ssid=" too, so a
// plain text search would pick the wrong line; only a line that begins with the key counts. The
// passphrase is written out here, in kPassLine and in kExpectedConf, and has to stay equal to
// kPass or the searches of the log prove nothing.
const char kHostapd[] =
    "interface=wlan0\n"
    "ignore_broadcast_ssid=0\n"
    "ssid=KV210_0A0B0C\n"
    "channel=149\n"
    "wpa=2\n"
    "wpa_passphrase=Zq7-unlikely-PASS-31\n"
    "wpa_key_mgmt=WPA-PSK\n";
const char kSsidLine[] = "ssid=KV210_0A0B0C\n";
const char kPassLine[] = "wpa_passphrase=Zq7-unlikely-PASS-31\n";

// Compared with the whole file character by character, so the tabs, the blank line and the space
// after each closing quote of ssid and psk are part of the expected layout.
const char kExpectedConf[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "ctrl_interface_group=0\n"
    "update_config=1\n"
    "\n"
    "network={\n"
    "\tssid=\"KV210_0A0B0C\" \n"
    "\tscan_ssid=1\n"
    "\tpsk=\"Zq7-unlikely-PASS-31\" \n"
    "\tkey_mgmt=WPA-PSK\n"
    "\tproto=WPA2\n"
    "\tgroup=CCMP TKIP\n"
    "}\n";

// The value of "wifi_mode" as it stands in /plor/sys_cfg.ini.
std::string saved_mode(const TempRoot& root) {
  // Reads the file on disk and not the parameters in memory, so a test sees what would be there
  // after a restart. A missing key gives an empty string.
  std::string text = read_file(root.unit("/plor/sys_cfg.ini"));
  size_t at = text.find("wifi_mode");
  if (at == std::string::npos) return "";
  size_t eq = text.find("= ", at);
  size_t end = text.find('\n', eq);
  // Skips the equals sign and the space. In "wifi_mode = mode_ap\n" the sign is at 10 and the
  // newline at 19, so 19 - 10 - 2 = 7 characters are taken from position 12. Without a newline the
  // count is huge and substr stops at the end of the text.
  return text.substr(eq + 2, end - eq - 2);
}

// The mask removes the file type bits, so a regular file whose st_mode is 0100600 compares equal
// to 0600. A path that cannot be examined gives 0, which fails the checks for 0600.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Base of the tests that need sockets, files or threads. The test can play either side: peer()
// connects to the unit's server, while test_server() and accept_peer() stand in for the server
// towards the unit's client. Descriptors the test opens through these helpers are recorded in fds
// and closed in TearDown.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number goes to the unit through the environment, and ap_addr is built from the same
    // number, so both meet on one address: 5 gives 127.5.100.1. It has to be set before the code
    // under test opens a socket.
    setenv("KV_NET", std::to_string(net.k()).c_str(), 1);
    // Both sides' pauses pass at once.
    emu_pauses_skip(true);
    ap_addr = "127." + std::to_string(net.k()) + ".100.1";
  }
  void TearDown() override {
    // The stop flags come before the joins, because a join waits until the thread has returned. A
    // test that left early through an ASSERT arrives here with its thread still running, and
    // destroying a joinable std::thread would end the whole process. Descriptors and parameters
    // are released only after the joins, when these threads can no longer use them.
    g_ap_service_stop = true;
    g_sta_client_stop = true;
    if (server.joinable()) server.join();
    if (client.joinable()) client.join();
    ap_service_stop();  // the server thread ap_service_start made, if any
    for (int fd : fds) close(fd);
    params_free();
    emu_pauses_skip(false);
  }

  // The unit in its pairing mode, with the secure access point's file in place.
  void unit(int role, const char* mode, const char* hostapd = kHostapd) {
    // The role is set and the configuration is on disk before params_load runs. A failing ASSERT
    // leaves only this helper, not the test that called it.
    g_device.dev_type = role;
    write_file(root.unit("/plor/sys_cfg.ini"), std::string("[wifi]\nwifi_mode = ") + mode + "\n");
    ASSERT_EQ(params_load(), 0);
    write_file(root.unit("/plor/hostapd.conf"), hostapd);
  }

  // Returns its argument so that it can be wrapped around socket() or accept(). Use drop() and not
  // close() to end such a descriptor early.
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // Also takes the number out of fds. The system gives a closed number to the next socket, so a
  // second close in TearDown could hit a descriptor that now belongs to something else.
  void drop(int fd) {
    close(fd);
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  }

  sockaddr_in ap_sockaddr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PAIRING_PORT);
    inet_pton(AF_INET, ap_addr.c_str(), &a.sin_addr);
    return a;
  }

  // The server thread, as the access-point manager starts it; returns when it listens.
  void start_server() {
    server = std::thread([] { ap_service_thread(nullptr); });
    // Without this wait a peer could connect before the socket listens and be turned away. The
    // descriptor turning non-negative is the sign, with 20 seconds as the limit.
    ASSERT_TRUE(wait_until([] { return g_ap_service_listen_fd >= 0; }, 20s));
  }

  // A test peer connected to the pairing server.
  int peer() {
    int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // Sends small pieces at once instead of holding them back until earlier data is acknowledged,
    // which matters for tests that cut a frame into several sends.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = ap_sockaddr();
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
  }

  // A test pairing server on the access point's address.
  int test_server() {
    int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // Lets the bind succeed while closed connections from an earlier test on the same address are
    // still waiting out their time in the kernel.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ap_sockaddr();
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }

  int accept_peer(int listen_fd) {
    pollfd p{listen_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    int fd = keep(accept(listen_fd, nullptr, nullptr));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  static void send_bytes(int fd, const Bytes& b) {
    // With MSG_NOSIGNAL a send to a closed connection returns an error that the test can report;
    // the default would be a SIGPIPE that ends the process.
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

  // Exactly n bytes, or what came before the deadline or the end of the stream.
  static Bytes recv_bytes(int fd, size_t n, std::chrono::milliseconds timeout = 20s) {
    Bytes out;
    // One deadline for the whole call. The time left is worked out again in each round, so bytes
    // that trickle in one by one cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[512];
      // Asks for no more than is still missing, so bytes after the n-th stay in the socket for the
      // next recv_bytes() or for ends(). That is how an extra reply is noticed later.
      ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // True when the stream ends (the other side closed) before the deadline.
  static bool ends(int fd, std::chrono::milliseconds timeout = 20s) {
    // A closed connection counts as readable, so poll wakes for it. Only a recv of 0 is an orderly
    // end: a byte of data, which is consumed, or a reset gives false, as does the timeout.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    uint8_t b;
    return recv(fd, &b, 1, 0) == 0;
  }

  NetBlock net;
  TempRoot root;
  std::string ap_addr;
  std::thread server;
  std::thread client;
  std::vector<int> fds;
};

// ---- the server ----

TEST_F(Pairing, ReadsTheLinesOfTheAccessPointFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    int ssid_result;
    const char* ssid;
    int pass_result;
    const char* pass;
  };
  // The comment line is 311 characters long with "ssid=evil" at its end. A reader that took long
  // lines in pieces could meet that text as the start of a line and send it as the SSID.
  const std::string long_comment = "#" + std::string(300, 'x') + "ssid=evil\n";
  // 15 characters of key and sign, 31 of value and the newline make 47, the most a reply carries.
  // The next line has one character more and must be refused.
  const std::string line47 = "wpa_passphrase=" + std::string(31, 'p') + "\n";
  const std::string line48 = "wpa_passphrase=" + std::string(32, 'p') + "\n";
  const std::string long_ssid = "ssid=" + std::string(600, 's') + "\n";
  // The cases hold only pointers into f1, f2 and line47, so these strings must live until the loop
  // is over.
  const std::string f1 = long_comment + "ignore_broadcast_ssid=0\nssid=real\n" + line47;
  const std::string f2 = long_ssid + line48;
  const Case cases[] = {
      {"missing file", nullptr, -1, "", -1, ""},
      {"no lines", "interface=wlan0\n", 0, "", 0, ""},
      {"long lines are not cut into lines; 47 fits", f1.c_str(), 1, "ssid=real\n", 1, line47.c_str()},
      {"too long lines are refused whole", f2.c_str(), -1, "", -1, ""},
      {"last line without newline", "ssid=x\nwpa_passphrase=abcdefgh", 1, "ssid=x\n", 1, "wpa_passphrase=abcdefgh"},
  };
  for (const Case& c : cases) {
    std::string path = root.unit("/plor/hostapd.conf");
    // Each case starts without a file, so a case with none cannot read what another one left.
    unlink(path.c_str());
    if (c.file) write_file(path, c.file);
    LogCapture log;
    char ssid[PAIRING_PAYLOAD_SIZE];
    char pass[PAIRING_PAYLOAD_SIZE];
    // The buffers are filled with a non-zero byte, so the checks below show that the readers write
    // an empty string and a zero last byte even when they return 0 or -1.
    std::memset(ssid, 'x', sizeof ssid);
    std::memset(pass, 'x', sizeof pass);
    // 1 means the line was found, 0 that the file has no such line, and -1 that the file is
    // missing or the line is too long.
    EXPECT_EQ(ap_service_read_ssid(ssid), c.ssid_result) << c.name;
    EXPECT_EQ(ap_service_read_pass(pass), c.pass_result) << c.name;
    EXPECT_EQ(std::string(ssid, strnlen(ssid, sizeof ssid)), c.ssid) << c.name;
    EXPECT_EQ(std::string(pass, strnlen(pass, sizeof pass)), c.pass) << c.name;
    EXPECT_EQ(ssid[sizeof ssid - 1], 0) << c.name;
    EXPECT_EQ(pass[sizeof pass - 1], 0) << c.name;
    if (!c.file) {
      EXPECT_TRUE(log.contains("NO SUCH FILE")) << c.name;
    }
    // The passphrases of these cases are long runs of 'p', so four in a row in a log line would
    // mean that part of one was printed.
    for (const std::string& l : log.lines()) EXPECT_EQ(l.find("pppp"), std::string::npos) << c.name << ": " << l;
  }
}

// Requests arrive cut into pieces and merged with others; unmarked requests get no reply;
// a PASS before the SSID is answered; the OK exchange ends the server in the secure mode.
TEST_F(Pairing, ServerAnswersWholeFramesHoweverTheyArrive) {
  unit(DEV_TX, "mode_ap_wps");
  g_device.wifi_mode = WIFI_MODE_AP_WPS;
  g_device.pairing_server_running = 1;
  LogCapture log;
  start_server();
  int fd = peer();

  Bytes pass_req = request(PAIRING_TAG_PASS);
  // The 16 bytes go out as 3, 7 and 6: the first cut is inside the tag and the second right after
  // the marker, before the length field.
  send_bytes(fd, Bytes(pass_req.begin(), pass_req.begin() + 3));
  send_bytes(fd, Bytes(pass_req.begin() + 3, pass_req.begin() + 10));
  send_bytes(fd, Bytes(pass_req.begin() + 10, pass_req.end()));
  EXPECT_EQ(recv_bytes(fd, 80), reply(PAIRING_TAG_PASS, kPassLine));

  // Unmarked SSID, a marked unknown tag, a head with a length that fits no frame, then the
  // real request: one reply, to the last.
  Bytes ssid_req = request(PAIRING_TAG_SSID);
  // One send holds three heads that must bring no answer and the first 5 bytes of a good request.
  // The head with length 1000 is dropped alone; if the server waited for 1000 bytes, the request
  // behind it would be swallowed.
  send_bytes(fd, cat({head("QXR#SSID", 0x14, 0), head("QXR#WHAT", 0x15, 0), head("QXR#SSID", 0x15, 1000),
                      Bytes(ssid_req.begin(), ssid_req.begin() + 5)}));
  send_bytes(fd, Bytes(ssid_req.begin() + 5, ssid_req.end()));
  EXPECT_EQ(recv_bytes(fd, 80), reply(PAIRING_TAG_SSID, kSsidLine));

  send_bytes(fd, cat({request(PAIRING_TAG_SSID), request(PAIRING_TAG_OKOK)}));
  // 80 bytes for the SSID and 16 for the OK, in the order of the requests. This also proves the
  // silence before: a reply to the unmarked SSID would look like the right one above, but here it
  // would push the OK frame out of the 96 bytes.
  EXPECT_EQ(recv_bytes(fd, 96), cat({reply(PAIRING_TAG_SSID, kSsidLine), request(PAIRING_TAG_OKOK)}));
  EXPECT_TRUE(ends(fd)) << "nothing more after the OK frame";

  // The server thread ends by itself after the OK exchange. Joining it first makes it certain that
  // its last writes to g_device and to the file are done when they are read below.
  server.join();
  EXPECT_EQ(g_device.pairing_server_running, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  EXPECT_EQ(saved_mode(root), "mode_ap");
  EXPECT_EQ(g_ap_service_listen_fd, -1);
  EXPECT_EQ(g_ap_service_client_fd, -1);
  EXPECT_TRUE(log.contains("frame head with length 1000 refused"));
  EXPECT_TRUE(log.contains("send ok ok ..."));
  EXPECT_TRUE(log.contains("change wifi mode to ap mode ..."));
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find(kPass), std::string::npos) << l;
}

// A client that connects and sends nothing (or never a whole frame) is dropped after the
// timeout, and the server serves the next client.
TEST_F(Pairing, IdleClientIsDroppedAndTheNextOneServed) {
  unit(DEV_TX, "mode_ap_wps");
  // Set before the server thread starts, so the first client already gets the short limit. The two
  // clients that are dropped cost 300 milliseconds each this way.
  g_ap_service_idle_timeout_ms = 300;
  LogCapture log;
  start_server();

  int silent = peer();
  EXPECT_TRUE(ends(silent)) << "the server closed the idle connection";
  drop(silent);
  int partial = peer();
  send_bytes(partial, cut_last(request(PAIRING_TAG_SSID)));
  EXPECT_TRUE(ends(partial)) << "fifteen bytes are no frame";
  drop(partial);
  EXPECT_EQ(log.count("no whole frame for "), 2u);

  // Raised again before the good client connects, so that a slow machine does not get it dropped
  // for idleness.
  g_ap_service_idle_timeout_ms = 30000;
  int fd = peer();
  send_bytes(fd, request(PAIRING_TAG_SSID));
  EXPECT_EQ(recv_bytes(fd, 80), reply(PAIRING_TAG_SSID, kSsidLine));
  send_bytes(fd, request(PAIRING_TAG_OKOK));
  EXPECT_EQ(recv_bytes(fd, 16), request(PAIRING_TAG_OKOK));
  server.join();
  EXPECT_EQ(saved_mode(root), "mode_ap");
}

// A client that goes away ends its session only: the server waits for the next one.
TEST_F(Pairing, ClientThatLeavesEndsOnlyItsSession) {
  unit(DEV_TX, "mode_ap_wps");
  LogCapture log;
  start_server();
  int first = peer();
  send_bytes(first, request(PAIRING_TAG_SSID));
  EXPECT_EQ(recv_bytes(first, 80), reply(PAIRING_TAG_SSID, kSsidLine));
  drop(first);
  // Waits until the server has noticed the closed connection, so the second client meets a server
  // that ended one session and not one still busy with it. The text must match the server's log
  // message exactly, spelling included.
  ASSERT_TRUE(wait_until([&] { return log.contains("someone gobay close it fd = "); }, 20s));
  int second = peer();
  send_bytes(second, request(PAIRING_TAG_OKOK));
  EXPECT_EQ(recv_bytes(second, 16), request(PAIRING_TAG_OKOK));
  server.join();
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
}

// A passphrase line too long for the payload is refused, not cut: PASS requests get no reply.
TEST_F(Pairing, PassphraseTooLongForTheReplyIsNotSent) {
  // 18 + 20 = 38 characters are a valid passphrase, yet its line is 15 + 38 + 1 = 54 long and does
  // not fit into 47.
  const std::string pass = "Zq7-unlikely-PASS-" + std::string(20, 'w');
  unit(DEV_TX, "mode_ap_wps", ("ssid=KV210_0A0B0C\nwpa_passphrase=" + pass + "\n").c_str());
  LogCapture log;
  start_server();
  int fd = peer();
  // PASS is asked first, so a reply to it would arrive before the SSID's and fail the comparison.
  // The second pair of requests repeats this with the OK frame.
  send_bytes(fd, cat({request(PAIRING_TAG_PASS), request(PAIRING_TAG_SSID)}));
  EXPECT_EQ(recv_bytes(fd, 80), reply(PAIRING_TAG_SSID, kSsidLine)) << "the first reply is the SSID's";
  send_bytes(fd, cat({request(PAIRING_TAG_PASS), request(PAIRING_TAG_OKOK)}));
  EXPECT_EQ(recv_bytes(fd, 16), request(PAIRING_TAG_OKOK));
  EXPECT_TRUE(log.contains("the wpa_passphrase line of /plor/hostapd.conf is longer than 47 characters"));
  EXPECT_TRUE(log.contains("PASS requests get no reply"));
  // Looks only for the beginning of the passphrase, so a shortened one in the log would be found
  // too.
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find("Zq7-unlikely"), std::string::npos) << l;
}

TEST_F(Pairing, ListenerTakesAddressReuseNotPortSharing) {
  unit(DEV_TX, "mode_ap_wps");
  // Called directly, without the server thread, so the test can examine the listening socket
  // itself. The descriptor is handed over in the global variable.
  ASSERT_EQ(ap_service_open_socket(), 0);
  int fd = g_ap_service_listen_fd;
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len), 0);
  EXPECT_EQ(v, 0);
  sockaddr_in a{};
  len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), ap_addr) << "any-address binds the unit's own";
  EXPECT_EQ(ntohs(a.sin_port), PAIRING_PORT);

  // A second listener on the port is refused while the first one lives; opening again
  // closes the old one first.
  LogCapture log;
  int other = keep(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  // Linux shares a port only when all the sockets on it ask for it. This one does and the unit's
  // does not, so the bind below must fail.
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in b = ap_sockaddr();
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  EXPECT_EQ(ap_service_open_socket(), 0);
  EXPECT_TRUE(log.contains("close master socket fd " + std::to_string(fd)));
  // No server thread owns this socket, so the test closes it. The variable goes back to -1 because
  // start_server() takes any non-negative value as a sign that the server listens.
  close(g_ap_service_listen_fd);
  g_ap_service_listen_fd = -1;
}

// ---- the client ----

class PairingClient : public Pairing {
 protected:
  void SetUp() override {
    // The base part comes first because it sets the address that unit(), test_server() and the
    // client's connect depend on.
    Pairing::SetUp();
    unit(DEV_RX, "mode_sta_wps");
    g_device.wifi_mode = WIFI_MODE_STA_WPS;
    g_device.pairing_client_running = 1;
    listen_fd = test_server();
    // Client and test server share one thread. This works because the kernel completes the
    // connection as soon as the other socket listens, so connect returns before accept is called.
    ASSERT_EQ(sta_client_connect(&s), 0);
    conn = accept_peer(listen_fd);
  }
  void TearDown() override {
    // The client's own socket is not in fds, so it is closed here. After a finished or broken
    // session s.fd is already -1 and is left alone.
    if (s.fd >= 0) close(s.fd);
    Pairing::TearDown();
  }
  // One client pass, then the request it sent.
  Bytes step_and_request(int expect_result = 1) {
    // A step returns 1 while the client has to go on and 0 when its session is over. It reads what
    // has arrived and then sends its next request, so a test must send its bytes before calling
    // this.
    EXPECT_EQ(sta_client_step(&s), expect_result);
    return recv_bytes(conn, 16, 5s);
  }
  // The exchange with the given lines: SSID and PASS answered, then the server's OK.
  int exchange(const std::string& ssid_line, const std::string& pass_line) {
    EXPECT_EQ(step_and_request(), request(PAIRING_TAG_SSID));
    // Both replies go at once although only the SSID was asked for. The client takes the
    // passphrase too, so its next step skips the PASS request and goes straight to OK.
    send_bytes(conn, cat({reply(PAIRING_TAG_SSID, ssid_line), reply(PAIRING_TAG_PASS, pass_line)}));
    EXPECT_EQ(step_and_request(), request(PAIRING_TAG_OKOK));
    send_bytes(conn, request(PAIRING_TAG_OKOK));
    return sta_client_step(&s);
  }
  StaClientSession s;
  int listen_fd = -1;
  int conn = -1;
};

TEST_F(PairingClient, RepliesCutAndMergedGiveTheFileAndTheSecureMode) {
  LogCapture log;
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_SSID));
  Bytes ssid = reply(PAIRING_TAG_SSID, kSsidLine);
  Bytes pass = reply(PAIRING_TAG_PASS, kPassLine);
  send_bytes(conn, Bytes(ssid.begin(), ssid.begin() + 10));
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_SSID)) << "a part of a reply is not the reply";
  // The 70 missing bytes of the SSID reply travel with 79 of the 80 PASS bytes. Only the first is
  // complete, so the client must use it, keep the rest and ask for PASS.
  send_bytes(conn, cat({Bytes(ssid.begin() + 10, ssid.end()), Bytes(pass.begin(), pass.begin() + 79)}));
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_PASS));
  send_bytes(conn, cat({Bytes(pass.begin() + 79, pass.end()), head("QXR#OKOK", 0x14, 0)}));
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_OKOK)) << "an unmarked OK is not the server's";
  // After one OK the counter reads 2, so it holds the number of the next send. The test with ten
  // sends finds it at 1 again once the client has finished.
  EXPECT_EQ(g_sta_client_okok_count, 2);
  send_bytes(conn, request(PAIRING_TAG_OKOK));
  EXPECT_EQ(step_and_request(0), request(PAIRING_TAG_OKOK)) << "the second OK goes in the same pass";

  std::string conf = root.unit("/plor/empty.conf");
  EXPECT_EQ(read_file(conf), kExpectedConf);
  // The file holds the passphrase in clear text, so only its owner may read or write it.
  EXPECT_EQ(file_mode(conf), 0600u);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(saved_mode(root), "mode_sta");
  EXPECT_EQ(g_device.pairing_client_running, 0);
  EXPECT_EQ(s.fd, -1);
  EXPECT_TRUE(ends(conn));
  EXPECT_TRUE(log.contains("read ssid = ssid=KV210_0A0B0C"));
  EXPECT_TRUE(log.contains("change wifi mode to mode sta ..."));
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find(kPass), std::string::npos) << l;
}

// A value with a quote, a newline or another refused character never reaches the file: the
// save fails, the old file stays and the client goes on exchanging.
TEST_F(PairingClient, RefusedValuesLeaveTheOldFileAndTheExchangeGoesOn) {
  const std::string conf = root.unit("/plor/empty.conf");
  write_file(conf, "old file\n");
  chmod(conf.c_str(), 0600);
  // Taken after the chmod, so the later comparison is with the file exactly as it stood when the
  // exchange began.
  const std::string before = path_snapshot(conf);
  LogCapture log;
  // The return of 1 says that the session goes on after the failed save: the client stays in
  // pairing mode with its connection open.
  EXPECT_EQ(exchange("ssid=bad\"name\n", kPassLine), 1);
  EXPECT_TRUE(log.contains("wifi ssid refused"));
  EXPECT_EQ(path_snapshot(conf), before);
  EXPECT_EQ(g_device.pairing_client_running, 1);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA_WPS);
  EXPECT_EQ(saved_mode(root), "mode_sta_wps");
  // The texts stay, so the client goes on with the OK requests.
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_OKOK));
}

TEST_F(PairingClient, TenOkSendsWithoutAnswerProceed) {
  LogCapture log;
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_SSID));
  send_bytes(conn, cat({reply(PAIRING_TAG_SSID, kSsidLine), reply(PAIRING_TAG_PASS, kPassLine)}));
  // The first of these steps reads both replies and sends OK number 1. The other side stays silent
  // all along, so nine steps return 1, and the tenth sends once more and then finishes as if it
  // had been answered.
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(step_and_request(), request(PAIRING_TAG_OKOK)) << "send " << i;
  EXPECT_EQ(step_and_request(0), request(PAIRING_TAG_OKOK)) << "the tenth send, then the file";
  EXPECT_TRUE(log.contains("send sign OK cmt = 10"));
  EXPECT_TRUE(log.contains("send ten times and the service maybe start to AP mode we goto STA"));
  EXPECT_EQ(g_sta_client_okok_count, 1);
  EXPECT_EQ(read_file(root.unit("/plor/empty.conf")), kExpectedConf);
  EXPECT_EQ(saved_mode(root), "mode_sta");
}

TEST_F(PairingClient, ServerThatClosesEndsTheClientForTheManagerToRetry) {
  EXPECT_EQ(step_and_request(), request(PAIRING_TAG_SSID));
  drop(conn);
  LogCapture log;
  // 0 is also what a successful pairing returns. What tells them apart is that no configuration
  // file was written; the running flag is cleared in both cases.
  EXPECT_EQ(sta_client_step(&s), 0);
  EXPECT_TRUE(log.contains("read faile ..."));
  EXPECT_EQ(g_device.pairing_client_running, 0);
  EXPECT_EQ(s.fd, -1);
  EXPECT_FALSE(file_exists(root.unit("/plor/empty.conf")));
}

TEST_F(Pairing, ConnectFailureClearsTheRunningFlag) {
  unit(DEV_RX, "mode_sta_wps");
  g_device.wifi_mode = WIFI_MODE_STA_WPS;
  g_device.pairing_client_running = 1;
  LogCapture log;
  // Runs in the test's own thread and returns when the connection has failed, so the flags can be
  // read right after it without a join.
  sta_client_thread(nullptr);  // nobody listens on the access point's port
  EXPECT_TRUE(log.contains("connect fail"));
  EXPECT_EQ(g_device.pairing_client_running, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA_WPS) << "untouched";
  EXPECT_EQ(saved_mode(root), "mode_sta_wps");
}

TEST_F(Pairing, SavedCredentialsAreCheckedBeforeTheFile) {
  unit(DEV_RX, "mode_sta_wps");
  struct Case {
    const char* name;
    std::string ssid_line;
    std::string pass_line;
    const char* error;  // nullptr: saved
  };
  // Only the last newline is cut from a text, so a newline inside the value, or a CR before the
  // end, stays and is refused. The 48-character passphrase has no newline: 15 + 48 = 63 characters
  // is the longest text pairing_frame_text can give.
  const Case cases[] = {
      {"no ssid text", "", kPassLine, "input error params"},
      {"no passphrase text", kSsidLine, "", "input error params"},
      {"no equals sign", "ssid KV210\n", kPassLine, "get wifi ssid is faile ..."},
      {"empty ssid", "ssid=\n", kPassLine, "wifi ssid refused"},
      {"ssid of 33", "ssid=" + std::string(33, 's') + "\n", kPassLine, "wifi ssid refused"},
      {"ssid with backslash", "ssid=a\\b\n", kPassLine, "wifi ssid refused"},
      {"ssid with a newline inside", "ssid=a\nb\n", kPassLine, "wifi ssid refused"},
      {"ssid with tab", "ssid=a\tb\n", kPassLine, "wifi ssid refused"},
      {"passphrase of 7", kSsidLine, "wpa_passphrase=1234567\n", "wifi passphrase refused"},
      {"passphrase with quote", kSsidLine, "wpa_passphrase=abc\"defgh\n", "wifi passphrase refused"},
      {"passphrase with a newline inside", kSsidLine, "wpa_passphrase=abcd\nefgh\n", "wifi passphrase refused"},
      {"passphrase with CR", kSsidLine, "wpa_passphrase=abcdefgh\r\n", "wifi passphrase refused"},
      {"passphrase not ASCII", kSsidLine, "wpa_passphrase=abcdefg\xc3\xa9\n", "wifi passphrase refused"},
      {"the unit's own lines", kSsidLine, kPassLine, nullptr},
      {"longest values the texts hold", "ssid=" + std::string(32, 's') + "\n", "wpa_passphrase=" + std::string(48, 'p'), nullptr},
      {"shortest values", "ssid=s", "wpa_passphrase=12345678\n", nullptr},
  };
  const std::string conf = root.unit("/plor/empty.conf");
  for (const Case& c : cases) {
    // Written anew for each case, since a case that succeeds replaces the file and the next one
    // needs a known state to compare with.
    write_file(conf, "old file\n");
    const std::string before = path_snapshot(conf);
    LogCapture log;
    int r = sta_client_save_credentials(c.ssid_line.c_str(), c.pass_line.c_str());
    if (c.error) {
      EXPECT_EQ(r, -1) << c.name;
      EXPECT_TRUE(log.contains(c.error)) << c.name;
      EXPECT_EQ(path_snapshot(conf), before) << c.name;
    } else {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_NE(read_file(conf).find("\tssid=\""), std::string::npos) << c.name;
      EXPECT_EQ(file_mode(conf), 0600u) << c.name;
    }
  }
  // The values reach the file exactly; there is no temporary file left beside it.
  ASSERT_EQ(sta_client_save_credentials(kSsidLine, kPassLine), 0);
  EXPECT_EQ(read_file(conf), kExpectedConf);
  // Looks for names that begin with the file's own name and a further dot, the form a temporary
  // copy beside it would have.
  EXPECT_EQ(path_snapshot(root.unit("/plor")).find("empty.conf."), std::string::npos);
}

// The supplicant's file and the saved station mode go to disk together: on a full disk
// neither changes and the unit stays in pairing; with room both hold the pairing.
TEST_F(Pairing, CredentialsAndTheStationModeAreSavedTogether) {
  unit(DEV_RX, "mode_sta_wps");
  const std::string conf = root.unit("/plor/empty.conf");
  write_file(conf, "old file\n");
  // The old file is written before the disk is made full, and the room is given back before the
  // checks and the second save, which needs it.
  set_disk_full(root.path(), true);
  LogCapture log;
  EXPECT_EQ(sta_client_save_credentials(kSsidLine, kPassLine), -1);
  set_disk_full(root.path(), false);
  EXPECT_EQ(read_file(conf), "old file\n");
  // The mode must not move ahead of the credentials: a unit that started in station mode with the
  // old file would have left pairing without the new access point's values.
  EXPECT_EQ(saved_mode(root), "mode_sta_wps");
  EXPECT_TRUE(log.contains("the pairing is not taken: the credentials and the station mode could not be saved"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPass), std::string::npos) << "the passphrase: " << line;

  ASSERT_EQ(sta_client_save_credentials(kSsidLine, kPassLine), 0);
  EXPECT_EQ(read_file(conf), kExpectedConf);
  EXPECT_EQ(file_mode(conf), 0600u);
  EXPECT_EQ(saved_mode(root), "mode_sta");
}

TEST_F(Pairing, WriteFailureLeavesWhatStoodThere) {
  unit(DEV_RX, "mode_sta_wps");
  // A folder in the file's place: the rename over it fails.
  const std::string conf = root.unit("/plor/empty.conf");
  // A rename cannot put a regular file over a folder, whatever rights the process has, so this
  // failure also happens when the tests run as root. The file inside shows that the folder was not
  // emptied either.
  ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
  write_file(conf + "/inside", "kept\n");
  const std::string before = path_snapshot(conf);
  LogCapture log;
  EXPECT_EQ(sta_client_write_wpa_conf("KV210_0A0B0C", kPass, "/plor/empty.conf"), -1);
  EXPECT_EQ(path_snapshot(conf), before);
  // A folder that does not exist: the file cannot be made.
  EXPECT_EQ(sta_client_write_wpa_conf("KV210_0A0B0C", kPass, "/plor/nowhere/empty.conf"), -1);
  EXPECT_TRUE(log.contains("file open can not create file !!! "));
  // Calls the writer directly, past the checks made when credentials are saved. The writer must
  // refuse the quote itself, because it would end the quoted value in the file early.
  EXPECT_EQ(sta_client_write_wpa_conf("KV\"210", kPass, "/plor/other.conf"), -1) << "checked here too";
  EXPECT_FALSE(file_exists(root.unit("/plor/other.conf")));
}

// ---- both sides ----

// The server's and the client's threads pair with each other through the emulated network:
// the file has the exact layout, and the passphrase never reaches the output.
TEST_F(Pairing, WholeExchangeBetweenServerAndClientThreads) {
  unit(DEV_TX, "mode_ap_wps");
  LogCapture log;
  g_device.pairing_server_running = 1;
  // This call makes a thread of its own, not the fixture's server member; ap_service_stop() in
  // TearDown deals with it.
  ASSERT_EQ(ap_service_start(), 0);
  ASSERT_TRUE(wait_until([] { return g_ap_service_listen_fd >= 0; }, 20s));
  g_device.pairing_client_running = 1;
  ASSERT_EQ(sta_client_start(), 0);
  // Both sides clear their flag when they are done, which is the only end signal here. They also
  // share one g_device and one sys_cfg.ini in this process, so which mode is saved last depends on
  // timing; the test therefore checks the log messages and leaves the modes to the next test.
  ASSERT_TRUE(wait_until(
      [] { return g_device.pairing_server_running == 0 && g_device.pairing_client_running == 0; }, 60s));
  std::string conf = root.unit("/plor/empty.conf");
  EXPECT_EQ(read_file(conf), kExpectedConf);
  EXPECT_EQ(file_mode(conf), 0600u);
  EXPECT_TRUE(log.contains("get ok and start sta mode"));
  EXPECT_TRUE(log.contains("change wifi mode to ap mode ..."));
  EXPECT_TRUE(log.contains("change wifi mode to mode sta ..."));
  EXPECT_TRUE(log.contains("KV210_0A0B0C"));
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find(kPass), std::string::npos) << l;
}

// The same exchange, the client in steps, so that each side's save is seen: the server's
// "mode_ap" first, then the client's "mode_sta".
TEST_F(Pairing, BothSidesSaveTheirSecureModes) {
  unit(DEV_TX, "mode_ap_wps");
  LogCapture log;
  g_device.pairing_server_running = 1;
  start_server();
  g_device.pairing_client_running = 1;
  StaClientSession s;
  ASSERT_EQ(sta_client_connect(&s), 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The server answers from its own thread, so a reply may not be there yet when a step reads, and
  // the number of steps is not fixed. The deadline ends the loop if an answer never comes.
  while ((s.ssid[0] == '\0' || s.pass[0] == '\0') && std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ(sta_client_step(&s), 1);
  // The session keeps the whole lines with key and newline; the values are cut out only when the
  // credentials are saved.
  ASSERT_STREQ(s.ssid, kSsidLine);
  ASSERT_STREQ(s.pass, kPassLine);
  // The pass that brought the passphrase sent the first OK: the server ends in its mode.
  server.join();
  // These checks belong between the join and the client's next step. The client writes the same
  // wifi_mode and the same file, so one step later the server's "mode_ap" could already be
  // replaced.
  EXPECT_EQ(g_device.pairing_server_running, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  EXPECT_EQ(saved_mode(root), "mode_ap");
  EXPECT_FALSE(file_exists(root.unit("/plor/empty.conf")));
  int r = 1;
  while (r == 1 && std::chrono::steady_clock::now() < deadline) r = sta_client_step(&s);
  // Ends with 0 once the client has taken the server's OK, or after its tenth send. The checks
  // below hold only then, because the file and the mode are written in that last step.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(saved_mode(root), "mode_sta");
  EXPECT_EQ(read_file(root.unit("/plor/empty.conf")), kExpectedConf);
  EXPECT_EQ(g_device.pairing_client_running, 0);
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find(kPass), std::string::npos) << l;
}

}  // namespace
