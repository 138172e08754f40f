// The program as a process: start-up in each role, the heartbeat, the files it leaves,
// and the end on SIGTERM.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"
#include "tests/system/ini_reader.h"

namespace {

using namespace std::chrono_literals;

struct Role {
  const char* name;
  bool stops_ap;       // the Wi-Fi side stopped on SIGTERM: access point or station
  bool rtsp_server;    // RTSP side: server (transmitters) or client (receivers)
};

void PrintTo(const Role& r, std::ostream* os) { *os << r.name; }

const Role kRoles[] = {
    {"kv210_tx", true, true},
    {"kv210_rx", false, false},
    {"kv210_txnet", false, true},
    {"kv210_rxnet", true, false},
};

const char* const kRoleNames[] = {"kv210_tx", "kv210_rx", "kv210_txnet", "kv210_rxnet"};

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Reads the heartbeat pipe for a while as the watchdog daemon would.
std::string read_heartbeats(const std::string& fifo, size_t want_bytes, std::chrono::seconds timeout) {
  if (!wait_until([&] { return file_exists(fifo); }, timeout)) return {};
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want_bytes && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The role links the unit's /plor holds.
std::vector<std::string> role_links(const std::string& plor) {
  std::vector<std::string> links;
  for (const char* role : kRoleNames) {
    if (file_exists(plor + "/" + role)) links.push_back(role);
  }
  return links;
}


// Starts units through their role links in build/bin, each from a folder of its own next
// to its root (the folder a person would start it from), with its output in a file.
class UnitStarter {
 protected:
  UnitStarter() {
    std::string base = root.path() + "/../" + root.path().substr(root.path().rfind('/') + 1);
    out_file = base + ".out";
    start_dir = base + ".start";
    mkdir(start_dir.c_str(), 0755);
  }
  ~UnitStarter() {
    unlink(out_file.c_str());
    remove_tree(start_dir);
  }
  std::unique_ptr<Child> start(const std::string& name, const std::string& unit_root = "") {
    return std::make_unique<Child>(
        std::vector<std::string>{std::string(KV_BIN_DIR) + "/" + name},
        std::vector<std::string>{"KV_ROOT=" + (unit_root.empty() ? root.path() : unit_root),
                                 "KV_NET=" + std::to_string(block.k())},
        out_file, start_dir);
  }
  std::string output() { return read_file(out_file); }
  TempRoot root;
  NetBlock block;
  std::string out_file;
  std::string start_dir;
};

class StartUp : public UnitStarter, public ::testing::TestWithParam<Role> {};

TEST_P(StartUp, RunsAndEndsWithStatusZeroOnSigterm) {
  const Role& role = GetParam();
  auto unit = start(role.name);

  std::string beats = read_heartbeats(root.unit("/tmp/daemon_fifo"), 26, std::chrono::seconds(10));
  EXPECT_EQ(beats.substr(0, 26), "being alives0being alives1");

  // The start script's link: named after the role, pointing at the program.
  EXPECT_EQ(role_links(root.unit("/plor")), std::vector<std::string>{role.name});
  EXPECT_EQ(real_path(link_target(root.unit("/plor/") + role.name)), real_path(std::string(KV_BIN_DIR) + "/kv210"));

  // The media sequence starts 3 s after the Wi-Fi driver reload has brought wlan0 up: its
  // thread and then the RTSP side's thread run.
  ASSERT_TRUE(wait_until([&] { return read_file(root.unit("/emu/shell.log")).find("ifconfig wlan0 up") != std::string::npos; },
                         std::chrono::seconds(15)))
      << output();
  ASSERT_TRUE(wait_until([&] { return thread_runs("sys_hal_av", unit->pid()) && thread_runs("rtsp_server", unit->pid()); },
                         std::chrono::seconds(15)))
      << output();
  if (role.rtsp_server) {
    // The encoder's stream thread makes its files in the working directory: the unit's /plor.
    EXPECT_TRUE(wait_until([&] { return file_exists(root.unit("/plor/Tid2.h264")); }, std::chrono::seconds(15)))
        << output();
    EXPECT_TRUE(file_exists(root.unit("/plor/Tid0.h264")));
  }
  std::string out = output();
  EXPECT_NE(out.find("argv[0] = "), std::string::npos);
  EXPECT_NE(out.find(std::string("device type is ") + role.name), std::string::npos);
  EXPECT_NE(out.find(" KV4410\n v1.2.4\n"), std::string::npos);
  EXPECT_NE(out.find(" make date: "), std::string::npos);
  EXPECT_NE(out.find("[return]:1.2.4"), std::string::npos);
  // Every log line has the coloured prefix and ends in "\n\r".
  EXPECT_NE(out.find("\033[1;36m[        main.cpp:"), std::string::npos);
  EXPECT_NE(out.find("[return]:1.2.4\n\r"), std::string::npos);

  EXPECT_EQ(dir_entries(root.unit("/plor/version")), std::vector<std::string>{"v1.2.4"});
  EXPECT_EQ(read_file(root.unit("/plor/version/v1.2.4")), "");

  std::string ini = configparser_dump(root.unit("/plor/sys_cfg.ini"));
  bool ap = role.stops_ap;
  std::string expected =
      "video.video_fps=60\nvideo.video_width=1920\nvideo.video_height=1080\nvideo.video_form=NTSC\n"
      "video.video_scan=0\naudio.audio_source=HDMI_IN\naudio.audio_sample_rate=48khz\n"
      "audio.audio_bit_width=16bit\n" +
      std::string(ap ? "wifi.wifi_mode=mode_ap\n" : "wifi.wifi_mode=mode_sta\n") +
      std::string(std::string(role.name) == "kv210_tx" ? "wifi.wifi_ch=13\n" : "") +
      "language.luage=chinese\nephone.speak_listen=0\nfan.on_off=1\n"
      "rtsp.own_receiver_tag=X-Plor-Unit: KV4410\n";
  EXPECT_EQ(ini, expected);

  unit->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(unit->wait_exit(std::chrono::seconds(15), &status)) << output();
  EXPECT_EQ(status, 0);
  out = output();
  EXPECT_NE(out.find("[kill -15] mprogram termination abnormally!"), std::string::npos);
  EXPECT_NE(out.find("sys hal exit ..."), std::string::npos);

  // The role's Wi-Fi side is stopped, and only that one.
  std::string shell = read_file(root.unit("/emu/shell.log"));
  bool ap_killed = shell.find("killall hostapd") != std::string::npos;
  bool sta_killed = shell.find("killall -15 wpa_supplicant") != std::string::npos;
  EXPECT_EQ(ap_killed, role.stops_ap) << shell;
  EXPECT_EQ(sta_killed, !role.stops_ap) << shell;
  bool server_stopped = out.find("rtsp_server_stop") != std::string::npos;
  bool client_stopped = out.find("rtspclient_stop") != std::string::npos;
  EXPECT_EQ(server_stopped, role.rtsp_server);
  EXPECT_EQ(client_stopped, !role.rtsp_server);

  // Everything it made is in the unit; the folder it was started from stays empty.
  EXPECT_EQ(dir_entries(start_dir), std::vector<std::string>{});
}

// A stop that comes during the start-up pause, before the media sequence runs, still ends
// the process with status 0.
TEST_P(StartUp, SigtermDuringTheStartUpPause) {
  auto unit = start(GetParam().name);
  ASSERT_TRUE(wait_until([&] { return output().find("init for gpio fan") != std::string::npos; },
                         std::chrono::seconds(10)));
  unit->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(unit->wait_exit(std::chrono::seconds(15), &status)) << output();
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, StartUp, ::testing::ValuesIn(kRoles),
                         [](const ::testing::TestParamInfo<Role>& info) { return std::string(info.param.name); });

// A root made by hand, with only some of the unit's files, starts as a fresh one: the
// factory items are laid, the files that were there are kept.
struct HandMadeRoot {
  const char* name;
  const char* role;                 // the role started
  const char* link_before;          // a role link already in /plor ("" : none)
  std::vector<std::string> links;   // the role links in /plor afterwards
};

void PrintTo(const HandMadeRoot& c, std::ostream* os) { *os << c.name; }

class StartUpHandMadeRoot : public UnitStarter, public ::testing::TestWithParam<HandMadeRoot> {};

TEST_P(StartUpHandMadeRoot, StartsLikeAFreshOne) {
  const HandMadeRoot& c = GetParam();
  const std::string unit_root = root.path() + "/unit";
  const std::string credentials = "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"KV-1a2b3c\"\n}\n";
  ASSERT_EQ(mkdir(unit_root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((unit_root + "/plor").c_str(), 0755), 0);
  write_file(unit_root + "/plor/empty.conf", credentials);
  if (*c.link_before) {
    ASSERT_EQ(symlink((std::string(KV_BIN_DIR) + "/kv210").c_str(), (unit_root + "/plor/" + c.link_before).c_str()), 0);
  }

  auto unit = start(c.role, unit_root);
  std::string beats = read_heartbeats(unit_root + "/tmp/daemon_fifo", 26, std::chrono::seconds(10));
  EXPECT_EQ(beats.substr(0, 26), "being alives0being alives1") << output();

  std::string ini = configparser_dump(unit_root + "/plor/sys_cfg.ini");
  std::vector<std::string> sections;
  for (size_t at = 0; at < ini.size();) {
    std::string section = ini.substr(at, ini.find('.', at) - at);
    if (sections.empty() || sections.back() != section) sections.push_back(section);
    at = ini.find('\n', at) + 1;
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"video", "audio", "wifi", "language", "ephone", "fan", "rtsp"}))
      << ini;
  EXPECT_EQ(read_file(unit_root + "/plor/empty.conf"), credentials);
  EXPECT_EQ(role_links(unit_root + "/plor"), c.links);
  for (const char* folder : {"/tmp", "/var/lib/misc", "/proc/net"}) {
    EXPECT_TRUE(file_exists(unit_root + folder)) << folder;
  }

  unit->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(unit->wait_exit(std::chrono::seconds(15), &status)) << output();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output().find("write data failed,Bad file descriptor"), std::string::npos) << output();
}

