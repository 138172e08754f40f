// The emulated surroundings of the unit, read from $KV_ROOT/emu/world.ini. The file is
// written with its defaults when it is missing and read again whenever it changes, so a
// test or a person changes the world by editing it.
#pragma once

#include <string>

struct EmuWorld {
  // [input] the signal at the unit's input
  bool input_present = true;
  std::string input_type = "hdmi";  // "hdmi" or "sdi"
  int input_width = 1920;
  int input_height = 1080;
  int input_fps = 60;
  int input_scan = 0;  // 0 progressive, 1 interlaced
  // [board] what is fitted
  std::string hdmi_rx_chip = "ms7200";  // "ms7200", "it6801" or "none"
  // [output] the HDMI output
  bool sink_plugged = true;
  // [link] the Wi-Fi link to the peer
  int rtt_ms = 2;
  int signal_dbm = -45;
  int loss_percent = 0;
  // [unit] the unit itself
  std::string mac = "00:1a:2b:3c:4d:5e";
  std::string address;  // the unit's own address; empty: by role (192.168.100.1 or .2)
  // [panel] the front panel's pseudo-terminal ("" : the board drains it itself)
  std::string panel_pty;
};

// The world as it is now (re-read when the file changed).
EmuWorld emu_world();
std::string emu_world_file();
// Writes the file with the defaults when it is missing.
void emu_world_ensure();
