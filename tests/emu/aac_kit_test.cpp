// The AAC kit on FDK AAC: one ADTS frame for every frame in, from the first; a tone that
// goes through the encoder and the decoder keeps its frequency; sync search and bounded
// decoding over broken input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "port/mpp/aac_kit.h"

namespace {

// Each channel gets the same sine, with a peak of 12000. The caller keeps one phase for a whole
// run and this moves it on by n, so the next frame goes on where this one ended; a restart at zero
// would put a jump at the frame borders.
std::vector<int16_t> tone_frame(int hz, int channels, int n, uint64_t* phase) {
  std::vector<int16_t> pcm(static_cast<size_t>(n) * channels);
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(*phase + i) / 48000.0;
    const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * hz * t)));
    for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = v;
  }
  *phase += static_cast<uint64_t>(n);
  return pcm;
}

// Rising zero crossings per second of one channel of interleaved PCM.
double frequency(const std::vector<int16_t>& pcm, int channels, int channel) {
  int crossings = 0;
  const size_t n = pcm.size() / channels;
  // A sample of exactly zero counts with the positive side, so each period gives one crossing:
  // 1000 Hz over 48000 samples per channel gives about 1000.
  for (size_t i = 1; i < n; ++i)
    if (pcm[(i - 1) * channels + channel] < 0 && pcm[i * channels + channel] >= 0) ++crossings;
  return crossings * 48000.0 / static_cast<double>(n);
}

struct Encoded {
  std::vector<std::vector<uint8_t>> frames;
};

// Makes one entry per encode call, in order. It checks with EXPECT because an ASSERT needs a
// function that returns void; if the encoder does not open, the failure is recorded and the result
// holds no frames.
Encoded encode_tone(int hz, int channels, int frames, int32_t bitrate) {
  AacEncConfig c;
  EXPECT_EQ(0, aac_kit_init_default_config(&c));
  c.bitRate = bitrate;
  c.nChannelsIn = c.nChannelsOut = static_cast<int16_t>(channels);
  AacKitEncoder* enc = nullptr;
  EXPECT_EQ(0, aac_kit_encoder_open(&enc, &c));
  Encoded e;
  if (!enc) return e;
  uint64_t phase = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<int16_t> pcm = tone_frame(hz, channels, 1024, &phase);
    std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
    // With -1 here, an encoder that never sets the count leaves an empty entry after the resize,
    // which the header test refuses.
    int32_t bytes = -1;
    EXPECT_EQ(0, aac_kit_encode_frame(enc, pcm.data(), out.data(), &bytes)) << "frame " << i;
    out.resize(static_cast<size_t>(std::max(bytes, 0)));
    e.frames.push_back(out);
  }
  EXPECT_EQ(0, aac_kit_encoder_close(enc));
  return e;
}

}  // namespace

TEST(AacKit, EveryFrameInGivesOneAdtsFrameFromTheFirst) {
  Encoded e = encode_tone(1000, 2, 20, 48000);
  ASSERT_EQ(20u, e.frames.size());
  for (size_t i = 0; i < e.frames.size(); ++i) {
    const auto& f = e.frames[i];
    // Seven bytes are an ADTS header without its CRC. This has to be an ASSERT, as the lines below
    // index up to f[5].
    ASSERT_GE(f.size(), 7u) << i;
    EXPECT_EQ(0xFF, f[0]);
    // The mask keeps the last four sync bits and the layer and drops the MPEG version and CRC
    // bits, so 0xF1 and 0xF9 both pass.
    EXPECT_EQ(0xF0, f[1] & 0xF6);
    // The length has 13 bits over three bytes: for 131, f[4] is 16 and the top bits of f[5] are 3,
    // so 16 * 8 + 3 = 131.
    const size_t len = ((f[3] & 3u) << 11) | (static_cast<size_t>(f[4]) << 3) | (f[5] >> 5);
    EXPECT_EQ(f.size(), len) << "the header's length is the frame's";
    EXPECT_EQ(3u, (f[2] >> 2) & 0x0F) << "48 kHz";
    // The header stores the object type minus one, and AAC-LC is type 2.
    EXPECT_EQ(1u, f[2] >> 6) << "AAC-LC";
  }
}

TEST(AacKit, MaxFrameBytesCapsEveryFrame) {
  // At 48 kHz there are 46.875 frames a second, so 128000 bit/s averages 341 bytes a frame and
  // 96000 averages 256. Each cap lies between that average and the uncapped peak, so it has to
  // bite without starving the encoder.
  struct Case {
    int32_t bitrate, channels;
    uint32_t cap;
  } cases[] = {{128000, 2, 400}, {96000, 2, 300}};  // uncapped, this noise reaches 498 and 392 bytes
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.bitrate << " bit/s, " << k.channels << " channels, " << k.cap);
    AacEncConfig c;
    ASSERT_EQ(0, aac_kit_init_default_config(&c));
    c.bitRate = k.bitrate;
    c.nChannelsIn = c.nChannelsOut = static_cast<int16_t>(k.channels);
    AacKitEncoder* enc = nullptr;
    ASSERT_EQ(0, aac_kit_encoder_open(&enc, &c));
    // A cap too small or above the buffer size is refused, and the encoder still takes a valid one
    // afterwards.
    EXPECT_NE(0, aac_kit_encoder_set_max_frame_bytes(enc, 10));
    EXPECT_NE(0, aac_kit_encoder_set_max_frame_bytes(enc, AAC_KIT_MAX_FRAME_BYTES + 1));
    ASSERT_EQ(0, aac_kit_encoder_set_max_frame_bytes(enc, k.cap));
    uint64_t phase = 0;
    uint32_t noise = 12345;
    for (int i = 0; i < 80; ++i) {
      // Loud noise after silence: what makes an unlimited encoder spend its reservoir.
      std::vector<int16_t> pcm = tone_frame(5000 + 300 * (i % 7), k.channels, 1024, &phase);
      for (auto& v : pcm) {
        // A fixed seed repeats the same noise in every run, and the unsigned product wraps by
        // rule. The top 16 bits less 32768 cover the whole int16_t range; every fifth frame is
        // silent.
        noise = noise * 1103515245u + 12345u;
        v = i % 5 == 0 ? 0 : static_cast<int16_t>((noise >> 16) - 32768);
      }
      uint8_t out[AAC_KIT_MAX_FRAME_BYTES];
      int32_t bytes = 0;
      ASSERT_EQ(0, aac_kit_encode_frame(enc, pcm.data(), out, &bytes));
      EXPECT_LE(bytes, static_cast<int32_t>(k.cap)) << "frame " << i;
    }
    aac_kit_encoder_close(enc);
  }
}

