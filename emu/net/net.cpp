// Sockets and interfaces of the emulated network: the unit's addresses are mapped onto
// this PC's loopback block 127.K.0.0/16, and the interface queries are answered from the
// emulated unit (its addresses in their loopback form, its MAC and link from the world).
#include "emu/net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <linux/wireless.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/log.h"
#include "emu/emu.h"
#include "emu/net/air.h"
#include "emu/net/net_internal.h"
#include "emu/world/world.h"
#include "port/port.h"

using namespace emu_net;

namespace {

constexpr uint32_t kApAddr = 0xC0A86401u;       // 192.168.100.1
constexpr uint32_t kStationAddr = 0xC0A86402u;  // 192.168.100.2
constexpr uint32_t kClassC = 0xFFFFFF00u;

struct Override {
  bool present = false;
  uint32_t addr = 0;
};

std::mutex g_if_lock;  // guards the overrides and the model
std::map<std::string, Override> g_if_overrides;
IfModel g_model;

bool parse_mac(const std::string& text, uint8_t mac[6]) {
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xFF) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// What the interfaces take from the world: read again only when a new world was taken (the
// world's generation moved), not on every query.
struct WorldFacts {
  uint64_t generation = 0;
  bool valid = false;
  uint32_t address = 0;  // [unit] address in unit form; 0: by role
  uint8_t mac[6] = {};
  int signal_dbm = 0;
  bool usb_adapter = false;
  uint32_t rate_kbps = 0;
};

std::mutex g_facts_lock;
WorldFacts g_facts;

WorldFacts world_facts() {
  uint64_t generation = emu_world_generation();
  std::lock_guard<std::mutex> guard(g_facts_lock);
  if (!g_facts.valid || g_facts.generation != generation) {
    EmuWorld w = emu_world();
    WorldFacts f;
    f.generation = generation;
    f.valid = true;
    in_addr a{};
    if (!w.address.empty() && inet_pton(AF_INET, w.address.c_str(), &a) == 1 && is_unit(ntohl(a.s_addr)))
      f.address = ntohl(a.s_addr);
    if (!parse_mac(w.mac, f.mac)) parse_mac(emu_world_default_mac(emu_root()), f.mac);
    f.signal_dbm = w.signal_dbm;
    f.usb_adapter = w.usb_adapter;
    f.rate_kbps = static_cast<uint32_t>(std::max(w.rate_kbps, 0));
    g_facts = f;
  }
  return g_facts;
}

// The hand-over: the model starts as the defaults are, the Wi-Fi driver loaded and wlan0
// up with the unit's own address.
void take_locked(IfModel& m, uint32_t unit_addr) {
  if (m.taken) return;
  m.taken = true;
  m.modules = {"compat", "cfg80211", "ath6kl_usb"};
  m.wlan0 = IfState{true, true, unit_addr, kClassC, false};
  m.eth1 = IfState{};
}

// eth1 exists while a USB-Ethernet driver is loaded and an adapter is plugged; it comes
// without an address and goes with all it had.
void eth1_locked(IfModel& m, bool adapter) {
  bool present = adapter && (m.has_module("asix") || m.has_module("cdc_ether"));
  if (!present) {
    m.eth1 = IfState{};
  } else if (!m.eth1.present) {
    m.eth1 = IfState{};
    m.eth1.present = true;
  }
}

IfState defaults_of(const std::string& name) {
  if (name == "wlan0") return IfState{true, true, emu_net_unit_addr(), kClassC, false};
  return {};
}

// The loopback form of a destination, or 0 when it must be refused.
uint32_t map_destination(uint32_t a) {
  if (a == INADDR_ANY) return emu_net_map(emu_net_unit_addr());
  return emu_net_map(a);
}

void refuse(const char* what, uint32_t a) {
  LOG_ERR("emulated network: %s %s refused, it is outside loopback and no unit address\n", what,
          emu_net_text(a).c_str());
}

// A socket that sends before it was bound gets the unit's own address first, so its
// peers see the address the unit really has.
void bind_unit_address_if_unbound(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  if (sin->sin_port != 0 || sin->sin_addr.s_addr != htonl(INADDR_ANY)) return;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(emu_net_map(emu_net_unit_addr()));
  own.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
}

// A destination (loopback form) that is another unit of this block: 127.K.a.b with a != 0
// (127.K.0.x are the PC's own), other than the unit itself.
bool is_peer_unit(uint32_t mapped) {
  uint32_t block = kLoopNet | (static_cast<uint32_t>(emu_net_block()) << 16);
  if ((mapped & 0xFFFF0000u) != block || (mapped & 0xFF00u) == 0) return false;
  return mapped != emu_net_map(emu_net_unit_addr());
}

// Maps an outgoing destination. Returns false (errno set) when it is refused.
bool map_outgoing(const sockaddr* to, socklen_t tolen, sockaddr_storage* mapped, socklen_t* mapped_len) {
  if (!to) return true;
  if (to->sa_family == AF_INET) {
    if (tolen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      errno = EINVAL;
      return false;
    }
    sockaddr_in sin;
    std::memcpy(&sin, to, sizeof sin);
    uint32_t a = ntohl(sin.sin_addr.s_addr);
    uint32_t m = map_destination(a);
    if (!m) {
      refuse("destination", a);
      errno = ENETUNREACH;
      return false;
    }
    if (is_peer_unit(m) && !unit_has_address()) {
      errno = ENETUNREACH;  // no route: the unit is on no network
      return false;
    }
    sin.sin_addr.s_addr = htonl(m);
    std::memcpy(mapped, &sin, sizeof sin);
    *mapped_len = sizeof sin;
    return true;
  }
  if (to->sa_family == AF_INET6) {
    if (tolen < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      errno = EINVAL;
      return false;
    }
    sockaddr_in6 sin6;
    std::memcpy(&sin6, to, sizeof sin6);
    if (!IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr)) {
      LOG_ERR("emulated network: IPv6 destination refused, only loopback is reachable\n");
      errno = ENETUNREACH;
      return false;
    }
  }
  std::memcpy(mapped, to, tolen < sizeof(sockaddr_storage) ? tolen : sizeof(sockaddr_storage));
  *mapped_len = tolen;
  return true;
}

}  // namespace

