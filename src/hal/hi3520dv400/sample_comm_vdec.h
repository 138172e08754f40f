// Video decode (VDEC) routines of the receiver: the buffer-pool, decoder-channel and
// processing-group attributes of a picture size, the decoder channels' start, stop and
// bindings, and the standby picture (a black JPEG) sent to the JPEG decoder channel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "port/mpp/mpp.h"

// The standby picture and the most of it that one send carries.
constexpr const char* SAMPLE_VDEC_BLACK_PICTURE = "/plor/blackImage.jpg";
constexpr uint32_t SAMPLE_VDEC_BLACK_PICTURE_MAX = 2073728;

// The decoder channels of the receiver: the stream and the standby picture.
constexpr int32_t SAMPLE_VDEC_CHN_STREAM = 0;
constexpr int32_t SAMPLE_VDEC_CHN_PICTURE = 1;

// Control word of a send-stream or luma thread.
enum VdecThreadCtrl : int32_t { VDEC_CTRL_RUN = 0, VDEC_CTRL_PAUSE = 1, VDEC_CTRL_STOP = 2 };

// Parameters of one send-stream thread (and of the luma thread of its channel).
struct VdecThreadParam {
  std::atomic<int32_t> control{VDEC_CTRL_RUN};
  int32_t payload_type = 0;
  int32_t chn_id = 0;
  char file_name[64] = {};
  uint32_t min_buffer_size = 0;  // bytes read per pass
  int32_t milli_sec = 0;         // send timeout
};

constexpr int SAMPLE_VDEC_MAX_CHN = 64;

// The receiver's decode paths: output device and layer, and the counts of the stream path
// (decoder channel 0 into processing group 0). The picture path (channel 1, group 1) is
// made outside these counts and goes with the system shutdown.
struct HalVdecCtx {
  int32_t vo_dev;
  int32_t vdec_chn_cnt;
  int32_t vpss_grp_cnt;
  // [i]: send-stream thread of channel i, [64 + i]: luma thread of channel i; 0 when none.
  pthread_t threads[2 * SAMPLE_VDEC_MAX_CHN];
  VdecThreadParam params[SAMPLE_VDEC_MAX_CHN];
  int32_t vo_layer;
};
extern HalVdecCtx g_vdec_ctx;

// ---- attribute fillers ----

// One pool of 3 blocks of width x height x 4 bytes.
void SAMPLE_COMM_VDEC_FillSysVbConf(VbConf* conf, const MppSize* size);
// The decoder's module pool: 5 blocks per channel of one decoded picture (H.265 also a
// pool of motion data).
void SAMPLE_COMM_VDEC_FillModVbConf(VbConf* conf, int32_t payload_type, const MppSize* size, int32_t chn_cnt);
// Records 0..count-1 for the payload type and size.
void SAMPLE_COMM_VDEC_FillChnAttr(int32_t count, VdecChnAttr* attr, int32_t payload_type, const MppSize* size);
// The one group record of the decode path (maximum size aligned to 16).
void SAMPLE_COMM_VDEC_FillVpssGrpAttr(int32_t count, VpssGrpAttr* attr, const MppSize* size);

// Bytes of one decoder picture block of the payload type at w x h (aligned to 256).
uint32_t SAMPLE_COMM_VDEC_PicBlockSize(int32_t payload_type, uint32_t w, uint32_t h);

// ---- pool, channels, bindings ----

int32_t SAMPLE_COMM_VDEC_InitModCommVb(const VbConf* conf);
// Channels 0..count-1 made and receiving; the first refusal's code (channels made stay).
int32_t SAMPLE_COMM_VDEC_Start(int32_t count, const VdecChnAttr* attr);
int32_t SAMPLE_COMM_VDEC_Stop(int32_t count);
int32_t SAMPLE_COMM_VDEC_BindVpss(int32_t vdec_chn, int32_t vpss_grp);
int32_t SAMPLE_COMM_VDEC_UnBindVpss(int32_t vdec_chn, int32_t vpss_grp);
void SAMPLE_COMM_VDEC_StopSendThreads(int32_t count, VdecThreadParam* params, pthread_t* threads);
void SAMPLE_COMM_VDEC_StopLumaThreads(int32_t count, VdecThreadParam* params, pthread_t* threads);

