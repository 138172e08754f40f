// The transmitter-receiver pair end to end: capture-to-display latency of the 1920x1080 input
// encoded at 45 a second, over 30 s, read from the time code the capture writes into every
// picture and the receiver's output reads back: the output logs every picture it shows (its
// capture and display times) into a ring file that this program reads as it fills; the
// frames lost beyond the capture's design come from its stats file. Beside it, in the same run, a GStreamer pipeline doing the same job on
// this PC: the same synthetic picture with the same time code, written into gst-launch-1.0
// (x264enc at the unit's settings, rtph264pay, udpsink) and taken from another
// (udpsrc, rtph264depay, avdec_h264) on loopback, the time code read from every decoded
// picture here. Prints one line for each and one of their ratios ("pair" or "peer" as the
// argument runs one half alone). Every process it starts is ended by its pid; nothing leaves
// loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "tests/system/pair_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 45;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
constexpr auto kWarmUp = seconds(5);
constexpr auto kWindow = seconds(30);

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// CPU time (user + system) a process has used so far, in seconds; -1 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  size_t pos = paren + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

struct Figures {
  bool ok = false;
  std::string why;  // when not ok
  std::vector<double> latency_ms;
  uint64_t lost = 0;
  uint64_t shown = 0;
  double seconds = 0;
  double cpu_a = -1, cpu_b = -1;  // share of one core: transmitter / sender, receiver
};

// ---- the pair ----

// Reads the records the receiver's output added to its ring file ($KV_ROOT/emu/shown.ring:
// a 64-bit count, then records of capture time, shown time and frame number, 64 bits each,
// record i at i % kShownRing) since `seen`, and appends each one's latency.
constexpr uint64_t kShownRing = 4096;
void read_shown_ring(const std::string& path, uint64_t* seen, std::vector<double>* latency_ms) {
  const std::string ring = read_file(path);
  if (ring.size() < 8) return;
  uint64_t count = 0;
  std::memcpy(&count, ring.data(), 8);
  if (*seen == UINT64_MAX) *seen = count;  // the window starts with the next picture
  if (count - *seen > kShownRing) *seen = count - kShownRing;  // read too late: the oldest are gone
  for (; *seen < count; ++*seen) {
    const size_t at = 8 + static_cast<size_t>(*seen % kShownRing) * 24;
    if (at + 24 > ring.size()) break;
    uint64_t rec[3];
    std::memcpy(rec, ring.data() + at, sizeof rec);
    if (rec[1] >= rec[0]) latency_ms->push_back(static_cast<double>(rec[1] - rec[0]) / 1000.0);
  }
}

Figures measure_pair() {
  Figures f;
  BenchRoot root;
  UnitPair pair(root.path);
  if (!pair.has_block() || !pair.lay_paired()) {
    f.why = "set-up failed (no free loopback block or unwritable root)";
    return f;
  }
  // The receiver first, with its output up, then the transmitter.
  pair.start("rx");
  if (!wait_until([&] { return pair.rx_standby_shown(); }, seconds(90), milliseconds(200))) {
    f.why = "the receiver showed no standby picture within 90 s\n" + pair.tail("rx");
    return f;
  }
  pair.start("tx");
  auto served = [&] { return pair.run_log("tx").find("TX: have video data") != std::string::npos; };
  auto frame = [&] {
    auto s = pair.stats("rx");
    return s.count("last_frame") ? s["last_frame"] : -1;
  };
  if (!wait_until(served, seconds(120), milliseconds(100))) {
    f.why = "the transmitter served no stream within 120 s\n" + pair.tails();
    return f;
  }
  if (!wait_until([&] { return frame() >= 0; }, seconds(120), milliseconds(100))) {
    f.why = "the receiver showed no stream picture within 120 s\n" + pair.tails();
    return f;
  }
  // Let the stream settle (the first pictures after joining), then read the latency of every
  // picture the receiver shows over the window.
  std::this_thread::sleep_for(kWarmUp);
  const std::string ring_path = pair.root("rx") + "/emu/shown.ring";
  uint64_t ring_seen = UINT64_MAX;
  read_shown_ring(ring_path, &ring_seen, &f.latency_ms);
  const pid_t tx = pair.child("tx")->pid(), rx = pair.child("rx")->pid();
  auto start_stats = pair.stats("rx");
  const double tx_cpu0 = cpu_seconds(tx), rx_cpu0 = cpu_seconds(rx);
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < kWindow) {
    std::this_thread::sleep_for(milliseconds(200));
    read_shown_ring(ring_path, &ring_seen, &f.latency_ms);
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double tx_cpu1 = cpu_seconds(tx), rx_cpu1 = cpu_seconds(rx);
  std::this_thread::sleep_for(milliseconds(1100));  // the stats file's next rewrite
  std::map<std::string, long long> last = pair.stats("rx");
  if (tx_cpu0 >= 0 && tx_cpu1 >= 0) f.cpu_a = (tx_cpu1 - tx_cpu0) / f.seconds;
  if (rx_cpu0 >= 0 && rx_cpu1 >= 0) f.cpu_b = (rx_cpu1 - rx_cpu0) / f.seconds;
  f.lost = static_cast<uint64_t>(std::max(0LL, last["lost"] - start_stats["lost"]));
  f.shown = static_cast<uint64_t>(std::max(0LL, last["shown_stream"] - start_stats["shown_stream"]));
  int st_tx = -1, st_rx = -1;
  bool rx_ended = pair.stop("rx", &st_rx), tx_ended = pair.stop("tx", &st_tx);
  if (!rx_ended || !tx_ended) std::fprintf(stderr, "a unit did not end on SIGTERM and was killed\n");
  f.ok = !f.latency_ms.empty();
  if (!f.ok) f.why = "no latency sample in the window\n" + pair.tails();
  return f;
}

