// The unit's audio paths against the emulated platform and codec node: what each set-up
// leaves running, where the encoded frames go, what the teardowns leave behind, and the
// refusals that end or do not end a set-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/run_flags.h"
#include "emu/dev/tlv320.h"
#include "hal/hi3520dv400/hi3520d_hal_audio.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/queues/microphone_service.h"
#include "platform/speaker/speak_service.h"
#include "tests/hal/hal_media_fixture.h"

namespace {

int audio_units() {
  return mpp_emu_live_units(MPP_MOD_AI) + mpp_emu_live_units(MPP_MOD_AO) + mpp_emu_live_units(MPP_MOD_AENC) +
         mpp_emu_live_units(MPP_MOD_ADEC);
}

class AudioPathTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    init_system();
    emu_tlv320_clear();
    ASSERT_EQ(ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES), 0);
    micp_buffer_init();
    speak_buffer_init();
    hal_audio_set_speaker_start(speak_service_start);
  }
  void TearDown() override {
    // The intercom's speaker thread, which the speaker set-up leaves running, ends with the
    // shutdown's clearing of its run flag; it waits on the FIFO's signal, so it must be
    // gone before the process ends.
    run_flag_clear(g_device.speaker_running);
    EXPECT_TRUE(wait_until([] { return !thread_runs("speak_service"); }, std::chrono::seconds(20)));
    MediaTest::TearDown();
  }
};

}  // namespace

TEST_F(AudioPathTest, TransmitterCapturesIntoTheFifoAndTheMicrophoneQueueAndStopsIt) {
  g_device.speak_on = 1;  // the microphone is queued while the unit speaks
  ASSERT_EQ(hal_aenc_init(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AENC), 2);
  ASSERT_EQ(hal_aenc_tlv320_init(), 0) << mpp_emu_describe();
  EXPECT_EQ(g_audio_tlv.aenc_chn, 1);
  ASSERT_EQ(hal_adec_tlv320_init(), 0) << mpp_emu_describe();

  // The codec was set up twice with the same 24 requests.
  const auto reqs = emu_tlv320_requests();
  ASSERT_EQ(reqs.size(), 48u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(reqs[i].request, reqs[i + 24].request);
    EXPECT_EQ(reqs[i].record, reqs[i + 24].record);
  }
  EXPECT_EQ(reqs[0].request, 51u);
  EXPECT_EQ(emu_tlv320_open_count(), 0);

  ASSERT_TRUE(wait_until([] { return g_audio_fifo.count.load() > 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([] { return g_micp_buffer.count.load() > 2; }, std::chrono::seconds(10)));
  AudioFifoSlot slot;
  ASSERT_GT(ringfifo_audio_get(&slot), 7);
  EXPECT_EQ(slot.buffer[0], 0xFF);  // one ADTS frame per slot
  IntercomSlot block;
  ASSERT_GT(micp_buffer_get(&block), 7);
  EXPECT_EQ(block.tag, 26);
  EXPECT_EQ(block.data[0], 0xFF);
  EXPECT_EQ(g_audio_oversize_drops.load(), 0u);

  EXPECT_EQ(hal_aenc_exit(), 0);
  EXPECT_TRUE(prints.contains("[info] close fd pafd ...\n"));
  EXPECT_TRUE(prints.contains("[info] close fd pafd_tlv...\n"));
  EXPECT_FALSE(g_ai_thread_ctl[0][0].started);
  EXPECT_FALSE(g_ai_thread_ctl[1][0].started);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AI), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AENC), 0);
  // The intercom speaker path (decoder 1 into output 0) is left to the system shutdown.
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_ADEC), 1);
}

TEST_F(AudioPathTest, ReceiverSetsUpBothPathsAndTheTeardownLeavesNothing) {
  g_device.dev_type = DEV_RX;
  g_device.speak_on = 1;
  ASSERT_EQ(hal_adec_init(), 0) << mpp_emu_describe();
  EXPECT_TRUE(prints.contains("bind adec:0 to ao(1,0) ok \n"));
  ASSERT_EQ(hal_aenc_tlv320_init(), 0) << mpp_emu_describe();
  EXPECT_EQ(g_audio_tlv.aenc_chn, 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AENC), 1);
  ASSERT_EQ(hal_adec_tlv320_init(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 2);
  ASSERT_TRUE(wait_until([] { return g_micp_buffer.count.load() > 0; }, std::chrono::seconds(10)));

  EXPECT_EQ(hal_adec_exit(), 0) << mpp_emu_describe();
  EXPECT_EQ(audio_units(), 0) << mpp_emu_describe();
  EXPECT_EQ(mpp_emu_binding_count(), 0);
  EXPECT_FALSE(g_ai_thread_ctl[1][0].started);
}

