// The socket side of the port layer on the emulated network.
#include "emu/net/net.h"
#include "emu/world/world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/emu.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

// Takes a dotted IPv4 address and a port in host byte order, and stores both in network order.
// Port 0 leaves the choice to the kernel when the address is bound.
sockaddr_in addr_of(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Asks the kernel directly through getsockname, not through the port layer, so the result is the
// loopback address the socket really has. The port, when wanted, comes back in host byte order.
std::string local_of(int fd, uint16_t* port = nullptr) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port) *port = ntohs(a.sin_port);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// gtest builds a new fixture for each test, so root_ exists before SetUp and goes away after
// TearDown, and no test sees the world file of another.
class EmuNet : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", "37", 1);
    // The interface table outlives a single test, so it is put back both here and in TearDown;
    // otherwise a test that took wlan0 down would change the next one.
    emu_net_reset_interfaces();
    // A transmitter is the unit at .1. Tests may switch the role without restoring it, since this
    // line sets it again before each test of the fixture.
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override {
    unsetenv("KV_NET");
    emu_net_reset_interfaces();
  }
  // The peer unit's datagram socket (the receiver's, 127.37.100.2 on this PC) on a port of
  // its own, a sender's socket, and the peer's unit address with that port.
  void open_peer_link(int* rx, int* tx, sockaddr_in* to) {
    *rx = socket(AF_INET, SOCK_DGRAM, 0);
    // Plain bind is used because this process plays unit .1; port_bind would turn a wildcard into
    // that unit's address, while the peer has to sit at .2.
    sockaddr_in rx_addr = addr_of("127.37.100.2", 0);
    ASSERT_EQ(bind(*rx, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr), 0);
    uint16_t rx_port = 0;
    // The kernel picked the port, so it must be read back before the destination address can be
    // made. The sending socket is left unbound on purpose: the port layer binds it at the first
    // send.
    local_of(*rx, &rx_port);
    *tx = socket(AF_INET, SOCK_DGRAM, 0);
    *to = addr_of("192.168.100.2", rx_port);
  }
  TempRoot root_;
};

// One row of the address mapping: the unit's role and world address, the address the program asks
// for, and the loopback address the socket should end up with.
struct BindCase {
  int32_t role;
  const char* world_address;  // "" : by role
  const char* bind_to;
  const char* expect;  // nullptr: refused
};

// gtest calls this to name the parameter of a failing case, which would otherwise be printed as
// raw bytes. The expect field can be null and is not streamed.
void PrintTo(const BindCase& c, std::ostream* os) {
  *os << "role " << c.role << " world '" << c.world_address << "' bind " << c.bind_to;
}

// Joins the fixture's set-up and clean-up with GetParam, so each row runs as a test with its own
// root and a fresh interface table.
class EmuNetBind : public EmuNet, public ::testing::WithParamInterface<BindCase> {};

