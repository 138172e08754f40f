/*
 * Sets up and feeds the video decoders: it fills pool and channel attributes, creates and binds
 * channels, sends the standby picture and runs the send and luma threads. The module pool is to be
 * set up before channels are created, since the decoders draw their picture buffers from it. The
 * threads work on the caller's VdecThreadParam entries and follow the control word there, which is
 * changed through set_control so that a waiting thread notices at once. The standby picture's
 * pause has a separate lock and flag. Most refused platform calls are printed in red and their
 * code returned.
 */
#include "hal/hi3520dv400/sample_comm_vdec.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "port/port.h"

HalVdecCtx g_vdec_ctx{0, 1, 1, {}, {}, 0};

namespace {

// Rounds up by integer division, so a must not be zero: align(1080, 64) is 1143 / 64 * 64 = 1088.
constexpr uint32_t align(uint32_t x, uint32_t a) { return (x + a - 1) / a * a; }

constexpr uint32_t kStreamBufFactor = 3;  // stream buffer: width x height x 3 bytes
constexpr uint32_t kChnPriority = 100;
constexpr uint32_t kBlocksPerChn = 5;
constexpr uint32_t kSysBlocks = 3;
// Luma handle i sits at index SAMPLE_VDEC_MAX_CHN + i of the same array, so an array given to the
// luma routines must reach that far.
constexpr int kLumaThread = SAMPLE_VDEC_MAX_CHN;  // luma thread handles follow the send threads

// The red line of a refused platform call, and its channel form.
#define VDEC_RED(call, ret)                                                                          \
  hal_printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", call, __func__, __LINE__, \
             static_cast<unsigned>(ret))
// Both forms are macros so that __func__ and __LINE__ name the routine that made the call; as
// functions they would name themselves.
#define VDEC_RED_CHN(call, chn, ret)                                                                   \
  hal_printf("\033[0;31m%s chn %d failed at %s: LINE: %d with %#x!\033[0;39m\n", call, chn, __func__, \
             __LINE__, static_cast<unsigned>(ret))

// Decides which channels have a luma thread. Launch and stop both ask it, so payload_type must not
// change between them or a thread would go unjoined.
bool is_jpeg(int32_t pt) { return pt == MPP_PT_JPEG || pt == MPP_PT_MJPEG; }

// The standby picture's pause after a send, which a teardown may cut short.
std::mutex g_pause_lock;
std::condition_variable g_pause_cv;
// Guarded by g_pause_lock. It stays set until SAMPLE_COMM_VDEC_CutPauses(false), so pauses that
// begin in the meantime end at once too.
bool g_pause_cut = false;

void picture_pause(std::chrono::microseconds d) {
  std::unique_lock<std::mutex> lock(g_pause_lock);
  // The condition is tested before sleeping, so a cut made just before the pause is not missed,
  // and a spurious wake-up does not shorten the pause.
  g_pause_cv.wait_for(lock, d, [] { return g_pause_cut; });
}

// Pauses of the send-stream and luma threads end as soon as their control word changes.
std::mutex g_ctrl_lock;
std::condition_variable g_ctrl_cv;

void set_control(VdecThreadParam& p, int32_t control) {
  {
    std::lock_guard<std::mutex> lock(g_ctrl_lock);
    // Changed under the lock, so a thread cannot test the old word and fall asleep between this
    // store and the notification.
    p.control = control;
  }
  // All threads wait on this one condition, so each must be woken to test its own word; waking
  // just one could pick a thread whose word has not changed.
  g_ctrl_cv.notify_all();
}

// Waits up to d while the control word stays `seen`; the word at the end.
int32_t wait_control(VdecThreadParam& p, int32_t seen, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(g_ctrl_lock);
  // A word that changed after the caller read `seen` ends the wait immediately.
  g_ctrl_cv.wait_for(lock, d, [&] { return p.control != seen; });
  return p.control;
}

// Closes a file on every path out of the routine that opened it.
struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// ---- attribute fillers ----

uint32_t SAMPLE_COMM_VDEC_PicBlockSize(int32_t payload_type, uint32_t w, uint32_t h) {
  uint32_t size;
  if (payload_type == MPP_PT_H264 || payload_type == MPP_PT_MP4VIDEO || payload_type == 36 ||
      payload_type == MPP_PT_H265) {
    const uint32_t W = align(w, 64);
    // H.265 rounds the height to 64 lines and the others to 16: 720 becomes 768 for H.265 and
    // stays 720 for H.264, while 1080 becomes 1088 for both.
    const uint32_t H = payload_type == MPP_PT_H265 ? align(h, 64) : align(h, 16);
    // For 1920x1080 H.264, W is 1920 and H 1088, so extra is 2048 / 128 * 544 = 8704 and the size
    // (2088960 + 8704) * 3 / 2 = 3146496 bytes.
    const uint32_t extra = align(W, 2048) / 128 * (H / 2);
    size = (W * H + extra) * 3 / 2;
  } else {
    size = align(w, 64) * align(h, 16) * 3 / 2;
  }
  // The extra part can leave an uneven size: 1280x720 H.264 comes to 1391040 bytes and is rounded
  // up to 1391104.
  return align(size, 256);
}

void SAMPLE_COMM_VDEC_FillSysVbConf(VbConf* conf, const MppSize* size) {
  *conf = VbConf{};
  conf->max_pool_cnt = 1;
  // Four bytes a pixel: a 1920x1080 block is 8294400 bytes.
  conf->comm_pool[0].blk_size = size->width * size->height * 4;
  conf->comm_pool[0].blk_cnt = kSysBlocks;
}

void SAMPLE_COMM_VDEC_FillModVbConf(VbConf* conf, int32_t payload_type, const MppSize* size, int32_t chn_cnt) {
  *conf = VbConf{};
  // Two pools are declared for every type, but the second is filled only for H.265; otherwise it
  // keeps the values of the fresh VbConf.
  conf->max_pool_cnt = 2;
  // Both pools scale with the channels: two channels ask for 10 blocks.
  const uint32_t count = kBlocksPerChn * static_cast<uint32_t>(chn_cnt);
  conf->comm_pool[0].blk_size = SAMPLE_COMM_VDEC_PicBlockSize(payload_type, size->width, size->height);
  conf->comm_pool[0].blk_cnt = count;
  if (payload_type == MPP_PT_H265) {
    // The divisions cut off: 1920x1080 gives 1983 / 16 = 123 and 1143 / 16 = 71, so 16 * 123 * 71
    // = 139728 bytes, rounded up to 139776.
    conf->comm_pool[1].blk_size = align(16 * ((size->width + 63) / 16) * ((size->height + 63) / 16), 256);
    conf->comm_pool[1].blk_cnt = count;
  }
}

void SAMPLE_COMM_VDEC_FillChnAttr(int32_t count, VdecChnAttr* attr, int32_t payload_type, const MppSize* size) {
  for (int32_t i = 0; i < count; ++i) {
    // The entry is not cleared first, so what is not assigned below keeps the caller's value:
    // codec[2] for JPEG and MJPEG, and all codec words for a type the switch does not list.
    VdecChnAttr& a = attr[i];
    a.payload_type = payload_type;
    a.buf_size = size->width * size->height * kStreamBufFactor;
    a.priority = kChnPriority;
    a.pic_width = size->width;
    a.pic_height = size->height;
    switch (payload_type) {
      case MPP_PT_H264:
      case MPP_PT_MP4VIDEO:
        a.codec[0] = 2;
        a.codec[1] = 1;
        a.codec[2] = 0;
        break;
      case MPP_PT_JPEG:
      case MPP_PT_MJPEG:
        a.codec[0] = 1;
        a.codec[1] = 1;
        break;
      case MPP_PT_H265:
        a.codec[0] = 2;
        a.codec[1] = 1;
        a.codec[2] = 1;
        break;
      default:
        break;
    }
    LOG_NOTICE("vdec w*h = %d*%d \n", a.pic_width, a.pic_height);
  }
}

void SAMPLE_COMM_VDEC_FillVpssGrpAttr(int32_t count, VpssGrpAttr* attr, const MppSize* size) {
  for (int32_t i = 0; i < count; ++i) {
    *attr = VpssGrpAttr{align(size->width, 16), align(size->height, 16), MPP_PIXEL_YUV420SP, 0, 1, 0, 0, 0, 0};
    LOG_INFO("vpss grp w*h %d*%d\n", attr->max_width, attr->max_height);
  }
}

// ---- pool, channels, bindings ----

int32_t SAMPLE_COMM_VDEC_InitModCommVb(const VbConf* conf) {
  // An earlier run may have left the module pool up. The result is ignored because on a first
  // start there is nothing to take down.
  mpp_vb_exit_mod_comm_pool(MPP_VB_USER_VDEC);
  int32_t ret = HI_MPI_VB_SetModPoolConf(MPP_VB_USER_VDEC, conf);
  if (ret != 0) {
    VDEC_RED("HI_MPI_VB_SetModPoolConf", ret);
    return ret;
  }
  ret = HI_MPI_VB_InitModCommPool(MPP_VB_USER_VDEC);
  if (ret != 0) {
    VDEC_RED("HI_MPI_VB_InitModCommPool", ret);
    return ret;
  }
  return 0;
}

// Entry i of attr describes channel i. A refusal returns at once, leaving the lower channels
// created and receiving, and channel i created too if only its start was refused.
int32_t SAMPLE_COMM_VDEC_Start(int32_t count, const VdecChnAttr* attr) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t ret = HI_MPI_VDEC_CreateChn(i, &attr[i]);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VDEC_CreateChn", i, ret);
      return ret;
    }
    ret = HI_MPI_VDEC_StartRecvStream(i);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VDEC_StartRecvStream", i, ret);
      return ret;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VDEC_Stop(int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t ret = HI_MPI_VDEC_StopRecvStream(i);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VDEC_StopRecvStream", i, ret);
      return ret;
    }
    // Destroyed only after receiving has stopped. A failure in either step leaves the later
    // channels untouched.
    ret = HI_MPI_VDEC_DestroyChn(i);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VDEC_DestroyChn", i, ret);
      return ret;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VDEC_BindVpss(int32_t vdec_chn, int32_t vpss_grp) {
  const MppChn src{MPP_MOD_VDEC, 0, vdec_chn};
  // A processing group is addressed in the device field with channel 0, whereas the decoder
  // channel goes in the channel field.
  const MppChn dest{MPP_MOD_VPSS, vpss_grp, 0};
  int32_t ret = HI_MPI_SYS_Bind(&src, &dest);
  if (ret != 0) VDEC_RED("HI_MPI_SYS_Bind", ret);
  return ret;
}

