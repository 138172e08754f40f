#include "emu/world/world.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "emu/emu.h"

namespace {
std::mutex g_world_lock;
EmuWorld g_world;
struct timespec g_mtime {};
off_t g_size = -1;
std::string g_loaded_from;

const char kDefaults[] =
    "; The unit's surroundings on this PC. Edit while it runs: the board reads it again.\n"
    "[input]\n"
    "present = 1\n"
    "type = hdmi\n"
    "width = 1920\n"
    "height = 1080\n"
    "fps = 60\n"
    "scan = 0\n"
    "\n"
    "[board]\n"
    "hdmi_rx_chip = ms7200\n"
    "\n"
    "[output]\n"
    "sink_plugged = 1\n"
    "\n"
    "[link]\n"
    "rtt_ms = 2\n"
    "signal_dbm = -45\n"
    "loss_percent = 0\n"
    "\n"
    "[unit]\n"
    "mac = 00:1a:2b:3c:4d:5e\n"
    "address =\n"
    "\n"
    "[panel]\n"
    "pty =\n";

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::map<std::string, std::string> parse(std::istream& in) {
  std::map<std::string, std::string> kv;
  std::string section, line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = trim(line.substr(1, line.find(']') - 1));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(line.substr(eq + 1));
    size_t comment = value.find_first_of(";#");
    if (comment != std::string::npos) value = trim(value.substr(0, comment));
    kv[section + ":" + trim(line.substr(0, eq))] = value;
  }
  return kv;
}

int as_int(const std::map<std::string, std::string>& kv, const char* key, int def) {
  auto it = kv.find(key);
  if (it == kv.end() || it->second.empty()) return def;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 0));
}

std::string as_text(const std::map<std::string, std::string>& kv, const char* key, const std::string& def) {
  auto it = kv.find(key);
  return it == kv.end() ? def : it->second;
}

EmuWorld from_map(const std::map<std::string, std::string>& kv) {
  EmuWorld d;
  EmuWorld w;
  w.input_present = as_int(kv, "input:present", d.input_present) != 0;
  w.input_type = as_text(kv, "input:type", d.input_type);
  w.input_width = as_int(kv, "input:width", d.input_width);
  w.input_height = as_int(kv, "input:height", d.input_height);
  w.input_fps = as_int(kv, "input:fps", d.input_fps);
  w.input_scan = as_int(kv, "input:scan", d.input_scan);
  w.hdmi_rx_chip = as_text(kv, "board:hdmi_rx_chip", d.hdmi_rx_chip);
  w.sink_plugged = as_int(kv, "output:sink_plugged", d.sink_plugged) != 0;
  w.rtt_ms = as_int(kv, "link:rtt_ms", d.rtt_ms);
  w.signal_dbm = as_int(kv, "link:signal_dbm", d.signal_dbm);
  w.loss_percent = as_int(kv, "link:loss_percent", d.loss_percent);
  w.mac = as_text(kv, "unit:mac", d.mac);
  w.address = as_text(kv, "unit:address", d.address);
  w.panel_pty = as_text(kv, "panel:pty", d.panel_pty);
  return w;
}
}  // namespace

std::string emu_world_file() { return emu_root() + "/emu/world.ini"; }

void emu_world_ensure() {
  std::string path = emu_world_file();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  emu_make_parents(path);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kDefaults;
  }
  std::rename(tmp.c_str(), path.c_str());
}

EmuWorld emu_world() {
  std::lock_guard<std::mutex> guard(g_world_lock);
  emu_world_ensure();
  std::string path = emu_world_file();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return g_world;
  if (path != g_loaded_from || st.st_mtim.tv_sec != g_mtime.tv_sec ||
      st.st_mtim.tv_nsec != g_mtime.tv_nsec || st.st_size != g_size) {
    std::ifstream in(path);
    if (in) {
      g_world = from_map(parse(in));
      g_mtime = st.st_mtim;
      g_size = st.st_size;
      g_loaded_from = path;
    }
  }
  return g_world;
}
