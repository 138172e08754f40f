// The audio units of the emulated platform, which nothing drives yet. They refuse what they
// cannot do with the platform's codes and cheaply refuse to clean what does not exist; the
// audio codec registration keeps its table, as the audio adapter relies on its answers.
#include <cstring>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

// Answers the audio input, output, encoder and decoder calls without ever making a unit. Channel
// and device calls hold no state: each passes the fault injection check, then range checks on its
// ids, then returns a fixed error code, so valid arguments still end in a refusal. The codec
// registrations are the part that can succeed; they share one function that fills a table per
// direction under the core lock. Those tables last until later_reset_registrations empties them.
struct LaterState {
  std::vector<uint32_t> aenc_types;  // registered encoder payload types
  std::vector<uint32_t> adec_types;
};

LaterState& st() {
  // Allocated once and never deleted, so the tables stay usable while other static objects are
  // destroyed at exit.
  static auto* s = new LaterState;
  return *s;
}

// Half-open range check: with n = 2, 0 and 1 pass while -1 and 2 fail.
bool in(int32_t v, int32_t n) { return v >= 0 && v < n; }

}  // namespace

// Zero for whichever module is asked about, since the create and enable calls here all refuse.
int later_live_locked(int32_t) { return 0; }

// The codec tables are left alone here; emptying them is a separate call.
void later_release_all() {}  // no audio unit is ever made

// Takes the core lock itself, so the caller must not hold it. Handles are table positions, so
// numbering starts again at 0 afterwards.
void later_reset_registrations() {
  Guard g(core_lock());
  st().aenc_types.clear();
  st().adec_types.clear();
}

}  // namespace mppemu

using namespace mppemu;

// ---- codec registration ----

namespace {
// A template because the two registration records are separate types; payload_type is the one
// field read here. On failure *handle is not written.
template <class Reg>
int32_t register_codec(int32_t mod, std::vector<uint32_t>& table, int32_t* handle, const Reg* codec,
                       bool callbacks_ok) {
  if (!handle || !codec || !callbacks_ok) return err(mod, MPP_REASON_NO_POINTER);
  // The caller passes the table by reference before the lock is held; its contents are touched
  // only from here on.
  Guard g(core_lock());
  // Searched before the size check, so a repeated type in a full table gives WRONG_STATE, not
  // FULL.
  for (uint32_t t : table)
    if (t == codec->payload_type) return err(mod, MPP_REASON_WRONG_STATE);  // already registered
  // The same limit applies to the encoder and the decoder table, each counted separately.
  if (table.size() >= static_cast<size_t>(MPP_AENC_CODEC_COUNT)) return err(mod, MPP_REASON_FULL);
  // Only the payload type is kept, not the callbacks. The handle is the new entry's index: the
  // first codec gets 0, the second 1.
  table.push_back(codec->payload_type);
  *handle = static_cast<int32_t>(table.size() - 1);
  return 0;
}
}  // namespace

int32_t mpp_aenc_register_encoder(int32_t* handle, const AencCodecRegistration* codec) {
  MPP_ENTRY();
  // The leading codec test keeps a null record from being dereferenced; it then arrives as
  // callbacks_ok = false and is refused with NO_POINTER.
  return register_codec(MPP_MOD_AENC, st().aenc_types, handle, codec,
                        codec && codec->open_encoder && codec->encode_frame && codec->close_encoder);
}

int32_t mpp_adec_register_decoder(int32_t* handle, const AdecCodecRegistration* codec) {
  MPP_ENTRY();
  return register_codec(MPP_MOD_ADEC, st().adec_types, handle, codec,
                        codec && codec->open_decoder && codec->decode_frame &&
                            codec->get_frame_info && codec->close_decoder && codec->reset_decoder);
}

// ---- AI, AO ----

#define AIO_CHECK(mod, dev, max_dev) \
  if (!in(dev, max_dev)) return err(mod, MPP_REASON_BAD_DEV)
// Expands to two statements that return from the enclosing function, device before channel, so it
// cannot be the body of an unbraced if.
#define AIO_CHN_CHECK(mod, dev, max_dev, chn) \
  AIO_CHECK(mod, dev, max_dev);               \
  if (!in(chn, MPP_AUDIO_CHN_COUNT)) return err(mod, MPP_REASON_BAD_CHN)

int32_t HI_MPI_AI_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, MPP_AI_DEV_COUNT);
  if (!attr) return err(MPP_MOD_AI, MPP_REASON_NO_POINTER);
  // No attributes are stored, which is why enabling the device reports UNSET.
  return err(MPP_MOD_AI, MPP_REASON_UNSUPPORTED);
}
int32_t HI_MPI_AI_Enable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, MPP_AI_DEV_COUNT);
  return err(MPP_MOD_AI, MPP_REASON_UNSET);
}
int32_t HI_MPI_AI_Disable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, MPP_AI_DEV_COUNT);
  return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);
}
// Extra parameters are passed with a leading empty argument: in (name, , uint32_t) the variadic
// part is ", uint32_t", which continues the parameter list. They stay unnamed, so pointers are
// neither checked nor written. Fault injection sees each generated function's own name through
// __func__.
#define AI_CHN_REFUSE(name, ...)                              \
  int32_t name(int32_t dev, int32_t chn __VA_ARGS__) {         \
    MPP_ENTRY();                                              \
    AIO_CHN_CHECK(MPP_MOD_AI, dev, MPP_AI_DEV_COUNT, chn);          \
    return err(MPP_MOD_AI, MPP_REASON_WRONG_STATE);                 \
  }
