// Register access on /dev/i2c-0 against a fake bus model: what each access asks of the
// driver, in order, and what it gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "hal/hi3520dv400/i2c_ops.h"
#include "tests/support/test_support.h"

namespace {

// A bus that logs every request as text ("dev 56", "regw 1", "dataw 0", "read 34 12",
// "write 10 ab") and answers reads from a table of (device, register) -> two data bytes.
class FakeI2cBus : public EmuDevModel {
 public:
  int open(int) override { return eventfd(0, 0); }
  int ioctl(int, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> g(lock_);
    auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    if (request == fail_request) return -1;
    switch (request) {
      case I2C_CMD_SET_DEV: dev_ = v; add("dev %x", v); return 0;
      case I2C_CMD_SET_REG_WIDTH: reg2_ = v == 1; add("regw %u", v); return 0;
      case I2C_CMD_SET_DATA_WIDTH: add("dataw %u", v); return 0;
      default: return -1;
    }
  }
  ssize_t read(int, void* buf, size_t len) override {
    std::lock_guard<std::mutex> g(lock_);
    auto* b = static_cast<uint8_t*>(buf);
    std::string t = "read";
    for (size_t i = 0; i < len; ++i) t += " " + hex(b[i]);
    trace_.push_back(t);
    if (fail_reads_after >= 0 && reads_++ >= fail_reads_after) return -1;
    uint32_t reg = reg2_ ? uint32_t{b[0]} | (uint32_t{b[1]} << 8) : b[0];
    auto it = regs.find({dev_, reg});
    uint16_t value = it == regs.end() ? 0 : it->second;
    b[0] = static_cast<uint8_t>(value & 0xFF);
    b[1] = static_cast<uint8_t>(value >> 8);
    return static_cast<ssize_t>(len);
  }
  ssize_t write(int, const void* buf, size_t len) override {
    std::lock_guard<std::mutex> g(lock_);
    std::string t = "write";
    for (size_t i = 0; i < len; ++i) t += " " + hex(static_cast<const uint8_t*>(buf)[i]);
    trace_.push_back(t);
    return fail_writes ? -1 : static_cast<ssize_t>(len);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock_);
    auto t = trace_;
    trace_.clear();
    return t;
  }

  std::map<std::pair<uint32_t, uint32_t>, uint16_t> regs;
  unsigned long fail_request = 0;
  int fail_reads_after = -1;  // reads that succeed before every further one fails
  bool fail_writes = false;

 private:
  static std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%x", v);
    return s;
  }
  template <class... A>
  void add(const char* fmt, A... a) {
    char s[64];
    std::snprintf(s, sizeof s, fmt, a...);
    trace_.push_back(s);
  }
  std::mutex lock_;
  std::vector<std::string> trace_;
  uint32_t dev_ = 0;
  bool reg2_ = false;
  int reads_ = 0;
};

class I2cOps : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = new FakeI2cBus();  // the registry keeps models for the process's life
    emu_dev_register("/dev/i2c-0", bus);
    ASSERT_EQ(i2c_open(), 0);
    bus->take();
  }
  void TearDown() override { i2c_close(); }
  TempRoot root;
  FakeI2cBus* bus = nullptr;
};

using Trace = std::vector<std::string>;

// One read of one register per width pair: the selection requests, then one transfer whose
// length is the register width and whose buffer starts with the address, low byte first.
TEST_F(I2cOps, ReadRequestsPerWidth) {
  struct Case {
    uint32_t reg_width, data_width;
    uint16_t stored;
    Trace trace;
    int32_t value;
  };
  const Case cases[] = {
      {1, 1, 0x12AB, {"dev 56", "regw 0", "dataw 0", "read 34"}, 0xAB},
      {1, 2, 0x12AB, {"dev 56", "regw 0", "dataw 1", "read 34"}, 0x12AB},
      {2, 1, 0x12AB, {"dev 56", "regw 1", "dataw 0", "read 34 12"}, 0xAB},
      {2, 2, 0x12AB, {"dev 56", "regw 1", "dataw 1", "read 34 12"}, 0x12AB},
      {3, 3, 0x12AB, {"dev 56", "regw 0", "dataw 0", "read 34"}, 0xAB},  // any other width is one byte
      {2, 2, 0xFFFF, {"dev 56", "regw 1", "dataw 1", "read 34 12"}, 0xFFFF},  // not taken for -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reg_width << "/" << c.data_width << " " << c.stored);
    uint32_t reg = c.reg_width == 2 ? 0x1234 : 0x34;
    bus->regs[{0x56, reg}] = c.stored;
    EXPECT_EQ(i2c_read(0x56, 0x1234, 0x1234, c.reg_width, c.data_width), c.value);
    EXPECT_EQ(bus->take(), c.trace);
  }
}

