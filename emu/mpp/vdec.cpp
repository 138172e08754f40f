// Decoder channels of the emulated platform: H.264 on libavcodec, JPEG (and MJPEG) on
// libjpeg. A send decodes in the caller's thread: every frame sent goes to the decoder as
// one whole packet (no parser), and the picture it makes goes at once to the unit bound to
// the channel, so nothing is held back between a send and its picture, and no thread of
// the platform stands between them. The H.264 decoder writes its pictures straight into
// the platform's frames (its luma is the frame's; its chroma planes are interleaved into
// the frame's semi-planar chroma when someone looks at the chroma), so a picture costs what
// libavcodec's decode costs.
#include <csetjmp>
#include <cstdio>
#include <cstring>
extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/world/world.h"

namespace mppemu {
namespace {

constexpr uint32_t kMinPicSide = 32;
constexpr uint32_t kMaxPicSide = 4096;
constexpr uint32_t kMinStreamBuf = 1024;
constexpr uint32_t kMaxStreamBuf = 64u << 20;

// Why a send is refused once the channel has taken it.
constexpr uint32_t kReasonTooLarge = MPP_REASON_BAD_ATTR;        // picture above the channel's size
constexpr uint32_t kReasonUndecodable = MPP_REASON_UNSUPPORTED;  // the decoder cannot read it

int32_t vdec_err(uint32_t r) { return err(MPP_MOD_VDEC, r); }

struct Channel {
  int chn = 0;
  VdecChnAttr attr{};
  bool h264 = false;
  std::atomic<bool> receiving{false};

