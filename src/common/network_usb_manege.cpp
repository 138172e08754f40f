#include "common/network_usb_manege.h"

#include "common/log.h"

int usb_net_start() {
  LOG_NOTICE("usb_net_start: USB Ethernet link not built yet\n");
  return 0;
}
