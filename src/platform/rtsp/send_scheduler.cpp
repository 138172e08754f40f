#include "platform/rtsp/send_scheduler.h"

#include <atomic>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "platform/queues/microphone_service.h"
#include "platform/queues/ringfifo.h"
#include "platform/queues/rtsp_sdp.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsputils.h"
#include "port/port.h"

ScheduleEntry g_schedule_table[SCHEDULE_ENTRIES];
RelaxedAtomic<int32_t> g_schedule_stop{0};
RelaxedAtomic<int32_t> g_rtsp_started_tracks{0};
RelaxedAtomic<uint64_t> g_video_stale_skipped{0};
RelaxedAtomic<uint64_t> g_schedule_pace_due_us{0};
std::mutex g_schedule_lock;

namespace {
// The scheduler's thread; its stop is g_schedule_stop.
KvLoop g_schedule_loop;
// Set by the server at its start, read by every pass of the scheduler's thread.
std::atomic<ScheduleStatusFill> g_status_fill{nullptr};

bool valid_index(int index) { return index >= 0 && index < SCHEDULE_ENTRIES; }

// The transmitter's video frame grid (the scheduler thread's own).
RtpVideoGrid g_video_grid;
// A relay's map of the relayed timestamps onto its own clock (under g_schedule_lock).
RtpRelayClock g_relay_clock;

// The audio track's RTP clock rate: the served stream's sampling rate.
uint32_t audio_clock_rate() {
  const int32_t rate = aac_sample_rate(g_aac_sf_index);
  return static_cast<uint32_t>(rate > 0 ? rate : aac_sample_rate(AAC_NOTE_SF_INDEX_START));
}

// An AAC decoder gives out the sound of an access unit one unit late (its output for a unit
// completes the frame before it, overlapped with the unit's own), and a standard player
// presents that output at the unit's timestamp: the sound it presents at a timestamp was
// captured one frame earlier than the frame the timestamp comes from. The audio clock of the
// sender reports is the capture time of the sound presented, so that a player that syncs by
// the reports plays the sound with the pictures captured with it.
uint64_t aac_presented_lag_us(uint32_t rate) { return rate ? uint64_t{AAC_FRAME_SAMPLES} * 1000000 / rate : 0; }

// The RTP timestamp of the monotonic time now_us on a track's clock: from the stream's last
// frame, else from the clock its first frame will be stamped from (the transmitter's capture
// clock, or a relay's map of the relayed timestamps). False when neither is known yet.
bool track_ts_at(const RtspTrack* t, bool tx, uint64_t now_us, uint32_t* ts) {
  if (!t || !t->rtp || (t->kind != 0 && t->kind != 1)) return false;
  const uint32_t rate = t->kind == 0 ? 90000u : audio_clock_rate();
  if (rtp_session_ts_at(t->rtp, now_us, rate, ts)) return true;
  // The frame whose presented sound was captured now.
  const uint64_t at = t->kind == 1 ? now_us + aac_presented_lag_us(rate) : now_us;
  if (tx) {
    *ts = rtp_ts_from_us(at, rate);
    return true;
  }
  return rtp_relay_clock_ts(&g_relay_clock, t->kind, rate, at, ts);
}

// The wall-clock time of the monotonic time now_us.
int64_t wall_us_at(uint64_t now_us) {
  return port_wall_now_us() + (static_cast<int64_t>(now_us) - static_cast<int64_t>(port_now_us()));
}

// A player that is no own receiver: its track's sender report when one is due (the first
// before the track's first media packet, then one per interval), and what the player sent
// to the track's RTCP port.
void sender_report_step(ScheduleEntry& e, RtcpSession* rtcp, bool tx, uint32_t now_ms, uint64_t now_us) {
  RtpSession* s = e.track->rtp;
  if (s->sr_sent && now_ms - s->sr_ms < RTCP_SR_INTERVAL_MS) return;
  uint32_t ts = 0;
  if (!track_ts_at(e.track, tx, now_us, &ts)) return;  // the stream's clock is not known yet
  rtcp_send_sender_report(rtcp, s, ts, wall_us_at(now_us));
  s->sr_sent = true;
  s->sr_ms = now_ms;
  rtcp_take_reports(rtcp);
}
}  // namespace

bool schedule_track_play_info(const RtspTrack* track, uint64_t now_us, uint16_t* seq, uint32_t* ts) {
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  if (seq && track->rtp) *seq = track->rtp->seq;
  return track_ts_at(track, dev_is_tx(g_device.dev_type), now_us, ts);
}

void schedule_set_status_fill(ScheduleStatusFill fill) { g_status_fill = fill; }

void schedule_reset_clocks() {
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  g_video_grid = RtpVideoGrid{};
  g_relay_clock = RtpRelayClock{};
}