TEST_P(EmuNetBind, MapsTheAddress) {
  const BindCase& c = GetParam();
  g_device.dev_type = c.role;
  emu_world();  // writes the default world
  if (*c.world_address) {
    std::string w = read_file(root_.path() + "/emu/world.ini");
    size_t at = w.find("address =");
    ASSERT_NE(at, std::string::npos);
    w.replace(at, std::strlen("address ="), std::string("address = ") + c.world_address);
    write_file(root_.path() + "/emu/world.ini", w);
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = addr_of(c.bind_to, 0);
  // Capturing starts just before the bind, so the refusal looked for below cannot come from the
  // set-up above.
  LogCapture log;
  int r = port_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (c.expect) {
    ASSERT_EQ(r, 0) << std::strerror(errno);
    // Success alone would not show the mapping; the kernel's own view of the socket does.
    EXPECT_EQ(local_of(fd), c.expect);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_TRUE(log.contains("refused"));
  }
  close(fd);
}

const BindCase kBindCases[] = {
    {DEV_TX, "", "0.0.0.0", "127.37.100.1"},
    {DEV_RX_NET, "", "0.0.0.0", "127.37.100.1"},
    {DEV_RX, "", "0.0.0.0", "127.37.100.2"},
    {DEV_TX_NET, "", "0.0.0.0", "127.37.100.2"},
    {DEV_RX, "192.168.100.7", "0.0.0.0", "127.37.100.7"},
    {DEV_RX, "10.1.2.3", "0.0.0.0", "127.37.100.2"},  // not a unit address: by role
    {DEV_TX, "", "192.168.100.1", "127.37.100.1"},
    {DEV_TX, "", "192.168.5.9", "127.37.5.9"},
    {DEV_TX, "", "127.0.0.1", "127.0.0.1"},
    {DEV_TX, "", "10.0.0.1", nullptr},
    {DEV_TX, "", "8.8.8.8", nullptr},
};

// Each row becomes a test numbered by its place in the array, so a new row needs no other change,
// but inserting one in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, EmuNetBind, ::testing::ValuesIn(kBindCases));

TEST_F(EmuNet, DatagramToAUnitAddressArrivesOnLoopbackFromTheUnitAddress) {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  // An ASSERT inside the helper only returns from the helper. This wrapper turns such a failure
  // into the end of the test, so the lines below never use a half-made link.
  ASSERT_NO_FATAL_FAILURE(open_peer_link(&rx, &tx, &to));
  ASSERT_EQ(port_sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  EXPECT_EQ(local_of(tx), "127.37.100.1") << "the sending socket was bound to the unit address first";

  // The buffer is zeroed because the datagram carries no terminator: five bytes arrive, and the
  // zero after them lets the text comparison stop there.
  char buf[16] = {};
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(port_recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 5);
  EXPECT_STREQ(buf, "hello");
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.37.100.1");
  close(tx);
  close(rx);
}

// The video RTP packets that pass the port layer stamp their access unit in the stage ring a
// benchmark reads: one record each way per timestamp, from its first packet to the one with
// the marker; other payload types, other datagrams and a second copy of the same access
// unit (a second player) leave no record.
TEST_F(EmuNet, VideoRtpPacketsStampTheirAccessUnitEachWay) {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  ASSERT_NO_FATAL_FAILURE(open_peer_link(&rx, &tx, &to));
  // pt is the RTP payload type, marker the bit that closes an access unit, ts the RTP timestamp,
  // and len the size of the whole datagram, header included.
  struct Packet {
    uint8_t pt;
    bool marker;
    uint32_t ts;
    size_t len;
  };
  const Packet packets[] = {
      {96, false, 9000, 100}, {96, false, 9000, 100}, {96, true, 9000, 60},  // one access unit
      {97, true, 1234, 40},                                                 // audio
      {96, false, 9000, 100}, {96, true, 9000, 60},                         // the same unit again
      {96, true, 12000, 80},                                                // a unit of one packet
      {96, true, 15000, 8},                                                 // shorter than a header
  };
  for (const Packet& p : packets) {
    // The first byte 0x80 is RTP version 2 with no padding, extension or contributing sources. The
    // second holds the marker in its top bit above the payload type, so type 96 with the marker is
    // 0xE0.
    uint8_t pkt[128] = {0x80, static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.pt)};
    // The timestamp goes in bytes 4 to 7, most significant first: 9000 is 0x2328 and is written as
    // 00 00 23 28.
    for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<uint8_t>(p.ts >> (24 - 8 * i));
    ASSERT_EQ(port_sendto(tx, pkt, p.len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.len));
    uint8_t in[128];
    // Each packet is received before the next is sent. This fixes the order of the records, since
    // a unit's last packet is seen by the sender and then by the receiver before the next unit
    // begins.
    ASSERT_EQ(port_recvfrom(rx, in, sizeof in, 0, nullptr, nullptr), static_cast<ssize_t>(p.len));
  }
  ASSERT_EQ(port_sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  close(tx);
  close(rx);

  const std::string ring = read_file(root_.path() + "/emu/stages.ring");
  // The ring starts with an 8-byte count, followed by records of 32 bytes: stage, timestamp, time
  // of the first packet, time of the last. Four records therefore need at least 8 + 4 x 32 = 136
  // bytes.
  ASSERT_GE(ring.size(), 8u);
  uint64_t count = 0;
  std::memcpy(&count, ring.data(), 8);
  // Nine datagrams were sent, but only the units 9000 and 12000 count, once for each direction.
  // The ASSERT also keeps the loop below within the four rows of want.
  ASSERT_EQ(count, 4u);
  ASSERT_GE(ring.size(), 8 + count * 32);
  const uint64_t want[4][2] = {{EMU_STAGE_SENT, 9000}, {EMU_STAGE_RECEIVED, 9000}, {EMU_STAGE_SENT, 12000},
                               {EMU_STAGE_RECEIVED, 12000}};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t rec[4];
    // Copied out rather than read through a cast pointer, because a string's bytes carry no
    // promise of alignment for 64-bit values.
    std::memcpy(rec, ring.data() + 8 + i * 32, sizeof rec);
    EXPECT_EQ(rec[0], want[i][0]) << i;
    EXPECT_EQ(rec[1], want[i][1]) << i;
    EXPECT_GT(rec[2], 0u) << i;
    // The two times may be equal: the unit at 12000 is a single packet, which is both its first
    // and its last.
    EXPECT_LE(rec[2], rec[3]) << "the first packet passed before the last, " << i;
  }
}

// The link's rate: each datagram crosses the air after what was handed to it before, taking
// its bytes and 28 of headers at the rate; the time is driven, in nanoseconds.
TEST(EmuLink, DatagramsCrossTheAirOneAfterAnotherAtItsRate) {
  // at_ns is when a datagram is handed over and crossed_ns when its last bit should be through;
  // both are on the test's own clock, so the results do not depend on the machine's speed.
  struct Offer {
    uint64_t at_ns;
    size_t bytes;
    uint64_t crossed_ns;
  };
  struct Case {
    const char* what;
    uint32_t kbps;
    std::vector<Offer> offers;
  };
  // A crossing starts at the later of the hand-over and the end of the previous one. In the third
  // case the second datagram comes at 300000 ns while the air is busy until 560000, so it ends at
  // 560000 + 560000 = 1120000. In the fourth, 100 bytes at 8 Mbit/s take 100 us and follow the 64
  // ms of the large one.
  const Case cases[] = {
      // 1372 + 28 bytes = 11200 bits: 560 us at 20 Mbit/s.
      {"back to back", 20000, {{0, 1372, 560000}, {0, 1372, 1120000}, {0, 1372, 1680000}}},
      {"each after the air was free again", 20000, {{0, 1372, 560000}, {2000000, 1372, 2560000}}},
      {"one handed over while the air still carries another", 20000, {{0, 1372, 560000}, {300000, 1372, 1120000}}},
      {"a small one behind a large one", 8000, {{0, 63972, 64000000}, {1000, 72, 64100000}}},
      {"a fast link", 1000000, {{5, 1222, 10005}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The shaper carries the end of the last crossing from call to call, so each case needs its
    // own, and the offers within a case have to be made in order of time.
    EmuLinkShaper link;
    for (const Offer& o : c.offers) EXPECT_EQ(o.crossed_ns, emu_link_cross_ns(&link, o.at_ns, o.bytes, c.kbps));
  }
}

// What has crossed by a moment is the rate's worth of bytes, whatever was handed over.
TEST(EmuLink, BytesThroughTheAirFollowTheRate) {
  struct Case {
    uint32_t kbps;
    size_t datagram;
  };
  // With 1372-byte datagrams the steady flow offers 11200 bits every 100 us, 112 Mbit/s, far above
  // the link. The 200-byte case offers only 18.24 Mbit/s to a 20 Mbit/s link, so there the backlog
  // of the burst drains and the air can fall idle.
  for (const Case c : {Case{20000, 1372}, Case{8000, 1372}, Case{20000, 200}, Case{100000, 9000}}) {
    SCOPED_TRACE(::testing::Message() << c.kbps << " kbit/s, " << c.datagram << " bytes a datagram");
    EmuLinkShaper link;
    // A key frame's worth at once, then a datagram every 100 us for a second.
    std::vector<uint64_t> crossed;
    for (int i = 0; i < 150; ++i) crossed.push_back(emu_link_cross_ns(&link, 0, c.datagram, c.kbps));
    // The burst and the steady flow go through the same shaper, so the flow's first datagrams wait
    // behind the 150 handed over at time 0.
    for (uint64_t t = 0; t < 1000000000u; t += 100000) crossed.push_back(emu_link_cross_ns(&link, t, c.datagram, c.kbps));
    for (uint64_t at_ms : {10u, 100u, 500u, 900u}) {
      const uint64_t at = at_ms * 1000000u;
      uint64_t bits = 0;
      // A datagram counts in full once its last bit is through and not at all before, so bits
      // moves in steps of one whole datagram with its headers.
      for (uint64_t when : crossed) bits += when <= at ? (c.datagram + 28) * 8 : 0;
      const uint64_t rate_bits = static_cast<uint64_t>(c.kbps) * at_ms;  // kbit/s x ms = bits
      // Counts what was handed over up to and including this moment: the burst, one for every 100
      // us, and the one at time 0. At 10 ms that is 150 + 100 + 1 = 251 datagrams, and min keeps
      // the figure within what was really made.
      const uint64_t offered = std::min<uint64_t>(crossed.size(), 150 + at / 100000 + 1) * (c.datagram + 28) * 8;
      // Never more than the rate carries; as much as that whenever enough was handed over.
      EXPECT_LE(bits, rate_bits) << "by " << at_ms << " ms";
      if (offered >= rate_bits) {
        // The total may fall short of the rate by less than one datagram, the one still crossing.
        // At 20 Mbit/s and 10 ms the rate gives 200000 bits: 17 datagrams of 11200 make 190400,
        // and an 18th would make 201600.
        EXPECT_GT(bits + (c.datagram + 28) * 8, rate_bits) << "by " << at_ms << " ms";
      }
    }
  }
}

// With a rate in the world, datagrams to the peer reach it once they have crossed the air:
// whole, in order, from the sender's own address, the last no sooner than the air time of
// all of them after the first was sent (a machine that is slow only makes it later).
TEST_F(EmuNet, DatagramsToThePeerArriveAfterTheirAirTime) {
  // The rate has to be in the world before the first send; without one the datagrams would not be
  // held back for their air time.
  write_file(root_.path() + "/emu/world.ini", "[link]\nrate_kbps = 1000\n");
  int rx = -1, tx = -1;
  sockaddr_in to{};
  ASSERT_NO_FATAL_FAILURE(open_peer_link(&rx, &tx, &to));
  std::vector<uint8_t> datagram(1222);  // with its headers 10000 bits: 10 ms at 1 Mbit/s
  // Taken before the first send, so the measured span can only be longer than the time on the air,
  // never shorter.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // Filling each datagram with its own index makes a swap, a loss or a mixture of two show up as
    // wrong contents on the receiving side.
    std::fill(datagram.begin(), datagram.end(), static_cast<uint8_t>(i));
    ASSERT_EQ(port_sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  uint16_t tx_port = 0;
  // The sender's address and port must be read while the socket is open; after the close there is
  // nothing left to ask, and the receiving loop still compares against them.
  const std::string tx_addr = local_of(tx, &tx_port);
  close(tx);  // what is on the air still arrives
  // Limits each receive to ten seconds, so a datagram that never arrives fails the test instead of
  // blocking it.
  timeval wait{10, 0};
  ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  for (int i = 0; i < 20; ++i) {
    // Larger than the 1222 bytes expected, so a datagram that came out too long would give a
    // different size rather than be cut to the right one.
    uint8_t in[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ASSERT_EQ(recvfrom(rx, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len),
              static_cast<ssize_t>(datagram.size()))
        << "datagram " << i;
    EXPECT_EQ(std::vector<uint8_t>(datagram.size(), static_cast<uint8_t>(i)),
              std::vector<uint8_t>(in, in + datagram.size()));
    // Delivery happens after the sending socket was closed, yet the source must still be that
    // socket's port and address, not those of whatever passes the datagram on.
    EXPECT_EQ(tx_port, ntohs(from.sin_port));
    EXPECT_EQ(tx_addr, inet_ntoa(from.sin_addr));
  }
  // Twenty datagrams of 10 ms each give 200 ms. Only this lower bound is checked, as an upper one
  // would depend on the load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  close(rx);
}

TEST_F(EmuNet, DestinationsOutsideLoopbackAreRefused) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (const char* ip : {"8.8.8.8", "10.0.0.1", "172.16.0.1", "255.255.255.255"}) {
    // A new capture for each address, so a refusal logged for an earlier one cannot satisfy the
    // check.
    LogCapture log;
    sockaddr_in to = addr_of(ip, 9);
    // Cleared first, so the value checked below must have been set by this call.
    errno = 0;
    EXPECT_EQ(port_sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1) << ip;
    EXPECT_EQ(errno, ENETUNREACH) << ip;
    EXPECT_TRUE(log.contains(std::string(ip) + " refused")) << ip;
    // Connecting is refused as well as sending. Each address gets a fresh TCP socket, which keeps
    // one attempt from affecting the next.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(port_connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), -1) << ip;
    close(tcp);
  }
  // An IPv6 destination has no counterpart in the IPv4 mapping and must be turned down too, here
  // with an address from the documentation prefix.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_EQ(port_sendto(fd6, "x", 1, 0, reinterpret_cast<sockaddr*>(&v6), sizeof v6), -1);
  close(fd6);
  close(fd);
}

TEST_F(EmuNet, TcpConnectToTheUnitAddressReachesItsListener) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The wildcard is mapped to the unit's own address even for a listener, and port 0 lets several
  // runs go on side by side; the chosen port is read back below.
  sockaddr_in any = addr_of("0.0.0.0", 0);
  ASSERT_EQ(port_bind(ls, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  uint16_t port = 0;
  EXPECT_EQ(local_of(ls, &port), "127.37.100.1");

  // A station (another unit on the same block) connects to the access point's address.
  g_device.dev_type = DEV_RX;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ap = addr_of("192.168.100.1", port);
  // Connecting before accepting works in a single thread because the kernel completes the
  // handshake on its own and keeps the connection in the listener's backlog.
  ASSERT_EQ(port_connect(c, reinterpret_cast<sockaddr*>(&ap), sizeof ap), 0) << std::strerror(errno);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int s = port_accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(s, 0);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  // The client was never bound by the test, so this address shows that the port layer gave it one
  // that fits the role at the time of connecting, DEV_RX and therefore .2.
  EXPECT_STREQ(ip, "127.37.100.2");
  close(s);
  close(c);
  close(ls);
}

TEST_F(EmuNet, KvNetSelectsTheBlock) {
  setenv("KV_NET", "0", 1);
  // Addresses are passed in host byte order: 0xC0A86401 is 192.168.100.1. The variable is changed
  // without any reset, so the block has to be read anew for each mapping.
  EXPECT_EQ(emu_net_text(emu_net_map(0xC0A86401u)), "127.0.100.1");
  setenv("KV_NET", "255", 1);
  EXPECT_EQ(emu_net_text(emu_net_map(0xC0A86401u)), "127.255.100.1");
  setenv("KV_NET", "256", 1);  // out of range: the default block
  EXPECT_EQ(emu_net_block(), 0);
  setenv("KV_NET", "12x", 1);
  // A number followed by other characters is rejected as a whole and gives block 0, not 12.
  EXPECT_EQ(emu_net_block(), 0);
  EXPECT_EQ(emu_net_map(0x08080808u), 0u);
  EXPECT_EQ(emu_net_map(0x7F000001u), 0x7F000001u);
}

// Sends one interface query through the port layer with a cleared request, so nothing from an
// earlier answer remains. The name is cut to IFNAMSIZ - 1 to keep its terminator. Callers look at
// errno after the return, so it must still be the one the query left.
int if_ioctl(unsigned long request, const char* name, ifreq* ifr) {
  std::memset(ifr, 0, sizeof *ifr);
  std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int r = port_if_ioctl(fd, request, ifr);
  close(fd);
  return r;
}

// ifr_addr is a generic sockaddr; copying it into a sockaddr_in avoids reading it through a
// pointer of another type.
std::string ifr_addr_text(const ifreq& ifr) {
  sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
  return ip;
}

TEST_F(EmuNet, InterfaceFactsComeFromTheEmulatedUnit) {
  ifreq ifr;
  ASSERT_EQ(if_ioctl(SIOCGIFADDR, "wlan0", &ifr), 0);
  EXPECT_EQ(ifr_addr_text(ifr), "127.37.100.1");
  EXPECT_EQ(if_ioctl(SIOCGIFADDR, "eth1", &ifr), -1);
  // ENODEV stands for an interface that does not exist. It has to differ from EADDRNOTAVAIL
  // further down, which means that the interface is there but has no address.
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(if_ioctl(SIOCGIFADDR, "eth0", &ifr), -1);

  ASSERT_EQ(if_ioctl(SIOCGIFFLAGS, "wlan0", &ifr), 0);
  EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
  EXPECT_EQ(if_ioctl(SIOCGIFFLAGS, "eth1", &ifr), -1);

  // The unit's own MAC: the one the default world of its root names.
  ASSERT_EQ(if_ioctl(SIOCGIFHWADDR, "wlan0", &ifr), 0);
  unsigned m[6];
  ASSERT_EQ(std::sscanf(emu_world_default_mac(root_.path()).c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2],
                        &m[3], &m[4], &m[5]),
            6);
  // sa_data holds plain chars, which can be signed, so an octet of 0x80 or more would compare as
  // negative without the cast.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t>(ifr.ifr_hwaddr.sa_data[i]), m[i]) << i;

  // USB Ethernet brought up, wlan0 without an address.
  emu_net_set_interface("eth1", true, 0xC0A80A02u);
  emu_net_set_interface("wlan0", true, 0);
  ASSERT_EQ(if_ioctl(SIOCGIFADDR, "eth1", &ifr), 0);
  EXPECT_EQ(ifr_addr_text(ifr), "127.37.10.2");
  EXPECT_EQ(if_ioctl(SIOCGIFADDR, "wlan0", &ifr), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  // Losing the address leaves the interface in place, so the flags query still succeeds where the
  // address query has just failed.
  EXPECT_EQ(if_ioctl(SIOCGIFFLAGS, "wlan0", &ifr), 0);
}

TEST_F(EmuNet, MacAndSignalFollowTheWorldFile) {
  // Makes the default world file, so there is a text to edit.
  emu_world();
  std::string w = read_file(root_.path() + "/emu/world.ini");
  // Replaces everything from the key to the end of its line in the copy w; the file changes only
  // when w is written back, with both values at once.
  auto set = [&](const std::string& key, const std::string& value) {
    size_t at = w.find(key + " =");
    ASSERT_NE(at, std::string::npos);
    size_t eol = w.find('\n', at);
    w.replace(at, eol - at, key + " = " + value);
  };
  set("mac", "02:11:22:33:44:55");
  set("signal_dbm", "-83");
  write_file(root_.path() + "/emu/world.ini", w);

  ifreq ifr;
  // Nothing tells the emulation to reload after the write, so the query itself has to notice that
  // the file has changed.
  ASSERT_EQ(if_ioctl(SIOCGIFHWADDR, "wlan0", &ifr), 0);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(ifr.ifr_hwaddr.sa_data, mac, 6));

  uint8_t stats[32] = {};
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
  // The wireless request carries a pointer, not the data itself: the statistics are written into
  // this buffer, whose size is given with it.
  wrq.u.data.pointer = stats;
  wrq.u.data.length = sizeof stats;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), 0);
  // The level is kept in an unsigned byte, where -83 is stored as 256 - 83 = 173; the cast turns
  // it back into the negative value.
  EXPECT_EQ(static_cast<int8_t>(stats[3]), -83) << "byte 3 is the signal level in dBm";

  emu_net_set_interface("wlan0", false, 0);
  EXPECT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), -1);
  close(fd);
}


