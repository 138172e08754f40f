// The emulated Wi-Fi air: what the units on one PC see of each other's radios.
//
// $KV_AIR names its folder (default: "air" beside the unit's root, $KV_ROOT/../air; a relative
// $KV_AIR is taken from that same parent folder). The folder is made on demand, mode 0700; one
// that is not a folder of this user is refused with an error line. Each access point that a
// unit's hostapd runs and each station that a unit's wpa_supplicant has associated is one file
// there, mode 0600, written whole under a temporary name and renamed into place:
//   ap-K-PID-START-N   owner (process id and its start time), block, SSID, channel, open or
//                      WPA2, for WPA2 the digest of the passphrase (never the passphrase: the
//                      WPA pre-shared key, PBKDF2-SHA1 of the passphrase salted with the SSID),
//                      whether udhcpd serves leases, the access point's unit address and MAC
//   sta-K-PID-START-N  owner, block, the access point's entry, the station's unit address
//                      (once udhcpc gave it one) and MAC
// K is the loopback block ($KV_NET): a unit sees only the entries of its own block, so units
// (and tests) on different blocks never see each other. N tells apart the entries one process
// makes over its life, so an access point that is started again is a new one to its stations.
// An entry lives while its program runs: the program removes it when it ends (killall, the
// unit's end through its exit hooks), and any reader that finds its owner dead (no process of
// that id, or one with another start time) removes it.
//
// The world keys of the network (emu/world/world.h):
//   [wifi] passphrase    the passphrase /plor/hostapd.conf ships with (default kv210-demo-pass;
//                        8 to 31 printable characters without '"', '\', space)
//   [usb] adapter        1: a USB-Ethernet adapter is plugged, eth1 appears with its driver
//                        (default 0)
//   [usb] dhcp_address   the address udhcpc obtains on eth1 (default 192.168.11.100)
//   [link] signal_dbm    the level SIOCGIWSTATS reports while wlan0 is on the air
//   [unit] address       the unit's own address, which udhcpc obtains on wlan0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One access point on the air.
struct EmuAirAp {
  std::string id;  // its entry's file name
  int pid = 0;
  uint64_t start = 0;  // the owner's start time (clock ticks after boot, /proc/PID/stat)
  int block = 0;
  std::string ssid;
  int channel = 0;
  bool wpa2 = false;
  std::string psk;  // WPA2: the digest, 64 hex digits
  bool dhcp = false;
  std::string address;  // unit form, dotted
  std::string mac;
};

// One associated station on the air.
struct EmuAirStation {
  std::string id;
  int pid = 0;
  uint64_t start = 0;
  int block = 0;
  std::string ap;  // the id of its access point
  std::string ssid;
  std::string address;  // "" until it has one
  std::string mac;
};

// The air's folder (absolute).
std::string emu_air_dir();
// The live access points and stations of a block, by id; entries of dead owners are removed
// on the way. `dir` "" is emu_air_dir() (a system test names the units' folder).
std::vector<EmuAirAp> emu_air_aps(int block, const std::string& dir = "");
std::vector<EmuAirStation> emu_air_stations(int block, const std::string& dir = "");
// The digest an access point publishes for a WPA2 passphrase: 64 hex digits.
std::string emu_air_psk(const std::string& ssid, const std::string& passphrase);

// ---- this unit's radio ----
// True while this unit's wlan0 is on a network: its hostapd publishes an access point, or
// its wpa_supplicant is associated.
bool emu_air_wlan0_on_air();
// The access point this unit's wpa_supplicant is associated with; false when none.
bool emu_air_associated(EmuAirAp* ap = nullptr);
// The id of the access point this unit's hostapd publishes ("" : none).
std::string emu_air_own_ap();
// Rewrites the unit's /proc/net/arp (host path) from the air, in the kernel's format: on an
// access point its associated stations that have an address, on an associated station its
// access point. The board calls it whenever the path is mapped (every open of it).
void emu_air_arp_refresh(const std::string& host_path);

