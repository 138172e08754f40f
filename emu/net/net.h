// The emulated network: the unit's addresses and interfaces on a PC.
//
// Unit addresses 192.168.a.b stand for 127.K.a.b on this PC's loopback, K taken from
// $KV_NET (0..255, default 0), so two units on one PC (or many tests at once) live on
// separate loopback blocks. Nothing the program sends ever leaves loopback: a destination
// outside 127.0.0.0/8 that is not a unit address is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// K of the loopback block, from $KV_NET.
int emu_net_block();
// The unit's own address in its unit form (host byte order), unless the world file's
// [unit] address gives another: as the unit's network is set up for the role link the
// process was started under, 192.168.100.1 for the access-point roles (kv210_tx,
// kv210_rxnet), 192.168.100.2 for the station roles (and any other name).
uint32_t emu_net_unit_addr();
// Who says the role link in place of the process's own start name: a test program, which
// was started under none, tells the board which unit it stands for (null: the start name).
using EmuRoleSource = std::string (*)();
void emu_net_set_role_source(EmuRoleSource source);
// The loopback form of an address (host byte order): 192.168.a.b -> 127.K.a.b;
// loopback addresses stay; anything else gives 0.
uint32_t emu_net_map(uint32_t addr);
// Dotted text of an address in host byte order.
std::string emu_net_text(uint32_t addr);

// The link's rate ([link] rate_kbps of the world, 0: unlimited). Datagrams a unit sends to
// its peers cross the air one after another, each taking its bytes and the 28 of its IP and
// UDP headers at the rate, and reach the peer once they have crossed; a send returns at once
// (as into a radio's queue) unless the air already holds half a second, so a large
// picture's packets reach the peer spread over the picture's air time, and whatever is
// sent behind them waits for them. Each unit has its own air for what it sends.
struct EmuLinkShaper {
  uint64_t free_at_ns = 0;  // when the air has carried everything handed to it so far
};
// When a datagram of `bytes` handed to the link at now_ns has crossed it, at rate_kbps
// (> 0); the link is busy until then.
uint64_t emu_link_cross_ns(EmuLinkShaper* link, uint64_t now_ns, size_t bytes, uint32_t rate_kbps);

// Interfaces the unit has. A process that never ran a driver, ifconfig or Wi-Fi command
// sees the defaults: "wlan0" up with the unit's own address, "eth1" missing. The first such
// command hands the interfaces to the model of the unit's programs (emu/net/programs.cpp):
// insmod of "/plor/wifi/ath6kl_usb.ko" makes wlan0 appear (down, no address), rmmod removes
// it, ifconfig brings it up and addresses it, udhcpc gives it the lease, wpa_supplicant
// associates it (emu/net/air.h).
//
// While the unit has no address on wlan0 or eth1, its peers (other unit addresses of its
// block) are unreachable: port_connect and port_sendto fail with ENETUNREACH. 127.0.0.1 is
// always reachable.
//
// A test pins an interface with emu_net_set_interface, above the model: `present` gives it
// up (or missing), `unit_addr` (unit form, host byte order; 0: none) its address, and a
// present wlan0 answers the wireless statistics.
void emu_net_set_interface(const std::string& name, bool present, uint32_t unit_addr);
// Back to the defaults: no pins, and the model forgotten (as in a process that never touched
// it); the wireless statistics answer again and their count starts at 0.
void emu_net_reset_interfaces();
// Fault injection: while fail holds, every wireless-statistics query (SIOCGIWSTATS) fails
// with ENOTCONN, as it does for a radio off the air.
void emu_net_fail_wireless_stats(bool fail);
// The wireless-statistics queries since the last reset of the interfaces.
uint64_t emu_net_wireless_stats_queries();
// From now on every wait for a peer's answer (port_poll) lasts at most ms, as if the peer's
// time-out were that short; 0 (as at start) lets each wait last what it asks.
void emu_net_cap_answer_waits(uint32_t ms);

// Puts the unit's network programs into the emulated shell: insmod, rmmod, ifconfig, route,
// hostapd, udhcpd, udhcpc, wpa_supplicant. The board's start calls it.
void emu_net_install_programs();
