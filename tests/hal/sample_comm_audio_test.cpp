// The audio family of the media routines: the intercom codec's request sequence, the start
// and stop of the audio units (with the platform's refusals injected), the capture threads'
// start and stop, and the stream files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/dev/tlv320.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

struct Step {
  uint32_t request;
  uint32_t word0;
};

// The codec's sequence for work mode 1 at 48000 Hz: request and first word of each step.
const std::vector<Step> kMode1At48k = {
    {51, 0x00000000}, {36, 0x00200000}, {52, 0x00200000}, {34, 0x00200000}, {33, 0x00200000},
    {37, 0x00200000}, {38, 0x00200000}, {39, 0x00200040}, {40, 0x00200040}, {35, 0x00200040},
    {22, 0x00200060}, {25, 0x00200060}, {23, 0x002004E0}, {32, 0x002004E0}, {48, 0x00200F40},
    {49, 0x00200F40}, {0, 0x00200040},  {1, 0x00200040},  {6, 0x00200060},  {16, 0x00200060},
    {8, 0x002004E0},  {17, 0x002004E0}, {20, 0x002004E0}, {13, 0x002004E0},
};

std::vector<uint32_t> requests_of(const std::vector<Tlv320Request>& seq) {
  std::vector<uint32_t> v;
  for (const auto& s : seq) v.push_back(s.request);
  return v;
}

AIO_ATTR_S intercom_attr() { return AIO_ATTR_S{48000, 1, 1, 1, 1, 30, 1024, 2, 2, 1}; }

// The media fixture's teardown ends the audio threads a test left running.
class AudioTest : public MediaTest {};

}  // namespace

TEST(Tlv320Sequence, Mode1At48kIsTheGoldenTable) {
  std::vector<Tlv320Request> seq;
  ASSERT_TRUE(tlv320_cfg_requests(1, 48000, &seq));
  ASSERT_EQ(seq.size(), kMode1At48k.size());
  for (size_t i = 0; i < seq.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(seq[i].request, kMode1At48k[i].request);
    EXPECT_EQ(seq[i].ctrl.ctrl, kMode1At48k[i].word0);
    EXPECT_EQ(seq[i].ctrl.data_offset, 0);
    EXPECT_EQ(seq[i].ctrl.sample_rate, i == 0 ? 0u : 48000u);
  }
}

TEST(Tlv320Sequence, RatesModesAndTheirFields) {
  struct Case {
    int32_t mode, rate;
    uint32_t code, family, transfer, master;
    int32_t offset;  // -1: no request 53
  };
  const Case cases[] = {
      {4, 44100, 0, 1, 1, 0, 1}, {2, 48000, 0, 0, 1, 1, 1}, {3, 8000, 10, 0, 1, 1, 0},
      {5, 11025, 6, 1, 1, 0, 0}, {0, 16000, 4, 0, 0, 0, -1}, {7, 32000, 1, 0, 0, 1, -1},
      {1, 22050, 2, 1, 0, 1, -1}, {1, 24000, 2, 0, 0, 1, -1}, {1, 12000, 6, 0, 0, 1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + " rate " + std::to_string(k.rate));
    std::vector<Tlv320Request> seq;
    ASSERT_TRUE(tlv320_cfg_requests(k.mode, k.rate, &seq));
    std::vector<uint32_t> want;
    for (const auto& s : kMode1At48k) want.push_back(s.request);
    if (k.offset >= 0) want.insert(want.begin() + 9, 53);
    EXPECT_EQ(requests_of(seq), want);
    const Tlv320Ctrl& last = seq.back().ctrl;
    EXPECT_EQ(tlv320_get(last, TLV320_RATE_CODE), k.code);
    EXPECT_EQ(tlv320_get(last, TLV320_FAMILY_44K), k.family);
    EXPECT_EQ(tlv320_get(last, TLV320_TRANSFER), k.transfer);
    EXPECT_EQ(tlv320_get(last, TLV320_MASTER), k.master);
    EXPECT_EQ(last.sample_rate, static_cast<uint32_t>(k.rate));
    if (k.offset >= 0) {
      EXPECT_EQ(seq[9].request, 53u);
      EXPECT_EQ(seq[9].ctrl.data_offset, k.offset);
    }
    // Switch B: set at request 39; it stays for modes 0 and 1 and is 0 from request 40 until
    // request 23 sets it again for every other mode.
    const bool keeps = k.mode == 0 || k.mode == 1;
    for (const auto& s : seq) {
      if (s.request == 40 || s.request == 53 || s.request == 35 || s.request == 22 || s.request == 25) {
        EXPECT_EQ(tlv320_get(s.ctrl, TLV320_SWITCH_B), keeps ? 1u : 0u) << "request " << s.request;
      }
      if (s.request == 23) {
        EXPECT_EQ(tlv320_get(s.ctrl, TLV320_SWITCH_B), 1u);
      }
    }
  }
}

