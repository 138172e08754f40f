// The input chips' device models: the I2C bus (/dev/i2c-0) in the driver's dialect with its
// trace, absent addresses and faults; the MS7200 and IT6801 on it; the SDI receiver
// (/dev/ssp); the IT6801's driver node (/dev/itehdmi).
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>

#include "emu/dev/input_emu.h"
#include "emu/emu.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

void set_world(const std::string& text) {
  emu_make_parents(emu_world_file());
  write_file(emu_world_file(), text);
  ASSERT_TRUE(emu_world_sync());
}

std::string input_world(const std::string& type, int w, int h, int fps, int scan, bool present = true,
                        const std::string& chip = "ms7200") {
  return "[input]\npresent = " + std::to_string(present ? 1 : 0) + "\ntype = " + type +
         "\nwidth = " + std::to_string(w) + "\nheight = " + std::to_string(h) + "\nfps = " + std::to_string(fps) +
         "\nscan = " + std::to_string(scan) + "\n[board]\nhdmi_rx_chip = " + chip + "\n";
}

void* value(unsigned long v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// One access as the program's I2C layer makes it: device and widths, then the transfer.
// The register address goes into the buffer low byte first.
struct Bus {
  int fd = port_dev_open("/dev/i2c-0", O_RDWR);
  ~Bus() {
    if (fd >= 0) port_dev_close(fd);
  }
  int select(uint8_t dev, int reg_width, int data_width) {
    if (port_dev_ioctl(fd, kEmuI2cSetDev, value(dev)) != 0) return -1;
    if (port_dev_ioctl(fd, kEmuI2cSetRegWidth, value(reg_width == 2 ? 1 : 0)) != 0) return -1;
    if (port_dev_ioctl(fd, kEmuI2cSetDataWidth, value(data_width == 2 ? 1 : 0)) != 0) return -1;
    return 0;
  }
  // -1 on failure, else the value (first byte received is the low byte).
  long read(uint8_t dev, uint16_t reg, int reg_width, int data_width) {
    if (select(dev, reg_width, data_width) != 0) return -1;
    uint8_t buf[4] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8), 0, 0};
    if (port_dev_read(fd, buf, static_cast<size_t>(reg_width)) != reg_width) return -1;
    return data_width == 2 ? buf[0] | buf[1] << 8 : buf[0];
  }
  int write(uint8_t dev, uint16_t reg, uint16_t v, int reg_width, int data_width) {
    if (select(dev, reg_width, data_width) != 0) return -1;
    uint8_t buf[4];
    size_t n = 0;
    buf[n++] = static_cast<uint8_t>(reg);
    if (reg_width == 2) buf[n++] = static_cast<uint8_t>(reg >> 8);
    buf[n++] = static_cast<uint8_t>(v);
    if (data_width == 2) buf[n++] = static_cast<uint8_t>(v >> 8);
    return port_dev_write(fd, buf, n) == static_cast<ssize_t>(n) ? 0 : -1;
  }
  // The MS7200's 16-bit addresses go out high byte first: the caller swaps them.
  static uint16_t swapped(uint16_t reg) { return static_cast<uint16_t>(reg << 8 | reg >> 8); }
  long ms_read(uint16_t reg) { return read(kEmuMs7200Addr, swapped(reg), 2, 1); }
  int ms_write(uint16_t reg, uint8_t v) { return write(kEmuMs7200Addr, swapped(reg), v, 2, 1); }
  uint32_t ms_read32(uint16_t reg) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(ms_read(static_cast<uint16_t>(reg + i)) & 0xFF);
    return v;
  }
  void ms_write32(uint16_t reg, uint32_t v) {
    for (int i = 0; i < 4; ++i) ms_write(static_cast<uint16_t>(reg + i), static_cast<uint8_t>(v >> (8 * i)));
  }
};

std::vector<std::string> trace_text() {
  std::vector<std::string> out;
  for (auto& t : emu_i2c_trace()) out.push_back(emu_i2c_transfer_text(t));
  return out;
}

class InputDev : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_root();
    emu_i2c_clear_faults();
    emu_i2c_trace_clear();
  }
  void TearDown() override {
    emu_i2c_clear_faults();
    emu_i2c_attach(0x60, nullptr);
  }
  TempRoot root_;
};

// ---- the bus ----

