// The platform's AAC kit on FDK AAC: AAC encoders and decoders with ADTS, LOAS or LATM
// framing. The encoder gives one frame for every frame in: its start-up delay is fed as
// silence at open, so the caller's stream never waits for the encoder's look-ahead.
#include "port/mpp/aac_kit.h"

#include "emu/mpp/mpp_emu.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

struct AacKitEncoder {
  HANDLE_AACENCODER enc = nullptr;
  AacEncConfig config{};
  int channels = 0;
  int frame_samples = 0;  // per channel
  int32_t average_rate = 0;
  std::vector<uint8_t> scratch;  // the library writes here first; the caller's buffer is bounded
};

struct AacKitDecoder {
  HANDLE_AACDECODER dec = nullptr;
  int32_t transtype = AAC_TRANS_TYPE_ADTS;
  AacDecFrameInfo info{};
};

namespace {

constexpr size_t kScratchBytes = 8192;

int frame_samples_of(int32_t format) {
  switch (format) {
    case AAC_KIT_FORMAT_LC: return 1024;
    case AAC_KIT_FORMAT_EAAC:
    case AAC_KIT_FORMAT_EAACPLUS: return 2048;
    case AAC_KIT_FORMAT_LD:
    case AAC_KIT_FORMAT_ELD: return 512;
    default: return 0;
  }
}

AUDIO_OBJECT_TYPE aot_of(int32_t format) {
  switch (format) {
    case AAC_KIT_FORMAT_EAAC: return AOT_SBR;
    case AAC_KIT_FORMAT_EAACPLUS: return AOT_PS;
    case AAC_KIT_FORMAT_LD: return AOT_ER_AAC_LD;
    case AAC_KIT_FORMAT_ELD: return AOT_ER_AAC_ELD;
    default: return AOT_AAC_LC;
  }
}

TRANSPORT_TYPE transport_of(int32_t transtype) {
  switch (transtype) {
    case AAC_TRANS_TYPE_ADTS: return TT_MP4_ADTS;
    case AAC_TRANS_TYPE_LOAS: return TT_MP4_LOAS;
    case AAC_TRANS_TYPE_LATM: return TT_MP4_LATM_MCP1;
    default: return TT_UNKNOWN;
  }
}

// The CPU time the library takes in the calling thread (the program's), for the stats file:
// a benchmark tells the codec's share of the program's threads by it.
class CallerCpu {
 public:
  CallerCpu() { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0_); }
  ~CallerCpu() {
    timespec t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    mppemu::g_aac_caller_cpu_us += static_cast<uint64_t>((t1.tv_sec - t0_.tv_sec) * 1000000 + (t1.tv_nsec - t0_.tv_nsec) / 1000);
  }
  CallerCpu(const CallerCpu&) = delete;
  CallerCpu& operator=(const CallerCpu&) = delete;

 private:
  timespec t0_{};
};

// One encoder call: n samples (all channels) in, the frame into scratch; its bytes.
int32_t encode_into(AacKitEncoder* h, const int16_t* pcm, int n, int* out_bytes) {
  void* in_ptr = const_cast<int16_t*>(pcm);
  INT in_id = IN_AUDIO_DATA, in_size = n * 2, in_el = 2;
  AACENC_BufDesc in_desc{};
  in_desc.numBufs = 1;
  in_desc.bufs = &in_ptr;
  in_desc.bufferIdentifiers = &in_id;
  in_desc.bufSizes = &in_size;
  in_desc.bufElSizes = &in_el;
  void* out_ptr = h->scratch.data();
  INT out_id = OUT_BITSTREAM_DATA, out_size = static_cast<INT>(h->scratch.size()), out_el = 1;
  AACENC_BufDesc out_desc{};
  out_desc.numBufs = 1;
  out_desc.bufs = &out_ptr;
  out_desc.bufferIdentifiers = &out_id;
  out_desc.bufSizes = &out_size;
  out_desc.bufElSizes = &out_el;
  AACENC_InArgs in_args{};
  in_args.numInSamples = n;
  AACENC_OutArgs out_args{};
  AACENC_ERROR e;
  {
    CallerCpu cpu;
    e = aacEncEncode(h->enc, &in_desc, &out_desc, &in_args, &out_args);
  }
  if (e != AACENC_OK) return static_cast<int32_t>(e);
  *out_bytes = out_args.numOutBytes;
  return 0;
}

}  // namespace

int32_t aac_kit_init_default_config(AacEncConfig* config) {
  if (!config) return AAC_KIT_ERR_NULL;
  *config = {};
  config->quality = 1;
  config->coderFormat = AAC_KIT_FORMAT_LC;
  config->bitsPerSample = 16;
  config->sampleRate = 48000;
  config->bitRate = 128000;
  config->nChannelsIn = 2;
  config->nChannelsOut = 2;
  config->bandWidth = 0;
  config->transtype = AAC_TRANS_TYPE_ADTS;
  return 0;
}

