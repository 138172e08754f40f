// Audio units of the emulated platform: capture frames from the world's sources at the
// capture's pace (by their time stamps), silence without an input signal, WAV output whose
// header is right while the output runs and after, a tone through AENC and ADEC (FDK AAC)
// into a bound output, a tone that starts at a set moment and the output's report of when it
// came out, codec registration answers, and refusals for units that do not exist.
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "port/mpp/aac_kit.h"
#include "tests/emu/mpp_emu_fixture.h"

namespace {

AIO_ATTR_S aio(uint32_t work_mode = 1) { return {48000, 1, work_mode, 1, 1, 30, 1024, 2, 2, 0}; }

double crossings_hz(const std::vector<int16_t>& s, uint32_t rate = 48000) {
  int n = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++n;
  return n * static_cast<double>(rate) / static_cast<double>(s.size());
}

// ---- a test codec on the kit: what the program's adapter does, reduced to the calls ----
struct TestEnc {
  AacKitEncoder* kit;
  std::thread::id last_thread;
};
std::thread::id g_enc_thread;
char g_dec_thread[17];
int32_t t_open_enc(void*, void** out) {
  AacEncConfig c;
  aac_kit_init_default_config(&c);
  c.bitRate = 128000;
  AacKitEncoder* k = nullptr;
  if (int32_t r = aac_kit_encoder_open(&k, &c)) return r;
  *out = k;
  return 0;
}
int32_t t_encode(void* e, const AUDIO_FRAME_S* f, uint8_t* out, uint32_t* len) {
  g_enc_thread = std::this_thread::get_id();
  std::vector<int16_t> pcm(2048);
  auto* l = static_cast<const int16_t*>(f->pVirAddr[0]);
  auto* r = static_cast<const int16_t*>(f->pVirAddr[1]);
  for (int i = 0; i < 1024; ++i) {
    pcm[2 * i] = l[i];
    pcm[2 * i + 1] = r[i];
  }
  int32_t n = 0;
  int32_t res = aac_kit_encode_frame(static_cast<AacKitEncoder*>(e), pcm.data(), out, &n);
  *len = static_cast<uint32_t>(n);
  return res;
}
int32_t t_close_enc(void* e) { return aac_kit_encoder_close(static_cast<AacKitEncoder*>(e)); }
int32_t t_open_dec(void*, void** out) {
  *out = AACInitDecoder(AAC_TRANS_TYPE_ADTS);
  return *out ? 0 : -1;
}
int32_t t_decode(void* d, uint8_t** in, int32_t* left, uint16_t* out, uint32_t* len, uint32_t* chns) {
  prctl(PR_GET_NAME, g_dec_thread, 0, 0, 0);
  auto* k = static_cast<AacKitDecoder*>(d);
  if (aac_kit_find_sync_header(k, in, left) < 0) return -2;
  if (int32_t r = aac_kit_decode_frame(k, in, left, reinterpret_cast<int16_t*>(out), MPP_ADEC_MAX_OUT_SAMPLES)) return r;
  AacDecFrameInfo fi;
  aac_kit_get_frame_info(k, &fi);
  *chns = static_cast<uint32_t>(fi.nChans);
  *len = static_cast<uint32_t>(fi.outputSamps / fi.nChans * 2);
  return 0;
}
int32_t t_info(void*, void*) { return 0; }
int32_t t_close_dec(void* d) {
  aac_kit_free_decoder(static_cast<AacKitDecoder*>(d));
  return 0;
}
int32_t t_reset(void*) { return 0; }

AencCodecRegistration enc_reg(uint32_t pt) {
  AencCodecRegistration r{pt, 1536, "Aac", t_open_enc, t_encode, t_close_enc};
  return r;
}
AdecCodecRegistration dec_reg(uint32_t pt) {
  AdecCodecRegistration r{pt, "Aac", t_open_dec, t_decode, t_info, t_close_dec, t_reset};
  return r;
}

struct Wav {
  bool ok = false;
  uint32_t riff_size = 0, rate = 0, channels = 0, bits = 0, data_size = 0;
  size_t file_size = 0;
  std::vector<int16_t> left;
};
Wav read_wav(const std::string& path) {
  Wav w;
  std::string d = read_file(path);
  w.file_size = d.size();
  if (d.size() < 44 || d.compare(0, 4, "RIFF") || d.compare(8, 8, "WAVEfmt ") || d.compare(36, 4, "data")) return w;
  auto u16 = [&](size_t o) { return static_cast<uint32_t>(static_cast<uint8_t>(d[o]) | static_cast<uint8_t>(d[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  w.riff_size = u32(4);
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  w.data_size = u32(40);
  for (size_t o = 44; o + 4 <= 44 + std::min<size_t>(w.data_size, d.size() - 44); o += 4)
    w.left.push_back(static_cast<int16_t>(u16(o)));
  w.ok = true;
  return w;
}

class MppAudioTest : public MppEmuTest {
 public:
  void set_audio(const std::string& hdmi, const std::string& mic, bool present = true) {
    emu_make_parents(emu_world_file());
    write_file(emu_world_file(), "[input]\npresent = " + std::string(present ? "1" : "0") +
                                     "\n[audio]\nhdmi_in = " + hdmi + "\nmic_in = " + mic + "\n");
    ASSERT_TRUE(emu_world_sync());
  }
  static void ai_up(int dev) {
    AIO_ATTR_S a = aio();
    ASSERT_EQ(0, HI_MPI_AI_SetPubAttr(dev, &a));
    ASSERT_EQ(0, HI_MPI_AI_Enable(dev));
    ASSERT_EQ(0, HI_MPI_AI_EnableChn(dev, 0));
    AiChnParam p{30};
    ASSERT_EQ(0, HI_MPI_AI_SetChnParam(dev, 0, &p));
  }
  // Frames of an AI channel, each waited for on its descriptor; left channel appended.
  static void capture(int dev, int frames, std::vector<AUDIO_FRAME_S>* meta, std::vector<int16_t>* left) {
    int fd = HI_MPI_AI_GetFd(dev, 0);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < frames; ++i) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 5000)) << "frame " << i;
      AUDIO_FRAME_S f;
      ASSERT_EQ(0, HI_MPI_AI_GetFrame(dev, 0, &f, nullptr, 0));
      meta->push_back(f);
      auto* l = static_cast<const int16_t*>(f.pVirAddr[0]);
      left->insert(left->end(), l, l + f.u32Len / 2);
      ASSERT_EQ(0, HI_MPI_AI_ReleaseFrame(dev, 0, &f, nullptr));
    }
  }
};

}  // namespace

