// The AAC codec adapter: attribute and configuration checks, the bit-rate limits of every
// format, encoding and decoding through the platform's AAC kit, the decoder's bounds on
// input from the network, its reset, and the registration answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/device_state.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "tests/support/test_support.h"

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
