// The audio family of the media routines: audio units, the intercom codec, capture threads
// and the decoder-to-output bindings.
#include "hal/hi3520dv400/sample_comm_audio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/audio_aac_adp.h"
#include "hal/hi3520dv400/hal_print.h"
#include "platform/queues/ringfifo.h"
#include "platform/queues/audio_playout.h"
#include "platform/queues/microphone_service.h"
#include "port/port.h"

// Drives the board's audio through the HI_MPI media calls: it programs the tlv320 codec, brings
// input, output, encoder and decoder channels up and down, binds them, and runs the threads that
// move frames between them. A capture thread takes a frame from an input channel, has it encoded,
// hands the bytes to the ring fifo or the microphone buffer, and may also play the raw frame. Each
// thread works from one record in these tables, which holds its channels, run flag and wake
// descriptor. A start first stops and joins an earlier thread on the same record, then refills it.
// The records have no lock, so starts and stops of one record must not overlap.
AiThreadCtl g_ai_thread_ctl[MPP_AI_DEV_COUNT][MPP_AUDIO_CHN_COUNT];
AencThreadCtl g_aenc_thread_ctl[MPP_AENC_CHN_COUNT];
AdecThreadCtl g_adec_thread_ctl[MPP_ADEC_CHN_COUNT];
AoVolThreadCtl g_ao_vol_thread_ctl[MPP_AO_DEV_COUNT];
// Counts the encoded frames that ai_proc_pass throws away because they are longer than one slot of
// the receiving queue, or have no address. Such a frame is not reported anywhere else.
std::atomic<uint64_t> g_audio_oversize_drops{0};

namespace {

// The stream files of the two capture threads, under g_file_lock.
FILE* g_aenc_file = nullptr;      // "audio.aac", the embedded-audio capture's
FILE* g_aenc_tlv_file = nullptr;  // "audio_tlv.aac", the intercom capture's

// A macro and not a function, so that __func__ and __LINE__ name the place of use.
#define AUDIO_FAILED() hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", __func__, __LINE__, "failed")

// ---------------------------------------------------------------------------------------
// intercom codec

struct Tlv320RateRow {
  int32_t rate;
  uint32_t code;
  uint32_t family_44k;
};
// The code alone does not name a rate: 22050 and 24000 both have code 2 and differ just in
// family_44k, as do 44100 and 48000 with code 0. Both columns have to be sent together.
constexpr Tlv320RateRow kTlv320Rates[] = {
    {8000, 10, 0}, {11025, 6, 1}, {12000, 6, 0}, {16000, 4, 0}, {22050, 2, 1},
    {24000, 2, 0}, {32000, 1, 0}, {44100, 0, 1}, {48000, 0, 0},
};

struct Tlv320ModeRow {
  uint32_t transfer;  // 0 I2S, 1 PCM
  uint32_t master;
  int32_t data_offset;  // -1: request 53 is not sent
};
// The row number is the work mode, so the order of the rows matters. Mode 3, for example, is PCM
// with the codec as master and data offset 0, while mode 5 is the same with the codec as slave.
constexpr Tlv320ModeRow kTlv320Modes[] = {
    {0, 0, -1}, {0, 1, -1}, {1, 1, 1}, {1, 1, 0}, {1, 0, 1}, {1, 0, 0},
};

// Guards the two file pointers above. A capture thread closes its own file when it ends, while a
// start on another thread may be opening files in save_ai_fram.
std::mutex g_file_lock;

// Closes and forgets one of the stream files.
void close_stream_file(FILE*& f) {
  // The pointer comes in by reference and is tested under the lock, so two callers closing the
  // same file cannot both reach fclose.
  std::lock_guard<std::mutex> g(g_file_lock);
  if (f) {
    std::fclose(f);
    f = nullptr;
  }
}

}  // namespace

// Replaces one bit field of the control word and leaves the others alone. With width 2 and shift 3
// the mask is 0x18; a value of 5 is cut to 1 and does not spill into the next field. The width
// must stay below 32, or the shift is undefined.
void tlv320_set(Tlv320Ctrl& c, Tlv320Field f, uint32_t value) {
  const uint32_t mask = ((1u << f.width) - 1u) << f.shift;
  c.ctrl = (c.ctrl & ~mask) | ((value << f.shift) & mask);
}

uint32_t tlv320_get(const Tlv320Ctrl& c, Tlv320Field f) { return (c.ctrl >> f.shift) & ((1u << f.width) - 1u); }

// Builds the whole request list without touching the device. The control word is carried from step
// to step, so a field keeps its value until it is set again, and moving a set across a send
// changes what that request delivers. An unlisted rate returns false with the list empty.
bool tlv320_cfg_requests(int32_t work_mode, int32_t sample_rate, std::vector<Tlv320Request>* out) {
  out->clear();
  const Tlv320RateRow* rate = nullptr;
  for (const auto& r : kTlv320Rates)
    if (r.rate == sample_rate) rate = &r;
  if (!rate) return false;
  // An unknown mode goes on as I2S with the codec as master, without a data offset.
  Tlv320ModeRow mode{0, 1, -1};
  if (work_mode >= 0 && work_mode < static_cast<int32_t>(std::size(kTlv320Modes))) mode = kTlv320Modes[work_mode];
  // In modes 0 and 1 switch B stays at 1 from request 39 onward. In the PCM modes it is cleared
  // before request 40. An unknown mode also clears it, although it otherwise runs with an I2S row.
  const bool keep_switch_b = work_mode == 0 || work_mode == 1;

  Tlv320Ctrl c;
  // Stores a copy of the control word as it stands now, so later sets do not reach back into steps
  // already listed.
  auto send = [&](uint32_t request) { out->push_back({request, c}); };
  tlv320_set(c, TLV320_CODEC_NO, 0);
  send(51);
  tlv320_set(c, TLV320_MASTER, mode.master);
  tlv320_set(c, TLV320_FAMILY_44K, rate->family_44k);
  tlv320_set(c, TLV320_RATE_CODE, rate->code);
  c.sample_rate = static_cast<uint32_t>(sample_rate);
  send(36);
  tlv320_set(c, TLV320_TRANSFER, mode.transfer);
  send(52);
  send(34);
  send(33);
  tlv320_set(c, TLV320_SWITCH_A, 0);
  tlv320_set(c, TLV320_LEVEL, 0);
  send(37);
  send(38);
  tlv320_set(c, TLV320_SWITCH_B, 1);
  send(39);
  if (!keep_switch_b) tlv320_set(c, TLV320_SWITCH_B, 0);
  send(40);
  // The list is 24 requests long without this step and 25 with it: modes 2 to 5 send it, modes 0
  // and 1 and unknown modes do not.
  if (mode.data_offset >= 0) {
    c.data_offset = static_cast<uint8_t>(mode.data_offset);
    send(53);
  }
  tlv320_set(c, TLV320_TWO_BIT, 0);
  send(35);
  tlv320_set(c, TLV320_SWITCH_A, 1);
  tlv320_set(c, TLV320_LEVEL, 0);
  send(22);
  send(25);
  tlv320_set(c, TLV320_SWITCH_A, 1);
  tlv320_set(c, TLV320_SWITCH_B, 1);
  tlv320_set(c, TLV320_LEVEL, 9);
  send(23);
  send(32);
  // Switch B is still 1 from the step above, so requests 48, 49, 0 and 1 go out with A off and B
  // on; between them just the level changes, from 30 to 0.
  tlv320_set(c, TLV320_SWITCH_A, 0);
  tlv320_set(c, TLV320_LEVEL, 30);
  send(48);
  send(49);
  tlv320_set(c, TLV320_LEVEL, 0);
  send(0);
  send(1);
  tlv320_set(c, TLV320_SWITCH_A, 1);
  tlv320_set(c, TLV320_LEVEL, 0);
  send(6);
  send(16);
  tlv320_set(c, TLV320_SWITCH_A, 1);
  tlv320_set(c, TLV320_SWITCH_B, 1);
  tlv320_set(c, TLV320_LEVEL, 9);
  send(8);
  send(17);
  send(20);
  send(13);
  return true;
}

