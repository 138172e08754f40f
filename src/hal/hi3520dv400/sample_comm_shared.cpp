/*
 * Makes the platform calls that several media routines have in common: binding two units, creating
 * or stopping an encoder channel, and finding a file suffix. The functions keep no state of their
 * own and turn a refused call into one printed line and an error code.
 */
#include "hal/hi3520dv400/sample_comm_shared.h"

#include <cstring>

#include "hal/hi3520dv400/hal_print.h"

int32_t sample_bind_pair(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                         int32_t dst_chn, bool bind, const char* func, int line) {
  MppChn src{src_mod, src_dev, src_chn};
  MppChn dst{dst_mod, dst_dev, dst_chn};
  int32_t ret = bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
  if (ret != 0) {
    hal_prt(func, line, "failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int32_t sample_venc_create_snap_chn(int32_t venc_chn, const MppSize* size, const char* func, int line) {
  VencChnAttr attr{};
  attr.payload_type = MPP_PT_JPEG;
  uint32_t w = size ? size->width : 0;
  uint32_t h = size ? size->height : 0;
  // The third value is the stream buffer in bytes: 1920x1080 gives 4147200. A null size becomes
  // 0x0 and is still passed to the platform.
  attr.codec.jpeg = {w, h, w * h * 2, 1, w, h, 0};
  int32_t ret = HI_MPI_VENC_CreateChn(venc_chn, &attr);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", venc_chn, static_cast<unsigned>(ret));
    return ret;
  }
  return 0;
}

int32_t sample_venc_stop_chn(int32_t venc_chn, const char* func, int line) {
  int32_t ret = HI_MPI_VENC_StopRecvPic(venc_chn);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", venc_chn, static_cast<unsigned>(ret));
    return -1;
  }
  // Reached only once receiving has stopped; if the stop is refused, the channel is left in
  // existence.
  ret = HI_MPI_VENC_DestroyChn(venc_chn);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", venc_chn, static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int32_t sample_payload_postfix(std::span<const SamplePostfixRow> rows, int32_t payload_type, char* postfix,
                               const char* func, int line) {
  for (const SamplePostfixRow& row : rows) {
    if (row.payload_type != payload_type) continue;
    if (postfix) {
      std::strncpy(postfix, row.text, 10);
      // strncpy writes no terminator for a text of 10 or more characters, so the eleventh byte is
      // set here.
      postfix[10] = '\0';
    }
    return 0;
  }
  hal_prt(func, line, "payload type err!\n");
  return -1;
}
