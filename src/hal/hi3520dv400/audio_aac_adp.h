// The AAC codec adapter: an AAC encoder and decoder plugged into the platform's audio
// encoder and decoder under the payload types 37 and 42, on top of the platform's AAC kit.
#pragma once

#include <cstdint>

#include "port/mpp/aac_kit.h"
#include "port/mpp/mpp.h"

// Codec attributes handed through the channel creation to the open callbacks.
enum : int32_t {
  AAC_TYPE_AACLC = 0,
  AAC_TYPE_EAAC = 1,
  AAC_TYPE_EAACPLUS = 2,
  AAC_TYPE_AACLD = 3,
  AAC_TYPE_AACELD = 4,
};
enum : int32_t {
  AAC_BPS_8 = 0,
  AAC_BPS_16 = 1,
  AAC_BPS_24 = 2,
};
enum : int32_t {
  AAC_SOUND_MONO = 0,
  AAC_SOUND_STEREO = 1,
};

struct AacEncAttr {
  int32_t enAACType;
  int32_t enBitRate;    // bit/s
  int32_t enSmpRate;    // Hz
  int32_t enBitWidth;   // only AAC_BPS_16
  int32_t enSoundMode;
  int32_t enTransType;
  int16_t s16BandWidth;  // Hz, 0 = the kit's choice
};

struct AacDecAttr {
  int32_t enTransType;
  // 1: a decoding failure marks the received stream as damaged (aac_decode_error), as the
  // programme sound's decoder does; 0: the failure costs the frame alone (the intercom's
  // decoder, whose frames have nothing to do with the picture).
  int32_t s32FlushOnError = 1;
  // The sampling rate of the output the decoder feeds, in Hz; a frame of another rate is
  // refused rather than played at the wrong pitch. 0: any rate.
  int32_t s32OutRate = 0;
};

// Result codes of the adapter.
constexpr int32_t AAC_ERR_AENC_ILLEGAL_PARAM = static_cast<int32_t>(0xA0178003u);
constexpr int32_t AAC_ERR_AENC_NULL_PTR = static_cast<int32_t>(0xA0178006u);
constexpr int32_t AAC_ERR_AENC_NOMEM = static_cast<int32_t>(0xA017800Cu);
constexpr int32_t AAC_ERR_ADEC_ILLEGAL_PARAM = static_cast<int32_t>(0xA0188003u);
constexpr int32_t AAC_ERR_ADEC_NOMEM = static_cast<int32_t>(0xA018800Cu);
constexpr int32_t AAC_ERR_ADEC_DECODER = static_cast<int32_t>(0xA0188040u);
constexpr int32_t AAC_ERR_ADEC_NO_SYNC = static_cast<int32_t>(0xA0188041u);

// The longest encoded frame the adapter hands on: the intercom block (256 bytes) is the
// smaller of the two places encoded frames go (the audio FIFO's slot holds 300). The
// encoder's peak rate is capped to it; a longer frame is dropped whole.
constexpr uint32_t AAC_ENC_MAX_FRAME_BYTES = 256;
// The decoder's output: one frame of at most 2048 samples per channel, two channels.
constexpr uint32_t AAC_DEC_MAX_CHANNELS = 2;
constexpr uint32_t AAC_DEC_OUT_SAMPLES = 2048 * AAC_DEC_MAX_CHANNELS;

int32_t RegisterAacEncoderTypes();
int32_t RegisterAacDecoderTypes();

int32_t OpenAACEncoder(void* pEncoderAttr, void** ppEncoder);
int32_t EncodeAACFrm(void* pEncoder, const AUDIO_FRAME_S* pstData, uint8_t* pu8Outbuf, uint32_t* pu32OutLen);
int32_t CloseAACEncoder(void* pEncoder);

int32_t OpenAACDecoder(void* pDecoderAttr, void** ppDecoder);
// The PCM output holds AAC_DEC_OUT_SAMPLES 16-bit samples (the platform's decoder gives
// that buffer); the input is read only within *ps32LeftByte bytes.
int32_t DecodeAACFrm(void* pDecoder, uint8_t** pu8Inbuf, int32_t* ps32LeftByte, uint16_t* pu16Outbuf,
                     uint32_t* pu32OutLen, uint32_t* pu32Chns);
int32_t GetAACFrmInfo(void* pDecoder, void* pInfo);
int32_t CloseAACDecoder(void* pDecoder);
int32_t ResetAACDecoder(void* pDecoder);

int32_t AencCheckAACAttr(const AacEncAttr* attr);
int32_t AdecCheckAACAttr(const AacDecAttr* attr);
int32_t AencAACCheckConfig(const AacEncConfig* config);
int32_t AencCheckLcBitRate(const AacEncConfig* config);
int32_t AencCheckEaacBitRate(const AacEncConfig* config);
int32_t AencCheckEaacPlusBitRate(const AacEncConfig* config);
int32_t AencCheckLdBitRate(const AacEncConfig* config);
int32_t AencCheckEldBitRate(const AacEncConfig* config);

// The encoder and decoder instances the open callbacks hand out.
struct AacEncoderState {
  AacKitEncoder* handle;
  AacEncAttr attr;
};
struct AacDecoderState {
  AacKitDecoder* handle;
  int32_t enTransType;
  int32_t flush_on_error;
  int32_t out_rate;
};
