// The ring shared by the two intercom queues: 12 blocks of 256 bytes, one producer and one
// consumer thread. A put copies the block into the next free slot (a full queue drops it,
// and so does a block that does not fit 256 bytes); a get hands out the slot's own block,
// which stays the consumer's until its next get (a spare block takes its place in the
// ring). Puts and gets before init or after free are refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int INTERCOM_SLOTS = 12;
constexpr int INTERCOM_BLOCK_BYTES = 256;

struct IntercomSlot {
  uint8_t tag = 0;
  uint8_t* data = nullptr;
  int32_t len = 0;
};

struct IntercomQueue {
  IntercomQueue(int32_t drops_limit, const char* full_message, uint32_t full_interval = 0)
      : full_limit(drops_limit), full_msg(full_message), full_interval_ms(full_interval) {}

  IntercomSlot slots[INTERCOM_SLOTS];
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> put_index{0};
  std::atomic<int32_t> get_index{0};
  std::atomic<int32_t> full_drops{0};

  uint8_t* held = nullptr;  // the block out with the consumer since its last get
  bool ready = false;
  std::mutex lock;

  const int32_t full_limit;   // the message is logged when the raised count exceeds it
  const char* const full_msg;  // printf text with the queued count
  // Non-zero: the message is paced by time instead of by the count: it is logged when drops
  // begin (the first drop after a second without any) and then at most once per this many
  // ms while they go on. Under the lock.
  const uint32_t full_interval_ms;
  bool full_logged = false;
  uint32_t last_drop_ms = 0;
  uint32_t last_full_msg_ms = 0;
};

int intercom_queue_next(int i);
int intercom_queue_init(IntercomQueue& q);
void intercom_queue_reset(IntercomQueue& q);
void intercom_queue_free(IntercomQueue& q);
// 1 when queued, 0 when dropped (full, too long, empty, or the queue not initialised).
int intercom_queue_put(IntercomQueue& q, const uint8_t* data, int32_t len, uint8_t tag);
// The same at a given time of the millisecond clock (which paces a time-paced message).
int intercom_queue_put_at(IntercomQueue& q, const uint8_t* data, int32_t len, uint8_t tag, uint32_t now_ms);
// The block's length, or 0 when the queue is empty; the out record then stays as it was.
int32_t intercom_queue_get(IntercomQueue& q, IntercomSlot* out);
// As get, but copies the block into dst (at most cap bytes) under the queue's lock, so no
// reference to the queue's memory leaves it.
int32_t intercom_queue_take(IntercomQueue& q, uint8_t* dst, size_t cap, uint8_t* tag);
