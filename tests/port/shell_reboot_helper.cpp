// A unit program for the shell's reboot test. Started under its own name it notes its pid,
// working folder and an open descriptor, registers an exit hook, starts a daemon and runs
// "reboot". Started again through a role link (its name is then kv210_*) it notes what it
// finds: its pid, the descriptors above 2, its working folder, environment and arguments,
// and whether the exit hook ran.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "emu/emu.h"
#include "port/port.h"

namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

std::string open_descriptors_above_2() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return "?";
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) out += std::to_string(fd) + " ";
  }
  closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_root = std::getenv("KV_ROOT");
  if (!env_root || argc < 1) return 2;
  std::string root = env_root;
  std::string self = argv[0];
  std::string base = self.substr(self.rfind('/') + 1);

  if (base.rfind("kv210_", 0) == 0) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    const char* net = std::getenv("KV_NET");
    write_text(root + "/after", "pid=" + std::to_string(getpid()) + "\ncwd=" + cwd() + "\nnet=" + (net ? net : "") +
                                    "\nargs=" + args + "\nfds=" + open_descriptors_above_2() +
                                    "\nhook=" + read_text(root + "/hook") + "\n");
    return 0;
  }

  port_path("/");  // the unit starts: its root
  if (chdir((root + "/plor").c_str()) != 0) return 2;  // run from /plor, as the start script does
  int fd = open("/dev/null", O_RDONLY);  // left open on purpose: only the reboot closes it
  emu_at_exit([root] { write_text(root + "/hook", "ran"); });
  port_system("hostapd /plor/hostapd.conf -B");
  write_text(root + "/before", "pid=" + std::to_string(getpid()) + "\ncwd=" + cwd() + "\nfd=" + std::to_string(fd) + "\n");
  int status = port_system("reboot");
  write_text(root + "/returned", std::to_string(status));
  return 3;
}