TEST_F(InputDev, TransfersOfEveryWidthAreTracedWithTheirBytes) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  struct Case {
    const char* what;
    bool write;
    uint8_t dev;
    uint16_t reg;
    uint16_t v;
    int rw, dw;
    long expect;  // a read's value
    std::string trace;
  };
  const Case cases[] = {
      {"MS7200 identification, two-byte register", false, 0x56, Bus::swapped(0x0001), 0, 2, 1, 0x20,
       "R 56 r2 d1 [00 01] -> [20] ok"},
      {"one byte to the EDID memory", true, 0x56, Bus::swapped(0x0D00), 0x5A, 2, 1, 0, "W 56 r2 d1 [0d 00 5a] ok"},
      {"read back", false, 0x56, Bus::swapped(0x0D00), 0, 2, 1, 0x5A, "R 56 r2 d1 [0d 00] -> [5a] ok"},
      {"two data bytes, low byte first", true, 0x56, Bus::swapped(0x0D01), 0x1234, 2, 2, 0,
       "W 56 r2 d2 [0d 01 34 12] ok"},
      {"two bytes read, first is the low byte", false, 0x56, Bus::swapped(0x0D01), 0, 2, 2, 0x1234,
       "R 56 r2 d2 [0d 01] -> [34 12] ok"},
      {"one-byte register address", false, 0x56, 0x0D, 0, 1, 1, 0x5A, "R 56 r1 d1 [0d] -> [5a] ok"},
  };
  Bus bus;
  ASSERT_GE(bus.fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu_i2c_trace_clear();
    if (c.write) {
      EXPECT_EQ(bus.write(c.dev, c.reg, c.v, c.rw, c.dw), 0);
    } else {
      EXPECT_EQ(bus.read(c.dev, c.reg, c.rw, c.dw), c.expect);
    }
    EXPECT_EQ(trace_text(), std::vector<std::string>{c.trace});
  }
  // The model's own view agrees with what went over the bus.
  EXPECT_EQ(emu_ms7200_peek(0x0D02), 0x12);
}

TEST_F(InputDev, TheIt6801AnswersWithItsIdentificationOnlyOnItsBoard) {
  Bus bus;
  set_world(input_world("hdmi", 1920, 1080, 60, 0, true, "it6801"));
  const uint8_t id[4] = {0x54, 0x49, 0x02, 0x68};
  for (uint16_t r = 0; r < 4; ++r) EXPECT_EQ(bus.read(kEmuIt6801Addr, r, 1, 1), id[r]) << r;
  errno = 0;
  EXPECT_EQ(bus.read(kEmuMs7200Addr, Bus::swapped(1), 2, 1), -1) << "no MS7200 on an IT6801 board";
  EXPECT_EQ(errno, ENXIO);

  set_world(input_world("hdmi", 1920, 1080, 60, 0, true, "ms7200"));
  EXPECT_EQ(bus.read(kEmuIt6801Addr, 0, 1, 1), -1);
  EXPECT_EQ(bus.ms_read(0x01), 0x20);
  EXPECT_EQ(bus.ms_read(0xA3) & 0x0C, 0x04);
}

