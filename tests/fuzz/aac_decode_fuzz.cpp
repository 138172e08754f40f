// Fuzzes the AAC decoder callback with stream bytes as the network brings them: the input is
// decoded frame by frame as the platform's decoding thread would, with a reset between
// pieces now and then. Nothing may be read past the bytes left (the input is copied into a
// buffer of its exact size), the output stays within its fixed room and two channels, and the
// input pointer and the bytes left move together and only forward.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "hal/hi3520dv400/audio_aac_adp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* decoder = [] {
    log_set_silent(true);
    AacDecAttr attr{AAC_TRANS_TYPE_ADTS};
    void* d = nullptr;
    if (OpenAACDecoder(&attr, &d) != 0) abort();
    return d;
  }();
  if (size == 0) return 0;
  const bool reset_between = data[0] & 1;
  std::vector<uint8_t> input(data + 1, data + size);
  static std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  uint8_t* in = input.data();
  int32_t left = static_cast<int32_t>(input.size());
  for (int frames = 0; left > 0 && frames < 64; ++frames) {
    uint8_t* before = in;
    const int32_t left_before = left;
    uint32_t out_len = 0, chns = 0;
    const int32_t r = DecodeAACFrm(decoder, &in, &left, pcm.data(), &out_len, &chns);
    if (in < before || left < 0 || left > left_before || in + left != before + left_before) abort();
    if (r == 0) {
      if (chns < 1 || chns > AAC_DEC_MAX_CHANNELS) abort();
      if (out_len / 2 * chns > AAC_DEC_OUT_SAMPLES) abort();
      if (in == before) abort();  // a decoded frame uses bytes
    } else if (in == before) {
      // Nothing was taken: step over a byte, as a new piece of stream would.
      ++in;
      --left;
    }
    if (reset_between && (frames & 3) == 3 && ResetAACDecoder(decoder) != 0) abort();
  }
  return 0;
}