// ---- the interface model: what the driver and ifconfig commands leave ----

// The interface as the queries see it: "missing", or "up"/"down" and the address
// ("-" : none) in the loopback form the program reads.
std::string if_view(const char* name) {
  ifreq ifr;
  // The flags are asked for first because they exist for an interface without an address too.
  // ENODEV alone counts as missing; another error gets its own text, so it cannot pass for an
  // expected state.
  if (if_ioctl(SIOCGIFFLAGS, name, &ifr) != 0) return errno == ENODEV ? "missing" : "flags error";
  std::string view = (ifr.ifr_flags & IFF_UP) ? "up " : "down ";
  // The up or down part was saved in view beforehand, since this call clears and refills the same
  // request.
  if (if_ioctl(SIOCGIFADDR, name, &ifr) == 0) return view + ifr_addr_text(ifr);
  return view + (errno == EADDRNOTAVAIL ? "-" : "address error");
}

struct Step {
  const char* command;
  int status;
  const char* wlan0;           // if_view("wlan0") after it
  // The default matches whatever is printed, because an empty text is found at position 0 of any
  // string.
  const char* output = "";     // a text its output holds
};

TEST_F(EmuNet, DriverAndIfconfigCommandsMakeTheInterfaceTable) {
  const Step steps[] = {
      {"ifconfig wlan0", 0, "up 127.37.100.1", "inet addr:192.168.100.1"},  // the defaults, shown
      {"rmmod ath6kl_usb", 0, "missing"},
      {"rmmod cfg80211 && rmmod compat", 0, "missing"},
      {"rmmod compat", 1, "missing", "can't unload module 'compat': No such file or directory"},
      {"insmod /plor/wifi/ath6kl_usb.ko", 1, "missing", "unknown symbol"},  // needs cfg80211
      {"insmod /plor/wifi/compat.ko && insmod /plor/wifi/cfg80211.ko", 0, "missing"},
      {"insmod /plor/wifi/ath6kl_usb.ko", 0, "down -"},
      {"insmod /plor/wifi/ath6kl_usb.ko", 1, "down -", "File exists"},
      {"rmmod cfg80211", 1, "down -", "Resource temporarily unavailable"},  // in use
      {"insmod /plor/wifi/none.ko", 1, "down -", "can't insert '/plor/wifi/none.ko': No such file or directory"},
      {"ifconfig wlan0 up", 0, "up -"},
      {"ifconfig wlan0 192.168.100.7 netmask 255.255.255.0", 1, "up -", "Cannot assign requested address"},
      {"ifconfig wlan0 192.168.100.1 netmask 255.255.255.0", 0, "up 127.37.100.1"},
      {"ifconfig wlan0 down", 0, "down 127.37.100.1"},
      {"ifconfig wlan0 up && ifconfig wlan0 0.0.0.0", 0, "up -"},
      {"ifconfig wlan0 192.168.100.1", 0, "up 127.37.100.1"},
      {"rmmod ath6kl_usb", 0, "missing"},
      {"ifconfig wlan0 up", 1, "missing", "No such device"},
      {"insmod /plor/wifi/ath6kl_usb.ko", 0, "down -"},  // back without what it had
      {"route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1", 0, "down -"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Log and output are new for each step, so a message from an earlier command cannot satisfy a
    // later check.
    LogCapture log;
    std::string out;
    EXPECT_EQ(emu_shell_run(step.command, out), step.status) << out;
    EXPECT_NE(out.find(step.output), std::string::npos) << out;
    EXPECT_EQ(if_view("wlan0"), step.wlan0);
    if (std::string(step.command).find("192.168.100.7") != std::string::npos) {
      EXPECT_TRUE(log.contains("wlan0 takes only the unit's own address 192.168.100.1, not 192.168.100.7"));
    }
  }
}

// Edits one key of the world file, making the default world first if need be. The ASSERT ends only
// this helper, but it still marks the calling test as failed.
void set_world_key(const std::string& root, const std::string& key, const std::string& value) {
  emu_world();
  std::string w = read_file(root + "/emu/world.ini");
  // The newline in front ties the match to the start of a line, so a longer key with the same
  // ending is not taken by mistake. The replacement begins one past it, which keeps the line
  // break.
  size_t at = w.find("\n" + key + " =");
  ASSERT_NE(at, std::string::npos) << key;
  size_t eol = w.find('\n', at + 1);
  w.replace(at + 1, eol - at - 1, key + " = " + value);
  write_file(root + "/emu/world.ini", w);
}

TEST_F(EmuNet, Eth1NeedsItsDriverAndAPluggedAdapter) {
  std::string out;
  EXPECT_EQ(emu_shell_run("insmod /plor/usb_net/mii.ko && insmod /plor/usb_net/usbnet.ko && "
                          "insmod /plor/usb_net/cdc_ether.ko",
                          out),
            0)
      << out;
  // Loading the driver chain is not enough: the interface also needs an adapter in the world, and
  // plugging one in below makes it appear without another command.
  EXPECT_EQ(if_view("eth1"), "missing") << "no adapter in the world";
  set_world_key(root_.path(), "adapter", "1");
  EXPECT_EQ(if_view("eth1"), "down -");
  EXPECT_EQ(emu_shell_run("ifconfig eth1 192.168.11.111;route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1",
                          out),
            0)
      << out;
  // The interface was "down -" before, so giving it an address also brought it up.
  EXPECT_EQ(if_view("eth1"), "up 127.37.11.111");
  EXPECT_EQ(emu_shell_run("ifconfig eth1 10.1.2.3", out), 0) << "eth1 takes the address it is given";
  // Unlike wlan0, eth1 accepts an address outside 192.168, and since the mapping has no loopback
  // form for it, the query reports it as given.
  EXPECT_EQ(if_view("eth1"), "up 10.1.2.3");
  EXPECT_EQ(emu_shell_run("ifconfig eth1 0.0.0.0", out), 0);
  EXPECT_EQ(if_view("eth1"), "up -");
  set_world_key(root_.path(), "adapter", "0");
  EXPECT_EQ(if_view("eth1"), "missing") << "unplugged";
  set_world_key(root_.path(), "adapter", "1");
  EXPECT_EQ(if_view("eth1"), "down -") << "plugged again: without what it had";
  EXPECT_EQ(emu_shell_run("rmmod cdc_ether", out), 0);
  // The adapter is still plugged in here; removing its driver alone makes the interface disappear.
  EXPECT_EQ(if_view("eth1"), "missing");
}

TEST_F(EmuNet, PlainIfconfigListsTheInterfacesThatAreUp) {
  std::string out;
  ASSERT_EQ(emu_shell_run("ifconfig", out), 0);
  EXPECT_NE(out.find("wlan0     Link encap:Ethernet"), std::string::npos) << out;
  EXPECT_NE(out.find("inet addr:192.168.100.1  Bcast:192.168.100.255  Mask:255.255.255.0"), std::string::npos);
  EXPECT_NE(out.find("lo        Link encap:Local Loopback"), std::string::npos);
  // Emptied between runs so that text from the previous command cannot decide the next search,
  // which matters most for the check that wlan0 is absent.
  out.clear();
  ASSERT_EQ(emu_shell_run("ifconfig wlan0 down && ifconfig", out), 0);
  EXPECT_EQ(out.find("wlan0"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(emu_shell_run("ifconfig -a", out), 0);
  EXPECT_NE(out.find("wlan0"), std::string::npos) << "-a lists the ones that are down too";
  out.clear();
  EXPECT_EQ(emu_shell_run("ifconfig eth1", out), 1);
  EXPECT_NE(out.find("eth1: error fetching interface information: Device not found"), std::string::npos);
}

TEST_F(EmuNet, RadioStatisticsNeedANetworkOnceTheModelHasWlan0) {
  uint8_t stats[32] = {};
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
  wrq.u.data.pointer = stats;
  wrq.u.data.length = sizeof stats;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Before any command has touched the interfaces, the defaults count as a working radio link.
  EXPECT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), 0) << "the defaults answer";
  std::string out;
  // This command puts wlan0 under the interface model, and from then on being up is not enough for
  // statistics to exist.
  ASSERT_EQ(emu_shell_run("ifconfig wlan0 up", out), 0);
  EXPECT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), -1) << "up, but neither associated nor an access point";
  // Setting the interface directly overrides the model's state, so the statistics answer again
  // although no network was joined.
  emu_net_set_interface("wlan0", true, 0xC0A86401u);
  EXPECT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), 0) << "a pinned wlan0 answers";
  close(fd);
}

