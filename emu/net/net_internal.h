// Inside the emulated network: the model of the unit's interfaces and kernel modules that
// its programs (insmod, rmmod, ifconfig, udhcpc, ...) change and the interface queries read.
// Only emu/net/ includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu_net {

constexpr uint32_t kUnitNet = 0xC0A80000u;  // 192.168.0.0/16
constexpr uint32_t kUnitMask = 0xFFFF0000u;
constexpr uint32_t kLoopNet = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t kLoopMask = 0xFF000000u;

inline bool is_unit(uint32_t a) { return (a & kUnitMask) == kUnitNet; }
inline bool is_loopback(uint32_t a) { return (a & kLoopMask) == kLoopNet; }

// One interface of the unit. Addresses in unit form, host byte order; 0: none.
struct IfState {
  bool present = false;
  bool up = false;
  uint32_t addr = 0;
  uint32_t mask = 0;
  bool by_dhcp = false;  // the address came from udhcpc (association loss takes it away)
};

// The unit's kernel modules and the interfaces they make. wlan0 exists while ath6kl_usb is
// loaded; eth1 while a USB-Ethernet driver (asix or cdc_ether) is loaded and the world has an
// adapter plugged.
struct IfModel {
  bool taken = false;                // false: the defaults of a process that never touched it
  std::vector<std::string> modules;  // loaded, in load order
  IfState wlan0;
  IfState eth1;
  bool has_module(const std::string& name) const;
};

// Runs fn with the model under its lock. The first call hands wlan0 over from the defaults
// (present, up, the unit's own address, the Wi-Fi driver loaded), so the hand-over itself
// changes nothing a query sees. fn must not call back into the model.
void with_model(const std::function<void(IfModel&)>& fn);
// The interface as the unit's queries see it: a test's override first, then the model (or
// the defaults while nothing took it).
IfState interface(const std::string& name);
// True once a command took the interfaces from the defaults.
bool modelled();
// True while a test override pins the interface.
bool overridden(const std::string& name);
// The unit's interfaces that exist now, by name (lo first).
std::vector<std::pair<std::string, IfState>> interfaces();
// True while the unit has an address on wlan0 or eth1.
bool unit_has_address();
// Parses dotted text (host byte order); false when it is no IPv4 address.
bool parse_addr(const std::string& text, uint32_t* out);
// The MAC of wlan0 as "02:11:22:33:44:55".
std::string wlan0_mac();

}  // namespace emu_net
