#include "platform/queues/audio_playout.h"

#include <algorithm>

#include "common/log.h"
#include "port/mpp/mpp.h"

namespace {
constexpr uint32_t kLogIntervalMs = 5000;

void log_drops(AudioPlayout* p, uint32_t now_ms) {
  if (p->logged && now_ms - p->last_log_ms < kLogIntervalMs) return;
  p->logged = true;
  p->last_log_ms = now_ms;
  LOG_NOTICE("audio output %d/%d: %llu frames dropped to keep up, %llu played\n", p->ao_dev, p->ao_chn,
             static_cast<unsigned long long>(p->dropped.load()), static_cast<unsigned long long>(p->played.load()));
}
}  // namespace

PlayoutVerdict audio_playout_step(AudioPlayout* p, uint32_t queued, uint32_t now_ms) {
  if (queued > p->limit) p->dropping = true;
  if (p->dropping && queued <= p->target) p->dropping = false;
  bool drop = p->dropping;
  if (drop) {
    // A backlog goes first; the watch starts again once it is gone.
    p->watching = false;
    p->trimming = 0;
  } else if (p->trimming > 0) {
    // Frames that were only delay: one goes for each, as long as one waits before it.
    --p->trimming;
    drop = queued > 0;
    if (p->trimming == 0) p->watching = false;
  } else if (!p->watching) {
    p->watching = true;
    p->watch_from_ms = now_ms;
    p->least_queued = queued;
  } else {
    p->least_queued = std::min(p->least_queued, queued);
    if (now_ms - p->watch_from_ms >= kAudioPlayoutWatchMs) {
      // A whole watch in which every frame found least_queued or more waiting before it.
      p->trimming = p->least_queued;
      p->watching = false;
    }
  }
  if (!drop) {
    p->played.fetch_add(1);
    return PlayoutVerdict::play;
  }
  p->dropped.fetch_add(1);
  log_drops(p, now_ms);
  return PlayoutVerdict::drop;
}

PlayoutVerdict audio_playout_admit(AudioPlayout* p, uint32_t now_ms) {
  AoChnState s{};
  if (HI_MPI_AO_QueryChnStat(p->ao_dev, p->ao_chn, &s) != 0) {
    p->played.fetch_add(1);
    return PlayoutVerdict::play;
  }
  return audio_playout_step(p, s.u32ChnBusyNum, now_ms);
}

void audio_playout_lost(AudioPlayout* p, uint32_t now_ms) {
  if (p->played.load() > 0) p->played.fetch_sub(1);
  p->dropped.fetch_add(1);
  log_drops(p, now_ms);
}

// Two frames (43 ms) is the target of both outputs; a third may wait for a late one.
AudioPlayout& audio_playout_hdmi() {
  static AudioPlayout p(1, 0, 2, 3);
  return p;
}
AudioPlayout& audio_playout_speaker() {
  static AudioPlayout p(0, 0, 2, 3);
  return p;
}
