// /dev/tlv320aic31: the intercom's audio codec. Its driver takes a fixed set of requests,
// each with the address of a 12-byte control record; the model keeps every request with the
// record it saw, so a test can compare the sequence the program sends, and refuses the
// requests a test asks it to.
#include "emu/dev/tlv320.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "emu/dev/dev_models.h"
#include "emu/emu.h"

namespace {

constexpr size_t kKept = 4096;

class Tlv320Model : public EmuDevQueueModel {
 public:
  int ioctl(int fd, unsigned long request, void* arg) override {
    bool known = false;
    for (int open_fd : open_fds()) known = known || open_fd == fd;
    if (!known) {
      errno = EBADF;
      return -1;
    }
    EmuTlv320Request r{request, {}, false};
    if (arg) std::memcpy(r.record.data(), arg, r.record.size());
    std::lock_guard<std::mutex> g(lock_);
    auto it = refuse_.find(request);
    if (it != refuse_.end() && it->second > 0) {
      r.refused = true;
      if (--it->second == 0) refuse_.erase(it);
    }
    log_.push_back(r);
    if (log_.size() > kKept) log_.pop_front();
    if (r.refused) {
      errno = EIO;
      return -1;
    }
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    return 0;
  }

  std::vector<EmuTlv320Request> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return {log_.begin(), log_.end()};
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
    refuse_.clear();
  }
  void refuse(unsigned long request, int times) {
    std::lock_guard<std::mutex> g(lock_);
    if (times <= 0)
      refuse_.erase(request);
    else
      refuse_[request] = times;
  }

 private:
  std::mutex lock_;
  std::deque<EmuTlv320Request> log_;
  std::map<unsigned long, int> refuse_;
};

Tlv320Model& model() {
  static auto* m = new Tlv320Model;  // lives until the process ends, as registered models do
  return *m;
}

}  // namespace

EmuDevModel* emu_dev_tlv320_model() { return &model(); }

std::vector<EmuTlv320Request> emu_tlv320_requests() { return model().requests(); }
void emu_tlv320_clear() { model().clear(); }
void emu_tlv320_refuse(unsigned long request, int times) { model().refuse(request, times); }
int emu_tlv320_open_count() { return static_cast<int>(model().open_fds().size()); }
