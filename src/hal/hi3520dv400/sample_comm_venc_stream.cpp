// The encoded-stream thread and the stream and snapshot routines of the encoder family.
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "hal/hi3520dv400/sample_comm_shared.h"
#include "hal/hi3520dv400/sample_comm_venc.h"
#include "platform/queues/ringfifo.h"
#include "port/port.h"

// One record serves both the FIFO thread and the file thread. The launchers fill it before the
// thread is created, because the thread reads chn_cnt once at its start and tests run before each
// wait.
VencStreamCtl g_venc_stream_ctl;
// The FIFO launcher stores the handle only after a good set-up; a thread that fails its set-up is
// joined inside the launcher and never shows up here.
pthread_t g_venc_stream_thread = 0;

namespace {
// Also the length of ChnState::files. The file thread opens one file per channel, so its other two
// entries stay null.
constexpr int kFilesPerChn = 3;
// Without a wake descriptor this is the longest a thread can sit in select after run has dropped.
constexpr int kSelectSeconds = 2;
// The time-out line of the stream threads: one spell without input is one condition.
LogGate g_timeout_log;

// The set-up result a freshly launched thread hands to its launcher.
struct SetupReport {
  // Guards reported and result, which the new thread writes and the launcher reads.
  std::mutex lock;
  std::condition_variable done;
  // The condition the launcher waits on. The thread may report before the launcher starts waiting;
  // without the flag that notification would be lost and the wait would not end.
  bool reported = false;
  int result = 0;

