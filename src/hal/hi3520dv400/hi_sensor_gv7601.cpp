#include "hal/hi3520dv400/hi_sensor_gv7601.h"

#include <fcntl.h>

#include "common/device_state.h"
#include "common/kv_thread.h"
#include "common/log.h"
#include "port/port.h"

int g_ssp_fd = -1;

namespace {
// Set to 2 once an ancillary-data filter was set and extraction turned on (nothing reads it).
uint8_t g_gv7601_anc_buf_state = 0;
}  // namespace

// Searched in order: the first row with the standard wins, so rows 6, 7 and 10 never do.
const Gv7601StdEntry gv7601_std_table[30] = {
    {0x2B, 0, 1, 0},  {0x2D, 0, 1, 2},  {0x2A, 0, 1, 0},  {0x2C, 0, 1, 2},  {0x20, 2, 7, 0},
    {0x24, 2, 7, 2},  {0x2B, 0, 1, 6},  {0x2D, 0, 1, 5},  {0x0A, 0, 1, 0},  {0x0C, 0, 1, 2},
    {0x20, 2, 7, 0},  {0x14, 0, 1, 2},  {0x0B, 0, 1, 6},  {0x0D, 0, 1, 5},  {0x10, 0, 1, 3},
    {0x11, 0, 0, 7},  {0x0E, 0, 1, 5},  {0x0F, 0, 0, 11}, {0x12, 0, 1, 3},  {0x13, 0, 0, 7},
    {0x04, 2, 7, 2},  {0x05, 2, 7, 2},  {0x00, 2, 7, 0},  {0x01, 2, 7, 0},  {0x16, 4, 3, 0},
    {0x17, 6, 5, 2},  {0x19, 4, 3, 0},  {0x1B, 6, 5, 2},  {0x18, 6, 5, 2},  {0x1A, 6, 5, 2},
};

namespace {
constexpr uint32_t kStdShift = 8;
constexpr uint32_t kStdMask = 0x3F;
constexpr uint32_t kInterlacedBit = 1u << 11;
constexpr uint32_t kFractionalBit = 1u << 13;
constexpr uint32_t kLockBits = 0x3;
constexpr uint32_t kPollMs = 200;
constexpr int kSdiRequestPolls = 10;  // an SDI request without signal is held this long

KvLoop g_loop;

void* gv7601_status_thread(void*) {
  Gv7601Status status;
  while (!g_loop.stopped()) {
    gv7601_status_step(&status);
    if (g_loop.pause(kPollMs)) break;
  }
  return nullptr;
}

// Read, change one bit, write; nothing when the read fails.
void set_bit(uint32_t reg, uint32_t bit, bool on) {
  int32_t v = gv7601_read_reg(reg);
  if (v < 0) return;
  uint32_t nv = on ? (uint32_t(v) | bit) : (uint32_t(v) & ~bit);
  gv7601_write_reg(reg, nv);
}

// The fractional (1000/1001) variant of a rate code.
uint8_t fractional_rate(uint8_t rate) {
  switch (rate) {
    case 0: return 1;
    case 3: return 4;
    case 6: return 12;
    case 7: return 9;
    case 8: return 10;
    default: return rate;
  }
}
}  // namespace

int gv7601_spi_open() {
  if (g_ssp_fd >= 0) return g_ssp_fd;
  g_ssp_fd = port_dev_open("/dev/ssp", O_RDONLY);
  if (g_ssp_fd < 0) LOG_ERR("Open /dev/ssp error!\n");
  return g_ssp_fd;
}

void gv7601_spi_close() {
  if (g_ssp_fd >= 0) port_dev_close(g_ssp_fd);
  g_ssp_fd = -1;
}

int32_t gv7601_read_reg(uint32_t reg) {
  uint32_t word = reg;
  if (port_dev_ioctl(g_ssp_fd, GV7601_CMD_READ, &word) < 0) return -1;
  return static_cast<int32_t>(word & 0xFFFF);
}

uint32_t gv7601_write_reg(uint32_t reg, uint32_t value) {
  uint32_t word = (reg << 16) | (value & 0xFFFF);
  port_dev_ioctl(g_ssp_fd, GV7601_CMD_WRITE, &word);
  return value;
}

int gv7601_read_regs(uint32_t first, uint8_t* buf, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int32_t v = gv7601_read_reg(first + static_cast<uint32_t>(i));
    if (v < 0) return -1;
    buf[i] = static_cast<uint8_t>(v & 0xFF);
  }
  return 0;
}

bool gv7601_is_locked() {
  int32_t v = gv7601_read_reg(GV7601_REG_LOCK);
  return v >= 0 && (uint32_t(v) & kLockBits) == kLockBits;
}

int32_t gv7601_get_std() {
  int32_t v = gv7601_read_reg(GV7601_REG_STD);
  return v < 0 ? -1 : static_cast<int32_t>((uint32_t(v) >> kStdShift) & kStdMask);
}

