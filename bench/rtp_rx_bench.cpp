// Reassembling a 1080p access unit from the transmitter's RTP packets into g_video_fifo
// (fragments into the frame buffer, the put into a slot, the get), in packets a second,
// against the packetizer's packets a second over loopback UDP measured in the same run.
// Each frame carries an SPS and a PPS that the SDP's sets replace. "ratio" is reassembly
// packets/s over packetizer packets/s: above 1, the receiver keeps up with its sender.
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

#include "bench/bench_support.h"
#include "common/device_state.h"
#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An access unit: SPS, PPS and an IDR slice of body bytes that hold no start code.
Bytes access_unit(size_t len) {
  Bytes f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(2 + i % 251);
  const uint8_t head[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5,
                          0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0, 0, 0, 1, 0x65};
  for (size_t i = 0; i < sizeof head && i < len; ++i) f[i] = head[i];
  return f;
}

// The packets the transmitter's packetizer writes for a frame: a local packet pair keeps
// their boundaries and holds the sender back while the reader catches up.
std::vector<Bytes> packetize(const Bytes& frame) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  std::vector<Bytes> packets;
  std::thread reader([&] {
    Bytes buf(2048);
    for (ssize_t n; (n = recv(fds[1], buf.data(), buf.size(), 0)) > 0;) packets.emplace_back(buf.begin(), buf.begin() + n);
  });
  RtpSession s;
  s.sock = fds[0];
  s.peer.sin_family = AF_INET;
  s.peer.sin_port = htons(9);
  s.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.ts_us = 1000000;
  s.own_client = 1;
  rtp_send_h264(&s, frame.data(), static_cast<int32_t>(frame.size()));
  shutdown(fds[0], SHUT_WR);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  return packets;
}

// A loopback UDP port whose datagrams a thread reads and throws away.
class DrainingSink {
 public:
  DrainingSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
        }
      }
    });
  }
  ~DrainingSink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The packetizer's packets a second for this frame, sending to loopback UDP.
double packetizer_packets_per_s(const Bytes& frame) {
  DrainingSink sink;
  RtpSession s;
  s.sock = socket(AF_INET, SOCK_DGRAM, 0);
  s.peer.sin_family = AF_INET;
  s.peer.sin_port = htons(sink.port());
  s.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rounds = 100;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) rtp_send_h264(&s, frame.data(), static_cast<int32_t>(frame.size()));
  auto t1 = std::chrono::steady_clock::now();
  close(s.sock);
  // Every frame here is fragmented: one packet per 1,400 bytes.
  const double per_frame = static_cast<double>((frame.size() + RTP_MAX_CHUNK - 1) / RTP_MAX_CHUNK);
  const double packets = rounds * per_frame;
  return packets / std::chrono::duration<double>(t1 - t0).count();
}

void BM_ReassembleAccessUnit(benchmark::State& state) {
  BenchRoot root;
  log_set_silent(true);
  g_device.dev_type = DEV_TX;
  if (ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES) != 0) {
    state.SkipWithError("no video ring");
    return;
  }
  const Bytes frame = access_unit(static_cast<size_t>(state.range(0)));
  // The SDP's sets, of the stream's lengths: every frame gets them substituted.
  rtp_rx_set_sps(frame.data() + 4, 11);
  rtp_rx_set_pps(frame.data() + 19, 4);
  const std::vector<Bytes> packets = packetize(frame);
  const double tx_rate = packetizer_packets_per_s(frame);
  // Fresh sequence numbers every round, as a running stream has them (rewritten outside the
  // timed part).
  std::vector<Bytes> round = packets;
  uint16_t seq = 0;
  uint64_t fed = 0, frames = 0;
  std::chrono::steady_clock::duration busy{};
  VideoFifoSlot slot;
  for (auto _ : state) {
    for (auto& p : round) {
      p[2] = static_cast<uint8_t>(seq >> 8);
      p[3] = static_cast<uint8_t>(seq);
      ++seq;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : round) rtp_rx_packet(p.data(), static_cast<int32_t>(p.size()));
    while (ringfifo_video_get(&slot) > 0) ++frames;
    busy += std::chrono::steady_clock::now() - t0;
    fed += round.size();
  }
  const double rx_rate = static_cast<double>(fed) / std::chrono::duration<double>(busy).count();
  state.counters["packets_per_au"] = static_cast<double>(packets.size());
  state.counters["rx_packets_per_s"] = rx_rate;
  state.counters["tx_packets_per_s"] = tx_rate;
  state.counters["ratio"] = rx_rate / tx_rate;
  // Every round must give one whole frame, or the figure means nothing.
  state.counters["frames_per_au"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  ringfifo_video_free();
}

// An IDR-sized and a P-frame-sized access unit of the 8 Mbit/s 1080p stream, and the
// largest frame the buffer holds.
BENCHMARK(BM_ReassembleAccessUnit)->Arg(200 * 1000)->Arg(22 * 1000)->Arg(2073600)->Unit(benchmark::kMicrosecond);

}  // namespace
