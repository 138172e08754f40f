// Video units: capture (VI), processing (VPSS), encoding (VENC), decoding (VDEC), overlay
// regions (RGN), and the video frame record they pass.
#pragma once

#include <cstdint>

#include "port/mpp/mpp_types.h"

// ---- video frames ----

struct MppSize {
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(MppSize) == 2 * 4);

struct MppRect {
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(MppRect) == 4 * 4);

// One picture in semi-planar YUV: plane 0 luma, plane 1 interleaved chroma.
struct VideoFrame {
  uint32_t width;
  uint32_t height;
  uint32_t field;  // 0 progressive frame, 1 top field, 2 bottom field
  int32_t pixel_format;
  uint32_t phys_addr[3];
  void* vir_addr[3];
  uint32_t stride[3];
  uint64_t pts;       // capture time in microseconds
  uint32_t time_ref;  // frame number
  uint32_t private_data;
};

struct VideoFrameInfo {
  VideoFrame frame;
  uint32_t pool_id;
};

// ---- VI (video capture) ----

constexpr int MPP_VI_DEV_COUNT = 8;
constexpr int MPP_VI_CHN_COUNT = 32;

// Device attributes (28 words).
struct ViDevAttr {
  int32_t intf_mode;      // 3 BT.1120, 0 BT.656
  int32_t work_mode;      // 0 one stream, 2 four multiplexed streams
  uint32_t comp_mask[2];  // component masks
  int32_t clk_edge;
  int32_t ad_chn_id[4];   // decoder-chip channel ids
  int32_t data_seq;
  // sync
  int32_t vsync;
  int32_t vsync_neg;
  int32_t hsync;
  int32_t hsync_neg;
  int32_t vsync_valid;
  int32_t vsync_valid_neg;
  // blanking
  uint32_t hsync_hfb;
  uint32_t hsync_act;
  uint32_t hsync_hbb;
  uint32_t vsync_vfb;
  uint32_t vsync_vact;
  uint32_t vsync_vbb;
  uint32_t vsync_vbfb;
  uint32_t vsync_vbact;
  uint32_t vsync_vbbb;
  // further options
  int32_t data_path;
  int32_t input_data_type;
  int32_t data_rev;
};
static_assert(sizeof(ViDevAttr) == 28 * 4);

// Channel attributes (13 words).
struct ViChnAttr {
  MppRect cap_rect;
  MppSize dest_size;
  int32_t cap_sel;       // 2 both fields
  int32_t scan_mode;     // 1 progressive, 0 interlaced
  int32_t pixel_format;  // 23
  int32_t mirror;
  int32_t flip;
  int32_t src_frame_rate;  // -1: no frame-rate control
  int32_t dst_frame_rate;
};
static_assert(sizeof(ViChnAttr) == 13 * 4);

struct ViChnBind {
  int32_t vi_dev;
  int32_t vi_way;
};
static_assert(sizeof(ViChnBind) == 2 * 4);

int32_t HI_MPI_VI_SetDevAttr(int32_t vi_dev, const ViDevAttr* attr);
int32_t HI_MPI_VI_EnableDev(int32_t vi_dev);
int32_t HI_MPI_VI_DisableDev(int32_t vi_dev);
int32_t HI_MPI_VI_SetChnAttr(int32_t vi_chn, const ViChnAttr* attr);
int32_t HI_MPI_VI_GetChnAttr(int32_t vi_chn, ViChnAttr* attr);
int32_t HI_MPI_VI_SetChnMinorAttr(int32_t vi_chn, const ViChnAttr* attr);
int32_t HI_MPI_VI_EnableChn(int32_t vi_chn);
int32_t HI_MPI_VI_DisableChn(int32_t vi_chn);
// The device way a channel is bound to; MPP_CODE_VI_UNBOUND when none.
int32_t HI_MPI_VI_GetChnBind(int32_t vi_chn, ViChnBind* bind);
int32_t HI_MPI_VI_BindChn(int32_t vi_chn, const ViChnBind* bind);

