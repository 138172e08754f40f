/*
 * Builds the attributes of a video encoder channel (H.264, H.265, MJPEG or JPEG), creates the
 * channel and starts it receiving, and links encoder channels to the modules that feed them. Both
 * ways of starting a channel go through sample_venc_build_attr, which fills the codec block and a
 * rate-control row, and then through create_and_start. One way takes a ready HalVencParam, the
 * other makes one from a video norm and a size code. The bit-rate tables are keyed by the size
 * code, while the codec block takes width and height, so the caller has to keep the two in step.
 */
#include "hal/hi3520dv400/sample_comm_venc.h"

#include <cstring>

#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_shared.h"
#include "hal/hi3520dv400/sample_comm_sys.h"

namespace {
bool size_in(int32_t size, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes)
    if (c == size) return true;
  return false;
}

// Maximum bit rate of the adaptive variable-bit-rate rows (H.264 and H.265 alike).
uint32_t avbr_max(int32_t size) {
  // Kept apart from the variable-bit-rate tables below because the values differ: code 18 gives
  // 3072 here but 20480 for H.264 there, and code 22 gives 8192 here but 4096 for H.265 there. A
  // code without a row gets 4096.
  if (size == 0) return 768;
  if (size_in(size, {1, 8})) return 1536;
  if (size_in(size, {4, 9})) return 2048;
  if (size == 18) return 3072;
  if (size == 19) return 20480;
  if (size == 22) return 8192;
  return 4096;
}

// What sets the H.264 and H.265 rate-control rows apart: their mode codes, their bit-rate
// tables and the B-frame QP of the fixed-QP row.
struct H26xRc {
  int32_t cbr_mode, vbr_mode, avbr_mode, fixqp_mode;
  uint32_t (*cbr_rate)(int32_t size, uint32_t asked);
  uint32_t (*vbr_max)(int32_t size);
  uint32_t fixqp_b_qp;
};

// The values are matched to the fields by position, and the four mode codes share one type, so a
// swapped pair would still compile. The lambdas capture nothing, which is what lets them turn into
// plain function pointers.
constexpr H26xRc kH264Rc{
    MPP_RC_H264_CBR, MPP_RC_H264_VBR, MPP_RC_H264_AVBR, MPP_RC_H264_FIXQP,
    [](int32_t size, uint32_t asked) -> uint32_t {
      // Codes 0, 1 and 8 override the asked rate; the others pass it through. With 3072 asked,
      // code 18 gives 3072 and code 1 gives 512.
      return size == 0 ? 256 : size_in(size, {1, 8}) ? 512 : asked;
    },
    [](int32_t size) -> uint32_t {
      return size == 0                 ? 768
             : size_in(size, {1, 8})   ? 1536
             : size_in(size, {4, 9})   ? 2048
             : size_in(size, {18, 19}) ? 20480
             : size == 22              ? 8192
                                       : 4096;
    },
    23};

constexpr H26xRc kH265Rc{
    MPP_RC_H265_CBR, MPP_RC_H265_VBR, MPP_RC_H265_AVBR, MPP_RC_H265_FIXQP,
    [](int32_t size, uint32_t asked) -> uint32_t {
      // Here the asked rate counts for code 19 alone; code 22, for example, gets 4096 whatever was
      // asked.
      return size == 0               ? 256
             : size_in(size, {1, 8}) ? 512
             : size_in(size, {4, 9}) ? 2048
             : size == 18            ? 3072
             : size == 19            ? asked
                                     : 4096;
    },
    [](int32_t size) -> uint32_t {
      return size == 0               ? 768
             : size_in(size, {1, 8}) ? 1536
             : size_in(size, {4, 9}) ? 2048
             : size == 18            ? 3072
             : size == 19            ? 20480
                                     : 4096;
    },
    25};

