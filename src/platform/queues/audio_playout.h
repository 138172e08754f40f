// Keeps a live audio output near a small queue. An output plays at its own clock; whatever
// waits in its queue is heard that much later, and a queue whose producer runs at the same
// rate never drains by itself: every late delivery or burst would stay in it as delay for
// good. So each frame meant for the output first asks the output how many frames wait
// there: above the limit, frames are dropped (the ones that arrive while it is too far
// ahead) until the queue is back at the target, so a backlog after a stall is gone within
// a queue's time. And what the queue holds that was never needed goes too: when no frame
// in a whole watch found fewer than n frames waiting before it, those n frames are only
// delay (they would have played in time without them), and the next n frames are dropped.
// So the queue comes back to the depth it runs at normally, and the sound to where it was
// against the picture, a watch after a stall or a burst.
#pragma once

#include <atomic>
#include <cstdint>

enum class PlayoutVerdict { play, drop };

struct AudioPlayout {
  AudioPlayout(int32_t dev, int32_t chn, uint32_t target_frames, uint32_t limit_frames)
      : ao_dev(dev), ao_chn(chn), target(target_frames), limit(limit_frames) {}

  const int32_t ao_dev;
  const int32_t ao_chn;
  const uint32_t target;  // frames queued that a drop goes back to
  const uint32_t limit;   // more than this queued: drop
  bool dropping = false;
  // The watch over what the queue needed: the least number of frames a frame found waiting
  // before it since the watch began, and the frames still to drop because of it.
  bool watching = false;
  uint32_t watch_from_ms = 0;
  uint32_t least_queued = 0;
  uint32_t trimming = 0;
  std::atomic<uint64_t> played{0};
  std::atomic<uint64_t> dropped{0};
  uint32_t last_log_ms = 0;
  bool logged = false;
};

// How long a watch over the queue lasts.
constexpr uint32_t kAudioPlayoutWatchMs = 2000;

// The verdict for the next frame when `queued` frames wait at the output at now_ms (a step
// of the playout: the time paces its watch and its log line).
PlayoutVerdict audio_playout_step(AudioPlayout* p, uint32_t queued, uint32_t now_ms);
// The same with the output's own count (HI_MPI_AO_QueryChnStat). An output that cannot
// tell is not held back: the send itself then decides.
PlayoutVerdict audio_playout_admit(AudioPlayout* p, uint32_t now_ms);
// Counts a frame that was meant for the output but did not reach it (a refused send, a
// failed encode): logged with the drops.
void audio_playout_lost(AudioPlayout* p, uint32_t now_ms);

// The outputs of this unit: the HDMI output (the receiver's programme sound, the
// transmitter's loop-through) and the intercom speaker.
AudioPlayout& audio_playout_hdmi();
AudioPlayout& audio_playout_speaker();
