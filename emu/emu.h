// Control side of the emulated board: what tests and the board's own models use.
// Nothing under src/ includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The folder that stands for the unit's root: $KV_ROOT (default ./unit-root), absolute,
// created on first use.
const std::string& emu_root();
// Forgets the cached root so the next call reads $KV_ROOT again (tests that change it).
void emu_root_reset();
// Host path for an absolute unit path. ".." never leaves the root, as under chroot.
std::string emu_map_path(const std::string& unit_path);
// Creates every missing folder of a host path's parent.
int emu_make_parents(const std::string& host_path);

// Called by port_exit before the process ends, in the order registered.
void emu_at_exit(std::function<void()> fn);
// Runs the hooks registered with emu_at_exit, in order (the process end and a reboot).
void emu_run_exit_hooks();

// ---- emulated shell ----
// A program of the emulated shell: argv[0] is its name; what it prints goes into out.
// Returns its exit code.
using EmuShellProgram = std::function<int(const std::vector<std::string>& argv, std::string& out)>;
void emu_shell_register(const std::string& name, EmuShellProgram program);
// Runs one command line (what port_system does), output into out.
int emu_shell_run(const std::string& line, std::string& out);

// ---- device nodes ----
// A model of one device node. open returns a real descriptor that stands for the node
// (a file, a pseudo-terminal, an eventfd); the other calls are made with it.
class EmuDevModel {
 public:
  virtual ~EmuDevModel() = default;
  virtual int open(int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual ssize_t read(int fd, void* buf, size_t len);
  virtual ssize_t write(int fd, const void* buf, size_t len);
  virtual void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  virtual int close(int fd);
};
// Registers a model for a path; the model lives until the process ends.
void emu_dev_register(const std::string& path, EmuDevModel* model);

// ---- physical memory (/dev/mem) ----
// The sparse file that holds the board's physical address space.
std::string emu_mem_file();
uint32_t emu_mem_read32(uint64_t phys);
void emu_mem_write32(uint64_t phys, uint32_t value);
