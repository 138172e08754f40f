#include "platform/queues/ringfifo.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/queues/rtsp_sdp.h"
#include "port/mpp/mpp.h"

FrameFifo<VideoFifoSlot> g_video_fifo(1, 160, "Vedio Buffer is full", "video");
FrameFifo<AudioFifoSlot> g_audio_fifo(0, 60, "Aedio Buffer is full", "audio");
FrameFifo<VideoFifoSlot> g_relay_video_fifo(1, 60, nullptr, "video");
FrameFifo<AudioFifoSlot> g_relay_audio_fifo(0, 60, "Aedio Buffer is full", "audio");

namespace {

// ---- the put signal that consumers wait on ----
// A generation count for each kind of put, and a condition for each set of kinds that
// threads wait on: a put wakes only the threads that wait for its kind (a feeder of the
// audio FIFO sleeps through the video FIFO's puts). A set of kinds beyond the table waits
// with the first entry, which every put wakes.
constexpr int kPutKinds = 7;
constexpr int kWaitSets = 8;
std::mutex g_put_signal_lock;
std::atomic<uint64_t> g_put_generation[kPutKinds];
struct WaitSet {
  uint32_t kinds = 0;  // 0: free
  int waiters = 0;
  std::condition_variable signal;
};
WaitSet g_wait_sets[kWaitSets];

uint64_t generation_of(uint32_t kinds) {
  uint64_t sum = 0;
  for (int i = 0; i < kPutKinds; ++i)
    if (kinds & (1u << i)) sum += g_put_generation[i].load(std::memory_order_acquire);
  return sum;
}

uint32_t put_kind_of(const FrameFifo<VideoFifoSlot>& f) {
  return &f == &g_relay_video_fifo ? RINGFIFO_PUT_RELAY_VIDEO : RINGFIFO_PUT_VIDEO;
}
uint32_t put_kind_of(const FrameFifo<AudioFifoSlot>& f) {
  return &f == &g_relay_audio_fifo ? RINGFIFO_PUT_RELAY_AUDIO : RINGFIFO_PUT_AUDIO;
}

// Slot fields other than the buffer and size.
void set_meta(VideoFifoSlot& s, int32_t frame_type, uint64_t pts) {
  s.frame_type = frame_type;
  s.pts = pts;
}
void set_meta(AudioFifoSlot& s, uint64_t timestamp, uint32_t seq) {
  s.timestamp = timestamp;
  s.seq = seq;
}
void clear_meta(VideoFifoSlot& s) { set_meta(s, 0, 0); }
void clear_meta(AudioFifoSlot& s) { set_meta(s, 0, 0); }

template <class Slot>
void release_buffers(FrameFifo<Slot>& f) {
  for (auto& s : f.slots) {
    std::free(s.buffer);
    s.buffer = nullptr;
    s.size = 0;
    clear_meta(s);
  }
  std::free(f.held);
  f.held = nullptr;
}

// Waits (lock held) until no put is copying outside the lock.
template <class Slot>
void wait_no_writer(FrameFifo<Slot>& f, std::unique_lock<std::mutex>& guard) {
  f.put_done.wait(guard, [&] { return !f.writing; });
}

template <class Slot>
int fifo_alloc(FrameFifo<Slot>& f, int32_t slot_bytes) {
  std::unique_lock<std::mutex> guard(f.lock);
  wait_no_writer(f, guard);
  f.ready = false;
  release_buffers(f);
  if (slot_bytes <= 0) {
    LOG_ERR("ringfifo alloc: invalid slot size %d\n", slot_bytes);
    return -1;
  }
  // 24 slots and one spare that rotates with the consumer's gets.
  bool ok = true;
  for (auto& s : f.slots) {
    s.buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(slot_bytes)));
    s.size = 0;
    clear_meta(s);
    ok = ok && s.buffer;
  }
  f.held = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(slot_bytes)));
  ok = ok && f.held;
  f.put_index = 0;
  f.get_index = 0;
  f.count = 0;
  ++f.epoch;
  if (!ok) {
    release_buffers(f);
    guard.unlock();
    LOG_ERR("ringfifo alloc: no memory for %d slots of %d bytes\n", RINGFIFO_SLOTS + 1, slot_bytes);
    return -1;
  }
  f.slot_bytes = slot_bytes;
  f.ready = true;
  return 0;
}