int emu_net_block() {
  const char* env = std::getenv("KV_NET");
  if (!env || !*env) return 0;
  char* end = nullptr;
  long k = std::strtol(env, &end, 10);
  if (*end != '\0' || k < 0 || k > 255) return 0;
  return static_cast<int>(k);
}

namespace {

// The name the process was started under (argv[0] without its folder), as the unit's start
// script ran it: read once, from the kernel's record of the command line.
std::string started_as() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  size_t slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::atomic<EmuRoleSource> g_role_source{nullptr};

std::string role_link() {
  if (EmuRoleSource source = g_role_source.load()) return source();
  static const std::string name = started_as();
  return name;
}

}  // namespace

void emu_net_set_role_source(EmuRoleSource source) { g_role_source = source; }

uint32_t emu_net_unit_addr() {
  uint32_t address = world_facts().address;
  if (address) return address;
  // The roles that run the access point have its address; the station roles (and a process
  // started under no role link) the first station's.
  const std::string role = role_link();
  return role == "kv210_tx" || role == "kv210_rxnet" ? kApAddr : kStationAddr;
}

uint32_t emu_net_map(uint32_t a) {
  if (is_loopback(a)) return a;
  if (is_unit(a)) return kLoopNet | (static_cast<uint32_t>(emu_net_block()) << 16) | (a & 0xFFFFu);
  return 0;
}

