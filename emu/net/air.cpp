// The emulated Wi-Fi air: one folder of entries shared by the units on this PC (air.h).
#include "emu/net/air.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "emu/emu.h"
#include "emu/net/net.h"
#include "emu/net/net_internal.h"
#include "emu/text_file.h"

namespace {

// ---- owners: a process id and its start time, so a reused id is not taken for the owner ----

// The start time (field 22 of /proc/PID/stat, clock ticks after boot); 0 when there is none.
uint64_t start_time_of(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  // One byte is kept back for the terminator that strrchr and strtoull rely on.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The name in parentheses may hold spaces and parentheses: the fields start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  // p now stands on the space before field 3. Each of the 19 passes (fields 3 to 21) skips the
  // spaces and then one field, which leaves p on the space before field 22; strtoull skips that
  // space itself.
  ++p;
  // Fields 3 (state) to 22 (start time): the start time is the 20th after the name.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    if (!*p) return 0;
  }
  return std::strtoull(p, nullptr, 10);
}

// The cached value belongs to one process id: after a fork getpid() differs and the start time is
// read again. The start is stored before the id, so a thread that finds its id here also finds the
// matching start.
uint64_t own_start() {
  static std::atomic<int> pid{0};
  static std::atomic<uint64_t> start{0};
  int me = getpid();
  if (pid.load() != me) {
    start.store(start_time_of(me));
    pid.store(me);
  }
  return start.load();
}

bool owner_alive(int pid, uint64_t start) {
  // as_num gives -1 for an entry without a pid line, and kill() takes 0 and negative ids as
  // process groups, so neither may reach it.
  if (pid <= 0) return false;
  if (pid == getpid()) return start == own_start();
  // Signal 0 only tests for existence. EPERM means that the process exists but belongs to another
  // user, so it still counts as running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An entry of pid 500 with start 12345 is dead once pid 500 belongs to a process started at
  // 99999. A process that ended since the kill gives 0, which does not match either.
  return start_time_of(pid) == start;
}

// ---- the folder ----


// Makes the folder (mode 0700) and checks that it is a folder of this user, not a link.
bool usable_dir(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Each prefix is made in turn: for "/a/b", pos 2 makes "/a" and pos 4 makes "/a/b" with the
    // private mode. Results are ignored because a folder that exists already also fails here; the
    // lstat below decides.
    if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), pos == dir.size() ? 0700 : 0777);
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      LOG_ERR("emulated air: %s is not a folder of this user, the Wi-Fi air is off\n", dir.c_str());
    return false;
  }
  return true;
}

// Numbers both entries and temporary files, so the serials of a process's entries rise but may
// have gaps.
std::atomic<uint64_t> g_seq{0};
// Set once this unit's radio took part in the air (a hostapd or a wpa_supplicant ran): from
// then on its /proc/net/arp is the air's; before, the file is left as it is.
std::atomic<bool> g_radio_used{false};

// Writes the file whole under a temporary name beside it and renames it into place.
bool write_atomic(const std::string& path, const std::string& tmp, const std::string& text, mode_t mode) {
  return emu_write_replace(path, tmp, text, mode, true);
}

// An entry of the air: no entry is longer than 64 KiB.
bool read_small(const std::string& path, std::string* text) { return emu_read_text(path, text, 65536, true); }

// A repeated key keeps its last value, a line that does not split is skipped, and the last line
// needs no newline.
std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string key, value;
    if (emu_split_key_value(std::string_view(text).substr(pos, end - pos), &key, &value)) kv[key] = value;
    pos = end + 1;
  }
  return kv;
}

