// Overlay regions of the emulated platform: ARGB8888 bitmaps and covers attached to
// processing-group channels. A group blends every shown region attached to a channel into
// each picture it hands on through that channel, with the bitmap's own alpha per pixel
// scaled by the region's global alpha, at the region's position in the group's input
// picture and clipped to it; a cover paints its rectangle in its colour. The bitmap is
// copied in and turned into luma, chroma and alpha planes once, when it is set (a cover's
// once, when it is placed), so that blending a picture costs only the pixels it covers.
#include <algorithm>
#include <cstring>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

constexpr uint32_t kMaxRegionSide = 4096;
constexpr int32_t kMaxPosition = 4096;
constexpr uint32_t kMaxAlpha = 255;
constexpr uint32_t kMaxLayer = 7;

struct Region {
  bool created = false;
  uint64_t generation = 0;  // tells a region made again from the one a bitmap was made for
  RgnAttr attr{};
  std::shared_ptr<const RegionPicture> picture;  // the last bitmap; none before the first
  std::map<ChnKey, RgnChnAttr> on;               // the channels it is attached to
  // A cover's picture on each channel: its rectangle in its colour, opaque.
  std::map<ChnKey, std::shared_ptr<const RegionPicture>> cover;
};

struct RgnState {
  Region rgn[MPP_RGN_HANDLE_COUNT];
  uint64_t generations = 0;
};

RgnState& st() {
  static auto* s = new RgnState;
  return *s;
}

int32_t rgn_err(uint32_t r) { return err(MPP_MOD_RGN, r); }

bool handle_ok(int32_t h) { return h >= 0 && h < MPP_RGN_HANDLE_COUNT; }

// A region goes on a processing-group channel; 0 or the refusal.
int32_t check_chn(const MppChn& c) {
  if (c.mod_id != MPP_MOD_VPSS) return rgn_err(MPP_REASON_UNSUPPORTED);
  if (c.dev_id < 0 || c.dev_id >= MPP_VPSS_GRP_COUNT || c.chn_id < 0 || c.chn_id >= MPP_VPSS_CHN_COUNT)
    return rgn_err(MPP_REASON_BAD_ATTR);
  return 0;
}

bool chn_attr_ok(const Region& r, const RgnChnAttr& a) {
  if (r.attr.type == MPP_RGN_COVER) {
    const MppRect& c = a.cover_rect;
    return (a.show == 0 || a.show == 1) && a.type == MPP_RGN_COVER && a.layer <= kMaxLayer && c.x >= 0 &&
           c.y >= 0 && c.x < kMaxPosition && c.y < kMaxPosition && c.width >= 2 && c.height >= 2 &&
           c.width <= kMaxRegionSide && c.height <= kMaxRegionSide && a.cover_color <= 0xFFFFFF;
  }
  return (a.show == 0 || a.show == 1) && a.type == r.attr.type && a.point_x >= 0 && a.point_y >= 0 &&
         a.point_x < kMaxPosition && a.point_y < kMaxPosition && a.fg_alpha <= kMaxAlpha &&
         a.bg_alpha <= kMaxAlpha && a.layer <= kMaxLayer;
}

