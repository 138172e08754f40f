// Video output of the emulated platform: devices, video layers and windows with the
// platform's order (device before layer before window), a compositor that keeps each
// window's latest picture until ClearChnBuffer and shows the device background elsewhere,
// the screen frames it lends out and the write-back that hands the composed picture on as
// a source, and the files a person or a test looks at: $KV_ROOT/emu/vo0.png (once a second
// and on exit) and $KV_ROOT/emu/stats.
#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "emu/emu.h"
#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

// Frame numbers of the last frames shown, for tests.
struct ShownFrames {
  std::mutex m;
  std::deque<uint32_t> numbers;
  void add(uint32_t n) {
    std::lock_guard<std::mutex> g(m);
    // At most 1024 numbers are kept, so the oldest goes before a new one is added. With 1024 held,
    // the 1025th push leaves numbers 2 to 1025 in the queue.
    if (numbers.size() >= 1024) numbers.pop_front();
    numbers.push_back(n);
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    numbers.clear();
  }
};
ShownFrames& shown_frames() {
  // Allocated once and not destroyed, so a thread that still shows a picture while the process
  // exits does not meet a dead mutex or queue. The other accessors with a static pointer below
  // work the same way.
  static auto* s = new ShownFrames;
  return *s;
}

// Every picture shown with a time code, for a benchmark that reads the latency of each one:
// $KV_ROOT/emu/shown.ring holds a 64-bit count of the records written, then kShownRing
// records of three 64-bit words (capture time, shown time, both monotonic microseconds, and
// the frame number); record i stands at i % kShownRing.
constexpr uint64_t kShownRing = 4096;
// The mutex covers the path, the descriptor and the count together, because a new root directory
// changes all three at once.
struct ShownRing {
  std::mutex m;
  std::string path;
  int fd = -1;
  uint64_t count = 0;
  void add(uint64_t captured_us, uint64_t shown_us, uint32_t frame) {
    std::lock_guard<std::mutex> g(m);
    const std::string want = emu_root() + "/emu/shown.ring";
    // The root is looked up for each record. When it has changed, the old descriptor is closed and
    // a new, truncated file starts at count 0. If the open fails, fd stays negative and the next
    // picture tries again.
    if (fd < 0 || want != path) {
      if (fd >= 0) ::close(fd);
      path = want;
      emu_make_parents(path);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      count = 0;
      if (fd < 0) return;
    }
    const uint64_t rec[3] = {captured_us, shown_us, frame};
    // The leading 8 bytes are the count and each record takes 24. Record 0 stands at offset 8,
    // record 1 at 32, and record 4096 wraps round to offset 8, over the oldest one.
    const off_t at = static_cast<off_t>(8 + (count % kShownRing) * sizeof rec);
    // The record is written before the count that announces it, so a reader that finds count n can
    // expect record n - 1 in its place. After a short write the count stays as it was, and the
    // next picture takes the same slot.
    if (::pwrite(fd, rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) return;
    ++count;
    if (::pwrite(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) return;
  }
};
ShownRing& shown_ring() {
  static auto* r = new ShownRing;
  return *r;
}

// The end point of a picture's route: sink_attach registers it, push receives each picture and
// compose reads the one held. The mutex guards everything but layer and chn, which SetChnAttr
// fills in before the window is attached.
struct Window : Sink {
  int layer = 0, chn = 0;
  std::mutex m;
  MppSize size{0, 0};
  FramePtr held;
  bool open = true;
  bool paused = false;  // pictures that come pass by, except one per step
  int steps = 0;
  LossCounter loss;  // of the numbers this window showed

  MppSize wanted_size() override {
    // SetChnAttr may resize a window while pictures are arriving, so width and height are read
    // together under the lock.
    std::lock_guard<std::mutex> g(m);
    return size;
  }
  // Works in two stages. Under the window's lock the picture is accepted or turned away and
  // becomes the held one; the time code is then read without the lock, so that compose and the
  // control calls need not wait for it. A picture turned away by a closed or paused window leaves
  // all counters untouched.
  void push(const FramePtr& f) override {
    {
      std::lock_guard<std::mutex> g(m);
      // A push may already be under way when the window is detached. Without this test it could
      // put a picture back after DisableChn or vo_release_all has dropped the held one.
      if (!open) return;
      if (paused) {
        // While paused, each requested step pays for one picture. With steps at 2, the next two
        // pictures replace the held one and the third passes by.
        if (steps == 0) return;
        --steps;
      }
      held = f;
    }
    uint64_t t;
    uint32_t n;
    if (mpp_emu_timecode_read(f->y(), f->width, f->width, f->height, &t, &n)) {
      const uint64_t shown_at = now_us();
      // Both times are monotonic microseconds: a picture stamped 5000000 and shown at 5040000
      // gives a latency of 40000.
      g_latency_us = static_cast<int64_t>(shown_at - t);
      // Only window 0 of layer 0 feeds the ring, so a picture that is also shown in other windows
      // is not recorded there more than once per showing in this one.
      if (layer == 0 && chn == 0) shown_ring().add(t, shown_at, n);
      g_last_frame_shown = n;
      shown_frames().add(n);
      // The lock is taken again because the loss counter belongs to the window and was not covered
      // while the time code was being read.
      std::lock_guard<std::mutex> g(m);
      g_lost += loss.shown(n);
    } else {
      // A picture without a time code (the standby picture): nothing to measure now.
      g_latency_us = -1;
      g_last_frame_shown = -1;
      std::lock_guard<std::mutex> g(m);
      loss.clear();
    }
    // Counted last, so that whoever sees the count sees the rest of the picture's record.
    if (f->stream) ++g_shown_stream;
    ++g_shown;
  }
};

struct VoChn {
  bool attr_set = false;
  VoChnAttr attr{};
  bool enabled = false;
  int32_t frame_rate = 0;  // 0: the layer's
  std::shared_ptr<Window> win;  // exists from the first SetChnAttr, keeps the picture
};

// A layer's windows are placed in the coordinates of attr.image_size, and compose scales them to
// attr.disp_rect on the screen. The attributes can be changed only while the layer is disabled.
struct VoLayer {
  bool attr_set = false;
  VoLayerAttr attr{};
  bool enabled = false;
  VoCsc csc{0, 50, 50, 50, 50};
  int32_t partition_mode = 0;
  VoChn chn[MPP_VO_CHN_COUNT];
};

struct VoDev {
  bool pub_set = false;
  VoPubAttr pub{};
  bool enabled = false;
  // Set by the first enable and cleared only by vo_release_all. It lets compose tell a device that
  // was turned off, which gives a black picture, from one that never ran, which gives none.
  bool ever_enabled = false;
  VoHdmiParam hdmi{{0, 50, 50, 50, 50}};
};

// The one layer that can change devices: mpp_vo_unbind_layer takes it off its device and
// mpp_vo_bind_layer puts it on another.
constexpr int kMovableLayer = 2;

// A screen frame lent to the program: the composed picture in physical memory, mapped.
struct LentFrame {
  // Set as soon as the slot is reserved, while virt is still null. A used slot with a null virt is
  // therefore one that is still being filled, and the release call passes it over.
  bool used = false;
  int layer = 0;
  uint32_t phys = 0;
  void* virt = nullptr;
  uint32_t bytes = 0;
};
// Screen frames live in a window of physical memory above the registers and below the
// pool blocks, one slot each.
constexpr uint32_t kScreenPhysBase = 0x90000000u;
constexpr uint32_t kScreenSlotBytes = 32u << 20;  // a 4096 x 4096 picture, semi-planar 4:2:0
// Eight slots of 32 MiB take 256 MiB, from 0x90000000 up to but not including 0xA0000000.
constexpr int kScreenSlots = 8;

// The write-back: while enabled, its thread composes the source device at the write-back's
// rate and size and hands each picture on from {MPP_MOD_VO, id, 0}.
struct Wbc {
  bool attr_set = false;
  VoWbcAttr attr{};
  VoWbcSource source{0, 0};  // device 0 until set
  bool enabled = false;
  // Shared with the running thread, which holds its own reference, so wbc_stop can drop this one
  // before the thread has ended.
  std::shared_ptr<StopFlag> stop;
  std::thread thread;  // under wbc_lock()
};

struct VoState {
  VoDev dev[MPP_VO_DEV_COUNT];
  VoLayer layer[MPP_VO_LAYER_COUNT];
  // The bindings at start: layer 1 is on device 1 and the others are on device 0. vo_release_all
  // restores them from a fresh VoState, so this line is the one place that defines them.
  int layer_dev[MPP_VO_LAYER_COUNT] = {0, 1, 0, 0, 0};  // -1: on no device
  LentFrame lent[kScreenSlots];
  Wbc wbc[MPP_VO_WBC_COUNT];
};

// Serialises the write-back's enable and disable, which start and join its thread; taken
// before the core lock, never under it.
std::mutex& wbc_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::atomic<uint64_t> g_wbc_frames{0};

// All of this state is read and changed under the core lock. The exceptions are the contents of a
// Window, which has its own mutex, taken after the core lock.
VoState& st() {
  static auto* s = new VoState;
  return *s;
}

int32_t vo_err(uint32_t r) { return err(MPP_MOD_VO, r); }

// The device a layer shows on, -1 none (under the core lock).
int dev_of_layer(int layer) { return st().layer_dev[layer]; }
bool layer_dev_enabled(int layer) {
  int d = dev_of_layer(layer);
  return d >= 0 && st().dev[d].enabled;
}

// Looks up the picture size of a sync mode. For a mode not in the table it returns false and
// leaves w and h as they were. SetPubAttr uses that result to refuse the mode.
bool sync_size(int32_t sync, int* w, int* h) {
  struct Row {
    int32_t sync;
    int w, h;
  };
  static const Row kRows[] = {
      {0, 720, 576},    {1, 720, 480},    {4, 1920, 1080},  {5, 1920, 1080}, {6, 1920, 1080},
      {7, 1280, 720},   {8, 1280, 720},   {9, 1920, 1080},  {10, 1920, 1080}, {11, 1920, 1080},
      {12, 1920, 1080}, {13, 720, 576},   {14, 720, 480},   {16, 800, 600},  {17, 1024, 768},
      {18, 1280, 1024}, {19, 1366, 768},  {20, 1440, 900},  {21, 1280, 800}, {22, 1680, 1050},
      {24, 1600, 1200}, {25, 1920, 1200}, {26, 2560, 1440}, {30, 3840, 2160}, {32, 3840, 2160},
      {33, 720, 576}};
  for (const Row& r : kRows)
    if (r.sync == sync) {
      *w = r.w;
      *h = r.h;
      return true;
    }
  return false;
}

// What a device shows now, as RGB24.
struct Composed {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// Works in two phases. Under the core lock it settles the size and collects the held pictures with
// their places; the slow colour conversion and drawing follow without the lock, so control calls
// and other threads are not held up. Call it without the core lock. Returns false for a device
// that was never enabled; one with no pictures still gives its background.
bool compose(int dev, Composed* out) {
  struct Piece {
    FramePtr frame;
    int x, y, w, h;
  };
  std::vector<Piece> pieces;
  uint32_t bg = 0;
  int w = 1920, h = 1080;
  {
    Guard g(core_lock());
    VoDev& d = st().dev[dev];
    if (!d.ever_enabled) return false;
    // The size is settled in three steps: 1920 x 1080 by default, then the size of the device's
    // sync mode, then the display rectangle of the first enabled layer on the device. Later layers
    // are drawn into that size and do not change it.
    if (d.pub_set) sync_size(d.pub.intf_sync, &w, &h);
    bg = d.enabled ? d.pub.bg_color : 0;
    bool sized = false;
    for (int l = 0; l < MPP_VO_LAYER_COUNT; ++l) {
      VoLayer& L = st().layer[l];
      if (dev_of_layer(l) != dev || !L.attr_set) continue;
      if (!sized && L.enabled) {
        w = static_cast<int>(L.attr.disp_rect.width);
        h = static_cast<int>(L.attr.disp_rect.height);
        sized = true;
      }
      if (!d.enabled || !L.enabled) continue;
      // Factors from the layer's image coordinates to the screen. With an image of 1920 x 1080
      // shown at 960 x 540 both are 0.5, so a window at x 640 with width 320 lands at 320 with
      // width 160, plus the layer's own offset. Fractions are cut off.
      double sx = L.attr.image_size.width ? double(L.attr.disp_rect.width) / L.attr.image_size.width : 1;
      double sy = L.attr.image_size.height ? double(L.attr.disp_rect.height) / L.attr.image_size.height : 1;
      for (auto& c : L.chn) {
        if (!c.enabled || !c.win) continue;
        FramePtr f;
        {
          // Lock order is core lock first, then the window's. The copied pointer keeps the picture
          // alive for the drawing phase even if push replaces it meanwhile.
          std::lock_guard<std::mutex> wg(c.win->m);
          f = c.win->held;
        }
        if (!f) continue;
        // Pieces are collected in order of layer and then window, and drawn in that order, so a
        // higher layer or window number covers a lower one where they overlap.
        pieces.push_back({f, L.attr.disp_rect.x + static_cast<int>(c.attr.rect.x * sx),
                          L.attr.disp_rect.y + static_cast<int>(c.attr.rect.y * sy),
                          static_cast<int>(c.attr.rect.width * sx),
                          static_cast<int>(c.attr.rect.height * sy)});
      }
    }
  }
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
  out->w = w;
  out->h = h;
  // A buffer that is used again keeps its pages: nothing is cleared that is drawn over.
  out->rgb.resize(static_cast<size_t>(w) * h * 3);
  const size_t row = static_cast<size_t>(w) * 3;
  auto inside = [&](const Piece& p) { return p.x >= 0 && p.y >= 0 && p.x + p.w <= w && p.y + p.h <= h; };
  // One window that spans the whole picture makes the background fill needless. Windows under two
  // pixels wide or high do not count, because the drawing loop below skips them.
  bool covered = false;
  for (const Piece& p : pieces)
    covered |= p.w >= 2 && p.h >= 2 && p.x <= 0 && p.y <= 0 && p.x + p.w >= w && p.y + p.h >= h;
  if (!covered) {
    // The colour is laid out as 0xRRGGBB: 0x102030 gives the bytes 0x10, 0x20, 0x30. One row is
    // filled pixel by pixel and then copied to the others.
    for (size_t i = 0; i < row; i += 3) {
      out->rgb[i] = (bg >> 16) & 0xFF;
      out->rgb[i + 1] = (bg >> 8) & 0xFF;
      out->rgb[i + 2] = bg & 0xFF;
    }
    for (int y = 1; y < h; ++y) std::memcpy(&out->rgb[y * row], out->rgb.data(), row);
  }
  std::vector<uint8_t> tmp;
  for (Piece& p : pieces) {
    if (p.w < 2 || p.h < 2) continue;
    if (inside(p)) {  // converted straight into its place
      frame_to_rgb(*p.frame, p.w, p.h, &out->rgb[p.y * row + static_cast<size_t>(p.x) * 3],
                   static_cast<int>(row));
      continue;
    }
    // A piece that sticks out of the picture is converted whole into a scratch buffer first,
    // because the conversion writes the full width and height of its target. Only the visible part
    // is then copied.
    tmp.resize(static_cast<size_t>(p.w) * p.h * 3);
    if (!frame_to_rgb(*p.frame, p.w, p.h, tmp.data(), p.w * 3)) continue;
    for (int y = 0; y < p.h; ++y) {
      int dy = p.y + y;
      if (dy < 0 || dy >= h) continue;
      // Clips a row to the picture. On a picture 1920 wide, a piece at x 100 with width 1920 gets
      // x0 = 100 and x1 = 1920, so 1820 pixels are copied. For a piece at x -50, x0 is 0 and the
      // copy starts 50 pixels into the scratch row.
      int x0 = std::max(0, p.x), x1 = std::min(w, p.x + p.w);
      if (x1 <= x0) continue;
      std::memcpy(&out->rgb[(static_cast<size_t>(dy) * w + x0) * 3],
                  &tmp[(static_cast<size_t>(y) * p.w + (x0 - p.x)) * 3],
                  static_cast<size_t>(x1 - x0) * 3);
    }
  }
  return true;
}

// What a device shows now as an NV12 frame of its own size (made even), with the capture
// time and frame number of the time code it shows, when it shows one.
FramePtr compose_frame(int dev) {
  Composed c;
  if (!compose(dev, &c)) return nullptr;
  static FramePool pool;
  FramePtr f = pool.get(c.w, c.h);
  rgb_to_frame(c.rgb.data(), static_cast<size_t>(c.w) * 3, *f);
  uint64_t t = 0;
  uint32_t n = 0;
  // The time code is read back from the composed pixels, after all scaling and overlap. The frame
  // then carries the original capture time on, so a later stage can measure from the capture and
  // not from this composition.
  if (mpp_emu_timecode_read_rgb(c.rgb.data(), c.w * 3, c.w, c.h, &t, &n)) {
    f->pts_us = t;
    f->frame_no = n;
  } else {
    f->pts_us = now_us();
  }
  return f;
}

void wbc_run(int id, std::shared_ptr<StopFlag> stop) {
  name_thread("emu_vo_wbc");
  Scaler scaler;
  const uint64_t start = now_us();
  // Each tick is computed from the start time, so rounding does not add up. At 30 pictures a
  // second the ticks fall at 33333, 66666 and 100000 microseconds. The first picture comes one
  // period after the start.
  for (uint64_t k = 1;; ++k) {
    int dev;
    uint32_t rate, w, h;
    {
      // Source, rate and size cannot change while the write-back is enabled, as their setters
      // refuse it, but the device may be turned on or off at any time. Its state is therefore read
      // again for each tick. SetWbcAttr also keeps the rate at 1 or more, so the division below
      // holds.
      Guard g(core_lock());
      const Wbc& b = st().wbc[id];
      dev = static_cast<int>(b.source.source_id);
      rate = b.attr.frame_rate;
      w = b.attr.target_size.width;
      h = b.attr.target_size.height;
      if (!st().dev[dev].enabled) dev = -1;  // a device that is off writes nothing back
    }
    if (stop->sleep_until_us(start + k * 1000000 / rate)) return;
    // The tick is spent without a picture, but the loop and its schedule go on, so pictures resume
    // on the same time grid once the device is enabled again.
    if (dev < 0) continue;
    FramePtr f = compose_frame(dev);
    if (!f) continue;
    FramePtr out = scaler.scale(f, static_cast<int>(w), static_cast<int>(h));
    if (!out) continue;
    ++g_wbc_frames;
    route({MPP_MOD_VO, id, 0}, out, scaler);
  }
}

// Ends a write-back's thread; with wbc_lock() held, not the core lock.
void wbc_stop(int id) {
  // The thread is moved out under the core lock and joined after that lock is released. wbc_run
  // takes the core lock on each tick, so joining with it held would deadlock. With no thread
  // running this does nothing.
  std::thread t;
  {
    Guard g(core_lock());
    Wbc& b = st().wbc[id];
    b.enabled = false;
    if (b.stop) b.stop->request();
    b.stop.reset();
    t = std::move(b.thread);
  }
  if (t.joinable()) t.join();
}

void wbc_stop_all() {
  std::lock_guard<std::mutex> wl(wbc_lock());
  for (int i = 0; i < MPP_VO_WBC_COUNT; ++i) wbc_stop(i);
}

bool write_png(const std::string& path, const Composed& c) {
  // The picture is written to a temporary file and renamed over the old one, so someone who opens
  // the path meanwhile gets a complete picture, either the previous or the new one.
  std::string tmp = path + ".tmp";
  emu_make_parents(path);
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error in any later call by jumping back to this setjmp, which then returns
  // non-zero. One branch therefore cleans up both after a failed setup and after a failed write.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(tmp.c_str());
    return false;
  }
  png_init_io(png, f);
  // A picture for a glance, rewritten every second: the fastest deflate level and no
  // row filter keep the writer cheap.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, c.w, c.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < c.h; ++y)
    png_write_row(png, const_cast<png_bytep>(&c.rgb[static_cast<size_t>(y) * c.w * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only in fclose, so a full disk can show up here. The rename
  // happens only if the close succeeded.
  bool ok = std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// ---- housekeeping: the files under $KV_ROOT/emu ----

struct Housekeeping {
  std::mutex m;
  std::thread thread;
  std::shared_ptr<StopFlag> stop;
  // The exit handlers are registered once per process, although the thread may be stopped and
  // started again many times.
  bool hooks = false;
};
Housekeeping& hk() {
  static auto* h = new Housekeeping;
  return *h;
}

bool anything_to_write() {
  Guard g(core_lock());
  return system_ready_locked() || st().dev[0].ever_enabled;
}

// One writer at a time (the thread, the exit hook, the control call): they share the
// temporary files and the picture buffer.
std::mutex& files_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::atomic<uint64_t> g_files_written{0};

void write_files_now(bool only_when_up) {
  // Held for the whole write, and taken before the core lock that anything_to_write and compose
  // need. Code that holds the core lock must not call this.
  std::lock_guard<std::mutex> g(files_lock());
  if (only_when_up && !anything_to_write()) return;
  static auto* picture = new Composed;  // kept: a 1080p picture is 6 MB of pages
  // If device 0 was never enabled, compose fails and the picture file stays as it is; the
  // statistics are written in either case.
  if (compose(0, picture)) write_png(emu_root() + "/emu/vo0.png", *picture);
  write_stats_file();
  ++g_files_written;
}

void write_files() { write_files_now(true); }

}  // namespace

// Takes the thread out under the lock and joins it outside. Do not call it with the core lock
// held: the thread may be in the middle of a write that needs that lock. A second call finds no
// thread and returns.
void housekeeping_stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(hk().m);
    if (hk().stop) hk().stop->request();
    t = std::move(hk().thread);
    hk().stop.reset();
  }
  if (t.joinable()) t.join();
}

namespace {

void stop_everything_at_exit() {
  // The file writer and the write-back end first, because both compose pictures from the shared
  // state; the other modules are released after them.
  housekeeping_stop();
  wbc_stop_all();
  vi_release_all();
  vpss_release_all();
  venc_release_all();
  hdmi_release_all();
}

}  // namespace

void write_stats_file() {
  std::string path = emu_root() + "/emu/stats";
  // Written aside and renamed, like the picture, so that a reader does not see half the lines. If
  // the file cannot be opened, this round is skipped.
  std::string tmp = path + ".tmp";
  emu_make_parents(path);
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f,
               "captured=%llu\nencoded=%llu\nshown=%llu\ndropped=%llu\nlatency_us=%lld\n"
               "shown_stream=%llu\nlast_frame=%lld\nlost=%llu\nvdec_caller_cpu_us=%llu\naac_caller_cpu_us=%llu\n"
               "capture_dropped=%llu\n",
               static_cast<unsigned long long>(g_captured.load()),
               static_cast<unsigned long long>(g_encoded.load()),
               static_cast<unsigned long long>(g_shown.load()),
               static_cast<unsigned long long>(g_dropped.load()),
               static_cast<long long>(g_latency_us.load()),
               static_cast<unsigned long long>(g_shown_stream.load()),
               static_cast<long long>(g_last_frame_shown.load()),
               static_cast<unsigned long long>(g_lost.load()),
               static_cast<unsigned long long>(g_vdec_caller_cpu_us.load()),
               static_cast<unsigned long long>(g_aac_caller_cpu_us.load()),
               static_cast<unsigned long long>(g_capture_dropped.load()));
  std::fputs(audio_stats_lines().c_str(), f);
  if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
}

void housekeeping_start() {
  emu_root();  // made before the exit handler, so it outlives the handler
  std::lock_guard<std::mutex> g(hk().m);
  if (!hk().hooks) {
    hk().hooks = true;
    emu_at_exit([] { write_files(); });
    std::atexit(stop_everything_at_exit);
  }
  // Further calls while the thread runs change nothing, so each device enable may call this.
  if (hk().thread.joinable()) return;
  auto stop = std::make_shared<StopFlag>();
  hk().stop = stop;
  // The thread holds its own reference to the stop flag, since housekeeping_stop drops the shared
  // one before it joins. A sleep cut short by a stop ends the loop without a write; otherwise the
  // files are written about once a second, first one second after the start.
  hk().thread = std::thread([stop] {
    name_thread("emu_vo_files");
    while (!stop->sleep_us(1000000)) write_files();
  });
}

// Counts enabled devices, write-backs, layers and windows. The caller must hold the core lock;
// this takes none itself.
int vo_live_locked() {
  int n = 0;
  for (auto& d : st().dev) n += d.enabled ? 1 : 0;
  for (auto& b : st().wbc) n += b.enabled ? 1 : 0;
  for (auto& l : st().layer) {
    n += l.enabled ? 1 : 0;
    for (auto& c : l.chn) n += c.enabled ? 1 : 0;
  }
  return n;
}

void vo_release_all() {
  shown_frames().clear();
  // Must come before the core lock is taken: wbc_lock ranks above it, and the threads being joined
  // need it. It also leaves the std::thread members empty, which the reset below relies on, as
  // assigning over a joinable thread terminates the process.
  wbc_stop_all();
  Guard g(core_lock());
  for (LentFrame& l : st().lent) {
    if (l.used && l.virt) phys_unmap(l.virt);
    l = LentFrame{};
  }
  for (Wbc& b : st().wbc) b = Wbc{};
  for (int l = 0; l < MPP_VO_LAYER_COUNT; ++l) {
    for (int c = 0; c < MPP_VO_CHN_COUNT; ++c) {
      if (st().layer[l].chn[c].win) sink_detach({MPP_MOD_VO, l, c});
      if (auto& w = st().layer[l].chn[c].win) {
        // A sender may still hold a reference to the window after the detach. Closing it here
        // makes a late push return at once, and dropping the held picture frees it even while that
        // reference lives.
        std::lock_guard<std::mutex> wg(w->m);
        w->open = false;
        w->held.reset();
      }
    }
    st().layer[l] = VoLayer{};
  }
  for (auto& d : st().dev) d = VoDev{};
  VoState fresh_bindings;
  std::copy(std::begin(fresh_bindings.layer_dev), std::end(fresh_bindings.layer_dev), std::begin(st().layer_dev));
}

}  // namespace mppemu

using namespace mppemu;

// ---- device ----

int32_t HI_MPI_VO_SetPubAttr(int32_t vo_dev, const VoPubAttr* attr) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  int w, h;
  // Since unknown modes are refused here, any device with pub_set has a mode that sync_size knows.
  if (attr->intf_type == 0 || !sync_size(attr->intf_sync, &w, &h)) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  VoDev& d = st().dev[vo_dev];
  if (d.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  d.pub = *attr;
  d.pub_set = true;
  return 0;
}

int32_t HI_MPI_VO_GetPubAttr(int32_t vo_dev, VoPubAttr* attr) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  // A device that was never set up answers with empty attributes and no error, unlike the layer's
  // getter, which refuses.
  Guard g(core_lock());
  *attr = st().dev[vo_dev].pub;
  return 0;
}