int32_t SAMPLE_COMM_VDEC_UnBindVpss(int32_t vdec_chn, int32_t vpss_grp) {
  const MppChn src{MPP_MOD_VDEC, 0, vdec_chn};
  const MppChn dest{MPP_MOD_VPSS, vpss_grp, 0};
  int32_t ret = HI_MPI_SYS_UnBind(&src, &dest);
  if (ret != 0) VDEC_RED("HI_MPI_SYS_UnBind", ret);
  return ret;
}

void SAMPLE_COMM_VDEC_StopSendThreads(int32_t count, VdecThreadParam* params, pthread_t* threads) {
  for (int32_t i = 0; i < count; ++i) {
    HI_MPI_VDEC_StopRecvStream(i);
    // Must come before the join: the thread leaves its loop only on this word, and the change also
    // ends its wait of up to 120 seconds.
    set_control(params[i], VDEC_CTRL_STOP);
    if (threads[i] != 0) {
      pthread_join(threads[i], nullptr);
      // A zero handle means no thread. Clearing it makes a second stop skip the join, as a thread
      // may be joined only once.
      threads[i] = 0;
    }
  }
}

void SAMPLE_COMM_VDEC_StopLumaThreads(int32_t count, VdecThreadParam* params, pthread_t* threads) {
  for (int32_t i = 0; i < count; ++i) {
    if (!is_jpeg(params[i].payload_type)) continue;
    // The luma thread and the send thread launched on params[i] share this word, so the send
    // thread ends as well, though only SAMPLE_COMM_VDEC_StopSendThreads joins it.
    set_control(params[i], VDEC_CTRL_STOP);
    if (threads[kLumaThread + i] != 0) {
      pthread_join(threads[kLumaThread + i], nullptr);
      threads[kLumaThread + i] = 0;
    }
  }
}

