// Video output (device, video layer, windows, write-back) and the HDMI transmitter.
#pragma once

#include <cstdint>

#include "port/mpp/mpp_types.h"
#include "port/mpp/mpp_video.h"

// ---- VO ----

constexpr int MPP_VO_DEV_COUNT = 2;
// Write-back units (the output's picture written back to memory); write-back n is the
// source {MPP_MOD_VO, n, 0} of a binding.
constexpr int MPP_VO_WBC_COUNT = 1;
constexpr int MPP_VO_LAYER_COUNT = 5;
constexpr int MPP_VO_CHN_COUNT = 64;

// Output timings (interface-sync codes).
enum VO_INTF_SYNC_E : int32_t {
  MPP_VO_SYNC_PAL = 0,   // 720 x 576, 25
  MPP_VO_SYNC_NTSC = 1,  // 720 x 480, 30
  MPP_VO_SYNC_1080P24 = 4,
  MPP_VO_SYNC_1080P25 = 5,
  MPP_VO_SYNC_1080P30 = 6,
  MPP_VO_SYNC_720P50 = 7,
  MPP_VO_SYNC_720P60 = 8,
  VO_OUTPUT_1080I50 = 9,
  VO_OUTPUT_1080I60 = 10,
  MPP_VO_SYNC_1080P50 = 11,
  MPP_VO_SYNC_1080P60 = 12,
  MPP_VO_SYNC_576P50 = 13,
  MPP_VO_SYNC_480P60 = 14,
  MPP_VO_SYNC_800x600_60 = 16,
  MPP_VO_SYNC_1024x768_60 = 17,
  MPP_VO_SYNC_1280x1024_60 = 18,
  MPP_VO_SYNC_1366x768_60 = 19,
  MPP_VO_SYNC_1440x900_60 = 20,
  MPP_VO_SYNC_1280x800_60 = 21,
  MPP_VO_SYNC_1680x1050_60 = 22,
  MPP_VO_SYNC_1600x1200_60 = 24,
  MPP_VO_SYNC_1920x1200_60 = 25,
  MPP_VO_SYNC_2560x1440_30 = 26,
  MPP_VO_SYNC_3840x2160_30 = 30,
  MPP_VO_SYNC_3840x2160_60 = 32,
};

// Device public attributes (15 words).
struct VoPubAttr {
  uint32_t bg_color;   // 0xRRGGBB shown where no window has a picture
  uint32_t intf_type;  // interface-type mask (0x24 on this system)
  int32_t intf_sync;   // VO_INTF_SYNC_E
  uint32_t sync_info[12];  // user timing, 0
};
static_assert(sizeof(VoPubAttr) == 15 * 4);

// Video layer attributes (10 words).
struct VoLayerAttr {
  MppRect disp_rect;
  MppSize image_size;
  uint32_t disp_frm_rt;
  int32_t pixel_format;
  int32_t double_frame;
  int32_t cluster_mode;
};
static_assert(sizeof(VoLayerAttr) == 10 * 4);

// Window attributes (6 words).
struct VoChnAttr {
  uint32_t priority;
  MppRect rect;
  int32_t deflicker;  // 1 on layer 3
};
static_assert(sizeof(VoChnAttr) == 6 * 4);

// Colour settings of a layer, and of the HDMI output (five words each).
struct VoCsc {
  int32_t csc_matrix;
  uint32_t luma;
  uint32_t contrast;
  uint32_t hue;
  uint32_t saturation;
};
static_assert(sizeof(VoCsc) == 5 * 4);

struct VoHdmiParam {
  VoCsc csc;
};
static_assert(sizeof(VoHdmiParam) == 5 * 4);

// Write-back of a device's output.
struct VoWbcAttr {
  MppSize target_size;
  int32_t pixel_format;
  uint32_t frame_rate;
};
static_assert(sizeof(VoWbcAttr) == 4 * 4);

