// Encoder channels of the emulated platform: one libx264 encoder per H.264 channel, created
// and destroyed with it, and libjpeg for JPEG channels. A receiving channel takes frames
// from its binding and those sent to it, applies its destination frame-rate control,
// encodes, and queues the frame in the channel's stream buffer: an H.264 frame as its NAL
// units, each a pack with a 4-byte start code; a JPEG picture as one pack holding the
// whole file. GetFd gives an eventfd that reads as long as encoded frames wait.
#include <cstdint>
#include <cstdio>
#include <csetjmp>
extern "C" {
#include <jpeglib.h>
#include <x264.h>
}

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

constexpr size_t kInputDepth = 2;
constexpr int kJpegQuality = 90;
constexpr size_t kMaxQueuedFrames = 32;
constexpr size_t kEncodeHistory = 1024;

struct PackInfo {
  uint32_t off;   // from the start of the frame's region
  uint32_t len;
  uint32_t type;  // NAL unit type
};

struct EncodedFrame {
  uint32_t off = 0;   // region in the stream buffer
  uint32_t size = 0;
  std::vector<PackInfo> packs;
  uint64_t pts = 0;
  uint32_t seq = 0;
};

struct Channel : Sink {
  int chn = 0;
  VencChnAttr attr{};
  bool jpeg = false;  // a JPEG channel (libjpeg), else H.264 (libx264)
  int width = 0, height = 0;
  int src_rate = 0, dst_rate = 0, gop = 0, kbps = 0, profile = 0;

  std::mutex m;
  std::condition_variable cv_in;
  std::condition_variable cv_out;
  std::deque<FramePtr> in;
  bool quit = false;
  bool receiving = false;
  int recv_left = -1;  // pictures still to take (-1: no limit)
  FrameRateCtl frc;

  std::vector<uint8_t> ring;
  std::deque<EncodedFrame> out;
  std::optional<EncodedFrame> held;
  VencPack* held_packs = nullptr;
  uint32_t seq = 0;
  uint64_t frames_encoded = 0;  // under m
  std::deque<MppEmuEncodeRecord> history;  // under m: the last encodes, oldest first
  int64_t next_pts = 0;          // the worker's own
  int efd = -1;

  x264_t* enc = nullptr;
  MppEmuX264Params x264_params{};  // read back once the encoder is open
  std::thread worker;

  MppSize wanted_size() override {
    return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  }

  void push(const FramePtr& f) override { take(f); }

  // Queues a picture for the encoder; false when the channel takes none now (not receiving,
  // or every picture a StartRecvPicEx asked for already taken).
  bool take(const FramePtr& f) {
    {
      std::lock_guard<std::mutex> g(m);
      if (quit || !receiving || recv_left == 0) return false;
      if (!frc.keep()) return true;
      if (recv_left > 0) --recv_left;
      if (in.size() >= kInputDepth) {
        ++g_dropped;
        if (in.front()->captured) ++g_capture_dropped;
        in.pop_front();
      }
      in.push_back(f);
    }
    cv_in.notify_one();
    return true;
  }

  // Finds room for size bytes after the queued frames; false when the buffer is full.
  bool place_locked(uint32_t size, uint32_t* off) {
    if (size > ring.size()) return false;
    const EncodedFrame* oldest = held ? &*held : (out.empty() ? nullptr : &out.front());
    const EncodedFrame* newest = out.empty() ? (held ? &*held : nullptr) : &out.back();
    if (!oldest) {
      *off = 0;
      return true;
    }
    uint32_t head = oldest->off, tail = newest->off + newest->size;
    bool wrapped = newest->off < oldest->off;
    if (!wrapped) {
      if (ring.size() - tail >= size) {
        *off = tail;
        return true;
      }
      if (head >= size) {
        *off = 0;
        return true;
      }
      return false;
    }
    if (head >= tail && head - tail >= size) {
      *off = tail;
      return true;
    }
    return false;
  }

