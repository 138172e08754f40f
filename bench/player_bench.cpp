// Standard players against the real units, the way a person would run them.
//
//   player_bench errors [tx|rx] [runs, 8] [pictures, 120] [buffer bytes, 0]
//     starts the transmitter (and for "rx" the receiver, whose relay is then played) and runs
//     ffmpeg "runs" times in turn, each decoding "pictures" video pictures into the null
//     output with ffmpeg's own defaults for the socket buffer and the reordering delay (or
//     with ffmpeg's -buffer_size set to "buffer bytes", when given other than 0). For
//     every run it counts the decoder's complaints ("error while decoding MB", "concealing")
//     and the RTP layer's losses ("RTP: missed N packets", "max delay reached"), and prints
//     each run and the sums. Meanwhile it watches the kernel's figures of ffmpeg's datagram
//     sockets (/proc/net/udp, every 2 ms): the most bytes waiting in one and the datagrams it
//     dropped for want of room, with the time since the player's start of each drop, so a
//     loss can be told apart as a burst that outgrew the buffer or a player that did not read.
//   player_bench session [seconds, 1800] [players, 2]
//     starts the pair, attaches "players" ffmpeg players to the receiver's relay, each told to
//     play "seconds" of video, and reports whether each kept its session to the end: ffmpeg
//     ended by itself with status 0 after that much media, and the relay logged no teardown
//     of any player before then.
//   player_bench burst [seconds, 20] [buffer sizes to ask for, 0 32768 393216]
//     starts the transmitter and plays its video track by a raw RTSP dialogue into a reader
//     of its own that never stops reading (blocked in recv), once for each of a few socket
//     buffer sizes (the system's default and sizes up to what ffmpeg asks for). For each it
//     prints the packets of the largest access unit, the most bytes the kernel still held in
//     the socket behind a datagram just read (its own count, truesize included), the
//     datagrams the kernel dropped and the sequence gaps: how much room the burst of one
//     access unit takes in a player's buffer when the player reads all the time. And the
//     latency a player meets: from each access unit's capture (its RTP timestamp is the
//     capture time on the transmitter's monotonic clock, at 90 kHz, which this PC shares) to
//     the arrival of its last packet, median and 99th percentile, for all units and for the
//     largest (the key frames).
//   player_bench soak [minutes, 40] [sample seconds, 10]
//     starts the pair, plays the transmitter's stream and the receiver's relay with one
//     ffmpeg player each (UDP, decoding into the null output) for "minutes", and samples both
//     units' resident memory (VmRSS) and thread counts every "sample seconds". Prints the
//     curve, the figures at every quarter of the run, and for each unit the least-squares slope
//     over the second half of the run with a verdict: "flat" when that slope is at most
//     0.05 MB a minute (1 MB over 20 minutes, a tenth of the 0.5 MB a minute a receiver grew
//     by while the emulated I2C bus kept 100000 transfers; a decoded picture more, 3 to 4 MB,
//     kept from the middle of the second half on fails it), and the run counts only when both
//     units and both players lived to its end.
//   player_bench stall [seconds, 15]
//     starts the transmitter, plays it with ffmpeg (its defaults, as in "session"), stops the
//     transmitter (SIGSTOP) for "seconds" after 10 s of play and lets it go on again; prints
//     whether ffmpeg went on playing or ended, what it said, and the transmitter's lines about
//     ending the player's session: what a player does with a stream that pauses.
//   player_bench sync [sessions, 10] [seconds between, 20] [receiver's decode ms, 0] [transmitter stop ms, 0]
//     starts the pair with the pulse source as the transmitter's HDMI sound, and for each
//     session measures lip sync in ffmpeg through the receiver's relay and then on the
//     transmitter (each pulse's start against the pictures captured at its second, at the
//     same presentation time), printing each session's offsets, the load, and how many relay
//     sessions were more than 30 ms off. "decode ms" slows the receiver's decoder, so its
//     video feeder falls behind the stream; "transmitter stop ms" stops the transmitter that
//     long (SIGSTOP) before the first session, so the sound it captures has a gap.
//   player_bench gst-sync [the same]
//     the same with GStreamer's rtspsrc as the player: it records both tracks with the
//     timestamps it gives them into a file, which is judged as ffmpeg's runs are.
//
// Every process it starts is ended by its pid; nothing leaves loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/system/lip_sync.h"
#include "tests/system/pair_fixture.h"
#include "tests/system/raw_rtsp.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The kernel's figures of one process's datagram sockets, sampled while it runs.
struct SocketWatch {
  std::atomic<bool> stop{false};
  std::mutex lock;
  long max_queue = 0;      // the most bytes waiting in one socket
  double max_queue_at = 0;  // when (seconds since the start)
  long drops = 0;          // datagrams dropped, all sockets
  std::vector<std::pair<double, long>> drop_times;  // (seconds since the start, drops then)
  std::thread thread;

