/*
 * Brings the platform's buffer pools and system up and down, works out picture and buffer-block
 * sizes, and starts and stops processing groups. Init clears the platform with the same helper
 * that Shutdown uses, then starts the pools before the system. Both block-size calculations look
 * their picture code up through SAMPLE_COMM_SYS_GetPicSize, which reads one table. Routines of
 * several steps return at the first refused call without undoing the earlier ones, so groups or
 * settings made before the failure stay in place.
 */
#include "hal/hi3520dv400/sample_comm_sys.h"

#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_shared.h"

namespace {
// The two heights differ only in the SD rows, such as 576 against 480; the other rows repeat one
// height, so the norm has no effect on them.
struct PicSizeRow {
  int32_t code;
  uint32_t width;
  uint32_t height_pal;    // norm 0
  uint32_t height_other;  // any other norm
};

// Searched by code, so the order of rows is free. Codes 3, 6 and 7 have no row and their lookup
// fails.
constexpr PicSizeRow kPicSizes[] = {
    {PIC_SIZE_SD_180_QUARTER, 180, 144, 120},
    {PIC_SIZE_SD_360_HALF, 360, 288, 240},
    {PIC_SIZE_SD_360, 360, 576, 480},
    {PIC_SIZE_SD_720, 720, 576, 480},
    {PIC_SIZE_SD_960, 960, 576, 480},
    {PIC_SIZE_320x240, 320, 240, 240},
    {PIC_SIZE_640x480, 640, 480, 480},
    {PIC_SIZE_1024x768, 1024, 768, 768},
    {PIC_SIZE_1400x1050, 1400, 1050, 1050},
    {PIC_SIZE_1600x1200, 1600, 1200, 1200},
    {PIC_SIZE_2048x1536, 2048, 1536, 1536},
    {PIC_SIZE_854x480, 854, 480, 480},
    {PIC_SIZE_1680x1050, 1680, 1050, 1050},
    {PIC_SIZE_1920x1200, 1920, 1200, 1200},
    {PIC_SIZE_2560x1600, 2560, 1600, 1600},
    {PIC_SIZE_1280x720, 1280, 720, 720},
    {PIC_SIZE_1920x1080, 1920, 1080, 1080},
    {PIC_SIZE_1920x540, 1920, 540, 540},
};

// Works by integer division, so a need not be a power of two but must not be zero: 1080 to 16 is
// 1095 / 16 * 16 = 1088.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Pool and system state that an earlier run may have left; every result is ignored but
// the last, which the shutdown returns.
int32_t sys_clear_all() {
  // The system goes down before the pools, the reverse of the order in which SAMPLE_COMM_SYS_Init
  // starts them.
  mpp_sys_exit();
  for (int uid = 0; uid < MPP_VB_USER_COUNT; ++uid) mpp_vb_exit_mod_comm_pool(uid);
  for (int pool = 0; pool < MPP_VB_POOL_COUNT; ++pool) mpp_vb_destroy_pool(static_cast<uint32_t>(pool));
  return mpp_vb_exit();
}
}  // namespace

int32_t SAMPLE_COMM_SYS_GetPicSize(int32_t norm, int32_t pic_size, MppSize* size) {
  for (const auto& row : kPicSizes) {
    if (row.code != pic_size) continue;
    // An unknown code and a null size give the same -1; the caller cannot tell them apart.
    if (!size) return -1;
    size->width = row.width;
    // PIC_SIZE_SD_720 gives 720x576 for norm 0 and 720x480 for any other value, including values
    // outside the enum.
    size->height = norm == VIDEO_NORM_576 ? row.height_pal : row.height_other;
    return 0;
  }
  return -1;
}

uint32_t SAMPLE_COMM_SYS_CalcPicVbBlkSize(int32_t norm, int32_t pic_size, int32_t pixel_format,
                                          uint32_t align_width, int32_t compress) {
  MppSize size{};
  if (SAMPLE_COMM_SYS_GetPicSize(norm, pic_size, &size) != 0) {
    HAL_PRT("get picture size[%d] failed!\n", pic_size);
    return 0xFFFFFFFFu;
  }
  if (pixel_format != MPP_PIXEL_YUV422SP && pixel_format != MPP_PIXEL_YUV420SP) {
    HAL_PRT("pixel format[%d] input failed!\n", pixel_format);
    return 0xFFFFFFFFu;
  }
  // This check also keeps zero away from align_up, which divides by the alignment.
  if (align_width != 16 && align_width != 32 && align_width != 64) {
    HAL_PRT("system align width[%u] input failed!\n", align_width);
    return 0xFFFFFFFFu;
  }
  uint32_t w = align_up(size.width, align_width);
  // The height is rounded to the width's alignment too. 1920x1080 at 16 becomes 1920x1088, which
  // takes 3133440 bytes as 4:2:0 and 4177920 as 4:2:2.
  uint32_t h = align_up(size.height, align_width);
  uint32_t bytes = pixel_format == MPP_PIXEL_YUV422SP ? w * h * 2 : w * h * 3 / 2;
  // A compressed picture needs extra bytes for each aligned line: 1088 lines of 4:2:0 add 1088 *
  // 24 = 26112. Values other than 1 add nothing.
  if (compress == 1) bytes += h * (pixel_format == MPP_PIXEL_YUV422SP ? 32 : 24);
  return bytes;
}

