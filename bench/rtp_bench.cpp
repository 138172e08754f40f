// Packetizing a 1080p access unit into RTP over loopback UDP, with a counting sink: ns per
// packet, against a plain loop of sendto() of the same packet sizes (the kernel's share)
// measured in the same run. "ratio" is packetizer time over plain send time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "platform/rtsp/rtputils.h"

namespace {

// Receives and counts datagrams until stopped.
class CountingSink {
 public:
  CountingSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for an 8 MiB receive buffer so that a burst can queue while the thread is between
    // reads; the kernel may grant less.
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The port in the address is still zero, so the kernel picks a free one and getsockname reads
    // it back for the senders.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout lets the loop look at stop_ again even when nothing arrives. Once the
        // socket is readable, the inner loop empties it without blocking.
        if (poll(&p, 1, 20) > 0) {
          while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) count_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits up to about one poll timeout, and
  // only then is the descriptor closed, so the thread never polls a closed one.
  ~CountingSink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t count() const { return count_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// Builds one NAL unit: a four-byte start code, then 0x65, whose low five bits give type 5, an IDR
// slice. The 0x3C filler has no zero bytes, so no second start code can appear. len must be at
// least 5.
std::vector<uint8_t> access_unit(size_t len) {
  std::vector<uint8_t> f(len, 0x3C);
  f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
  return f;
}

double plain_send_ns(uint16_t port, size_t frame_len) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<uint8_t> pkt(1414, 0x3C);
  // Rounds up, so a partial last chunk counts as a packet: with 1,400-byte chunks, 200,000 bytes
  // give 143 and 22,000 give 16.
  const size_t packets = (frame_len + RTP_MAX_CHUNK - 1) / RTP_MAX_CHUNK;
  const int rounds = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < packets; ++i) {
      sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  close(fd);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (rounds * static_cast<double>(packets));
}

void BM_PacketizeAccessUnit(benchmark::State& state) {
  g_device.dev_type = DEV_TX;
  CountingSink sink;
  const auto len = static_cast<size_t>(state.range(0));
  // The baseline sends to the same sink, so its datagrams are part of sink_count too.
  const double base = plain_send_ns(sink.port(), len);
  RtpSession* s = rtp_session_create(htonl(INADDR_LOOPBACK), sink.port(), RTP_SESSION_TAG);
  if (!s) {
    state.SkipWithError("no RTP session");
    return;
  }
  std::vector<uint8_t> au = access_unit(len);
  uint64_t packets = 0;
  const uint16_t seq0 = s->seq;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint16_t before = s->seq;
    benchmark::DoNotOptimize(rtp_send_h264(s, au.data(), static_cast<int32_t>(au.size())));
    // The cast keeps the difference right when the 16-bit sequence number wraps: from 65500 to 20
    // is 56 packets.
    packets += static_cast<uint16_t>(s->seq - before);
  }
  auto t1 = std::chrono::steady_clock::now();
  (void)seq0;
  double per_packet = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(packets);
  state.counters["packets_per_au"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["ns_per_packet"] = per_packet;
  state.counters["plain_send_ns"] = base;
  state.counters["ratio"] = per_packet / base;
  // Let the sink catch up, then report what arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state.counters["sink_count"] = static_cast<double>(sink.count());
  rtp_session_destroy(s);
}

// An IDR-sized and a P-frame-sized access unit of the 8 Mbit/s 1080p stream.
BENCHMARK(BM_PacketizeAccessUnit)->Arg(200 * 1000)->Arg(22 * 1000)->Unit(benchmark::kMicrosecond);

}  // namespace