TEST_F(MppAudioTest, CaptureFramesComeAtTheirPaceWithTheWorldsTone) {
  set_audio("tone:1000", "tone:440");
  ai_up(0);
  ai_up(1);
  struct Case {
    int dev;
    double hz;
  } cases[] = {{0, 1000}, {1, 440}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dev);
    std::vector<AUDIO_FRAME_S> meta;
    std::vector<int16_t> left;
    capture(k.dev, 24, &meta, &left);
    for (size_t i = 0; i < meta.size(); ++i) {
      EXPECT_EQ(2048u, meta[i].u32Len) << "1024 points of 16 bits";
      EXPECT_EQ(1u, meta[i].enBitwidth);
      EXPECT_EQ(1u, meta[i].enSoundmode);
      if (i == 0) continue;
      // Frames are consecutive and stamped 1024 / 48000 s apart (21333 us).
      EXPECT_EQ(meta[i - 1].seq + 1, meta[i].seq);
      const int64_t d = static_cast<int64_t>(meta[i].pts - meta[i - 1].pts);
      EXPECT_NEAR(21333, d, 1) << i;
    }
    EXPECT_NEAR(k.hz, crossings_hz(left), k.hz * 0.01);
  }
}

TEST_F(MppAudioTest, HdmiAudioIsSilentWithoutInputSignal) {
  set_audio("tone:1000", "tone:440", false);
  ai_up(0);
  ai_up(1);
  std::vector<AUDIO_FRAME_S> meta;
  std::vector<int16_t> hdmi, mic;
  capture(0, 5, &meta, &hdmi);
  capture(1, 5, &meta, &mic);
  EXPECT_TRUE(std::all_of(hdmi.begin(), hdmi.end(), [](int16_t v) { return v == 0; }));
  EXPECT_NEAR(440, crossings_hz(mic), 10) << "the microphone does not depend on the input";
  // The signal comes back: so does the tone.
  set_audio("tone:1000", "tone:440", true);
  ASSERT_EQ(0, HI_MPI_AI_DisableChn(0, 0));  // drop what was queued while silent
  ASSERT_EQ(0, HI_MPI_AI_EnableChn(0, 0));
  AiChnParam p{30};
  ASSERT_EQ(0, HI_MPI_AI_SetChnParam(0, 0, &p));
  hdmi.clear();
  capture(0, 10, &meta, &hdmi);
  EXPECT_NEAR(1000, crossings_hz(hdmi), 10);
}

