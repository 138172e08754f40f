// The AAC codec adapter: the encoder and decoder callbacks that the platform's audio encoder
// and decoder call for payload types 37 and 42, over the platform's AAC kit.
#include "hal/hi3520dv400/audio_aac_adp.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/device_state.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "port/port.h"

namespace {

constexpr const char* kSourceFile = "hal/hi3520dv400/audio_aac_adp";

// A NULL argument is a fault of the caller: say where and end the process.
[[noreturn]] void assert_failed(const char* func, int line, const char* cond) {
  hal_printf("\nASSERT failed at:\n  >File name: %s\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n",
             kSourceFile, func, line, cond);
  port_exit(-1);
}
// The do/while wrapper makes the macro a single statement, and __func__ and __LINE__ expand where
// it is used, so the message names the callback. Because assert_failed does not return, code after
// the check can rely on the pointer being non-null.
#define AAC_ASSERT(cond)                                       \
  do {                                                         \
    if (!(cond)) assert_failed(__func__, __LINE__, #cond);     \
  } while (0)

#define AAC_INFO(text) hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", __func__, __LINE__, text)

// One row of a bit-rate table: limits and recommendations in bit/s for one sample rate.
struct BitRateRow {
  // The sample rate is matched exactly, with no rounding to a neighbouring row. The limits are
  // inclusive; the recommended values appear in the error message and decide nothing.
  int32_t rate;
  int32_t min_mono, min_stereo;
  int32_t max_mono, max_stereo;
  int32_t rec_mono, rec_stereo;
};

constexpr BitRateRow kLcRates[] = {
    {8000, 16000, 16000, 48000, 96000, 24000, 32000},
    {16000, 24000, 24000, 96000, 192000, 48000, 48000},
    {22050, 32000, 32000, 132000, 265000, 64000, 48000},
    {24000, 32000, 32000, 144000, 288000, 48000, 48000},
    {32000, 32000, 32000, 192000, 320000, 48000, 128000},
    {44100, 48000, 48000, 265000, 320000, 64000, 128000},
    {48000, 48000, 48000, 288000, 320000, 64000, 128000},
};
// Unlike the LC, LD and ELD tables, this one and kEaacPlusRates have no 8000 Hz row, so that rate
// is refused for both formats.
constexpr BitRateRow kEaacRates[] = {
    {16000, 24000, 24000, 48000, 96000, 32000, 32000},
    {22050, 32000, 32000, 64000, 128000, 48000, 64000},
    {24000, 32000, 32000, 64000, 128000, 48000, 64000},
    {32000, 32000, 32000, 64000, 128000, 48000, 64000},
    {44100, 32000, 32000, 64000, 128000, 48000, 64000},
    {48000, 32000, 32000, 64000, 128000, 48000, 64000},
};
// Stereo only: the mono columns repeat the stereo ones.
constexpr BitRateRow kEaacPlusRates[] = {
    {16000, 16000, 16000, 48000, 48000, 32000, 32000},
    {22050, 16000, 16000, 64000, 64000, 32000, 32000},
    {24000, 16000, 16000, 64000, 64000, 32000, 32000},
    {32000, 16000, 16000, 64000, 64000, 32000, 32000},
    {44100, 16000, 16000, 64000, 64000, 48000, 48000},
    {48000, 16000, 16000, 64000, 64000, 48000, 48000},
};
constexpr BitRateRow kLdRates[] = {
    {8000, 16000, 16000, 96000, 192000, 24000, 48000},
    {16000, 24000, 32000, 192000, 320000, 48000, 96000},
    {22050, 32000, 48000, 256000, 320000, 48000, 96000},
    {24000, 32000, 48000, 256000, 320000, 64000, 128000},
    {32000, 48000, 64000, 320000, 320000, 64000, 128000},
    {44100, 64000, 44000, 320000, 320000, 128000, 256000},
    {48000, 64000, 64000, 320000, 320000, 128000, 256000},
};
constexpr BitRateRow kEldRates[] = {
    {8000, 32000, 64000, 96000, 192000, 32000, 64000},
    {16000, 16000, 32000, 256000, 320000, 48000, 96000},
    {22050, 24000, 32000, 256000, 320000, 48000, 96000},
    {24000, 24000, 32000, 256000, 320000, 64000, 128000},
    {32000, 32000, 64000, 320000, 320000, 64000, 128000},
    {44100, 96000, 192000, 320000, 320000, 128000, 256000},
    {48000, 96000, 192000, 320000, 320000, 128000, 256000},
};

// What check_format needs for one coder format: the texts for its messages and the bit-rate table
// to search. The rows are pointed to, not copied, so the table must outlive the entry.
struct FormatCheck {
  int32_t format;
  const char* prefix;
  const char* channels_msg;  // printf text with nChannelsOut and nChannelsIn
  const BitRateRow* rows;
  size_t row_count;
};

// N is deduced from the array, so row_count follows the table when rows are added or removed.
template <size_t N>
constexpr FormatCheck format_check(int32_t format, const char* prefix, const char* channels_msg,
                                   const BitRateRow (&rows)[N]) {
  return {format, prefix, channels_msg, rows, N};
}

// check_format uses the format value as the index into this array, so each entry must stand at the
// position equal to its AAC_KIT_FORMAT_ value. Reordering the entries would check a format against
// another one's limits.
constexpr FormatCheck kFormatChecks[] = {
    format_check(AAC_KIT_FORMAT_LC, "AACLC", "AACLC nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", kLcRates),
    format_check(AAC_KIT_FORMAT_EAAC, "EAAC", "EAAC nChannelsOut(%d) is not equal to nChannelsIn(%d)\n", kEaacRates),
    format_check(AAC_KIT_FORMAT_EAACPLUS, "EAACPLUS", "EAACPLUS nChannelsOut(%d) and nChannelsIn(%d) should be 2\n",
                 kEaacPlusRates),
    format_check(AAC_KIT_FORMAT_LD, "AACLD", "AACLD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", kLdRates),
    format_check(AAC_KIT_FORMAT_ELD, "AACELD", "AACELD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", kEldRates),
};

// Checks run from format to channels, sample rate and bit rate, and the first failure ends them. A
// coderFormat that differs from the expected format is refused without a message; the other
// failures print one.
int32_t check_format(const AacEncConfig* c, int32_t format) {
  const FormatCheck& f = kFormatChecks[format];
  if (c->coderFormat != format) return AAC_ERR_AENC_ILLEGAL_PARAM;
  // EAACPLUS needs two channels on both sides. The other formats ask for equal counts, since input
  // and output are described by the same bit-rate columns.
  const bool channels_ok = format == AAC_KIT_FORMAT_EAACPLUS ? (c->nChannelsIn == 2 && c->nChannelsOut == 2)
                                                              : c->nChannelsIn == c->nChannelsOut;
  if (!channels_ok) {
    hal_printf(f.channels_msg, c->nChannelsOut, c->nChannelsIn);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  const BitRateRow* row = nullptr;
  for (size_t i = 0; i < f.row_count; ++i)
    if (f.rows[i].rate == c->sampleRate) row = &f.rows[i];
  if (!row) {
    hal_printf("%s invalid samplerate(%d)\n", f.prefix, c->sampleRate);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // A count of 1 selects the mono columns; any other count uses the stereo ones.
  const bool mono = c->nChannelsIn == 1;
  const int32_t lo = mono ? row->min_mono : row->min_stereo;
  const int32_t hi = mono ? row->max_mono : row->max_stereo;
  const int32_t rec = mono ? row->rec_mono : row->rec_stereo;
  // For LC at 16000 Hz in mono the range is 24000 to 96000: 96000 passes, while 100000 is refused
  // with 48000 printed as the recommendation.
  if (c->bitRate < lo || c->bitRate > hi) {
    hal_printf("%s %d Hz bitRate(%d) should be %d ~ %d, recommed %d\n", f.prefix, row->rate, c->bitRate, lo, hi, rec);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  return 0;
}

// Counts samples per channel, not the total over both channels. EncodeAACFrm demands exactly this
// many in each input frame and treats -1 as an unknown coder type.
int32_t samples_per_frame(int32_t type) {
  switch (type) {
    case AAC_TYPE_AACLC:
      return 1024;
    case AAC_TYPE_EAAC:
    case AAC_TYPE_EAACPLUS:
      return 2048;
    case AAC_TYPE_AACLD:
    case AAC_TYPE_AACELD:
      return 512;
    default:
      return -1;
  }
}

// Marks the stream as damaged, so that the receiver empties its FIFOs and starts afresh;
// only a decoder of the received programme sound does (the intercom's failures cost their
// frame alone).
void raise_decode_error(const AacDecoderState* state) {
  if (state->flush_on_error) g_device.aac_decode_error = 1;
}

}  // namespace

// These wrappers fix the expected format for check_format. They read the config without a null
// test, so the caller must pass a valid pointer, as AencAACCheckConfig does after its own test.
int32_t AencCheckLcBitRate(const AacEncConfig* c) { return check_format(c, AAC_KIT_FORMAT_LC); }
int32_t AencCheckEaacBitRate(const AacEncConfig* c) { return check_format(c, AAC_KIT_FORMAT_EAAC); }
int32_t AencCheckEaacPlusBitRate(const AacEncConfig* c) { return check_format(c, AAC_KIT_FORMAT_EAACPLUS); }
int32_t AencCheckLdBitRate(const AacEncConfig* c) { return check_format(c, AAC_KIT_FORMAT_LD); }
int32_t AencCheckEldBitRate(const AacEncConfig* c) { return check_format(c, AAC_KIT_FORMAT_ELD); }

// Tests the fields common to the formats first, then hands over to the check for the chosen
// format. A null config gives an error code here, whereas the codec callbacks end the process on a
// null argument.
int32_t AencAACCheckConfig(const AacEncConfig* c) {
  if (!c) {
    AAC_INFO("pconfig is null");
    return AAC_ERR_AENC_NULL_PTR;
  }
  if (c->coderFormat < AAC_KIT_FORMAT_LC || c->coderFormat > AAC_KIT_FORMAT_ELD) {
    hal_printf("aacenc coderFormat(%d) invalid\n", c->coderFormat);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  if (c->quality < 0 || c->quality > 3) {
    hal_printf("aacenc quality(%d) invalid\n", c->quality);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  if (c->bitsPerSample != 16) {
    hal_printf("aacenc bitsPerSample(%d) should be 16\n", c->bitsPerSample);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  if (c->transtype < 0 || c->transtype >= 3) {
    hal_printf("invalid transtype(%d), not in [0, 2]\n", c->transtype);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // Zero leaves the bandwidth to the kit. Otherwise the upper limit is half the sample rate, the
  // highest frequency sampled sound can carry: at 48000 Hz the accepted range is 1000 to 24000.
  if (c->bandWidth != 0 && (c->bandWidth < 1000 || c->bandWidth > c->sampleRate / 2)) {
    hal_printf("AAC bandWidth(%d) should be 0, or 1000 ~ %d\n", c->bandWidth, c->sampleRate / 2);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  switch (c->coderFormat) {
    case AAC_KIT_FORMAT_LC:
      return AencCheckLcBitRate(c);
    case AAC_KIT_FORMAT_EAAC:
      return AencCheckEaacBitRate(c);
    case AAC_KIT_FORMAT_EAACPLUS:
      return AencCheckEaacPlusBitRate(c);
    case AAC_KIT_FORMAT_LD:
      return AencCheckLdBitRate(c);
    // A coderFormat that reaches this branch is compared with ELD again in check_format, so a
    // different value would be refused rather than measured against the ELD table.
    default:
      return AencCheckEldBitRate(c);
  }
}

// Looks at the caller's attributes before they are translated into a kit config. The caller must
// pass a non-null pointer.
int32_t AencCheckAACAttr(const AacEncAttr* a) {
  if (a->enBitWidth != AAC_BPS_16) {
    AAC_INFO("invalid bitwidth for AAC encoder");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  if (a->enSoundMode < 0 || a->enSoundMode >= 2) {
    AAC_INFO("invalid sound mode for AAC encoder");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // OpenAACEncoder gives EAACPLUS two channels whatever the sound mode, so a mono request has to
  // be caught here; the later config check would see two channels and accept it.
  if (a->enAACType == AAC_TYPE_EAACPLUS && a->enSoundMode != AAC_SOUND_STEREO) {
    AAC_INFO("invalid sound mode for AAC encoder");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // AencAACCheckConfig tests the transport type and the format separately, not this pairing, so it
  // is refused here.
  if ((a->enAACType == AAC_TYPE_AACLD || a->enAACType == AAC_TYPE_AACELD) && a->enTransType == AAC_TRANS_TYPE_ADTS) {
    AAC_INFO("AACLD or AACELD not support AAC_TRANS_TYPE_ADTS");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  return 0;
}

int32_t AdecCheckAACAttr(const AacDecAttr* a) {
  if (a->enTransType < 0 || a->enTransType >= 3) {
    AAC_INFO("invalid enTransType for AAC decoder");
    return AAC_ERR_ADEC_ILLEGAL_PARAM;
  }
  return 0;
}

// ---- encoder ----

int32_t OpenAACEncoder(void* pEncoderAttr, void** ppEncoder) {
  AAC_ASSERT(pEncoderAttr != NULL);
  AAC_ASSERT(ppEncoder != NULL);
  const auto* attr = static_cast<const AacEncAttr*>(pEncoderAttr);
  // The attributes are checked before anything is allocated, so this early return has nothing to
  // release.
  int32_t r = AencCheckAACAttr(attr);
  if (r != 0) {
    hal_printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<uint32_t>(r));
    return r;
  }
  // The zeroed block leaves handle null until the kit fills it, which the test after
  // aac_kit_encoder_open relies on.
  auto* state = static_cast<AacEncoderState*>(std::calloc(1, sizeof(AacEncoderState)));
  if (!state) {
    AAC_INFO("no memory");
    return AAC_ERR_AENC_NOMEM;
  }
  AacEncConfig config{};
  // The kit's defaults go in first and the attributes overwrite them; the other way round, the
  // defaults could replace the caller's settings.
  aac_kit_init_default_config(&config);
  config.quality = 1;
  config.coderFormat = attr->enAACType;
  // Turns the width code into bits: AAC_BPS_16 is 1, and 8 << 1 gives 16, the one width that
  // AencAACCheckConfig accepts.
  config.bitsPerSample = static_cast<int16_t>(8 << attr->enBitWidth);
  config.sampleRate = attr->enSmpRate;
  config.bitRate = attr->enBitRate;
  config.bandWidth = attr->s16BandWidth;
  config.transtype = attr->enTransType;
  const int16_t chans = (attr->enSoundMode == AAC_SOUND_MONO && attr->enAACType != AAC_TYPE_EAACPLUS) ? 1 : 2;
  config.nChannelsIn = chans;
  config.nChannelsOut = chans;
  // The detailed reason is printed by the check itself; the caller gets AAC_ERR_AENC_ILLEGAL_PARAM
  // for every refused config.
  if (AencAACCheckConfig(&config) != 0) {
    std::free(state);
    hal_printf("[Func]:%s [Line]:%d #########\n", __func__, __LINE__);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  r = aac_kit_encoder_open(&state->handle, &config);
  // Success needs both a zero result and a handle. A failed cap closes the encoder again, and a
  // zero result without a handle becomes AAC_ERR_AENC_NOMEM, so r alone tells the outcome below.
  if (r == 0 && state->handle) {
    // Encoded frames go into the 300-byte slots of the audio FIFO and the 256-byte blocks of
    // the intercom queues: the encoder's peak is capped to the smaller.
    r = aac_kit_encoder_set_max_frame_bytes(state->handle, AAC_ENC_MAX_FRAME_BYTES);
    if (r != 0) aac_kit_encoder_close(state->handle);
  } else if (r == 0) {
    r = AAC_ERR_AENC_NOMEM;
  }
  // An encoder that was opened but could not be capped is already closed here, so the state block
  // is what remains to be freed. The caller's ppEncoder is not written on failure.
  if (r != 0) {
    std::free(state);
    hal_printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<uint32_t>(r));
    return r;
  }
  // EncodeAACFrm reads the sound mode and coder type from this copy, so the caller's attributes
  // need not outlive the call. The state now belongs to the caller until CloseAACEncoder frees it.
  state->attr = *attr;
  *ppEncoder = state;
  return 0;
}

// Checks the frame against the opened encoder, arranges its samples as the kit expects and encodes
// them. On an error return the output length is left as the caller had it; on success a negative
// byte count from the kit is reported as 0.
int32_t EncodeAACFrm(void* pEncoder, const AUDIO_FRAME_S* pstData, uint8_t* pu8Outbuf, uint32_t* pu32OutLen) {
  AAC_ASSERT(pEncoder != NULL);
  AAC_ASSERT(pstData != NULL);
  AAC_ASSERT(pu8Outbuf != NULL);
  AAC_ASSERT(pu32OutLen != NULL);
  auto* state = static_cast<AacEncoderState*>(pEncoder);
  const bool stereo = state->attr.enSoundMode == AAC_SOUND_STEREO;
  // A stereo encoder refuses a mono frame because it would lack the right channel. A mono encoder
  // accepts a stereo frame and encodes its left channel.
  if (stereo && pstData->enSoundmode != AAC_SOUND_STEREO) {
    AAC_INFO("AAC encode receive a frame which not match its Soundmode");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  const int32_t per_frame = samples_per_frame(state->attr.enAACType);
  if (per_frame < 0) {
    AAC_INFO("invalid AAC coder type");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // The width code plus one is the bytes per sample, so code 1 means 2 bytes. u32Len counts the
  // bytes of one channel: 2048 / 2 gives the 1024 samples an LC frame needs. A sum of 0 is kept
  // out of the division and ends as a wrong count.
  const uint32_t sample_bytes = pstData->enBitwidth + 1;
  const uint32_t count = sample_bytes == 0 ? 0 : pstData->u32Len / sample_bytes;
  if (count != static_cast<uint32_t>(per_frame)) {
    hal_printf("[Func]:%s [Line]:%d [Info]:invalid u32PtNums%u for AACType:%d\n", __func__, __LINE__, count,
               state->attr.enAACType);
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // The samples are read as 16 bits: the channel buffers must hold that many bytes.
  const auto* left = static_cast<const int16_t*>(pstData->pVirAddr[0]);
  const auto* right = static_cast<const int16_t*>(pstData->pVirAddr[1]);
  // The count alone does not prove there is enough data: with width code 0, 1024 bytes pass as
  // 1024 samples, but reading them as 16 bits takes 2048 bytes, so the frame is refused here.
  if (pstData->u32Len < count * 2 || !left || (stereo && !right)) {
    AAC_INFO("invalid AAC frame buffer");
    return AAC_ERR_AENC_ILLEGAL_PARAM;
  }
  // Room for the longest frame, 2048 samples in each of two channels. The count was matched with
  // samples_per_frame above, so neither copy below can run past it.
  int16_t pcm[2 * 2048];
  if (stereo) {
    // Merges the separate channel buffers into alternating left and right samples: left[0],
    // right[0], left[1], right[1] and so on.
    for (uint32_t i = 0; i < count; ++i) {
      pcm[2 * i] = left[i];
      pcm[2 * i + 1] = right[i];
    }
  } else {
    std::memcpy(pcm, left, count * sizeof(int16_t));
  }
  int32_t bytes = 0;
  // The size of the output buffer is not passed to the kit; the frame length is governed by the
  // AAC_ENC_MAX_FRAME_BYTES cap set when the encoder was opened.
  const int32_t r = aac_kit_encode_frame(state->handle, pcm, pu8Outbuf, &bytes);
  if (r != 0) {
    AAC_INFO("AAC encode failed");
    return r;
  }
  *pu32OutLen = bytes < 0 ? 0 : static_cast<uint32_t>(bytes);
  return 0;
}

int32_t CloseAACEncoder(void* pEncoder) {
  AAC_ASSERT(pEncoder != NULL);
  auto* state = static_cast<AacEncoderState*>(pEncoder);
  // The kit's encoder is closed first because its handle is stored in the block freed next. The
  // caller must not use pEncoder afterwards.
  if (state->handle) aac_kit_encoder_close(state->handle);
  std::free(state);
  return 0;
}

// ---- decoder ----

int32_t OpenAACDecoder(void* pDecoderAttr, void** ppDecoder) {
  AAC_ASSERT(pDecoderAttr != NULL);
  AAC_ASSERT(ppDecoder != NULL);
  const auto* attr = static_cast<const AacDecAttr*>(pDecoderAttr);
  const int32_t r = AdecCheckAACAttr(attr);
  if (r != 0) {
    hal_printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, static_cast<uint32_t>(r));
    return r;
  }
  auto* state = static_cast<AacDecoderState*>(std::calloc(1, sizeof(AacDecoderState)));
  if (!state) {
    AAC_INFO("no memory");
    return AAC_ERR_ADEC_NOMEM;
  }
  // The transport type tells the kit how frames are delimited in the input, so it is needed when
  // the decoder is created.
  state->handle = AACInitDecoder(attr->enTransType);
  if (!state->handle) {
    std::free(state);
    AAC_INFO("AACInitDecoder failed");
    return AAC_ERR_ADEC_DECODER;
  }
  // Kept because ResetAACDecoder has to create a new decoder and receives the state alone, not the
  // attributes.
  state->enTransType = attr->enTransType;
  state->flush_on_error = attr->s32FlushOnError;
  state->out_rate = attr->s32OutRate;
  *ppDecoder = state;
  return 0;
}

// Finds a frame, decodes it and checks the kit's description of it before reporting any sound. The
// length reported is the bytes of one channel: 1024 stereo samples give 2048, although 4096 bytes
// were written. On failure the channel count is 1 and the length is not set, so callers must look
// at the result first.
int32_t DecodeAACFrm(void* pDecoder, uint8_t** pu8Inbuf, int32_t* ps32LeftByte, uint16_t* pu16Outbuf,
                     uint32_t* pu32OutLen, uint32_t* pu32Chns) {
  AAC_ASSERT(pDecoder != NULL);
  AAC_ASSERT(pu8Inbuf != NULL);
  AAC_ASSERT(ps32LeftByte != NULL);
  AAC_ASSERT(pu16Outbuf != NULL);
  AAC_ASSERT(pu32OutLen != NULL);
  AAC_ASSERT(pu32Chns != NULL);
  auto* state = static_cast<AacDecoderState*>(pDecoder);
  *pu32Chns = 1;
  if (!state->handle) {  // a reset that could not make a new decoder
    LOG_ERR("aac decoder failed!, s32Ret:0x%x", static_cast<uint32_t>(AAC_ERR_ADEC_DECODER));
    raise_decode_error(state);
    return AAC_ERR_ADEC_DECODER;
  }
  // The pointer and byte count are tested before the kit sees them, and the order of the || keeps
  // it that way. Both are passed by address, so the kit can move them on to the frame it finds.
  if (!*pu8Inbuf || *ps32LeftByte < 0 ||
      aac_kit_find_sync_header(state->handle, pu8Inbuf, ps32LeftByte) < 0) {
    LOG_ERR("[Func]:%s [Line]:%d [Info]:%s", "DecodeAACFrm", __LINE__, "AAC decoder can't find sync header");
    raise_decode_error(state);
    return AAC_ERR_ADEC_NO_SYNC;
  }
  // The output's room is fixed (AAC_DEC_OUT_SAMPLES) and the kit is told of it: a frame that
  // would not fit is refused, never written past the buffer.
  const int32_t r = aac_kit_decode_frame(state->handle, pu8Inbuf, ps32LeftByte, reinterpret_cast<int16_t*>(pu16Outbuf),
                                         AAC_DEC_OUT_SAMPLES);
  if (r != 0) {
    LOG_ERR("aac decoder failed!, s32Ret:0x%x", static_cast<uint32_t>(r));
    raise_decode_error(state);
    return r;
  }
  AacDecFrameInfo info{};
  aac_kit_get_frame_info(state->handle, &info);
  // A channel count of 0 is taken as 1, which also keeps it out of the division. With 2048 output
  // samples and 2 channels, per_chn is 1024.
  const int32_t chans = info.nChans == 0 ? 1 : info.nChans;
  const int32_t per_chn = chans > 0 ? info.outputSamps / chans : 0;
  // Accepts the frame lengths that samples_per_frame lists, in one or two channels. A negative
  // channel count gave per_chn 0 above and is refused here, before its conversion to unsigned.
  if (chans < 0 || chans > static_cast<int32_t>(AAC_DEC_MAX_CHANNELS) ||
      (per_chn != 1024 && per_chn != 2048 && per_chn != 512) ||
      static_cast<uint32_t>(per_chn * chans) > AAC_DEC_OUT_SAMPLES) {
    LOG_ERR("aac decoder failed!");
    raise_decode_error(state);
    return AAC_ERR_ADEC_DECODER;
  }
  if (state->out_rate > 0 && info.sampleRateOut != state->out_rate) {
    // Played at the output's rate it would come out at the wrong pitch: the frame is used
    // up and gives no sound.
    LOG_ERR_RATE(1000, "aac decoder: a frame of %d Hz refused, the output plays %d Hz", info.sampleRateOut,
                 state->out_rate);
    *pu32OutLen = 0;
    *pu32Chns = static_cast<uint32_t>(chans);
    // This counts as success and does not raise aac_decode_error: a 44100 Hz frame on a 48000 Hz
    // output yields length 0, and decoding goes on with the next frame.
    return 0;
  }
  *pu32OutLen = static_cast<uint32_t>(per_chn) * 2;
  *pu32Chns = static_cast<uint32_t>(chans);
  return 0;
}

int32_t GetAACFrmInfo(void* pDecoder, void* pInfo) {
  AAC_ASSERT(pDecoder != NULL);
  AAC_ASSERT(pInfo != NULL);
  auto* state = static_cast<AacDecoderState*>(pDecoder);
  AacDecFrameInfo info{};
  if (state->handle) aac_kit_get_frame_info(state->handle, &info);
  // pInfo must have room for five 32-bit words in this order, 20 bytes in all. Without a decoder
  // handle the words are all zero, because info starts zeroed.
  const int32_t words[5] = {info.sampleRateOut, info.bitRate, info.profile, info.further[0], info.further[1]};
  std::memcpy(pInfo, words, sizeof words);
  return 0;
}

int32_t CloseAACDecoder(void* pDecoder) {
  AAC_ASSERT(pDecoder != NULL);
  auto* state = static_cast<AacDecoderState*>(pDecoder);
  // The handle is null after a failed reset, and then the state block alone is freed.
  if (state->handle) aac_kit_free_decoder(state->handle);
  std::free(state);
  return 0;
}

// Replaces the kit's decoder with a new one while the state block, its flush setting and its
// output rate stay, so the caller's pointer remains valid. After a failure DecodeAACFrm returns
// AAC_ERR_ADEC_DECODER until a later reset succeeds.
int32_t ResetAACDecoder(void* pDecoder) {
  AAC_ASSERT(pDecoder != NULL);
  auto* state = static_cast<AacDecoderState*>(pDecoder);
  if (state->handle) aac_kit_free_decoder(state->handle);
  state->handle = AACInitDecoder(state->enTransType);  // NULL when it fails: never the freed one
  if (!state->handle) {
    AAC_INFO("AACResetDecoder failed");
    return AAC_ERR_ADEC_DECODER;
  }
  return 0;
}

// ---- registration ----

int32_t RegisterAacEncoderTypes() {
  // Both payload types get the same callbacks and differ in number and name. A failure ends the
  // loop with the platform's code, leaving an earlier registration in place.
  for (uint32_t pt : {static_cast<uint32_t>(MPP_PT_AAC), static_cast<uint32_t>(MPP_PT_AACLC)}) {
    AencCodecRegistration reg{};
    reg.payload_type = pt;
    reg.max_frame_len = AAC_KIT_MAX_FRAME_BYTES;
    // Copying at most one byte less than the field, into a zeroed struct, keeps the name
    // terminated.
    std::strncpy(reg.name, pt == MPP_PT_AAC ? "Aac" : "Aaclc", sizeof reg.name - 1);
    reg.open_encoder = OpenAACEncoder;
    reg.encode_frame = EncodeAACFrm;
    reg.close_encoder = CloseAACEncoder;
    int32_t handle = 0;
    const int32_t r = mpp_aenc_register_encoder(&handle, &reg);
    if (r != 0) return r;
  }
  return 0;
}

int32_t RegisterAacDecoderTypes() {
  // Registers the same two payload types as the encoder side, with two further callbacks for frame
  // information and reset. The returned handle is not kept, so nothing here can undo a
  // registration.
  for (uint32_t pt : {static_cast<uint32_t>(MPP_PT_AAC), static_cast<uint32_t>(MPP_PT_AACLC)}) {
    AdecCodecRegistration reg{};
    reg.payload_type = pt;
    std::strncpy(reg.name, pt == MPP_PT_AAC ? "Aac" : "Aaclc", sizeof reg.name - 1);
    reg.open_decoder = OpenAACDecoder;
    reg.decode_frame = DecodeAACFrm;
    reg.get_frame_info = GetAACFrmInfo;
    reg.close_decoder = CloseAACDecoder;
    reg.reset_decoder = ResetAACDecoder;
    int32_t handle = 0;
    const int32_t r = mpp_adec_register_decoder(&handle, &reg);
    if (r != 0) return r;
  }
  return 0;
}
