#include "emu/world/world.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "emu/emu.h"
#include "emu/text_file.h"
#include "emu/world/factory.h"

namespace {

constexpr const char kFileName[] = "world.ini";

const char kDefaultsHead[] =
    "; The unit's surroundings on this PC. Edit while it runs: the board reads it again.\n"
    "[input]\n"
    "present = 1\n"
    "type = hdmi\n"
    "width = 1920\n"
    "height = 1080\n"
    "fps = 60\n"
    "scan = 0\n"
    "\n"
    "[board]\n"
    "hdmi_rx_chip = ms7200\n"
    "\n"
    "[output]\n"
    "sink_plugged = 1\n"
    "\n"
    "[link]\n"
    "rtt_ms = 2\n"
    "signal_dbm = -45\n"
    "loss_percent = 0\n"
    "rate_kbps = 0\n"
    "\n"
    "[unit]\n"
    "mac = ";
const char kDefaultsTail[] =
    "\n"
    "address =\n"
    "\n"
    "[panel]\n"
    "pty =\n"
    "\n"
    "; The board's own settings: the passphrase /plor/hostapd.conf ships with (8 to 31\n"
    "; printable characters, no quotes, backslashes or spaces), and the USB-Ethernet adapter.\n"
    "[wifi]\n"
    "passphrase = kv210-demo-pass\n"
    "\n"
    "[usb]\n"
    "adapter = 0\n"
    "dhcp_address = 192.168.11.100\n"
    "\n"
    "; The audio inputs: the HDMI input's embedded audio (silent while no signal is present)\n"
    "; and the intercom microphone, each tone:HZ, pulse:HZ (the tone in the first half of each\n"
    "; whole second of the capture clock), silence or wav:PATH (a 16-bit PCM file).\n"
    "[audio]\n"
    "hdmi_in = tone:1000\n"
    "mic_in = tone:440\n"
    "\n"
    "; The unit's flash: full = 1 makes every write of file data by the unit fail with\n"
    "; \"No space left on device\" (its /tmp is RAM and keeps its room).\n"
    "[disk]\n"
    "full = 0\n";

struct Subscriber {
  std::function<void(const EmuWorld&)> fn;
  std::atomic<uint64_t> told{0};  // the last generation fn was called with (or taken at subscription)
  std::mutex calling;             // held while fn runs
  bool gone = false;              // unsubscribed (under `calling`)
};

struct Notifier {
  // The world and its watch.
  std::mutex lock;
  EmuWorld world;
  uint64_t generation = 0;
  std::string root;
  bool fds_made = false;
  int inotify_fd = -1;  // made at the first start, never closed
  int wake_fd = -1;     // eventfd: a world was taken by someone else than the notifier
  int watch = -1;

  // Subscribers (taken after `lock` when both are held).
  std::mutex subs_lock;
  std::map<int, std::shared_ptr<Subscriber>> subs;
  int next_id = 1;

  // What the notifier thread has told.
  std::once_flag thread_once;
  std::atomic<bool> running{false};
  std::mutex told_lock;
  std::condition_variable told_cv;
  uint64_t told = 0;
};

thread_local bool t_notifier_thread = false;

Notifier& nt() {
  static auto* n = new Notifier;  // lives as long as the notifier thread: never destroyed
  return *n;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::map<std::string, std::string> parse(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, std::string> kv;
  std::string section, line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = trim(line.substr(1, line.find(']') - 1));
      continue;
    }
    std::string name, value;
    if (!emu_split_key_value(line, &name, &value)) continue;
    const std::string key = section + ":" + trim(name);
    value = trim(value);
    // A passphrase may hold ';' and '#': its line has no comment after the value.
    size_t comment = key == "wifi:passphrase" ? std::string::npos : value.find_first_of(";#");
    if (comment != std::string::npos) value = trim(value.substr(0, comment));
    kv[key] = value;
  }
  return kv;
}

int as_int(const std::map<std::string, std::string>& kv, const char* key, int def) {
  auto it = kv.find(key);
  if (it == kv.end() || it->second.empty()) return def;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 0));
}

std::string as_text(const std::map<std::string, std::string>& kv, const char* key, const std::string& def) {
  auto it = kv.find(key);
  return it == kv.end() ? def : it->second;
}

