// System (configuration, bindings, memory zones, physical mapping) and video-buffer pools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/mpp/mpp_types.h"

// ---- system ----

// System configuration: one word, the stride alignment (16 on this system).
struct MppSysConf {
  uint32_t align_width;
};
static_assert(sizeof(MppSysConf) == 1 * 4);

int32_t HI_MPI_SYS_SetConf(const MppSysConf* conf);
int32_t HI_MPI_SYS_Init();
// Ends the system: every binding is dropped and every unit released.
int32_t mpp_sys_exit();

// Binds a source to a destination: the platform passes every frame of the source on.
// A destination has one source; a source may feed several destinations.
int32_t HI_MPI_SYS_Bind(const MppChn* src, const MppChn* dest);
// Unbinds the pair. A NULL source unbinds whatever feeds the destination.
int32_t HI_MPI_SYS_UnBind(const MppChn* src, const MppChn* dest);
// The source bound to a destination.
int32_t HI_MPI_SYS_GetBindbyDest(const MppChn* dest, MppChn* src);
// Puts a unit's buffers into a memory zone (NULL or "" the default zone).
int32_t HI_MPI_SYS_SetMemConf(const MppChn* chn, const char* zone_name);

// Maps physical memory (registers) into the program; NULL on failure.
void* mpp_sys_mmap(uint32_t phys_addr, uint32_t size);
int32_t mpp_sys_munmap(void* virt_addr, uint32_t size);

// ---- video-buffer pools ----

constexpr int MPP_VB_COMM_POOL_COUNT = 16;
constexpr int MPP_VB_POOL_COUNT = 256;
constexpr int MPP_VB_USER_COUNT = 22;  // buffer users 0..21
constexpr int MPP_VB_USER_VDEC = 4;    // the video decoder's module pool
constexpr uint32_t MPP_VB_NO_POOL = 0xFFFFFFFFu;
constexpr uint32_t MPP_VB_NO_BLOCK = 0xFFFFFFFFu;

// One common pool: block size, block count, zone name (empty: default zone).
struct VbCommPool {
  uint32_t blk_size;
  uint32_t blk_cnt;
  char mmz_name[16];
};
static_assert(sizeof(VbCommPool) == 6 * 4);

// Pool configuration: the number of pools to make (at most 16 are read), then 16 pools.
struct VbConf {
  uint32_t max_pool_cnt;
  VbCommPool comm_pool[MPP_VB_COMM_POOL_COUNT];
};
static_assert(sizeof(VbConf) == 97 * 4);

using VbBlk = uint32_t;

int32_t HI_MPI_VB_SetConf(const VbConf* conf);
int32_t HI_MPI_VB_Init();
int32_t mpp_vb_exit();
int32_t mpp_vb_destroy_pool(uint32_t pool_id);
// Module common pools, per buffer user (MPP_VB_USER_VDEC for the decoder).
int32_t HI_MPI_VB_SetModPoolConf(int32_t vb_uid, const VbConf* conf);
int32_t HI_MPI_VB_InitModCommPool(int32_t vb_uid);
int32_t mpp_vb_exit_mod_comm_pool(int32_t vb_uid);
// A block of at least blk_size bytes from pool_id (MPP_VB_NO_POOL: any common pool);
// MPP_VB_NO_BLOCK when none is free.
VbBlk HI_MPI_VB_GetBlock(uint32_t pool_id, uint64_t blk_size, const char* mmz_name);
int32_t mpp_vb_release_block(VbBlk block);
uint32_t mpp_vb_handle_to_phys_addr(VbBlk block);
uint32_t mpp_vb_handle_to_pool_id(VbBlk block);