struct VoWbcSource {
  int32_t source_type;  // 0 device
  uint32_t source_id;
};
static_assert(sizeof(VoWbcSource) == 2 * 4);

int32_t HI_MPI_VO_SetPubAttr(int32_t vo_dev, const VoPubAttr* attr);
int32_t HI_MPI_VO_GetPubAttr(int32_t vo_dev, VoPubAttr* attr);
int32_t HI_MPI_VO_Enable(int32_t vo_dev);
int32_t HI_MPI_VO_Disable(int32_t vo_dev);
int32_t HI_MPI_VO_SetVideoLayerAttr(int32_t vo_layer, const VoLayerAttr* attr);
int32_t HI_MPI_VO_GetVideoLayerAttr(int32_t vo_layer, VoLayerAttr* attr);
int32_t HI_MPI_VO_EnableVideoLayer(int32_t vo_layer);
int32_t HI_MPI_VO_DisableVideoLayer(int32_t vo_layer);
int32_t HI_MPI_VO_GetVideoLayerCSC(int32_t vo_layer, VoCsc* csc);
int32_t HI_MPI_VO_SetVideoLayerCSC(int32_t vo_layer, const VoCsc* csc);
int32_t HI_MPI_VO_SetChnAttr(int32_t vo_layer, int32_t vo_chn, const VoChnAttr* attr);
int32_t HI_MPI_VO_EnableChn(int32_t vo_layer, int32_t vo_chn);
int32_t HI_MPI_VO_DisableChn(int32_t vo_layer, int32_t vo_chn);
// Drops the window's held picture (clear_all 1: every queued picture too).
int32_t HI_MPI_VO_ClearChnBuffer(int32_t vo_layer, int32_t vo_chn, int32_t clear_all);
// How a video layer composes its windows: 0 one picture per window scaled into place
// (the layers' default), 1 one composed picture for the whole layer. Set while the layer is
// disabled.
int32_t mpp_vo_set_layer_partition_mode(int32_t vo_layer, int32_t mode);
// The device a video layer shows on. Layers 0 and 1 stay on devices 0 and 1; layer 2 starts
// on device 0 and moves: it is unbound from its device first, and only while it is disabled.
int32_t mpp_vo_bind_layer(int32_t vo_layer, int32_t vo_dev);
int32_t mpp_vo_unbind_layer(int32_t vo_layer, int32_t vo_dev);
// A paused window keeps showing its picture and lets the ones that come pass by; a step
// shows the next one that comes, only while paused; resume shows them all again.
int32_t mpp_vo_pause_chn(int32_t vo_layer, int32_t vo_chn);
int32_t mpp_vo_resume_chn(int32_t vo_layer, int32_t vo_chn);
int32_t mpp_vo_step_chn(int32_t vo_layer, int32_t vo_chn);
// A window's display frame rate (1 to 240; the layer's own rate until one is set).
int32_t mpp_vo_get_chn_frame_rate(int32_t vo_layer, int32_t vo_chn, int32_t* fps);
int32_t mpp_vo_set_chn_frame_rate(int32_t vo_layer, int32_t vo_chn, int32_t fps);
int32_t HI_MPI_VO_GetHdmiParam(int32_t vo_dev, VoHdmiParam* param);
int32_t HI_MPI_VO_SetHdmiParam(int32_t vo_dev, const VoHdmiParam* param);
// The write-back: the picture an output device composes, written back to memory at the
// write-back's size and rate, as the source {MPP_MOD_VO, wbc, 0} that a window or an
// encoder channel is bound to. Attributes and source are set while it is disabled.
int32_t HI_MPI_VO_SetWbcAttr(int32_t wbc, const VoWbcAttr* attr);
int32_t HI_MPI_VO_EnableWbc(int32_t wbc);
int32_t HI_MPI_VO_DisableWbc(int32_t wbc);
int32_t HI_MPI_VO_SetWbcSource(int32_t wbc, const VoWbcSource* source);
// One screen frame of a video layer: what the output the layer shows on composes now, at
// the output's size, as a semi-planar 4:2:0 picture that the platform lends until it is
// released (frame->frame holds its physical and mapped addresses). timeout in ms: -1 wait,
// 0 no waiting.
int32_t mpp_vo_get_screen_frame(int32_t vo_layer, VideoFrameInfo* frame, int32_t timeout_ms);
int32_t mpp_vo_release_screen_frame(int32_t vo_layer, const VideoFrameInfo* frame);

