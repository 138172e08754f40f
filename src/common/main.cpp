#include "common/main.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/daemon_monitor.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "common/network_usb_manege.h"
#include "common/params.h"
#include "common/run_flags.h"
#include "common/sys_hal_api.h"
#include "hal/hi3520dv400/hi3520d_hal_audio.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "hal/hi3520dv400/hi3520d_hal_wifi_chn.h"
#include "hal/ms7200/hi_ms7200_hdmi.h"
#include "platform/lcd_display_uart/lcd_display_uart_pro.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/queues/microphone_service.h"
#include "platform/speaker/speak_service.h"
#include "port/port.h"

namespace {
struct RoleName {
  const char* name;
  int32_t role;
};
constexpr RoleName kRoles[] = {
    {"kv210_tx", DEV_TX}, {"kv210_rx", DEV_RX}, {"kv210_txnet", DEV_TX_NET}, {"kv210_rxnet", DEV_RX_NET}};

int g_signal_pipe[2] = {-1, -1};

void on_signal_async(int signo) {
  // Only hand the number on: the shutdown sequence logs, sleeps and calls other modules.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t w = ::write(g_signal_pipe[1], &b, 1);
  (void)w;
  errno = saved;
}

void* shutdown_thread(void*) {
  for (;;) {
    unsigned char b;
    ssize_t r = ::read(g_signal_pipe[0], &b, 1);
    if (r == 1) {
      main_on_signal(b);
    } else if (r < 0 && errno != EINTR) {
      return nullptr;
    }
  }
}

void* av_thread_entry(void*) {
  sys_hal_av_thread(nullptr);
  return nullptr;
}
}  // namespace

int main_check_dev_type(const char* argv0) {
  const char* arg = argv0 ? argv0 : "";
  LOG_INFO("argv[0] = %s\n", arg);
  const char* slash = std::strrchr(arg, '/');
  const char* base = slash ? slash + 1 : arg;
  for (const auto& r : kRoles) {
    if (std::strcmp(base, r.name) == 0) {
      g_device.dev_type = r.role;
      LOG_NOTICE("device type is %s, tepenum = %d\n", base, r.role);
      return 0;
    }
  }
  LOG_ERR("device type error [argv] = %s ...\n", arg);
  return -1;
}

int main_write_version_stamp() {
  std::string dir = port_path(KV_VERSION_DIR);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    LOG_REMARK("version dir is not exit, creat it \n");
    ::mkdir(dir.c_str(), 0777);
  }
  char cmd[256];
  std::snprintf(cmd, sizeof cmd, "rm %s/* -rf", KV_VERSION_DIR);
  port_system(cmd);
  std::snprintf(cmd, sizeof cmd, "touch %s/%s", KV_VERSION_DIR, KV_VERSION);
  port_system(cmd);
  std::snprintf(cmd, sizeof cmd, "ls %s/%s", KV_VERSION_DIR, KV_VERSION);
  port_system(cmd);
  return 0;
}

int main_get_oem_code() { return 0; }

void main_print_version() {
  main_write_version_stamp();
  g_device.oem_code = main_get_oem_code();
  LOG_NOTICE("%d(0-rx 1-tx 2-tx_net 3-rx_net)\n %s\n %s\n\r", g_device.dev_type.load(), KV_PRODUCT_CODE,
             KV_VERSION);
  LOG_NOTICE(" make date: %s, time: %s\n", __DATE__, __TIME__);
  unsigned int major = 0, minor = 0, patch = 0;
  std::sscanf(KV_VERSION, "v%02x.%02x.%02x", &major, &minor, &patch);
  g_version_major = static_cast<int32_t>(major);
  g_version_minor = static_cast<int32_t>(minor);
  g_version_patch = static_cast<int32_t>(patch);
  LOG_INFO("[return]:%x.%x.%x\n", g_version_major, g_version_minor, g_version_patch);
}

int main_read_version_file(char* dest) {
  if (!dest) return -1;
  std::memset(dest, 0, 16);
  DIR* d = opendir(port_path(KV_VERSION_DIR).c_str());
  if (!d) {
    LOG_ERR("Open dir error...\n");
    return -1;
  }
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (e->d_type != DT_REG) continue;
    // At most 15 characters, so the copy is always a terminated text.
    std::memset(dest, 0, 16);
    size_t n = std::strlen(e->d_name);
    std::memcpy(dest, e->d_name, n < 15 ? n : 15);
  }
  closedir(d);
  return 1;
}

void main_install_signals() {
  if (g_signal_pipe[0] < 0) {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      LOG_ERR("signal pipe failed: %s\n", std::strerror(errno));
    } else {
      kv_thread_start(nullptr, "kv_shutdown", shutdown_thread, nullptr, true);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal_async;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTTIN, SIG_DFL);
}

