// System and video-buffer pools of the emulated platform, bindings and frame routing, and
// the platform's physical mapping (onto the same physical-memory file as /dev/mem).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

// Keeps the one process-wide state of the platform: configurations, buffer pools, bindings,
// attached sinks and memory zones, all under core_lock. Bring-up has a fixed order, since the
// system starts only on a stored configuration and live buffer pools, and binding needs a running
// system; teardown goes the other way, as the pools refuse to go while the system is up. A unit
// with a new frame calls route, which finds the bound sinks under the lock and hands them the
// frame after releasing it. Physical mappings stand apart, with a lock and table of their own over
// the shared memory file.
struct VbPool {
  uint32_t blk_size = 0;
  uint32_t blk_cnt = 0;
  uint32_t used = 0;
  uint64_t phys_base = 0;
  std::vector<bool> taken;
};

// A stored configuration and a running state are separate flags. Exiting the system or the common
// pools clears only the running flag, so either can be initialised again without a new SetConf;
// sys_release_all clears both.
struct SysState {
  bool sys_conf_set = false;
  MppSysConf sys_conf{};
  bool sys_inited = false;

  bool vb_conf_set = false;
  VbConf vb_conf{};
  bool vb_inited = false;
  std::vector<VbPool> pools;  // common pools, id = index
  // Bytes of the common pools only. Module pools are added through mod_bytes_locked wherever the
  // limit is checked.
  uint64_t pool_bytes = 0;

  // A module pool is a byte total and a configuration, with no blocks to hand out. Its bytes count
  // against the limit only while inited is set.
  struct ModPool {
    bool conf_set = false;
    VbConf conf{};
    bool inited = false;
    uint64_t bytes = 0;
  } mod[MPP_VB_USER_COUNT];

  // 384 MiB, shared by the common and the module pools. sys_release_all leaves it as it is, so a
  // changed limit outlasts a release.
  uint64_t mmz_limit = 384ull << 20;

  // Keyed by destination, so a destination has at most one source while one source can feed many
  // destinations.
  std::map<ChnKey, ChnKey> dest_to_src;             // bindings
  std::map<ChnKey, std::shared_ptr<Sink>> sinks;    // units taking frames now
  std::map<ChnKey, std::string> zones;              // memory zone of each unit configured
};

// Allocated once and never destroyed, so a thread still running while the process exits finds the
// state intact.
SysState& st() {
  static auto* s = new SysState;
  return *s;
}

// Physical addresses of pool blocks: a window of the physical-memory file far above the
// registers, so that a block mapped with mpp_sys_mmap is real, lazily allocated memory.
constexpr uint64_t kVbPhysBase = 0xC0000000ull;
// The window ends at 0xC0000000 + 0x3F000000 = 0xFF000000, below 4 GiB, so an address inside it
// fits the 32-bit result of mpp_vb_handle_to_phys_addr.
constexpr uint64_t kVbPhysSpan = 0x3F000000ull;

int32_t sys_err(uint32_t r) { return err(MPP_MOD_SYS, r); }
int32_t vb_err(uint32_t r) { return err(MPP_MOD_VB, r); }

uint64_t mod_bytes_locked() {
  uint64_t b = 0;
  for (auto& m : st().mod) b += m.inited ? m.bytes : 0;
  return b;
}

// Sum of the pools a configuration asks for; the count word is a maximum, never read past
// the 16 entries.
uint64_t conf_bytes(const VbConf& c) {
  uint64_t b = 0;
  uint32_t n = std::min<uint32_t>(c.max_pool_cnt, MPP_VB_COMM_POOL_COUNT);
  // Each product is widened to 64 bits before multiplying, so a pool of 4 GiB or more is not
  // wrapped into a small sum that would pass the limit.
  for (uint32_t i = 0; i < n; ++i)
    b += static_cast<uint64_t>(c.comm_pool[i].blk_size) * c.comm_pool[i].blk_cnt;
  return b;
}