// Sends the prepared list to the codec in order. The list is built before the device is opened, so
// an unsupported rate fails with nothing sent. An unknown work mode is printed but still
// configured with the fallback row.
int32_t SAMPLE_Tlv320_CfgAudio(int32_t work_mode, int32_t sample_rate) {
  std::vector<Tlv320Request> seq;
  if (!tlv320_cfg_requests(work_mode, sample_rate, &seq)) {
    hal_printf("SAMPLE_Tlv320_CfgAudio(), not support enSample:%d\n", sample_rate);
    return -1;
  }
  if (work_mode < 0 || work_mode >= static_cast<int32_t>(std::size(kTlv320Modes)))
    hal_printf("SAMPLE_Tlv320_CfgAudio(), not support workmode:%d\n\n", work_mode);
  const int fd = port_dev_open(TLV320_DEV_PATH, O_RDWR);
  if (fd < 0) {
    LOG_ERR("can't open tlv320,%s", TLV320_DEV_PATH);
    return -1;
  }
  for (auto& step : seq) {
    // Each request gets the address of its own stored copy. A refused transfer mode, 34 or 33 ends
    // the set-up with -1; a refused reset is printed and passed over, and the remaining requests
    // may fail without a message.
    if (port_dev_ioctl(fd, step.request, &step.ctrl) == 0) continue;
    const char* fatal = nullptr;
    switch (step.request) {
      case TLV320_REQ_RESET:
        hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", "SAMPLE_Tlv320_CfgAudio", __LINE__, "tlv320aic31 reset failed");
        break;
      case TLV320_REQ_TRANSFER_MODE:
        fatal = "set tlv320aic31 trans_mode err";
        break;
      case 34:
        fatal = "ioctl err1";
        break;
      case 33:
        fatal = "ioctl err2";
        break;
      default:
        break;
    }
    if (fatal) {
      hal_printf("%s\n", fatal);
      port_dev_close(fd);
      return -1;
    }
  }
  port_dev_close(fd);
  // The last control word still carries the master bit set before request 36, since no later step
  // changes it. Mode 0 prints 0 here, and an unknown mode prints 1.
  hal_printf("Set aic31 ok: bMaster = %u, enWorkmode = %d, enSamplerate = %d\n", tlv320_get(seq.back().ctrl, TLV320_MASTER),
             work_mode, sample_rate);
  return 0;
}

// Does the same work as SAMPLE_COMM_AUDIO_CfgTlv320 and returns the same code; the two differ just
// in where they report, here the log and there hal_printf.
int32_t SAMPLE_COMM_AUDIO_SetupTlv320(const AIO_ATTR_S* attr) {
  LOG_INFO("config for tlv320....");
  const int32_t r =
      SAMPLE_Tlv320_CfgAudio(static_cast<int32_t>(attr->work_mode), static_cast<int32_t>(attr->sample_rate));
  if (r != 0) LOG_ERR("SAMPLE_Tlv320_CfgAudio failed");
  return r;
}

int32_t SAMPLE_COMM_AUDIO_CfgTlv320(const AIO_ATTR_S* attr) {
  const int32_t r =
      SAMPLE_Tlv320_CfgAudio(static_cast<int32_t>(attr->work_mode), static_cast<int32_t>(attr->sample_rate));
  if (r != 0) hal_printf("%s: SAMPLE_Tlv320_CfgAudio failed\n", __func__);
  return r;
}

// Opens the device for this one reset request and closes it again on either outcome. The result is
// that of the request itself, or -1 when the device cannot be opened.
int32_t SAMPLE_Tlv320_Disable() {
  const int fd = port_dev_open(TLV320_DEV_PATH, O_RDWR);
  if (fd < 0) {
    LOG_ERR("can't open /dev/tlv320aic31");
    return -1;
  }
  Tlv320Ctrl c;
  const int r = port_dev_ioctl(fd, TLV320_REQ_RESET, &c);
  if (r != 0) hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", __func__, __LINE__, "tlv320aic31 reset failed");
  port_dev_close(fd);
  return r;
}

void sample_comm_audio_files_reset() {
  close_stream_file(g_aenc_file);
  close_stream_file(g_aenc_tlv_file);
}

// Opens whichever of the two files is not open yet, so a second capture start does not truncate a
// file that is in use. The result is non-null only with both open; if one fails, the other stays
// open until its capture thread ends or sample_comm_audio_files_reset is called.
FILE* save_ai_fram() {
  std::lock_guard<std::mutex> g(g_file_lock);
  if (!g_aenc_file) g_aenc_file = std::fopen(port_path("audio.aac").c_str(), "w+");
  if (!g_aenc_tlv_file) g_aenc_tlv_file = std::fopen(port_path("audio_tlv.aac").c_str(), "w+");
  if (g_aenc_file && g_aenc_tlv_file) {
    hal_printf("[info] open stream file for aenc ok\n");
    return g_aenc_file;
  }
  hal_printf("%s: open file failed\n", __func__);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// audio units

int32_t SAMPLE_COMM_AUDIO_StartAi(int32_t ai_dev, int32_t chn_cnt, AIO_ATTR_S* attr, uint32_t out_rate,
                                  int32_t resample, const void* vqe_attr, int32_t vqe_kind) {
  // Writes the default back into the caller's record, which therefore must be writable. The steps
  // that follow keep a fixed order: attributes, then the device, then each channel with its
  // extras. A refusal returns at once and undoes nothing, so the caller ends a partial start with
  // SAMPLE_COMM_AUDIO_StopAi.
  if (attr->count_word == 0) attr->count_word = 16;
  int32_t r = HI_MPI_AI_SetPubAttr(ai_dev, attr);
  if (r != 0) {
    hal_printf("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x\n", __func__, ai_dev, static_cast<uint32_t>(r));
    return r;
  }
  r = HI_MPI_AI_Enable(ai_dev);
  if (r != 0) {
    hal_printf("%s: HI_MPI_AI_Enable(%d) failed with %#x\n", __func__, ai_dev, static_cast<uint32_t>(r));
    return r;
  }
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    r = HI_MPI_AI_EnableChn(ai_dev, chn);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x\n", __func__, ai_dev, chn, static_cast<uint32_t>(r));
      return r;
    }
    if (resample == 1) {
      r = HI_MPI_AI_EnableReSmp(ai_dev, chn, out_rate);
      if (r != 0) {
        hal_printf("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x\n", __func__, ai_dev, chn,
                   static_cast<uint32_t>(r));
        return r;
      }
    }
    // The voice-quality attributes are the platform's own record; with kind 1 the channel's
    // voice quality is enabled as it stands.
    if (vqe_attr && vqe_kind == 1) {
      r = HI_MPI_AI_EnableVqe(ai_dev, chn);
      if (r != 0) {
        hal_printf("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x\n", __func__, ai_dev, chn, static_cast<uint32_t>(r));
        return r;
      }
    }
  }
  return 0;
}

