// The audio family of the media routines: starting and stopping the audio units (AI, AO,
// AENC, ADEC), the intercom codec's set-up through /dev/tlv320aic31, the capture threads
// that feed the audio FIFO and the microphone queue, and the decoder-to-output bindings.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <vector>

#include "port/mpp/mpp.h"

// ---- intercom codec (TLV320AIC31) ----

constexpr const char* TLV320_DEV_PATH = "/dev/tlv320aic31";

// Driver request numbers of the codec's set-up sequence.
enum : uint32_t {
  TLV320_REQ_RESET = 51,
  TLV320_REQ_RATE = 36,
  TLV320_REQ_TRANSFER_MODE = 52,
  TLV320_REQ_DATA_OFFSET = 53,
};

// The 12-byte request record passed by address with every driver request. Word 0 holds
// bit fields (see the accessors), byte 4 the PCM data offset, bytes 8-11 the rate in Hz.
struct Tlv320Ctrl {
  uint32_t ctrl = 0;
  uint8_t data_offset = 0;
  uint8_t unused[3] = {0, 0, 0};
  uint32_t sample_rate = 0;
};
static_assert(sizeof(Tlv320Ctrl) == 12);

// Bit fields of Tlv320Ctrl::ctrl: {shift, width}.
struct Tlv320Field {
  uint32_t shift;
  uint32_t width;
};
constexpr Tlv320Field TLV320_CODEC_NO{0, 3};
constexpr Tlv320Field TLV320_SWITCH_A{5, 1};
constexpr Tlv320Field TLV320_SWITCH_B{6, 1};
constexpr Tlv320Field TLV320_LEVEL{7, 7};
constexpr Tlv320Field TLV320_RATE_CODE{14, 4};
constexpr Tlv320Field TLV320_FAMILY_44K{18, 1};
constexpr Tlv320Field TLV320_TWO_BIT{19, 2};
constexpr Tlv320Field TLV320_MASTER{21, 1};
constexpr Tlv320Field TLV320_TRANSFER{24, 2};

void tlv320_set(Tlv320Ctrl& c, Tlv320Field f, uint32_t value);
uint32_t tlv320_get(const Tlv320Ctrl& c, Tlv320Field f);

// One request of the set-up sequence with the record as it is sent.
struct Tlv320Request {
  uint32_t request;
  Tlv320Ctrl ctrl;
};

// The codec's whole set-up sequence for a work mode and rate, as SAMPLE_Tlv320_CfgAudio
// sends it (the reset first). False, with nothing in out, for a rate the codec has no code
// for; a work mode outside 0..5 gives the I2S master sequence.
bool tlv320_cfg_requests(int32_t work_mode, int32_t sample_rate, std::vector<Tlv320Request>* out);

int32_t SAMPLE_Tlv320_CfgAudio(int32_t work_mode, int32_t sample_rate);
int32_t SAMPLE_COMM_AUDIO_SetupTlv320(const AIO_ATTR_S* attr);
int32_t SAMPLE_COMM_AUDIO_CfgTlv320(const AIO_ATTR_S* attr);
int32_t SAMPLE_Tlv320_Disable();

// The stream files "audio.aac" and "audio_tlv.aac" (opened once, closed by the capture
// thread that owns each).
FILE* save_ai_fram();
// Closes both stream files, as in a process that just started: the next save_ai_fram opens
// them again (in the unit's root of that moment).
void sample_comm_audio_files_reset();

// ---- audio units ----

int32_t SAMPLE_COMM_AUDIO_StartAi(int32_t ai_dev, int32_t chn_cnt, AIO_ATTR_S* attr, uint32_t out_rate,
                                  int32_t resample, const void* vqe_attr, int32_t vqe_kind);
int32_t SAMPLE_COMM_AUDIO_StopAi(int32_t ai_dev, int32_t chn_cnt, int32_t resample, int32_t vqe);
int32_t SAMPLE_COMM_AUDIO_StartAo(int32_t ao_dev, int32_t chn_cnt, AIO_ATTR_S* attr, uint32_t in_rate,
                                  int32_t resample, const void* vqe_attr, int32_t vqe_kind);
int32_t SAMPLE_COMM_AUDIO_StopAo(int32_t ao_dev, int32_t chn_cnt, int32_t resample, int32_t vqe);
int32_t SAMPLE_COMM_AUDIO_StartAenc(int32_t chn_cnt, const AIO_ATTR_S* attr, int32_t payload_type);
int32_t SAMPLE_COMM_AUDIO_StopAenc(int32_t chn_cnt);
int32_t SAMPLE_COMM_AUDIO_StartAdec(int32_t adec_chn, int32_t payload_type);
int32_t SAMPLE_COMM_AUDIO_StopAdec(int32_t adec_chn);
int32_t SAMPLE_COMM_AUDIO_StopAll();
void SAMPLE_COMM_AUDIO_StopAllAi();
void SAMPLE_COMM_AUDIO_StopAllAo();
void SAMPLE_COMM_AUDIO_StopAllAenc();
void SAMPLE_COMM_AUDIO_StopAllAdec();