// The bitmap's pixels (32-bit words, alpha in the top byte, then red, green, blue) as planes.
std::shared_ptr<RegionPicture> convert(const RgnBitmap& b) {
  auto p = std::make_shared<RegionPicture>();
  p->width = static_cast<int>(b.width);
  p->height = static_cast<int>(b.height);
  const size_t n = static_cast<size_t>(b.width) * b.height;
  p->y.resize(n);
  p->u.resize(n);
  p->v.resize(n);
  p->a.resize(n);
  int x0 = p->width, y0 = p->height, x1 = 0, y1 = 0;
  const auto* src = static_cast<const uint8_t*>(b.data);
  for (int y = 0; y < p->height; ++y) {
    for (int x = 0; x < p->width; ++x) {
      const size_t i = static_cast<size_t>(y) * p->width + x;
      uint32_t px;
      std::memcpy(&px, src + 4 * i, 4);
      p->a[i] = static_cast<uint8_t>(px >> 24);
      rgb_to_yuv601((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF, &p->y[i], &p->u[i], &p->v[i]);
      if (p->a[i] == 0) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 > x0 && y1 > y0) {
    p->box_x0 = x0, p->box_y0 = y0, p->box_x1 = x1, p->box_y1 = y1;
  }
  return p;
}

// A cover's rectangle in its colour (0xRRGGBB), every pixel opaque.
std::shared_ptr<RegionPicture> cover_picture(const RgnChnAttr& a) {
  auto p = std::make_shared<RegionPicture>();
  p->width = static_cast<int>(a.cover_rect.width);
  p->height = static_cast<int>(a.cover_rect.height);
  const size_t n = static_cast<size_t>(p->width) * p->height;
  uint8_t y, u, v;
  rgb_to_yuv601((a.cover_color >> 16) & 0xFF, (a.cover_color >> 8) & 0xFF, a.cover_color & 0xFF, &y, &u, &v);
  p->y.assign(n, y);
  p->u.assign(n, u);
  p->v.assign(n, v);
  p->a.assign(n, 255);
  p->box_x1 = p->width;
  p->box_y1 = p->height;
  return p;
}

void blend_one(Frame& f, const RegionOverlay& o) {
  const RegionPicture& p = *o.picture;
  const int x0 = o.x + p.box_x0, y0 = o.y + p.box_y0;
  const int x1 = std::min(f.width, o.x + p.box_x1), y1 = std::min(f.height, o.y + p.box_y1);
  if (x0 >= x1 || y0 >= y1) return;
  uint8_t scaled[256];  // the pixel's alpha under the region's
  for (int i = 0; i < 256; ++i) scaled[i] = static_cast<uint8_t>((i * o.alpha + 127) / 255);
  auto at = [&](int x, int y) { return static_cast<size_t>(y - o.y) * p.width + (x - o.x); };
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = f.y() + static_cast<size_t>(y) * f.width;
    for (int x = x0; x < x1; ++x) {
      const size_t s = at(x, y);
      const unsigned a = scaled[p.a[s]];
      if (a == 0) continue;
      row[x] = static_cast<uint8_t>((p.y[s] * a + row[x] * (255 - a) + 127) / 255);
    }
  }
  // Each chroma sample takes the covered share of its 2 x 2 pixels.
  const int cw = f.width / 2, ch = f.height / 2;
  for (int cy = y0 / 2; cy < (y1 + 1) / 2 && cy < ch; ++cy) {
    uint8_t* row = f.uv() + static_cast<size_t>(cy) * f.width;
    for (int cx = x0 / 2; cx < (x1 + 1) / 2 && cx < cw; ++cx) {
      unsigned sa = 0, su = 0, sv = 0;
      for (int dy = 0; dy < 2; ++dy) {
        const int y = 2 * cy + dy;
        if (y < y0 || y >= y1) continue;
        for (int dx = 0; dx < 2; ++dx) {
          const int x = 2 * cx + dx;
          if (x < x0 || x >= x1) continue;
          const size_t s = at(x, y);
          const unsigned a = scaled[p.a[s]];
          sa += a;
          su += a * p.u[s];
          sv += a * p.v[s];
        }
      }
      if (sa == 0) continue;
      constexpr unsigned kFull = 4 * 255;
      row[2 * cx] = static_cast<uint8_t>((su + row[2 * cx] * (kFull - sa) + kFull / 2) / kFull);
      row[2 * cx + 1] = static_cast<uint8_t>((sv + row[2 * cx + 1] * (kFull - sa) + kFull / 2) / kFull);
    }
  }
}

}  // namespace

void rgn_overlays_locked(const ChnKey& at, int width, int height, std::vector<RegionOverlay>* out) {
  out->clear();
  for (const Region& r : st().rgn) {
    if (!r.created) continue;
    auto it = r.on.find(at);
    if (it == r.on.end()) continue;
    const RgnChnAttr& a = it->second;
    if (r.attr.type == MPP_RGN_COVER) {
      auto c = r.cover.find(at);
      if (!a.show || c == r.cover.end()) continue;
      if (a.cover_rect.x >= width || a.cover_rect.y >= height) continue;  // outside the picture
      out->push_back({c->second, a.cover_rect.x, a.cover_rect.y, 255, a.layer});
      continue;
    }
    if (!r.picture) continue;
    const RegionPicture& p = *r.picture;
    if (!a.show || a.fg_alpha == 0 || p.box_x1 <= p.box_x0) continue;
    if (a.point_x + p.box_x0 >= width || a.point_y + p.box_y0 >= height) continue;  // outside the picture
    out->push_back({r.picture, a.point_x, a.point_y, a.fg_alpha, a.layer});
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const RegionOverlay& l, const RegionOverlay& r) { return l.layer < r.layer; });
}

void rgn_blend(Frame& frame, const std::vector<RegionOverlay>& overlays) {
  for (const RegionOverlay& o : overlays) blend_one(frame, o);
}

int rgn_live_locked() {
  int n = 0;
  for (auto& r : st().rgn) n += r.created ? 1 : 0;
  return n;
}

void rgn_release_all() {
  Guard g(core_lock());
  for (auto& r : st().rgn) r = Region{};
}

}  // namespace mppemu

using namespace mppemu;

int32_t HI_MPI_RGN_Create(int32_t handle, const RgnAttr* attr) {
  MPP_ENTRY();
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  if (!attr) return rgn_err(MPP_REASON_NO_POINTER);
  if (attr->type != MPP_RGN_OVERLAY && attr->type != MPP_RGN_COVER) return rgn_err(MPP_REASON_BAD_ATTR);
  // An overlay has a bitmap of its own; a cover's rectangle and colour come with each placement.
  if (attr->type == MPP_RGN_OVERLAY) {
    if (attr->pixel_format != MPP_PIXEL_ARGB8888) return rgn_err(MPP_REASON_UNSUPPORTED);
    if (attr->width < 1 || attr->height < 1 || attr->width > kMaxRegionSide || attr->height > kMaxRegionSide)
      return rgn_err(MPP_REASON_BAD_ATTR);
  }
  Guard g(core_lock());
  if (!system_ready_locked()) return rgn_err(MPP_REASON_NOT_STARTED);
  Region& r = st().rgn[handle];
  if (r.created) return rgn_err(MPP_REASON_EXISTS);
  r = Region{};
  r.created = true;
  r.generation = ++st().generations;
  r.attr = *attr;
  return 0;
}