// Sets the mode code together with the matching member of rc, since the code tells the platform
// which row to read. A mode outside the four returns -1 without a message and leaves rc as it was.
int32_t fill_h26x_rc(const HalVencParam& p, const H26xRc& codec, VencChnAttr* a) {
  auto S = static_cast<uint32_t>(p.src_frame_rate);
  auto D = static_cast<uint32_t>(p.dst_frame_rate);
  auto gop = static_cast<uint32_t>(p.gop);
  int32_t size = p.pic_size;
  switch (p.rc_mode) {
    case HAL_RC_CBR:
      a->rc_mode = codec.cbr_mode;
      // The one row that reads p.u32BitRate; the two variable-rate rows take a maximum from the
      // tables, and the fixed-QP row carries no rate.
      a->rc.cbr = {gop, 1, S, D, codec.cbr_rate(size, static_cast<uint32_t>(p.u32BitRate)), 1, {0, 0}};
      return 0;
    case HAL_RC_VBR:
      a->rc_mode = codec.vbr_mode;
      a->rc.vbr = {gop, 1, S, D, codec.vbr_max(size), 40, 10, 10};
      return 0;
    case HAL_RC_AVBR:
      a->rc_mode = codec.avbr_mode;
      a->rc.avbr = {gop, 1, S, D, avbr_max(size), {0, 0, 0}};
      return 0;
    case HAL_RC_FIXQP:
      a->rc_mode = codec.fixqp_mode;
      a->rc.fixqp = {gop, S, D, 20, 23, codec.fixqp_b_qp, {0, 0}};
      return 0;
    default:
      return -1;
  }
}

// Neither p.gop nor p.u32BitRate is read for MJPEG. There is no adaptive row, so HAL_RC_AVBR ends
// in the default branch with the message and -1.
int32_t fill_mjpeg_rc(const HalVencParam& p, VencChnAttr* a) {
  auto S = static_cast<uint32_t>(p.src_frame_rate);
  auto D = static_cast<uint32_t>(p.dst_frame_rate);
  int32_t size = p.pic_size;
  switch (p.rc_mode) {
    case HAL_RC_CBR: {
      a->rc_mode = MPP_RC_MJPEG_CBR;
      // Code 19 has no row of its own and falls to the last value, 30720. In the variable-rate
      // table below it has one, 18432, and the last value there, 12288, goes to codes such as 22.
      uint32_t br = size == 0               ? 1152
                    : size_in(size, {1, 8}) ? 2304
                    : size_in(size, {4, 9}) ? 9216
                    : size == 18            ? 15360
                                            : 30720;
      a->rc.mjpeg_cbr = {1, D, D, br, 1, {0, 0, 0}};
      return 0;
    }
    case HAL_RC_VBR: {
      a->rc_mode = MPP_RC_MJPEG_VBR;
      uint32_t max = size == 0               ? 768
                     : size_in(size, {1, 8}) ? 1536
                     : size_in(size, {4, 9}) ? 6144
                     : size == 18            ? 9216
                     : size == 19            ? 18432
                                             : 12288;
      a->rc.mjpeg_vbr = {1, S, 5, max, 95, 50, {0, 0}};
      return 0;
    }
    case HAL_RC_FIXQP:
      a->rc_mode = MPP_RC_MJPEG_FIXQP;
      a->rc.mjpeg_fixqp = {S, D, 90, {0, 0, 0, 0, 0}};
      return 0;
    default:
      HAL_PRT("cann't support other mode in this version!\n");
      return -1;
  }
}

// Creates the channel and starts it receiving pictures: 0, the platform's code of a refused
// creation, or -1 when the start fails.
int32_t create_and_start(int32_t venc_chn, const VencChnAttr& attr, const char* func, int line) {
  // The channel has to exist before it can receive, hence the order. func and line come from the
  // public routine, so a message names that routine and not this helper.
  int32_t ret = HI_MPI_VENC_CreateChn(venc_chn, &attr);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", venc_chn, static_cast<unsigned>(ret));
    return ret;
  }
  ret = HI_MPI_VENC_StartRecvPic(venc_chn);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VENC_StartRecvPic faild with%#x! \n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}
}  // namespace