// The decoder channel of the received programme sound (the HDMI output); the others (the
// intercom's) do not mark the stream as damaged when a frame fails to decode.
constexpr int32_t AUDIO_STREAM_ADEC_CHN = 0;
// The sampling rate every audio output of the unit plays at.
constexpr int32_t AUDIO_OUTPUT_RATE = 48000;

// ---- threads ----

// The run flag is written by the stopper and read by the thread once per pass. `started`
// says a thread was created and not yet joined, so a thread that ended by itself is joined
// once by the next stop or start on its record. `wake` ends the thread's wait at once.
struct AiThreadCtl {
  std::atomic<int32_t> start{0};
  int32_t ai_dev = 0;
  int32_t ai_chn = 0;
  int32_t aenc_chn = 0;
  int32_t ao_dev = 0;
  int32_t ao_chn = 0;
  int32_t send_aenc = 0;
  int32_t send_ao = 0;
  pthread_t tid{};
  bool started = false;
  int wake = -1;
};

struct AencThreadCtl {
  std::atomic<int32_t> start{0};
  pthread_t tid{};
  int32_t aenc_chn = 0;
  int32_t adec_chn = 0;
  FILE* file = nullptr;
  int32_t send_adec = 0;
  bool started = false;
  int wake = -1;
};

struct AdecThreadCtl {
  std::atomic<int32_t> start{0};
  int32_t adec_chn = 0;
  FILE* file = nullptr;
  pthread_t tid{};
  bool started = false;
  int wake = -1;
};

struct AoVolThreadCtl {
  int32_t ao_dev = 0;
  std::atomic<int32_t> start{0};
  pthread_t tid{};
  bool started = false;
  int wake = -1;
};

extern AiThreadCtl g_ai_thread_ctl[MPP_AI_DEV_COUNT][MPP_AUDIO_CHN_COUNT];
extern AoVolThreadCtl g_ao_vol_thread_ctl[MPP_AO_DEV_COUNT];
extern AencThreadCtl g_aenc_thread_ctl[MPP_AENC_CHN_COUNT];
extern AdecThreadCtl g_adec_thread_ctl[MPP_ADEC_CHN_COUNT];

// Encoded frames the capture threads dropped whole because they would not fit their
// destination (the audio FIFO's slot, the intercom block).
extern std::atomic<uint64_t> g_audio_oversize_drops;

// The thread starters: 0, or -1 when the thread could not be created (the record's run
// flag is then clear again).
int32_t SAMPLE_COMM_AUDIO_StartAiThread(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn,
                                        int32_t aenc_chn);
int32_t SAMPLE_COMM_AUDIO_StartAiTlvThread(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn,
                                           int32_t aenc_chn);
int32_t SAMPLE_COMM_AUDIO_StartAiAoThread(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
int32_t SAMPLE_COMM_AUDIO_StartAencThread(int32_t aenc_chn, int32_t adec_chn, FILE* file);
int32_t SAMPLE_COMM_AUDIO_StartAdecThread(int32_t adec_chn, FILE* file);
int32_t SAMPLE_COMM_AUDIO_StartAdecTlvThread(int32_t adec_chn, FILE* file);

int32_t SAMPLE_COMM_AUDIO_StopAiThread(int32_t ai_dev, int32_t ai_chn);
int32_t SAMPLE_COMM_AUDIO_StopAencThread(int32_t aenc_chn);
int32_t SAMPLE_COMM_AUDIO_StopAdecThread(int32_t adec_chn);
int32_t SAMPLE_COMM_AUDIO_StopAllThreads();
// The output volume demonstration on an AO device (nothing in the unit starts it).
int32_t SAMPLE_COMM_AUDIO_StartAoVolThread(int32_t ao_dev);
int32_t SAMPLE_COMM_AUDIO_StopAoVolThread(int32_t ao_dev);
void* SAMPLE_COMM_AUDIO_AoVolProc(void* arg);

void* SAMPLE_COMM_AUDIO_AiProc(void* arg);
void* SAMPLE_COMM_AUDIO_AiProc_TLV(void* arg);
void* SAMPLE_COMM_AUDIO_AencProc(void* arg);
void* SAMPLE_COMM_AUDIO_AdecProc(void* arg);
void* SAMPLE_COMM_AUDIO_AdecProc_tlv(void* arg);

// ---- bindings ----

int32_t SAMPLE_COMM_AUDIO_BindAdecToAo(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn);
int32_t SAMPLE_COMM_AUDIO_UnbindAdecFromAo(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn);
int32_t SAMPLE_COMM_AUDIO_BindAiToAo(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn);
int32_t SAMPLE_COMM_AUDIO_UnbindAiFromAo(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn);
int32_t SAMPLE_COMM_AUDIO_BindAiToAenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
int32_t SAMPLE_COMM_AUDIO_UnbindAiFromAenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