int32_t mpp_rgn_destroy(int32_t handle) {
  MPP_ENTRY();
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  Region& r = st().rgn[handle];
  if (!r.created) return rgn_err(MPP_REASON_MISSING);
  r = Region{};  // detached from every channel with it
  return 0;
}

int32_t HI_MPI_RGN_AttachToChn(int32_t handle, const MppChn* chn, const RgnChnAttr* attr) {
  MPP_ENTRY();
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  if (!chn || !attr) return rgn_err(MPP_REASON_NO_POINTER);
  if (int32_t e = check_chn(*chn)) return e;
  Guard g(core_lock());
  Region& r = st().rgn[handle];
  if (!r.created) return rgn_err(MPP_REASON_MISSING);
  if (!vpss_group_created_locked(chn->dev_id)) return rgn_err(MPP_REASON_MISSING);
  if (!chn_attr_ok(r, *attr)) return rgn_err(MPP_REASON_BAD_ATTR);
  // The attachment is kept by the channel's address, so it stays while the group is
  // destroyed and made again.
  if (!r.on.emplace(key_of(*chn), *attr).second) return rgn_err(MPP_REASON_EXISTS);
  if (r.attr.type == MPP_RGN_COVER) r.cover[key_of(*chn)] = cover_picture(*attr);
  return 0;
}

int32_t mpp_rgn_detach_from_chn(int32_t handle, const MppChn* chn) {
  MPP_ENTRY();
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  if (!chn) return rgn_err(MPP_REASON_NO_POINTER);
  if (int32_t e = check_chn(*chn)) return e;
  Guard g(core_lock());
  Region& r = st().rgn[handle];
  if (!r.created || r.on.erase(key_of(*chn)) == 0) return rgn_err(MPP_REASON_MISSING);
  r.cover.erase(key_of(*chn));
  return 0;
}

namespace {
std::atomic<MppEmuRgnPlaceTap> g_place_tap{nullptr};
std::atomic<MppEmuRgnBitmapTap> g_bitmap_tap{nullptr};
}  // namespace

void mpp_emu_tap_rgn_display_attr(MppEmuRgnPlaceTap tap) { g_place_tap = tap; }
void mpp_emu_tap_rgn_bitmap(MppEmuRgnBitmapTap tap) { g_bitmap_tap = tap; }

int32_t mpp_rgn_set_display_attr(int32_t handle, const MppChn* chn, const RgnChnAttr* attr) {
  MPP_ENTRY();
  if (MppEmuRgnPlaceTap tap = g_place_tap.load()) return tap(handle, chn, attr);
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  if (!chn || !attr) return rgn_err(MPP_REASON_NO_POINTER);
  if (int32_t e = check_chn(*chn)) return e;
  Guard g(core_lock());
  Region& r = st().rgn[handle];
  if (!r.created) return rgn_err(MPP_REASON_MISSING);
  auto it = r.on.find(key_of(*chn));
  if (it == r.on.end()) return rgn_err(MPP_REASON_MISSING);  // not attached there
  if (!chn_attr_ok(r, *attr)) return rgn_err(MPP_REASON_BAD_ATTR);
  it->second = *attr;
  if (r.attr.type == MPP_RGN_COVER) r.cover[key_of(*chn)] = cover_picture(*attr);
  return 0;
}

int32_t HI_MPI_RGN_SetBitMap(int32_t handle, const RgnBitmap* bitmap) {
  MPP_ENTRY();
  if (MppEmuRgnBitmapTap tap = g_bitmap_tap.load()) return tap(handle, bitmap);
  if (!handle_ok(handle)) return rgn_err(MPP_REASON_BAD_CHN);
  if (!bitmap || !bitmap->data) return rgn_err(MPP_REASON_NO_POINTER);
  uint64_t generation;
  {
    Guard g(core_lock());
    const Region& r = st().rgn[handle];
    if (!r.created) return rgn_err(MPP_REASON_MISSING);
    if (r.attr.type != MPP_RGN_OVERLAY) return rgn_err(MPP_REASON_UNSUPPORTED);  // a cover has no bitmap
    if (bitmap->pixel_format != r.attr.pixel_format || bitmap->width < 1 || bitmap->height < 1 ||
        bitmap->width > r.attr.width || bitmap->height > r.attr.height)
      return rgn_err(MPP_REASON_BAD_ATTR);
    generation = r.generation;
  }
  std::shared_ptr<const RegionPicture> picture = convert(*bitmap);  // the copy, outside the lock
  Guard g(core_lock());
  Region& r = st().rgn[handle];
  if (!r.created || r.generation != generation) return rgn_err(MPP_REASON_MISSING);  // destroyed meanwhile
  r.picture = std::move(picture);
  return 0;
}
