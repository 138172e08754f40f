#include "platform/queues/audio_playout.h"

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
  if (!p->dropping) {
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
