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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/device_state.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

sockaddr_in addr_of(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string local_of(int fd, uint16_t* port = nullptr) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port) *port = ntohs(a.sin_port);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

class EmuNet : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", "37", 1);
    emu_net_reset_interfaces();
    g_device.dev_type = DEV_TX;
  }
  void TearDown() override {
    unsetenv("KV_NET");
    emu_net_reset_interfaces();
  }
  TempRoot root_;
};

struct BindCase {
  int32_t role;
  const char* world_address;  // "" : by role
  const char* bind_to;
  const char* expect;  // nullptr: refused
};

void PrintTo(const BindCase& c, std::ostream* os) {
  *os << "role " << c.role << " world '" << c.world_address << "' bind " << c.bind_to;
}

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
  LogCapture log;
  int r = port_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (c.expect) {
    ASSERT_EQ(r, 0) << std::strerror(errno);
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

INSTANTIATE_TEST_SUITE_P(Cases, EmuNetBind, ::testing::ValuesIn(kBindCases));

TEST_F(EmuNet, DatagramToAUnitAddressArrivesOnLoopbackFromTheUnitAddress) {
  // The peer: a receiver's port on 127.37.100.2.
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in rx_addr = addr_of("127.37.100.2", 0);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr), 0);
  uint16_t rx_port = 0;
  local_of(rx, &rx_port);

  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = addr_of("192.168.100.2", rx_port);
  ASSERT_EQ(port_sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  EXPECT_EQ(local_of(tx), "127.37.100.1") << "the sending socket was bound to the unit address first";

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

TEST_F(EmuNet, DestinationsOutsideLoopbackAreRefused) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (const char* ip : {"8.8.8.8", "10.0.0.1", "172.16.0.1", "255.255.255.255"}) {
    LogCapture log;
    sockaddr_in to = addr_of(ip, 9);
    errno = 0;
    EXPECT_EQ(port_sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1) << ip;
    EXPECT_EQ(errno, ENETUNREACH) << ip;
    EXPECT_TRUE(log.contains(std::string(ip) + " refused")) << ip;
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(port_connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), -1) << ip;
    close(tcp);
  }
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
  sockaddr_in any = addr_of("0.0.0.0", 0);
  ASSERT_EQ(port_bind(ls, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  uint16_t port = 0;
  EXPECT_EQ(local_of(ls, &port), "127.37.100.1");

  // A station (another unit on the same block) connects to the access point's address.
  g_device.dev_type = DEV_RX;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ap = addr_of("192.168.100.1", port);
  ASSERT_EQ(port_connect(c, reinterpret_cast<sockaddr*>(&ap), sizeof ap), 0) << std::strerror(errno);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int s = port_accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(s, 0);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "127.37.100.2");
  close(s);
  close(c);
  close(ls);
}

TEST_F(EmuNet, KvNetSelectsTheBlock) {
  setenv("KV_NET", "0", 1);
  EXPECT_EQ(emu_net_text(emu_net_map(0xC0A86401u)), "127.0.100.1");
  setenv("KV_NET", "255", 1);
  EXPECT_EQ(emu_net_text(emu_net_map(0xC0A86401u)), "127.255.100.1");
  setenv("KV_NET", "256", 1);  // out of range: the default block
  EXPECT_EQ(emu_net_block(), 0);
  setenv("KV_NET", "12x", 1);
  EXPECT_EQ(emu_net_block(), 0);
  EXPECT_EQ(emu_net_map(0x08080808u), 0u);
  EXPECT_EQ(emu_net_map(0x7F000001u), 0x7F000001u);
}

int if_ioctl(unsigned long request, const char* name, ifreq* ifr) {
  std::memset(ifr, 0, sizeof *ifr);
  std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int r = port_if_ioctl(fd, request, ifr);
  close(fd);
  return r;
}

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
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t>(ifr.ifr_hwaddr.sa_data[i]), m[i]) << i;

  // USB Ethernet brought up, wlan0 without an address.
  emu_net_set_interface("eth1", true, 0xC0A80A02u);
  emu_net_set_interface("wlan0", true, 0);
  ASSERT_EQ(if_ioctl(SIOCGIFADDR, "eth1", &ifr), 0);
  EXPECT_EQ(ifr_addr_text(ifr), "127.37.10.2");
  EXPECT_EQ(if_ioctl(SIOCGIFADDR, "wlan0", &ifr), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  EXPECT_EQ(if_ioctl(SIOCGIFFLAGS, "wlan0", &ifr), 0);
}

TEST_F(EmuNet, MacAndSignalFollowTheWorldFile) {
  emu_world();
  std::string w = read_file(root_.path() + "/emu/world.ini");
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
  ASSERT_EQ(if_ioctl(SIOCGIFHWADDR, "wlan0", &ifr), 0);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(ifr.ifr_hwaddr.sa_data, mac, 6));

  uint8_t stats[32] = {};
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
  wrq.u.data.pointer = stats;
  wrq.u.data.length = sizeof stats;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), 0);
  EXPECT_EQ(static_cast<int8_t>(stats[3]), -83) << "byte 3 is the signal level in dBm";

  emu_net_set_interface("wlan0", false, 0);
  EXPECT_EQ(port_if_ioctl(fd, SIOCGIWSTATS, &wrq), -1);
  close(fd);
}

}  // namespace
