// The transmitter-receiver pair end to end against GStreamer pipelines doing the same job
// on this PC, in turns within one run (pair, peer, peer, pair, ...: each has the PC to itself
// while it is measured). Both carry the 1920x1080 picture at 45 a second at 8192 kbit/s CBR
// with the same libx264 settings, and both are measured on every picture shown: the time
// code the capture (or, for the peer, this program) writes into each picture is read back
// where it is shown. The pair's receiver logs every picture it shows into a ring file
// ($KV_ROOT/emu/shown.ring) that this program reads as it fills. The peer runs in this
// process, fed and read through GStreamer's own interface: appsrc ! x264enc ! rtph264pay !
// udpsink and udpsrc ! rtph264depay ! avdec_h264 ! appsink on loopback, its decoder once
// slice-threaded as the receiver's is and once with the element's own default.
// Prints for each round and for all rounds together: median and p99 latency, frames shown
// against sent, captured frames dropped before the encoder, CPU per unit (for the peer its
// sending and its receiving threads); for the pair each unit's CPU split into the codecs and
// the rest (the emulated board's threads, the program's), and the time each picture spent in
// each stage (capture wait, encode, FIFO and scheduler, network, reassembly, decode, display)
// from the stamps the emulation writes ($KV_ROOT/emu/stages.ring); then the pair/peer ratios.
// Arguments: [pair|peer|both] [rounds, 2] [seconds a round, 15] [busy loops a CPU, 0] [the
// pair's link rate in kbit/s, 0]; the busy loops (child processes bound to each CPU this
// program may run on) load the PC for the whole run, so pin it with taskset to load only
// those; the link rate (world [link] rate_kbps of both units) makes each picture's packets
// cross the emulated air at that rate, so a key frame's air time is in the pair's figures
// (a datagram reaches the receiver once it has crossed the air: it shows in "network").
// With "starve [runs, 3] [steady seconds, 10] [busy loops a CPU, 1]" it measures the pair's
// recovery from a CPU shortage instead: a steady stretch, then 10 s of busy loops, then the
// time from the loops' end until every picture shown has a latency under 150 ms, and the
// latency's median, p99 and longest gap between pictures in the 10 s after.
// Every process it starts is ended by its pid; nothing leaves loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
}

#include "bench/bench_support.h"
#include "emu/emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "platform/rtsp/rtputils.h"
#include "tests/system/pair_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 45;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
constexpr auto kWarmUp = seconds(5);
constexpr int kPeerKbps = 8192;  // the unit's default channel rate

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

// The stages a picture passes, in order; each one's time runs from the end of the one
// before (the first from the capture).
constexpr int kStages = 7;
const char* const kStageNames[kStages] = {"capture wait", "encode", "FIFO, scheduler and sending", "network",
                                          "reassembly, FIFO and feeder", "decode", "display"};

// CPU of one process over the window, split by thread: the codecs (libx264's threads,
// libavcodec's, and the share the video decoder and the AAC kit take of the program's threads
// that call them), the rest of the emulated board (its capture, scaler, encoder channel,
// output and audio device threads), and the program itself.
struct CpuSplit {
  double codec = 0, board = 0, product = 0;  // share of one core
  // The program's threads by name: share of one core, and context switches a second (the
  // times a thread went to sleep or was put off: about its wake-ups).
  std::map<std::string, std::pair<double, double>> program;
  double total() const { return codec + board + product; }
};

// The names the program gives its front panel status thread and its fan thread.
constexpr const char* kPanelStatusThread = "lcd_uart_status";
constexpr const char* kFanThread = "gpio_fan";

struct Figures {
  bool ok = false;
  std::string why;  // when not ok
  std::vector<double> latency_ms;
  // Frames the capture meant a viewer to see in the window (for the pair the 45 of every 60
  // its design keeps): those shown, and those lost on the way, wherever they were lost.
  uint64_t meant = 0;
  uint64_t shown = 0;  // distinct frames shown in the window
  uint64_t lost = 0;   // meant - shown: the pair's beyond the capture's design
  uint64_t sent = 0;   // frames the sender sent in the window
  uint64_t capture_dropped = 0;  // captured frames dropped before the encoder took them
  double seconds = 0;
  double cpu_a = -1, cpu_b = -1;  // share of one core: transmitter / sender, receiver
  CpuSplit split_a, split_b;      // the pair's units only
  // The pair: per shown picture whose stamps all came; the peer: only the encode, of each
  // picture of the window the encoder took.
  std::vector<double> stage_ms[kStages];
  std::string settings;  // what the sender's encoder was set to
  std::string skips;     // the pair only: what the units said they skipped
  void add(const Figures& r) {
    ok = ok || r.ok;
    if (!r.ok && why.empty()) why = r.why;
    latency_ms.insert(latency_ms.end(), r.latency_ms.begin(), r.latency_ms.end());
    const double w0 = seconds, w1 = r.seconds, w = w0 + w1;
    auto mix = [&](double a, double b) { return w > 0 ? (a * w0 + b * w1) / w : 0; };
    cpu_a = mix(cpu_a, r.cpu_a), cpu_b = mix(cpu_b, r.cpu_b);
    auto mix_split = [&](CpuSplit& a, const CpuSplit& b) {
      a.codec = mix(a.codec, b.codec), a.board = mix(a.board, b.board), a.product = mix(a.product, b.product);
      std::map<std::string, std::pair<double, double>> names;
      for (const auto& [n, v] : a.program) names[n] = {mix(v.first, 0), mix(v.second, 0)};
      for (const auto& [n, v] : b.program) names[n].first += mix(0, v.first), names[n].second += mix(0, v.second);
      a.program = names;
    };
    mix_split(split_a, r.split_a);
    mix_split(split_b, r.split_b);
    meant += r.meant, lost += r.lost, shown += r.shown, sent += r.sent, capture_dropped += r.capture_dropped;
    seconds = w;
    for (int i = 0; i < kStages; ++i) stage_ms[i].insert(stage_ms[i].end(), r.stage_ms[i].begin(), r.stage_ms[i].end());
    if (settings.empty()) settings = r.settings;
  }
};