template <class Slot>
void fifo_reset(FrameFifo<Slot>& f) {
  std::lock_guard<std::mutex> guard(f.lock);
  f.put_index = 0;
  f.get_index = 0;
  f.count = 0;
  // A put copying right now belongs to the stream before the reset: it is discarded.
  ++f.epoch;
}

template <class Slot>
void fifo_free(FrameFifo<Slot>& f) {
  LOG_INFO("%s buff begin free mem\n", f.kind);
  std::unique_lock<std::mutex> guard(f.lock);
  wait_no_writer(f, guard);
  f.ready = false;
  release_buffers(f);
}

// Counts a dropped put; true when the full message is due.
template <class Slot>
bool count_drop(FrameFifo<Slot>& f) {
  int32_t before = f.full_drops.fetch_add(1);
  if (before != f.full_limit) return false;
  f.full_drops = 0;
  return f.full_msg != nullptr;
}

// Reserves the slot at put_index for a frame of `len` bytes. On success the lock is
// released and the caller copies into *buffer, then commits with fifo_commit.
enum class Reserve { ok, refused, full };

template <class Slot>
Reserve fifo_reserve(FrameFifo<Slot>& f, uint8_t** buffer, uint32_t* epoch) {
  std::lock_guard<std::mutex> guard(f.lock);
  if (!f.ready || f.writing) return Reserve::refused;
  if (f.count.load(std::memory_order_acquire) > RINGFIFO_SLOTS - 1) return Reserve::full;
  f.writing = true;
  *buffer = f.slots[f.put_index.load()].buffer;
  *epoch = f.epoch;
  return Reserve::ok;
}

// Gives a reserved slot back without storing anything.
template <class Slot>
void fifo_cancel(FrameFifo<Slot>& f) {
  {
    std::lock_guard<std::mutex> guard(f.lock);
    f.writing = false;
  }
  f.put_done.notify_all();
}

// True when the frame was stored (false: a reset came while it was copied).
template <class Slot, class Fill>
bool fifo_commit(FrameFifo<Slot>& f, uint32_t epoch, int32_t size, Fill fill) {
  bool stored = false;
  {
    std::lock_guard<std::mutex> guard(f.lock);
    f.writing = false;
    if (f.ready && f.epoch == epoch) {
      Slot& s = f.slots[f.put_index.load()];
      s.size = size;
      fill(s);
      f.put_index = ringfifo_next_index(f.put_index.load());
      f.count.fetch_add(1, std::memory_order_release);
      stored = true;
    }
  }
  f.put_done.notify_all();
  if (stored) ringfifo_notify_put(put_kind_of(f));
  return stored;
}

// The plain put shared by the four rings; false when the frame was not taken.
template <class Slot, class Fill>
bool fifo_put(FrameFifo<Slot>& f, const uint8_t* data, int32_t len, Fill fill) {
  if (!data || len <= 0) return false;  // an empty frame would read as an empty ring
  uint8_t* buffer = nullptr;
  uint32_t epoch = 0;
  Reserve r = fifo_reserve(f, &buffer, &epoch);
  if (r == Reserve::refused) return false;
  if (r == Reserve::full) {
    if (count_drop(f)) LOG_INFO("%s\n", f.full_msg);
    return false;
  }
  if (len > f.slot_bytes) {
    // Cutting a frame would hand out a corrupt one: it is dropped whole.
    fifo_cancel(f);
    LOG_ERR_RATE(1000, "ringfifo: %s frame of %d bytes exceeds the %d-byte slot, dropped\n", f.kind, len,
                 f.slot_bytes);
    return false;
  }
  std::memcpy(buffer, data, static_cast<size_t>(len));
  return fifo_commit(f, epoch, len, fill);
}

