// The emulated surroundings of the unit, read from $KV_ROOT/emu/world.ini. The file is laid
// with its defaults at start when it is missing; a test or a person changes the world by
// writing it while the unit runs.
//
// One notifier watches the folder $KV_ROOT/emu (inotify) and takes the file again when it was
// closed after writing or renamed into place, never while it is being written; then it tells
// every subscriber on its own thread ("emu_world"). emu_world() is a cheap read of the world
// taken last: it never looks at the file, except that a write that already ended (its close
// or rename came before the call) is taken right then, so a thread that writes the file and
// then asks sees what it wrote. The notifier follows the root when it changes (a new root,
// emu_root_reset()): the new root's world is taken at its start and told to the subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct EmuWorld {
  // [input] the signal at the unit's input
  bool input_present = true;
  std::string input_type = "hdmi";  // "hdmi", "dvi" (HDMI without infoframes or audio) or "sdi"
  int input_width = 1920;
  int input_height = 1080;
  int input_fps = 60;
  int input_scan = 0;  // 0 progressive, 1 interlaced
  // [board] what is fitted
  std::string hdmi_rx_chip = "ms7200";  // "ms7200", "it6801" or "none"
  // the least time in milliseconds the H.264 decoder takes for one access unit (0: as fast
  // as this PC decodes): a receiver that cannot keep up with the stream
  int decode_ms = 0;
  // [output] the HDMI output
  bool sink_plugged = true;
  // [link] the Wi-Fi link to the peer
  int rtt_ms = 2;
  int signal_dbm = -45;
  int loss_percent = 0;
  // [link] rate_kbps: what the air carries of the datagrams a unit sends to its peer, in
  // kbit/s of IP packets (0: as fast as loopback; at most 10 Gbit/s)
  int rate_kbps = 0;
  // [unit] the unit itself
  std::string mac;      // a world taken from a root always has one: the file's or the root's own
  std::string address;  // the unit's own address; empty: by role (192.168.100.1 or .2)
  // [panel] the front panel's pseudo-terminal ("" : the board drains it itself)
  std::string panel_pty;
  // [wifi] the passphrase the board's secure access point ships with (/plor/hostapd.conf):
  // 8 to 31 printable ASCII characters without '"', '\\', space or control characters; a
  // value that breaks this gives the default, with an error line that does not show it
  std::string wifi_passphrase = "kv210-demo-pass";
  // [usb] the USB-Ethernet adapter: plugged or not, and the address its DHCP server leases
  bool usb_adapter = false;
  std::string usb_dhcp_address = "192.168.11.100";
  // [audio] the sources of the audio inputs: "tone:HZ", "pulse:HZ" (the tone in the first half
  // of every whole second of the capture clock), "silence" or "wav:PATH" (a host path
  // of a 16-bit PCM WAV file, played in a loop); the HDMI input's audio is silent while the
  // input has no signal
  std::string audio_hdmi_in = "tone:1000";
  std::string audio_mic_in = "tone:440";
  // [audio] ao0_stall, ao1_stall = "US:MS": the output device plays nothing and takes no
  // frames for MS milliseconds from US (microseconds of CLOCK_MONOTONIC), as a device whose
  // clock stopped; its queue fills and sends to it wait and then fail. Empty: never.
  std::string audio_ao_stall[2];
  // [disk] full = 1: the unit's flash is full, as a filesystem without a free block: every
  // write of file data by the unit (port_file_write) fails with ENOSPC, while files can still
  // be opened, created empty, renamed and removed. The unit's /tmp is RAM and keeps its room.
  bool disk_full = false;
};

// The world as it is now.
EmuWorld emu_world();
// How many worlds were taken in this process (each root's first, and every change). A test
// that wrote the file reads it, writes, and waits for it to grow (or calls emu_world_sync).
uint64_t emu_world_generation();
// Takes a write that already ended and waits until every subscriber has been told of the
// world that is now current (at most the timeout; false when it passed). Returns at once on
// the notifier's own thread.
bool emu_world_sync(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Calls fn on the notifier's thread with every world taken after this call; *now (if given)
// gets the world as it is at the call, so no change falls between the two. fn may already be
// called, with a newer world, before the call returns: a subscriber that keeps *now holds the
// lock fn takes from before the call until *now is kept, so that the newer world lands after
// it. fn must not block for long. Returns the subscription's number.
int emu_world_subscribe(std::function<void(const EmuWorld&)> fn, EmuWorld* now = nullptr);
// Ends a subscription. When it returns, fn is no longer running and is not called again, so
// it waits for a call under way: never call it holding a lock that fn takes. fn may end its
// own subscription.
void emu_world_unsubscribe(int id);

std::string emu_world_file();
// Writes the file with the defaults when it is missing (the start does this already).
void emu_world_ensure();

// The MAC address a unit has when its world file names none: derived from the root's path
// into a locally administered unicast address (02:xx:xx:xx:xx:xx), so two units on one PC
// never share one and a root keeps its own.
std::string emu_world_default_mac(const std::string& root);
// The default world file of a root.
std::string emu_world_default_text(const std::string& root);
// The world that the file of a root holds now (its defaults when there is none), read
// straight from the file: for what the factory lays while the root is being started.
EmuWorld emu_world_of_root(const std::string& root);
// True when a passphrase fits the [wifi] passphrase rules above.
bool emu_world_passphrase_valid(const std::string& passphrase);

// Board side: the root `root` has been started; watch its world and take it now.
void emu_world_start(const std::string& root);