// ---- the pair ----

// Each thread of a process now: its name, CPU ticks and context switches so far.
struct ThreadUse {
  std::string name;
  double ticks = 0;
  double switches = 0;
};
double context_switches(const std::string& status) {
  double n = 0;
  for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    const size_t at = status.find(key);
    if (at != std::string::npos) n += std::atof(status.c_str() + at + std::strlen(key));
  }
  return n;
}
std::map<int, ThreadUse> thread_ticks(pid_t pid) {
  std::map<int, ThreadUse> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = read_file(dir + "/" + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < stat.size() && fields.size() < 13) {
      size_t end = stat.find(' ', pos);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(pos, end - pos));
      pos = end + 1;
    }
    if (fields.size() < 13) continue;
    out[std::atoi(e->d_name)] = {stat.substr(open + 1, close - open - 1), std::stod(fields[11]) + std::stod(fields[12]),
                                 context_switches(read_file(dir + "/" + e->d_name + "/status"))};
  }
  return out;
}

// The split of what the threads took between two readings; codec_in_callers_s is the codecs'
// CPU time inside the program's threads (moved from the program to the codec).
CpuSplit split_cpu(const std::map<int, ThreadUse>& before, const std::map<int, ThreadUse>& after, double seconds,
                   double codec_in_callers_s) {
  CpuSplit s;
  if (seconds <= 0) return s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [tid, now] : after) {
    auto was = before.find(tid);
    const double used = (now.ticks - (was == before.end() ? 0 : was->second.ticks)) / tick;
    const double switched = now.switches - (was == before.end() ? 0 : was->second.switches);
    const std::string& name = now.name;
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("emu_x264") || starts("emu_vdec"))
      s.codec += used;
    else if (starts("emu_") || starts("hi_AI_Dev") || starts("hi_AO_Dev") || starts("hi_Adec_Dec"))
      s.board += used;
    else {
      s.product += used;
      s.program[name].first += used;
      s.program[name].second += switched;
    }
  }
  s.codec += codec_in_callers_s;
  s.product -= codec_in_callers_s;
  s.codec /= seconds, s.board /= seconds, s.product /= seconds;
  for (auto& [name, use] : s.program) use.first /= seconds, use.second /= seconds;
  return s;
}

// A ring file of the emulation: a 64-bit count of the records written, then `slots` records
// of `words` 64-bit words, record i at i % slots. Calls fn with each record from *seen up to
// the count (the oldest still there when the reader fell behind); *seen == UINT64_MAX starts
// with the next record written.
template <typename Fn>
void read_ring(const std::string& path, uint64_t slots, size_t words, uint64_t* seen, Fn fn) {
  const std::string ring = read_file(path);
  if (ring.size() < 8) return;
  uint64_t count = 0;
  std::memcpy(&count, ring.data(), 8);
  if (*seen == UINT64_MAX) *seen = count;
  if (count < *seen) *seen = count;  // the file was made again
  if (count - *seen > slots) *seen = count - slots;
  std::vector<uint64_t> rec(words);
  for (; *seen < count; ++*seen) {
    const size_t at = 8 + static_cast<size_t>(*seen % slots) * words * 8;
    if (at + words * 8 > ring.size()) break;
    std::memcpy(rec.data(), ring.data() + at, words * 8);
    fn(rec);
  }
}

// Every picture the receiver's output showed ($KV_ROOT/emu/shown.ring: capture time, shown
// time, frame number).
constexpr uint64_t kShownRing = 4096;
struct ShownPicture {
  uint64_t captured_us, shown_us;
  uint32_t frame;
};
void read_shown_ring(const std::string& path, uint64_t* seen, std::vector<ShownPicture>* out) {
  read_ring(path, kShownRing, 3, seen, [&](const std::vector<uint64_t>& r) {
    if (r[1] >= r[0]) out->push_back({r[0], r[1], static_cast<uint32_t>(r[2])});
  });
}

// The stage stamps of both units (emu/emu.h: {stage, key, first, last}), by stage and key.
using Stamps = std::map<uint64_t, std::map<uint64_t, std::pair<uint64_t, uint64_t>>>;
void read_stages(const std::string& path, uint64_t* seen, Stamps* out) {
  read_ring(path, kEmuStageRing, 4, seen,
            [&](const std::vector<uint64_t>& r) { (*out)[r[0]].emplace(r[1], std::make_pair(r[2], r[3])); });
}

// Each shown picture's time in every stage, for the pictures whose stamps all came.
void stage_split(const std::vector<ShownPicture>& shown, Stamps& tx, Stamps& rx, std::vector<double>* stage_ms) {
  auto& enc = tx[EMU_STAGE_ENCODE];
  auto& sent = tx[EMU_STAGE_SENT];
  auto& recv = rx[EMU_STAGE_RECEIVED];
  auto& dec = rx[EMU_STAGE_DECODE];
  // The RTP timestamp of each picture: the transmitter's scheduler moves the capture time of
  // every frame it sends to the stream's frame grid, in the order the frames were encoded;
  // the same rule run over the encoded frames here gives each its timestamp (a frame dropped
  // before it was sent can shift the next one's by a period: then its stamps do not match
  // and the picture is left out).
  std::map<uint64_t, uint32_t> ts_of;
  RtpVideoGrid grid;
  for (const auto& [captured, when] : enc)
    ts_of[captured] = rtp_ts_from_us(rtp_video_grid_us(&grid, captured, kFps), 90000);
  for (const ShownPicture& p : shown) {
    auto e = enc.find(p.captured_us);
    if (e == enc.end()) continue;
    const uint32_t ts = ts_of[p.captured_us];
    auto s = sent.find(ts);
    auto r = recv.find(ts);
    auto d = dec.find(p.captured_us);
    if (e == enc.end() || s == sent.end() || r == recv.end() || d == dec.end()) continue;
    const uint64_t marks[kStages + 1] = {p.captured_us, e->second.first, e->second.second, s->second.second,
                                         r->second.second, d->second.first, d->second.second, p.shown_us};
    for (int i = 0; i < kStages; ++i)
      stage_ms[i].push_back((static_cast<double>(marks[i + 1]) - static_cast<double>(marks[i])) / 1000.0);
  }
}