int32_t HI_MPI_VO_Enable(int32_t vo_dev) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  {
    Guard g(core_lock());
    VoDev& d = st().dev[vo_dev];
    if (!d.pub_set) return vo_err(MPP_REASON_UNSET);
    if (d.enabled) return vo_err(MPP_REASON_WRONG_STATE);
    d.enabled = true;
    d.ever_enabled = true;
  }
  // Called after the core lock is released, because it takes the housekeeping lock and starts a
  // thread that will want the core lock itself.
  housekeeping_start();
  return 0;
}

int32_t HI_MPI_VO_Disable(int32_t vo_dev) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  for (int l = 0; l < MPP_VO_LAYER_COUNT; ++l)
    if (dev_of_layer(l) == vo_dev && st().layer[l].enabled) return vo_err(MPP_REASON_WRONG_STATE);
  st().dev[vo_dev].enabled = false;  // disabling a disabled device is no error
  return 0;
}

// ---- layer ----

int32_t HI_MPI_VO_SetVideoLayerAttr(int32_t vo_layer, const VoLayerAttr* attr) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  const VoLayerAttr& a = *attr;
  if (a.disp_rect.x < 0 || a.disp_rect.y < 0 || a.disp_rect.width < 64 || a.disp_rect.height < 64 ||
      a.disp_rect.width > 4096 || a.disp_rect.height > 4096 || a.image_size.width < 64 ||
      a.image_size.height < 64 || a.image_size.width > 4096 || a.image_size.height > 4096 ||
      (a.pixel_format != MPP_PIXEL_YUV420SP && a.pixel_format != MPP_PIXEL_YUV422SP) ||
      a.disp_frm_rt == 0 || a.disp_frm_rt > 240)
    return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  // The device must be running before its layer can be set up, so the order is SetPubAttr, Enable,
  // SetVideoLayerAttr, EnableVideoLayer.
  if (!layer_dev_enabled(vo_layer)) return vo_err(MPP_REASON_WRONG_STATE);
  VoLayer& L = st().layer[vo_layer];
  if (L.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  L.attr = a;
  L.attr_set = true;
  return 0;
}

