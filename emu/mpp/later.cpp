// The units of the emulated platform that the video pipeline of the transmitter does not
// use yet: video decoding, overlay regions, audio. They refuse what they cannot do with the
// platform's codes and cheaply refuse to clean what does not exist; the audio codec
// registration keeps its table, as the audio adapter relies on its answers.
#include <cstring>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

struct LaterState {
  std::vector<uint32_t> aenc_types;  // registered encoder payload types
  std::vector<uint32_t> adec_types;
};

LaterState& st() {
  static auto* s = new LaterState;
  return *s;
}

bool in(int32_t v, int32_t n) { return v >= 0 && v < n; }

}  // namespace

int later_live_locked(int32_t) { return 0; }

void later_release_all() {}  // no unit of these modules is ever made

void later_reset_registrations() {
  Guard g(core_lock());
  st().aenc_types.clear();
  st().adec_types.clear();
}

}  // namespace mppemu

using namespace mppemu;

// ---- VDEC ----

#define VDEC_CHN_CHECK(chn) \
  if (!in(chn, VDEC_MAX_CHN)) return err(MPP_MOD_VDEC, MPP_ERR_INVALID_CHNID)

int32_t HI_MPI_VDEC_CreateChn(int32_t chn, const VdecChnAttr* attr) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  if (!attr) return err(MPP_MOD_VDEC, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_VDEC, MPP_ERR_NOT_SUPPORT);
}
int32_t HI_MPI_VDEC_DestroyChn(int32_t chn) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}
int32_t HI_MPI_VDEC_StartRecvStream(int32_t chn) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}
int32_t HI_MPI_VDEC_StopRecvStream(int32_t chn) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}
int32_t HI_MPI_VDEC_SendStream(int32_t chn, const VdecStream* stream, int32_t) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  if (!stream) return err(MPP_MOD_VDEC, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}
int32_t mpp_vdec_reset_chn(int32_t chn) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}
int32_t mpp_vdec_get_chn_luma(int32_t chn, VdecChnLuma* luma) {
  MPP_ENTRY();
  VDEC_CHN_CHECK(chn);
  if (!luma) return err(MPP_MOD_VDEC, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_VDEC, MPP_ERR_UNEXIST);
}

// ---- RGN ----

#define RGN_CHECK(h) \
  if (!in(h, RGN_MAX_HANDLE)) return err(MPP_MOD_RGN, MPP_ERR_INVALID_CHNID)

int32_t HI_MPI_RGN_Create(int32_t handle, const RgnAttr* attr) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  if (!attr) return err(MPP_MOD_RGN, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_RGN, MPP_ERR_NOT_SUPPORT);
}
int32_t mpp_rgn_destroy(int32_t handle) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  return err(MPP_MOD_RGN, MPP_ERR_UNEXIST);
}
int32_t HI_MPI_RGN_AttachToChn(int32_t handle, const MppChn* chn, const RgnChnAttr* attr) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  if (!chn || !attr) return err(MPP_MOD_RGN, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_RGN, MPP_ERR_UNEXIST);
}
int32_t mpp_rgn_detach_from_chn(int32_t handle, const MppChn* chn) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  if (!chn) return err(MPP_MOD_RGN, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_RGN, MPP_ERR_UNEXIST);
}
int32_t mpp_rgn_set_display_attr(int32_t handle, const MppChn* chn, const RgnChnAttr* attr) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  if (!chn || !attr) return err(MPP_MOD_RGN, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_RGN, MPP_ERR_UNEXIST);
}
int32_t HI_MPI_RGN_SetBitMap(int32_t handle, const RgnBitmap* bitmap) {
  MPP_ENTRY();
  RGN_CHECK(handle);
  if (!bitmap) return err(MPP_MOD_RGN, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_RGN, MPP_ERR_UNEXIST);
}

// ---- codec registration ----

namespace {
template <class Reg>
int32_t register_codec(int32_t mod, std::vector<uint32_t>& table, int32_t* handle, const Reg* codec,
                       bool callbacks_ok) {
  if (!handle || !codec || !callbacks_ok) return err(mod, MPP_ERR_NULL_PTR);
  Guard g(core_lock());
  for (uint32_t t : table)
    if (t == codec->enType) return err(mod, MPP_ERR_NOT_PERM);  // already registered
  if (table.size() >= static_cast<size_t>(AENC_MAX_CODECS)) return err(mod, MPP_ERR_BUF_FULL);
  table.push_back(codec->enType);
  *handle = static_cast<int32_t>(table.size() - 1);
  return 0;
}
}  // namespace

int32_t mpp_aenc_register_encoder(int32_t* handle, const AencCodecRegistration* codec) {
  MPP_ENTRY();
  return register_codec(MPP_MOD_AENC, st().aenc_types, handle, codec,
                        codec && codec->pfnOpenEncoder && codec->pfnEncodeFrm && codec->pfnCloseEncoder);
}

int32_t mpp_adec_register_decoder(int32_t* handle, const AdecCodecRegistration* codec) {
  MPP_ENTRY();
  return register_codec(MPP_MOD_ADEC, st().adec_types, handle, codec,
                        codec && codec->pfnOpenDecoder && codec->pfnDecodeFrm &&
                            codec->pfnGetFrmInfo && codec->pfnCloseDecoder && codec->pfnResetDecoder);
}