// Every step is tried, also after a refusal, so that a refused step leaves nothing else
// enabled; the first refusal's code is returned.
int32_t SAMPLE_COMM_AUDIO_StopAi(int32_t ai_dev, int32_t chn_cnt, int32_t resample, int32_t vqe) {
  int32_t first = 0;
  auto note = [&](int32_t r) {
    if (r != 0 && first == 0) {
      // Named here: in the lambda, AUDIO_FAILED's __func__ would be "operator()".
      hal_printf("[Func]:%s [Line]:%d [Info]:%s\n", "SAMPLE_COMM_AUDIO_StopAi", __LINE__, "failed");
      first = r;
    }
  };
  // Runs the start backwards: the resampler and voice quality of a channel go before the channel,
  // and the channels before their device.
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    if (resample == 1) note(HI_MPI_AI_DisableReSmp(ai_dev, chn));
    if (vqe == 1) note(HI_MPI_AI_DisableVqe(ai_dev, chn));
    note(HI_MPI_AI_DisableChn(ai_dev, chn));
  }
  note(HI_MPI_AI_Disable(ai_dev));
  return first;
}

int32_t SAMPLE_COMM_AUDIO_StartAo(int32_t ao_dev, int32_t chn_cnt, AIO_ATTR_S* attr, uint32_t in_rate,
                                  int32_t resample, const void* vqe_attr, int32_t vqe_kind) {
  // The same sequence as StartAi for the output side, but refusals of the platform come back as -1
  // here, and the real code appears just in the printed line.
  if (attr->count_word == 0) attr->count_word = 16;
  int32_t r = HI_MPI_AO_SetPubAttr(ao_dev, attr);
  if (r != 0) {
    hal_printf("%s: HI_MPI_AO_SetPubAttr(%d) failed with %#x!\n", __func__, ao_dev, static_cast<uint32_t>(r));
    return -1;
  }
  r = HI_MPI_AO_Enable(ao_dev);
  if (r != 0) {
    hal_printf("%s: HI_MPI_AO_Enable(%d) failed with %#x!\n", __func__, ao_dev, static_cast<uint32_t>(r));
    return -1;
  }
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    r = HI_MPI_AO_EnableChn(ao_dev, chn);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AO_EnableChn(%d) failed with %#x!\n", __func__, chn, static_cast<uint32_t>(r));
      return -1;
    }
    if (resample == 1) {
      // The resampler is switched off before it is switched on with in_rate. The codes are joined
      // with OR so that a refusal of either call counts; the printed value can then be a mix of
      // the bits of both.
      r = HI_MPI_AO_DisableReSmp(ao_dev, chn);
      r |= HI_MPI_AO_EnableReSmp(ao_dev, chn, in_rate);
      if (r != 0) {
        hal_printf("%s: HI_MPI_AO_EnableReSmp(%d,%d) failed with %#x!\n", __func__, ao_dev, chn,
                   static_cast<uint32_t>(r));
        return -1;
      }
    }
    if (vqe_attr) {
      if (vqe_kind != 1) {
        hal_printf("%s: SetAoVqe%d(%d,%d) failed with %#x\n", __func__, vqe_kind, ao_dev, chn,
                   static_cast<uint32_t>(AAC_ERR_AENC_ILLEGAL_PARAM));
        return AAC_ERR_AENC_ILLEGAL_PARAM;
      }
    }
  }
  return 0;
}

// As StopAi: every step is tried and the first refusal's code is returned.
int32_t SAMPLE_COMM_AUDIO_StopAo(int32_t ao_dev, int32_t chn_cnt, int32_t resample, int32_t vqe) {
  int32_t first = 0;
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    if (resample == 1) {
      const int32_t r = HI_MPI_AO_DisableReSmp(ao_dev, chn);
      if (r != 0) {
        hal_printf("%s: HI_MPI_AO_DisableReSmp failed with %#x!\n", __func__, static_cast<uint32_t>(r));
        if (first == 0) first = r;
      }
    }
    if (vqe == 1) {
      const int32_t r = HI_MPI_AO_DisableVqe(ao_dev, chn);
      if (r != 0) {
        AUDIO_FAILED();
        if (first == 0) first = r;
      }
    }
    const int32_t r = HI_MPI_AO_DisableChn(ao_dev, chn);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AO_DisableChn failed with %#x!\n", __func__, static_cast<uint32_t>(r));
      if (first == 0) first = r;
    }
  }
  const int32_t r = HI_MPI_AO_Disable(ao_dev);
  if (r != 0) {
    hal_printf("%s: HI_MPI_AO_Disable failed with %#x!\n", __func__, static_cast<uint32_t>(r));
    if (first == 0) first = r;
  }
  return first;
}

namespace {
// Codec attributes of the channels, by payload type; they live as long as the channels may
// read them.
AacEncAttr g_aenc_aac_attr;
AacDecAttr g_adec_aac_attr[MPP_ADEC_CHN_COUNT];
int32_t g_adpcm_attr = 0;
int32_t g_g726_attr = 7;
// Gives the payload types without settings of their own, G711 and LPCM, something to point
// codec_attr at, so that the field is not null.
int32_t g_empty_attr = 0;
}  // namespace