// ---- standby picture ----

void SAMPLE_COMM_VDEC_CutPauses(bool cut) {
  {
    std::lock_guard<std::mutex> lock(g_pause_lock);
    g_pause_cut = cut;
  }
  g_pause_cv.notify_all();
}

namespace {
// Reads the standby picture and sends it to decoder channel 1: 0 sent, -1 or -2 as below.
int32_t send_black_picture() {
  // The nothrow form gives null when memory runs out, so the failure is reported by the return
  // value instead of an exception.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[SAMPLE_VDEC_BLACK_PICTURE_MAX]);
  if (!buf) {
    LOG_ERR("SAMPLE_TEST:can't alloc in send stream thread\n");
    return -1;
  }
  std::unique_ptr<FILE, FileCloser> file(std::fopen(port_path(SAMPLE_VDEC_BLACK_PICTURE).c_str(), "rb"));
  if (!file) {
    LOG_ERR("SAMPLE_TEST:can't open file  in send stream thread\n");
    return -1;
  }
  // One read: a larger file goes cut to the buffer.
  const size_t len = std::fread(buf.get(), 1, SAMPLE_VDEC_BLACK_PICTURE_MAX, file.get());
  // An empty or unreadable file gives -2, which sets it apart from the -1 of the other failures.
  if (len == 0) {
    LOG_ERR("read picture data faile ...\n");
    return -2;
  }
  VdecStream stream{buf.get(), static_cast<uint32_t>(len), 0, 1, 0};
  // With a timeout of 0 the send does not wait for room in the decoder; a full one counts as a
  // failure.
  if (HI_MPI_VDEC_SendStream(SAMPLE_VDEC_CHN_PICTURE, &stream, 0) != 0) {
    LOG_ERR("sendstream for pitcture faile ...\n");
    picture_pause(std::chrono::microseconds(100));
    return -1;
  }
  return 0;
}
}  // namespace

