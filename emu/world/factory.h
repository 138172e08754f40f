// What a unit leaves the factory with: its folders, its installed files and the link its
// start script runs. The board lays every missing item at every start, one by one, and never
// overwrites an item that is there, so a root that lost a file (or was made by hand with only
// a few files in it) is completed and an edited file is kept.
#pragma once

#include <string>

// One installed item of the unit, as a path of the unit.
struct EmuFactoryItem {
  enum Kind {
    kFolder,    // a folder (with its parents)
    kFile,      // a file with the text below, or with what make() writes for this root
    kRoleLink,  // in the folder `path`: the link named after the role the program runs as
    kHostLink,  // a link to the file of this PC that make() names (none when it names none):
                // a large file that the unit carries unchanged, laid without a copy
  };
  Kind kind;
  const char* path;
  const char* text = "";
  std::string (*make)(const std::string& root) = nullptr;
  unsigned mode = 0644;  // a file's mode (0600 for a file that holds a passphrase)
};

// Lays every missing item of the table into the root (an absolute host folder). Items never
// ask for the root themselves (this runs while the root is being started).
void emu_factory_install(const std::string& root);

// Lays one item; returns 0 when it is there afterwards (laid now or found), -1 otherwise.
int emu_factory_lay(const std::string& root, const EmuFactoryItem& item);

// The role names the program answers to; the front panel's "mv kv210_rx kv210_tx" renames the
// role link between them.
bool emu_factory_is_role(const std::string& name);
// The name the program runs as (base name of its argv[0]) and the real executable.
std::string emu_factory_program_name();
std::string emu_factory_program_path();
