#include "common/network_ap_manage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_service_net_tcp.h"
#include "common/network_ap_service_tcp.h"
#include "common/params.h"
#include "common/run_flags.h"
#include "common/staged_file.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_ap_state{WIFI_STATE_IDLE};
RelaxedAtomic<int32_t> g_ap_clients_seen{0};

namespace {

// ---- waits, calls out and the threads' stop ----

// The RTSP server's "close every client", handed in by the program's entry.
std::atomic<int (*)()> g_close_clients{nullptr};

std::mutex g_threads_lock;
std::condition_variable g_threads_cv;  // a stop was asked, or a thread ended
bool g_stopping = false;               // under g_threads_lock
int g_threads_running = 0;             // under g_threads_lock

bool stop_asked(const void*) { return g_stopping; }

// Every wait of this file, on the board's clock. A stop request ends it early, so a thread
// that sleeps 10 s between passes still ends at once.
void ap_sleep_us(uint64_t us) {
  std::unique_lock<std::mutex> guard(g_threads_lock);
  port_pause_on_us(g_threads_cv, guard, us, stop_asked, nullptr);
}

void ap_sleep_s(unsigned s) { ap_sleep_us(uint64_t{s} * 1000000u); }

bool ap_stopping() {
  std::lock_guard<std::mutex> guard(g_threads_lock);
  return g_stopping;
}

int call_close_all_clients() {
  auto close_all = g_close_clients.load();
  return close_all ? close_all() : 0;
}

// A thread of this file: counted from before its creation to its end, so a stop request
// never misses one that is just starting.
struct ThreadBody {
  void* (*fn)(void*);
};

void* counted_thread(void* arg) {
  static_cast<const ThreadBody*>(arg)->fn(nullptr);
  std::lock_guard<std::mutex> guard(g_threads_lock);
  --g_threads_running;
  g_threads_cv.notify_all();
  return nullptr;
}

int start_counted_thread(const char* name, const ThreadBody& body) {
  {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    ++g_threads_running;
  }
  int ret = kv_thread_start(nullptr, name, counted_thread, const_cast<ThreadBody*>(&body), true);
  if (ret != 0) {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    --g_threads_running;
    g_threads_cv.notify_all();
    LOG_ERR("avpthread fail, ret = %d\n", ret);
  }
  return ret;
}

// ---- descriptors ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- the line editor ----

std::mutex g_conf_lock;  // one edit of a file at a time

// The lines of a text, each with its line end (the last one may have none).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size() - 1;
    lines.emplace_back(text, pos, end - pos + 1);
    pos = end + 1;
  }
  return lines;
}

// Reads the whole file at a host path. for_write: it must open for reading and writing, as
// a file that an editor is about to change must.
bool read_lines(const std::string& host, bool for_write, std::vector<std::string>& lines, mode_t* mode) {
  Fd fd(::open(host.c_str(), (for_write ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  lines = split_lines(text);
  if (mode) *mode = st.st_mode & 07777;
  return true;
}

// The lines as one text. A line that has no line end and is followed by another gets one,
// so no two lines run together.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
  }
  return text;
}

// Writes the lines as the file's new content in one piece: a temporary file beside it with
// the old mode, flushed, then renamed over it.
bool write_lines(const std::string& host, const std::vector<std::string>& lines, mode_t mode) {
  return file_write_whole(host, join_lines(lines), mode) == 0;
}

enum class ConfMessage { kLogLine, kPlain };

void conf_open_failed(ConfMessage how) {
  if (how == ConfMessage::kLogLine)
    LOG_ERR("Can't   open   file!\n");
  else
    log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, "Can't   open   file!\n");
}

int conf_edit(const char* path, ConfMessage how, const std::function<void(std::vector<std::string>&)>& edit) {
  if (!path || !*path) {
    conf_open_failed(how);
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_conf_lock);
  std::string host = port_path(path);
  std::vector<std::string> lines;
  mode_t mode = 0600;
  if (!read_lines(host, true, lines, &mode)) {
    conf_open_failed(how);
    return -1;
  }
  edit(lines);
  if (!write_lines(host, lines, mode)) {
    conf_open_failed(how);
    return -1;
  }
  return 0;
}

