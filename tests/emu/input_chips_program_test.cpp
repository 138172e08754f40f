// The program's own I2C access and SDI receiver driver against the board's models: what the
// world says reaches the program through the same requests it makes on the unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "hal/hi3520dv400/hi_sensor_gv7601.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "tests/support/test_support.h"

namespace {

void set_world(const std::string& text) {
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), text);
  ASSERT_TRUE(emu_world_sync());
}

std::string input_world(const std::string& type, int w, int h, int fps, int scan, const std::string& chip) {
  return "[input]\npresent = 1\ntype = " + type + "\nwidth = " + std::to_string(w) +
         "\nheight = " + std::to_string(h) + "\nfps = " + std::to_string(fps) + "\nscan = " + std::to_string(scan) +
         "\n[board]\nhdmi_rx_chip = " + chip + "\n";
}

// The MS7200's 16-bit register addresses go to i2c_read high byte first.
uint32_t swapped(uint32_t reg) { return (reg & 0xFF) << 8 | (reg >> 8 & 0xFF); }

TEST(InputChipsProgram, I2cAccessFindsTheChipTheWorldFits) {
  TempRoot root;
  set_world(input_world("hdmi", 1920, 1080, 60, 0, "ms7200"));
  ASSERT_EQ(i2c_open(), 0);
  EXPECT_EQ(i2c_read(kEmuMs7200Addr, swapped(0x01), swapped(0x01), 2, 1), 0x20);
  EXPECT_EQ(i2c_read(kEmuMs7200Addr, swapped(0xA3), swapped(0xA3), 2, 1) & 0x0C, 0x04);
  EXPECT_EQ(i2c_write(kEmuMs7200Addr, swapped(0x0D10), 0xA5, 2, 1), 0);
  EXPECT_EQ(emu_ms7200_peek(0x0D10), 0xA5);
  EXPECT_EQ(i2c_read(kEmuMs7200Addr, swapped(0x0D10), swapped(0x0D10), 2, 1), 0xA5);
  EXPECT_EQ(i2c_read(kEmuIt6801Addr, 0, 0, 1, 1), -1) << "no IT6801 on this board";

  set_world(input_world("hdmi", 1920, 1080, 60, 0, "it6801"));
  const int id[4] = {0x54, 0x49, 0x02, 0x68};
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(i2c_read(kEmuIt6801Addr, r, r, 1, 1), id[r]) << r;
  EXPECT_EQ(i2c_read(kEmuMs7200Addr, swapped(0x01), swapped(0x01), 2, 1), -1);

  // Every access of the program is one traced transfer with the widths it chose.
  emu_i2c_trace_clear();
  EXPECT_EQ(i2c_read(kEmuIt6801Addr, 2, 2, 1, 1), 0x02);
  auto t = emu_i2c_trace();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(emu_i2c_transfer_text(t[0]), "R 90 r1 d1 [02] -> [02] ok");
  i2c_close();
}

TEST(InputChipsProgram, TheSdiDriverReadsTheWorldsFormat) {
  TempRoot root;
  ASSERT_GE(gv7601_spi_open(), 0);
  struct Case {
    int w, h, fps, scan;
    int32_t published_format, published_fps;
  };
  const Case cases[] = {
      {1920, 1080, 60, 0, 9, 60}, {1920, 1080, 59, 0, 9, 59}, {1920, 1080, 50, 0, 9, 50},
      {1920, 1080, 30, 0, 9, 30}, {1920, 1080, 29, 0, 9, 29}, {1920, 1080, 25, 0, 9, 25},
      {1920, 1080, 24, 0, 9, 24}, {1920, 1080, 23, 0, 9, 23}, {1920, 1080, 60, 1, 1, 60},
      {1920, 1080, 50, 1, 1, 50}, {1280, 720, 60, 0, 2, 60},  {1280, 720, 50, 0, 2, 50},
      {720, 480, 60, 1, 3, 60},   {720, 480, 60, 0, 4, 60},   {720, 576, 50, 1, 5, 50},
      {720, 576, 50, 0, 6, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.scan ? "i" : "p") + std::to_string(c.fps));
    set_world(input_world("sdi", c.w, c.h, c.fps, c.scan, "ms7200"));
    EXPECT_TRUE(gv7601_is_locked());
    uint8_t format = 0xFF, rate = 0xFF;
    ASSERT_EQ(gv7601_get_format(&format, &rate), 0);
    EXPECT_EQ(gv7601_published_format(format), c.published_format);
    EXPECT_EQ(gv7601_published_fps(rate), c.published_fps);
  }
  set_world(input_world("hdmi", 1920, 1080, 60, 0, "ms7200"));
  EXPECT_FALSE(gv7601_is_locked());
  gv7601_spi_close();
}

}  // namespace
