// Frames of the emulated platform: recycled NV12 buffers, scaling and colour conversion
// with libswscale, and the time code written into every captured picture.
extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <map>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {

// Held by shared_ptr in the pool and by weak_ptr in each frame's deleter, so frames may outlive
// their pool.
struct FramePool::State {
  std::mutex m;
  std::vector<PictureBytes> free;
};

FramePool::FramePool() : state_(std::make_shared<State>()) {}

// Rounds odd sizes down, as NV12 shares one chroma pair among 2x2 pixels. 641x481 becomes 640x480:
// 307200 luma bytes, then chroma from that offset, 460800 in all.
FramePtr FramePool::get(int w, int h) {
  w &= ~1;
  h &= ~1;
  return get(w, h, static_cast<size_t>(w) * h * 3 / 2, static_cast<size_t>(w) * h);
}

// For callers that need a larger buffer or chroma further in; values too small for plain NV12 are
// raised. A recycled buffer still holds its old picture, only a new one is zeroed, so the caller
// must write all the pixels it needs.
FramePtr FramePool::get(int w, int h, size_t bytes, size_t uv_off) {
  w &= ~1;
  h &= ~1;
  const size_t luma = static_cast<size_t>(w) * h;
  uv_off = std::max(uv_off, luma);
  bytes = std::max(bytes, uv_off + luma / 2);
  PictureBytes buf;
  {
    std::lock_guard<std::mutex> g(state_->m);
    // Buffers of another size are thrown away as they are met, so after a size change the pool
    // drains itself of the old ones.
    while (!state_->free.empty()) {
      buf = std::move(state_->free.back());
      state_->free.pop_back();
      if (buf.size() == bytes) break;
      buf.clear();
    }
  }
  if (buf.size() != bytes) buf.assign(bytes, 0);
  std::weak_ptr<State> weak = state_;
  Frame* f = new Frame;
  f->width = w;
  f->height = h;
  f->uv_off = uv_off;
  f->buf = std::move(buf);
  // The last reference to a frame hands its buffer back, on whichever thread that happens. If the
  // pool is gone the lock() fails and the buffer is freed with the frame; at most 8 idle buffers
  // are kept.
  return FramePtr(f, [weak](Frame* p) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> g(s->m);
      if (s->free.size() < 8) s->free.push_back(std::move(p->buf));
    }
    delete p;
  });
}

// Turns separate U and V planes, stored in the same buffer at planar_u and planar_v, into the NV12
// pairs at uv_off. The target rows must not overwrite plane rows still to be read.
void Frame::interleave_deferred_chroma() const {
  // The frame is no const object: only its first look at the chroma is.
  uint8_t* base = const_cast<uint8_t*>(buf.data());
  const int cw = width / 2;
  for (int y = 0; y < height / 2; ++y) {
    const uint8_t* u = base + planar_u + static_cast<size_t>(y) * planar_stride;
    const uint8_t* v = base + planar_v + static_cast<size_t>(y) * planar_stride;
    uint8_t* d = base + uv_off + static_cast<size_t>(y) * width;
    int x = 0;
#if defined(__SSE2__)
    // Sixteen U and sixteen V bytes give 32 output bytes: the low halves interleave into the first
    // 16, the high halves into the next. At width 720, cw is 360, so 22 rounds do 352 pairs and
    // the loop below does the last 8.
    for (; x + 16 <= cw; x += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), _mm_unpacklo_epi8(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < cw; ++x) {
      d[2 * x] = u[x];
      d[2 * x + 1] = v[x];
    }
  }
}

// Keeps one context per pair of input and output sizes until the scaler is destroyed. The map has
// no lock, so one Scaler must not be used by two threads at once.
struct Scaler::Impl {
  struct Ctx {
    SwsContext* sws = nullptr;
  };
  std::map<std::tuple<int, int, int, int>, Ctx> ctx;
  FramePool pool;
  ~Impl() {
    for (auto& kv : ctx) sws_freeContext(kv.second.sws);
  }
};

Scaler::Scaler() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Scaler::~Scaler() = default;

// When the size already fits, the input frame itself comes back, not a copy, so writing to the
// result would change the source too. Returns null for a null input or a size that rounds down to
// zero, such as a width of 1.
FramePtr Scaler::scale(const FramePtr& in, int w, int h) {
  w &= ~1;
  h &= ~1;
  if (!in || w <= 0 || h <= 0) return nullptr;
  if (in->width == w && in->height == h) return in;
  auto k = std::make_tuple(in->width, in->height, w, h);
  // Indexing creates the entry at once; if the context cannot be made it stays null, and the next
  // call with these sizes tries again.
  auto& c = impl_->ctx[k];
  if (!c.sws) {
    c.sws = sws_getContext(in->width, in->height, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_NV12,
                           SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!c.sws) return nullptr;
  }
  FramePtr out = impl_->pool.get(w, h);
  const uint8_t* src[4] = {in->y(), in->uv(), nullptr, nullptr};
  // Both strides equal the width: a chroma row has half as many samples, but two bytes for each.
  int src_stride[4] = {in->width, in->width, 0, 0};
  uint8_t* dst[4] = {out->y(), out->uv(), nullptr, nullptr};
  int dst_stride[4] = {w, w, 0, 0};
  sws_scale(c.sws, src, src_stride, 0, in->height, dst, dst_stride);
  out->pts_us = in->pts_us;
  out->frame_no = in->frame_no;
  out->stream = in->stream;
  out->captured = in->captured;
  return out;
}