// Where a new line goes: before the line that is number `line` now, or after the last.
size_t insert_index(const std::vector<std::string>& lines, int line) {
  if (line < 1) return 0;
  return std::min(static_cast<size_t>(line - 1), lines.size());
}

bool wlan0_has_address() {
  char ip[INET_ADDRSTRLEN];
  return network_get_if_ip("wlan0", ip, sizeof ip) == 0;
}

int channel_table_index(int32_t channel) {
  for (size_t i = 0; i < std::size(AP_CHANNEL_TABLE); ++i)
    if (AP_CHANNEL_TABLE[i] == channel) return static_cast<int>(i);
  return -1;
}

}  // namespace

// ---- driver ----

void wifi_driver_unload() {
  port_system("rmmod ath6kl_usb");
  ap_sleep_us(500);
  port_system("rmmod cfg80211");
  port_system("rmmod compat");
}

void wifi_driver_load() {
  port_system("insmod /plor/wifi/compat.ko");
  ap_sleep_us(50);
  port_system("insmod /plor/wifi/cfg80211.ko");
  ap_sleep_us(500);
  port_system("insmod /plor/wifi/ath6kl_usb.ko");
  ap_sleep_us(500);
}

void wifi_driver_reload() {
  wifi_driver_unload();
  ap_sleep_s(1);
  wifi_driver_load();
  ap_sleep_s(1);
  port_system("ifconfig wlan0 up");
}

// ---- interface queries ----

int network_get_if_ip(const char* ifname, char* ip, size_t ip_size) {
  if (ip && ip_size) ip[0] = '\0';
  if (!ifname || !ip || ip_size == 0 || std::strlen(ifname) >= IFNAMSIZ) return -1;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
  ifr.ifr_addr.sa_family = AF_INET;
  if (port_if_ioctl(fd.get(), SIOCGIFADDR, &ifr) != 0) return -1;
  struct sockaddr_in sin;
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return -1;
  if (std::strlen(text) >= ip_size) return -1;
  std::memcpy(ip, text, std::strlen(text) + 1);
  return 0;
}

int get_mac_addr(const char* ifname, char* mac, size_t mac_size) {
  if (mac && mac_size) mac[0] = '\0';
  if (!ifname || !*ifname || std::strlen(ifname) >= IFNAMSIZ || !mac || mac_size == 0) {
    LOG_ERR("get_mac_addr: input the invalid argument!\n");
    return -1;
  }
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    LOG_ERR("get_mac_addr: creat socket error\n");
    return -1;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
  if (port_if_ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
    LOG_ERR("get_mac_addr: ioctl faile...\n");
    return -1;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
  int n = std::snprintf(mac, mac_size, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  if (n < 0 || static_cast<size_t>(n) >= mac_size) {
    mac[0] = '\0';
    return -1;
  }
  return 0;
}

// ---- line editor ----

int conf_delete_line(const char* path, int line) {
  return conf_edit(path, ConfMessage::kLogLine, [line](std::vector<std::string>& lines) {
    if (line >= 1 && static_cast<size_t>(line) <= lines.size()) lines.erase(lines.begin() + (line - 1));
  });
}

int conf_insert_line(const char* path, int line, const char* text) {
  std::string add = text ? text : "";
  return conf_edit(path, ConfMessage::kPlain, [line, &add](std::vector<std::string>& lines) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_index(lines, line)), add);
  });
}

int conf_replace_line(const char* path, int line, const char* text) {
  std::string add = text ? text : "";
  return conf_edit(path, ConfMessage::kLogLine, [line, &add](std::vector<std::string>& lines) {
    if (line >= 1 && static_cast<size_t>(line) <= lines.size()) lines.erase(lines.begin() + (line - 1));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_index(lines, line)), add);
  });
}

// ---- hostapd's file ----

