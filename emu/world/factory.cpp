#include "emu/world/factory.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>
extern "C" {
#include <jpeglib.h>
}

#include "emu/net/net.h"
#include "emu/text_file.h"
#include "emu/world/world.h"

namespace {

// The secure access point the unit ships with. Its SSID is a placeholder that the program
// rewrites from the unit's MAC before each start; the passphrase is the board's setting in
// the root's world file, which is laid before this one.
std::string hostapd_conf(const std::string& root) {
  return "interface=wlan0\n"
         "driver=nl80211\n"
         "ssid=PLOR_5G_000000\n"
         "hw_mode=a\n"
         "channel=36\n"
         "ieee80211n=1\n"
         "wmm_enabled=1\n"
         "wpa=2\n"
         "wpa_key_mgmt=WPA-PSK\n"
         "rsn_pairwise=CCMP\n"
         "wpa_passphrase=" +
         emu_world_of_root(root).wifi_passphrase + "\n";
}

// The open access point of pairing: one fixed SSID that every unit in pairing mode shows.
const char kHostapdOpenConf[] =
    "interface=wlan0\n"
    "driver=nl80211\n"
    "ssid=PLOR_5G_PAIRING\n"
    "hw_mode=a\n"
    "channel=36\n"
    "ieee80211n=1\n"
    "wmm_enabled=1\n";

const char kUdhcpdConf[] =
    "# The leases of the unit's access point.\n"
    "start 192.168.100.2\n"
    "end 192.168.100.254\n"
    "interface wlan0\n"
    "lease_file /var/lib/misc/udhcpd.leases\n"
    "max_leases 253\n"
    "opt subnet 255.255.255.0\n"
    "opt router 192.168.100.1\n"
    "opt lease 864000\n";

// wpa_supplicant's network for the open access point of pairing.
const char kEmptyOpenConf[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "ctrl_interface_group=0\n"
    "update_config=1\n"
    "\n"
    "network={\n"
    "\tssid=\"PLOR_5G_PAIRING\"\n"
    "\tscan_ssid=1\n"
    "\tkey_mgmt=NONE\n"
    "}\n";

// What udhcpc runs for each event: the lease's address onto the interface.
const char kDefaultScript[] =
    "#!/bin/sh\n"
    "# udhcpc event script: deconfig clears the interface, bound and renew give it the lease.\n"
    "[ -z \"$1\" ] && echo \"Error: should be called from udhcpc\" && exit 1\n"
    "case \"$1\" in\n"
    "  deconfig)\n"
    "    ifconfig \"$interface\" 0.0.0.0\n"
    "    ;;\n"
    "  renew|bound)\n"
    "    ifconfig \"$interface\" \"$ip\" ${subnet:+netmask \"$subnet\"}\n"
    "    if [ -n \"$router\" ]; then\n"
    "      while route del default gw 0.0.0.0 dev \"$interface\" 2>/dev/null; do :; done\n"
    "      for r in $router; do route add default gw \"$r\" dev \"$interface\"; done\n"
    "    fi\n"
    "    ;;\n"
    "esac\n"
    "exit 0\n";

// The standby picture the receiver shows while no stream comes: a 1920 x 1080 black JPEG,
// made with libjpeg as the unit's flash holds it. Empty when libjpeg fails.
struct JpegJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_jump(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegJump*>(c->err)->jump, 1); }

// What libjpeg writes: its buffer and the bytes in it. It lives in the caller's frame, so
// nothing that libjpeg changes is left undefined when an error jumps back.
struct JpegOut {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  std::vector<JSAMPLE> row;  // one line of the picture
};

bool compress_black(int width, int height, JpegOut* out) {
  if (out->row.size() < static_cast<size_t>(width) * 3) return false;
  jpeg_compress_struct c;
  JpegJump err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_jump;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out->data, &out->size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW line = out->row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

std::string black_image_jpg(const std::string&) {
  constexpr int kWidth = 1920, kHeight = 1080;
  JpegOut out;
  out.row.assign(kWidth * 3, 0);  // black
  std::string bytes;
  if (compress_black(kWidth, kHeight, &out)) bytes.assign(reinterpret_cast<const char*>(out.data), out.size);
  std::free(out.data);
  return bytes;
}

// The unit's Kai-style TrueType face for its on-screen text: the PC's AR PL UKai, or DejaVu
// Sans where that is missing.
std::string kai_font(const std::string&) {
  for (const char* font : {"/usr/share/fonts/truetype/arphic/ukai.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
    if (::access(font, R_OK) == 0) return font;
  }
  return {};
}

constexpr const char* kRoles[] = {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"};

// The installed items, in the order they are laid (a folder before what goes into it).
// A new installed file is one more line here.
const EmuFactoryItem kItems[] = {
    {EmuFactoryItem::kFolder, "/plor"},
    {EmuFactoryItem::kFolder, "/tmp"},
    {EmuFactoryItem::kFolder, "/var/lib/misc"},
    {EmuFactoryItem::kFolder, "/proc/net"},
    // The unit ships an empty settings file: the first start fills it with the defaults.
    {EmuFactoryItem::kFile, "/plor/sys_cfg.ini"},
    // What the unit's start script runs: the program under its role's name.
    {EmuFactoryItem::kRoleLink, "/plor"},
    // The board's own folder and the surroundings it emulates.
    {EmuFactoryItem::kFolder, "/emu"},
    {EmuFactoryItem::kFile, "/emu/world.ini", "", emu_world_default_text},
    // The Wi-Fi and DHCP programs' files (after world.ini: hostapd.conf takes its passphrase).
    {EmuFactoryItem::kFile, "/plor/hostapd.conf", "", hostapd_conf, 0600},
    {EmuFactoryItem::kFile, "/plor/hostapd_open.conf", kHostapdOpenConf},
    {EmuFactoryItem::kFile, "/plor/udhcpd.conf", kUdhcpdConf},
    {EmuFactoryItem::kFile, "/plor/empty_open.conf", kEmptyOpenConf},
    {EmuFactoryItem::kFile, "/plor/default.script", kDefaultScript, nullptr, 0755},
    // The kernel modules: the Wi-Fi driver and the USB-Ethernet adapters' drivers.
    {EmuFactoryItem::kFolder, "/plor/wifi"},
    {EmuFactoryItem::kFile, "/plor/wifi/compat.ko"},
    {EmuFactoryItem::kFile, "/plor/wifi/cfg80211.ko"},
    {EmuFactoryItem::kFile, "/plor/wifi/ath6kl_usb.ko"},
    {EmuFactoryItem::kFolder, "/plor/usb_net"},
    {EmuFactoryItem::kFile, "/plor/usb_net/mii.ko"},
    {EmuFactoryItem::kFile, "/plor/usb_net/usbnet.ko"},
    {EmuFactoryItem::kFile, "/plor/usb_net/cdc_ether.ko"},
    {EmuFactoryItem::kFile, "/plor/usb_net/cdc_subset.ko"},
    {EmuFactoryItem::kFile, "/plor/usb_net/asix.ko"},
    // The receiver's standby picture and the font of its on-screen text.
    {EmuFactoryItem::kFile, "/plor/blackImage.jpg", "", black_image_jpg},
    {EmuFactoryItem::kHostLink, "/plor/simkai.ttf", "", kai_font},
};

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int make_folder(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (::mkdir(path.substr(0, pos).c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Writes the file whole under a temporary name and moves it into place only if nothing is
// there yet: a reader never sees half a file, and a file that appeared meanwhile (another
// process starting on the same root) is kept.
int lay_file(const std::string& path, const std::string& text, unsigned mode) {
  if (exists(path)) return 0;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && make_folder(path.substr(0, slash)) != 0) return -1;
  std::string tmp = path + ".factory." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  bool ok = emu_write_all(fd, text);
  ok = ::close(fd) == 0 && ok;
  if (ok && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    // A file system without RENAME_NOREPLACE: a hard link refuses to replace as well.
    if (e == EINVAL) e = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ok = e == 0 || e == EEXIST;  // EEXIST: someone laid it meanwhile, and theirs stays
  }
  ::unlink(tmp.c_str());
  return ok ? 0 : -1;
}

int lay_host_link(const std::string& path, const std::string& target) {
  if (exists(path)) return 0;
  if (target.empty()) return -1;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && make_folder(path.substr(0, slash)) != 0) return -1;
  if (::symlink(target.c_str(), path.c_str()) != 0 && errno != EEXIST) return -1;
  return 0;
}

int lay_role_link(const std::string& folder) {
  std::string name = emu_factory_program_name();
  if (!emu_factory_is_role(name)) return 0;  // a test program or a tool: no unit to start
  for (const char* role : kRoles) {
    if (exists(folder + "/" + role)) return 0;  // renamed by the panel, or laid before
  }
  std::string target = emu_factory_program_path();
  if (target.empty() || make_folder(folder) != 0) return -1;
  if (::symlink(target.c_str(), (folder + "/" + name).c_str()) != 0 && errno != EEXIST) return -1;
  return 0;
}

}  // namespace

bool emu_factory_is_role(const std::string& name) {
  for (const char* role : kRoles) {
    if (name == role) return true;
  }
  return false;
}

std::string emu_factory_program_name() {
  // argv[0] as the program was started, not the name of the file the links point at.
  return program_invocation_short_name ? program_invocation_short_name : "";
}

std::string emu_factory_program_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int emu_factory_lay(const std::string& root, const EmuFactoryItem& item) {
  std::string path = root + item.path;
  switch (item.kind) {
    case EmuFactoryItem::kFolder:
      return make_folder(path);
    case EmuFactoryItem::kFile:
      if (exists(path)) return 0;  // before make(): an existing file costs nothing
      return lay_file(path, item.make ? item.make(root) : std::string(item.text), item.mode);
    case EmuFactoryItem::kRoleLink:
      return lay_role_link(path);
    case EmuFactoryItem::kHostLink:
      if (exists(path)) return 0;
      return lay_host_link(path, item.make ? item.make(root) : std::string(item.text));
  }
  return -1;
}

void emu_factory_install(const std::string& root) {
  for (const EmuFactoryItem& item : kItems) emu_factory_lay(root, item);
  // The unit's network programs (insmod, ifconfig, hostapd, wpa_supplicant, ...) take the
  // places of the shell's placeholders.
  emu_net_install_programs();
}
