// USB Ethernet link of the receiver.
#pragma once

int usb_net_start();