// Resets the whole record first, so fields not set below are zero. After a nonzero return the
// record is only partly filled and must not be used to create a channel.
int32_t sample_venc_build_attr(const HalVencParam& p, VencChnAttr* a) {
  *a = VencChnAttr{};
  a->payload_type = p.payload_type;
  auto w = static_cast<uint32_t>(p.width);
  auto h = static_cast<uint32_t>(p.height);
  int32_t ret;
  switch (p.payload_type) {
    case MPP_PT_H264:
      // The third value grows with the picture: 1920 x 1080 gives 4147200 here and, with the
      // factor 3 of the JPEG kinds, 6220800 there.
      a->codec.h26x = {w, h, w * h * 2, static_cast<uint32_t>(p.profile), 1, w, h};
      ret = fill_h26x_rc(p, kH264Rc, a);
      break;
    case MPP_PT_H265:
      // p.profile is not read for H.265; the profile value is fixed at 0.
      a->codec.h26x = {w, h, w * h * 2, 0, 1, w, h};
      ret = fill_h26x_rc(p, kH265Rc, a);
      break;
    case MPP_PT_MJPEG:
      a->codec.jpeg = {w, h, w * h * 3, 1, w, h, 0};
      ret = fill_mjpeg_rc(p, a);
      break;
    case MPP_PT_JPEG:
      a->codec.jpeg = {w, h, w * h * 3, 1, w, h, 0};
      // Single pictures have no rate control, so p.rc_mode is not checked and the mode stays zero
      // from the reset.
      ret = 0;
      break;
    default:
      return static_cast<int32_t>(MPP_CODE_VENC_UNSUPPORTED);
  }
  if (ret != 0) return ret;
  a->gop_mode = 0;
  a->gop_param[0] = 0;
  return 0;
}

