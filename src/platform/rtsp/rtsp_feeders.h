// The receiver's decoder feeders and link monitor, started by the RTSP client while it is
// connected.
//
// The video feeder takes reassembled access units from g_video_fifo, copies each into
// g_relay_video_fifo for the receiver's own RTSP server and sends it to the H.264 decoder;
// it asks the receiver's display (hi3520d_hal_display.h) to show the stream at a frame and
// the standby picture with its text after an idle second. The audio feeder sends AAC
// frames from g_audio_fifo to the audio decoder once the video has started. The ping
// thread reads the round-trip times of "ping 192.168.100.1" and turns them into the link
// level 0..8 that the receiver reports to the transmitter. All three end soon after
// g_rtspclient_stop is raised.
//
// What the feeders call outside themselves: the client's DESCRIBE on its connection when a
// stream starts (rtspclient_describe), the decoders' sends, which are the board's
// (HI_MPI_VDEC_SendStream, HI_MPI_ADEC_SendStream), and the signal bars, which are the
// station side's (network_sta_get_signal_level). The window, text and picture moves are the
// display's (hi3520d_hal_display.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/relaxed_atomic.h"
#include "platform/queues/ringfifo.h"

struct VdecStream;
struct AudioStream;

// 1 once the decoder has been fed a frame that begins with an SPS; cleared when the video
// feeder ends. Gates the audio feeder.
extern RelaxedAtomic<int32_t> g_video_started;
// The last round-trip time to the transmitter in milliseconds.
extern RelaxedAtomic<double> g_ping_ms;

constexpr int32_t FEEDER_VIDEO_BUFFER_BYTES = 2073600;
constexpr int32_t FEEDER_AUDIO_BUFFER_BYTES = 300;
// An empty FIFO this long (on the monotonic clock, polls of a ready decoder in a row) runs
// the no-video steps; the count of 101 fast polls was made against a 10 ms scheduler tick.
constexpr uint32_t FEEDER_NO_VIDEO_MS = 1000;
// The longest a feeder waits for a put before it looks at the stop flag and the decoder
// state again.
constexpr uint32_t FEEDER_WAIT_MS = 10;

// A backlog longer than this in the receiver's video FIFO (its RTP time stamps, 90 kHz) is
// skipped up to the newest frame the decoder can go on at instead of being decoded late.
constexpr uint32_t FEEDER_BACKLOG_MS = 100;
constexpr uint32_t FEEDER_BACKLOG_TICKS = FEEDER_BACKLOG_MS * 90;
// Frames the video feeder skipped that way since the start.
extern std::atomic<uint64_t> g_video_skipped;

// ---- video feeder ----
struct VideoFeederState {
  uint8_t* buffer = nullptr;  // the private frame buffer, FEEDER_VIDEO_BUFFER_BYTES
  bool empty_spell = false;   // the FIFO was empty at every poll since empty_since_ms
  uint32_t empty_since_ms = 0;
};
// One pass at the monotonic time now_ms. Returns how long the thread may wait for the next
// put before the next pass (0: the next pass at once).
uint32_t rtspclient_video_step(VideoFeederState* st, uint32_t now_ms);
void* rtspclient_video_thread(void* arg);

// ---- audio feeder ----
struct AudioFeederState {
  uint8_t* buffer = nullptr;  // FEEDER_AUDIO_BUFFER_BYTES
};
// One pass; the same return as the video step.
uint32_t rtspclient_audio_step(AudioFeederState* st);
void* rtspclient_audio_thread(void* arg);

// The relay's frame type of an access unit (RINGFIFO_FRAME_KEY or RINGFIFO_FRAME_OTHER):
// a key frame starts with a parameter set (SPS or PPS) or holds an IDR slice. A frame
// shorter than five bytes holds no NAL unit and is no key frame.
int32_t rtsp_frame_type(const uint8_t* data, size_t len);
// What an access unit means for skipping: a key frame as rtsp_frame_type tells it, else a
// reference or non-reference picture by its first slice's nal_ref_idc (a unit without a
// slice counts as a reference: it is never skipped alone).
FifoFrameKind rtsp_frame_kind(const uint8_t* data, int32_t len);

// ---- ping thread ----
// The link level of a round-trip time: 8 below 3 ms down to 0 from 1200 ms; -1 for a time
// of 0 or less (the level is left as it is).
int link_ping_level(double ms);

// The reader of ping's output: it keeps the start of a line until the line is whole.
constexpr size_t LINK_PING_LINE_BYTES = 256;
struct LinkPingState {
  char line[LINK_PING_LINE_BYTES] = {};
  size_t len = 0;
  bool overlong = false;  // the current line outgrew the buffer: it is skipped to its end
};
// Takes a chunk of ping's output: each whole line with "time=" and " ms" after it sets
// g_ping_ms (at most 63 characters between them); then, when g_ping_ms is above 0,
// link_level takes its band. Returns the level set, or -1 when it was left.
int link_ping_step(LinkPingState* st, const char* data, size_t len);
void* link_ping_thread(void* arg);
// Starts the ping thread. One ping thread runs at most: a thread of an earlier connection
// is ended (its ping closed) and waited for first. The thread-creation result.
int link_ping_start();
// Ends the ping thread and waits for it; the ping is closed.
void link_ping_stop();
// True while a ping thread runs.
bool link_ping_running();