TEST_F(AudioPathTest, ARefusedRegistrationEndsTheSetUpBeforeAnyAudioUnit) {
  mpp_emu_fail_call("mpp_aenc_register_encoder", 1, 0xA017800Fu);
  EXPECT_EQ(hal_aenc_init(), -1);
  EXPECT_TRUE(log.contains("[ERROR] aac aenc init failed with -1609072625!"));
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_SetPubAttr"), 0);
  EXPECT_EQ(mpp_emu_call_count("HI_MPI_AI_Disable"), 0);
  EXPECT_EQ(audio_units(), 0);
}

TEST_F(AudioPathTest, ARefusedHdmiAudioAttributeIsLoggedAndTheSetUpGoesOn) {
  mpp_emu_fail_call("HI_MPI_HDMI_GetAttr", 1, 0xA0288009u);
  ASSERT_EQ(hal_aenc_init(), 0);
  EXPECT_TRUE(prints.contains("[Func]:hal_aenc_init [Line]:"));
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AENC), 2);
  EXPECT_TRUE(g_ai_thread_ctl[0][0].started);
  EXPECT_EQ(hal_aenc_exit(), -1);  // the intercom input was never enabled: its stop is refused
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AI), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AENC), 0);
}

TEST_F(AudioPathTest, ARefusedCodecRequestEndsTheIntercomSetUp) {
  emu_tlv320_refuse(34);
  EXPECT_EQ(hal_aenc_tlv320_init(), -1);
  EXPECT_TRUE(prints.contains("ioctl err1\n"));
  EXPECT_TRUE(log.contains("audio config for tvl320 faile ..."));
  EXPECT_EQ(emu_tlv320_requests().size(), 4u);
  EXPECT_EQ(emu_tlv320_open_count(), 0);
  EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AI), 0);

  emu_tlv320_clear();
  emu_tlv320_refuse(51);  // a refused reset alone does not stop the set-up
  EXPECT_EQ(SAMPLE_Tlv320_CfgAudio(1, 48000), 0);
  EXPECT_TRUE(prints.contains("[Func]:SAMPLE_Tlv320_CfgAudio [Line]:"));
  EXPECT_EQ(emu_tlv320_requests().size(), 24u);
}