int ap_find_channel_line(char* text, size_t text_size) {
  if (text && text_size) text[0] = '\0';
  std::vector<std::string> lines;
  if (!read_lines(port_path(AP_HOSTAPD_CONF), false, lines, nullptr)) {
    LOG_ERR("NO SUCH FILE\n");
    return -1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 8, "channel=") != 0) continue;
    if (text && text_size) std::snprintf(text, text_size, "%s", lines[i].c_str());
    LOG_INFO("get wifi chan  = %s", lines[i].c_str());
    return static_cast<int>(i + 1);
  }
  return 0;
}

namespace {
// Whether a line says "channel=N" for this N (its line end aside).
bool is_channel_line(const std::string& line, int32_t channel) {
  char want[32];
  std::snprintf(want, sizeof want, "channel=%d", static_cast<int>(channel));
  std::string_view l(line);
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  return l == want;
}
}  // namespace

int ap_save_channel(int index, int32_t channel) {
  std::lock_guard<std::mutex> guard(g_conf_lock);  // no other edit of the file in between
  std::vector<std::string> lines;
  mode_t mode = 0600;
  const std::string host = port_path(AP_HOSTAPD_CONF);
  size_t at = 0;
  bool found = false;
  if (channel >= 0 && read_lines(host, false, lines, &mode)) {
    for (; at < lines.size(); ++at) {
      if (lines[at].compare(0, 8, "channel=") == 0) {
        found = true;
        break;
      }
    }
  }
  // Without a channel line (or a file) there is no access point to move: the index alone.
  if (!found || is_channel_line(lines[at], channel)) return params_set_int("wifi:wifi_ch", index) == 0 ? 0 : -1;
  char line[32];
  std::snprintf(line, sizeof line, "channel=%d\n", static_cast<int>(channel));
  lines[at] = line;
  return params_set_int_with_file("wifi:wifi_ch", index, AP_HOSTAPD_CONF, join_lines(lines), mode) == 0 ? 0 : -1;
}

int ap_write_channel_line(int line, int32_t channel) {
  std::lock_guard<std::mutex> guard(g_conf_lock);
  std::vector<std::string> lines;
  mode_t mode = 0600;
  const std::string host = port_path(AP_HOSTAPD_CONF);
  if (!read_lines(host, true, lines, &mode)) {
    conf_open_failed(ConfMessage::kLogLine);
    return -1;
  }
  // A change saved together with the settings has put the line there already.
  if (line >= 1 && static_cast<size_t>(line) <= lines.size() && is_channel_line(lines[line - 1], channel)) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "channel=%d\n", static_cast<int>(channel));
  if (line >= 1 && static_cast<size_t>(line) <= lines.size()) lines.erase(lines.begin() + (line - 1));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_index(lines, line)), text);
  if (!write_lines(host, lines, mode)) {
    LOG_ERR("%s not written: %s\n", AP_HOSTAPD_CONF, std::strerror(errno));
    return -1;
  }
  return 0;
}

int ap_update_ssid() {
  char mac[32];
  unsigned b[6] = {};
  if (get_mac_addr("wlan0", mac, sizeof mac) != 0 ||
      std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return 0;
  if (std::all_of(std::begin(b), std::end(b), [](unsigned v) { return v == 0; })) return 0;
  char line[64];
  std::snprintf(line, sizeof line, "ssid=PLOR_5G_%02x%02x%02x\n", b[3] & 0xFFu, b[4] & 0xFFu, b[5] & 0xFFu);
  LOG_INFO("-----ssid=%s", line);
  for (int i = 0; i < 3; ++i) g_device.wlan_mac_tail[i] = static_cast<uint8_t>(b[3 + i]);

  LOG_INFO("conf_dir = %s\n", AP_HOSTAPD_CONF);
  std::vector<std::string> lines;
  if (!read_lines(port_path(AP_HOSTAPD_CONF), false, lines, nullptr)) {
    LOG_ERR("NO SUCH FILE\n");
    return -1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 5, "ssid=") != 0) continue;
    LOG_INFO("modify wifi ssid \n");
    conf_replace_line(AP_HOSTAPD_CONF, static_cast<int>(i + 1), line);
    break;
  }
  return 0;
}

// ---- start and stop ----

