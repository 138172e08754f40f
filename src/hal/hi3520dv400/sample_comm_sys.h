// System and video-buffer pools of the media platform, picture sizes and buffer-block sizes,
// and processing (VPSS) groups: the common floor under both media sequences.
#pragma once

#include <cstdint>

#include "port/mpp/mpp.h"

// Picture-size codes, named by width x height. The SD codes give a width and all, half or a
// quarter of the norm's lines (576 for norm 0, else 480); code 3 has no size.
enum PicSize : int32_t {
  PIC_SIZE_SD_180_QUARTER = 0,
  PIC_SIZE_SD_360_HALF = 1,
  PIC_SIZE_SD_360 = 2,
  PIC_SIZE_UNSIZED_3 = 3,
  PIC_SIZE_SD_720 = 4,
  PIC_SIZE_SD_960 = 5,
  PIC_SIZE_320x240 = 8,
  PIC_SIZE_640x480 = 9,
  PIC_SIZE_1024x768 = 10,
  PIC_SIZE_1400x1050 = 11,
  PIC_SIZE_1600x1200 = 12,
  PIC_SIZE_2048x1536 = 13,
  PIC_SIZE_854x480 = 14,
  PIC_SIZE_1680x1050 = 15,
  PIC_SIZE_1920x1200 = 16,
  PIC_SIZE_2560x1600 = 17,
  PIC_SIZE_1280x720 = 18,
  PIC_SIZE_1920x1080 = 19,
  PIC_SIZE_1920x540 = 20,
};

// Video norms: 0 selects the 576-line standard-definition heights, any other the 480-line.
enum : int32_t { VIDEO_NORM_576 = 0, VIDEO_NORM_480 = 1 };

constexpr uint32_t MPP_STRIDE_ALIGN = 16;

// Width and height of a picture-size code; -1 (size untouched) for a code without a size.
int32_t SAMPLE_COMM_SYS_GetPicSize(int32_t norm, int32_t pic_size, MppSize* size);
// Bytes of one video-buffer block for pictures of that size; 0xFFFFFFFF on a bad input.
uint32_t SAMPLE_COMM_SYS_CalcPicVbBlkSize(int32_t norm, int32_t pic_size, int32_t pixel_format,
                                          uint32_t align_width, int32_t compress);
// Clears what an earlier run left, then configures and starts the pools and the system.
int32_t SAMPLE_COMM_SYS_Init(const VbConf* vb_conf);
// System exit, module pools, pools and pool exit; the result of the pool exit.
int32_t SAMPLE_COMM_SYS_Shutdown();

// Groups 0..grp_cnt-1 with channels 0..chn_cnt-1 each; the attributes are built from size
// when attr is NULL.
int32_t SAMPLE_COMM_VPSS_Start(int32_t grp_cnt, const MppSize* size, int32_t chn_cnt, const VpssGrpAttr* attr);
int32_t SAMPLE_COMM_VPSS_Stop(int32_t grp_cnt, int32_t chn_cnt);

// Routines of the same family that the sequences do not use.
int32_t SAMPLE_COMM_SYS_RegWrite32(uint32_t phys_addr, uint32_t value);
int32_t SAMPLE_COMM_SYS_RegRead32(uint32_t phys_addr, uint32_t* value);
uint32_t SAMPLE_COMM_SYS_CalcHistVbBlkSize(int32_t norm, int32_t pic_size, const MppSize* hist_blk_size,
                                           uint32_t align_width);
int32_t SAMPLE_COMM_SYS_MemConfig();
int32_t SAMPLE_COMM_VPSS_MemConfig();
// Writes the file suffix of a payload type into postfix (room for 11 bytes).
int32_t SAMPLE_COMM_SYS_Payload2FilePostfix(int32_t payload_type, char* postfix);
int32_t SAMPLE_COMM_EnableVpssPreScale(int32_t grp, uint32_t width, uint32_t height);
int32_t SAMPLE_COMM_DisableVpssPreScale(int32_t grp, uint32_t width, uint32_t height);