// One output that refuses a frame, a long run of refusals (an output whose clock stopped),
// a failed encode or a stream that cannot be taken: each costs its frames, and the capture
// thread goes on putting AAC frames into the audio FIFO.
TEST_F(AudioPathTest, ACaptureFailureCostsItsFrameAndTheStreamGoesOn) {
  struct Case {
    const char* call;
    int nth;
    uint32_t code;
    int times;
    const char* printed;
  };
  const Case cases[] = {
      {"HI_MPI_AO_SendFrame", 3, 0xA016800Fu, 1, "SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AO_SendFrame(1, 0), failed with 0xa016800f!\n"},
      {"HI_MPI_AO_SendFrame", 2, 0xA016800Fu, 40, "SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AO_SendFrame(1, 0), failed with 0xa016800f!\n"},
      {"HI_MPI_AENC_SendFrame", 2, 0xA0178003u, 3, "SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AENC_SendFrame(0), failed with 0xa0178003!\n"},
      {"HI_MPI_AENC_GetStream", 2, 0xA017800Eu, 1, "SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AENC_GetStream(0), failed with 0xa017800e!\n"},
      {"HI_MPI_AI_ReleaseFrame", 2, 0xA0158003u, 1, "SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AI_ReleaseFrame(0, 0), failed with 0xa0158003!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.call << " fails " << c.times << " times from call " << c.nth);
    PrintCapture printed;
    mpp_emu_fail_call(c.call, c.nth, c.code, c.times);
    ASSERT_EQ(hal_aenc_init(), 0) << mpp_emu_describe();
    // Every failing call was made, and a few more after them.
    ASSERT_TRUE(wait_until([&] { return mpp_emu_call_count(c.call) >= c.nth + c.times + 3; }, std::chrono::seconds(20)));
    EXPECT_TRUE(printed.contains(c.printed));
    EXPECT_EQ(g_ai_thread_ctl[0][0].start.load(), 1) << "the capture thread runs on";
    // AAC frames keep coming after the failures.
    ringfifo_audio_reset();
    ASSERT_TRUE(wait_until([] { return g_audio_fifo.count.load() > 2; }, std::chrono::seconds(20)));
    AudioFifoSlot slot;
    ASSERT_GT(ringfifo_audio_get(&slot), 7);
    EXPECT_EQ(slot.buffer[0], 0xFF);
    EXPECT_FALSE(printed.contains("[info] close fd pafd ...\n"));
    SAMPLE_COMM_AUDIO_StopAiThread(0, 0);
    SAMPLE_COMM_AUDIO_StopAllThreads();
    mpp_emu_reset();
    init_system();
    ringfifo_audio_reset();
  }
}

// A capture thread whose channel stops giving frames (here: every take refused for a while)
// sets itself up again and goes on by itself.
TEST_F(AudioPathTest, ACaptureThreadThatCannotTakeFramesSetsItselfUpAgain) {
  mpp_emu_fail_call("HI_MPI_AI_GetFrame", 2, 0xA015800Fu, 3);
  ASSERT_EQ(hal_aenc_init(), 0) << mpp_emu_describe();
  ASSERT_TRUE(wait_until([] { return mpp_emu_call_count("HI_MPI_AI_GetFrame") >= 8; }, std::chrono::seconds(20)));
  EXPECT_TRUE(prints.contains("SAMPLE_COMM_AUDIO_AiProc: HI_MPI_AI_GetFrame(0, 0), failed with 0xa015800f!\n"));
  EXPECT_GE(mpp_emu_call_count("HI_MPI_AI_GetChnParam"), 2) << "the channel was set up again";
  EXPECT_EQ(g_ai_thread_ctl[0][0].start.load(), 1);
  ringfifo_audio_reset();
  ASSERT_TRUE(wait_until([] { return g_audio_fifo.count.load() > 2; }, std::chrono::seconds(20)));
}

// With the unit's microphone off nobody sends its frames: they are not queued at all, and so
// no "micp buffer is full" line ever comes.
TEST_F(AudioPathTest, WithTheMicrophoneOffItsFramesAreNotQueued) {
  g_device.speak_on = 0;
  ASSERT_EQ(hal_aenc_init(), 0) << mpp_emu_describe();
  ASSERT_EQ(hal_aenc_tlv320_init(), 0) << mpp_emu_describe();
  // The intercom capture runs (it encodes) while the HDMI audio fills its FIFO.
  ASSERT_TRUE(wait_until([] { return mpp_emu_call_count("HI_MPI_AENC_GetStream") > 40; }, std::chrono::seconds(20)));
  EXPECT_EQ(g_micp_buffer.count.load(), 0);
  EXPECT_FALSE(log.contains("micp buffer is full"));
  g_device.speak_on = 1;
  ASSERT_TRUE(wait_until([] { return g_micp_buffer.count.load() > 2; }, std::chrono::seconds(10)));
  g_device.speak_on = 0;
}

// A bad frame on the intercom's decoder costs that frame: the receiver's flush of its
// FIFOs, which a damaged programme stream starts, does not run, and the video FIFO keeps its
// frame. The programme's decoder still marks its stream.
TEST_F(AudioPathTest, AnIntercomDecodeErrorLeavesTheVideoFifoAlone) {
  g_device.dev_type = DEV_RX;
  g_device.wifi_mode = WIFI_MODE_STA;
  ASSERT_EQ(hal_adec_init(), 0) << mpp_emu_describe();
  ASSERT_EQ(hal_adec_tlv320_init(), 0) << mpp_emu_describe();
  ASSERT_TRUE(wait_until([] { return g_device.speaker_running == 1; }, std::chrono::seconds(20)));
  ASSERT_EQ(ringfifo_video_alloc(1024), 0);
  const uint8_t frame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  ringfifo_video_put(frame, sizeof frame, 0, 0);
  g_device.aac_decode_error = 0;

  const std::vector<uint8_t> junk(120, 0x55);
  ASSERT_EQ(speak_buffer_put(junk.data(), static_cast<int32_t>(junk.size()), 26), 1);
  ASSERT_TRUE(wait_until([&] { return log.contains("AAC decoder can't find sync header"); }, std::chrono::seconds(20)));
  EXPECT_EQ(g_device.aac_decode_error, 0);
  RtspFlushState fl;
  for (uint32_t at : {0u, 2000u, 3000u, 4000u, 5000u, 9000u, 12000u}) rtspclient_flush_step(&fl, at);
  EXPECT_EQ(g_video_fifo.count, 1) << "the video FIFO was not emptied";

  // The same bytes on the programme's decoder mark the stream as damaged.
  AudioStream s{};
  s.addr = const_cast<uint8_t*>(junk.data());
  s.u32Len = static_cast<uint32_t>(junk.size());
  ASSERT_EQ(HI_MPI_ADEC_SendStream(AUDIO_STREAM_ADEC_CHN, &s, 1), 0);
  ASSERT_TRUE(wait_until([] { return g_device.aac_decode_error == 1; }, std::chrono::seconds(20)));
  g_device.aac_decode_error = 0;
  ringfifo_video_free();
}

// The receiver's HDMI playback reset in its two halves, the HDMI output's audio words and
// the playback file, which nothing in the program calls: run on the board after the
// receiver's audio set-up.
TEST_F(AudioPathTest, TheReceiversAudioResetAndHelpersOnTheBoard) {
  g_device.dev_type = DEV_RX;
  ASSERT_EQ(hal_adec_init(), 0) << mpp_emu_describe();
  const int registrations = mpp_emu_call_count("mpp_aenc_register_encoder");
  const MppChn ao{MPP_MOD_AO, 1, 0};
  auto source_of_ao = [&] {
    MppChn src{-1, -1, -1};
    if (HI_MPI_SYS_GetBindbyDest(&ao, &src) != 0) return MppChn{-1, -1, -1};
    return src;
  };
  auto opened = [](FILE* f) {
    if (!f) return -1;
    std::fclose(f);
    return 0;
  };
  const std::vector<RoutineRow> rows = {
      {"hal_adec_exit_reset", [] { return hal_adec_exit_reset(); }, 0,
       [&] {
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_ADEC), 0);
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_AO), 0);
         EXPECT_EQ(source_of_ao().mod_id, -1);
       }},
      {"hal_adec_init_reset", [] { return hal_adec_init_reset(); }, 0,
       [&] {
         // The HDMI output went down and came back with its audio.
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_Close"), 1);
         EXPECT_EQ(mpp_emu_call_count("mpp_hdmi_deinit"), 1);
         EXPECT_TRUE(mpp_emu_hdmi_started());
         EXPECT_EQ(mpp_emu_call_count("mpp_aenc_register_encoder"), registrations);  // none again
         EXPECT_EQ(mpp_emu_live_units(MPP_MOD_ADEC), 1);
         const MppChn src = source_of_ao();
         EXPECT_EQ(src.mod_id, MPP_MOD_ADEC);
         EXPECT_EQ(src.chn_id, 0);
         EXPECT_EQ(prints.count("bind adec:0 to ao(1,0) ok \n"), 2u);
       }},
      {"hal_hdmi_set_audio_attr", [] { return hal_hdmi_set_audio_attr(7, 7, 7, 7); }, 0,
       [] {
         HdmiAttr a{};
         ASSERT_EQ(HI_MPI_HDMI_GetAttr(MPP_HDMI_ID, &a), 0);
         EXPECT_EQ(a.audio_enable, 1u);
         EXPECT_EQ(a.enSampleRate, 48000u);
         EXPECT_EQ(a.enBitDepth, 16u);
       }},
      {"SAMPLE_AUDIO_OpenAdecFile without the file", [] { return SAMPLE_AUDIO_OpenAdecFile(0, 0) ? 0 : -1; }, -1,
       [&] { EXPECT_TRUE(prints.contains("SAMPLE_AUDIO_OpenAdecFile: open file kv210.aac failed")); }},
      {"SAMPLE_AUDIO_OpenAdecFile",
       [&] {
         write_file(root.unit("/plor/kv210.aac"), "AAC");
         return opened(SAMPLE_AUDIO_OpenAdecFile(0, 0));
       },
       0, [&] { EXPECT_TRUE(prints.contains("open stream file:\"kv210.aac\" for adec ok")); }},
      // The failure row: the board refuses the HDMI output's attributes.
      {"hal_hdmi_set_audio_attr",
       [] {
         mpp_emu_fail_call("HI_MPI_HDMI_SetAttr", 1, 0xA0288003u);
         return hal_hdmi_set_audio_attr(0, 0, 0, 0);
       },
       -3,
       [&] {
         EXPECT_TRUE(log.contains(" set attr :failed"));
         EXPECT_EQ(mpp_emu_call_count("HI_MPI_HDMI_SetAVMute"), 2 * 2 + 2 + 1);  // not unmuted again
       }},
  };
  run_routine_rows(rows);
}
