#include "common/network_sta_manage.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_client_net_tcp.h"
#include "common/network_sta_client_tcp.h"
#include "common/params.h"
#include "common/run_flags.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_sta_state{WIFI_STATE_IDLE};
RelaxedAtomic<int32_t> g_wlan_up_failures{0};

namespace {

// The RTSP client's start and stop, handed in by the program's entry.
std::atomic<int (*)()> g_client_start{nullptr};
std::atomic<int (*)()> g_client_stop{nullptr};
std::atomic<void (*)()> g_link_lost{nullptr};  // the receiver display's "link lost"

// The manager's thread; the unit never stops it, teardown does.
KvLoop g_sta_manage_loop;

void sta_sleep_us(unsigned us) { port_pause_us(us); }

void sta_sleep_s(unsigned s) { port_pause_ms(s * 1000u); }

// True when the station is running and wlan0 has an address: the link is there.
bool sta_link_ready() {
  if (g_sta_state != WIFI_STATE_RUNNING) return false;
  char ip[32];
  return network_get_if_ip("wlan0", ip, sizeof ip) == 0;
}

// The signal level (dBm) as bars.
int sta_bars_of_level(int dbm) {
  if (dbm >= -60) return 5;
  if (dbm >= -75) return 4;
  if (dbm >= -90) return 3;
  if (dbm >= -100) return 2;
  if (dbm >= -120) return 1;
  return 0;
}

// The address watch of a running station: ten passes in a row without an address rebuild
// the link.
void sta_watch_address(StaManageState* st) {
  char ip[32];
  if (network_get_if_ip("wlan0", ip, sizeof ip) == 0) {
    st->no_addr_count = 0;
    return;
  }
  ++st->no_addr_count;
  sta_sleep_s(1);
  if (st->no_addr_count >= STA_NO_ADDR_LIMIT) {
    st->no_addr_count = 0;
    LOG_ERR("30 seconds passed away, disconnected, retry connect process \n");
    g_sta_state = WIFI_STATE_IDLE;
    network_sta_kill();
    wifi_driver_reload();
  }
}

// Makes the link for the mode; a mode without a station meaning becomes WIFI_MODE_STA.
void sta_connect_by_mode(int32_t mode) {
  switch (mode) {
    case WIFI_MODE_STA:
      LOG_NOTICE("start wifi mode sta ...\n");
      if (auto stop = g_client_stop.load(); stop && g_device.dev_type == DEV_RX) stop();
      if (auto lost = g_link_lost.load()) lost();
      g_device.link_ok = 0;
      g_device.link_service_started = 0;
      network_sta_start_mode_sta();
      break;
    case WIFI_MODE_STA_WPS:
      LOG_NOTICE("start wifi mode sta wps ...\n");
      g_device.link_ok = 0;
      network_sta_start_mode_sta_wps();
      break;
    default:
      LOG_ERR("wifi mode faile and change it to sta .... \n");
      params_set_string("wifi:wifi_mode", "mode_sta");
      g_device.wifi_mode = WIFI_MODE_STA;
      break;
  }
}

// The services that follow a made link, each started once.
void sta_start_link_services(StaManageState* st, int32_t mode) {
  if (mode == WIFI_MODE_STA_WPS && g_device.pairing_client_running == 0 && sta_link_ready()) {
    sta_sleep_s(1);
    g_device.pairing_client_running = 1;
    LOG_INFO("start ap client tcp ...\n");
    sta_client_start();
  }
  if (mode == WIFI_MODE_STA && g_device.link_service_started == 0 && g_device.dev_type == DEV_RX &&
      sta_link_ready()) {
    sta_sleep_s(1);
    g_device.link_service_started = 1;
    if (auto start = g_client_start.load()) start();
  }
  if (mode == WIFI_MODE_STA && st->link_client_started == 0 && g_device.dev_type == DEV_TX_NET &&
      sta_link_ready()) {
    sta_sleep_s(1);
    st->link_client_started = 1;
    sta_client_net_start();
  }
}

// The outage check of a made link: five failed statistics probes in a row rebuild it.
void sta_check_outage(StaManageState* st) {
  if (!sta_link_ready()) return;
  if (wifi_stats_probe() == 0) {
    st->outage_count = 0;
    g_device.wifi_stats_ok = 1;
    return;
  }
  g_device.wifi_stats_ok = 0;
  LOG_NOTICE("network outage cmt = %d\n", st->outage_count);
  if (st->outage_count++ >= STA_OUTAGE_LIMIT - 1) {
    st->outage_count = 0;
    g_sta_state = WIFI_STATE_IDLE;
    network_sta_kill();
    wifi_driver_reload();
    LOG_NOTICE("retry connect connnet wifi ...\n");
  }
}

}  // namespace