// Leaves out the one-second pause after a successful send; the 100 microseconds after a refused
// one remain.
int32_t sample_vdec_send_black_picture_unpaced() { return send_black_picture(); }

int32_t SAMPLE_COMM_VDEC_SendBlackPicture() {
  const int32_t r = send_black_picture();
  // Only a sent picture is followed by the long pause, which SAMPLE_COMM_VDEC_CutPauses can end
  // early.
  if (r == 0) picture_pause(std::chrono::seconds(1));
  return r;
}

// ---- routines of the same family that the receiver does not use ----

void SAMPLE_COMM_VDEC_FillVoAttr(int32_t, int32_t kind, VoPubAttr* pub, VoLayerAttr* layer) {
  pub->bg_color = 255;
  switch (kind) {
    case 0:
      pub->intf_type = 20;
      pub->intf_sync = MPP_VO_SYNC_720P50;
      break;
    case 1:
      pub->intf_type = 4;
      pub->intf_sync = MPP_VO_SYNC_720P50;
      break;
    case 2:
    case 3:
      pub->intf_type = 1;
      pub->intf_sync = MPP_VO_SYNC_PAL;
      break;
    default:
      break;
  }
  // The size follows the sync mode, not the kind. An unlisted kind keeps the caller's sync, and a
  // mode other than these two gives a 0x0 layer.
  uint32_t w = 0, h = 0;
  if (pub->intf_sync == MPP_VO_SYNC_720P50) {
    w = 1280;
    h = 720;
  } else if (pub->intf_sync == MPP_VO_SYNC_PAL) {
    w = 720;
    h = 576;
  }
  *layer = VoLayerAttr{{0, 0, w, h}, {w, h}, 30, MPP_PIXEL_YUV420SP, 0, 0};
}

