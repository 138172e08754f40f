// The unit's network programs in the emulated shell: insmod and rmmod of the Wi-Fi and
// USB-Ethernet drivers, ifconfig, and the daemons hostapd, udhcpd, wpa_supplicant and udhcpc
// on the emulated air (air.h). They print what the unit's own programs print, in short; the
// passphrase never appears in what they print.
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "emu/emu.h"
#include "emu/net/air.h"
#include "emu/net/net.h"
#include "emu/net/net_internal.h"
#include "emu/text_file.h"
#include "emu/world/world.h"
#include "port/port.h"

using namespace emu_net;

namespace {

constexpr uint32_t kClassC = 0xFFFFFF00u;

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_file(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A unit file the emulated programs read: none of them is longer than 64 KiB.
bool read_unit_file(const std::string& unit_path, std::string* text) {
  return emu_read_text(port_path(unit_path.c_str()), text, 65536);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool is_hex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- kernel modules ----

// What each driver needs loaded before it (the symbols it takes from them).
struct ModuleNeeds {
  const char* name;
  std::vector<const char*> needs;
};
const ModuleNeeds kModules[] = {
    {"compat", {}},           {"cfg80211", {"compat"}},  {"ath6kl_usb", {"cfg80211"}},
    {"mii", {}},              {"usbnet", {"mii"}},       {"cdc_ether", {"usbnet"}},
    {"cdc_subset", {"usbnet"}}, {"asix", {"usbnet", "mii"}},
};

std::string module_name(const std::string& arg) {
  std::string name = base_name(arg);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// insmod FILE [PARAMS]: loads a module; the Wi-Fi driver makes wlan0 (down, no address).
int prog_insmod(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2) {
    out += "Usage: insmod FILE [SYMBOL=VALUE]...\n";
    return 1;
  }
  const std::string& file = argv[1];
  if (!is_file(port_path(file.c_str()))) {
    out += "insmod: can't insert '" + file + "': No such file or directory\n";
    return 1;
  }
  std::string name = module_name(file);
  const char* error = nullptr;
  with_model([&](IfModel& m) {
    if (m.has_module(name)) {
      error = "File exists";
      return;
    }
    for (auto& mod : kModules) {
      if (name != mod.name) continue;
      for (const char* need : mod.needs) {
        if (!m.has_module(need)) error = "unknown symbol in module, or unknown parameter";
      }
    }
    if (error) return;
    m.modules.push_back(name);
    if (name == "ath6kl_usb") m.wlan0 = IfState{true, false, 0, 0, false};
  });
  if (error) {
    out += "insmod: can't insert '" + file + "': " + error + "\n";
    return 1;
  }
  return 0;
}

// rmmod NAME...: unloads modules; the Wi-Fi driver takes wlan0 with it (its address, its
// access point and its association).
int prog_rmmod(const std::vector<std::string>& argv, std::string& out) {
  int rc = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() > 1 && argv[i][0] == '-') continue;  // -f, -w: nothing to wait for here
    std::string name = module_name(argv[i]);
    const char* error = nullptr;
    bool wlan0_gone = false;
    with_model([&](IfModel& m) {
      if (!m.has_module(name)) {
        error = "No such file or directory";
        return;
      }
      for (auto& mod : kModules) {
        for (const char* need : mod.needs) {
          if (name == need && m.has_module(mod.name)) error = "Resource temporarily unavailable";  // in use
        }
      }
      if (error) return;
      std::erase(m.modules, name);
      if (name == "ath6kl_usb") {
        m.wlan0 = IfState{};
        wlan0_gone = true;
      }
    });
    if (error) {
      out += "rmmod: can't unload module '" + name + "': " + error + "\n";
      rc = 1;
    }
    if (wlan0_gone) {
      // The radio is gone: off the air at once, whatever its daemons notice next.
      emu_air::unit_ap_set(nullptr);
      if (auto st = emu_air::unit_station()) st->drop();
    }
  }
  return rc;
}

// ---- ifconfig ----

std::string flags_text(const std::string& name, const IfState& s) {
  std::string t;
  if (s.up) t += "UP ";
  t += name == "lo" ? "LOOPBACK " : "BROADCAST ";
  if (s.up) t += "RUNNING ";
  if (name != "lo") t += "MULTICAST ";
  return t;
}

std::string describe(const std::string& name, const IfState& s) {
  std::string mac = name == "wlan0" ? wlan0_mac() : "02:4b:56:32:31:30";
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char head[64];
  std::snprintf(head, sizeof head, "%-10s", name.c_str());
  std::string t = head;
  t += name == "lo" ? "Link encap:Local Loopback  \n" : "Link encap:Ethernet  HWaddr " + mac + "  \n";
  if (s.addr) {
    uint32_t mask = s.mask ? s.mask : kClassC;
    t += "          inet addr:" + emu_net_text(s.addr);
    if (name != "lo") t += "  Bcast:" + emu_net_text((s.addr & mask) | ~mask);
    t += "  Mask:" + emu_net_text(mask) + "\n";
  }
  t += "          " + flags_text(name, s) + " MTU:" + (name == "lo" ? "65536" : "1500") + "  Metric:1\n\n";
  return t;
}

bool is_model_interface(const std::string& name) { return name == "wlan0" || name == "eth1"; }

// ifconfig [-a] | ifconfig IF | ifconfig IF [ADDR] [netmask M] [broadcast B] [up|down]
int prog_ifconfig(const std::vector<std::string>& argv, std::string& out) {
  bool all = argv.size() > 1 && argv[1] == "-a";
  if (argv.size() == 1 || (all && argv.size() == 2)) {
    for (auto& [name, s] : interfaces()) {
      if (s.up || all) out += describe(name, s);
    }
    return 0;
  }
  const std::string& name = argv[all ? 2 : 1];
  if (argv.size() == 2 || (all && argv.size() == 3)) {
    IfState s = interface(name);
    if (!s.present) {
      out += "ifconfig: " + name + ": error fetching interface information: Device not found\n";
      return 1;
    }
    out += describe(name, s);
    return 0;
  }
  // The settings, checked whole before any of them is made.
  bool has_addr = false, has_mask = false;
  int up = -1;  // -1 unchanged, 0 down, 1 up
  uint32_t addr = 0, mask = 0;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto value = [&](uint32_t* v) {
      if (i + 1 >= argv.size() || !parse_addr(argv[i + 1], v)) {
        out += "ifconfig: bad address '" + (i + 1 < argv.size() ? argv[i + 1] : std::string()) + "'\n";
        return false;
      }
      ++i;
      return true;
    };
    if (a == "up") {
      up = 1;
    } else if (a == "down") {
      up = 0;
    } else if (a == "netmask") {
      if (!value(&mask)) return 1;
      has_mask = true;
    } else if (a == "broadcast") {
      uint32_t ignored;
      if (!value(&ignored)) return 1;
    } else if (a == "mtu" || a == "metric" || a == "txqueuelen") {
      ++i;
    } else if (a == "hw") {
      i += 2;
    } else if (a == "arp" || a == "-arp" || a == "promisc" || a == "-promisc" || a == "multicast" ||
               a == "allmulti" || a == "-allmulti" || a == "-broadcast" || a == "-pointopoint") {
    } else {
      std::string text = a;
      int prefix = -1;
      size_t slash = text.find('/');
      if (slash != std::string::npos) {
        prefix = std::atoi(text.c_str() + slash + 1);
        text.resize(slash);
      }
      if (!parse_addr(text, &addr) || prefix > 32) {
        out += "ifconfig: bad address '" + a + "'\n";
        return 1;
      }
      if (prefix >= 0) {
        mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
        has_mask = true;
      }
      has_addr = true;
    }
  }
  if (name == "lo") return 0;  // the PC's loopback: nothing to change
  if (!is_model_interface(name) || !interface(name).present) {
    out += std::string("ifconfig: ") + (has_addr ? "SIOCSIFADDR" : "SIOCGIFFLAGS") + ": No such device\n";
    return 1;
  }
  if (has_addr && addr && name == "wlan0" && addr != emu_net_unit_addr()) {
    // wlan0 is the unit's radio: another unit's address on it would take that unit's place.
    LOG_ERR("emulated network: wlan0 takes only the unit's own address %s, not %s\n",
            emu_net_text(emu_net_unit_addr()).c_str(), emu_net_text(addr).c_str());
    out += "ifconfig: SIOCSIFADDR: Cannot assign requested address\n";
    return 1;
  }
  bool gone = false;
  with_model([&](IfModel& m) {
    IfState& s = name == "wlan0" ? m.wlan0 : m.eth1;
    if (!s.present) {
      gone = true;
      return;
    }
    if (has_addr) {
      s.addr = addr;
      s.mask = addr ? (has_mask ? mask : kClassC) : 0;
      s.by_dhcp = false;
      s.up = true;  // as ifconfig does when it sets an address
    } else if (has_mask) {
      s.mask = mask;
    }
    if (up >= 0) s.up = up == 1;
  });
  if (gone) {
    out += "ifconfig: SIOCSIFFLAGS: No such device\n";
    return 1;
  }
  return 0;
}

