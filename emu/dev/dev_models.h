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
EmuDevModel* emu_dev_i2c_model();
EmuDevModel* emu_dev_ssp_model();
EmuDevModel* emu_dev_itehdmi_model();

class EmuI2cDevice;
// The board's HDMI receivers as devices of the I2C bus (emu/dev/ms7200_model.cpp).
EmuI2cDevice* emu_ms7200_device();
EmuI2cDevice* emu_it6801_device();
EmuDevModel* emu_dev_tlv320_model();
