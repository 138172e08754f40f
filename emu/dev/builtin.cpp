/*
 * Passes the caller's callback one path and model pair for each emulated device node, keeping none
 * itself.
 */
#include "emu/dev/dev_models.h"

void emu_dev_builtin_models(const EmuDevAdd& add) {
  add("/dev/mem", emu_dev_mem_model());
  add("/dev/ttyAMA2", emu_dev_tty_model());
  add("/dev/i2c-0", emu_dev_i2c_model());
  add("/dev/ssp", emu_dev_ssp_model());
  add("/dev/itehdmi", emu_dev_itehdmi_model());
  add("/dev/tlv320aic31", emu_dev_tlv320_model());
}