std::string emu_net_text(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  in_addr in{htonl(a)};
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

void emu_net_set_interface(const std::string& name, bool present, uint32_t unit_addr) {
  std::lock_guard<std::mutex> guard(g_if_lock);
  g_if_overrides[name] = Override{present, present ? unit_addr : 0};
}

namespace {
// The wireless statistics' fault and their count of queries (reset with the interfaces).
std::atomic<bool> g_stats_fail{false};
std::atomic<uint64_t> g_stats_queries{0};
}  // namespace

// The longest wait of port_poll; 0 for none.
std::atomic<uint32_t> g_poll_cap_ms{0};

void emu_net_fail_wireless_stats(bool fail) { g_stats_fail.store(fail); }

void emu_net_cap_answer_waits(uint32_t ms) { g_poll_cap_ms.store(ms); }

int port_poll(struct pollfd* fds, unsigned long count, int timeout_ms) {
  const uint32_t cap = g_poll_cap_ms.load();
  if (cap != 0 && (timeout_ms < 0 || static_cast<uint32_t>(timeout_ms) > cap)) timeout_ms = static_cast<int>(cap);
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

uint64_t emu_net_wireless_stats_queries() { return g_stats_queries.load(); }

void emu_net_reset_interfaces() {
  std::lock_guard<std::mutex> guard(g_if_lock);
  g_if_overrides.clear();
  g_model = IfModel{};
  g_stats_fail.store(false);
  g_stats_queries.store(0);
}

namespace emu_net {

bool IfModel::has_module(const std::string& name) const {
  for (auto& m : modules) {
    if (m == name) return true;
  }
  return false;
}

void with_model(const std::function<void(IfModel&)>& fn) {
  // The world first, outside the lock: reading it may take a while.
  uint32_t unit_addr = emu_net_unit_addr();
  bool adapter = world_facts().usb_adapter;
  std::lock_guard<std::mutex> guard(g_if_lock);
  take_locked(g_model, unit_addr);
  eth1_locked(g_model, adapter);
  fn(g_model);
  eth1_locked(g_model, adapter);
}

IfState interface(const std::string& name) {
  if (name == "lo") return IfState{true, true, 0x7F000001u, 0xFF000000u, false};
  bool adapter = world_facts().usb_adapter;
  {
    std::lock_guard<std::mutex> guard(g_if_lock);
    auto it = g_if_overrides.find(name);
    if (it != g_if_overrides.end()) {
      return IfState{it->second.present, it->second.present, it->second.addr, kClassC, false};
    }
    if (g_model.taken) {
      eth1_locked(g_model, adapter);
      if (name == "wlan0") return g_model.wlan0;
      if (name == "eth1") return g_model.eth1;
      return {};
    }
  }
  return defaults_of(name);
}

bool modelled() {
  std::lock_guard<std::mutex> guard(g_if_lock);
  return g_model.taken;
}

bool overridden(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_if_lock);
  return g_if_overrides.count(name) != 0;
}

std::vector<std::pair<std::string, IfState>> interfaces() {
  std::vector<std::pair<std::string, IfState>> out;
  for (const char* name : {"lo", "eth1", "wlan0"}) {
    IfState s = interface(name);
    if (s.present) out.emplace_back(name, s);
  }
  return out;
}

bool unit_has_address() { return interface("wlan0").addr != 0 || interface("eth1").addr != 0; }

bool parse_addr(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

std::string wlan0_mac() {
  WorldFacts f = world_facts();
  const uint8_t* m = f.mac;
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace emu_net

// ---- the port calls ----

int port_bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr && addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    uint32_t a = ntohl(sin.sin_addr.s_addr);
    uint32_t m = a == INADDR_ANY ? emu_net_map(emu_net_unit_addr()) : emu_net_map(a);
    if (!m) {
      refuse("bind address", a);
      errno = EADDRNOTAVAIL;
      return -1;
    }
    sin.sin_addr.s_addr = htonl(m);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  }
  return ::bind(fd, addr, len);
}

int port_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  sockaddr_storage mapped{};
  socklen_t mapped_len = 0;
  if (!addr) {
    errno = EINVAL;
    return -1;
  }
  if (!map_outgoing(addr, len, &mapped, &mapped_len)) return -1;
  if (addr->sa_family == AF_INET) bind_unit_address_if_unbound(fd);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&mapped), mapped_len);
}

uint64_t emu_link_cross_ns(EmuLinkShaper* link, uint64_t now_ns, size_t bytes, uint32_t rate_kbps) {
  constexpr uint64_t kHeaderBytes = 28;  // IPv4 and UDP
  const uint64_t start = std::max(now_ns, link->free_at_ns);
  // bits / (kbit/s) = ms: bytes * 8 * 10^6 / kbps ns.
  link->free_at_ns = start + (static_cast<uint64_t>(bytes) + kHeaderBytes) * 8000000u / rate_kbps;
  return link->free_at_ns;
}

