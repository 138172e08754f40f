// USB Ethernet link of the receiver (DEV_RX): loads the adapter's modules, addresses eth1
// statically or by DHCP as usb_net_static says, watches the interface and shows a DHCP
// address on the on-screen display for a while.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/relaxed_atomic.h"

// Watch steps for which a DHCP address has been shown.
extern RelaxedAtomic<int32_t> g_usb_osd_count;

constexpr const char USB_NET_IF[] = "eth1";
// The marker an outside program creates to ask for re-addressing.
constexpr const char USB_NET_MARKER_PATH[] = "/tmp/USBNet_fifo";
constexpr const char USB_NET_MODULES_CMD1[] =
    "insmod /plor/usb_net/mii.ko && insmod /plor/usb_net/usbnet.ko && insmod /plor/usb_net/cdc_ether.ko";
constexpr const char USB_NET_MODULES_CMD2[] = "insmod /plor/usb_net/cdc_subset.ko && insmod /plor/usb_net/asix.ko";
constexpr const char USB_NET_UP_CMD[] = "ifconfig eth1 up";
constexpr const char USB_NET_STATIC_CMD[] =
    "ifconfig eth1 192.168.11.111;route add -net 192.168.11.1 netmask 255.255.255.0 dev eth1";
constexpr const char USB_NET_CLEAR_CMD[] = "ifconfig eth1 0.0.0.0";
constexpr const char USB_NET_DHCP_CMD[] = "udhcpc -b -i eth1 -n -s /plor/default.script";
constexpr const char USB_NET_DHCP_STOP_CMD[] = "killall udhcpc";
constexpr const char USB_NET_MARKER_RM_CMD[] = "rm -rf /tmp/USBNet_fifo\n";
// Watch steps for which a DHCP address stays on screen before a blank replaces it.
constexpr int32_t USB_NET_OSD_STEPS = 60;

// Which addressing has been applied; applying one clears the other.
struct UsbNetState {
  int32_t static_applied = 0;
  int32_t dhcp_applied = 0;
};

int usb_net_start();
void* usb_net_thread(void* arg);
int usb_net_load_modules();
int usb_net_dhcp();
// One watch step.
void usb_net_poll();
// One pass of the thread (without the pause that begins it): applies the addressing the
// mode asks for when it is not yet applied, else watches.
void usb_net_step(UsbNetState* st);
int usb_net_noop();
// Ends the thread that usb_net_start made and waits for it (teardown; the unit's never ends).
void usb_net_stop();

// The on-screen text that shows the adapter's address (setRgnOsd on the unit): handed in
// by the program's entry, so the Wi-Fi side names nothing of the media layer above it.
void usb_net_set_osd(int (*osd)(int handle, int group, const char* text, int point_size, int x, int y));