// ---- hostapd ----

struct HostapdConf {
  std::string interface = "wlan0";
  emu_air::ApConf ap;
};

// Reads hostapd's file as hostapd does: one "name=value" a line, '#' comments.
bool parse_hostapd(const std::string& text, HostapdConf* conf, std::vector<std::string>* errors) {
  int wpa = 0;
  std::string passphrase, psk;
  bool has_ssid = false;
  int n = 0;
  for (const std::string& raw : split_lines(text)) {
    ++n;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string key, value;
    if (!emu_split_key_value(line, &key, &value)) {
      errors->push_back("Line " + std::to_string(n) + ": invalid line '" + line + "'");
      continue;
    }
    if (key == "interface") {
      conf->interface = value;
    } else if (key == "ssid") {
      if (value.empty() || value.size() > 32) {
        errors->push_back("Line " + std::to_string(n) + ": invalid SSID '" + value + "'");
      } else {
        conf->ap.ssid = value;
        has_ssid = true;
      }
    } else if (key == "channel") {
      conf->ap.channel = std::atoi(value.c_str());
    } else if (key == "wpa") {
      wpa = std::atoi(value.c_str());
    } else if (key == "wpa_passphrase") {
      if (value.size() < 8 || value.size() > 63) {
        errors->push_back("Line " + std::to_string(n) + ": invalid WPA passphrase length " +
                          std::to_string(value.size()) + " (expected 8..63)");
      } else {
        passphrase = value;
      }
    } else if (key == "wpa_psk") {
      if (!is_hex(value, 64)) {
        errors->push_back("Line " + std::to_string(n) + ": Invalid PSK '" + std::string(value.size(), '*') + "'.");
      } else {
        psk = lower(value);
      }
    }
  }
  if (!has_ssid) errors->push_back("No SSID configured");
  conf->ap.wpa2 = wpa != 0;
  if (conf->ap.wpa2) {
    if (!psk.empty()) {
      conf->ap.psk = psk;
    } else if (!passphrase.empty()) {
      conf->ap.psk = emu_air_psk(conf->ap.ssid, passphrase);
    } else {
      errors->push_back("WPA-PSK enabled, but PSK or passphrase is not configured.");
    }
  }
  return errors->empty();
}

