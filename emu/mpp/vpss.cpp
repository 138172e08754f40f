// Processing groups of the emulated platform: a started group takes frames from its
// binding and hands each enabled channel's frames to the units bound to that channel,
// with the channel's shown overlay regions blended in and scaled (libswscale) to the size
// each of them wants. A frame that finds the group idle is processed at once in the thread
// that hands it over (no wake-up of another thread stands between a capture or a decoder
// and the units behind the group); one that comes while the group is busy waits in a
// queue of two (the oldest goes when it is full) for the group's own thread.
#include <cstring>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"

namespace mppemu {
namespace {

constexpr size_t kQueueDepth = 2;

struct GroupWorker : Sink {
  int grp = 0;
  uint32_t max_w = 0, max_h = 0;
  StopFlag stop;
  std::mutex m;
  std::condition_variable cv;
  std::deque<FramePtr> queue;
  bool quit = false;
  bool busy = false;  // a frame is being processed (by the group's thread or a caller's)
  std::thread thread;
  // Used by whoever processes a frame (one at a time: busy).
  Scaler scalers[MPP_VPSS_CHN_COUNT];
  FramePool pool;  // pictures with regions blended in
  std::vector<RegionOverlay> overlays[MPP_VPSS_CHN_COUNT];

  static void count_drop(const Frame& f) {
    ++g_dropped;
    if (f.captured) ++g_capture_dropped;
  }
  void push(const FramePtr& f) override {
    if (static_cast<uint32_t>(f->width) > max_w || static_cast<uint32_t>(f->height) > max_h) {
      count_drop(*f);  // larger than the group was made for
      return;
    }
    {
      std::lock_guard<std::mutex> g(m);
      if (quit) return;
      if (busy || !queue.empty()) {
        if (queue.size() >= kQueueDepth) {
          count_drop(*queue.front());
          queue.pop_front();
        }
        queue.push_back(f);
        cv.notify_all();
        return;
      }
      busy = true;
    }
    process(f);
    {
      std::lock_guard<std::mutex> g(m);
      busy = false;
    }
    cv.notify_all();  // for the thread (a frame came meanwhile) and for end()
  }
  // Stops the group's thread and waits for a frame a caller is processing.
  void end() {
    {
      std::unique_lock<std::mutex> lk(m);
      quit = true;
      queue.clear();
      cv.notify_all();
      cv.wait(lk, [&] { return !busy; });
    }
    if (thread.joinable()) thread.join();
  }
  void run();
  void process(const FramePtr& f);
};

struct VpssChn {
  bool attr_set = false;
  VpssChnAttr attr{};
  bool enabled = false;
};

struct VpssGrp {
  bool created = false;
  VpssGrpAttr attr{};
  bool started = false;
  VpssGrpParam param{};
  VpssPreScale pre_scale{};
  VpssCropInfo crop{};
  VpssChn chn[MPP_VPSS_CHN_COUNT];
  std::shared_ptr<GroupWorker> worker;
};

struct VpssState {
  VpssGrp grp[MPP_VPSS_GRP_COUNT];
};

VpssState& st() {
  static auto* s = new VpssState;
  return *s;
}

int32_t vpss_err(uint32_t r) { return err(MPP_MOD_VPSS, r); }

void GroupWorker::run() {
  char name[16];
  std::snprintf(name, sizeof name, "emu_vpss%d", grp);
  name_thread(name);
  for (;;) {
    FramePtr f;
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return quit || (!busy && !queue.empty()); });
      if (quit) return;
      f = std::move(queue.front());
      queue.pop_front();
      busy = true;
    }
    process(f);
    {
      std::lock_guard<std::mutex> g(m);
      busy = false;
    }
    cv.notify_all();
  }
}

