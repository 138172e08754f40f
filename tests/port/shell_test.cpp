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

class Shell : public ::testing::Test {
 protected:
  void SetUp() override { port_path("/"); }
  std::string log() { return read_file(root.unit("/emu/shell.log")); }
  TempRoot root;
};

TEST_F(Shell, FileCommandsActOnMappedPaths) {
  ::mkdir(root.unit("/plor/version").c_str(), 0777);
  write_file(root.unit("/plor/version/old"), "x");
  ::mkdir(root.unit("/plor/version/dir").c_str(), 0777);
  write_file(root.unit("/plor/version/dir/f"), "y");
  write_file(root.unit("/plor/version/.hidden"), "z");

  EXPECT_EQ(port_system("rm /plor/version//* -rf"), 0);
  EXPECT_FALSE(file_exists(root.unit("/plor/version/old")));
  EXPECT_FALSE(file_exists(root.unit("/plor/version/dir")));
  EXPECT_TRUE(file_exists(root.unit("/plor/version/.hidden"))) << "a wildcard does not match dot files";
  EXPECT_EQ(port_system("touch /plor/version//v1.2.4"), 0);
  EXPECT_TRUE(file_exists(root.unit("/plor/version/v1.2.4")));

  FILE* f = port_popen("ls /plor/version/v1.2.4", "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "/plor/version/v1.2.4\n");
  EXPECT_EQ(port_pclose(f), 0);

  EXPECT_EQ(port_system("mkdir -p /plor/a/b && echo hello > /plor/a/b/t.txt; cp /plor/a/b/t.txt /plor/c.txt"), 0);
  EXPECT_EQ(read_file(root.unit("/plor/c.txt")), "hello\n");
  EXPECT_EQ(port_system("mv /plor/c.txt /plor/a/"), 0);
  EXPECT_EQ(read_file(root.unit("/plor/a/c.txt")), "hello\n");
  EXPECT_EQ(port_system("chmod 600 /plor/a/c.txt"), 0);
  struct stat st;
  ASSERT_EQ(stat(root.unit("/plor/a/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  f = port_popen("cat /plor/a/b/t.txt", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "hello\n");
  port_pclose(f);
}

TEST_F(Shell, PathsCannotLeaveTheRoot) {
  std::string outside = root.path() + "-outside";
  write_file(outside, "keep");
  EXPECT_EQ(port_system(("rm -rf /../" + outside.substr(outside.rfind('/') + 1)).c_str()), 0);
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(port_system("rm -rf /"), 0);
  EXPECT_TRUE(file_exists(root.path())) << "the root itself is never removed";
  unlink(outside.c_str());
}

TEST_F(Shell, EveryCommandIsRecordedWithItsStatus) {
  EXPECT_EQ(port_system("ifconfig wlan0 up"), 0);
  EXPECT_EQ(port_system("insmod /plor/wifi/compat.ko; killall hostapd"), 0);
  EXPECT_EQ(port_system("rm /plor/not-there"), 1 << 8);
  EXPECT_EQ(port_system("frobnicate --now"), 127 << 8);
  std::string text = log();
  EXPECT_NE(text.find("0 ifconfig wlan0 up\n"), std::string::npos);
  EXPECT_NE(text.find("0 insmod /plor/wifi/compat.ko\n0 killall hostapd\n"), std::string::npos);
  EXPECT_NE(text.find("1 rm /plor/not-there\n"), std::string::npos);
  EXPECT_NE(text.find("127 frobnicate --now\n"), std::string::npos);
}

TEST_F(Shell, QuotesAndSeparators) {
  EXPECT_EQ(port_system("echo 'a; b && c' > /tmp/q && echo \"x y\" >> /tmp/q & echo z >> /tmp/q"), 0);
  EXPECT_EQ(read_file(root.unit("/tmp/q")), "a; b && c\nx y\nz\n");
}

TEST_F(Shell, RegisteredProgramsGetTheirArguments) {
  std::vector<std::string> seen;
  emu_shell_register("hostapd", [&](const std::vector<std::string>& argv, std::string& out) {
    seen = argv;
    out = "started\n";
    return 3;
  });
  FILE* f = port_popen("/usr/sbin/hostapd -B /plor/hostapd.conf", "r");
  ASSERT_NE(f, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "started\n");
  EXPECT_EQ(port_pclose(f), 3 << 8);
  EXPECT_EQ(seen, (std::vector<std::string>{"hostapd", "-B", "/plor/hostapd.conf"}));
}

}  // namespace