std::string first_operand(const std::vector<std::string>& argv, const char* with_value) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      if (a.size() == 2 && std::strchr(with_value, a[1])) ++i;
      continue;
    }
    return a;
  }
  return {};
}

// hostapd CONF -B: the access point of the file on wlan0, on the air while wlan0 is up,
// until it is killed; it ends by itself when wlan0 goes (the driver unloaded).
int prog_hostapd(EmuProcess& p) {
  std::string path = first_operand(p.argv(), "giePf");
  if (path.empty()) {
    p.write_line("usage: hostapd [-hdBKtv] [-P <PID file>] <configuration file(s)>");
    return 1;
  }
  p.write_line("Configuration file: " + path);
  std::string text;
  if (!read_unit_file(path, &text)) {
    p.write_line("Could not open configuration file '" + path + "' for reading.");
    p.write_line("Failed to set up interface with " + path);
    p.write_line("Failed to initialize interface");
    return 1;
  }
  HostapdConf conf;
  std::vector<std::string> errors;
  if (!parse_hostapd(text, &conf, &errors)) {
    for (auto& e : errors) p.write_line(e);
    p.write_line(std::to_string(errors.size()) + " errors found in configuration file '" + path + "'");
    p.write_line("Failed to set up interface with " + path);
    p.write_line("Failed to initialize interface");
    return 1;
  }
  const std::string& ifname = conf.interface;
  with_model([](IfModel&) {});  // the radio is the model's from now on
  IfState s = interface(ifname);
  if (ifname != "wlan0" || !s.present) {
    p.write_line("Could not read interface " + ifname + " flags: No such device");
    p.write_line("nl80211 driver initialization failed.");
    p.write_line(ifname + ": interface state UNINITIALIZED->DISABLED");
    return 1;
  }
  if (!s.up) {
    p.write_line("nl80211: Could not set interface '" + ifname + "' UP: interface is down");
    p.write_line("nl80211 driver initialization failed.");
    p.write_line(ifname + ": interface state UNINITIALIZED->DISABLED");
    return 1;
  }
  if (!emu_air::unit_ap_claim()) {
    p.write_line("nl80211: Could not configure driver mode: Device or resource busy");
    p.write_line("nl80211 driver initialization failed.");
    return 1;
  }
  emu_air::unit_ap_set(&conf.ap);
  if (emu_air_own_ap().empty()) {
    emu_air::unit_ap_release();
    p.write_line(ifname + ": Unable to setup interface.");
    return 1;
  }
  p.write_line(ifname + ": interface state UNINITIALIZED->ENABLED");
  p.write_line(ifname + ": AP-ENABLED");
  p.ready();
  bool on_air = true;
  int code = 0;
  while (!p.wait_stop(200)) {
    IfState now = interface(ifname);
    if (!now.present) {
      p.write_line(ifname + ": interface state ENABLED->DISABLED");
      p.write_line("nl80211: Interface " + ifname + " removed");
      code = 1;
      break;
    }
    if (now.up != on_air) {
      on_air = now.up;
      p.write_line(ifname + (on_air ? ": interface state DISABLED->ENABLED" : ": interface state ENABLED->DISABLED"));
    }
    // Put again every pass: the entry comes back if someone removed it, and says what
    // udhcpd does now.
    emu_air::unit_ap_set(on_air ? &conf.ap : nullptr);
  }
  emu_air::unit_ap_release();
  if (code == 0) p.write_line(ifname + ": AP-DISABLED");
  return code;
}