  static std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      char link[128] = {};
      const std::string path = dir + "/" + e->d_name;
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n > 9 && std::strncmp(link, "socket:[", 8) == 0) out.insert(std::string(link + 8, static_cast<size_t>(n) - 9));
    }
    closedir(d);
    return out;
  }

  void start(pid_t pid) {
    thread = std::thread([this, pid] {
      const auto t0 = Clock::now();
      std::map<std::string, long> last_drops;
      std::set<std::string> inodes;
      int round = 0;
      while (!stop) {
        if (round++ % 50 == 0) inodes = socket_inodes(pid);
        const std::string table = read_file("/proc/net/udp");
        long total = 0, queue_max = 0;
        for (const std::string& l : text_lines(table)) {
          char local[64], remote[64], txrx[64], trtm[64], retr[16];
          unsigned st = 0, uid = 0, timeout = 0, ref = 0;
          unsigned long long inode = 0, ptr = 0, drops = 0;
          int sl = 0;
          if (std::sscanf(l.c_str(), " %d: %63s %63s %x %63s %63s %15s %u %u %llu %u %llx %llu", &sl, local, remote, &st,
                          txrx, trtm, retr, &uid, &timeout, &inode, &ref, &ptr, &drops) != 13)
            continue;
          if (!inodes.count(std::to_string(inode))) continue;
          const char* colon = std::strchr(txrx, ':');
          const long rxq = colon ? std::strtol(colon + 1, nullptr, 16) : 0;
          queue_max = std::max(queue_max, rxq);
          total += static_cast<long>(drops);
          last_drops[std::to_string(inode)] = static_cast<long>(drops);
        }
        {
          std::lock_guard<std::mutex> guard(lock);
          if (queue_max > max_queue) {
            max_queue = queue_max;
            max_queue_at = std::chrono::duration<double>(Clock::now() - t0).count();
          }
          long sum = 0;
          for (auto& kv : last_drops) sum += kv.second;
          if (sum > drops) {
            drops = sum;
            drop_times.emplace_back(std::chrono::duration<double>(Clock::now() - t0).count(), sum);
          }
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // The first and the last moment a drop was seen (seconds since the start), -1 for none.
  std::pair<double, double> drop_span() {
    std::lock_guard<std::mutex> guard(lock);
    if (drop_times.empty()) return {-1, -1};
    return {drop_times.front().first, drop_times.back().first};
  }
  // "t1:n1 t2:n2 ...", the first few drop moments.
  std::string drop_text() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (size_t i = 0; i < drop_times.size() && i < 12; ++i) {
      char b[48];
      std::snprintf(b, sizeof b, "%s%.2fs:%ld", i ? " " : "", drop_times[i].first, drop_times[i].second);
      out += b;
    }
    if (drop_times.size() > 12) out += " ...";
    return out;
  }
};

struct RunCounts {
  int decode_errors = 0;  // "error while decoding MB"
  int concealing = 0;     // "concealing N DC, N AC, N MV errors"
  long missed = 0;        // packets ffmpeg's RTP layer says it missed
  int max_delay = 0;      // "max delay reached"
  int pictures = 0;       // the last "frame=" figure ffmpeg printed
  int status = -1;
  bool ended = false;
};

RunCounts count_player(const std::string& text) {
  RunCounts c;
  for (const std::string& l : text_lines(text)) {
    if (l.find("error while decoding MB") != std::string::npos) ++c.decode_errors;
    if (l.find("concealing") != std::string::npos) ++c.concealing;
    if (l.find("max delay reached") != std::string::npos) ++c.max_delay;
    const size_t m = l.find("RTP: missed ");
    if (m != std::string::npos) c.missed += std::atol(l.c_str() + m + 12);
  }
  // The progress lines end in carriage returns: the last "frame=" anywhere in the text.
  const size_t f = text.rfind("frame=");
  if (f != std::string::npos) c.pictures = std::atoi(text.c_str() + f + 6);
  return c;
}

std::vector<std::string> ffmpeg_argv(const std::string& url, const std::string& transport, int pictures,
                                     int play_seconds, int buffer = 0) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "warning", "-stats",
                                "-rtsp_transport", transport};
  if (buffer > 0) {
    argv.push_back("-buffer_size");
    argv.push_back(std::to_string(buffer));
  }
  for (const std::string& a : {std::string("-i"), url, std::string("-an")}) argv.push_back(a);
  if (pictures > 0) {
    argv.push_back("-frames:v");
    argv.push_back(std::to_string(pictures));
  }
  if (play_seconds > 0) {
    argv.push_back("-t");
    argv.push_back(std::to_string(play_seconds));
  }
  for (const char* a : {"-f", "null", "-"}) argv.push_back(a);
  return argv;
}

// Starts the units the players need; false (with the reason on stderr) when one did not come up.
// tx_more and rx_more, when given, are further sections of the units' world files.
bool start_units(UnitPair& pair, bool with_rx, const std::string& tx_more = "", const std::string& rx_more = "") {
  auto failed = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  };
  bool laid = pair.has_block() && pair.lay_paired();
  if (laid && !tx_more.empty()) laid = pair.lay("tx", "emu/world.ini", UnitPair::tx_world(tx_more));
  if (laid && !rx_more.empty()) laid = pair.lay("rx", "emu/world.ini", "[input]\npresent = 0\n" + rx_more);
  if (!laid) return failed("set-up failed (no free loopback block or unwritable root)");
  if (with_rx) {
    pair.start("rx");
    if (!wait_until([&] { return pair.rx_standby_shown(); }, seconds(90), milliseconds(200))) {
      return failed("the receiver showed no standby picture within 90 s\n" + pair.tail("rx"));
    }
  }
  pair.start("tx");
  if (!wait_until([&] { return pair.run_log("tx").find("TX: have video data") != std::string::npos; }, seconds(120),
                  milliseconds(100))) {
    return failed("the transmitter served no stream within 120 s\n" + pair.tails());
  }
  if (with_rx) {
    auto frame = [&] {
      auto s = pair.stats("rx");
      return s.count("last_frame") ? s["last_frame"] : -1;
    };
    if (!wait_until([&] { return frame() >= 0; }, seconds(120), milliseconds(100))) {
      return failed("the receiver showed no stream picture within 120 s\n" + pair.tails());
    }
  }
  return true;
}