// Writes packed RGB, three bytes a pixel, so out needs h rows and out_stride at least 3 * w.
bool frame_to_rgb(const Frame& in, int w, int h, uint8_t* out, int out_stride) {
  if (w <= 0 || h <= 0 || in.width <= 0 || in.height <= 0) return false;
  // One context per thread, made again only when the sizes change (the output writer
  // converts the same size every second).
  struct Cached {
    SwsContext* sws = nullptr;
    ~Cached() { sws_freeContext(sws); }
  };
  thread_local Cached cached;
  // The library returns the same context while the parameters match and otherwise frees it before
  // making another, so the result must replace the stored pointer even when it is null.
  cached.sws = sws_getCachedContext(cached.sws, in.width, in.height, AV_PIX_FMT_NV12, w, h,
                                    AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!cached.sws) return false;
  const uint8_t* src[4] = {in.y(), in.uv(), nullptr, nullptr};
  int src_stride[4] = {in.width, in.width, 0, 0};
  uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  int dst_stride[4] = {out_stride, 0, 0, 0};
  sws_scale(cached.sws, src, src_stride, 0, in.height, dst, dst_stride);
  return true;
}

// Takes two passes: luma for each pixel, then one chroma pair for each 2x2 block. The source must
// be at least as large as the frame.
void rgb_to_frame(const uint8_t* rgb, size_t stride, Frame& f) {
  const int w = f.width, h = f.height;
  uint8_t u, v;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = rgb + stride * y;
    uint8_t* d = f.y() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x, s += 3) rgb_to_yuv601(s[0], s[1], s[2], &d[x], &u, &v);
  }
  for (int y = 0; y < h / 2; ++y) {
    const uint8_t* s0 = rgb + stride * (2 * y);
    const uint8_t* s1 = s0 + stride;
    uint8_t* d = f.uv() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w / 2; ++x) {
      // Two pixels of three bytes make a step of 6; a[0] and a[3] are the reds of the left and
      // right pixel, b the same one row down.
      const uint8_t* a = s0 + 6 * x;
      const uint8_t* b = s1 + 6 * x;
      // Adding 2 rounds the mean to nearest: 10, 11, 11 and 11 sum to 43, and 45 >> 2 gives 11
      // where plain truncation would give 10.
      int r = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
      int g = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
      int bl = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
      uint8_t luma;
      rgb_to_yuv601(r, g, bl, &luma, &d[2 * x], &d[2 * x + 1]);
    }
  }
}

// Copies a frame out of emulated physical memory into a tightly packed one, dropping the stride
// padding. Returns null for another pixel format, a size out of range, a stride shorter than a row
// or memory that cannot be mapped.
FramePtr read_video_frame(const VideoFrame& vf) {
  constexpr uint32_t kMaxSide = 8192;
  const uint32_t w = vf.width & ~1u, h = vf.height & ~1u;
  if (vf.pixel_format != MPP_PIXEL_YUV420SP || w < 2 || h < 2 || w > kMaxSide || h > kMaxSide ||
      vf.stride[0] < w || vf.stride[1] < w)
    return nullptr;
  // Each plane is mapped once and copied row by row.
  auto copy_plane = [](uint32_t phys, uint32_t stride, uint32_t rows, uint32_t w, uint8_t* dst) {
    // The last row needs only w bytes, not a full stride: 1920x1080 at stride 2048 spans 2048 *
    // 1079 + 1920 = 2211712. It is worked out in 64 bits because the stride comes from the caller
    // and the product can pass 32.
    const uint64_t span = uint64_t{stride} * (rows - 1) + w;
    if (uint64_t{phys} + span > (uint64_t{1} << 32)) return false;
    auto* p = static_cast<const uint8_t*>(phys_map(phys, static_cast<uint32_t>(span)));
    if (!p) return false;
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(dst + size_t{y} * w, p + size_t{y} * stride, w);
    phys_unmap(const_cast<uint8_t*>(p));
    return true;
  };
  // Shared by all callers; the pool does its own locking. If a plane fails to copy, dropping f
  // returns its buffer here.
  static FramePool pool;
  FramePtr f = pool.get(static_cast<int>(w), static_cast<int>(h));
  if (!copy_plane(vf.phys_addr[0], vf.stride[0], h, w, f->y()) ||
      !copy_plane(vf.phys_addr[1], vf.stride[1], h / 2, w, f->uv()))
    return nullptr;
  f->pts_us = vf.pts;
  f->frame_no = vf.time_ref;
  return f;
}

}  // namespace mppemu