// ---- HDMI transmitter ----

constexpr int32_t MPP_HDMI_ID = 0;

// Events the platform reports on its "HI_HDMI_Event" thread.
enum : uint32_t {
  MPP_HDMI_EVENT_PLUGGED = 16,    // a sink is connected
  MPP_HDMI_EVENT_UNPLUGGED = 17,  // the sink is gone
};

// Output attributes (27 words), read from the platform and written back changed.
struct HdmiAttr {
  uint32_t hdmi_mode;      // 1 HDMI, 0 DVI
  uint32_t flag1;
  uint32_t enVideoFmt;     // HDMI video-format code
  uint32_t enVidOutMode;
  uint32_t eOutCscQuantization;
  uint32_t enDeepColorMode;
  uint32_t bxvYCCMode;
  uint32_t audio_enable;
  uint32_t enSoundIntf;
  uint32_t flag9;
  uint32_t enSampleRate;
  uint32_t u8DownSampleParm;  // low byte
  uint32_t enBitDepth;
  uint32_t u8I2SCtlVbit;      // low byte
  uint32_t flag14;
  uint32_t flag15;
  uint32_t bEnableSpdInfoFrame;
  uint32_t bEnableMpegInfoFrame;
  uint32_t bDebugFlag;
  uint32_t bHDCPEnable;
  uint32_t b3DEnable;
  uint32_t u83DParam;         // low byte
  uint32_t enDefaultMode;
  uint32_t further[4];
};
static_assert(sizeof(HdmiAttr) == 27 * 4);

// What the connected sink reports.
struct HdmiSinkCapability {
  int32_t connected;
  int32_t sink_power_on;
  int32_t real_edid;
  uint32_t native_video_fmt;
  uint32_t video_fmt_supported[64];  // 1 where the HDMI format code is supported
  int32_t support_hdmi;
  uint32_t max_tmds_clock;  // MHz
  uint8_t edid[512];
  uint32_t edid_len;
};

using HdmiEventFn = void (*)(uint32_t event, void* private_data);

// The registered callback; the platform keeps the pointer, so the record must outlive it.
struct HdmiCallback {
  HdmiEventFn event_fn;
  void* private_data;
};

// The HDMI transmitter's own initialisation; a second call while initialised succeeds.
int32_t mpp_hdmi_init();
int32_t mpp_hdmi_deinit();
// Opening an HDMI id that is already open succeeds.
int32_t HI_MPI_HDMI_Open(int32_t hdmi_id);
int32_t HI_MPI_HDMI_Close(int32_t hdmi_id);
int32_t HI_MPI_HDMI_Start(int32_t hdmi_id);
int32_t HI_MPI_HDMI_Stop(int32_t hdmi_id);
int32_t HI_MPI_HDMI_GetAttr(int32_t hdmi_id, HdmiAttr* attr);
int32_t HI_MPI_HDMI_SetAttr(int32_t hdmi_id, const HdmiAttr* attr);
int32_t HI_MPI_HDMI_GetSinkCapability(int32_t hdmi_id, HdmiSinkCapability* cap);
int32_t HI_MPI_HDMI_RegCallbackFunc(int32_t hdmi_id, const HdmiCallback* callback);
int32_t HI_MPI_HDMI_SetAVMute(int32_t hdmi_id, int32_t mute);
