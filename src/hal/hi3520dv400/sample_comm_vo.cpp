/*
 * Brings up a video output with its grid of windows and its HDMI transmitter, and saves snapshots
 * of the shown picture as JPEG files. One table, keyed by the sync code, supplies both the picture
 * size with its rate and the HDMI format, and a code may have one without the other. A layer needs
 * its attributes before its channels start, because the window grid is cut from the size read back
 * from the layer. The transmitter is only opened and configured at start; its output is switched
 * on and off by the plug and unplug events, which find their transmitter through file-scope state.
 */
#include "hal/hi3520dv400/sample_comm_vo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/select.h>

#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_shared.h"
#include "port/port.h"

// Filled by HdmiStart before registration. File scope keeps the address handed to the HDMI library
// valid after HdmiStart has returned.
HdmiCallback g_hdmi_callback{nullptr, nullptr};

namespace {
// The HDMI transmitter the hot-plug callback is told of (its private data).
int32_t g_hdmi_id = 0;

// A row with this value is still found by find_sync, so code 22 gives 1680 x 1050 in GetWH but
// fails in HdmiConvertSync.
constexpr uint32_t kNoFmt = 0xFFFFFFFFu;

// Each of the two lookups checks its own half of the row, so a row may serve one and be refused by
// the other.
struct SyncRow {
  int32_t sync;
  uint32_t width, height, frame_rate;  // 0 x 0: no size row
  uint32_t hdmi_fmt;                   // kNoFmt: no HDMI format
};

// Codes must stay unique, since the first match wins. Codes without a row, such as 2, 3 or 15,
// count as unsupported. Interlaced rows hold frames, not fields, per second: code 9 pairs 25 with
// the 1080I50 format.
constexpr SyncRow kSyncs[] = {
    {0, 720, 576, 25, MPP_HDMI_FMT_PAL},
    {1, 720, 480, 30, MPP_HDMI_FMT_NTSC},
    {4, 1920, 1080, 24, MPP_HDMI_FMT_1080P24},
    {5, 1920, 1080, 25, MPP_HDMI_FMT_1080P25},
    {6, 1920, 1080, 30, MPP_HDMI_FMT_1080P30},
    {7, 1280, 720, 50, MPP_HDMI_FMT_720P50},
    {8, 1280, 720, 60, MPP_HDMI_FMT_720P60},
    {9, 1920, 1080, 25, MPP_HDMI_FMT_1080I50},
    {10, 1920, 1080, 30, MPP_HDMI_FMT_1080I60},
    {11, 1920, 1080, 50, MPP_HDMI_FMT_1080P50},
    {12, 1920, 1080, 60, MPP_HDMI_FMT_1080P60},
    {13, 720, 576, 50, MPP_HDMI_FMT_576P50},
    {14, 720, 480, 60, MPP_HDMI_FMT_480P60},
    {16, 800, 600, 60, MPP_HDMI_FMT_800x600_60},
    {17, 1024, 768, 60, MPP_HDMI_FMT_1024x768_60},
    {18, 1280, 1024, 60, MPP_HDMI_FMT_1280x1024_60},
    {19, 1366, 768, 60, MPP_HDMI_FMT_1366x768_60},
    {20, 1440, 900, 60, MPP_HDMI_FMT_1440x900_60},
    {21, 1280, 800, 60, MPP_HDMI_FMT_1280x800_60},
    {22, 1680, 1050, 60, kNoFmt},
    {24, 1600, 1200, 60, MPP_HDMI_FMT_1600x1200_60},
    {25, 1920, 1200, 60, kNoFmt},
    {26, 2560, 1440, 30, MPP_HDMI_FMT_2560x1440_30},
    {28, 0, 0, 0, MPP_HDMI_FMT_2560x1600_60},
    {30, 3840, 2160, 30, MPP_HDMI_FMT_3840x2160_30},
    {32, 3840, 2160, 60, kNoFmt},
    {33, 720, 576, 25, kNoFmt},
};

// The result points into the constant table, so it stays valid and must not be freed; null means
// an unknown code.
const SyncRow* find_sync(int32_t sync) {
  for (const auto& row : kSyncs)
    if (row.sync == sync) return &row;
  return nullptr;
}

// Gives the windows along one side of a square grid, so the layout has the square of it: 3 means 9
// channels. 0 marks a layout that callers must refuse.
int32_t windows_per_row(int32_t mode) {
  switch (mode) {
    case VO_LAYOUT_ONE: return 1;
    case VO_LAYOUT_2X2: return 2;
    case VO_LAYOUT_3X3: return 3;
    case VO_LAYOUT_4X4: return 4;
    default: return 0;
  }
}

// Rounds down by clearing the lowest bit: 455 becomes 454, 640 stays.
uint32_t even(uint32_t v) { return v & ~1u; }

// Returns from the function that uses it, so it fits only where nothing is left to release. The
// caller sees -1; the library's own code goes to the log alone.
#define VO_FAIL(ret)                                                  \
  do {                                                                \
    HAL_PRT("failed with %#x!\n", static_cast<unsigned>(ret));        \
    return -1;                                                        \
  } while (0)
}  // namespace