TEST_F(InputDev, AnAbsentAddressFailsAndIsTraced) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0, true, "none"));
  Bus bus;
  for (uint8_t dev : {kEmuMs7200Addr, kEmuIt6801Addr, uint8_t(0xB2)}) {
    SCOPED_TRACE(dev);
    errno = 0;
    EXPECT_EQ(bus.read(dev, 0, 1, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(bus.write(dev, 0, 1, 1, 1), -1);
    EXPECT_EQ(errno, ENXIO);
  }
  auto t = emu_i2c_trace();
  ASSERT_EQ(t.size(), 6u);
  for (auto& x : t) EXPECT_EQ(x.error, ENXIO);
  EXPECT_EQ(emu_i2c_transfer_text(t[0]), "R 56 r1 d1 [00] err " + std::to_string(ENXIO));
}

// A device of the test's own: the bytes of every transfer as the bus handed them over.
struct Recorder : EmuI2cDevice {
  std::vector<std::vector<uint8_t>> writes;
  bool i2c_write(const uint8_t* d, size_t n) override {
    writes.emplace_back(d, d + n);
    return true;
  }
  bool i2c_read(const uint8_t*, size_t, uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return true;
  }
};

TEST_F(InputDev, InjectedFaultsFailTheChosenOperationsOnly) {
  Recorder rec;
  emu_i2c_attach(0x60, &rec);
  Bus bus;
  // The second transfer to 0x60 fails; others and other devices pass.
  emu_i2c_inject_fault({0x60, 0, 1, 1, EIO});
  EXPECT_EQ(bus.write(0x60, 0x10, 0x01, 1, 1), 0);
  errno = 0;
  EXPECT_EQ(bus.write(0x60, 0x11, 0x02, 1, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(bus.write(0x60, 0x12, 0x03, 1, 1), 0);
  EXPECT_EQ(rec.writes, (std::vector<std::vector<uint8_t>>{{0x10, 0x01}, {0x12, 0x03}}))
      << "a failed transfer reaches no device";
  EXPECT_EQ(bus.read(0x60, 0, 1, 2), 0xA1A0);

  // A width request fails once: that access fails, the next selects anew and passes.
  emu_i2c_inject_fault({-1, kEmuI2cSetRegWidth, 0, 1, EINVAL});
  errno = 0;
  EXPECT_EQ(bus.read(0x60, 0, 1, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bus.read(0x60, 0, 1, 1), 0xA0);

  // A lasting fault on the device request, until cleared.
  emu_i2c_inject_fault({0x60, kEmuI2cSetDev, 0, -1, EIO});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bus.read(0x60, 0, 1, 1), -1);
  EXPECT_EQ(bus.read(kEmuMs7200Addr, Bus::swapped(1), 2, 1), 0x20) << "another device is not hit";
  emu_i2c_clear_faults();
  EXPECT_EQ(bus.read(0x60, 0, 1, 1), 0xA0);

  auto t = emu_i2c_trace();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[1].error, EIO) << "the failed transfer is in the trace";
  EXPECT_EQ(port_dev_ioctl(bus.fd, 0x1234, nullptr), -1);
}

// The trace keeps the newest transfers, in order, up to its bound: a unit's HDMI receiver
// is polled for as long as the unit runs, so a trace that kept more would grow its memory
// for hours.
TEST_F(InputDev, TraceKeepsTheNewestTransfersUpToItsBound) {
  Recorder rec;
  emu_i2c_attach(0x60, &rec);
  struct Case {
    size_t made, kept;
  };
  const Case cases[] = {
      {10, 10},
      {kEmuI2cTraceKeep, kEmuI2cTraceKeep},
      {kEmuI2cTraceKeep + 1, kEmuI2cTraceKeep},
      {3 * kEmuI2cTraceKeep + 7, kEmuI2cTraceKeep},
  };
  Bus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    emu_i2c_trace_clear();
    // Each write goes to a register of its own (its number, 16 bits, low byte first).
    for (size_t i = 0; i < c.made; ++i) ASSERT_EQ(bus.write(0x60, static_cast<uint16_t>(i), 0x5A, 2, 1), 0);
    const auto t = emu_i2c_trace();
    ASSERT_EQ(t.size(), c.kept);
    for (size_t k = 0; k < t.size(); ++k) {
      const size_t want = c.made - c.kept + k;
      ASSERT_EQ(t[k].sent, (std::vector<uint8_t>{static_cast<uint8_t>(want), static_cast<uint8_t>(want >> 8), 0x5A}))
          << "kept transfer " << k;
    }
  }
  emu_i2c_trace_clear();
}

// ---- the SDI receiver ----

uint16_t ssp_read(int fd, uint16_t reg) {
  uint32_t word = reg;
  EXPECT_EQ(port_dev_ioctl(fd, kEmuSspRead, &word), 0);
  return static_cast<uint16_t>(word);
}

TEST_F(InputDev, TheSdiReceiverShowsTheWorldsSdiInput) {
  struct Case {
    std::string world;
    bool locked;
    uint8_t std;
    bool interlaced, rate_1001;
  };
  const Case cases[] = {
      {input_world("sdi", 1920, 1080, 60, 0), true, 0x2B, false, false},
      {input_world("sdi", 1920, 1080, 59, 0), true, 0x2B, false, true},
      {input_world("sdi", 1920, 1080, 50, 0), true, 0x2D, false, false},
      {input_world("sdi", 1920, 1080, 60, 1), true, 0x2B, true, false},
      {input_world("sdi", 1920, 1080, 50, 1), true, 0x2D, true, false},
      {input_world("sdi", 1920, 1080, 30, 0), true, 0x0B, false, false},
      {input_world("sdi", 1920, 1080, 29, 0), true, 0x0B, false, true},
      {input_world("sdi", 1920, 1080, 25, 0), true, 0x0D, false, false},
      {input_world("sdi", 1920, 1080, 24, 0), true, 0x10, false, false},
      {input_world("sdi", 1920, 1080, 23, 0), true, 0x10, false, true},
      {input_world("sdi", 1280, 720, 60, 0), true, 0x20, false, false},
      {input_world("sdi", 1280, 720, 50, 0), true, 0x24, false, false},
      {input_world("sdi", 720, 480, 60, 1), true, 0x16, true, true},
      {input_world("sdi", 720, 480, 59, 0), true, 0x16, false, true},
      {input_world("sdi", 720, 576, 50, 1), true, 0x17, true, false},
      {input_world("sdi", 720, 576, 50, 0), true, 0x17, false, false},
      {input_world("sdi", 1024, 768, 60, 0), false, 0, false, false},
      {input_world("sdi", 1920, 1080, 60, 0, false), false, 0, false, false},
      {input_world("hdmi", 1920, 1080, 60, 0), false, 0, false, false},
  };
  int fd = port_dev_open("/dev/ssp", O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    set_world(c.world);
    EXPECT_EQ(ssp_read(fd, 0x23) & 3, c.locked ? 3 : 0);
    EXPECT_EQ((ssp_read(fd, 0x06) >> 8) & 0x3F, c.std);
    EXPECT_EQ((ssp_read(fd, 0x22) >> 11) & 1, c.interlaced ? 1 : 0);
    EXPECT_EQ((ssp_read(fd, 0x22) >> 13) & 1, c.rate_1001 ? 1 : 0);
  }
  // Other registers hold what is written; the live bits stay the world's.
  uint32_t w = 10u << 16 | 0x000A;
  ASSERT_EQ(port_dev_ioctl(fd, kEmuSspWrite, &w), 0);
  EXPECT_EQ(ssp_read(fd, 10), 0x000A);
  w = 0x23u << 16 | 0xFFFC;
  ASSERT_EQ(port_dev_ioctl(fd, kEmuSspWrite, &w), 0);
  EXPECT_EQ(ssp_read(fd, 0x23), 0xFFFC) << "an HDMI world leaves the receiver unlocked";
  EXPECT_EQ(port_dev_ioctl(fd, 2, &w), -1);
  EXPECT_EQ(port_dev_ioctl(fd, kEmuSspRead, nullptr), -1);
  port_dev_close(fd);
}

// ---- /dev/itehdmi ----

struct ItReport {
  int32_t width, height, scan, fps;
};

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST_F(InputDev, TheItehdmiNodeReportsTheInputAndBecomesReadableOnAChange) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0, true, "ms7200"));
  errno = 0;
  EXPECT_EQ(port_dev_open("/dev/itehdmi", O_RDWR), -1) << "no IT6801 driver on an MS7200 board";

  set_world(input_world("hdmi", 1920, 1080, 60, 0, true, "it6801"));
  int fd = port_dev_open("/dev/itehdmi", O_RDWR);
  ASSERT_GE(fd, 0);
  ItReport r{};
  ASSERT_EQ(port_dev_ioctl(fd, kEmuItehdmiGetInfo, &r), 0);
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  EXPECT_EQ(r.scan, 0);
  EXPECT_EQ(r.fps, 60);
  EXPECT_FALSE(readable(fd, 0)) << "nothing changed yet";

  struct Step {
    std::string world;
    ItReport expect;
  };
  const Step steps[] = {
      {input_world("hdmi", 1280, 720, 50, 0, true, "it6801"), {1280, 720, 0, 50}},
      {input_world("hdmi", 1920, 1080, 60, 1, true, "it6801"), {1920, 540, 1, 60}},
      {input_world("hdmi", 1920, 1080, 60, 1, false, "it6801"), {0, 0, 0, 0}},
      {input_world("sdi", 1920, 1080, 60, 0, true, "it6801"), {0, 0, 0, 0}},
      {input_world("hdmi", 1920, 1080, 30, 0, true, "it6801"), {1920, 1080, 0, 30}},
  };
  bool read_it = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.world);
    set_world(s.world);
    ItReport before{};
    bool changes = !(s.expect.width == 0 && r.width == 0);
    if (changes) {
      ASSERT_TRUE(readable(fd, 10000));
      if (read_it) {
        char b[8];
        EXPECT_GT(port_dev_read(fd, b, sizeof b), 0);
        EXPECT_FALSE(readable(fd, 0)) << "the read drains the change";
      }
    } else {
      EXPECT_FALSE(readable(fd, 0)) << "the report is the same";
    }
    ASSERT_EQ(port_dev_ioctl(fd, kEmuItehdmiGetInfo, &before), 0);
    EXPECT_EQ(before.width, s.expect.width);
    EXPECT_EQ(before.height, s.expect.height);
    EXPECT_EQ(before.scan, s.expect.scan);
    EXPECT_EQ(before.fps, s.expect.fps);
    EXPECT_FALSE(readable(fd, 0)) << "the report takes the change too";
    r = before;
    read_it = !read_it;
  }
  EXPECT_EQ(port_dev_ioctl(fd, 0x5802, &r), -1);
  port_dev_close(fd);
}