namespace {
// The access point's daemons start only while the unit is not stopping: the shutdown's
// killall comes after a start that runs at that moment, and no start comes after it.
void ap_start_daemons(const char* cmd) {
  if (!run_unless_shutdown([cmd] { port_system(cmd); })) LOG_NOTICE("the unit is stopping: hostapd is not started\n");
}
}  // namespace

int ap_start_ap_sever(int mode) {
  LOG_INFO("==== ap_start_ap_sever \n");
  port_system("ifconfig wlan0 up && ifconfig wlan0 192.168.100.1 netmask 255.255.255.0");
  ap_sleep_us(5);
  port_system("mkdir -p /var/lib/misc && touch /var/lib/misc/udhcpd.leases");
  ap_sleep_us(50);
  ap_update_ssid();
  if (mode == 1) {
    // The secured access point's file holds the passphrase: it keeps its own mode (0600).
    LOG_INFO("hostapd /plor/hostapd.conf -B \n");
    ap_start_daemons("hostapd /plor/hostapd.conf -B && udhcpd -fS /plor/udhcpd.conf &");
  } else if (mode == 0) {
    LOG_INFO("hostapd /plor/hostapd_open.conf -B \n");
    ap_start_daemons("hostapd /plor/hostapd_open.conf -B && udhcpd -fS /plor/udhcpd.conf &");
  } else {
    LOG_ERR("wps or commod mode faile ...\n");
  }
  LOG_INFO("ap_start_ap_sever end \n");
  g_ap_state = WIFI_STATE_RUNNING;
  return 0;
}

int ap_start_mode_ap() { return ap_start_ap_sever(1); }

int ap_start_mode_ap_wps() { return ap_start_ap_sever(0); }

int ap_stop_ap_server() {
  // Each daemon is stopped on its own: with "&&" a DHCP server that had already ended
  // (killall then fails) would leave hostapd running across the restart.
  port_system("killall udhcpd ; killall hostapd");
  ap_sleep_us(500);
  return 0;
}

int ap_stop() { return ap_stop_ap_server(); }

int ap_server_stop() { return ap_stop_ap_server(); }

// ---- the access-point manager ----

int ap_manage_init(ApManageState& st) {
  st = ApManageState{};
  g_ap_state = WIFI_STATE_IDLE;
  st.mode_snapshot = g_device.wifi_mode;
  g_device.pairing_server_running = 0;
  char text[100];
  st.channel_line = ap_find_channel_line(text, sizeof text);
  const char* eq = std::strchr(text, '=');
  if (!eq) {
    LOG_ERR("get wifi chan is faile ...\n");
    return -1;
  }
  long channel = std::strtol(eq + 1, nullptr, 10);
  if (channel < INT32_MIN || channel > INT32_MAX) channel = 0;
  g_device.wifi_channel = static_cast<int32_t>(channel);
  LOG_INFO("chn = %d\n", static_cast<int>(channel));
  st.last_channel = static_cast<int32_t>(channel);
  return 0;
}