template <class Slot>
int32_t fifo_get(FrameFifo<Slot>& f, Slot* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> guard(f.lock);
  if (!f.ready || f.count.load(std::memory_order_acquire) < 1) return 0;
  int i = f.get_index.load();
  f.get_index = ringfifo_next_index(i);
  Slot& s = f.slots[i];
  *out = s;
  // The consumer is done with the buffer of its previous get: it becomes this slot's
  // buffer, and the slot's own buffer is the consumer's until the next get.
  uint8_t* given = s.buffer;
  s.buffer = f.held;
  f.held = given;
  f.count.fetch_sub(1, std::memory_order_release);
  return out->size;
}

// Drops the frames queued before the newest key frame when the oldest queued frame was
// captured more than max_age_us before now_us and a key frame captured after it waits.
// Returns the number of frames dropped.
int32_t fifo_skip_to_key(FrameFifo<VideoFifoSlot>& f, uint64_t now_us, uint64_t max_age_us) {
  std::lock_guard<std::mutex> guard(f.lock);
  const int32_t count = f.count.load(std::memory_order_acquire);
  if (!f.ready || count < 2) return 0;
  const int head = f.get_index.load();
  const VideoFifoSlot& oldest = f.slots[head];
  if (now_us <= oldest.pts || now_us - oldest.pts <= max_age_us) return 0;
  // The newest queued key frame that is newer than the oldest frame.
  int32_t key_at = -1;
  int i = ringfifo_next_index(head);
  for (int32_t k = 1; k < count; ++k, i = ringfifo_next_index(i)) {
    if (f.slots[i].frame_type == RINGFIFO_FRAME_KEY && f.slots[i].pts > oldest.pts) key_at = k;
  }
  if (key_at <= 0) return 0;
  int next = head;
  for (int32_t k = 0; k < key_at; ++k) next = ringfifo_next_index(next);
  f.get_index = next;
  f.count.fetch_sub(key_at, std::memory_order_release);
  return key_at;
}

}  // namespace

int32_t ringfifo_video_skip_stale(uint64_t now_us, uint64_t max_age_us) {
  return fifo_skip_to_key(g_video_fifo, now_us, max_age_us);
}

int ringfifo_next_index(int i) { return i >= RINGFIFO_SLOTS - 1 ? 0 : i + 1; }

// ---- video ----
int ringfifo_video_alloc(int32_t slot_bytes) { return fifo_alloc(g_video_fifo, slot_bytes); }
void ringfifo_video_reset() { fifo_reset(g_video_fifo); }
void ringfifo_video_free() { fifo_free(g_video_fifo); }
int ringfifo_video_put(const uint8_t* data, int32_t len, int32_t frame_type, uint64_t pts) {
  return fifo_put(g_video_fifo, data, len, [&](VideoFifoSlot& s) { set_meta(s, frame_type, pts); }) ? 1 : 0;
}
int32_t ringfifo_video_get(VideoFifoSlot* out) { return fifo_get(g_video_fifo, out); }

