// /dev/i2c-0, the SoC's first I2C bus: the driver's dialect (device and widths selected by
// ioctl before every access, a register read through read(), a write through write()), the
// devices on the bus by the world's board, a trace of every transfer and injected faults.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unistd.h>

#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"

// Splits the bytes into register address and data. With two address bytes, 12 34 5a a5 writes 5a
// to 0x1234 and a5 to 0x1235; past 0xFFFF the address wraps to 0.
bool EmuI2cRegDevice::i2c_write(const uint8_t* data, size_t len) {
  size_t n = static_cast<size_t>(addr_bytes_);
  if (len < n) return true;  // an address alone (or part of it) writes nothing
  uint16_t reg = decode(data, n);
  for (size_t i = n; i < len; ++i) reg_write(static_cast<uint16_t>(reg + (i - n)), data[i]);
  return true;
}

bool EmuI2cRegDevice::i2c_read(const uint8_t* addr, size_t wlen, uint8_t* out, size_t rlen) {
  uint16_t reg = decode(addr, wlen);
  for (size_t i = 0; i < rlen; ++i) out[i] = reg_read(static_cast<uint16_t>(reg + i));
  return true;
}

// Builds the address high byte first and fills missing low bytes with zero: for a two-byte device,
// 12 34 gives 0x1234 and 12 alone gives 0x1200. Bytes beyond the device's address width are
// ignored.
uint16_t EmuI2cRegDevice::decode(const uint8_t* addr, size_t len) const {
  uint16_t reg = 0;
  for (int i = 0; i < addr_bytes_; ++i) {
    reg = static_cast<uint16_t>(reg << 8);
    if (static_cast<size_t>(i) < len) reg = static_cast<uint16_t>(reg | addr[i]);
  }
  return reg;
}

std::string emu_i2c_transfer_text(const EmuI2cTransfer& t) {
  auto bytes = [](const std::vector<uint8_t>& v) {
    std::string s = "[";
    char b[4];
    for (size_t i = 0; i < v.size(); ++i) {
      std::snprintf(b, sizeof b, "%02x", v[i]);
      if (i) s += ' ';
      s += b;
    }
    return s + "]";
  };
  char head[32];
  std::snprintf(head, sizeof head, "%c %02x r%d d%d ", t.read ? 'R' : 'W', t.dev, t.reg_width, t.data_width);
  std::string s = head + bytes(t.sent);
  if (t.read && t.error == 0) s += " -> " + bytes(t.got);
  s += t.error ? " err " + std::to_string(t.error) : std::string(" ok");
  return s;
}

namespace {

// What the ioctls selected, kept per descriptor so that two openers of the bus don't change each
// other's device or widths.
struct OpenState {
  uint8_t dev = 0;
  int reg_width = 1;
  int data_width = 1;
};

class I2cBus : public EmuDevQueueModel {
 public:
  int ioctl(int fd, unsigned long request, void* arg) override {
    unsigned long value = reinterpret_cast<uintptr_t>(arg);
    std::lock_guard<std::mutex> g(lock_);
    auto it = opens_.find(fd);
    if (it == opens_.end()) {
      errno = EBADF;
      return -1;
    }
    if (request != kEmuI2cSetDev && request != kEmuI2cSetRegWidth && request != kEmuI2cSetDataWidth) {
      errno = ENOTTY;
      return -1;
    }
    // A select request is matched against faults by the device it asks for, a width request by the
    // device already selected.
    int dev = request == kEmuI2cSetDev ? static_cast<int>(value & 0xFF) : it->second.dev;
    // Checked before anything is stored, so a request that fails by injection leaves the earlier
    // selection in force.
    if (int err = take_fault(dev, request)) {
      errno = err;
      return -1;
    }
    if (request == kEmuI2cSetDev) {
      if (value > 0xFF) {
        errno = EINVAL;
        return -1;
      }
      it->second.dev = static_cast<uint8_t>(value);
    } else if (request == kEmuI2cSetRegWidth) {
      it->second.reg_width = value == 1 ? 2 : 1;
    } else {
      it->second.data_width = value == 1 ? 2 : 1;
    }
    return 0;
  }

  // The buffer serves both ways: its bytes are copied out as the register address, then
  // overwritten from the start if the read succeeds. The return value is len, not the data count:
  // two address bytes at data width 1 return 2 with one byte replaced.
  ssize_t read(int fd, void* buf, size_t len) override {
    if (!buf && len) {
      errno = EFAULT;
      return -1;
    }
    auto* p = static_cast<uint8_t*>(buf);
    EmuI2cTransfer t;
    EmuI2cDevice* device;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = opens_.find(fd);
      if (it == opens_.end()) {
        errno = EBADF;
        return -1;
      }
      t = start(it->second, true, p, len);
      device = device_at(t.dev);
      // An empty transfer already carries EINVAL and so uses up no fault. The bus lock ends with
      // this block, so the device's own code runs without it.
      if (!t.error) t.error = take_fault(t.dev, 0);
    }
    // Comes after the fault check, so an injected errno wins over ENXIO, and a fault can fire at
    // an address where no device answers.
    if (!t.error && !device) t.error = ENXIO;
    if (!t.error) {
      t.got.assign(static_cast<size_t>(t.data_width), 0);
      if (!device->i2c_read(t.sent.data(), t.sent.size(), t.got.data(), t.got.size())) t.error = EIO;
    }
    if (!t.error) std::memcpy(p, t.got.data(), t.got.size());
    return finish(std::move(t), len);
  }