namespace {

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t when) {
  timespec until{static_cast<time_t>(when / 1000000000u), static_cast<long>(when % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// What the air may hold before a sender has to wait, as a full queue of a radio's driver
// makes it wait.
constexpr uint64_t kAirBacklogNs = 500000000u;

// A datagram on the air: it reaches its peer when it has crossed.
struct OnAir {
  uint64_t crossed_ns = 0;
  int fd = -1;  // the sender's socket, duplicated: it leaves from the sender's address
  int flags = 0;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  std::vector<uint8_t> bytes;
};

// This unit's air for what it sends to its peers, and the world's rate for it, looked at
// again at most every 100 ms and whenever the unit's root is another (a send should not
// read the world each time). Its thread hands each datagram on to the peer's socket once
// it has crossed, so the sender goes on at once, as it would with a radio's queue in front
// of it; the datagrams keep their times however late that thread gets a core.
struct Air {
  std::mutex m;
  std::condition_variable cv;
  EmuLinkShaper link;
  uint32_t rate_kbps = 0;
  uint64_t rate_read_ns = 0;
  std::string rate_root;
  std::deque<OnAir> carried;  // in the order they cross
  bool running = false;
};
Air* g_air = nullptr;

void air_after_fork_in_child() { g_air = nullptr; }  // the parent's thread is not the child's

Air& air() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, air_after_fork_in_child); });
  if (!g_air) g_air = new Air;  // kept: the thread may outlive any static destructor
  return *g_air;
}

void carry(Air* a) {
  pthread_setname_np(pthread_self(), "emu_air");
  for (;;) {
    std::deque<OnAir> due;
    {
      std::unique_lock<std::mutex> g(a->m);
      a->cv.wait(g, [&] { return !a->carried.empty(); });
      const uint64_t first = a->carried.front().crossed_ns;
      g.unlock();
      sleep_until_ns(first);
      g.lock();
      const uint64_t now = monotonic_ns();
      while (!a->carried.empty() && a->carried.front().crossed_ns <= now) {
        due.push_back(std::move(a->carried.front()));
        a->carried.pop_front();
      }
    }
    for (OnAir& d : due) {
      ::sendto(d.fd, d.bytes.data(), d.bytes.size(), d.flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&d.to),
               d.to_len);
      close(d.fd);
    }
  }
}

// Hands a datagram for a peer to the air when the link has a rate, and says whether it
// did (stamped as sent now); it then reaches the peer once it has crossed, and the sender
// waits only while the air holds more than kAirBacklogNs.
bool onto_the_air(int fd, const void* buf, size_t len, int flags, const sockaddr_storage& to, socklen_t to_len) {
  Air& a = air();
  const uint64_t now = monotonic_ns();
  uint64_t crossed = 0;
  {
    std::lock_guard<std::mutex> g(a.m);
    const std::string& root = emu_root();
    if (a.rate_root != root || now - a.rate_read_ns >= 100000000u) {
      if (a.rate_root != root) a.link = EmuLinkShaper{};  // another unit's air
      a.rate_kbps = world_facts().rate_kbps;
      a.rate_read_ns = now;
      a.rate_root = root;
    }
    if (a.rate_kbps == 0) return false;
    OnAir d;
    d.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d.fd < 0) return false;
    crossed = emu_link_cross_ns(&a.link, now, len, a.rate_kbps);
    d.crossed_ns = crossed;
    d.flags = flags;
    d.to = to;
    d.to_len = to_len;
    d.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    a.carried.push_back(std::move(d));
    if (!a.running) {
      a.running = true;
      std::thread(carry, &a).detach();
    }
  }
  a.cv.notify_one();
  emu_stage_rtp(true, buf, len);
  if (crossed > now + kAirBacklogNs) sleep_until_ns(crossed - kAirBacklogNs);
  return true;
}

}  // namespace

ssize_t port_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  if (!to) return ::sendto(fd, buf, len, flags | MSG_NOSIGNAL, nullptr, 0);
  sockaddr_storage mapped{};
  socklen_t mapped_len = 0;
  if (!map_outgoing(to, tolen, &mapped, &mapped_len)) return -1;
  if (to->sa_family == AF_INET) {
    bind_unit_address_if_unbound(fd);
    if (is_peer_unit(ntohl(reinterpret_cast<const sockaddr_in*>(&mapped)->sin_addr.s_addr))) {
      // Sent now; on a link with a rate it reaches the peer once the air has carried it.
      if (onto_the_air(fd, buf, len, flags, mapped, mapped_len)) return static_cast<ssize_t>(len);
    }
  }
  const ssize_t n = ::sendto(fd, buf, len, flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&mapped), mapped_len);
  if (n > 0) emu_stage_rtp(true, buf, static_cast<size_t>(n));
  return n;
}