int schedule_init() {
  {
    std::lock_guard<std::mutex> guard(g_schedule_lock);
    for (auto& e : g_schedule_table) e = ScheduleEntry{};
  }
  schedule_reset_clocks();
  int ret = g_schedule_loop.start("schedule_do", schedule_do);
  if (ret != 0) {
    rtsp_plain("schedule_do fail, ret = %d\n", ret);
    return -1;
  }
  return 0;
}

void schedule_exit() {
  g_schedule_stop = 1;
  ringfifo_notify_put();
  g_schedule_loop.stop();
}

int schedule_step(uint32_t now_ms) { return schedule_step(now_ms, uint64_t{now_ms} * 1000); }

int schedule_step(uint32_t now_ms, uint64_t now_us) {
  const bool tx = dev_is_tx(g_device.dev_type);
  VideoFifoSlot video;
  AudioFifoSlot audio;
  // A frame that waited too long is not sent once a newer key frame can take its place.
  if (tx) {
    if (int32_t skipped = ringfifo_video_skip_stale(now_us, SCHEDULE_MAX_VIDEO_AGE_US)) {
      const uint64_t all = g_video_stale_skipped + static_cast<uint64_t>(skipped);
      g_video_stale_skipped = all;
      LOG_ERR_RATE(1000, "video FIFO over %u ms old: %d frames skipped to a key frame, %llu in all\n",
                   static_cast<unsigned>(SCHEDULE_MAX_VIDEO_AGE_US / 1000), skipped,
                   static_cast<unsigned long long>(all));
    }
  }
  int32_t video_size = tx ? ringfifo_video_get(&video) : ringfifo_relay_video_get(&video);
  int32_t audio_size = tx ? ringfifo_audio_get(&audio) : ringfifo_relay_audio_get(&audio);
  uint8_t status[LINK_STATUS_BYTES] = {};
  uint8_t mic[INTERCOM_BLOCK_BYTES];
  int32_t mic_len = 0;
  if (tx) {
    if (ScheduleStatusFill fill = g_status_fill.load()) fill(&g_device.link_status);
    link_status_encode(g_device.link_status, status);
    uint8_t tag = 0;
    mic_len = micp_buffer_take(mic, sizeof mic, &tag);
  }
  // Each frame goes out with its own time on the media clock: on the transmitter its
  // capture time on the stream's frame grid (video) or its capture time (audio); on a relay
  // the time the transmitter's RTP timestamp carried (90 kHz for video, the sampling rate
  // for audio), so the relay passes those timestamps on.
  uint64_t video_us = 0;
  uint64_t audio_us = 0;
  if (video_size > 0) {
    video_us = tx ? rtp_video_grid_us(&g_video_grid, video.pts, hal_stream_fps(hal_video_load(g_device.video_info)))
                  : rtp_us_from_ts(static_cast<uint32_t>(video.pts), 90000);
  }
  const uint32_t audio_rate = audio_clock_rate();
  if (audio_size > 0) {
    audio_us = tx ? audio.timestamp : rtp_us_from_ts(static_cast<uint32_t>(audio.timestamp), audio_rate);
  }
  // The spread a paced access unit may take: half the stream's frame interval.
  const double fps = tx ? static_cast<double>(hal_stream_fps(hal_video_load(g_device.video_info)))
                        : rtsp_sdp_measured_rate();
  const uint64_t spread_us = rtp_pace_spread_us(fps);

  uint64_t pace_due = 0;
  {
    std::lock_guard<std::mutex> guard(g_schedule_lock);
    // The moments the frames were captured, on this unit's monotonic clock: the sender
    // reports to players that are no own receivers describe both tracks by it. The
    // transmitter's frames carry it; a relay maps the relayed timestamps onto it.
    uint64_t video_capture_us = video_us;
    uint64_t audio_capture_us = audio_us;
    if (!tx) {
      if (video_size > 0) {
        video_capture_us = rtp_relay_clock_take(&g_relay_clock, 0, static_cast<uint32_t>(video.pts), 90000, now_us);
      }
      if (audio_size > 0) {
        audio_capture_us =
            rtp_relay_clock_take(&g_relay_clock, 1, static_cast<uint32_t>(audio.timestamp), audio_rate, now_us);
      }
    }
    for (auto& e : g_schedule_table) {
      if (!e.used || !e.track || e.track->paused || !e.track->rtp || !e.send_cb) continue;
      RtcpSession* rtcp = e.rtcp_track ? e.rtcp_track->rtcp : nullptr;
      RtpSession* rtp = e.track->rtp;
      // Only the system's own receivers get the status packets and the intercom audio on
      // their RTCP ports; every other player gets RTCP there, and nothing else.
      const bool own = rtp->own_client == 1;
      if (!own && rtcp && (e.track->kind == 0 || e.track->kind == 1)) sender_report_step(e, rtcp, tx, now_ms, now_us);
      if (e.track->kind == 0) {
        if (video_size > 0 && e.track->wait_key && video.frame_type == RINGFIFO_FRAME_KEY) e.track->wait_key = 0;
        if (video_size > 0 && !e.track->wait_key) {
          rtp->pace_spread_us = spread_us;
          if (e.send_cb(rtp, video.buffer, video_size, video_us, SEND_KIND_VIDEO) == 0 && !own) {
            rtp_session_note_clock(rtp, video_capture_us);
          }
        }
        // The paced packets of a player that is no own receiver that are due now.
        const uint64_t due = rtp_pace_step(rtp, now_us);
        if (due != 0 && (pace_due == 0 || due < pace_due)) pace_due = due;
        if (tx && own && (!e.status_sent || now_ms - e.status_ms >= SCHEDULE_STATUS_INTERVAL_MS)) {
          e.status_sent = true;
          e.status_ms = now_ms;
          if (rtcp) e.send_cb(rtcp, status, LINK_STATUS_BYTES, 0, SEND_KIND_STATUS);
        }
      } else if (e.track->kind == 1) {
        if (audio_size > 0 && e.send_cb(rtp, audio.buffer, audio_size, audio_us, SEND_KIND_AUDIO) == 0 && !own) {
          rtp_session_note_clock(rtp, audio_capture_us - aac_presented_lag_us(audio_rate));
        }
        if (tx && own && rtcp) e.send_cb(rtcp, mic, mic_len > 0 ? mic_len : 0, 0, SEND_KIND_INTERCOM);
      }
    }
  }
  g_schedule_pace_due_us = pace_due;
  return (video_size > 0) + (audio_size > 0) + (mic_len > 0);
}

