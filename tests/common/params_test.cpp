#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>

#include "common/device_state.h"
#include "common/params.h"
#include "tests/support/test_support.h"

namespace {

class Params : public ::testing::Test {
 protected:
  void SetUp() override { cfg = root.unit("/plor/sys_cfg.ini"); }
  void TearDown() override { params_free(); }
  int load(int role, const std::string& text) {
    g_device.dev_type = role;
    write_file(cfg, text);
    return params_load();
  }
  TempRoot root;
  std::string cfg;
};

const char kFullDefaultsTx[] =
    "\n[video]\n"
    "video_fps                      = 60\n"
    "video_width                    = 1920\n"
    "video_height                   = 1080\n"
    "video_form                     = NTSC\n"
    "video_scan                     = 0\n"
    "\n\n[audio]\n"
    "audio_source                   = HDMI_IN\n"
    "audio_sample_rate              = 48khz\n"
    "audio_bit_width                = 16bit\n"
    "\n\n[wifi]\n"
    "wifi_mode                      = mode_ap\n"
    "wifi_ch                        = 13\n"
    "\n\n[language]\n"
    "luage                          = chinese\n"
    "\n\n[ephone]\n"
    "speak_listen                   = 0\n"
    "\n\n[fan]\n"
    "on_off                         = 1\n"
    "\n\n";

TEST_F(Params, EmptyFileGetsEverySectionWithItsDefaults) {
  LogCapture log;
  ASSERT_EQ(load(DEV_TX, ""), 0);
  EXPECT_EQ(read_file(cfg), kFullDefaultsTx);
  EXPECT_EQ(hal_video_load(g_device.video_info).width, 1920);
  EXPECT_EQ(g_device.video_info.height, 1080);
  EXPECT_EQ(g_device.video_info.fps, 60);
  EXPECT_EQ(g_device.video_info.scan, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP);
  EXPECT_EQ(g_device.wifi_ch_index, 13);
  EXPECT_EQ(g_device.lang_english, 0);
  EXPECT_TRUE(log.contains("[video] session not exists, set it..."));
  EXPECT_TRUE(log.contains("[language] session not exists, set it..."));
  EXPECT_TRUE(log.contains("w*h = 1920 * 1080 60fps"));
  // A second load of the written file changes nothing.
  params_free();
  std::string first = read_file(cfg);
  ASSERT_EQ(params_load(), 0);
  EXPECT_EQ(read_file(cfg), first);
}

// A reader that keeps a looked-up value learns of every change in memory: a load, a stored
// value, a free.
TEST_F(Params, GenerationRisesWithEveryChange) {
  uint64_t seen = params_generation();
  auto changed = [&seen] {
    const uint64_t now = params_generation();
    const bool moved = now != seen;
    seen = now;
    return moved;
  };
  ASSERT_EQ(load(DEV_TX, "[wifi]\nwifi_ch = 4\n"), 0);
  EXPECT_TRUE(changed()) << "load";
  EXPECT_EQ(params_get_int("wifi:wifi_ch"), 4);
  EXPECT_FALSE(changed()) << "a lookup changes nothing";
  EXPECT_EQ(params_set_int("wifi:wifi_ch", 10), 0);
  EXPECT_TRUE(changed()) << "a stored value";
  EXPECT_EQ(params_set_string("wifi:wifi_ch", "1\n2"), -1);
  EXPECT_FALSE(changed()) << "a refused value never reached the settings";
  params_free();
  EXPECT_TRUE(changed()) << "free";
}

TEST_F(Params, RoleDefaults) {
  struct Case {
    int role;
    const char* mode_text;
    int mode;
    bool has_channel;
  };
  const Case cases[] = {{DEV_TX, "mode_ap", WIFI_MODE_AP, true},
                        {DEV_RX, "mode_sta", WIFI_MODE_STA, false},
                        {DEV_TX_NET, "mode_sta", WIFI_MODE_STA, false},
                        {DEV_RX_NET, "mode_ap", WIFI_MODE_AP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    params_free();
    g_device.wifi_mode = -1;
    ASSERT_EQ(load(c.role, ""), 0);
    EXPECT_EQ(g_device.wifi_mode, c.mode);
    std::string text = read_file(cfg);
    EXPECT_NE(text.find(std::string("wifi_mode                      = ") + c.mode_text + "\n"), std::string::npos);
    EXPECT_EQ(text.find("wifi_ch") != std::string::npos, c.has_channel);
  }
}

TEST_F(Params, OemCodeSelectsTheDefaultLanguage) {
  for (int oem : {0, 1, 2, 6, 7}) {
    SCOPED_TRACE(oem);
    params_free();
    g_device.oem_code = oem;
    ASSERT_EQ(load(DEV_RX, ""), 0);
    bool english = oem == 2 || oem == 6;
    EXPECT_EQ(params_get_string("language:luage"), std::string(english ? "english" : "chinese"));
    EXPECT_EQ(g_device.lang_english, english ? 1 : 0);
  }
  g_device.oem_code = 0;
}

// The transmitter's channel index: out-of-range values (and a missing key) become 13 and are
// written back; integers read as decimal, hex after 0x, octal after a leading 0.
TEST_F(Params, WifiChannelValues) {
  struct Case {
    const char* stored;  // nullptr: no key
    int index;
    const char* written;  // nullptr: the stored text stays
  };
  const Case cases[] = {
      {"5", 5, nullptr},     {"0", 0, nullptr},   {"13", 13, nullptr}, {"14", 13, "13"},
      {"-3", 13, "13"},      {"-1", 13, "13"},    {"010", 8, nullptr}, {"0x0A", 10, nullptr},
      {"", 0, nullptr},      {nullptr, 13, "13"}, {"300", 13, "13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(missing)");
    params_free();
    std::string text = "[wifi]\nwifi_mode = mode_ap\n";
    if (c.stored) text += std::string("wifi_ch = ") + c.stored + "\n";
    ASSERT_EQ(load(DEV_TX, text), 0);
    EXPECT_EQ(g_device.wifi_ch_index, c.index);
    std::string want = std::string("wifi_ch                        = ") + (c.written ? c.written : c.stored) + "\n";
    EXPECT_NE(read_file(cfg).find(want), std::string::npos) << read_file(cfg);
  }
}

TEST_F(Params, ChannelIsNotReadOnOtherRoles) {
  g_device.wifi_ch_index = 4;
  ASSERT_EQ(load(DEV_RX, "[wifi]\nwifi_mode = mode_sta\nwifi_ch = 14\n"), 0);
  EXPECT_EQ(g_device.wifi_ch_index, 4);
  EXPECT_NE(read_file(cfg).find("wifi_ch                        = 14\n"), std::string::npos);
}

TEST_F(Params, SectionValueRules) {
  struct Case {
    const char* text;
    int listen, speak, fan;
  };
  // Start values before each load: listen 0, speak 0, fan 1.
  const Case cases[] = {
      {"[ephone]\nspeak_listen = 1\n[fan]\non_off = 0\n", 1, 0, 0},
      {"[ephone]\nspeak_listen = 2\n[fan]\non_off = 1\n", 1, 1, 1},
      {"[ephone]\nspeak_listen = 7\n[fan]\non_off = 5\n", 0, 0, 1},
      {"[ephone]\nspeak_listen = -1\n", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    params_free();
    g_device.listen_on = 0;
    g_device.speak_on = 0;
    g_device.fan_on = 1;
    ASSERT_EQ(load(DEV_RX, c.text), 0);
    EXPECT_EQ(g_device.listen_on, c.listen);
    EXPECT_EQ(g_device.speak_on, c.speak);
    EXPECT_EQ(g_device.fan_on, c.fan);
  }
  // Values outside the rules are kept as stored; -1 counts as missing and gets the default.
  std::string text = read_file(cfg);
  EXPECT_NE(text.find("speak_listen                   = 0\n"), std::string::npos) << text;
  params_free();
  ASSERT_EQ(load(DEV_RX, "[ephone]\nspeak_listen = 7\n[fan]\non_off = 5\n"), 0);
  text = read_file(cfg);
  EXPECT_NE(text.find("speak_listen                   = 7\n"), std::string::npos);
  EXPECT_NE(text.find("on_off                         = 5\n"), std::string::npos);
}

TEST_F(Params, UpperCaseNamesAreFoundAndWrittenLowerCase) {
  ASSERT_EQ(load(DEV_TX, "[VIDEO]\nVIDEO_WIDTH = 1280\nVideo_Height = 720\n[WiFi]\nWIFI_MODE = mode_sta_wps\n"), 0);
  EXPECT_EQ(g_device.video_info.width, 1280);
  EXPECT_EQ(g_device.video_info.height, 720);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA_WPS);
  EXPECT_EQ(params_get_int("Video:Video_Width"), 1280);
  std::string text = read_file(cfg);
  EXPECT_NE(text.find("[video]\nvideo_width"), std::string::npos) << "stored keys keep their order";
  EXPECT_NE(text.find("video_width                    = 1280\n"), std::string::npos);
  EXPECT_EQ(text.find("VIDEO"), std::string::npos);
}

TEST_F(Params, UnknownModeAndLanguageTextsKeepTheFields) {
  g_device.wifi_mode = WIFI_MODE_STA;
  g_device.wifi_ch_index = 2;
  g_device.lang_english = 1;
  LogCapture log;
  ASSERT_EQ(load(DEV_TX, "[wifi]\nwifi_mode = mode_xx\n[language]\nluage = klingon\n[fan]\non_off = 0\n"), 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(g_device.wifi_ch_index, 2) << "the channel is not read after a bad mode";
  EXPECT_EQ(read_file(cfg).find("wifi_ch"), std::string::npos);
  EXPECT_EQ(g_device.lang_english, 1);
  EXPECT_EQ(g_device.fan_on, 0) << "later sections still load";
  EXPECT_TRUE(log.contains("read wifi mode faile ..."));
  EXPECT_TRUE(log.contains("read language mode faile ..."));
  EXPECT_EQ(params_load_wifi(), -1);
  EXPECT_EQ(params_load_language(), -1);
}

TEST_F(Params, ModeTexts) {
  const std::pair<const char*, int> cases[] = {{"mode_ap_wps", WIFI_MODE_AP_WPS},
                                               {"mode_ap", WIFI_MODE_AP},
                                               {"mode_sta_wps", WIFI_MODE_STA_WPS},
                                               {"mode_sta", WIFI_MODE_STA}};
  for (auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    params_free();
    ASSERT_EQ(load(DEV_RX, std::string("[wifi]\nwifi_mode = ") + text + "\n"), 0);
    EXPECT_EQ(g_device.wifi_mode, mode);
  }
}

// A file that is there but could not be read is never overwritten by a later write.
TEST_F(Params, FailedLoadNeverDestroysTheFile) {
  const char* bad_files[] = {
      "[video]\nvideo_width = 1280\n\x01\x02\n",  // no text
      "[video]\nvideo_width = 1280\n",          // unreadable (mode 000), see below
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    params_free();
    g_device.dev_type = DEV_TX;
    g_device.video_info.width = 0;
    write_file(cfg, bad_files[i]);
    if (i == 1) {
      if (geteuid() == 0) continue;  // root reads any file
      chmod(cfg.c_str(), 0);
    }
    LogCapture log;
    EXPECT_EQ(params_load(), -1);
    EXPECT_TRUE(log.contains("load config file faile ..."));
    EXPECT_EQ(g_device.video_info.width, 1920) << "the default, not the file's 1280";
    EXPECT_EQ(params_set_int("video:video_width", 640), -1);
    EXPECT_EQ(params_set_string("wifi:wifi_mode", "mode_sta"), -1);
    chmod(cfg.c_str(), 0644);
    EXPECT_EQ(read_file(cfg), bad_files[i]);
    EXPECT_EQ(params_get_int("video:video_width"), 1920) << "a refused write changes nothing in memory";
    EXPECT_EQ(params_get_string("wifi:wifi_mode"), std::string("mode_ap"));
  }
}

// A settings file that cannot be loaded, or none: the unit goes on with its role's defaults
// in memory (so it serves in its own Wi-Fi mode), and the file stays exactly as it was.
struct UnloadableCase {
  const char* name;
  std::function<void(const std::string& cfg)> make;
  const char* log_text;  // a line that says why, when there is one
};

void PrintTo(const UnloadableCase& c, std::ostream* os) { *os << c.name; }

class UnloadableFile : public Params, public ::testing::WithParamInterface<UnloadableCase> {};

TEST_P(UnloadableFile, LeavesTheRoleDefaultsAndTheFile) {
  const UnloadableCase& c = GetParam();
  struct Role {
    int role;
    int mode;
    const char* mode_text;
  };
  const Role roles[] = {{DEV_TX, WIFI_MODE_AP, "mode_ap"},
                        {DEV_RX, WIFI_MODE_STA, "mode_sta"},
                        {DEV_TX_NET, WIFI_MODE_STA, "mode_sta"},
                        {DEV_RX_NET, WIFI_MODE_AP, "mode_ap"}};
  for (const Role& r : roles) {
    SCOPED_TRACE(r.role);
    params_free();
    remove_tree(cfg);
    c.make(cfg);
    const std::string before = path_snapshot(cfg);
    g_device.dev_type = r.role;
    g_device.wifi_mode = WIFI_MODE_AP_WPS;  // the start value, which drops every RTSP client
    g_device.wifi_ch_index = 0;
    g_device.video_info.width = 0;
    g_device.video_info.height = 0;
    g_device.video_info.fps = 0;
    g_device.lang_english = 1;
    g_device.fan_on = 0;
    LogCapture log;
    EXPECT_EQ(params_load(), -1);
    EXPECT_TRUE(log.contains("load config file faile ..."));
    if (c.log_text) {
      EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
    }
    EXPECT_EQ(g_device.wifi_mode, r.mode);
    EXPECT_EQ(g_device.video_info.width, 1920);
    EXPECT_EQ(g_device.video_info.height, 1080);
    EXPECT_EQ(g_device.video_info.fps, 60);
    EXPECT_EQ(g_device.lang_english, 0);
    EXPECT_EQ(g_device.fan_on, 1);
    EXPECT_EQ(params_get_string("wifi:wifi_mode"), std::string(r.mode_text));
    if (r.role == DEV_TX) {
      EXPECT_EQ(g_device.wifi_ch_index, 13);
      EXPECT_EQ(params_get_int("wifi:wifi_ch"), 13);
    }
    EXPECT_EQ(params_get_int("video:video_fps"), 60);
    EXPECT_EQ(path_snapshot(cfg), before) << "the load leaves the file as it was";
    EXPECT_FALSE(file_exists(cfg + ".tmp"));
  }
}

const UnloadableCase kUnloadableCases[] = {
    {"binary",
     [](const std::string& p) {
       std::string b;
       // Every byte value but zero, in a scrambled order.
       for (int i = 0; i < 3000; ++i) b += static_cast<char>(1 + (i * 151 + 7) % 255);
       write_file(p, b + "\n");
     },
     "it is no text: it is not loaded"},
    {"binary_with_ini_lines_around_a_zero_byte",
     [](const std::string& p) { write_file(p, std::string("[wifi]\nwifi_mode = mode_sta\n\0\x01\x02\n", 33)); },
     "holds a zero byte, it is no text: it is not loaded"},
    {"directory_in_its_place",
     [](const std::string& p) {
       ::mkdir(p.c_str(), 0755);
       write_file(p + "/inside", "[wifi]\nwifi_mode = mode_sta\n");
     },
     "is no regular file: it is not loaded"},
    {"missing", [](const std::string&) {}, nullptr},
    {"over_64_kb",
     [](const std::string& p) {
       std::string text = "[wifi]\nwifi_mode = mode_ap_wps\n[pad]\n";
       for (int i = 0; text.size() <= static_cast<size_t>(PARAMS_CFG_MAX_BYTES); ++i)
         text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
       write_file(p, text);
     },
     "more than the 65536 a settings file may have: it is not loaded"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnloadableFile, ::testing::ValuesIn(kUnloadableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file with lines that cannot be parsed: each such line is skipped with one line naming
// it, the good lines load, the damaged file is kept once beside, and the writes that follow
// save a clean file.
struct DamagedCase {
  const char* name;
  std::string text;
  std::vector<int> bad_lines;
  std::vector<std::pair<const char*, int>> ints;  // what the good lines give
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedFile : public Params, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFile, SkipsTheBadLinesAndKeepsTheDamagedCopy) {
  const DamagedCase& c = GetParam();
  const std::string copy = cfg + PARAMS_DAMAGED_SUFFIX;
  g_device.fan_on = 1;
  g_device.wifi_mode = WIFI_MODE_AP;
  LogCapture log;
  ASSERT_EQ(load(DEV_TX, c.text), 0);
  for (int line : c.bad_lines) {
    EXPECT_EQ(log.count("/plor/sys_cfg.ini line " + std::to_string(line) + " cannot be parsed, it is skipped"), 1u)
        << line;
  }
  EXPECT_EQ(log.count("cannot be parsed, it is skipped"), c.bad_lines.size());
  EXPECT_FALSE(log.contains("load config file faile ..."));
  for (auto& [key, value] : c.ints) EXPECT_EQ(params_get_int(key), value) << key;
  EXPECT_EQ(read_file(copy), c.text) << "the damaged file as it was";
  EXPECT_TRUE(log.contains("the damaged file is kept as /plor/sys_cfg.ini.damaged"));
  EXPECT_FALSE(file_exists(cfg + ".load"));
  EXPECT_FALSE(file_exists(copy + ".tmp"));

  // A change is saved, and the file is clean: the next start loads it without a skip.
  EXPECT_EQ(params_set_int("fan:on_off", 1), 0);
  params_free();
  LogCapture again;
  ASSERT_EQ(params_load(), 0);
  EXPECT_FALSE(again.contains("cannot be parsed"));
  EXPECT_EQ(params_get_int("fan:on_off"), 1);
  for (auto& [key, value] : c.ints) {
    if (std::string(key) != "fan:on_off") {
      EXPECT_EQ(params_get_int(key), value) << key;
    }
  }
  EXPECT_EQ(read_file(copy), c.text);
}

const DamagedCase kDamagedCases[] = {
    {"one_bad_line_between_good_ones",
     "[wifi]\nwifi_mode = mode_ap_wps\nthis line is not ini\n[fan]\non_off = 0\n",
     {3},
     {{"fan:on_off", 0}, {"wifi:wifi_ch", 13}}},
    {"last_line_without_its_line_end", "[video]\nvideo_width = 1280\nvideo_height = 720", {3},
     {{"video:video_width", 1280}, {"video:video_height", 1080}}},
    {"cut_mid_line", "[video]\nvideo_width = 1280\n[wifi]\nwifi_mo", {4}, {{"video:video_width", 1280}}},
    {"a_key_without_a_name", "[fan]\n= 1\non_off = 0\n", {2}, {{"fan:on_off", 0}}},
    {"a_line_too_long", "[fan]\nx = " + std::string(1100, 'a') + "\non_off = 0\n[video]\nvideo_fps = 30\n", {2},
     {{"fan:on_off", 0}, {"video:video_fps", 30}}},
    {"a_bad_line_that_goes_on_in_the_next", "[fan]\nbad \\\nstill no key\non_off = 0\n", {2}, {{"fan:on_off", 0}}},
    {"several_bad_lines", "junk\n[video]\nvideo_fps = 25\n[ junk\n[fan]\non_off = 0\nmore junk\n", {1, 4, 7},
     {{"video:video_fps", 25}, {"fan:on_off", 0}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file on a transmitter: the pairing mode and the fan stay as the user wrote them.
TEST_F(Params, GoodLinesAroundABadOneSetTheFields) {
  g_device.fan_on = 1;
  ASSERT_EQ(load(DEV_TX, "[wifi]\nwifi_mode = mode_ap_wps\n=\n[fan]\non_off = 0\n"), 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP_WPS);
  EXPECT_EQ(g_device.fan_on, 0);
  EXPECT_EQ(params_get_string("wifi:wifi_mode"), std::string("mode_ap_wps"));
}

// A line that goes on in the next one (a backslash at its end) is one line to the parser.
TEST_F(Params, AGoodLineThatGoesOnLoadsWhole) {
  LogCapture log;
  ASSERT_EQ(load(DEV_TX, "[video]\nvideo_form = N\\\nTSC\nbad\n"), 0);
  EXPECT_EQ(params_get_string("video:video_form"), std::string("NTSC"));
  EXPECT_TRUE(log.contains("/plor/sys_cfg.ini line 4 cannot be parsed, it is skipped"));
  EXPECT_EQ(log.count("cannot be parsed"), 1u);
}

// The copy of the first damage stays: a later damage does not replace it.
TEST_F(Params, TheFirstDamagedCopyIsNeverReplaced) {
  const std::string first = "[fan]\nfirst damage\n";
  ASSERT_EQ(load(DEV_TX, first), 0);
  ASSERT_EQ(read_file(cfg + PARAMS_DAMAGED_SUFFIX), first);
  params_free();
  LogCapture log;
  ASSERT_EQ(load(DEV_TX, "[fan]\nsecond damage\n"), 0);
  EXPECT_EQ(read_file(cfg + PARAMS_DAMAGED_SUFFIX), first);
  EXPECT_TRUE(log.contains("/plor/sys_cfg.ini.damaged already holds an earlier damaged file, it is kept as it is"));
}

// A clean file leaves no copy beside it.
TEST_F(Params, ACleanFileLeavesNoCopy) {
  ASSERT_EQ(load(DEV_TX, kFullDefaultsTx), 0);
  EXPECT_FALSE(file_exists(cfg + PARAMS_DAMAGED_SUFFIX));
}

// The file keeps its mode across the rewrites of the load and of a later change; a file
// the first write creates gets 0644.
TEST_F(Params, RewritesKeepTheFileMode) {
  for (mode_t mode : {0444, 0600, 0640, 0644}) {
    SCOPED_TRACE(mode);
    params_free();
    write_file(cfg, "[fan]\non_off = 0\n");  // the other sections are written at load
    ASSERT_EQ(chmod(cfg.c_str(), mode), 0);
    g_device.dev_type = DEV_TX;
    ASSERT_EQ(params_load(), 0);
    struct stat st {};
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(params_set_int("fan:on_off", 1), 0);
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_NE(read_file(cfg).find("[wifi]"), std::string::npos);
    chmod(cfg.c_str(), 0644);
  }
  params_free();
  ::unlink(cfg.c_str());
  const mode_t old_mask = umask(022);
  g_device.dev_type = DEV_TX;
  EXPECT_EQ(params_load(), -1);
  EXPECT_EQ(params_set_int("fan:on_off", 1), 0);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A file of exactly the limit is still loaded.
TEST_F(Params, FileOfTheLimitIsLoaded) {
  std::string text = "[wifi]\nwifi_mode = mode_sta\n[pad]\n";
  for (int i = 0; text.size() < static_cast<size_t>(PARAMS_CFG_MAX_BYTES) - 40; ++i)
    text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += std::string(static_cast<size_t>(PARAMS_CFG_MAX_BYTES) - text.size() - 1, ';') + "\n";
  ASSERT_EQ(text.size(), static_cast<size_t>(PARAMS_CFG_MAX_BYTES));
  EXPECT_EQ(load(DEV_TX, text), 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(params_get_int("pad:k7"), 7);
}

// A missing file is created by the first write, whole: the defaults that held and the value.
TEST_F(Params, MissingFileIsCreatedByTheFirstWrite) {
  ::unlink(cfg.c_str());
  g_device.dev_type = DEV_TX;
  LogCapture log;
  EXPECT_EQ(params_load(), -1);
  EXPECT_FALSE(file_exists(cfg)) << "the load itself writes nothing";
  EXPECT_EQ(params_get_int("video:video_fps"), 60);
  EXPECT_EQ(params_set_string("wifi:wifi_mode", "mode_sta"), 0);
  ASSERT_TRUE(file_exists(cfg));
  std::string want = kFullDefaultsTx;
  want.replace(want.find("= mode_ap\n"), 10, "= mode_sta\n");
  EXPECT_EQ(read_file(cfg), want);
  // The next start loads it.
  params_free();
  EXPECT_EQ(params_load(), 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_EQ(read_file(cfg), want);
}

TEST_F(Params, SetReplacesAndAppends) {
  ASSERT_EQ(load(DEV_TX, ""), 0);
  EXPECT_EQ(params_set_int("video:video_width", 1280), 0);
  EXPECT_EQ(params_set_int("wifi:wifi_ch", -7), 0);
  EXPECT_EQ(params_set_string("wifi:wifi_ssid", "KV4410_3C4D5E"), 0);
  EXPECT_EQ(params_get_int("video:video_width"), 1280);
  EXPECT_EQ(params_get_int("wifi:wifi_ch"), -7);
  std::string text = read_file(cfg);
  EXPECT_NE(text.find("video_width                    = 1280\n"), std::string::npos);
  EXPECT_NE(text.find("wifi_ch                        = -7\n"), std::string::npos);
  EXPECT_NE(text.find("wifi_ssid                      = KV4410_3C4D5E\n"), std::string::npos);
  // A key whose section has no entry is kept in memory but not written.
  EXPECT_EQ(params_set_int("nosection:key", 3), 0);
  EXPECT_EQ(params_get_int("nosection:key"), 3);
  EXPECT_EQ(read_file(cfg).find("nosection"), std::string::npos);
  EXPECT_FALSE(file_exists(cfg + ".tmp"));
}

TEST_F(Params, ValuesWithLineBreaksAreRefused) {
  ASSERT_EQ(load(DEV_TX, ""), 0);
  std::string before = read_file(cfg);
  LogCapture log;
  EXPECT_EQ(params_set_string("wifi:wifi_mode", "mode_ap\n[evil]\nx = 1"), -1);
  EXPECT_EQ(params_set_string("wifi:wifi_mode", "mode_ap\r"), -1);
  EXPECT_EQ(params_set_string("wifi:a\nb", "x"), -1);
  EXPECT_EQ(read_file(cfg), before);
  EXPECT_EQ(params_get_string("wifi:wifi_mode"), std::string("mode_ap"));
}

TEST_F(Params, WriteGivesUpWhenTheLockIsHeld) {
  ASSERT_EQ(load(DEV_TX, ""), 0);
  std::string before = read_file(cfg);
  g_cfg_lock_timeout_s = 1;
  std::promise<bool> held;
  std::promise<void> release;
  std::thread holder([&, release_signal = release.get_future()] {
    bool locked = params_lock_for_test();
    held.set_value(locked);
    if (!locked) return;
    release_signal.wait();
    params_unlock_for_test();
  });
  std::future<bool> locked = held.get_future();
  if (locked.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !locked.get()) {
    release.set_value();
    holder.join();
    FAIL() << "the other thread could not take the lock";
  }
  LogCapture log;
  EXPECT_EQ(params_set_int("video:video_width", 640), ETIMEDOUT);
  EXPECT_TRUE(log.contains("get cfgfile lock faile timeout 3sec..."));
  EXPECT_EQ(params_get_int("video:video_width"), -1) << "a lookup that cannot take the lock finds nothing";
  release.set_value();
  holder.join();
  EXPECT_EQ(read_file(cfg), before);
  EXPECT_EQ(params_get_int("video:video_width"), 1920);
  g_cfg_lock_timeout_s = 4;
}

TEST_F(Params, ConcurrentWritersLeaveAWholeFile) {
  ASSERT_EQ(load(DEV_TX, ""), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) params_set_int(t % 2 ? "video:video_width" : "wifi:wifi_ch", t * 1000 + i);
    });
  }
  for (auto& w : writers) w.join();
  params_free();
  EXPECT_EQ(params_load(), 0);
  int w = params_get_int("video:video_width");
  EXPECT_TRUE(w == 1049 || w == 3049) << w;
}

TEST(ParamsText, Itoa) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {-7, "-7"}, {1920, "1920"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (auto& [v, text] : cases) {
    char buf[128];
    EXPECT_EQ(params_itoa(v, buf), static_cast<int>(strlen(text)));
    EXPECT_STREQ(buf, text);
  }
  char s[] = "abcd";
  EXPECT_EQ(params_str_reverse(s), 4);
  EXPECT_STREQ(s, "dcba");
}

}  // namespace