int32_t HI_MPI_VO_GetVideoLayerAttr(int32_t vo_layer, VoLayerAttr* attr) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().layer[vo_layer].attr_set) return vo_err(MPP_REASON_UNSET);
  *attr = st().layer[vo_layer].attr;
  return 0;
}

int32_t HI_MPI_VO_EnableVideoLayer(int32_t vo_layer) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  VoLayer& L = st().layer[vo_layer];
  if (!layer_dev_enabled(vo_layer)) return vo_err(MPP_REASON_WRONG_STATE);
  if (!L.attr_set) return vo_err(MPP_REASON_UNSET);
  L.enabled = true;
  return 0;
}

int32_t HI_MPI_VO_DisableVideoLayer(int32_t vo_layer) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  VoLayer& L = st().layer[vo_layer];
  for (auto& c : L.chn)
    if (c.enabled) return vo_err(MPP_REASON_WRONG_STATE);  // windows go first
  L.enabled = false;
  return 0;
}

int32_t HI_MPI_VO_GetVideoLayerCSC(int32_t vo_layer, VoCsc* csc) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!csc) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  *csc = st().layer[vo_layer].csc;
  return 0;
}

int32_t HI_MPI_VO_SetVideoLayerCSC(int32_t vo_layer, const VoCsc* csc) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!csc) return vo_err(MPP_REASON_NO_POINTER);
  if (csc->luma > 100 || csc->contrast > 100 || csc->hue > 100 || csc->saturation > 100)
    return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  st().layer[vo_layer].csc = *csc;
  return 0;
}

