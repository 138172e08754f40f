#include "hal/hi3520dv400/hi3520d_hal_osd.h"

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/hi3520d_hal_display.h"
#include "hal/hi3520dv400/hi3520d_hal_text.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "hal/hi3520dv400/sample_comm_vo.h"
#include "port/mpp/mpp.h"

namespace {

// The connecting texts over the standby picture, in the order they are shown.
constexpr const char* kConnecting[] = {
    "Connecting to Transmitter ..    ",
    "Connecting to Transmitter ....  ",
    "Connecting to Transmitter ......",
};
constexpr int kConnectingPointSize = 50;
constexpr int32_t kConnectingX = 1000;
constexpr int32_t kConnectingY = 900;
constexpr int kStandbyHandle = 1;
constexpr int kStandbyGroup = 1;

// ---- the connecting-text thread ----

KvLoop g_loop;

void* hal_osd_thread(void*) {
  while (!g_loop.stopped()) {
    if (!hal_osd_step()) g_loop.pause(1000);
  }
  return nullptr;
}

}  // namespace

int hal_osd_render(const char* text, int point_size, HalOsdBitmap* out) { return hal_text_render(text, point_size, out); }

int HiInitRgn(int handle, int group) { return hal_text_region_init(handle, group); }

int setRgnOsd(int handle, int group, const char* text, int point_size, int x, int y) {
  return hal_text_show(handle, group, text, point_size, x, y);
}

int OsdVpssBindVoCh() {
  const MppChn vo{MPP_MOD_VO, 0, 0};
  MppChn src{};
  if (HI_MPI_SYS_GetBindbyDest(&vo, &src) != 0) {
    HAL_PRT("HI_MPI_SYS_GetBindbyDest VO failed!\n");
  } else if (HI_MPI_SYS_UnBind(&src, &vo) != 0) {
    HAL_PRT("HI_MPI_SYS_UnBind VO failed!\n");
  }
  if (SAMPLE_COMM_VO_BindVpss(0, 0, kStandbyGroup, 0) != 0) HAL_PRT("Start VO failed!\n");
  return 0;
}

bool hal_osd_step() {
  if (!rx_display_wants_connecting_text()) return false;
  for (const char* text : kConnecting) {
    // Each text is the display's move: none is drawn once the screen has moved on.
    if (!rx_display_connecting_text(text, kConnectingPointSize, kConnectingX, kConnectingY)) break;
    if (g_loop.pause(100)) break;
  }
  return true;
}

int hal_osd_init() {
  // The window is put on the standby picture below: a display that has no screen yet starts
  // there, with the connecting texts (the output's set-up has normally put it there).
  if (rx_display_screen() == RX_SCREEN_OFF) rx_display_reset(RX_SCREEN_STANDBY_CONNECTING);
  HiInitRgn(0, 0);
  HiInitRgn(kStandbyHandle, kStandbyGroup);
  OsdVpssBindVoCh();
  int ret = g_loop.start("hal_osd_thread", hal_osd_thread);
  if (ret != 0) {
    LOG_ERR("avpthread fail, ret = %d\n", ret);
    return ret;
  }
  LOG_INFO("display osd ...\n");
  return 0;
}

void hal_osd_exit() {
  if (!g_loop.running()) return;
  g_loop.ask_stop();
  // The thread may be in the standby picture's pause: it ends that at once.
  SAMPLE_COMM_VDEC_CutPauses(true);
  g_loop.stop();
  SAMPLE_COMM_VDEC_CutPauses(false);
}