void GroupWorker::process(const FramePtr& f) {
  bool enabled[MPP_VPSS_CHN_COUNT];
  {
    Guard g(core_lock());
    VpssGrp& gr = st().grp[grp];
    for (int c = 0; c < MPP_VPSS_CHN_COUNT; ++c) {
      enabled[c] = gr.started && gr.chn[c].enabled && gr.worker.get() == this;
      if (enabled[c]) rgn_overlays_locked({MPP_MOD_VPSS, grp, c}, f->width, f->height, &overlays[c]);
    }
  }
  for (int c = 0; c < MPP_VPSS_CHN_COUNT; ++c) {
    if (!enabled[c]) continue;
    if (overlays[c].empty()) {
      route({MPP_MOD_VPSS, grp, c}, f, scalers[c]);
      continue;
    }
    // The picture may be held by other units (and by the other channels): the regions
    // go into a copy of this channel's own.
    FramePtr out = pool.get(f->width, f->height);
    std::memcpy(out->y(), f->y(), f->luma_bytes());
    std::memcpy(out->uv(), f->uv(), f->chroma_bytes());
    out->pts_us = f->pts_us;
    out->frame_no = f->frame_no;
    out->stream = f->stream;
    out->captured = f->captured;
    rgn_blend(*out, overlays[c]);
    overlays[c].clear();  // the pictures go with the frame, not with the worker
    route({MPP_MOD_VPSS, grp, c}, out, scalers[c]);
  }
}

void stop_worker(std::shared_ptr<GroupWorker> w) {
  if (w) w->end();
}

bool grp_ok(int32_t grp) { return grp >= 0 && grp < MPP_VPSS_GRP_COUNT; }

}  // namespace

bool vpss_group_created_locked(int grp) { return grp_ok(grp) && st().grp[grp].created; }

int vpss_live_locked() {
  int n = 0;
  for (auto& g : st().grp) n += g.created ? 1 : 0;
  return n;
}

void vpss_release_all() {
  std::vector<std::shared_ptr<GroupWorker>> workers;
  {
    Guard g(core_lock());
    for (int i = 0; i < MPP_VPSS_GRP_COUNT; ++i) {
      VpssGrp& gr = st().grp[i];
      if (gr.worker) {
        sink_detach({MPP_MOD_VPSS, i, 0});
        workers.push_back(std::move(gr.worker));
      }
      gr = VpssGrp{};
    }
  }
  for (auto& w : workers) stop_worker(w);
}

}  // namespace mppemu

using namespace mppemu;

int32_t HI_MPI_VPSS_CreateGrp(int32_t grp, const VpssGrpAttr* attr) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (!attr) return vpss_err(MPP_REASON_NO_POINTER);
  if (attr->max_width < 64 || attr->max_width > 4096 || attr->max_height < 64 ||
      attr->max_height > 4096 ||
      (attr->pixel_format != MPP_PIXEL_YUV420SP && attr->pixel_format != MPP_PIXEL_YUV422SP))
    return vpss_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!system_ready_locked()) return vpss_err(MPP_REASON_NOT_STARTED);
  VpssGrp& gr = st().grp[grp];
  if (gr.created) return vpss_err(MPP_REASON_EXISTS);
  gr = VpssGrp{};
  gr.created = true;
  gr.attr = *attr;
  // Parameters as the platform starts them (strengths in the middle of their range).
  gr.param.param[0] = 32;
  gr.param.param[1] = 32;
  gr.param.param[2] = 1;
  gr.param.param[3] = 8;
  return 0;
}

int32_t HI_MPI_VPSS_DestroyGrp(int32_t grp) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  VpssGrp& gr = st().grp[grp];
  if (!gr.created) return vpss_err(MPP_REASON_MISSING);
  if (gr.started) return vpss_err(MPP_REASON_WRONG_STATE);
  gr = VpssGrp{};
  return 0;
}

int32_t HI_MPI_VPSS_StartGrp(int32_t grp) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  VpssGrp& gr = st().grp[grp];
  if (!gr.created) return vpss_err(MPP_REASON_MISSING);
  if (gr.started) return 0;
  gr.started = true;
  auto w = std::make_shared<GroupWorker>();
  w->grp = grp;
  w->max_w = gr.attr.max_width;
  w->max_h = gr.attr.max_height;
  w->thread = std::thread([p = w.get()] { p->run(); });
  gr.worker = w;
  sink_attach({MPP_MOD_VPSS, grp, 0}, w);
  return 0;
}

int32_t HI_MPI_VPSS_StopGrp(int32_t grp) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  std::shared_ptr<GroupWorker> w;
  {
    Guard g(core_lock());
    VpssGrp& gr = st().grp[grp];
    if (!gr.created) return vpss_err(MPP_REASON_MISSING);
    gr.started = false;  // stopping a stopped group is no error
    sink_detach({MPP_MOD_VPSS, grp, 0});
    w = std::move(gr.worker);
  }
  stop_worker(w);
  return 0;
}