int32_t mpp_vo_set_layer_partition_mode(int32_t vo_layer, int32_t mode) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (mode != 0 && mode != 1) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  VoLayer& L = st().layer[vo_layer];
  if (L.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  L.partition_mode = mode;
  return 0;
}

int32_t mpp_vo_bind_layer(int32_t vo_layer, int32_t vo_dev) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  int& d = st().layer_dev[vo_layer];
  // Binding a layer to the device it is already on succeeds for every layer, which is why this
  // test precedes the one for the movable layer.
  if (d == vo_dev) return 0;
  if (vo_layer != kMovableLayer) return vo_err(MPP_REASON_UNSUPPORTED);
  // The layer must be disabled and unbound first. Moving layer 2 from device 0 to device 1 takes a
  // disable, an unbind from 0 and then a bind to 1.
  if (d >= 0 || st().layer[vo_layer].enabled) return vo_err(MPP_REASON_WRONG_STATE);
  d = vo_dev;
  return 0;
}

int32_t mpp_vo_unbind_layer(int32_t vo_layer, int32_t vo_dev) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_layer != kMovableLayer) return vo_err(MPP_REASON_UNSUPPORTED);
  Guard g(core_lock());
  int& d = st().layer_dev[vo_layer];
  if (d != vo_dev || st().layer[vo_layer].enabled) return vo_err(MPP_REASON_WRONG_STATE);
  d = -1;
  return 0;
}

