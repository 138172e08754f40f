// HDMI transmitter of the emulated platform: initialise, open, attributes, start and stop,
// and the "HI_HDMI_Event" thread that reports a sink being plugged (event 16) and unplugged
// (event 17) as the world file says, to the callback the program registered. The thread is
// told of the sink by the world's notifier; it does not look at the world by itself.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "emu/mpp/mpp_emu.h"
#include "emu/mpp/mpp_emu_ctl.h"
#include "emu/world/world.h"

namespace mppemu {
namespace {

// The event thread sleeps until the world says the sink changed, a callback was registered,
// or it is told to stop.
struct EventThread {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool dirty = true;     // something to look at
  bool plugged = false;  // the world's sink, as the notifier last told it
  int subscription = 0;
  std::thread thread;

  void set_plugged(bool p) {
    {
      std::lock_guard<std::mutex> g(m);
      plugged = p;
      dirty = true;
    }
    cv.notify_all();
  }
  void wake() {
    {
      std::lock_guard<std::mutex> g(m);
      dirty = true;
    }
    cv.notify_all();
  }
  void request_stop() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
  }
};

struct HdmiState {
  bool inited = false;
  bool open = false;
  bool started = false;
  bool muted = false;
  HdmiAttr attr{};
  const HdmiCallback* callback = nullptr;
  std::shared_ptr<EventThread> events;
  int sent16 = 0;
  int sent17 = 0;
};

HdmiState& st() {
  static auto* s = new HdmiState;
  return *s;
}

int32_t hdmi_err(uint32_t r) { return err(MPP_MOD_HDMI, r); }

HdmiAttr default_attr() {
  HdmiAttr a{};
  a.hdmi_mode = 1;
  a.flag1 = 1;
  a.enVideoFmt = 0;  // 1080p60
  a.enVidOutMode = 2;
  a.eOutCscQuantization = 1;
  a.enDeepColorMode = 255;
  a.audio_enable = 1;
  a.enSampleRate = 48000;
  a.enBitDepth = 16;
  a.flag14 = 1;
  a.flag15 = 1;
  return a;
}

void event_loop(std::shared_ptr<EventThread> self) {
  name_thread("HI_HDMI_Event");
  bool reported_plugged = false;  // what the program was last told
  for (;;) {
    bool plugged;
    {
      std::unique_lock<std::mutex> g(self->m);
      self->cv.wait(g, [&] { return self->stop || self->dirty; });
      if (self->stop) return;
      self->dirty = false;
      plugged = self->plugged;
    }
    HdmiEventFn fn = nullptr;
    void* priv = nullptr;
    {
      Guard g(core_lock());
      HdmiState& s = st();
      if (!s.open || !s.callback || plugged == reported_plugged) continue;
      fn = s.callback->event_fn;
      priv = s.callback->private_data;
      reported_plugged = plugged;
      if (plugged)
        ++s.sent16;
      else
        ++s.sent17;
    }
    if (fn) fn(plugged ? MPP_HDMI_EVENT_PLUGGED : MPP_HDMI_EVENT_UNPLUGGED, priv);
  }
}

// Starts the event thread, told of the sink by the world's notifier.
std::shared_ptr<EventThread> start_events() {
  auto e = std::make_shared<EventThread>();
  std::weak_ptr<EventThread> weak = e;
  {
    // Held until the sink found at the subscription is in place: a change the notifier tells
    // meanwhile waits, and lands after it instead of being overwritten by the older state.
    std::lock_guard<std::mutex> g(e->m);
    EmuWorld now;
    e->subscription = emu_world_subscribe(
        [weak](const EmuWorld& w) {
          if (auto ev = weak.lock()) ev->set_plugged(w.sink_plugged);
        },
        &now);
    e->plugged = now.sink_plugged;
  }
  e->thread = std::thread(event_loop, e);
  return e;
}

// Called without the core lock (the notifier's call into the thread takes only e->m).
void end_events(std::shared_ptr<EventThread> e) {
  if (!e) return;
  emu_world_unsubscribe(e->subscription);
  e->request_stop();
  if (!e->thread.joinable()) return;
  if (e->thread.get_id() == std::this_thread::get_id())
    e->thread.detach();  // closed from inside the event callback: the loop ends by itself
  else
    e->thread.join();
}

bool id_ok(int32_t id) { return id == MPP_HDMI_ID; }

}  // namespace

int hdmi_live_locked() { return (st().inited ? 1 : 0) + (st().open ? 1 : 0); }