// ---- udhcpd ----

std::atomic<bool> g_udhcpd_running{false};

struct LeaseWriter {
  std::string host_path;
  std::string last;
  void write(const std::string& text) {
    if (text == last) return;
    std::string tmp = host_path + ".tmp-" + std::to_string(getpid());
    emu_make_parents(host_path);
    if (emu_write_replace(host_path, tmp, text, 0644)) last = text;
  }
};

// udhcpd -fS CONF: the leases of the unit's access point, until it is killed. While it runs
// the access point's entry says that it serves leases; the stations that obtained one are
// written to the lease file.
int prog_udhcpd(EmuProcess& p) {
  std::string path = first_operand(p.argv(), "IaP");
  if (path.empty()) path = "/etc/udhcpd.conf";
  std::string text;
  if (!read_unit_file(path, &text)) {
    p.write_line("udhcpd: can't open '" + path + "': No such file or directory");
    return 1;
  }
  std::string ifname = "eth0", lease_file = "/var/lib/misc/udhcpd.leases";
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find_first_of(" \t");
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : trim(line.substr(sp));
    if (key == "interface") ifname = value;
    if (key == "lease_file") lease_file = value;
  }
  p.write_line("udhcpd: started, v1.36.1");
  IfState s = interface(ifname);
  if (!s.present || !s.addr) {
    p.write_line("udhcpd: SIOCGIFADDR: " + std::string(s.present ? "Cannot assign requested address" : "No such device"));
    return 1;
  }
  if (g_udhcpd_running.exchange(true)) {
    p.write_line("udhcpd: bind: Address already in use");
    return 1;
  }
  emu_air::unit_ap_dhcp(true);
  p.ready();
  LeaseWriter leases{port_path(lease_file.c_str()), {}};
  do {
    std::string own = emu_air_own_ap();
    std::string list = "Mac Address       IP Address      Host Name           Expires in\n";
    if (!own.empty()) {
      for (auto& st : emu_air_stations(emu_net_block())) {
        if (st.ap != own || st.address.empty()) continue;
        char line[128];
        std::snprintf(line, sizeof line, "%-17s %-15s %-19s %s\n", st.mac.c_str(), st.address.c_str(), "kv210",
                      "10 days 00:00:00");
        list += line;
      }
    }
    leases.write(list);
  } while (!p.wait_stop(250));
  emu_air::unit_ap_dhcp(false);
  g_udhcpd_running.store(false);
  return 0;
}