// ---- windows ----

int32_t HI_MPI_VO_SetChnAttr(int32_t vo_layer, int32_t vo_chn, const VoChnAttr* attr) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_chn < 0 || vo_chn >= MPP_VO_CHN_COUNT) return vo_err(MPP_REASON_BAD_CHN);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  VoLayer& L = st().layer[vo_layer];
  if (!L.attr_set) return vo_err(MPP_REASON_UNSET);
  const MppRect& r = attr->rect;
  // The sum is made in 64 bits, so a large x plus a large width cannot wrap round and pass. The
  // limit is the layer's image size, not its display rectangle: in an image 1920 wide, x 960 with
  // width 960 fits and x 962 does not.
  if (r.x < 0 || r.y < 0 || r.width < 2 || r.height < 2 ||
      r.x + static_cast<int64_t>(r.width) > L.attr.image_size.width ||
      r.y + static_cast<int64_t>(r.height) > L.attr.image_size.height)
    return vo_err(MPP_REASON_BAD_ATTR);
  VoChn& c = L.chn[vo_chn];
  c.attr = *attr;
  c.attr_set = true;
  // The window is made once and kept, so a later call only changes its place and size. This works
  // while it is enabled, and the held picture stays.
  if (!c.win) {
    c.win = std::make_shared<Window>();
    c.win->layer = vo_layer;
    c.win->chn = vo_chn;
  }
  std::lock_guard<std::mutex> wg(c.win->m);
  c.win->size = {r.width, r.height};
  return 0;
}

