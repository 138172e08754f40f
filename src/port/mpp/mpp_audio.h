// Audio units: input (AI), output (AO), encoder (AENC) and decoder (ADEC) channels, and the
// codec plug-in registration through which an outside codec serves a payload type.
#pragma once

#include <cstdint>

#include "port/mpp/mpp_types.h"

constexpr int MPP_AI_DEV_COUNT = 2;
constexpr int MPP_AUDIO_CHN_COUNT = 16;
constexpr int MPP_AO_DEV_COUNT = 2;
constexpr int MPP_AENC_CHN_COUNT = 49;
constexpr int MPP_ADEC_CHN_COUNT = 32;
constexpr int MPP_AENC_CODEC_COUNT = 20;
constexpr int MPP_ADEC_CODEC_COUNT = 20;

// Room the platform gives a decoder's decode callback for its output: 16-bit samples, all
// channels counted (two channels of 2048 points). A decoder must never write more.
constexpr uint32_t MPP_ADEC_MAX_OUT_SAMPLES = 2 * 2048;

// Encode result that means "no output this time".
constexpr uint32_t MPP_AENC_NO_OUTPUT = 0xFCFCFCFCu;

// Audio device attributes (ten words).
struct AIO_ATTR_S {
  uint32_t sample_rate;     // Hz
  uint32_t enBitwidth;      // 0 8-bit, 1 16-bit, 2 24-bit
  uint32_t work_mode;       // audio-interface mode
  uint32_t enSoundmode;     // 0 mono, 1 stereo
  uint32_t flag_word;
  uint32_t frame_count;     // frames buffered
  uint32_t u32PtNumPerFrm;  // points per frame and channel
  uint32_t chn_count;
  uint32_t count_word;      // 0 is replaced by 16 before the attributes are set
  uint32_t last_word;
};
static_assert(sizeof(AIO_ATTR_S) == 10 * 4);

// One audio frame: one sample buffer per channel, u32Len bytes each.
struct AUDIO_FRAME_S {
  uint32_t enBitwidth;
  uint32_t enSoundmode;
  void* pVirAddr[2];  // [0] left, [1] right
  uint32_t phys_addr[2];
  uint64_t pts;
  uint32_t seq;
  uint32_t u32Len;
  uint32_t pool_id[2];
};

// The echo-reference frame that goes with a captured frame (unused: pass NULL).
struct AecFrame {
  AUDIO_FRAME_S ref_frame;
  int32_t valid;
  int32_t sys_bind;
};

// One encoded audio frame.
struct AudioStream {
  uint8_t* addr;
  uint32_t phys_addr;
  uint32_t u32Len;
  uint64_t pts;
  uint32_t seq;
};

// AI channel parameters: frames kept for the program.
struct AiChnParam {
  uint32_t user_frame_depth;
};
static_assert(sizeof(AiChnParam) == 1 * 4);

// Encoder channel: payload type, points per frame, buffer (frames), codec attributes.
struct AencChnAttr {
  int32_t payload_type;
  uint32_t u32PtNumPerFrm;
  uint32_t u32BufSize;
  void* codec_attr;
};

// Decoder channel: payload type, buffer (frames), mode (1 stream, 0 pack), codec attributes.
struct AdecChnAttr {
  int32_t payload_type;
  uint32_t u32BufSize;
  int32_t enMode;
  void* codec_attr;
};

enum : int32_t {
  MPP_ADEC_BY_PACK = 0,
  MPP_ADEC_BY_STREAM = 1,
};

// ---- codec plug-ins ----

// An encoder: open(attributes, instance out), encode(instance, frame, output, length out),
// close(instance). Encoding runs in the thread that calls HI_MPI_AENC_SendFrame.
struct AencCodecRegistration {
  uint32_t payload_type;
  uint32_t max_frame_len;
  char name[16];
  int32_t (*open_encoder)(void* encoder_attr, void** encoder);
  int32_t (*encode_frame)(void* encoder, const AUDIO_FRAME_S* data, uint8_t* out_buf,
                          uint32_t* out_len);
  int32_t (*close_encoder)(void* encoder);
};

// A decoder: open, decode(instance, input in/out, bytes left in/out, PCM out, length out,
// channels out), get-frame-info, close, reset. Decoding runs on "hi_Adec_Dec". The PCM out
// holds MPP_ADEC_MAX_OUT_SAMPLES; the decoder writes one frame there, interleaved when it has
// two channels, and gives the bytes of one channel's samples as the length.
struct AdecCodecRegistration {
  uint32_t payload_type;
  char name[16];
  int32_t (*open_decoder)(void* decoder_attr, void** decoder);
  int32_t (*decode_frame)(void* decoder, uint8_t** in_buf, int32_t* left_bytes,
                          uint16_t* out_buf, uint32_t* out_len, uint32_t* chns);
  int32_t (*get_frame_info)(void* decoder, void* info);
  int32_t (*close_decoder)(void* decoder);
  int32_t (*reset_decoder)(void* decoder);
};

