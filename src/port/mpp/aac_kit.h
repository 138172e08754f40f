// The platform's AAC kit: an AAC encoder and decoder library that the AAC codec adapter
// plugs into the audio encoder and decoder modules. On the unit the vendor's library stands
// behind these calls; on a PC the emulated board serves them with FDK AAC.
//
// Results: 0 on success; any other value is the kit's own error code, which the adapter
// hands on unchanged.
#pragma once

#include <cstdint>

// Coder formats (AacEncConfig::coderFormat).
enum : int32_t {
  AAC_KIT_FORMAT_LC = 0,
  AAC_KIT_FORMAT_EAAC = 1,
  AAC_KIT_FORMAT_EAACPLUS = 2,
  AAC_KIT_FORMAT_LD = 3,
  AAC_KIT_FORMAT_ELD = 4,
};

// Transport types (AacEncConfig::transtype, AACInitDecoder).
enum : int32_t {
  AAC_TRANS_TYPE_ADTS = 0,
  AAC_TRANS_TYPE_LOAS = 1,
  AAC_TRANS_TYPE_LATM = 2,
};

// The kit's own error codes (beside the library's, which are below 0x10000).
constexpr int32_t AAC_KIT_ERR_NULL = 0x10001;         // a NULL argument
constexpr int32_t AAC_KIT_ERR_CONFIG = 0x10002;       // a configuration the kit cannot open
constexpr int32_t AAC_KIT_ERR_NO_OUTPUT = 0x10003;    // the encoder gave no frame for a frame in
constexpr int32_t AAC_KIT_ERR_TOO_LARGE = 0x10004;    // an encoded frame above the output's room
constexpr int32_t AAC_KIT_ERR_INCOMPLETE = 0x10005;   // the input holds no whole frame
constexpr int32_t AAC_KIT_ERR_OUT_ROOM = 0x10006;     // the decoded frame does not fit the output

// An encoded frame never exceeds this many bytes (two channels of 6144 bits).
constexpr uint32_t AAC_KIT_MAX_FRAME_BYTES = 1536;

// The kit encoder's configuration, fields in the kit's order.
struct AacEncConfig {
  int32_t quality;        // 0..3
  int32_t coderFormat;    // AAC_KIT_FORMAT_*
  int16_t bitsPerSample;  // 16
  int32_t sampleRate;     // Hz
  int32_t bitRate;        // bit/s
  int16_t nChannelsIn;
  int16_t nChannelsOut;
  int16_t bandWidth;      // Hz; 0: the kit's choice
  int32_t transtype;      // AAC_TRANS_TYPE_*
};

// What the kit decoder knows of the last frame it decoded, all 32-bit, in the kit's order.
struct AacDecFrameInfo {
  int32_t bitRate;
  int32_t nChans;
  int32_t sampleRateCore;
  int32_t sampleRateOut;
  int32_t bitsPerSample;
  int32_t outputSamps;  // samples per channel times channels
  int32_t profile;      // the ADTS profile field: 1 AAC-LC
  int32_t further[2];   // not used (0)
};
static_assert(sizeof(AacDecFrameInfo) == 9 * 4);

struct AacKitEncoder;  // opaque kit instances
struct AacKitDecoder;

// Fills the defaults: AAC-LC, 48000 Hz, 16 bit, stereo, 128000 bit/s, ADTS, band width 0,
// quality 1.
int32_t aac_kit_init_default_config(AacEncConfig* config);
// Opens an encoder for the configuration; *handle is NULL on failure.
int32_t aac_kit_encoder_open(AacKitEncoder** handle, const AacEncConfig* config);
// Caps the size of each encoded frame (ADTS header included) at max_bytes (at least 64, at most
// AAC_KIT_MAX_FRAME_BYTES) by limiting the encoder's peak rate; the average rate stays.
int32_t aac_kit_encoder_set_max_frame_bytes(AacKitEncoder* handle, uint32_t max_bytes);
// Encodes one frame of interleaved 16-bit PCM (samples per channel by the format: LC 1024,
// EAAC and EAAC+ 2048, LD and ELD 512; channels nChannelsIn) into out, which holds at least
// AAC_KIT_MAX_FRAME_BYTES. Every frame in gives exactly one frame out (the transport's header
// included): the encoder's start-up delay is taken at open, as silence.
int32_t aac_kit_encode_frame(AacKitEncoder* handle, const int16_t* pcm, uint8_t* out,
                             int32_t* out_bytes);
int32_t aac_kit_encoder_close(AacKitEncoder* handle);

// A decoder for the transport type; NULL on failure. Output: at most two channels.
AacKitDecoder* AACInitDecoder(int32_t transtype);
void aac_kit_free_decoder(AacKitDecoder* handle);
// Moves *in to the start of the next frame (dropping the bytes before it, *left shrinks with
// them) and returns the bytes skipped (0 or more); negative when no frame start is found in the
// *left bytes (the input is then left as it was). LATM has no sync word: always 0.
int32_t aac_kit_find_sync_header(AacKitDecoder* handle, uint8_t** in, int32_t* left);
// Decodes the one frame that starts at *in into interleaved 16-bit PCM, at most pcm_capacity
// samples (all channels counted), and advances *in and *left by the frame's bytes. Reads never
// pass *left. A frame whose length exceeds *left gives AAC_KIT_ERR_INCOMPLETE and leaves the
// input; one whose output does not fit gives AAC_KIT_ERR_OUT_ROOM (the input is consumed).
int32_t aac_kit_decode_frame(AacKitDecoder* handle, uint8_t** in, int32_t* left, int16_t* pcm,
                             uint32_t pcm_capacity);
// The last decoded frame's information (all zero before the first).
int32_t aac_kit_get_frame_info(AacKitDecoder* handle, AacDecFrameInfo* info);