void ap_manage_step(ApManageState& st) {
  // A new channel: written into the secured access point's file, then the access point is
  // stopped, the driver reloaded and (below, in this same pass) the access point restarted.
  // The open access point keeps its channel; the change waits until the mode is secured.
  int32_t channel = g_device.wifi_channel;
  if (channel != st.last_channel && g_device.wifi_mode == WIFI_MODE_AP) {
    LOG_INFO("change wifi chn ...\n");
    char line[32];
    std::snprintf(line, sizeof line, "channel=%d\n", static_cast<int>(channel));
    LOG_INFO("%s", line);
    if (ap_write_channel_line(st.channel_line, channel) != 0) {
      // hostapd would come back on the old channel: the access point is not restarted, and
      // the channel asked for goes back to the one it runs on (unless a new one came).
      LOG_ERR("the access point stays on channel %d: %s could not be written\n", static_cast<int>(st.last_channel),
              AP_HOSTAPD_CONF);
      g_device.wifi_channel.compare_exchange(channel, st.last_channel);
    } else {
      st.last_channel = channel;
      st.mode_snapshot = g_device.wifi_mode;
      ap_sleep_s(1);
      g_ap_state = WIFI_STATE_IDLE;
      if (g_device.dev_type == DEV_TX) call_close_all_clients();
      ap_stop();
      wifi_driver_reload();
      ap_sleep_s(1);
    }
  }

  int32_t mode = g_device.wifi_mode;
  if (mode != st.mode_snapshot) {
    LOG_INFO("change wifi mode ...\n");
    st.mode_snapshot = mode;
    g_ap_state = WIFI_STATE_IDLE;
    ap_stop();
    ap_sleep_s(1);
    return;
  }

  if (g_ap_state > 2) {
    // The address watch: 30 passes in a row without an address stop the access point; the
    // next pass starts it again.
    if (!wlan0_has_address()) {
      ++st.addr_misses;
      ap_sleep_s(1);
      if (st.addr_misses >= 30) {
        g_ap_state = WIFI_STATE_LOST;
        ap_stop();
        LOG_ERR("30 seconds passed away, disconnected, retry connect process \n");
        st.addr_misses = 0;
      }
    } else {
      st.addr_misses = 0;
    }
  } else if (mode == WIFI_MODE_AP_WPS) {
    LOG_NOTICE("start wifi ap wps mode ...\n");
    ap_start_mode_ap_wps();
  } else if (mode == WIFI_MODE_AP) {
    LOG_NOTICE("start wifi ap mode ...\n");
    if (g_device.dev_type == DEV_TX) call_close_all_clients();
    ap_start_mode_ap();
  } else {
    LOG_ERR("wifi mode faile and change it to ap .... \n");
    params_set_string("wifi:wifi_mode", "mode_ap");
    g_device.wifi_mode = WIFI_MODE_AP;
  }

  // What starts once the access point runs with its address.
  bool pending = (mode == WIFI_MODE_AP_WPS && g_device.pairing_server_running == 0) ||
                 (mode == WIFI_MODE_AP && (g_device.link_service_started == 0 || !st.client_check_logged ||
                                           (!st.link_server_started && g_device.dev_type == DEV_RX_NET)));
  if (!pending || g_ap_state != WIFI_STATE_RUNNING || !wlan0_has_address()) return;
  if (mode == WIFI_MODE_AP_WPS && g_device.pairing_server_running == 0) {
    g_device.pairing_server_running = 1;
    LOG_INFO("start ap service tcp ...\n");
    ap_service_start();
  }
  if (mode == WIFI_MODE_AP && g_device.link_service_started == 0) {
    g_device.link_service_started = 1;
    LOG_INFO("start speaker service tcp ...\n");
  }
  if (mode == WIFI_MODE_AP && !st.client_check_logged) {
    st.client_check_logged = true;
    LOG_INFO("start check client connect ...\n");
  }
  if (mode == WIFI_MODE_AP && !st.link_server_started && g_device.dev_type == DEV_RX_NET) {
    st.link_server_started = true;
    LOG_INFO("start  net ap service tcp ...\n");
    ap_service_net_start();
  }
}

void* ap_manage_thread(void* arg) {
  (void)arg;
  ApManageState st;
  if (ap_manage_init(st) != 0) return nullptr;
  while (!ap_stopping()) {
    ap_manage_step(st);
    ap_sleep_us(500000);
  }
  return nullptr;
}

int ap_manage_start() {
  static const ThreadBody body{ap_manage_thread};
  return start_counted_thread("ap_manage", body);
}

// ---- the automatic channel change ----