// ---- the MS7200 ----

// The PHY settings a receiver needs for a TMDS clock t (10 kHz), written as a driver's PHY
// set-up leaves them: powered, front end, PLL and band of the clock, then the PLL started.
void ms_phy_up(Bus& bus, uint32_t t) {
  bus.ms_write(0x1000, 0x00);
  bus.ms_write(0x03, 0x82);
  bus.ms_write(0x102C, t >= 20000 ? 0x20 : 0x30);
  bus.ms_write(0x102D, t >= 20000 ? 0xC0 : 0xC4);
  bus.ms_write(0x1005, t > 5000 ? 0x04 : 0x00);
  bus.ms_write(0x100F, 0x04);
  bus.ms_write(0x1003, 0x14);
  bus.ms_write(0x1004, t <= 5000 ? 3 : t <= 15000 ? 1 : 0);  // above: as 0x101D says (0 here)
  const uint32_t mhz = t / 100;
  const uint8_t band[4] = {static_cast<uint8_t>(mhz <= 75 ? 0x23 : mhz <= 150 ? 0x13 : 0x03),
                           static_cast<uint8_t>(mhz <= 75 ? 2 : mhz <= 150 ? 4 : 9),
                           static_cast<uint8_t>(mhz <= 75 ? 0x14 : mhz <= 150 ? 0x04 : 0x00),
                           static_cast<uint8_t>(mhz <= 75 ? 4 : 12)};
  for (int i = 0; i < 4; ++i) bus.ms_write(static_cast<uint16_t>(0x1020 + i), band[i]);
  bus.ms_write(0x1024, 0x70);
  bus.ms_write(0x200, 0x07);
  bus.ms_write(0x03, 0x83);
}