// Which modules may stand at either end of a binding, and their ranges.
bool valid_unit(const MppChn& c, bool as_dest) {
  auto in = [](int32_t v, int32_t n) { return v >= 0 && v < n; };
  switch (c.mod_id) {
    case MPP_MOD_VI: return !as_dest && in(c.dev_id, MPP_VI_DEV_COUNT) && in(c.chn_id, MPP_VI_CHN_COUNT);
    case MPP_MOD_VDEC: return !as_dest && c.dev_id == 0 && in(c.chn_id, MPP_VDEC_CHN_COUNT);
    case MPP_MOD_VPSS:
      // A group takes frames at its single input, written as channel 0, and gives them at any of
      // its output channels.
      return in(c.dev_id, MPP_VPSS_GRP_COUNT) && (as_dest ? c.chn_id == 0 : in(c.chn_id, MPP_VPSS_CHN_COUNT));
    case MPP_MOD_VENC: return as_dest && c.dev_id == 0 && in(c.chn_id, MPP_VENC_CHN_COUNT);
    case MPP_MOD_VO:
      // A VO window takes frames; the output's write-back {15, write-back id, 0} gives them.
      return as_dest ? in(c.dev_id, MPP_VO_LAYER_COUNT) && in(c.chn_id, MPP_VO_CHN_COUNT)
                     : in(c.dev_id, MPP_VO_WBC_COUNT) && c.chn_id == 0;
    case MPP_MOD_AI: return !as_dest && in(c.dev_id, MPP_AI_DEV_COUNT) && in(c.chn_id, MPP_AUDIO_CHN_COUNT);
    case MPP_MOD_ADEC: return !as_dest && c.dev_id == 0 && in(c.chn_id, MPP_ADEC_CHN_COUNT);
    case MPP_MOD_AO: return as_dest && in(c.dev_id, MPP_AO_DEV_COUNT) && in(c.chn_id, MPP_AUDIO_CHN_COUNT);
    case MPP_MOD_AENC: return as_dest && c.dev_id == 0 && in(c.chn_id, MPP_AENC_CHN_COUNT);
    default: return false;
  }
}

// For settings that concern a unit itself and not a direction: it is enough that the unit could
// stand at one end of a binding.
bool valid_any(const MppChn& c) { return valid_unit(c, false) || valid_unit(c, true); }

// base is the page-aligned start that munmap needs. The table's key is the pointer the caller got,
// which may lie further into that page.
struct Mapping {
  void* base;
  size_t len;
};
std::mutex g_map_lock;
std::map<void*, Mapping>& mappings() {
  static auto* m = new std::map<void*, Mapping>;
  return *m;
}

}  // namespace

// Takes no lock, while route reads the map under core_lock, so the caller must hold that lock. A
// sink already at this key is replaced.
void sink_attach(const ChnKey& at, std::shared_ptr<Sink> sink) { st().sinks[at] = std::move(sink); }
// A route call that copied the pointer before the erase may still push once after this returns;
// its shared_ptr keeps the sink alive until then.
void sink_detach(const ChnKey& at) { st().sinks.erase(at); }

// Works in two steps: collects the sinks under core_lock, then scales and pushes without it, so a
// slow sink does not hold up the whole platform. The result counts the attached sinks found, not
// the frames delivered.
int route(const ChnKey& src, const FramePtr& frame, Scaler& scaler) {
  std::vector<std::shared_ptr<Sink>> to;
  {
    Guard g(core_lock());
    for (auto& [dest, s] : st().dest_to_src) {
      // A VI channel is addressed by its channel number; the device word is not looked at.
      bool same = src.mod == MPP_MOD_VI ? (s.mod == src.mod && s.chn == src.chn) : s == src;
      if (!same) continue;
      auto it = st().sinks.find(dest);
      // A bound destination with no sink attached is passed over and not counted.
      if (it != st().sinks.end()) to.push_back(it->second);
    }
  }
  for (auto& sink : to) {
    MppSize want = sink->wanted_size();
    // A zero side means the sink takes the frame at whatever size it has. Odd wishes are compared
    // rounded down to even: a sink wanting 1921x1081 gets a 1920x1080 frame unscaled.
    if (want.width == 0 || want.height == 0 ||
        (static_cast<int>(want.width & ~1u) == frame->width &&
         static_cast<int>(want.height & ~1u) == frame->height)) {
      sink->push(frame);
    } else if (FramePtr scaled = scaler.scale(frame, want.width, want.height)) {
      // When scaling gives no frame, only this sink misses it; the others are still served.
      sink->push(scaled);
    }
  }
  return static_cast<int>(to.size());
}

