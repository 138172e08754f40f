// The AAC codec adapter: attribute and configuration checks, the bit-rate limits of every
// format, encoding and decoding through the platform's AAC kit, the decoder's bounds on
// input from the network, its reset, and the registration answers; against real peers, a
// tone through the program's encoder and decoder, ffprobe and ffmpeg reading the encoder's
// output, and ffmpeg's own encoder feeding the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "tests/support/test_support.h"
#include "tests/system/wav_tone.h"

namespace {

AacEncConfig config(int32_t format, int32_t rate, int16_t chans, int32_t bitrate) {
  AacEncConfig c{};
  c.quality = 1;
  c.coderFormat = format;
  c.bitsPerSample = 16;
  c.sampleRate = rate;
  c.bitRate = bitrate;
  c.nChannelsIn = chans;
  c.nChannelsOut = chans;
  c.bandWidth = 0;
  c.transtype = format == AAC_KIT_FORMAT_LD || format == AAC_KIT_FORMAT_ELD ? AAC_TRANS_TYPE_LOAS : AAC_TRANS_TYPE_ADTS;
  return c;
}

AacEncAttr program_attr() {
  return AacEncAttr{AAC_TYPE_AACLC, 48000, 48000, AAC_BPS_16, AAC_SOUND_STEREO, AAC_TRANS_TYPE_ADTS, 0};
}

// One limit row: format, rate, channels, lowest and highest accepted bit rate.
struct Limit {
  int32_t format;
  int32_t rate;
  int16_t chans;
  int32_t lo, hi;
};

std::vector<Limit> limits() {
  std::vector<Limit> v;
  struct Row {
    int32_t rate, min_m, min_s, max_m, max_s;
  };
  auto add = [&](int32_t format, const std::vector<Row>& rows, bool mono) {
    for (const auto& r : rows) {
      if (mono) v.push_back({format, r.rate, 1, r.min_m, r.max_m});
      v.push_back({format, r.rate, 2, r.min_s, r.max_s});
    }
  };
  add(AAC_KIT_FORMAT_LC,
      {{8000, 16000, 16000, 48000, 96000},
       {16000, 24000, 24000, 96000, 192000},
       {22050, 32000, 32000, 132000, 265000},
       {24000, 32000, 32000, 144000, 288000},
       {32000, 32000, 32000, 192000, 320000},
       {44100, 48000, 48000, 265000, 320000},
       {48000, 48000, 48000, 288000, 320000}},
      true);
  add(AAC_KIT_FORMAT_EAAC,
      {{16000, 24000, 24000, 48000, 96000},
       {22050, 32000, 32000, 64000, 128000},
       {24000, 32000, 32000, 64000, 128000},
       {32000, 32000, 32000, 64000, 128000},
       {44100, 32000, 32000, 64000, 128000},
       {48000, 32000, 32000, 64000, 128000}},
      true);
  add(AAC_KIT_FORMAT_EAACPLUS,
      {{16000, 0, 16000, 0, 48000},
       {22050, 0, 16000, 0, 64000},
       {24000, 0, 16000, 0, 64000},
       {32000, 0, 16000, 0, 64000},
       {44100, 0, 16000, 0, 64000},
       {48000, 0, 16000, 0, 64000}},
      false);
  add(AAC_KIT_FORMAT_LD,
      {{8000, 16000, 16000, 96000, 192000},
       {16000, 24000, 32000, 192000, 320000},
       {22050, 32000, 48000, 256000, 320000},
       {24000, 32000, 48000, 256000, 320000},
       {32000, 48000, 64000, 320000, 320000},
       {44100, 64000, 44000, 320000, 320000},
       {48000, 64000, 64000, 320000, 320000}},
      true);
  add(AAC_KIT_FORMAT_ELD,
      {{8000, 32000, 64000, 96000, 192000},
       {16000, 16000, 32000, 256000, 320000},
       {22050, 24000, 32000, 256000, 320000},
       {24000, 24000, 32000, 256000, 320000},
       {32000, 32000, 64000, 320000, 320000},
       {44100, 96000, 192000, 320000, 320000},
       {48000, 96000, 192000, 320000, 320000}},
      true);
  return v;
}

class AacAdapterTest : public ::testing::Test {
 protected:
  void TearDown() override { mpp_emu_reset(); }
  TempRoot root;
  LogCapture log;
};

// A stereo frame of n points of a sine at hz (left) and its inverse (right), 48 kHz.
struct StereoFrame {
  std::vector<int16_t> left, right;
  AUDIO_FRAME_S frame{};
  StereoFrame(uint32_t n, double hz, double amplitude = 8000) : left(n), right(n) {
    for (uint32_t i = 0; i < n; ++i) {
      left[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
      right[i] = static_cast<int16_t>(-left[i]);
    }
    frame.enBitwidth = 1;
    frame.enSoundmode = 1;
    frame.pVirAddr[0] = left.data();
    frame.pVirAddr[1] = right.data();
    frame.u32Len = n * 2;
  }
};

}  // namespace

TEST_F(AacAdapterTest, BitRateLimitsOfEveryFormatRateAndChannelMode) {
  for (const Limit& l : limits()) {
    SCOPED_TRACE("format " + std::to_string(l.format) + " rate " + std::to_string(l.rate) + " channels " +
                 std::to_string(l.chans));
    auto c = config(l.format, l.rate, l.chans, l.lo);
    EXPECT_EQ(AencAACCheckConfig(&c), 0) << "minimum";
    c.bitRate = l.hi;
    EXPECT_EQ(AencAACCheckConfig(&c), 0) << "maximum";
    c.bitRate = l.lo - 1;
    EXPECT_EQ(AencAACCheckConfig(&c), AAC_ERR_AENC_ILLEGAL_PARAM) << "below the minimum";
    c.bitRate = l.hi + 1;
    EXPECT_EQ(AencAACCheckConfig(&c), AAC_ERR_AENC_ILLEGAL_PARAM) << "above the maximum";
  }
}

TEST_F(AacAdapterTest, BitRateRefusalNamesTheLimitsAndTheRecommendation) {
  auto c = config(AAC_KIT_FORMAT_LC, 48000, 2, 47999);
  EXPECT_EQ(AencAACCheckConfig(&c), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_TRUE(log.contains("AACLC 48000 Hz bitRate(47999) should be 48000 ~ 320000, recommed 128000\n"));
  c = config(AAC_KIT_FORMAT_LD, 44100, 1, 63999);
  EXPECT_EQ(AencAACCheckConfig(&c), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_TRUE(log.contains("AACLD 44100 Hz bitRate(63999) should be 64000 ~ 320000, recommed 128000\n"));
}

TEST_F(AacAdapterTest, ConfigurationChecks) {
  struct Case {
    const char* what;
    void (*change)(AacEncConfig&);
    int32_t want;
    const char* text;  // expected in the output, or null
  };
  const Case cases[] = {
      {"program's own", [](AacEncConfig&) {}, 0, nullptr},
      {"coder format 5", [](AacEncConfig& c) { c.coderFormat = 5; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "aacenc coderFormat(5) invalid\n"},
      {"quality 4", [](AacEncConfig& c) { c.quality = 4; }, AAC_ERR_AENC_ILLEGAL_PARAM, "aacenc quality(4) invalid\n"},
      {"24 bits", [](AacEncConfig& c) { c.bitsPerSample = 24; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "aacenc bitsPerSample(24) should be 16\n"},
      {"transport 3", [](AacEncConfig& c) { c.transtype = 3; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "invalid transtype(3), not in [0, 2]\n"},
      {"band width 999", [](AacEncConfig& c) { c.bandWidth = 999; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "AAC bandWidth(999) should be 0, or 1000 ~ 24000\n"},
      {"band width 1000", [](AacEncConfig& c) { c.bandWidth = 1000; }, 0, nullptr},
      {"band width 24000", [](AacEncConfig& c) { c.bandWidth = 24000; }, 0, nullptr},
      {"band width 24001", [](AacEncConfig& c) { c.bandWidth = 24001; }, AAC_ERR_AENC_ILLEGAL_PARAM, nullptr},
      {"channels 2 in, 1 out", [](AacEncConfig& c) { c.nChannelsOut = 1; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "AACLC nChannelsOut(1) in not equal to nChannelsIn(2)\n"},
      {"rate 11025", [](AacEncConfig& c) { c.sampleRate = 11025; }, AAC_ERR_AENC_ILLEGAL_PARAM,
       "AACLC invalid samplerate(11025)\n"},
      {"EAAC+ mono",
       [](AacEncConfig& c) {
         c.coderFormat = AAC_KIT_FORMAT_EAACPLUS;
         c.nChannelsIn = c.nChannelsOut = 1;
       },
       AAC_ERR_AENC_ILLEGAL_PARAM, "EAACPLUS nChannelsOut(1) and nChannelsIn(1) should be 2\n"},
      {"EAAC at 8000",
       [](AacEncConfig& c) {
         c.coderFormat = AAC_KIT_FORMAT_EAAC;
         c.sampleRate = 8000;
       },
       AAC_ERR_AENC_ILLEGAL_PARAM, "EAAC invalid samplerate(8000)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = config(AAC_KIT_FORMAT_LC, 48000, 2, 48000);
    k.change(c);
    LogCapture seen;
    EXPECT_EQ(AencAACCheckConfig(&c), k.want);
    if (k.text) {
      EXPECT_TRUE(seen.contains(k.text));
    }
  }
  EXPECT_EQ(AencAACCheckConfig(nullptr), AAC_ERR_AENC_NULL_PTR);
  // Each per-format check refuses a configuration of another format without a word.
  auto lc = config(AAC_KIT_FORMAT_LC, 48000, 2, 48000);
  EXPECT_EQ(AencCheckEaacBitRate(&lc), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_EQ(AencCheckLdBitRate(&lc), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_EQ(AencCheckLcBitRate(&lc), 0);
}

TEST_F(AacAdapterTest, AttributeChecks) {
  struct Case {
    const char* what;
    void (*change)(AacEncAttr&);
    int32_t want;
  };
  const Case cases[] = {
      {"program's own", [](AacEncAttr&) {}, 0},
      {"8 bits", [](AacEncAttr& a) { a.enBitWidth = AAC_BPS_8; }, AAC_ERR_AENC_ILLEGAL_PARAM},
      {"sound mode 2", [](AacEncAttr& a) { a.enSoundMode = 2; }, AAC_ERR_AENC_ILLEGAL_PARAM},
      {"mono", [](AacEncAttr& a) { a.enSoundMode = AAC_SOUND_MONO; }, 0},
      {"EAAC+ mono",
       [](AacEncAttr& a) {
         a.enAACType = AAC_TYPE_EAACPLUS;
         a.enSoundMode = AAC_SOUND_MONO;
       },
       AAC_ERR_AENC_ILLEGAL_PARAM},
      {"AAC-LD in ADTS", [](AacEncAttr& a) { a.enAACType = AAC_TYPE_AACLD; }, AAC_ERR_AENC_ILLEGAL_PARAM},
      {"AAC-ELD in ADTS", [](AacEncAttr& a) { a.enAACType = AAC_TYPE_AACELD; }, AAC_ERR_AENC_ILLEGAL_PARAM},
      {"AAC-LD in LOAS",
       [](AacEncAttr& a) {
         a.enAACType = AAC_TYPE_AACLD;
         a.enTransType = AAC_TRANS_TYPE_LOAS;
       },
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AacEncAttr a = program_attr();
    k.change(a);
    EXPECT_EQ(AencCheckAACAttr(&a), k.want);
  }
  AacDecAttr d{AAC_TRANS_TYPE_LATM};
  EXPECT_EQ(AdecCheckAACAttr(&d), 0);
  d.enTransType = 3;
  EXPECT_EQ(AdecCheckAACAttr(&d), AAC_ERR_ADEC_ILLEGAL_PARAM);
  EXPECT_TRUE(log.contains("invalid enTransType for AAC decoder"));
}

TEST_F(AacAdapterTest, OpenRefusesWhatTheChecksRefuseAndHandsNothingOut) {
  AacEncAttr a = program_attr();
  a.enAACType = AAC_TYPE_AACLD;
  void* enc = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(OpenAACEncoder(&a, &enc), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_EQ(enc, reinterpret_cast<void*>(0x1));
  a = program_attr();
  a.enBitRate = 47999;
  EXPECT_EQ(OpenAACEncoder(&a, &enc), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_EQ(enc, reinterpret_cast<void*>(0x1));
  AacDecAttr d{5};
  void* dec = nullptr;
  EXPECT_EQ(OpenAACDecoder(&d, &dec), AAC_ERR_ADEC_ILLEGAL_PARAM);
  EXPECT_EQ(dec, nullptr);
}

TEST_F(AacAdapterTest, EncodesAFrameOf1024PointsAndRefusesOtherCounts) {
  AacEncAttr a = program_attr();
  void* enc = nullptr;
  ASSERT_EQ(OpenAACEncoder(&a, &enc), 0);
  std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
  uint32_t len = 0;

  StereoFrame f960(960, 1000);
  EXPECT_EQ(EncodeAACFrm(enc, &f960.frame, out.data(), &len), AAC_ERR_AENC_ILLEGAL_PARAM);
  EXPECT_TRUE(log.contains("invalid u32PtNums960 for AACType:0"));

  StereoFrame mono(1024, 1000);
  mono.frame.enSoundmode = 0;
  EXPECT_EQ(EncodeAACFrm(enc, &mono.frame, out.data(), &len), AAC_ERR_AENC_ILLEGAL_PARAM);

  StereoFrame f(1024, 1000);
  for (int i = 0; i < 4; ++i) {
    len = 0;
    ASSERT_EQ(EncodeAACFrm(enc, &f.frame, out.data(), &len), 0);
    ASSERT_GE(len, 7u);
    EXPECT_EQ(out[0], 0xFF);  // ADTS sync word
    EXPECT_EQ(out[1] & 0xF6, 0xF0);
    EXPECT_EQ(((out[3] & 0x03u) << 11) | (out[4] << 3) | (out[5] >> 5), len) << "ADTS frame length";
  }
  EXPECT_EQ(CloseAACEncoder(enc), 0);
}

TEST_F(AacAdapterTest, LoudNoiseStaysWithinTheIntercomBlock) {
  AacEncAttr a = program_attr();
  // The program's settings with noise at full scale, the hardest input for the encoder.
  void* enc = nullptr;
  ASSERT_EQ(OpenAACEncoder(&a, &enc), 0);
  std::vector<int16_t> l(1024), r(1024);
  uint32_t seed = 12345;
  std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
  for (int n = 0; n < 50; ++n) {
    for (int i = 0; i < 1024; ++i) {
      seed = seed * 1103515245u + 12345u;
      l[i] = static_cast<int16_t>(seed >> 16);
      r[i] = static_cast<int16_t>(seed >> 8);
    }
    AUDIO_FRAME_S f{};
    f.enBitwidth = 1;
    f.enSoundmode = 1;
    f.pVirAddr[0] = l.data();
    f.pVirAddr[1] = r.data();
    f.u32Len = 2048;
    uint32_t len = 0;
    ASSERT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), 0);
    EXPECT_LE(len, AAC_ENC_MAX_FRAME_BYTES) << "frame " << n;
  }
  CloseAACEncoder(enc);
}

TEST_F(AacAdapterTest, DecodesWhatItEncodedIntoTwoChannels) {
  AacEncAttr a = program_attr();
  void* enc = nullptr;
  ASSERT_EQ(OpenAACEncoder(&a, &enc), 0);
  AacDecAttr d{AAC_TRANS_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(OpenAACDecoder(&d, &dec), 0);
  StereoFrame f(1024, 1000);
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  for (int n = 0; n < 3; ++n) {
    std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
    uint32_t len = 0;
    ASSERT_EQ(EncodeAACFrm(enc, &f.frame, out.data(), &len), 0);
    uint8_t* in = out.data();
    int32_t left = static_cast<int32_t>(len);
    uint32_t out_len = 0, chns = 0;
    ASSERT_EQ(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), 0);
    EXPECT_EQ(chns, 2u);
    EXPECT_EQ(out_len, 2048u);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(in, out.data() + len);
  }
  int32_t info[5] = {};
  EXPECT_EQ(GetAACFrmInfo(dec, info), 0);
  EXPECT_EQ(info[0], 48000);  // output sample rate
  EXPECT_EQ(info[2], 1);      // AAC-LC
  EXPECT_EQ(g_device.aac_decode_error, 0);
  CloseAACDecoder(dec);
  CloseAACEncoder(enc);
}

TEST_F(AacAdapterTest, InputWithoutSyncWordOrCutShortIsAnErrorThatRaisesTheFlag) {
  AacDecAttr d{AAC_TRANS_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(OpenAACDecoder(&d, &dec), 0);
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  uint32_t out_len = 0, chns = 0;

  std::vector<uint8_t> junk(200, 0x55);
  uint8_t* in = junk.data();
  int32_t left = static_cast<int32_t>(junk.size());
  g_device.aac_decode_error = 0;
  EXPECT_EQ(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), AAC_ERR_ADEC_NO_SYNC);
  EXPECT_EQ(g_device.aac_decode_error, 1);
  EXPECT_EQ(chns, 1u);
  EXPECT_TRUE(log.contains("[Func]:DecodeAACFrm [Line]:"));
  EXPECT_TRUE(log.contains("[Info]:AAC decoder can't find sync header"));

  // A whole frame cut short: the decoder reads only the bytes it was given.
  AacEncAttr a = program_attr();
  void* enc = nullptr;
  ASSERT_EQ(OpenAACEncoder(&a, &enc), 0);
  StereoFrame f(1024, 440);
  std::vector<uint8_t> frame(AAC_KIT_MAX_FRAME_BYTES);
  uint32_t len = 0;
  ASSERT_EQ(EncodeAACFrm(enc, &f.frame, frame.data(), &len), 0);
  std::vector<uint8_t> cut(frame.begin(), frame.begin() + len / 2);  // exactly sized: ASan sees a read past it
  in = cut.data();
  left = static_cast<int32_t>(cut.size());
  g_device.aac_decode_error = 0;
  EXPECT_NE(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), 0);
  EXPECT_EQ(g_device.aac_decode_error, 1);

  left = -5;
  in = junk.data();
  EXPECT_NE(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), 0);
  CloseAACEncoder(enc);
  CloseAACDecoder(dec);
}

TEST_F(AacAdapterTest, AnIntercomDecoderCountsItsFailuresWithoutMarkingTheStream) {
  AacDecAttr d{AAC_TRANS_TYPE_ADTS};
  d.s32FlushOnError = 0;
  void* dec = nullptr;
  ASSERT_EQ(OpenAACDecoder(&d, &dec), 0);
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  uint32_t out_len = 0, chns = 0;
  std::vector<uint8_t> junk(200, 0x55);
  uint8_t* in = junk.data();
  int32_t left = static_cast<int32_t>(junk.size());
  g_device.aac_decode_error = 0;
  EXPECT_EQ(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), AAC_ERR_ADEC_NO_SYNC);
  EXPECT_TRUE(log.contains("[Info]:AAC decoder can't find sync header")) << "still logged";
  EXPECT_EQ(g_device.aac_decode_error, 0) << "the picture's stream is not marked as damaged";
  CloseAACDecoder(dec);
}

// A frame of another sampling rate than the output's would play at the wrong pitch: it is
// used up without sound and logged; a decoder for that rate, or for any, plays it.
TEST_F(AacAdapterTest, AFrameOfAnotherRateThanTheOutputsIsRefusedNotPlayedAtTheWrongPitch) {
  struct Case {
    int32_t frame_rate, out_rate;
    bool played;
  };
  const Case cases[] = {{44100, 48000, false}, {32000, 48000, false}, {48000, 48000, true},
                        {44100, 44100, true}, {44100, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_rate << " Hz into " << c.out_rate);
    LogCapture lines;
    AacEncAttr a = program_attr();
    a.enSmpRate = c.frame_rate;
    void* enc = nullptr;
    ASSERT_EQ(OpenAACEncoder(&a, &enc), 0);
    AacDecAttr d{AAC_TRANS_TYPE_ADTS};
    d.s32OutRate = c.out_rate;
    void* dec = nullptr;
    ASSERT_EQ(OpenAACDecoder(&d, &dec), 0);
    StereoFrame f(1024, 1000);
    std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
    g_device.aac_decode_error = 0;
    for (int n = 0; n < 3; ++n) {
      std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
      uint32_t len = 0;
      ASSERT_EQ(EncodeAACFrm(enc, &f.frame, out.data(), &len), 0);
      uint8_t* in = out.data();
      int32_t left = static_cast<int32_t>(len);
      uint32_t out_len = 99, chns = 0;
      ASSERT_EQ(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), 0);
      EXPECT_EQ(left, 0) << "the frame is used up either way";
      EXPECT_EQ(out_len, c.played ? 2048u : 0u);
    }
    // Logged at a limited rate: the first refusal at once, the ones that follow within a
    // second not again.
    const size_t logged = lines.count("refused, the output plays");
    if (c.played) {
      EXPECT_EQ(logged, 0u);
    } else if (&c == &cases[0]) {
      EXPECT_EQ(logged, 1u);
      EXPECT_TRUE(lines.contains("aac decoder: a frame of 44100 Hz refused, the output plays 48000 Hz"));
    } else {
      EXPECT_LE(logged, 1u);
    }
    EXPECT_EQ(g_device.aac_decode_error, 0);
    CloseAACDecoder(dec);
    CloseAACEncoder(enc);
  }
}

TEST_F(AacAdapterTest, AFailedResetLeavesNoFreedDecoderBehind) {
  AacDecAttr d{AAC_TRANS_TYPE_ADTS};
  void* dec = nullptr;
  ASSERT_EQ(OpenAACDecoder(&d, &dec), 0);
  EXPECT_EQ(ResetAACDecoder(dec), 0);
  auto* state = static_cast<AacDecoderState*>(dec);
  ASSERT_NE(state->handle, nullptr);
  state->enTransType = 7;  // a transport the kit cannot make a decoder for
  EXPECT_EQ(ResetAACDecoder(dec), AAC_ERR_ADEC_DECODER);
  EXPECT_TRUE(log.contains("AACResetDecoder failed"));
  EXPECT_EQ(state->handle, nullptr);

  std::vector<uint8_t> data(64, 0xFF);
  uint8_t* in = data.data();
  int32_t left = 64;
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  uint32_t out_len = 0, chns = 0;
  g_device.aac_decode_error = 0;
  EXPECT_EQ(DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns), AAC_ERR_ADEC_DECODER);
  EXPECT_EQ(g_device.aac_decode_error, 1);
  int32_t info[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(GetAACFrmInfo(dec, info), 0);
  EXPECT_EQ(info[0], 0);
  // A later reset with a good transport makes a decoder again; close copes either way.
  state->enTransType = AAC_TRANS_TYPE_ADTS;
  EXPECT_EQ(ResetAACDecoder(dec), 0);
  EXPECT_NE(state->handle, nullptr);
  EXPECT_EQ(CloseAACDecoder(dec), 0);
}

TEST_F(AacAdapterTest, RegisteringTwiceIsRefusedOnTheFirstTypeAndTriesNoMore) {
  EXPECT_EQ(RegisterAacEncoderTypes(), 0);
  EXPECT_EQ(RegisterAacDecoderTypes(), 0);
  EXPECT_EQ(mpp_emu_call_count("mpp_aenc_register_encoder"), 2);
  EXPECT_EQ(RegisterAacEncoderTypes(), static_cast<int32_t>(0xA0178009u));
  EXPECT_EQ(mpp_emu_call_count("mpp_aenc_register_encoder"), 3);
  EXPECT_EQ(RegisterAacDecoderTypes(), static_cast<int32_t>(0xA0188009u));
  EXPECT_EQ(mpp_emu_call_count("mpp_adec_register_decoder"), 3);
}

TEST_F(AacAdapterTest, ANullArgumentEndsTheProcess) {
  EXPECT_EXIT(
      {
        void* enc = nullptr;
        OpenAACEncoder(nullptr, &enc);
      },
      ::testing::ExitedWithCode(255), "");
}

// ---- Against real peers: a tone through the program's encoder and decoder, ffprobe and
// ffmpeg reading what the encoder writes, and ffmpeg's own encoder feeding the decoder ----

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrame = 1024;  // AAC-LC samples per frame and channel

// A stereo tone that runs on from frame to frame without a break in its phase: the same
// frequency on both channels, at a level of its own on each, so a swap of the channels shows.
struct ToneSource {
  ToneSource(double hz, double left_amplitude, double right_amplitude)
      : hz(hz), left_amplitude(left_amplitude), right_amplitude(right_amplitude) {}
  double hz, left_amplitude, right_amplitude;
  uint64_t at = 0;
  std::vector<int16_t> left, right;  // everything made so far
  AUDIO_FRAME_S next(std::vector<int16_t>& l, std::vector<int16_t>& r) {
    l.resize(kFrame);
    r.resize(kFrame);
    for (uint32_t i = 0; i < kFrame; ++i, ++at) {
      const double s = std::sin(2 * M_PI * hz * static_cast<double>(at) / kRate);
      l[i] = static_cast<int16_t>(std::lround(left_amplitude * s));
      r[i] = static_cast<int16_t>(std::lround(right_amplitude * s));
    }
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
    AUDIO_FRAME_S f{};
    f.enBitwidth = 1;
    f.enSoundmode = 1;
    f.pVirAddr[0] = l.data();
    f.pVirAddr[1] = r.data();
    f.u32Len = kFrame * 2;
    return f;
  }
};

// Encodes frames of the source with the program's encoder into one ADTS stream.
std::vector<uint8_t> encode_tone(ToneSource& src, int frames) {
  AacEncAttr a = program_attr();
  void* enc = nullptr;
  EXPECT_EQ(OpenAACEncoder(&a, &enc), 0);
  std::vector<uint8_t> stream;
  if (!enc) return stream;
  std::vector<int16_t> l, r;
  std::vector<uint8_t> out(AAC_KIT_MAX_FRAME_BYTES);
  for (int n = 0; n < frames; ++n) {
    AUDIO_FRAME_S f = src.next(l, r);
    uint32_t len = 0;
    EXPECT_EQ(EncodeAACFrm(enc, &f, out.data(), &len), 0) << "frame " << n;
    stream.insert(stream.end(), out.begin(), out.begin() + len);
  }
  CloseAACEncoder(enc);
  return stream;
}

// What the decoder made of a stream, one channel after the other.
struct Decoded {
  std::vector<int16_t> left, right;
  uint32_t frames = 0;
  uint32_t mono_frames = 0;  // frames that came out with another channel count than two
};

// Feeds a whole ADTS stream to the decoder frame by frame, as the platform's decoding thread
// does: the input pointer and the bytes left move on by each frame the decoder takes.
Decoded decode_stream(std::vector<uint8_t> stream) {
  Decoded d;
  AacDecAttr attr{AAC_TRANS_TYPE_ADTS};
  void* dec = nullptr;
  EXPECT_EQ(OpenAACDecoder(&attr, &dec), 0);
  if (!dec) return d;
  std::vector<uint16_t> pcm(AAC_DEC_OUT_SAMPLES);
  uint8_t* in = stream.data();
  int32_t left = static_cast<int32_t>(stream.size());
  while (left > 0) {
    uint8_t* const before = in;
    const int32_t left_before = left;
    uint32_t out_len = 0, chns = 0;
    const int32_t r = DecodeAACFrm(dec, &in, &left, pcm.data(), &out_len, &chns);
    if (r != 0) {
      ADD_FAILURE() << "frame " << d.frames << " at byte " << (before - stream.data()) << ": 0x" << std::hex
                    << static_cast<uint32_t>(r);
      break;
    }
    EXPECT_EQ(before + (left_before - left), in) << "the pointer moves with the bytes left";
    if (in <= before) {
      ADD_FAILURE() << "frame " << d.frames << " took no bytes";
      break;
    }
    const uint32_t per_chn = out_len / 2;
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    for (uint32_t i = 0; i < per_chn; ++i) {
      d.left.push_back(chns == 2 ? s[2 * i] : s[i]);
      d.right.push_back(chns == 2 ? s[2 * i + 1] : s[i]);
    }
    if (chns != 2) ++d.mono_frames;
    ++d.frames;
  }
  CloseAACDecoder(dec);
  return d;
}

// The power of a window's sine component at hz against the power of everything else, in
// dB: the sine is fitted to the window by least squares (its cosine and sine parts), and the
// rest is what the fit leaves.
double snr_db(const int16_t* x, size_t n, double hz) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    const double c = std::cos(w), s = std::sin(w);
    cc += c * c, ss += s * s, cs += c * s, xc += x[i] * c, xs += x[i] * s;
  }
  const double det = cc * ss - cs * cs;
  if (n == 0 || det <= 0) return -200;
  const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  double tone = 0, rest = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    const double fit = a * std::cos(w) + b * std::sin(w);
    tone += fit * fit;
    rest += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(std::max(tone, 1e-12) / std::max(rest, 1e-12));
}

// The rms level of a sine of the amplitude, as tone_reading gives it.
double sine_dbfs(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0) / 32768.0); }

}  // namespace

namespace {

// What a decoded channel holds from the codec's delay on, judged against its input.
struct ChannelJudgement {
  ToneReading tone;
  double snr = 0;
  bool ok(double hz, double amplitude, double min_snr, std::string* why) const {
    std::string w;
    if (std::fabs(tone.hz - hz) > 3) w += " strongest component not at " + std::to_string(hz) + " Hz;";
    if (snr < min_snr) w += " signal-to-noise " + std::to_string(snr) + " dB;";
    if (std::fabs(tone.rms_dbfs - sine_dbfs(amplitude)) > 1) w += " level off by more than 1 dB;";
    if (why) *why = tone.describe() + ", SNR " + std::to_string(snr) + " dB:" + w;
    return w.empty();
  }
};

ChannelJudgement judge(const std::vector<int16_t>& x, size_t from, size_t to, double hz) {
  ChannelJudgement j;
  j.tone = tone_reading(x.data() + from, to - from, kRate, 50, 8000);
  // The tone is fitted at its own frequency: both ends run at 48 kHz, so it comes back exactly
  // there, and a decoder that loses or repeats samples breaks its phase.
  j.snr = snr_db(x.data() + from, to - from, hz);
  return j;
}

// The codec's delay: where the decoded left channel first reaches half the tone's amplitude
// (the input starts with the tone at sample 0), made exact by the lag within half a period of
// that at which the decoded channel best matches the input.
size_t codec_delay(const std::vector<int16_t>& out, const std::vector<int16_t>& in, double amplitude) {
  size_t rise = 0;
  while (rise < out.size() && std::abs(out[rise]) < amplitude / 2) ++rise;
  if (rise >= out.size()) return out.size();
  const size_t period = static_cast<size_t>(std::lround(kRate / 1000.0));
  size_t best_lag = rise;
  double best = -1e300;
  for (size_t lag = rise > period / 2 ? rise - period / 2 : 0; lag <= rise + period / 2; ++lag) {
    double c = 0;
    for (size_t i = lag + 4 * kFrame; i < std::min(out.size(), in.size() + lag); ++i) c += double(out[i]) * in[i - lag];
    if (c > best) best = c, best_lag = lag;
  }
  return best_lag;
}

}  // namespace

// The judgement of a decoded stereo tone from the codec's delay on: each channel holds the
// input's frequency, at its own channel's level, clean of what a broken decoder would add.
std::string tone_faults(const std::vector<int16_t>& left, const std::vector<int16_t>& right, size_t from,
                        const ToneSource& src, double min_snr) {
  std::string faults;
  const struct {
    const char* name;
    const std::vector<int16_t>& x;
    double amplitude;
  } channels[] = {{"left", left, src.left_amplitude}, {"right", right, src.right_amplitude}};
  for (const auto& c : channels) {
    std::string why;
    if (c.x.size() <= from + kFrame) {
      faults += std::string(c.name) + ": too short; ";
    } else if (!judge(c.x, from, c.x.size(), src.hz).ok(src.hz, c.amplitude, min_snr, &why)) {
      faults += std::string(c.name) + ": " + why + " ";
    }
  }
  return faults;
}

TEST_F(AacAdapterTest, AToneComesBackThroughTheEncoderAndDecoderAtItsFrequencyAndLevel) {
  constexpr int kFrames = 120;  // 2.56 s
  ToneSource src(1000, 8000, 4000);
  const Decoded d = decode_stream(encode_tone(src, kFrames));
  ASSERT_EQ(d.frames, static_cast<uint32_t>(kFrames));
  EXPECT_EQ(d.mono_frames, 0u);
  ASSERT_EQ(d.left.size(), static_cast<size_t>(kFrames) * kFrame) << "one frame of 1024 samples out per frame in";

  // The encoder's start-up delay and the decoder's together come to 3792 samples here, under
  // four frames; the judgement starts two frames after it, past the onset's smear.
  const size_t delay = codec_delay(d.left, src.left, src.left_amplitude);
  ASSERT_LT(delay, 4 * kFrame);
  EXPECT_EQ(codec_delay(d.right, src.right, src.right_amplitude), delay) << "both channels come out together";
  const size_t from = delay + 2 * kFrame;
  // Measured: 47 dB on the left channel, 44 dB on the right one at half its level.
  constexpr double kMinSnr = 34;
  EXPECT_EQ(tone_faults(d.left, d.right, from, src, kMinSnr), "");

  // The judgement refuses what broken decoders would have made of the same stream.
  struct Broken {
    const char* what;
    std::vector<int16_t> left, right;
  };
  std::vector<Broken> broken(3);
  broken[0] = {"channels swapped", d.right, d.left};
  broken[1].what = "one sample of every frame lost";
  broken[2].what = "interleaved samples taken as one channel after the other";
  for (size_t i = 0; i < d.left.size(); ++i) {
    if (i % kFrame == kFrame - 1) continue;
    broken[1].left.push_back(d.left[i]);
    broken[1].right.push_back(d.right[i]);
  }
  for (size_t f = 0; f < d.frames; ++f) {
    std::vector<int16_t> interleaved;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) interleaved.insert(interleaved.end(), {d.left[i], d.right[i]});
    broken[2].left.insert(broken[2].left.end(), interleaved.begin(), interleaved.begin() + kFrame);
    broken[2].right.insert(broken[2].right.end(), interleaved.begin() + kFrame, interleaved.end());
  }
  for (const Broken& b : broken) EXPECT_NE(tone_faults(b.left, b.right, from, src, kMinSnr), "") << b.what;
}

namespace {

// Runs a tool to its end (ended by its pid should it hang); its exit status and what it printed.
int run_tool(const std::vector<std::string>& argv, const std::string& out_file, std::string* printed) {
  Child tool(argv, {}, out_file);
  int status = -1;
  EXPECT_TRUE(tool.wait_exit(std::chrono::seconds(60), &status)) << argv[0] << " did not end";
  *printed = read_file(out_file);
  return status;
}

// The value of "key=value" lines, as ffprobe's default writer prints them.
std::string value_of(const std::string& text, const std::string& key) {
  const std::string k = key + "=";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, k.size(), k) == 0) return text.substr(at + k.size(), end - at - k.size());
    at = end + 1;
  }
  return "(missing)";
}

}  // namespace

