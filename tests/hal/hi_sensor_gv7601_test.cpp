// The GV7601 SDI receiver against a fake /dev/ssp model: the standard table, what each poll
// of the status thread publishes, and the request words the driver sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/device_state.h"
#include "emu/emu.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "tests/support/test_support.h"

namespace {

// Registers answered from a table; a register can be made to fail; a hook runs on every
// read (to act between the poll's steps); writes are kept as their request words.
class FakeSsp : public EmuDevModel {
 public:
  int open(int) override { return eventfd(0, 0); }
  int ioctl(int, unsigned long request, void* arg) override {
    std::function<void(uint32_t)> hook;
    auto* word = static_cast<uint32_t*>(arg);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (request == GV7601_CMD_WRITE) {
        writes.push_back(*word);
        regs[*word >> 16] = static_cast<uint16_t>(*word & 0xFFFF);
        return 0;
      }
      if (request != GV7601_CMD_READ) return -1;
      uint32_t reg = *word;
      if (failing.count(reg)) return -1;
      *word = regs.count(reg) ? regs[reg] : 0;
      hook = on_read;
      if (hook) {
        uint32_t r = reg;
        lock_.unlock();
        hook(r);
        lock_.lock();
      }
    }
    return 0;
  }
  void set(uint32_t reg, uint16_t v) {
    std::lock_guard<std::mutex> g(lock_);
    regs[reg] = v;
  }
  std::map<uint32_t, uint16_t> regs;
  std::set<uint32_t> failing;
  std::vector<uint32_t> writes;
  std::function<void(uint32_t)> on_read;

 private:
  std::mutex lock_;
};

constexpr uint16_t kLocked = 0x3;
constexpr uint16_t kInterlaced = 1u << 11;
constexpr uint16_t kFractional = 1u << 13;

class Gv7601 : public ::testing::Test {
 protected:
  void SetUp() override {
    ssp = new FakeSsp();  // the registry keeps models for the process's life
    emu_dev_register("/dev/ssp", ssp);
    ASSERT_GE(gv7601_spi_open(), 0);
    g_device.video_source = VIDEO_SOURCE_HDMI;
    g_device.video_source_req = 0;
    g_device.sdi_format = 0;
    g_device.sdi_fps = 0;
  }
  void TearDown() override {
    gv7601_stop_status_thread();
    gv7601_spi_close();
  }
  void signal(uint16_t std, uint16_t timing) {
    ssp->set(GV7601_REG_LOCK, kLocked);
    ssp->set(GV7601_REG_STD, static_cast<uint16_t>(std << 8));
    ssp->set(GV7601_REG_TIMING, timing);
  }
  TempRoot root;
  FakeSsp* ssp = nullptr;
  Gv7601Status status;
};

// A locked signal per standard: the format and frame rate published.
TEST_F(Gv7601, StandardTable) {
  struct Case {
    uint16_t std, timing;
    int32_t sdi_format;
    int sdi_fps;  // what sdi_fps holds after the poll (it starts at 77)
  };
  const Case cases[] = {
      {0x2B, 0, 9, 60},                          // format 0 is published as 9
      {0x2B, kFractional, 9, 59},                // rate 0 -> 1
      {0x2B, kInterlaced, 1, 60},                // first row of 0x2B, not row 6 (rate 6)
      {0x2D, 0, 9, 50},                          // first row of 0x2D, not row 7 (rate 5)
      {0x20, kInterlaced, 7, 60},                // 1280x720 interlaced
      {0x24, 0, 2, 50},                          // 1280x720 progressive
      {0x10, 0, 9, 24},                          // rate 3
      {0x10, kFractional, 9, 23},                // rate 3 -> 4
      {0x0B, 0, 9, 30},                          // rate 6
      {0x0B, kFractional | kInterlaced, 1, 29},  // rate 6 -> 12
      {0x0D, kFractional, 9, 25},                // rate 5 has no variant
      {0x0F, 0, 9, 77},                          // rate 11: sdi_fps kept
      {0x11, kFractional, 9, 77},                // rate 7 -> 9: still none
      {0x16, kInterlaced, 3, 60},                // 720x480 interlaced
      {0x16, 0, 4, 60},                          // 720x480 progressive
      {0x17, kInterlaced, 5, 50},                // 720x576 interlaced
      {0x18, 0, 6, 50},                          // 720x576 progressive
      {0x3F, 0, 9, 60},                          // no row: format 0, rate 0
      {0x3F, kFractional, 9, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "std 0x" << c.std << " timing 0x" << c.timing);
    g_device.sdi_fps = 77;
    g_device.video_source = VIDEO_SOURCE_HDMI;
    signal(c.std, c.timing);
    gv7601_status_step(&status);
    EXPECT_EQ(g_device.video_source.load(), VIDEO_SOURCE_SDI);
    EXPECT_EQ(g_device.sdi_format.load(), c.sdi_format);
    EXPECT_EQ(int(g_device.sdi_fps.load()), c.sdi_fps);
  }
}

// Format codes outside the table's range publish no format; the standard's bits beyond 8-13
// do not reach the lookup.
TEST_F(Gv7601, PublishedCodes) {
  EXPECT_EQ(gv7601_published_format(8), 8);
  EXPECT_EQ(gv7601_published_format(9), 0);
  EXPECT_EQ(gv7601_published_fps(7), -1);
  ssp->set(GV7601_REG_STD, 0xC000 | (0x16 << 8) | 0xFF);
  EXPECT_EQ(gv7601_get_std(), 0x16);
}