// ---- wpa_supplicant ----

// The network blocks of wpa_supplicant's file. Errors name the line, never a passphrase.
bool parse_wpa(const std::string& text, std::vector<emu_air::Network>* nets, std::vector<std::string>* errors) {
  bool inside = false;
  int n = 0, start = 0;
  std::string ssid, passphrase, psk, key_mgmt;
  bool has_ssid = false;
  auto unquote = [](const std::string& v, std::string* out) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      *out = v.substr(1, v.size() - 2);
      return true;
    }
    return false;
  };
  for (const std::string& raw : split_lines(text)) {
    ++n;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (!inside) {
      std::string compact;
      for (char c : line) {
        if (c != ' ' && c != '\t') compact += c;
      }
      if (compact == "network={") {
        inside = true;
        start = n;
        ssid.clear(), passphrase.clear(), psk.clear(), key_mgmt.clear();
        has_ssid = false;
      }
      continue;  // the global settings change nothing here
    }
    if (line == "}") {
      inside = false;
      std::string where = "Line " + std::to_string(start);
      emu_air::Network net;
      net.ssid = ssid;
      net.open = key_mgmt.find("NONE") != std::string::npos && key_mgmt.find("WPA-PSK") == std::string::npos;
      if (!has_ssid) {
        errors->push_back(where + ": missing SSID for network block.");
      } else if (!net.open) {
        if (!psk.empty()) {
          net.psk = psk;
        } else if (!passphrase.empty()) {
          net.psk = emu_air_psk(ssid, passphrase);
        } else {
          errors->push_back(where + ": WPA-PSK accepted for key management, but no PSK configured.");
        }
      }
      if (!errors->empty()) {
        errors->push_back(where + ": failed to parse network block.");
        return false;
      }
      nets->push_back(net);
      continue;
    }
    std::string key, value;
    if (!emu_split_key_value(line, &key, &value)) {
      errors->push_back("Line " + std::to_string(n) + ": Invalid network line.");
      continue;
    }
    key = trim(key);
    value = trim(value);
    if (key == "ssid") {
      std::string text_ssid;
      if (unquote(value, &text_ssid)) {
        ssid = text_ssid;
      } else if (value.size() % 2 == 0 && is_hex(value, value.size())) {
        ssid.clear();
        for (size_t i = 0; i < value.size(); i += 2) ssid += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      } else {
        errors->push_back("Line " + std::to_string(n) + ": Invalid SSID.");
      }
      has_ssid = !ssid.empty() && ssid.size() <= 32;
    } else if (key == "psk") {
      std::string pass;
      if (unquote(value, &pass)) {
        if (pass.size() < 8 || pass.size() > 63)
          errors->push_back("Line " + std::to_string(n) + ": Invalid passphrase length " +
                            std::to_string(pass.size()) + " (expected: 8..63).");
        else
          passphrase = pass;
      } else if (is_hex(value, 64)) {
        psk = lower(value);
      } else {
        errors->push_back("Line " + std::to_string(n) + ": Invalid PSK.");
      }
    } else if (key == "key_mgmt") {
      key_mgmt = value;
    }
  }
  if (inside) errors->push_back("Line " + std::to_string(start) + ": network block was not terminated properly.");
  return errors->empty();
}

