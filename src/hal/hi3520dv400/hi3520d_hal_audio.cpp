// Audio paths: HDMI-embedded audio and the intercom, set up and taken down on the media
// platform.
#include "hal/hi3520dv400/hi3520d_hal_audio.h"

#include <atomic>

#include "common/device_state.h"
#include "common/log.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_audio.h"
#include "port/port.h"

// The HDMI path and the intercom path. The set-ups write channel numbers and counts into these
// records and the exits read them back, so a count changed in between would make an exit stop a
// different number of channels than was started.
HalAudioPath g_audio_main = {0, 1, 0, 0, 0, 1, 0, 1, MPP_PT_AAC, 0, 0, 1};
HalAudioPath g_audio_tlv = {0, 0, 0, 1, 0, 0, 0, 1, MPP_PT_AAC, 1, 1, 1};

// The three records differ in two places: the third value is 0 only for the HDMI output, and the
// last is 1 only for the intercom.
AIO_ATTR_S hal_audio_hdmi_capture_attr() { return AIO_ATTR_S{48000, 1, 1, 1, 1, 30, 1024, 2, 2, 0}; }
AIO_ATTR_S hal_audio_hdmi_output_attr() { return AIO_ATTR_S{48000, 1, 0, 1, 1, 30, 1024, 2, 2, 0}; }
AIO_ATTR_S hal_audio_intercom_attr() { return AIO_ATTR_S{48000, 1, 1, 1, 1, 30, 1024, 2, 2, 1}; }

