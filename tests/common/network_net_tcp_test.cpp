#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/network_ap_service_net_tcp.h"
#include "common/network_sta_client_net_tcp.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDeadlineMs = 20000;

sockaddr_in loop_addr(int k, int last, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::string ip = "127." + std::to_string(k) + ".100." + std::to_string(last);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A plain listener of the test on the access point's address.
int listen_on(int k, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loop_addr(k, 1, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for fd to become readable; true when it did within the time.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class NetLink : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KV_NET", std::to_string(block.k()).c_str(), 1);
    port_path("/");
  }
  void TearDown() override {
    sta_client_net_stop();
    EXPECT_EQ(g_sta_client_net_running, 0);
    if (g_ap_service_net_listen_fd >= 0) close(g_ap_service_net_listen_fd);
    g_ap_service_net_listen_fd = -1;
  }
  NetBlock block;
  TempRoot root;
  LogCapture log;
};

// The client connects from the unit's own address to the access point's, holds the
// connection without sending, and closes it only when asked to stop: the stop ends its hold
// and returns once the thread has closed the connection and ended.
TEST_F(NetLink, ClientConnectsAndHolds) {
  g_device.dev_type = DEV_TX_NET;
  int lfd = listen_on(block.k(), NET_LINK_PORT);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(sta_client_net_start(), 0);
  ASSERT_TRUE(readable(lfd, kDeadlineMs));
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int conn = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(conn, 0);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), "127." + std::to_string(block.k()) + ".100.2");
  ASSERT_TRUE(wait_until([&] { return log.contains("connect success ! cli_fd = "); }, 20s));
  EXPECT_TRUE(log.contains("connect ... cli_fd = "));
  EXPECT_FALSE(log.contains("connect fail"));

  // Held: nothing arrives and the connection is not closed while the client runs.
  EXPECT_FALSE(readable(conn, 300));
  EXPECT_EQ(g_sta_client_net_running, 1);

  sta_client_net_stop();
  EXPECT_EQ(g_sta_client_net_running, 0) << "the thread has ended when the stop returns";
  ASSERT_TRUE(readable(conn, kDeadlineMs)) << "the client closed its end before its thread ended";
  char c;
  EXPECT_EQ(recv(conn, &c, 1, 0), 0) << "the client closed without sending";
  close(conn);
  close(lfd);
}

// With nobody on the port the client says so once and its thread ends; nothing retries.
TEST_F(NetLink, ClientWithoutAListenerFailsOnce) {
  g_device.dev_type = DEV_TX_NET;
  ASSERT_TRUE(NetBlock::port_free(block.k(), NET_LINK_PORT));
  ASSERT_EQ(sta_client_net_start(), 0);
  ASSERT_TRUE(wait_until([] { return g_sta_client_net_running == 0; }, 20s));
  EXPECT_EQ(log.count("connect fail"), 1u);
  EXPECT_FALSE(log.contains("connect success"));
  EXPECT_EQ(sta_client_net_connect(), -1) << "a later connect fails the same way";
}

// The listening routine binds the unit's address on the link port, and can bind it again
// while a connection of the previous socket lingers (address reuse).
TEST_F(NetLink, ListeningSocketReopensOverALingeringConnection) {
  g_device.dev_type = DEV_RX_NET;
  ASSERT_EQ(ap_service_net_open_socket(), 0);
  int first = g_ap_service_net_listen_fd;
  ASSERT_GE(first, 0);
  EXPECT_TRUE(log.contains("service fd = " + std::to_string(first)));
  EXPECT_TRUE(log.contains("listen ..."));

  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loop_addr(block.k(), 1, NET_LINK_PORT);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = accept(first, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The server side closes first: its end of the connection stays on the port (TIME_WAIT).
  close(conn);
  char c;
  ASSERT_TRUE(readable(cli, kDeadlineMs));
  EXPECT_EQ(recv(cli, &c, 1, 0), 0);
  close(cli);

  ASSERT_EQ(ap_service_net_open_socket(), 0);
  EXPECT_TRUE(log.contains("close master socket fd " + std::to_string(first)));
  int second = g_ap_service_net_listen_fd;
  ASSERT_GE(second, 0);
  cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  close(cli);
}

// A port held by another listener: the bind fails and no socket is left open.
TEST_F(NetLink, ListeningSocketBindFailure) {
  g_device.dev_type = DEV_RX_NET;
  int other = listen_on(block.k(), NET_LINK_PORT);
  ASSERT_GE(other, 0);
  EXPECT_EQ(ap_service_net_open_socket(), -2);
  EXPECT_TRUE(log.contains("bind err"));
  EXPECT_EQ(g_ap_service_net_listen_fd, -1);
  close(other);
}

// The server side's thread only pauses and ends: the link port stays closed.
TEST_F(NetLink, ServerSideNeverOpensThePort) {
  g_device.dev_type = DEV_RX_NET;
  EXPECT_EQ(ap_service_net_thread(nullptr), nullptr);
  EXPECT_TRUE(NetBlock::port_free(block.k(), NET_LINK_PORT));
  EXPECT_EQ(g_ap_service_net_listen_fd, -1);
}

}  // namespace
