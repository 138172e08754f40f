// The fan's software square wave as the unit runs it: the real fan thread on the emulated
// board's registers, at each level for a few seconds. A watcher (at a real-time priority when
// it may have one, so that it is not put off on a busy machine) spins on the pin's register
// and counts the edges it sees and how often the pin matches the level's grid at the moment
// it looks; the thread's own CPU time and context switches come from the kernel. One line
// per level: edges a second against the target, the share of looks on the grid, the spread
// of the half periods seen, and the thread's cost in per cent of a core. Last, the same cost
// of a bare thread that only sleeps to each edge of the fastest level's grid: what a timed
// wake-up costs on this machine, the floor of any wave that wakes once per edge.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/device_state.h"
#include "hal/hi3520dv400/hi3520d_gpio.h"
#include "hal/hi3520dv400/memmap.h"
#include "port/port.h"

namespace {

std::atomic<pid_t> g_fan_tid{0};

void* fan_thread(void* arg) {
  g_fan_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return hi3520d_gpio_fan_thread(arg);
}

// Voluntary and involuntary context switches of one thread of this process.
uint64_t switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      n += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

double thread_cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Level {
  int level;
  uint64_t half_us;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  BenchRoot root;
  const uint32_t data_reg = GPIO_GROUP_FAN + GPIO_DATA_OFFSET;
  hi3520d_gpio_set_dir(GPIO_GROUP_FAN + GPIO_DIR_OFFSET, GPIO_BIT_FAN, 1);
  auto* pin = static_cast<volatile uint32_t*>(memmap(data_reg, 4));
  if (!pin) {
    std::fprintf(stderr, "fan_bench: the emulated register does not map\n");
    return 1;
  }
  const Level levels[] = {{3, 1000}, {2, 16000}, {1, 32000}};
  g_device.fan_level = levels[0].level;
  g_fan_thread_stop = false;
  pthread_t tid;
  if (pthread_create(&tid, nullptr, fan_thread, nullptr) != 0) return 1;
  while (g_fan_tid.load() == 0) sched_yield();
  clockid_t cpu_clock;
  pthread_getcpuclockid(tid, &cpu_clock);
  // The watcher at a real-time priority where it may be (the fan thread keeps the ordinary
  // one): on a busy machine an ordinary watcher is put off for milliseconds now and then and
  // misses the edges of that time, which would count against the fan.
  sched_param rt{};
  rt.sched_priority = 1;
  const bool watcher_rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  std::printf("watcher at %s priority\n", watcher_rt ? "a real-time (SCHED_FIFO 1)" : "the ordinary (no real-time allowed)");

  for (const Level& lv : levels) {
    g_device.fan_level = lv.level;
    port_usleep(static_cast<unsigned>(2 * lv.half_us + 100000));  // the thread is on the new level's grid
    const uint64_t start = port_now_us();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e6);
    const double cpu0 = thread_cpu_s(cpu_clock);
    const uint64_t sw0 = switches(g_fan_tid);
    uint32_t last = (*pin >> GPIO_BIT_FAN) & 1u;
    uint64_t last_edge = 0, looks = 0, on_grid = 0, edges = 0;
    std::vector<double> halves;
    for (uint64_t now = start; now < end; now = port_now_us()) {
      const uint32_t v = (*pin >> GPIO_BIT_FAN) & 1u;
      ++looks;
      // The grid: high in the even half periods of the monotonic clock.
      on_grid += v == ((now / lv.half_us) % 2 == 0 ? 1u : 0u);
      if (v != last) {
        ++edges;
        if (last_edge) halves.push_back(static_cast<double>(now - last_edge));
        last_edge = now;
        last = v;
      }
    }
    const double took = static_cast<double>(port_now_us() - start) / 1e6;
    const double cpu = thread_cpu_s(cpu_clock) - cpu0;
    const uint64_t sw = switches(g_fan_tid) - sw0;
    const double target = 1e6 / static_cast<double>(lv.half_us);
    const double rate = static_cast<double>(edges) / took;
    std::sort(halves.begin(), halves.end());
    auto pct = [&](double p) { return halves.empty() ? 0.0 : halves[static_cast<size_t>(p * (halves.size() - 1))]; };
    std::printf(
        "fan level %d: %.1f edges/s (target %.1f, %+.2f %%), %.2f %% of looks on the grid, half period p1/p50/p99 "
        "%.0f/%.0f/%.0f us (target %llu), thread %.2f %% of a core, %.0f context switches/s\n",
        lv.level, rate, target, 100.0 * (rate - target) / target,
        looks ? 100.0 * static_cast<double>(on_grid) / static_cast<double>(looks) : 0.0, pct(0.01), pct(0.5),
        pct(0.99), static_cast<unsigned long long>(lv.half_us), 100.0 * cpu / took, static_cast<double>(sw) / took);
  }
  g_fan_thread_stop = true;
  pthread_join(tid, nullptr);
  sched_param ordinary{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);  // the bare thread below inherits it

  // The floor of this machine: a thread that only sleeps to each edge of the fastest level's
  // grid, the way the fan thread does, and touches no pin. What one timed wake-up costs here
  // bounds what any square wave that wakes once per edge can cost.
  {
    const uint64_t half_us = levels[0].half_us;
    struct Bare {
      uint64_t half_us;
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> wakes{0};
    } ctl{half_us};
    auto bare = [](void* arg) -> void* {
      auto* b = static_cast<Bare*>(arg);
      uint64_t next = (port_now_us() / b->half_us + 1) * b->half_us;
      while (!b->stop.load()) {
        port_sleep_until_us(next);
        b->wakes.fetch_add(1);
        next += b->half_us;
      }
      return nullptr;
    };
    pthread_t bare_tid;
    if (pthread_create(&bare_tid, nullptr, bare, &ctl) != 0) return 1;
    clockid_t bare_clock;
    pthread_getcpuclockid(bare_tid, &bare_clock);
    port_usleep(100000);
    const uint64_t start = port_now_us();
    const double cpu0 = thread_cpu_s(bare_clock);
    const uint64_t w0 = ctl.wakes.load();
    port_usleep(static_cast<unsigned>(seconds * 1e6));
    const double took = static_cast<double>(port_now_us() - start) / 1e6;
    const double cpu = thread_cpu_s(bare_clock) - cpu0;
    const uint64_t n = ctl.wakes.load() - w0;
    ctl.stop = true;
    pthread_join(bare_tid, nullptr);
    std::printf("bare timed sleep to every edge of level 3's grid (%llu us), no pin: %.0f wake-ups/s, thread %.2f %% "
                "of a core, %.1f us of CPU a wake-up\n",
                static_cast<unsigned long long>(half_us), static_cast<double>(n) / took, 100.0 * cpu / took,
                n ? 1e6 * cpu / static_cast<double>(n) : 0.0);
  }
  return 0;
}
