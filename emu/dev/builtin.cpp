#include "emu/dev/dev_models.h"

void emu_dev_builtin_models(const EmuDevAdd& add) {
  add("/dev/mem", emu_dev_mem_model());
  add("/dev/ttyAMA2", emu_dev_tty_model());
}
