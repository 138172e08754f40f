#include "platform/rtsp/rtspservice.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"

// ==== SDP parameter store ====

char g_sdp_profile_level_id[SDP_PROFILE_LEVEL_ID_SIZE];
char g_sdp_sps_base64[SDP_PARAM_BASE64_SIZE];
char g_sdp_pps_base64[SDP_PARAM_BASE64_SIZE];
std::mutex g_sdp_param_lock;
RelaxedAtomic<int32_t> g_aac_profile{0};
RelaxedAtomic<int32_t> g_aac_sf_index{0};
RelaxedAtomic<int32_t> g_aac_channels{0};

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }

void copy_text(char* dst, size_t dst_size, const char* src) {
  if (!dst || dst_size == 0) return;
  std::snprintf(dst, dst_size, "%s", src);
}
}  // namespace

int rtsp_base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!in && n) return -1;
  if (base64_length(n) + 1 > out_size) return -1;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

// The same encoding, made as a bit accumulator that emits six bits at a time.
int rtsp_base64_encode_alt(const uint8_t* in, size_t n, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!in && n) return -1;
  if (base64_length(n) + 1 > out_size) return -1;
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[o++] = kBase64Alphabet[(acc >> bits) & 63];
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out[o++] = kBase64Alphabet[(acc << (6 - bits)) & 63];
  while (o % 4) out[o++] = '=';
  out[o] = '\0';
  return static_cast<int>(o);
}

void rtsp_set_sps(const uint8_t* sps, int n) {
  // The profile-level-id needs the three bytes after the header byte.
  if (!sps || n < 4 || n > SDP_PARAM_SET_MAX) return;
  char plid[SDP_PROFILE_LEVEL_ID_SIZE];
  std::snprintf(plid, sizeof plid, "%02x%02x%02x", sps[1], sps[2], sps[3]);
  char b64[SDP_PARAM_BASE64_SIZE];
  if (rtsp_base64_encode(sps, static_cast<size_t>(n), b64, sizeof b64) < 0) return;
  std::lock_guard<std::mutex> guard(g_sdp_param_lock);
  copy_text(g_sdp_profile_level_id, sizeof g_sdp_profile_level_id, plid);
  copy_text(g_sdp_sps_base64, sizeof g_sdp_sps_base64, b64);
}

void rtsp_set_pps(const uint8_t* pps, int n) {
  if (!pps || n < 1 || n > SDP_PARAM_SET_MAX) return;
  char b64[SDP_PARAM_BASE64_SIZE];
  if (rtsp_base64_encode(pps, static_cast<size_t>(n), b64, sizeof b64) < 0) return;
  std::lock_guard<std::mutex> guard(g_sdp_param_lock);
  copy_text(g_sdp_pps_base64, sizeof g_sdp_pps_base64, b64);
}

void rtsp_get_sdp_params(char* profile_level_id, size_t plid_size, char* sps_b64, size_t sps_size,
                         char* pps_b64, size_t pps_size) {
  std::lock_guard<std::mutex> guard(g_sdp_param_lock);
  copy_text(profile_level_id, plid_size, g_sdp_profile_level_id);
  copy_text(sps_b64, sps_size, g_sdp_sps_base64);
  copy_text(pps_b64, pps_size, g_sdp_pps_base64);
}

void rtsp_clear_sdp_params() {
  {
    std::lock_guard<std::mutex> guard(g_sdp_param_lock);
    g_sdp_profile_level_id[0] = '\0';
    g_sdp_sps_base64[0] = '\0';
    g_sdp_pps_base64[0] = '\0';
  }
  g_aac_profile = 0;
  g_aac_sf_index = 0;
  g_aac_channels = 0;
}

// ==== server ====

void* rtsp_server_thread(void*) {
  LOG_NOTICE("rtsp_server_thread: RTSP server not built yet\n");
  return nullptr;
}

void rtsp_server_stop() { LOG_NOTICE("rtsp_server_stop: RTSP server not built yet\n"); }
