// The receiver display's moves as the emulated board sees them, each noted as one line:
//   "bind 0/0 grp 1/0", "unbind 0/0 grp 0/0"  the output window (VO layer/window) bound to,
//                                             or unbound from, a VPSS group/channel
//   "osd 1/1 \"<text>\" 50 at 1000,900"       region 1 placed on group 1 at 1000,900 and given
//                                             the bitmap that the text renders to at 50 points
//   "black picture"                           the unit's standby picture sent to the picture
//                                             decoder channel
// The binds and the region calls are taken at the board's bind and region taps (the platform
// sees none of them); the picture's send comes from the test's decoder tap (picture_send).
// A move outside these forms is noted in a form no expectation holds ("bind VO:0/0 -> ...",
// "osd 1 bitmap 10x20 ..."), so it fails the comparison.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emu/mpp/mpp_emu_ctl.h"
#include "hal/hi3520dv400/hi3520d_hal_osd.h"
#include "hal/hi3520dv400/sample_comm_vdec.h"
#include "port/mpp/mpp.h"
#include "port/port.h"

class DisplayMovesAtTheBoard {
 public:
  using Note = void (*)(const std::string& move);
  struct Text {
    std::string text;
    int point_size;
  };

  // Renders the texts the display may draw (the unit's font must be in the test's root), reads
  // the unit's standby picture, takes the binds and region calls at the board, and cuts the
  // picture sender's pause after each send (the pause is not what is read here).
  DisplayMovesAtTheBoard(Note note, const std::vector<Text>& texts) {
    // Rendered before the state's lock is taken: the renderer's own lock is held around the
    // region calls that the taps take, which take the state's lock in their turn.
    std::vector<Rendered> rendered;
    for (const Text& t : texts) {
      HalOsdBitmap b;
      if (hal_osd_render(t.text.c_str(), t.point_size, &b) == 0) rendered.push_back({t, std::move(b)});
    }
    std::ifstream in(port_path(SAMPLE_VDEC_BLACK_PICTURE), std::ios::binary);
    std::vector<char> picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
      State& s = state();
      std::lock_guard<std::mutex> guard(s.lock);
      s.note = note;
      s.texts = std::move(rendered);
      s.places.clear();
      s.picture = std::move(picture);
    }
    mpp_emu_tap_sys_bind(bind_tap);
    mpp_emu_tap_rgn_display_attr(place_tap);
    mpp_emu_tap_rgn_bitmap(bitmap_tap);
    SAMPLE_COMM_VDEC_CutPauses(true);
  }
  ~DisplayMovesAtTheBoard() {
    SAMPLE_COMM_VDEC_CutPauses(false);
    mpp_emu_tap_sys_bind(nullptr);
    mpp_emu_tap_rgn_display_attr(nullptr);
    mpp_emu_tap_rgn_bitmap(nullptr);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.note = nullptr;
  }
  DisplayMovesAtTheBoard(const DisplayMovesAtTheBoard&) = delete;
  DisplayMovesAtTheBoard& operator=(const DisplayMovesAtTheBoard&) = delete;

  // True when all the texts rendered and the standby picture was read.
  bool ready(size_t texts) const {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.texts.size() == texts && !s.picture.empty();
  }

  // "black picture" for a send of the unit's standby picture to the picture decoder channel,
  // whole and without waiting; empty for any other send.
  static std::string picture_send(int32_t chn, const VdecStream* stream, int32_t timeout_ms) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (chn != SAMPLE_VDEC_CHN_PICTURE || timeout_ms != 0 || !stream || s.picture.empty()) return {};
    if (stream->len != s.picture.size() || !stream->addr || stream->end_of_frame != 1 || stream->end_of_stream != 0)
      return {};
    if (std::memcmp(stream->addr, s.picture.data(), s.picture.size()) != 0) return {};
    return "black picture";
  }

 private:
  struct Rendered {
    Text text;
    HalOsdBitmap bitmap;
  };
  struct State {
    std::mutex lock;
    Note note = nullptr;
    std::vector<Rendered> texts;
    std::map<int32_t, std::pair<MppChn, RgnChnAttr>> places;  // by region handle
    std::vector<char> picture;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void note(const std::string& move) {
    Note n;
    {
      std::lock_guard<std::mutex> guard(state().lock);
      n = state().note;
    }
    if (n) n(move);
  }
  static std::string unit(const MppChn& c) {
    const char* mod = c.mod_id == MPP_MOD_VO ? "VO" : c.mod_id == MPP_MOD_VPSS ? "VPSS" : "MOD";
    return std::string(mod) + ":" + std::to_string(c.dev_id) + "/" + std::to_string(c.chn_id);
  }

  static int32_t bind_tap(bool bind, const MppChn* src, const MppChn* dest) {
    const char* what = bind ? "bind" : "unbind";
    if (src && dest && src->mod_id == MPP_MOD_VPSS && dest->mod_id == MPP_MOD_VO) {
      note(std::string(what) + " " + std::to_string(dest->dev_id) + "/" + std::to_string(dest->chn_id) + " grp " +
           std::to_string(src->dev_id) + "/" + std::to_string(src->chn_id));
    } else {
      note(std::string(what) + " " + (src ? unit(*src) : "any") + " -> " + (dest ? unit(*dest) : "none"));
    }
    return 0;
  }
  static int32_t place_tap(int32_t handle, const MppChn* chn, const RgnChnAttr* attr) {
    if (!chn || !attr) {
      note("osd " + std::to_string(handle) + " placed without a channel or attributes");
      return 0;
    }
    std::lock_guard<std::mutex> guard(state().lock);
    state().places[handle] = {*chn, *attr};
    return 0;
  }
  static int32_t bitmap_tap(int32_t handle, const RgnBitmap* bitmap) {
    std::string move = "osd " + std::to_string(handle);
    {
      State& s = state();
      std::lock_guard<std::mutex> guard(s.lock);
      auto place = s.places.find(handle);
      // Where the text goes: on group G's channel 0, shown, at x,y.
      std::string at = " (not placed)";
      std::string group = "";
      if (place != s.places.end()) {
        const MppChn& c = place->second.first;
        const RgnChnAttr& a = place->second.second;
        group = c.mod_id == MPP_MOD_VPSS && c.chn_id == 0 ? "/" + std::to_string(c.dev_id) : " on " + unit(c);
        at = std::string(a.show == 1 ? "" : " hidden") + " at " + std::to_string(a.point_x) + "," +
             std::to_string(a.point_y);
      }
      std::string what;
      if (bitmap && bitmap->data && bitmap->pixel_format == MPP_PIXEL_ARGB8888) {
        for (const Rendered& r : s.texts) {
          if (r.bitmap.width == bitmap->width && r.bitmap.height == bitmap->height &&
              std::memcmp(r.bitmap.pixels.data(), bitmap->data, r.bitmap.pixels.size() * sizeof(uint32_t)) == 0) {
            what = " \"" + r.text.text + "\" " + std::to_string(r.text.point_size);
            break;
          }
        }
      }
      if (what.empty())
        what = bitmap ? " bitmap " + std::to_string(bitmap->width) + "x" + std::to_string(bitmap->height) : " no bitmap";
      move += group + what + at;
    }
    note(move);
    return 0;
  }
};