// Gives 0 for an unknown user or a pool not initialised, which makes a size check fail. The
// decoder compares it with one picture: 1920 x 1080 x 3 / 2 = 3110400 bytes must fit one block.
uint64_t vb_mod_block_locked(int32_t vb_uid) {
  if (vb_uid < 0 || vb_uid >= MPP_VB_USER_COUNT || !st().mod[vb_uid].inited) return 0;
  const VbConf& c = st().mod[vb_uid].conf;
  uint64_t largest = 0;
  uint32_t n = std::min<uint32_t>(c.max_pool_cnt, MPP_VB_COMM_POOL_COUNT);
  for (uint32_t i = 0; i < n; ++i)
    if (c.comm_pool[i].blk_cnt > 0) largest = std::max<uint64_t>(largest, c.comm_pool[i].blk_size);
  return largest;
}

// Compares the whole key, device included, whereas route ignores the device of a VI source. The
// two can therefore differ for VI.
std::vector<ChnKey> bound_dests_locked(const ChnKey& src) {
  std::vector<ChnKey> out;
  for (auto& [dest, s] : st().dest_to_src)
    if (s == src) out.push_back(dest);
  return out;
}

int binding_count_locked() { return static_cast<int>(st().dest_to_src.size()); }
bool system_ready_locked() { return st().sys_inited && st().vb_inited; }

// MPP_MOD_SYS gives 0 or 1. Any other module id gets the buffer-pool count: common pools plus
// initialised module pools.
int sys_live_locked(int32_t mod_id) {
  SysState& s = st();
  if (mod_id == MPP_MOD_SYS) return s.sys_inited ? 1 : 0;
  int n = static_cast<int>(s.pools.size());
  for (auto& m : s.mod) n += m.inited ? 1 : 0;
  return n;
}

std::string describe_locked() {
  std::ostringstream o;
  SysState& s = st();
  o << "sys " << (s.sys_inited ? "up" : "down") << ", vb " << (s.vb_inited ? "up" : "down")
    << " pools " << sys_live_locked(MPP_MOD_VB) << "; vi " << vi_live_locked() << ", vpss "
    << vpss_live_locked() << ", venc " << venc_live_locked() << ", vo " << vo_live_locked()
    << ", vdec " << vdec_live_locked() << ", rgn " << rgn_live_locked() << ", hdmi "
    << hdmi_live_locked() << "; bindings:";
  for (auto& [d, src] : s.dest_to_src)
    o << " {" << src.mod << "," << src.dev << "," << src.chn << "}->{" << d.mod << "," << d.dev
      << "," << d.chn << "}";
  return o.str();
}

// Resets without checking state and also forgets the configurations, so both SetConf calls are
// needed again. Vb and system exit, in contrast, keep them.
void sys_release_all() {
  Guard g(core_lock());
  SysState& s = st();
  s.dest_to_src.clear();
  s.sinks.clear();
  s.sys_inited = false;
  s.sys_conf_set = false;
  s.vb_inited = false;
  s.vb_conf_set = false;
  s.pools.clear();
  s.pool_bytes = 0;
  for (auto& m : s.mod) m = SysState::ModPool{};
  s.zones.clear();
}

}  // namespace mppemu

using namespace mppemu;

// ---- system ----

int32_t HI_MPI_SYS_SetConf(const MppSysConf* conf) {
  MPP_ENTRY();
  if (!conf) return sys_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (st().sys_inited) return sys_err(MPP_REASON_WRONG_STATE);
  if (conf->align_width != 16 && conf->align_width != 32 && conf->align_width != 64)
    return sys_err(MPP_REASON_BAD_ATTR);
  st().sys_conf = *conf;
  st().sys_conf_set = true;
  return 0;
}