TEST_F(MppAudioTest, OutputWavHeaderIsRightWhileRunningAndAfterStop) {
  AIO_ATTR_S a = aio(0);
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(1, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(1));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(1, 0));
  std::vector<int16_t> l(1024), r(1024);
  for (int i = 0; i < 1024; ++i) l[i] = r[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 750 * i / 48000.0));
  AUDIO_FRAME_S f{};
  f.enBitwidth = 1;
  f.enSoundmode = 1;
  f.pVirAddr[0] = l.data();
  f.pVirAddr[1] = r.data();
  f.u32Len = 2048;
  const std::string path = emu_root() + "/emu/ao1.wav";
  // 60 frames: more than the queue holds, so the sends wait for the output's pace.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(0, HI_MPI_AO_SendFrame(1, 0, &f, 2000)) << i;
  // While it runs, the header catches up with what was written.
  ASSERT_TRUE(wait_until([&] {
    Wav w = read_wav(path);
    return w.ok && w.data_size >= 30 * 4096 && w.data_size + 44 == w.file_size;
  }, std::chrono::seconds(10)));
  Wav w = read_wav(path);
  EXPECT_EQ(48000u, w.rate);
  EXPECT_EQ(2u, w.channels);
  EXPECT_EQ(16u, w.bits);
  EXPECT_EQ(w.data_size + 36, w.riff_size);
  ASSERT_EQ(0, HI_MPI_AO_Disable(1));
  w = read_wav(path);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.data_size + 44, w.file_size);
  EXPECT_EQ(w.data_size % 4096, 0u) << "whole frames";
  EXPECT_LE(w.data_size, 60u * 4096);
  EXPECT_NEAR(750, crossings_hz(w.left), 10);
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_AO));
}

TEST_F(MppAudioTest, OutputFileStartsAfreshAtItsCap) {
  mpp_emu_ao_set_wav_cap(10 * 4096);
  AIO_ATTR_S a = aio(0);
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(0, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(0));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(0, 0));
  std::vector<int16_t> s(1024, 100);
  AUDIO_FRAME_S f{1, 1, {s.data(), s.data()}, {0, 0}, 0, 0, 2048, {0, 0}};
  for (int i = 0; i < 45; ++i) ASSERT_EQ(0, HI_MPI_AO_SendFrame(0, 0, &f, -1));
  ASSERT_EQ(0, HI_MPI_AO_Disable(0));
  Wav w = read_wav(emu_root() + "/emu/ao0.wav");
  ASSERT_TRUE(w.ok);
  EXPECT_LE(w.data_size, 10u * 4096);
  EXPECT_EQ(w.data_size + 44, w.file_size);
}

TEST_F(MppAudioTest, ToneSurvivesEncoderAndDecoderIntoABoundOutput) {
  set_audio("tone:1000", "silence");
  AencCodecRegistration er = enc_reg(MPP_PT_AAC);
  AdecCodecRegistration dr = dec_reg(MPP_PT_AAC);
  int32_t h;
  ASSERT_EQ(0, mpp_aenc_register_encoder(&h, &er));
  ASSERT_EQ(0, mpp_adec_register_decoder(&h, &dr));
  sys_up();
  ai_up(0);
  AencChnAttr ea{MPP_PT_AAC, 1024, 30, nullptr};
  ASSERT_EQ(0, HI_MPI_AENC_CreateChn(0, &ea));
  AdecChnAttr da{MPP_PT_AAC, 20, MPP_ADEC_BY_STREAM, nullptr};
  ASSERT_EQ(0, HI_MPI_ADEC_CreateChn(1, &da));
  AIO_ATTR_S a = aio();
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(0, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(0));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(0, 0));
  MppChn adec = chn(MPP_MOD_ADEC, 0, 1), ao = chn(MPP_MOD_AO, 0, 0);
  ASSERT_EQ(0, HI_MPI_SYS_Bind(&adec, &ao));
  const int frames = 60;
  int fd = HI_MPI_AI_GetFd(0, 0);
  for (int i = 0; i < frames; ++i) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    AUDIO_FRAME_S f;
    ASSERT_EQ(0, HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0));
    ASSERT_EQ(0, HI_MPI_AENC_SendFrame(0, &f, nullptr));
    EXPECT_EQ(std::this_thread::get_id(), g_enc_thread) << "encoded in the sender's thread";
    AudioStream s;
    ASSERT_EQ(0, HI_MPI_AENC_GetStream(0, &s, 0)) << "one stream for every frame, at once";
    ASSERT_GT(s.u32Len, 7u);
    EXPECT_EQ(f.pts, s.pts) << "the stream keeps its frame's time";
    EXPECT_EQ(0xFF, s.addr[0]);
    ASSERT_EQ(0, HI_MPI_ADEC_SendStream(1, &s, 1));
    ASSERT_EQ(0, HI_MPI_AENC_ReleaseStream(0, &s));
    ASSERT_EQ(0, HI_MPI_AI_ReleaseFrame(0, 0, &f, nullptr));
  }
  const std::string path = emu_root() + "/emu/ao0.wav";
  ASSERT_TRUE(wait_until([&] { Wav w = read_wav(path); return w.ok && w.data_size >= (frames - 2) * 4096u; },
                         std::chrono::seconds(10)));
  EXPECT_STREQ("hi_Adec_Dec", g_dec_thread);
  ASSERT_EQ(0, HI_MPI_SYS_UnBind(&adec, &ao));
  ASSERT_EQ(0, HI_MPI_AO_Disable(0));
  Wav w = read_wav(path);
  std::vector<int16_t> tail(w.left.begin() + static_cast<long>(w.left.size() / 4), w.left.end());
  EXPECT_NEAR(1000, crossings_hz(tail), 15);
  ASSERT_EQ(0, HI_MPI_ADEC_DestroyChn(1));
  ASSERT_EQ(0, HI_MPI_AENC_DestroyChn(0));
}

