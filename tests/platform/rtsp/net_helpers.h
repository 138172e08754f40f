// Loopback sockets for the streaming-transport tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

inline sockaddr_in loopback(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline uint32_t addr_of(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}

// Bytes waiting in the receive queue of the UDP socket bound to `at` (or to the any-address
// on its port), from /proc/net/udp; -1 when no such socket is listed.
inline long udp_queued_bytes(const sockaddr_in& at) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long found = -1;
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';  // the heading
  while (found < 0 && std::fgets(line, sizeof line, f)) {
    unsigned la = 0, lp = 0;
    unsigned long txq = 0, rxq = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %*8X:%*4X %*2X %lX:%lX", &la, &lp, &txq, &rxq) != 4) continue;
    // Addresses are listed as the 32-bit word in memory order, ports in host order.
    if (lp == ntohs(at.sin_port) && (la == at.sin_addr.s_addr || la == 0)) found = static_cast<long>(rxq);
  }
  std::fclose(f);
  return found;
}

// A UDP socket on a loopback address that collects datagrams.
class UdpPeer {
 public:
  explicit UdpPeer(const char* ip = "127.0.0.1") : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(ip, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = local_port(fd_);
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  uint32_t addr() const { return addr_of(ip_.c_str()); }

  // The next datagram, or an empty vector after the wait. The default wait is for a datagram
  // that is due: generous, so that a busy machine does not fail the test; a check that nothing
  // comes passes a short wait of its own.
  std::vector<uint8_t> recv(int timeout_ms = kDueMs, sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> buf(65536);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return {};
    if (from) *from = f;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Every datagram until none comes for settle_ms.
  std::vector<std::vector<uint8_t>> recv_all(int settle_ms = 100) {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      auto d = recv(settle_ms);
      if (d.empty()) return out;
      out.push_back(std::move(d));
    }
  }
  // The n datagrams that are due (each waited for generously), then any that follow within
  // settle_ms: a caller that expects exactly n compares the size.
  std::vector<std::vector<uint8_t>> recv_count(size_t n, int settle_ms = 50) {
    std::vector<std::vector<uint8_t>> out;
    while (out.size() < n) {
      auto d = recv(kDueMs);
      if (d.empty()) return out;
      out.push_back(std::move(d));
    }
    for (auto more = recv_all(settle_ms); auto& d : more) out.push_back(std::move(d));
    return out;
  }
  static constexpr int kDueMs = 10000;
  // Sends a datagram and returns at once: for datagrams that must never reach a queue.
  void send_now(const std::vector<uint8_t>& data, const sockaddr_in& to) {
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Sends a datagram and returns once it waits in the receive queue of the socket at `to`,
  // so that code under test that reads without waiting finds it even on a busy machine
  // (where the kernel may hand loopback packets on later).
  void send_to(const std::vector<uint8_t>& data, const sockaddr_in& to) {
    long before = udp_queued_bytes(to);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (before < 0) return;  // not a socket of this machine's table
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDueMs);
    while (udp_queued_bytes(to) <= before && std::chrono::steady_clock::now() < end) {
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }

 private:
  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A connected TCP pair on loopback: `server` as accepted, `client` as connected.
struct TcpPair {
  int server = -1;
  int client = -1;
  explicit TcpPair(const char* ip = "127.0.0.1") {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(ip, 0);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    a.sin_port = htons(local_port(ls));
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(ls, nullptr, nullptr);
    close(ls);
  }
  // Takes two descriptors the caller connected itself.
  TcpPair(int server_fd, int client_fd) : server(server_fd), client(client_fd) {}
  ~TcpPair() {
    if (client >= 0) close(client);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
};

// One read of what arrives on a socket, appended to `got`; false when the time passed or
// the peer closed first.
inline bool read_more(int fd, std::string* got, std::chrono::steady_clock::time_point end) {
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, left) <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got->append(buf, static_cast<size_t>(n));
  return true;
}

// Reads what arrives on a socket until `until` is in it or the time passes.
// The default wait is for a reply that is due: generous, for a busy machine.
inline std::string read_until(int fd, const std::string& until, int timeout_ms = 10000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(until) == std::string::npos && read_more(fd, &got, end)) {
  }
  return got;
}

// The next `count` RTSP replies on a socket, each whole: its header and the body its
// Content-Length announces, however the stream is cut into reads (a read may end inside a
// header or a body). Fewer when the peer closes or the time passes first. For replies the
// caller has asked for all at once: what comes after the last of them is not kept.
inline std::vector<std::string> read_replies(int fd, size_t count, int timeout_ms = 10000) {
  std::vector<std::string> replies;
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (replies.size() < count) {
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      unsigned long body = 0;
      const size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) body = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      const size_t whole = head + 4 + body;
      if (got.size() >= whole) {
        replies.push_back(got.substr(0, whole));
        got.erase(0, whole);
        continue;
      }
    }
    if (!read_more(fd, &got, end)) break;
  }
  return replies;
}

inline void send_text(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Bytes that arrived on the TCP socket local -> remote but that its owner has not read yet
// (the receive queue of /proc/net/tcp); -1 when no such socket is listed.
inline long tcp_unread_bytes(const sockaddr_in& local, const sockaddr_in& remote) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  long found = -1;
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';  // the heading
  while (found < 0 && std::fgets(line, sizeof line, f)) {
    unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
    unsigned long txq = 0, rxq = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %lX:%lX", &la, &lp, &ra, &rp, &st, &txq, &rxq) != 7) continue;
    // Addresses are listed as the 32-bit word in memory order, ports in host order.
    if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
        rp == ntohs(remote.sin_port))
      found = static_cast<long>(rxq);
  }
  std::fclose(f);
  return found;
}