// ---- reachability: a unit without an address reaches no peer ----

TEST_F(EmuNet, WithoutAnAddressOnlyThisPcAndTheUnitItselfAreReachable) {
  // The block number comes from here instead of the fixture's 37, and the table below is built
  // from the same k, so the expectations follow whatever number is given.
  NetBlock block;
  std::string k = std::to_string(block.k());
  setenv("KV_NET", k.c_str(), 1);
  // Each destination and whether it is reached while the unit has no address.
  std::vector<std::pair<std::string, bool>> table;
  // The first three rows are other units, in unit and in loopback form. The rest are this PC,
  // loopback addresses that are not other units, and the unit itself in both forms.
  table.emplace_back("192.168.100.2", false);
  table.emplace_back("192.168.5.9", false);
  table.emplace_back("127." + k + ".100.2", false);
  table.emplace_back("127.0.0.1", true);
  table.emplace_back("127." + k + ".0.9", true);
  table.emplace_back("192.168.100.1", true);
  table.emplace_back("127." + k + ".100.1", true);

  // Tries a datagram and then a TCP connection, and returns a text so that a mismatch shows the
  // errno behind it.
  auto reachable = [](const std::string& ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = addr_of(ip.c_str(), 9);
    errno = 0;
    ssize_t n = port_sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Saved at once, because close and the TCP attempt that follow may change errno before it is
    // judged.
    int err = errno;
    close(fd);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    int c = port_connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int cerr = errno;
    close(tcp);
    // A refused connection counts as reached: the destination answered, it merely has no listener
    // on port 9.
    if (n == 1) return c == 0 || cerr == ECONNREFUSED ? std::string("reached") : "connect " + std::to_string(cerr);
    // Both attempts must fail with ENETUNREACH; a different error in either is reported as a
    // failure of its own kind, not as unreachable.
    return err == ENETUNREACH && c == -1 && cerr == ENETUNREACH ? std::string("unreachable")
                                                                : "send errno " + std::to_string(err);
  };
  std::string out;
  // This first pass proves that each row can be reached at all, so the failures in the second pass
  // come from the missing address alone.
  for (auto& [ip, _] : table) EXPECT_EQ(reachable(ip), "reached") << ip << " with the default address";
  ASSERT_EQ(emu_shell_run("ifconfig wlan0 0.0.0.0", out), 0);
  for (auto& [ip, ok] : table) EXPECT_EQ(reachable(ip), ok ? "reached" : "unreachable") << ip;
  // An address on eth1 alone puts the unit on a network again.
  set_world_key(root_.path(), "adapter", "1");
  ASSERT_EQ(emu_shell_run("insmod /plor/usb_net/mii.ko && insmod /plor/usb_net/usbnet.ko && "
                          "insmod /plor/usb_net/asix.ko && ifconfig eth1 192.168.11.111",
                          out),
            0)
      << out;
  for (auto& [ip, _] : table) EXPECT_EQ(reachable(ip), "reached") << ip << " with eth1's address";
}

}  // namespace