int32_t HI_MPI_VO_EnableChn(int32_t vo_layer, int32_t vo_chn) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_chn < 0 || vo_chn >= MPP_VO_CHN_COUNT) return vo_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  VoLayer& L = st().layer[vo_layer];
  VoChn& c = L.chn[vo_chn];
  if (!L.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  if (!c.attr_set) return vo_err(MPP_REASON_UNSET);
  c.enabled = true;
  {
    // Opened before it is attached, so the first picture routed to it is not turned away. The
    // pointer is valid here because attr_set is set only by SetChnAttr, which also makes the
    // window.
    std::lock_guard<std::mutex> wg(c.win->m);
    c.win->open = true;
  }
  sink_attach({MPP_MOD_VO, vo_layer, vo_chn}, c.win);
  return 0;
}

int32_t HI_MPI_VO_DisableChn(int32_t vo_layer, int32_t vo_chn) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_chn < 0 || vo_chn >= MPP_VO_CHN_COUNT) return vo_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  VoChn& c = st().layer[vo_layer].chn[vo_chn];
  c.enabled = false;  // disabling a disabled window is no error
  c.frame_rate = 0;
  sink_detach({MPP_MOD_VO, vo_layer, vo_chn});
  if (c.win) {
    // Pause and steps are cleared so that the window runs normally when it is enabled again. Its
    // attributes stay, so EnableChn works without another SetChnAttr.
    std::lock_guard<std::mutex> wg(c.win->m);
    c.win->open = false;
    c.win->paused = false;
    c.win->steps = 0;
    c.win->held.reset();
  }
  return 0;
}

namespace {
// An enabled window, or the refusal (under the core lock).
int32_t enabled_window(int32_t vo_layer, int32_t vo_chn, VoChn** out) {
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_chn < 0 || vo_chn >= MPP_VO_CHN_COUNT) return vo_err(MPP_REASON_BAD_CHN);
  VoChn& c = st().layer[vo_layer].chn[vo_chn];
  if (!c.enabled || !c.win) return vo_err(MPP_REASON_WRONG_STATE);
  *out = &c;
  return 0;
}
}  // namespace

int32_t mpp_vo_pause_chn(int32_t vo_layer, int32_t vo_chn) {
  MPP_ENTRY();
  Guard g(core_lock());
  VoChn* c = nullptr;
  if (int32_t r = enabled_window(vo_layer, vo_chn, &c)) return r;
  std::lock_guard<std::mutex> wg(c->win->m);
  c->win->paused = true;
  // Steps left over from an earlier pause are dropped, so the picture held now stays until a new
  // step or a resume.
  c->win->steps = 0;
  return 0;
}

