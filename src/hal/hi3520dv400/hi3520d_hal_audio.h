// The two audio paths of the unit (HDMI-embedded audio and the intercom) and their set-up
// and teardown on the media platform.
#pragma once

#include <cstdint>
#include <cstdio>

#include "port/mpp/mpp.h"

// Settings of one audio path, written only during the set-ups.
struct HalAudioPath {
  int32_t resample_en;
  int32_t hdmi_audio_en;
  int32_t ai_chn;
  int32_t ai_dev;
  int32_t ai_chn_cnt;
  int32_t ao_dev;
  int32_t ao_chn;
  int32_t aenc_chn_cnt;
  int32_t payload_type;
  int32_t aenc_chn;
  int32_t adec_chn;
  int32_t ao_chn_cnt;
};

extern HalAudioPath g_audio_main;  // HDMI
extern HalAudioPath g_audio_tlv;   // intercom

// The audio device attributes of the three uses.
AIO_ATTR_S hal_audio_hdmi_capture_attr();
AIO_ATTR_S hal_audio_hdmi_output_attr();
AIO_ATTR_S hal_audio_intercom_attr();

int hal_aenc_init();
int hal_aenc_exit();
int hal_adec_init();
int hal_adec_exit();
int hal_aenc_tlv320_init();
// Sets the intercom speaker path up (decoder 1 into output 0) and starts the speaker thread
// that feeds it.
int hal_adec_tlv320_init();
// The speaker thread's start, handed in by the program's entry before the media sequence
// runs, so the media layer names nothing of the speaker service above it. With none set
// the speaker path is set up without a thread to feed it.
void hal_audio_set_speaker_start(int (*start)(int32_t* adec_chn));

// The HDMI output's audio: 0, or -1 .. -4 for the call that failed (mute on, get, set,
// mute off).
int hal_hdmi_set_audio_attr(int a, int b, int c, int d);
int hal_adec_init_reset();
int hal_adec_exit_reset();
FILE* SAMPLE_AUDIO_OpenAdecFile(int a, int b);
