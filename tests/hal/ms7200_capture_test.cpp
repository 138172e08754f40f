// The picture through the HDMI receiver: the MS7200 service as built sets the emulated chip
// up and the capture gets pictures; a driver that leaves out a step gets none. The faulty
// driver is the real one with the step taken out on the bus, in front of the chip.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "common/device_state.h"
#include "emu/dev/dev_models.h"
#include "emu/dev/input_emu.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "hal/ms7200/hi_ms7200_hdmi.h"
#include "tests/emu/mpp_emu_fixture.h"

namespace {

using namespace std::chrono_literals;

// Stands in front of the MS7200 and passes every transfer on, except the writes to the
// registers of one driver step, which it acknowledges and drops: the chip sees the driver
// without that step.
class StepLeftOut : public EmuI2cDevice {
 public:
  explicit StepLeftOut(std::set<uint16_t> regs) : regs_(std::move(regs)) {}
  bool i2c_write(const uint8_t* data, size_t len) override {
    if (len >= 3 && regs_.count(static_cast<uint16_t>(data[0] << 8 | data[1]))) return true;
    return emu_ms7200_device()->i2c_write(data, len);
  }
  bool i2c_read(const uint8_t* addr, size_t wlen, uint8_t* out, size_t rlen) override {
    return emu_ms7200_device()->i2c_read(addr, wlen, out, rlen);
  }

 private:
  std::set<uint16_t> regs_;
};

// The PHY set-up's PLL and band settings for the clock.
const std::set<uint16_t> kPhySetup = {0x1003, 0x1004, 0x1005, 0x1020, 0x1021, 0x1022, 0x1023, 0x1024, 0x0200};

class Ms7200Capture : public MppEmuTest {
 protected:
  void SetUp() override {
    MppEmuTest::SetUp();
    g_device.dev_type = DEV_TX;
    emu_make_parents(emu_world_file());
    write_file(emu_world_file(),
               "[input]\npresent = 1\ntype = hdmi\nwidth = 1920\nheight = 1080\nfps = 60\nscan = 0\n"
               "[board]\nhdmi_rx_chip = ms7200\n");
    ASSERT_TRUE(emu_world_sync());
    emu_ms7200_reset();
  }
  void TearDown() override {
    emu_i2c_attach(kEmuMs7200Addr, nullptr);
    i2c_close();
    MppEmuTest::TearDown();
  }

  // The service thread's start and its polls, as on the unit; true once the timing is stable.
  static bool serve(int polls) {
    EXPECT_EQ(i2c_open(), 0);
    hi_ms7200_hdmi_chip_init();
    for (int n = 0; n < polls; ++n) {
      hi_ms7200_hdmi_thread_step();
      if (g_b_timing_stable) return true;
    }
    return false;
  }

  static MppEmuViChnState vi_state() {
    MppEmuViChnState s{};
    EXPECT_TRUE(mpp_emu_vi_chn_state(0, &s));
    return s;
  }
};

TEST_F(Ms7200Capture, TheDriverAsBuiltGetsPictures) {
  ASSERT_TRUE(serve(10));
  sys_up();
  vi_up(1920, 1080, 60);
  EXPECT_TRUE(wait_until([] { return vi_state().frames >= 5; }, 20s)) << mpp_emu_vi_fit_name(vi_state().fit);
  EXPECT_EQ(vi_state().fit, MppEmuViFit::delivering);
}

TEST_F(Ms7200Capture, ADriverThatSkipsThePhySetUpGetsNoPicture) {
  StepLeftOut fault(kPhySetup);
  emu_i2c_attach(kEmuMs7200Addr, &fault);
  LogCapture log;
  EXPECT_FALSE(serve(10)) << "the timing never reads valid";
  EXPECT_TRUE(log.contains("timing error"));
  EXPECT_EQ(emu_ms7200_peek32(0x209C) & 0x10000, 0u) << "no lock";
  sys_up();
  vi_up(1920, 1080, 60);
  // Passes of the capture thread that looked at the chip: none made a picture.
  EXPECT_TRUE(wait_until([] { return vi_state().passes >= 3; }, 20s));
  EXPECT_EQ(vi_state().fit, MppEmuViFit::receiver_off);
  EXPECT_EQ(vi_state().frames, 0u);
}

}  // namespace