int32_t HI_MPI_SYS_Init() {
  MPP_ENTRY();
  {
    Guard g(core_lock());
    SysState& s = st();
    if (s.sys_inited) return sys_err(MPP_REASON_WRONG_STATE);
    if (!s.sys_conf_set) return sys_err(MPP_REASON_UNSET);
    // The pools must be up first; mpp_vb_exit keeps the other half of this rule by refusing while
    // the system runs.
    if (!s.vb_inited) return sys_err(MPP_REASON_NOT_STARTED);
    s.sys_inited = true;
  }
  // Called after the scope above has released core_lock.
  housekeeping_start();
  return 0;
}

int32_t mpp_sys_exit() {
  MPP_ENTRY();
  {
    // The lock covers only the state check. vdec_release_all waits for a send under way, and that
    // send takes core_lock in route, so holding it across the releases would deadlock.
    Guard g(core_lock());
    if (!st().sys_inited) return sys_err(MPP_REASON_WRONG_STATE);
  }
  // Every unit goes with the system; their threads are joined outside the lock.
  vi_release_all();
  vpss_release_all();
  venc_release_all();
  vo_release_all();
  vdec_release_all();
  rgn_release_all();
  later_release_all();
  Guard g(core_lock());
  st().dest_to_src.clear();
  st().sinks.clear();
  st().zones.clear();
  // The buffer pools and both configurations stay, so HI_MPI_SYS_Init can follow directly.
  st().sys_inited = false;
  return 0;
}

namespace {
std::atomic<MppEmuBindTap> g_bind_tap{nullptr};
}  // namespace

void mpp_emu_tap_sys_bind(MppEmuBindTap tap) { g_bind_tap = tap; }

int32_t HI_MPI_SYS_Bind(const MppChn* src, const MppChn* dest) {
  MPP_ENTRY();
  // A tap takes over the whole call before any check, so it may receive null pointers. Loading it
  // once into a local means a tap removed meanwhile cannot be called as null.
  if (MppEmuBindTap tap = g_bind_tap.load()) return tap(true, src, dest);
  if (!src || !dest) return sys_err(MPP_REASON_NO_POINTER);
  if (!valid_unit(*src, false) || !valid_unit(*dest, true)) return sys_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().sys_inited) return sys_err(MPP_REASON_NOT_STARTED);
  ChnKey d = key_of(*dest);
  // Binding the same pair a second time is refused too; a destination must be unbound before it
  // gets another source.
  if (st().dest_to_src.count(d)) return sys_err(MPP_REASON_EXISTS);  // one source per destination
  st().dest_to_src[d] = key_of(*src);
  return 0;
}

// The source is optional: with null, whatever feeds the destination is unbound. A source that is
// given must match the stored one, or the binding stays and MPP_REASON_MISSING comes back.
int32_t HI_MPI_SYS_UnBind(const MppChn* src, const MppChn* dest) {
  MPP_ENTRY();
  if (MppEmuBindTap tap = g_bind_tap.load()) return tap(false, src, dest);
  if (!dest) return sys_err(MPP_REASON_NO_POINTER);
  if (!valid_unit(*dest, true) || (src && !valid_unit(*src, false)))
    return sys_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().sys_inited) return sys_err(MPP_REASON_NOT_STARTED);
  auto it = st().dest_to_src.find(key_of(*dest));
  if (it == st().dest_to_src.end()) return sys_err(MPP_REASON_MISSING);
  if (src && !(it->second == key_of(*src))) return sys_err(MPP_REASON_MISSING);
  st().dest_to_src.erase(it);
  return 0;
}

int32_t HI_MPI_SYS_GetBindbyDest(const MppChn* dest, MppChn* src) {
  MPP_ENTRY();
  if (!dest || !src) return sys_err(MPP_REASON_NO_POINTER);
  if (!valid_unit(*dest, true)) return sys_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().sys_inited) return sys_err(MPP_REASON_NOT_STARTED);
  auto it = st().dest_to_src.find(key_of(*dest));
  if (it == st().dest_to_src.end()) return sys_err(MPP_REASON_MISSING);
  *src = {it->second.mod, it->second.dev, it->second.chn};
  return 0;
}

