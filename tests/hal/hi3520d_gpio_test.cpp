#include <gtest/gtest.h>

#include "common/device_state.h"
#include "emu/emu.h"
#include "hal/hi3520dv400/hi3520d_gpio.h"
#include "hal/hi3520dv400/memmap.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint32_t kFanData = GPIO_GROUP_FAN + GPIO_DATA_OFFSET;
constexpr uint32_t kFanDir = GPIO_GROUP_FAN + GPIO_DIR_OFFSET;

size_t node_count() {
  size_t n = 0;
  for (MemmapNode* p = g_memmap_list; p; p = p->next) ++n;
  return n;
}

MemmapNode* node_for(uint32_t phys) {
  for (MemmapNode* p = g_memmap_list; p; p = p->next) {
    if (p->phys_base <= phys && uint64_t(phys) < uint64_t(p->phys_base) + p->length) return p;
  }
  return nullptr;
}

class BoardIo : public ::testing::Test {
 protected:
  TempRoot root;
};

// Mapping requests against the nodes they create or reuse.
TEST_F(BoardIo, MappingTable) {
  struct Case {
    uint32_t addr, size;
    uint32_t base, length;  // node expected to answer
    size_t nodes_after;
  };
  const Case cases[] = {
      {0x121F03FC, 128, 0x121F0000, 0x1000, 1},  // first access to a page maps it
      {0x121F0400, 128, 0x121F0000, 0x1000, 1},  // same page: answered by the same node
      {0x120F0FF0, 128, 0x120F0000, 0x2000, 2},  // crosses a page end: two pages
      {0x120F1004, 4, 0x120F0000, 0x2000, 2},    // inside the two-page node
      {0x12220000, 0x1000, 0x12220000, 0x1000, 3},
      {0x12220FFF, 1, 0x12220000, 0x1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    auto* p = static_cast<uint8_t*>(memmap(c.addr, c.size));
    ASSERT_NE(p, nullptr);
    MemmapNode* n = node_for(c.addr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->phys_base, c.base);
    EXPECT_EQ(n->length, c.length);
    EXPECT_EQ(p, n->virt + (c.addr - c.base));
    EXPECT_EQ(node_count(), c.nodes_after);
  }
  EXPECT_EQ(node_for(0x121F0000)->ref_count, 2);
  EXPECT_EQ(node_for(0x120F0000)->ref_count, 2);

  LogCapture log;
  EXPECT_EQ(memmap(0x121F0000, 0), nullptr);
  EXPECT_TRUE(log.contains("memmap():size can't be zero!"));
}

TEST_F(BoardIo, RegistersReachThePhysicalMemoryModel) {
  hi3520d_reg_write(0x120F0184, 0xA5A5F00Du);
  EXPECT_EQ(emu_mem_read32(0x120F0184), 0xA5A5F00Du);
  emu_mem_write32(0x120F0188, 0x12345678u);
  EXPECT_EQ(hi3520d_reg_read(0x120F0188), 0x12345678u);
}

TEST_F(BoardIo, RegisterWriteThroughThePlatformMapping) {
  EXPECT_EQ(hi3520d_reg_write_sys(0x120F0FFC, 0x0BADC0DEu), 0);
  EXPECT_EQ(emu_mem_read32(0x120F0FFC), 0x0BADC0DEu);
  EXPECT_EQ(hi3520d_reg_read(0x120F0FFC), 0x0BADC0DEu) << "both mappings see the same register";
}

TEST_F(BoardIo, MemunmapDropsTheNodeOnTheLastReference) {
  void* a = memmap(0x12150000, 128);
  void* b = memmap(0x12150010, 16);
  ASSERT_TRUE(a && b);
  size_t before = node_count();
  EXPECT_EQ(memunmap(b), 0);
  EXPECT_EQ(node_count(), before);
  LogCapture log;
  EXPECT_EQ(memunmap(a), 0);
  EXPECT_EQ(node_count(), before - 1);
  EXPECT_TRUE(log.contains("memunmap(): map node will be remove!"));
  int local;
  EXPECT_EQ(memunmap(&local), -1);
  EXPECT_TRUE(log.contains("memunmap(): address have not been mmaped!"));
}

// A /dev/mem that cannot be opened (a read-only root) fails every mapping: the line comes
// once for the spell, not for every register access.
TEST_F(BoardIo, AFailedOpenOfTheMemoryNodeIsPrintedOncePerSpell) {
  void* first = memmap(0x12160000, 4);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memunmap(first), 0);
  // The node is opened once and kept: it goes, and from now on it cannot be opened.
  port_dev_close(g_devmem_fd);
  g_devmem_fd = -1;
  emu_dev_register("/dev/mem", nullptr);
  LogCapture log;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(memmap(0x12170000, 4), nullptr);
  EXPECT_EQ(log.count("memmap():open /dev/mem error!"), 1u);
}