EmuWorld from_text(const std::string& text, const std::string& root) {
  const auto kv = parse(text);
  EmuWorld d;
  d.mac = emu_world_default_mac(root);
  EmuWorld w;
  w.input_present = as_int(kv, "input:present", d.input_present) != 0;
  w.input_type = as_text(kv, "input:type", d.input_type);
  w.input_width = as_int(kv, "input:width", d.input_width);
  w.input_height = as_int(kv, "input:height", d.input_height);
  w.input_fps = as_int(kv, "input:fps", d.input_fps);
  w.input_scan = as_int(kv, "input:scan", d.input_scan);
  w.hdmi_rx_chip = as_text(kv, "board:hdmi_rx_chip", d.hdmi_rx_chip);
  w.decode_ms = std::clamp(as_int(kv, "board:decode_ms", d.decode_ms), 0, 1000);
  w.sink_plugged = as_int(kv, "output:sink_plugged", d.sink_plugged) != 0;
  w.rtt_ms = as_int(kv, "link:rtt_ms", d.rtt_ms);
  w.signal_dbm = as_int(kv, "link:signal_dbm", d.signal_dbm);
  w.loss_percent = as_int(kv, "link:loss_percent", d.loss_percent);
  w.rate_kbps = std::clamp(as_int(kv, "link:rate_kbps", d.rate_kbps), 0, 10000000);
  w.mac = as_text(kv, "unit:mac", "");
  if (w.mac.empty()) w.mac = d.mac;
  w.address = as_text(kv, "unit:address", d.address);
  w.panel_pty = as_text(kv, "panel:pty", d.panel_pty);
  w.wifi_passphrase = as_text(kv, "wifi:passphrase", "");
  if (w.wifi_passphrase.empty()) {
    w.wifi_passphrase = d.wifi_passphrase;
  } else if (!emu_world_passphrase_valid(w.wifi_passphrase)) {
    // The value itself stays out of the log: it is a secret, or meant to be one.
    LOG_ERR("emulated board: [wifi] passphrase of world.ini is not 8 to 31 printable characters without "
            "quotes, backslashes or spaces; the default is used\n");
    w.wifi_passphrase = d.wifi_passphrase;
  }
  w.usb_adapter = as_int(kv, "usb:adapter", d.usb_adapter) != 0;
  w.usb_dhcp_address = as_text(kv, "usb:dhcp_address", "");
  if (w.usb_dhcp_address.empty()) w.usb_dhcp_address = d.usb_dhcp_address;
  w.audio_hdmi_in = as_text(kv, "audio:hdmi_in", d.audio_hdmi_in);
  w.audio_mic_in = as_text(kv, "audio:mic_in", d.audio_mic_in);
  w.audio_ao_stall[0] = as_text(kv, "audio:ao0_stall", "");
  w.audio_ao_stall[1] = as_text(kv, "audio:ao1_stall", "");
  w.disk_full = as_int(kv, "disk:full", d.disk_full) != 0;
  return w;
}

bool read_text(const std::string& path, std::string* text) { return emu_read_text(path, text); }

// Reads the root's file into the world. A file that cannot be read leaves the world as it is.
bool load_locked(Notifier& n) {
  std::string text;
  if (!read_text(n.root + "/emu/" + kFileName, &text)) return false;
  n.world = from_text(text, n.root);
  ++n.generation;
  return true;
}

// Takes the events the kernel has queued: a write of the world file that ended (closed after
// writing, or renamed into place) makes the file be read again. Opening, truncating and
// writing make no event here, so a half-written file is never taken.
bool take_pending_locked(Notifier& n) {
  if (n.inotify_fd < 0) return false;
  bool reread = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t len = ::read(n.inotify_fd, buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        reread = true;  // events were lost: the file may have changed
      } else if (e->wd == n.watch && (e->mask & IN_IGNORED)) {
        n.watch = -1;  // the folder went away
      } else if (e->wd == n.watch && e->len > 0 && std::strcmp(e->name, kFileName) == 0 &&
                 (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
        reread = true;
      }
    }
  }
  return reread && load_locked(n);
}

void wake(Notifier& n) {
  if (n.wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t w = ::write(n.wake_fd, &one, sizeof one);
  (void)w;
}

bool on_notifier_thread() { return t_notifier_thread; }

// Tells every subscriber that has not yet been told of this generation.
void deliver(Notifier& n, const EmuWorld& w, uint64_t generation) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard<std::mutex> g(n.subs_lock);
    for (auto& [id, s] : n.subs) subs.push_back(s);
  }
  for (auto& s : subs) {
    std::lock_guard<std::mutex> g(s->calling);
    if (s->gone || s->told.load() >= generation) continue;  // gone, or subscribed after this world
    s->told.store(generation);
    s->fn(w);
  }
  {
    std::lock_guard<std::mutex> g(n.told_lock);
    if (generation > n.told) n.told = generation;
  }
  n.told_cv.notify_all();
}

void notifier_loop(Notifier& n) {
  pthread_setname_np(pthread_self(), "emu_world");
  t_notifier_thread = true;
  for (;;) {
    pollfd fds[2] = {{n.inotify_fd, POLLIN, 0}, {n.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      ::usleep(100000);  // not expected; do not spin
      continue;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(n.wake_fd, &v, sizeof v);
      (void)r;
    }
    EmuWorld w;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> g(n.lock);
      take_pending_locked(n);
      w = n.world;
      generation = n.generation;
    }
    deliver(n, w, generation);
  }
}