TEST_F(InputDev, TheMs7200PresentsTheInputOnlyWhileHotPlugIsHigh) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  emu_ms7200_reset();
  Bus bus;
  EXPECT_EQ(bus.ms_read(0x15) & 1, 1) << "+5 V from the source";
  EXPECT_EQ(bus.ms_read32(0x209C) & 0x30000, 0u) << "no TMDS before hot plug";
  EXPECT_EQ(bus.ms_read32(0x2FE0), 0u);

  // The EDID is loaded while hot plug is low and captured.
  std::vector<uint8_t> edid(256);
  for (size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<uint8_t>(i * 7 + 1);
  bus.ms_write(0x0C, 0x80);
  for (size_t i = 0; i < edid.size(); ++i) bus.ms_write(static_cast<uint16_t>(0x0D00 + i), edid[i]);
  bus.ms_write(0x0C, 0x00);
  EXPECT_EQ(emu_ms7200_edid(), edid);
  std::string saved = read_file(root_.unit("/emu/ms7200_edid.bin"));
  EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), edid);

  // Hot plug high: the source sends, and the chip latches what changed.
  bus.ms_write32(0x2000, bus.ms_read32(0x2000) | 1);
  EXPECT_EQ(bus.ms_read32(0x209C) & 0x30000, 0x20000u) << "the clock is counted; no lock before the PHY set-up";
  ms_phy_up(bus, 14850);
  uint32_t clk = bus.ms_read32(0x209C);
  EXPECT_EQ(clk & 0x30000, 0x30000u) << "count valid and locked";
  EXPECT_EQ((clk & 0xFFFF) * 2700 / 4095, 14850u);
  EXPECT_EQ(bus.ms_read32(0x2FE0) & 0x70, 0x40u);
  EXPECT_EQ(bus.ms_read32(0x2FC8) & 0x3000, 0x3000u);
  uint32_t g0 = bus.ms_read32(0x2F80);
  EXPECT_EQ(g0 & 0x0BC48000, 0x0BC48000u) << std::hex << g0;
  EXPECT_EQ(bus.ms_read32(0x2180) & 0x110F, 0x1107u) << "timing valid, progressive (bit 3 clear)";
  EXPECT_EQ(bus.ms_read32(0x214C) >> 16, 2200u);
  EXPECT_EQ(bus.ms_read32(0x2150) & 0xFFFF, 1920u);
  EXPECT_EQ(bus.ms_read32(0x2168) & 0xFFFF, 1080u);
  EXPECT_EQ(bus.ms_read32(0x2170) & 0xFFFF, 1125u);
  uint32_t h = bus.ms_read32(0x2148) >> 16;
  EXPECT_EQ(432000000u / h * 100 / 1125, 6000u);
  EXPECT_EQ((bus.ms_read32(0x23A4) >> 24) & 0x7F, 16u);
  EXPECT_EQ(bus.ms_read32(0x2360) & 0x10000000, 0u) << "HDMI, not DVI";
  EXPECT_EQ(bus.ms_read32(0x2394) & 0xFFFFF, 6144u);
  EXPECT_EQ(bus.ms_read32(0x2390) & 0xFFFFF, 148500u);
  EXPECT_EQ(bus.ms_read(0x53) & 0x0F, 2) << "channel status: 48 kHz";

  // Write one to clear: exactly the bits written go; the received-infoframe bits come back.
  bus.ms_write32(0x2FC8, 0xFFFFFFFF);  // the status register itself is read-only
  EXPECT_EQ(bus.ms_read32(0x2FC8) & 0x3000, 0x3000u);
  bus.ms_write32(0x2FD0, 0x1000);
  EXPECT_EQ(bus.ms_read32(0x2FC8) & 0x3000, 0x2000u);
  bus.ms_write32(0x2FD0, 0x2000);
  EXPECT_EQ(bus.ms_read32(0x2FC8) & 0x3000, 0u);
  bus.ms_write32(0x2FE8, 0x40);
  EXPECT_EQ(bus.ms_read32(0x2FE0), 0u);
  bus.ms_write32(0x2F88, 0xFFFFFFFF);
  EXPECT_EQ(bus.ms_read32(0x2F80), 0x48000u);

  struct Step {
    const char* what;
    std::string world;
    uint32_t g2, g1, g0_latched;
    uint16_t clk;
    int five_volt;
    int vic;
  };
  const Step steps[] = {
      {"the same world again", input_world("hdmi", 1920, 1080, 60, 0), 0, 0, 0, 14850, 1, 16},
      {"720p50", input_world("hdmi", 1280, 720, 50, 0), 0x40, 0x3000, 0x0BC00000, 7425, 1, 19},
      {"1080i50 at the same clock", input_world("hdmi", 1920, 1080, 50, 1), 0, 0x3000, 0x0B000000, 7425, 1, 20},
      {"unplugged", input_world("hdmi", 1920, 1080, 50, 1, false), 0x70, 0x3000, 0, 0, 0, 0},
      {"plugged again", input_world("hdmi", 1920, 1080, 60, 0), 0x40, 0x3000, 0x0BC00000, 14850, 1, 16},
      {"the input becomes SDI", input_world("sdi", 1920, 1080, 60, 0), 0x70, 0x3000, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    set_world(s.world);
    EXPECT_EQ(bus.ms_read32(0x2FE0), s.g2);
    EXPECT_EQ(bus.ms_read32(0x2FC8), s.g1);
    uint32_t recv = s.clk ? 0x48000u : 0u;
    EXPECT_EQ(bus.ms_read32(0x2F80), s.g0_latched | recv);
    uint32_t c = bus.ms_read32(0x209C);
    EXPECT_EQ(c & 0x20000 ? (c & 0xFFFF) * 2700 / 4095 : 0u, s.clk);
    EXPECT_EQ(bus.ms_read(0x15) & 1, s.five_volt);
    EXPECT_EQ(static_cast<int>((bus.ms_read32(0x23A4) >> 24) & 0x7F), s.vic);
    // Clear everything for the next step, as the service does.
    bus.ms_write32(0x2FE8, 0xFFFFFFFF);
    bus.ms_write32(0x2FD0, 0xFFFFFFFF);
    bus.ms_write32(0x2F88, 0xFFFFFFFF);
  }

  // Hot plug low: the source stops sending, as an unplug.
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  bus.ms_write32(0x2FE8, 0xFFFFFFFF);
  bus.ms_write32(0x2000, bus.ms_read32(0x2000) & ~1u);
  EXPECT_EQ(bus.ms_read32(0x2FE0), 0x70u);
  EXPECT_EQ(bus.ms_read32(0x209C) & 0x30000, 0u);
  EXPECT_EQ(bus.ms_read(0x15) & 1, 1) << "+5 V stays";
}