  std::mutex m;  // one send at a time; guards everything below
  bool closed = false;
  AVCodecContext* avc = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* pic = nullptr;
  SwsContext* sws = nullptr;     // decoded pictures to NV12
  std::vector<uint8_t> pending;  // the frame being sent (padded for libavcodec)
  size_t pending_len = 0;
  FramePool pool;
  Scaler scaler;
  uint32_t recv = 0, decoded = 0, errors = 0;
  FramePtr last;  // the last picture handed on, for its luma
  std::set<void*> holds;  // the decoder's holds on frames it writes into (DirectHold)
  uint64_t last_pts = 0;
};

struct VdecState {
  std::shared_ptr<Channel> chn[MPP_VDEC_CHN_COUNT];
};

VdecState& st() {
  static auto* s = new VdecState;
  return *s;
}

bool chn_ok(int32_t chn) { return chn >= 0 && chn < MPP_VDEC_CHN_COUNT; }

std::shared_ptr<Channel> find(int32_t chn) {
  Guard g(core_lock());
  return st().chn[chn];
}

bool is_jpeg(int32_t pt) { return pt == MPP_PT_JPEG || pt == MPP_PT_MJPEG; }

// ---- H.264 ----

// Where a decoded picture's planes go in a frame of the decoder's own: the luma at the start
// with the frame's width as its stride (and the rows the decoder works in beyond the
// picture), the frame's semi-planar chroma after it, then the decoder's two chroma planes.
struct DirectLayout {
  size_t uv = 0, u = 0, v = 0, bytes = 0;
  int chroma_stride = 0;
};

constexpr size_t kPlaneAlign = 64;
size_t align_up(size_t n) { return (n + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign; }

// The layout for a picture of the context's size with the decoder's coded size w x h, when
// the decoder can write into a frame directly: planar 4:2:0 whose luma rows need no more
// than the picture's width and whose strides meet the decoder's alignment.
bool direct_layout(AVCodecContext* s, int format, int coded_w, int coded_h, DirectLayout* out) {
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return false;
  const int w = s->width, h = s->height;
  if (w < 2 || h < 2 || (w & 1) || (h & 1)) return false;
  int aw = std::max(coded_w, w), ah = std::max(coded_h, h);
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(s, &aw, &ah, align);
  const int cw = w / 2;
  if (aw > w || align[0] <= 0 || align[1] <= 0 || align[2] <= 0 || w % align[0] != 0 || cw % align[1] != 0 ||
      cw % align[2] != 0 || static_cast<size_t>(w) % kPlaneAlign != 0 || static_cast<size_t>(cw) % kPlaneAlign != 0)
    return false;
  // Room past each plane for the decoder's vector loads and stores.
  constexpr size_t kSlack = 16 + kPlaneAlign;
  const size_t chroma_rows = static_cast<size_t>(ah) / 2 + 1;
  out->chroma_stride = cw;
  out->uv = align_up(static_cast<size_t>(w) * ah + kSlack);
  out->u = align_up(out->uv + static_cast<size_t>(w) * (h / 2));
  out->v = align_up(out->u + static_cast<size_t>(cw) * chroma_rows + kSlack);
  out->bytes = out->v + static_cast<size_t>(cw) * chroma_rows + kSlack;
  return true;
}

// The decoder's hold on a frame it writes into, released when it no longer refers to it
// (within a decoder call or its closing, under the channel's lock).
struct DirectHold {
  Channel* chn;
  FramePtr frame;
};

void release_direct(void* opaque, uint8_t*) {
  auto* hold = static_cast<DirectHold*>(opaque);
  hold->chn->holds.erase(hold);
  delete hold;
}

int get_picture_buffer(AVCodecContext* s, AVFrame* pic, int flags) {
  auto* c = static_cast<Channel*>(s->opaque);
  DirectLayout l;
  if (!c || !direct_layout(s, pic->format, pic->width, pic->height, &l))
    return avcodec_default_get_buffer2(s, pic, flags);
  FramePtr f = c->pool.get(s->width, s->height, l.bytes, l.uv);
  auto* hold = new DirectHold{c, f};
  pic->buf[0] = av_buffer_create(f->buf.data(), static_cast<int>(f->buf.size()), release_direct, hold, 0);
  if (!pic->buf[0]) {
    delete hold;
    return AVERROR(ENOMEM);
  }
  c->holds.insert(hold);
  pic->data[0] = f->y();
  pic->data[1] = f->buf.data() + l.u;
  pic->data[2] = f->buf.data() + l.v;
  pic->linesize[0] = f->width;
  pic->linesize[1] = pic->linesize[2] = l.chroma_stride;
  pic->extended_data = pic->data;
  return 0;
}

// The frame a decoded picture was written into, when the decoder wrote into one of ours.
FramePtr direct_frame(Channel& c, const AVFrame* pic) {
  if (!pic->buf[0]) return nullptr;
  auto it = c.holds.find(av_buffer_get_opaque(pic->buf[0]));
  if (it == c.holds.end()) return nullptr;
  const FramePtr& f = static_cast<DirectHold*>(*it)->frame;
  if (f->y() != pic->data[0] || f->width != pic->width || f->height != pic->height) return nullptr;
  return f;
}

bool open_h264(Channel& c) {
  static std::once_flag quiet;
  // A damaged stream would fill standard error with the decoder's complaints; the send's
  // result says what went wrong.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  c.avc = avcodec_alloc_context3(codec);
  c.pkt = av_packet_alloc();
  c.pic = av_frame_alloc();
  if (!c.avc || !c.pkt || !c.pic) return false;
  // One picture out for every access unit in: no reordering delay, no frame threads (each
  // would hold a picture back); slices of one picture decode side by side.
  c.avc->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c.avc->flags2 |= AV_CODEC_FLAG2_FAST;
  c.avc->has_b_frames = 0;
  c.avc->thread_type = FF_THREAD_SLICE;
  c.avc->thread_count = 2;
  c.avc->opaque = &c;
  c.avc->get_buffer2 = get_picture_buffer;
  // Opened from a thread of its own name: the decoder's slice threads take their name from
  // the thread that starts them, so a look at the process's threads tells codec from program.
  int r = -1;
  std::thread([&] {
    name_thread("emu_vdec");
    r = avcodec_open2(c.avc, codec, nullptr);
  }).join();
  return r == 0;
}

void close_decoder(Channel& c) {
  avcodec_free_context(&c.avc);
  av_packet_free(&c.pkt);
  av_frame_free(&c.pic);
  sws_freeContext(c.sws);
  c.sws = nullptr;
  c.pending.clear();
  c.pending.shrink_to_fit();
  c.pending_len = 0;
  c.last.reset();
}

// The decoded picture as an NV12 frame of its size (made even). libswscale converts planar
// 4:2:0 to NV12 without scaling on its fast path (the luma rows copied, the chroma planes
// interleaved with the vector unit); other formats are converted and scaled to the even size.
FramePtr to_nv12(Channel& c, const AVFrame* p) {
  const int w = p->width & ~1, h = p->height & ~1;
  if (w < 2 || h < 2) return nullptr;
  const bool planar = p->format == AV_PIX_FMT_YUV420P || p->format == AV_PIX_FMT_YUVJ420P;
  // A planar 4:2:0 picture of odd size gives its even part (the source is read at w x h).
  const int src_w = planar ? w : p->width, src_h = planar ? h : p->height;
  c.sws = sws_getCachedContext(c.sws, src_w, src_h, planar ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(p->format),
                               w, h, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!c.sws) return nullptr;
  FramePtr f = c.pool.get(w, h);
  uint8_t* dst[4] = {f->y(), f->uv(), nullptr, nullptr};
  int dst_stride[4] = {w, w, 0, 0};
  sws_scale(c.sws, p->data, p->linesize, 0, src_h, dst, dst_stride);
  return f;
}

void deliver(Channel& c, const FramePtr& f, uint64_t pts) {
  f->pts_us = pts;
  ++c.decoded;
  c.last = f;
  c.last_pts = pts;
  route({MPP_MOD_VDEC, 0, c.chn}, f, c.scaler);
}

int32_t decode_h264(Channel& c, uint64_t pts, uint64_t sent_us) {
  c.pkt->data = c.pending.data();
  c.pkt->size = static_cast<int>(c.pending_len);
  int r = avcodec_send_packet(c.avc, c.pkt);
  av_packet_unref(c.pkt);
  if (r < 0) {
    ++c.errors;
    return vdec_err(kReasonUndecodable);
  }
  int32_t result = 0;
  for (;;) {
    r = avcodec_receive_frame(c.avc, c.pic);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      ++c.errors;
      result = vdec_err(kReasonUndecodable);
      break;
    }
    if (static_cast<uint32_t>(c.pic->width) > c.attr.pic_width ||
        static_cast<uint32_t>(c.pic->height) > c.attr.pic_height) {
      ++c.errors;
      result = vdec_err(kReasonTooLarge);
    } else {
      // Written into a frame of ours: its chroma is made semi-planar when someone looks at
      // it; else converted.
      FramePtr f = direct_frame(c, c.pic);
      if (f)
        f->defer_chroma(static_cast<size_t>(c.pic->data[1] - f->buf.data()),
                        static_cast<size_t>(c.pic->data[2] - f->buf.data()), c.pic->linesize[1]);
      else
        f = to_nv12(c, c.pic);
      if (f) {
        f->stream = true;
        uint64_t captured = 0;
        uint32_t number = 0;
        if (mpp_emu_timecode_read(f->y(), f->width, f->width, f->height, &captured, &number))
          emu_stage_stamp(EMU_STAGE_DECODE, captured, sent_us, now_us());
        deliver(c, f, pts);
      }
    }
    av_frame_unref(c.pic);
  }
  return result;
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// A warning (damaged data, a file cut short) refuses the picture too: libjpeg would fill
// what it could not read with grey and show that.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_fail(cinfo);
}

void jpeg_silent(j_common_ptr) {}

struct JpegJob {
  const uint8_t* data = nullptr;
  size_t len = 0;
  uint32_t max_w = 0, max_h = 0;
  bool too_large = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * 3 bytes per row
};

// Decodes job's file into job->rgb; false when it is no picture libjpeg can read, or one
// above the size limit (too_large). Only *job changes after the jump is set, so nothing
// here is left undefined when libjpeg jumps back.
bool jpeg_run(JpegJob* job) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);  // destroying it before it is made does nothing
  JpegError jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpeg_fail;
  jerr.mgr.emit_message = jpeg_message;
  jerr.mgr.output_message = jpeg_silent;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->len));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > job->max_w || cinfo.image_height > job->max_h) {
    job->too_large = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  job->width = static_cast<int>(cinfo.output_width);
  job->height = static_cast<int>(cinfo.output_height);
  const size_t row = static_cast<size_t>(job->width) * 3;
  job->rgb.resize(row * static_cast<size_t>(job->height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = job->rgb.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

int32_t decode_jpeg(Channel& c, uint64_t pts) {
  JpegJob job;
  job.data = c.pending.data();
  job.len = c.pending_len;
  job.max_w = c.attr.pic_width;
  job.max_h = c.attr.pic_height;
  if (!jpeg_run(&job)) {
    ++c.errors;
    return vdec_err(job.too_large ? kReasonTooLarge : kReasonUndecodable);
  }
  if (job.width < 2 || job.height < 2) {
    ++c.errors;
    return vdec_err(kReasonUndecodable);
  }
  FramePtr f = c.pool.get(job.width, job.height);
  rgb_to_frame(job.rgb.data(), static_cast<size_t>(job.width) * 3, *f);
  deliver(c, f, pts);
  return 0;
}

// ---- channels ----

bool attr_ok(const VdecChnAttr& a) {
  return a.pic_width >= kMinPicSide && a.pic_width <= kMaxPicSide && a.pic_height >= kMinPicSide &&
         a.pic_height <= kMaxPicSide && a.buf_size >= kMinStreamBuf && a.buf_size <= kMaxStreamBuf;
}

void close_channel(const std::shared_ptr<Channel>& c) {
  if (!c) return;
  c->receiving = false;
  std::lock_guard<std::mutex> g(c->m);  // waits for a send under way
  c->closed = true;
  close_decoder(*c);
}

}  // namespace

int vdec_live_locked() {
  int n = 0;
  for (auto& c : st().chn) n += c ? 1 : 0;
  return n;
}

void vdec_release_all() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    Guard g(core_lock());
    for (auto& c : st().chn)
      if (c) all.push_back(std::move(c));
  }
  for (auto& c : all) close_channel(c);
}

}  // namespace mppemu