TEST_F(MppAudioTest, CodecRegistrationAnswers) {
  AencCodecRegistration er = enc_reg(MPP_PT_AAC);
  AdecCodecRegistration dr = dec_reg(MPP_PT_AAC);
  int32_t h = -1;
  EXPECT_EQ(0xA0178006u, res(mpp_aenc_register_encoder(&h, nullptr)));
  EXPECT_EQ(0xA0188006u, res(mpp_adec_register_decoder(&h, nullptr)));
  AencCodecRegistration no_cb = er;
  no_cb.encode_frame = nullptr;
  EXPECT_EQ(0xA0178006u, res(mpp_aenc_register_encoder(&h, &no_cb)));
  AdecCodecRegistration no_reset = dr;
  no_reset.reset_decoder = nullptr;
  EXPECT_EQ(0xA0188006u, res(mpp_adec_register_decoder(&h, &no_reset)));
  EXPECT_EQ(0, mpp_aenc_register_encoder(&h, &er));
  EXPECT_EQ(0, mpp_adec_register_decoder(&h, &dr));
  EXPECT_EQ(0xA0178009u, res(mpp_aenc_register_encoder(&h, &er)));
  EXPECT_EQ(0xA0188009u, res(mpp_adec_register_decoder(&h, &dr)));
  for (uint32_t pt = 100; pt < 119; ++pt) {
    AencCodecRegistration e = enc_reg(pt);
    AdecCodecRegistration d = dec_reg(pt);
    ASSERT_EQ(0, mpp_aenc_register_encoder(&h, &e));
    ASSERT_EQ(0, mpp_adec_register_decoder(&h, &d));
  }
  AencCodecRegistration e = enc_reg(200);
  AdecCodecRegistration d = dec_reg(200);
  EXPECT_EQ(0xA017800Fu, res(mpp_aenc_register_encoder(&h, &e))) << "a table of 20";
  EXPECT_EQ(0xA018800Fu, res(mpp_adec_register_decoder(&h, &d)));
  // Registrations outlive the system's exit; channels of an unregistered type are refused.
  sys_up();
  ASSERT_EQ(0, mpp_sys_exit());
  EXPECT_EQ(0xA0178009u, res(mpp_aenc_register_encoder(&h, &er)));
  AencChnAttr ea{99, 1024, 30, nullptr};
  EXPECT_EQ(0xA0178008u, res(HI_MPI_AENC_CreateChn(0, &ea)));
  AdecChnAttr da{99, 20, MPP_ADEC_BY_STREAM, nullptr};
  EXPECT_EQ(0xA0188008u, res(HI_MPI_ADEC_CreateChn(0, &da)));
  AencChnAttr bad_points{MPP_PT_AAC, 960, 30, nullptr};
  EXPECT_EQ(0xA0178003u, res(HI_MPI_AENC_CreateChn(0, &bad_points)));
  AencChnAttr bad_buf{MPP_PT_AAC, 1024, 301, nullptr};
  EXPECT_EQ(0xA0178003u, res(HI_MPI_AENC_CreateChn(0, &bad_buf)));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_AENC));
}

