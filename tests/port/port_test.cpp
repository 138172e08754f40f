#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/emu.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

TEST(PortPath, UnitPathsStayInsideTheRoot) {
  TempRoot root;
  const std::pair<const char*, std::string> cases[] = {
      {"/plor/sys_cfg.ini", "/plor/sys_cfg.ini"},
      {"/plor//version/", "/plor/version"},
      {"/plor/../tmp/x", "/tmp/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/plor/./a/../../../b", "/b"},
      {"/", ""},
  };
  for (auto& [unit, rel] : cases) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(port_path(unit), root.path() + rel);
  }
  EXPECT_EQ(port_path("relative/file"), "relative/file");
}

TEST(PortPath, FreshRootHoldsTheFactoryFiles) {
  TempRoot root;
  port_path("/plor");
  EXPECT_TRUE(file_exists(root.unit("/plor/sys_cfg.ini")));
  EXPECT_EQ(read_file(root.unit("/plor/sys_cfg.ini")), "");
  EXPECT_TRUE(file_exists(root.unit("/tmp")));
  EXPECT_TRUE(file_exists(root.unit("/var/lib/misc")));
}

TEST(DevMem, MappingIsBackedByTheMemoryFile) {
  TempRoot root;
  int fd = port_dev_open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  void* m = port_dev_mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x120F0000);
  ASSERT_NE(m, MAP_FAILED);
  static_cast<volatile uint32_t*>(m)[0x184 / 4] = 0xCAFEF00D;
  EXPECT_EQ(emu_mem_read32(0x120F0184), 0xCAFEF00Du);
  emu_mem_write32(0x120F1000, 7);
  EXPECT_EQ(static_cast<volatile uint32_t*>(m)[0x1000 / 4], 7u);
  EXPECT_EQ(port_dev_munmap(m, 0x2000), 0);
  EXPECT_EQ(port_dev_close(fd), 0);
  EXPECT_EQ(port_dev_open("/dev/sda", O_RDWR), -1) << "only modelled nodes open";
  EXPECT_EQ(port_dev_close(fd), -1);
}

TEST(World, DefaultsAreWrittenAndEditsAreSeen) {
  TempRoot root;
  EmuWorld w = emu_world();
  EXPECT_TRUE(w.input_present);
  EXPECT_EQ(w.input_width, 1920);
  EXPECT_EQ(w.input_height, 1080);
  EXPECT_EQ(w.input_fps, 60);
  EXPECT_EQ(w.hdmi_rx_chip, "ms7200");
  EXPECT_TRUE(w.sink_plugged);
  ASSERT_TRUE(file_exists(root.unit("/emu/world.ini")));
  write_file(root.unit("/emu/world.ini"), "[input]\nwidth = 1280\nheight = 720 ; hd\n[output]\nsink_plugged = 0\n");
  w = emu_world();
  EXPECT_EQ(w.input_width, 1280);
  EXPECT_EQ(w.input_height, 720);
  EXPECT_EQ(w.input_fps, 60) << "keys not in the file keep their defaults";
  EXPECT_FALSE(w.sink_plugged);
}

}  // namespace