void start_thread(Notifier& n) {
  std::call_once(n.thread_once, [&n] {
    n.running.store(true);
    std::thread([&n] { notifier_loop(n); }).detach();
  });
}

}  // namespace

std::string emu_world_file() { return emu_root() + "/emu/" + kFileName; }

std::string emu_world_default_mac(const std::string& root) {
  // FNV-1a over the absolute root path.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((h >> 32) & 0xFF),
                static_cast<unsigned>((h >> 24) & 0xFF), static_cast<unsigned>((h >> 16) & 0xFF),
                static_cast<unsigned>((h >> 8) & 0xFF), static_cast<unsigned>(h & 0xFF));
  return buf;
}

std::string emu_world_default_text(const std::string& root) {
  return std::string(kDefaultsHead) + emu_world_default_mac(root) + kDefaultsTail;
}

bool emu_world_passphrase_valid(const std::string& passphrase) {
  if (passphrase.size() < 8 || passphrase.size() > 31) return false;
  for (unsigned char c : passphrase) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

EmuWorld emu_world_of_root(const std::string& root) {
  std::string text;
  if (!read_text(root + "/emu/" + kFileName, &text)) text.clear();
  return from_text(text, root);
}

void emu_world_ensure() {
  emu_factory_lay(emu_root(), {EmuFactoryItem::kFile, "/emu/world.ini", "", emu_world_default_text});
}

void emu_world_start(const std::string& root) {
  Notifier& n = nt();
  {
    std::lock_guard<std::mutex> g(n.lock);
    if (!n.fds_made) {
      // Before any notifier thread exists: it polls these two for the rest of the process.
      n.fds_made = true;
      n.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      n.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    if (n.inotify_fd >= 0) {
      if (n.watch >= 0) inotify_rm_watch(n.inotify_fd, n.watch);
      n.watch = -1;
      take_pending_locked(n);  // what is left of the old root's events goes
      // Watch first, then read: a write that ends in between is taken again, not missed.
      n.watch = inotify_add_watch(n.inotify_fd, (root + "/emu").c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    if (n.watch < 0) LOG_ERR("emulated board: %s/emu is not watched, world changes are not seen\n", root.c_str());
    n.root = root;
    if (!load_locked(n)) {
      n.world = from_text("", root);  // no file: the defaults
      ++n.generation;
    }
  }
  wake(n);
}

namespace {
// Reads one fact of the current world, first taking a write that the watch has signalled
// but the notifier thread has not read yet (so a writer reads its own write back).
template <class Read>
auto read_current(Read read) {
  emu_root();
  Notifier& n = nt();
  bool taken;
  decltype(read(n)) value;
  {
    std::lock_guard<std::mutex> g(n.lock);
    taken = take_pending_locked(n);
    value = read(n);
  }
  if (taken && !on_notifier_thread()) wake(n);
  return value;
}
}  // namespace

EmuWorld emu_world() {
  return read_current([](Notifier& n) { return n.world; });
}

uint64_t emu_world_generation() {
  return read_current([](Notifier& n) { return n.generation; });
}

bool emu_world_sync(std::chrono::milliseconds timeout) {
  uint64_t target = emu_world_generation();
  Notifier& n = nt();
  if (!n.running.load() || on_notifier_thread()) return true;  // nobody to tell, or we are telling
  wake(n);
  std::unique_lock<std::mutex> g(n.told_lock);
  return n.told_cv.wait_for(g, timeout, [&] { return n.told >= target; });
}

int emu_world_subscribe(std::function<void(const EmuWorld&)> fn, EmuWorld* now) {
  emu_root();
  Notifier& n = nt();
  auto sub = std::make_shared<Subscriber>();
  sub->fn = std::move(fn);
  int id;
  bool taken;
  {
    // Under the world's lock: a world taken after this is told to the new subscriber, one
    // taken before is in *now.
    std::lock_guard<std::mutex> g(n.lock);
    taken = take_pending_locked(n);
    sub->told.store(n.generation);
    if (now) *now = n.world;
    std::lock_guard<std::mutex> s(n.subs_lock);
    id = n.next_id++;
    n.subs[id] = sub;
  }
  start_thread(n);
  if (taken && !on_notifier_thread()) wake(n);
  return id;
}

void emu_world_unsubscribe(int id) {
  Notifier& n = nt();
  std::shared_ptr<Subscriber> sub;
  {
    std::lock_guard<std::mutex> g(n.subs_lock);
    auto it = n.subs.find(id);
    if (it == n.subs.end()) return;
    sub = it->second;
    n.subs.erase(it);
  }
  if (on_notifier_thread()) {
    sub->gone = true;  // from inside a call: `calling` is held by this thread (another fn's or its own)
    return;
  }
  std::lock_guard<std::mutex> g(sub->calling);  // a call under way ends first
  sub->gone = true;
}
