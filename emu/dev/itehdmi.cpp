// /dev/itehdmi, the IT6801's kernel driver node: request 0x5801 reports the world's HDMI
// input, and every open becomes readable when that report changes. A read, or the report
// itself, takes the pending change away, so a reader that waits on select and then asks
// waits again for the next change. The node is there only on boards whose world carries
// the IT6801.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"

namespace {

// The driver's record: width, height (field lines when interlaced), scan, fps.
struct Report {
  int32_t width = 0, height = 0, scan = 0, fps = 0;
  bool operator==(const Report&) const = default;
};
static_assert(sizeof(Report) == 16);

Report report_of(const EmuWorld& w) {
  Report r;
  if (!w.input_present || w.input_type != "hdmi") return r;
  r.width = w.input_width;
  r.scan = w.input_scan ? 1 : 0;
  r.height = r.scan ? w.input_height / 2 : w.input_height;
  r.fps = w.input_fps;
  return r;
}

class ItehdmiModel : public EmuDevQueueModel {
 public:
  int open(int flags) override {
    std::call_once(subscribed_, [this] {
      // Held from the subscription on: a change the notifier tells meanwhile is compared with
      // the report found here, not overwritten by it.
      std::lock_guard<std::mutex> g(lock_);
      EmuWorld now;
      emu_world_subscribe([this](const EmuWorld& w) { on_world(w); }, &now);
      last_ = report_of(now);
    });
    if (emu_world().hdmi_rx_chip != "it6801") {
      errno = ENODEV;
      return -1;
    }
    return EmuDevQueueModel::open(flags);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    if (!is_open(fd)) {
      errno = EBADF;
      return -1;
    }
    if (request != kEmuItehdmiGetInfo) {
      errno = ENOTTY;
      return -1;
    }
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    Report r = report_of(emu_world());
    drain(fd);
    std::memcpy(arg, &r, sizeof r);
    return 0;
  }

  ssize_t read(int fd, void* buf, size_t len) override {
    ssize_t n = EmuDevModel::read(fd, buf, len);
    if (n > 0) drain(fd);
    return n;
  }

 private:
  void on_world(const EmuWorld& w) {
    Report r = report_of(w);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (r == last_) return;
      last_ = r;
    }
    // One byte says "a change waits"; more changes before the next read add nothing.
    const uint8_t change = 1;
    for (int fd : open_fds()) {
      drain(fd);
      push(fd, &change, 1);
    }
  }

  bool is_open(int fd) {
    for (int f : open_fds())
      if (f == fd) return true;
    return false;
  }

  std::once_flag subscribed_;
  std::mutex lock_;
  Report last_;
};

ItehdmiModel& itehdmi() {
  static ItehdmiModel* m = new ItehdmiModel();
  return *m;
}

}  // namespace

EmuDevModel* emu_dev_itehdmi_model() { return &itehdmi(); }