int32_t HI_MPI_SYS_SetMemConf(const MppChn* chn, const char* zone_name) {
  MPP_ENTRY();
  if (!chn) return sys_err(MPP_REASON_NO_POINTER);
  if (!valid_any(*chn)) return sys_err(MPP_REASON_BAD_ATTR);
  // Zone names are at most 15 characters, as the platform keeps them; NULL or "" is the
  // default zone. One memory on a PC: every zone is the same, the choice is only recorded.
  const std::string zone = zone_name ? zone_name : "";
  if (zone.size() > 15) return sys_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().sys_inited) return sys_err(MPP_REASON_NOT_STARTED);
  // A later call replaces the earlier choice. The default zone is stored as an entry as well, so
  // mpp_emu_mem_zone can tell it from a unit never configured.
  st().zones[key_of(*chn)] = zone;
  return 0;
}

namespace mppemu {

namespace {
// The physical-memory file, opened for reading and writing; -1 when it cannot be made.
int open_mem_file() {
  std::string path = emu_mem_file();
  emu_make_parents(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat sb;
  const off_t space = off_t(1) << 32;
  // Grows the file to 4 GiB, one byte for each 32-bit address, and never shrinks it. Growing keeps
  // what is there, and the new part reads as zeros.
  if (fstat(fd, &sb) == 0 && sb.st_size < space && ftruncate(fd, space) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

void* phys_map(uint32_t phys_addr, uint32_t size) {
  // Needed on its own: with an unaligned address len would still be above zero, and mmap would
  // accept it.
  if (size == 0) return nullptr;
  int fd = open_mem_file();
  if (fd < 0) return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  // mmap takes only page-aligned offsets, so the mapping starts at the page and the caller's
  // pointer is moved forward. With 4096-byte pages, address 0x20051010 and size 4 give base
  // 0x20051000, skip 0x10 and len 0x14.
  off_t base = static_cast<off_t>(phys_addr) & ~static_cast<off_t>(page - 1);
  size_t skip = static_cast<size_t>(phys_addr - base);
  size_t len = skip + size;
  // MAP_SHARED lets every mapping of the file see the same bytes. The mapping outlives the
  // descriptor, which can be closed at once.
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  void* user = static_cast<uint8_t*>(p) + skip;
  std::lock_guard<std::mutex> g(g_map_lock);
  mappings()[user] = {p, len};
  return user;
}

bool phys_unmap(void* virt_addr) {
  Mapping m;
  {
    std::lock_guard<std::mutex> g(g_map_lock);
    auto it = mappings().find(virt_addr);
    if (it == mappings().end()) return false;
    m = it->second;
    // Erased before munmap: once the range is free, another thread's mmap may get the same
    // address, and a late erase would drop that new entry.
    mappings().erase(it);
  }
  return ::munmap(m.base, m.len) == 0;
}

bool phys_access(uint64_t phys_addr, void* buf, size_t len, bool write) {
  // The range may end exactly at 4 GiB: address 0xFFFFFFFC passes with length 4 and fails with 5.
  if (phys_addr + len > (uint64_t{1} << 32)) return false;
  int fd = open_mem_file();
  if (fd < 0) return false;
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const off_t at = static_cast<off_t>(phys_addr + done);
    ssize_t n = write ? ::pwrite(fd, p + done, len - done, at) : ::pread(fd, p + done, len - done, at);
    // Short transfers continue from where they stopped. An error or end of file ends the loop and
    // gives false, though part of the data may already have been moved.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == len;
}

}  // namespace mppemu

void* mpp_sys_mmap(uint32_t phys_addr, uint32_t size) {
  if (fault_check(__func__)) return nullptr;
  return phys_map(phys_addr, size);
}

int32_t mpp_sys_munmap(void* virt_addr, uint32_t size) {
  MPP_ENTRY();
  (void)size;
  if (!virt_addr) return sys_err(MPP_REASON_NO_POINTER);
  {
    // Tells a pointer never handed out from a failing unmap. The scope ends before phys_unmap,
    // which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(g_map_lock);
    if (!mappings().count(virt_addr)) return sys_err(MPP_REASON_BAD_ATTR);
  }
  return phys_unmap(virt_addr) ? 0 : sys_err(MPP_REASON_BAD_ADDRESS);
}

// ---- video-buffer pools ----

int32_t HI_MPI_VB_SetConf(const VbConf* conf) {
  MPP_ENTRY();
  if (!conf) return vb_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (st().vb_inited) return vb_err(MPP_REASON_WRONG_STATE);
  if (conf->max_pool_cnt == 0 || conf->max_pool_cnt > MPP_VB_POOL_COUNT)
    return vb_err(MPP_REASON_BAD_ATTR);
  st().vb_conf = *conf;
  st().vb_conf_set = true;
  return 0;
}

int32_t HI_MPI_VB_Init() {
  MPP_ENTRY();
  Guard g(core_lock());
  SysState& s = st();
  if (s.vb_inited) return vb_err(MPP_REASON_WRONG_STATE);
  if (!s.vb_conf_set) return vb_err(MPP_REASON_UNSET);
  uint64_t bytes = conf_bytes(s.vb_conf);
  if (bytes > s.mmz_limit) return vb_err(MPP_REASON_NO_MEMORY);
  // Pools are accounting: their blocks get memory only when a block is taken and mapped.
  s.pools.clear();
  // Pools lie end to end. Ten blocks of 0x300000 take 0x1E00000, so the next pool starts at
  // 0xC1E00000.
  uint64_t phys = kVbPhysBase;
  uint32_t n = std::min<uint32_t>(s.vb_conf.max_pool_cnt, MPP_VB_COMM_POOL_COUNT);
  for (uint32_t i = 0; i < n; ++i) {
    const VbCommPool& c = s.vb_conf.comm_pool[i];
    // Empty entries get no pool, so ids can differ from configuration indexes: with the second of
    // three entries empty, the third becomes pool 1.
    if (c.blk_size == 0 || c.blk_cnt == 0) continue;
    VbPool p;
    p.blk_size = c.blk_size;
    p.blk_cnt = c.blk_cnt;
    p.phys_base = phys;
    p.taken.assign(c.blk_cnt, false);
    phys += static_cast<uint64_t>(c.blk_size) * c.blk_cnt;
    s.pools.push_back(std::move(p));
  }
  s.pool_bytes = bytes;
  s.vb_inited = true;
  return 0;
}

int32_t mpp_vb_exit() {
  MPP_ENTRY();
  Guard g(core_lock());
  SysState& s = st();
  if (!s.vb_inited) return vb_err(MPP_REASON_WRONG_STATE);  // nothing to clean
  if (s.sys_inited) return vb_err(MPP_REASON_BUSY);         // the system still uses the pools
  s.pools.clear();
  s.pool_bytes = 0;
  // Module pools go with the common ones and lose their configuration too, so each needs
  // HI_MPI_VB_SetModPoolConf again.
  for (auto& m : s.mod) m = SysState::ModPool{};
  s.vb_inited = false;
  return 0;
}

int32_t mpp_vb_destroy_pool(uint32_t pool_id) {
  MPP_ENTRY();
  // Only pools made by the program could be destroyed; this system makes none, and the
  // common pools go with mpp_vb_exit.
  if (pool_id >= MPP_VB_POOL_COUNT) return vb_err(MPP_REASON_BAD_ATTR);
  return vb_err(MPP_REASON_MISSING);
}

int32_t HI_MPI_VB_SetModPoolConf(int32_t vb_uid, const VbConf* conf) {
  MPP_ENTRY();
  if (!conf) return vb_err(MPP_REASON_NO_POINTER);
  if (vb_uid < 0 || vb_uid >= MPP_VB_USER_COUNT) return vb_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  auto& m = st().mod[vb_uid];
  if (m.inited) return vb_err(MPP_REASON_WRONG_STATE);
  m.conf = *conf;
  m.conf_set = true;
  return 0;
}

int32_t HI_MPI_VB_InitModCommPool(int32_t vb_uid) {
  MPP_ENTRY();
  if (vb_uid < 0 || vb_uid >= MPP_VB_USER_COUNT) return vb_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  SysState& s = st();
  auto& m = s.mod[vb_uid];
  if (!s.vb_inited) return vb_err(MPP_REASON_NOT_STARTED);
  if (m.inited) return vb_err(MPP_REASON_WRONG_STATE);
  if (!m.conf_set) return vb_err(MPP_REASON_UNSET);
  uint64_t bytes = conf_bytes(m.conf);
  // With a limit of 384 MiB, 300 in common pools and 50 in other module pools, a request for 34
  // just fits and one for 40 is refused.
  if (s.pool_bytes + mod_bytes_locked() + bytes > s.mmz_limit) return vb_err(MPP_REASON_NO_MEMORY);
  m.bytes = bytes;
  m.inited = true;
  return 0;
}

int32_t mpp_vb_exit_mod_comm_pool(int32_t vb_uid) {
  MPP_ENTRY();
  if (vb_uid < 0 || vb_uid >= MPP_VB_USER_COUNT) return vb_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  auto& m = st().mod[vb_uid];
  if (!m.inited) return vb_err(MPP_REASON_WRONG_STATE);  // nothing to clean
  // The configuration stays, so the pool can be initialised again as it was.
  m.inited = false;
  m.bytes = 0;
  return 0;
}

VbBlk HI_MPI_VB_GetBlock(uint32_t pool_id, uint64_t blk_size, const char* mmz_name) {
  if (fault_check(__func__)) return MPP_VB_NO_BLOCK;
  (void)mmz_name;
  Guard g(core_lock());
  SysState& s = st();
  if (!s.vb_inited) return MPP_VB_NO_BLOCK;
  for (uint32_t p = 0; p < s.pools.size(); ++p) {
    // MPP_VB_NO_POOL searches every pool in id order and takes the first with large enough, free
    // blocks, not the closest fit.
    if (pool_id != MPP_VB_NO_POOL && pool_id != p) continue;
    VbPool& pool = s.pools[p];
    if (pool.blk_size < blk_size) continue;
    for (uint32_t b = 0; b < pool.blk_cnt; ++b) {
      if (pool.taken[b]) continue;
      pool.taken[b] = true;
      ++pool.used;
      // The handle holds the pool in its upper 16 bits and the block in the lower: block 5 of pool
      // 1 is 0x10005.
      return (p << 16) | b;
    }
  }
  return MPP_VB_NO_BLOCK;
}

int32_t mpp_vb_release_block(VbBlk block) {
  MPP_ENTRY();
  Guard g(core_lock());
  uint32_t p = block >> 16, b = block & 0xFFFF;
  // A block that is not taken is refused, so a second release cannot push used below zero.
  if (p >= st().pools.size() || b >= st().pools[p].blk_cnt || !st().pools[p].taken[b])
    return vb_err(MPP_REASON_BAD_ATTR);
  st().pools[p].taken[b] = false;
  --st().pools[p].used;
  return 0;
}

// Only the range of the handle is checked, so a free block has an address too. Block 5 of a pool
// at 0xC1E00000 with 0x100000-byte blocks is at 0xC2300000. Zero stands for a bad handle or a
// start beyond the window.
uint32_t mpp_vb_handle_to_phys_addr(VbBlk block) {
  Guard g(core_lock());
  uint32_t p = block >> 16, b = block & 0xFFFF;
  if (p >= st().pools.size() || b >= st().pools[p].blk_cnt) return 0;
  uint64_t a = st().pools[p].phys_base + static_cast<uint64_t>(b) * st().pools[p].blk_size;
  return a < kVbPhysBase + kVbPhysSpan ? static_cast<uint32_t>(a) : 0;
}

// Looks at the pool half only; the block number is not checked.
uint32_t mpp_vb_handle_to_pool_id(VbBlk block) {
  Guard g(core_lock());
  uint32_t p = block >> 16;
  return p < st().pools.size() ? p : MPP_VB_NO_POOL;
}

// ---- control ----

uint64_t mpp_emu_vb_pool_bytes() {
  Guard g(core_lock());
  return st().pool_bytes;
}

bool mpp_emu_mem_zone(const MppChn& unit, std::string* zone) {
  Guard g(core_lock());
  auto it = st().zones.find(key_of(unit));
  if (it == st().zones.end()) return false;
  if (zone) *zone = it->second;
  return true;
}

int mpp_emu_mem_zone_count() {
  Guard g(core_lock());
  return static_cast<int>(st().zones.size());
}

// Takes effect at the next pool initialisation. Pools already up stay, even above the new limit.
void mpp_emu_set_mmz_limit(uint64_t bytes) {
  Guard g(core_lock());
  st().mmz_limit = bytes;
}