int wifi_stats_probe() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("Could not create simple datagram socket\n");
    return -1;
  }
  uint8_t stats[32] = {};
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
  wrq.u.data.pointer = stats;
  wrq.u.data.length = sizeof stats;
  wrq.u.data.flags = 1;
  int result = 0;
  if (port_if_ioctl(fd, SIOCGIWSTATS, &wrq) != 0) {
    LOG_ERR("Error performing SIOCGIWSTATS\n");
    result = -1;
  }
  close(fd);
  return result;
}

void sta_manage_set_link_calls(const StaLinkCalls& calls) {
  g_client_start = calls.client_start;
  g_client_stop = calls.client_stop;
  g_link_lost = calls.link_lost;
}

int network_if_is_up(const char* ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("ERROR: Cannot get control socket\n");
    return -1;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname ? ifname : "", IFNAMSIZ - 1);
  int result = -1;
  if (port_if_ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP)) result = 0;
  close(fd);
  return result;
}

namespace {
// The station's daemons start only while the unit is not stopping: the shutdown's killall
// comes after a start that runs at that moment, and no start comes after it.
void sta_start_daemon(const char* cmd) {
  if (!run_unless_shutdown([cmd] { port_system(cmd); })) LOG_NOTICE("the unit is stopping: %s is not started\n", cmd);
}
}  // namespace

void network_sta_kill() {
  // Each daemon is stopped on its own: with "&&" a DHCP client that had already ended
  // (killall then fails) would leave wpa_supplicant associated.
  port_system(STA_KILL_CMD);
  sta_sleep_us(50);
}

void network_sta_stop() {
  port_system(STA_KILL_CMD);
  sta_sleep_us(500);
  g_sta_state = WIFI_STATE_IDLE;
}

int network_sta_connect(int mode) {
  network_sta_kill();
  port_system(STA_WLAN_UP_CMD);
  bool up = false;
  for (int i = 0; i < STA_WLAN_UP_CHECKS; ++i) {
    if (network_if_is_up("wlan0") == 0) {
      up = true;
      break;
    }
    if (i + 1 < STA_WLAN_UP_CHECKS) sta_sleep_us(STA_WLAN_UP_CHECK_US);
  }
  if (!up) {
    int failures = g_wlan_up_failures + 1;
    g_wlan_up_failures = failures;
    if (failures < STA_WLAN_UP_FAILURE_LIMIT) {
      LOG_ERR("ifconfig wlan0 up failed--------------- %d ----------------\n", failures);
      wifi_driver_reload();
      return -1;
    }
    LOG_ERR("ifconfig wlan0 up failed, retry 10 times, give up to restart system\n");
    sta_sleep_s(1);
    port_system(STA_REBOOT_CMD);
    return -1;
  }
  g_wlan_up_failures = 0;
  LOG_INFO("ifconfig wlan0 up success\n");
  if (mode == 0) {
    LOG_INFO("%s\n", STA_WPA_OPEN_CMD);
    sta_start_daemon(STA_WPA_OPEN_CMD);
  } else if (mode == 1) {
    LOG_INFO("%s\n", STA_WPA_SECURE_CMD);
    sta_start_daemon(STA_WPA_SECURE_CMD);
  } else {
    LOG_ERR("input wifi mode faile ...\n");
  }
  sta_sleep_us(100);
  LOG_INFO("udhcpc -b -i wlan0 -n -s /plor/default.script \n");
  sta_start_daemon(STA_DHCP_CMD);
  sta_sleep_us(100);
  port_system("ifconfig");
  g_sta_state = WIFI_STATE_RUNNING;
  return 0;
}

