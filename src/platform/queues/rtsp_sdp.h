// The store of what the session description tells a player about the served stream: the
// H.264 parameter sets and the AAC configuration. The frame FIFOs write it as frames pass;
// the RTSP server reads it when it answers a DESCRIBE. It stands below both and includes
// neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/relaxed_atomic.h"

constexpr size_t SDP_PROFILE_LEVEL_ID_SIZE = 10;
constexpr size_t SDP_PARAM_BASE64_SIZE = 512;
// The longest parameter set whose base64 text (and terminator) fits its string.
constexpr int SDP_PARAM_SET_MAX = static_cast<int>((SDP_PARAM_BASE64_SIZE - 1) / 4 * 3);

extern char g_sdp_profile_level_id[SDP_PROFILE_LEVEL_ID_SIZE];
extern char g_sdp_sps_base64[SDP_PARAM_BASE64_SIZE];
extern char g_sdp_pps_base64[SDP_PARAM_BASE64_SIZE];
extern std::mutex g_sdp_param_lock;
// ADTS header fields of the last AAC frame the served audio ring took: the transmitter's
// encoded frames, or the frames a receiver relays.
extern RelaxedAtomic<int32_t> g_aac_profile;
extern RelaxedAtomic<int32_t> g_aac_sf_index;
extern RelaxedAtomic<int32_t> g_aac_channels;
// What the notes hold before the first frame: the transmitter's AAC encoder settings
// (AAC-LC, 48 kHz, stereo), so that the audio line describes a stream a player can open from
// the start, on the transmitter and on a relay alike (AudioSpecificConfig 0x1190).
constexpr int32_t AAC_NOTE_PROFILE_START = 1;   // ADTS profile 1: AAC LC, audio object type 2
constexpr int32_t AAC_NOTE_SF_INDEX_START = 3;  // 48 kHz
constexpr int32_t AAC_NOTE_CHANNELS_START = 2;  // stereo
// Notes the profile, sampling-frequency index and channel configuration of one ADTS frame.
// A frame without the sync word, shorter than its header or with a reserved sampling
// index leaves the notes as they were.
void rtsp_note_adts(const uint8_t* frame, size_t len);
// The sampling rate in Hz of an ADTS sampling-frequency index; 0 for a reserved index.
int32_t aac_sample_rate(int32_t sf_index);
// The number of channels of an ADTS channel configuration (7 is 7.1: eight); 0 when the
// layout is carried in the stream itself (configuration 0).
int32_t aac_channel_count(int32_t channel_config);

// The parameter sets' base64 (common/base64.h: base64_encode), terminated. Gives the text
// length, or -1 when the text and its terminator do not fit out_size (out is then an empty
// text when it has room). The second name is the same encoder.
int rtsp_base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size);
int rtsp_base64_encode_alt(const uint8_t* in, size_t n, char* out, size_t out_size);
// A NAL unit from its header byte on, with its real length.
void rtsp_set_sps(const uint8_t* sps, int n);
void rtsp_set_pps(const uint8_t* pps, int n);
// Copies the three strings under the lock (each output terminated, bounded by its size).
void rtsp_get_sdp_params(char* profile_level_id, size_t plid_size, char* sps_b64, size_t sps_size,
                         char* pps_b64, size_t pps_size);
// Empties the three strings and sets the AAC notes back to their start (a stream that
// starts again).
void rtsp_clear_sdp_params();

// Notes the parameter sets of an Annex-B access unit (its SPS and PPS, which a key frame
// carries before its picture) with their real lengths. A relay takes them from the frames
// it relays, so its session description carries them as the transmitter's does.
void rtsp_note_parameter_sets(const uint8_t* au, size_t len);

// ---- the rate the stream goes out at ----
// Notes the time (microseconds, the frame's own clock) of one frame put into a relayed
// video FIFO. The rate is the one the frames' times show: one over the shortest time
// between two frames in a row among the last frames noted. The sender puts its frames on a
// grid of its frame rate, so a frame it had to drop does not lower the rate, and no two
// frames lie closer than one period of the stated rate. A time that goes back or jumps by
// more than two seconds starts the measure again.
// About two seconds of frames.
constexpr int SDP_RATE_WINDOW = 128;
void rtsp_note_video_frame(uint64_t time_us);
// The measured frames per second, or 0 while fewer than 8 frames were noted.
double rtsp_sdp_measured_rate();
// The value of the "a=framerate" line: the measured rate (a whole number when it is within
// 0.01 of one, else two decimals), else fallback_fps, else 60.
void rtsp_sdp_framerate_text(char* text, size_t size, int32_t fallback_fps);
// Forgets the measured rate.
void rtsp_sdp_rate_reset();
