/*
 * Keeps the USB link addressed by running shell commands from one background loop, as
 * g_device.usb_net_static asks: 1 is the fixed address, 0 is DHCP, and with another value a pass
 * does nothing. The thread loads the modules once, and then each pass either applies a mode that
 * is not yet applied or hands over to the watch. The watch tests for an address, then the
 * interface, then the marker, and acts on the first that answers. The applied flags belong to the
 * thread, while the display counter is shared.
 */
#include "common/network_usb_manege.h"

#include <sys/stat.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_ap_manage.h"
#include "common/network_sta_manage.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_usb_osd_count{0};

namespace {

using OsdFn = int (*)(int, int, const char*, int, int, int);

std::atomic<OsdFn> g_osd_text{nullptr};  // the on-screen text, handed in by the program's entry
// The link's thread; the unit never stops it, teardown does.
KvLoop g_usb_loop;

void usb_sleep_us(unsigned us) { port_pause_us(us); }

void usb_sleep_s(unsigned s) { port_pause_ms(s * 1000u); }

void usb_osd_show(const char* text) {
  // The pointer is loaded once, so the one tested is the one called; until a display is handed in,
  // nothing is drawn.
  if (OsdFn fn = g_osd_text.load()) fn(0, 0, text, 48, 80, 60);
}

bool usb_marker_exists() {
  struct stat st;
  return stat(port_path(USB_NET_MARKER_PATH).c_str(), &st) == 0;
}

// DHCP clients stopped and one started again; the address display starts again at 0.
void usb_restart_dhcp(unsigned settle_s) {
  g_usb_osd_count = 0;
  port_system(USB_NET_DHCP_STOP_CMD);
  usb_sleep_s(1);
  usb_net_dhcp();
  usb_sleep_s(settle_s);
}

void usb_net_watch(int32_t mode) {
  char ip[32] = {};
  // An address ends the step here, so a marker waits until eth1 has none.
  if (network_get_if_ip(USB_NET_IF, ip, sizeof ip) == 0) {
    usb_sleep_s(1);
    if (mode == 1) {
      g_usb_osd_count = 0;
    } else if (mode == 0) {
      // With a limit of 60, the first 60 steps draw the address and raise the count to 60; later
      // steps draw a blank over it.
      if (g_usb_osd_count < USB_NET_OSD_STEPS) {
        g_usb_osd_count = g_usb_osd_count + 1;
        usb_osd_show(ip);
      } else {
        usb_osd_show(" ");
      }
    }
    return;
  }
  if (network_if_is_up(USB_NET_IF) == 0) {
    LOG_NOTICE("the eth1 ready, connet network ...\n");
    if (mode == 0) {
      usb_restart_dhcp(4);
    } else if (mode == 1) {
      port_system(USB_NET_STATIC_CMD);
      usb_sleep_s(1);
    }
    return;
  }
  // The marker is looked for on the file system itself; only its removal is a command.
  if (usb_marker_exists()) {
    LOG_NOTICE("connet usb network ...\n");
    port_system(USB_NET_UP_CMD);
    if (mode == 0) {
      usb_restart_dhcp(3);
    } else if (mode == 1) {
      port_system(USB_NET_STATIC_CMD);
      usb_sleep_s(1);
    }
    LOG_INFO("%s", USB_NET_MARKER_RM_CMD);
    // Removed only after the re-addressing, so that one request is not served again on a later
    // step.
    port_system(USB_NET_MARKER_RM_CMD);
    usb_sleep_s(1);
    return;
  }
  usb_sleep_s(1);
}

}  // namespace

void usb_net_set_osd(int (*osd)(int, int, const char*, int, int, int)) { g_osd_text = osd; }

int usb_net_noop() { return 0; }

int usb_net_load_modules() {
  port_system(USB_NET_MODULES_CMD1);
  usb_sleep_s(1);
  port_system(USB_NET_MODULES_CMD2);
  usb_sleep_us(500);
  LOG_INFO("ifconfig eth1 up \n");
  port_system(USB_NET_UP_CMD);
  return 0;
}

int usb_net_dhcp() {
  port_system(USB_NET_DHCP_CMD);
  return 0;
}

void usb_net_poll() { usb_net_watch(g_device.usb_net_static); }

void usb_net_step(UsbNetState* st) {
  // Read once, so the branch taken and the watch work with the same mode even if it changes
  // meanwhile.
  int32_t mode = g_device.usb_net_static;
  if (mode == 1) {
    if (!st->static_applied) {
      LOG_INFO("%s\n", USB_NET_STATIC_CMD);
      usb_sleep_s(1);
      port_system(USB_NET_STATIC_CMD);
      usb_sleep_s(1);
      st->static_applied = 1;
      // Clearing the other flag makes a later switch back to DHCP apply it anew.
      st->dhcp_applied = 0;
    } else {
      usb_net_watch(mode);
    }
  } else if (mode == 0) {
    if (!st->dhcp_applied) {
      LOG_INFO("connet network route ...\n");
      port_system(USB_NET_CLEAR_CMD);
      usb_net_dhcp();
      usb_sleep_s(3);
      st->dhcp_applied = 1;
      st->static_applied = 0;
    } else {
      usb_net_watch(mode);
    }
  }
}

void* usb_net_thread(void*) {
  if (g_usb_loop.pause(5000)) return nullptr;
  // A panel request that came before the link started is overruled: it starts static.
  g_device.usb_net_static = 1;
  LOG_INFO("network usb init ...\n");
  usb_net_load_modules();
  // Both flags start at 0, so the first pass in mode 0 or 1 applies its addressing before any
  // watching.
  UsbNetState st;
  while (!g_usb_loop.pause(1000)) usb_net_step(&st);
  return nullptr;
}

int usb_net_start() {
  int ret = g_usb_loop.start("usb_net", usb_net_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void usb_net_stop() { g_usb_loop.stop(); }
