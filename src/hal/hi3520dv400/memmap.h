// Physical-memory mapper over /dev/mem: one shared mapping per page range, kept for the
// life of the process and answered again for every later request inside it.
#pragma once

#include <cstdint>
#include <mutex>

struct MemmapNode {
  uint32_t phys_base;  // page-aligned physical start
  uint8_t* virt;       // start of the mapping in the process
  uint32_t length;     // mapped bytes, whole pages
  int64_t ref_count;   // memmap calls answered by this node (counts every register access)
  MemmapNode* next;
};

extern MemmapNode* g_memmap_list;
extern int g_devmem_fd;
// Guards the mapping list and every read-modify-write of a GPIO register.
extern std::mutex g_board_io_lock;

void* memmap(uint32_t phys_addr, uint32_t size);
int memunmap(void* addr);
// The same as memmap for a caller that already holds g_board_io_lock.
void* memmap_locked(uint32_t phys_addr, uint32_t size);

void* memmap_file_rw(const char* path, uint32_t length);
void* memmap_file_ro(const char* path, uint32_t length);