using namespace mppemu;

int32_t HI_MPI_VDEC_CreateChn(int32_t chn, const VdecChnAttr* attr) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  if (!attr) return vdec_err(MPP_REASON_NO_POINTER);
  if (attr->payload_type != MPP_PT_H264 && !is_jpeg(attr->payload_type))
    return vdec_err(MPP_REASON_UNSUPPORTED);
  if (!attr_ok(*attr)) return vdec_err(MPP_REASON_BAD_ATTR);
  {
    Guard g(core_lock());
    if (!system_ready_locked()) return vdec_err(MPP_REASON_NOT_STARTED);
    if (st().chn[chn]) return vdec_err(MPP_REASON_EXISTS);
    // Pictures come from the decoder's module pool: it must be there, with blocks that
    // hold one picture of the channel's size.
    uint64_t picture = static_cast<uint64_t>(attr->pic_width) * attr->pic_height * 3 / 2;
    if (vb_mod_block_locked(MPP_VB_USER_VDEC) < picture) return vdec_err(MPP_REASON_NO_MEMORY);
  }
  auto c = std::make_shared<Channel>();
  c->chn = chn;
  c->attr = *attr;
  c->h264 = attr->payload_type == MPP_PT_H264;
  if (c->h264 && !open_h264(*c)) {
    close_channel(c);
    return vdec_err(MPP_REASON_NO_MEMORY);
  }
  {
    Guard g(core_lock());
    if (!st().chn[chn]) {
      st().chn[chn] = c;
      return 0;
    }
  }
  close_channel(c);  // made by another thread meanwhile
  return vdec_err(MPP_REASON_EXISTS);
}

