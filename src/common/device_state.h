// The one process-wide state record, shared by every subsystem without a lock: each field
// is stored whole by its writers and polled by its readers.
#pragma once

#include <array>
#include <cstdint>

#include "common/relaxed_atomic.h"

using i32 = RelaxedAtomic<int32_t>;
using u8 = RelaxedAtomic<uint8_t>;

// Roles, chosen by the executable's name.
enum DevType : int32_t { DEV_RX = 0, DEV_TX = 1, DEV_TX_NET = 2, DEV_RX_NET = 3 };

inline bool dev_is_tx(int32_t t) { return t == DEV_TX || t == DEV_TX_NET; }
inline bool dev_is_rx(int32_t t) { return t == DEV_RX || t == DEV_RX_NET; }
inline bool dev_runs_ap(int32_t t) { return t == DEV_TX || t == DEV_RX_NET; }

enum WifiMode : int32_t {
  WIFI_MODE_AP_WPS = 0,
  WIFI_MODE_AP = 1,
  WIFI_MODE_STA_WPS = 2,
  WIFI_MODE_STA = 3,
};

enum VideoSource : int32_t { VIDEO_SOURCE_HDMI = 2, VIDEO_SOURCE_SDI = 3 };
enum HdmiRxChip : int32_t { HDMI_RX_IT6801 = 0, HDMI_RX_MS7200 = 1 };
enum ChanQualityState : int32_t { CHAN_STATE_IDLE = 0, CHAN_STATE_SUSPECT = 1, CHAN_STATE_CHANGE = 2 };

// A video format: height, width, frame rate, scan (0 progressive, 1 interlaced; an
// interlaced format gives the field height).
struct HalVideoInfo {
  i32 height;
  i32 width;
  i32 fps;
  i32 scan;
};

// Plain copy of a format, for values that are not shared.
struct HalVideoFormat {
  int32_t height = 0;
  int32_t width = 0;
  int32_t fps = 0;
  int32_t scan = 0;
};

inline HalVideoFormat hal_video_load(const HalVideoInfo& v) {
  return {v.height.load(), v.width.load(), v.fps.load(), v.scan.load()};
}
// The rate the encoder sends a progressive input of more than 44 frames a second at is 45,
// any other input's at its own rate: the stream's frame rate, which its RTP timestamps and
// its session description state.
inline int32_t hal_stream_fps(const HalVideoFormat& in) { return (in.scan == 0 && in.fps > 44) ? 45 : in.fps; }
inline void hal_video_store(HalVideoInfo& v, const HalVideoFormat& f) {
  v.height = f.height;
  v.width = f.width;
  v.fps = f.fps;
  v.scan = f.scan;
}

// The transmitter's status packet. Its wire form (LINK_STATUS_BYTES, little-endian) is made
// by the status channel's encoder (platform/rtsp/rtp_link_status.h); this is the shared
// record it is built from.
constexpr std::array<uint8_t, 4> LINK_STATUS_HEAD_TAG = {0x00, 0x0F, 0x0A, 0x01};
constexpr std::array<uint8_t, 4> LINK_STATUS_TAIL_TAG = {0x00, 0xC0, 0xB0, 0xA2};
struct LinkStatusPacket {
  std::array<u8, 4> head_tag;
  i32 width;
  i32 height;
  i32 fps;
  i32 scan;
  i32 wifi_ch_index;
  i32 venc_bitrate;
  std::array<u8, 3> mac_tail;
  i32 panel_value5;
  std::array<u8, 4> tail_tag;
};

// The receiver's reply (LINK_REPLY_BYTES on the wire).
enum LinkReplyKind : int32_t { LINK_REPLY_CHANNEL = 0, LINK_REPLY_LEVEL = 1 };
struct LinkReply {
  u8 chan_req_pending;
  u8 chan_req_repeats;
  u8 chan_req_index;
  u8 chan_changed;
  i32 level;
  i32 kind;
};

struct DeviceState {
  i32 dev_type{DEV_RX};
  HalVideoInfo video_info;
  HalVideoInfo stream_video_info;
  LinkStatusPacket link_status;
  LinkReply link_reply;
  i32 wifi_mode{WIFI_MODE_AP_WPS};
  u8 wifi_ch_index{0};
  i32 wifi_channel{0};
  i32 tx_hal_running{0};
  i32 rx_hal_running{0};
  i32 daemon_monitor_running{0};
  i32 speaker_running{0};
  i32 listen_on{0};
  i32 speak_on{0};
  i32 pairing_server_running{0};
  i32 pairing_client_running{0};
  i32 link_service_started{0};
  i32 link_ok{0};
  i32 stream_active{0};
  i32 wifi_stats_ok{0};
  i32 vdec_ready{0};
  i32 collect_lock{0};
  u8 sdi_fps{0};
  i32 fan_on{1};
  i32 sdi_format{0};
  i32 video_source{VIDEO_SOURCE_HDMI};
  i32 fan_level{3};
  i32 aac_decode_error{0};
  std::array<u8, 3> wlan_mac_tail;
  i32 show_picture{1};
  i32 vo_bind_stream{0};
  i32 osd_connecting{0};
  i32 video_source_req{0};
  i32 wifi_chn_changed{0};
  i32 venc_bitrate{8};
  i32 bitrate_req_id{0};
  i32 link_level{8};
  i32 low_latency{0};
  i32 chan_bad_report{0};
  i32 chan_quality_state{CHAN_STATE_IDLE};
  i32 usb_net_static{1};
  i32 panel_value5{5};
  i32 hdmi_rx_chip{HDMI_RX_IT6801};
  i32 ms7200_vic{16};
  i32 update_marker_seen{0};
  i32 oem_code{0};
  i32 lang_english{0};
};

extern DeviceState g_device;
