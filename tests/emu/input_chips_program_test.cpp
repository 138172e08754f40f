// The program's own I2C access and SDI receiver driver against the board's models: what the
// world says reaches the program through the same requests it makes on the unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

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

// Every SDI signal of the standards, as the world presents it: width, lines of the frame,
// scan, and rate (fields per second when interlaced; 59, 29, 23 the 1000/1001 rates).
struct SdiInput {
  int w, h, fps, scan;
};
constexpr SdiInput kSdiInputs[] = {
    {1920, 1080, 60, 0}, {1920, 1080, 59, 0}, {1920, 1080, 50, 0}, {1920, 1080, 30, 0}, {1920, 1080, 29, 0},
    {1920, 1080, 25, 0}, {1920, 1080, 24, 0}, {1920, 1080, 23, 0}, {1920, 1080, 60, 1}, {1920, 1080, 59, 1},
    {1920, 1080, 50, 1}, {1280, 720, 60, 0},  {1280, 720, 59, 0},  {1280, 720, 50, 0},  {720, 480, 59, 1},
    {720, 480, 59, 0},   {720, 576, 50, 1},   {720, 576, 50, 0},
};

std::string name_of(const SdiInput& in) {
  return std::to_string(in.w) + "x" + std::to_string(in.h) + (in.scan ? "i" : "p") + std::to_string(in.fps);
}

// The picture a published SDI format stands for: width, lines of the frame, interlaced.
bool picture_of(int32_t published, int* w, int* h, int* scan) {
  struct Row {
    int32_t code;
    int w, h, scan;
  };
  static constexpr Row kRows[] = {{9, 1920, 1080, 0}, {1, 1920, 1080, 1}, {2, 1280, 720, 0}, {3, 720, 480, 1},
                                  {4, 720, 480, 0},   {5, 720, 576, 1},   {6, 720, 576, 0},  {7, 1280, 720, 1}};
  for (const Row& r : kRows)
    if (r.code == published) {
      *w = r.w;
      *h = r.h;
      *scan = r.scan;
      return true;
    }
  return false;
}

// How the driver's table reads what the chip shows. A table copy can stand in for the
// driver's, to show that a wrong row does not pass.
using Lookup = std::function<Gv7601Format(uint32_t std, bool interlaced, bool fractional)>;

// For every signal of the standards, what the table makes of the chip's registers differs
// from the world's input: one line per signal that the table gets wrong.
std::vector<std::string> wrong_readings(const Lookup& lookup) {
  std::vector<std::string> wrong;
  for (const SdiInput& in : kSdiInputs) {
    set_world(input_world("sdi", in.w, in.h, in.fps, in.scan, "ms7200"));
    if (!gv7601_is_locked()) {
      wrong.push_back(name_of(in) + ": no lock");
      continue;
    }
    int32_t timing = gv7601_read_reg(GV7601_REG_TIMING);
    Gv7601Format f = lookup(uint32_t(gv7601_get_std()), gv7601_is_interlaced() == 1, (timing & (1 << 13)) != 0);
    int w = 0, h = 0, scan = -1;
    bool known = picture_of(gv7601_published_format(f.format), &w, &h, &scan);
    int32_t fps = gv7601_published_fps(f.rate);
    if (!known || w != in.w || h != in.h || scan != in.scan || fps != in.fps)
      wrong.push_back(name_of(in) + ": format " + std::to_string(gv7601_published_format(f.format)) + " at " +
                      std::to_string(fps));
  }
  return wrong;
}

class InputChipsSdi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(gv7601_spi_open(), 0); }
  void TearDown() override { gv7601_spi_close(); }
  TempRoot root;
};

TEST_F(InputChipsSdi, TheDriverReadsEverySignalOfTheStandardsAsItIs) {
  EXPECT_EQ(wrong_readings(gv7601_format_of), std::vector<std::string>{});
  // Through the driver's own reading of the chip, too.
  set_world(input_world("sdi", 720, 480, 60, 1, "ms7200"));
  uint8_t format = 0xFF, rate = 0xFF;
  ASSERT_EQ(gv7601_get_format(&format, &rate), 0);
  EXPECT_EQ(gv7601_published_format(format), 3);
  EXPECT_EQ(gv7601_published_fps(rate), 59) << "525 lines run at 59.94 fields whatever the world calls it";
  // Signals outside the standards leave the receiver unlocked.
  for (const SdiInput& in : {SdiInput{1280, 720, 30, 0}, SdiInput{1920, 1080, 30, 1}, SdiInput{1024, 768, 60, 0},
                             SdiInput{1280, 720, 60, 1}}) {
    set_world(input_world("sdi", in.w, in.h, in.fps, in.scan, "ms7200"));
    EXPECT_FALSE(gv7601_is_locked()) << name_of(in);
  }
  set_world(input_world("hdmi", 1920, 1080, 60, 0, "ms7200"));
  EXPECT_FALSE(gv7601_is_locked());
}

// A table with one wrong row, looked up the way the driver looks up its own: each such
// change shows as a signal read wrong.
TEST_F(InputChipsSdi, AWrongRowInTheTableIsCaught) {
  struct Change {
    const char* what;
    size_t row;
    Gv7601StdEntry entry;
  };
  const Change changes[] = {
      {"1080p60 at 50", 0, {0x2B, 0, 1, 2}},
      {"1080p50 as 720p", 1, {0x2D, 2, 1, 2}},
      {"720p60 at 50", 4, {0x20, 2, 7, 2}},
      {"1080p24 at 25", 14, {0x10, 0, 1, 5}},
      {"525 lines as 576", 24, {0x16, 6, 5, 0}},
      {"625i as 480i", 25, {0x17, 6, 3, 2}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<Gv7601StdEntry> table(std::begin(gv7601_std_table), std::end(gv7601_std_table));
    ASSERT_EQ(table[c.row].std, c.entry.std) << "the row changed is the one for that code";
    table[c.row] = c.entry;
    Lookup lookup = [&table](uint32_t std, bool interlaced, bool fractional) {
      Gv7601Format f{0, 0};
      for (const Gv7601StdEntry& e : table)
        if (e.std == std) {
          f = {interlaced ? e.format_i : e.format_p, e.rate};
          break;
        }
      if (fractional) {
        const uint8_t variant[13] = {1, 1, 2, 4, 4, 5, 12, 9, 10, 9, 10, 11, 12};
        f.rate = variant[f.rate];
      }
      return f;
    };
    EXPECT_FALSE(wrong_readings(lookup).empty());
  }
}

}  // namespace