void ap_channel_step(ApChannelState& st) {
  if (g_device.wifi_ch_index == 0 && g_ap_state == WIFI_STATE_RUNNING) {
    int32_t channel = g_device.wifi_channel;
    int index = channel_table_index(channel);
    if (index < 0) {
      g_device.wifi_channel = AP_CHANNEL_TABLE[0];
      g_device.link_ok = 0;
      LOG_NOTICE("change wifi chn to chn_1 ...\n");
      ap_sleep_s(10);
    } else {
      int32_t quality = g_device.chan_quality_state;
      if (quality == CHAN_STATE_CHANGE) {
        g_device.chan_bad_report = 1;
        st.bad_reports = 5;
        LOG_NOTICE("command to change wifi chn .....\n");
      }
      if (g_device.chan_bad_report == 1) {
        g_device.chan_bad_report = 0;
        if (quality == CHAN_STATE_CHANGE) {
          g_device.chan_quality_state = CHAN_STATE_IDLE;
        } else {
          g_device.chan_quality_state = CHAN_STATE_SUSPECT;
          st.window = 0;
        }
        LOG_NOTICE("the network so bad num = %d.....\n", st.bad_reports);
        if (st.bad_reports++ > 3) {
          g_device.chan_quality_state = CHAN_STATE_IDLE;
          st.bad_reports = 0;
          if (st.changes <= 3) {
            ++st.changes;
            int32_t next = AP_CHANNEL_TABLE[(static_cast<size_t>(index) + 1) % std::size(AP_CHANNEL_TABLE)];
            g_device.wifi_channel = next;
            g_device.link_ok = 0;
            LOG_NOTICE("old chn = %d, new chn = %d, change wifi chn ...\n", static_cast<int>(channel),
                       static_cast<int>(next));
            ap_sleep_s(8);
          }
        }
      } else {
        st.bad_reports = 0;
      }
      if (st.window++ > 59) {
        st.window = 0;
        if (g_device.chan_quality_state == CHAN_STATE_SUSPECT) g_device.chan_quality_state = CHAN_STATE_IDLE;
      }
    }
  }
  // After four changes the channel stays for 7,201 passes, whatever the state.
  if (st.changes > 3 && st.hold++ > 7199) {
    st.changes = 0;
    st.hold = 0;
  }
}

void* ap_channel_thread(void* arg) {
  (void)arg;
  ApChannelState st;
  while (!ap_stopping()) {
    ap_channel_step(st);
    ap_sleep_s(1);
  }
  return nullptr;
}

int ap_channel_start() {
  static const ThreadBody body{ap_channel_thread};
  return start_counted_thread("ap_channel", body);
}

// ---- the client watch ----

int ap_arp_has_client() {
  FILE* f = std::fopen(port_path(AP_ARP_TABLE).c_str(), "re");
  if (!f) {
    LOG_ERR("open /proc/net/arp faile ...\n");
    return -1;
  }
  char buf[1024 + 1];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  if (n == 0) {
    LOG_ERR("read faile ...\n");
    return 0;
  }
  buf[n] = '\0';
  return std::string_view(buf, n).find("192.168.100") != std::string_view::npos ? 1 : 0;
}

void ap_client_watch_step(ApClientWatchState& st) {
  if (g_ap_state != WIFI_STATE_RUNNING) return;
  if (g_ap_clients_seen > 0) {
    st.misses = 0;
    ap_sleep_s(10);
    return;
  }
  int found = ap_arp_has_client();
  if (found > 0) {
    st.misses = 0;
    g_ap_clients_seen = g_ap_clients_seen + 1;
    return;
  }
  // A table that cannot be opened tells nothing about stations: neither a station nor a miss.
  if (found < 0) return;
  if (st.misses++ >= 40) {
    LOG_NOTICE("restart network .....\n");
    st.misses = 0;
    ap_stop();
    wifi_driver_reload();
    g_ap_state = WIFI_STATE_IDLE;
    LOG_INFO("stop wifi end ...\n");
    ap_sleep_s(5);
  }
}

void* ap_client_watch_thread(void* arg) {
  (void)arg;
  ApClientWatchState st;
  while (!ap_stopping()) {
    ap_client_watch_step(st);
    ap_sleep_s(1);
  }
  return nullptr;
}

int ap_client_watch_start() {
  static const ThreadBody body{ap_client_watch_thread};
  return start_counted_thread("ap_client_watch", body);
}

// ---- what the entry hands in, and teardown ----

void ap_manage_set_close_clients(int (*close_all)()) { g_close_clients = close_all; }

bool ap_threads_stop(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(g_threads_lock);
  g_stopping = true;
  g_threads_cv.notify_all();
  bool ended = g_threads_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), [] { return g_threads_running == 0; });
  if (ended) g_stopping = false;
  return ended;
}