void* schedule_do(void*) {
  while (!g_schedule_stop) {
    // The rings this role sends from: the transmitter's FIFOs and microphone queue, or a
    // relay's rings.
    constexpr uint32_t tx_kinds = RINGFIFO_PUT_VIDEO | RINGFIFO_PUT_AUDIO | RINGFIFO_PUT_MIC | RINGFIFO_PUT_OTHER;
    constexpr uint32_t relay_kinds = RINGFIFO_PUT_RELAY_VIDEO | RINGFIFO_PUT_RELAY_AUDIO | RINGFIFO_PUT_OTHER;
    const uint32_t kinds = dev_is_tx(g_device.dev_type) ? tx_kinds : relay_kinds;
    uint64_t seen = ringfifo_put_generation(kinds);
    int taken = schedule_step(port_now_ms(), port_now_us());
    // Nothing came: wait for the next put instead of spinning (a put ends the wait), or
    // for the next paced packet.
    if (taken == 0 && !g_schedule_stop) {
      const uint32_t wait_us = rtp_pace_wait_us(g_schedule_pace_due_us, port_now_us(), SCHEDULE_IDLE_WAIT_US);
      if (wait_us > 0) ringfifo_wait_put(seen, wait_us, kinds);
    }
  }
  return nullptr;
}

int schedule_add(RtspTrack* track, RtspRtcpTrack* rtcp_track) {
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  for (int i = 0; i < SCHEDULE_ENTRIES; ++i) {
    ScheduleEntry& e = g_schedule_table[i];
    if (e.used) continue;
    e = ScheduleEntry{};
    e.used = 1;
    e.track = track;
    e.rtcp_track = rtcp_track;
    e.send_cb = rtp_send_media;
    rtsp_plain("**adding a schedule object action %s,%d**\n", __FILE__, __LINE__);
    return i;
  }
  return -1;
}

int schedule_start(int index) {
  if (!valid_index(index)) return -1;
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  ScheduleEntry& e = g_schedule_table[index];
  if (e.track) {
    e.track->paused = 0;
    e.track->started = 1;
    e.track->wait_key = 1;
  }
  g_rtsp_started_tracks = g_rtsp_started_tracks + 1;
  return 0;
}

int schedule_remove(int index) {
  if (!valid_index(index)) return -1;
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  g_schedule_table[index] = ScheduleEntry{};
  return 0;
}

int schedule_pause(int index) {
  if (!valid_index(index)) return -1;
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  if (g_schedule_table[index].track) g_schedule_table[index].track->paused = 1;
  return 0;
}

int schedule_resume(int index) {
  if (!valid_index(index)) return -1;
  std::lock_guard<std::mutex> guard(g_schedule_lock);
  if (g_schedule_table[index].track) {
    g_schedule_table[index].track->paused = 0;
    g_schedule_table[index].track->wait_key = 1;
  }
  return 0;
}