int ringfifo_video_put_packs(const VencStream* stream) {
  if (!stream || !stream->packs || stream->pack_count == 0) return 0;
  FrameFifo<VideoFifoSlot>& f = g_video_fifo;
  uint64_t total = 0;
  bool has_sps = false;
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const VencPack& p = stream->packs[i];
    if (!p.addr || p.len == 0) continue;
    total += p.len;
    // The pack is a 4-byte start code and one NAL unit; the parameter sets go to the SDP
    // store with their real length (the NAL unit from its header byte to the pack's end).
    // They are noted even when the frame itself is dropped below: a ring that is full, or
    // not allocated yet, while no client plays must not leave the session description
    // without them.
    if (p.len > 4) {
      const uint8_t* nal = p.addr + 4;
      int nal_len = static_cast<int>(p.len - 4);
      if (nal[0] == 0x67) {
        rtsp_set_sps(nal, nal_len);
        has_sps = true;
      } else if (nal[0] == 0x68) {
        rtsp_set_pps(nal, nal_len);
      }
    }
  }
  if (total == 0) return 0;
  uint8_t* buffer = nullptr;
  uint32_t epoch = 0;
  Reserve r = fifo_reserve(f, &buffer, &epoch);
  if (r != Reserve::ok) return 0;  // full: dropped without a count or a message
  if (total > static_cast<uint64_t>(f.slot_bytes)) {
    fifo_cancel(f);
    LOG_ERR_RATE(1000, "ringfifo: access unit of %llu bytes exceeds the %d-byte slot, dropped\n",
                 static_cast<unsigned long long>(total), f.slot_bytes);
    return 0;
  }
  size_t offset = 0;
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const VencPack& p = stream->packs[i];
    if (!p.addr || p.len == 0) continue;
    std::memcpy(buffer + offset, p.addr, p.len);
    offset += p.len;
  }
  int32_t frame_type = has_sps ? RINGFIFO_FRAME_KEY : RINGFIFO_FRAME_OTHER;
  // The slot carries the frame's capture time (its first pack's), which the sender's RTP
  // timestamps and its age are taken from.
  uint64_t pts = 0;
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    if (stream->packs[i].addr && stream->packs[i].len != 0) {
      pts = stream->packs[i].pts;
      break;
    }
  }
  fifo_commit(f, epoch, static_cast<int32_t>(total), [&](VideoFifoSlot& s) { set_meta(s, frame_type, pts); });
  return 0;
}

int32_t ringfifo_video_skip_backlog(uint32_t max_span, FifoFrameKind (*kind)(const uint8_t* data, int32_t len)) {
  if (!kind) return 0;
  FrameFifo<VideoFifoSlot>& f = g_video_fifo;
  std::lock_guard<std::mutex> guard(f.lock);
  const int32_t n = f.count.load(std::memory_order_acquire);
  if (!f.ready || n < 2) return 0;
  const int first = f.get_index.load();
  auto queued = [&](int32_t k) -> const VideoFifoSlot& { return f.slots[(first + k) % RINGFIFO_SLOTS]; };
  const uint32_t span = static_cast<uint32_t>(queued(n - 1).pts) - static_cast<uint32_t>(queued(0).pts);
  if (span <= max_span) return 0;
  int32_t skip = 0;
  bool droppable = true;  // every frame before k is a non-reference frame
  for (int32_t k = 0; k < n; ++k) {
    const VideoFifoSlot& s = queued(k);
    const FifoFrameKind c = kind(s.buffer, s.size);
    if (k > 0 && (c == FifoFrameKind::key || droppable)) skip = k;
    droppable = droppable && c == FifoFrameKind::non_reference;
  }
  if (skip == 0) return 0;
  // The dropped slots keep their buffers; the next puts fill them again.
  f.get_index = (first + skip) % RINGFIFO_SLOTS;
  f.count.fetch_sub(skip, std::memory_order_release);
  return skip;
}

// ---- audio ----
int ringfifo_audio_alloc(int32_t slot_bytes) { return fifo_alloc(g_audio_fifo, slot_bytes); }
void ringfifo_audio_reset() { fifo_reset(g_audio_fifo); }
void ringfifo_audio_free() { fifo_free(g_audio_fifo); }
void ringfifo_audio_put(const uint8_t* data, int32_t len, uint64_t timestamp, uint32_t seq) {
  fifo_put(g_audio_fifo, data, len, [&](AudioFifoSlot& s) { set_meta(s, timestamp, seq); });
}
int32_t ringfifo_audio_get(AudioFifoSlot* out) { return fifo_get(g_audio_fifo, out); }