int32_t SAMPLE_COMM_AUDIO_StartAenc(int32_t chn_cnt, const AIO_ATTR_S* attr, int32_t payload_type) {
  AencChnAttr chn_attr{};
  chn_attr.payload_type = payload_type;
  // The encoder takes its points per frame from the same attributes as the audio unit, so the
  // frames that a capture thread passes on match what the encoder was created for.
  chn_attr.u32PtNumPerFrm = attr->u32PtNumPerFrm;
  chn_attr.u32BufSize = 30;
  switch (payload_type) {
    case MPP_PT_AAC:
      // One record serves all the AAC encoder channels of this call, so they share rate and sound
      // mode. It is global because the channels may read it after this function has returned.
      g_aenc_aac_attr = AacEncAttr{AAC_TYPE_AACLC,
                                   48000,
                                   static_cast<int32_t>(attr->sample_rate),
                                   AAC_BPS_16,
                                   static_cast<int32_t>(attr->enSoundmode),
                                   AAC_TRANS_TYPE_ADTS,
                                   0};
      chn_attr.codec_attr = &g_aenc_aac_attr;
      break;
    case MPP_PT_ADPCMA:
      chn_attr.codec_attr = &g_adpcm_attr;
      break;
    case MPP_PT_G726:
      chn_attr.codec_attr = &g_g726_attr;
      break;
    case MPP_PT_G711A:
    case MPP_PT_G711U:
    case MPP_PT_LPCM:
      chn_attr.codec_attr = &g_empty_attr;
      break;
    default:
      // The type is settled before the loop below, so an unknown one fails without any channel
      // created.
      hal_printf("%s: invalid aenc payload type:%d\n", __func__, payload_type);
      return -1;
  }
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    const int32_t r = HI_MPI_AENC_CreateChn(chn, &chn_attr);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AENC_CreateChn(%d) failed with %#x!\n", __func__, chn, static_cast<uint32_t>(r));
      return r;
    }
  }
  return 0;
}