TEST_F(InputDev, Ms7200InterlacedTimingAndEnableRegisters) {
  set_world(input_world("hdmi", 1920, 1080, 60, 1));
  emu_ms7200_reset();
  Bus bus;
  bus.ms_write32(0x2000, 1);
  ms_phy_up(bus, 7425);
  EXPECT_EQ(bus.ms_read32(0x2180) & 0x8, 0x8u) << "interlaced (bit 3 set)";
  uint32_t vt = bus.ms_read32(0x2170) & 0xFFFF;
  EXPECT_EQ(vt, 562u);
  uint32_t h = bus.ms_read32(0x2148) >> 16;
  EXPECT_EQ(h, 12800u);
  EXPECT_EQ((bus.ms_read32(0x23A4) >> 24) & 0x7F, 5u);
  // Enable-set and enable-clear act on one mask.
  bus.ms_write32(0x2FDC, 0x40);
  EXPECT_EQ(bus.ms_read32(0x2FDC), 0x40u);
  bus.ms_write32(0x2FD8, 0x40);
  EXPECT_EQ(bus.ms_read32(0x2FDC), 0u);
  // Registers outside the live ones hold what is written.
  bus.ms_write(0x00F0, 0x15);
  EXPECT_EQ(bus.ms_read(0x00F0), 0x15);
  bus.ms_write32(0x2FF0, 0x30);
  EXPECT_EQ(emu_ms7200_peek32(0x2FF0), 0x30u);
}