// ---- VPSS (processing groups) ----

constexpr int MPP_VPSS_GRP_COUNT = 256;
constexpr int MPP_VPSS_CHN_COUNT = 4;

// Group attributes (9 words).
struct VpssGrpAttr {
  uint32_t max_width;
  uint32_t max_height;
  int32_t pixel_format;
  int32_t ie_en;
  int32_t dci_en;
  int32_t nr_en;
  int32_t hist_en;
  int32_t es_en;
  int32_t die_mode;
};
static_assert(sizeof(VpssGrpAttr) == 9 * 4);

// Channel attributes (8 words).
struct VpssChnAttr {
  int32_t sp_en;
  int32_t border_en;
  uint32_t border_top;
  uint32_t border_bottom;
  uint32_t border_left;
  uint32_t border_right;
  uint32_t border_color;
  uint32_t reserved;  // kept 0
};
static_assert(sizeof(VpssChnAttr) == 8 * 4);

// Group parameters (9 words); the start clears the third.
struct VpssGrpParam {
  uint32_t param[9];
};
static_assert(sizeof(VpssGrpParam) == 9 * 4);

struct VpssPreScale {
  int32_t enable;
  MppSize dest_size;
};
static_assert(sizeof(VpssPreScale) == 3 * 4);

struct VpssCropInfo {
  int32_t enable;
  int32_t coordinate;  // 1 absolute pixels
  MppRect rect;
};
static_assert(sizeof(VpssCropInfo) == 6 * 4);

int32_t HI_MPI_VPSS_CreateGrp(int32_t grp, const VpssGrpAttr* attr);
int32_t HI_MPI_VPSS_DestroyGrp(int32_t grp);
int32_t HI_MPI_VPSS_StartGrp(int32_t grp);
int32_t HI_MPI_VPSS_StopGrp(int32_t grp);
int32_t HI_MPI_VPSS_GetGrpParam(int32_t grp, VpssGrpParam* param);
int32_t HI_MPI_VPSS_SetGrpParam(int32_t grp, const VpssGrpParam* param);
int32_t HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const VpssChnAttr* attr);
int32_t HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);
int32_t HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn);
int32_t HI_MPI_VPSS_SetPreScale(int32_t grp, const VpssPreScale* pre_scale);
int32_t HI_MPI_VPSS_SetGrpCrop(int32_t grp, const VpssCropInfo* crop);

// ---- VENC (encoder channels) ----

constexpr int MPP_VENC_CHN_COUNT = 128;

// Rate-control mode codes (word 8 of VencChnAttr).
enum : int32_t {
  MPP_RC_H264_CBR = 1,
  MPP_RC_H264_VBR = 2,
  MPP_RC_H264_AVBR = 3,
  MPP_RC_H264_FIXQP = 5,
  MPP_RC_MJPEG_CBR = 7,
  MPP_RC_MJPEG_VBR = 8,
  MPP_RC_MJPEG_FIXQP = 9,
  MPP_RC_H265_CBR = 10,
  MPP_RC_H265_VBR = 11,
  MPP_RC_H265_AVBR = 12,
  MPP_RC_H265_FIXQP = 14,
};

// Codec words of H.264 and H.265.
struct VencAttrH26x {
  uint32_t max_width;
  uint32_t max_height;
  uint32_t buf_size;
  uint32_t profile;
  uint32_t by_frame;
  uint32_t pic_width;
  uint32_t pic_height;
};
static_assert(sizeof(VencAttrH26x) == 7 * 4);

// Codec words of MJPEG and JPEG (JPEG keeps a seventh word 0).
struct VencAttrJpeg {
  uint32_t max_width;
  uint32_t max_height;
  uint32_t buf_size;
  uint32_t by_frame;
  uint32_t pic_width;
  uint32_t pic_height;
  uint32_t reserved;
};
static_assert(sizeof(VencAttrJpeg) == 7 * 4);