AI_CHN_REFUSE(HI_MPI_AI_EnableChn)
AI_CHN_REFUSE(HI_MPI_AI_DisableChn)
AI_CHN_REFUSE(HI_MPI_AI_EnableReSmp, , uint32_t)
AI_CHN_REFUSE(HI_MPI_AI_DisableReSmp)
AI_CHN_REFUSE(HI_MPI_AI_EnableVqe)
AI_CHN_REFUSE(HI_MPI_AI_DisableVqe)
AI_CHN_REFUSE(HI_MPI_AI_GetChnParam, , AiChnParam*)
AI_CHN_REFUSE(HI_MPI_AI_SetChnParam, , const AiChnParam*)
AI_CHN_REFUSE(HI_MPI_AI_GetFd)
AI_CHN_REFUSE(HI_MPI_AI_GetFrame, , AUDIO_FRAME_S*, AecFrame*, int32_t)
AI_CHN_REFUSE(HI_MPI_AI_ReleaseFrame, , const AUDIO_FRAME_S*, const AecFrame*)

int32_t HI_MPI_AO_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT);
  if (!attr) return err(MPP_MOD_AO, MPP_REASON_NO_POINTER);
  return err(MPP_MOD_AO, MPP_REASON_UNSUPPORTED);
}
int32_t HI_MPI_AO_Enable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT);
  return err(MPP_MOD_AO, MPP_REASON_UNSET);
}
int32_t HI_MPI_AO_Disable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT);
  return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
}
// The volume is ignored, whatever its value; only the device number affects the result.
int32_t HI_MPI_AO_SetVolume(int32_t dev, int32_t) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT);
  return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
}
int32_t mpp_ao_set_mute(int32_t dev, int32_t) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT);
  return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);
}
// Output twin of AI_CHN_REFUSE, with the same leading-comma convention but the output module's
// code and device limit.
#define AO_CHN_REFUSE(name, ...)                              \
  int32_t name(int32_t dev, int32_t chn __VA_ARGS__) {         \
    MPP_ENTRY();                                              \
    AIO_CHN_CHECK(MPP_MOD_AO, dev, MPP_AO_DEV_COUNT, chn);          \
    return err(MPP_MOD_AO, MPP_REASON_WRONG_STATE);                 \
  }
AO_CHN_REFUSE(HI_MPI_AO_EnableChn)
AO_CHN_REFUSE(HI_MPI_AO_DisableChn)
AO_CHN_REFUSE(HI_MPI_AO_EnableReSmp, , uint32_t)
AO_CHN_REFUSE(HI_MPI_AO_DisableReSmp)
AO_CHN_REFUSE(HI_MPI_AO_DisableVqe)
AO_CHN_REFUSE(HI_MPI_AO_SendFrame, , const AUDIO_FRAME_S*, int32_t)

// ---- AENC, ADEC ----

int32_t HI_MPI_AENC_CreateChn(int32_t chn, const AencChnAttr* attr) {
  MPP_ENTRY();
  if (!in(chn, MPP_AENC_CHN_COUNT)) return err(MPP_MOD_AENC, MPP_REASON_BAD_CHN);
  // A bad channel is reported ahead of a null attribute pointer.
  if (!attr) return err(MPP_MOD_AENC, MPP_REASON_NO_POINTER);
  return err(MPP_MOD_AENC, MPP_REASON_UNSUPPORTED);
}
// Answers MISSING, where the input and output channels answer WRONG_STATE: encoder channels have
// to be created first, and creation is refused.
#define AENC_REFUSE(name, ...)                                                      \
  int32_t name(int32_t chn __VA_ARGS__) {                                            \
    MPP_ENTRY();                                                                    \
    if (!in(chn, MPP_AENC_CHN_COUNT)) return err(MPP_MOD_AENC, MPP_REASON_BAD_CHN);    \
    return err(MPP_MOD_AENC, MPP_REASON_MISSING);                                      \
  }
AENC_REFUSE(HI_MPI_AENC_DestroyChn)
AENC_REFUSE(HI_MPI_AENC_SendFrame, , const AUDIO_FRAME_S*, const AecFrame*)
AENC_REFUSE(HI_MPI_AENC_GetStream, , AudioStream*, int32_t)
AENC_REFUSE(HI_MPI_AENC_ReleaseStream, , const AudioStream*)
AENC_REFUSE(mpp_aenc_get_fd)

int32_t HI_MPI_ADEC_CreateChn(int32_t chn, const AdecChnAttr* attr) {
  MPP_ENTRY();
  if (!in(chn, MPP_ADEC_CHN_COUNT)) return err(MPP_MOD_ADEC, MPP_REASON_BAD_CHN);
  if (!attr) return err(MPP_MOD_ADEC, MPP_REASON_NO_POINTER);
  return err(MPP_MOD_ADEC, MPP_REASON_UNSUPPORTED);
}
// Takes the decoder's own channel limit and module id; a channel in range gets MISSING, one
// outside it BAD_CHN.
#define ADEC_REFUSE(name, ...)                                                      \
  int32_t name(int32_t chn __VA_ARGS__) {                                            \
    MPP_ENTRY();                                                                    \
    if (!in(chn, MPP_ADEC_CHN_COUNT)) return err(MPP_MOD_ADEC, MPP_REASON_BAD_CHN);    \
    return err(MPP_MOD_ADEC, MPP_REASON_MISSING);                                      \
  }
ADEC_REFUSE(HI_MPI_ADEC_DestroyChn)
ADEC_REFUSE(HI_MPI_ADEC_SendStream, , const AudioStream*, int32_t)
ADEC_REFUSE(HI_MPI_ADEC_ClearChnBuf)