int ringfifo_audio_put_aac(const AudioStream* stream) {
  uint8_t staged[RINGFIFO_AUDIO_SLOT_BYTES] = {};
  if (g_audio_fifo.count.load(std::memory_order_acquire) > RINGFIFO_SLOTS - 1) return -1;
  if (!stream || !stream->addr || stream->u32Len == 0) return 0;
  if (stream->u32Len > sizeof staged) {
    LOG_ERR_RATE(1000, "ringfifo: AAC frame of %u bytes exceeds %zu bytes, dropped\n", stream->u32Len,
                 sizeof staged);
    return 0;
  }
  std::memcpy(staged, stream->addr, stream->u32Len);
  ringfifo_audio_put(staged, static_cast<int32_t>(stream->u32Len), stream->pts, stream->seq);
  // The ADTS header's profile, sampling-frequency index and channel configuration.
  rtsp_note_adts(staged, stream->u32Len);
  return 0;
}

// ---- relay rings (receive roles) ----
int ringfifo_relay_video_alloc(int32_t slot_bytes) { return fifo_alloc(g_relay_video_fifo, slot_bytes); }
void ringfifo_relay_video_reset() { fifo_reset(g_relay_video_fifo); }
void ringfifo_relay_video_free() { fifo_free(g_relay_video_fifo); }
void ringfifo_relay_video_put(const uint8_t* data, int32_t len, int32_t frame_type, uint64_t pts) {
  // The relay's session description tells its players what the frames it relays carry:
  // the parameter sets of their key frames, and their rate (pts is the frame's 90 kHz
  // RTP timestamp).
  if (data && len > 0 && frame_type == RINGFIFO_FRAME_KEY) rtsp_note_parameter_sets(data, static_cast<size_t>(len));
  if (fifo_put(g_relay_video_fifo, data, len, [&](VideoFifoSlot& s) { set_meta(s, frame_type, pts); }))
    rtsp_note_video_frame(uint64_t{static_cast<uint32_t>(pts)} * 1000000 / 90000);
}
int32_t ringfifo_relay_video_get(VideoFifoSlot* out) { return fifo_get(g_relay_video_fifo, out); }

int ringfifo_relay_audio_alloc(int32_t slot_bytes) { return fifo_alloc(g_relay_audio_fifo, slot_bytes); }
void ringfifo_relay_audio_reset() { fifo_reset(g_relay_audio_fifo); }
void ringfifo_relay_audio_free() { fifo_free(g_relay_audio_fifo); }
void ringfifo_relay_audio_put(const uint8_t* data, int32_t len, uint64_t timestamp, uint32_t seq) {
  fifo_put(g_relay_audio_fifo, data, len, [&](AudioFifoSlot& s) { set_meta(s, timestamp, seq); });
  // The relay's session description announces the layout of the AAC it passes on.
  if (data && len > 0) rtsp_note_adts(data, static_cast<size_t>(len));
}
int32_t ringfifo_relay_audio_get(AudioFifoSlot* out) { return fifo_get(g_relay_audio_fifo, out); }

// ---- put signal ----
uint64_t ringfifo_put_generation(uint32_t kinds) { return generation_of(kinds); }

void ringfifo_notify_put(uint32_t kinds) {
  std::lock_guard<std::mutex> guard(g_put_signal_lock);
  for (int i = 0; i < kPutKinds; ++i)
    if (kinds & (1u << i)) g_put_generation[i].fetch_add(1, std::memory_order_acq_rel);
  for (WaitSet& w : g_wait_sets)
    if (w.waiters > 0 && (w.kinds & kinds)) w.signal.notify_all();
}

bool ringfifo_wait_put(uint64_t seen, uint32_t timeout_us, uint32_t kinds) {
  std::unique_lock<std::mutex> guard(g_put_signal_lock);
  WaitSet* set = &g_wait_sets[0];
  if (g_wait_sets[0].kinds == 0) g_wait_sets[0].kinds = RINGFIFO_PUT_ALL;
  for (WaitSet& w : g_wait_sets) {
    if (w.kinds == kinds || w.kinds == 0) {
      w.kinds = kinds;
      set = &w;
      break;
    }
  }
  ++set->waiters;
  const bool changed = set->signal.wait_for(guard, std::chrono::microseconds(timeout_us),
                                            [&] { return generation_of(kinds) != seen; });
  --set->waiters;
  return changed;
}
