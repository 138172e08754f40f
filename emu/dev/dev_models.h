// The device models the emulated board has; each file under emu/dev/ adds its own.
#pragma once

#include <functional>
#include <string>

#include "emu/emu.h"

using EmuDevAdd = std::function<void(const std::string& path, EmuDevModel* model)>;
// Registers every built-in model (called once, on the first device open).
void emu_dev_builtin_models(const EmuDevAdd& add);

EmuDevModel* emu_dev_mem_model();
EmuDevModel* emu_dev_tty_model();