// The lines of a log that hold `what`, and the last of them.
std::pair<size_t, std::string> log_lines(const std::string& log, const std::string& what) {
  size_t n = 0;
  std::string last;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    ++n;
    const size_t b = log.rfind('\n', at), e = log.find('\n', at);
    last = log.substr(b == std::string::npos ? 0 : b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
  }
  return {n, last};
}

// What the units said they skipped to stay current (the transmitter's scheduler, the
// receiver's feeder): the lines and the last of each.
std::string skip_lines(const UnitPair& pair) {
  const auto tx = log_lines(pair.run_log("tx"), "frames skipped to a key frame");
  const auto rx = log_lines(pair.run_log("rx"), "frames skipped");
  return "transmitter: " + std::to_string(tx.first) + " skip lines" +
         (tx.first ? " (last: \"" + tx.second + "\")" : std::string()) + "; receiver: " + std::to_string(rx.first) +
         " skip lines" + (rx.first ? " (last: \"" + rx.second + "\")" : std::string());
}

// Lays out the pair, starts the receiver and then the transmitter, and waits until the
// receiver shows stream pictures; false (with why) when a step did not come.
bool bring_up(UnitPair& pair, Figures& f, int link_kbps = 0) {
  const std::string link = link_kbps > 0 ? "[link]\nrate_kbps = " + std::to_string(link_kbps) + "\n" : "";
  if (!pair.has_block() || !pair.lay_paired(link)) {
    f.why = "set-up failed (no free loopback block or unwritable root)";
    return false;
  }
  // The receiver first, with its output up, then the transmitter.
  pair.start("rx");
  if (!wait_until([&] { return pair.rx_standby_shown(); }, seconds(90), milliseconds(200))) {
    f.why = "the receiver showed no standby picture within 90 s\n" + pair.tail("rx");
    return false;
  }
  pair.start("tx");
  auto served = [&] { return pair.run_log("tx").find("TX: have video data") != std::string::npos; };
  auto frame = [&] {
    auto s = pair.stats("rx");
    return s.count("last_frame") ? s["last_frame"] : -1;
  };
  if (!wait_until(served, seconds(120), milliseconds(100))) {
    f.why = "the transmitter served no stream within 120 s\n" + pair.tails();
    return false;
  }
  if (!wait_until([&] { return frame() >= 0; }, seconds(120), milliseconds(100))) {
    f.why = "the receiver showed no stream picture within 120 s\n" + pair.tails();
    return false;
  }
  {
    const std::string log = pair.run_log("tx");
    const size_t at = log.find("vencParam.u32BitRate: ");
    if (at != std::string::npos)
      f.settings = log.substr(at + 22, log.find('\n', at) - at - 22) + " kbit/s CBR";
  }
  return true;
}

Figures measure_pair(std::chrono::seconds window, int link_kbps) {
  Figures f;
  BenchRoot root;
  UnitPair pair(root.path);
  if (!bring_up(pair, f, link_kbps)) return f;
  if (link_kbps > 0) f.settings += ", a link of " + std::to_string(link_kbps) + " kbit/s";
  // Let the stream settle (the first pictures after joining), then read every picture the
  // receiver shows over the window, and the stamps of both units.
  std::this_thread::sleep_for(kWarmUp);
  const std::string ring_path = pair.root("rx") + "/emu/shown.ring";
  const std::string tx_stages = pair.root("tx") + "/emu/stages.ring", rx_stages = pair.root("rx") + "/emu/stages.ring";
  // The stage rings are read from their start: the first pictures of the window were
  // encoded before it.
  uint64_t ring_seen = UINT64_MAX, tx_seen = 0, rx_seen = 0;
  std::vector<ShownPicture> shown, ignored;
  Stamps tx_stamps, rx_stamps;
  read_shown_ring(ring_path, &ring_seen, &ignored);
  if (ring_seen != UINT64_MAX && ring_seen > 0) {
    --ring_seen;  // the last picture shown before the window: where the count of losses starts
    read_shown_ring(ring_path, &ring_seen, &ignored);
  }
  const pid_t tx = pair.child("tx")->pid(), rx = pair.child("rx")->pid();
  auto start_stats = pair.stats("rx"), tx_start_stats = pair.stats("tx");
  const auto tx_threads0 = thread_ticks(tx), rx_threads0 = thread_ticks(rx);
  const double tx_cpu0 = cpu_seconds(tx), rx_cpu0 = cpu_seconds(rx);
  const uint64_t window_from_us = monotonic_us();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < window) {
    std::this_thread::sleep_for(milliseconds(200));
    read_shown_ring(ring_path, &ring_seen, &shown);
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t window_to_us = monotonic_us();
  const double tx_cpu1 = cpu_seconds(tx), rx_cpu1 = cpu_seconds(rx);
  const auto tx_threads1 = thread_ticks(tx), rx_threads1 = thread_ticks(rx);
  read_stages(tx_stages, &tx_seen, &tx_stamps);
  read_stages(rx_stages, &rx_seen, &rx_stamps);
  std::this_thread::sleep_for(milliseconds(1100));  // the stats file's next rewrite
  std::map<std::string, long long> last = pair.stats("rx"), tx_last = pair.stats("tx");
  if (tx_cpu0 >= 0 && tx_cpu1 >= 0) f.cpu_a = (tx_cpu1 - tx_cpu0) / f.seconds;
  if (rx_cpu0 >= 0 && rx_cpu1 >= 0) f.cpu_b = (rx_cpu1 - rx_cpu0) / f.seconds;
  // The codecs' time in the units' own threads, as counted when the stats file was written
  // (once a second): close enough over a window of many seconds.
  auto in_callers = [](std::map<std::string, long long>& a, std::map<std::string, long long>& b) {
    long long us = 0;
    for (const char* k : {"vdec_caller_cpu_us", "aac_caller_cpu_us"}) us += std::max(0LL, b[k] - a[k]);
    return static_cast<double>(us) / 1e6;
  };
  f.split_a = split_cpu(tx_threads0, tx_threads1, f.seconds, in_callers(tx_start_stats, tx_last));
  f.split_b = split_cpu(rx_threads0, rx_threads1, f.seconds, in_callers(start_stats, last));
  f.capture_dropped = static_cast<uint64_t>(std::max(0LL, tx_last["capture_dropped"] - tx_start_stats["capture_dropped"]));
  // Frames meant to be shown: those shown, and the numbers missing between them beyond the
  // capture's design, by the output's own rule, counted from the last picture shown before
  // the window. A frame dropped anywhere (before the encoder, by the transmitter's
  // scheduler, on the link, by the receiver) counts as not shown.
  std::set<uint32_t> numbers;
  std::vector<uint32_t> order;
  if (!ignored.empty()) order.push_back(ignored.back().frame);
  for (const ShownPicture& p : shown) {
    f.latency_ms.push_back(static_cast<double>(p.shown_us - p.captured_us) / 1000.0);
    numbers.insert(p.frame);
    order.push_back(p.frame);
  }
  f.shown = numbers.size();
  f.lost = mpp_emu_lost_beyond_design(order);
  f.meant = f.shown + f.lost;
  // Sent: the frames whose last packet went out in the window.
  for (const auto& [ts, when] : tx_stamps[EMU_STAGE_SENT])
    if (when.second >= window_from_us && when.second < window_to_us) ++f.sent;
  stage_split(shown, tx_stamps, rx_stamps, f.stage_ms);
  f.skips = skip_lines(pair);
  int st_tx = -1, st_rx = -1;
  bool rx_ended = pair.stop("rx", &st_rx), tx_ended = pair.stop("tx", &st_tx);
  if (!rx_ended || !tx_ended) std::fprintf(stderr, "a unit did not end on SIGTERM and was killed\n");
  f.ok = !f.latency_ms.empty();
  if (!f.ok) f.why = "no latency sample in the window\n" + pair.tails();
  return f;
}

