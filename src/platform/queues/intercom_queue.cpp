/*
 * Passes blocks of bytes from a producer to a consumer in arrival order, through a fixed ring of
 * preallocated slots under one mutex. A put copies into the slot at put_index; a get or take
 * empties the one at get_index, and count tells a full ring from an empty one, since the indexes
 * are equal in both. Init must succeed first: until then, and after a free, puts and gets return
 * 0.
 */
#include "platform/queues/intercom_queue.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "port/port.h"

namespace {
// Also fits a half-built queue, since freeing a null pointer does nothing.
void release(IntercomQueue& q) {
  for (auto& s : q.slots) {
    std::free(s.data);
    s.data = nullptr;
    s.len = 0;
    s.tag = 0;
  }
  std::free(q.held);
  q.held = nullptr;
}
}  // namespace

int intercom_queue_next(int i) { return i >= INTERCOM_SLOTS - 1 ? 0 : i + 1; }

int intercom_queue_init(IntercomQueue& q) {
  std::lock_guard<std::mutex> guard(q.lock);
  q.ready = false;
  release(q);
  bool ok = true;
  for (auto& s : q.slots) {
    s.data = static_cast<uint8_t*>(std::calloc(1, INTERCOM_BLOCK_BYTES));
    s.len = 0;
    s.tag = 0;
    ok = ok && s.data;
  }
  // One block more than there are slots, so that a get can give its slot a replacement at once.
  q.held = static_cast<uint8_t*>(std::calloc(1, INTERCOM_BLOCK_BYTES));
  ok = ok && q.held;
  q.put_index = 0;
  q.get_index = 0;
  q.count = 0;
  q.full_drops = 0;  // a queue made anew starts its count of drops anew
  if (!ok) {
    release(q);
    LOG_ERR("intercom queue: no memory for its blocks\n");
    return -1;
  }
  q.ready = true;
  return 0;
}

// Keeps the blocks, so data handed out by the last get stays readable.
void intercom_queue_reset(IntercomQueue& q) {
  std::lock_guard<std::mutex> guard(q.lock);
  q.put_index = 0;
  q.get_index = 0;
  q.count = 0;
}

void intercom_queue_free(IntercomQueue& q) {
  LOG_INFO("begin free speaker mem\n");
  std::lock_guard<std::mutex> guard(q.lock);
  q.ready = false;
  release(q);
}

int intercom_queue_put(IntercomQueue& q, const uint8_t* data, int32_t len, uint8_t tag) {
  return intercom_queue_put_at(q, data, len, tag, port_now_ms());
}

int intercom_queue_put_at(IntercomQueue& q, const uint8_t* data, int32_t len, uint8_t tag, uint32_t now_ms) {
  if (!data || len <= 0) return 0;
  if (len > INTERCOM_BLOCK_BYTES) {
    // A cut block would be a broken audio frame: it is dropped whole.
    LOG_ERR_RATE(1000, "intercom block of %d bytes exceeds %d bytes, dropped\n", len, INTERCOM_BLOCK_BYTES);
    return 0;
  }
  // Stays -1 unless a message is due; the logging then waits until the lock is released.
  int32_t full_count = -1;
  {
    std::lock_guard<std::mutex> guard(q.lock);
    if (!q.ready) return 0;
    // When full, the new block is dropped and the queued ones stay.
    if (q.count.load(std::memory_order_acquire) > INTERCOM_SLOTS - 1) {
      int32_t drops = q.full_drops.fetch_add(1) + 1;
      if (q.full_interval_ms > 0) {
        // A drop after a second without drops is reported at once; further ones wait out the
        // interval. With 5000 ms, steady drops from time 0 log at 0 and then at about 5000.
        const bool begins = !q.full_logged || now_ms - q.last_drop_ms >= 1000;
        if (begins || now_ms - q.last_full_msg_ms >= q.full_interval_ms) {
          q.full_logged = true;
          q.last_full_msg_ms = now_ms;
          q.full_drops = 0;
          full_count = q.count.load();
        }
        // Set after the test above, which needs the previous drop's time.
        q.last_drop_ms = now_ms;
      } else if (drops > q.full_limit) {
        q.full_drops = 0;
        full_count = q.count.load();
      }
    } else {
      IntercomSlot& s = q.slots[q.put_index.load()];
      std::memcpy(s.data, data, static_cast<size_t>(len));
      s.len = len;
      s.tag = tag;
      q.put_index = intercom_queue_next(q.put_index.load());
      q.count.fetch_add(1, std::memory_order_release);
      return 1;
    }
  }
  if (full_count >= 0) LOG_NOTICE(q.full_msg, full_count);
  return 0;
}

// Hands out the block itself without copying. The queue still owns it, and it stays intact only
// until the next get, which puts it back into a slot.
int32_t intercom_queue_get(IntercomQueue& q, IntercomSlot* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> guard(q.lock);
  if (!q.ready || q.count.load(std::memory_order_acquire) < 1) return 0;
  int i = q.get_index.load();
  q.get_index = intercom_queue_next(i);
  IntercomSlot& s = q.slots[i];
  *out = s;
  uint8_t* given = s.data;
  s.data = q.held;
  q.held = given;
  q.count.fetch_sub(1, std::memory_order_release);
  return out->len;
}

int32_t intercom_queue_take(IntercomQueue& q, uint8_t* dst, size_t cap, uint8_t* tag) {
  if (!dst) return 0;
  std::lock_guard<std::mutex> guard(q.lock);
  if (!q.ready || q.count.load(std::memory_order_acquire) < 1) return 0;
  int i = q.get_index.load();
  q.get_index = intercom_queue_next(i);
  const IntercomSlot& s = q.slots[i];
  size_t n = static_cast<size_t>(s.len) < cap ? static_cast<size_t>(s.len) : cap;
  std::memcpy(dst, s.data, n);
  if (tag) *tag = s.tag;
  // The stored length, even if the copy was cut: 500 bytes with cap 320 copies 320 and returns
  // 500.
  int32_t len = s.len;
  q.count.fetch_sub(1, std::memory_order_release);
  return len;
}
