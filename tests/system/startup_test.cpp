// The program as a process: start-up in each role, the heartbeat, the files it leaves,
// and the end on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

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

// The settings file as Python's configparser reads it: "section.key=value" lines.
std::string configparser_dump(const std::string& path) {
  std::string cmd =
      "python3 -c \"import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.read_file(open(sys.argv[1]))\n"
      "[print(s+'.'+k+'='+v) for s in c.sections() for k,v in c[s].items()]\" '" +
      path + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class StartUp : public ::testing::TestWithParam<Role> {
 protected:
  std::unique_ptr<Child> start(const std::string& name) {
    out_file = root.path() + "/../" + root.path().substr(root.path().rfind('/') + 1) + ".out";
    return std::make_unique<Child>(std::vector<std::string>{std::string(KV_BIN_DIR) + "/" + name},
                                   std::vector<std::string>{"KV_ROOT=" + root.path(), "KV_NET=" + std::to_string(block.k())},
                                   out_file,
                                   root.path());
  }
  std::string output() { return read_file(out_file); }
  void TearDown() override { unlink(out_file.c_str()); }
  TempRoot root;
  NetBlock block;
  std::string out_file;
};

TEST_P(StartUp, RunsAndEndsWithStatusZeroOnSigterm) {
  const Role& role = GetParam();
  auto unit = start(role.name);

  std::string beats = read_heartbeats(root.unit("/tmp/daemon_fifo"), 26, std::chrono::seconds(10));
  EXPECT_EQ(beats.substr(0, 26), "being alives0being alives1");

  // The media sequence starts 3 s after the Wi-Fi driver reload has brought wlan0 up.
  ASSERT_TRUE(wait_until([&] { return read_file(root.unit("/emu/shell.log")).find("ifconfig wlan0 up") != std::string::npos; },
                         std::chrono::seconds(15)))
      << output();
  std::this_thread::sleep_for(std::chrono::seconds(4));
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
      "language.luage=chinese\nephone.speak_listen=0\nfan.on_off=1\n";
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

TEST(StartUpName, UnknownNameEndsAtOnce) {
  TempRoot root;
  std::string link = root.path() + "/kv210_bad";
  ASSERT_EQ(symlink((std::string(KV_BIN_DIR) + "/kv210").c_str(), link.c_str()), 0);
  std::string out_file = root.path() + "/out.txt";
  Child unit({link}, {"KV_ROOT=" + root.path() + "/unit"}, out_file);
  int status = -1;
  ASSERT_TRUE(unit.wait_exit(std::chrono::seconds(5), &status));
  EXPECT_EQ(status, 255);
  std::string out = read_file(out_file);
  EXPECT_NE(out.find("device type error [argv] = " + link + " ..."), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR] check device type faile..."), std::string::npos);
  EXPECT_FALSE(file_exists(root.path() + "/unit/plor/version")) << "nothing else started";
}

}  // namespace
