/*
 * Checks the early steps of the program's entry code: taking the device role from argv[0], reading
 * and stamping the version folder, latching a stop signal and installing handlers before the
 * settings load. The tests work on the process-wide g_device and on files below a TempRoot, so
 * they set the fields they depend on before calling in. Captured log text stands in for steps that
 * leave little other trace, and the last test uses the capture's filter to look into the middle of
 * start-up.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "common/device_state.h"
#include "common/main.h"
#include "common/run_flags.h"
#include "tests/support/test_support.h"

namespace {

TEST(Role, FromTheExecutableName) {
  struct Case {
    const char* argv0;
    int role;  // -1: refused
  };
  // The part after the last slash must match exactly, case included: "/plor/kv210_txnet" is
  // accepted, while "kv210_tx/" is refused.
  const Case cases[] = {
      {"kv210_tx", DEV_TX},
      {"kv210_rx", DEV_RX},
      {"kv210_txnet", DEV_TX_NET},
      {"kv210_rxnet", DEV_RX_NET},
      {"/plor/kv210_txnet", DEV_TX_NET},
      {"./bin/sub/kv210_rxnet", DEV_RX_NET},
      {"//kv210_tx", DEV_TX},
      {"kv210_tx2", -1},
      {"kv210_tx ", -1},
      {"xkv210_tx", -1},
      {"KV210_TX", -1},
      {"kv210_Rx", -1},
      {"kv210", -1},
      {"kv210_tx/", -1},
      {"", -1},
      {"/", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    g_device.dev_type = 99;  // a value no name gives
    LogCapture log;
    int r = main_check_dev_type(c.argv0);
    if (c.role < 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(g_device.dev_type, 99) << "a refused name leaves the role unchanged";
      EXPECT_TRUE(log.contains(std::string("device type error [argv] = ") + c.argv0 + " ..."));
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(g_device.dev_type, c.role);
      EXPECT_TRUE(log.contains("device type is "));
    }
    EXPECT_TRUE(log.contains(std::string("argv[0] = ") + c.argv0));
  }
}

TEST(Role, NullArgumentIsRefused) {
  LogCapture log;
  EXPECT_EQ(main_check_dev_type(nullptr), -1);
}

TEST(Version, ParsedAsHexDigitsAndStamped) {
  TempRoot root;
  write_file(root.unit("/plor/version/old-version"), "");
  ::mkdir(root.unit("/plor/version/olddir").c_str(), 0777);
  // A stale folder with a file in it: stamping has to remove it as well as the plain stale file.
  write_file(root.unit("/plor/version/olddir/x"), "x");
  LogCapture log;
  main_print_version();
  EXPECT_EQ(g_version_major, 1);
  EXPECT_EQ(g_version_minor, 2);
  EXPECT_EQ(g_version_patch, 4);
  EXPECT_TRUE(log.contains("[return]:1.2.4"));
  EXPECT_TRUE(log.contains("KV4410"));
  EXPECT_FALSE(file_exists(root.unit("/plor/version/old-version")));
  EXPECT_FALSE(file_exists(root.unit("/plor/version/olddir")));
  EXPECT_TRUE(file_exists(root.unit("/plor/version/v1.2.4")));
  EXPECT_EQ(read_file(root.unit("/plor/version/v1.2.4")), "");
}

TEST(Version, ReadVersionFileIsTerminatedAndBounded) {
  TempRoot root;
  ::mkdir(root.unit("/plor/version").c_str(), 0777);
  // The name has 28 characters. The reader keeps 15 and a terminating zero, and the 17th byte of
  // dest is a guard that must keep its 'X'.
  write_file(root.unit("/plor/version/v1.2.4-with-a-very-long-name"), "");
  char dest[17];
  std::memset(dest, 'X', sizeof dest);
  EXPECT_EQ(main_read_version_file(dest), 1);
  EXPECT_EQ(std::strlen(dest), 15u);
  EXPECT_EQ(std::string(dest), "v1.2.4-with-a-v");
  EXPECT_EQ(dest[16], 'X') << "nothing written past the 16 bytes";

  EXPECT_EQ(main_read_version_file(nullptr), -1);
  remove_tree(root.unit("/plor/version"));
  LogCapture log;
  EXPECT_EQ(main_read_version_file(dest), -1);
  EXPECT_TRUE(log.contains("Open dir error..."));
}

// A stop that arrives before the media sequence has set its run flag is not lost.
TEST(Shutdown, LatchedStopKeepsTheMediaSequenceFromStarting) {
  TempRoot root;
  g_device.dev_type = DEV_TX_NET;
  // A fresh flag can still be set here, so the refusal after the signal comes from the latched
  // stop. The test needs a process in which no stop has begun.
  i32 flag{0};
  EXPECT_TRUE(run_flag_set(flag));
  EXPECT_EQ(flag, 1);
  LogCapture log;
  main_on_signal(SIGTERM);
  EXPECT_EQ(g_device.tx_hal_running, 0);
  EXPECT_FALSE(run_flag_set(g_device.tx_hal_running));
  EXPECT_EQ(g_device.tx_hal_running, 0);
  EXPECT_TRUE(shutdown_begun());
  EXPECT_TRUE(log.contains("[kill -15] mprogram termination abnormally!"));
}

// The SIGINT and SIGTERM handlers are in place while the settings are loaded: looked at
// from inside the load, when it logs its first line.
TEST(Startup, SignalHandlersAreInstalledBeforeTheSettingsLoad) {
  TempRoot root;
  g_device.dev_type = DEV_TX;
  // Default handlers first, so a handler left by an earlier test cannot pass for one installed
  // here.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  bool seen = false;
  bool int_set = false, term_set = false;
  LogCapture log([&](const LogText& t) {
    if (!seen && t.message == "load config file ...") {
      seen = true;
      struct sigaction sa {};
      sigaction(SIGINT, nullptr, &sa);
      int_set = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
      sigaction(SIGTERM, nullptr, &sa);
      term_set = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    }
    // Keeping no text is fine, since the filter is used for its side effect alone.
    return false;
  });
  main_init_services();
  ASSERT_TRUE(seen) << "the settings load logged its line";
  EXPECT_TRUE(int_set);
  EXPECT_TRUE(term_set);
}

}  // namespace