TEST_F(MppAudioTest, RefusalsForUnitsThatDoNotExist) {
  AIO_ATTR_S a = aio();
  AUDIO_FRAME_S f{};
  AiChnParam p{30};
  AudioStream s{};
  uint8_t byte = 0;
  s.addr = &byte;
  s.u32Len = 1;
  struct Case {
    const char* what;
    int32_t got;
    uint32_t want;
  } cases[] = {
      {"AI device 2", HI_MPI_AI_SetPubAttr(2, &a), 0xA0158001u},
      {"AI channel 16", HI_MPI_AI_EnableChn(0, 16), 0xA0158002u},
      {"AI enable without attributes", HI_MPI_AI_Enable(0), 0xA0158007u},
      {"AI channel of a disabled device", HI_MPI_AI_EnableChn(0, 0), 0xA0158009u},
      {"AI frame of a disabled channel", HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0), 0xA0158009u},
      {"AI descriptor of a disabled channel", HI_MPI_AI_GetFd(1, 0), 0xA0158009u},
      {"AI parameter of a disabled channel", HI_MPI_AI_SetChnParam(1, 0, &p), 0xA0158009u},
      {"AI disable of a disabled device", HI_MPI_AI_Disable(0), 0xA0158009u},
      {"AI resampling never enabled", HI_MPI_AI_DisableReSmp(0, 3), 0xA0158009u},
      {"AI voice quality never enabled", HI_MPI_AI_DisableVqe(1, 15), 0xA0158009u},
      {"AO device -1", HI_MPI_AO_Enable(-1), 0xA0168001u},
      {"AO send to a disabled channel", HI_MPI_AO_SendFrame(0, 0, &f, 0), 0xA0168006u},
      {"AO disable of a disabled channel", HI_MPI_AO_DisableChn(1, 0), 0xA0168009u},
      {"AO resampling never enabled", HI_MPI_AO_DisableReSmp(1, 0), 0xA0168009u},
      {"AO voice quality", HI_MPI_AO_DisableVqe(0, 0), 0xA0168009u},
      {"AO volume of a disabled device", HI_MPI_AO_SetVolume(1, 0), 0xA0168009u},
      {"AENC channel 49", HI_MPI_AENC_DestroyChn(49), 0xA0178002u},
      {"AENC destroy of a missing channel", HI_MPI_AENC_DestroyChn(48), 0xA0178005u},
      {"AENC send to a missing channel", HI_MPI_AENC_SendFrame(0, &f, nullptr), 0xA0178005u},
      {"AENC stream of a missing channel", HI_MPI_AENC_GetStream(0, &s, 0), 0xA0178005u},
      {"AENC descriptor of a missing channel", mpp_aenc_get_fd(1), 0xA0178005u},
      {"ADEC channel 32", HI_MPI_ADEC_CreateChn(32, nullptr), 0xA0188002u},
      {"ADEC clear of a missing channel", HI_MPI_ADEC_ClearChnBuf(31), 0xA0188005u},
      {"ADEC send to a missing channel", HI_MPI_ADEC_SendStream(0, &s, 0), 0xA0188005u},
      {"ADEC destroy of a missing channel", HI_MPI_ADEC_DestroyChn(0), 0xA0188005u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, res(c.got)) << c.what;
  // Attributes outside what the devices take.
  AIO_ATTR_S odd = a;
  odd.sample_rate = 96000;
  EXPECT_EQ(0xA0158003u, res(HI_MPI_AI_SetPubAttr(0, &odd)));
  odd = a;
  odd.enBitwidth = 2;
  EXPECT_EQ(0xA0168003u, res(HI_MPI_AO_SetPubAttr(0, &odd)));
  // A channel past the device's channel count; attributes of an enabled device.
  ASSERT_EQ(0, HI_MPI_AI_SetPubAttr(0, &a));
  ASSERT_EQ(0, HI_MPI_AI_Enable(0));
  EXPECT_EQ(0xA0158002u, res(HI_MPI_AI_EnableChn(0, 2)));
  EXPECT_EQ(0xA0158009u, res(HI_MPI_AI_SetPubAttr(0, &a)));
  ASSERT_EQ(0, HI_MPI_AI_EnableChn(0, 0));
  EXPECT_EQ(0xA0158009u, res(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, 0))) << "no frames kept before the depth is set";
  ASSERT_EQ(0, HI_MPI_AI_SetChnParam(0, 0, &p));
  // A frame never given out is not released.
  AUDIO_FRAME_S other{};
  EXPECT_EQ(0xA0158003u, res(HI_MPI_AI_ReleaseFrame(0, 0, &other, nullptr)));
  // A waiter on a channel that is disabled under it leaves with a refusal.
  AiChnParam none{};
  ASSERT_EQ(0, HI_MPI_AI_GetChnParam(0, 0, &none));
  EXPECT_EQ(30u, none.user_frame_depth);
  ASSERT_EQ(0, HI_MPI_AI_Disable(0));
  EXPECT_EQ(0xA0158009u, res(HI_MPI_AI_GetFrame(0, 0, &f, nullptr, -1)));
  EXPECT_EQ(0, mpp_emu_live_units(MPP_MOD_AI));
}