// The first refusal ends the loop, and the channels above it are not tried.
// SAMPLE_COMM_AUDIO_StopAllAenc goes through the whole range whatever the calls return.
int32_t SAMPLE_COMM_AUDIO_StopAenc(int32_t chn_cnt) {
  for (int32_t chn = 0; chn < chn_cnt; ++chn) {
    const int32_t r = HI_MPI_AENC_DestroyChn(chn);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AENC_DestroyChn(%d) failed with %#x!\n", __func__, chn, static_cast<uint32_t>(r));
      return r;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_AUDIO_StartAdec(int32_t adec_chn, int32_t payload_type) {
  AdecChnAttr chn_attr{};
  chn_attr.payload_type = payload_type;
  chn_attr.u32BufSize = 20;
  chn_attr.enMode = MPP_ADEC_BY_STREAM;
  switch (payload_type) {
    // A channel number outside the table falls back to record 0, which keeps the writes below
    // inside the array.
    case MPP_PT_AAC: {
      // Each channel has its own record, read by its decoder's open.
      AacDecAttr& a = g_adec_aac_attr[adec_chn >= 0 && adec_chn < MPP_ADEC_CHN_COUNT ? adec_chn : 0];
      a.enTransType = AAC_TRANS_TYPE_ADTS;
      // Flushing on an error is asked for on the stream channel alone; the other AAC decoders get
      // 0. The output rate is the same constant for all of them.
      a.s32FlushOnError = adec_chn == AUDIO_STREAM_ADEC_CHN ? 1 : 0;
      a.s32OutRate = AUDIO_OUTPUT_RATE;
      chn_attr.codec_attr = &a;
      break;
    }
    case MPP_PT_ADPCMA:
      chn_attr.codec_attr = &g_adpcm_attr;
      break;
    case MPP_PT_G726:
      chn_attr.codec_attr = &g_g726_attr;
      break;
    case MPP_PT_G711A:
    case MPP_PT_G711U:
      chn_attr.codec_attr = &g_empty_attr;
      break;
    case MPP_PT_LPCM:
      chn_attr.codec_attr = &g_empty_attr;
      // LPCM is the one type here that leaves stream mode. Each send then counts as one pack, so
      // the sender decides where a frame begins and ends.
      chn_attr.enMode = MPP_ADEC_BY_PACK;
      break;
    default:
      hal_printf("%s: invalid aenc payload type:%d\n", __func__, payload_type);
      return -1;
  }
  const int32_t r = HI_MPI_ADEC_CreateChn(adec_chn, &chn_attr);
  if (r != 0) hal_printf("%s: HI_MPI_ADEC_CreateChn(%d) failed with %#x!\n", __func__, adec_chn, static_cast<uint32_t>(r));
  return r;
}

int32_t SAMPLE_COMM_AUDIO_StopAdec(int32_t adec_chn) {
  const int32_t r = HI_MPI_ADEC_DestroyChn(adec_chn);
  if (r != 0)
    hal_printf("%s: HI_MPI_ADEC_DestroyChn(%d) failed with %#x!\n", __func__, adec_chn, static_cast<uint32_t>(r));
  return r;
}

// Sweeps all devices and channels without knowing which are in use. Results are ignored, since a
// refusal is to be expected for a channel that was never enabled. The order within a device is
// that of SAMPLE_COMM_AUDIO_StopAi.
void SAMPLE_COMM_AUDIO_StopAllAi() {
  for (int32_t dev = 0; dev < MPP_AI_DEV_COUNT; ++dev) {
    for (int32_t chn = 0; chn < MPP_AUDIO_CHN_COUNT; ++chn) {
      HI_MPI_AI_DisableReSmp(dev, chn);
      HI_MPI_AI_DisableVqe(dev, chn);
      HI_MPI_AI_DisableChn(dev, chn);
    }
    HI_MPI_AI_Disable(dev);
  }
}

void SAMPLE_COMM_AUDIO_StopAllAo() {
  for (int32_t dev = 0; dev < MPP_AO_DEV_COUNT; ++dev) {
    for (int32_t chn = 0; chn < MPP_AUDIO_CHN_COUNT; ++chn) {
      HI_MPI_AO_DisableReSmp(dev, chn);
      HI_MPI_AO_DisableVqe(dev, chn);
      HI_MPI_AO_DisableChn(dev, chn);
    }
    HI_MPI_AO_Disable(dev);
  }
}

void SAMPLE_COMM_AUDIO_StopAllAenc() {
  for (int32_t chn = 0; chn < MPP_AENC_CHN_COUNT; ++chn) HI_MPI_AENC_DestroyChn(chn);
}

void SAMPLE_COMM_AUDIO_StopAllAdec() {
  for (int32_t chn = 0; chn < MPP_ADEC_CHN_COUNT; ++chn) {
    // Has to come before the destroy, as afterwards there is no channel left whose buffer could be
    // cleared.
    HI_MPI_ADEC_ClearChnBuf(chn);
    HI_MPI_ADEC_DestroyChn(chn);
  }
}

// Shuts down units, not threads: nothing is joined here. A capture thread still running ends by
// itself once its channel refuses to be set up again, but its record stays unjoined until
// SAMPLE_COMM_AUDIO_StopAllThreads or the next start. The result is 0 whatever the units answered.
int32_t SAMPLE_COMM_AUDIO_StopAll() {
  SAMPLE_COMM_AUDIO_StopAllAi();
  SAMPLE_COMM_AUDIO_StopAllAo();
  SAMPLE_COMM_AUDIO_StopAllAenc();
  SAMPLE_COMM_AUDIO_StopAllAdec();
  return 0;
}

// ---------------------------------------------------------------------------------------
// threads

namespace {

// The wake descriptor of a thread record, made at its start and closed at its join.
int make_wake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
// Adds 1 to the eventfd counter, which makes it readable. Nothing reads the counter back, so it
// stays readable until it is closed, and every later wait on it returns at once. If the write
// fails, the thread notices its cleared flag at the next time out instead.
void signal_wake(int fd) {
  uint64_t one = 1;
  if (fd >= 0 && ::write(fd, &one, sizeof one) != sizeof one) {
  }
}

// Waits up to timeout_ms for fd (or the wake descriptor) to become readable; a wait that a
// signal interrupts is taken up again for the time left. 1 data, 0 time out or woken, -1
// error.
int wait_readable(int fd, int wake, uint32_t timeout_ms) {
  const uint32_t begin = port_now_ms();
  for (;;) {
    // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to
    // 0x10 gives 32.
    const uint32_t spent = port_now_ms() - begin;
    const uint32_t left = spent >= timeout_ms ? 0 : timeout_ms - spent;
    // select overwrites the set, so it is built anew on each pass. Both descriptors must be below
    // FD_SETSIZE, the limit of an fd_set.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int top = fd;
    if (wake >= 0) {
      FD_SET(wake, &set);
      if (wake > top) top = wake;
    }
    // Splits the rest into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. With
    // nothing left, select just polls once.
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    const int n = select(top + 1, &set, nullptr, nullptr, &tv);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // The wake descriptor is looked at before the data, so a stop gets through even when frames
    // arrive without a gap.
    if (wake >= 0 && FD_ISSET(wake, &set)) return 0;
    return 1;
  }
}

// Joins the record's thread when one was started and not yet joined (also one that ended by
// itself), and closes its wake descriptor.
template <class Ctl>
void join_record(Ctl& c) {
  // This flag belongs to the starting side, not to the thread. A thread that ran out by itself
  // clears just its run flag, so its record still shows here that a join is owed.
  if (!c.started) return;
  signal_wake(c.wake);
  pthread_join(c.tid, nullptr);
  c.started = false;
  // Closed only after the join, because until then the thread may be waiting on this descriptor,
  // and its number could be given to another file.
  if (c.wake >= 0) {
    ::close(c.wake);
    c.wake = -1;
  }
}

// Stops a record's thread: clears the run flag and joins.
template <class Ctl>
void stop_record(Ctl& c) {
  // The run flag goes down before the wake is signalled, so a thread that wakes finds it cleared
  // and takes no further pass.
  c.start.store(0);
  join_record(c);
}

// Starts the thread of a record whose fields are filled and whose run flag is set.
template <class Ctl>
int32_t launch_record(Ctl& c, const char* name, void* (*fn)(void*), const char* who) {
  // Made before the thread exists, because the thread reads c.wake from its first wait on. If no
  // eventfd can be had, the field is -1 and the waits on data run on their time outs alone.
  c.wake = make_wake();
  const int r = kv_thread_start(&c.tid, name, fn, &c, false);
  if (r != 0) {
    // Puts the record back to rest. As started is still false, a later stop does not try to join a
    // thread that was never created.
    c.start.store(0);
    if (c.wake >= 0) ::close(c.wake);
    c.wake = -1;
    LOG_ERR("%s: thread creation failed with %d", who, r);
    return -1;
  }
  c.started = true;
  return 0;
}

// A failure that can repeat on every frame: the same text, at most once a second per site.
#define AUDIO_PRINT_RATE(...)                                    \
  do {                                                           \
    static std::atomic<uint32_t> kv_print_last_{0};              \
    if (log_rate_ok(kv_print_last_, 1000)) hal_printf(__VA_ARGS__); \
  } while (0)

// One pass of a capture thread: 1 go on, 0 nothing this time, -1 no frame could be taken
// (the channel is gone or refuses: the thread sets itself up again or ends). A failure after
// the frame was taken costs that frame alone: it is printed at a limited rate and the
// thread goes on with the next one, so one late or refused output never ends the stream.
int ai_proc_pass(AiThreadCtl& c, bool tlv, int fd, const char* name) {
  const int w = wait_readable(fd, c.wake, 1000);
  if (w < 0) return -1;
  if (w == 0) {
    // A wake for a stop also gives 0, but by then the flag is down, so just real time outs are
    // logged.
    if (c.start.load()) LOG_INFO("%s: get ai frame select time out", name);
    return 0;
  }
  AUDIO_FRAME_S frame{};
  int32_t r = HI_MPI_AI_GetFrame(c.ai_dev, c.ai_chn, &frame, nullptr, 0);
  if (r != 0) {
    AUDIO_PRINT_RATE("%s: HI_MPI_AI_GetFrame(%d, %d), failed with %#x!\n", name, c.ai_dev, c.ai_chn,
                     static_cast<uint32_t>(r));
    return -1;
  }
  // From here the frame is held: every way out releases it.
  if (tlv && frame.pVirAddr[0] && frame.pVirAddr[1]) std::memcpy(frame.pVirAddr[1], frame.pVirAddr[0], frame.u32Len);
  // With tlv set, the second channel has just been overwritten with the first, so the encoder gets
  // the same sound in both. When either address is null, the frame goes on as it was captured.
  if (c.send_aenc == 1) {
    // Carries a failure forward without leaving the function: a refused send skips the fetch, and
    // a refused fetch skips the hand-over and the stream release, but the loop-through and the
    // release of the raw frame still run.
    bool ok = true;
    r = HI_MPI_AENC_SendFrame(c.aenc_chn, &frame, nullptr);
    if (r != 0) {
      if (tlv)
        LOG_ERR_RATE(1000, "HI_MPI_AENC_SendFrame(%d), failed with %#x!", c.aenc_chn, static_cast<uint32_t>(r));
      else
        AUDIO_PRINT_RATE("%s: HI_MPI_AENC_SendFrame(%d), failed with %#x!\n", name, c.aenc_chn,
                         static_cast<uint32_t>(r));
      ok = false;
    }
    AudioStream stream{};
    if (ok) {
      r = HI_MPI_AENC_GetStream(c.aenc_chn, &stream, 0);
      if (r != 0) {
        AUDIO_PRINT_RATE("%s: HI_MPI_AENC_GetStream(%d), failed with %#x!\n", name, c.aenc_chn,
                         static_cast<uint32_t>(r));
        ok = false;
      }
    }
    if (ok) {
      const uint32_t room = tlv ? static_cast<uint32_t>(INTERCOM_BLOCK_BYTES)
                                : static_cast<uint32_t>(RINGFIFO_AUDIO_SLOT_BYTES);
      // A frame of exactly the slot size passes; one byte more drops it whole, since a cut AAC
      // frame could not be decoded.
      if (stream.u32Len > room || !stream.addr) {
        g_audio_oversize_drops.fetch_add(1);
      } else if (tlv) {
        micp_buffer_put(stream.addr, static_cast<int32_t>(stream.u32Len), 26);
      } else {
        ringfifo_audio_put_aac(&stream);
      }
      // Reached for dropped frames too. Each stream fetched must be given back, or the encoder
      // would run out of buffers.
      r = HI_MPI_AENC_ReleaseStream(c.aenc_chn, &stream);
      if (r != 0)
        AUDIO_PRINT_RATE("%s: HI_MPI_AENC_ReleaseStream(%d), failed with %#x!\n", name, c.aenc_chn,
                         static_cast<uint32_t>(r));
    }
  }
  if (c.send_ao == 1 && !tlv) {
    // The loop-through plays live: a frame that would only wait behind others is dropped,
    // and the output is never waited for.
    AudioPlayout& out = audio_playout_hdmi();
    if (audio_playout_admit(&out, port_now_ms()) == PlayoutVerdict::play) {
      r = HI_MPI_AO_SendFrame(c.ao_dev, c.ao_chn, &frame, 0);
      if (r != 0) {
        // The playout had already admitted this frame, so it is told that the output did not take
        // it.
        audio_playout_lost(&out, port_now_ms());
        AUDIO_PRINT_RATE("%s: HI_MPI_AO_SendFrame(%d, %d), failed with %#x!\n", name, c.ao_dev, c.ao_chn,
                         static_cast<uint32_t>(r));
      }
    }
  }
  r = HI_MPI_AI_ReleaseFrame(c.ai_dev, c.ai_chn, &frame, nullptr);
  if (r != 0)
    AUDIO_PRINT_RATE("%s: HI_MPI_AI_ReleaseFrame(%d, %d), failed with %#x!\n", name, c.ai_dev, c.ai_chn,
                     static_cast<uint32_t>(r));
  // Also returned when encoding, playing or releasing failed, so the caller sets the channel up
  // again just when no frame was obtained.
  return 1;
}

// The channel set-up of a capture thread: its frame depth and its descriptor; -1 when the
// channel refuses (it is gone).
int ai_proc_setup(AiThreadCtl& c, const char* name, bool quiet) {
  // The parameters are read first and then written back with one field changed, so the other
  // settings of the channel are kept.
  AiChnParam param{};
  int32_t r = HI_MPI_AI_GetChnParam(c.ai_dev, c.ai_chn, &param);
  if (r != 0) {
    hal_printf("%s: Get ai chn param failed\n", name);
    return -1;
  }
  param.user_frame_depth = 30;
  r = HI_MPI_AI_SetChnParam(c.ai_dev, c.ai_chn, &param);
  if (r != 0) {
    hal_printf("%s: set ai chn param failed ret = %d ret_x = %x\n", name, r, static_cast<uint32_t>(r));
    hal_printf("[error] ai set faile ...\n");
    return -1;
  }
  // quiet holds back the success line alone, for a set-up repeated by a running thread; refusals
  // are printed either way.
  if (!quiet) hal_printf("[info] ai chn set ok ...\n");
  const int fd = HI_MPI_AI_GetFd(c.ai_dev, c.ai_chn);
  if (fd < 0) {
    hal_printf("%s: HI_MPI_AI_GetFd(%d, %d), failed with %#x!\n", name, c.ai_dev, c.ai_chn,
               static_cast<uint32_t>(fd));
    return -1;
  }
  return fd;
}

// The body of both capture threads. tlv selects the name in messages, the queue that receives the
// encoded frames and the file closed at the end. A negative descriptor, from the first set-up or a
// repeated one, ends the loop through its condition.
void* ai_proc(AiThreadCtl& c, bool tlv) {
  const char* name = tlv ? "SAMPLE_COMM_AUDIO_AiProc_TLV" : "SAMPLE_COMM_AUDIO_AiProc";
  int fd = ai_proc_setup(c, name, false);
  while (fd >= 0 && c.start.load()) {
    if (ai_proc_pass(c, tlv, fd, name) >= 0) continue;
    // No frame could be taken: the thread sets its channel up again and goes on, unless
    // the channel is gone (its device was disabled) or it is being stopped.
    if (!c.start.load()) break;
    if (c.wake >= 0) wait_readable(c.wake, -1, 20);  // a short pause (a stop ends it), so a refusal does not spin
    fd = ai_proc_setup(c, name, true);
    if (fd >= 0) AUDIO_PRINT_RATE("%s: capture of AI(%d, %d) set up again\n", name, c.ai_dev, c.ai_chn);
  }
  hal_printf(tlv ? "[info] close fd pafd_tlv...\n" : "[info] close fd pafd ...\n");
  close_stream_file(tlv ? g_aenc_tlv_file : g_aenc_file);
  // Marks the record as no longer running, also after an end that nobody asked for. The thread
  // itself still has to be joined, which the next stop or start on this record does.
  c.start.store(0);
  return nullptr;
}

int32_t start_ai_thread(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn, int32_t aenc_chn,
                        int32_t send_ao, bool tlv, bool open_files, const char* who) {
  if (ai_dev < 0 || ai_dev >= MPP_AI_DEV_COUNT || ai_chn < 0 || ai_chn >= MPP_AUDIO_CHN_COUNT) return -1;
  AiThreadCtl& c = g_ai_thread_ctl[ai_dev][ai_chn];
  stop_record(c);  // a thread of an earlier start on this record is ended and joined first
  // The fields are written only after the join above and before the launch below, so no thread
  // reads them while they change.
  c.ai_dev = ai_dev;
  c.ai_chn = ai_chn;
  c.aenc_chn = aenc_chn;
  c.ao_dev = ao_dev;
  c.ao_chn = ao_chn;
  c.send_aenc = 1;
  c.send_ao = send_ao;
  c.start.store(1);
  // The result is not looked at: capture to the queues works without the files.
  if (open_files) save_ai_fram();
  return launch_record(c, "hi_SAMPLE_AiProc", tlv ? SAMPLE_COMM_AUDIO_AiProc_TLV : SAMPLE_COMM_AUDIO_AiProc, who);
}

}  // namespace

void* SAMPLE_COMM_AUDIO_AiProc(void* arg) { return ai_proc(*static_cast<AiThreadCtl*>(arg), false); }
void* SAMPLE_COMM_AUDIO_AiProc_TLV(void* arg) { return ai_proc(*static_cast<AiThreadCtl*>(arg), true); }

// Captures, encodes into the ring fifo and also plays each admitted frame on the given output
// channel.
int32_t SAMPLE_COMM_AUDIO_StartAiThread(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn,
                                        int32_t aenc_chn) {
  return start_ai_thread(ai_dev, ai_chn, ao_dev, ao_chn, aenc_chn, 1, false, true, __func__);
}

// The intercom variant: encoded frames go to the microphone buffer. The output device and channel
// are stored in the record, but ai_proc_pass does not play with tlv set.
int32_t SAMPLE_COMM_AUDIO_StartAiTlvThread(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn,
                                           int32_t aenc_chn) {
  return start_ai_thread(ai_dev, ai_chn, ao_dev, ao_chn, aenc_chn, 0, true, true, __func__);
}

// Encodes into the ring fifo and nothing more: despite the name no output is fed, and the stream
// files are not opened.
int32_t SAMPLE_COMM_AUDIO_StartAiAoThread(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return start_ai_thread(ai_dev, ai_chn, 0, 0, aenc_chn, 0, false, false, __func__);
}

// Returns after the thread has ended, and gives 0 also when none was running. It must not be
// called from the capture thread itself, which would then wait for its own end.
int32_t SAMPLE_COMM_AUDIO_StopAiThread(int32_t ai_dev, int32_t ai_chn) {
  if (ai_dev < 0 || ai_dev >= MPP_AI_DEV_COUNT || ai_chn < 0 || ai_chn >= MPP_AUDIO_CHN_COUNT) return -1;
  stop_record(g_ai_thread_ctl[ai_dev][ai_chn]);
  return 0;
}

// The encoder-to-decoder loop: each encoded frame goes to its decoder channel and its file.
void* SAMPLE_COMM_AUDIO_AencProc(void* arg) {
  AencThreadCtl& c = *static_cast<AencThreadCtl*>(arg);
  const int fd = mpp_aenc_get_fd(c.aenc_chn);
  while (c.start.load() && fd >= 0) {
    const int w = wait_readable(fd, c.wake, 1000);
    if (w < 0) break;
    if (w == 0) {
      if (c.start.load()) hal_printf("%s: get aenc stream select time out\n", __func__);
      // Unlike the capture threads, this one gives up after a single second without a stream, and
      // has to be started again.
      break;
    }
    AudioStream stream{};
    int32_t r = HI_MPI_AENC_GetStream(c.aenc_chn, &stream, 0);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AENC_GetStream(%d), failed with %#x!\n", __func__, c.aenc_chn, static_cast<uint32_t>(r));
      break;
    }
    // A refused decoder does not skip the steps below: the frame is still written to the file and
    // released before the loop ends.
    bool ok = true;
    if (c.send_adec == 1) {
      r = HI_MPI_ADEC_SendStream(c.adec_chn, &stream, 1);
      if (r != 0) {
        hal_printf("%s: HI_MPI_ADEC_SendStream(%d), failed with %#x!\n", __func__, c.adec_chn,
                   static_cast<uint32_t>(r));
        ok = false;
      }
    }
    if (c.file && stream.addr) std::fwrite(stream.addr, 1, stream.u32Len, c.file);
    r = HI_MPI_AENC_ReleaseStream(c.aenc_chn, &stream);
    if (r != 0) {
      hal_printf("%s: HI_MPI_AENC_ReleaseStream(%d), failed with %#x!\n", __func__, c.aenc_chn,
                 static_cast<uint32_t>(r));
      ok = false;
    }
    if (!ok) break;
  }
  // The thread owns the file it was started with and closes it on each way out of the loop, so the
  // caller must not close it after a successful start.
  if (c.file) {
    std::fclose(c.file);
    c.file = nullptr;
  }
  c.start.store(0);
  return nullptr;
}

namespace {
// The file player: reads its file in pieces of 640 bytes into its decoder channel, in a loop.
void* adec_proc(AdecThreadCtl& c, const char* name) {
  constexpr size_t kBufBytes = 16 * 1024;
  constexpr size_t kReadBytes = 640;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(kBufBytes));
  if (!buf) hal_printf("%s: malloc failed!\n", name);
  while (buf && c.start.load() && c.file) {
    // A short read at the end is sent as it is. A file of 1500 bytes goes out as 640, 640 and 220,
    // and then starts again from the top.
    size_t n = std::fread(buf, 1, kReadBytes, c.file);
    if (n == 0) {
      std::rewind(c.file);
      n = std::fread(buf, 1, kReadBytes, c.file);
      if (n == 0) break;  // an empty file has nothing to play
    }
    AudioStream stream{};
    stream.addr = buf;
    stream.u32Len = static_cast<uint32_t>(n);
    // The last argument asks the call to wait for room in the decoder. This paces the loop, which
    // has no other delay and would otherwise run through the file at full speed.
    const int32_t r = HI_MPI_ADEC_SendStream(c.adec_chn, &stream, 1);
    if (r != 0) {
      hal_printf("%s: HI_MPI_ADEC_SendStream(%d) failed with %#x!\n", name, c.adec_chn, static_cast<uint32_t>(r));
      break;
    }
  }
  // Also reached after a failed malloc, where free does nothing with the null pointer and the file
  // is still closed below.
  std::free(buf);
  if (c.file) {
    std::fclose(c.file);
    c.file = nullptr;
  }
  c.start.store(0);
  return nullptr;
}

// On success the file belongs to the thread; on -1 the caller still has to close it. The file must
// not be the one an earlier player on this channel holds, because stop_record ends that player and
// it closes its file.
int32_t start_adec_thread(int32_t adec_chn, FILE* file, void* (*fn)(void*), const char* who) {
  if (!file || adec_chn < 0 || adec_chn >= MPP_ADEC_CHN_COUNT) return -1;
  AdecThreadCtl& c = g_adec_thread_ctl[adec_chn];
  stop_record(c);
  c.adec_chn = adec_chn;
  c.file = file;
  c.start.store(1);
  if (launch_record(c, "hi_AdecProc", fn, who) != 0) {
    c.file = nullptr;  // the caller keeps its file
    return -1;
  }
  return 0;
}
}  // namespace

