// The files a unit leaves the factory with, laid into a fresh unit root.
#pragma once

#include <string>

// Called once when the root has no /plor yet: creates the unit's folders and installed
// files. An existing root is never touched.
void emu_factory_install(const std::string& root);