  // Has to run before the thread is created: a true left from the previous launch would let wait()
  // return at once with the old result.
  void reset() {
    std::lock_guard<std::mutex> g(lock);
    reported = false;
    result = 0;
  }
  // Each way through the FIFO thread's set-up must reach this once, since wait() has no time limit
  // and the launcher would otherwise hang.
  void report(int r) {
    std::lock_guard<std::mutex> g(lock);
    reported = true;
    result = r;
    done.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> g(lock);
    done.wait(g, [this] { return reported; });
    return result;
  }
};
// There is one report for the process, so only one FIFO launch may be in progress at a time.
SetupReport g_setup_report;

// What ends the stream thread's wait at once when a join asks it to stop: an eventfd in
// the thread's read set, made once for the life of the process (so a late signal can never
// reach a reused descriptor) and emptied before every launch. -1 when it could not be made:
// the thread then ends after its current wait, as it would without it.
class StreamWake {
 public:
  int fd() {
    // EFD_NONBLOCK makes a read of an empty counter fail instead of blocking, which is what ends
    // the loop in drain(). call_once lets any thread be the first to ask.
    std::call_once(made_, [this] { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return fd_;
  }
  // The counter stays readable until it is read, so a signal sent before the thread reaches select
  // still wakes it. A failed write is passed over: the thread then leaves after its current wait.
  void signal() {
    uint64_t one = 1;
    if (fd() >= 0 && ::write(fd_, &one, sizeof one) != sizeof one) {
    }
  }
  // One read takes the whole count and sets it to zero, so two pending signals go in a single
  // read; the next read fails and ends the loop.
  void drain() {
    uint64_t v;
    while (fd() >= 0 && ::read(fd_, &v, sizeof v) == sizeof v) {
    }
  }

 private:
  std::once_flag made_;
  int fd_ = -1;
};
StreamWake g_stream_wake;

// What the thread holds per channel.
struct ChnState {
  int32_t payload_type = 0;
  char postfix[16] = {};
  // Null means not open; close_files relies on it.
  FILE* files[kFilesPerChn] = {};
  // stream_loop puts this into an fd_set unchecked, so only channels that passed setup_channel may
  // reach the loop.
  int fd = -1;
  VencStreamBufInfo buf_info{};
};

// Works on a half-finished set-up as well: channels not yet reached hold only null entries, and
// clearing each closed entry makes a second call harmless.
void close_files(std::vector<ChnState>& chns) {
  for (auto& c : chns)
    for (auto& f : c.files)
      if (f) {
        std::fclose(f);
        f = nullptr;
      }
}

// Opens what the loop waits on for channel n; false when the channel cannot be served.
// The three files are never written; failing to create one is reported and passed over.
bool setup_channel(int32_t n, ChnState& c, const char* file_format, int file_count) {
  // A failing step returns without closing the files opened so far; both callers run close_files
  // over all channels when they see false.
  VencChnAttr attr{};
  int32_t ret = HI_MPI_VENC_GetChnAttr(n, &attr);
  if (ret != 0) {
    hal_prt("SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t", __LINE__, "HI_MPI_VENC_GetChnAttr chn[%d] failed with %#x!\n",
            n, static_cast<unsigned>(ret));
    return false;
  }
  c.payload_type = attr.payload_type;
  ret = SAMPLE_COMM_VENC_GetFilePostfix(c.payload_type, c.postfix);
  if (ret != 0) {
    hal_prt("SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t", __LINE__,
            "SAMPLE_COMM_VENC_GetFilePostfix [%d] failed with %#x!\n", c.payload_type, static_cast<unsigned>(ret));
    return false;
  }
  for (int k = 0; k < file_count; ++k) {
    char name[64];
    // The number is channel plus file index: for channel 0 with H.264 the FIFO thread gets
    // Tid0.h264, Tid1.h264 and Tid2.h264.
    std::snprintf(name, sizeof name, file_format, n + k, c.postfix);
    // Mode "w" empties a file left from an earlier run.
    c.files[k] = std::fopen(port_path(name).c_str(), "w");
    if (!c.files[k])
      hal_prt("SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t", __LINE__, "open file[%s] failed!\n", name);
  }
  // This descriptor turns readable when the channel has encoded data, which lets one select watch
  // all the channels. A negative value is an error code, hence the hex print.
  c.fd = HI_MPI_VENC_GetFd(n);
  if (c.fd < 0) {
    hal_prt("SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t", __LINE__, "HI_MPI_VENC_GetFd failed with %#x!\n",
            static_cast<unsigned>(c.fd));
    return false;
  }
  ret = HI_MPI_VENC_GetStreamBufInfo(n, &c.buf_info);
  if (ret != 0) {
    hal_prt("SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t", __LINE__, "HI_MPI_VENC_GetStreamBufInfo failed with %#x!\n",
            static_cast<unsigned>(ret));
    return false;
  }
  return true;
}

// One frame of channel n: query, get, hand on, release. False ends the pass over the
// channels. `deliver` hands the frame on and says whether the pass may go on.
template <class Deliver>
bool fetch_frame(int32_t n, Deliver deliver) {
  VencStream stream;
  std::memset(&stream, 0, sizeof stream);
  VencChnStat stat{};
  // The query comes first because its cur_packs gives the length of the pack array that GetStream
  // fills.
  int32_t ret = HI_MPI_VENC_Query(n, &stat);
  if (ret != 0) {
    hal_printf("HI_MPI_VENC_Query chn[%d] failed with %#x!\n", n, static_cast<unsigned>(ret));
    return false;
  }
  // Nothing was taken from the encoder, so there is nothing to release and the pass may go on to
  // the next channel.
  if (stat.cur_packs == 0) {
    hal_printf("NOTE: Current  frame is NULL!\n");
    return true;
  }
  // Owned by this function and freed on every path below.
  stream.packs = static_cast<VencPack*>(std::malloc(sizeof(VencPack) * stat.cur_packs));
  if (!stream.packs) {
    hal_printf("malloc stream pack failed!\n");
    return false;
  }
  // Tells GetStream how many entries the array has room for.
  stream.pack_count = stat.cur_packs;
  // The last argument is a wait of 1 ms; the query has already seen packs, so a longer one is not
  // needed.
  ret = HI_MPI_VENC_GetStream(n, &stream, 1);
  if (ret != 0) {
    std::free(stream.packs);
    hal_printf("HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(ret));
    return false;
  }
  // The packs are valid only during this call, so deliver must be finished with them when it
  // returns. Its verdict is kept until the frame is given back; returning early would leave the
  // frame held in the encoder.
  bool go_on = deliver(stream);
  // The release is handed the pack array, so it must come before the free.
  ret = HI_MPI_VENC_ReleaseStream(n, &stream);
  std::free(stream.packs);
  return go_on && ret == 0;
}

// The wait loop shared by the FIFO thread and the file thread: until run drops (or select
// fails), wait at most 2 s for frames, mark the stream stopped on a timeout and running on
// data, and fetch every channel whose descriptor is readable.
// A join wakes the wait at once through the stream wake descriptor.
template <class Deliver>
void stream_loop(VencStreamCtl* ctl, std::vector<ChnState>& chns, bool fifo_thread, Deliver deliver) {
  const int wake = g_stream_wake.fd();
  while (ctl->run == 1) {
    // select overwrites the set, and on Linux the time-out too, so both are built again for each
    // wait.
    fd_set fds;
    FD_ZERO(&fds);
    // With no channels and no wake descriptor this stays -1, and select(0, ...) is then a plain 2
    // s sleep.
    int max_fd = -1;
    for (const auto& c : chns) {
      FD_SET(c.fd, &fds);
      if (c.fd > max_fd) max_fd = c.fd;
    }
    if (wake >= 0) {
      FD_SET(wake, &fds);
      if (wake > max_fd) max_fd = wake;
    }
    timeval tv{kSelectSeconds, 0};
    // select wants the highest descriptor plus one: with 7 and 9 in the set, the first argument is
    // 10.
    int r = select(max_fd + 1, &fds, nullptr, nullptr, &tv);
    if (r < 0) {
      // A signal handler interrupted the wait. That is no failure, and run is tested again before
      // the next one.
      if (errno == EINTR) continue;
      hal_printf("select failed!\n");
      break;
    }
    if (wake >= 0 && FD_ISSET(wake, &fds)) {
      // Works because the join clears run before it signals. The count is left unread here, which
      // is why the launchers drain before a new start.
      if (ctl->run != 1) break;  // the join's signal
      g_stream_wake.drain();     // a signal meant for an earlier thread: wait on
      // The wake descriptor was counted in r. If r was 1, no channel is ready, and going back to
      // the top keeps this from being taken for a time-out; if r was 2, one channel remains to be
      // served.
      if (--r == 0) continue;
    }
    if (r == 0) {
      // Without input every wait times out: the line comes once per spell, then now and then.
      const bool print = g_timeout_log.due(fifo_thread ? 1 : 0, LOG_REPEAT_MS);
      if (fifo_thread) {
        if (print) LOG_INFO("get venc stream time out, exit thread\n");
        g_device.video_source_req.compare_exchange(VIDEO_SOURCE_HDMI, 0);  // a newer request stays
      } else if (print) {
        HAL_PRT("get venc stream time out, exit thread\n");
      }
      // Stored only on a change, since time-outs repeat for as long as there is no input.
      if (g_device.stream_active != 0) g_device.stream_active = 0;
      continue;
    }
    // Data ends the spell without input, so the next time-out counts as a new one.
    g_timeout_log.clear();
    // Only the FIFO thread sets the mark to 1; the file thread clears it at its start and on
    // time-outs.
    if (fifo_thread && g_device.stream_active != 1) {
      LOG_INFO("TX: have video data ...\n");
      g_device.stream_active = 1;
    }
    // The index is the channel number, because both threads set up channels 0 to count-1 in order.
    for (size_t n = 0; n < chns.size(); ++n) {
      if (!FD_ISSET(chns[n].fd, &fds)) continue;
      // The break ends this pass only. Channels not reached keep their data, so their descriptors
      // are readable again at the next select.
      if (!fetch_frame(static_cast<int32_t>(n), [&](VencStream& s) { return deliver(n, s); })) break;
    }
  }
}
}  // namespace

int32_t SAMPLE_COMM_VENC_GetFilePostfix(int32_t payload_type, char* postfix) {
  // The table is wider than what the file thread can store: JPEG and MP4 get a suffix here, but
  // SAMPLE_COMM_VENC_WriteStreamByType refuses them.
  static constexpr SamplePostfixRow kRows[] = {{MPP_PT_JPEG, ".jpg"},
                                               {MPP_PT_H264, ".h264"},
                                               {MPP_PT_MP4VIDEO, ".mp4"},
                                               {MPP_PT_H265, ".h265"},
                                               {MPP_PT_MJPEG, ".mjp"}};
  return sample_payload_postfix(kRows, payload_type, postfix, __func__, __LINE__);
}

void* SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t(void* arg) {
  auto* ctl = static_cast<VencStreamCtl*>(arg);
  int32_t count = ctl->chn_cnt;
  // Accepts 0 to MPP_VENC_CHN_COUNT-1; the limit itself is refused. This must precede the cast to
  // size_t, where a negative count would become huge.
  if (count >= MPP_VENC_CHN_COUNT || count < 0) {
    hal_printf("input count invaild\n");
    g_setup_report.report(-1);
    return nullptr;
  }
  std::vector<ChnState> chns(static_cast<size_t>(count));
  for (int32_t n = 0; n < count; ++n) {
    // One channel that fails ends the whole launch; there is no running with the rest.
    if (!setup_channel(n, chns[static_cast<size_t>(n)], "Tid%d%s", kFilesPerChn)) {
      close_files(chns);
      g_setup_report.report(-1);
      return nullptr;
    }
  }
  // Must come before the loop: the launcher is blocked until this report, and the loop ends only
  // when streaming does.
  g_setup_report.report(0);

  // Always true, so nothing the FIFO does stops the pass over the channels.
  stream_loop(ctl, chns, true, [](size_t, VencStream& s) {
    ringfifo_video_put_packs(&s);
    return true;
  });
  close_files(chns);
  return nullptr;
}

int32_t SAMPLE_COMM_VENC_LaunchStreamThread(int32_t chn_cnt, int32_t frame_rate) {
  SAMPLE_COMM_VENC_JoinStreamThread();  // never two threads on the same channels
  // The thread just joined leaves its loop without reading the wake count. Left there, it would
  // wake the new thread's first wait for nothing.
  g_stream_wake.drain();
  // Set before the thread exists, since stream_loop leaves at once when run is not 1.
  g_venc_stream_ctl.run = 1;
  g_venc_stream_ctl.chn_cnt = chn_cnt;
  g_venc_stream_ctl.frame_rate = frame_rate;
  g_setup_report.reset();
  pthread_t tid{};
  int ret = kv_thread_start(&tid, "hi_Proc_Svc_t", SAMPLE_COMM_VENC_GetVencStreamProc_Svc_t, &g_venc_stream_ctl,
                            false);
  if (ret != 0) {
    g_venc_stream_ctl.run = 0;
    return ret;
  }
  // The set-up (attributes, descriptor) decides whether the encoder start succeeded.
  if (g_setup_report.wait() != 0) {
    // The thread has reported its failure and is returning, so this join is short; it collects the
    // thread, whose handle is stored nowhere else.
    pthread_join(tid, nullptr);
    g_venc_stream_ctl.run = 0;
    return -1;
  }
  g_venc_stream_thread = tid;
  return 0;
}

int32_t SAMPLE_COMM_VENC_JoinStreamThread() {
  // Makes the call harmless when nothing runs, so the launcher can make it every time.
  if (g_venc_stream_ctl.run != 1) return 0;
  // Must precede the signal: a thread woken while run is still 1 would drain the signal and wait
  // again.
  g_venc_stream_ctl.run = 0;
  g_stream_wake.signal();  // the thread leaves its wait now, not after up to 2 s
  if (g_venc_stream_thread != 0) {
    // A frame in progress is still finished and released, and the thread's files are closed,
    // before this returns.
    pthread_join(g_venc_stream_thread, nullptr);
    g_venc_stream_thread = 0;
  }
  return 0;
}

// ---- routines of the same family that the sequences do not use ----

int32_t SAMPLE_COMM_VENC_StartStreamThread(int32_t chn_cnt) {
  // The rate is only stored in the control record; the thread's loop does not read it.
  return SAMPLE_COMM_VENC_LaunchStreamThread(chn_cnt, 0);
}

// Does not use g_setup_report, so a failed set-up shows only in the log and in the thread ending.
void* SAMPLE_COMM_VENC_GetVencStreamProc(void* arg) {
  auto* ctl = static_cast<VencStreamCtl*>(arg);
  g_device.stream_active = 0;
  int32_t count = ctl->chn_cnt;
  if (count >= MPP_VENC_CHN_COUNT || count < 0) {
    hal_printf("input count invaild\n");
    return nullptr;
  }
  std::vector<ChnState> chns(static_cast<size_t>(count));
  for (int32_t n = 0; n < count; ++n) {
    if (!setup_channel(n, chns[static_cast<size_t>(n)], "stream_chn%d%s", 1)) {
      close_files(chns);
      return nullptr;
    }
  }
  stream_loop(ctl, chns, false, [&](size_t n, VencStream& s) {
    // A missing file, or a payload type that cannot be written, ends the pass, but fetch_frame
    // still releases the frame.
    if (!chns[n].files[0] || SAMPLE_COMM_VENC_WriteStreamByType(chns[n].payload_type, chns[n].files[0], &s) != 0) {
      hal_printf("save stream failed!\n");
      return false;
    }
    return true;
  });
  close_files(chns);
  return nullptr;
}

// Returns as soon as the thread is created, without waiting for its set-up. Run flag, wake and
// handle are the FIFO thread's, so SAMPLE_COMM_VENC_JoinStreamThread stops this one too.
int32_t SAMPLE_COMM_VENC_StartFileThread(int32_t chn_cnt) {
  g_stream_wake.drain();
  g_venc_stream_ctl.run = 1;
  g_venc_stream_ctl.chn_cnt = chn_cnt;
  pthread_t tid{};
  int ret = kv_thread_start(&tid, "hi_GetStream", SAMPLE_COMM_VENC_GetVencStreamProc, &g_venc_stream_ctl, false);
  if (ret == 0) g_venc_stream_thread = tid;
  return ret;
}

int32_t SAMPLE_COMM_VENC_WritePacks(FILE* file, const VencStream* stream) {
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const VencPack& p = stream->packs[i];
    // offset counts leading bytes to leave out: len 100 with offset 4 writes 96 bytes from addr +
    // 4. The test also keeps the unsigned difference from wrapping when offset exceeds len.
    if (p.offset < p.len) std::fwrite(p.addr + p.offset, 1, p.len - p.offset, file);
    std::fflush(file);
  }
  return 0;
}

int32_t SAMPLE_COMM_VENC_WriteH264Packs(FILE* file, const VencStream* stream) {
  return SAMPLE_COMM_VENC_WritePacks(file, stream);
}
int32_t SAMPLE_COMM_VENC_WriteH265Packs(FILE* file, const VencStream* stream) {
  return SAMPLE_COMM_VENC_WritePacks(file, stream);
}
int32_t SAMPLE_COMM_VENC_WriteMjpegPacks(FILE* file, const VencStream* stream) {
  return SAMPLE_COMM_VENC_WritePacks(file, stream);
}
int32_t SAMPLE_COMM_VENC_WriteJpegPacks(FILE* file, const VencStream* stream) {
  return SAMPLE_COMM_VENC_WritePacks(file, stream);
}

int32_t SAMPLE_COMM_VENC_WriteStreamByType(int32_t payload_type, FILE* file, const VencStream* stream) {
  switch (payload_type) {
    case MPP_PT_H264: return SAMPLE_COMM_VENC_WriteH264Packs(file, stream);
    case MPP_PT_H265: return SAMPLE_COMM_VENC_WriteH265Packs(file, stream);
    case MPP_PT_MJPEG: return SAMPLE_COMM_VENC_WriteMjpegPacks(file, stream);
    default: return -1;
  }
}

int32_t SAMPLE_COMM_VENC_SaveFile(FILE* file, const VencStreamBufInfo* buf_info, const VencStream* stream) {
  // Without buffer information the start is null, which turns off the wrap handling below, and
  // each pack is written in one piece.
  auto* buf_start = static_cast<const uint8_t*>(buf_info ? buf_info->user_addr : nullptr);
  uint32_t buf_size = buf_info ? buf_info->buf_size : 0;
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const VencPack& p = stream->packs[i];
    const uint8_t* data = p.addr + p.offset;
    size_t len = p.len > p.offset ? p.len - p.offset : 0;
    // A pack that runs past the end of the stream buffer continues at its start.
    if (buf_start && data >= buf_start && data < buf_start + buf_size &&
        static_cast<size_t>(buf_start + buf_size - data) < len) {
      // For a 1000-byte buffer, a pack of 150 bytes at position 900 has first = 100; the other 50
      // come from the start of the buffer.
      size_t first = static_cast<size_t>(buf_start + buf_size - data);
      if (std::fwrite(data, 1, first, file) != first || std::fwrite(buf_start, 1, len - first, file) != len - first) {
        hal_printf("fwrite err %d\n", -1);
        return -1;
      }
    } else if (len && std::fwrite(data, 1, len, file) != len) {
      hal_printf("fwrite err %d\n", -1);
      return -1;
    }
    std::fflush(file);
  }
  return 0;
}

int32_t SAMPLE_COMM_VENC_SnapStart(int32_t venc_chn, const MppSize* size) {
  return sample_venc_create_snap_chn(venc_chn, size, __func__, __LINE__);
}

int32_t SAMPLE_COMM_VENC_SnapStop(int32_t venc_chn) { return sample_venc_stop_chn(venc_chn, __func__, __LINE__); }

int32_t SAMPLE_COMM_VENC_SaveSnap(const VencStreamBufInfo* buf_info, const VencStream* stream) {
  // Moves on only after a complete save, so a failed snapshot's number, and its file, are used
  // again by the next one.
  static int snap_count = 0;
  char name[32];
  std::snprintf(name, sizeof name, "snap_%d.jpg", snap_count);
  FILE* f = std::fopen(port_path(name).c_str(), "wb");
  if (!f) {
    HAL_PRT("open file err\n");
    return -1;
  }
  int32_t ret = SAMPLE_COMM_VENC_SaveFile(f, buf_info, stream);
  std::fclose(f);
  if (ret != 0) {
    HAL_PRT("save snap picture failed!\n");
    return -1;
  }
  ++snap_count;
  return 0;
}

int32_t SAMPLE_COMM_VENC_SnapProcess(int32_t venc_chn) {
  // Asks the channel to take one picture only.
  VencRecvPicParam recv{1};
  int32_t ret = HI_MPI_VENC_StartRecvPicEx(venc_chn, &recv);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VENC_StartRecvPicEx faild with%#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  int fd = HI_MPI_VENC_GetFd(venc_chn);
  if (fd < 0) {
    HAL_PRT("HI_MPI_VENC_GetFd faild with%#x!\n", static_cast<unsigned>(fd));
    return -1;
  }
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(fd, &fds);
  timeval tv{2, 0};
  int r = select(fd + 1, &fds, nullptr, nullptr, &tv);
  if (r < 0) {
    HAL_PRT("snap select failed!\n");
    return -1;
  }
  if (r == 0) {
    HAL_PRT("snap time out!\n");
    return -1;
  }
  VencChnStat stat{};
  ret = HI_MPI_VENC_Query(venc_chn, &stat);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VENC_Query failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  // The result is 0 although no picture was saved, so 0 alone does not prove that a file exists.
  if (stat.cur_packs == 0) {
    HAL_PRT("NOTE: Current  frame is NULL!\n");
    return 0;
  }
  VencStream stream;
  std::memset(&stream, 0, sizeof stream);
  stream.packs = static_cast<VencPack*>(std::malloc(sizeof(VencPack) * stat.cur_packs));
  if (!stream.packs) {
    HAL_PRT("malloc memory failed!\n");
    return -1;
  }
  stream.pack_count = stat.cur_packs;
  // -1 waits without limit; select has already reported the channel readable.
  ret = HI_MPI_VENC_GetStream(venc_chn, &stream, -1);
  if (ret != 0) {
    std::free(stream.packs);
    HAL_PRT("HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  VencStreamBufInfo buf_info{};
  // SAMPLE_COMM_VENC_SaveFile needs the buffer's start and size to follow a pack that wraps round
  // its end.
  ret = HI_MPI_VENC_GetStreamBufInfo(venc_chn, &buf_info);
  if (ret != 0) {
    HI_MPI_VENC_ReleaseStream(venc_chn, &stream);
    std::free(stream.packs);
    HAL_PRT("HI_MPI_VENC_GetStreamBufInfo failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  // The result is looked at only after the release and the free, so a failed save does not keep
  // the frame.
  int32_t saved = SAMPLE_COMM_VENC_SaveSnap(&buf_info, &stream);
  ret = HI_MPI_VENC_ReleaseStream(venc_chn, &stream);
  std::free(stream.packs);
  if (saved != 0) return -1;
  if (ret != 0) {
    HAL_PRT("HI_MPI_VENC_ReleaseStream failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  ret = HI_MPI_VENC_StopRecvPic(venc_chn);
  if (ret != 0) {
    HAL_PRT("HI_MPI_VENC_StopRecvPic failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

void SAMPLE_COMM_VENC_ReadYuvPlanes(FILE* file, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t width, uint32_t height,
                                    uint32_t luma_stride, uint32_t chroma_stride) {
  if (!file) return;
  // The file holds rows without padding, while rows in memory lie luma_stride apart, so each is
  // read separately. A short read stops everything and leaves the remaining rows as they were.
  for (uint32_t row = 0; row < height; ++row)
    if (std::fread(y + row * luma_stride, 1, width, file) != width) {
      hal_printf("fread failed\n");
      return;
    }
  // All of U comes before all of V, each half as wide and half as high: 1920x1080 gives 540 rows
  // of 960 bytes per plane.
  for (uint32_t row = 0; row < height / 2; ++row)
    if (std::fread(u + row * chroma_stride, 1, width / 2, file) != width / 2) {
      hal_printf("fread failed\n");
      return;
    }
  for (uint32_t row = 0; row < height / 2; ++row)
    if (std::fread(v + row * chroma_stride, 1, width / 2, file) != width / 2) {
      hal_printf("fread failed\n");
      return;
    }
}

int32_t SAMPLE_COMM_VENC_PlanarToSemiPlanar(uint8_t* /*y*/, uint32_t /*luma_stride*/, uint8_t* u, uint32_t u_stride,
                                            uint8_t* v, uint32_t /*v_stride*/, uint32_t /*width*/, uint32_t height) {
  // u_stride is the stride of a full interleaved row, so half of it is one planar row: 1920 and
  // height 1080 give 960 * 540 = 518400 bytes.
  size_t plane = static_cast<size_t>(u_stride / 2) * (height / 2);
  // Asks for at least one byte, because malloc(0) may return null and would look like a failure.
  // Copies are needed since the output overwrites both inputs.
  auto* cu = static_cast<uint8_t*>(std::malloc(plane ? plane : 1));
  auto* cv = static_cast<uint8_t*>(std::malloc(plane ? plane : 1));
  if (!cu || !cv) {
    hal_printf("malloc buf failed\n");
    std::free(cu);
    std::free(cv);
    return -1;
  }
  std::memcpy(cu, u, plane);
  std::memcpy(cv, v, plane);
  for (size_t i = 0; i < 2 * plane; ++i) {
    // Even positions take V and odd ones U. With plane = 4, u becomes V0 U0 V1 U1 and v becomes V2
    // U2 V3 U3.
    uint8_t value = (i % 2) ? cu[i / 2] : cv[i / 2];
    if (i < plane)
      u[i] = value;
    else
      v[i - plane] = value;
  }
  std::free(cu);
  std::free(cv);
  return 0;
}
