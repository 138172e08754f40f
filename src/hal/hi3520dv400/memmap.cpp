/*
 * Maps physical address ranges through /dev/mem, and whole files by path, into the process.
 * Physical mappings are kept in a list of page-aligned, reference-counted nodes, so a request that
 * lies inside an existing node shares it instead of mapping again. memunmap drops one reference
 * and removes the node with the last. The list and the descriptor are guarded by one lock, while
 * file mappings use neither.
 */
#include "hal/hi3520dv400/memmap.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "common/log.h"
#include "port/port.h"

// Nodes stand in the order they were mapped, and the oldest one that covers a request is used.
MemmapNode* g_memmap_list = nullptr;
// Opened by the first mapping that needs it, then kept for later ones.
int g_devmem_fd = -1;
std::mutex g_board_io_lock;

namespace {
constexpr const char* kDevMem = "/dev/mem";
LogGate g_open_log;  // under g_board_io_lock
}

// The caller must already hold g_board_io_lock. The mutex is not recursive, so code that holds it
// has to call this and not memmap, which would block on itself.
void* memmap_locked(uint32_t phys_addr, uint32_t size) {
  if (size == 0) {
    LOG_ERR("memmap():size can't be zero!\n");
    return nullptr;
  }
  // Ranges are compared in 64 bits: a range that ends at the top of the address space
  // does not wrap around to a node at the bottom.
  const uint64_t start = phys_addr;
  const uint64_t end = start + size;
  for (MemmapNode* n = g_memmap_list; n; n = n->next) {
    // The node must cover the whole range; a partial overlap gets its own mapping. With a node at
    // 0x1000 of length 0x1000, a request for 0x1010 size 4 returns its virt + 0x10.
    if (n->phys_base <= start && end <= uint64_t(n->phys_base) + n->length) {
      ++n->ref_count;
      return n->virt + (start - n->phys_base);
    }
  }
  if (g_devmem_fd < 0) {
    g_devmem_fd = port_dev_open(kDevMem, O_RDWR | O_SYNC);
    if (g_devmem_fd < 0) {
      // Every register access retries the open: the line comes once, then now and then.
      if (g_open_log.due(errno, LOG_REPEAT_MS)) LOG_ERR("memmap():open %s error!\n", kDevMem);
      return nullptr;
    }
    // Forgets the earlier failure, so a later one is logged at once.
    g_open_log.clear();
  }
  const uint64_t page_base = start & ~uint64_t(0xFFF);
  const uint64_t page_offset = start & 0xFFF;
  // mmap needs a page-aligned offset, so the length grows by the start's offset in its page and is
  // rounded up to whole pages. Start 0x1FFE with size 4 gives offset 0xFFE and length 0x2000, as
  // the range crosses into a second page.
  const uint64_t length = ((size + page_offset - 1) & ~uint64_t(0xFFF)) + 0x1000;
  void* m = port_dev_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_devmem_fd,
                          static_cast<off_t>(page_base));
  if (m == MAP_FAILED) {
    LOG_ERR("memmap():mmap @ 0x%x error!\n", static_cast<unsigned>(page_base));
    return nullptr;
  }
  auto* node = new (std::nothrow) MemmapNode{static_cast<uint32_t>(page_base), static_cast<uint8_t*>(m),
                                             static_cast<uint32_t>(length), 1, nullptr};
  if (!node) {
    LOG_ERR("memmap():malloc new node failed!\n");
    port_dev_munmap(m, length);
    return nullptr;
  }
  if (!g_memmap_list) {
    g_memmap_list = node;
  } else {
    MemmapNode* tail = g_memmap_list;
    while (tail->next) tail = tail->next;
    tail->next = node;
  }
  return node->virt + page_offset;
}

void* memmap(uint32_t phys_addr, uint32_t size) {
  std::lock_guard<std::mutex> guard(g_board_io_lock);
  return memmap_locked(phys_addr, size);
}

// Accepts any address inside a node, not just the one memmap returned. Each successful memmap
// needs one call here, since the pages stay mapped until the count reaches 0.
int memunmap(void* addr) {
  std::lock_guard<std::mutex> guard(g_board_io_lock);
  auto* p = static_cast<uint8_t*>(addr);
  MemmapNode* prev = nullptr;
  for (MemmapNode* n = g_memmap_list; n; prev = n, n = n->next) {
    if (p >= n->virt && p < n->virt + n->length) {
      if (--n->ref_count > 0) return 0;
      LOG_ERR("memunmap(): map node will be remove!\n");
      if (prev) {
        prev->next = n->next;
      } else {
        g_memmap_list = n->next;
      }
      // The node is already unlinked and is freed even if this fails, so the result is still 0.
      if (port_dev_munmap(n->virt, n->length) != 0) LOG_ERR("memunmap(): munmap failed!\n");
      delete n;
      return 0;
    }
  }
  LOG_ERR("memunmap(): address have not been mmaped!\n");
  return -1;
}

namespace {
// The descriptor can be closed right after mapping because the mapping keeps its own hold on the
// file. No node is made, so memunmap does not know these addresses and answers -1 for them.
void* map_file(const char* path, uint32_t length, bool writable) {
  std::string host = port_path(path);
  int fd = writable ? ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                    : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (writable) {
      LOG_ERR("Open file %s error: \n", path);
    } else {
      LOG_ERR("Open file %s error.\n", path);
    }
    return nullptr;
  }
  void* m = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) {
    LOG_ERR("Memory Map Failure. Map File %s, length:0x%08X\n", path, length);
    return nullptr;
  }
  LOG_INFO("Memory Map OK. Map File: %s, length:%#X, addr:0x%08lX\n", path, length,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m)));
  return m;
}
}  // namespace

void* memmap_file_rw(const char* path, uint32_t length) { return map_file(path, length, true); }
void* memmap_file_ro(const char* path, uint32_t length) { return map_file(path, length, false); }