int32_t mpp_vo_resume_chn(int32_t vo_layer, int32_t vo_chn) {
  MPP_ENTRY();
  Guard g(core_lock());
  VoChn* c = nullptr;
  if (int32_t r = enabled_window(vo_layer, vo_chn, &c)) return r;
  std::lock_guard<std::mutex> wg(c->win->m);
  c->win->paused = false;
  c->win->steps = 0;
  return 0;
}

int32_t mpp_vo_step_chn(int32_t vo_layer, int32_t vo_chn) {
  MPP_ENTRY();
  Guard g(core_lock());
  VoChn* c = nullptr;
  if (int32_t r = enabled_window(vo_layer, vo_chn, &c)) return r;
  std::lock_guard<std::mutex> wg(c->win->m);
  if (!c->win->paused) return vo_err(MPP_REASON_WRONG_STATE);
  // Steps add up: three calls before a picture arrives let the next three through. The call itself
  // shows nothing new.
  ++c->win->steps;
  return 0;
}

int32_t mpp_vo_get_chn_frame_rate(int32_t vo_layer, int32_t vo_chn, int32_t* fps) {
  MPP_ENTRY();
  if (!fps) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  VoChn* c = nullptr;
  if (int32_t r = enabled_window(vo_layer, vo_chn, &c)) return r;
  *fps = c->frame_rate ? c->frame_rate : static_cast<int32_t>(st().layer[vo_layer].attr.disp_frm_rt);
  return 0;
}

int32_t mpp_vo_set_chn_frame_rate(int32_t vo_layer, int32_t vo_chn, int32_t fps) {
  MPP_ENTRY();
  if (fps < 1 || fps > 240) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  VoChn* c = nullptr;
  if (int32_t r = enabled_window(vo_layer, vo_chn, &c)) return r;
  c->frame_rate = fps;
  return 0;
}

int32_t HI_MPI_VO_ClearChnBuffer(int32_t vo_layer, int32_t vo_chn, int32_t clear_all) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (vo_chn < 0 || vo_chn >= MPP_VO_CHN_COUNT) return vo_err(MPP_REASON_BAD_CHN);
  if (clear_all != 0 && clear_all != 1) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  VoChn& c = st().layer[vo_layer].chn[vo_chn];
  if (!c.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  std::lock_guard<std::mutex> wg(c.win->m);
  // Both values of clear_all have the same effect, since a window holds a single picture. Whatever
  // lies beneath, or the background, shows until the next push.
  c.win->held.reset();
  return 0;
}

// ---- HDMI colour, write-back ----

int32_t HI_MPI_VO_GetHdmiParam(int32_t vo_dev, VoHdmiParam* param) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!param) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  *param = st().dev[vo_dev].hdmi;
  return 0;
}

int32_t HI_MPI_VO_SetHdmiParam(int32_t vo_dev, const VoHdmiParam* param) {
  MPP_ENTRY();
  if (vo_dev < 0 || vo_dev >= MPP_VO_DEV_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!param) return vo_err(MPP_REASON_NO_POINTER);
  const VoCsc& c = param->csc;
  if (c.luma > 100 || c.contrast > 100 || c.hue > 100 || c.saturation > 100)
    return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  st().dev[vo_dev].hdmi = *param;
  return 0;
}