TEST(Tlv320Sequence, ARateWithoutCodeIsRefusedBeforeTheDevice) {
  std::vector<Tlv320Request> seq;
  EXPECT_FALSE(tlv320_cfg_requests(1, 96000, &seq));
  EXPECT_TRUE(seq.empty());
  TempRoot root;
  LogCapture log;
  EXPECT_EQ(SAMPLE_Tlv320_CfgAudio(1, 96000), -1);
  EXPECT_TRUE(log.contains("SAMPLE_Tlv320_CfgAudio(), not support enSample:96000\n"));
  EXPECT_FALSE(log.contains("can't open tlv320,/dev/tlv320aic31"));
}

TEST_F(AudioTest, StopAllTriesEveryUnitAndIgnoresTheAnswers) {
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAll(), 0);
  const char* per_ai_chn[] = {"HI_MPI_AI_DisableReSmp", "HI_MPI_AI_DisableVqe", "HI_MPI_AI_DisableChn"};
  const char* per_ao_chn[] = {"HI_MPI_AO_DisableReSmp", "HI_MPI_AO_DisableVqe", "HI_MPI_AO_DisableChn"};
  int total = 0;
  for (const char* c : per_ai_chn) {
    EXPECT_EQ(mpp_emu_call_count(c), 32) << c;
    total += mpp_emu_call_count(c);
  }
  for (const char* c : per_ao_chn) {
    EXPECT_EQ(mpp_emu_call_count(c), 32) << c;
    total += mpp_emu_call_count(c);
  }
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_Disable"), 2);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_Disable"), 2);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AENC_DestroyChn"), 49);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_ADEC_ClearChnBuf"), 32);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_ADEC_DestroyChn"), 32);
  total += 4 + 49 + 64;
  EXPECT_EQ(total, 309);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AI) + mpp_emu_live_units(MPP_MOD_AO) + mpp_emu_live_units(MPP_MOD_AENC) +
                mpp_emu_live_units(MPP_MOD_ADEC),
            0);
}

TEST_F(AudioTest, StopsGoOnAfterARefusalAndReturnTheFirstCode) {
  const uint32_t code = 0xA0168009u;
  mpp_emu_fail_call("HI_MPI_AO_DisableReSmp", 1, code);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAo(1, 1, 1, 0), static_cast<int32_t>(code));
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_StopAo: HI_MPI_AO_DisableReSmp failed with 0xa0168009!\n"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_DisableChn"), 1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_Disable"), 1);

  const uint32_t ai_code = 0xA0158009u;
  mpp_emu_fail_call("HI_MPI_AI_DisableChn", 1, ai_code);
  mpp_emu_fail_call("HI_MPI_AI_Disable", 1, 0xA0158010u);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(1, 1, 0, 0), static_cast<int32_t>(ai_code));
  EXPECT_TRUE(prints.contains("[Func]:SAMPLE_COMM_AUDIO_StopAi [Line]:"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_Disable"), 1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_DisableReSmp"), 0);
}

