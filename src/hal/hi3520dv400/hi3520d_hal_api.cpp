#include "hal/hi3520dv400/hi3520d_hal_api.h"

#include <mutex>

#include "common/device_state.h"
#include "common/log.h"
#include "common/run_flags.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/hi3520d_hal_rx.h"
#include "hal/hi3520dv400/hi3520d_hal_vo.h"
#include "hal/hi3520dv400/hi3520d_hal_wifi_chn.h"
#include "hal/hi3520dv400/hi3520d_hal_bitrate_tx.h"
#include "hal/hi3520dv400/hi3520d_hal_input.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "hal/hi3520dv400/sample_comm_sys.h"
#include "hal/hi3520dv400/sample_comm_vi.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "port/port.h"

HalVencParam vencParam = {
    0,                   // venc_chn
    0,                   // payload_type
    0,                   // video_norm
    0,                   // pic_size
    0,                   // rc_mode
    0,                   // profile
    0,                   // gop
    0,                   // src_frame_rate
    0,                   // dst_frame_rate
    0,                   // u32BitRate
    0,                   // width
    0,                   // height
    CAPTURE_MODE_1080P,  // vi_mode
    4,                   // vpss_grp_cnt
    0,                   // vpss_grp
};

namespace {
constexpr int kVpssGrpCnt = 1;
constexpr int kVpssChnCnt = 4;
constexpr int kVpssChnVenc = 0;
constexpr int kDefaultMbps = 8;

// The bitrate thread, the input-detection thread and the audio/video thread all stop and
// re-create the encoder; one lock keeps their operations whole, and `g_pipeline_up` says
// whether there is a pipeline to restart at all.
std::mutex g_media_lock;
bool g_pipeline_up = false;

// Encoder start, run with the media lock held.
int venc_start_locked(HalVideoInfo* info, int mbps) {
  hal_venc_fill_param(&vencParam, hal_video_load(*info), mbps);
  LOG_NOTICE("[info] vencParam.u32BitRate: %d\n", vencParam.u32BitRate);
  if (TQ_SAMPLE_COMM_VENC_Start(vencParam) != 0) {
    LOG_ERR("Start Venc failed!\n");
    return -1;
  }
  if (SAMPLE_COMM_VENC_BindVpss(vencParam.venc_chn, vencParam.vpss_grp, kVpssChnVenc) != 0) {
    LOG_ERR("Start Venc failed!\n");
    return -2;
  }
  if (SAMPLE_COMM_VENC_LaunchStreamThread(1, info->fps) != 0) {
    LOG_ERR("Start Venc failed!\n");
    return -3;
  }
  return 0;
}

// Stream thread joined first, so that nothing waits on the channel while it goes.
void venc_stop_locked() {
  SAMPLE_COMM_VENC_JoinStreamThread();
  SAMPLE_COMM_VENC_UnBindVpss(vencParam.venc_chn, vencParam.vpss_grp, kVpssChnVenc);
  SAMPLE_COMM_VENC_Stop(vencParam.venc_chn);
}
}  // namespace

bool hal_pipeline_up() {
  std::lock_guard<std::mutex> guard(g_media_lock);
  return g_pipeline_up;
}

void hal_venc_fill_param(HalVencParam* p, const HalVideoFormat& in, int mbps) {
  if (mbps == 0) mbps = kDefaultMbps;
  if (mbps < 0 || mbps > 40) mbps = 4;
  p->payload_type = MPP_PT_H264;
  p->video_norm = 0;
  p->pic_size = PIC_SIZE_1920x1080;
  p->rc_mode = HAL_RC_CBR;
  p->profile = 1;
  p->gop = 90;
  p->src_frame_rate = in.fps;
  p->dst_frame_rate = hal_stream_fps(in);
  p->u32BitRate = mbps << 10;
  p->width = in.width;
  p->height = in.scan == 1 ? in.height * 2 : in.height;
}