// Takes away the address udhcpc gave wlan0: the lease goes with the association.
void drop_dhcp_address() {
  with_model([](IfModel& m) {
    if (m.wlan0.by_dhcp) {
      m.wlan0.addr = 0;
      m.wlan0.mask = 0;
      m.wlan0.by_dhcp = false;
    }
  });
}

// wpa_supplicant -Dnl80211 -i wlan0 -c CONF: joins a matching access point of the air and
// holds it; looks at the air every 200 ms, loses the association when its access point
// leaves and joins again when a matching one appears.
int prog_wpa_supplicant(EmuProcess& p) {
  std::string ifname, path;
  const auto& argv = p.argv();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-') continue;
    char opt = a[1];
    if (!std::strchr("DicpPCgGoObfe", opt)) continue;  // flags: -B, -d, -q, -s, -t, -u, -K, -W ...
    std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argv.size() ? argv[++i] : "");
    if (opt == 'i') ifname = value;
    if (opt == 'c') path = value;
  }
  if (ifname.empty() || path.empty()) {
    p.write_line("wpa_supplicant: an interface (-i) and a configuration file (-c) must be given");
    return 1;
  }
  p.write_line("Successfully initialized wpa_supplicant");
  std::string text;
  if (!read_unit_file(path, &text)) {
    p.write_line("Failed to open config file '" + path + "', error: No such file or directory");
    p.write_line("Failed to read or parse configuration '" + path + "'.");
    return 1;
  }
  std::vector<emu_air::Network> nets;
  std::vector<std::string> errors;
  if (!parse_wpa(text, &nets, &errors)) {
    for (auto& e : errors) p.write_line(e);
    p.write_line("Failed to read or parse configuration '" + path + "'.");
    return 1;
  }
  with_model([](IfModel&) {});  // the radio is the model's from now on
  if (ifname != "wlan0" || !interface(ifname).present) {
    p.write_line("Could not read interface " + ifname + " flags: No such device");
    p.write_line(ifname + ": Failed to initialize driver interface");
    return 1;
  }
  auto station = std::make_shared<emu_air::Station>(nets, true);
  if (!emu_air::unit_station_set(station)) {
    p.write_line("ctrl_iface exists and seems to be in use - cannot override it");
    p.write_line("Failed to initialize control interface '/var/run/wpa_supplicant'.");
    return 1;
  }
  // The driver brings its interface up, as nl80211's does.
  with_model([](IfModel& m) {
    if (m.wlan0.present) m.wlan0.up = true;
  });
  p.ready();
  do {
    IfState s = interface(ifname);
    station->set_identity(s.addr ? emu_net_text(s.addr) : "", wlan0_mac());
    EmuAirAp before;
    station->associated(&before);
    int change = station->poll(s.present && s.up);
    EmuAirAp ap;
    if (change > 0 && station->associated(&ap)) {
      p.write_line(ifname + ": CTRL-EVENT-CONNECTED - Connection to " + ap.mac + " completed [id=0 id_str=]");
    } else if (change < 0) {
      p.write_line(ifname + ": CTRL-EVENT-DISCONNECTED bssid=" + before.mac + " reason=3");
      drop_dhcp_address();
    }
  } while (!p.wait_stop(200));
  emu_air::unit_station_clear();
  drop_dhcp_address();
  p.write_line(ifname + ": CTRL-EVENT-TERMINATING");
  return 0;
}