void SAMPLE_COMM_VDEC_FillThreadParam(int32_t count, VdecThreadParam* params, const VdecChnAttr* attr,
                                      const char* name_format) {
  for (int32_t i = 0; i < count; ++i) {
    VdecThreadParam& p = params[i];
    // Only the index is passed, so name_format may hold one integer conversion at most:
    // "pic%d.jpg" gives pic0.jpg, pic1.jpg and so on. A longer name is cut to the field.
    std::snprintf(p.file_name, sizeof p.file_name, name_format, i);
    p.chn_id = SAMPLE_VDEC_CHN_PICTURE;
    p.payload_type = attr[i].payload_type;
    // Also the most that the send thread reads from its file: 1280x720 allows 1382400 bytes.
    p.min_buffer_size = attr[i].pic_width * attr[i].pic_height * 3 / 2;
    p.milli_sec = 0;
    // Needed before the threads are launched: they read the word on entry, and a leftover
    // VDEC_CTRL_STOP would end them at once.
    set_control(p, VDEC_CTRL_RUN);
  }
}

int32_t SAMPLE_COMM_VDEC_SetVpssCrop(int32_t vpss_grp) {
  const VpssCropInfo crop{1, 1, {160, 160, 480, 240}};
  return HI_MPI_VPSS_SetGrpCrop(vpss_grp, &crop);
}

int32_t Sample_COMM_VPSS_StartCover(int32_t vpss_grp) {
  // Derived from the group, so each group has its own region and a second call for the same group
  // asks for the same handle.
  const int32_t handle = vpss_grp + 1;
  RgnAttr attr{};
  attr.type = MPP_RGN_COVER;
  int32_t ret = HI_MPI_RGN_Create(handle, &attr);
  if (ret != 0) {
    VDEC_RED("HI_MPI_RGN_Create", ret);
    return ret;
  }
  RgnChnAttr place{};
  place.show = 1;
  place.type = MPP_RGN_COVER;
  place.cover_rect = {160, 160, 480, 240};
  // One region is attached to three channels of the group; channel 1 shows no cover.
  for (int32_t chn : {0, 2, 3}) {
    const MppChn at{MPP_MOD_VPSS, vpss_grp, chn};
    ret = HI_MPI_RGN_AttachToChn(handle, &at, &place);
    if (ret != 0) {
      VDEC_RED("HI_MPI_RGN_AttachToChn", ret);
      return ret;
    }
  }
  return 0;
}

void SAMPLE_COMM_VDEC_FillVoDefaults(int32_t vo_dev, VoPubAttr* pub, VoLayerAttr* layer, int32_t n,
                                     VoChnAttr* chn) {
  // The current settings are read first, so that fields not assigned below keep the device's
  // values.
  HI_MPI_VO_GetPubAttr(vo_dev, pub);
  HI_MPI_VO_GetVideoLayerAttr(vo_dev, layer);
  pub->intf_type = 4;
  pub->intf_sync = MPP_VO_SYNC_PAL;
  constexpr uint32_t kW = 720, kH = 576;
  layer->disp_rect = {0, 0, kW, kH};
  layer->image_size = {kW, kH};
  layer->disp_frm_rt = 25;
  layer->pixel_format = MPP_PIXEL_YUV420SP;
  // n divides the screen below, so it must be positive; chn needs room for n * n entries.
  if (n <= 0) return;
  const uint32_t un = static_cast<uint32_t>(n);
  for (uint32_t i = 0; i < un * un; ++i) {
    chn[i].priority = 0;
    // Windows fill an n by n grid row by row, with & ~1u rounding down to even numbers. For n = 3,
    // window 4 is at 240,192 and measures 240x192; for n = 16 the width of 45 becomes 44.
    chn[i].rect = {static_cast<int32_t>((kW / un * (i % un)) & ~1u), static_cast<int32_t>((kH / un * (i / un)) & ~1u),
                   (kW / un) & ~1u, (kH / un) & ~1u};
    chn[i].deflicker = 1;
  }
}

