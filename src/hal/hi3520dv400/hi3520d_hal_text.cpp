// Texts rendered with SDL_ttf into the bitmaps of overlay regions.
#include "hal/hi3520dv400/hi3520d_hal_text.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "SDL.h"
#include "SDL_ttf.h"
#include "common/log.h"
#include "hal/hi3520dv400/hal_print.h"
#include "port/mpp/mpp.h"
#include "port/port.h"

namespace {

constexpr uint32_t kRgnWidth = 1920;
constexpr uint32_t kRgnHeight = 1080;
constexpr int kBlankPointSize = 64;
constexpr int32_t kInitX = 80;
constexpr int32_t kInitY = 20;
constexpr uint32_t kOpaque = 255;

// SDL_ttf keeps process-wide state (its initialisation count, FreeType's library) that is
// not safe to enter from two threads: every use of it, from TTF_Init to TTF_Quit, holds this.
std::mutex g_text_lock;

struct SurfaceFree {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;

struct FontClose {
  void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using Font = std::unique_ptr<TTF_Font, FontClose>;

// SDL_ttf entered for one rendering and left again on every path out.
class TtfSession {
 public:
  TtfSession() : ok_(TTF_Init() == 0) {}
  ~TtfSession() {
    if (ok_) TTF_Quit();
  }
  TtfSession(const TtfSession&) = delete;
  TtfSession& operator=(const TtfSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

Font open_font(int point_size) {
  Font font(TTF_OpenFont(port_path(HAL_OSD_FONT).c_str(), point_size));
  if (!font) LOG_ERR("Couldn't load pt font from %s\n", HAL_OSD_FONT);
  return font;
}

RgnChnAttr placement(int32_t x, int32_t y) {
  RgnChnAttr a{};
  a.show = 1;
  a.type = MPP_RGN_OVERLAY;
  a.point_x = x;
  a.point_y = y;
  a.fg_alpha = kOpaque;
  a.bg_alpha = kOpaque;
  return a;
}

// The text in white on a fully transparent 32-bit ARGB surface of its own size; null after
// the failure is logged. The solid rendering is palettised with a transparent background,
// so the blit leaves every pixel outside the glyphs 0 and makes the glyphs opaque white.
Surface render_argb(TTF_Font* font, const char* text, bool log_size) {
  const SDL_Color white{255, 255, 255, 0};
  Surface glyphs(TTF_RenderUTF8_Solid(font, text, white));
  if (!glyphs) {
    LOG_ERR("Couldn't render text: %s\n", TTF_GetError());
    return nullptr;
  }
  if (log_size) LOG_INFO("----text->w:%d,text->h: %d ", glyphs->w, glyphs->h);
  Surface argb(SDL_CreateRGBSurface(0, glyphs->w, glyphs->h, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000));
  if (!argb) {
    LOG_ERR("SDL_CreateRGBSurface error~~~~~!");
    return nullptr;
  }
  SDL_Rect from{0, 0, static_cast<Uint16>(glyphs->w), static_cast<Uint16>(glyphs->h)};
  SDL_Rect to{0, 0, 0, 0};
  if (SDL_UpperBlit(glyphs.get(), &from, argb.get(), &to) < 0) LOG_ERR("Couldn't convert image to 32 bpp\r");
  return argb;
}

// The surface's pixels row after row without padding.
void copy_pixels(const SDL_Surface& s, std::vector<uint32_t>* out) {
  const size_t w = static_cast<size_t>(s.w), h = static_cast<size_t>(s.h);
  out->resize(w * h);
  const auto* rows = static_cast<const uint8_t*>(s.pixels);
  for (size_t y = 0; y < h; ++y) std::memcpy(out->data() + y * w, rows + y * s.pitch, w * 4);
}

// The rendered text into region `handle`; 0 or -1.
int set_region_bitmap(int handle, const Surface& argb) {
  // The last rendering stays in the working directory for a person to look at.
  if (SDL_RWops* rw = SDL_RWFromFile(port_path("test.bmp").c_str(), "wb")) SDL_SaveBMP_RW(argb.get(), rw, 1);
  RgnBitmap bitmap{MPP_PIXEL_ARGB8888, static_cast<uint32_t>(argb->w), static_cast<uint32_t>(argb->h), argb->pixels};
  std::vector<uint32_t> packed;
  if (argb->pitch != argb->w * 4) {
    copy_pixels(*argb, &packed);
    bitmap.data = packed.data();
  }
  int32_t ret = HI_MPI_RGN_SetBitMap(handle, &bitmap);
  if (ret != 0) {
    HAL_PRT("HI_MPI_RGN_SetBitMap failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

}  // namespace

int hal_text_render(const char* text, int point_size, HalOsdBitmap* out) {
  if (!text || !out) return -1;
  std::lock_guard<std::mutex> lock(g_text_lock);
  TtfSession ttf;
  if (!ttf.ok()) {
    LOG_ERR("Couldn't initialize TTF  ");
    return -1;
  }
  Font font = open_font(point_size);
  if (!font) return -1;
  Surface argb = render_argb(font.get(), text, false);
  if (!argb) return -1;
  out->width = static_cast<uint32_t>(argb->w);
  out->height = static_cast<uint32_t>(argb->h);
  copy_pixels(*argb, &out->pixels);
  return 0;
}

int hal_text_region_init(int handle, int group) {
  std::lock_guard<std::mutex> lock(g_text_lock);
  TtfSession ttf;
  if (!ttf.ok()) {
    LOG_ERR("Couldn't initialize ");
    SDL_Quit();
    return -1;
  }
  Font font = open_font(kBlankPointSize);
  const RgnAttr attr{MPP_RGN_OVERLAY, MPP_PIXEL_ARGB8888, 0, kRgnWidth, kRgnHeight};
  int32_t ret = HI_MPI_RGN_Create(handle, &attr);
  if (ret != 0) {
    HAL_PRT("HI_MPI_RGN_Create (%d) failed with %#x!\n", handle, static_cast<unsigned>(ret));
    mpp_rgn_destroy(handle);
    return -1;
  }
  const RgnChnAttr place = placement(kInitX, kInitY);
  const MppChn chn{MPP_MOD_VPSS, group, 0};
  ret = HI_MPI_RGN_AttachToChn(handle, &chn, &place);
  if (ret != 0) {
    HAL_PRT("HI_MPI_RGN_AttachToChn (%d) failed with %#x!\n", handle, static_cast<unsigned>(ret));
    return -1;
  }
  const MppChn chn3{MPP_MOD_VPSS, group, 3};
  mpp_rgn_set_display_attr(handle, &chn3, &place);  // result not looked at
  // Without a font the region stays empty: there is nothing to render a blank with.
  if (!font) return -1;
  Surface argb = render_argb(font.get(), "    ", true);
  if (!argb) return -1;
  return set_region_bitmap(handle, argb);
}

int hal_text_show(int handle, int group, const char* text, int point_size, int x, int y) {
  if (!text) {
    LOG_ERR("pOsd is NULL \r");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_text_lock);
  TtfSession ttf;
  if (!ttf.ok()) {
    LOG_ERR("Couldn't initialize TTF  ");
    SDL_Quit();
    return -1;
  }
  // The text is rendered before the region moves: a text that cannot be rendered (no font,
  // nothing to draw) leaves the region where it was with its last text.
  Font font = open_font(point_size);
  if (!font) return -1;
  Surface argb = render_argb(font.get(), text, false);
  if (!argb) return -1;
  const RgnChnAttr place = placement(x, y);
  const MppChn chn{MPP_MOD_VPSS, group, 0};
  if (mpp_rgn_set_display_attr(handle, &chn, &place) != 0) return -1;
  return set_region_bitmap(handle, argb);
}