int32_t SAMPLE_COMM_SYS_Init(const VbConf* vb_conf) {
  // Clearing comes before the null check, so a call with a null vb_conf still shuts down whatever
  // was running.
  sys_clear_all();
  if (!vb_conf) {
    HAL_PRT("input parameter is null, it is invaild!\n");
    return -1;
  }
  if (HI_MPI_VB_SetConf(vb_conf) != 0) {
    HAL_PRT("HI_MPI_VB_SetConf failed!\n");
    return -1;
  }
  // The pools take the configuration set just before, and they must be up before the system
  // starts.
  if (HI_MPI_VB_Init() != 0) {
    HAL_PRT("HI_MPI_VB_Init failed!\n");
    return -1;
  }
  MppSysConf sys_conf{MPP_STRIDE_ALIGN};
  if (HI_MPI_SYS_SetConf(&sys_conf) != 0) {
    HAL_PRT("HI_MPI_SYS_SetConf failed\n");
    return -1;
  }
  if (HI_MPI_SYS_Init() != 0) {
    HAL_PRT("HI_MPI_SYS_Init failed!\n");
    return -1;
  }
  return 0;
}

int32_t SAMPLE_COMM_SYS_Shutdown() { return sys_clear_all(); }

int32_t SAMPLE_COMM_VPSS_Start(int32_t grp_cnt, const MppSize* size, int32_t chn_cnt, const VpssGrpAttr* attr) {
  VpssGrpAttr grp_attr{};
  if (attr) {
    grp_attr = *attr;
  } else {
    LOG_NOTICE("vpss input attr null ...\n");
    // With neither attr nor size the maximum stays at its initial value and the group is still
    // requested.
    if (size) {
      grp_attr.max_width = size->width;
      grp_attr.max_height = size->height;
    }
    grp_attr.pixel_format = MPP_PIXEL_YUV420SP;
    grp_attr.nr_en = 1;
  }
  VpssChnAttr chn_attr{};
  chn_attr.border_en = 1;
  chn_attr.border_color = 0xFFFFFF;

  for (int32_t grp = 0; grp < grp_cnt; ++grp) {
    int32_t ret = HI_MPI_VPSS_CreateGrp(grp, &grp_attr);
    if (ret != 0) {
      HAL_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
    VpssGrpParam param{};
    ret = HI_MPI_VPSS_GetGrpParam(grp, &param);
    if (ret != 0) {
      HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
    // The parameters are read, changed and written back, so only this element differs from what
    // the platform gave the group.
    param.param[2] = 0;
    ret = HI_MPI_VPSS_SetGrpParam(grp, &param);
    if (ret != 0) {
      HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
    for (int32_t chn = 0; chn < chn_cnt; ++chn) {
      ret = HI_MPI_VPSS_SetChnAttr(grp, chn, &chn_attr);
      if (ret != 0) {
        HAL_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", static_cast<unsigned>(ret));
        return -1;
      }
      ret = HI_MPI_VPSS_EnableChn(grp, chn);
      if (ret != 0) {
        HAL_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", static_cast<unsigned>(ret));
        return -1;
      }
    }
    // The group starts only after its channels have their attributes and are enabled.
    ret = HI_MPI_VPSS_StartGrp(grp);
    if (ret != 0) {
      HAL_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

// Undoes SAMPLE_COMM_VPSS_Start group by group: stop, disable the channels, destroy. Pass the
// counts used at the start; a smaller chn_cnt would leave channels enabled when their group is
// destroyed.
int32_t SAMPLE_COMM_VPSS_Stop(int32_t grp_cnt, int32_t chn_cnt) {
  for (int32_t grp = 0; grp < grp_cnt; ++grp) {
    int32_t ret = HI_MPI_VPSS_StopGrp(grp);
    if (ret != 0) {
      HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
    for (int32_t chn = 0; chn < chn_cnt; ++chn) {
      ret = HI_MPI_VPSS_DisableChn(grp, chn);
      if (ret != 0) {
        HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
        return -1;
      }
    }
    ret = HI_MPI_VPSS_DestroyGrp(grp);
    if (ret != 0) {
      HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

// Maps the four bytes, stores once and unmaps. The volatile access keeps the compiler from
// dropping the store, and the result is that of the unmapping.
int32_t SAMPLE_COMM_SYS_RegWrite32(uint32_t phys_addr, uint32_t value) {
  void* p = mpp_sys_mmap(phys_addr, 4);
  if (!p) return -1;
  *static_cast<volatile uint32_t*>(p) = value;
  return mpp_sys_munmap(p, 4);
}

int32_t SAMPLE_COMM_SYS_RegRead32(uint32_t phys_addr, uint32_t* value) {
  // Tested before the mapping, so a null pointer leaves nothing mapped; it gives a code of its own
  // instead of -1.
  if (!value) return static_cast<int32_t>(MPP_CODE_SYS_NO_POINTER);
  void* p = mpp_sys_mmap(phys_addr, 4);
  if (!p) return -1;
  *value = *static_cast<volatile uint32_t*>(p);
  return mpp_sys_munmap(p, 4);
}

uint32_t SAMPLE_COMM_SYS_CalcHistVbBlkSize(int32_t norm, int32_t pic_size, const MppSize* hist_blk_size,
                                           uint32_t align_width) {
  MppSize size{};
  if (SAMPLE_COMM_SYS_GetPicSize(norm, pic_size, &size) != 0) {
    HAL_PRT("get picture size[%d] failed!\n", pic_size);
    return 0xFFFFFFFFu;
  }
  MppSize hist = hist_blk_size ? *hist_blk_size : MppSize{};
  HAL_PRT("stPicSize.u32Width%u,pstHistBlkSize->u32Width%u\n,stPicSize.u32Height%u,pstHistBlkSize->u32Height%u\n",
          size.width, hist.width, size.height, hist.height);
  // Zero alignment is kept away from align_up, which would divide by it. The picture code must be
  // known but does not enter the result: with alignment 16 the side is 48 and the block 48 * 48 *
  // 64 = 147456 bytes.
  uint32_t side = align_width ? align_up(44, align_width) : 44;
  return side * side * 64;
}

int32_t SAMPLE_COMM_SYS_MemConfig() {
  // Each unit into the default zone; the units in the order the routine names them.
  struct Units {
    int32_t mod, count;
    bool by_dev;  // the n-th unit is {mod, n, 0}, else {mod, 0, n}
  };
  static constexpr Units kUnits[] = {
      {MPP_MOD_VDEC, 64, false}, {MPP_MOD_VPSS, 256, true}, {MPP_MOD_VENC, 128, false}, {MPP_MOD_VO, 1, true}};
  for (const Units& u : kUnits) {
    for (int32_t n = 0; n < u.count; ++n) {
      MppChn unit{u.mod, u.by_dev ? n : 0, u.by_dev ? 0 : n};
      if (HI_MPI_SYS_SetMemConf(&unit, nullptr) != 0) {
        // Printed here, not in a helper, so that the line names this routine.
        HAL_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
        return -1;
      }
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VPSS_MemConfig() {
  for (int32_t grp = 0; grp < MPP_VPSS_GRP_COUNT; ++grp) {
    MppChn unit{MPP_MOD_VPSS, grp, 0};
    // Even groups stay in the default zone and odd ones go to "ddr1", which spreads neighbouring
    // groups over two memory zones.
    if (HI_MPI_SYS_SetMemConf(&unit, (grp % 2) ? "ddr1" : nullptr) != 0) {
      HAL_PRT("Vpss HI_MPI_SYS_SetMemConf ERR !\n");
      return -1;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_SYS_Payload2FilePostfix(int32_t payload_type, char* postfix) {
  static constexpr SamplePostfixRow kRows[] = {{MPP_PT_H264, ".h264"}, {MPP_PT_JPEG, ".jpg"}, {MPP_PT_MJPEG, ".mjp"}};
  return sample_payload_postfix(kRows, payload_type, postfix, __func__, __LINE__);
}

namespace {
// Takes func and line so that a refusal is printed under the public routine's name. The size is
// passed on when disabling too.
int32_t set_pre_scale(int32_t grp, int32_t enable, uint32_t width, uint32_t height, const char* func, int line) {
  VpssPreScale pre{enable, {width, height}};
  int32_t ret = HI_MPI_VPSS_SetPreScale(grp, &pre);
  if (ret != 0) {
    hal_prt(func, line, "HI_MPI_VPSS_SetPreScale failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}
}  // namespace

int32_t SAMPLE_COMM_EnableVpssPreScale(int32_t grp, uint32_t width, uint32_t height) {
  return set_pre_scale(grp, 1, width, height, __func__, __LINE__);
}

int32_t SAMPLE_COMM_DisableVpssPreScale(int32_t grp, uint32_t width, uint32_t height) {
  return set_pre_scale(grp, 0, width, height, __func__, __LINE__);
}