// ---- the pair under a CPU shortage ----

// Busy loops, `per_cpu` child processes for each CPU this program may run on (each bound to
// its CPU), ended by their pids.
class BusyLoops {
 public:
  explicit BusyLoops(int per_cpu) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mine)) continue;
      for (int k = 0; k < per_cpu; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_setaffinity(0, sizeof one, &one);
          volatile uint64_t n = 0;
          for (;;) n = n + 1;
        }
        if (pid > 0) pids_.push_back(pid);
      }
    }
  }
  ~BusyLoops() { end(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  size_t count() const { return pids_.size(); }
  void end() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

constexpr double kRecoveredMs = 150;

struct StarveFigures {
  bool ok = false;
  std::string why;
  size_t loops = 0;
  std::vector<double> steady_ms, starved_ms, after_ms;  // latency of each picture shown
  double recovery_s = -1;       // from the loops' end until every picture after is under kRecoveredMs
  double longest_gap_ms = 0;    // between pictures shown in the stretch after the recovery
  size_t starved_shown = 0;
  std::string skips;  // what the units said they skipped
};

// The pictures shown from from_us on (shown time), up to to_us.
std::vector<ShownPicture> shown_between(const std::vector<ShownPicture>& all, uint64_t from_us, uint64_t to_us) {
  std::vector<ShownPicture> out;
  for (const ShownPicture& p : all)
    if (p.shown_us >= from_us && p.shown_us < to_us) out.push_back(p);
  return out;
}

double latency_ms(const ShownPicture& p) { return static_cast<double>(p.shown_us - p.captured_us) / 1000.0; }

// The pair at steady state for `steady`, then starved for `starved` by busy loops on every CPU
// this program may use (loops_per_cpu on each), then watched for `after`.
StarveFigures measure_starve(seconds steady, seconds starved, seconds after, int loops_per_cpu) {
  StarveFigures f;
  Figures up;
  BenchRoot root;
  UnitPair pair(root.path);
  if (!bring_up(pair, up)) {
    f.why = up.why;
    return f;
  }
  std::this_thread::sleep_for(kWarmUp);
  const std::string ring_path = pair.root("rx") + "/emu/shown.ring";
  uint64_t ring_seen = UINT64_MAX;
  std::vector<ShownPicture> shown, ignored;
  read_shown_ring(ring_path, &ring_seen, &ignored);
  auto watch = [&](Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(200));
      read_shown_ring(ring_path, &ring_seen, &shown);
    }
  };
  const uint64_t steady_from = monotonic_us();
  watch(steady);
  const uint64_t starve_from = monotonic_us();
  uint64_t starve_to = 0;
  {
    BusyLoops loops(loops_per_cpu);
    f.loops = loops.count();
    watch(starved);
    loops.end();
    starve_to = monotonic_us();
  }
  watch(after);
  read_shown_ring(ring_path, &ring_seen, &shown);
  const uint64_t watch_to = monotonic_us();
  for (const ShownPicture& p : shown_between(shown, steady_from, starve_from)) f.steady_ms.push_back(latency_ms(p));
  const auto during = shown_between(shown, starve_from, starve_to);
  for (const ShownPicture& p : during) f.starved_ms.push_back(latency_ms(p));
  f.starved_shown = during.size();
  // Recovered at the first picture after the last one over the bound (at the loops' end when
  // none was over it), provided pictures came after it.
  const auto later = shown_between(shown, starve_to, watch_to);
  size_t first_good = 0;
  for (size_t i = 0; i < later.size(); ++i)
    if (latency_ms(later[i]) >= kRecoveredMs) first_good = i + 1;
  if (first_good < later.size()) {
    const uint64_t at = first_good == 0 ? starve_to : later[first_good].shown_us;
    f.recovery_s = static_cast<double>(at - starve_to) / 1e6;
    const auto stretch = shown_between(later, at, at + 10000000);
    for (size_t i = 0; i < stretch.size(); ++i) {
      f.after_ms.push_back(latency_ms(stretch[i]));
      if (i) f.longest_gap_ms = std::max(f.longest_gap_ms, (stretch[i].shown_us - stretch[i - 1].shown_us) / 1000.0);
    }
  }
  f.skips = skip_lines(pair);
  int st = 0;
  bool rx_ended = pair.stop("rx", &st), tx_ended = pair.stop("tx", &st);
  if (!rx_ended || !tx_ended) std::fprintf(stderr, "a unit did not end on SIGTERM and was killed\n");
  f.ok = !f.steady_ms.empty();
  if (!f.ok) f.why = "no picture shown in the steady stretch\n" + pair.tails();
  return f;
}