void* SAMPLE_COMM_VDEC_SendStreamThread(void* arg) {
  auto& p = *static_cast<VdecThreadParam*>(arg);
  LOG_INFO("vdec id = %d\n", p.chn_id);
  // A zero size still allocates one byte; the read then takes nothing and no frame is sent.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[p.min_buffer_size ? p.min_buffer_size : 1]);
  if (!buf) {
    LOG_ERR("SAMPLE_TEST:can't alloc in send stream thread\n");
    return nullptr;
  }
  for (int32_t control = p.control; control != VDEC_CTRL_STOP;) {
    if (control == VDEC_CTRL_PAUSE) {
      // The hour is no limit on the pause: if the word is unchanged, the loop comes straight back
      // to this wait.
      control = wait_control(p, control, std::chrono::hours(1));
      continue;
    }
    // Each pass sends the file's first piece of at most one read's length as one frame.
    if (g_device.show_picture == 1) {
      // Opened again on each pass, so a picture replaced on disk is used from the next send on.
      std::unique_ptr<FILE, FileCloser> file(std::fopen(port_path(p.file_name).c_str(), "rb"));
      const size_t len = file ? std::fread(buf.get(), 1, p.min_buffer_size, file.get()) : 0;
      if (len > 0) {
        VdecStream s{buf.get(), static_cast<uint32_t>(len), 0, 1, 0};
        if (HI_MPI_VDEC_SendStream(p.chn_id, &s, p.milli_sec) != 0) LOG_ERR("send stream failed!\n");
      }
    }
    // The picture is repeated every 120 seconds, and a failed send waits as long; a changed
    // control word ends the wait.
    control = wait_control(p, control, std::chrono::seconds(120));
  }
  // Carries no data, only the end-of-stream mark in its last field. The timeout of -1 lets this
  // send wait until the decoder takes it.
  VdecStream end{nullptr, 0, 0, 0, 1};
  HI_MPI_VDEC_SendStream(p.chn_id, &end, -1);
  return nullptr;
}

void SAMPLE_COMM_VDEC_LaunchSendThreads(int32_t count, VdecThreadParam* params, pthread_t* threads) {
  // Each thread works on params[i] itself, so the array must stay in place until the threads are
  // joined.
  for (int32_t i = 0; i < count; ++i)
    kv_thread_start(&threads[i], "hi_SendStream", SAMPLE_COMM_VDEC_SendStreamThread, &params[i], false);
}

void* SAMPLE_COMM_VDEC_GetLumaThread(void* arg) {
  auto& p = *static_cast<VdecThreadParam*>(arg);
  char name[32];
  std::snprintf(name, sizeof name, "LumaPixChn%d.txt", p.chn_id);
  std::unique_ptr<FILE, FileCloser> file(std::fopen(port_path(name).c_str(), "w"));
  if (!file) {
    LOG_ERR("open file %s failed\n", name);
    return nullptr;
  }
  // Only VDEC_CTRL_STOP ends the sampling; it goes on during VDEC_CTRL_PAUSE.
  for (int32_t control = p.control; control != VDEC_CTRL_STOP;
       control = wait_control(p, control, std::chrono::milliseconds(40))) {
    VdecChnLuma luma{};
    // continue still runs the loop's wait, so a refused query is retried after 40 ms instead of
    // spinning.
    if (mpp_vdec_get_chn_luma(p.chn_id, &luma) != 0) continue;
    std::fprintf(file.get(), "chn %d,  Pts = %lld,  LumPixSum = %lld,  LumPixAverage=%d!     \n", p.chn_id,
                 static_cast<long long>(luma.pts), static_cast<long long>(luma.luma_pix_sum),
                 static_cast<int>(luma.luma_pix_average));
    // Flushed after each sample, so the file can be read while the thread runs.
    std::fflush(file.get());
  }
  return nullptr;
}

