// Video output (VO) and HDMI routines: output timings and their sizes, device, layer and
// windows, bindings to processing groups, and the HDMI transmitter with its hot-plug events.
#pragma once

#include <cstdint>

#include "port/mpp/mpp.h"

// Window layouts of a video layer: 1, 4, 9 or 16 windows.
enum VoLayout : int32_t { VO_LAYOUT_ONE = 0, VO_LAYOUT_2X2 = 1, VO_LAYOUT_3X3 = 2, VO_LAYOUT_4X4 = 3 };

// HDMI video-format codes that the conversion produces.
enum : uint32_t {
  MPP_HDMI_FMT_1080P60 = 0,
  MPP_HDMI_FMT_1080P50 = 1,
  MPP_HDMI_FMT_1080P30 = 2,
  MPP_HDMI_FMT_1080P25 = 3,
  MPP_HDMI_FMT_1080P24 = 4,
  MPP_HDMI_FMT_1080I60 = 5,
  MPP_HDMI_FMT_1080I50 = 6,
  MPP_HDMI_FMT_720P60 = 7,
  MPP_HDMI_FMT_720P50 = 8,
  MPP_HDMI_FMT_576P50 = 9,
  MPP_HDMI_FMT_480P60 = 10,
  MPP_HDMI_FMT_PAL = 11,
  MPP_HDMI_FMT_NTSC = 14,
  MPP_HDMI_FMT_800x600_60 = 20,
  MPP_HDMI_FMT_1024x768_60 = 21,
  MPP_HDMI_FMT_1280x800_60 = 23,
  MPP_HDMI_FMT_1280x1024_60 = 24,
  MPP_HDMI_FMT_1366x768_60 = 25,
  MPP_HDMI_FMT_1440x900_60 = 26,
  MPP_HDMI_FMT_1600x1200_60 = 29,
  MPP_HDMI_FMT_2560x1440_30 = 34,
  MPP_HDMI_FMT_2560x1600_60 = 36,
  MPP_HDMI_FMT_3840x2160_30 = 40,
};

// The process-lifetime callback record (its private data points at the HDMI id).
extern HdmiCallback g_hdmi_callback;

int32_t SAMPLE_COMM_VO_GetWH(int32_t intf_sync, uint32_t* width, uint32_t* height, uint32_t* frame_rate);
int32_t SAMPLE_COMM_VO_StartDev(int32_t vo_dev, const VoPubAttr* pub_attr);
int32_t SAMPLE_COMM_VO_StopDev(int32_t vo_dev);
int32_t SAMPLE_COMM_VO_StartLayer(int32_t vo_layer, const VoLayerAttr* layer_attr);
int32_t SAMPLE_COMM_VO_StopLayer(int32_t vo_layer);
int32_t SAMPLE_COMM_VO_StartChn(int32_t vo_layer, int32_t mode);
int32_t SAMPLE_COMM_VO_StopChn(int32_t vo_layer, int32_t mode);
int32_t SAMPLE_COMM_VO_BindVpss(int32_t vo_layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn);
int32_t SAMPLE_COMM_VO_UnBindVpss(int32_t vo_layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn);

// The HDMI format of a sync code; a code without one prints "Unkonw VO_INTF_SYNC_E value!"
// and leaves *video_fmt as it was.
int32_t SAMPLE_COMM_VO_HdmiConvertSync(int32_t intf_sync, uint32_t* video_fmt);
// Opens the HDMI transmitter, registers the hot-plug handler and sets its attributes; 0.
int32_t SAMPLE_COMM_VO_HdmiStart(int32_t intf_sync);
int32_t SAMPLE_COMM_VO_HdmiShutdown();
void SAMPLE_COMM_VO_HdmiEventCallback(uint32_t event, void* private_data);
void SAMPLE_COMM_VO_HdmiOnHotplug(void* private_data);
void SAMPLE_COMM_VO_HdmiOnUnplug(void* private_data);

// Routines of the same family that the sequences do not use.
int32_t SAMPLE_COMM_VO_MemConfig(int32_t vo_dev, const char* mmz_name);
int32_t SAMPLE_COMM_VO_StartWbc(int32_t wbc, const VoWbcAttr* attr);
int32_t SAMPLE_COMM_VO_StopWbc(int32_t wbc);
int32_t SAMPLE_COMM_WBC_BindVo(int32_t wbc, const VoWbcSource* source);
int32_t SAMPLE_COMM_Vpss_BindVpss(int32_t dst_grp, int32_t dst_chn, int32_t src_grp, int32_t src_chn);
int32_t SAMPLE_COMM_VO_BindWbcChn(int32_t vo_dev, int32_t vo_layer, int32_t vo_chn);
int32_t SAMPLE_COMM_VO_UnBindWbcChn(int32_t vo_layer, int32_t vo_chn);
int32_t SAMPLE_COMM_VO_BindViChn(int32_t vo_layer, int32_t vo_chn, int32_t vi_chn);
int32_t SAMPLE_COMM_VO_UnBindViChn(int32_t vo_layer, int32_t vo_chn);
int32_t SAMPLE_COMM_VO_SnapStart(int32_t venc_chn, const MppSize* size);
int32_t SAMPLE_COMM_VO_SnapStop(int32_t venc_chn);
// One snapshot of what video layer 4 shows, through the JPEG channel SnapStart made: the
// layer's screen frame (waited for up to 100 ms) is sent to the channel for one picture,
// which is waited for up to 2 s and saved with SAMPLE_COMM_VO_SaveSnap; the stream and the
// screen frame are given back and the channel stops taking pictures. 0, or -1 after a
// failure line.
int32_t SAMPLE_COMM_VO_SnapProcess(int32_t venc_chn);
// Writes the packs of an encoded picture to "snap_%d.jpg" in the working directory, the
// number counting up from 0 on each file saved; 0, or -1 after a failure line.
int32_t SAMPLE_COMM_VO_SaveSnap(const VencStream* stream);