  void run();
  void encode(const FramePtr& f, Scaler& scaler);
  void encode_jpeg(const FramePtr& f, Scaler& scaler);
  // Under m: counts an encoded frame of ef.size bytes and finds its room in the stream
  // buffer (ef.off); where its bytes go, or nullptr when it is dropped (the buffer is full).
  uint8_t* reserve_locked(EncodedFrame& ef, uint64_t took, uint32_t frame_no);
  // Under m: the frame whose bytes are in place waits for GetStream.
  void commit_locked(EncodedFrame ef);
};

struct VencState {
  std::shared_ptr<Channel> chn[MPP_VENC_CHN_COUNT];
};

VencState& st() {
  static auto* s = new VencState;
  return *s;
}

int32_t venc_err(uint32_t r) { return err(MPP_MOD_VENC, r); }

void Channel::encode(const FramePtr& frame, Scaler& scaler) {
  FramePtr f = scaler.scale(frame, width, height);
  if (!f) return;
  x264_picture_t pic, pic_out;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = const_cast<uint8_t*>(f->y());
  pic.img.plane[1] = const_cast<uint8_t*>(f->uv());
  pic.img.i_stride[0] = f->width;
  pic.img.i_stride[1] = f->width;
  pic.i_pts = next_pts++;
  x264_nal_t* nals = nullptr;
  int n = 0;
  const uint64_t t0 = now_us();
  int bytes = x264_encoder_encode(enc, &nals, &n, &pic, &pic_out);
  const uint64_t t1 = now_us();
  const uint64_t took = t1 - t0;
  if (bytes <= 0 || n <= 0) return;
  emu_stage_stamp(EMU_STAGE_ENCODE, f->pts_us, t0, t1);

  // Every NAL unit gets a 4-byte start code of its own.
  EncodedFrame ef;
  ef.pts = f->pts_us;
  uint32_t total = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = nals[i].p_payload;
    int len = nals[i].i_payload;
    int sc = (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ? 4
             : (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)           ? 3
                                                                           : 0;
    uint32_t plen = static_cast<uint32_t>(len - sc) + 4;
    ef.packs.push_back({total, plen, static_cast<uint32_t>(nals[i].i_type)});
    total += plen;
  }
  ef.size = total;
  std::lock_guard<std::mutex> g(m);
  uint8_t* dst = reserve_locked(ef, took, f->frame_no);
  if (!dst) return;
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = nals[i].p_payload;
    uint32_t plen = ef.packs[i].len;
    uint8_t* at = dst + ef.packs[i].off;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(at, kStart, 4);
    std::memcpy(at + 4, p + (nals[i].i_payload - (plen - 4)), plen - 4);
  }
  commit_locked(std::move(ef));
}

uint8_t* Channel::reserve_locked(EncodedFrame& ef, uint64_t took, uint32_t frame_no) {
  if (quit) return nullptr;
  ++frames_encoded;
  ++g_encoded;
  if (history.size() >= kEncodeHistory) history.pop_front();
  history.push_back({frame_no, static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX)), ef.size});
  if (out.size() >= kMaxQueuedFrames || !place_locked(ef.size, &ef.off)) {
    ++g_dropped;  // the stream buffer is full: nobody takes the stream
    return nullptr;
  }
  return ring.data() + ef.off;
}

