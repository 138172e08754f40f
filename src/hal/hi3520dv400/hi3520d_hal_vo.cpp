// The video output set-up of both roles: device 0 with HDMI, layer 0, window 0 and the
// role's binding, and their teardown.
#include "hal/hi3520dv400/hi3520d_hal_vo.h"

#include "common/device_state.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/sample_comm_vo.h"

namespace {
// Init and teardown both address the output through these three numbers, so a change here moves
// both together.
constexpr int kVoLayer = 0;
constexpr int kVoChn = 0;
constexpr int kVoDev = 0;
}  // namespace

namespace {
// Works as a wildcard because no rate or scan value in the table is negative.
constexpr int kAny = -1;

// One rule of the timing table. Width and height are compared exactly, the rate range includes
// both ends, and a wildcard in fps_lo alone switches the rate test off, whatever fps_hi holds.
struct SyncSelectRow {
  int width, height;  // kAny in width: every format not matched before
  int fps_lo, fps_hi;  // kAny: not tested
  int scan;            // kAny: not tested
  int32_t sync;
  const char* log;
};

// Order matters, since the first matching row wins. The interlaced 1280x720, 720x480 and 720x576
// rows without a rate stand after the rated ones and catch only what those left: 1280x720 at 52
// with scan 1 gets 720P60, while the same format with scan 0 matches no row at all.
constexpr SyncSelectRow kSyncSelect[] = {
    {720, 576, 25, 25, kAny, MPP_VO_SYNC_PAL, nullptr},
    {720, 576, 30, 30, kAny, MPP_VO_SYNC_NTSC, nullptr},
    {720, 576, 50, 50, kAny, MPP_VO_SYNC_576P50, nullptr},
    {720, 480, 60, 60, kAny, MPP_VO_SYNC_480P60, nullptr},
    {800, 600, 60, 60, kAny, MPP_VO_SYNC_800x600_60, nullptr},
    {1280, 720, 45, 50, kAny, MPP_VO_SYNC_720P50, nullptr},
    {1280, 720, 55, 60, kAny, MPP_VO_SYNC_720P60, nullptr},
    {1280, 720, 27, 30, kAny, MPP_VO_SYNC_720P50, nullptr},
    {1280, 720, 22, 25, kAny, MPP_VO_SYNC_720P50, nullptr},
    {1920, 1080, 25, 25, 1, VO_OUTPUT_1080I50, "VO_OUTPUT_1080I50\r"},
    {1920, 1080, 30, 30, 1, VO_OUTPUT_1080I60, "VO_OUTPUT_1080I60\r"},
    {1920, 540, 45, 50, 1, VO_OUTPUT_1080I50, "==============VO_OUTPUT_1080I50\r"},
    {1920, 540, 55, 60, 1, VO_OUTPUT_1080I60, "VO_OUTPUT_1080I60\r"},
    {1280, 720, kAny, kAny, 1, MPP_VO_SYNC_720P60, nullptr},
    {720, 480, kAny, kAny, 1, MPP_VO_SYNC_480P60, nullptr},
    {720, 576, kAny, kAny, 1, MPP_VO_SYNC_576P50, nullptr},
    {1920, 1080, 21, 24, 0, MPP_VO_SYNC_1080P24, nullptr},
    {1920, 1080, 25, 25, 0, MPP_VO_SYNC_1080P25, nullptr},
    {1920, 1080, 27, 30, 0, MPP_VO_SYNC_1080P30, nullptr},
    {1920, 1080, 45, 50, 0, MPP_VO_SYNC_1080P50, nullptr},
    {1920, 1080, 55, 60, 0, MPP_VO_SYNC_1080P60, "output 1080p60..."},
    {1920, 1080, 26, 26, 0, MPP_VO_SYNC_1080P25, nullptr},
    {1024, 768, 60, 60, kAny, MPP_VO_SYNC_1024x768_60, nullptr},
    {1280, 1024, 60, 60, kAny, MPP_VO_SYNC_1280x1024_60, nullptr},
    {1366, 768, 60, 60, kAny, MPP_VO_SYNC_1366x768_60, nullptr},
    {1440, 900, 60, 60, kAny, MPP_VO_SYNC_1440x900_60, nullptr},
    {1280, 800, 60, 60, kAny, MPP_VO_SYNC_1280x800_60, nullptr},
    {1600, 1200, 60, 60, kAny, MPP_VO_SYNC_1600x1200_60, nullptr},
    {1680, 1050, 60, 60, kAny, MPP_VO_SYNC_1680x1050_60, nullptr},
    {1920, 1200, 60, 60, kAny, MPP_VO_SYNC_1920x1200_60, nullptr},
    {2560, 1440, 30, 30, kAny, MPP_VO_SYNC_2560x1440_30, nullptr},
    {3840, 2160, 30, 30, kAny, MPP_VO_SYNC_3840x2160_30, nullptr},
    {3840, 2160, 60, 60, kAny, MPP_VO_SYNC_3840x2160_60, nullptr},
};

// A format passes only if no test rejects it. For 1920x1080 at 25, scan alone decides between the
// 1080I50 row (1) and the 1080P25 row (0).
bool row_matches(const SyncSelectRow& r, int width, int height, int fps, int scan) {
  if (r.width != width || r.height != height) return false;
  if (r.fps_lo != kAny && (fps < r.fps_lo || fps > r.fps_hi)) return false;
  if (r.scan != kAny && r.scan != scan) return false;
  return true;
}

// Processing channel that feeds the window: 1 on the transmitter, 0 on the receiver;
// -1 for a role outside the four.
int vo_vpss_chn_for_role() {
  // Read once, so both role tests judge the same value.
  int32_t role = g_device.dev_type;
  if (dev_is_tx(role)) return 1;
  if (dev_is_rx(role)) return 0;
  return -1;
}
}  // namespace

