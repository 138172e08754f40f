// The RTP send scheduler: one thread (schedule_do) that sends everything the RTSP server
// serves, through the tracks the server set up (rtsp_track.h). Each played track of each
// client holds one entry of the schedule table; every pass takes at most one video and one
// audio frame from the served frame FIFOs and sends them to every playing entry, and on
// transmitter roles also the status packet and the intercom audio. The scheduler calls
// nothing of the server: what it needs of it, the link status fill, the server hands in at
// its start.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/relaxed_atomic.h"
#include "platform/rtsp/rtsp_track.h"

struct LinkStatusPacket;

// One entry for every track that the server's clients may set up (18 clients, 3 tracks each).
constexpr int SCHEDULE_ENTRIES = 18 * 3;
// A video entry's status packet goes out once per this interval (it stands for the 101
// passes of the board's 10 ms scheduler tick).
constexpr uint32_t SCHEDULE_STATUS_INTERVAL_MS = 1010;
// The longest a pass waits for a frame or a microphone block before it runs anyway.
constexpr uint32_t SCHEDULE_IDLE_WAIT_US = 5000;

using ScheduleSendCb = int (*)(void* session, const uint8_t* data, int32_t len, uint64_t time_ms, int32_t kind);

struct ScheduleEntry {
  int32_t used = 0;
  RtspTrack* track = nullptr;
  RtspRtcpTrack* rtcp_track = nullptr;
  ScheduleSendCb send_cb = nullptr;
  // Monotonic time of this entry's last status packet (valid when status_sent).
  uint32_t status_ms = 0;
  bool status_sent = false;
};

extern ScheduleEntry g_schedule_table[SCHEDULE_ENTRIES];
extern RelaxedAtomic<int32_t> g_schedule_stop;
extern RelaxedAtomic<int32_t> g_rtsp_started_tracks;
extern std::mutex g_schedule_lock;

// Fills the link status record that a pass sends to the own receivers' RTCP ports.
using ScheduleStatusFill = void (*)(LinkStatusPacket* packet);
// The fill the transmitter's passes call before they encode the record (the server sets it at
// its start); none (the default): the record is sent as the device state holds it.
void schedule_set_status_fill(ScheduleStatusFill fill);

// Starts the scheduler's thread (schedule_do).
int schedule_init();
// Forgets the clocks of the served streams (the transmitter's frame grid, a relay's map of
// the relayed timestamps): the server starts again. schedule_init does it too.
void schedule_reset_clocks();
// Ends the scheduler's thread and waits for it.
void schedule_exit();
int schedule_add(RtspTrack* track, RtspRtcpTrack* rtcp_track);
int schedule_start(int index);
int schedule_remove(int index);
// Pauses an entry's track (PAUSE); schedule_start or schedule_resume plays it again.
int schedule_pause(int index);
int schedule_resume(int index);
void* schedule_do(void* arg);
// On the transmitter a video frame captured longer ago than this is not sent once a newer
// key frame waits in the FIFO: the frames before that key frame are dropped.
constexpr uint64_t SCHEDULE_MAX_VIDEO_AGE_US = 100000;
// Frames the transmitter's scheduler dropped that way since the program started.
extern RelaxedAtomic<uint64_t> g_video_stale_skipped;
// When the next paced packet of a player is due (monotonic µs), as the last pass left it;
// 0 when none waits.
extern RelaxedAtomic<uint64_t> g_schedule_pace_due_us;
// One pass of schedule_do. now_ms is the monotonic clock in milliseconds (it times the
// status packet), now_us the same clock in microseconds (the frames' ages are measured on
// it). Every frame goes out with its own media time, never the time of the send; the paced
// packets of players that are no own receivers leave as they are due at now_us. Returns
// the number of frames and blocks taken.
int schedule_step(uint32_t now_ms, uint64_t now_us);
// The same pass with now_us taken from now_ms.
int schedule_step(uint32_t now_ms);

// What the RTP-Info of a PLAY reply to a player that is no own receiver says of a started
// track, read under the scheduler's lock (its sending moves them): the sequence number its
// next packet takes, and the RTP timestamp of the monotonic time now_us on its clock, as its
// sender reports describe it. False (and *ts untouched) while the clock is not known (a
// relay that has relayed no frame of the track yet).
bool schedule_track_play_info(const RtspTrack* track, uint64_t now_us, uint16_t* seq, uint32_t* ts);
