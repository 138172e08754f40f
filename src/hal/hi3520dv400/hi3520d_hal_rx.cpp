#include "hal/hi3520dv400/hi3520d_hal_rx.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/hi3520d_hal_vo.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/sample_comm_sys.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"

namespace {

constexpr MppSize kInitSize{1920, 1080};
constexpr int32_t kVdecChnInit = 2;  // stream and picture
constexpr int32_t kVpssGrpInit = 2;

// Set-up, teardown and reset of the receiver's decode paths exclude each other: the reset
// runs on the receive loop's thread while the audio/video thread may be setting up or
// tearing down. `g_path_up` says whether there is a stream path to reset at all,
// `g_stream_built` whether the last build of the stream path succeeded, and `g_stream_open`
// whether the receiver's start has handed the stream path to the feeder.
std::mutex g_rx_media_lock;
bool g_path_up = false;
bool g_stream_built = false;
bool g_stream_open = false;

// vdec_ready: 1 while the feeder may send, which needs a built stream path that the start
// has opened.
void update_vdec_ready_locked() { g_device.vdec_ready = g_path_up && g_stream_built && g_stream_open ? 1 : 0; }

void log_vi_param(const HalVideoInfo& info) {
  LOG_INFO("[info] init hdmi vi param: fps = %d, height = %d, width = %d, vscan = %d\n", info.fps.load(),
           info.height.load(), info.width.load(), info.scan.load());
}

bool has_zero(const HalVideoFormat& f) { return f.fps == 0 || f.height == 0 || f.width == 0; }

// A failure line of the halves below, named after the public routine each one is the body
// of (HAL_PRT here would name the helper).
#define RX_PRT(routine, ...) hal_prt(routine, __LINE__, __VA_ARGS__)

// Both decode paths and the output for the receiver's fixed 1920 x 1080, unwinding in
// reverse on a failure; run with the media lock held.
int vdec_init_locked(HalVideoInfo* info) {
  if (has_zero(hal_video_load(*info))) {
    LOG_NOTICE("vi_info is NULL ...\n");
    hal_video_store(*info, HalVideoFormat{1080, 1920, 60, 0});
  }
  log_vi_param(*info);

  VbConf vb;
  SAMPLE_COMM_VDEC_FillSysVbConf(&vb, &kInitSize);
  LOG_INFO("calcpicvb vbsize[0] = %d KB\n",
           static_cast<int>((static_cast<uint64_t>(vb.comm_pool[0].blk_size) * vb.comm_pool[0].blk_cnt) >> 10));
  int32_t ret = SAMPLE_COMM_SYS_Init(&vb);
  if (ret != 0) {
    RX_PRT("hal_vdec_init", "init sys fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }

  SAMPLE_COMM_VDEC_FillModVbConf(&vb, MPP_PT_H264, &kInitSize, g_vdec_ctx.vdec_chn_cnt);
  ret = SAMPLE_COMM_VDEC_InitModCommVb(&vb);
  if (ret != 0) {
    RX_PRT("hal_vdec_init", "init mod common vb fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }

  VdecChnAttr chn[kVdecChnInit] = {};
  SAMPLE_COMM_VDEC_FillChnAttr(1, &chn[SAMPLE_VDEC_CHN_STREAM], MPP_PT_H264, &kInitSize);
  SAMPLE_COMM_VDEC_FillChnAttr(1, &chn[SAMPLE_VDEC_CHN_PICTURE], MPP_PT_JPEG, &kInitSize);
  ret = SAMPLE_COMM_VDEC_Start(kVdecChnInit, chn);
  if (ret != 0) {
    RX_PRT("hal_vdec_init", "start VDEC fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }

  const MppSize grp_size = hal_vdec_grp_size(kInitSize);
  VpssGrpAttr grp;
  SAMPLE_COMM_VDEC_FillVpssGrpAttr(1, &grp, &grp_size);
  ret = SAMPLE_COMM_VPSS_Start(kVpssGrpInit, &grp_size, 1, &grp);
  if (ret != 0) {
    RX_PRT("hal_vdec_init", "start VPSS fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }

  ret = Hi3520dv400_VoInit(info);
  if (ret != 0) {
    LOG_ERR("Vo init error...\n");
    hal_vo_exit();
    SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }

  for (int32_t i = 0; i < kVdecChnInit; ++i) {
    ret = SAMPLE_COMM_VDEC_BindVpss(i, i);
    if (ret != 0) {
      LOG_ERR("vdec bind vpss fail for %#x!\n", static_cast<unsigned>(ret));
      for (int32_t j = 0; j < g_vdec_ctx.vpss_grp_cnt; ++j) {
        int32_t r = SAMPLE_COMM_VDEC_UnBindVpss(j, j);
        if (r != 0) RX_PRT("hal_vdec_init", "vdec unbind vpss fail for %#x!\n", static_cast<unsigned>(r));
      }
      hal_vo_exit();
      SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
      SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
      SAMPLE_COMM_SYS_Shutdown();
      return ret;
    }
    LOG_INFO("vdec chn %d bind vpss grp %d\n", i, i);
  }

  SAMPLE_COMM_VDEC_SendBlackPicture();
  LOG_INFO("display jpeg picture\n");
  g_path_up = true;
  g_stream_built = true;
  g_stream_open = false;  // opened by hal_vdec_open_stream once the start is over
  update_vdec_ready_locked();
  return 0;
}

int vdec_exit_locked() {
  g_path_up = false;
  g_stream_open = false;
  update_vdec_ready_locked();
  SAMPLE_COMM_VDEC_StopSendThreads(g_vdec_ctx.vdec_chn_cnt, g_vdec_ctx.params, g_vdec_ctx.threads);
  SAMPLE_COMM_VDEC_StopLumaThreads(g_vdec_ctx.vdec_chn_cnt, g_vdec_ctx.params, g_vdec_ctx.threads);
  int32_t ret = 0;
  for (int32_t i = 0; i < g_vdec_ctx.vpss_grp_cnt; ++i) {
    ret = SAMPLE_COMM_VO_UnBindVpss(g_vdec_ctx.vo_layer, i, i, 0);
    if (ret != 0) RX_PRT("hal_vdec_exit", "vpss unbind vo fail for %#x!\n", static_cast<unsigned>(ret));
  }
  for (int32_t i = 0; i < g_vdec_ctx.vpss_grp_cnt; ++i) {
    ret = SAMPLE_COMM_VDEC_UnBindVpss(i, i);
    if (ret != 0) RX_PRT("hal_vdec_exit", "vdec unbind vpss fail for %#x!\n", static_cast<unsigned>(ret));
  }
  SAMPLE_COMM_VO_StopChn(g_vdec_ctx.vo_layer, VO_LAYOUT_ONE);
  SAMPLE_COMM_VO_StopLayer(g_vdec_ctx.vo_layer);
  SAMPLE_COMM_VO_HdmiShutdown();
  SAMPLE_COMM_VO_StopDev(g_vdec_ctx.vo_dev);
  SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
  SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
  // The system's end also releases the picture path (channel 1, group 1, region 1) and the
  // bindings that remain.
  SAMPLE_COMM_SYS_Shutdown();
  return ret;
}

int exit_reset_locked() {
  g_device.vdec_ready = 0;
  HI_MPI_VO_ClearChnBuffer(g_vdec_ctx.vo_layer, 0, 1);
  SAMPLE_COMM_VO_UnBindVpss(0, 0, 0, 0);
  SAMPLE_COMM_VO_UnBindVpss(0, 0, 1, 0);
  SAMPLE_COMM_VO_StopChn(g_vdec_ctx.vo_layer, VO_LAYOUT_ONE);
  SAMPLE_COMM_VO_StopLayer(g_vdec_ctx.vo_layer);
  SAMPLE_COMM_VO_HdmiShutdown();
  SAMPLE_COMM_VO_StopDev(0);
  mpp_vdec_reset_chn(SAMPLE_VDEC_CHN_STREAM);
  SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
  SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
  return 0;
}

// The stream path again for the format: channel 0, group 0 and the output. The pools stay,
// and so does the binding of channel 0 to group 0, which outlives both ends.
int init_reset_locked(HalVideoInfo* info) {
  const MppSize size = hal_vdec_chn_size(hal_video_load(*info));
  log_vi_param(*info);

  VdecChnAttr chn{};
  SAMPLE_COMM_VDEC_FillChnAttr(1, &chn, MPP_PT_H264, &size);
  int32_t ret = SAMPLE_COMM_VDEC_Start(g_vdec_ctx.vdec_chn_cnt, &chn);
  if (ret != 0) {
    RX_PRT("hal_vdec_init_reset", "start VDEC fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    return ret;
  }

  const MppSize grp_size = hal_vdec_grp_size(size);
  LOG_INFO("vpss max w = %d\n", grp_size.width);
  VpssGrpAttr grp;
  SAMPLE_COMM_VDEC_FillVpssGrpAttr(1, &grp, &grp_size);
  ret = SAMPLE_COMM_VPSS_Start(g_vdec_ctx.vpss_grp_cnt, &grp_size, 1, &grp);
  if (ret != 0) {
    RX_PRT("hal_vdec_init_reset", "start VPSS fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    return ret;
  }

  ret = Hi3520dv400_VoInit(info);
  if (ret != 0) {
    LOG_ERR("Vo init error...\n");
    hal_vo_exit();
    SAMPLE_COMM_VPSS_Stop(g_vdec_ctx.vpss_grp_cnt, 0);
    SAMPLE_COMM_VDEC_Stop(g_vdec_ctx.vdec_chn_cnt);
    return ret;
  }
  return 0;
}

}  // namespace

uint32_t hal_vdec_h264_block_bytes(uint32_t w, uint32_t h) { return SAMPLE_COMM_VDEC_PicBlockSize(MPP_PT_H264, w, h); }

bool hal_vdec_size_fits(const HalVideoFormat& f) {
  if (f.width <= 0 || f.height <= 0) return false;
  const int64_t frame_lines = f.scan == 1 ? 2 * static_cast<int64_t>(f.height) : f.height;
  if (f.width > HAL_VDEC_MAX_SIDE || frame_lines > HAL_VDEC_MAX_SIDE) return false;
  return hal_vdec_h264_block_bytes(static_cast<uint32_t>(f.width), static_cast<uint32_t>(frame_lines)) <=
         hal_vdec_h264_block_bytes(HAL_VDEC_POOL_WIDTH, HAL_VDEC_POOL_HEIGHT);
}

MppSize hal_vdec_chn_size(const HalVideoFormat& f) {
  if (has_zero(f)) return kInitSize;
  const uint32_t w = static_cast<uint32_t>(f.width), h = static_cast<uint32_t>(f.height);
  return f.scan == 1 ? MppSize{w, 2 * h} : MppSize{w, h};
}

MppSize hal_vdec_grp_size(const MppSize& chn) {
  const uint32_t side = std::max(chn.width, chn.height);
  return {side, side};
}

int hal_vdec_init(HalVideoInfo* info) {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  return vdec_init_locked(info);
}

int hal_vdec_exit() {
  // The text thread draws into region 1 and sends the standby picture: it ends before the
  // units and pools it uses go.
  hal_osd_exit();
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  return vdec_exit_locked();
}

bool hal_vdec_path_up() {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  return g_path_up;
}

int hal_vdec_reset(HalVideoInfo* info) {
  if (!info) return -1;
  const HalVideoFormat f = hal_video_load(*info);
  // A format with a 0 in it is rebuilt at 1920 x 1080, which always fits.
  if (!has_zero(f) && !hal_vdec_size_fits(f)) {
    LOG_ERR("vdec reset refused: %d*%d, scan = %d does not fit the decode path\n", f.width, f.height, f.scan);
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  if (!g_path_up) {
    LOG_NOTICE("vdec reset skipped: the decode path is not up\n");
    return -1;
  }
  exit_reset_locked();
  g_stream_built = init_reset_locked(info) == 0;
  update_vdec_ready_locked();
  if (!g_stream_built) {
    LOG_ERR("vdec reset: the stream path was not rebuilt\n");
    return -1;
  }
  return 0;
}

void hal_vdec_open_stream() {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  g_stream_open = g_path_up;
  update_vdec_ready_locked();
}

int hal_vdec_exit_reset() {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  return exit_reset_locked();
}

int hal_vdec_init_reset(HalVideoInfo* info) {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  return init_reset_locked(info);
}

int hal_vdec_jpg_init(HalVideoInfo* info) {
  std::lock_guard<std::mutex> guard(g_rx_media_lock);
  VbConf vb;
  SAMPLE_COMM_VDEC_FillSysVbConf(&vb, &kInitSize);
  int32_t ret = SAMPLE_COMM_SYS_Init(&vb);
  if (ret != 0) {
    HAL_PRT("init sys fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  SAMPLE_COMM_VDEC_FillModVbConf(&vb, MPP_PT_JPEG, &kInitSize, 1);
  ret = SAMPLE_COMM_VDEC_InitModCommVb(&vb);
  if (ret != 0) {
    HAL_PRT("init mod common vb fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  VdecChnAttr chn{};
  SAMPLE_COMM_VDEC_FillChnAttr(1, &chn, MPP_PT_JPEG, &kInitSize);
  ret = SAMPLE_COMM_VDEC_Start(1, &chn);
  if (ret != 0) {
    HAL_PRT("start VDEC fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VDEC_Stop(1);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  VpssGrpAttr grp;
  SAMPLE_COMM_VDEC_FillVpssGrpAttr(1, &grp, &kInitSize);
  ret = SAMPLE_COMM_VPSS_Start(1, &kInitSize, 1, &grp);
  if (ret != 0) {
    HAL_PRT("start VPSS fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VPSS_Stop(1, 0);
    SAMPLE_COMM_VDEC_Stop(1);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  ret = Hi3520dv400_VoInit(info);
  if (ret != 0) {
    LOG_ERR("Vo init error...\n");
    hal_vo_exit();
    SAMPLE_COMM_VPSS_Stop(1, 0);
    SAMPLE_COMM_VDEC_Stop(1);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  // This variant has one group, group 0, and its window shows it (not the receiver's
  // display, whose standby picture is group 1).
  SAMPLE_COMM_VO_UnBindVpss(0, 0, 1, 0);
  SAMPLE_COMM_VO_BindVpss(0, 0, 0, 0);
  ret = SAMPLE_COMM_VDEC_BindVpss(0, 0);
  if (ret != 0) {
    LOG_ERR("vdec bind vpss fail for %#x!\n", static_cast<unsigned>(ret));
    SAMPLE_COMM_VDEC_UnBindVpss(0, 0);
    hal_vo_exit();
    SAMPLE_COMM_VPSS_Stop(1, 0);
    SAMPLE_COMM_VDEC_Stop(1);
    SAMPLE_COMM_SYS_Shutdown();
    return ret;
  }
  SAMPLE_COMM_VDEC_FillThreadParam(1, g_vdec_ctx.params, &chn, SAMPLE_VDEC_BLACK_PICTURE);
  // The filler points its records at decoder channel 1; this variant has channel 0 only.
  g_vdec_ctx.params[0].chn_id = 0;
  SAMPLE_COMM_VDEC_LaunchSendThreads(1, g_vdec_ctx.params, g_vdec_ctx.threads);
  SAMPLE_COMM_VDEC_LaunchLumaThreads(1, g_vdec_ctx.params, g_vdec_ctx.threads);
  LOG_INFO("display jpeg picture\n");
  return 0;
}