void main_init_services() {
  // The handlers come first, so that a SIGINT or SIGTERM at any later step of the start-up
  // runs the shutdown; from then on the start-up starts nothing more.
  main_install_signals();
  main_print_version();
  params_load();
  run_unless_shutdown([] { daemon_monitor_start(); });
  speak_buffer_init();
  micp_buffer_init();
  // What the media sequences start above themselves: the intercom's speaker thread and the
  // RTSP client's restart that the channel watch runs.
  hal_audio_set_speaker_start(speak_service_start);
  hal_wifi_chn_set_restart(rtspclient_restart);
  // And what the Wi-Fi side starts and stops above itself: the receiver's client, the
  // server's clients, the address text of the USB adapter.
  sta_manage_set_link_calls(
      StaLinkCalls{rtspclient_start, rtspclient_stop, [] { rx_display_event(RX_DISPLAY_LINK_LOST); }});
  ap_manage_set_close_clients(rtsp_close_all_clients);
  usb_net_set_osd(setRgnOsd);
}

int main_start_network() {
  switch (g_device.dev_type) {
    case DEV_TX:
      run_unless_shutdown([] {
        ap_manage_start();
        ap_client_watch_start();
        ap_channel_start();
      });
      break;
    case DEV_RX:
      if (!shutdown_wait_for(std::chrono::seconds(1))) run_unless_shutdown([] { sta_manage_start(); });
      break;
    case DEV_TX_NET:
      run_unless_shutdown([] { sta_manage_start(); });
      break;
    case DEV_RX_NET:
      run_unless_shutdown([] { ap_manage_start(); });
      break;
    default:
      break;
  }
  return 0;
}

int main_start_av_thread() {
  int ret = kv_thread_start(nullptr, "sys_hal_av", av_thread_entry, nullptr, true);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

int main_start_rtsp_thread() {
  int32_t role = g_device.dev_type;
  if (dev_is_rx(role)) rtspclient_module_init();
  int ret = kv_thread_start(nullptr, "rtsp_server", rtsp_server_thread, nullptr, true);
  if (role == DEV_RX) usb_net_start();
  if (ret != 0) {
    LOG_ERR("rtsppthread fail, ret = %d\n", ret);
    return ret;
  }
  lcd_uart_init();
  lcd_uart_start();
  return ret;
}

void main_on_signal(int signo) {
  shutdown_begin();
  // The speaker queue's buffers stay until the process ends: the speaker thread and the
  // intercom receive paths may still touch them until then.
  switch (g_device.dev_type) {
    case DEV_TX:
      rtsp_server_stop();
      ap_stop();
      break;
    case DEV_RX:
      rtspclient_stop();
      network_sta_kill();
      break;
    case DEV_TX_NET:
      rtsp_server_stop();
      network_sta_kill();
      break;
    case DEV_RX_NET:
      rtspclient_stop();
      ap_stop();
      break;
    default:
      break;
  }
  LOG_NOTICE("[%s] mprogram termination abnormally! \n", signo == SIGINT ? "ctrl+c" : "kill -15");
  // Only now the media sequences tear down (and the audio/video thread ends the process): the
  // network side is stopped and the line above is out first, as with their 4 s look.
  shutdown_side_stopped();
  port_sleep(5);
}

namespace {
// A shutdown that began during the start-up: what was started is stopped by it, nothing
// more is started. When the audio/video thread runs, it ends the process once its media
// sequence has torn down; before that thread exists, the start-up ends the process itself,
// once the shutdown has stopped the role's network side.
[[noreturn]] void main_end_startup(bool av_started) {
  LOG_NOTICE("start-up stopped: the unit is stopping\n");
  if (!av_started) {
    shutdown_wait_side_stopped(std::chrono::seconds(10));
    LOG_NOTICE("sys exit before the media sequence ...\n");
    port_exit(0);
  }
  for (;;) port_sleep(10);
}
}  // namespace

int main_run(int argc, char** argv) {
  if (main_check_dev_type(argc > 0 ? argv[0] : nullptr) != 0) {
    LOG_ERR("[ERROR] check device type faile...\n");
    return -1;
  }
  // Each step runs only while no shutdown has begun; the thread starts run under the
  // exclusion with the shutdown's latch.
  bool av_started = false;
  main_init_services();
  if (!shutdown_begun()) wifi_driver_reload();
  if (!shutdown_begun()) run_unless_shutdown([] { sys_hal_gpio_init(); });
  if (!shutdown_begun()) {
    hi_ms7200_hdmi_detect();
    if (g_device.hdmi_rx_chip == HDMI_RX_MS7200) run_unless_shutdown([] { hi_ms7200_hdmi_start(); });
  }
  if (!shutdown_begun()) main_start_network();
  if (!shutdown_wait_for(std::chrono::seconds(3)) &&
      run_unless_shutdown([&av_started] { av_started = main_start_av_thread() == 0; }))
    run_unless_shutdown([] { main_start_rtsp_thread(); });
  if (shutdown_begun()) main_end_startup(av_started);
  for (;;) port_sleep(10);
}