const HandMadeRoot kHandMadeRoots[] = {
    {"OnlyTheCredentials", "kv210_rx", "", {"kv210_rx"}},
    // The panel renamed the link ("mv kv210_rx kv210_tx"); the start script runs that one.
    {"ARenamedRoleLink", "kv210_rx", "kv210_tx", {"kv210_tx"}},
};

INSTANTIATE_TEST_SUITE_P(Roots, StartUpHandMadeRoot, ::testing::ValuesIn(kHandMadeRoots),
                         [](const ::testing::TestParamInfo<HandMadeRoot>& info) { return std::string(info.param.name); });

TEST(StartUpName, UnknownNameEndsAtOnce) {
  TempRoot root;
  std::string link = root.path() + "/kv210_bad";
  ASSERT_EQ(symlink((std::string(KV_BIN_DIR) + "/kv210").c_str(), link.c_str()), 0);
  std::string out_file = root.path() + "/out.txt";
  Child unit({link}, {"KV_ROOT=" + root.path() + "/unit"}, out_file);
  int status = -1;
  // "At once": the unit ends in its name check, before it lays out or starts anything (the
  // log and the missing files say so); the deadline only bounds a loaded machine's wait.
  ASSERT_TRUE(unit.wait_exit(std::chrono::seconds(120), &status));
  EXPECT_EQ(status, 255);
  std::string out = read_file(out_file);
  EXPECT_NE(out.find("device type error [argv] = " + link + " ..."), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR] check device type faile..."), std::string::npos);
  EXPECT_FALSE(file_exists(root.path() + "/unit/plor/version")) << "nothing else started";
}

}  // namespace