ssize_t port_recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  const ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromlen);
  if (n > 0) emu_stage_rtp(false, buf, static_cast<size_t>(n));
  return n;
}

int port_accept(int fd, struct sockaddr* addr, socklen_t* len) { return ::accept(fd, addr, len); }

int port_if_ioctl(int fd, unsigned long request, void* arg) {
  (void)fd;
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (request == SIOCGIWSTATS) {
    g_stats_queries.fetch_add(1);
    auto* wrq = static_cast<iwreq*>(arg);
    std::string name(wrq->ifr_name, strnlen(wrq->ifr_name, IFNAMSIZ));
    IfState itf = interface(name);
    if (!itf.present) {
      errno = ENODEV;
      return -1;
    }
    if (name != "wlan0") {
      errno = EOPNOTSUPP;
      return -1;
    }
    // The radio has statistics only while it is on a network: associated with an access
    // point, or serving as one. A pinned wlan0 and one nobody took yet always answer.
    if (g_stats_fail.load() || (!overridden(name) && modelled() && !(itf.up && emu_air_wlan0_on_air()))) {
      errno = ENOTCONN;
      return -1;
    }
    iw_statistics st{};
    int level = world_facts().signal_dbm;
    int dbm = level < -128 ? -128 : (level > 0 ? 0 : level);
    st.qual.level = static_cast<uint8_t>(static_cast<int8_t>(dbm));
    int quality = 2 * (dbm + 100);
    st.qual.qual = static_cast<uint8_t>(quality < 0 ? 0 : (quality > 70 ? 70 : quality));
    st.qual.noise = static_cast<uint8_t>(static_cast<int8_t>(-95));
    st.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
    if (!wrq->u.data.pointer) {
      errno = EFAULT;
      return -1;
    }
    size_t n = wrq->u.data.length < sizeof st ? wrq->u.data.length : sizeof st;
    std::memcpy(wrq->u.data.pointer, &st, n);
    wrq->u.data.length = static_cast<uint16_t>(n);
    return 0;
  }

  auto* ifr = static_cast<ifreq*>(arg);
  std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
  IfState itf = interface(name);
  switch (request) {
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFBRDADDR: {
      if (!itf.present) {
        errno = ENODEV;
        return -1;
      }
      if (!itf.addr) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      uint32_t a = emu_net_map(itf.addr);
      if (!a) a = itf.addr;  // an address outside the unit's networks (eth1 takes any) as it is
      if (request == SIOCGIFNETMASK) a = itf.mask ? itf.mask : (is_loopback(itf.addr) ? 0xFF000000u : kClassC);
      if (request == SIOCGIFBRDADDR) a = (a & 0xFFFFFF00u) | 0xFFu;
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(a);
      std::memcpy(&ifr->ifr_addr, &sin, sizeof sin);
      return 0;
    }
    case SIOCGIFHWADDR: {
      if (!itf.present) {
        errno = ENODEV;
        return -1;
      }
      uint8_t mac[6] = {};
      if (name == "wlan0") {
        std::memcpy(mac, world_facts().mac, sizeof mac);
      } else if (name != "lo") {
        // Another interface of the unit: a fixed locally administered address.
        const uint8_t other[6] = {0x02, 0x4b, 0x56, 0x32, 0x31, 0x30};
        std::memcpy(mac, other, sizeof mac);
      }
      std::memset(&ifr->ifr_hwaddr, 0, sizeof ifr->ifr_hwaddr);
      ifr->ifr_hwaddr.sa_family = name == "lo" ? 772 /* ARPHRD_LOOPBACK */ : 1 /* ARPHRD_ETHER */;
      std::memcpy(ifr->ifr_hwaddr.sa_data, mac, sizeof mac);
      return 0;
    }
    case SIOCGIFFLAGS: {
      if (!itf.present) {
        errno = ENODEV;
        return -1;
      }
      short up = itf.up ? static_cast<short>(IFF_UP | IFF_RUNNING) : 0;
      ifr->ifr_flags = static_cast<short>(name == "lo" ? (up | IFF_LOOPBACK) : (up | IFF_BROADCAST | IFF_MULTICAST));
      return 0;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}