int32_t HI_MPI_VO_SetWbcAttr(int32_t wbc, const VoWbcAttr* attr) {
  MPP_ENTRY();
  if (wbc < 0 || wbc >= MPP_VO_WBC_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!attr) return vo_err(MPP_REASON_NO_POINTER);
  const MppSize& t = attr->target_size;
  // Width and height must be even because 4:2:0 chroma has half the luma resolution both ways.
  if (t.width < 64 || t.height < 64 || t.width > 4096 || t.height > 4096 || (t.width & 1) || (t.height & 1) ||
      attr->frame_rate < 1 || attr->frame_rate > 60)
    return vo_err(MPP_REASON_BAD_ATTR);
  // The platform also writes 4:2:2 back; this emulation writes 4:2:0 only.
  if (attr->pixel_format == MPP_PIXEL_YUV422SP) return vo_err(MPP_REASON_UNSUPPORTED);
  if (attr->pixel_format != MPP_PIXEL_YUV420SP) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  Wbc& b = st().wbc[wbc];
  if (b.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  b.attr = *attr;
  b.attr_set = true;
  return 0;
}

int32_t HI_MPI_VO_EnableWbc(int32_t wbc) {
  MPP_ENTRY();
  if (wbc < 0 || wbc >= MPP_VO_WBC_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  std::lock_guard<std::mutex> wl(wbc_lock());
  auto stop = std::make_shared<StopFlag>();
  {
    Guard g(core_lock());
    Wbc& b = st().wbc[wbc];
    if (!b.attr_set) return vo_err(MPP_REASON_UNSET);
    if (b.enabled) return vo_err(MPP_REASON_WRONG_STATE);
    b.enabled = true;
    b.stop = stop;
  }
  // The stop flag is in place before the thread exists, and the thread is stored under the core
  // lock afterwards. wbc_lock is held throughout, so a disable cannot come in between and find the
  // write-back enabled with no thread to join.
  std::thread t([wbc, stop] { wbc_run(wbc, stop); });
  Guard g(core_lock());
  st().wbc[wbc].thread = std::move(t);
  return 0;
}

int32_t HI_MPI_VO_DisableWbc(int32_t wbc) {
  MPP_ENTRY();
  if (wbc < 0 || wbc >= MPP_VO_WBC_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  std::lock_guard<std::mutex> wl(wbc_lock());
  wbc_stop(wbc);  // disabling a disabled write-back is no error
  return 0;
}

int32_t HI_MPI_VO_SetWbcSource(int32_t wbc, const VoWbcSource* source) {
  MPP_ENTRY();
  if (wbc < 0 || wbc >= MPP_VO_WBC_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!source) return vo_err(MPP_REASON_NO_POINTER);
  if (source->source_type != 0) return vo_err(MPP_REASON_UNSUPPORTED);  // a device is the one source kind here
  if (source->source_id >= static_cast<uint32_t>(MPP_VO_DEV_COUNT)) return vo_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  Wbc& b = st().wbc[wbc];
  if (b.enabled) return vo_err(MPP_REASON_WRONG_STATE);
  b.source = *source;
  return 0;
}

// ---- screen frames ----

int32_t mpp_vo_get_screen_frame(int32_t vo_layer, VideoFrameInfo* frame, int32_t timeout_ms) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!frame) return vo_err(MPP_REASON_NO_POINTER);
  if (timeout_ms < -1) return vo_err(MPP_REASON_BAD_ATTR);
  int dev;
  {
    Guard g(core_lock());
    dev = dev_of_layer(vo_layer);
    if (dev < 0 || !st().dev[dev].enabled) return vo_err(MPP_REASON_WRONG_STATE);
  }
  // Done without the core lock, which compose takes itself. The picture is composed at once, so
  // timeout_ms is only checked for its range and no wait follows.
  FramePtr f = compose_frame(dev);
  if (!f) return vo_err(MPP_REASON_WRONG_STATE);
  const uint32_t luma = static_cast<uint32_t>(f->width) * static_cast<uint32_t>(f->height);
  // NV12 needs one and a half bytes a pixel: 1920 x 1080 gives 2073600 bytes of luma and 3110400
  // in all.
  const uint32_t bytes = luma * 3 / 2;
  if (bytes > kScreenSlotBytes) return vo_err(MPP_REASON_NO_MEMORY);
  int slot = -1;
  {
    Guard g(core_lock());
    for (int i = 0; i < kScreenSlots && slot < 0; ++i)
      if (!st().lent[i].used) slot = i;
    if (slot < 0) return vo_err(MPP_REASON_NO_BLOCK);  // every screen frame is lent out
    // Reserving the slot under the lock keeps two callers from filling the same one while the lock
    // is released for the copy.
    st().lent[slot].used = true;  // taken while it is filled
  }
  // Slot 3, for example, starts at 0x90000000 + 3 * 0x02000000 = 0x96000000.
  const uint32_t phys = kScreenPhysBase + static_cast<uint32_t>(slot) * kScreenSlotBytes;
  void* virt = nullptr;
  if (phys_access(phys, f->y(), luma, true) && phys_access(phys + luma, f->uv(), luma / 2, true))
    virt = phys_map(phys, bytes);
  Guard g(core_lock());
  LentFrame& l = st().lent[slot];
  // If a copy or the mapping failed, the reservation is given back; otherwise the slot would stay
  // lent with nobody able to release it.
  if (!virt) {
    l = LentFrame{};
    return vo_err(MPP_REASON_NO_MEMORY);
  }
  l = {true, vo_layer, phys, virt, bytes};
  VideoFrame& v = frame->frame;
  v = VideoFrame{};
  v.width = static_cast<uint32_t>(f->width);
  v.height = static_cast<uint32_t>(f->height);
  v.field = 0;
  v.pixel_format = MPP_PIXEL_YUV420SP;
  v.phys_addr[0] = phys;
  // Chroma is one interleaved plane right after the luma, so the second and third plane addresses
  // are the same. Its rows are as long as the luma rows, hence one stride for all three.
  v.phys_addr[1] = v.phys_addr[2] = phys + luma;
  v.vir_addr[0] = virt;
  v.vir_addr[1] = v.vir_addr[2] = static_cast<uint8_t*>(virt) + luma;
  v.stride[0] = v.stride[1] = v.stride[2] = v.width;
  v.pts = f->pts_us;
  v.time_ref = f->frame_no;
  frame->pool_id = MPP_VB_NO_POOL;
  return 0;
}

int32_t mpp_vo_release_screen_frame(int32_t vo_layer, const VideoFrameInfo* frame) {
  MPP_ENTRY();
  if (vo_layer < 0 || vo_layer >= MPP_VO_LAYER_COUNT) return vo_err(MPP_REASON_BAD_DEV);
  if (!frame) return vo_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  for (LentFrame& l : st().lent) {
    // A frame is recognised by its layer and first physical address; its other fields are not
    // looked at. Releasing it a second time finds the slot unused and is refused.
    if (!l.used || l.virt == nullptr || l.layer != vo_layer || l.phys != frame->frame.phys_addr[0]) continue;
    phys_unmap(l.virt);
    l = LentFrame{};
    return 0;
  }
  return vo_err(MPP_REASON_BAD_ATTR);  // not a screen frame this layer lent out
}

// ---- control ----

bool mpp_emu_vo_snapshot(int dev, std::vector<uint8_t>* rgb, int* width, int* height) {
  if (dev < 0 || dev >= MPP_VO_DEV_COUNT || !rgb) return false;
  Composed c;
  // A device that was enabled once and is off now still gives a picture, all black; one that was
  // never enabled gives false, and the outputs stay unchanged.
  if (!compose(dev, &c)) return false;
  *rgb = std::move(c.rgb);
  if (width) *width = c.w;
  if (height) *height = c.h;
  return true;
}

// Skips the test for a running system, so the statistics are written even when nothing is up.
void mpp_emu_vo_write_files() { write_files_now(false); }

uint64_t mpp_emu_vo_wbc_frames() { return g_wbc_frames; }

int mpp_emu_vo_screen_frames_lent() {
  Guard g(core_lock());
  int n = 0;
  // Includes slots that are reserved but still being filled.
  for (const LentFrame& l : st().lent) n += l.used ? 1 : 0;
  return n;
}

uint64_t mpp_emu_vo_files_written() { return g_files_written; }

std::vector<uint32_t> mpp_emu_vo_frames_shown() {
  ShownFrames& s = shown_frames();
  std::lock_guard<std::mutex> g(s.m);
  return {s.numbers.begin(), s.numbers.end()};
}

bool mpp_emu_read_png(const std::string& path, std::vector<uint8_t>* rgb, int* width, int* height) {
  if (!rgb) return false;
  png_image img;
  // libpng's simplified reader needs the structure zeroed and its version set before the first
  // call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  // Asking for PNG_FORMAT_RGB makes libpng convert whatever the file holds to three bytes a pixel,
  // so 1920 x 1080 needs 6220800 bytes. If reading fails after this point, rgb has already been
  // resized, while width and height are set only on success.
  rgb->resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  if (width) *width = static_cast<int>(img.width);
  if (height) *height = static_cast<int>(img.height);
  return true;
}