// Walks the table from the top and falls back on scan alone when no row fits. For example 720x480
// at 59 with scan 0 misses the row that wants exactly 60 and ends as 1080P60.
int32_t hal_vo_get_intf_sync(int width, int height, int fps, int scan) {
  LOG_INFO("get vomode ...\n");
  for (const auto& r : kSyncSelect) {
    if (!row_matches(r, width, height, fps, scan)) continue;
    if (r.log) LOG_INFO("%s", r.log);
    return r.sync;
  }
  return scan == 1 ? VO_OUTPUT_1080I60 : MPP_VO_SYNC_1080P60;
}

// Brings the output up from the outside in: device, HDMI, layer, window, then the picture source.
// Each stage needs the one before it, and the first failing stage from the device start on ends
// the set-up with -1.
int Hi3520dv400_VoInit(HalVideoInfo* info) {
  HalVideoFormat in = hal_video_load(*info);
  LOG_INFO("W: %d, H: %d, fps: %d\r", in.width, in.height, in.fps);
  // Checked before any hardware call, so an unknown role leaves a running output untouched.
  int vpss_chn = vo_vpss_chn_for_role();
  if (vpss_chn < 0) {
    LOG_ERR("the dev faile ...\n");
    return -1;
  }
  int32_t sync = hal_vo_get_intf_sync(in.width, in.height, in.fps, in.scan);
  // The device's public attributes can only be changed while it is disabled, so it is stopped
  // before the new timing is set.
  SAMPLE_COMM_VO_StopDev(kVoDev);

  // Colour settings: best effort, results not looked at.
  VoCsc csc{};
  // Read first so that the fields not assigned below keep their present values when the structure
  // is written back. The HDMI parameters further down are handled the same way.
  HI_MPI_VO_GetVideoLayerCSC(kVoLayer, &csc);
  csc.csc_matrix = 0;
  csc.luma = 40;
  csc.contrast = 59;
  csc.hue = 50;
  csc.saturation = 50;
  HI_MPI_VO_SetVideoLayerCSC(kVoLayer, &csc);
  HI_MPI_VO_GetVideoLayerCSC(kVoLayer, &csc);
  VoHdmiParam hdmi{};
  HI_MPI_VO_GetHdmiParam(kVoDev, &hdmi);
  hdmi.csc.luma = 50;
  hdmi.csc.contrast = 50;
  hdmi.csc.hue = 50;
  hdmi.csc.saturation = 50;
  HI_MPI_VO_SetHdmiParam(kVoDev, &hdmi);

  VoPubAttr pub{};
  pub.bg_color = 0x0000FF;
  pub.intf_type = 0x24;
  // The same timing goes to the device, to HDMI and to the size lookup, which must agree for the
  // picture to fit the signal.
  pub.intf_sync = sync;
  if (SAMPLE_COMM_VO_StartDev(kVoDev, &pub) != 0) return -1;
  if (SAMPLE_COMM_VO_HdmiStart(sync) != 0) {
    HAL_PRT("Start SAMPLE_COMM_VO_HdmiStart failed!\n");
    return -1;
  }
  uint32_t w = 0, h = 0, rate = 0;
  // The layer's size and rate come from the chosen timing, not from the input: the 720x480 at 59
  // input that fell back to 1080P60 gets a 1920x1080 layer.
  int32_t ret = SAMPLE_COMM_VO_GetWH(sync, &w, &h, &rate);
  if (ret != 0) {
    HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  VoLayerAttr layer{};
  // Display rectangle and image size are equal, so the layer itself does no scaling.
  layer.disp_rect = {0, 0, w, h};
  layer.image_size = {w, h};
  layer.disp_frm_rt = rate;
  layer.pixel_format = MPP_PIXEL_YUV420SP;
  ret = SAMPLE_COMM_VO_StartLayer(kVoLayer, &layer);
  if (ret != 0) {
    LOG_ERR("SAMPLE_COMM_VO_StartLayer fail for %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  if (SAMPLE_COMM_VO_StartChn(kVoLayer, VO_LAYOUT_ONE) != 0) return -1;

  if (dev_is_tx(g_device.dev_type)) {
    // Channel 1 is what vo_vpss_chn_for_role gives for a transmitter. hal_vo_exit unbinds the
    // channel that function names, so the two have to stay the same.
    ret = SAMPLE_COMM_VO_BindVpss(kVoLayer, kVoChn, 0, 1);
  } else {
    // The receiver's window belongs to its display: a new output shows the standby picture
    // with its text, and the feeder's next frame asks for the stream. A window put on the
    // stream here would stay on the bare background when no stream follows.
    LOG_INFO("vo bind vpss for picture \n");
    // The event's outcome is not checked here; the test below can fail only for the transmitter's
    // binding.
    rx_display_event(RX_DISPLAY_OUTPUT_UP);
    ret = 0;
  }
  if (ret != 0) {
    HAL_PRT("vpss bind vo fail for %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

// Takes the output down in the reverse order of the set-up, so that no stage loses the one it
// rests on while still running. Results of the single steps are not looked at; a role outside the
// four returns before anything is stopped.
int hal_vo_exit() {
  int vpss_chn = vo_vpss_chn_for_role();
  if (vpss_chn < 0) {
    LOG_ERR("dev faile ..\n");
    return -1;
  }
  // Told first, while the window still exists.
  if (dev_is_rx(g_device.dev_type)) rx_display_event(RX_DISPLAY_OUTPUT_STOPPED);
  HI_MPI_VO_ClearChnBuffer(kVoLayer, kVoChn, 1);
  // The source is cut off before the window stops, so no further frames are sent to a window being
  // closed.
  SAMPLE_COMM_VO_UnBindVpss(kVoLayer, kVoChn, 0, vpss_chn);
  SAMPLE_COMM_VO_StopChn(kVoLayer, VO_LAYOUT_ONE);
  SAMPLE_COMM_VO_StopLayer(kVoLayer);
  SAMPLE_COMM_VO_HdmiShutdown();
  SAMPLE_COMM_VO_StopDev(kVoDev);
  return 0;
}