// ---- standby picture ----

// Sends /plor/blackImage.jpg to decoder channel 1: 0 sent (after a pause of 1 s), -1 no
// buffer, no file or refused by the decoder, -2 empty file.
int32_t SAMPLE_COMM_VDEC_SendBlackPicture();
// The same send without the pause after it, for a caller that must not stop for a second
// (the video feeder's move to the standby picture: a stream that comes back meanwhile
// would fill its FIFO and lose frames up to the next key frame).
int32_t sample_vdec_send_black_picture_unpaced();
// While cut, the sender's pause after a send ends at once: a teardown that waits for the
// threads which send the picture does not wait out their pauses.
void SAMPLE_COMM_VDEC_CutPauses(bool cut);

// ---- routines of the same family that the receiver does not use ----

void SAMPLE_COMM_VDEC_FillVoAttr(int32_t ignored, int32_t kind, VoPubAttr* pub, VoLayerAttr* layer);
// Per record: file name from the format (one %d: the record's index), decoder channel 1,
// payload type from the attributes, read length width x height x 3 / 2, timeout 0, run.
void SAMPLE_COMM_VDEC_FillThreadParam(int32_t count, VdecThreadParam* params, const VdecChnAttr* attr,
                                      const char* name_format);
int32_t SAMPLE_COMM_VDEC_SetVpssCrop(int32_t vpss_grp);
int32_t Sample_COMM_VPSS_StartCover(int32_t vpss_grp);
void SAMPLE_COMM_VDEC_FillVoDefaults(int32_t vo_dev, VoPubAttr* pub, VoLayerAttr* layer, int32_t n,
                                     VoChnAttr* chn);
// Send-stream threads ("hi_SendStream") and luma threads ("hi_GetChnLuma"), one per record.
void SAMPLE_COMM_VDEC_LaunchSendThreads(int32_t count, VdecThreadParam* params, pthread_t* threads);
void SAMPLE_COMM_VDEC_LaunchLumaThreads(int32_t count, VdecThreadParam* params, pthread_t* threads);
void* SAMPLE_COMM_VDEC_SendStreamThread(void* param);
void* SAMPLE_COMM_VDEC_GetLumaThread(void* param);
int32_t SAMPLE_COMM_VDEC_BindVo(int32_t vdec_chn, int32_t vo_layer, int32_t vo_chn);
int32_t SAMPLE_COMM_VDEC_UnBindVo(int32_t vdec_chn, int32_t vo_layer, int32_t vo_chn);
int32_t SAMPLE_COMM_VDEC_MemConfig();
// Video layer 2 on a device: partition mode 1, moved to the device (from device 0 first
// when the device is 2), its attributes set and enabled, then windows 0..count-1 set and
// enabled. 0, or the first refusal's code.
int32_t SAMPLE_COMM_VDEC_StartVoLayer(int32_t vo_dev, const VoLayerAttr* layer_attr, const VoChnAttr* chn_attr,
                                      int32_t count);
// The console on standard input: e exit, p pause or resume window 0 of layers 0 and 2, s
// step them while paused, a or d their frame rate (window 0 of layers 0-2) up or down by
// 10 within 10..120, q the state of decoder channels 0..count-1. The end of the input ends
// it too.
void SAMPLE_COMM_VDEC_CmdLoop(int32_t count, VdecThreadParam* params);
// The same console on another stream.
void SAMPLE_COMM_VDEC_CmdLoopOn(int32_t count, VdecThreadParam* params, FILE* in);
int32_t SAMPLE_COMM_Nop1();
int32_t SAMPLE_COMM_Nop2();
int32_t SAMPLE_COMM_Nop3();
int32_t SAMPLE_COMM_Nop4();