int run_errors(const std::string& unit, int runs, int pictures, const std::string& transport, int buffer) {
  BenchRoot root;
  UnitPair pair(root.path);
  if (!start_units(pair, unit == "rx")) return 1;
  std::printf("ffmpeg %s over %s, %d runs of %d pictures, %s\n", pair.url(unit).c_str(), transport.c_str(), runs,
              pictures,
              buffer > 0 ? ("-buffer_size " + std::to_string(buffer)).c_str() : "ffmpeg's default socket buffer and delay");
  RunCounts sum;
  int runs_with_errors = 0, runs_with_loss = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string out = root.path + "/ffmpeg" + std::to_string(i) + ".out";
    Child ff(ffmpeg_argv(pair.url(unit), transport, pictures, 0, buffer), {}, out);
    SocketWatch watch;
    watch.start(ff.pid());
    int status = -1;
    const bool ended = ff.wait_exit(seconds(180), &status);
    watch.finish();
    RunCounts c = count_player(read_file(out));
    c.status = status;
    c.ended = ended;
    std::printf("run %d: %s status %d, %d pictures, %d 'error while decoding MB', %d 'concealing', %ld packets "
                "missed, %d 'max delay reached'\n",
                i + 1, ended ? "ended" : "killed", status, c.pictures, c.decode_errors, c.concealing, c.missed,
                c.max_delay);
    const auto span = watch.drop_span();
    std::printf("       sockets: at most %ld bytes waiting (%.2f s after the start), %ld datagrams dropped",
                watch.max_queue, watch.max_queue_at, watch.drops);
    if (watch.drops) std::printf(" from %.2f s to %.2f s after the start (%s)", span.first, span.second, watch.drop_text().c_str());
    std::printf("\n");
    if (status != 0) {
      const std::string text = read_file(out);
      std::printf("--- ffmpeg ---\n%s\n", text.size() > 2000 ? text.substr(text.size() - 2000).c_str() : text.c_str());
      std::printf("%s\n", pair.tail(unit, 3000).c_str());
    }
    if (c.decode_errors + c.concealing > 0) ++runs_with_errors;
    if (c.missed > 0 || c.max_delay > 0) ++runs_with_loss;
    sum.decode_errors += c.decode_errors;
    sum.concealing += c.concealing;
    sum.missed += c.missed;
    sum.max_delay += c.max_delay;
    sum.pictures += c.pictures;
  }
  std::printf("all %d runs: %d pictures; runs with decode errors %d, with loss %d; %d 'error while decoding MB', "
              "%d 'concealing', %ld packets missed, %d 'max delay reached'\n",
              runs, sum.pictures, runs_with_errors, runs_with_loss, sum.decode_errors, sum.concealing, sum.missed,
              sum.max_delay);
  return 0;
}