TEST_F(AudioTest, StartsStopAtTheFirstRefusal) {
  AIO_ATTR_S attr = intercom_attr();
  attr.count_word = 0;
  mpp_emu_fail_call("HI_MPI_AI_SetPubAttr", 1, 0xA0158003u);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAi(1, 1, &attr, 48000, 0, nullptr, 0), static_cast<int32_t>(0xA0158003u));
  EXPECT_EQ(attr.count_word, 16u);  // replaced in the caller's record
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_StartAi: HI_MPI_AI_SetPubAttr(1) failed with 0xa0158003\n"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_Enable"), 0);

  mpp_emu_fail_call("HI_MPI_AO_Enable", 1, 0xA0168009u);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, 64001, 0, nullptr, 0), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_EnableChn"), 0);

  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAenc(2, &attr, 99), -1);
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_StartAenc: invalid aenc payload type:99\n"));
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAdec(0, 99), -1);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AENC_CreateChn"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_ADEC_CreateChn"), 0);

  mpp_emu_fail_call("HI_MPI_AENC_CreateChn", 1, 0xA0178009u);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAenc(2, &attr, MPP_PT_AAC), static_cast<int32_t>(0xA0178009u));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AENC_CreateChn"), 1);  // channel 1 is not tried
}

TEST_F(AudioTest, StreamFilesOpenOnceInTheWorkingDirectory) {
  FILE* f = save_ai_fram();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(prints.contains("[info] open stream file for aenc ok\n"));
  EXPECT_TRUE(file_exists(root.unit("/plor/audio.aac")));
  EXPECT_TRUE(file_exists(root.unit("/plor/audio_tlv.aac")));
  EXPECT_EQ(save_ai_fram(), f);
}

TEST_F(AudioTest, ACaptureThreadThatFailsEndsByItselfAndIsJoinedOnce) {
  mpp_emu_fail_call("HI_MPI_AI_GetChnParam", 1, 0xA0158009u);
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAiTlvThread(1, 0, 0, 0, 1), 0);
  AiThreadCtl& c = g_ai_thread_ctl[1][0];
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.send_ao, 0);
  ASSERT_TRUE(wait_until([&] { return c.start.load() == 0; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return prints.contains("[info] close fd pafd_tlv...\n"); }, std::chrono::seconds(10)));
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_AiProc_TLV: Get ai chn param failed\n"));
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAiThread(1, 0), 0);
  EXPECT_FALSE(c.started);
  EXPECT_EQ(c.wake, -1);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAiThread(1, 0), 0);  // nothing left to join
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_SendFrame"), 0);
  // Its stream file was closed and forgotten: the next start opens it again.
  ASSERT_NE(save_ai_fram(), nullptr);
}

TEST_F(AudioTest, ThreadStartersRefuseWhatTheyCannotServe) {
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAdecThread(0, nullptr), -1);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAencThread(0, 0, nullptr), -1);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAiThread(2, 0, 1, 0, 0), -1);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAdecThread(0), 0);  // nothing running
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAdecThread(1), 0);
}

// The volume demonstration steps its output's volume from 0 dB upwards one step every 2 s;
// a stop ends its 2-second wait at once. On an output that is not enabled each step is
// refused and printed, and the thread goes on.
TEST_F(AudioTest, TheVolumeThreadStepsItsOutputAndStopsAtOnce) {
  AIO_ATTR_S attr = intercom_attr();
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, 48000, 0, nullptr, 0), 0);
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAoVolThread(0), 0);
  AoVolThreadCtl& c = g_ao_vol_thread_ctl[0];
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.ao_dev, 0);
  ASSERT_TRUE(wait_until([&] { return prints.contains("\rset volume 1          "); }, std::chrono::seconds(20)));
  EXPECT_TRUE(prints.contains("\rset volume 0          "));
  EXPECT_GE(mpp_emu_call_count("HI_MPI_AO_SetVolume"), 2);
  EXPECT_FALSE(prints.contains("HI_MPI_AO_SetVolume(0), failed"));
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAoVolThread(0), 0);
  EXPECT_FALSE(c.started);
  EXPECT_EQ(c.start.load(), 0);
  const int calls = mpp_emu_call_count("HI_MPI_AO_SetVolume");
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAoVolThread(0), 0) << "a second stop finds nothing to join";
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_SetVolume"), calls);

  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAoVolThread(1), 0);
  ASSERT_TRUE(wait_until([&] { return prints.contains("SAMPLE_COMM_AUDIO_AoVolProc: HI_MPI_AO_SetVolume(1), failed with 0xa0168009!\n"); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAllThreads(), 0);
  EXPECT_FALSE(g_ao_vol_thread_ctl[1].started);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAoVolThread(2), -1);
  EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAoVolThread(-1), -1);
}

