// The emulated network: the unit's addresses and interfaces on a PC.
//
// Unit addresses 192.168.a.b stand for 127.K.a.b on this PC's loopback, K taken from
// $KV_NET (0..255, default 0), so two units on one PC (or many tests at once) live on
// separate loopback blocks. Nothing the program sends ever leaves loopback: a destination
// outside 127.0.0.0/8 that is not a unit address is refused.
#pragma once

#include <cstdint>
#include <string>

// K of the loopback block, from $KV_NET.
int emu_net_block();
// The unit's own address in its unit form (host byte order): 192.168.100.1 on the
// access-point roles, 192.168.100.2 on station roles, unless the world file's
// [unit] address gives another.
uint32_t emu_net_unit_addr();
// The loopback form of an address (host byte order): 192.168.a.b -> 127.K.a.b;
// loopback addresses stay; anything else gives 0.
uint32_t emu_net_map(uint32_t addr);
// Dotted text of an address in host byte order.
std::string emu_net_text(uint32_t addr);

// Interfaces the unit has. By default "wlan0" carries the unit's own address and "eth1"
// does not exist. Models of the unit's network programs (and tests) change them.
// `unit_addr` is in unit form, host byte order; 0 means the interface has no address.
void emu_net_set_interface(const std::string& name, bool present, uint32_t unit_addr);
// Back to the defaults.
void emu_net_reset_interfaces();