// ---- the GStreamer peer, in this process ----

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
  // Frame n into out (kFrameBytes, stride kWidth), stamped with the time now.
  void make(uint32_t n, uint8_t* out) {
    uint8_t* y = out;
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

// How the peer's avdec_h264 threads: slices of a picture side by side on two threads, as the
// receiver's decoder does, or whatever the element chooses by itself.
enum class PeerDecoder { slice, automatic };
const char* peer_decoder_name(PeerDecoder d) { return d == PeerDecoder::slice ? "slice-threaded" : "default"; }

// The peer's two pipelines in this process, the sender fed and the receiver read by this
// program's own threads:
//   appsrc ! x264enc ! rtph264pay ! udpsink    udpsrc ! rtph264depay ! avdec_h264 ! appsink
// The source stands for the capture: it never waits for the encoder, and a picture the
// encoder has had no time for is dropped (the appsrc's queue holds two and leaks the oldest).
// The receiver reads the time code of every picture where appsink hands it over, in the
// decoder's own thread, as the receiver's output reads it where the picture arrives.
class GstPeer {
 public:
  struct Shown {
    uint32_t n;
    double latency_ms;
  };

  GstPeer(PeerDecoder decoder, int port) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    // The unit's encoder settings (what the emulated encoder gives libx264): ultrafast with
    // zero-latency tuning (no look-ahead, no B-frames), four slices encoded side by side,
    // CAVLC, Main profile with simple weighted prediction and no 8x8 transform, CBR at
    // 8192 kbit/s with a one-second buffer, an IDR picture every 90 and only then.
    const std::string caps = "video/x-raw,format=NV12,width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kFps) + "/1";
    const std::string send = "appsrc name=peersrc is-live=true format=time leaky-type=downstream max-buffers=2 "
                             "max-bytes=0 caps=" + caps +
                             " ! x264enc name=peerenc tune=zerolatency speed-preset=ultrafast bitrate=" +
                             std::to_string(kPeerKbps) +
                             " vbv-buf-capacity=1000 key-int-max=90 threads=4 sliced-threads=true cabac=false "
                             "option-string=keyint-min=90:scenecut=0:weightp=1:8x8dct=0 ! video/x-h264,profile=main ! "
                             "rtph264pay config-interval=-1 pt=96 ! udpsink host=127.0.0.1 port=" +
                             std::to_string(port) + " sync=false async=false";
    const std::string dec = decoder == PeerDecoder::slice ? "avdec_h264 thread-type=slice max-threads=2" : "avdec_h264";
    const std::string receive = "udpsrc name=peerrx address=127.0.0.1 port=" + std::to_string(port) +
                                " buffer-size=4194304 caps=\"application/x-rtp,media=video,encoding-name=H264,"
                                "clock-rate=90000,payload=96\" ! rtph264depay ! " + dec +
                                " ! video/x-raw,format=I420 ! appsink name=peersink sync=false max-buffers=4 drop=false";
    GError* error = nullptr;
    receiver_ = gst_parse_launch(receive.c_str(), &error);
    if (error) why_ = std::string("receiver: ") + error->message, g_clear_error(&error);
    sender_ = gst_parse_launch(send.c_str(), &error);
    if (error) why_ += std::string(" sender: ") + error->message, g_clear_error(&error);
    if (!sender_ || !receiver_) return;
    src_ = gst_bin_get_by_name(GST_BIN(sender_), "peersrc");
    sink_ = gst_bin_get_by_name(GST_BIN(receiver_), "peersink");
    GstElement* enc = gst_bin_get_by_name(GST_BIN(sender_), "peerenc");
    if (!src_ || !sink_ || !enc) {
      why_ = "the pipelines lack their named elements";
      if (enc) gst_object_unref(enc);
      return;
    }
    // Each picture that reaches the encoder, by its number (the buffer's offset), and when
    // it went in and its stream came out (one out for each in, in order: no look-ahead and
    // no B-frames).
    GstPad* pad = gst_element_get_static_pad(enc, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeer::at_encoder, this, nullptr);
    gst_object_unref(pad);
    pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeer::after_encoder, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstPeer::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    GstCaps* c = gst_caps_from_string(caps.c_str());
    gst_buffer_pool_config_set_params(config, c, kFrameBytes, 4, 0);
    gst_caps_unref(c);
    if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
      why_ = "no buffer pool";
      return;
    }
    if (gst_element_set_state(receiver_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        gst_element_set_state(sender_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      why_ = "a pipeline did not start";
      return;
    }
    ok_ = true;
  }
  ~GstPeer() {
    for (GstElement* p : {sender_, receiver_})
      if (p) gst_element_set_state(p, GST_STATE_NULL);
    if (pool_) {
      gst_buffer_pool_set_active(pool_, FALSE);
      gst_object_unref(pool_);
    }
    for (GstElement* e : {src_, sink_, sender_, receiver_})
      if (e) gst_object_unref(e);
  }
  GstPeer(const GstPeer&) = delete;
  GstPeer& operator=(const GstPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Picture n, made now, into the sender; false when it refuses it.
  bool push(uint32_t n, SyntheticPicture& picture) {
    GstBuffer* buf = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buf, nullptr) != GST_FLOW_OK || !buf) return false;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(buf);
      return false;
    }
    picture.make(n, map.data);
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = gst_util_uint64_scale(n, GST_SECOND, kFps);
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(1, GST_SECOND, kFps);
    GST_BUFFER_OFFSET(buf) = n;
    return gst_app_src_push_buffer(GST_APP_SRC(src_), buf) == GST_FLOW_OK;  // takes the buffer
  }

  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> g(lock_);
    return shown_;
  }
  size_t shown_count() {
    std::lock_guard<std::mutex> g(lock_);
    return shown_.size();
  }
  uint32_t last_shown() {
    std::lock_guard<std::mutex> g(lock_);
    return shown_.empty() ? 0 : shown_.back().n;
  }
  std::set<uint32_t> encoded() {
    std::lock_guard<std::mutex> g(lock_);
    return encoded_;
  }
  // How long the encoder took over each picture it encoded: from the picture going in to
  // its stream coming out.
  std::vector<Shown> encode_times() {
    std::lock_guard<std::mutex> g(lock_);
    return encode_ms_;
  }
  // What the pipelines said went wrong, if anything.
  std::string errors() {
    std::string text;
    for (GstElement* p : {sender_, receiver_}) {
      if (!p) continue;
      GstBus* bus = gst_element_get_bus(p);
      while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        if (e) text += std::string(e->message) + "\n", g_clear_error(&e);
        gst_message_unref(m);
      }
      gst_object_unref(bus);
    }
    return text;
  }

 private:
  static GstPadProbeReturn at_encoder(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* me = static_cast<GstPeer*>(self);
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) {
      const uint64_t now = monotonic_us();
      std::lock_guard<std::mutex> g(me->lock_);
      me->encoded_.insert(static_cast<uint32_t>(GST_BUFFER_OFFSET(b)));
      me->into_encoder_.push_back({static_cast<uint32_t>(GST_BUFFER_OFFSET(b)), now});
    }
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn after_encoder(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* me = static_cast<GstPeer*>(self);
    if (GST_PAD_PROBE_INFO_BUFFER(info)) {
      const uint64_t now = monotonic_us();
      std::lock_guard<std::mutex> g(me->lock_);
      if (!me->into_encoder_.empty()) {
        const auto [n, in] = me->into_encoder_.front();
        me->into_encoder_.pop_front();
        me->encode_ms_.push_back({n, static_cast<double>(now - in) / 1000.0});
      }
    }
    return GST_PAD_PROBE_OK;
  }
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer self) {
    auto* me = static_cast<GstPeer*>(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    const uint64_t now = monotonic_us();
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      uint64_t t = 0;
      uint32_t n = 0;
      const bool read = mpp_emu_timecode_read(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                              GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                                              GST_VIDEO_FRAME_HEIGHT(&frame), &t, &n);
      gst_video_frame_unmap(&frame);
      if (read && now >= t) {
        std::lock_guard<std::mutex> g(me->lock_);
        me->shown_.push_back({n, static_cast<double>(now - t) / 1000.0});
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  bool ok_ = false;
  std::string why_;
  GstElement* sender_ = nullptr;
  GstElement* receiver_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  GstBufferPool* pool_ = nullptr;
  std::mutex lock_;
  std::vector<Shown> shown_;
  std::set<uint32_t> encoded_;
  std::deque<std::pair<uint32_t, uint64_t>> into_encoder_;  // number, when in: the encoder's pictures
  std::vector<Shown> encode_ms_;                             // number, ms it took
};

// The CPU the threads of this process took between two readings, as shares of one core:
// those whose names start with one of the prefixes, and the thread `main_tid`.
double threads_cpu(const std::map<int, ThreadUse>& before, const std::map<int, ThreadUse>& after, double seconds,
                   const std::vector<std::string>& prefixes, int main_tid) {
  if (seconds <= 0) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double used = 0;
  for (const auto& [tid, now] : after) {
    bool mine = tid == main_tid;
    for (const std::string& p : prefixes) mine = mine || now.name.rfind(p, 0) == 0;
    if (!mine) continue;
    auto was = before.find(tid);
    used += (now.ticks - (was == before.end() ? 0 : was->second.ticks)) / tick;
  }
  return used / seconds;
}

Figures measure_peer(std::chrono::seconds window, PeerDecoder decoder) {
  Figures f;
  const int port = free_udp_port();
  if (port <= 0) {
    f.why = "no UDP port on 127.0.0.1";
    return f;
  }
  GstPeer peer(decoder, port);
  if (!peer.ok()) {
    f.why = "the GStreamer pipelines could not be made: " + peer.why() + " " + peer.errors();
    return f;
  }
  // The source at 45 a second, on the clock; its frame numbers from 0.
  SyntheticPicture picture;
  const auto period = std::chrono::microseconds(1000000 / kFps);
  auto next = Clock::now();
  const auto started = next;
  Clock::time_point window_start{}, window_end{};
  uint32_t first_in_window = 0, last_in_window = 0;
  bool in_window = false, got_any = false;
  const pid_t self = getpid();
  const int main_tid = static_cast<int>(gettid());
  std::map<int, ThreadUse> threads0, threads1;
  for (uint32_t n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto now = Clock::now();
    if (!got_any) {
      got_any = peer.shown_count() > 0;
      if (got_any) window_start = now + kWarmUp;
      if (!got_any && now - started > seconds(60)) break;
    }
    if (got_any && !in_window && now >= window_start) {
      in_window = true;
      first_in_window = n;
      threads0 = thread_ticks(self);
    }
    if (in_window && now >= window_start + window) {
      window_end = now;
      last_in_window = n - 1;
      threads1 = thread_ticks(self);
      break;
    }
    if (!peer.push(n, picture)) break;
  }
  // The last pictures of the window are on their way: give them a second.
  if (window_end != Clock::time_point{})
    wait_until([&] { return peer.last_shown() >= last_in_window; }, seconds(1), milliseconds(10));
  if (window_end == Clock::time_point{}) {
    f.why = got_any ? "the peer stopped before the end of the window: " + peer.errors()
                    : "the peer pipeline delivered no picture within 60 s: " + peer.errors();
    return f;
  }
  f.seconds = std::chrono::duration<double>(window_end - window_start).count();
  std::set<uint32_t> numbers;
  for (const GstPeer::Shown& s : peer.shown()) {
    if (s.n < first_in_window || s.n > last_in_window) continue;
    f.latency_ms.push_back(s.latency_ms);
    numbers.insert(s.n);
  }
  const std::set<uint32_t> encoded = peer.encoded();
  for (const GstPeer::Shown& e : peer.encode_times())
    if (e.n >= first_in_window && e.n <= last_in_window) f.stage_ms[1].push_back(e.latency_ms);
  f.shown = numbers.size();
  f.meant = last_in_window - first_in_window + 1;  // every picture made is meant to be shown
  for (uint32_t n = first_in_window; n <= last_in_window; ++n) f.capture_dropped += encoded.count(n) ? 0 : 1;
  f.sent = f.meant - f.capture_dropped;
  f.lost = f.meant - f.shown;
  f.settings = std::to_string(kPeerKbps) + " kbit/s CBR, avdec_h264 " + peer_decoder_name(decoder);
  // The sender: this thread (the source) and the appsrc's streaming thread with the encoder's
  // threads it started; the receiver: udpsrc's streaming thread with the decoder's threads.
  f.cpu_a = threads_cpu(threads0, threads1, f.seconds, {"peersrc"}, main_tid);
  f.cpu_b = threads_cpu(threads0, threads1, f.seconds, {"peerrx"}, -1);
  f.ok = !f.latency_ms.empty();
  if (!f.ok) f.why = "no picture of the window arrived";
  return f;
}

double median(const std::vector<double>& v) { return bench_percentile(v, 0.5); }
double p99(const std::vector<double>& v) { return bench_percentile(v, 0.99); }

void print_split(const char* unit, const CpuSplit& c, double whole) {
  std::printf("  %s CPU %.1f%% of a core: codec %.1f%%, everything else %.1f%% (emulated board %.1f%%, program "
              "%.1f%%)\n",
              unit, whole * 100, c.codec * 100, (c.board + c.product) * 100, c.board * 100, c.product * 100);
  // The program's threads: the panel's status thread and the fan's always, then the rest by
  // cost, the heaviest first (the video decoder's and the AAC kit's share of their callers is
  // still in these).
  auto named = [&](const char* n) {
    auto it = c.program.find(n);
    return it == c.program.end() ? std::make_pair(0.0, 0.0) : it->second;
  };
  auto show = [](const std::string& n, std::pair<double, double> v) {
    std::printf("%s %.2f%% (%.0f/s)", n.c_str(), v.first * 100, v.second);
  };
  std::printf("    program threads (CPU, context switches a second): panel status ");
  show(kPanelStatusThread, named(kPanelStatusThread));
  std::printf(", fan ");
  show(kFanThread, named(kFanThread));
  std::vector<std::pair<std::pair<double, double>, std::string>> rest;
  for (const auto& [n, v] : c.program)
    if (n != kPanelStatusThread && n != kFanThread) rest.push_back({v, n});
  std::sort(rest.rbegin(), rest.rend());
  for (size_t i = 0; i < rest.size() && i < 10; ++i) {
    std::printf(", ");
    show(rest[i].second, rest[i].first);
  }
  if (rest.size() > 10) {
    std::pair<double, double> others{0, 0};
    for (size_t i = 10; i < rest.size(); ++i) others.first += rest[i].first.first, others.second += rest[i].first.second;
    std::printf(", ");
    show(std::to_string(rest.size() - 10) + " others", others);
  }
  std::printf("\n");
}

// Frames shown of those the capture meant to be shown, in per cent.
double share_pct(const Figures& f) {
  return f.meant ? 100.0 * static_cast<double>(f.shown) / static_cast<double>(f.meant) : 0.0;
}

void print_pair(const char* what, const Figures& f) {
  if (!f.ok) {
    std::printf("%s pair 1080p45 capture-to-display: not measured: %s\n", what, f.why.c_str());
  } else {
    std::printf("%s pair 1080p45 (%s) capture-to-display over %.0f s: median %.1f ms, p99 %.1f ms, each of %zu "
                "pictures read; frames shown %llu of %llu captured to be shown (%.1f%%): %llu lost beyond the capture's "
                "design, %llu captured frames dropped before the encoder, %llu sent; CPU transmitter %.0f%%, receiver "
                "%.0f%% of a core\n",
                what, f.settings.c_str(), f.seconds, median(f.latency_ms), p99(f.latency_ms), f.latency_ms.size(),
                static_cast<unsigned long long>(f.shown), static_cast<unsigned long long>(f.meant), share_pct(f),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.capture_dropped),
                static_cast<unsigned long long>(f.sent), f.cpu_a * 100, f.cpu_b * 100);
    if (!f.skips.empty()) std::printf("  skipped: %s\n", f.skips.c_str());
  }
  std::fflush(stdout);
}

void print_pair_detail(const Figures& f) {
  if (!f.ok) return;
  print_split("transmitter", f.split_a, f.cpu_a);
  print_split("receiver", f.split_b, f.cpu_b);
  std::printf("  stages (median / p99 ms, over %zu pictures with every stamp):", f.stage_ms[0].size());
  double sum = 0;
  for (int i = 0; i < kStages; ++i) {
    std::printf("%s %s %.1f / %.1f", i ? "," : "", kStageNames[i], median(f.stage_ms[i]), p99(f.stage_ms[i]));
    sum += median(f.stage_ms[i]);
  }
  std::printf(" (medians sum to %.1f)\n", sum);
  std::fflush(stdout);
}

void print_peer(const char* what, const Figures& f) {
  if (!f.ok) {
    std::printf("%s gstreamer peer 1080p45: not measured: %s\n", what, f.why.c_str());
  } else {
    std::printf("%s gstreamer peer 1080p45 (%s; appsrc ! x264enc ! rtph264pay ! udpsink / udpsrc ! rtph264depay ! "
                "avdec_h264 ! appsink, loopback, in this process) over %.0f s: median %.1f ms, p99 %.1f ms, each of "
                "%zu pictures read; frames shown %llu of %llu captured to be shown (%.1f%%): %llu lost, %llu captured "
                "frames dropped before the encoder, %llu sent; CPU sender %.0f%%, receiver %.0f%% of a core\n",
                what, f.settings.c_str(), f.seconds, median(f.latency_ms), p99(f.latency_ms), f.latency_ms.size(),
                static_cast<unsigned long long>(f.shown), static_cast<unsigned long long>(f.meant), share_pct(f),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.capture_dropped),
                static_cast<unsigned long long>(f.sent), f.cpu_a * 100, f.cpu_b * 100);
    std::printf("  encode (x264enc, picture in to stream out) median %.1f / p99 %.1f ms over %zu pictures\n",
                median(f.stage_ms[1]), p99(f.stage_ms[1]), f.stage_ms[1].size());
  }
  std::fflush(stdout);
}

}  // namespace