void Channel::commit_locked(EncodedFrame ef) {
  ef.seq = seq++;
  out.push_back(std::move(ef));
  uint64_t one = 1;
  if (::write(efd, &one, sizeof one) != sizeof one) {
  }
  cv_out.notify_all();
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpeg_silent(j_common_ptr) {}

// Compresses w x h RGB24 rows (w * 3 bytes each) into a baseline JFIF file; false when
// libjpeg gives up. Only *out changes after the jump is set.
bool jpeg_compress(const uint8_t* rgb, int w, int h, std::vector<uint8_t>* out) {
  jpeg_compress_struct c;
  std::memset(&c, 0, sizeof c);
  JpegError jerr;
  c.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpeg_fail;
  jerr.mgr.output_message = jpeg_silent;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kJpegQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(mem, mem + size);
  std::free(mem);
  return true;
}

// One picture as a JPEG file at the channel's size: one pack.
void Channel::encode_jpeg(const FramePtr& frame, Scaler& scaler) {
  FramePtr f = scaler.scale(frame, width, height);
  if (!f) return;
  const uint64_t t0 = now_us();
  std::vector<uint8_t> rgb(static_cast<size_t>(f->width) * f->height * 3);
  std::vector<uint8_t> file;
  if (!frame_to_rgb(*f, f->width, f->height, rgb.data(), f->width * 3) ||
      !jpeg_compress(rgb.data(), f->width, f->height, &file)) {
    ++g_dropped;
    return;
  }
  const uint64_t t1 = now_us();
  EncodedFrame ef;
  ef.pts = f->pts_us;
  ef.size = static_cast<uint32_t>(file.size());
  ef.packs.push_back({0, ef.size, MPP_JPEG_PACK_PICTURE});
  std::lock_guard<std::mutex> g(m);
  uint8_t* dst = reserve_locked(ef, t1 - t0, f->frame_no);
  if (!dst) return;
  std::memcpy(dst, file.data(), file.size());
  commit_locked(std::move(ef));
}

void Channel::run() {
  char name[16];
  std::snprintf(name, sizeof name, "emu_venc%d", chn);
  name_thread(name);
  Scaler scaler;
  for (;;) {
    FramePtr f;
    {
      std::unique_lock<std::mutex> lk(m);
      cv_in.wait(lk, [&] { return quit || !in.empty(); });
      if (quit) return;
      f = std::move(in.front());
      in.pop_front();
    }
    if (jpeg)
      encode_jpeg(f, scaler);
    else
      encode(f, scaler);
  }
}

void close_channel(std::shared_ptr<Channel> c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->quit = true;
    c->in.clear();
  }
  c->cv_in.notify_all();
  c->cv_out.notify_all();
  if (c->worker.joinable()) c->worker.join();
  if (c->enc) x264_encoder_close(c->enc);
  c->enc = nullptr;
  if (c->efd >= 0) ::close(c->efd);
  c->efd = -1;
}

bool chn_ok(int32_t chn) { return chn >= 0 && chn < MPP_VENC_CHN_COUNT; }

// The channel if it exists (under the core lock).
std::shared_ptr<Channel> find_locked(int32_t chn) { return chn_ok(chn) ? st().chn[chn] : nullptr; }

// Checks an H.264 channel and fills the encoder settings from it.
bool h264_settings(const VencChnAttr& a, Channel* c) {
  const VencAttrH26x& h = a.codec.h26x;
  if (h.pic_width < 64 || h.pic_height < 64 || h.pic_width > h.max_width ||
      h.pic_height > h.max_height || h.max_width > 4096 || h.max_height > 4096 ||
      (h.pic_width & 1) || (h.pic_height & 1))
    return false;
  if (h.profile > 2 || h.by_frame > 1) return false;
  if (h.buf_size < h.pic_width * h.pic_height || h.buf_size > (64u << 20)) return false;
  c->width = static_cast<int>(h.pic_width);
  c->height = static_cast<int>(h.pic_height);
  c->profile = static_cast<int>(h.profile);
  uint32_t gop, src, dst, rate;
  switch (a.rc_mode) {
    case MPP_RC_H264_CBR:
      gop = a.rc.cbr.gop, src = a.rc.cbr.src_frame_rate, dst = a.rc.cbr.dst_frame_rate;
      rate = a.rc.cbr.bit_rate;
      if (a.rc.cbr.stat_time < 1 || a.rc.cbr.stat_time > 60 || a.rc.cbr.flut_level > 5) return false;
      break;
    case MPP_RC_H264_VBR:
      gop = a.rc.vbr.gop, src = a.rc.vbr.src_frame_rate, dst = a.rc.vbr.dst_frame_rate;
      rate = a.rc.vbr.max_bit_rate;
      break;
    case MPP_RC_H264_AVBR:
      gop = a.rc.avbr.gop, src = a.rc.avbr.src_frame_rate, dst = a.rc.avbr.dst_frame_rate;
      rate = a.rc.avbr.max_bit_rate;
      break;
    case MPP_RC_H264_FIXQP:
      gop = a.rc.fixqp.gop, src = a.rc.fixqp.src_frame_rate, dst = a.rc.fixqp.dst_frame_rate;
      rate = 0;
      if (a.rc.fixqp.iqp > 51 || a.rc.fixqp.pqp > 51) return false;
      break;
    default:
      return false;
  }
  if (gop < 1 || gop > 65536 || src < 1 || src > 240 || dst < 1 || dst > src) return false;
  if (a.rc_mode != MPP_RC_H264_FIXQP && (rate < 2 || rate > 204800)) return false;
  // GOP modes: 0 normal P, 1 dual P, 2 smart P; kept with the channel, every mode encodes
  // as normal P here.
  if (a.gop_mode < 0 || a.gop_mode > 2) return false;
  c->gop = static_cast<int>(gop);
  c->src_rate = static_cast<int>(src);
  c->dst_rate = static_cast<int>(dst);
  c->kbps = static_cast<int>(rate);
  return true;
}