// ---- the GStreamer peer ----

// A gst-launch-1.0 whose standard input or output is a pipe of ours, its diagnostics going
// to a file; ended by its pid.
class GstChild {
 public:
  // feed: we write its standard input; otherwise we read its standard output.
  GstChild(const std::vector<std::string>& pipeline, bool feed, const std::string& err_file) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // Room for a third of a picture in the pipe: fewer wake-ups per picture either way.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(feed ? p[0] : devnull, 0);
      dup2(feed ? devnull : p[1], 1);
      std::vector<char*> args;
      static char gst[] = "/usr/bin/gst-launch-1.0";
      static char quiet[] = "-q";
      args.push_back(gst);
      args.push_back(quiet);
      for (auto& a : pipeline) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    fd_ = feed ? p[1] : p[0];
    close(feed ? p[0] : p[1]);
  }
  ~GstChild() {
    close_pipe();
    end();
  }
  GstChild(const GstChild&) = delete;
  GstChild& operator=(const GstChild&) = delete;
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  void close_pipe() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // SIGTERM, then SIGKILL when it has not ended within 5 s.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto limit = Clock::now() + seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > limit) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The synthetic picture of the emulated capture: eight colour bars with a little luma noise
// (four variants), a white bar that sweeps across the lowest quarter every 2 s, and the time
// code. NV12, as the capture makes it.
class SyntheticPicture {
 public:
  SyntheticPicture() {
    std::vector<uint8_t> y_row(kWidth), uv_row(kWidth);
    auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    for (int x = 0; x < kWidth; ++x) {
      uint8_t rgb[3];
      mpp_emu_vi_bar_rgb(x, kWidth, rgb);
      y_row[x] = clamp(16 + 0.257 * rgb[0] + 0.504 * rgb[1] + 0.098 * rgb[2]);
      if (x % 2 == 0) {
        uv_row[x] = clamp(128 - 0.148 * rgb[0] - 0.291 * rgb[1] + 0.439 * rgb[2]);
        uv_row[x + 1] = clamp(128 + 0.439 * rgb[0] - 0.368 * rgb[1] - 0.071 * rgb[2]);
      }
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (auto& l : luma_) {
      l.resize(static_cast<size_t>(kWidth) * kHeight);
      for (size_t i = 0; i < l.size(); ++i) {
        int v = y_row[i % kWidth] + noise(rng);
        l[i] = static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
      }
    }
    chroma_.resize(static_cast<size_t>(kWidth) * kHeight / 2);
    for (int y = 0; y < kHeight / 2; ++y) std::memcpy(&chroma_[static_cast<size_t>(y) * kWidth], uv_row.data(), kWidth);
  }
  // Frame n into out (kFrameBytes), stamped with the time now.
  void make(uint32_t n, std::vector<uint8_t>* out) {
    out->resize(kFrameBytes);
    uint8_t* y = out->data();
    uint8_t* uv = y + static_cast<size_t>(kWidth) * kHeight;
    std::memcpy(y, luma_[n % 4].data(), luma_[0].size());
    std::memcpy(uv, chroma_.data(), chroma_.size());
    const int bar_w = std::max(2, kWidth / 40) & ~1;
    const uint64_t sweep = kFps * 2;
    const int bar_x = static_cast<int>((n % sweep) * static_cast<uint64_t>(kWidth - bar_w) / sweep) & ~1;
    for (int r = kHeight * 3 / 4; r < kHeight; ++r) std::memset(y + static_cast<size_t>(r) * kWidth + bar_x, 235, bar_w);
    for (int r = kHeight * 3 / 8; r < kHeight / 2; ++r)
      std::memset(uv + static_cast<size_t>(r) * kWidth + bar_x, 128, bar_w);
    mpp_emu_timecode_write(y, kWidth, uv, kWidth, kWidth, kHeight, monotonic_us(), n);
  }

 private:
  std::vector<uint8_t> luma_[4];
  std::vector<uint8_t> chroma_;
};

// A UDP port on 127.0.0.1 that nobody holds now.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Figures measure_peer() {
  Figures f;
  BenchRoot root;  // for the players' diagnostics
  const int port = free_udp_port();
  if (port <= 0) {
    f.why = "no UDP port on 127.0.0.1";
    return f;
  }
  // The unit's encoder settings: ultrafast with zero-latency tuning (sliced threads, no
  // B-frames, no look-ahead), 8 Mbit/s with a one-second buffer, a key frame every 90. The
  // pipe is read a pipe-full at a time, and a leaky queue of two pictures stands before the
  // encoder: the source never waits for the encoder (as the capture does not), and a picture
  // the encoder has no time for is dropped and counted as lost.
  GstChild receiver({"udpsrc", "address=127.0.0.1", "port=" + std::to_string(port), "buffer-size=4194304",
                     "caps=application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96", "!",
                     "rtph264depay", "!", "avdec_h264", "!", "video/x-raw,format=I420", "!", "fdsink", "fd=1",
                     "sync=false"},
                    false, root.path + "/receiver.err");
  GstChild sender({"fdsrc", "fd=0", "blocksize=1048576", "!", "rawvideoparse",
                   "width=" + std::to_string(kWidth), "height=" + std::to_string(kHeight), "format=nv12",
                   "framerate=" + std::to_string(kFps) + "/1", "!", "queue", "leaky=downstream", "max-size-buffers=2",
                   "max-size-bytes=0", "max-size-time=0", "!", "x264enc", "tune=zerolatency",
                   "speed-preset=ultrafast", "bitrate=8000", "vbv-buf-capacity=1000", "key-int-max=90", "threads=4",
                   "!", "rtph264pay", "config-interval=-1", "pt=96", "!", "udpsink", "host=127.0.0.1",
                   "port=" + std::to_string(port), "sync=false", "async=false"},
                  true, root.path + "/sender.err");
  if (receiver.pid() <= 0 || sender.pid() <= 0 || receiver.fd() < 0 || sender.fd() < 0) {
    f.why = "gst-launch-1.0 could not be started";
    return f;
  }