void print_starve(int run, const StarveFigures& f) {
  if (!f.ok) {
    std::printf("starve run %d: not measured: %s\n", run, f.why.c_str());
    std::fflush(stdout);
    return;
  }
  auto max_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("starve run %d: steady median %.1f / p99 %.1f ms (%zu pictures); %zu busy loops for 10 s: %zu pictures "
              "shown, median %.1f / p99 %.1f / max %.1f ms; ",
              run, median(f.steady_ms), p99(f.steady_ms), f.steady_ms.size(), f.loops, f.starved_shown,
              median(f.starved_ms), p99(f.starved_ms), max_of(f.starved_ms));
  if (f.recovery_s < 0)
    std::printf("latency not back under %.0f ms by the end of the watch", kRecoveredMs);
  else
    std::printf("under %.0f ms for good %.2f s after the loops ended; the 10 s after that: median %.1f / p99 %.1f / "
                "max %.1f ms over %zu pictures, longest gap between pictures %.0f ms",
                kRecoveredMs, f.recovery_s, median(f.after_ms), p99(f.after_ms), max_of(f.after_ms), f.after_ms.size(),
                f.longest_gap_ms);
  std::printf("\n  skipped: %s\n", f.skips.c_str());
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // starve [runs] [steady seconds] [loops a CPU]: the pair at steady state, then 10 s of busy
  // loops on every CPU this program may use, then the time until the receiver's latency stays under
  // 150 ms and its p99 over the 10 s after that.
  if (argc > 1 && std::string(argv[1]) == "starve") {
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int steady_s = argc > 3 ? std::atoi(argv[3]) : 10;
    const int per_cpu = argc > 4 ? std::atoi(argv[4]) : 1;
    if (runs < 1 || steady_s < 1 || per_cpu < 1) {
      std::fprintf(stderr, "usage: %s starve [runs, 3] [steady seconds, 10] [busy loops a CPU, 1]\n", argv[0]);
      return 2;
    }
    bool all_ok = true;
    for (int r = 1; r <= runs; ++r) {
      StarveFigures f = measure_starve(seconds(steady_s), seconds(10), seconds(20), per_cpu);
      print_starve(r, f);
      all_ok = all_ok && f.ok;
    }
    return all_ok ? 0 : 1;
  }
  // [pair|peer|both] [rounds] [seconds] [busy loops a CPU]: which halves run, how many rounds
  // of each (in turn: the pair, the peer with a slice-threaded decoder, the peer with the
  // decoder's default threading, so that each has the PC to itself while it is measured),
  // each round's window, and busy loops on every CPU this program may use for the whole run
  // (child processes bound to each; pin the program with taskset to load only those).
  const std::string only = argc > 1 ? argv[1] : "both";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const int window_s = argc > 3 ? std::atoi(argv[3]) : 15;
  const int busy = argc > 4 ? std::atoi(argv[4]) : 0;
  const int link_kbps = argc > 5 ? std::atoi(argv[5]) : 0;
  if ((only != "both" && only != "pair" && only != "peer") || rounds < 1 || window_s < 1 || busy < 0 || link_kbps < 0) {
    std::fprintf(stderr,
                 "usage: %s [pair|peer|both] [rounds, 2] [seconds a round, 15] [busy loops a CPU, 0] [the pair's link "
                 "rate kbit/s, 0: none] | starve [runs, 3] [steady seconds, 10] [busy loops a CPU, 1]\n",
                 argv[0]);
    return 2;
  }
  const bool run_pair = only != "peer", run_peer = only != "pair";
  const auto window = seconds(window_s);
  std::unique_ptr<BusyLoops> loops;
  if (busy > 0) {
    loops = std::make_unique<BusyLoops>(busy);
    std::printf("%zu busy loops run beside every round\n", loops->count());
  }
  const PeerDecoder decoders[] = {PeerDecoder::slice, PeerDecoder::automatic};
  Figures pair, peer[2];
  for (int r = 1; r <= rounds; ++r) {
    const std::string what = "round " + std::to_string(r) + ":";
    if (run_pair) {
      Figures f = measure_pair(window, link_kbps);
      print_pair(what.c_str(), f);
      pair.add(f);
    }
    for (int d = 0; run_peer && d < 2; ++d) {
      Figures f = measure_peer(window, decoders[d]);
      print_peer(what.c_str(), f);
      peer[d].add(f);
    }
  }
  if (loops) loops->end();
  if (run_pair) {
    print_pair("all rounds:", pair);
    print_pair_detail(pair);
  }
  for (int d = 0; run_peer && d < 2; ++d) print_peer("all rounds:", peer[d]);
  for (int d = 0; d < 2; ++d) {
    if (!pair.ok || !peer[d].ok) continue;
    std::printf("pair / gstreamer peer with avdec_h264 %s: median latency %.2f, p99 latency %.2f, share of frames "
                "shown %.2f (%.1f%% against %.1f%%)\n",
                peer_decoder_name(decoders[d]), median(pair.latency_ms) / median(peer[d].latency_ms),
                p99(pair.latency_ms) / p99(peer[d].latency_ms),
                share_pct(peer[d]) > 0 ? share_pct(pair) / share_pct(peer[d]) : 0.0, share_pct(pair), share_pct(peer[d]));
  }
  std::fflush(stdout);
  return (!run_pair || pair.ok) && (!run_peer || (peer[0].ok && peer[1].ok)) ? 0 : 1;
}