// The chip locks only as it is set up: each PHY setting out of place, or a PHY reset
// without a new start, loses the lock, and the timing with it.
TEST_F(InputDev, Ms7200LocksOnlyWhileItsPhyIsSetUpForTheClock) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  emu_ms7200_reset();
  Bus bus;
  bus.ms_write32(0x2000, 1);
  auto locked = [&] { return (bus.ms_read32(0x209C) & 0x10000) != 0; };
  auto timing_valid = [&] { return (bus.ms_read32(0x2180) & 0x1107) == 0x1107 && (bus.ms_read32(0x2150) & 0xFFFF) == 1920; };
  EXPECT_FALSE(locked());
  EXPECT_FALSE(timing_valid());
  struct Case {
    const char* what;
    uint16_t reg;
    uint8_t value;
  };
  const Case wrong[] = {
      {"powered down", 0x1000, 0x07},          {"front end powered down", 0x1024, 0x77},
      {"front end of the 200 MHz band", 0x102C, 0x20}, {"PLL of a clock up to 50 MHz", 0x1005, 0x00},
      {"PLL divider of 50 MHz", 0x1004, 0x03}, {"band up to 75 MHz", 0x1020, 0x23},
      {"band above 150 MHz", 0x1021, 0x09},    {"band settings not applied", 0x200, 0x00},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.what);
    ms_phy_up(bus, 14850);
    ASSERT_TRUE(locked());
    EXPECT_TRUE(timing_valid());
    bus.ms_write(c.reg, c.value);
    EXPECT_FALSE(locked());
    EXPECT_FALSE(timing_valid());
    EXPECT_EQ(bus.ms_read32(0x209C) & 0x20000, 0x20000u) << "the clock is still counted";
  }
  // A PHY reset stops the PLL until it is started again.
  for (uint32_t mask : {0x100u, 0x04u}) {
    SCOPED_TRACE(mask);
    ms_phy_up(bus, 14850);
    ASSERT_TRUE(locked());
    bus.ms_write32(0x2FF0, mask);
    EXPECT_FALSE(locked());
    bus.ms_write(0x03, 0x82);
    bus.ms_write(0x03, 0x83);
    EXPECT_TRUE(locked());
  }
  // The input moves to another band: the settings of the old one no longer lock.
  ms_phy_up(bus, 14850);
  set_world(input_world("hdmi", 1280, 720, 60, 0));
  EXPECT_FALSE(locked());
  ms_phy_up(bus, 7425);
  EXPECT_TRUE(locked());
  // The core reset: interrupt latches and enables cleared, hot plug low, the PLL stopped.
  bus.ms_write32(0x2FDC, 0x40);
  bus.ms_write32(0x2FF0, 0x01);
  EXPECT_EQ(bus.ms_read32(0x2000) & 1, 0u);
  EXPECT_EQ(bus.ms_read32(0x2FDC), 0u);
  bus.ms_write32(0x2FE8, 0xFFFFFFFF);
  bus.ms_write32(0x2000, 1);
  EXPECT_FALSE(locked());
  // The timing-path reset clears the timing and infoframe latches.
  EXPECT_NE(bus.ms_read32(0x2FC8) & 0x3000, 0u);
  bus.ms_write32(0x2FF0, 0x30);
  EXPECT_EQ(bus.ms_read32(0x2FC8) & 0x3000, 0u);
  EXPECT_EQ(bus.ms_read32(0x2F80) & 0x0BC00000, 0u);
}

TEST_F(InputDev, Ms7200CalibrationSucceedsOnlyInItsSequence) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  emu_ms7200_reset();
  Bus bus;
  auto success = [&] { return (bus.ms_read(0x102A) & 0x10) != 0; };
  bus.ms_write(0x1026, 0x00);
  bus.ms_write(0x102A, 0x01);
  EXPECT_FALSE(success()) << "the analogue blocks are off";
  bus.ms_write(0x102E, 0x01);
  bus.ms_write(0x1025, 0x80);
  bus.ms_write(0x102D, 0x01);
  EXPECT_TRUE(success());
  bus.ms_write(0x102A, 0x03);
  EXPECT_FALSE(success()) << "two channels at once";
  bus.ms_write(0x102A, 0x00);
  EXPECT_FALSE(success()) << "no channel";
  // Coarse settings from 15 down: each channel succeeds first at its own point.
  const int points[3] = {12, 10, 11};
  for (int ch = 0; ch < 3; ++ch) {
    bus.ms_write(0x102A, static_cast<uint8_t>(1 << ch));
    int first = -1;
    for (int n = 15; n >= 0 && first < 0; --n) {
      bus.ms_write(static_cast<uint16_t>(0x1026 + ch), static_cast<uint8_t>(n << 4));
      if (success()) first = n;
    }
    EXPECT_EQ(first, points[ch]) << "channel " << ch;
  }
}

