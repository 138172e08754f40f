// /dev/mem: the physical address space is a sparse file of 4 GiB under $KV_ROOT/emu/,
// so the program's own mapping code (open, mmap at the page base, offsets) runs as on the
// unit, and tests read the registers back from the same file.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/dev/dev_models.h"
#include "emu/emu.h"

namespace {
constexpr off_t kPhysSpace = off_t(1) << 32;

int open_mem_file(int flags) {
  std::string path = emu_mem_file();
  emu_make_parents(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (flags & O_SYNC), 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < kPhysSpace && ftruncate(fd, kPhysSpace) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class MemModel : public EmuDevModel {
 public:
  int open(int flags) override { return open_mem_file(flags); }
  void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, len, prot, flags, fd, offset);
  }
};
}  // namespace

EmuDevModel* emu_dev_mem_model() {
  static MemModel model;
  return &model;
}

std::string emu_mem_file() { return emu_root() + "/emu/mem"; }

uint32_t emu_mem_read32(uint64_t phys) {
  int fd = open_mem_file(0);
  uint32_t v = 0;
  if (fd >= 0) {
    if (pread(fd, &v, sizeof v, static_cast<off_t>(phys)) != sizeof v) v = 0;
    ::close(fd);
  }
  return v;
}

void emu_mem_write32(uint64_t phys, uint32_t value) {
  int fd = open_mem_file(0);
  if (fd >= 0) {
    if (pwrite(fd, &value, sizeof value, static_cast<off_t>(phys)) != sizeof value) {
    }
    ::close(fd);
  }
}