int hal_tx_main() {
  HalVideoFormat v = hal_video_load(g_device.video_info);
  LOG_INFO("%d*%d fps = %d\n", v.width, v.height, v.fps);
  g_device.tx_hal_running = 0;
  g_it6801_vinfo = It6801VideoInfo{};

  gv7601_spi_open();
  gv7601_start_status_thread();
  hal_input_probe();
  // The detection and bitrate threads restart the pipeline with this sequence's operations.
  hal_input_set_reinit(hal_vi_reinit);
  hal_bitrate_set_restart(hal_venc_restart);

  bool failed = hal_venc_init(&g_device.video_info) != 0;
  failed |= hal_aenc_init() != 0;
  failed |= hal_input_detect_start() != 0;
  hal_aenc_tlv320_init();
  hal_adec_tlv320_init();
  failed |= hal_bitrate_start() != 0;
  if (failed) {
    LOG_ERR("[ERR] hal avenc init faile ...\n");
    return -1;
  }

  // A stop that came before this point has latched: go straight to the teardown.
  if (run_flag_set(g_device.tx_hal_running)) {
    run_flag_wait(g_device.tx_hal_running);  // until the shutdown clears it
  } else {
    LOG_NOTICE("tx media: stopped before it ran, tearing down\n");
  }

  // The input watchers and the bitrate thread end before what they read goes away.
  hal_input_detect_stop();
  hal_bitrate_stop();
  gv7601_stop_status_thread();
  if (g_itehdmi_fd >= 0) {
    port_dev_close(g_itehdmi_fd);
    g_itehdmi_fd = -1;
  }
  hal_aenc_exit();
  hal_venc_exit();
  SAMPLE_COMM_VO_HdmiShutdown();
  return 0;
}

int hal_rx_main() {
  g_device.rx_hal_running = 0;
  // Each start step runs only while the ones before it succeeded: threads that would work
  // on a decode path that is not there are not started.
  int r = hal_vdec_init(&g_device.video_info);
  if (r == 0) r = hal_adec_init();
  hal_aenc_tlv320_init();
  hal_adec_tlv320_init();
  if (r == 0) r = hal_osd_init();
  if (r == 0) r = hal_wifi_chn_start();
  if (r != 0) {
    LOG_ERR("[ERR] hal avdec init faile ret = %d ...\n", r);
    hal_osd_exit();  // the threads started end; the media stays as it is
    return -1;
  }
  // The text set-up has put the standby picture on the window: from now the feeder may
  // send, and put the stream there on its first frame.
  hal_vdec_open_stream();

  // A stop that came before this point has latched: go straight to the teardown.
  if (run_flag_set(g_device.rx_hal_running)) {
    run_flag_wait(g_device.rx_hal_running);  // until the shutdown clears it
  } else {
    LOG_NOTICE("rx media: stopped before it ran, tearing down\n");
  }

  // The threads that use the decode paths end before the paths and pools go.
  hal_wifi_chn_stop();
  hal_osd_exit();
  hal_adec_exit();
  hal_vdec_exit();
  return 0;
}

