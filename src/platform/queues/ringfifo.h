// The frame FIFOs between the media threads and the network threads: four fixed rings of
// 24 frame slots, each with one producer and one consumer thread.
//
// A put copies the frame once into the next free slot (a full ring drops the frame); a get
// hands the consumer the slot's own buffer, not a copy. The buffer a get hands out stays
// the consumer's until its next get on the same ring: the get swaps a spare buffer into
// the slot, so no later put can overwrite a frame the consumer still reads. Reset empties a
// ring at any time, also while its producer and consumer run. Puts and gets on a ring that
// was never allocated, whose allocation failed, or that was freed are refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct VencStream;
struct AudioStream;

constexpr int RINGFIFO_SLOTS = 24;
constexpr int32_t RINGFIFO_VIDEO_SLOT_BYTES = 2073600;  // 1920 x 1080
constexpr int32_t RINGFIFO_AUDIO_SLOT_BYTES = 300;

// Frame types of a video slot.
constexpr int32_t RINGFIFO_FRAME_KEY = 0;    // the frame holds an SPS
constexpr int32_t RINGFIFO_FRAME_OTHER = 1;

struct VideoFifoSlot {
  uint8_t* buffer = nullptr;
  int32_t frame_type = 0;
  int32_t size = 0;
  uint64_t pts = 0;
};

struct AudioFifoSlot {
  uint8_t* buffer = nullptr;
  int32_t size = 0;
  uint64_t timestamp = 0;
  uint32_t seq = 0;
};

template <class Slot>
struct FrameFifo {
  // The compared value of full_drops and the message logged there (none: silent).
  FrameFifo(int32_t drops_start, int32_t drops_limit, const char* full_message, const char* kind_name)
      : full_drops(drops_start), full_limit(drops_limit), full_msg(full_message), kind(kind_name) {}

  Slot slots[RINGFIFO_SLOTS];
  std::atomic<int32_t> count{0};      // frames queued, 0..24
  std::atomic<int32_t> put_index{0};  // next slot to fill
  std::atomic<int32_t> get_index{0};  // next slot to hand out
  std::atomic<int32_t> full_drops;    // paces the full message; never reset

  // The buffer out with the consumer since its last get (before the first get: the spare).
  uint8_t* held = nullptr;
  int32_t slot_bytes = 0;
  bool ready = false;     // allocated and not freed
  bool writing = false;   // a put copies into a reserved slot outside the lock
  uint32_t epoch = 0;     // raised by reset: a put that started before it is discarded
  std::mutex lock;
  std::condition_variable put_done;

  const int32_t full_limit;
  const char* const full_msg;
  const char* const kind;  // "video" or "audio", for the free message
};

extern FrameFifo<VideoFifoSlot> g_video_fifo;
extern FrameFifo<AudioFifoSlot> g_audio_fifo;
extern FrameFifo<VideoFifoSlot> g_relay_video_fifo;
extern FrameFifo<AudioFifoSlot> g_relay_audio_fifo;

int ringfifo_next_index(int i);

// alloc gives 0, or -1 when a buffer could not be allocated (the ring then refuses use).
int ringfifo_video_alloc(int32_t slot_bytes);
void ringfifo_video_reset();
void ringfifo_video_free();
// 1 when the frame was stored; 0 when it was not (a full ring, a ring without slots, an
// empty frame or one larger than a slot, or a reset while it was copied).
int ringfifo_video_put(const uint8_t* data, int32_t len, int32_t frame_type, uint64_t pts);
int32_t ringfifo_video_get(VideoFifoSlot* out);
// Joins the packs of one encoded frame into one access unit, stamped with its capture time
// (microseconds of the monotonic clock); SPS and PPS go to the SDP store.
int ringfifo_video_put_packs(const VencStream* stream);
// Live video is not sent late: when the oldest frame in g_video_fifo was captured more than
// max_age_us before now_us and a newer key frame waits behind it, the frames before that
// key frame are dropped. Returns the number dropped (the consumer's side; sizes unchanged).
int32_t ringfifo_video_skip_stale(uint64_t now_us, uint64_t max_age_us);

// What a queued frame means to a decoder that would skip the frames before it.
enum class FifoFrameKind {
  key,            // the decoder can start here (parameter sets and an IDR picture)
  reference,      // later frames may refer to it: it cannot be skipped alone
  non_reference,  // no frame refers to it
};
// A backlog of live video is skipped rather than decoded late. When the time stamps of the
// queued frames (pts, taken modulo 2^32 like RTP time stamps) span more than max_span, the
// oldest frames are dropped up to the newest frame a decoder can go on at: the newest key
// frame, or a later frame when every frame dropped before it is a non-reference frame. The
// newest frame is never dropped. `kind` is asked about each queued frame under the ring's
// lock. Returns the number of frames dropped (0: the backlog is short or cannot be skipped).
int32_t ringfifo_video_skip_backlog(uint32_t max_span, FifoFrameKind (*kind)(const uint8_t* data, int32_t len));

int ringfifo_audio_alloc(int32_t slot_bytes);
void ringfifo_audio_reset();
void ringfifo_audio_free();
void ringfifo_audio_put(const uint8_t* data, int32_t len, uint64_t timestamp, uint32_t seq);
int32_t ringfifo_audio_get(AudioFifoSlot* out);
// One encoded ADTS frame; notes its header fields for the SDP. -1 when the ring is full.
int ringfifo_audio_put_aac(const AudioStream* stream);

int ringfifo_relay_video_alloc(int32_t slot_bytes);
void ringfifo_relay_video_reset();
void ringfifo_relay_video_free();
void ringfifo_relay_video_put(const uint8_t* data, int32_t len, int32_t frame_type, uint64_t pts);
int32_t ringfifo_relay_video_get(VideoFifoSlot* out);

int ringfifo_relay_audio_alloc(int32_t slot_bytes);
void ringfifo_relay_audio_reset();
void ringfifo_relay_audio_free();
void ringfifo_relay_audio_put(const uint8_t* data, int32_t len, uint64_t timestamp, uint32_t seq);
int32_t ringfifo_relay_audio_get(AudioFifoSlot* out);

// Consumers that would otherwise poll wait here instead: every put into a frame FIFO (and
// into the microphone and speaker queues) raises the generation count of its kind and wakes
// the threads that wait for that kind; a consumer names the kinds it takes (all by default).
enum RingfifoPutKind : uint32_t {
  RINGFIFO_PUT_VIDEO = 1u << 0,        // the video FIFO
  RINGFIFO_PUT_AUDIO = 1u << 1,        // the audio FIFO
  RINGFIFO_PUT_RELAY_VIDEO = 1u << 2,  // the relay's video ring
  RINGFIFO_PUT_RELAY_AUDIO = 1u << 3,  // the relay's audio ring
  RINGFIFO_PUT_MIC = 1u << 4,          // the microphone queue
  RINGFIFO_PUT_SPEAK = 1u << 5,        // the speaker queue
  RINGFIFO_PUT_OTHER = 1u << 6,        // anything else a waiter must look at (a stop, a new track)
  RINGFIFO_PUT_ALL = (1u << 7) - 1,
};
uint64_t ringfifo_put_generation(uint32_t kinds = RINGFIFO_PUT_ALL);
void ringfifo_notify_put(uint32_t kinds = RINGFIFO_PUT_ALL);
// Waits until the generation of `kinds` differs from `seen` (as ringfifo_put_generation of
// the same kinds gave it) or the time passes; true when it differs.
bool ringfifo_wait_put(uint64_t seen, uint32_t timeout_us, uint32_t kinds = RINGFIFO_PUT_ALL);