int32_t HI_MPI_VPSS_GetGrpParam(int32_t grp, VpssGrpParam* param) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (!param) return vpss_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().grp[grp].created) return vpss_err(MPP_REASON_MISSING);
  *param = st().grp[grp].param;
  return 0;
}

int32_t HI_MPI_VPSS_SetGrpParam(int32_t grp, const VpssGrpParam* param) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (!param) return vpss_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().grp[grp].created) return vpss_err(MPP_REASON_MISSING);
  st().grp[grp].param = *param;
  return 0;
}

int32_t HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const VpssChnAttr* attr) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (chn < 0 || chn >= MPP_VPSS_CHN_COUNT) return vpss_err(MPP_REASON_BAD_CHN);
  if (!attr) return vpss_err(MPP_REASON_NO_POINTER);
  if ((attr->sp_en != 0 && attr->sp_en != 1) || (attr->border_en != 0 && attr->border_en != 1))
    return vpss_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  VpssGrp& gr = st().grp[grp];
  if (!gr.created) return vpss_err(MPP_REASON_MISSING);
  gr.chn[chn].attr = *attr;
  gr.chn[chn].attr_set = true;
  return 0;
}

namespace {
int32_t set_chn_enabled(int32_t grp, int32_t chn, bool enabled) {
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (chn < 0 || chn >= MPP_VPSS_CHN_COUNT) return vpss_err(MPP_REASON_BAD_CHN);
  Guard g(core_lock());
  VpssGrp& gr = st().grp[grp];
  if (!gr.created) return vpss_err(MPP_REASON_MISSING);
  gr.chn[chn].enabled = enabled;
  return 0;
}
}  // namespace

int32_t HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
  MPP_ENTRY();
  return set_chn_enabled(grp, chn, true);
}

int32_t HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn) {
  MPP_ENTRY();
  return set_chn_enabled(grp, chn, false);
}

int32_t HI_MPI_VPSS_SetPreScale(int32_t grp, const VpssPreScale* pre_scale) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (!pre_scale) return vpss_err(MPP_REASON_NO_POINTER);
  const MppSize& d = pre_scale->dest_size;
  if ((pre_scale->enable != 0 && pre_scale->enable != 1) ||
      (pre_scale->enable == 1 && (d.width < 64 || d.height < 64 || d.width > 4096 || d.height > 4096)))
    return vpss_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().grp[grp].created) return vpss_err(MPP_REASON_MISSING);
  st().grp[grp].pre_scale = *pre_scale;
  return 0;
}

int32_t HI_MPI_VPSS_SetGrpCrop(int32_t grp, const VpssCropInfo* crop) {
  MPP_ENTRY();
  if (!grp_ok(grp)) return vpss_err(MPP_REASON_BAD_DEV);
  if (!crop) return vpss_err(MPP_REASON_NO_POINTER);
  if ((crop->enable != 0 && crop->enable != 1) || (crop->coordinate != 0 && crop->coordinate != 1))
    return vpss_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().grp[grp].created) return vpss_err(MPP_REASON_MISSING);
  // An absolute crop lies inside the group's largest picture.
  const MppRect& r = crop->rect;
  const VpssGrpAttr& a = st().grp[grp].attr;
  if (crop->enable == 1 && crop->coordinate == 1 &&
      (r.x < 0 || r.y < 0 || r.width < 2 || r.height < 2 || r.x + int64_t{r.width} > a.max_width ||
       r.y + int64_t{r.height} > a.max_height))
    return vpss_err(MPP_REASON_BAD_ATTR);
  st().grp[grp].crop = *crop;
  return 0;
}

bool mpp_emu_vpss_settings(int grp, VpssPreScale* pre_scale, VpssCropInfo* crop) {
  if (!grp_ok(grp)) return false;
  Guard g(core_lock());
  const VpssGrp& gr = st().grp[grp];
  if (!gr.created) return false;
  if (pre_scale) *pre_scale = gr.pre_scale;
  if (crop) *crop = gr.crop;
  return true;
}