TEST_F(AacAdapterTest, FfprobeAndFfmpegReadTheEncodersOutputAsStereoAacLcAt48kHz) {
  ToneSource src(1000, 8000, 4000);
  const std::vector<uint8_t> stream = encode_tone(src, 100);
  ASSERT_FALSE(stream.empty());
  const std::string dump = root.path() + "/dump.aac";
  write_file(dump, std::string(stream.begin(), stream.end()));

  std::string probe;
  EXPECT_EQ(run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of", "default=nw=1", dump},
                     root.path() + "/ffprobe.out", &probe),
            0)
      << probe;
  EXPECT_EQ(value_of(probe, "codec_name"), "aac") << probe;
  EXPECT_EQ(value_of(probe, "profile"), "LC") << probe;
  EXPECT_EQ(value_of(probe, "sample_rate"), "48000") << probe;
  EXPECT_EQ(value_of(probe, "channels"), "2") << probe;

  std::string errors;
  EXPECT_EQ(run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", dump, "-f", "null", "-"},
                     root.path() + "/ffmpeg.out", &errors),
            0)
      << errors;
  EXPECT_EQ(errors, "") << "ffmpeg decodes every frame without a word";
}

TEST_F(AacAdapterTest, DecodesWhatFfmpegsOwnEncoderMakes) {
  const std::string file = root.path() + "/out.aac";
  std::string printed;
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                      "sine=frequency=660:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "aac", "-b:a", "128k",
                      "-f", "adts", file},
                     root.path() + "/ffmpeg.out", &printed),
            0)
      << printed;
  const std::string bytes = read_file(file);
  ASSERT_GT(bytes.size(), 1000u);

  g_device.aac_decode_error = 0;
  const Decoded d = decode_stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(g_device.aac_decode_error, 0);
  // Two seconds at 48 kHz: about 94 frames of 1024 samples, each with two channels.
  EXPECT_GE(d.frames, 90u);
  EXPECT_EQ(d.mono_frames, 0u);
  ASSERT_EQ(d.left.size(), static_cast<size_t>(d.frames) * kFrame);
  // The judgement skips the first and the last quarter second (encoder priming and the end's
  // padding). lavfi's sine has an amplitude of 1/8 of full scale; ffmpeg spreads the mono
  // source onto the two channels at -3 dB each (ffmpeg's own decoder reads -24.1 dBFS too).
  // Measured signal-to-noise: 36 dB on each channel.
  constexpr double kAmplitude = 32768.0 / 8 / M_SQRT2;
  const size_t from = kRate / 4, to = d.left.size() - kRate / 4;
  for (const auto* ch : {&d.left, &d.right}) {
    SCOPED_TRACE(ch == &d.left ? "left" : "right");
    const ToneReading t = tone_reading(ch->data() + from, to - from, kRate, 50, 8000);
    EXPECT_NEAR(t.hz, 660, 3) << t.describe();
    EXPECT_NEAR(t.rms_dbfs, sine_dbfs(kAmplitude), 1) << t.describe();
    EXPECT_GT(snr_db(ch->data() + from, to - from, 660), 28);
  }
}