// ---- AI, AO ----

#define AIO_CHECK(mod, dev, max_dev) \
  if (!in(dev, max_dev)) return err(mod, MPP_ERR_INVALID_DEVID)
#define AIO_CHN_CHECK(mod, dev, max_dev, chn) \
  AIO_CHECK(mod, dev, max_dev);               \
  if (!in(chn, AIO_MAX_CHN)) return err(mod, MPP_ERR_INVALID_CHNID)

int32_t HI_MPI_AI_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, AI_MAX_DEV);
  if (!attr) return err(MPP_MOD_AI, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_AI, MPP_ERR_NOT_SUPPORT);
}
int32_t HI_MPI_AI_Enable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, AI_MAX_DEV);
  return err(MPP_MOD_AI, MPP_ERR_NOT_CONFIG);
}
int32_t HI_MPI_AI_Disable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AI, dev, AI_MAX_DEV);
  return err(MPP_MOD_AI, MPP_ERR_NOT_PERM);
}
#define AI_CHN_REFUSE(name, ...)                              \
  int32_t name(int32_t dev, int32_t chn __VA_ARGS__) {         \
    MPP_ENTRY();                                              \
    AIO_CHN_CHECK(MPP_MOD_AI, dev, AI_MAX_DEV, chn);          \
    return err(MPP_MOD_AI, MPP_ERR_NOT_PERM);                 \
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
AI_CHN_REFUSE(HI_MPI_AI_GetFrame, , AUDIO_FRAME_S*, AEC_FRAME_S*, int32_t)
AI_CHN_REFUSE(HI_MPI_AI_ReleaseFrame, , const AUDIO_FRAME_S*, const AEC_FRAME_S*)

int32_t HI_MPI_AO_SetPubAttr(int32_t dev, const AIO_ATTR_S* attr) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV);
  if (!attr) return err(MPP_MOD_AO, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_AO, MPP_ERR_NOT_SUPPORT);
}
int32_t HI_MPI_AO_Enable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV);
  return err(MPP_MOD_AO, MPP_ERR_NOT_CONFIG);
}
int32_t HI_MPI_AO_Disable(int32_t dev) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV);
  return err(MPP_MOD_AO, MPP_ERR_NOT_PERM);
}
int32_t HI_MPI_AO_SetVolume(int32_t dev, int32_t) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV);
  return err(MPP_MOD_AO, MPP_ERR_NOT_PERM);
}
int32_t mpp_ao_set_mute(int32_t dev, int32_t) {
  MPP_ENTRY();
  AIO_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV);
  return err(MPP_MOD_AO, MPP_ERR_NOT_PERM);
}
#define AO_CHN_REFUSE(name, ...)                              \
  int32_t name(int32_t dev, int32_t chn __VA_ARGS__) {         \
    MPP_ENTRY();                                              \
    AIO_CHN_CHECK(MPP_MOD_AO, dev, AO_MAX_DEV, chn);          \
    return err(MPP_MOD_AO, MPP_ERR_NOT_PERM);                 \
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
  if (!in(chn, AENC_MAX_CHN)) return err(MPP_MOD_AENC, MPP_ERR_INVALID_CHNID);
  if (!attr) return err(MPP_MOD_AENC, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_AENC, MPP_ERR_NOT_SUPPORT);
}
#define AENC_REFUSE(name, ...)                                                      \
  int32_t name(int32_t chn __VA_ARGS__) {                                            \
    MPP_ENTRY();                                                                    \
    if (!in(chn, AENC_MAX_CHN)) return err(MPP_MOD_AENC, MPP_ERR_INVALID_CHNID);    \
    return err(MPP_MOD_AENC, MPP_ERR_UNEXIST);                                      \
  }
AENC_REFUSE(HI_MPI_AENC_DestroyChn)
AENC_REFUSE(HI_MPI_AENC_SendFrame, , const AUDIO_FRAME_S*, const AEC_FRAME_S*)
AENC_REFUSE(HI_MPI_AENC_GetStream, , AudioStream*, int32_t)
AENC_REFUSE(HI_MPI_AENC_ReleaseStream, , const AudioStream*)
AENC_REFUSE(mpp_aenc_get_fd)

int32_t HI_MPI_ADEC_CreateChn(int32_t chn, const AdecChnAttr* attr) {
  MPP_ENTRY();
  if (!in(chn, ADEC_MAX_CHN)) return err(MPP_MOD_ADEC, MPP_ERR_INVALID_CHNID);
  if (!attr) return err(MPP_MOD_ADEC, MPP_ERR_NULL_PTR);
  return err(MPP_MOD_ADEC, MPP_ERR_NOT_SUPPORT);
}
#define ADEC_REFUSE(name, ...)                                                      \
  int32_t name(int32_t chn __VA_ARGS__) {                                            \
    MPP_ENTRY();                                                                    \
    if (!in(chn, ADEC_MAX_CHN)) return err(MPP_MOD_ADEC, MPP_ERR_INVALID_CHNID);    \
    return err(MPP_MOD_ADEC, MPP_ERR_UNEXIST);                                      \
  }
ADEC_REFUSE(HI_MPI_ADEC_DestroyChn)
ADEC_REFUSE(HI_MPI_ADEC_SendStream, , const AudioStream*, int32_t)
ADEC_REFUSE(HI_MPI_ADEC_ClearChnBuf)