// The capture takes the picture only while the chip's output carries it.
TEST_F(InputDev, Ms7200OutputCarriesThePictureOnlyWhenSetUp) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  emu_ms7200_reset();
  EXPECT_TRUE(emu_ms7200_output_live()) << "no driver yet";
  Bus bus;
  bus.ms_write32(0x2000, 1);
  EXPECT_FALSE(emu_ms7200_output_live()) << "driven, and nothing set up";
  ms_phy_up(bus, 14850);
  // The output port set-up of the system's mode, the output port and the video output on,
  // the colour space of an RGB source and the clock of no pixel repetition.
  const std::pair<uint16_t, uint8_t> setup[] = {{0xF0, 0x14}, {0xE1, 0x10}, {0xE2, 0x0B}, {0xE3, 0x26},
                                                {0xC2, 0x14}, {0x16, 0x02}, {0x09, 0x02}, {0xC0, 0x00},
                                                {0xC1, 0x00}};
  for (auto [reg, v] : setup) bus.ms_write(reg, v);
  EXPECT_TRUE(emu_ms7200_output_live());
  struct Case {
    const char* what;
    uint16_t reg;
    uint8_t value;
  };
  const Case wrong[] = {
      {"video output off", 0xC2, 0x10},         {"output port off", 0x09, 0x00},
      {"output pins off", 0xE2, 0x0A},          {"another bus format", 0xE3, 0x2A},
      {"colour conversion of YCbCr 4:2:2", 0xF0, 0x16}, {"output clock of a pixel repetition", 0xC0, 0x10},
      {"output clock divided by two", 0xC1, 0x01},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.what);
    uint8_t old = bus.ms_read(c.reg);
    bus.ms_write(c.reg, c.value);
    EXPECT_FALSE(emu_ms7200_output_live());
    bus.ms_write(c.reg, old);
    EXPECT_TRUE(emu_ms7200_output_live());
  }
  bus.ms_write(0x1000, 0x07);
  EXPECT_FALSE(emu_ms7200_output_live()) << "no lock, no picture";
}

TEST_F(InputDev, Ms7200CharacterErrorsFollowTheEqualiserCodes) {
  set_world(input_world("hdmi", 1920, 1080, 60, 0));
  emu_ms7200_reset();
  Bus bus;
  EXPECT_EQ(bus.ms_read32(0x2824) >> 16, 0u) << "no valid counter without a signal";
  bus.ms_write32(0x2000, 1);
  // The equaliser scan's trials: one code on all three channels, then the three counters.
  std::vector<std::array<uint32_t, 3>> errors;
  for (uint8_t k = 2; k <= 7; ++k) {
    bus.ms_write(0x102B, static_cast<uint8_t>(k | k << 4));
    bus.ms_write(0x102C, k);
    uint32_t a = bus.ms_read32(0x2824), b = bus.ms_read32(0x2828);
    std::array<uint32_t, 3> c = {a >> 16, b & 0xFFFF, b >> 16};
    for (uint32_t& x : c) {
      EXPECT_TRUE(x & 0x8000) << "valid";
      x &= 0x7FFF;
    }
    errors.push_back(c);
  }
  // Codes near the cable's need are clean, codes far from it are not; channel 2 needs more.
  EXPECT_EQ(errors[0][0], 300u);  // code 2 on channel 0
  EXPECT_EQ(errors[2][0], 0u);    // code 4
  EXPECT_EQ(errors[5][0], 600u);  // code 7
  EXPECT_EQ(errors[0][2], 600u);  // code 2 on channel 2
  EXPECT_EQ(errors[5][2], 300u);  // code 7 on channel 2
  // Mixed codes: each counter follows its own channel's code.
  bus.ms_write(0x102B, 0x72);
  bus.ms_write(0x102C, 0x05);
  EXPECT_EQ(bus.ms_read32(0x2824) >> 16, 0x8000u | 300u);
  EXPECT_EQ(bus.ms_read32(0x2828), (0x8000u | 600u) | 0x8000u << 16);
}

}  // namespace
