// Video capture (VI): devices and channels of the capture path, started from the live input
// format, and its binding to processing group 0.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/device_state.h"
#include "port/mpp/mpp.h"

// Capture modes. The transmitter uses 6 (progressive 1920 x 1080 on BT.1120) and 11
// (interlaced 1080-line input on BT.1120).
enum CaptureMode : int32_t {
  CAPTURE_MODE_8X720P = 4,
  CAPTURE_MODE_16X720P = 5,
  CAPTURE_MODE_1080P = 6,
  CAPTURE_MODE_2X1080P = 7,
  CAPTURE_MODE_4X1080P = 8,
  CAPTURE_MODE_8X1080P = 9,
  CAPTURE_MODE_2X1080P_BT656 = 10,
  CAPTURE_MODE_1080I = 11,
  CAPTURE_MODE_12 = 12,
  CAPTURE_MODE_13 = 13,
  CAPTURE_MODE_16X720_SD = 14,
  CAPTURE_MODE_16X960_SD = 15,
  CAPTURE_MODE_MIXED_16 = 16,
  CAPTURE_MODE_MIXED_17 = 17,
  CAPTURE_MODE_2160P = 18,
};

// Devices and channels of a mode: device k is k x dev_step, channel k is k x chn_step.
struct SampleViParam {
  int32_t dev_cnt;
  int32_t dev_interval;
  int32_t chn_cnt;
  int32_t chn_interval;
};

int32_t SAMPLE_COMM_VI_Mode2Param(int32_t mode, SampleViParam* param);
int32_t SAMPLE_COMM_VI_Mode2Size(int32_t mode, int32_t norm, MppRect* cap_rect, MppSize* dest_size);
// Copies the mode's device template into attr; -1 for a mode without one. Used by the
// device start; attr is cleared first.
int32_t sample_kv_vi_dev_template(int32_t mode, ViDevAttr* attr);
void SAMPLE_COMM_VI_SetMask(int32_t dev, ViDevAttr* attr);

// The capture path from the input format; skip_dev 1 restarts the channels only.
int32_t sample_kv_vi_start(int32_t mode, int32_t norm, const HalVideoInfo* info, int32_t skip_dev);
// One channel from the input format (size given, scan and frame rate from info);
// orientation 1 mirrors, 2 flips.
int32_t sample_kv_vi_startChn(int32_t chn, const MppRect* cap_rect, const MppSize* dest_size, int32_t mode,
                              int32_t orientation, const HalVideoInfo* info);
int32_t SAMPLE_COMM_VI_StartDev(int32_t dev, int32_t mode);
int32_t SAMPLE_COMM_VI_BindVpss(int32_t mode);
int32_t SAMPLE_COMM_VI_UnBindVpss(int32_t mode);
int32_t SAMPLE_COMM_VI_Stop(int32_t mode);

// Routines of the same family that the sequences do not use.
int32_t SAMPLE_COMM_VI_StartChn(int32_t chn, const MppRect* cap_rect, const MppSize* dest_size, int32_t mode,
                                int32_t orientation);
int32_t SAMPLE_COMM_VI_GetDev(int32_t mode, int32_t chn);
int32_t SAMPLE_COMM_VI_ADStart(int32_t mode, int32_t norm);
int32_t SAMPLE_TW2865_CfgV(int32_t norm, int32_t mode);
int32_t SAMPLE_TW2960_CfgV(int32_t norm, int32_t mode);
int32_t SAMPLE_TP2823_CfgV(int32_t norm, int32_t mode);
int32_t SAMPLE_NVP6134_CfgV(int32_t norm, int32_t mode);
int32_t SAMPLE_COMM_VI_Dummy();
int32_t SAMPLE_COMM_VI_ChipIdToCount(uint32_t chip_id);
int32_t SAMPLE_COMM_VI_BindVo(int32_t vi_chn, int32_t vo_dev, int32_t vo_chn);
int32_t SAMPLE_COMM_VI_UnBindVo(int32_t vi_chn, int32_t vo_dev, int32_t vo_chn);
int32_t SAMPLE_COMM_VI_ChangeCapSize(int32_t chn, uint32_t cap_width, uint32_t cap_height, uint32_t dest_width,
                                     uint32_t dest_height);
int32_t SAMPLE_COMM_VI_ChangeDestSize(int32_t chn, uint32_t width, uint32_t height);
int32_t SAMPLE_COMM_VI_MixCap_Start(int32_t mode, int32_t norm);
int32_t SAMPLE_COMM_VI_ChangeMixCap(int32_t chn, int32_t minor_on, int32_t frame_rate);
int32_t SAMPLE_COMM_VI_GetVFrameFromYUV(FILE* file, uint32_t width, uint32_t height, uint32_t stride,
                                        VideoFrameInfo* frame_info);
void SAMPLE_COMM_VI_ReadYuvPlanes(FILE* file, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t width, uint32_t height,
                                  uint32_t luma_stride, uint32_t chroma_stride);
int32_t SAMPLE_COMM_VI_PlanarToSemiPlanar(uint8_t* y, uint32_t luma_stride, uint8_t* u, uint32_t u_stride, uint8_t* v,
                                          uint32_t v_stride, uint32_t width, uint32_t height);
