#include "emu/dev/dev_models.h"

void emu_dev_builtin_models(const EmuDevAdd& add) {
  add("/dev/mem", emu_dev_mem_model());
}
