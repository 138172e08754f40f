// Audio units: input (AI), output (AO), encoder (AENC) and decoder (ADEC) channels, and the
// codec plug-in registration through which an outside codec serves a payload type.
#pragma once

#include <cstdint>

#include "port/mpp/mpp_types.h"

constexpr int AI_MAX_DEV = 2;
constexpr int AIO_MAX_CHN = 16;
constexpr int AO_MAX_DEV = 2;
constexpr int AENC_MAX_CHN = 49;
constexpr int ADEC_MAX_CHN = 32;
constexpr int AENC_MAX_CODECS = 20;
constexpr int ADEC_MAX_CODECS = 20;

// Encode result that means "no output this time".
constexpr uint32_t AENC_NO_OUTPUT = 0xFCFCFCFCu;

// Audio device attributes (ten words).
struct AIO_ATTR_S {
  uint32_t enSamplerate;    // Hz
  uint32_t enBitwidth;      // 0 8-bit, 1 16-bit, 2 24-bit
  uint32_t enWorkmode;      // audio-interface mode
  uint32_t enSoundmode;     // 0 mono, 1 stereo
  uint32_t u32FlagWord;
  uint32_t u32FrmNum;       // frames buffered
  uint32_t u32PtNumPerFrm;  // points per frame and channel
  uint32_t u32ChnCnt;
  uint32_t u32CountWord;    // 0 is replaced by 16 before the attributes are set
  uint32_t u32LastWord;
};
static_assert(sizeof(AIO_ATTR_S) == 10 * 4);

// One audio frame: one sample buffer per channel, u32Len bytes each.
struct AUDIO_FRAME_S {
  uint32_t enBitwidth;
  uint32_t enSoundmode;
  void* pVirAddr[2];  // [0] left, [1] right
  uint32_t u32PhyAddr[2];
  uint64_t u64TimeStamp;
  uint32_t u32Seq;
  uint32_t u32Len;
  uint32_t u32PoolId[2];
};

// The echo-reference frame that goes with a captured frame (unused: pass NULL).
struct AEC_FRAME_S {
  AUDIO_FRAME_S stRefFrame;
  int32_t bValid;
  int32_t bSysBind;
};

// One encoded audio frame.
struct AudioStream {
  uint8_t* pStream;
  uint32_t u32PhyAddr;
  uint32_t u32Len;
  uint64_t u64TimeStamp;
  uint32_t u32Seq;
};

// AI channel parameters: frames kept for the program.
struct AiChnParam {
  uint32_t u32UsrFrmDepth;
};
static_assert(sizeof(AiChnParam) == 1 * 4);

// Encoder channel: payload type, points per frame, buffer (frames), codec attributes.
struct AencChnAttr {
  int32_t enType;
  uint32_t u32PtNumPerFrm;
  uint32_t u32BufSize;
  void* pValue;
};

// Decoder channel: payload type, buffer (frames), mode (1 stream, 0 pack), codec attributes.
struct AdecChnAttr {
  int32_t enType;
  uint32_t u32BufSize;
  int32_t enMode;
  void* pValue;
};

enum : int32_t {
  ADEC_MODE_PACK = 0,
  ADEC_MODE_STREAM = 1,
};

// ---- codec plug-ins ----

// An encoder: open(attributes, instance out), encode(instance, frame, output, length out),
// close(instance). Encoding runs in the thread that calls HI_MPI_AENC_SendFrame.
struct AencCodecRegistration {
  uint32_t enType;
  uint32_t u32MaxFrmLen;
  char aszName[16];
  int32_t (*pfnOpenEncoder)(void* encoder_attr, void** encoder);
  int32_t (*pfnEncodeFrm)(void* encoder, const AUDIO_FRAME_S* data, uint8_t* out_buf,
                          uint32_t* out_len);
  int32_t (*pfnCloseEncoder)(void* encoder);
};

// A decoder: open, decode(instance, input in/out, bytes left in/out, PCM out, length out,
// channels out), get-frame-info, close, reset. Decoding runs on "hi_Adec_Dec".
struct AdecCodecRegistration {
  uint32_t enType;
  char aszName[16];
  int32_t (*pfnOpenDecoder)(void* decoder_attr, void** decoder);
  int32_t (*pfnDecodeFrm)(void* decoder, uint8_t** in_buf, int32_t* left_bytes,
                          uint16_t* out_buf, uint32_t* out_len, uint32_t* chns);
  int32_t (*pfnGetFrmInfo)(void* decoder, void* info);
  int32_t (*pfnCloseDecoder)(void* decoder);
  int32_t (*pfnResetDecoder)(void* decoder);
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
                           AEC_FRAME_S* aec, int32_t timeout_ms);
int32_t HI_MPI_AI_ReleaseFrame(int32_t ai_dev, int32_t ai_chn, const AUDIO_FRAME_S* frame,
                               const AEC_FRAME_S* aec);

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
int32_t HI_MPI_AO_SetVolume(int32_t ao_dev, int32_t volume_db);
int32_t mpp_ao_set_mute(int32_t ao_dev, int32_t mute);

// ---- AENC ----
int32_t HI_MPI_AENC_CreateChn(int32_t aenc_chn, const AencChnAttr* attr);
int32_t HI_MPI_AENC_DestroyChn(int32_t aenc_chn);
// Encodes the frame in the calling thread. aec may be NULL.
int32_t HI_MPI_AENC_SendFrame(int32_t aenc_chn, const AUDIO_FRAME_S* frame,
                              const AEC_FRAME_S* aec);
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