  struct Shown {
    uint32_t n;
    double latency_ms;
    Clock::time_point at;
  };
  std::mutex lock;
  std::vector<Shown> shown;
  std::thread reader([&] {
    std::vector<uint8_t> frame(kFrameBytes);
    while (read_all(receiver.fd(), frame.data(), frame.size())) {
      const uint64_t now = monotonic_us();
      uint64_t t;
      uint32_t n;
      if (!mpp_emu_timecode_read(frame.data(), kWidth, kWidth, kHeight, &t, &n)) continue;
      std::lock_guard<std::mutex> g(lock);
      shown.push_back({n, static_cast<double>(now - t) / 1000.0, Clock::now()});
    }
  });

  // The source at 45 a second, on the clock; its frame numbers from 0.
  SyntheticPicture picture;
  std::vector<uint8_t> frame;
  const auto period = std::chrono::microseconds(1000000 / kFps);
  auto next = Clock::now();
  const auto started = next;
  Clock::time_point window_start{}, window_end{};
  uint32_t first_in_window = 0, last_in_window = 0;
  bool in_window = false, got_any = false;
  double sender_cpu0 = -1, receiver_cpu0 = -1, sender_cpu1 = -1, receiver_cpu1 = -1;
  for (uint32_t n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto now = Clock::now();
    if (!got_any) {
      std::lock_guard<std::mutex> g(lock);
      got_any = !shown.empty();
      if (got_any) window_start = now + kWarmUp;
      if (!got_any && now - started > seconds(60)) break;
    }
    if (got_any && !in_window && now >= window_start) {
      in_window = true;
      first_in_window = n;
      sender_cpu0 = cpu_seconds(sender.pid());
      receiver_cpu0 = cpu_seconds(receiver.pid());
    }
    if (in_window && now >= window_start + kWindow) {
      window_end = now;
      last_in_window = n - 1;
      sender_cpu1 = cpu_seconds(sender.pid());
      receiver_cpu1 = cpu_seconds(receiver.pid());
      break;
    }
    picture.make(n, &frame);
    if (!write_all(sender.fd(), frame.data(), frame.size())) break;
  }
  // The last pictures of the window are on their way: give them a second, then end both.
  if (window_end != Clock::time_point{}) {
    const size_t wanted = last_in_window;
    wait_until(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          return !shown.empty() && shown.back().n >= wanted;
        },
        seconds(1), milliseconds(10));
  }
  sender.close_pipe();
  sender.end();
  receiver.end();
  reader.join();  // the receiver's end closed its output
  receiver.close_pipe();

  if (window_end == Clock::time_point{}) {
    f.why = got_any ? "the peer stopped before the end of the window"
                    : "the peer pipeline delivered no picture within 60 s\n" + read_file(root.path + "/sender.err") +
                          read_file(root.path + "/receiver.err");
    return f;
  }
  f.seconds = std::chrono::duration<double>(window_end - window_start).count();
  std::set<uint32_t> numbers;
  for (const Shown& s : shown) {
    if (s.n < first_in_window || s.n > last_in_window) continue;
    f.latency_ms.push_back(s.latency_ms);
    numbers.insert(s.n);
  }
  f.shown = numbers.size();
  f.lost = (last_in_window - first_in_window + 1) - numbers.size();
  if (sender_cpu0 >= 0 && sender_cpu1 >= 0) f.cpu_a = (sender_cpu1 - sender_cpu0) / f.seconds;
  if (receiver_cpu0 >= 0 && receiver_cpu1 >= 0) f.cpu_b = (receiver_cpu1 - receiver_cpu0) / f.seconds;
  f.ok = !f.latency_ms.empty();
  if (!f.ok) f.why = "no picture of the window arrived";
  return f;
}

