// The board behind the port layer: paths, the unit's start (factory items, working
// directory), physical memory and device nodes with their readiness.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <thread>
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

// A full flash, as the world file says: every write of file data by the unit fails with
// ENOSPC, while files are still made, renamed and removed; the unit's /tmp is RAM and keeps
// its room. Room again, and writes go through.
TEST(FileWrite, AFullFlashRefusesEveryWriteButInTheUnitsRam) {
  TempRoot root;
  EXPECT_FALSE(emu_world().disk_full);
  set_disk_full(root.path(), true);
  EXPECT_TRUE(emu_world().disk_full);
  struct Case {
    const char* path;
    bool room;
  };
  const Case cases[] = {{"/plor/a.conf", false}, {"/var/lib/misc/b", false}, {"/tmp/c", true}, {"/tmp/sub/../d", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string host = port_path(c.path);
    emu_make_parents(host);
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << "a file is still made";
    errno = 0;
    const ssize_t n = port_file_write(fd, "data", 4);
    EXPECT_EQ(n, c.room ? 4 : -1);
    if (!c.room) {
      EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(port_file_write(fd, "", 0), 0) << "nothing to write needs no room";
    ::close(fd);
    EXPECT_EQ(read_file(host), c.room ? "data" : "");
    EXPECT_EQ(::rename(host.c_str(), (host + ".moved").c_str()), 0);
    EXPECT_EQ(::unlink((host + ".moved").c_str()), 0);
  }
  set_disk_full(root.path(), false);
  const int fd = ::open(port_path("/plor/a.conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(port_file_write(fd, "data", 4), 4);
  ::close(fd);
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

// A node of the kind the board's chip models are: it answers an ioctl with a register,
// takes the program's writes, and has data for the program when its "chip" says so.
class TestNode : public EmuDevQueueModel {
 public:
  explicit TestNode(bool packets) : EmuDevQueueModel(packets) {}
  int ioctl(int, unsigned long request, void* arg) override {
    if (request != kReadRegister || !arg) {
      errno = ENOTTY;
      return -1;
    }
    *static_cast<uint32_t*>(arg) = 0x7200;
    return 0;
  }
  std::string written() {
    std::lock_guard<std::mutex> g(m_);
    return written_;
  }
  static constexpr unsigned long kReadRegister = 0x4004AB01;

 protected:
  ssize_t on_write(int, const void* buf, size_t len) override {
    std::lock_guard<std::mutex> g(m_);
    written_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }

 private:
  std::mutex m_;
  std::string written_;
};

bool poll_readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

bool select_readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{0, 0};
  return select(fd + 1, &set, nullptr, nullptr, &tv) == 1 && FD_ISSET(fd, &set);
}

TEST(DevNode, ReadableExactlyWhileTheModelHasDataForTheProgram) {
  static TestNode node(false);
  emu_dev_register("/dev/testnode", &node);
  int a = port_dev_open("/dev/testnode", O_RDWR | O_NONBLOCK);
  int b = port_dev_open("/dev/testnode", O_RDWR | O_NONBLOCK);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(node.open_fds(), (std::vector<int>{std::min(a, b), std::max(a, b)}));

  char buf[16];
  EXPECT_FALSE(poll_readable(a));
  EXPECT_FALSE(select_readable(a));
  EXPECT_EQ(port_dev_read(a, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(node.push(a, "IT6801", 6), 6);
  EXPECT_TRUE(poll_readable(a));
  EXPECT_TRUE(select_readable(a));
  EXPECT_FALSE(poll_readable(b)) << "each open has its own queue";
  ASSERT_EQ(port_dev_read(a, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "IT68");
  EXPECT_TRUE(poll_readable(a)) << "two bytes still wait";
  ASSERT_EQ(port_dev_read(a, buf, sizeof buf), 2);
  EXPECT_FALSE(poll_readable(a));
  EXPECT_FALSE(select_readable(a));

  ASSERT_EQ(node.push(b, "xyz", 3), 3);
  node.drain(b);
  EXPECT_FALSE(poll_readable(b));

  EXPECT_EQ(port_dev_write(a, "\x10\x20", 2), 2);
  EXPECT_EQ(node.written(), "\x10\x20");
  uint32_t reg = 0;
  EXPECT_EQ(port_dev_ioctl(a, TestNode::kReadRegister, &reg), 0);
  EXPECT_EQ(reg, 0x7200u);
  EXPECT_EQ(port_dev_ioctl(a, 0x1234, &reg), -1);
  EXPECT_EQ(errno, ENOTTY);

  EXPECT_EQ(port_dev_close(a), 0);
  EXPECT_EQ(node.push(a, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(port_dev_close(b), 0);
  EXPECT_TRUE(node.open_fds().empty());
}

TEST(DevNode, ABlockingReaderWakesWhenTheModelPushes) {
  static TestNode node(true);
  emu_dev_register("/dev/testpackets", &node);
  int fd = port_dev_open("/dev/testpackets", O_RDWR);
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> got{-2};
  char buf[64] = {};
  std::thread reader([&] { got = port_dev_read(fd, buf, sizeof buf); });
  // The reader blocks (or has not yet started): either way the push ends its read.
  ASSERT_EQ(node.push(fd, "frame-1", 7), 7);
  reader.join();
  EXPECT_EQ(got.load(), 7);
  EXPECT_EQ(std::string(buf, 7), "frame-1");

  // Packets keep their bounds: two pushes are two reads.
  ASSERT_EQ(node.push(fd, "ab", 2), 2);
  ASSERT_EQ(node.push(fd, "cde", 3), 3);
  EXPECT_TRUE(poll_readable(fd, 5000));
  EXPECT_EQ(port_dev_read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(port_dev_read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(port_dev_close(fd), 0);
}

}  // namespace
