// The send scheduler's put-to-first-packet latency: a frame put into the video FIFO until
// its first RTP packet arrives at a playing client on loopback, against a plain loopback
// datagram's send-to-receive time measured in the same run. "ratio" is the scheduler's
// latency over the plain one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/rtsp/send_scheduler.h"

namespace {

// Binds to a port the kernel chooses and returns it through port; the caller owns the descriptor
// and closes it.
int udp_on_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns true if a datagram arrives within the timeout, false on timeout or poll error. It also
// discards all that is queued by then, so one call can swallow several packets.
bool wait_datagram(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[2048];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  return true;
}

// Sends one datagram at a time and waits for it, so the mean covers the send, the wake-up from
// poll and the read, with no queueing behind earlier packets.
double plain_latency_ns(int sink, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  char pkt[1414] = {};
  const int rounds = 500;
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    wait_datagram(sink, 1000);
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  close(fd);
  return total / rounds;
}

void BM_PutToFirstPacket(benchmark::State& state) {
  g_device.dev_type = DEV_TX_NET;  // no keep-alive thread
  if (ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES) != 0 || ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES) != 0) {
    state.SkipWithError("alloc failed");
    return;
  }
  uint16_t port = 0;
  int sink = udp_on_loopback(&port);
  const double base = plain_latency_ns(sink, port);

  RtspTrack track;
  track.kind = 0;
  track.rtp = rtp_session_create(htonl(INADDR_LOOPBACK), port, RTP_SESSION_TAG);
  // Cleared before the scheduler starts and again after schedule_exit, so a later run in this
  // process begins from zero.
  g_schedule_stop = 0;
  schedule_init();
  // The scheduler is handed the address of a local, which stays in scope until after
  // schedule_remove and schedule_exit.
  int slot = schedule_add(&track, nullptr);
  schedule_start(slot);
  std::vector<uint8_t> au(22 * 1000, 0x3C);
  // A start code and a type 7 NAL header (0x67 & 0x1F), followed by filler without zeros, so the
  // buffer reads as a single NAL unit.
  au[0] = 0, au[1] = 0, au[2] = 0, au[3] = 1, au[4] = 0x67;

  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ringfifo_video_put(au.data(), static_cast<int32_t>(au.size()), RINGFIFO_FRAME_KEY, 0);
    if (!wait_datagram(sink, 1000)) {
      state.SkipWithError("no packet");
      break;
    }
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    // Let the rest of the frame's packets go before the next put.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    // A zero timeout only empties the socket. A packet left over from this frame would otherwise
    // end the next round's wait at once and make its latency look too short.
    wait_datagram(sink, 0);
    state.ResumeTiming();
  }
  // The track leaves the scheduler and the scheduler shuts down before the session and the FIFOs
  // it works with are released.
  schedule_remove(slot);
  schedule_exit();
  g_schedule_stop = 0;
  rtp_session_destroy(track.rtp);
  close(sink);
  ringfifo_video_free();
  ringfifo_audio_free();
  // n stays zero if the very first wait fails, and the means would then divide by zero.
  if (n > 0) {
    state.counters["latency_us"] = total / static_cast<double>(n) / 1000.0;
    state.counters["plain_us"] = base / 1000.0;
    state.counters["ratio"] = total / static_cast<double>(n) / base;
  }
}

// With a fixed count the library doesn't call the function repeatedly to find one, which would
// redo the baseline and the scheduler setup each time.
BENCHMARK(BM_PutToFirstPacket)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