int32_t aac_kit_encoder_open(AacKitEncoder** handle, const AacEncConfig* config) {
  if (!handle || !config) return AAC_KIT_ERR_NULL;
  *handle = nullptr;
  const int frame = frame_samples_of(config->coderFormat);
  const TRANSPORT_TYPE tt = transport_of(config->transtype);
  if (frame == 0 || tt == TT_UNKNOWN || config->bitsPerSample != 16 || config->nChannelsIn < 1 ||
      config->nChannelsIn > 2 || config->nChannelsOut != config->nChannelsIn)
    return AAC_KIT_ERR_CONFIG;
  auto* h = new (std::nothrow) AacKitEncoder;
  if (!h) return AAC_KIT_ERR_CONFIG;
  h->config = *config;
  h->channels = config->nChannelsIn;
  h->frame_samples = frame;
  h->average_rate = config->bitRate;
  h->scratch.assign(kScratchBytes, 0);
  int32_t r = 0;
  auto set = [&](AACENC_PARAM p, UINT v) {
    if (r == 0) {
      AACENC_ERROR e = aacEncoder_SetParam(h->enc, p, v);
      if (e != AACENC_OK) r = static_cast<int32_t>(e);
    }
  };
  if (aacEncOpen(&h->enc, 0, static_cast<CHANNEL_MODE>(h->channels)) != AACENC_OK) {
    delete h;
    return AAC_KIT_ERR_CONFIG;
  }
  set(AACENC_AOT, aot_of(config->coderFormat));
  set(AACENC_SAMPLERATE, static_cast<UINT>(config->sampleRate));
  set(AACENC_CHANNELMODE, h->channels == 1 ? MODE_1 : MODE_2);
  set(AACENC_CHANNELORDER, 1);
  set(AACENC_BITRATEMODE, 0);
  set(AACENC_BITRATE, static_cast<UINT>(config->bitRate));
  set(AACENC_TRANSMUX, tt);
  set(AACENC_AFTERBURNER, config->quality >= 2 ? 1 : 0);
  if (config->bandWidth > 0) set(AACENC_BANDWIDTH, static_cast<UINT>(config->bandWidth));
  if (r == 0) {
    AACENC_ERROR e = aacEncEncode(h->enc, nullptr, nullptr, nullptr, nullptr);  // applies them
    if (e != AACENC_OK) r = static_cast<int32_t>(e);
  }
  // Take the look-ahead now: silence in until the first frame comes out, which is dropped.
  if (r == 0) {
    std::vector<int16_t> silence(static_cast<size_t>(frame) * h->channels, 0);
    int bytes = 0;
    for (int i = 0; i < 16 && r == 0 && bytes == 0; ++i)
      r = encode_into(h, silence.data(), static_cast<int>(silence.size()), &bytes);
    if (r == 0 && bytes == 0) r = AAC_KIT_ERR_NO_OUTPUT;
  }
  if (r != 0) {
    aacEncClose(&h->enc);
    delete h;
    return r;
  }
  *handle = h;
  return 0;
}

int32_t aac_kit_encoder_set_max_frame_bytes(AacKitEncoder* handle, uint32_t max_bytes) {
  if (!handle) return AAC_KIT_ERR_NULL;
  if (max_bytes < 64 || max_bytes > AAC_KIT_MAX_FRAME_BYTES) return AAC_KIT_ERR_CONFIG;
  // The frame's bits at the peak rate, less the header and a little slack for the encoder's
  // own rounding.
  const uint64_t bits = (static_cast<uint64_t>(max_bytes) - 16) * 8;
  const uint64_t peak = bits * static_cast<uint64_t>(handle->config.sampleRate) /
                        static_cast<uint64_t>(handle->frame_samples);
  const UINT rate = static_cast<UINT>(std::max<uint64_t>(peak, static_cast<uint64_t>(handle->average_rate)));
  if (aacEncoder_SetParam(handle->enc, AACENC_PEAK_BITRATE, rate) != AACENC_OK) return AAC_KIT_ERR_CONFIG;
  return 0;
}

int32_t aac_kit_encode_frame(AacKitEncoder* handle, const int16_t* pcm, uint8_t* out,
                             int32_t* out_bytes) {
  if (!handle || !pcm || !out || !out_bytes) return AAC_KIT_ERR_NULL;
  *out_bytes = 0;
  int bytes = 0;
  int32_t r = encode_into(handle, pcm, handle->frame_samples * handle->channels, &bytes);
  if (r != 0) return r;
  if (bytes <= 0) return AAC_KIT_ERR_NO_OUTPUT;
  if (static_cast<uint32_t>(bytes) > AAC_KIT_MAX_FRAME_BYTES) return AAC_KIT_ERR_TOO_LARGE;
  std::memcpy(out, handle->scratch.data(), static_cast<size_t>(bytes));
  *out_bytes = bytes;
  return 0;
}

int32_t aac_kit_encoder_close(AacKitEncoder* handle) {
  if (!handle) return AAC_KIT_ERR_NULL;
  aacEncClose(&handle->enc);
  delete handle;
  return 0;
}