// Both entry points run the same player and differ just in the name shown in its messages.
void* SAMPLE_COMM_AUDIO_AdecProc(void* arg) { return adec_proc(*static_cast<AdecThreadCtl*>(arg), __func__); }
void* SAMPLE_COMM_AUDIO_AdecProc_tlv(void* arg) { return adec_proc(*static_cast<AdecThreadCtl*>(arg), __func__); }

// File ownership follows the rule of start_adec_thread: it passes to the thread on success and
// stays with the caller on -1.
int32_t SAMPLE_COMM_AUDIO_StartAencThread(int32_t aenc_chn, int32_t adec_chn, FILE* file) {
  if (!file || aenc_chn < 0 || aenc_chn >= MPP_AENC_CHN_COUNT) return -1;
  AencThreadCtl& c = g_aenc_thread_ctl[aenc_chn];
  stop_record(c);
  c.aenc_chn = aenc_chn;
  c.adec_chn = adec_chn;
  c.file = file;
  c.send_adec = 1;
  c.start.store(1);
  if (launch_record(c, "hi_AencProc", SAMPLE_COMM_AUDIO_AencProc, __func__) != 0) {
    c.file = nullptr;
    return -1;
  }
  return 0;
}

int32_t SAMPLE_COMM_AUDIO_StartAdecThread(int32_t adec_chn, FILE* file) {
  return start_adec_thread(adec_chn, file, SAMPLE_COMM_AUDIO_AdecProc, __func__);
}