TEST(AacKit, ToneFrequencySurvivesEncodeAndDecode) {
  struct Case {
    int hz, channels;
  } cases[] = {{1000, 2}, {440, 2}, {1000, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.hz << " Hz, " << k.channels << " channels");
    Encoded e = encode_tone(k.hz, k.channels, 50, k.channels == 2 ? 128000 : 64000);
    AacKitDecoder* dec = AACInitDecoder(AAC_TRANS_TYPE_ADTS);
    ASSERT_NE(nullptr, dec);
    std::vector<int16_t> all;
    for (auto& f : e.frames) {
      uint8_t* in = f.data();
      int32_t left = static_cast<int32_t>(f.size());
      // The input is exactly one frame, so the sync word is at offset 0, and the decoder must then
      // take every byte.
      ASSERT_EQ(0, aac_kit_find_sync_header(dec, &in, &left));
      // Room is counted in samples over all channels: 1024 for each of two. Mono fills half.
      int16_t pcm[2048];
      ASSERT_EQ(0, aac_kit_decode_frame(dec, &in, &left, pcm, 2048));
      EXPECT_EQ(0, left);
      AacDecFrameInfo info;
      ASSERT_EQ(0, aac_kit_get_frame_info(dec, &info));
      EXPECT_EQ(k.channels, info.nChans);
      EXPECT_EQ(1024 * k.channels, info.outputSamps);
      EXPECT_EQ(48000, info.sampleRateOut);
      EXPECT_EQ(1, info.profile);
      all.insert(all.end(), pcm, pcm + info.outputSamps);
    }
    // Skip the start-up; the rest holds the tone.
    std::vector<int16_t> tail(all.begin() + static_cast<long>(all.size() / 5), all.end());
    // The tail is 40 of the 50 frames, 40960 samples per channel. One crossing more or less shifts
    // the result by about 1.2 Hz, well inside the 2 percent, which is 8.8 Hz at 440.
    for (int c = 0; c < k.channels; ++c) EXPECT_NEAR(k.hz, frequency(tail, k.channels, c), k.hz * 0.02);
    aac_kit_free_decoder(dec);
  }
}

TEST(AacKit, SyncSearchAndBoundedDecode) {
  Encoded e = encode_tone(1000, 2, 3, 48000);
  AacKitDecoder* dec = AACInitDecoder(AAC_TRANS_TYPE_ADTS);
  ASSERT_NE(nullptr, dec);
  // Garbage before a frame is skipped.
  std::vector<uint8_t> buf = {0x00, 0x12, 0xFF, 0x00, 0x34};
  // The lone 0xFF in the garbage is followed by 0x00, so the search must check more than the first
  // sync byte.
  buf.insert(buf.end(), e.frames[1].begin(), e.frames[1].end());
  uint8_t* in = buf.data();
  int32_t left = static_cast<int32_t>(buf.size());
  // The result is the count of skipped bytes, and the pointer moves on with it.
  EXPECT_EQ(5, aac_kit_find_sync_header(dec, &in, &left));
  EXPECT_EQ(buf.data() + 5, in);
  // A frame cut short is incomplete and leaves the input.
  int32_t short_left = left - 1;
  // The short attempt works on copies, so the decode after it still starts from the whole frame.
  uint8_t* short_in = in;
  int16_t pcm[2048];
  EXPECT_EQ(AAC_KIT_ERR_INCOMPLETE, aac_kit_decode_frame(dec, &short_in, &short_left, pcm, 2048));
  EXPECT_EQ(in, short_in);
  // Room for one channel only: refused, the frame is consumed.
  EXPECT_EQ(AAC_KIT_ERR_OUT_ROOM, aac_kit_decode_frame(dec, &in, &left, pcm, 1024));
  EXPECT_EQ(0, left);
  // No sync word anywhere.
  std::vector<uint8_t> none(300, 0x55);
  in = none.data();
  left = static_cast<int32_t>(none.size());
  // A failed search moves neither the pointer nor the count.
  EXPECT_LT(aac_kit_find_sync_header(dec, &in, &left), 0);
  EXPECT_EQ(none.data(), in);
  EXPECT_EQ(300, left);
  aac_kit_free_decoder(dec);
  EXPECT_EQ(nullptr, AACInitDecoder(7));
  AacKitEncoder* enc = nullptr;
  EXPECT_EQ(AAC_KIT_ERR_NULL, aac_kit_encoder_open(&enc, nullptr));
}