// A missing key gives -1, which callers count on: as a pid it is a dead owner, as dhcp it is not
// 1. Text without digits gives 0.
long long as_num(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? -1 : std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string as_text(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

// The live entries of one kind and block, as their parsed lines, by file name. An entry or
// a left temporary file of a dead owner is removed.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> live_entries(const std::string& kind,
                                                                                     int block, std::string dir) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
  if (dir.empty()) dir = emu_air_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir has no fixed order. Sorting makes each reader see the same sequence, and a station
  // joins the first match in it.
  std::sort(names.begin(), names.end());
  // The closing dash keeps block 1 from matching the entries of block 12.
  const std::string prefix = kind + "-" + std::to_string(block) + "-";
  for (auto& name : names) {
    // Temporary names carry neither kind nor block, so a reader of any block clears those of dead
    // owners. One whose owner runs may be about to be renamed and is left.
    if (name.compare(0, 5, ".tmp-") == 0) {
      int pid = 0;
      unsigned long long start = 0;
      if (std::sscanf(name.c_str(), ".tmp-%d-%llu-", &pid, &start) == 2 && !owner_alive(pid, start))
        ::unlink((dir + "/" + name).c_str());
      continue;
    }
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string text;
    if (!read_small(dir + "/" + name, &text)) continue;  // gone meanwhile
    auto kv = parse_lines(text);
    // The lines must agree with the file name. An entry that does not is passed over but stays in
    // the folder.
    if (as_text(kv, "kind") != kind || as_num(kv, "block") != block) continue;
    int pid = static_cast<int>(as_num(kv, "pid"));
    uint64_t start = static_cast<uint64_t>(as_num(kv, "start"));
    if (!owner_alive(pid, start)) {
      ::unlink((dir + "/" + name).c_str());
      continue;
    }
    out.emplace_back(name, std::move(kv));
  }
  return out;
}

// ---- what the unit's end removes ----

std::mutex& registry_lock() {
  // Allocated and never freed, so the lock and the set below are still usable when the exit hook
  // runs, whatever static destructors ran before.
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::string>& registry() {
  static auto* s = new std::set<std::string>;
  return *s;
}

// The first call installs the exit hook, which unlinks whatever is registered at that moment;
// later calls only add their path.
void registry_add(const std::string& path) {
  static std::once_flag hook;
  std::call_once(hook, [] {
    emu_at_exit([] {
      std::lock_guard<std::mutex> g(registry_lock());
      for (auto& p : registry()) ::unlink(p.c_str());
      registry().clear();
    });
  });
  std::lock_guard<std::mutex> g(registry_lock());
  registry().insert(path);
}

void registry_remove(const std::string& path) {
  std::lock_guard<std::mutex> g(registry_lock());
  registry().erase(path);
}

// ---- this unit's access point and station ----

struct UnitAp {
  std::mutex lock;
  bool claimed = false;
  bool on_air = false;
  emu_air::ApConf conf;
  // A count of serving udhcpd programs, kept apart from claim and release, so one that started
  // before hostapd is still included in the entry.
  int dhcp = 0;
  std::unique_ptr<emu_air::Entry> entry;
};
UnitAp& unit_ap() {
  static auto* u = new UnitAp;
  return *u;
}

// The caller holds u.lock. Going off the air keeps the Entry object, so coming back publishes
// under the same id; only a new claim gives a new id.
void unit_ap_publish_locked(UnitAp& u) {
  if (!u.entry) return;
  if (!u.on_air) {
    u.entry->withdraw();
    return;
  }
  // The unit's address and MAC are read at each publication, so a change of either shows from the
  // next call on.
  u.entry->put(emu_air::ap_lines(u.conf.ssid, u.conf.channel, u.conf.wpa2, u.conf.psk, u.dhcp > 0,
                                 emu_net_text(emu_net_unit_addr()), emu_net::wlan0_mac()));
}

// Guards only the slot that holds the pointer; the Station has a lock of its own.
std::mutex& station_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<emu_air::Station>& station_slot() {
  static auto* s = new std::shared_ptr<emu_air::Station>;
  return *s;
}

}  // namespace

// ---- the air ----

std::string emu_air_dir() {
  std::string parent = emu_root() + "/..";
  const char* env = std::getenv("KV_AIR");
  // An empty KV_AIR counts as unset. "air2" gives the folder air2 beside the unit's root, while
  // "/tmp/air" is taken as it stands.
  if (env && *env) return emu_path_normalise(env[0] == '/' ? std::string(env) : parent + "/" + env);
  return emu_path_normalise(parent + "/air");
}

std::vector<EmuAirAp> emu_air_aps(int block, const std::string& dir) {
  std::vector<EmuAirAp> out;
  for (auto& [name, kv] : live_entries("ap", block, dir)) {
    EmuAirAp ap;
    ap.id = name;
    ap.pid = static_cast<int>(as_num(kv, "pid"));
    ap.start = static_cast<uint64_t>(as_num(kv, "start"));
    ap.block = block;
    ap.ssid = as_text(kv, "ssid");
    ap.channel = static_cast<int>(as_num(kv, "channel"));
    // Any value other than "wpa2", or none, reads as open.
    ap.wpa2 = as_text(kv, "security") == "wpa2";
    ap.psk = as_text(kv, "psk");
    ap.dhcp = as_num(kv, "dhcp") == 1;
    ap.address = as_text(kv, "address");
    ap.mac = as_text(kv, "mac");
    out.push_back(std::move(ap));
  }
  return out;
}