int run_session(int play_seconds, int players) {
  BenchRoot root;
  UnitPair pair(root.path);
  if (!start_units(pair, true)) return 1;
  const size_t rx_log_start = pair.run_log("rx").size();
  std::vector<std::unique_ptr<Child>> ff;
  std::vector<std::string> outs;
  const auto started = Clock::now();
  for (int i = 0; i < players; ++i) {
    outs.push_back(root.path + "/session" + std::to_string(i) + ".out");
    ff.push_back(std::make_unique<Child>(ffmpeg_argv(pair.url("rx"), "udp", 0, play_seconds),
                                         std::vector<std::string>{}, outs.back()));
  }
  std::printf("%d ffmpeg players on %s for %d s of video each\n", players, pair.url("rx").c_str(), play_seconds);
  std::fflush(stdout);
  bool all_kept = true;
  for (int i = 0; i < players; ++i) {
    int status = -1;
    const bool ended = ff[static_cast<size_t>(i)]->wait_exit(seconds(play_seconds + 300), &status);
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string text = read_file(outs[static_cast<size_t>(i)]);
    RunCounts c = count_player(text);
    // ffmpeg's last progress time ("time=HH:MM:SS.cc").
    double media_s = 0;
    const size_t t = text.rfind("time=");
    int h = 0, m = 0;
    double s = 0;
    if (t != std::string::npos && std::sscanf(text.c_str() + t + 5, "%d:%d:%lf", &h, &m, &s) == 3)
      media_s = h * 3600 + m * 60 + s;
    const bool kept = ended && status == 0 && media_s >= play_seconds - 2;
    all_kept = all_kept && kept;
    std::printf("player %d: %s after %.0f s, status %d, %d pictures, %.0f s of media, %ld packets missed, %d decode "
                "errors: %s\n",
                i + 1, ended ? "ended" : "killed", ran, status, c.pictures, media_s, c.missed,
                c.decode_errors + c.concealing, kept ? "kept its session" : "lost its session");
    if (!kept) {
      std::printf("--- player %d ---\n%s\n", i + 1,
                  text.size() > 3000 ? text.substr(text.size() - 3000).c_str() : text.c_str());
    }
  }
  // What the relay said about its players meanwhile: teardowns, time-outs and cuts.
  const std::string rx_log = pair.run_log("rx").substr(rx_log_start);
  int teardowns = 0;
  for (const std::string& l : text_lines(rx_log)) {
    if (l.find("rtsp teardown") != std::string::npos || l.find("DelClientWork") != std::string::npos ||
        l.find("timed out, torn down") != std::string::npos || l.find("closed by") != std::string::npos) {
      ++teardowns;
      std::printf("relay: %s\n", l.c_str());
    }
  }
  std::printf("%s; %d relay lines about ending a player's session\n",
              all_kept ? "every player kept its session" : "a player lost its session", teardowns);
  return all_kept ? 0 : 2;
}

// One request on a raw RTSP connection and its whole reply, "" when none came in time.
std::string rtsp_ask(int fd, const std::string& request) { return ::rtsp_ask(fd, request, seconds(30)); }

// A datagram socket on a free even port of 127.0.0.1 and the odd one above it.
bool open_port_pair(int fds[2], uint16_t* port) {
  for (uint16_t p = 41000; p < 42000; p += 2) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(p);
    sockaddr_in sb = sa;
    sb.sin_port = htons(static_cast<uint16_t>(p + 1));
    if (a >= 0 && b >= 0 && bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb) == 0) {
      fds[0] = a;
      fds[1] = b;
      *port = p;
      return true;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  return false;
}

struct BurstFigures {
  int rcvbuf = 0;            // the socket's buffer as the kernel holds it
  long packets = 0, gaps = 0, frames = 0;
  int largest_unit = 0;      // packets of the largest access unit
  double largest_span_ms = 0;  // from its first packet's arrival to its last's
  double p99_span_ms = 0;      // the same over all units, 99th percentile
  double latency_p50_ms = 0, latency_p99_ms = 0;  // capture to the unit's last packet
  double key_latency_p50_ms = 0;                  // the same for units of 100 packets or more
  uint32_t peak_alloc = 0;   // the most bytes still waiting behind a datagram taken
  uint32_t drops = 0;
};