int32_t SAMPLE_COMM_AUDIO_StartAdecTlvThread(int32_t adec_chn, FILE* file) {
  return start_adec_thread(adec_chn, file, SAMPLE_COMM_AUDIO_AdecProc_tlv, __func__);
}

int32_t SAMPLE_COMM_AUDIO_StopAencThread(int32_t aenc_chn) {
  if (aenc_chn < 0 || aenc_chn >= MPP_AENC_CHN_COUNT) return -1;
  stop_record(g_aenc_thread_ctl[aenc_chn]);
  return 0;
}

int32_t SAMPLE_COMM_AUDIO_StopAdecThread(int32_t adec_chn) {
  if (adec_chn < 0 || adec_chn >= MPP_ADEC_CHN_COUNT) return -1;
  stop_record(g_adec_thread_ctl[adec_chn]);
  return 0;
}

// The volume demonstration: the output's volume from 0 dB up to 6, down to -15 and back to
// 0, one step every 2 s, then muted for 2 s and unmuted for 2 s, over and over.
void* SAMPLE_COMM_AUDIO_AoVolProc(void* arg) {
  AoVolThreadCtl& c = *static_cast<AoVolThreadCtl*>(arg);
  // The three loops give 7, 21 and 15 steps, 43 in all, with the turning points 6 and -15 listed
  // once each. At 2 s a step, and 4 s for mute and unmute, one round takes 90 s.
  std::vector<int32_t> steps;
  for (int32_t v = 0; v <= 6; ++v) steps.push_back(v);
  for (int32_t v = 5; v >= -15; --v) steps.push_back(v);
  for (int32_t v = -14; v <= 0; ++v) steps.push_back(v);
  // A wait of 2 s that a stop ends at once; false when the thread is to end.
  auto pause = [&] {
    // Waits on the wake descriptor as if it were the data, so a stop shows up as readable and ends
    // the pause early. The answer comes from the run flag, not from the wait.
    if (c.wake >= 0) wait_readable(c.wake, -1, 2000);
    return c.start.load() != 0;
  };
  while (c.start.load()) {
    for (int32_t v : steps) {
      const int32_t r = HI_MPI_AO_SetVolume(c.ao_dev, v);
      if (r != 0) hal_printf("%s: HI_MPI_AO_SetVolume(%d), failed with %#x!\n", __func__, c.ao_dev, static_cast<uint32_t>(r));
      hal_printf("\rset volume %d          ", v);
      // Leaves the output at the volume of this step. The run flag needs no clearing on this way
      // out, as pause gives false just when it is already down.
      if (!pause()) return nullptr;
    }
    mpp_ao_set_mute(c.ao_dev, 1);
    hal_printf("\rset Ao mute            ");
    if (!pause()) return nullptr;
    mpp_ao_set_mute(c.ao_dev, 0);
    hal_printf("\rset Ao unmute          ");
    if (!pause()) return nullptr;
  }
  return nullptr;
}