double median(const std::vector<double>& v) { return bench_percentile(v, 0.5); }
double p99(const std::vector<double>& v) { return bench_percentile(v, 0.99); }

void print_pair(const Figures& f) {
  if (!f.ok) {
    std::printf("pair 1080p45 capture-to-display: not measured: %s\n", f.why.c_str());
  } else {
    std::printf("pair 1080p45 capture-to-display over %.0f s: median %.1f ms, p99 %.1f ms (%zu pictures shown, each "
                "read), %llu frames lost beyond the capture's design, %llu stream "
                "pictures shown (%.1f a second); CPU transmitter %.0f%%, receiver %.0f%% of a core\n",
                f.seconds, median(f.latency_ms), p99(f.latency_ms), f.latency_ms.size(),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.shown), f.shown / f.seconds,
                f.cpu_a * 100, f.cpu_b * 100);
  }
  std::fflush(stdout);
}

void print_peer(const Figures& f) {
  if (!f.ok) {
    std::printf("gstreamer peer 1080p45: not measured: %s\n", f.why.c_str());
  } else {
    std::printf("gstreamer peer 1080p45 (x264enc ! rtph264pay ! udpsink / udpsrc ! rtph264depay ! avdec_h264, "
                "loopback) over %.0f s: median %.1f ms, p99 %.1f ms (%zu pictures), %llu frames lost of %llu; CPU "
                "sender %.0f%%, receiver %.0f%% of a core\n",
                f.seconds, median(f.latency_ms), p99(f.latency_ms), f.latency_ms.size(),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.lost + f.shown),
                f.cpu_a * 100, f.cpu_b * 100);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "pair" or "peer" runs only that half; both run by default, the pair first and then the
  // peer, so that each has the PC to itself.
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "pair" && only != "peer") {
    std::fprintf(stderr, "usage: %s [pair|peer]\n", argv[0]);
    return 2;
  }
  const bool run_pair = only != "peer", run_peer = only != "pair";
  // A peer process that ends early makes our write fail instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  Figures pair, peer;
  if (run_pair) {
    pair = measure_pair();
    print_pair(pair);
  }
  if (run_peer) {
    peer = measure_peer();
    print_peer(peer);
  }
  if (pair.ok && peer.ok) {
    std::printf("pair against gstreamer peer: median latency ratio %.2f, p99 latency ratio %.2f, frames lost %llu "
                "against %llu\n",
                median(pair.latency_ms) / median(peer.latency_ms), p99(pair.latency_ms) / p99(peer.latency_ms),
                static_cast<unsigned long long>(pair.lost), static_cast<unsigned long long>(peer.lost));
    std::fflush(stdout);
  }
  return (!run_pair || pair.ok) && (!run_peer || peer.ok) ? 0 : 1;
}