TEST_F(MppAudioTest, BoundCaptureReachesTheOutputWithoutTheProgram) {
  set_audio("silence", "tone:440");
  sys_up();
  ai_up(1);
  AIO_ATTR_S a = aio();
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(0, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(0));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(0, 0));
  MppChn ai = chn(MPP_MOD_AI, 1, 0), ao = chn(MPP_MOD_AO, 0, 0);
  ASSERT_EQ(0, HI_MPI_SYS_Bind(&ai, &ao));
  const std::string path = emu_root() + "/emu/ao0.wav";
  ASSERT_TRUE(wait_until([&] { Wav w = read_wav(path); return w.ok && w.data_size >= 20 * 4096u; },
                         std::chrono::seconds(10)));
  ASSERT_EQ(0, HI_MPI_SYS_UnBind(&ai, &ao));
  ASSERT_EQ(0, HI_MPI_AO_Disable(0));
  EXPECT_NEAR(440, crossings_hz(read_wav(path).left), 10);
}

// An output tells how many frames wait in a channel's queue; a stall of the world stops its
// clock (it takes nothing, its queue fills and a send then waits and is refused), and after
// the stall it plays again at its own pace.
TEST_F(MppAudioTest, OutputQueueCountAndAStalledClock) {
  sys_up();
  AIO_ATTR_S a = aio();
  AoChnState s{};
  EXPECT_NE(0, HI_MPI_AO_QueryChnStat(0, 0, &s)) << "no channel yet";
  EXPECT_NE(0, HI_MPI_AO_QueryChnStat(2, 0, &s));
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(0, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(0));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(0, 0));
  EXPECT_NE(0, HI_MPI_AO_QueryChnStat(0, 0, nullptr));
  // Stalled from now for a minute: every frame sent stays queued.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), "[audio]\nao0_stall = " + std::to_string(now) + ":60000\n");
  ASSERT_TRUE(emu_world_sync());
  std::vector<int16_t> l(1024, 100), r(1024, 100);
  AUDIO_FRAME_S f{};
  f.enBitwidth = 1;
  f.enSoundmode = 1;
  f.pVirAddr[0] = l.data();
  f.pVirAddr[1] = r.data();
  f.u32Len = 2048;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, HI_MPI_AO_SendFrame(0, 0, &f, 0));
  ASSERT_EQ(0, HI_MPI_AO_QueryChnStat(0, 0, &s));
  EXPECT_EQ(s.u32ChnBusyNum, 5u);
  EXPECT_EQ(s.u32ChnTotalNum, 30u);
  EXPECT_EQ(s.u32ChnFreeNum, 25u);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(0, HI_MPI_AO_SendFrame(0, 0, &f, 0));
  EXPECT_NE(0, HI_MPI_AO_SendFrame(0, 0, &f, 0)) << "full: refused";
  EXPECT_NE(0, HI_MPI_AO_SendFrame(0, 0, &f, 50)) << "full: refused after its wait";
  // The stall ends: the output plays its queue down at its own pace.
  write_file(emu_world_file(), "[audio]\n");
  ASSERT_TRUE(emu_world_sync());
  EXPECT_TRUE(wait_until([&] { return HI_MPI_AO_QueryChnStat(0, 0, &s) == 0 && s.u32ChnBusyNum == 0; },
                         std::chrono::seconds(20)));
  ASSERT_EQ(0, HI_MPI_AO_Disable(0));
}

namespace {
uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
// A figure of the stats file, written now; -2 when the line is missing.
long long stats_value(const std::string& name) {
  mpp_emu_vo_write_files();
  const std::string text = read_file(emu_root() + "/emu/stats");
  const std::string key = "\n" + name + "=";
  const size_t at = ("\n" + text).find(key);
  return at == std::string::npos ? -2 : std::atoll(text.c_str() + at + key.size() - 1);
}
}  // namespace