int32_t TQ_SAMPLE_COMM_VENC_Start(HalVencParam param) {
  VencChnAttr attr{};
  int32_t ret = sample_venc_build_attr(param, &attr);
  if (ret != 0) return ret;
  return create_and_start(param.venc_chn, attr, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_BindVpss(int32_t venc_chn, int32_t vpss_grp, int32_t vpss_chn) {
  return sample_bind_pair(MPP_MOD_VPSS, vpss_grp, vpss_chn, MPP_MOD_VENC, 0, venc_chn, true, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_UnBindVpss(int32_t venc_chn, int32_t vpss_grp, int32_t vpss_chn) {
  return sample_bind_pair(MPP_MOD_VPSS, vpss_grp, vpss_chn, MPP_MOD_VENC, 0, venc_chn, false, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_Stop(int32_t venc_chn) { return sample_venc_stop_chn(venc_chn, __func__, __LINE__); }

// ---- routines of the same family that the sequences do not use ----

namespace {
// Bit rate of the general start by size code (kbit/s).
int32_t general_bit_rate(int32_t size) {
  // Passed on as the asked rate, so it takes effect only where the codec's constant-rate table
  // lets it through: H.264 code 4 gets 2048 from here, while MJPEG ignores it.
  if (size == 0) return 256;
  if (size_in(size, {1, 8})) return 512;
  if (size_in(size, {4, 9})) return 2048;
  if (size == 18) return 3072;
  return 4096;
}

// Turns norm and size code into a HalVencParam, then follows the same path as
// TQ_SAMPLE_COMM_VENC_Start. A size that can't be looked up ends with -1 before any channel is
// created.
int32_t general_start(int32_t venc_chn, int32_t payload_type, int32_t norm, int32_t pic_size, int32_t rc_mode,
                      uint32_t profile, const void* gop_attr, const char* func, int line) {
  MppSize size{};
  if (SAMPLE_COMM_SYS_GetPicSize(norm, pic_size, &size) != 0) {
    hal_prt(func, line, "Get picture size failed!\n");
    return -1;
  }
  // The rate also serves as the GOP length, so a GOP lasts one second: 30 frames for a nonzero
  // norm, 25 for norm 0.
  int32_t rate = norm != 0 ? 30 : 25;
  HalVencParam p{};
  p.venc_chn = venc_chn;
  p.payload_type = payload_type;
  p.video_norm = norm;
  p.pic_size = pic_size;
  p.rc_mode = rc_mode;
  p.profile = static_cast<int32_t>(profile);
  p.gop = rate;
  p.src_frame_rate = rate;
  p.dst_frame_rate = rate;
  p.u32BitRate = general_bit_rate(pic_size);
  p.width = static_cast<int32_t>(size.width);
  p.height = static_cast<int32_t>(size.height);
  VencChnAttr attr{};
  int32_t ret = sample_venc_build_attr(p, &attr);
  if (ret != 0) return ret;
  // Without gop_attr the mode 0 set by sample_venc_build_attr stays. For MJPEG and JPEG a given
  // gop_attr is ignored.
  if (gop_attr && (payload_type == MPP_PT_H264 || payload_type == MPP_PT_H265)) {
    uint32_t words[4];
    // Reads 16 bytes, so gop_attr must point to at least four 32-bit words: the mode, then three
    // parameters. Copying the bytes makes no demand on the pointer's type or alignment.
    std::memcpy(words, gop_attr, sizeof words);
    attr.gop_mode = static_cast<int32_t>(words[0]);
    attr.gop_param[0] = words[1];
    attr.gop_param[1] = words[2];
    attr.gop_param[2] = words[3];
  }
  return create_and_start(venc_chn, attr, func, line);
}
}  // namespace

int32_t SAMPLE_COMM_VENC_Start(int32_t venc_chn, int32_t payload_type, int32_t norm, int32_t pic_size,
                               int32_t rc_mode, uint32_t profile) {
  return general_start(venc_chn, payload_type, norm, pic_size, rc_mode, profile, nullptr, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_StartEx(int32_t venc_chn, int32_t payload_type, int32_t norm, int32_t pic_size,
                                 int32_t rc_mode, uint32_t profile, const void* gop_attr) {
  return general_start(venc_chn, payload_type, norm, pic_size, rc_mode, profile, gop_attr, __func__, __LINE__);
}

// Fills the four words in the layout SAMPLE_COMM_VENC_StartEx takes: the mode first, then its
// parameters. A refused mode leaves the array untouched.
int32_t SAMPLE_COMM_VENC_GetGopAttr(int32_t gop_mode, uint32_t gop_attr[4], int32_t flag) {
  switch (gop_mode) {
    case 0:
      // Words 2 and 3 are not written in this mode, yet StartEx copies all four, so the caller
      // should set the array to zero beforehand.
      gop_attr[0] = 0;
      gop_attr[1] = 2;
      return 0;
    case 1:
      gop_attr[0] = 1;
      gop_attr[1] = 3;
      gop_attr[2] = 2;
      gop_attr[3] = 4;
      return 0;
    case 2:
      gop_attr[0] = 2;
      gop_attr[1] = flag ? 90 : 75;
      gop_attr[2] = 4;
      gop_attr[3] = 2;
      return 0;
    default:
      HAL_PRT("not support the gop mode !\n");
      return -1;
  }
}

int32_t SAMPLE_COMM_VENC_MemConfig() {
  // Stops at the first refusal; the channels before it keep their setting, and the platform's code
  // appears only in the message.
  for (int32_t n = 0; n < 64; ++n) {
    MppChn unit{MPP_MOD_VENC, 0, n};
    int32_t ret = HI_MPI_SYS_SetMemConf(&unit, nullptr);
    if (ret != 0) {
      HAL_PRT("HI_MPI_SYS_SetMemConf with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VENC_BindVi(int32_t venc_chn, int32_t vi_chn) {
  return sample_bind_pair(MPP_MOD_VI, 0, vi_chn, MPP_MOD_VENC, 0, venc_chn, true, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_UnBindVi(int32_t venc_chn, int32_t vi_chn) {
  return sample_bind_pair(MPP_MOD_VI, 0, vi_chn, MPP_MOD_VENC, 0, venc_chn, false, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_BindVo(int32_t vo_dev, int32_t vo_chn, int32_t venc_chn) {
  return sample_bind_pair(MPP_MOD_VO, vo_dev, vo_chn, MPP_MOD_VENC, 0, venc_chn, true, __func__, __LINE__);
}

// Takes the encoder channel first, whereas SAMPLE_COMM_VENC_BindVo takes it last. All three are
// int32_t, so arguments copied from one call to the other compile but name a different pair.
int32_t SAMPLE_COMM_VENC_UnBindVo(int32_t venc_chn, int32_t vo_dev, int32_t vo_chn) {
  return sample_bind_pair(MPP_MOD_VO, vo_dev, vo_chn, MPP_MOD_VENC, 0, venc_chn, false, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VDEC_BindVenc(int32_t vdec_chn, int32_t venc_chn) {
  return sample_bind_pair(MPP_MOD_VDEC, 0, vdec_chn, MPP_MOD_VENC, 0, venc_chn, true, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VDEC_UnBindVenc(int32_t vdec_chn, int32_t venc_chn) {
  return sample_bind_pair(MPP_MOD_VDEC, 0, vdec_chn, MPP_MOD_VENC, 0, venc_chn, false, __func__, __LINE__);
}