// Checks a JPEG channel: a picture of even size within its maximum, a stream buffer that
// holds at least one byte a pixel, no rate control and no GOP (a JPEG channel has neither).
bool jpeg_settings(const VencChnAttr& a, Channel* c) {
  const VencAttrJpeg& j = a.codec.jpeg;
  if (j.pic_width < 64 || j.pic_height < 64 || j.pic_width > j.max_width || j.pic_height > j.max_height ||
      j.max_width > 4096 || j.max_height > 4096 || (j.pic_width & 1) || (j.pic_height & 1))
    return false;
  if (j.by_frame > 1 || j.reserved != 0) return false;
  if (j.buf_size < j.pic_width * j.pic_height || j.buf_size > (64u << 20)) return false;
  if (a.rc_mode != 0 || a.gop_mode != 0) return false;
  c->width = static_cast<int>(j.pic_width);
  c->height = static_cast<int>(j.pic_height);
  return true;
}

// The unit's encoder is hardware with time to spare at 1080p45; libx264 gets there on a
// two-core PC with its fastest analysis ("ultrafast": one reference, diamond search, no
// sub-pixel refinement, no deblocking), zero latency (no look-ahead, no B-frames, one
// picture in and one out) and four slices encoded side by side. What goes out is what
// the unit sends: the profile the channel asks for, CBR at the channel's rate with the
// VBV at that rate and one second deep, the channel's GOP as IDR pictures only, Annex-B.
// Entropy coding is CAVLC, which Main and High allow and which costs far less than CABAC
// at these rates; simple weighted prediction of P pictures is a Main tool that costs
// little, and is what makes libx264 mark the stream Main rather than Baseline. High adds
// the 8x8 transform, which is what makes it High.
x264_t* open_encoder(const Channel& c, const VencChnAttr& a) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = c.width;
  p.i_height = c.height;
  p.i_csp = X264_CSP_NV12;
  // Slices side by side rather than pictures: a frame thread holds a picture of its own,
  // one more picture's time through the encoder for each, and on loaded cores the tail
  // grows with it. Four slices kept the tail shortest of 1, 2 and 4 on two busy cores.
  p.i_threads = 4;
  p.b_sliced_threads = 1;
  p.i_fps_num = static_cast<uint32_t>(c.dst_rate);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(c.dst_rate);
  p.b_vfr_input = 0;
  p.i_keyint_max = c.gop;
  p.i_keyint_min = c.gop;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.b_open_gop = 0;
  p.b_aud = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;  // SPS and PPS before every IDR
  p.b_cabac = 0;
  p.analyse.i_weighted_pred = c.profile >= 1 ? X264_WEIGHTP_SIMPLE : X264_WEIGHTP_NONE;
  p.analyse.b_transform_8x8 = c.profile >= 2;
  if (a.rc_mode == MPP_RC_H264_FIXQP) {
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = static_cast<int>(a.rc.fixqp.pqp);
  } else {
    // Constant bit rate: bit rate = VBV maximum rate = VBV buffer (one second).
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = c.kbps;
    p.rc.i_vbv_max_bitrate = c.kbps;
    p.rc.i_vbv_buffer_size = c.kbps;
  }
  static const char* kProfiles[3] = {"baseline", "main", "high"};
  if (x264_param_apply_profile(&p, kProfiles[c.profile]) < 0) return nullptr;
  // Opened from a thread of the encoder's name: its worker threads take their name from it.
  x264_t* enc = nullptr;
  std::thread([&] {
    name_thread("emu_x264");
    enc = x264_encoder_open(&p);
  }).join();
  return enc;
}