// Plays the video track for `secs` into a reader that never stops reading; rcvbuf 0 keeps
// the system's default buffer.
bool play_burst(const UnitPair& pair, int rcvbuf, int secs, BurstFigures* f, std::string* why) {
  int ports[2] = {-1, -1};
  uint16_t port = 0;
  if (!open_port_pair(ports, &port)) {
    *why = "no free port pair";
    return false;
  }
  if (rcvbuf > 0) setsockopt(ports[0], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof f->rcvbuf;
  getsockopt(ports[0], SOL_SOCKET, SO_RCVBUF, &f->rcvbuf, &len);
  const std::string ip = pair.ip("tx"), url = pair.url("tx");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(554);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string setup;
  int id = 0;
  if (ok) {
    rtsp_ask(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    setup = rtsp_ask(fd, "SETUP " + url + "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                             std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n\r\n");
    const size_t at = setup.find("Session: ");
    ok = at != std::string::npos && std::sscanf(setup.c_str() + at, "Session: %d", &id) == 1;
  }
  if (ok) {
    ok = rtsp_ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + std::to_string(id) +
                          "\r\nRange: npt=0.000-\r\n\r\n")
             .find("200 OK") != std::string::npos;
  }
  if (!ok) {
    *why = "the RTSP dialogue failed: " + setup;
  } else {
    timeval tv{0, 200000};
    setsockopt(ports[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto end = Clock::now() + seconds(secs);
    bool seen = false;
    uint16_t last = 0;
    int unit = 0;
    Clock::time_point unit_first{};
    std::vector<double> spans;
    std::vector<double> latencies, key_latencies;
    uint8_t buf[2048];
    while (Clock::now() < end) {
      const ssize_t n = recv(ports[0], buf, sizeof buf, 0);
      if (n < 12) continue;
      uint32_t mem[SK_MEMINFO_VARS] = {};
      socklen_t ml = sizeof mem;
      if (getsockopt(ports[0], SOL_SOCKET, SO_MEMINFO, mem, &ml) == 0) {
        // What still waits behind the datagram just taken.
        f->peak_alloc = std::max(f->peak_alloc, mem[SK_MEMINFO_RMEM_ALLOC]);
      }
      const uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
      if (seen && static_cast<uint16_t>(seq - last) != 1) f->gaps += static_cast<uint16_t>(seq - last) - 1;
      seen = true;
      last = seq;
      ++f->packets;
      if (unit++ == 0) unit_first = Clock::now();
      if (buf[1] & 0x80) {
        ++f->frames;
        const double span = std::chrono::duration<double, std::milli>(Clock::now() - unit_first).count();
        spans.push_back(span);
        // The capture time from the 90 kHz timestamp: the monotonic clock now, less the
        // ticks since (the timestamp wraps at 2^32 ticks).
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        const uint32_t ts = uint32_t{buf[4]} << 24 | uint32_t{buf[5]} << 16 | uint32_t{buf[6]} << 8 | buf[7];
        const auto now_ticks = static_cast<uint32_t>(now_us * 9 / 100);
        const double age_ms = static_cast<double>(static_cast<uint32_t>(now_ticks - ts)) / 90.0;
        if (age_ms < 10000) {
          latencies.push_back(age_ms);
          if (unit >= 100) key_latencies.push_back(age_ms);
        }
        if (unit >= f->largest_unit) {
          f->largest_unit = unit;
          f->largest_span_ms = span;
        }
        unit = 0;
      }
    }
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t ml = sizeof mem;
    if (getsockopt(ports[0], SOL_SOCKET, SO_MEMINFO, mem, &ml) == 0) f->drops = mem[SK_MEMINFO_DROPS];
    if (!spans.empty()) {
      std::sort(spans.begin(), spans.end());
      f->p99_span_ms = spans[std::min(spans.size() - 1, spans.size() * 99 / 100)];
    }
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      f->latency_p50_ms = latencies[latencies.size() / 2];
      f->latency_p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    if (!key_latencies.empty()) {
      std::sort(key_latencies.begin(), key_latencies.end());
      f->key_latency_p50_ms = key_latencies[key_latencies.size() / 2];
    }
    rtsp_ask(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + std::to_string(id) + "\r\n\r\n");
  }
  if (fd >= 0) close(fd);
  close(ports[0]);
  close(ports[1]);
  return ok;
}

int run_burst(int secs, std::vector<int> sizes) {
  BenchRoot root;
  UnitPair pair(root.path);
  if (!start_units(pair, false)) return 1;
  std::printf("readers that never stop reading, %d s each, on %s\n", secs, pair.url("tx").c_str());
  // 0: the system's default; 393216 is what ffmpeg asks for (the kernel doubles it).
  if (sizes.empty()) sizes = {0, 32768, 393216};
  for (int asked : sizes) {
    BurstFigures f;
    std::string why;
    bool played = false;
    // A SETUP fails while the transmitter's interface has no address (its access point
    // starts again when it has had no receiver for a while): tried again a little later.
    for (int tries = 0; tries < 10 && !played; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(seconds(2));
      f = BurstFigures{};
      played = play_burst(pair, asked, secs, &f, &why);
    }
    if (!played) {
      std::fprintf(stderr, "%s\n%s\n", why.c_str(), pair.tail("tx", 4000).c_str());
      return 1;
    }
    std::printf("buffer %7d bytes (asked %6d): %ld packets in %ld access units, largest %d packets (first to last "
                "%.2f ms; p99 of all units %.2f ms); at most %u bytes waiting; %u dropped, %ld missing by sequence; "
                "capture to last packet %.1f ms median, %.1f ms p99, key frames %.1f ms median\n",
                f.rcvbuf, asked, f.packets, f.frames, f.largest_unit, f.largest_span_ms, f.p99_span_ms, f.peak_alloc,
                f.drops, f.gaps, f.latency_p50_ms, f.latency_p99_ms, f.key_latency_p50_ms);
    std::fflush(stdout);
  }
  return 0;
}

int run_stall(int stall_s) {
  BenchRoot root;
  UnitPair pair(root.path);
  if (!start_units(pair, false)) return 1;
  const size_t log_start = pair.run_log("tx").size();
  const std::string out = root.path + "/stall.out";
  Child ff(ffmpeg_argv(pair.url("tx"), "udp", 0, 60), {}, out);
  std::this_thread::sleep_for(seconds(10));
  const int before = count_player(read_file(out)).pictures;
  pair.child("tx")->signal(SIGSTOP);
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(seconds(stall_s));
  pair.child("tx")->signal(SIGCONT);
  int status = -1;
  const bool ended = ff.wait_exit(seconds(120), &status);
  const double ran = std::chrono::duration<double>(Clock::now() - stopped).count();
  const std::string text = read_file(out);
  RunCounts c = count_player(text);
  std::printf("ffmpeg on %s, 60 s asked, the transmitter stopped for %d s after %d pictures: %s %.0f s after the "
              "stop, status %d, %d pictures in all\n",
              pair.url("tx").c_str(), stall_s, before, ended ? "ended" : "killed", ran, status, c.pictures);
  for (const std::string& l : text_lines(text)) {
    if (l.find("frame=") == std::string::npos && !l.empty()) std::printf("ffmpeg: %s\n", l.c_str());
  }
  for (const std::string& l : text_lines(pair.run_log("tx").substr(log_start))) {
    if (l.find("rtsp teardown") != std::string::npos || l.find("DelClientWork") != std::string::npos ||
        l.find("timed out, torn down") != std::string::npos || l.find("closed by") != std::string::npos)
      std::printf("transmitter: %s\n", l.c_str());
  }
  return 0;
}

// Lip sync in GStreamer: rtspsrc (whose rtpbin puts the tracks in sync by the sender
// reports) records 15 s of both tracks, depayloaded and parsed but not decoded, with the
// timestamps it gives them, into a Matroska file, which is then judged as ffmpeg's runs are.
LipSyncRun gst_lip_sync_measure(const std::string& url, const std::string& prefix) {
  LipSyncRun r;
  const std::string out = prefix + "-gst.out", file = prefix + ".mkv";
  const std::vector<std::string> argv{
      "/usr/bin/gst-launch-1.0", "-e", "rtspsrc", "location=" + url, "protocols=udp", "name=s", "s.", "!", "queue",
      "!", "rtph264depay", "!", "h264parse", "!", "m.", "s.", "!", "queue", "!", "rtpmp4gdepay", "!", "aacparse", "!",
      "m.", "matroskamux", "name=m", "!", "filesink", "location=" + file};
  {
    Child gst(argv, {}, out);
    std::this_thread::sleep_for(seconds(15));  // the length of the recording
    gst.signal(SIGINT);  // -e: an end of stream, the file closed whole
    int status = -1;
    if (!gst.wait_exit(seconds(30), &status)) r.failure = "gst-launch did not end within 30 s of its stop";
  }
  const std::string said = read_file(out);
  std::remove(out.c_str());
  if (r.failure.empty()) r = lip_sync_measure({"-i", file}, prefix);
  if (!r.failure.empty()) r.failure += "\n" + said;
  std::remove(file.c_str());
  return r;
}

// The 1-minute load average, as /proc/loadavg has it.
std::string load_now() {
  std::string l = read_file("/proc/loadavg");
  return l.substr(0, l.find(' '));
}

int run_sync(bool gst, int sessions, int pause_s, int decode_ms, int tx_stop_ms) {
  BenchRoot root;
  UnitPair pair(root.path);
  const std::string rx_more = decode_ms > 0 ? "[board]\ndecode_ms = " + std::to_string(decode_ms) + "\n" : "";
  if (!start_units(pair, true, lip_sync_world_audio(), rx_more)) return 1;
  std::printf("lip sync in %s, %d sessions each on the relay %s and on the transmitter %s, %d s apart; the "
              "receiver's decoder %s\n",
              gst ? "GStreamer" : "ffmpeg", sessions, pair.url("rx").c_str(), pair.url("tx").c_str(), pause_s,
              decode_ms > 0 ? ("takes at least " + std::to_string(decode_ms) + " ms a picture").c_str() : "as fast as this PC");
  std::printf("each line: the sound's start after its picture's, ms (median, least, most, pulses), pictures on "
              "their capture time\n");
  if (tx_stop_ms > 0) {
    // A transmitter held up for longer than its sound input waits: the sound it captures has
    // a gap, which the receiver relays.
    pair.child("tx")->signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(tx_stop_ms));
    pair.child("tx")->signal(SIGCONT);
    std::printf("the transmitter was stopped for %d ms before the first session\n", tx_stop_ms);
    std::this_thread::sleep_for(seconds(3));
  }
  std::fflush(stdout);
  int off = 0, measured = 0;
  for (int i = 0; i < sessions; ++i) {
    if (i > 0) std::this_thread::sleep_for(seconds(pause_s));
    for (const std::string unit : {"rx", "tx"}) {
      const std::string load = load_now();
      const std::string prefix = root.path + "/sync-" + unit + std::to_string(i);
      const LipSyncRun r = gst ? gst_lip_sync_measure(pair.url(unit), prefix)
                               : lip_sync_measure(TxUnitFixture::player_input(pair.url(unit)), prefix);
      if (!r.failure.empty()) {
        std::printf("session %2d %s (load %s): not measured: %s\n", i + 1, unit.c_str(), load.c_str(), r.failure.c_str());
        std::fflush(stdout);
        continue;
      }
      std::vector<double> e = r.errors_ms;
      std::sort(e.begin(), e.end());
      const double median = e[e.size() / 2];
      if (unit == "rx") {
        ++measured;
        if (std::fabs(median) > 30) ++off;
      }
      std::printf("session %2d %s (load %s): %+6.1f ms (%+.1f to %+.1f, %zu pulses), %zu of %zu pictures on time\n",
                  i + 1, unit.c_str(), load.c_str(), median, e.front(), e.back(), e.size(), r.on_time, r.time_codes);
      std::fflush(stdout);
    }
  }
  std::printf("relay sessions with the sound more than 30 ms off its picture: %d of %d measured\n", off, measured);
  return 0;
}

// A figure of /proc/PID/status ("VmRSS", "Threads"), in its own unit (kB for sizes); -1 when
// the process or the line is gone.
long proc_status_figure(pid_t pid, const std::string& key) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  for (const std::string& l : text_lines(text)) {
    if (l.compare(0, key.size() + 1, key + ":") == 0) return std::atol(l.c_str() + key.size() + 1);
  }
  return -1;
}

// The least-squares slope of y over x.
double fit_slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

int run_soak(int minutes, int sample_s) {
  BenchRoot root;
  UnitPair pair(root.path);
  if (!start_units(pair, true)) return 1;
  const pid_t tx = pair.child("tx")->pid(), rx = pair.child("rx")->pid();
  // Each player is asked for a minute more than the soak, so both play to its end.
  const int play_s = minutes * 60 + 60;
  const std::string tx_out = root.path + "/soak_tx_player.out", rx_out = root.path + "/soak_rx_player.out";
  Child tx_player(ffmpeg_argv(pair.url("tx"), "udp", 0, play_s), {}, tx_out);
  Child rx_player(ffmpeg_argv(pair.url("rx"), "udp", 0, play_s), {}, rx_out);
  std::printf("soak of %d min: transmitter pid %d, receiver pid %d; ffmpeg on %s (pid %d) and on %s (pid %d); "
              "VmRSS every %d s\n",
              minutes, tx, rx, pair.url("tx").c_str(), tx_player.pid(), pair.url("rx").c_str(), rx_player.pid(),
              sample_s);
  std::printf("%8s %10s %10s %8s %8s %9s %9s\n", "min", "tx MB", "rx MB", "tx thr", "rx thr", "tx pics", "rx pics");
  std::fflush(stdout);
  struct Sample {
    double min;
    double tx_mb, rx_mb;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  bool alive = true;
  for (auto next = start;; next += seconds(sample_s)) {
    std::this_thread::sleep_until(next);
    const double at = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
    const long tx_kb = proc_status_figure(tx, "VmRSS"), rx_kb = proc_status_figure(rx, "VmRSS");
    alive = tx_kb > 0 && rx_kb > 0 && tx_player.running() && rx_player.running();
    samples.push_back({at, tx_kb / 1024.0, rx_kb / 1024.0});
    std::printf("%8.2f %10.1f %10.1f %8ld %8ld %9d %9d\n", at, tx_kb / 1024.0, rx_kb / 1024.0,
                proc_status_figure(tx, "Threads"), proc_status_figure(rx, "Threads"),
                count_player(read_file(tx_out)).pictures, count_player(read_file(rx_out)).pictures);
    std::fflush(stdout);
    if (!alive || next >= end) break;
  }
  if (!alive) {
    std::printf("a unit or a player ended before the soak's end: the run does not count\n");
    for (const auto* out : {&tx_out, &rx_out}) {
      const std::string text = read_file(*out);
      std::printf("--- %s ---\n%s\n", out->c_str(), text.size() > 2000 ? text.substr(text.size() - 2000).c_str() : text.c_str());
    }
    std::printf("%s\n", pair.tails().c_str());
    return 1;
  }
  std::printf("figures:");
  for (int quarter = 0; quarter <= 4; ++quarter) {
    const double want = minutes * quarter / 4.0;
    const Sample* best = &samples.front();
    for (const Sample& s : samples)
      if (std::abs(s.min - want) < std::abs(best->min - want)) best = &s;
    std::printf(" | %.0f min: tx %.1f, rx %.1f MB", best->min, best->tx_mb, best->rx_mb);
  }
  std::printf("\n");
  constexpr double kFlatMbPerMin = 0.05;
  bool flat = true;
  for (const char* unit : {"tx", "rx"}) {
    std::vector<double> x, y;
    for (const Sample& s : samples) {
      if (s.min < minutes / 2.0) continue;
      x.push_back(s.min);
      y.push_back(unit == std::string("tx") ? s.tx_mb : s.rx_mb);
    }
    const double slope = fit_slope(x, y);
    const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    const bool unit_flat = slope <= kFlatMbPerMin;
    flat = flat && unit_flat;
    std::printf("%s: last %.0f min slope %+.3f MB/min (%.1f .. %.1f MB): %s\n", unit, minutes / 2.0, slope,
                y.empty() ? 0 : *lo, y.empty() ? 0 : *hi, unit_flat ? "flat" : "growing");
  }
  std::printf("verdict: %s (flat: a least-squares slope of at most %.2f MB/min over the second half)\n",
              flat ? "flat" : "growing", kFlatMbPerMin);
  return flat ? 0 : 3;
}

// A mode's whole-number arguments from argv[first] on, each its default when left out.
std::vector<int> int_args(int argc, char** argv, int first, std::vector<int> values) {
  for (size_t i = 0; i < values.size() && first + static_cast<int>(i) < argc; ++i)
    values[i] = std::atoi(argv[first + static_cast<int>(i)]);
  return values;
}

// A mode called wrongly: its usage line, and the exit status of a wrong call.
int usage(const char* program, const std::string& line) {
  std::fprintf(stderr, "usage: %s %s\n", program, line.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "errors") {
    const std::string unit = argc > 2 ? argv[2] : "tx";
    const auto a = int_args(argc, argv, 3, {8, 120, 0});  // runs, pictures, buffer bytes
    if ((unit != "tx" && unit != "rx") || a[0] <= 0 || a[1] <= 0 || a[2] < 0)
      return usage(argv[0], "errors [tx|rx] [runs] [pictures] [buffer bytes]");
    // The servers serve RTP over UDP only (no interleaved TCP).
    return run_errors(unit, a[0], a[1], "udp", a[2]);
  }
  if (mode == "session") {
    const auto a = int_args(argc, argv, 2, {1800, 2});  // seconds, players
    if (a[0] <= 0 || a[1] <= 0) return usage(argv[0], "session [seconds] [players]");
    return run_session(a[0], a[1]);
  }
  if (mode == "soak") {
    const auto a = int_args(argc, argv, 2, {40, 10});  // minutes, sample seconds
    if (a[0] <= 0 || a[1] <= 0) return usage(argv[0], "soak [minutes] [sample seconds]");
    return run_soak(a[0], a[1]);
  }
  if (mode == "stall") {
    const auto a = int_args(argc, argv, 2, {15});  // seconds
    if (a[0] <= 0) return usage(argv[0], "stall [seconds]");
    return run_stall(a[0]);
  }
  if (mode == "sync" || mode == "gst-sync") {
    // sessions, seconds between, the receiver's decode ms, the transmitter's stop ms
    const auto a = int_args(argc, argv, 2, {10, 20, 0, 0});
    if (a[0] <= 0 || a[1] < 0 || a[2] < 0 || a[3] < 0)
      return usage(argv[0], mode + " [sessions] [seconds between] [receiver's decode ms] [transmitter stop ms]");
    return run_sync(mode == "gst-sync", a[0], a[1], a[2], a[3]);
  }
  if (mode == "burst") {
    const int secs = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (secs <= 0) return usage(argv[0], "burst [seconds] [buffer sizes to ask for, 0 32768 393216]");
    return run_burst(secs, sizes);
  }
  std::fprintf(stderr, "usage: %s errors [tx|rx] [runs] [pictures] [buffer bytes] | burst [seconds] [sizes] | stall [seconds] | session [seconds] [players] | [gst-]sync [sessions] [seconds between] [decode ms] [stop ms] | soak [minutes] [sample seconds]\n",
               argv[0]);
  return 2;
}
