// Bare libfdk-aac with the program's audio settings, as the audio benchmarks' baseline: an
// encoder opened as the emulated AAC kit opens it for the program's channels (AAC-LC,
// 48000 Hz, stereo, constant 48000 bit/s, ADTS, no afterburner, the peak rate of a 256-byte
// frame) and a decoder of ADTS frames with at most two channels out.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <cstdint>
#include <iterator>
#include <vector>

class BareEncoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kPoints = 1024;  // a frame, per channel

  BareEncoder() {
    if (aacEncOpen(&enc_, 0, 2) != AACENC_OK) return;
    bool ok = aacEncoder_SetParam(enc_, AACENC_AOT, AOT_AAC_LC) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_SAMPLERATE, kRate) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_CHANNELMODE, MODE_2) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_CHANNELORDER, 1) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_BITRATEMODE, 0) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_BITRATE, 48000) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_TRANSMUX, TT_MP4_ADTS) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_AFTERBURNER, 0) == AACENC_OK &&
              aacEncoder_SetParam(enc_, AACENC_PEAK_BITRATE, (256 - 16) * 8 * kRate / kPoints) == AACENC_OK &&
              aacEncEncode(enc_, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
    if (!ok) aacEncClose(&enc_);
  }
  ~BareEncoder() {
    if (enc_) aacEncClose(&enc_);
  }
  BareEncoder(const BareEncoder&) = delete;
  BareEncoder& operator=(const BareEncoder&) = delete;
  bool ok() const { return enc_ != nullptr; }
  // The delay the library reports, in points per channel.
  int delay() const {
    AACENC_InfoStruct info{};
    return aacEncInfo(enc_, &info) == AACENC_OK ? static_cast<int>(info.nDelay) : -1;
  }
  // One frame of interleaved points; the bytes out in data() (0 while the library fills its
  // look-ahead), -1 failed.
  int encode(const int16_t* pcm) {
    void* in_ptr = const_cast<int16_t*>(pcm);
    INT in_id = IN_AUDIO_DATA, in_size = 2 * kPoints * 2, in_el = 2;
    AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
    void* out_ptr = out_;
    INT out_id = OUT_BITSTREAM_DATA, out_size = sizeof out_, out_el = 1;
    AACENC_BufDesc out{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs in_args{};
    in_args.numInSamples = 2 * kPoints;
    AACENC_OutArgs out_args{};
    if (aacEncEncode(enc_, &in, &out, &in_args, &out_args) != AACENC_OK) return -1;
    return out_args.numOutBytes;
  }
  const uint8_t* data() const { return out_; }

 private:
  HANDLE_AACENCODER enc_ = nullptr;
  uint8_t out_[8192];
};

class BareDecoder {
 public:
  BareDecoder() : dec_(aacDecoder_Open(TT_MP4_ADTS, 1)) {
    if (dec_) aacDecoder_SetParam(dec_, AAC_PCM_MAX_OUTPUT_CHANNELS, 2);
  }
  ~BareDecoder() {
    if (dec_) aacDecoder_Close(dec_);
  }
  BareDecoder(const BareDecoder&) = delete;
  BareDecoder& operator=(const BareDecoder&) = delete;
  bool ok() const { return dec_ != nullptr; }
  // One whole ADTS frame in; the points per channel out (interleaved in pcm()), -1 failed.
  int decode(const uint8_t* frame, size_t len) {
    UCHAR* buf = const_cast<UCHAR*>(frame);
    UINT size = static_cast<UINT>(len), valid = size;
    if (aacDecoder_Fill(dec_, &buf, &size, &valid) != AAC_DEC_OK) return -1;
    if (aacDecoder_DecodeFrame(dec_, pcm_, static_cast<INT>(std::size(pcm_)), 0) != AAC_DEC_OK) return -1;
    const CStreamInfo* si = aacDecoder_GetStreamInfo(dec_);
    return si ? si->frameSize : -1;
  }
  int decode(const std::vector<uint8_t>& frame) { return decode(frame.data(), frame.size()); }
  const INT_PCM* pcm() const { return pcm_; }

 private:
  HANDLE_AACDECODER dec_;
  INT_PCM pcm_[2 * 4096];
};