// ---- udhcpc ----

// udhcpc -b -i IF -n -s SCRIPT: obtains the interface's lease and keeps it. On wlan0 the lease
// is the unit's own address, from an access point that serves leases, for as long as the
// association lasts; on eth1 it is the world's [usb] dhcp_address, while an adapter is there.
// The script is what gives the interface its address: without it nothing is configured.
int prog_udhcpc(EmuProcess& p) {
  std::string ifname = "eth0", script = "/usr/share/udhcpc/default.script";
  const auto& argv = p.argv();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-') continue;
    char opt = a[1];
    if (!std::strchr("ispHhrtTAOxVFc", opt)) continue;
    std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argv.size() ? argv[++i] : "");
    if (opt == 'i') ifname = value;
    if (opt == 's') script = value;
  }
  p.write_line("udhcpc: started, v1.36.1");
  if (!is_model_interface(ifname)) {
    p.write_line("udhcpc: SIOCGIFINDEX: No such device");
    return 1;
  }
  bool leased = false, discovering = false, told_script = false;
  do {
    IfState s = interface(ifname);
    bool offer = false;
    uint32_t lease = 0;
    std::string server;
    if (ifname == "wlan0") {
      EmuAirAp ap;
      offer = s.present && s.up && emu_air_associated(&ap) && ap.dhcp;
      lease = emu_net_unit_addr();
      server = ap.address;
    } else {
      offer = s.present && s.up;
      if (!parse_addr(emu_world().usb_dhcp_address, &lease) || !lease) parse_addr("192.168.11.100", &lease);
      server = "192.168.11.1";
    }
    if (!s.present) leased = false;  // the interface and its address are gone
    if (offer && !leased) {
      if (!discovering) p.write_line("udhcpc: sending discover");
      discovering = true;
      if (!is_file(port_path(script.c_str()))) {
        if (!told_script) p.write_line("udhcpc: can't execute '" + script + "': No such file or directory");
        told_script = true;
      } else {
        with_model([&](IfModel& m) {
          IfState& i = ifname == "wlan0" ? m.wlan0 : m.eth1;
          if (!i.present) return;
          i.addr = lease;
          i.mask = kClassC;
          i.by_dhcp = true;
          leased = true;
        });
        if (leased) {
          p.write_line("udhcpc: lease of " + emu_net_text(lease) + " obtained from " + server +
                       ", lease time 864000");
          discovering = false;
          told_script = false;
        }
      }
    } else if (!offer && leased && ifname == "wlan0") {
      // Association lost: the lease goes (wpa_supplicant may have taken it already).
      drop_dhcp_address();
      leased = false;
      p.write_line("udhcpc: deconfig " + ifname);
    }
  } while (!p.wait_stop(200));
  return 0;
}

}  // namespace

void emu_net_install_programs() {
  static std::once_flag once;
  std::call_once(once, [] {
    emu_shell_register("insmod", prog_insmod);
    emu_shell_register("rmmod", prog_rmmod);
    emu_shell_register("ifconfig", prog_ifconfig);
    emu_shell_register_daemon("hostapd", prog_hostapd, true);
    // Both run in the background of their command lines: they are recorded when they start.
    emu_shell_register_daemon("udhcpd", prog_udhcpd, false);
    emu_shell_register_daemon("wpa_supplicant", prog_wpa_supplicant, false);
    emu_shell_register_daemon("udhcpc", prog_udhcpc, false);
  });
}