int32_t mpp_aenc_register_encoder(int32_t* handle, const AencCodecRegistration* codec);
int32_t mpp_adec_register_decoder(int32_t* handle, const AdecCodecRegistration* codec);

// ---- AI ----
int32_t HI_MPI_AI_SetPubAttr(int32_t ai_dev, const AIO_ATTR_S* attr);
int32_t HI_MPI_AI_Enable(int32_t ai_dev);
int32_t HI_MPI_AI_Disable(int32_t ai_dev);
int32_t HI_MPI_AI_EnableChn(int32_t ai_dev, int32_t ai_chn);
int32_t HI_MPI_AI_DisableChn(int32_t ai_dev, int32_t ai_chn);
int32_t HI_MPI_AI_EnableReSmp(int32_t ai_dev, int32_t ai_chn, uint32_t out_rate);
int32_t HI_MPI_AI_DisableReSmp(int32_t ai_dev, int32_t ai_chn);
int32_t HI_MPI_AI_EnableVqe(int32_t ai_dev, int32_t ai_chn);
int32_t HI_MPI_AI_DisableVqe(int32_t ai_dev, int32_t ai_chn);
int32_t HI_MPI_AI_GetChnParam(int32_t ai_dev, int32_t ai_chn, AiChnParam* param);
int32_t HI_MPI_AI_SetChnParam(int32_t ai_dev, int32_t ai_chn, const AiChnParam* param);
// A descriptor that selects readable while a captured frame waits; negative on failure.
int32_t HI_MPI_AI_GetFd(int32_t ai_dev, int32_t ai_chn);
// timeout in ms: -1 wait, 0 no waiting. aec may be NULL.
int32_t HI_MPI_AI_GetFrame(int32_t ai_dev, int32_t ai_chn, AUDIO_FRAME_S* frame,
                           AecFrame* aec, int32_t timeout_ms);
int32_t HI_MPI_AI_ReleaseFrame(int32_t ai_dev, int32_t ai_chn, const AUDIO_FRAME_S* frame,
                               const AecFrame* aec);

// ---- AO ----
int32_t HI_MPI_AO_SetPubAttr(int32_t ao_dev, const AIO_ATTR_S* attr);
int32_t HI_MPI_AO_Enable(int32_t ao_dev);
int32_t HI_MPI_AO_Disable(int32_t ao_dev);
int32_t HI_MPI_AO_EnableChn(int32_t ao_dev, int32_t ao_chn);
int32_t HI_MPI_AO_DisableChn(int32_t ao_dev, int32_t ao_chn);
int32_t HI_MPI_AO_EnableReSmp(int32_t ao_dev, int32_t ao_chn, uint32_t in_rate);
// Refused on a channel without resampling.
int32_t HI_MPI_AO_DisableReSmp(int32_t ao_dev, int32_t ao_chn);
int32_t HI_MPI_AO_DisableVqe(int32_t ao_dev, int32_t ao_chn);
// timeout in ms: -1 wait, 0 no waiting.
int32_t HI_MPI_AO_SendFrame(int32_t ao_dev, int32_t ao_chn, const AUDIO_FRAME_S* frame,
                            int32_t timeout_ms);
// How full an output channel's queue is: frames it holds at most, room left, frames waiting
// to be played.
struct AoChnState {
  uint32_t u32ChnTotalNum;
  uint32_t u32ChnFreeNum;
  uint32_t u32ChnBusyNum;
};
int32_t HI_MPI_AO_QueryChnStat(int32_t ao_dev, int32_t ao_chn, AoChnState* state);
int32_t HI_MPI_AO_SetVolume(int32_t ao_dev, int32_t volume_db);
int32_t mpp_ao_set_mute(int32_t ao_dev, int32_t mute);

// ---- AENC ----
int32_t HI_MPI_AENC_CreateChn(int32_t aenc_chn, const AencChnAttr* attr);
int32_t HI_MPI_AENC_DestroyChn(int32_t aenc_chn);
// Encodes the frame in the calling thread. aec may be NULL.
int32_t HI_MPI_AENC_SendFrame(int32_t aenc_chn, const AUDIO_FRAME_S* frame,
                              const AecFrame* aec);
// timeout in ms: -1 wait, 0 no waiting.
int32_t HI_MPI_AENC_GetStream(int32_t aenc_chn, AudioStream* stream, int32_t timeout_ms);
int32_t HI_MPI_AENC_ReleaseStream(int32_t aenc_chn, const AudioStream* stream);
int32_t mpp_aenc_get_fd(int32_t aenc_chn);

// ---- ADEC ----
int32_t HI_MPI_ADEC_CreateChn(int32_t adec_chn, const AdecChnAttr* attr);
int32_t HI_MPI_ADEC_DestroyChn(int32_t adec_chn);
// block 1 waits for room in the channel's buffer, 0 does not.
int32_t HI_MPI_ADEC_SendStream(int32_t adec_chn, const AudioStream* stream, int32_t block);
int32_t HI_MPI_ADEC_ClearChnBuf(int32_t adec_chn);