// ---- the pieces the programs and tests build on ----
namespace emu_air {

// One entry of this process on the air. Written again only when its text changes; removed
// by withdraw(), by the destructor and by the unit's end.
class Entry {
 public:
  explicit Entry(const char* kind);  // "ap" or "sta"
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  const std::string& id() const { return id_; }
  // Publishes the entry with these lines after the owner's; false (one error line per
  // failure in a row) when the air cannot be written.
  bool put(const std::string& lines);
  void withdraw();
  bool published() const { return published_; }

 private:
  int block_;
  std::string id_;
  std::string text_;  // as last written
  bool published_ = false;
  bool failed_ = false;
};

// The lines of an access point's entry.
std::string ap_lines(const std::string& ssid, int channel, bool wpa2, const std::string& psk, bool dhcp,
                     const std::string& address, const std::string& mac);

// A network a station may join.
struct Network {
  std::string ssid;
  bool open = true;
  std::string psk;  // WPA2: the digest (emu_air_psk of the SSID and the passphrase)
};

// The association logic of a station: each poll looks at the air and keeps its access point
// while it is on the air and still matches, or else joins the first live access point of the
// block whose SSID and security match a network (for WPA2: the same digest). The station's
// entry is on the air while it is associated.
class Station {
 public:
  // skip_own: the access point of this unit's own hostapd is not joined (a radio cannot
  // join itself).
  Station(std::vector<Network> networks, bool skip_own);
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  // radio: the station's interface can associate now. Returns +1 when it associated in
  // this poll, -1 when it lost its access point, 0 when nothing changed.
  int poll(bool radio);
  bool associated(EmuAirAp* ap = nullptr) const;
  // What the station's entry says of it: its address (unit form, "" none) and MAC.
  void set_identity(const std::string& address, const std::string& mac);
  // Leaves its access point.
  void drop();

 private:
  void publish_locked();
  const std::vector<Network> networks_;
  const bool skip_own_;
  mutable std::mutex lock_;
  bool associated_ = false;
  EmuAirAp ap_;
  std::string address_, mac_;
  Entry entry_{"sta"};
};

// This unit's access point: at most one hostapd runs on wlan0.
bool unit_ap_claim();
void unit_ap_release();
// Its entry (nullptr: not on the air, e.g. while wlan0 is down); udhcpd's serving is added.
struct ApConf {
  std::string ssid;
  int channel = 0;
  bool wpa2 = false;
  std::string psk;
};
void unit_ap_set(const ApConf* conf);
// udhcpd: serving leases (or no longer).
void unit_ap_dhcp(bool serving);
// This unit's station (wpa_supplicant); at most one. Null: none.
std::shared_ptr<Station> unit_station();
bool unit_station_set(std::shared_ptr<Station> station);  // false when one is set already
void unit_station_clear();

}  // namespace emu_air

// ---- tests: the other side of the air within one process ----
// Another unit's access point, published by this process (its stations may join it).
class EmuAirPeerAp {
 public:
  // passphrase "" : open.
  EmuAirPeerAp(const std::string& ssid, const std::string& passphrase, bool dhcp = true, int channel = 36,
               const std::string& address = "192.168.100.1", const std::string& mac = "02:aa:bb:cc:dd:01");
  const std::string& id() const { return entry_.id(); }
  bool published() const { return entry_.published(); }
  void withdraw() { entry_.withdraw(); }

 private:
  emu_air::Entry entry_{"ap"};
};

// Another unit's station: joins the access points of this block, this unit's own hostapd's too.
class EmuAirPeerStation {
 public:
  EmuAirPeerStation(const std::string& ssid, const std::string& passphrase,
                    const std::string& address = "192.168.100.2", const std::string& mac = "02:aa:bb:cc:dd:02");
  // One look at the air (as its wpa_supplicant does every 200 ms).
  int poll() { return station_.poll(true); }
  bool associated(EmuAirAp* ap = nullptr) const { return station_.associated(ap); }
  void drop() { station_.drop(); }

 private:
  emu_air::Station station_;
};