// The panel asks for HDMI while SDI is locked: HDMI stays in use, the SDI fields follow.
TEST_F(Gv7601, LockedWithHdmiRequest) {
  g_device.video_source_req = VIDEO_SOURCE_HDMI;
  signal(0x24, 0);
  gv7601_status_step(&status);
  EXPECT_EQ(g_device.video_source.load(), VIDEO_SOURCE_HDMI);
  EXPECT_EQ(g_device.sdi_format.load(), 2);
  EXPECT_EQ(int(g_device.sdi_fps.load()), 50);
  EXPECT_EQ(g_device.video_source_req.load(), VIDEO_SOURCE_HDMI);
}

// Only both lock bits are a lock.
TEST_F(Gv7601, LockBits) {
  const struct {
    uint16_t value;
    bool locked;
  } cases[] = {{0x0, false}, {0x1, false}, {0x2, false}, {0x3, true}, {0xFFFF, true}, {0xFFFC, false}};
  for (const auto& c : cases) {
    ssp->set(GV7601_REG_LOCK, c.value);
    EXPECT_EQ(gv7601_is_locked(), c.locked) << c.value;
  }
  ssp->failing.insert(GV7601_REG_LOCK);
  EXPECT_FALSE(gv7601_is_locked());
}

// An SDI request without signal holds SDI for ten polls and is then dropped; without a
// request the HDMI input is in use.
TEST_F(Gv7601, SdiRequestWithoutSignal) {
  ssp->set(GV7601_REG_LOCK, 0);
  g_device.video_source_req = VIDEO_SOURCE_SDI;
  for (int poll = 1; poll <= 10; ++poll) {
    gv7601_status_step(&status);
    EXPECT_EQ(g_device.video_source.load(), VIDEO_SOURCE_SDI) << poll;
    EXPECT_EQ(g_device.video_source_req.load(), poll < 10 ? VIDEO_SOURCE_SDI : 0) << poll;
  }
  EXPECT_EQ(status.unlocked_polls, 0);
  gv7601_status_step(&status);
  EXPECT_EQ(g_device.video_source.load(), VIDEO_SOURCE_HDMI);

  // A request the panel makes while the poll that drops the held one runs is kept.
  g_device.video_source_req = VIDEO_SOURCE_SDI;
  for (int poll = 1; poll < 10; ++poll) gv7601_status_step(&status);
  ssp->on_read = [](uint32_t) { g_device.video_source_req = VIDEO_SOURCE_HDMI; };
  gv7601_status_step(&status);
  ssp->on_read = nullptr;
  EXPECT_EQ(g_device.video_source_req.load(), VIDEO_SOURCE_HDMI);
}

// A poll whose register read fails publishes nothing and keeps its count.
TEST_F(Gv7601, FailedReadPublishesNothing) {
  for (uint32_t reg : {GV7601_REG_LOCK, GV7601_REG_STD, GV7601_REG_TIMING}) {
    SCOPED_TRACE(reg);
    signal(0x24, kInterlaced);
    ssp->failing = {reg};
    g_device.video_source = 99;
    g_device.sdi_format = 42;
    g_device.sdi_fps = 42;
    gv7601_status_step(&status);
    EXPECT_EQ(g_device.video_source.load(), 99);
    EXPECT_EQ(g_device.sdi_format.load(), 42);
    EXPECT_EQ(int(g_device.sdi_fps.load()), 42);
  }
  // Without a chip behind the node at all the same holds.
  ssp->failing.clear();
  gv7601_spi_close();
  g_device.video_source = 99;
  gv7601_status_step(&status);
  EXPECT_EQ(g_device.video_source.load(), 99);
}

// Register access words and the ancillary-data bits.
TEST_F(Gv7601, RegisterWords) {
  EXPECT_EQ(gv7601_write_reg(0x12, 0x1ABCD), 0x1ABCDu);
  EXPECT_EQ(ssp->writes.back(), 0x0012ABCDu);
  ssp->set(0x800, 0x1234);
  ssp->set(0x801, 0x0056);
  uint8_t buf[2] = {};
  EXPECT_EQ(gv7601_read_regs(0x800, buf, 2), 0);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[1], 0x56);

  ssp->set(GV7601_REG_ANC_CTRL, 0x0100);
  gv7601_anc_set_filter(1, 0x52, 0x4D);
  EXPECT_EQ(ssp->regs[16], 0x524D);
  EXPECT_EQ(ssp->regs[GV7601_REG_ANC_CTRL], 0x010A);
  gv7601_anc_set_filter(5, 0x60, 0x60);
  EXPECT_EQ(ssp->regs[25], 0x6060);
  ssp->set(GV7601_REG_ANC_STATUS_A, 0x2);
  ssp->set(GV7601_REG_ANC_STATUS_B, 0x0);
  EXPECT_FALSE(gv7601_anc_status(1));
  EXPECT_TRUE(gv7601_anc_status(0));
}

// The thread polls on its own and ends on its stop.
TEST_F(Gv7601, StatusThread) {
  signal(0x2B, kFractional);
  ASSERT_EQ(gv7601_start_status_thread(), 0);
  EXPECT_TRUE(wait_until([] { return g_device.video_source == VIDEO_SOURCE_SDI && g_device.sdi_fps == 59; },
                         std::chrono::seconds(10)));
  gv7601_stop_status_thread();
}

}  // namespace
