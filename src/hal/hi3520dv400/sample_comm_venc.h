// Encoder channel (VENC): the H.264 channel of the transmitter, made from the encoder start
// parameters, bound to its processing channel and stopped again; and the encoded-stream
// thread that carries every access unit into the video FIFO.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "common/relaxed_atomic.h"
#include "port/mpp/mpp.h"

// The encoder start parameters: fifteen signed words in this order.
struct HalVencParam {
  int32_t venc_chn;
  int32_t payload_type;
  int32_t video_norm;
  int32_t pic_size;
  int32_t rc_mode;
  int32_t profile;
  int32_t gop;
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
  int32_t u32BitRate;  // kbit/s
  int32_t width;
  int32_t height;
  int32_t vi_mode;
  int32_t vpss_grp_cnt;
  int32_t vpss_grp;
};
static_assert(sizeof(HalVencParam) == 15 * 4);

// Rate-control modes of the start parameters.
enum HalRcMode : int32_t { HAL_RC_CBR = 0, HAL_RC_VBR = 1, HAL_RC_AVBR = 2, HAL_RC_FIXQP = 3 };

// Fills the channel attributes from the parameters: 0, -1 for a rate-control mode the
// payload has no row for, or MPP_CODE_VENC_UNSUPPORTED for a payload type outside
// {26, 96, 265, 1002}.
int32_t sample_venc_build_attr(const HalVencParam& param, VencChnAttr* attr);

// Creates and starts the channel: 0, -1, the platform's code of a refused creation, or
// MPP_CODE_VENC_UNSUPPORTED.
int32_t TQ_SAMPLE_COMM_VENC_Start(HalVencParam param);
int32_t SAMPLE_COMM_VENC_BindVpss(int32_t venc_chn, int32_t vpss_grp, int32_t vpss_chn);
int32_t SAMPLE_COMM_VENC_UnBindVpss(int32_t venc_chn, int32_t vpss_grp, int32_t vpss_chn);
int32_t SAMPLE_COMM_VENC_Stop(int32_t venc_chn);

// Routines of the same family that the sequences do not use.
int32_t SAMPLE_COMM_VENC_Start(int32_t venc_chn, int32_t payload_type, int32_t norm, int32_t pic_size,
                               int32_t rc_mode, uint32_t profile);
// gop_attr: 16 bytes, copied into words 18..21 for H.264 and H.265.
int32_t SAMPLE_COMM_VENC_StartEx(int32_t venc_chn, int32_t payload_type, int32_t norm, int32_t pic_size,
                                 int32_t rc_mode, uint32_t profile, const void* gop_attr);
int32_t SAMPLE_COMM_VENC_GetGopAttr(int32_t gop_mode, uint32_t gop_attr[4], int32_t flag);
int32_t SAMPLE_COMM_VENC_MemConfig();
int32_t SAMPLE_COMM_VENC_BindVi(int32_t venc_chn, int32_t vi_chn);
int32_t SAMPLE_COMM_VENC_UnBindVi(int32_t venc_chn, int32_t vi_chn);
int32_t SAMPLE_COMM_VENC_BindVo(int32_t vo_dev, int32_t vo_chn, int32_t venc_chn);
int32_t SAMPLE_COMM_VENC_UnBindVo(int32_t venc_chn, int32_t vo_dev, int32_t vo_chn);
int32_t SAMPLE_COMM_VDEC_BindVenc(int32_t vdec_chn, int32_t venc_chn);
int32_t SAMPLE_COMM_VDEC_UnBindVenc(int32_t vdec_chn, int32_t venc_chn);

// ---- encoded-stream thread ----

// Control record shared by the launcher, the thread and the join.
struct VencStreamCtl {
  RelaxedAtomic<int32_t> run;        // 1 while the thread is to go on
  RelaxedAtomic<int32_t> chn_cnt;    // channels 0 .. chn_cnt-1
  RelaxedAtomic<int32_t> frame_rate; // stored by the launcher
};
extern VencStreamCtl g_venc_stream_ctl;
// Handle of the running thread; 0 when none.
extern pthread_t g_venc_stream_thread;

// Starts the thread that carries the encoder's frames into the video FIFO and waits for its
// set-up: 0 once the thread waits on its channels; non-zero when the thread could not be
// created or its set-up failed (it has ended then).
int32_t SAMPLE_COMM_VENC_LaunchStreamThread(int32_t chn_cnt, int32_t frame_rate);
// Stops the thread (its wait ends at once) and waits for its end; 0.
int32_t SAMPLE_COMM_VENC_JoinStreamThread();
// The thread itself; argument: the control record.
void* SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t(void* arg);
// File suffix of a payload type (at most 10 characters, postfix has room for 11).
int32_t SAMPLE_COMM_VENC_GetFilePostfix(int32_t payload_type, char* postfix);

// Routines of the same family that the sequences do not use.
int32_t SAMPLE_COMM_VENC_StartStreamThread(int32_t chn_cnt);
int32_t SAMPLE_COMM_VENC_StartFileThread(int32_t chn_cnt);
void* SAMPLE_COMM_VENC_GetVencStreamProc(void* arg);
int32_t SAMPLE_COMM_VENC_WritePacks(FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_WriteH264Packs(FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_WriteH265Packs(FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_WriteMjpegPacks(FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_WriteJpegPacks(FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_WriteStreamByType(int32_t payload_type, FILE* file, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_SaveFile(FILE* file, const VencStreamBufInfo* buf_info, const VencStream* stream);
int32_t SAMPLE_COMM_VENC_SnapStart(int32_t venc_chn, const MppSize* size);
int32_t SAMPLE_COMM_VENC_SnapStop(int32_t venc_chn);
int32_t SAMPLE_COMM_VENC_SnapProcess(int32_t venc_chn);
int32_t SAMPLE_COMM_VENC_SaveSnap(const VencStreamBufInfo* buf_info, const VencStream* stream);
void SAMPLE_COMM_VENC_ReadYuvPlanes(FILE* file, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t width, uint32_t height,
                                    uint32_t luma_stride, uint32_t chroma_stride);
int32_t SAMPLE_COMM_VENC_PlanarToSemiPlanar(uint8_t* y, uint32_t luma_stride, uint8_t* u, uint32_t u_stride,
                                            uint8_t* v, uint32_t v_stride, uint32_t width, uint32_t height);