// Code 28 has a row but no size, so it fails here although it has an HDMI format. Null outputs are
// skipped, and on failure none is written.
int32_t SAMPLE_COMM_VO_GetWH(int32_t intf_sync, uint32_t* width, uint32_t* height, uint32_t* frame_rate) {
  const SyncRow* row = find_sync(intf_sync);
  if (!row || row->width == 0) {
    HAL_PRT("vo enIntfSync not support!\n");
    return -1;
  }
  if (width) *width = row->width;
  if (height) *height = row->height;
  if (frame_rate) *frame_rate = row->frame_rate;
  return 0;
}

// The attributes go in before the device is enabled; if setting them fails, the device is not
// enabled.
int32_t SAMPLE_COMM_VO_StartDev(int32_t vo_dev, const VoPubAttr* pub_attr) {
  int32_t ret = HI_MPI_VO_SetPubAttr(vo_dev, pub_attr);
  if (ret != 0) VO_FAIL(ret);
  ret = HI_MPI_VO_Enable(vo_dev);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

int32_t SAMPLE_COMM_VO_StopDev(int32_t vo_dev) {
  int32_t ret = HI_MPI_VO_Disable(vo_dev);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

int32_t SAMPLE_COMM_VO_StartLayer(int32_t vo_layer, const VoLayerAttr* layer_attr) {
  int32_t ret = HI_MPI_VO_SetVideoLayerAttr(vo_layer, layer_attr);
  if (ret != 0) VO_FAIL(ret);
  ret = HI_MPI_VO_EnableVideoLayer(vo_layer);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

int32_t SAMPLE_COMM_VO_StopLayer(int32_t vo_layer) {
  int32_t ret = HI_MPI_VO_DisableVideoLayer(vo_layer);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

// Reads the picture size from the layer, so the layer must have its attributes already. Channel
// numbers run row by row from the top left. A failure returns at once and leaves the windows
// started before it enabled.
int32_t SAMPLE_COMM_VO_StartChn(int32_t vo_layer, int32_t mode) {
  uint32_t n = static_cast<uint32_t>(windows_per_row(mode));
  // Also keeps the divisions by n below from dividing by zero.
  if (n == 0) VO_FAIL(0);
  VoLayerAttr layer{};
  int32_t ret = HI_MPI_VO_GetVideoLayerAttr(vo_layer, &layer);
  if (ret != 0) VO_FAIL(ret);
  uint32_t w = layer.image_size.width;
  uint32_t h = layer.image_size.height;
  for (uint32_t i = 0; i < n * n; ++i) {
    VoChnAttr chn{};
    chn.priority = 0;
    // The column is i % n and the row i / n. With 1920 x 1080 in a 3 x 3 grid, window 5 lies at
    // 1280, 360 and measures 640 x 360. Rounding can leave narrow gaps: a width of 1366 gives
    // cells of 455, so window 1 starts at 454 with width 454 and window 2 starts at 910.
    chn.rect.x = static_cast<int32_t>(even((w / n) * (i % n)));
    chn.rect.y = static_cast<int32_t>(even((h / n) * (i / n)));
    chn.rect.width = even(w / n);
    chn.rect.height = even(h / n);
    chn.deflicker = vo_layer == 3 ? 1 : 0;
    LOG_INFO("vo w * h = %d * %d\n", chn.rect.width, chn.rect.height);
    ret = HI_MPI_VO_SetChnAttr(vo_layer, static_cast<int32_t>(i), &chn);
    if (ret != 0) {
      hal_printf("%s(%d):failed with %#x!\n", __func__, __LINE__, static_cast<unsigned>(ret));
      return -1;
    }
    ret = HI_MPI_VO_EnableChn(vo_layer, static_cast<int32_t>(i));
    if (ret != 0) VO_FAIL(ret);
  }
  return 0;
}

// Pass the layout that StartChn was given: a smaller one leaves the remaining channels enabled.
// The first failure ends the loop.
int32_t SAMPLE_COMM_VO_StopChn(int32_t vo_layer, int32_t mode) {
  int32_t n = windows_per_row(mode);
  if (n == 0) VO_FAIL(0);
  for (int32_t i = 0; i < n * n; ++i) {
    int32_t ret = HI_MPI_VO_DisableChn(vo_layer, i);
    if (ret != 0) VO_FAIL(ret);
  }
  return 0;
}

int32_t SAMPLE_COMM_VO_BindVpss(int32_t vo_layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn) {
  return sample_bind_pair(MPP_MOD_VPSS, vpss_grp, vpss_chn, MPP_MOD_VO, vo_layer, vo_chn, true, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VO_UnBindVpss(int32_t vo_layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn) {
  return sample_bind_pair(MPP_MOD_VPSS, vpss_grp, vpss_chn, MPP_MOD_VO, vo_layer, vo_chn, false, __func__, __LINE__);
}

// On failure video_fmt keeps its value, which HdmiStart relies on when it passes in the current
// format.
int32_t SAMPLE_COMM_VO_HdmiConvertSync(int32_t intf_sync, uint32_t* video_fmt) {
  const SyncRow* row = find_sync(intf_sync);
  if (!row || row->hdmi_fmt == kNoFmt) {
    HAL_PRT("Unkonw VO_INTF_SYNC_E value!\n");
    return -1;
  }
  if (video_fmt) *video_fmt = row->hdmi_fmt;
  return 0;
}

// Does not call HI_MPI_HDMI_Start; that happens in HdmiOnHotplug once a plug event arrives.
int32_t SAMPLE_COMM_VO_HdmiStart(int32_t intf_sync) {
  mpp_hdmi_init();
  // The id and both callback fields are set before registration, so an event that comes right
  // after it finds them ready.
  g_hdmi_id = MPP_HDMI_ID;
  g_hdmi_callback.event_fn = SAMPLE_COMM_VO_HdmiEventCallback;
  g_hdmi_callback.private_data = &g_hdmi_id;
  HI_MPI_HDMI_Open(MPP_HDMI_ID);
  HI_MPI_HDMI_RegCallbackFunc(MPP_HDMI_ID, &g_hdmi_callback);

  HdmiAttr attr{};
  // Starts from the present attributes, so fields not assigned below go back unchanged.
  HI_MPI_HDMI_GetAttr(MPP_HDMI_ID, &attr);
  attr.hdmi_mode = 1;
  attr.flag1 = 1;
  // A sync code without an HDMI format keeps the format the transmitter has.
  uint32_t fmt = attr.enVideoFmt;
  SAMPLE_COMM_VO_HdmiConvertSync(intf_sync, &fmt);
  attr.enVideoFmt = fmt;
  attr.enVidOutMode = 2;
  attr.enDeepColorMode = 255;
  attr.bxvYCCMode = 0;
  attr.audio_enable = 1;
  attr.enSoundIntf = 0;
  attr.flag9 = 0;
  attr.enBitDepth = 16;
  attr.flag14 = 1;
  attr.flag15 = 1;
  attr.bEnableSpdInfoFrame = 0;
  attr.bEnableMpegInfoFrame = 0;
  attr.bDebugFlag = 0;
  attr.bHDCPEnable = 0;
  attr.b3DEnable = 0;
  HI_MPI_HDMI_SetAttr(MPP_HDMI_ID, &attr);
  hal_printf("HDMI start success.\n");
  return 0;
}

// Undoes HdmiStart in reverse order: output stopped, transmitter closed, then the library shut
// down.
int32_t SAMPLE_COMM_VO_HdmiShutdown() {
  HI_MPI_HDMI_Stop(MPP_HDMI_ID);
  HI_MPI_HDMI_Close(MPP_HDMI_ID);
  mpp_hdmi_deinit();
  return 0;
}

// private_data is the address of g_hdmi_id, as registered in HdmiStart. Other events are ignored.
void SAMPLE_COMM_VO_HdmiEventCallback(uint32_t event, void* private_data) {
  switch (event) {
    case MPP_HDMI_EVENT_PLUGGED: SAMPLE_COMM_VO_HdmiOnHotplug(private_data); break;
    case MPP_HDMI_EVENT_UNPLUGGED: SAMPLE_COMM_VO_HdmiOnUnplug(private_data); break;
    default: break;
  }
}

// Failing to read the sink's capabilities is only logged, but failing to read or write the
// attributes leaves the output stopped.
void SAMPLE_COMM_VO_HdmiOnHotplug(void* private_data) {
  if (!private_data) {
    hal_printf("The pointer is null\n");
    return;
  }
  int32_t id;
  std::memcpy(&id, private_data, sizeof id);
  auto cap = std::make_unique<HdmiSinkCapability>();  // zeroed; nothing reads it further
  if (HI_MPI_HDMI_GetSinkCapability(id, cap.get()) != 0) hal_printf("get sink caps failed!\n");
  HdmiAttr attr{};
  int32_t ret = HI_MPI_HDMI_GetAttr(id, &attr);
  if (ret != 0) {
    hal_printf("return value is not HI_SUCCESS, 0x%x!\n", static_cast<unsigned>(ret));
    return;
  }
  // Writes back the attributes just read, unchanged, before the output starts.
  ret = HI_MPI_HDMI_SetAttr(id, &attr);
  if (ret != 0) {
    hal_printf("return value is not HI_SUCCESS, 0x%x!\n", static_cast<unsigned>(ret));
    return;
  }
  HI_MPI_HDMI_Start(id);
}

// Stops the output but leaves the transmitter open and the callback registered, so a later plug
// event can start it again.
void SAMPLE_COMM_VO_HdmiOnUnplug(void* private_data) {
  if (!private_data) {
    hal_printf("The pointer is null\n");
    return;
  }
  int32_t id;
  std::memcpy(&id, private_data, sizeof id);
  HI_MPI_HDMI_Stop(id);
}

// ---- routines of the same family that the sequences do not use ----

int32_t SAMPLE_COMM_VO_MemConfig(int32_t vo_dev, const char* mmz_name) {
  MppChn unit{MPP_MOD_VO, vo_dev, 0};
  if (HI_MPI_SYS_SetMemConf(&unit, mmz_name) != 0) {
    HAL_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
    return -1;
  }
  return 0;
}

int32_t SAMPLE_COMM_VO_StartWbc(int32_t wbc, const VoWbcAttr* attr) {
  int32_t ret = HI_MPI_VO_SetWbcAttr(wbc, attr);
  if (ret != 0) VO_FAIL(ret);
  ret = HI_MPI_VO_EnableWbc(wbc);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

int32_t SAMPLE_COMM_VO_StopWbc(int32_t wbc) {
  int32_t ret = HI_MPI_VO_DisableWbc(wbc);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

int32_t SAMPLE_COMM_WBC_BindVo(int32_t wbc, const VoWbcSource* source) {
  int32_t ret = HI_MPI_VO_SetWbcSource(wbc, source);
  if (ret != 0) VO_FAIL(ret);
  return 0;
}

// Takes the destination first, whereas sample_bind_pair takes the source first, hence the swapped
// order.
int32_t SAMPLE_COMM_Vpss_BindVpss(int32_t dst_grp, int32_t dst_chn, int32_t src_grp, int32_t src_chn) {
  return sample_bind_pair(MPP_MOD_VPSS, src_grp, src_chn, MPP_MOD_VPSS, dst_grp, dst_chn, true, __func__, __LINE__);
}

// The source is the device itself, with channel 0. Unlike the VO_FAIL routines, this returns the
// library's code unchanged.
int32_t SAMPLE_COMM_VO_BindWbcChn(int32_t vo_dev, int32_t vo_layer, int32_t vo_chn) {
  MppChn src{MPP_MOD_VO, vo_dev, 0};
  MppChn dst{MPP_MOD_VO, vo_layer, vo_chn};
  return HI_MPI_SYS_Bind(&src, &dst);
}

// Names only the destination, so the caller need not know which device was bound to it.
int32_t SAMPLE_COMM_VO_UnBindWbcChn(int32_t vo_layer, int32_t vo_chn) {
  MppChn dst{MPP_MOD_VO, vo_layer, vo_chn};
  return HI_MPI_SYS_UnBind(nullptr, &dst);
}

// The capture device is fixed at 0; only the channel varies.
int32_t SAMPLE_COMM_VO_BindViChn(int32_t vo_layer, int32_t vo_chn, int32_t vi_chn) {
  MppChn src{MPP_MOD_VI, 0, vi_chn};
  MppChn dst{MPP_MOD_VO, vo_layer, vo_chn};
  return HI_MPI_SYS_Bind(&src, &dst);
}

int32_t SAMPLE_COMM_VO_UnBindViChn(int32_t vo_layer, int32_t vo_chn) {
  MppChn dst{MPP_MOD_VO, vo_layer, vo_chn};
  return HI_MPI_SYS_UnBind(nullptr, &dst);
}

int32_t SAMPLE_COMM_VO_SnapStart(int32_t venc_chn, const MppSize* size) {
  return sample_venc_create_snap_chn(venc_chn, size, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VO_SnapStop(int32_t venc_chn) { return sample_venc_stop_chn(venc_chn, __func__, __LINE__); }

// The counter moves on only after a complete save, so a failed file is overwritten by the next
// attempt. It starts at 0 in each process, which then overwrites files of an earlier run.
int32_t SAMPLE_COMM_VO_SaveSnap(const VencStream* stream) {
  static int snap_count = 0;
  char name[32];
  // The longest name, snap_2147483647.jpg, takes 20 bytes with its terminator, so it fits.
  std::snprintf(name, sizeof name, "snap_%d.jpg", snap_count);
  FILE* f = std::fopen(port_path(name).c_str(), "wb");
  if (!f) {
    HAL_PRT("open file err\n");
    return -1;
  }
  // A null stream skips the loop and ends as a failure, leaving an empty file.
  bool written = stream != nullptr;
  for (uint32_t i = 0; written && i < stream->pack_count; ++i) {
    const VencPack& p = stream->packs[i];
    // The picture data starts at offset: len 1000 with offset 64 writes 936 bytes. The comparison
    // gives 0 for an offset beyond len, where the subtraction would wrap to a huge size.
    const size_t len = p.len > p.offset ? p.len - p.offset : 0;
    written = len == 0 || std::fwrite(p.addr + p.offset, 1, len, f) == len;
  }
  // Buffered data may reach the disk only on closing, so a full disk can first show up here.
  if (std::fclose(f) != 0) written = false;
  if (!written) {
    HAL_PRT("save snap picture failed!\n");
    return -1;
  }
  ++snap_count;
  return 0;
}

namespace {
// The layer whose shown picture a snapshot of the output takes.
constexpr int32_t kSnapLayer = 4;
}  // namespace

// Takes the shown frame, has the channel encode it, waits for the result and saves it. The channel
// must exist beforehand, as nothing here creates it.
int32_t SAMPLE_COMM_VO_SnapProcess(int32_t venc_chn) {
  VideoFrameInfo frame;
  std::memset(&frame, 0, sizeof frame);
  int32_t ret = mpp_vo_get_screen_frame(kSnapLayer, &frame, 100);
  // Nothing is held yet, so a plain return is enough here.
  if (ret != 0) {
    HAL_PRT("mpp_vo_get_screen_frame failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  // From here on the screen frame goes back to the output, and the channel stops taking
  // pictures once it started, whatever fails: a snapshot leaves neither held.
  int32_t result = -1;
  VencRecvPicParam recv{1};
  ret = HI_MPI_VENC_StartRecvPicEx(venc_chn, &recv);
  const bool started = ret == 0;
  // Runs once; the loop exists so that break can jump from any step to the cleanup below.
  do {
    if (!started) {
      HAL_PRT("HI_MPI_VENC_StartRecvPicEx failed with %#x!\n", static_cast<unsigned>(ret));
      break;
    }
    ret = mpp_venc_send_frame(venc_chn, &frame, -1);
    if (ret != 0) {
      HAL_PRT("mpp_venc_send_frame failed with %#x!\n", static_cast<unsigned>(ret));
      break;
    }
    const int fd = HI_MPI_VENC_GetFd(venc_chn);
    if (fd < 0) {
      HAL_PRT("HI_MPI_VENC_GetFd failed with %#x!\n", static_cast<unsigned>(fd));
      break;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    // Waits at most two seconds for the encoder's descriptor to become readable, so a stalled
    // channel cannot block here forever.
    timeval tv{2, 0};
    const int r = select(fd + 1, &fds, nullptr, nullptr, &tv);
    if (r < 0) {
      HAL_PRT("snap select failed!\n");
      break;
    }
    if (r == 0) {
      HAL_PRT("snap time out!\n");
      break;
    }
    VencChnStat stat{};
    ret = HI_MPI_VENC_Query(venc_chn, &stat);
    if (ret != 0) {
      HAL_PRT("HI_MPI_VENC_Query failed with %#x!\n", static_cast<unsigned>(ret));
      break;
    }
    // No packs counts as success: the function returns 0 without writing a file, unless the
    // cleanup fails.
    if (stat.cur_packs == 0) {
      HAL_PRT("NOTE: Current  frame is NULL!\n");
      result = 0;
      break;
    }
    VencStream stream;
    std::memset(&stream, 0, sizeof stream);
    // The pack array belongs to this function and is sized from the count just queried, so each
    // path after this must free it.
    stream.packs = static_cast<VencPack*>(std::malloc(sizeof(VencPack) * stat.cur_packs));
    if (!stream.packs) {
      HAL_PRT("malloc memory failed!\n");
      break;
    }
    stream.pack_count = stat.cur_packs;
    ret = HI_MPI_VENC_GetStream(venc_chn, &stream, -1);
    // No stream was obtained, so only the array is freed and nothing is released.
    if (ret != 0) {
      std::free(stream.packs);
      HAL_PRT("HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(ret));
      break;
    }
    // The packs are written out while the stream is still held. The array is freed last, because
    // ReleaseStream is still given the structure that points to it.
    const int32_t saved = SAMPLE_COMM_VO_SaveSnap(&stream);
    ret = HI_MPI_VENC_ReleaseStream(venc_chn, &stream);
    std::free(stream.packs);
    // SaveSnap has already logged its failure. The stream has been released by now, so leaving is
    // fine.
    if (saved != 0) break;
    if (ret != 0) {
      HAL_PRT("HI_MPI_VENC_ReleaseStream failed with %#x!\n", static_cast<unsigned>(ret));
      break;
    }
    result = 0;
  } while (false);
  // Reached on success and on every break. A failure here turns the result into -1 even if the
  // picture was saved.
  ret = mpp_vo_release_screen_frame(kSnapLayer, &frame);
  if (ret != 0) {
    HAL_PRT("mpp_vo_release_screen_frame failed with %#x!\n", static_cast<unsigned>(ret));
    result = -1;
  }
  // A channel that refused to start is not told to stop.
  if (started) {
    ret = HI_MPI_VENC_StopRecvPic(venc_chn);
    if (ret != 0) {
      HAL_PRT("HI_MPI_VENC_StopRecvPic failed with %#x!\n", static_cast<unsigned>(ret));
      result = -1;
    }
  }
  return result;
}
