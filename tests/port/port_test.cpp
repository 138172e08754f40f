// The board behind the port layer: paths, the unit's start (factory items, working
// directory) and physical memory.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/emu.h"
#include "emu/world/world.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(PortPath, UnitPathsStayInsideTheRoot) {
  TempRoot root;
  const std::pair<const char*, std::string> cases[] = {
      {"/plor/sys_cfg.ini", "/plor/sys_cfg.ini"},
      {"/plor//version/", "/plor/version"},
      {"/plor/../tmp/x", "/tmp/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/plor/./a/../../../b", "/b"},
      {"/", ""},
      // Relative names are names in the working directory, the unit's /plor.
      {"Tid0.h264", "/plor/Tid0.h264"},
      {"relative/file", "/plor/relative/file"},
      {"../tmp/x", "/tmp/x"},
      {"../../../etc/passwd", "/etc/passwd"},
  };
  for (auto& [unit, rel] : cases) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(port_path(unit), root.path() + rel);
  }
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What every started root holds, whatever it held before.
void expect_factory_items(const std::string& root) {
  for (const char* folder : {"/plor", "/tmp", "/var/lib/misc", "/proc/net", "/emu"}) {
    EXPECT_TRUE(is_folder(root + folder)) << folder;
  }
  EXPECT_TRUE(file_exists(root + "/plor/sys_cfg.ini"));
  EXPECT_TRUE(file_exists(root + "/emu/world.ini"));
}

// Starts the root: what the unit's start does when the program first asks for it.
void start_root(const std::string& root) {
  setenv("KV_ROOT", root.c_str(), 1);
  emu_root_reset();
  EXPECT_EQ(emu_root(), root);
}

TEST(Factory, EveryStartLaysWhatIsMissingAndKeepsWhatIsThere) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // files of the root before its start
  };
  const std::string binary("network={\n\tssid=\"KV\"\n}\n\0\xff\r\n", 27);
  const Case cases[] = {
      {"only the station's credentials", {{"/plor/empty.conf", binary}}},
      {"an edited settings file", {{"/plor/sys_cfg.ini", "[video]\nvideo_fps = 30\n"}}},
      {"an empty settings file", {{"/plor/sys_cfg.ini", ""}}},
      {"an edited world", {{"/emu/world.ini", "[output]\nsink_plugged = 0\n"}}},
      {"files in the folders the factory lays", {{"/tmp/daemon_fifo", "x"}, {"/var/lib/misc/udhcpd.leases", "l"}}},
  };
  TempRoot temp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = temp.path() + "/unit" + std::to_string(n++);
    for (auto& [path, text] : c.before) {
      ASSERT_EQ(emu_make_parents(root + path), 0);
      write_file(root + path, text);
    }
    start_root(root);
    expect_factory_items(root);
    for (auto& [path, text] : c.before) EXPECT_EQ(read_file(root + path), text) << path;
    if (!c.before.count("/plor/sys_cfg.ini")) {
      EXPECT_EQ(read_file(root + "/plor/sys_cfg.ini"), "");
    }
    EXPECT_TRUE(emu_world().sink_plugged == !c.before.count("/emu/world.ini"));
  }
}

TEST(Factory, ARestartLaysAgainWhatWasRemoved) {
  TempRoot root;
  ASSERT_EQ(unlink(root.unit("/plor/sys_cfg.ini").c_str()), 0);
  remove_tree(root.unit("/tmp"));
  remove_tree(root.unit("/var"));
  start_root(root.path());
  expect_factory_items(root.path());
  EXPECT_EQ(read_file(root.unit("/plor/sys_cfg.ini")), "");
}

TEST(Factory, NoRoleLinkForAProgramThatIsNoRole) {
  TempRoot root;
  for (const char* role : {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"}) {
    EXPECT_FALSE(file_exists(root.unit("/plor/") + role)) << role;
  }
}

TEST(WorkingDirectory, IsTheUnitsPlorAndRelativeNamesLandThere) {
  TempRoot root;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), root.unit("/plor"));

  // A relative name the program opens itself lands in the unit...
  FILE* f = std::fopen("audio.aac", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(file_exists(root.unit("/plor/audio.aac")));
  // ...and one that goes through port_path does so even when the working directory moved.
  TempRoot elsewhere_root;  // a second root, started: the working directory follows it
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), elsewhere_root.unit("/plor"));
  ASSERT_EQ(chdir("/"), 0);
  f = std::fopen(port_path("test.bmp").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(file_exists(elsewhere_root.unit("/plor/test.bmp")));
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

}  // namespace