int32_t gv7601_is_interlaced() {
  int32_t v = gv7601_read_reg(GV7601_REG_TIMING);
  return v < 0 ? -1 : (uint32_t(v) & kInterlacedBit) ? 1 : 0;
}

Gv7601Format gv7601_format_of(uint32_t std, bool interlaced, bool fractional) {
  Gv7601Format f{0, 0};
  for (const Gv7601StdEntry& e : gv7601_std_table) {
    if (e.std == std) {
      f = {interlaced ? e.format_i : e.format_p, e.rate};
      break;
    }
  }
  if (fractional) f.rate = fractional_rate(f.rate);
  return f;
}

int gv7601_get_format(uint8_t* format, uint8_t* rate) {
  int32_t std = gv7601_get_std();
  int32_t interlaced = std < 0 ? -1 : gv7601_is_interlaced();
  // The timing register is read again for the rate variant, as the chip is asked twice.
  int32_t timing = interlaced < 0 ? -1 : gv7601_read_reg(GV7601_REG_TIMING);
  if (timing < 0) return -1;
  Gv7601Format f = gv7601_format_of(uint32_t(std), interlaced == 1, (uint32_t(timing) & kFractionalBit) != 0);
  *format = f.format;
  *rate = f.rate;
  return 0;
}

int32_t gv7601_published_format(uint8_t format) {
  if (format == 0) return 9;  // 1920x1080 progressive
  if (format <= 8) return format;
  return 0;
}

int32_t gv7601_published_fps(uint8_t rate) {
  switch (rate) {
    case 0: return 60;
    case 1: return 59;
    case 2: return 50;
    case 3: return 24;
    case 4: return 23;
    case 5: return 25;
    case 6: return 30;
    case 12: return 29;
    default: return -1;
  }
}

void gv7601_anc_extract_enable(bool on) { set_bit(GV7601_REG_ANC_CTRL, 1u << 3, on); }
void gv7601_anc_filter_enable(bool on) { set_bit(GV7601_REG_ANC_CTRL, 1u << 1, on); }

bool gv7601_anc_status(int selector) {
  int32_t v = selector != 0 ? gv7601_read_reg(GV7601_REG_ANC_STATUS_A) : gv7601_read_reg(GV7601_REG_ANC_STATUS_B);
  if (v < 0) return false;
  uint32_t bit = selector != 0 ? (1u << 1) : (1u << 4);
  return (uint32_t(v) & bit) == 0;
}

void gv7601_anc_set_filter(int n, uint8_t did, uint8_t sdid) {
  uint32_t reg = uint32_t(n) + (n > 4 ? 20 : GV7601_REG_ANC_FILTER);
  gv7601_write_reg(reg, (uint32_t{did} << 8) | sdid);
  gv7601_anc_extract_enable(true);
  gv7601_anc_filter_enable(true);
  g_gv7601_anc_buf_state = 2;
}

void gv7601_status_step(Gv7601Status* status) {
  // The request is taken before the chip is asked, so that one the panel makes meanwhile
  // is newer than the one this poll acts on.
  int32_t req = g_device.video_source_req;
  int32_t lock = gv7601_read_reg(GV7601_REG_LOCK);
  if (lock < 0) return;  // no answer from the chip: nothing is known, nothing published
  if ((uint32_t(lock) & kLockBits) == kLockBits) {
    uint8_t format = 0, rate = 0;
    if (gv7601_get_format(&format, &rate) != 0) return;
    g_device.video_source = req == VIDEO_SOURCE_HDMI ? VIDEO_SOURCE_HDMI : VIDEO_SOURCE_SDI;
    g_device.sdi_format = gv7601_published_format(format);
    int32_t fps = gv7601_published_fps(rate);
    if (fps >= 0) g_device.sdi_fps = static_cast<uint8_t>(fps);
    return;
  }
  if (req == VIDEO_SOURCE_SDI) {
    g_device.video_source = VIDEO_SOURCE_SDI;
    if (status->unlocked_polls == kSdiRequestPolls - 1) {
      // Dropped only while it is still the request that was held: one the panel made since
      // stays for its reader.
      g_device.video_source_req.compare_exchange(VIDEO_SOURCE_SDI, 0);
      status->unlocked_polls = 0;
    } else {
      ++status->unlocked_polls;
    }
    return;
  }
  g_device.video_source = VIDEO_SOURCE_HDMI;
  status->unlocked_polls = 0;
}

int gv7601_start_status_thread() {
  int ret = g_loop.start("gv7601_status", gv7601_status_thread);
  if (ret != 0) LOG_ERR("avpthread fail, ret = %d\n", ret);
  return ret;
}

void gv7601_stop_status_thread() { g_loop.stop(); }
