#include "emu/world/factory.h"

#include <cstdio>
#include <sys/stat.h>

namespace {
void write_if_missing(const std::string& path, const char* text) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(text, f);
  std::fclose(f);
}
}  // namespace

void emu_factory_install(const std::string& root) {
  for (const char* dir : {"/plor", "/tmp", "/var", "/var/lib", "/var/lib/misc", "/emu"}) {
    ::mkdir((root + dir).c_str(), 0777);
  }
  // The unit ships an empty settings file: the first start fills it with the defaults.
  write_if_missing(root + "/plor/sys_cfg.ini", "");
}