// A tone set to start at a moment of the monotonic clock: the capture is silent for every
// point before it and the tone from the point at or after it, at phase 0; the output that
// plays it reports in the stats file when the sound came out, once per start after quiet.
TEST_F(MppAudioTest, ToneStartsAtItsMomentAndTheOutputReportsWhenItCameOut) {
  sys_up();
  set_audio("silence", "silence");
  ai_up(0);
  AIO_ATTR_S a = aio();
  ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(1, &a));
  ASSERT_EQ(0, HI_MPI_AO_Enable(1));
  ASSERT_EQ(0, HI_MPI_AO_EnableChn(1, 0));
  MppChn ai = chn(MPP_MOD_AI, 0, 0), ao = chn(MPP_MOD_AO, 1, 0);
  ASSERT_EQ(0, HI_MPI_SYS_Bind(&ai, &ao));
  EXPECT_EQ(-1, stats_value("ao1_onset_us"));
  EXPECT_EQ(0, stats_value("ao1_onsets"));

  // The moment is set once the capture runs, so its first frame is older than the moment
  // however long the set-up took; the frames are read until the tone has come and five
  // more after it (the channel keeps 30 frames, 640 ms: a reader that comes late still
  // finds the silence before the moment).
  const uint64_t t1 = monotonic_us() + 300000;
  set_audio("tone:1000@" + std::to_string(t1), "silence");
  std::vector<AUDIO_FRAME_S> meta;
  std::vector<int16_t> left;
  for (int loud_frames = 0; loud_frames < 6 && meta.size() < 200;) {
    capture(0, 1, &meta, &left);
    if (loud_frames > 0 || std::any_of(left.end() - 1024, left.end(), [](int16_t v) { return v != 0; })) ++loud_frames;
  }
  auto point_time_us = [&](size_t k) {  // from its frame's stamp, within a microsecond
    return static_cast<double>(meta[k / 1024].pts) + static_cast<double>(k % 1024) * 1e6 / 48000;
  };
  ASSERT_LT(point_time_us(0), static_cast<double>(t1)) << "the capture began after the moment";
  size_t first_loud = 0;
  while (first_loud < left.size() && left[first_loud] == 0) ++first_loud;
  ASSERT_LT(first_loud, left.size()) << "no tone";
  ASSERT_GT(first_loud, 0u);
  const size_t start = first_loud - 1;  // the tone's first point is sin(0) = 0
  EXPECT_GE(point_time_us(start), static_cast<double>(t1) - 1.0);
  EXPECT_LT(point_time_us(start), static_cast<double>(t1) + 1e6 / 48000 + 1.0);
  for (size_t k = start; k < left.size(); ++k) {
    const double want = 12000.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k - start) / 48000);
    ASSERT_NEAR(want, left[k], 1.0) << "point " << k - start << " of the tone";
  }

  // The output plays the frame at least one frame after its capture began.
  ASSERT_TRUE(wait_until([] { return stats_value("ao1_onsets") >= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(1, stats_value("ao1_onsets"));
  const long long out1 = stats_value("ao1_onset_us");
  EXPECT_GE(out1 - static_cast<long long>(t1), 21333) << "out before its frame was whole";
  EXPECT_LT(out1 - static_cast<long long>(t1), 3000000) << "taken on another clock";

  // Again after a quiet stretch: a second start, and none while the tone goes on.
  const uint64_t t2 = monotonic_us() + 300000;
  set_audio("tone:1000@" + std::to_string(t2), "silence");
  ASSERT_TRUE(wait_until([] { return stats_value("ao1_onsets") >= 2; }, std::chrono::seconds(10)));
  const long long out2 = stats_value("ao1_onset_us");
  EXPECT_GE(out2 - static_cast<long long>(t2), 21333);
  EXPECT_LT(out2 - static_cast<long long>(t2), 3000000);
  const std::string path = emu_root() + "/emu/ao1.wav";
  const uint32_t played = read_wav(path).data_size;
  ASSERT_TRUE(wait_until([&] { return read_wav(path).data_size >= played + 20 * 4096u; }, std::chrono::seconds(10)));
  EXPECT_EQ(2, stats_value("ao1_onsets"));
  EXPECT_EQ(out2, stats_value("ao1_onset_us"));
  EXPECT_EQ(0, stats_value("ao0_onsets")) << "the other output played nothing";
  ASSERT_EQ(0, HI_MPI_SYS_UnBind(&ai, &ao));
}

// "pulse:HZ": the tone sounds in the first half of every whole second of the capture clock,
// from phase 0 at the second, and the other half is silent: every point's sound follows from
// its capture time alone.
TEST_F(MppAudioTest, PulseSoundsInTheFirstHalfOfEveryWholeSecond) {
  set_audio("pulse:1000", "silence");
  ai_up(0);
  std::vector<AUDIO_FRAME_S> meta;
  std::vector<int16_t> left;
  // 1.5 s of frames: at least one whole second's edge and one half-second's.
  capture(0, 71, &meta, &left);
  int edges = 0;
  bool after_silence = false;  // the last point judged was in a silent half
  for (size_t k = 0; k < left.size(); ++k) {
    // The point's capture time, exactly in units of 1/48000 µs.
    const uint64_t num = meta[k / 1024].pts * 48000 + (k % 1024) * 1000000;
    const uint64_t in_second = num % (uint64_t{1000000} * 48000);
    const double t = static_cast<double>(in_second) / (1e6 * 48000);
    const double want = in_second < uint64_t{500000} * 48000 ? 12000.0 * std::sin(2 * M_PI * 1000.0 * t) : 0.0;
    // A frame's stamp is its capture time in whole microseconds: a point is known to within
    // one (a phase of 1/1000 of a period at most), and one that close to an edge is not judged.
    const uint64_t near_edge = 2 * 48000;
    if (in_second < near_edge || (in_second > uint64_t{500000} * 48000 - near_edge && in_second < uint64_t{500000} * 48000 + near_edge))
      continue;
    ASSERT_NEAR(want, left[k], 80.0) << "point " << k << " at " << t << " s into its second";
    // A pulse begins where the first point judged after silence lies just past a whole second.
    // That point need not be the pulse's first: the first may fall within the edge not judged.
    if (want == 0.0) {
      after_silence = true;
    } else {
      if (after_silence && t < 1e-4) ++edges;
      after_silence = false;
    }
  }
  EXPECT_GE(edges, 1) << "a pulse began within the capture";
}

// An output counts the periods it had nothing to play once it has played: the frames a
// sender stopped sending. One never fed counts none. Frames sent ahead wait in its queue
// until their period comes.
TEST_F(MppAudioTest, OutputCountsThePeriodsItHadNothingToPlay) {
  AIO_ATTR_S a = aio(0);
  for (int dev : {0, 1}) {
    ASSERT_EQ(0, HI_MPI_AO_SetPubAttr(dev, &a));
    ASSERT_EQ(0, HI_MPI_AO_Enable(dev));
    ASSERT_EQ(0, HI_MPI_AO_EnableChn(dev, 0));
  }
  std::vector<int16_t> s(1024, 2000);
  AUDIO_FRAME_S f{1, 1, {s.data(), s.data()}, {0, 0}, 0, 0, 2048, {0, 0}};
  EXPECT_EQ(0, stats_value("ao0_queued"));
  // 25 frames at once (the queue holds 30): every one is queued or played, but for the one
  // the output may hold between its queue and its file.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(0, HI_MPI_AO_SendFrame(0, 0, &f, 0));
  const long long queued = stats_value("ao0_queued");
  const std::string path = emu_root() + "/emu/ao0.wav";
  const size_t file = read_wav(path).file_size;  // written at once; the header follows later
  const auto played = static_cast<long long>((std::max<size_t>(file, 44) - 44) / 4096);
  EXPECT_GE(queued + played, 24) << queued << " queued, " << played << " played";
  EXPECT_LE(queued, 25);
  ASSERT_TRUE(wait_until([&] { return read_wav(path).data_size >= 25 * 4096u; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([] { return stats_value("ao0_gaps") >= 5; }, std::chrono::seconds(10)));
  EXPECT_EQ(25 * 4096u, read_wav(path).data_size) << "nothing played in the gaps";
  EXPECT_EQ(0, stats_value("ao1_gaps")) << "an output never fed has no gap";
  EXPECT_EQ(0, stats_value("ao0_queued")) << "all played";
}

// A moment that is no number gives no tone at all.
TEST_F(MppAudioTest, ToneWithAMomentThatIsNoNumberStaysSilent) {
  set_audio("tone:1000@soon", "tone:440@");
  ai_up(0);
  ai_up(1);
  for (int dev : {0, 1}) {
    std::vector<AUDIO_FRAME_S> meta;
    std::vector<int16_t> left;
    capture(dev, 5, &meta, &left);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; })) << dev;
  }
}

// What the program's clearing of every audio unit does on a platform where nothing was
// started: every call is refused.
TEST_F(MppAudioTest, EveryStopOfAnUnstartedPlatformIsRefused) {
  int calls = 0, refused = 0;
  auto count = [&](int32_t r) {
    ++calls;
    refused += r != 0 ? 1 : 0;
  };
  for (int dev = 0; dev < 2; ++dev) {
    for (int c = 0; c < MPP_AUDIO_CHN_COUNT; ++c) {
      count(HI_MPI_AI_DisableReSmp(dev, c));
      count(HI_MPI_AI_DisableVqe(dev, c));
      count(HI_MPI_AI_DisableChn(dev, c));
    }
    count(HI_MPI_AI_Disable(dev));
  }
  for (int dev = 0; dev < 2; ++dev) {
    for (int c = 0; c < MPP_AUDIO_CHN_COUNT; ++c) {
      count(HI_MPI_AO_DisableReSmp(dev, c));
      count(HI_MPI_AO_DisableVqe(dev, c));
      count(HI_MPI_AO_DisableChn(dev, c));
    }
    count(HI_MPI_AO_Disable(dev));
  }
  for (int c = 0; c < MPP_AENC_CHN_COUNT; ++c) count(HI_MPI_AENC_DestroyChn(c));
  for (int c = 0; c < MPP_ADEC_CHN_COUNT; ++c) {
    count(HI_MPI_ADEC_ClearChnBuf(c));
    count(HI_MPI_ADEC_DestroyChn(c));
  }
  EXPECT_EQ(309, calls);
  EXPECT_EQ(calls, refused);
}