int32_t HI_MPI_VDEC_DestroyChn(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  std::shared_ptr<Channel> c;
  {
    Guard g(core_lock());
    c = st().chn[chn];
    if (!c) return vdec_err(MPP_REASON_MISSING);
    if (c->receiving) return vdec_err(MPP_REASON_WRONG_STATE);  // stop receiving first
    st().chn[chn].reset();
  }
  close_channel(c);
  return 0;
}

int32_t HI_MPI_VDEC_StartRecvStream(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  auto& c = st().chn[chn];
  if (!c) return vdec_err(MPP_REASON_MISSING);
  c->receiving = true;  // a receiving channel starts again without error
  return 0;
}

int32_t HI_MPI_VDEC_StopRecvStream(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  auto& c = st().chn[chn];
  if (!c) return vdec_err(MPP_REASON_MISSING);
  c->receiving = false;  // a stopped channel stops again without error
  return 0;
}

namespace {
std::atomic<MppEmuVdecTap> g_vdec_tap{nullptr};
}  // namespace

void mpp_emu_tap_vdec_send(MppEmuVdecTap tap) { g_vdec_tap = tap; }

int32_t HI_MPI_VDEC_SendStream(int32_t chn, const VdecStream* stream, int32_t timeout_ms) {
  MPP_ENTRY();
  if (MppEmuVdecTap tap = g_vdec_tap.load()) return tap(chn, stream, timeout_ms);
  (void)timeout_ms;  // the decoder takes every frame at once: there is never room to wait for
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  if (!stream || (!stream->addr && stream->len > 0)) return vdec_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c = find(chn);
  if (!c) return vdec_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed) return vdec_err(MPP_REASON_MISSING);
  if (!c->receiving) return vdec_err(MPP_REASON_WRONG_STATE);
  if (c->pending_len + stream->len > c->attr.buf_size) {
    c->pending_len = 0;  // the frame does not fit the stream buffer: it goes whole
    ++c->errors;
    return vdec_err(MPP_REASON_FULL);
  }
  if (stream->len > 0) {
    c->pending.resize(c->pending_len + stream->len + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(c->pending.data() + c->pending_len, stream->addr, stream->len);
    c->pending_len += stream->len;
    std::memset(c->pending.data() + c->pending_len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  }
  // A frame sent in pieces waits for the piece that ends it.
  if (!stream->end_of_frame && !stream->end_of_stream) return 0;
  if (c->pending_len == 0) return 0;  // an empty end of stream: nothing is held to flush
  ++c->recv;
  const auto started = std::chrono::steady_clock::now();
  const uint64_t sent_us = now_us();
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  int32_t r = c->h264 ? decode_h264(*c, stream->pts, sent_us) : decode_jpeg(*c, stream->pts);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  // The decoder's share of the caller's own CPU time, for the stats file.
  g_vdec_caller_cpu_us += static_cast<uint64_t>((cpu1.tv_sec - cpu0.tv_sec) * 1000000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000);
  c->pending_len = 0;
  // A board whose decoder is slower than this PC's: the send takes at least that long.
  if (c->h264) {
    const int slow_ms = emu_world().decode_ms;
    if (slow_ms > 0) std::this_thread::sleep_until(started + std::chrono::milliseconds(slow_ms));
  }
  return r;
}

int32_t mpp_vdec_reset_chn(int32_t chn) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  std::shared_ptr<Channel> c = find(chn);
  if (!c) return vdec_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed) return vdec_err(MPP_REASON_MISSING);
  // The decoder forgets its references and the channel its counts; a new stream starts
  // with its parameter sets and an IDR picture.
  if (c->avc) avcodec_flush_buffers(c->avc);
  c->pending_len = 0;
  c->recv = c->decoded = c->errors = 0;
  c->last.reset();
  c->last_pts = 0;
  return 0;
}