MppEmuX264Params read_back(x264_t* enc) {
  x264_param_t p;
  x264_encoder_parameters(enc, &p);
  MppEmuX264Params r{};
  r.bitrate_kbps = p.rc.i_rc_method == X264_RC_CQP ? 0 : p.rc.i_bitrate;
  r.vbv_max_kbps = p.rc.i_vbv_max_bitrate;
  r.vbv_buffer_kbit = p.rc.i_vbv_buffer_size;
  r.keyint_max = p.i_keyint_max;
  r.bframes = p.i_bframe;
  r.fps_num = static_cast<int>(p.i_fps_num);
  r.fps_den = static_cast<int>(p.i_fps_den);
  r.threads = p.i_threads;
  r.cabac = p.b_cabac != 0;
  r.annexb = p.b_annexb != 0;
  r.repeat_headers = p.b_repeat_headers != 0;
  r.aud = p.b_aud != 0;
  r.delayed_frames = x264_encoder_maximum_delayed_frames(enc);
  return r;
}

}  // namespace

int venc_live_locked() {
  int n = 0;
  for (auto& c : st().chn) n += c ? 1 : 0;
  return n;
}

void venc_release_all() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    Guard g(core_lock());
    for (int i = 0; i < MPP_VENC_CHN_COUNT; ++i) {
      if (!st().chn[i]) continue;
      sink_detach({MPP_MOD_VENC, 0, i});
      all.push_back(std::move(st().chn[i]));
    }
  }
  for (auto& c : all) close_channel(c);
}

}  // namespace mppemu

using namespace mppemu;

int32_t HI_MPI_VENC_CreateChn(int32_t chn, const VencChnAttr* attr) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!attr) return venc_err(MPP_REASON_NO_POINTER);
  if (attr->payload_type != MPP_PT_H264 && attr->payload_type != MPP_PT_JPEG) return venc_err(MPP_REASON_UNSUPPORTED);
  auto c = std::make_shared<Channel>();
  c->chn = chn;
  c->attr = *attr;
  c->jpeg = attr->payload_type == MPP_PT_JPEG;
  if (!(c->jpeg ? jpeg_settings(*attr, c.get()) : h264_settings(*attr, c.get()))) return venc_err(MPP_REASON_BAD_ATTR);
  {
    Guard g(core_lock());
    if (!system_ready_locked()) return venc_err(MPP_REASON_NOT_STARTED);
    if (st().chn[chn]) return venc_err(MPP_REASON_EXISTS);
  }
  c->frc.set(c->src_rate, c->dst_rate);
  c->ring.assign(c->jpeg ? attr->codec.jpeg.buf_size : attr->codec.h26x.buf_size, 0);
  c->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (!c->jpeg) c->enc = open_encoder(*c, *attr);
  if (c->efd < 0 || (!c->jpeg && !c->enc)) {
    close_channel(c);
    return venc_err(c->efd < 0 ? MPP_REASON_NO_MEMORY : MPP_REASON_BAD_ATTR);
  }
  if (c->enc) c->x264_params = read_back(c->enc);
  c->worker = std::thread([p = c.get()] { p->run(); });
  {
    Guard g(core_lock());
    if (!st().chn[chn]) {
      st().chn[chn] = c;
      return 0;
    }
  }
  close_channel(c);  // made by another thread meanwhile
  return venc_err(MPP_REASON_EXISTS);
}