void SAMPLE_COMM_VDEC_LaunchLumaThreads(int32_t count, VdecThreadParam* params, pthread_t* threads) {
  for (int32_t i = 0; i < count; ++i) {
    if (!is_jpeg(params[i].payload_type)) continue;
    kv_thread_start(&threads[kLumaThread + i], "hi_GetChnLuma", SAMPLE_COMM_VDEC_GetLumaThread, &params[i], false);
  }
}

int32_t SAMPLE_COMM_VDEC_BindVo(int32_t vdec_chn, int32_t vo_layer, int32_t vo_chn) {
  const MppChn src{MPP_MOD_VDEC, 0, vdec_chn};
  // The output layer goes in the device field.
  const MppChn dest{MPP_MOD_VO, vo_layer, vo_chn};
  int32_t ret = HI_MPI_SYS_Bind(&src, &dest);
  if (ret != 0) VDEC_RED("HI_MPI_SYS_Bind", ret);
  return ret;
}

int32_t SAMPLE_COMM_VDEC_UnBindVo(int32_t vdec_chn, int32_t vo_layer, int32_t vo_chn) {
  const MppChn src{MPP_MOD_VDEC, 0, vdec_chn};
  const MppChn dest{MPP_MOD_VO, vo_layer, vo_chn};
  int32_t ret = HI_MPI_SYS_UnBind(&src, &dest);
  if (ret != 0) VDEC_RED("HI_MPI_SYS_UnBind", ret);
  return ret;
}

int32_t SAMPLE_COMM_VDEC_MemConfig() {
  constexpr int32_t kChannels = 80;
  for (int32_t n = 0; n < kChannels; ++n) {
    const MppChn chn{MPP_MOD_VDEC, 0, n};
    // Odd channels go to "ddr1" and even ones to the default zone, 40 each.
    if (HI_MPI_SYS_SetMemConf(&chn, n % 2 ? "ddr1" : nullptr) != 0) {
      HAL_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
      return -1;
    }
  }
  return 0;
}

int32_t SAMPLE_COMM_VDEC_StartVoLayer(int32_t vo_dev, const VoLayerAttr* layer_attr, const VoChnAttr* chn_attr,
                                      int32_t count) {
  constexpr int32_t kLayer = 2;
  int32_t ret = mpp_vo_set_layer_partition_mode(kLayer, 1);
  if (ret != 0) {
    VDEC_RED("mpp_vo_set_layer_partition_mode", ret);
    return ret;
  }
  // For device 2 the layer is first released from device 0, then bound to its new device below.
  if (vo_dev == 2) {
    ret = mpp_vo_unbind_layer(kLayer, 0);
    if (ret != 0) {
      VDEC_RED("mpp_vo_unbind_layer", ret);
      return ret;
    }
  }
  ret = mpp_vo_bind_layer(kLayer, vo_dev);
  if (ret != 0) {
    VDEC_RED("mpp_vo_bind_layer", ret);
    return ret;
  }
  ret = HI_MPI_VO_SetVideoLayerAttr(kLayer, layer_attr);
  if (ret != 0) {
    VDEC_RED("HI_MPI_VO_SetVideoLayerAttr", ret);
    return ret;
  }
  // The binding and the layer's attributes are set before it is enabled, and its windows are
  // configured only afterwards.
  ret = HI_MPI_VO_EnableVideoLayer(kLayer);
  if (ret != 0) {
    VDEC_RED("HI_MPI_VO_EnableVideoLayer", ret);
    return ret;
  }
  for (int32_t i = 0; i < count; ++i) {
    ret = HI_MPI_VO_SetChnAttr(kLayer, i, &chn_attr[i]);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VO_SetChnAttr", i, ret);
      return ret;
    }
    ret = HI_MPI_VO_EnableChn(kLayer, i);
    if (ret != 0) {
      VDEC_RED_CHN("HI_MPI_VO_EnableChn", i, ret);
      return ret;
    }
  }
  return 0;
}