int32_t mpp_vdec_get_chn_luma(int32_t chn, VdecChnLuma* luma) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  if (!luma) return vdec_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c = find(chn);
  if (!c) return vdec_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed) return vdec_err(MPP_REASON_MISSING);
  *luma = VdecChnLuma{};
  if (!c->last) return 0;  // no picture yet
  const Frame& f = *c->last;
  const size_t n = static_cast<size_t>(f.width) * f.height;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += f.y()[i];
  luma->pts = c->last_pts;
  luma->luma_pix_sum = sum;
  luma->luma_pix_average = n ? static_cast<uint32_t>(sum / n) : 0;
  return 0;
}

bool mpp_emu_vdec_picture(int32_t chn, std::vector<uint8_t>* nv12, int* width, int* height) {
  if (!chn_ok(chn) || !nv12) return false;
  std::shared_ptr<Channel> c = find(chn);
  if (!c) return false;
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed || !c->last) return false;
  const Frame& f = *c->last;
  nv12->assign(f.y(), f.y() + f.luma_bytes());
  nv12->insert(nv12->end(), f.uv(), f.uv() + f.chroma_bytes());
  if (width) *width = f.width;
  if (height) *height = f.height;
  return true;
}

int32_t mpp_vdec_query(int32_t chn, VdecChnStat* stat) {
  MPP_ENTRY();
  if (!chn_ok(chn)) return vdec_err(MPP_REASON_BAD_CHN);
  if (!stat) return vdec_err(MPP_REASON_NO_POINTER);
  std::shared_ptr<Channel> c = find(chn);
  if (!c) return vdec_err(MPP_REASON_MISSING);
  std::lock_guard<std::mutex> g(c->m);
  if (c->closed) return vdec_err(MPP_REASON_MISSING);
  *stat = VdecChnStat{};
  stat->payload_type = c->attr.payload_type;
  stat->left_stream_bytes = static_cast<uint32_t>(c->pending_len);
  stat->receiving = c->receiving ? 1 : 0;
  stat->recv_stream_frames = c->recv;
  stat->dec_pics = c->decoded;
  stat->error_frames = c->errors;
  return 0;
}