// Rate-control words of H.264/H.265 constant bit rate.
struct VencRcCbr {
  uint32_t gop;
  uint32_t stat_time;     // seconds
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t bit_rate;      // kbit/s
  uint32_t flut_level;
  uint32_t reserved[2];
};
static_assert(sizeof(VencRcCbr) == 8 * 4);

// Rate-control words of H.264/H.265 variable bit rate.
struct VencRcVbr {
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t max_bit_rate;
  uint32_t max_qp;
  uint32_t min_qp;
  uint32_t min_iqp;
};
static_assert(sizeof(VencRcVbr) == 8 * 4);

// Rate-control words of H.264/H.265 adaptive variable bit rate.
struct VencRcAvbr {
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t max_bit_rate;
  uint32_t reserved[3];
};
static_assert(sizeof(VencRcAvbr) == 8 * 4);

// Rate-control words of H.264/H.265 fixed QP.
struct VencRcFixQp {
  uint32_t gop;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t iqp;
  uint32_t pqp;
  uint32_t bqp;
  uint32_t reserved[2];
};
static_assert(sizeof(VencRcFixQp) == 8 * 4);

// Rate-control words of MJPEG constant bit rate.
struct VencRcMjpegCbr {
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t bit_rate;
  uint32_t flut_level;
  uint32_t reserved[3];
};
static_assert(sizeof(VencRcMjpegCbr) == 8 * 4);

// Rate-control words of MJPEG variable bit rate.
struct VencRcMjpegVbr {
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t max_bit_rate;
  uint32_t max_qfactor;
  uint32_t min_qfactor;
  uint32_t reserved[2];
};
static_assert(sizeof(VencRcMjpegVbr) == 8 * 4);

// Rate-control words of MJPEG fixed quality.
struct VencRcMjpegFixQp {
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t qfactor;
  uint32_t reserved[5];
};
static_assert(sizeof(VencRcMjpegFixQp) == 8 * 4);

// Channel attributes (22 words). Words 1..7 are the codec attributes and words 9..16 the
// rate-control parameters; their meaning depends on the payload type and the rate-control
// mode, so each is a union of the views above over the same words.
struct VencChnAttr {
  int32_t payload_type;  // 96 H.264, 265 H.265, 1002 MJPEG, 26 JPEG
  union {
    VencAttrH26x h26x;
    VencAttrJpeg jpeg;  // MJPEG and JPEG
    uint32_t words[7];
  } codec;
  int32_t rc_mode;  // MPP_RC_*, 0 for JPEG
  union {
    VencRcCbr cbr;
    VencRcVbr vbr;
    VencRcAvbr avbr;
    VencRcFixQp fixqp;
    VencRcMjpegCbr mjpeg_cbr;
    VencRcMjpegVbr mjpeg_vbr;
    VencRcMjpegFixQp mjpeg_fixqp;
    uint32_t words[8];
  } rc;
  uint32_t reserved17;
  int32_t gop_mode;       // 0 normal P, 1 dual P, 2 smart P
  uint32_t gop_param[3];  // the GOP mode's parameters
};
static_assert(sizeof(VencChnAttr) == 22 * 4);

// Channel state of HI_MPI_VENC_Query; the fourth word is the pack count of the next frame.
struct VencChnStat {
  uint32_t left_pics;
  uint32_t left_stream_bytes;
  uint32_t left_stream_frames;
  uint32_t cur_packs;
  uint32_t left_recv_pics;
  uint32_t left_enc_pics;
};
static_assert(sizeof(VencChnStat) == 6 * 4);