// ---- time code ----

namespace {
constexpr uint8_t kOne = 235;
constexpr uint8_t kZero = 16;

// Bit k (0..63) of row r, most significant first.
bool code_bit(int row, int k, uint64_t time_us, uint32_t frame_no) {
  // Row 0 carries the time. Row 1 carries the frame number and then its bitwise complement, which
  // serves as the check: frame 5 gives 0x00000005FFFFFFFA.
  if (row == 0) return (time_us >> (63 - k)) & 1;
  uint64_t v = (static_cast<uint64_t>(frame_no) << 32) | static_cast<uint32_t>(~frame_no);
  return (v >> (63 - k)) & 1;
}

// Reads 64 bits of one row through a sampler of the picture; false when out of the picture.
template <class Luma>
bool read_rows(int width, int height, Luma luma, uint64_t* row0, uint64_t* row1) {
  // A cell is a square of 1/80 of the width, with a margin of one cell at the left and top. At
  // width 1920 it is 24 pixels and bit 0 of row 0 is sampled at (36, 36). Widths under 80 cannot
  // hold the code.
  int s = width / 80;
  if (s < 1 || 3 * s > height) return false;
  uint64_t rows[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    int y = s * (1 + r) + s / 2;
    for (int k = 0; k < 64; ++k) {
      int x = s * (1 + k) + s / 2;
      // Only the centre of each cell is read, against a threshold about midway between kZero and
      // kOne, so blurred edges and moderate level shifts from scaling or coding do not flip bits.
      rows[r] = (rows[r] << 1) | (luma(x, y) > 128 ? 1u : 0u);
    }
  }
  *row0 = rows[0];
  *row1 = rows[1];
  return true;
}

bool decode_rows(uint64_t row0, uint64_t row1, uint64_t* time_us, uint32_t* frame_no) {
  uint32_t n = static_cast<uint32_t>(row1 >> 32);
  uint32_t c = static_cast<uint32_t>(row1);
  // A flat picture fails here: all dark reads as 0 and 0, all bright as all ones twice, and
  // neither is its own complement. Row 0 has no check of its own; either output pointer may be
  // null.
  if (c != static_cast<uint32_t>(~n)) return false;
  if (time_us) *time_us = row0;
  if (frame_no) *frame_no = n;
  return true;
}
}  // namespace

// The cell layout must stay the same as in read_rows, or codes written here cannot be read back. A
// picture too small for it is left untouched.
void mpp_emu_timecode_write(uint8_t* luma, int luma_stride, uint8_t* chroma, int chroma_stride,
                            int width, int height, uint64_t time_us, uint32_t frame_no) {
  int s = width / 80;
  if (s < 1 || 3 * s > height || !luma) return;
  for (int r = 0; r < 2; ++r) {
    int y0 = s * (1 + r);
    for (int k = 0; k < 64; ++k) {
      int x0 = s * (1 + k);
      uint8_t v = code_bit(r, k, time_us, frame_no) ? kOne : kZero;
      for (int y = y0; y < y0 + s; ++y) std::memset(luma + static_cast<size_t>(y) * luma_stride + x0, v, s);
    }
  }
  if (!chroma) return;
  // Neutral chroma over the whole code area (both rows, all 64 columns).
  int cx0 = s / 2, cx1 = (s * 65 + 1) / 2;
  // Chroma is at half resolution, so starts round down and ends round up to cover an odd cell size
  // fully: s = 9 gives rows 4 to 13, s = 24 gives rows 12 to 35.
  int cy0 = s / 2, cy1 = (s * 3 + 1) / 2;
  for (int y = cy0; y < cy1 && y < (height + 1) / 2; ++y)
    std::memset(chroma + static_cast<size_t>(y) * chroma_stride + 2 * cx0, 128, 2 * (cx1 - cx0));
}

// Returns false when the code does not fit the picture or its check fails; the outputs are then
// left as they were.
bool mpp_emu_timecode_read(const uint8_t* luma, int luma_stride, int width, int height,
                           uint64_t* time_us, uint32_t* frame_no) {
  if (!luma) return false;
  uint64_t r0, r1;
  auto at = [&](int x, int y) { return luma[static_cast<size_t>(y) * luma_stride + x]; };
  if (!read_rows(width, height, at, &r0, &r1)) return false;
  return decode_rows(r0, r1, time_us, frame_no);
}

bool mpp_emu_timecode_read_rgb(const uint8_t* rgb, int rgb_stride, int width, int height,
                               uint64_t* time_us, uint32_t* frame_no) {
  if (!rgb) return false;
  uint64_t r0, r1;
  // The weights add up to 256, so the shift keeps the scale and a grey pixel yields its own value.
  // That lets the same threshold serve pictures already converted to RGB.
  auto at = [&](int x, int y) {
    const uint8_t* p = rgb + static_cast<size_t>(y) * rgb_stride + 3 * x;
    return (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
  };
  if (!read_rows(width, height, at, &r0, &r1)) return false;
  return decode_rows(r0, r1, time_us, frame_no);
}