int32_t HI_MPI_VENC_DestroyChn(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = st().chn[chn];
    if (!c) return venc_err(MPP_REASON_MISSING);
    {
      std::lock_guard<std::mutex> cg(c->m);
      if (c->receiving) return venc_err(MPP_REASON_WRONG_STATE);  // stop receiving first
    }
    st().chn[chn].reset();
  }
  close_channel(c);
  return 0;
}

int32_t HI_MPI_VENC_GetChnAttr(int32_t chn, VencChnAttr* attr) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!attr) return venc_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  auto c = find_locked(chn);
  if (!c) return venc_err(MPP_REASON_MISSING);
  *attr = c->attr;
  return 0;
}

static int32_t start_recv(int32_t chn, int pictures) {
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  auto c = find_locked(chn);
  if (!c) return venc_err(MPP_REASON_MISSING);
  {
    std::lock_guard<std::mutex> cg(c->m);
    c->receiving = true;
    c->recv_left = pictures;
    c->frc.set(c->src_rate, c->dst_rate);
  }
  sink_attach({MPP_MOD_VENC, 0, chn}, c);
  return 0;
}

int32_t HI_MPI_VENC_StartRecvPic(int32_t chn) {
  MPP_ENTRY();
  return start_recv(chn, -1);
}

int32_t HI_MPI_VENC_StartRecvPicEx(int32_t chn, const VencRecvPicParam* param) {
  MPP_ENTRY();
  if (!param) return venc_err(MPP_REASON_NO_POINTER);
  if (param->recv_pic_num < 1) return venc_err(MPP_REASON_BAD_ATTR);
  return start_recv(chn, param->recv_pic_num);
}

int32_t HI_MPI_VENC_StopRecvPic(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  auto c = find_locked(chn);
  if (!c) return venc_err(MPP_REASON_MISSING);
  sink_detach({MPP_MOD_VENC, 0, chn});
  std::lock_guard<std::mutex> cg(c->m);
  c->receiving = false;  // a channel that does not receive stops without error
  c->in.clear();
  return 0;
}

int32_t mpp_venc_send_frame(int32_t chn, const VideoFrameInfo* frame, int32_t timeout_ms) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!frame) return venc_err(MPP_REASON_NO_POINTER);
  if (timeout_ms < -1) return venc_err(MPP_REASON_BAD_ATTR);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return venc_err(MPP_REASON_MISSING);
  // The encoder reads the picture where the record says it lies, at the channel's size.
  if (frame->frame.width != static_cast<uint32_t>(c->width) || frame->frame.height != static_cast<uint32_t>(c->height))
    return venc_err(MPP_REASON_BAD_ATTR);
  FramePtr f = read_video_frame(frame->frame);
  if (!f)
    return venc_err(frame->frame.pixel_format != MPP_PIXEL_YUV420SP ? MPP_REASON_UNSUPPORTED
                                                                      : MPP_REASON_BAD_ADDRESS);
  if (!c->take(f)) return venc_err(MPP_REASON_WRONG_STATE);  // not receiving pictures
  return 0;
}

int32_t HI_MPI_VENC_GetFd(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  auto c = find_locked(chn);
  if (!c) return venc_err(MPP_REASON_MISSING);
  return c->efd;
}

int32_t HI_MPI_VENC_Query(int32_t chn, VencChnStat* stat) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!stat) return venc_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return venc_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> cg(c->m);
  *stat = VencChnStat{};
  stat->left_pics = static_cast<uint32_t>(c->in.size());
  for (auto& f : c->out) stat->left_stream_bytes += f.size;
  stat->left_stream_frames = static_cast<uint32_t>(c->out.size());
  stat->cur_packs = c->out.empty() ? 0 : static_cast<uint32_t>(c->out.front().packs.size());
  return 0;
}