// NAL unit types of H.264 packs (data_type).
enum : uint32_t {
  MPP_H264_NAL_P_SLICE = 1,
  MPP_H264_NAL_IDR = 5,
  MPP_H264_NAL_SEI = 6,
  MPP_H264_NAL_SPS = 7,
  MPP_H264_NAL_PPS = 8,
};
// The data_type of a JPEG channel's pack: the picture's file, from its start marker to its
// end marker.
constexpr uint32_t MPP_JPEG_PACK_PICTURE = 0;

// One piece of an encoded frame (136 bytes on the unit): for H.264 one NAL unit, with its
// 4-byte start code, at addr[0 .. len); for JPEG the picture's file.
struct VencPack {
  uint32_t phys_addr;
  uint8_t* addr;       // the bytes, in the program's address space
  uint32_t len;        // their length
  uint64_t pts;        // capture time in microseconds
  uint32_t frame_end;  // 1 on the last pack of the frame
  uint32_t data_type;  // H.264 NAL unit type
  uint32_t reserved7;
  uint32_t offset;     // offset of the payload within the bytes
  uint32_t data_num;
  uint32_t pack_info[24];
};

// One encoded frame (376 bytes on the unit): an array of packs and their number. The caller
// provides the array (sized from VencChnStat::cur_packs) and the pack count it holds.
struct VencStream {
  VencPack* packs;
  uint32_t pack_count;
  uint32_t seq;
  uint32_t stream_info[91];
};

// Where the channel's stream buffer lies.
struct VencStreamBufInfo {
  uint32_t phys_addr;
  void* user_addr;
  uint32_t buf_size;
};

// Intra refresh: {1, 1, lines, 10}.
struct VencIntraRefresh {
  int32_t refresh_enable;
  int32_t islice_enable;
  uint32_t refresh_line_num;
  uint32_t req_iqp;
};
static_assert(sizeof(VencIntraRefresh) == 4 * 4);

// Number of pictures to take, for a single snapshot.
struct VencRecvPicParam {
  int32_t recv_pic_num;
};
static_assert(sizeof(VencRecvPicParam) == 1 * 4);

int32_t HI_MPI_VENC_CreateChn(int32_t chn, const VencChnAttr* attr);
int32_t HI_MPI_VENC_DestroyChn(int32_t chn);
int32_t HI_MPI_VENC_GetChnAttr(int32_t chn, VencChnAttr* attr);
int32_t HI_MPI_VENC_StartRecvPic(int32_t chn);
// Takes recv_pic_num pictures more (from its binding or sent to it), then none until the next
// start.
int32_t HI_MPI_VENC_StartRecvPicEx(int32_t chn, const VencRecvPicParam* param);
int32_t HI_MPI_VENC_StopRecvPic(int32_t chn);
// Hands the channel one picture (semi-planar 4:2:0 at the channel's picture size), which the
// encoder reads at the frame record's physical addresses; refused while the channel takes
// no pictures. timeout in ms: -1 wait, 0 no waiting.
int32_t mpp_venc_send_frame(int32_t chn, const VideoFrameInfo* frame, int32_t timeout_ms);
// A descriptor that selects readable while an encoded frame waits; negative on failure.
int32_t HI_MPI_VENC_GetFd(int32_t chn);
int32_t HI_MPI_VENC_Query(int32_t chn, VencChnStat* stat);
// The next frame into stream->packs (stream->pack_count entries available); timeout in ms,
// -1 to wait, 0 not to wait. Refused when the array is too small for the frame.
int32_t HI_MPI_VENC_GetStream(int32_t chn, VencStream* stream, int32_t timeout_ms);
// Gives back the frame of the last GetStream.
int32_t HI_MPI_VENC_ReleaseStream(int32_t chn, VencStream* stream);
int32_t HI_MPI_VENC_GetStreamBufInfo(int32_t chn, VencStreamBufInfo* info);
int32_t HI_MPI_VENC_SetIntraRefresh(int32_t chn, const VencIntraRefresh* refresh);

// ---- VDEC (decoder channels) ----

constexpr int MPP_VDEC_CHN_COUNT = 64;

