/*
 * Sets up video capture: a table of modes gives the device and channel counts, sizes and device
 * template, and sample_kv_vi_start turns a mode into running devices and then channels. The
 * picture size and rate come from the input format handed in, not from the table. Channels are
 * then bound to processing groups, and stopping disables channels before devices. Further routines
 * configure a decoder chip, run capture with a second, narrower path, and load a raw YUV file into
 * a video frame. Apart from the mode table, which is constant, the file keeps no state of its own;
 * what is running is known to the platform alone.
 */
#include "hal/hi3520dv400/sample_comm_vi.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <vector>

#include "common/log.h"
#include "common/params.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_shared.h"
#include "port/port.h"

namespace {
constexpr int32_t kPixelFormat = MPP_PIXEL_YUV420SP;
// Both fields are captured, which is why input_sizes doubles the height of an interlaced input.
constexpr int32_t kCapSelBoth = 2;

// The two bt656 kinds differ only in work_mode. With none, sample_kv_vi_dev_template fails, and so
// does SAMPLE_COMM_VI_StartDev.
enum class DevTemplate { none, bt1120, bt656_single, bt656_4mux };

// The flags let a mode be known to one lookup and refused by another: 16 has counts but no size,
// 18 has a size but no counts.
struct ViModeRow {
  int32_t mode;
  bool counts_ok;
  SampleViParam counts;
  bool size_ok;
  uint32_t cap_w, cap_h_pal, cap_h_other;  // capture size (norm 0 / other norm)
  uint32_t dst_w, dst_h_pal, dst_h_other;  // destination size
  DevTemplate tmpl;
  // When set, SAMPLE_COMM_VI_StartDev replaces the template's component masks with ones chosen by
  // device number.
  bool masks;
  bool chn_ok;  // accepted by sample_kv_vi_startChn
};

// Modes 12 and 13 have no row, so every lookup refuses them. Mode 11 captures 1080 lines but has a
// destination height of 540.
constexpr ViModeRow kModes[] = {
    {4, true, {8, 1, 8, 4}, true, 1280, 720, 720, 1280, 720, 720, DevTemplate::bt656_single, true, true},
    {5, true, {8, 1, 16, 2}, true, 1280, 720, 720, 1280, 720, 720, DevTemplate::bt656_single, true, true},
    {6, true, {1, 1, 1, 8}, true, 1920, 1080, 1080, 1920, 1080, 1080, DevTemplate::bt1120, false, true},
    {7, true, {2, 1, 2, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080, DevTemplate::bt656_single, true, true},
    {8, true, {4, 1, 4, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080, DevTemplate::bt656_single, true, true},
    {9, true, {8, 1, 8, 4}, true, 1920, 1080, 1080, 1920, 1080, 1080, DevTemplate::none, false, false},
    {10, true, {2, 2, 2, 8}, true, 1920, 1080, 1080, 1920, 1080, 1080, DevTemplate::bt656_single, false, true},
    {11, true, {1, 1, 1, 8}, true, 1920, 1080, 1080, 1920, 540, 540, DevTemplate::bt1120, false, true},
    {14, true, {4, 1, 16, 1}, true, 720, 576, 480, 720, 576, 480, DevTemplate::bt656_4mux, true, true},
    {15, true, {4, 1, 16, 1}, true, 960, 576, 480, 960, 576, 480, DevTemplate::bt656_4mux, true, true},
    {16, true, {4, 1, 16, 1}, false, 0, 0, 0, 0, 0, 0, DevTemplate::none, false, true},
    {17, true, {4, 1, 16, 1}, false, 0, 0, 0, 0, 0, 0, DevTemplate::none, false, true},
    {18, false, {0, 0, 0, 0}, true, 3840, 2160, 2160, 3840, 2160, 2160, DevTemplate::none, false, true},
};

// Null for an unknown mode. The first match wins, so a mode number must appear only once in the
// table.
const ViModeRow* find_mode(int32_t mode) {
  for (const auto& row : kModes)
    if (row.mode == mode) return &row;
  return nullptr;
}

ViDevAttr make_template(DevTemplate t) {
  ViDevAttr a{};
  // -1 in each entry; the other fields stay zero unless the template sets them.
  for (auto& id : a.ad_chn_id) id = -1;
  switch (t) {
    case DevTemplate::bt1120:
      // SAMPLE_COMM_VI_SetMask tests for this value to decide whether an even device gets a second
      // mask.
      a.intf_mode = 3;
      a.work_mode = 0;
      // The two components sit in separate bytes of the data word: bits 31 to 24 and bits 23 to
      // 16.
      a.comp_mask[0] = 0xFF000000u;
      a.comp_mask[1] = 0x00FF0000u;
      a.data_seq = 1;
      a.vsync = 1;
      a.hsync_act = 1920;
      a.vsync_vact = 1080;
      break;
    case DevTemplate::bt656_single:
    case DevTemplate::bt656_4mux:
      a.intf_mode = 0;
      // The only difference between the two bt656 templates.
      a.work_mode = t == DevTemplate::bt656_4mux ? 2 : 0;
      a.comp_mask[0] = 0xFF000000u;
      a.comp_mask[1] = 0;
      a.data_seq = 3;
      a.vsync_valid = 1;
      break;
    case DevTemplate::none:
      break;
  }
  return a;
}

// Size of the picture that the capture makes of the input: interlaced inputs give their
// field height, and the channel captures both fields.
void input_sizes(const HalVideoFormat& in, MppRect* rect, MppSize* dest) {
  uint32_t w = static_cast<uint32_t>(in.width);
  // A 1920x540 field with scan 1 becomes a 1920x1080 picture; with scan 0 the height is taken as
  // it is.
  uint32_t h = static_cast<uint32_t>(in.scan == 1 ? in.height * 2 : in.height);
  rect->x = 0;
  rect->y = 0;
  rect->width = w;
  rect->height = h;
  // The destination equals the capture area, so the channel does not scale.
  dest->width = w;
  dest->height = h;
}
}  // namespace

// A null param only checks the mode. On failure the caller's structure is left untouched.
int32_t SAMPLE_COMM_VI_Mode2Param(int32_t mode, SampleViParam* param) {
  const ViModeRow* row = find_mode(mode);
  if (!row || !row->counts_ok) {
    HAL_PRT("ViMode invaild!\n");
    return -1;
  }
  if (mode == CAPTURE_MODE_1080I) LOG_INFO("set 1080i attr....\n");
  if (param) *param = row->counts;
  return 0;
}

// Either output may be null. Norm 0 picks the first of the two heights: mode 14 gives 720x576 with
// norm 0 and 720x480 with any other norm.
int32_t SAMPLE_COMM_VI_Mode2Size(int32_t mode, int32_t norm, MppRect* cap_rect, MppSize* dest_size) {
  const ViModeRow* row = find_mode(mode);
  if (!row || !row->size_ok) {
    HAL_PRT("vi mode invaild!\n");
    return -1;
  }
  bool pal = norm == 0;
  if (cap_rect) {
    cap_rect->x = 0;
    cap_rect->y = 0;
    cap_rect->width = row->cap_w;
    cap_rect->height = pal ? row->cap_h_pal : row->cap_h_other;
  }
  if (dest_size) {
    dest_size->width = row->dst_w;
    dest_size->height = pal ? row->dst_h_pal : row->dst_h_other;
  }
  return 0;
}

// Fails for unknown modes and for rows without a template; attr is then left as it was.
int32_t sample_kv_vi_dev_template(int32_t mode, ViDevAttr* attr) {
  const ViModeRow* row = find_mode(mode);
  if (!row || row->tmpl == DevTemplate::none) return -1;
  *attr = make_template(row->tmpl);
  return 0;
}

// Neighbouring devices take different bytes of the data word: device 0 uses bits 31 to 24, device
// 1 bits 23 to 16. An even device with interface mode 3 takes both bytes.
void SAMPLE_COMM_VI_SetMask(int32_t dev, ViDevAttr* attr) {
  if (dev % 2) {
    attr->comp_mask[0] = 0x00FF0000u;
    attr->comp_mask[1] = 0;
  } else {
    attr->comp_mask[0] = 0xFF000000u;
    attr->comp_mask[1] = attr->intf_mode == 3 ? 0x00FF0000u : 0;
  }
}

int32_t SAMPLE_COMM_VI_StartDev(int32_t dev, int32_t mode) {
  ViDevAttr attr{};
  if (sample_kv_vi_dev_template(mode, &attr) != 0) {
    HAL_PRT("vi input type[%d] is invalid!\n", mode);
    return -1;
  }
  if (mode == CAPTURE_MODE_1080P) LOG_INFO("[info] set vi p attr ...\n");
  if (mode == CAPTURE_MODE_1080I) LOG_INFO("[info] set vi i attr ...\n");
  // The row is not null here, because the template lookup above has already found it. The masks
  // must be in place before the attributes go to the platform.
  if (find_mode(mode)->masks) SAMPLE_COMM_VI_SetMask(dev, &attr);
  int32_t ret = HI_MPI_VI_SetDevAttr(dev, &attr);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  // The device is enabled only after its attributes were accepted.
  ret = HI_MPI_VI_EnableDev(dev);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int32_t sample_kv_vi_startChn(int32_t chn, const MppRect* cap_rect, const MppSize* dest_size, int32_t mode,
                              int32_t orientation, const HalVideoInfo* info) {
  // The result is not looked at, so a channel that was not running does not spoil the start.
  HI_MPI_VI_DisableChn(chn);  // a running channel is reconfigured
  // Without info a value-initialised format is used, and rate and scan come from that.
  HalVideoFormat in = info ? hal_video_load(*info) : HalVideoFormat{};
  ViChnAttr attr{};
  if (cap_rect) attr.cap_rect = *cap_rect;
  if (dest_size) attr.dest_size = *dest_size;
  attr.cap_sel = kCapSelBoth;
  attr.pixel_format = kPixelFormat;
  // Orientation 1 mirrors, 2 flips, and other values do neither; the two cannot be combined.
  attr.mirror = orientation == 1 ? 1 : 0;
  attr.flip = orientation == 2 ? 1 : 0;
  // Source and destination rates are equal, so the channel drops no frames.
  attr.src_frame_rate = in.fps;
  attr.dst_frame_rate = in.fps;
  LOG_INFO("[vi] src fps = %d, dst fps = %d\n", attr.src_frame_rate, attr.dst_frame_rate);

  // The mode is tested only now, after the channel was disabled, so a refused mode leaves the
  // channel stopped.
  const ViModeRow* row = find_mode(mode);
  if (!row || !row->chn_ok) {
    HAL_PRT("ViMode invaild!\n");
    return -1;
  }
  // The platform's value runs the other way round: scan_mode 0 is interlaced and 1 is progressive,
  // while in the input format 0 is progressive.
  if (in.scan != 0) {
    attr.scan_mode = 0;
    LOG_INFO("scanf i \n");
  } else {
    attr.scan_mode = 1;
  }
  int32_t ret = HI_MPI_VI_SetChnAttr(chn, &attr);
  if (ret != 0) {
    LOG_ERR("failed with %#x!\n", static_cast<unsigned>(ret));
    // The next start from the stored format uses a format every input path can carry.
    params_set_video_format(1920, 1080, 0, 60);
    LOG_INFO("w*h = %d*%d, fps = %d, scan = %d\n", 1920, 1080, 60, 0);
    return -1;
  }
  // Reached only with accepted attributes; a failure here leaves the stored video format alone.
  ret = HI_MPI_VI_EnableChn(chn);
  if (ret != 0) {
    LOG_ERR("failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int32_t sample_kv_vi_start(int32_t mode, int32_t norm, const HalVideoInfo* info, int32_t skip_dev) {
  SampleViParam param{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &param) != 0) {
    HAL_PRT("vi get param failed!\n");
    return -1;
  }
  MppRect rect{};
  MppSize dest{};
  // The sizes are replaced below, but the call still decides: modes 16 and 17, which have counts
  // and no size, end here.
  if (SAMPLE_COMM_VI_Mode2Size(mode, norm, &rect, &dest) != 0) {
    HAL_PRT("vi get size failed!\n");
    return -1;
  }
  // The input decides the sizes, not the mode.
  input_sizes(info ? hal_video_load(*info) : HalVideoFormat{}, &rect, &dest);

  // A non-zero skip_dev leaves the devices as they are and starts only the channels.
  if (!skip_dev) {
    for (int32_t k = 0; k < param.dev_cnt; ++k) {
      int32_t ret = SAMPLE_COMM_VI_StartDev(k * param.dev_interval, mode);
      if (ret != 0) {
        HAL_PRT("SAMPLE_COMM_VI_StartDev failed with %#x\n", static_cast<unsigned>(ret));
        return -1;
      }
    }
  }
  for (int32_t k = 0; k < param.chn_cnt; ++k) {
    // Channel numbers are spaced out: with an interval of 4 the channels are 0, 4, 8 and so on.
    int32_t chn = k * param.chn_interval;
    if (mode == CAPTURE_MODE_16X720P || mode == CAPTURE_MODE_2X1080P || mode == CAPTURE_MODE_4X1080P) {
      ViChnBind bind{};
      // Only a channel reported as unbound gets a binding; an existing one is kept, so a second
      // start does not bind again.
      if (static_cast<uint32_t>(HI_MPI_VI_GetChnBind(chn, &bind)) == MPP_CODE_VI_UNBOUND) {
        // Four channel numbers belong to each device: channel 12 goes to device 3.
        bind.vi_dev = chn / 4;
        bind.vi_way = 0;
        int32_t ret = HI_MPI_VI_BindChn(chn, &bind);
        if (ret != 0) {
          HAL_PRT("call HI_MPI_VI_BindChn failed with %#x\n", static_cast<unsigned>(ret));
          return -1;
        }
      }
    }
    LOG_INFO("[info] befor vi mode = %d\n", mode);
    int32_t ret = sample_kv_vi_startChn(chn, &rect, &dest, mode, 0, info);
    if (ret != 0) {
      HAL_PRT("call SAMPLE_COMM_VI_StarChn failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_BindVpss(int32_t mode) {
  SampleViParam param{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &param) != 0) {
    HAL_PRT("SAMPLE_COMM_VI_Mode2Param failed!\n");
    return -1;
  }
  for (int32_t j = 0; j < param.chn_cnt; ++j) {
    // Channel number j of the mode feeds group j, channel 0. With an interval of 4, j = 3 binds
    // device 1, channel 12 to group 3. The true asks for a binding, where
    // SAMPLE_COMM_VI_UnBindVpss passes false.
    if (sample_bind_pair(MPP_MOD_VI, j / 2, j * param.chn_interval, MPP_MOD_VPSS, j, 0, true, __func__, __LINE__) != 0)
      return -1;
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_UnBindVpss(int32_t mode) {
  SampleViParam param{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &param) != 0) {
    HAL_PRT("SAMPLE_COMM_VI_Mode2Param failed!\n");
    return -1;
  }
  int32_t grp = 0;
  // Channels per device; the test avoids a division by zero, and 0 then leaves the loops without
  // work.
  int32_t per_dev = param.dev_cnt > 0 ? param.chn_cnt / param.dev_cnt : 0;
  for (int32_t i = 0; i < param.dev_cnt; ++i) {
    for (int32_t j = 0; j < per_dev; ++j) {
      if (sample_bind_pair(MPP_MOD_VI, i * param.dev_interval, j * param.chn_interval, MPP_MOD_VPSS, grp, 0, false,
                           __func__, __LINE__) != 0)
        return -1;
      // Counts on across devices: with two channels per device, the second device begins at group
      // 2.
      ++grp;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_Stop(int32_t mode) {
  SampleViParam param{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &param) != 0) {
    HAL_PRT("SAMPLE_COMM_VI_Mode2Param failed!\n");
    return -1;
  }
  // Channels go first, because they take their picture from the devices. A channel that cannot be
  // disabled ends the stop before any device is touched.
  for (int32_t k = 0; k < param.chn_cnt; ++k) {
    int32_t ret = HI_MPI_VI_DisableChn(k * param.chn_interval);
    if (ret != 0) {
      HAL_PRT("SAMPLE_COMM_VI_StopChn failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  for (int32_t k = 0; k < param.dev_cnt; ++k) {
    int32_t ret = HI_MPI_VI_DisableDev(k * param.dev_interval);
    if (ret != 0) {
      HAL_PRT("SAMPLE_COMM_VI_StopDev failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

// ---- routines of the same family that the sequences do not use ----

int32_t SAMPLE_COMM_VI_StartChn(int32_t chn, const MppRect* cap_rect, const MppSize* dest_size, int32_t mode,
                                int32_t orientation) {
  // What passes is 4, 5, 7, 8, 10 and 14 to 18. This test does not use the mode table.
  if (mode < 4 || mode > 18 || mode == 6 || mode == 9 || mode == 11 || mode == 12 || mode == 13) {
    HAL_PRT("ViMode invaild!\n");
    return -1;
  }
  ViChnAttr attr{};
  if (cap_rect) attr.cap_rect = *cap_rect;
  if (dest_size) attr.dest_size = *dest_size;
  attr.cap_sel = kCapSelBoth;
  // Here the mode decides the scan, unlike sample_kv_vi_startChn, which asks the input: 14 to 16
  // are interlaced, the rest progressive.
  attr.scan_mode = (mode >= 14 && mode <= 16) ? 0 : 1;
  attr.pixel_format = kPixelFormat;
  attr.mirror = orientation == 1 ? 1 : 0;
  attr.flip = orientation == 2 ? 1 : 0;
  // -1 for both rates turns frame-rate control off.
  attr.src_frame_rate = -1;
  attr.dst_frame_rate = -1;
  int32_t ret = HI_MPI_VI_SetChnAttr(chn, &attr);
  // The channel is enabled only if the attributes were taken; ret then holds the first failure,
  // and one message serves both calls.
  if (ret == 0) ret = HI_MPI_VI_EnableChn(chn);
  if (ret != 0) {
    HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_GetDev(int32_t mode, int32_t chn) {
  SampleViParam p{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &p) != 0) {
    HAL_PRT("vi get param failed!\n");
    return -1;
  }
  int32_t per_dev = p.dev_cnt > 0 ? p.chn_cnt / p.dev_cnt : 0;
  // Both values divide in the next line, so zero must be caught here.
  if (p.chn_interval == 0 || per_dev == 0) return -1;
  // Evaluated from left to right. With interval 2, two channels per device and a device interval
  // of 1, channel 6 is the fourth channel (6 / 2 = 3) and belongs to device 3 / 2 = 1.
  return chn / p.chn_interval / per_dev * p.dev_interval;
}

int32_t SAMPLE_TW2865_CfgV(int32_t, int32_t) { return 0; }
int32_t SAMPLE_TW2960_CfgV(int32_t, int32_t) { return 0; }
int32_t SAMPLE_TP2823_CfgV(int32_t, int32_t) { return 0; }
int32_t SAMPLE_COMM_VI_Dummy() { return 0; }

int32_t SAMPLE_NVP6134_CfgV(int32_t norm, int32_t mode) {
  const char* path = "/dev/nc_vdec";
  int fd = port_dev_open(path, O_RDWR);
  if (fd < 0) {
    hal_printf("open nvp6134 (%s) fail\n", path);
    return -1;
  }
  // An unsupported mode is only logged: the device is still closed below, and the result is 0.
  if (mode < 0 || mode > 2) {
    hal_printf("enViMode %d not supported\n", mode);
  } else {
    for (uint8_t chn = 0; chn < 4; ++chn) {
      uint8_t vfmt[3];
      // The three bytes are the channel, a flag that is 1 for norm 0, and a format code chosen by
      // mode. In mode 1 the code alternates: 4 for even channels, 16 for odd ones.
      vfmt[0] = chn;
      vfmt[1] = norm == 0 ? 1 : 0;
      vfmt[2] = mode == 0 ? 32 : mode == 1 ? ((chn % 2) ? 16 : 4) : 1;
      port_dev_ioctl(fd, 19, vfmt);
    }
    for (uint8_t port = 0; port < 4; ++port) {
      uint8_t vport[4];
      vport[0] = 0;
      vport[1] = port;
      vport[2] = mode == 0 ? 3 : mode == 1 ? 6 : 8;
      // In mode 0 each port carries its own number; otherwise ports 0 to 3 carry 0, 1, 0, 1.
      vport[3] = mode == 0 ? port : static_cast<uint8_t>(port % 2);
      port_dev_ioctl(fd, 20, vport);
    }
  }
  port_dev_close(fd);
  return 0;
}

int32_t SAMPLE_COMM_VI_ADStart(int32_t mode, int32_t norm) {
  int32_t ret = 0;
  // Set in each case that can reach the error line below, so one message serves all the chips.
  const char* what = nullptr;
  switch (mode) {
    case 4:
    case 7:
    case 8:
      ret = SAMPLE_NVP6134_CfgV(norm, 0);
      what = "SAMPLE_NVP6134_CfgV";
      break;
    case 5:
      ret = SAMPLE_TP2823_CfgV(norm, 1);
      what = "SAMPLE_TP2823_CfgV";
      break;
    case 14:
      ret = SAMPLE_TW2865_CfgV(norm, 2);
      what = "SAMPLE_TW2865_CfgV";
      break;
    case 15:
      ret = SAMPLE_TW2960_CfgV(norm, 2);
      what = "SAMPLE_TW2960_CfgV";
      break;
    default:
      HAL_PRT("AD not support!\n");
      // A mode without a decoder chip counts as success, so SAMPLE_COMM_VI_MixCap_Start goes on
      // with it.
      return 0;
  }
  if (ret != 0) {
    HAL_PRT("%s failed with %#x!\n", what, static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

// One exact id gives 4; any other value, 0 included, gives 2.
int32_t SAMPLE_COMM_VI_ChipIdToCount(uint32_t chip_id) { return chip_id == 0x3521D100u ? 4 : 2; }

// The source is always device 0, and the platform's code is returned as it is.
// SAMPLE_COMM_VI_UnBindVo needs the same three numbers to undo it.
int32_t SAMPLE_COMM_VI_BindVo(int32_t vi_chn, int32_t vo_dev, int32_t vo_chn) {
  MppChn src{MPP_MOD_VI, 0, vi_chn};
  MppChn dst{MPP_MOD_VO, vo_dev, vo_chn};
  return HI_MPI_SYS_Bind(&src, &dst);
}

int32_t SAMPLE_COMM_VI_UnBindVo(int32_t vi_chn, int32_t vo_dev, int32_t vo_chn) {
  MppChn src{MPP_MOD_VI, 0, vi_chn};
  MppChn dst{MPP_MOD_VO, vo_dev, vo_chn};
  return HI_MPI_SYS_UnBind(&src, &dst);
}

int32_t SAMPLE_COMM_VI_ChangeCapSize(int32_t chn, uint32_t cap_width, uint32_t cap_height, uint32_t dest_width,
                                     uint32_t dest_height) {
  ViChnAttr attr{};
  // The present attributes are read first, so that everything except the sizes keeps its value.
  // Failures are only logged: the result is 0 either way.
  if (HI_MPI_VI_GetChnAttr(chn, &attr) != 0) {
    HAL_PRT("HI_MPI_VI_GetChnAttr failed\n");
    return 0;
  }
  attr.cap_rect.width = cap_width;
  attr.cap_rect.height = cap_height;
  attr.dest_size.width = dest_width;
  attr.dest_size.height = dest_height;
  if (HI_MPI_VI_SetChnAttr(chn, &attr) != 0) HAL_PRT("HI_MPI_VI_SetChnAttr failed\n");
  return 0;
}

int32_t SAMPLE_COMM_VI_ChangeDestSize(int32_t chn, uint32_t width, uint32_t height) {
  ViChnAttr attr{};
  // As in SAMPLE_COMM_VI_ChangeCapSize, but the capture area also stays, so only the scaling
  // changes.
  if (HI_MPI_VI_GetChnAttr(chn, &attr) != 0) {
    HAL_PRT("HI_MPI_VI_GetChnAttr failed\n");
    return 0;
  }
  attr.dest_size.width = width;
  attr.dest_size.height = height;
  if (HI_MPI_VI_SetChnAttr(chn, &attr) != 0) HAL_PRT("HI_MPI_VI_SetChnAttr failed\n");
  return 0;
}

namespace {
// Main path of a decoder-chip capture: 720 wide, at the norm's rate, shown at 6 fps.
ViChnAttr mix_main_attr(int32_t norm) {
  ViChnAttr a{};
  // 576 lines at 25 fps for norm 0, otherwise 480 lines at 30 fps.
  uint32_t h = norm == 0 ? 576 : 480;
  a.cap_rect = {0, 0, 720, h};
  a.dest_size = {720, h};
  a.cap_sel = kCapSelBoth;
  a.scan_mode = 1;
  a.pixel_format = kPixelFormat;
  a.src_frame_rate = norm == 0 ? 25 : 30;
  // The channel thins the input out: of 25 or 30 captured frames a second, 6 are passed on.
  a.dst_frame_rate = 6;
  return a;
}
}  // namespace

int32_t SAMPLE_COMM_VI_MixCap_Start(int32_t mode, int32_t norm) {
  SampleViParam p{};
  if (SAMPLE_COMM_VI_Mode2Param(mode, &p) != 0) {
    HAL_PRT("vi get param failed!\n");
    return -1;
  }
  // The decoder chip is set up before the devices that take its signal.
  if (SAMPLE_COMM_VI_ADStart(mode, norm) != 0) {
    HAL_PRT("Start AD failed!\n");
    return -1;
  }
  for (int32_t k = 0; k < p.dev_cnt; ++k) {
    int32_t ret = SAMPLE_COMM_VI_StartDev(k * p.dev_interval, mode);
    if (ret != 0) {
      HAL_PRT("SAMPLE_COMM_VI_StartDev failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  for (int32_t k = 0; k < p.chn_cnt; ++k) {
    int32_t chn = k * p.chn_interval;
    ViChnAttr main_attr = mix_main_attr(norm);
    int32_t ret = HI_MPI_VI_SetChnAttr(chn, &main_attr);
    if (ret != 0) {
      HAL_PRT("call HI_MPI_VI_SetChnAttr failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
    // The second path is a copy of the main one at half the width: 720x576 becomes 360x576.
    ViChnAttr minor = main_attr;
    minor.dest_size.width = 360;
    // Both paths are configured before the channel is enabled, so it starts with the two of them
    // in place.
    ret = HI_MPI_VI_SetChnMinorAttr(chn, &minor);
    if (ret != 0) {
      HAL_PRT("call HI_MPI_VI_SetChnMinorAttr failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
    ret = HI_MPI_VI_EnableChn(chn);
    if (ret != 0) {
      HAL_PRT("HI_MPI_VI_EnableChn failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_ChangeMixCap(int32_t chn, int32_t minor_on, int32_t frame_rate) {
  ViChnAttr attr{};
  int32_t ret = HI_MPI_VI_GetChnAttr(chn, &attr);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VI_GetChnAttr failed\n");
    return -1;
  }
  // Only one path changes per call. The second path is built afresh from the main attributes, so
  // it keeps the main height and gets width 360 and the new rate; otherwise just the main path's
  // rate changes.
  if (minor_on) {
    ViChnAttr minor = attr;
    minor.dest_size.width = 360;
    minor.dst_frame_rate = frame_rate;
    ret = HI_MPI_VI_SetChnMinorAttr(chn, &minor);
    if (ret != 0) {
      HAL_PRT("call HI_MPI_VI_SetChnMinorAttr failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  } else {
    attr.dst_frame_rate = frame_rate;
    ret = HI_MPI_VI_SetChnAttr(chn, &attr);
    if (ret != 0) {
      HAL_PRT("call HI_MPI_VI_SetChnAttr failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

void SAMPLE_COMM_VI_ReadYuvPlanes(FILE* file, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t width, uint32_t height,
                                  uint32_t luma_stride, uint32_t chroma_stride) {
  // A null file leaves all three planes untouched.
  if (!file) return;
  // A short read ends the function without a message, and the caller gets no sign of it.
  for (uint32_t row = 0; row < height; ++row)
    if (std::fread(y + row * luma_stride, 1, width, file) != width) return;
  for (uint32_t row = 0; row < height / 2; ++row)
    if (std::fread(u + row * chroma_stride, 1, width / 2, file) != width / 2) return;
  for (uint32_t row = 0; row < height / 2; ++row)
    if (std::fread(v + row * chroma_stride, 1, width / 2, file) != width / 2) return;
}

int32_t SAMPLE_COMM_VI_PlanarToSemiPlanar(uint8_t* /*y*/, uint32_t /*luma_stride*/, uint8_t* u, uint32_t u_stride,
                                          uint8_t* v, uint32_t /*v_stride*/, uint32_t /*width*/, uint32_t height) {
  size_t plane = static_cast<size_t>(u_stride / 2) * (height / 2);
  std::vector<uint8_t> cu, cv;
  // Both copies are made before anything is written, so a failed allocation leaves u and v
  // unchanged, and the exception does not leave the function.
  try {
    cu.assign(u, u + plane);
    cv.assign(v, v + plane);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Interleaved V, U pairs: the first half of them fills the U area, the rest the V area.
  for (size_t i = 0; i < plane; ++i) {
    size_t o = 2 * i;
    // Each byte chooses its area separately, because an odd plane size splits a pair: with plane =
    // 5 the third pair puts V into u[4] and U into v[0].
    uint8_t* dst0 = o < plane ? u + o : v + (o - plane);
    *dst0 = cv[i];
    size_t o1 = o + 1;
    uint8_t* dst1 = o1 < plane ? u + o1 : v + (o1 - plane);
    *dst1 = cu[i];
  }
  return 0;
}

int32_t SAMPLE_COMM_VI_GetVFrameFromYUV(FILE* file, uint32_t width, uint32_t height, uint32_t stride,
                                        VideoFrameInfo* frame_info) {
  if (!frame_info) return -1;
  // Stride 1920 and height 1080 give 2073600 bytes of luma and 1036800 of chroma, 3110400 in all.
  uint32_t luma = stride * height;
  uint32_t chroma = luma / 2;
  uint32_t size = luma + chroma;
  // On success the block stays taken, since the frame's physical addresses point into it; giving
  // it back is up to the caller.
  VbBlk blk = HI_MPI_VB_GetBlock(MPP_VB_NO_POOL, size, nullptr);
  if (blk == MPP_VB_NO_BLOCK) {
    hal_printf("HI_MPI_VB_GetBlock err! size:%u\n", size);
    return -1;
  }
  uint32_t phys = mpp_vb_handle_to_phys_addr(blk);
  uint32_t pool = mpp_vb_handle_to_pool_id(blk);
  auto* virt = static_cast<uint8_t*>(mpp_sys_mmap(phys, size));
  if (!virt) {
    // No frame refers to the block yet, so it has to be given back here.
    mpp_vb_release_block(blk);
    return -1;
  }
  hal_printf("pool id :%u, phyAddr:%x,virAddr:%lx\n", pool, phys,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(virt)));
  VideoFrame& f = frame_info->frame;
  f = VideoFrame{};
  frame_info->pool_id = pool;
  f.width = width;
  f.height = height;
  f.field = 0;
  f.pixel_format = kPixelFormat;
  f.phys_addr[0] = phys;
  // Entries 1 and 2 are the same address, because U and V share one interleaved plane behind the
  // luma.
  f.phys_addr[1] = phys + luma;
  f.phys_addr[2] = phys + luma;
  f.vir_addr[0] = virt;
  f.vir_addr[1] = virt + luma;
  f.vir_addr[2] = virt + luma;
  f.stride[0] = stride;
  f.stride[1] = stride;
  f.stride[2] = stride;
  uint8_t* y = virt;
  uint8_t* u = virt + luma;
  // The V half directly follows the U half, so after the conversion the two together form one
  // continuous interleaved plane.
  uint8_t* v = u + chroma / 2;
  // The file's chroma rows are read at half the stride. The converter gets the full stride,
  // because it halves the value itself.
  SAMPLE_COMM_VI_ReadYuvPlanes(file, y, u, v, width, height, stride, stride / 2);
  SAMPLE_COMM_VI_PlanarToSemiPlanar(y, stride, u, stride, v, stride, width, height);
  mpp_sys_munmap(virt, size);
  return 0;
}
