/*
 * Collects what a stream's session description needs from the media itself: H.264 parameter sets
 * as base64 text, AAC header fields and a measured frame rate. Writers hand in encoded data or
 * frame times; readers copy out text or ask for the rate. The parameter strings share one lock and
 * the frame times another, while the three AAC values are separate atomics. Input that fails a
 * check leaves the earlier notes in place, and rtsp_clear_sdp_params puts everything back to its
 * start state.
 */
#include "platform/queues/rtsp_sdp.h"

#include <cstdio>
#include <cstring>

#include "common/base64.h"

char g_sdp_profile_level_id[SDP_PROFILE_LEVEL_ID_SIZE];
char g_sdp_sps_base64[SDP_PARAM_BASE64_SIZE];
char g_sdp_pps_base64[SDP_PARAM_BASE64_SIZE];
std::mutex g_sdp_param_lock;
RelaxedAtomic<int32_t> g_aac_profile{AAC_NOTE_PROFILE_START};
RelaxedAtomic<int32_t> g_aac_sf_index{AAC_NOTE_SF_INDEX_START};
RelaxedAtomic<int32_t> g_aac_channels{AAC_NOTE_CHANNELS_START};

int32_t aac_sample_rate(int32_t sf_index) {
  static constexpr int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
  if (sf_index < 0 || sf_index >= static_cast<int32_t>(sizeof kRates / sizeof kRates[0])) return 0;
  return kRates[sf_index];
}

int32_t aac_channel_count(int32_t channel_config) {
  if (channel_config == 7) return 8;
  return channel_config >= 1 && channel_config <= 6 ? channel_config : 0;
}

void rtsp_note_adts(const uint8_t* frame, size_t len) {
  // Bytes 0-1 hold the 12-bit sync word; byte 2 the profile (2 bits), the sampling index
  // (4 bits), a private bit and the top bit of the channel configuration, whose two low
  // bits open byte 3.
  if (!frame || len < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return;
  const int32_t sf_index = (frame[2] >> 2) & 0x0F;
  // Indexes 13 to 15 have no rate in the table, so such a header changes nothing. For bytes 2 and
  // 3 of 0x50 0x80: profile 1, index 4 (44100 Hz), channels 2.
  if (aac_sample_rate(sf_index) == 0) return;
  g_aac_profile = frame[2] >> 6;
  g_aac_sf_index = sf_index;
  g_aac_channels = ((frame[2] & 0x01) << 2) | (frame[3] >> 6);
}

namespace {
void copy_text(char* dst, size_t dst_size, const char* src) {
  // A null or zero-size destination is skipped, so a caller of rtsp_get_sdp_params can ask for
  // just some of the strings.
  if (!dst || dst_size == 0) return;
  std::snprintf(dst, dst_size, "%s", src);
}
}  // namespace

int rtsp_base64_encode(const uint8_t* in, size_t n, char* out, size_t out_size) {
  return base64_encode(in, n, out, out_size);
}

int rtsp_base64_encode_alt(const uint8_t* in, size_t n, char* out, size_t out_size) {
  return base64_encode(in, n, out, out_size);
}

void rtsp_set_sps(const uint8_t* sps, int n) {
  // The profile-level-id needs the three bytes after the header byte.
  if (!sps || n < 4 || n > SDP_PARAM_SET_MAX) return;
  char plid[SDP_PROFILE_LEVEL_ID_SIZE];
  std::snprintf(plid, sizeof plid, "%02x%02x%02x", sps[1], sps[2], sps[3]);
  char b64[SDP_PARAM_BASE64_SIZE];
  // Encoding into a local buffer before locking keeps the lock short, and a failure leaves the
  // stored pair untouched. An SPS starting 67 64 00 28 gives the id "640028".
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
  // One hold covers all three copies, so the profile-level-id matches the SPS it was taken from.
  std::lock_guard<std::mutex> guard(g_sdp_param_lock);
  copy_text(profile_level_id, plid_size, g_sdp_profile_level_id);
  copy_text(sps_b64, sps_size, g_sdp_sps_base64);
  copy_text(pps_b64, pps_size, g_sdp_pps_base64);
}

void rtsp_clear_sdp_params() {
  {
    // The block ends this lock before rtsp_sdp_rate_reset takes the rate lock; the two are never
    // nested.
    std::lock_guard<std::mutex> guard(g_sdp_param_lock);
    g_sdp_profile_level_id[0] = '\0';
    g_sdp_sps_base64[0] = '\0';
    g_sdp_pps_base64[0] = '\0';
  }
  g_aac_profile = AAC_NOTE_PROFILE_START;
  g_aac_sf_index = AAC_NOTE_SF_INDEX_START;
  g_aac_channels = AAC_NOTE_CHANNELS_START;
  rtsp_sdp_rate_reset();
}

void rtsp_note_parameter_sets(const uint8_t* au, size_t len) {
  if (!au) return;
  // Walks the start codes of the unit's first NAL units; the parameter sets come before the
  // first slice, so the walk ends at the first unit that is neither.
  size_t i = 0;
  while (i + 3 <= len) {
    if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)) {
      ++i;
      continue;
    }
    const size_t nal = i + 3;
    if (nal >= len) return;
    size_t end = nal + 1;
    // Stopping at 00 00 00 as well as 00 00 01 keeps the extra zero of a four-byte start code, or
    // trailing zeros, out of the unit.
    while (end + 3 <= len && !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0)))
      ++end;
    // No further start code was found: the last unit runs to the end of the buffer.
    if (end + 3 > len) end = len;
    const uint8_t type = au[nal] & 0x1F;
    if (type == 7) {
      rtsp_set_sps(au + nal, static_cast<int>(end - nal));
    } else if (type == 8) {
      rtsp_set_pps(au + nal, static_cast<int>(end - nal));
    } else if (type != 9 && type != 6) {
      return;  // past the parameter sets (an access unit delimiter or SEI may come first)
    }
    // The outer loop finds the next start code from here; end is past nal, so the walk always
    // advances.
    i = end;
  }
}