int32_t SAMPLE_COMM_AUDIO_StartAoVolThread(int32_t ao_dev) {
  if (ao_dev < 0 || ao_dev >= MPP_AO_DEV_COUNT) return -1;
  AoVolThreadCtl& c = g_ao_vol_thread_ctl[ao_dev];
  stop_record(c);
  c.ao_dev = ao_dev;
  c.start.store(1);
  return launch_record(c, "hi_AoVolProc", SAMPLE_COMM_AUDIO_AoVolProc, __func__);
}

int32_t SAMPLE_COMM_AUDIO_StopAoVolThread(int32_t ao_dev) {
  if (ao_dev < 0 || ao_dev >= MPP_AO_DEV_COUNT) return -1;
  stop_record(g_ao_vol_thread_ctl[ao_dev]);
  return 0;
}

// Stops the threads one after another, each joined before the next is told to end, with the
// capture threads first. A record that was never started costs no more than clearing its flag.
int32_t SAMPLE_COMM_AUDIO_StopAllThreads() {
  for (auto& dev : g_ai_thread_ctl)
    for (auto& c : dev) stop_record(c);
  for (auto& c : g_aenc_thread_ctl) stop_record(c);
  for (auto& c : g_adec_thread_ctl) stop_record(c);
  for (auto& c : g_ao_vol_thread_ctl) stop_record(c);
  return 0;
}

// ---------------------------------------------------------------------------------------
// bindings

namespace {
// Takes both ends by value, so that callers can pass braced lists and the platform call still gets
// addresses of real objects.
int32_t bind_units(bool bind, MppChn src, MppChn dst) {
  return bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
}
}  // namespace

// Decoders are addressed by channel alone, so their device is given as 0. The output comes first
// in the arguments, but the decoder is the source of the binding.
int32_t SAMPLE_COMM_AUDIO_BindAdecToAo(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn) {
  return bind_units(true, {MPP_MOD_ADEC, 0, adec_chn}, {MPP_MOD_AO, ao_dev, ao_chn});
}
// Needs the same three numbers as the bind, since the pair of ends is what names the binding.
int32_t SAMPLE_COMM_AUDIO_UnbindAdecFromAo(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn) {
  return bind_units(false, {MPP_MOD_ADEC, 0, adec_chn}, {MPP_MOD_AO, ao_dev, ao_chn});
}
// Joins input and output inside the platform, with no thread here touching the frames. The
// loop-through of SAMPLE_COMM_AUDIO_StartAiThread is the other way, where each frame passes
// through ai_proc_pass.
int32_t SAMPLE_COMM_AUDIO_BindAiToAo(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn) {
  return bind_units(true, {MPP_MOD_AI, ai_dev, ai_chn}, {MPP_MOD_AO, ao_dev, ao_chn});
}
int32_t SAMPLE_COMM_AUDIO_UnbindAiFromAo(int32_t ai_dev, int32_t ai_chn, int32_t ao_dev, int32_t ao_chn) {
  return bind_units(false, {MPP_MOD_AI, ai_dev, ai_chn}, {MPP_MOD_AO, ao_dev, ao_chn});
}
// Encoders, like decoders, have no device number of their own and get 0.
int32_t SAMPLE_COMM_AUDIO_BindAiToAenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return bind_units(true, {MPP_MOD_AI, ai_dev, ai_chn}, {MPP_MOD_AENC, 0, aenc_chn});
}
int32_t SAMPLE_COMM_AUDIO_UnbindAiFromAenc(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return bind_units(false, {MPP_MOD_AI, ai_dev, ai_chn}, {MPP_MOD_AENC, 0, aenc_chn});
}