void hdmi_release_all() {
  std::shared_ptr<EventThread> e;
  {
    Guard g(core_lock());
    e = std::move(st().events);
    st() = HdmiState{};
  }
  end_events(e);
}

}  // namespace mppemu

using namespace mppemu;

int32_t mpp_hdmi_init() {
  MPP_ENTRY();
  Guard g(core_lock());
  st().inited = true;  // a second initialisation is no error
  return 0;
}

int32_t mpp_hdmi_deinit() {
  MPP_ENTRY();
  Guard g(core_lock());
  if (!st().inited) return hdmi_err(MPP_REASON_WRONG_STATE);
  if (st().open) return hdmi_err(MPP_REASON_BUSY);  // close first
  st().inited = false;
  return 0;
}

int32_t HI_MPI_HDMI_Open(int32_t hdmi_id) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  HdmiState& s = st();
  if (!s.inited) return hdmi_err(MPP_REASON_WRONG_STATE);
  if (s.open) return 0;  // a second open is no error
  s.open = true;
  s.started = false;
  s.attr = default_attr();
  s.events = start_events();
  return 0;
}

int32_t HI_MPI_HDMI_Close(int32_t hdmi_id) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  std::shared_ptr<EventThread> e;
  {
    Guard g(core_lock());
    HdmiState& s = st();
    if (!s.open) return hdmi_err(MPP_REASON_WRONG_STATE);
    s.open = false;
    s.started = false;
    s.callback = nullptr;
    e = std::move(s.events);
  }
  end_events(e);
  return 0;
}

int32_t HI_MPI_HDMI_Start(int32_t hdmi_id) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  st().started = true;
  return 0;
}

int32_t HI_MPI_HDMI_Stop(int32_t hdmi_id) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  st().started = false;  // stopping a stopped output is no error
  return 0;
}

int32_t HI_MPI_HDMI_GetAttr(int32_t hdmi_id, HdmiAttr* attr) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  if (!attr) return hdmi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  *attr = st().attr;
  return 0;
}

int32_t HI_MPI_HDMI_SetAttr(int32_t hdmi_id, const HdmiAttr* attr) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  if (!attr) return hdmi_err(MPP_REASON_NO_POINTER);
  // Video formats the transmitter knows: codes 0 .. 43.
  if (attr->enVideoFmt > 43 || attr->audio_enable > 1 || attr->hdmi_mode > 1)
    return hdmi_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  st().attr = *attr;
  return 0;
}

int32_t HI_MPI_HDMI_GetSinkCapability(int32_t hdmi_id, HdmiSinkCapability* cap) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  if (!cap) return hdmi_err(MPP_REASON_NO_POINTER);
  {
    Guard g(core_lock());
    if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  }
  bool plugged = emu_world().sink_plugged;
  *cap = HdmiSinkCapability{};
  cap->connected = plugged;
  cap->sink_power_on = plugged;
  if (plugged) {
    cap->real_edid = 1;
    cap->native_video_fmt = 0;
    for (int f : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) cap->video_fmt_supported[f] = 1;
    cap->support_hdmi = 1;
    cap->max_tmds_clock = 300;
  }
  return 0;
}

int32_t HI_MPI_HDMI_RegCallbackFunc(int32_t hdmi_id, const HdmiCallback* callback) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  if (!callback || !callback->event_fn) return hdmi_err(MPP_REASON_NO_POINTER);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  st().callback = callback;  // kept by pointer, as the platform does
  if (st().events) st().events->wake();  // the present sink is reported to the new callback
  return 0;
}

int32_t HI_MPI_HDMI_SetAVMute(int32_t hdmi_id, int32_t mute) {
  MPP_ENTRY();
  if (!id_ok(hdmi_id)) return hdmi_err(MPP_REASON_BAD_DEV);
  if (mute != 0 && mute != 1) return hdmi_err(MPP_REASON_BAD_ATTR);
  Guard g(core_lock());
  if (!st().open) return hdmi_err(MPP_REASON_WRONG_STATE);
  st().muted = mute;
  return 0;
}

int mpp_emu_hdmi_events_sent(uint32_t event) {
  Guard g(core_lock());
  return event == MPP_HDMI_EVENT_PLUGGED ? st().sent16 : event == MPP_HDMI_EVENT_UNPLUGGED ? st().sent17 : 0;
}

bool mpp_emu_hdmi_started() {
  Guard g(core_lock());
  return st().open && st().started;
}