TEST_F(I2cOps, WriteRequestsPerWidth) {
  struct Case {
    uint32_t reg_width, data_width;
    Trace trace;
  };
  const Case cases[] = {
      {1, 1, {"dev b2", "regw 0", "dataw 0", "write 34 cd"}},
      {1, 2, {"dev b2", "regw 0", "dataw 1", "write 34 cd ab"}},
      {2, 1, {"dev b2", "regw 1", "dataw 0", "write 34 12 cd"}},
      {2, 2, {"dev b2", "regw 1", "dataw 1", "write 34 12 cd ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reg_width << "/" << c.data_width);
    EXPECT_EQ(i2c_write(0xB2, 0x1234, 0xABCD, c.reg_width, c.data_width), 0);
    EXPECT_EQ(bus->take(), c.trace);
  }
}

// A range reads every register in turn and gives the last one's value; a range that ends at
// the top of the two-byte register space ends there instead of wrapping around.
TEST_F(I2cOps, RegisterRanges) {
  bus->regs[{0x90, 0x00}] = 0x49;
  bus->regs[{0x90, 0x01}] = 0x54;
  bus->regs[{0x90, 0x02}] = 0x68;
  EXPECT_EQ(i2c_read(0x90, 0, 2, 1, 1), 0x68);
  EXPECT_EQ(bus->take(), (Trace{"dev 90", "regw 0", "dataw 0", "read 0", "read 1", "read 2"}));

  bus->regs[{0x56, 0xFFFF}] = 0x77;
  EXPECT_EQ(i2c_read(0x56, 0xFFFE, 0xFFFF, 2, 1), 0x77);
  EXPECT_EQ(bus->take(), (Trace{"dev 56", "regw 1", "dataw 0", "read fe ff", "read ff ff"}));

  EXPECT_EQ(i2c_read(0x56, 0x100, 0x102, 2, 1), 0);
  EXPECT_EQ(bus->take().size(), 6u);  // three selections, three reads past one byte's range

  // A first register above the last: -1, and nothing asked of the driver.
  EXPECT_EQ(i2c_read(0x56, 5, 4, 1, 1), -1);
  EXPECT_TRUE(bus->take().empty());
}

// Each failing request gives -1 with its own line, stops the access there, and the next
// access selects the device and widths again.
TEST_F(I2cOps, FailingRequests) {
  struct Case {
    unsigned long request;
    int fail_reads_after;
    bool write;
    const char* line;
    size_t requests;  // what reached the driver, the failing one included
  };
  const Case cases[] = {
      {I2C_CMD_SET_DEV, -1, false, "CMD_SET_DEV error!", 0},
      {I2C_CMD_SET_REG_WIDTH, -1, false, "CMD_SET_REG_WIDTH error!", 1},
      {I2C_CMD_SET_DATA_WIDTH, -1, false, "CMD_SET_DATA_WIDTH error!", 2},
      {I2C_CMD_SET_DATA_WIDTH, -1, true, "CMD_SET_DATA_WIDTH error!", 2},
      {0, 1, false, "CMD_I2C_READ error!", 5},  // the second of three reads fails
      {0, -1, true, "I2C_WRITE error!", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    bus->fail_request = c.request;
    bus->fail_reads_after = c.fail_reads_after;
    bus->fail_writes = c.write && c.request == 0;
    int32_t r = c.write ? i2c_write(0x56, 1, 2, 1, 1) : i2c_read(0x56, 0, 2, 1, 1);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(bus->take().size(), c.requests);
    bus->fail_request = 0;
    bus->fail_reads_after = -1;
    bus->fail_writes = false;
    bus->regs[{0x56, 2}] = 9;
    EXPECT_EQ(i2c_read(0x56, 2, 2, 1, 1), 9);
    EXPECT_EQ(bus->take(), (Trace{"dev 56", "regw 0", "dataw 0", "read 2"}));
  }
}

// Accesses from two threads to two devices never mix their selections: every transfer
// finds the device its own access selected.
TEST_F(I2cOps, AccessesDoNotInterleave) {
  bus->regs[{0x56, 1}] = 0x11;
  bus->regs[{0x90, 1}] = 0x22;
  std::atomic<int> wrong{0};
  auto worker = [&](uint32_t dev, int32_t want) {
    for (int i = 0; i < 500; ++i) {
      if (i2c_read(dev, 1, 1, 1, 1) != want) ++wrong;
    }
  };
  std::thread a(worker, 0x56, 0x11), b(worker, 0x90, 0x22);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(I2cOpen, MissingNodeIsLogged) {
  TempRoot root;
  LogCapture log;
  i2c_close();
  // No model at this path in this process: the open is refused.
  EXPECT_EQ(gpioi2c_open(), -1);
  EXPECT_TRUE(log.contains("Open /dev/gpioi2c error!"));
}

}  // namespace