std::vector<EmuAirStation> emu_air_stations(int block, const std::string& dir) {
  std::vector<EmuAirStation> out;
  for (auto& [name, kv] : live_entries("sta", block, dir)) {
    EmuAirStation st;
    st.id = name;
    st.pid = static_cast<int>(as_num(kv, "pid"));
    st.start = static_cast<uint64_t>(as_num(kv, "start"));
    st.block = block;
    st.ap = as_text(kv, "ap");
    st.ssid = as_text(kv, "ssid");
    st.address = as_text(kv, "address");
    st.mac = as_text(kv, "mac");
    out.push_back(std::move(st));
  }
  return out;
}

std::string emu_air_psk(const std::string& ssid, const std::string& passphrase) {
  // The WPA pre-shared key: what a real access point and station derive from the passphrase.
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(ssid.data()), static_cast<int>(ssid.size()), 4096,
                             sizeof key, key) != 1) {
    // An empty digest never matches: joins() refuses a WPA2 network whose psk is empty.
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : key) {
    // High digit first, two per byte: 0xa7 gives "a7" and 0x05 gives "05". The length is therefore
    // fixed at 64 and digests can be compared as text.
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

bool emu_air_wlan0_on_air() { return !emu_air_own_ap().empty() || emu_air_associated(); }

bool emu_air_associated(EmuAirAp* ap) {
  // The copied shared_ptr keeps the station alive during the call even if unit_station_clear()
  // empties the slot meanwhile.
  auto st = emu_air::unit_station();
  return st && st->associated(ap);
}

std::string emu_air_own_ap() {
  UnitAp& u = unit_ap();
  std::lock_guard<std::mutex> g(u.lock);
  // The id exists from the claim on, but is given out only while the entry is published.
  return u.entry && u.entry->published() ? u.entry->id() : std::string();
}

void emu_air_arp_refresh(const std::string& host_path) {
  if (!g_radio_used.load()) return;
  std::string text = "IP address       HW type     Flags       HW address            Mask     Device\n";
  auto row = [&text](const std::string& ip, const std::string& mac) {
    char line[128];
    std::snprintf(line, sizeof line, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", ip.c_str(), 1u, 2u, mac.c_str(),
                  "wlan0");
    text += line;
  };
  std::string own = emu_air_own_ap();
  if (!own.empty()) {
    for (auto& st : emu_air_stations(emu_net_block())) {
      if (st.ap == own && !st.address.empty()) row(st.address, st.mac);
    }
  }
  EmuAirAp ap;
  // Without an address on wlan0 the unit has no neighbour to list, even when it is associated.
  if (emu_air_associated(&ap) && emu_net::interface("wlan0").addr) row(ap.address, ap.mac);
  std::string now;
  // This runs at every open of the path, so an unchanged table is not written again.
  if (read_small(host_path, &now) && now == text) return;
  emu_make_parents(host_path);
  write_atomic(host_path,
               host_path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(g_seq.fetch_add(1)), text,
               0444);
}

namespace emu_air {

namespace {
// Entries of one process sort in the order they were made.
std::string serial(uint64_t n) {
  char buf[24];
  // Zero padding makes text order equal number order: "00000009" sorts before "00000010", whereas
  // "9" would sort after "10".
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(n));
  return buf;
}
}  // namespace

// The id is fixed for the object's life, for example "ap-1-4242-98765-00000007" for block 1, pid
// 4242, start 98765 and serial 7. live_entries() looks for this prefix, and stations name their
// access point by this id.
Entry::Entry(const char* kind) : block_(emu_net_block()) {
  id_ = std::string(kind) + "-" + std::to_string(block_) + "-" + std::to_string(getpid()) + "-" +
        std::to_string(own_start()) + "-" + serial(g_seq.fetch_add(1));
}

Entry::~Entry() { withdraw(); }

bool Entry::put(const std::string& lines) {
  // The kind is the part of the id before its first dash. It is written into the text because
  // live_entries() checks it against the name.
  std::string kind = id_.substr(0, id_.find('-'));
  std::string text = "kind=" + kind + "\npid=" + std::to_string(getpid()) + "\nstart=" + std::to_string(own_start()) +
                     "\nblock=" + std::to_string(block_) + "\n" + lines;
  std::string dir = emu_air_dir();
  std::string path = dir + "/" + id_;
  struct stat st;
  // The same text is skipped only while the file is really there; if something removed it, the
  // next put() writes it again.
  if (published_ && text == text_ && lstat(path.c_str(), &st) == 0) return true;
  bool ok = usable_dir(dir);
  if (ok) {
    std::string tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(own_start()) + "-" +
                      std::to_string(g_seq.fetch_add(1));
    // Registered before the write, so a unit that ends right after the rename still has the file
    // removed by the exit hook.
    registry_add(path);
    ok = write_atomic(path, tmp, text, 0600);
  }
  if (!ok) {
    // failed_ limits the log to the first failure of a row; a success resets it. published_ keeps
    // its value here, so an entry written earlier can still be withdrawn.
    if (!failed_) LOG_ERR("emulated air: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    failed_ = true;
    return false;
  }
  failed_ = false;
  published_ = true;
  text_ = text;
  return true;
}

void Entry::withdraw() {
  // Calling this twice, or before a first put(), does nothing, so the destructor can call it
  // freely. A later put() publishes again under the same id.
  if (!published_) return;
  std::string path = emu_air_dir() + "/" + id_;
  ::unlink(path.c_str());
  registry_remove(path);
  published_ = false;
  text_.clear();
}

std::string ap_lines(const std::string& ssid, int channel, bool wpa2, const std::string& psk, bool dhcp,
                     const std::string& address, const std::string& mac) {
  // An open access point gets an empty psk line whatever digest the caller passed.
  return "ssid=" + ssid + "\nchannel=" + std::to_string(channel) + "\nsecurity=" + (wpa2 ? "wpa2" : "open") +
         "\npsk=" + (wpa2 ? psk : "") + "\ndhcp=" + (dhcp ? "1" : "0") + "\naddress=" + address + "\nmac=" + mac +
         "\n";
}

Station::Station(std::vector<Network> networks, bool skip_own) : networks_(std::move(networks)), skip_own_(skip_own) {}

namespace {
bool joins(const std::vector<Network>& networks, const EmuAirAp& ap) {
  for (auto& n : networks) {
    if (n.ssid != ap.ssid) continue;
    // Security must match both ways: an open network does not join a WPA2 access point, nor the
    // reverse. On a mismatch the loop goes on, since another network may have the same SSID.
    if (n.open ? !ap.wpa2 : (ap.wpa2 && !n.psk.empty() && n.psk == ap.psk)) return true;
  }
  return false;
}
}  // namespace

// One call makes at most one change: losing an access point returns -1 at once, and joining
// another waits for the next call. lock_ is held throughout, also while the folder is read.
int Station::poll(bool radio) {
  std::lock_guard<std::mutex> g(lock_);
  if (!radio) {
    // Only the first poll without radio reports the loss; the following ones return 0.
    if (!associated_) return 0;
    associated_ = false;
    entry_.withdraw();
    return -1;
  }
  auto aps = emu_air_aps(emu_net_block());
  if (associated_) {
    for (auto& ap : aps) {
      // Compared by id, not SSID: a restarted access point has a new serial, so the station first
      // loses the old one and then joins again.
      if (ap.id == ap_.id && joins(networks_, ap)) {
        ap_ = ap;  // what it says may change (udhcpd starts or ends)
        // Costs no write while the text is the same, and restores the station's file if it has
        // gone.
        publish_locked();
        return 0;
      }
    }
    // Its access point has left the air (or changed its security): disconnected. A new
    // scan finds the next one at the next poll.
    associated_ = false;
    entry_.withdraw();
    return -1;
  }
  // This takes the access point's lock while lock_ is held. Code that holds the access point's
  // lock must therefore not call into a Station, or the two could deadlock.
  std::string own = skip_own_ ? emu_air_own_ap() : std::string();
  for (auto& ap : aps) {
    if (!own.empty() && ap.id == own) continue;
    if (!joins(networks_, ap)) continue;
    ap_ = ap;
    associated_ = true;
    publish_locked();
    return 1;
  }
  return 0;
}

bool Station::associated(EmuAirAp* ap) const {
  std::lock_guard<std::mutex> g(lock_);
  // When not associated, *ap is left as the caller had it.
  if (associated_ && ap) *ap = ap_;
  return associated_;
}

void Station::set_identity(const std::string& address, const std::string& mac) {
  std::lock_guard<std::mutex> g(lock_);
  address_ = address;
  mac_ = mac;
  // Before an association the values are only stored; the entry written on joining carries them.
  if (associated_) publish_locked();
}

// The networks stay, so a later poll with radio may join again.
void Station::drop() {
  std::lock_guard<std::mutex> g(lock_);
  associated_ = false;
  entry_.withdraw();
}

// The caller holds lock_.
void Station::publish_locked() {
  entry_.put("ap=" + ap_.id + "\nssid=" + ap_.ssid + "\naddress=" + address_ + "\nmac=" + mac_ + "\n");
}

// Claiming puts nothing on the air: that waits for unit_ap_set(). While a claim stands, a second
// one is refused and changes nothing.
bool unit_ap_claim() {
  UnitAp& u = unit_ap();
  std::lock_guard<std::mutex> g(u.lock);
  if (u.claimed) return false;
  g_radio_used.store(true);
  u.claimed = true;
  u.on_air = false;
  u.entry = std::make_unique<Entry>("ap");  // a new access point: a new entry
  return true;
}

void unit_ap_release() {
  UnitAp& u = unit_ap();
  std::lock_guard<std::mutex> g(u.lock);
  // Destroying the entry withdraws its file, so stations lose this access point at their next
  // poll.
  u.entry.reset();
  u.on_air = false;
  u.claimed = false;
}

void unit_ap_set(const ApConf* conf) {
  UnitAp& u = unit_ap();
  std::lock_guard<std::mutex> g(u.lock);
  u.on_air = conf != nullptr;
  // The configuration is copied because unit_ap_dhcp() publishes from it later. A null conf leaves
  // the old copy in place and only takes the entry off the air.
  if (conf) u.conf = *conf;
  unit_ap_publish_locked(u);
}

void unit_ap_dhcp(bool serving) {
  UnitAp& u = unit_ap();
  std::lock_guard<std::mutex> g(u.lock);
  // Counted, not set: with two servers running, one stopping goes from 2 to 1 and the entry still
  // says dhcp=1. A stop without a start stays at 0.
  u.dhcp += serving ? 1 : -1;
  if (u.dhcp < 0) u.dhcp = 0;
  unit_ap_publish_locked(u);
}

std::shared_ptr<Station> unit_station() {
  std::lock_guard<std::mutex> g(station_lock());
  return station_slot();
}

bool unit_station_set(std::shared_ptr<Station> station) {
  std::lock_guard<std::mutex> g(station_lock());
  // A refused station changes nothing, not even the radio flag.
  if (station_slot()) return false;
  g_radio_used.store(true);
  station_slot() = std::move(station);
  return true;
}

void unit_station_clear() {
  std::shared_ptr<Station> st;
  {
    std::lock_guard<std::mutex> g(station_lock());
    st.swap(station_slot());
  }
  // drop() is called outside the slot's lock because it may wait for a poll that is reading the
  // folder. It is needed since others may still hold the station, so its destructor may not run
  // now.
  if (st) st->drop();
}

}  // namespace emu_air

EmuAirPeerAp::EmuAirPeerAp(const std::string& ssid, const std::string& passphrase, bool dhcp, int channel,
                           const std::string& address, const std::string& mac) {
  bool wpa2 = !passphrase.empty();
  // The constructor reports no failure; published() tells whether the entry was written.
  entry_.put(emu_air::ap_lines(ssid, channel, wpa2, wpa2 ? emu_air_psk(ssid, passphrase) : "", dhcp, address, mac));
}

namespace {
std::vector<emu_air::Network> one_network(const std::string& ssid, const std::string& passphrase) {
  emu_air::Network n;
  n.ssid = ssid;
  // An empty passphrase means an open network, as for the peer access point, and no digest is
  // worked out for it.
  n.open = passphrase.empty();
  if (!n.open) n.psk = emu_air_psk(ssid, passphrase);
  return {n};
}
}  // namespace

EmuAirPeerStation::EmuAirPeerStation(const std::string& ssid, const std::string& passphrase,
                                     const std::string& address, const std::string& mac)
    : station_(one_network(ssid, passphrase), false) {
  // Set before the first poll, so the first entry already has the address and MAC.
  station_.set_identity(address, mac);
}