int hal_venc_init(HalVideoInfo* info) {
  std::lock_guard<std::mutex> guard(g_media_lock);
  uint32_t blk = SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_NORM_480, PIC_SIZE_1920x1080, MPP_PIXEL_YUV420SP,
                                                  MPP_STRIDE_ALIGN, 1);
  VbConf vb{};
  vb.max_pool_cnt = 128;
  vb.comm_pool[0].blk_size = blk;
  vb.comm_pool[0].blk_cnt = 32;
  vb.comm_pool[1].blk_size = blk;
  vb.comm_pool[1].blk_cnt = 16;
  LOG_INFO("calcpicvb blksize = %d, vbsize[0] = %d KB , vbsize[1] = %d KB\n", static_cast<int>(blk),
           static_cast<int>((static_cast<uint64_t>(blk) * 32) >> 10),
           static_cast<int>((static_cast<uint64_t>(blk) * 16) >> 10));

  int32_t ret = SAMPLE_COMM_SYS_Init(&vb);
  if (ret != 0) {
    LOG_ERR("system init failed with %d!\n", ret);
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  if (info->fps == 0 || info->height == 0 || info->width == 0) {
    LOG_REMARK("vi_info is NULL ...\n");
    info->fps = 60;
    info->height = 1080;
    info->width = 1920;
    info->scan = 0;
  }
  LOG_INFO("[info] init hdmi vi param: fps = %d, height = %d, width = %d, vscan = %d\n", info->fps.load(),
           info->height.load(), info->width.load(), info->scan.load());
  if (info->scan == 1) vencParam.vi_mode = CAPTURE_MODE_1080I;

  if (sample_kv_vi_start(vencParam.vi_mode, VIDEO_NORM_480, info, 0) != 0) {
    HAL_PRT("start vi failed!\n");
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  MppSize size{};
  if (SAMPLE_COMM_SYS_GetPicSize(VIDEO_NORM_480, PIC_SIZE_1920x1080, &size) != 0) {
    HAL_PRT("SAMPLE_COMM_SYS_GetPicSize failed!\n");
    SAMPLE_COMM_VI_Stop(vencParam.vi_mode);
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  LOG_INFO("grep W*H = %d*%d\n", size.width, size.height);
  VpssGrpAttr grp{};
  grp.max_width = size.width;
  grp.max_height = size.height;
  grp.pixel_format = MPP_PIXEL_YUV420SP;
  if (SAMPLE_COMM_VPSS_Start(kVpssGrpCnt, &size, kVpssChnCnt, &grp) != 0) {
    HAL_PRT("Start Vpss failed!\n");
    SAMPLE_COMM_VI_Stop(vencParam.vi_mode);
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  if (SAMPLE_COMM_VI_BindVpss(vencParam.vi_mode) != 0) {
    HAL_PRT("Vi bind Vpss failed!\n");
    SAMPLE_COMM_VPSS_Stop(kVpssGrpCnt, kVpssChnCnt);
    SAMPLE_COMM_VI_Stop(vencParam.vi_mode);
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  if (Hi3520dv400_VoInit(info) != 0) {
    LOG_ERR("Vo init error...\n");
    hal_vo_exit();
    SAMPLE_COMM_VPSS_Stop(kVpssGrpCnt, kVpssChnCnt);
    SAMPLE_COMM_VI_Stop(vencParam.vi_mode);
    SAMPLE_COMM_SYS_Shutdown();
    return -1;
  }
  g_pipeline_up = true;
  venc_start_locked(info, 0);  // a failed encoder start is only logged
  LOG_INFO(" ---------- Hi3520dv400_VencInit start ok ---------- \n");
  return 0;
}

int hal_venc_start(HalVideoInfo* info, int mbps) {
  std::lock_guard<std::mutex> guard(g_media_lock);
  return venc_start_locked(info, mbps);
}

int hal_venc_exit() {
  std::lock_guard<std::mutex> guard(g_media_lock);
  g_pipeline_up = false;
  venc_stop_locked();
  SAMPLE_COMM_VI_UnBindVpss(vencParam.vi_mode);
  SAMPLE_COMM_VPSS_Stop(kVpssGrpCnt, kVpssChnCnt);
  SAMPLE_COMM_VI_Stop(vencParam.vi_mode);
  SAMPLE_COMM_SYS_Shutdown();
  return 0;
}

int hal_venc_restart(HalVideoInfo* info, int mbps) {
  std::lock_guard<std::mutex> guard(g_media_lock);
  if (!g_pipeline_up) {
    LOG_NOTICE("venc restart skipped: the video pipeline is not up\n");
    return 0;
  }
  venc_stop_locked();
  venc_start_locked(info, mbps);
  return 0;
}

int hal_vi_reinit(HalVideoInfo* info) {
  std::lock_guard<std::mutex> guard(g_media_lock);
  if (!g_pipeline_up) {
    LOG_NOTICE("vi reinit skipped: the video pipeline is not up\n");
    return 0;
  }
  int32_t mode = info->scan == 1 ? CAPTURE_MODE_1080I : CAPTURE_MODE_1080P;
  if (sample_kv_vi_start(mode, VIDEO_NORM_480, info, 1) != 0) {
    LOG_ERR("reinit vi failed!\n");
    return -1;
  }
  LOG_INFO("reinit vi success ...\n");
  port_usleep(200 * 1000);
  venc_stop_locked();
  hal_vo_exit();
  // In latency mode the encoder comes back at the rate the link asked for, the one the
  // bitrate thread last applied (it only restarts on a change of level, so a restart at the
  // quality rate would stay until the level moved); quality mode keeps its fixed rate.
  venc_start_locked(info, g_device.low_latency == 1 ? g_device.venc_bitrate.load() : 0);
  if (Hi3520dv400_VoInit(info) != 0) {
    LOG_ERR("Vo init error...\n");
    hal_vo_exit();
    return -2;
  }
  return 0;
}

int hal_venc_set_intra_refresh(int divisor, int lines) {
  if (divisor == 0) {
    LOG_ERR("set intra refresh: divisor 0 refused\n");
    return -1;
  }
  VencIntraRefresh refresh{1, 1, static_cast<uint32_t>(((lines + 15) / 16) / divisor + 10), 10};
  HI_MPI_VENC_SetIntraRefresh(vencParam.venc_chn, &refresh);
  LOG_INFO("======set intra refresh ...\n");
  return 0;
}
