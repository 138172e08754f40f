// System and video-buffer pools of the media platform, picture sizes and buffer-block sizes,
// and processing (VPSS) groups: the common floor under both media sequences.
#pragma once

#include <cstdint>

#include "port/mpp/mpp.h"

// Picture-size codes.
enum PicSize : int32_t {
  PIC_QCIF = 0,
  PIC_CIF = 1,
  PIC_2CIF = 2,
  PIC_HD1 = 3,
  PIC_D1 = 4,
  PIC_960H = 5,
  PIC_QVGA = 8,
  PIC_VGA = 9,
  PIC_XGA = 10,
  PIC_SXGA = 11,
  PIC_UXGA = 12,
  PIC_QXGA = 13,
  PIC_WVGA = 14,
  PIC_WSXGA = 15,
  PIC_WUXGA = 16,
  PIC_WQXGA = 17,
  PIC_HD720 = 18,
  PIC_HD1080 = 19,
  PIC_HD1080_FIELD = 20,
};

// Video norms: 0 selects the 576-line standard-definition heights, any other the 480-line.
enum : int32_t { VIDEO_ENCODING_MODE_PAL = 0, VIDEO_ENCODING_MODE_NTSC = 1 };

constexpr uint32_t SAMPLE_SYS_ALIGN_WIDTH = 16;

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