  // Follows the same steps as read, but the bytes go to the device just as given: the selected
  // widths are recorded in the trace and don't shape the transfer.
  ssize_t write(int fd, const void* buf, size_t len) override {
    if (!buf && len) {
      errno = EFAULT;
      return -1;
    }
    EmuI2cTransfer t;
    EmuI2cDevice* device;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = opens_.find(fd);
      if (it == opens_.end()) {
        errno = EBADF;
        return -1;
      }
      t = start(it->second, false, static_cast<const uint8_t*>(buf), len);
      device = device_at(t.dev);
      if (!t.error) t.error = take_fault(t.dev, 0);
    }
    if (!t.error && !device) t.error = ENXIO;
    if (!t.error && !device->i2c_write(t.sent.data(), t.sent.size())) t.error = EIO;
    return finish(std::move(t), len);
  }

  std::vector<EmuI2cTransfer> trace() {
    std::lock_guard<std::mutex> g(lock_);
    return {trace_.begin(), trace_.end()};
  }
  void trace_clear() {
    std::lock_guard<std::mutex> g(lock_);
    trace_.clear();
  }
  void add_fault(const EmuI2cFault& f) {
    std::lock_guard<std::mutex> g(lock_);
    faults_.push_back(f);
  }
  void clear_faults() {
    std::lock_guard<std::mutex> g(lock_);
    faults_.clear();
  }
  void attach(uint8_t dev, EmuI2cDevice* device) {
    std::lock_guard<std::mutex> g(lock_);
    if (device)
      attached_[dev] = device;
    else
      attached_.erase(dev);
  }

 protected:
  void on_open(int fd, int) override {
    std::lock_guard<std::mutex> g(lock_);
    // Assigned, not merely inserted, so a descriptor number used before starts again with device 0
    // and one-byte widths.
    opens_[fd] = OpenState{};
  }
  void on_close(int fd) override {
    std::lock_guard<std::mutex> g(lock_);
    opens_.erase(fd);
  }

 private:
  // A transfer about to run with the open's selection; buf's len bytes are what goes out.
  static EmuI2cTransfer start(const OpenState& s, bool read, const uint8_t* buf, size_t len) {
    EmuI2cTransfer t;
    t.read = read;
    t.dev = s.dev;
    t.reg_width = s.reg_width;
    t.data_width = s.data_width;
    // A copy, because the trace keeps the transfer long after the caller's buffer has changed or
    // gone.
    t.sent.assign(buf, buf + len);
    if (len == 0) t.error = EINVAL;
    return t;
  }

  // Both outcomes end here, so failed transfers are traced too. The trace follows the order in
  // which transfers finish, which may differ from their start when threads overlap.
  ssize_t finish(EmuI2cTransfer t, size_t len) {
    // Saved first, since t is moved into the trace before the result is decided.
    int err = t.error;
    {
      std::lock_guard<std::mutex> g(lock_);
      trace_.push_back(std::move(t));
      if (trace_.size() > kEmuI2cTraceKeep) trace_.pop_front();
    }
    if (err) {
      errno = err;
      return -1;
    }
    return static_cast<ssize_t>(len);
  }

  // Called with lock_ held.
  EmuI2cDevice* device_at(uint8_t dev) {
    auto it = attached_.find(dev);
    if (it != attached_.end()) return it->second;
    const std::string chip = emu_world().hdmi_rx_chip;
    if (chip == "ms7200" && dev == kEmuMs7200Addr) return emu_ms7200_device();
    if (chip == "it6801" && dev == kEmuIt6801Addr) return emu_it6801_device();
    return nullptr;
  }

  // Called with lock_ held: the errno a matching fault gives this operation, or 0.
  int take_fault(int dev, unsigned long request) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->request != request || (it->dev >= 0 && it->dev != dev)) continue;
      if (it->skip > 0) {
        // The search goes on after a skip, so one operation can use up a skip in several faults
        // and still fail by a later one.
        --it->skip;
        continue;
      }
      // Read before the erase below, which makes the iterator invalid.
      int err = it->err;
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      return err;
    }
    return 0;
  }

  std::mutex lock_;
  std::map<int, OpenState> opens_;
  std::deque<EmuI2cTransfer> trace_;
  std::vector<EmuI2cFault> faults_;
  std::map<uint8_t, EmuI2cDevice*> attached_;
};

// Created on first use and never destroyed, so threads still running while the process exits find
// the bus intact.
I2cBus& bus() {
  static I2cBus* b = new I2cBus();
  return *b;
}

}  // namespace

EmuDevModel* emu_dev_i2c_model() { return &bus(); }

std::vector<EmuI2cTransfer> emu_i2c_trace() { return bus().trace(); }
void emu_i2c_trace_clear() { bus().trace_clear(); }
void emu_i2c_inject_fault(const EmuI2cFault& fault) { bus().add_fault(fault); }
void emu_i2c_clear_faults() { bus().clear_faults(); }
void emu_i2c_attach(uint8_t dev, EmuI2cDevice* device) { bus().attach(dev, device); }