// ---- the routines of the family that the sequences do not use ----

namespace {
MppChn source_of(MppChn dest) {
  MppChn src{-1, -1, -1};
  if (HI_MPI_SYS_GetBindbyDest(&dest, &src) != 0) return {-1, -1, -1};
  return src;
}
}  // namespace

TEST_F(AudioTest, EveryRoutineOfTheFamilyOnTheBoard) {
  init_system();
  emu_tlv320_clear();
  AIO_ATTR_S attr = intercom_attr();
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, 48000, 0, nullptr, 0), 0);
  ASSERT_EQ(RegisterAacEncoderTypes(), 0);
  ASSERT_EQ(RegisterAacDecoderTypes(), 0);
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAenc(1, &attr, MPP_PT_AAC), 0);
  ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAdec(0, MPP_PT_AAC), 0);
  // The encoder thread writes the encoded capture here; the player plays it back.
  const std::string aac_path = root.path() + "/encoded.aac";
  const std::vector<RoutineRow> rows = {
      {"SAMPLE_COMM_AUDIO_CfgTlv320", [&] { return SAMPLE_COMM_AUDIO_CfgTlv320(&attr); }, 0,
       [&] {
         // Work mode 1 at 48000 Hz: the codec's whole sequence, in order.
         const std::vector<EmuTlv320Request> got = emu_tlv320_requests();
         ASSERT_EQ(got.size(), kMode1At48k.size());
         for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].request, kMode1At48k[i].request) << i;
         EXPECT_TRUE(prints.contains("Set aic31 ok: bMaster = 1, enWorkmode = 1, enSamplerate = 48000\n"));
         EXPECT_EQ(emu_tlv320_open_count(), 0);
       }},
      {"SAMPLE_Tlv320_Disable", [] { return SAMPLE_Tlv320_Disable(); }, 0,
       [] {
         const std::vector<EmuTlv320Request> got = emu_tlv320_requests();
         ASSERT_FALSE(got.empty());
         EXPECT_EQ(got.back().request, 51u);  // the reset, for codec 0
         EXPECT_EQ(got.back().record[0], 0);
         EXPECT_EQ(emu_tlv320_open_count(), 0);
       }},
      {"SAMPLE_COMM_AUDIO_BindAiToAenc", [] { return SAMPLE_COMM_AUDIO_BindAiToAenc(0, 0, 0); }, 0,
       [] {
         const MppChn src = source_of({MPP_MOD_AENC, 0, 0});
         EXPECT_EQ(src.mod_id, MPP_MOD_AI);
         EXPECT_EQ(src.dev_id, 0);
       }},
      {"SAMPLE_COMM_AUDIO_StopAencThread",
       [&] {
         FILE* out = std::fopen(aac_path.c_str(), "w");
         EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAencThread(0, 0, out), 0);
         // The thread names itself once it runs.
         EXPECT_TRUE(wait_until([] { return thread_runs("hi_AencProc"); }, std::chrono::seconds(10)));
         // The bound capture's frames come out of the encoder into the file.
         EXPECT_TRUE(wait_until([] { return mpp_emu_call_count("HI_MPI_AENC_ReleaseStream") >= 5; },
                                std::chrono::seconds(30)));
         return SAMPLE_COMM_AUDIO_StopAencThread(0);
       },
       0,
       [&] {
         EXPECT_FALSE(g_aenc_thread_ctl[0].started);
         EXPECT_EQ(g_aenc_thread_ctl[0].file, nullptr);  // the thread closed its file
         EXPECT_FALSE(thread_runs("hi_AencProc"));
         const std::string aac = read_file(aac_path);
         ASSERT_GE(aac.size(), 2u);
         EXPECT_EQ(static_cast<uint8_t>(aac[0]), 0xFF);  // an ADTS header
         EXPECT_EQ(static_cast<uint8_t>(aac[1]) & 0xF0, 0xF0);
       }},
      {"SAMPLE_COMM_AUDIO_UnbindAiFromAenc", [] { return SAMPLE_COMM_AUDIO_UnbindAiFromAenc(0, 0, 0); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"SAMPLE_COMM_AUDIO_BindAiToAo", [] { return SAMPLE_COMM_AUDIO_BindAiToAo(1, 0, 0, 0); }, 0,
       [] {
         const MppChn src = source_of({MPP_MOD_AO, 0, 0});
         EXPECT_EQ(src.mod_id, MPP_MOD_AI);
         EXPECT_EQ(src.dev_id, 1);
       }},
      {"SAMPLE_COMM_AUDIO_UnbindAiFromAo", [] { return SAMPLE_COMM_AUDIO_UnbindAiFromAo(1, 0, 0, 0); }, 0,
       [] { EXPECT_EQ(mpp_emu_binding_count(), 0); }},
      {"SAMPLE_COMM_AUDIO_StartAiAoThread", [] { return SAMPLE_COMM_AUDIO_StartAiAoThread(0, 0, 0); }, 0,
       [] {
         const AiThreadCtl& c = g_ai_thread_ctl[0][0];
         EXPECT_TRUE(c.started);
         EXPECT_EQ(c.send_aenc, 1);
         EXPECT_EQ(c.send_ao, 0);
         // Captured frames go to the encoder channel, none to an output.
         EXPECT_TRUE(wait_until([] { return mpp_emu_call_count("HI_MPI_AENC_SendFrame") >= 3; },
                                std::chrono::seconds(30)));
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_AO_SendFrame"), 0);
         EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAiThread(0, 0), 0);
         EXPECT_FALSE(thread_runs("hi_SAMPLE_AiProc"));
       }},
      {"SAMPLE_COMM_AUDIO_StartAdecTlvThread",
       [&] { return SAMPLE_COMM_AUDIO_StartAdecTlvThread(0, std::fopen(aac_path.c_str(), "rb")); }, 0,
       [&] {
         EXPECT_TRUE(g_adec_thread_ctl[0].started);
         // The file goes to the decoder channel in pieces of 640 bytes, over and over.
         const int sent = mpp_emu_call_count("HI_MPI_ADEC_SendStream");
         EXPECT_TRUE(wait_until([&] { return mpp_emu_call_count("HI_MPI_ADEC_SendStream") >= sent + 6; },
                                std::chrono::seconds(30)));
         EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAdecThread(0), 0);
         EXPECT_FALSE(thread_runs("hi_AdecProc"));
         // The file holds whole ADTS frames: the decoder finds every sync header until the
         // player's first wrap to the start. A wrap can leave a cut frame in the decoder, whose
         // failure drops what is buffered, so a complaint after it is the decoder finding its
         // way back, not a fault of the file.
         bool before_first_failure = true;
         for (const std::string& line : log.lines()) {
           if (line.find("aac decoder failed!") != std::string::npos) before_first_failure = false;
           if (before_first_failure) {
             EXPECT_EQ(line.find("AAC decoder can't find sync header"), std::string::npos) << line;
           }
         }
       }},
      // The failure row: the board's codec refuses a step the set-up cannot do without.
      {"SAMPLE_COMM_AUDIO_CfgTlv320",
       [&] {
         emu_tlv320_refuse(34);
         return SAMPLE_COMM_AUDIO_CfgTlv320(&attr);
       },
       -1,
       [&] {
         EXPECT_TRUE(prints.contains("ioctl err1\n"));
         EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_CfgTlv320: SAMPLE_Tlv320_CfgAudio failed\n"));
         EXPECT_EQ(emu_tlv320_open_count(), 0);
       }},
      // And the platform refuses the capture channel's parameters to the thread it starts.
      {"SAMPLE_COMM_AUDIO_StartAiAoThread",
       [] {
         mpp_emu_fail_call("HI_MPI_AI_GetChnParam", 1, 0xA0158009u);
         return SAMPLE_COMM_AUDIO_StartAiAoThread(0, 0, 0);
       },
       0,
       [&] {
         EXPECT_TRUE(wait_until([&] { return prints.contains("SAMPLE_COMM_AUDIO_AiProc: Get ai chn param failed\n"); },
                                std::chrono::seconds(10)));
         EXPECT_TRUE(wait_until([] { return g_ai_thread_ctl[0][0].start.load() == 0; }, std::chrono::seconds(10)));
         EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAiThread(0, 0), 0);
       }},
  };
  run_routine_rows(rows);
}