// GPIO operations: read-modify-write of one bit, bad values refused, bits past 31 select none.
TEST_F(BoardIo, GpioTable) {
  struct Case {
    const char* what;
    int (*op)(uint32_t, uint8_t, int);
    uint32_t reg;
    uint32_t before;
    uint8_t bit;
    int value;
    int result;
    uint32_t after;
    const char* error;
  };
  const Case cases[] = {
      {"set data bit 3", hi3520d_gpio_write_bit, kFanData, 0x00000010, 3, 1, 0, 0x00000018, nullptr},
      {"clear data bit 4", hi3520d_gpio_write_bit, kFanData, 0x00000018, 4, 0, 0, 0x00000008, nullptr},
      {"set bit 31", hi3520d_gpio_write_bit, kFanData, 0x00000000, 31, 1, 0, 0x80000000, nullptr},
      {"bit 32 selects none", hi3520d_gpio_write_bit, kFanData, 0x0000FFFF, 32, 0, 0, 0x0000FFFF, nullptr},
      {"bit 200 selects none", hi3520d_gpio_write_bit, kFanData, 0x00000001, 200, 1, 0, 0x00000001, nullptr},
      {"value 2 refused", hi3520d_gpio_write_bit, kFanData, 0x00000005, 1, 2, -1, 0x00000005,
       "input value val faile ..."},
      {"direction output", hi3520d_gpio_set_dir, kFanDir, 0x00000000, 4, 1, 0, 0x00000010, nullptr},
      {"direction input", hi3520d_gpio_set_dir, kFanDir, 0x000000FF, 0, 0, 0, 0x000000FE, nullptr},
      {"direction -1 refused", hi3520d_gpio_set_dir, kFanDir, 0x00000003, 0, -1, -1, 0x00000003,
       "input dir val faile ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_mem_write32(c.reg, c.before);
    LogCapture log;
    EXPECT_EQ(c.op(c.reg, c.bit, c.value), c.result);
    EXPECT_EQ(emu_mem_read32(c.reg), c.after);
    if (c.error) {
      EXPECT_TRUE(log.contains(c.error));
    }
  }
  emu_mem_write32(kFanData, 0x00000010);
  EXPECT_EQ(hi3520d_gpio_read_bit(kFanData, 4), 1);
  EXPECT_EQ(hi3520d_gpio_read_bit(kFanData, 3), 0);
  EXPECT_EQ(hi3520d_gpio_read_bit(kFanData, 40), 0);
}

TEST_F(BoardIo, StartUpPinMultiplexing) {
  LogCapture log;
  g_fan_thread_stop = true;  // the thread starts and ends at once
  const size_t threads_before = thread_names().size();
  EXPECT_EQ(hi3520d_gpio_init_uart(), 0);
  EXPECT_EQ(hi3520d_gpio_init_fan(), 0);
  // The fan thread is detached: it has ended before the test does, or it would drive the
  // fan pin under the tests that come after it in this process once their start clears its
  // stop (a busy machine may start it late).
  EXPECT_TRUE(wait_until([&] { return thread_names().size() <= threads_before; }, std::chrono::seconds(30)))
      << "the fan thread still runs";
  for (uint32_t reg : {0x120F00F8u, 0x120F00FCu, 0x120F0100u, 0x120F0104u}) EXPECT_EQ(emu_mem_read32(reg), 1u);
  EXPECT_EQ(emu_mem_read32(0x120F0184), 0u);
  EXPECT_EQ(emu_mem_read32(0x120F0188), 0u);
  uint32_t dir = emu_mem_read32(kFanDir);
  EXPECT_EQ(dir & 0x18u, 0x18u) << "fan and receiver-reset pins are outputs";
  uint32_t data = emu_mem_read32(kFanData);
  EXPECT_EQ(data & 0x10u, 0x10u) << "receiver out of reset";
  EXPECT_TRUE(log.contains("init uart1 and uart2..."));
  EXPECT_TRUE(log.contains("init for gpio fan ..."));
}

// The reset pulse holds the pin low for a second without holding the board I/O lock, so the
// fan (same data register) keeps toggling during it: another writer's change lands while the
// receiver is still held in reset. Were the lock held across the pulse, that write could land
// only after the pin went high again.
TEST_F(BoardIo, ResetPulseLeavesTheLockFree) {
  bool written_during_pulse = false;
  // A write delayed past the whole second by a busy machine proves nothing either way: pulse
  // again, a few times at most.
  for (int attempt = 0; attempt < 5 && !written_during_pulse; ++attempt) {
    SCOPED_TRACE(attempt);
    emu_mem_write32(kFanData, 0x10);
    std::thread pulse([] { hi3520d_gpio_reset_hdmi_rx(); });
    bool pulse_began = wait_until([] { return (emu_mem_read32(kFanData) & 0x10u) == 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1));
    if (pulse_began) {
      EXPECT_EQ(hi3520d_gpio_write_bit(kFanData, GPIO_BIT_FAN, 1), 0);
      // Fan bit set and reset bit still low: the write completed inside the pulse.
      written_during_pulse = (emu_mem_read32(kFanData) & 0x18u) == 0x08u;
    }
    pulse.join();
    ASSERT_TRUE(pulse_began) << "the reset pin never went low";
    EXPECT_EQ(emu_mem_read32(kFanData) & 0x18u, 0x18u) << "reset released, fan bit kept";
  }
  EXPECT_TRUE(written_during_pulse);
}

// One fan turn at a given time: the pin the square wave holds then and the time of the next
// turn. The reset pin on the same register is never touched.
TEST_F(BoardIo, FanStepAtAGivenTime) {
  struct Case {
    const char* what;
    int level;
    uint64_t now_us;
    uint32_t fan_before;  // 0 or 0x08
    uint32_t fan_after;
    uint64_t next_us;
  };
  const Case cases[] = {
      {"level 3 rises at the start of a period", 3, 0, 0x00, 0x08, 1000},
      {"level 3 falls after 1 ms", 3, 1000, 0x08, 0x00, 2000},
      {"level 3 stays low until the period ends", 3, 1999, 0x00, 0x00, 2000},
      {"level 3 rises again after 2 ms", 3, 2000, 0x00, 0x08, 3000},
      {"level 2 holds high for 16 ms", 2, 15999, 0x08, 0x08, 16000},
      {"level 2 falls at 16 ms", 2, 16000, 0x08, 0x00, 32000},
      {"level 1 falls at 32 ms", 1, 32000, 0x08, 0x00, 64000},
      {"level 1 rises at 64 ms, late wake-up", 1, 64005, 0x00, 0x08, 96000},
      {"level 0 drives the pin low for 3 s", 0, 123456, 0x08, 0x00, 123456 + 3000000},
      {"level 0 keeps a low pin low", 0, 7, 0x00, 0x00, 7 + 3000000},
      {"unknown level leaves a high pin", 7, 5000, 0x08, 0x08, 5000 + kFanUnknownLevelUs},
      {"unknown level leaves a low pin", -1, 5000, 0x00, 0x00, 5000 + kFanUnknownLevelUs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_mem_write32(kFanData, 0x10 | c.fan_before);
    EXPECT_EQ(hi3520d_gpio_fan_step(c.level, c.now_us), c.next_us);
    EXPECT_EQ(emu_mem_read32(kFanData), 0x10u | c.fan_after);
  }
}

// Driven at the times it asks for, each level makes a square wave: every turn is an edge, the
// edges alternate and lie one half period apart. A turn taken late sets the pin for the phase
// the clock is in and points at the next edge on the same grid.
TEST_F(BoardIo, FanStepMakesTheSquareWave) {
  struct Case {
    int level;
    uint64_t half_us;
  };
  const Case cases[] = {{3, 1000}, {2, 16000}, {1, 32000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    emu_mem_write32(kFanData, 0x10);
    uint64_t now = 10 * c.half_us + 3;  // inside a high half
    uint64_t next = hi3520d_gpio_fan_step(c.level, now);
    EXPECT_EQ(emu_mem_read32(kFanData), 0x18u);
    EXPECT_EQ(next, 11 * c.half_us);
    uint32_t pin = 0x08;
    for (int edge = 0; edge < 8; ++edge) {
      SCOPED_TRACE(edge);
      now = next;
      next = hi3520d_gpio_fan_step(c.level, now);
      EXPECT_EQ(next - now, c.half_us);
      pin ^= 0x08u;
      EXPECT_EQ(emu_mem_read32(kFanData), 0x10u | pin);
    }
    // Two and a half half periods late: three edges passed, the pin is in the opposite phase.
    now = next + 2 * c.half_us + c.half_us / 2;
    next = hi3520d_gpio_fan_step(c.level, now);
    EXPECT_EQ(emu_mem_read32(kFanData), 0x10u | (pin ^ 0x08u));
    EXPECT_EQ(next % c.half_us, 0u);
    EXPECT_GT(next, now);
    EXPECT_LE(next - now, c.half_us);
  }
}

TEST_F(BoardIo, FanThreadTogglesThePin) {
  g_device.fan_level = 2;
  g_fan_thread_stop = false;
  emu_mem_write32(kFanData, 0);
  std::thread fan([] { hi3520d_gpio_fan_thread(nullptr); });
  bool seen_high = wait_until([] { return (emu_mem_read32(kFanData) & 0x08u) != 0; }, std::chrono::seconds(20),
                              std::chrono::milliseconds(1));
  bool seen_low = wait_until([] { return (emu_mem_read32(kFanData) & 0x08u) == 0; }, std::chrono::seconds(20),
                             std::chrono::milliseconds(1));
  g_fan_thread_stop = true;
  fan.join();
  EXPECT_TRUE(seen_high);
  EXPECT_TRUE(seen_low);
}

}  // namespace
