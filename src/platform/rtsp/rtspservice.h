// The RTSP server of every role, and the store of the stream's parameter sets that its
// session description carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/relaxed_atomic.h"

// ---- SDP parameter store ----
constexpr size_t SDP_PROFILE_LEVEL_ID_SIZE = 10;
constexpr size_t SDP_PARAM_BASE64_SIZE = 512;
// The longest parameter set whose base64 text (and terminator) fits its string.
constexpr int SDP_PARAM_SET_MAX = static_cast<int>((SDP_PARAM_BASE64_SIZE - 1) / 4 * 3);

extern char g_sdp_profile_level_id[SDP_PROFILE_LEVEL_ID_SIZE];
extern char g_sdp_sps_base64[SDP_PARAM_BASE64_SIZE];
extern char g_sdp_pps_base64[SDP_PARAM_BASE64_SIZE];
extern std::mutex g_sdp_param_lock;
// ADTS header fields of the last encoded AAC frame.
extern RelaxedAtomic<int32_t> g_aac_profile;
extern RelaxedAtomic<int32_t> g_aac_sf_index;
extern RelaxedAtomic<int32_t> g_aac_channels;

// Standard base64 (RFC 4648, '=' fill), terminated. Gives the text length, or -1 when the
// text and its terminator do not fit out_size (out is then an empty text when it has room).
int rtsp_base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size);
int rtsp_base64_encode_alt(const uint8_t* in, size_t n, char* out, size_t out_size);
// A NAL unit from its header byte on, with its real length.
void rtsp_set_sps(const uint8_t* sps, int n);
void rtsp_set_pps(const uint8_t* pps, int n);
// Copies the three strings under the lock (each output terminated, bounded by its size).
void rtsp_get_sdp_params(char* profile_level_id, size_t plid_size, char* sps_b64, size_t sps_size,
                         char* pps_b64, size_t pps_size);
// Empties the three strings and the AAC notes (a stream that starts again).
void rtsp_clear_sdp_params();

// ---- server ----
// Server thread entry: listens on port 554 and serves until rtsp_server_stop.
void* rtsp_server_thread(void* arg);
// Asks the server, its send scheduler and keep-alive thread to end.
void rtsp_server_stop();