int32_t HI_MPI_VENC_GetStream(int32_t chn, VencStream* stream, int32_t timeout_ms) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!stream || !stream->packs) return venc_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return venc_err(MPP_REASON_MISSING);
  std::unique_lock<std::mutex> lk(c->m);
  if (c->held) return venc_err(MPP_REASON_WRONG_STATE);  // the last frame was not released
  auto ready = [&] { return c->quit || !c->out.empty(); };
  if (timeout_ms < 0)
    c->cv_out.wait(lk, ready);
  else if (timeout_ms > 0)
    c->cv_out.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
  if (c->quit) return venc_err(MPP_REASON_MISSING);
  if (c->out.empty()) return venc_err(MPP_REASON_EMPTY);
  EncodedFrame& f = c->out.front();
  if (stream->pack_count < f.packs.size()) return venc_err(MPP_REASON_BAD_ATTR);
  const uint32_t phys_base = 0xB0000000u + static_cast<uint32_t>(chn) * 0x01000000u;
  for (size_t i = 0; i < f.packs.size(); ++i) {
    VencPack& p = stream->packs[i];
    p = VencPack{};
    p.phys_addr = phys_base + f.off + f.packs[i].off;
    p.addr = c->ring.data() + f.off + f.packs[i].off;
    p.len = f.packs[i].len;
    p.pts = f.pts;
    p.frame_end = i + 1 == f.packs.size();
    p.data_type = f.packs[i].type;
    p.offset = 0;
    p.data_num = 1;
  }
  stream->pack_count = static_cast<uint32_t>(f.packs.size());
  stream->seq = f.seq;
  c->held = std::move(f);
  c->held_packs = stream->packs;
  c->out.pop_front();
  uint64_t v;
  if (::read(c->efd, &v, sizeof v) != sizeof v) {
  }
  return 0;
}

int32_t HI_MPI_VENC_ReleaseStream(int32_t chn, VencStream* stream) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!stream) return venc_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return venc_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> lk(c->m);
  if (!c->held) return venc_err(MPP_REASON_WRONG_STATE);  // nothing was got
  if (stream->packs != c->held_packs || stream->seq != c->held->seq ||
      stream->pack_count != c->held->packs.size())
    return venc_err(MPP_REASON_BAD_ATTR);  // not the stream of the last get
  c->held.reset();
  c->held_packs = nullptr;
  return 0;
}

int32_t HI_MPI_VENC_GetStreamBufInfo(int32_t chn, VencStreamBufInfo* info) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!info) return venc_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  auto c = find_locked(chn);
  if (!c) return venc_err(MPP_REASON_MISSING);
  info->phys_addr = 0xB0000000u + static_cast<uint32_t>(chn) * 0x01000000u;
  info->user_addr = c->ring.data();
  info->buf_size = static_cast<uint32_t>(c->ring.size());
  return 0;
}

int32_t HI_MPI_VENC_SetIntraRefresh(int32_t chn, const VencIntraRefresh* refresh) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return venc_err(MPP_REASON_BAD_CHN);
  if (!refresh) return venc_err(MPP_REASON_NO_POINTER);
  if ((refresh->refresh_enable != 0 && refresh->refresh_enable != 1) || refresh->req_iqp > 51)
    return venc_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!find_locked(chn)) return venc_err(MPP_REASON_MISSING);
  return 0;  // accepted; the emulated encoder keeps refreshing with IDR pictures
}

bool mpp_emu_venc_info(int chn, MppEmuVencInfo* info) {
  if (!info) return false;
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return false;
  std::lock_guard<std::mutex> lk(c->m);
  info->width = c->width;
  info->height = c->height;
  info->profile = c->profile;
  info->gop = c->gop;
  info->src_frame_rate = c->src_rate;
  info->dst_frame_rate = c->dst_rate;
  info->bitrate_kbps = c->kbps;
  info->receiving = c->receiving;
  info->pictures_left = c->recv_left;
  info->jpeg = c->jpeg;
  info->frames_encoded = c->frames_encoded;
  info->x264 = c->x264_params;
  return true;
}

bool mpp_emu_venc_encodes(int chn, std::vector<MppEmuEncodeRecord>* out) {
  if (!out) return false;
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = find_locked(chn);
  }
  if (!c) return false;
  std::lock_guard<std::mutex> lk(c->m);
  out->assign(c->history.begin(), c->history.end());
  return true;
}