// Channel attributes (8 words).
struct VdecChnAttr {
  int32_t payload_type;
  uint32_t buf_size;   // stream buffer, bytes
  uint32_t priority;
  uint32_t pic_width;
  uint32_t pic_height;
  uint32_t codec[3];   // H.264: ref frames 2, mode 1, 0; JPEG: mode 1, 1
};
static_assert(sizeof(VdecChnAttr) == 8 * 4);

// One piece of stream to decode.
struct VdecStream {
  uint8_t* addr;
  uint32_t len;
  uint64_t pts;
  int32_t end_of_frame;
  int32_t end_of_stream;
};

// Luma statistics of the last decoded picture.
struct VdecChnLuma {
  uint64_t pts;
  uint64_t luma_pix_sum;
  uint32_t luma_pix_average;
};

// State of a decoder channel.
struct VdecChnStat {
  int32_t payload_type;
  uint32_t left_stream_bytes;   // bytes of a frame sent in pieces whose end has not come
  uint32_t left_stream_frames;  // frames waiting for the decoder
  uint32_t left_pics;           // decoded pictures not yet handed on
  int32_t receiving;            // 1 between StartRecvStream and StopRecvStream
  uint32_t recv_stream_frames;  // frames taken since the channel was made or reset
  uint32_t dec_pics;            // pictures decoded and handed on since then
  uint32_t error_frames;        // frames refused since then (undecodable, picture too large)
};
static_assert(sizeof(VdecChnStat) == 8 * 4);

int32_t HI_MPI_VDEC_CreateChn(int32_t chn, const VdecChnAttr* attr);
int32_t HI_MPI_VDEC_DestroyChn(int32_t chn);
int32_t HI_MPI_VDEC_StartRecvStream(int32_t chn);
int32_t HI_MPI_VDEC_StopRecvStream(int32_t chn);
// timeout in ms: -1 wait, 0 no waiting.
int32_t HI_MPI_VDEC_SendStream(int32_t chn, const VdecStream* stream, int32_t timeout_ms);
int32_t mpp_vdec_reset_chn(int32_t chn);
int32_t mpp_vdec_get_chn_luma(int32_t chn, VdecChnLuma* luma);
int32_t mpp_vdec_query(int32_t chn, VdecChnStat* stat);

// ---- RGN (overlay regions on processing groups) ----

constexpr int MPP_RGN_HANDLE_COUNT = 128;

enum : int32_t {
  MPP_RGN_OVERLAY = 0,
  MPP_RGN_COVER = 1,
};

// Region attributes: type, then for an overlay its pixel format, background and size.
struct RgnAttr {
  int32_t type;
  int32_t pixel_format;
  uint32_t bg_color;
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(RgnAttr) == 5 * 4);

// Placement of a region on a channel.
struct RgnChnAttr {
  int32_t show;
  int32_t type;
  int32_t point_x;  // overlay position
  int32_t point_y;
  uint32_t fg_alpha;
  uint32_t bg_alpha;
  uint32_t layer;
  MppRect cover_rect;  // cover rectangle
  uint32_t cover_color;
};
static_assert(sizeof(RgnChnAttr) == 12 * 4);

struct RgnBitmap {
  int32_t pixel_format;
  uint32_t width;
  uint32_t height;
  void* data;
};

int32_t HI_MPI_RGN_Create(int32_t handle, const RgnAttr* attr);
int32_t mpp_rgn_destroy(int32_t handle);
int32_t HI_MPI_RGN_AttachToChn(int32_t handle, const MppChn* chn, const RgnChnAttr* attr);
int32_t mpp_rgn_detach_from_chn(int32_t handle, const MppChn* chn);
int32_t mpp_rgn_set_display_attr(int32_t handle, const MppChn* chn, const RgnChnAttr* attr);
int32_t HI_MPI_RGN_SetBitMap(int32_t handle, const RgnBitmap* bitmap);