namespace {
constexpr int32_t kCmdLayers[] = {0, 2};  // pause, resume and step act on window 0 of these
constexpr int32_t kRateStep = 10, kRateMax = 120, kRateMin = 10;

void cmd_rate(int32_t step) {
  for (int32_t layer = 0; layer <= 2; ++layer) {
    int32_t fps = 0;
    int32_t ret = mpp_vo_get_chn_frame_rate(layer, 0, &fps);
    if (ret != 0) {
      VDEC_RED_CHN("mpp_vo_get_chn_frame_rate", layer, ret);
      continue;
    }
    int32_t want = fps + step;
    // The rate stays within 10 to 120: a step up from 115 gives 120, and a step down from 10 stays
    // at 10. A layer that refuses does not hold up the others.
    if (want > kRateMax) want = kRateMax;
    if (want < kRateMin) want = kRateMin;
    ret = mpp_vo_set_chn_frame_rate(layer, 0, want);
    if (ret != 0) VDEC_RED_CHN("mpp_vo_set_chn_frame_rate", layer, ret);
  }
}

void cmd_query(int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    VdecChnStat st{};
    int32_t ret = mpp_vdec_query(i, &st);
    if (ret != 0) {
      VDEC_RED_CHN("mpp_vdec_query", i, ret);
      continue;
    }
    hal_printf("chn %d: type %d, receiving %d, left bytes %u, left frames %u, left pics %u, recv frames %u, "
               "dec pics %u, errors %u\n",
               i, st.payload_type, st.receiving, st.left_stream_bytes, st.left_stream_frames, st.left_pics,
               st.recv_stream_frames, st.dec_pics, st.error_frames);
  }
}
}  // namespace

void SAMPLE_COMM_VDEC_CmdLoopOn(int32_t count, VdecThreadParam*, FILE* in) {
  bool paused = false;
  bool prompt = true;
  for (;;) {
    if (prompt)
      hal_printf("\nSAMPLE_TEST:press 'e' to exit; 'p' to pause/resume; 'q' to query!;'s' to step!;'a' to add!;"
                 "'d' to sub!;");
    int c = std::fgetc(in);
    prompt = true;
    switch (c) {
      // End of input leaves the loop like 'e'; otherwise a closed stream would make it spin.
      case EOF:
      case 'e':
        return;
      case '\n':
      case '\r':
        prompt = false;  // the end of the line typed after a command
        break;
      case 'p':
        for (int32_t layer : kCmdLayers) {
          int32_t ret = paused ? mpp_vo_resume_chn(layer, 0) : mpp_vo_pause_chn(layer, 0);
          if (ret != 0) VDEC_RED_CHN(paused ? "mpp_vo_resume_chn" : "mpp_vo_pause_chn", layer, ret);
        }
        // Follows the command, not the results: it flips even when a layer refused, so the next
        // 'p' sends the opposite request to both layers.
        paused = !paused;
        hal_printf("%s", paused ? "VO Pause.\n" : "VO Resume.\n");
        break;
      case 's':
        // A step is taken only while paused; otherwise the key does nothing.
        if (!paused) break;
        for (int32_t layer : kCmdLayers) {
          int32_t ret = mpp_vo_step_chn(layer, 0);
          if (ret != 0) VDEC_RED_CHN("mpp_vo_step_chn", layer, ret);
        }
        break;
      case 'a':
        cmd_rate(kRateStep);
        break;
      case 'd':
        cmd_rate(-kRateStep);
        break;
      case 'q':
        cmd_query(count);
        break;
      default:
        break;
    }
  }
}

void SAMPLE_COMM_VDEC_CmdLoop(int32_t count, VdecThreadParam* params) {
  SAMPLE_COMM_VDEC_CmdLoopOn(count, params, stdin);
}

int32_t SAMPLE_COMM_Nop1() { return 0; }
int32_t SAMPLE_COMM_Nop2() { return 0; }
int32_t SAMPLE_COMM_Nop3() { return 0; }
int32_t SAMPLE_COMM_Nop4() { return 0; }