namespace {

// Null until hal_audio_set_speaker_start stores a routine; hal_adec_tlv320_init then calls it.
std::atomic<int (*)(int32_t*)> g_speaker_start{nullptr};

// The records handed to the device starts (which may change them).
AIO_ATTR_S g_hdmi_capture_attr = hal_audio_hdmi_capture_attr();
AIO_ATTR_S g_hdmi_output_attr = hal_audio_hdmi_output_attr();
// Codec set-up, capture, encoder and output of the intercom all get this one record, so a change
// made by one start carries into the next.
AIO_ATTR_S g_intercom_attr = hal_audio_intercom_attr();

// A macro, so that __func__ and __LINE__ are those of the failed check and not of a helper.
#define AUDIO_RET_PRINT(r) hal_printf("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<uint32_t>(r), __func__, __LINE__)
#define AUDIO_FUNC_FAILED(func) hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", func, __LINE__, "failed")

// The audio words of the HDMI output's attributes.
void hdmi_audio_words(HdmiAttr& a, uint32_t enable) {
  a.audio_enable = enable;
  a.enSoundIntf = 0;
  a.enSampleRate = 48000;
  // Only the low byte is cleared; any higher bits keep what the attributes held, so 0x1234 would
  // become 0x1200.
  a.u8DownSampleParm &= ~0xFFu;
  a.enBitDepth = 16;
  a.u8I2SCtlVbit &= ~0xFFu;
  a.flag14 = 1;
  a.flag15 = 1;
}

// The HDMI output's audio as both set-ups program it. A refused call is logged and the
// rest goes on: the audio paths do not depend on the HDMI output taking its audio words.
// 0, or -1 when a call was refused.
int hdmi_audio_setup(const char* func) {
  mpp_hdmi_init();
  HI_MPI_HDMI_Open(MPP_HDMI_ID);
  HI_MPI_HDMI_Start(MPP_HDMI_ID);
  int failed = 0;
  // Sound is muted while the attributes change. The unmute at the end runs even after a refused
  // call, so an early failure doesn't skip it.
  if (HI_MPI_HDMI_SetAVMute(MPP_HDMI_ID, 1) != 0) {
    AUDIO_FUNC_FAILED(func);
    failed = -1;
  }
  HdmiAttr attr{};
  // The attributes are read first so that the words not about audio go back as they were. After a
  // refused read attr is still all zero, and writing it would wipe them, hence the else branch.
  if (HI_MPI_HDMI_GetAttr(MPP_HDMI_ID, &attr) != 0) {
    AUDIO_FUNC_FAILED(func);
    failed = -1;
  } else {
    hal_printf("$$$$$$$$$$$$$$$$$$$$ audio get bit depth = %d audio_samplerate=%d\r\n", 16, 48000);
    hdmi_audio_words(attr, static_cast<uint32_t>(g_audio_main.hdmi_audio_en));
    if (HI_MPI_HDMI_SetAttr(MPP_HDMI_ID, &attr) != 0) {
      AUDIO_FUNC_FAILED(func);
      failed = -1;
    }
  }
  if (HI_MPI_HDMI_SetAVMute(MPP_HDMI_ID, 0) != 0) {
    AUDIO_FUNC_FAILED(func);
    failed = -1;
  }
  return failed;
}

// Both directions are registered whichever unit runs, as the intercom encodes and decodes on
// either one.
int register_aac() {
  int32_t r = RegisterAacEncoderTypes();
  if (r != 0) {
    LOG_ERR("[ERROR] aac aenc init failed with %d!", r);
    return -1;
  }
  r = RegisterAacDecoderTypes();
  if (r != 0) {
    LOG_ERR("[error] aac adec init failed with %d!", r);
    return -1;
  }
  return 0;
}

// The receiver's HDMI playback: decoder 0 into output 1, bound.
int adec_hdmi_playback(const char* func) {
  // Each step runs only if the one before gave 0, so r holds the code of the first failure. The
  // binding comes last because it joins a decoder and an output that must already exist.
  int32_t r = SAMPLE_COMM_AUDIO_StartAdec(g_audio_main.adec_chn, g_audio_main.payload_type);
  if (r == 0) r = SAMPLE_COMM_AUDIO_StartAo(g_audio_main.ao_dev, 1, &g_hdmi_output_attr, 32000, 0, nullptr, 0);
  if (r == 0) r = SAMPLE_COMM_AUDIO_BindAdecToAo(g_audio_main.ao_dev, g_audio_main.ao_chn, g_audio_main.adec_chn);
  if (r != 0) {
    // Written out instead of using the macro so that the caller's name is printed.
    hal_printf("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<uint32_t>(r), func, __LINE__);
    return -1;
  }
  hal_printf("bind adec:%d to ao(%d,%d) ok \n", g_audio_main.adec_chn, g_audio_main.ao_dev, g_audio_main.ao_chn);
  return 0;
}

}  // namespace

// Sets up the transmitter's HDMI sound: capture, encoders and output first, then the thread that
// is handed their numbers. The result of the HDMI set-up is dropped on purpose, while any later
// failure ends the sequence with -1.
int hal_aenc_init() {
  g_audio_main.resample_en = 0;
  hdmi_audio_setup(__func__);
  if (register_aac() != 0) return -1;
  // Comes before this path starts anything, and the media sequences run it ahead of the intercom
  // set-up; run later, it would hit paths already started.
  SAMPLE_COMM_AUDIO_StopAll();
  g_audio_main.ai_chn_cnt = 1;
  int32_t r = SAMPLE_COMM_AUDIO_StartAi(g_audio_main.ai_dev, g_audio_main.ai_chn_cnt, &g_hdmi_capture_attr, 64001, 0,
                                        nullptr, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  LOG_INFO("start aenc...");
  // Two channels, because the transmitter's intercom uses encoder channel 1 and
  // hal_aenc_tlv320_init does not start one for that role. This routine therefore has to run
  // first.
  g_audio_main.aenc_chn_cnt = 2;
  r = SAMPLE_COMM_AUDIO_StartAenc(g_audio_main.aenc_chn_cnt, &g_hdmi_capture_attr, g_audio_main.payload_type);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  r = SAMPLE_COMM_AUDIO_StartAo(g_audio_main.ao_dev, 1, &g_hdmi_output_attr, 32000, 0, nullptr, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  g_audio_main.ai_chn = 0;
  g_audio_main.ao_chn = 0;
  r = SAMPLE_COMM_AUDIO_StartAiThread(g_audio_main.ai_dev, g_audio_main.ai_chn, g_audio_main.ao_dev,
                                      g_audio_main.ao_chn, g_audio_main.aenc_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  return 0;
}

// Ends the capture threads of both paths before the devices and encoders they work with. A failed
// stage returns -1 and leaves the later stages undone.
int hal_aenc_exit() {
  int32_t r = SAMPLE_COMM_AUDIO_StopAiThread(g_audio_main.ai_dev, g_audio_main.ai_chn);
  // The OR lets the second stop run even if the first failed. When both fail, the printed value
  // mixes the two codes: 1 and 2 would show as 0x3.
  r |= SAMPLE_COMM_AUDIO_StopAiThread(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  // Three separate results, so that each stop is tried before any of them is judged.
  const int32_t a = SAMPLE_COMM_AUDIO_StopAi(g_audio_main.ai_dev, g_audio_main.ai_chn_cnt, 0, 0);
  const int32_t b = SAMPLE_COMM_AUDIO_StopAi(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn_cnt, 0, 0);
  const int32_t c = SAMPLE_COMM_AUDIO_StopAenc(g_audio_main.aenc_chn_cnt);
  if (a != 0 || b != 0 || c != 0) {
    LOG_ERR("aenc exit faile ...");
    return -1;
  }
  r = SAMPLE_COMM_AUDIO_StopAo(g_audio_main.ao_dev, 1, g_audio_main.resample_en, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  return 0;
}

// Registration precedes the playback start, which opens a decoder of the registered AAC type.
int hal_adec_init() {
  if (register_aac() != 0) return -1;
  SAMPLE_COMM_AUDIO_StopAll();
  hdmi_audio_setup(__func__);
  return adec_hdmi_playback(__func__);
}

// Takes down HDMI playback and the intercom together, in stages: threads, then decoders, capture
// and encoder, then outputs, then bindings. All calls of a stage are tried, but a failure in one
// keeps the next stage from starting.
int hal_adec_exit() {
  int32_t r = SAMPLE_COMM_AUDIO_StopAdecThread(g_audio_main.adec_chn);
  r |= SAMPLE_COMM_AUDIO_StopAdecThread(g_audio_tlv.adec_chn);
  r |= SAMPLE_COMM_AUDIO_StopAiThread(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  r = SAMPLE_COMM_AUDIO_StopAdec(g_audio_main.adec_chn);
  r |= SAMPLE_COMM_AUDIO_StopAdec(g_audio_tlv.adec_chn);
  r |= SAMPLE_COMM_AUDIO_StopAi(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn_cnt, 0, 0);
  // The single microphone channel that hal_aenc_tlv320_init starts on a receiver.
  r |= SAMPLE_COMM_AUDIO_StopAenc(1);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  r = SAMPLE_COMM_AUDIO_StopAo(g_audio_main.ao_dev, g_audio_main.ao_chn_cnt, g_audio_main.resample_en, 0);
  r |= SAMPLE_COMM_AUDIO_StopAo(g_audio_tlv.ao_dev, g_audio_tlv.ao_chn_cnt, g_audio_tlv.resample_en, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  r = SAMPLE_COMM_AUDIO_UnbindAdecFromAo(g_audio_main.ao_dev, g_audio_main.ao_chn, g_audio_main.adec_chn);
  r |= SAMPLE_COMM_AUDIO_UnbindAdecFromAo(g_audio_tlv.ao_dev, g_audio_tlv.ao_chn, g_audio_tlv.adec_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  return 0;
}

// Sets up the microphone side of the intercom on either unit; the role decides whether an encoder
// is started here and which channel the thread feeds.
int hal_aenc_tlv320_init() {
  g_audio_tlv.resample_en = 0;
  int32_t r = SAMPLE_COMM_AUDIO_SetupTlv320(&g_intercom_attr);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    LOG_ERR("audio config for tvl320 faile ...");
    return -1;
  }
  g_audio_tlv.ai_chn_cnt = 1;
  r = SAMPLE_COMM_AUDIO_StartAi(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn_cnt, &g_intercom_attr, 48000, 0, nullptr, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  // Read once, so that the encoder start and the channel choice below go by the same role.
  const int32_t role = g_device.dev_type;
  if (dev_is_rx(role)) {
    // The receiver has no HDMI encoder: channel 0 serves the microphone.
    LOG_INFO("kv210_rx need start aenc ...");
    g_audio_tlv.aenc_chn_cnt = 1;
    r = SAMPLE_COMM_AUDIO_StartAenc(g_audio_tlv.aenc_chn_cnt, &g_intercom_attr, g_audio_tlv.payload_type);
    if (r != 0) {
      AUDIO_RET_PRINT(r);
      return -1;
    }
  }
  g_audio_tlv.ai_chn = 0;
  g_audio_tlv.ao_chn = 0;
  if (dev_is_tx(role)) {
    // Channel 1 is the second of the two encoders started by hal_aenc_init; channel 0 is left to
    // the HDMI sound.
    g_audio_tlv.aenc_chn = 1;
  } else if (dev_is_rx(role)) {
    g_audio_tlv.aenc_chn = 0;
  } else {
    LOG_ERR("dev faile ...");
    return -1;
  }
  // Started last, when capture and encoder are there. The exits end it with the same StopAiThread
  // call as the HDMI thread.
  r = SAMPLE_COMM_AUDIO_StartAiTlvThread(g_audio_tlv.ai_dev, g_audio_tlv.ai_chn, g_audio_tlv.ao_dev,
                                         g_audio_tlv.ao_chn, g_audio_tlv.aenc_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  return 0;
}

int hal_adec_tlv320_init() {
  // The codec is set up here again, so the speaker side does not depend on hal_aenc_tlv320_init
  // having succeeded.
  int32_t r = SAMPLE_COMM_AUDIO_SetupTlv320(&g_intercom_attr);
  if (r == 0) r = SAMPLE_COMM_AUDIO_StartAdec(g_audio_tlv.adec_chn, g_audio_tlv.payload_type);
  if (r == 0)
    r = SAMPLE_COMM_AUDIO_StartAo(g_audio_tlv.ao_dev, g_audio_tlv.ao_chn_cnt, &g_intercom_attr, 64001, 0, nullptr, 0);
  if (r == 0) r = SAMPLE_COMM_AUDIO_BindAdecToAo(g_audio_tlv.ao_dev, g_audio_tlv.ao_chn, g_audio_tlv.adec_chn);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  // Loaded once, so the pointer tested is the pointer called. It runs after the binding, when
  // decoded sound already has an output, and gets the address of a global, which stays valid after
  // the call.
  if (auto start = g_speaker_start.load()) start(&g_audio_tlv.adec_chn);
  LOG_INFO("bind adec:%d to ao(%d,%d) ok ", g_audio_tlv.adec_chn, g_audio_tlv.ao_dev, g_audio_tlv.ao_chn);
  return 0;
}

// Takes effect at the next hal_adec_tlv320_init; null means that nothing is called.
void hal_audio_set_speaker_start(int (*start)(int32_t* adec_chn)) { g_speaker_start = start; }

// Changes the audio words of an HDMI output that is already open. Unlike hdmi_audio_setup it stops
// at the first refused call, and the result names the step: -1 mute, -2 read, -3 write, -4 unmute.
int hal_hdmi_set_audio_attr(int, int, int, int) {
  if (HI_MPI_HDMI_SetAVMute(MPP_HDMI_ID, 1) != 0) {
    LOG_ERR("[Info]: set avmute %s", "failed");
    return -1;
  }
  HdmiAttr attr{};
  if (HI_MPI_HDMI_GetAttr(MPP_HDMI_ID, &attr) != 0) {
    LOG_ERR("getattr  %s", "failed");
    return -2;
  }
  hdmi_audio_words(attr, 1);
  if (HI_MPI_HDMI_SetAttr(MPP_HDMI_ID, &attr) != 0) {
    LOG_ERR(" set attr :%s", "failed");
    return -3;
  }
  if (HI_MPI_HDMI_SetAVMute(MPP_HDMI_ID, 0) != 0) {
    LOG_ERR("set av mute :%s", "failed");
    return -4;
  }
  return 0;
}

// Closes the HDMI output completely and brings it up again with HDMI playback. It neither
// registers AAC nor calls StopAll, so it relies on an earlier hal_adec_init and leaves the
// intercom alone. hal_adec_exit_reset goes first, since playback is started anew here.
int hal_adec_init_reset() {
  HI_MPI_HDMI_Stop(MPP_HDMI_ID);
  HI_MPI_HDMI_Close(MPP_HDMI_ID);
  mpp_hdmi_deinit();
  hdmi_audio_setup(__func__);
  return adec_hdmi_playback(__func__);
}

// Undoes adec_hdmi_playback only. The binding goes first, while both of its ends still exist, and
// the first failure skips the remaining steps.
int hal_adec_exit_reset() {
  int32_t r = SAMPLE_COMM_AUDIO_UnbindAdecFromAo(g_audio_main.ao_dev, g_audio_main.ao_chn, g_audio_main.adec_chn);
  if (r == 0) r = SAMPLE_COMM_AUDIO_StopAdec(g_audio_main.adec_chn);
  if (r == 0) r = SAMPLE_COMM_AUDIO_StopAo(g_audio_main.ao_dev, g_audio_main.ao_chn_cnt, g_audio_main.resample_en, 0);
  if (r != 0) {
    AUDIO_RET_PRINT(r);
    return -1;
  }
  return 0;
}

// The caller owns the returned file and closes it; null when it could not be opened.
FILE* SAMPLE_AUDIO_OpenAdecFile(int, int) {
  const char* name = "kv210.aac";
  FILE* f = std::fopen(port_path(name).c_str(), "r");
  if (!f) {
    hal_printf("%s: open file %s failed", __func__, name);
    return nullptr;
  }
  hal_printf("open stream file:\"%s\" for adec ok", name);
  return f;
}