AacKitDecoder* AACInitDecoder(int32_t transtype) {
  const TRANSPORT_TYPE tt = transport_of(transtype);
  if (tt == TT_UNKNOWN) return nullptr;
  auto* h = new (std::nothrow) AacKitDecoder;
  if (!h) return nullptr;
  h->transtype = transtype;
  h->dec = aacDecoder_Open(tt, 1);
  if (!h->dec) {
    delete h;
    return nullptr;
  }
  aacDecoder_SetParam(h->dec, AAC_PCM_MAX_OUTPUT_CHANNELS, 2);
  return h;
}

void aac_kit_free_decoder(AacKitDecoder* handle) {
  if (!handle) return;
  aacDecoder_Close(handle->dec);
  delete handle;
}

namespace {

// The length of the frame whose header starts at p (n bytes there), 0 when p holds no valid
// header of the transport, -1 when more bytes are needed to tell.
int frame_len_at(int32_t transtype, const uint8_t* p, int32_t n) {
  if (transtype == AAC_TRANS_TYPE_ADTS) {
    if (n < 2) return -1;
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;  // sync, layer 0
    if (n < 7) return -1;
    if (((p[2] >> 2) & 0x0F) > 12) return 0;  // sampling index
    const int len = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int header = (p[1] & 0x01) ? 7 : 9;
    return len > header ? len : 0;
  }
  if (transtype == AAC_TRANS_TYPE_LOAS) {
    if (n < 2) return -1;
    if (p[0] != 0x56 || (p[1] & 0xE0) != 0xE0) return 0;
    if (n < 3) return -1;
    const int len = ((p[1] & 0x1F) << 8) | p[2];
    return len > 0 ? len + 3 : 0;
  }
  return n > 0 ? n : -1;  // LATM: the whole input
}

}  // namespace

int32_t aac_kit_find_sync_header(AacKitDecoder* handle, uint8_t** in, int32_t* left) {
  if (!handle || !in || !*in || !left) return -1;
  if (handle->transtype == AAC_TRANS_TYPE_LATM) return 0;
  const uint8_t* p = *in;
  const int32_t n = *left;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const int len = frame_len_at(handle->transtype, p + i, n - i);
    if (len != 0) {  // a header (or the start of one at the very end)
      *in += i;
      *left -= i;
      return i;
    }
  }
  return -1;
}

int32_t aac_kit_decode_frame(AacKitDecoder* handle, uint8_t** in, int32_t* left, int16_t* pcm,
                             uint32_t pcm_capacity) {
  if (!handle || !in || !*in || !left || !pcm) return AAC_KIT_ERR_NULL;
  if (*left <= 0) return AAC_KIT_ERR_INCOMPLETE;
  const int len = frame_len_at(handle->transtype, *in, *left);
  if (len < 0 || len > *left) return AAC_KIT_ERR_INCOMPLETE;
  if (len == 0) return static_cast<int32_t>(AAC_DEC_TRANSPORT_SYNC_ERROR);
  CallerCpu cpu;
  // Exactly one frame goes in, so nothing of it stays behind in the library.
  aacDecoder_SetParam(handle->dec, AAC_TPDEC_CLEAR_BUFFER, 1);
  UCHAR* buf = *in;
  UINT size = static_cast<UINT>(len), valid = size;
  AAC_DECODER_ERROR e = aacDecoder_Fill(handle->dec, &buf, &size, &valid);
  if (e != AAC_DEC_OK) return static_cast<int32_t>(e);
  *in += len;
  *left -= len;
  // The library writes a whole frame of up to two channels; decode into room of our own and
  // copy what fits the caller's.
  static thread_local std::vector<INT_PCM> room(2 * 4096);
  e = aacDecoder_DecodeFrame(handle->dec, room.data(), static_cast<INT>(room.size()), 0);
  if (e != AAC_DEC_OK) return static_cast<int32_t>(e);
  const CStreamInfo* si = aacDecoder_GetStreamInfo(handle->dec);
  if (!si || si->numChannels < 1 || si->numChannels > 2 || si->frameSize <= 0) return AAC_KIT_ERR_OUT_ROOM;
  const uint32_t samples = static_cast<uint32_t>(si->frameSize) * static_cast<uint32_t>(si->numChannels);
  if (samples > pcm_capacity || samples > room.size()) return AAC_KIT_ERR_OUT_ROOM;
  std::memcpy(pcm, room.data(), samples * sizeof(int16_t));
  AacDecFrameInfo& f = handle->info;
  f = {};
  f.bitRate = si->bitRate;
  f.nChans = si->numChannels;
  f.sampleRateCore = si->aacSampleRate;
  f.sampleRateOut = si->sampleRate;
  f.bitsPerSample = 16;
  f.outputSamps = static_cast<int32_t>(samples);
  f.profile = si->profile >= 0 ? si->profile : si->aot - 1;
  return 0;
}

int32_t aac_kit_get_frame_info(AacKitDecoder* handle, AacDecFrameInfo* info) {
  if (!handle || !info) return AAC_KIT_ERR_NULL;
  *info = handle->info;
  return 0;
}