namespace {
std::mutex g_rate_lock;
uint64_t g_rate_times[SDP_RATE_WINDOW];
int g_rate_count = 0;  // times held, up to the window
int g_rate_next = 0;   // where the next time goes
constexpr uint64_t kRateJumpUs = 2000000;
constexpr int kRateMinFrames = 8;
}  // namespace

void rtsp_note_video_frame(uint64_t time_us) {
  std::lock_guard<std::mutex> guard(g_rate_lock);
  if (g_rate_count > 0) {
    const uint64_t last = g_rate_times[(g_rate_next + SDP_RATE_WINDOW - 1) % SDP_RATE_WINDOW];
    // A step backwards (such as a wrapped 32-bit RTP timestamp) or a gap over two seconds starts a
    // new measurement. g_rate_next can stay, since readers count back from it.
    if (time_us < last || time_us - last > kRateJumpUs) g_rate_count = 0;
  }
  g_rate_times[g_rate_next] = time_us;
  g_rate_next = (g_rate_next + 1) % SDP_RATE_WINDOW;
  if (g_rate_count < SDP_RATE_WINDOW) ++g_rate_count;
}

double rtsp_sdp_measured_rate() {
  std::lock_guard<std::mutex> guard(g_rate_lock);
  if (g_rate_count < kRateMinFrames) return 0;
  uint64_t shortest = 0;
  // Walks neighbouring times from oldest to newest. The shortest gap is used because a lost frame
  // only lengthens one: gaps of 33333 and 66666 us still give about 30 fps. Equal or reversed
  // times are ignored.
  for (int k = 1; k < g_rate_count; ++k) {
    const uint64_t before = g_rate_times[(g_rate_next + SDP_RATE_WINDOW - g_rate_count + k - 1) % SDP_RATE_WINDOW];
    const uint64_t at = g_rate_times[(g_rate_next + SDP_RATE_WINDOW - g_rate_count + k) % SDP_RATE_WINDOW];
    if (at > before && (shortest == 0 || at - before < shortest)) shortest = at - before;
  }
  return shortest == 0 ? 0 : 1e6 / static_cast<double>(shortest);
}

void rtsp_sdp_framerate_text(char* text, size_t size, int32_t fallback_fps) {
  if (!text || size == 0) return;
  const double rate = rtsp_sdp_measured_rate();
  if (rate > 0) {
    const double whole = static_cast<double>(static_cast<long>(rate + 0.5));
    // Within 0.01 of a whole number the rate is printed without decimals: 30.0003 becomes "30",
    // while 29.97 stays "29.97".
    if (rate - whole < 0.01 && whole - rate < 0.01) {
      std::snprintf(text, size, "%ld", static_cast<long>(whole));
    } else {
      std::snprintf(text, size, "%.2f", rate);
    }
    return;
  }
  std::snprintf(text, size, "%d", fallback_fps > 0 ? static_cast<int>(fallback_fps) : 60);
}

void rtsp_sdp_rate_reset() {
  std::lock_guard<std::mutex> guard(g_rate_lock);
  g_rate_count = 0;
  g_rate_next = 0;
}