int network_sta_start_mode_sta() { return network_sta_connect(1); }

int network_sta_start_mode_sta_wps() { return network_sta_connect(0); }

namespace {

// The bars without asking the radio: 0..5, or -1 when only the statistics tell.
int signal_level_without_radio() {
  if (g_device.dev_type == DEV_TX) return g_ap_state == WIFI_STATE_RUNNING ? 5 : 0;
  if (g_device.link_ok != 1 || g_device.wifi_mode != WIFI_MODE_STA) return 0;
  return -1;
}

int signal_level_of_radio();

std::mutex g_bars_cache_lock;
bool g_bars_cached = false;
uint32_t g_bars_read_ms = 0;
int g_bars_value = 0;

}  // namespace

int network_sta_get_signal_level() {
  int bars = signal_level_without_radio();
  return bars >= 0 ? bars : signal_level_of_radio();
}

int network_sta_get_signal_level_cached(uint32_t now_ms, uint32_t max_age_ms) {
  int bars = signal_level_without_radio();
  if (bars >= 0) return bars;
  std::lock_guard<std::mutex> guard(g_bars_cache_lock);
  if (!g_bars_cached || now_ms - g_bars_read_ms >= max_age_ms) {
    g_bars_value = signal_level_of_radio();
    g_bars_read_ms = now_ms;
    g_bars_cached = true;
  }
  return g_bars_value;
}

namespace {

int signal_level_of_radio() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("Could not create simple datagram socket\n");
    return 0;
  }
  uint8_t stats[32] = {};
  iwreq wrq{};
  std::strncpy(wrq.ifr_name, "wlan0", IFNAMSIZ - 1);
  wrq.u.data.pointer = stats;
  wrq.u.data.length = sizeof stats;
  wrq.u.data.flags = 1;
  int rc = port_if_ioctl(fd, SIOCGIWSTATS, &wrq);
  close(fd);
  if (rc != 0) {
    LOG_ERR("Error performing SIOCGIWSTATS\n");
    sta_sleep_s(1);
    return 0;
  }
  // Byte 3 of the block is the quality level: a signed dBm value.
  return sta_bars_of_level(static_cast<int8_t>(stats[3]));
}

}  // namespace

void sta_manage_init(StaManageState* st) {
  g_sta_state = WIFI_STATE_IDLE;
  *st = StaManageState{};
  st->mode_snapshot = g_device.wifi_mode;
  g_device.pairing_client_running = 0;
}

void sta_manage_step(StaManageState* st) {
  int32_t mode = g_device.wifi_mode;
  if (mode == st->mode_snapshot) {
    if (g_sta_state > 2) {
      sta_watch_address(st);
    } else {
      sta_connect_by_mode(mode);
    }
    sta_start_link_services(st, mode);
  } else {
    LOG_NOTICE("change wifi mode\n");
    st->mode_snapshot = mode;
    g_sta_state = WIFI_STATE_IDLE;
    g_device.link_ok = 0;
    network_sta_kill();
    sta_sleep_s(1);
  }
  sta_check_outage(st);
}

void* sta_manage_thread(void*) {
  StaManageState st;
  sta_manage_init(&st);
  while (!g_sta_manage_loop.stopped()) {
    sta_manage_step(&st);
    if (g_sta_manage_loop.pause_us(STA_PASS_US)) break;
  }
  return nullptr;
}

int sta_manage_start() {
  int ret = g_sta_manage_loop.start("sta_manage", sta_manage_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void sta_manage_stop() { g_sta_manage_loop.stop(); }
