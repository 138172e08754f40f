// The unit's audio paths against the emulated platform and codec node: what each set-up
// leaves running, where the encoded frames go, what the teardowns leave behind, and the
// refusals that end or do not end a set-up.
#include <gtest/gtest.h>

#include "common/main.h"
#include "emu/dev/tlv320.h"
#include "hal/hi3520dv400/hi3520d_hal_audio.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "platform/rtsp/ringfifo.h"
#include "platform/speaker/microphone_service.h"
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
    main_clear_run_flag(g_device.speaker_running);
    EXPECT_TRUE(wait_until([] { return !thread_runs("speak_service"); }, std::chrono::seconds(20)));
    MediaTest::TearDown();
  }
};

}  // namespace

TEST_F(AudioPathTest, TransmitterCapturesIntoTheFifoAndTheMicrophoneQueueAndStopsIt) {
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
