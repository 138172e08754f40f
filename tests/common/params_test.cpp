#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "common/device_state.h"
#include "common/params.h"
#include "emu/emu.h"
#include "port/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;

// One "section:key" of an INI text as written, "(missing)" when it is not there.
std::string ini_value(const std::string& text, const std::string& key) {
  std::string section;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    name.erase(name.find_last_not_of(' ') + 1);
    if (section + ":" + name == key) return line.substr(eq + 3);
  }
  return "(missing)";
}

// The staged files left in a folder (names of the form ".NAME.XXXXXX").
std::vector<std::string> staged_leftovers(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') found.push_back(name);
    }
    closedir(d);
  }
  return found;
}

class Params : public ::testing::Test {
 public:
  void SetUp() override {
    cfg = root.unit("/plor/sys_cfg.ini");
    port_path(PARAMS_CFG_PATH);  // the unit's start: the board lays its root
  }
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
    "\n\n[rtsp]\n"
    "own_receiver_tag               = X-Plor-Unit: KV4410\n"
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

// Something that cannot be used as the settings file (a folder, a file over the limit, one
// that cannot be opened): it is moved aside whole as the damaged copy, the role's defaults
// hold, and the next change writes a clean file with them, which the next start loads.
struct UnusableCase {
  const char* name;
  std::function<void(const std::string& cfg)> make;
  const char* log_text;  // the line that says why
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableEntry : public Params, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableEntry, IsMovedAsideAndTheNextChangeWritesACleanFile) {
  const UnusableCase& c = GetParam();
  if (std::string(c.name) == "unreadable" && geteuid() == 0) GTEST_SKIP() << "root reads any file";
  struct Role {
    int role;
    int mode;
    const char* mode_text;
  };
  const Role roles[] = {{DEV_TX, WIFI_MODE_AP, "mode_ap"},
                        {DEV_RX, WIFI_MODE_STA, "mode_sta"},
                        {DEV_TX_NET, WIFI_MODE_STA, "mode_sta"},
                        {DEV_RX_NET, WIFI_MODE_AP, "mode_ap"}};
  const std::string aside = cfg + PARAMS_DAMAGED_SUFFIX;
  for (const Role& r : roles) {
    SCOPED_TRACE(r.role);
    params_free();
    remove_tree(cfg);
    remove_tree(aside);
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
    EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
    EXPECT_TRUE(log.contains("it is moved aside as /plor/sys_cfg.ini.damaged; the next change writes a clean "
                             "/plor/sys_cfg.ini"));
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
    // Moved whole, and nothing written in its place by the load itself.
    if (std::string(c.name) == "unreadable") chmod(aside.c_str(), 0644);
    EXPECT_EQ(path_snapshot(aside), before);
    EXPECT_FALSE(file_exists(cfg));

    // The next change is saved: a clean file with the defaults that held and the change.
    EXPECT_EQ(params_set_int("fan:on_off", 0), 0);
    params_free();
    LogCapture again;
    ASSERT_EQ(params_load(), 0);
    EXPECT_FALSE(again.contains("cannot be parsed"));
    EXPECT_EQ(params_get_int("fan:on_off"), 0);
    EXPECT_EQ(params_get_string("wifi:wifi_mode"), std::string(r.mode_text));
    EXPECT_EQ(params_get_int("video:video_fps"), 60);
    EXPECT_EQ(path_snapshot(aside), before) << "the damaged copy stays as it was";
    EXPECT_FALSE(file_exists(cfg + ".tmp"));
  }
}

const UnusableCase kUnusableCases[] = {
    {"directory_in_its_place",
     [](const std::string& p) {
       ::mkdir(p.c_str(), 0755);
       write_file(p + "/inside", "[wifi]\nwifi_mode = mode_sta\n");
     },
     "/plor/sys_cfg.ini is a folder: it is not loaded"},
    {"over_64_kb",
     [](const std::string& p) {
       std::string text = "[wifi]\nwifi_mode = mode_ap_wps\n[pad]\n";
       for (int i = 0; text.size() <= static_cast<size_t>(PARAMS_CFG_MAX_BYTES); ++i)
         text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
       write_file(p, text);
     },
     "holds more than the 65536 bytes a settings file may have: it is not loaded"},
    {"unreadable",
     [](const std::string& p) {
       write_file(p, "[video]\nvideo_width = 1280\n");
       chmod(p.c_str(), 0);
     },
     "/plor/sys_cfg.ini cannot be opened (Permission denied): it is not loaded"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnusableEntry, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No file at all: the defaults hold, nothing is written at load, nothing is moved.
TEST_F(Params, AMissingFileIsNoDamage) {
  ::unlink(cfg.c_str());
  g_device.dev_type = DEV_RX;
  LogCapture log;
  EXPECT_EQ(params_load(), -1);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_STA);
  EXPECT_FALSE(file_exists(cfg));
  EXPECT_FALSE(file_exists(cfg + PARAMS_DAMAGED_SUFFIX));
  EXPECT_FALSE(log.contains("moved aside"));
}

// What cannot be moved aside stays as it is, and every change says once, in one line, that
// it is not saved and why; nothing in memory acts as if it were.
TEST_F(Params, AnEntryThatCannotBeMovedAsideRefusesEveryChangeWithOneLine) {
  struct Case {
    const char* name;
    std::function<void()> block;  // what keeps the entry from being moved aside
    std::function<void()> unblock;
    const char* why;
  };
  const std::string aside = cfg + PARAMS_DAMAGED_SUFFIX;
  const std::string plor = root.unit("/plor");
  const Case cases[] = {
      {"an_earlier_damaged_copy", [&] { write_file(aside, "earlier\n"); }, [] {},
       "/plor/sys_cfg.ini is a folder and cannot be moved aside: /plor/sys_cfg.ini.damaged already "
       "holds an earlier damaged file"},
      {"a_folder_that_takes_no_rename", [&] { chmod(plor.c_str(), 0555); }, [&] { chmod(plor.c_str(), 0755); },
       "/plor/sys_cfg.ini is a folder and cannot be moved aside as /plor/sys_cfg.ini.damaged "
       "(Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a_folder_that_takes_no_rename" && geteuid() == 0) continue;  // root renames anyway
    params_free();
    remove_tree(cfg);
    remove_tree(aside);
    ::mkdir(cfg.c_str(), 0755);
    write_file(cfg + "/inside", "[fan]\non_off = 0\n");
    c.block();
    const std::string before = path_snapshot(cfg), aside_before = path_snapshot(aside);
    g_device.dev_type = DEV_TX;
    LogCapture load;
    EXPECT_EQ(params_load(), -1);
    EXPECT_TRUE(load.contains(std::string("no change can be saved: ") + c.why)) << c.why;
    g_device.fan_on = 1;
    LogCapture log;
    EXPECT_EQ(params_set_int("fan:on_off", 0), -1);
    EXPECT_EQ(params_set_string("language:luage", "english"), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string("settings not saved (fan:on_off): ") + c.why,
                                                     std::string("settings not saved (language:luage): ") + c.why}));
    EXPECT_EQ(params_get_int("fan:on_off"), 1) << "a refused change is not in memory either";
    c.unblock();
    EXPECT_EQ(path_snapshot(cfg), before);
    EXPECT_EQ(path_snapshot(aside), aside_before);
  }
}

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

// Bytes as a binary file holds them, the same on every run.
std::string binary_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string b;
  for (size_t i = 0; i < n; ++i) b += static_cast<char>(gen() & 0xFF);
  return b;
}

// The numbers of the lines of `block` that hold anything, the first being line `first`.
std::vector<int> lines_holding_bytes(const std::string& block, int first) {
  std::vector<int> out;
  int line = first;
  size_t at = 0;
  while (at <= block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string::npos) end = block.size();
    if (end > at) out.push_back(line);
    ++line;
    at = end + 1;
  }
  return out;
}

// 512 random bytes inside a good file, between two of its lines.
DamagedCase binary_inside_a_good_file() {
  const std::string block = binary_bytes(512, 20240611);
  const std::string head = "[video]\nvideo_width = 1280\nvideo_fps = 30\n";
  const std::string tail = "\n[fan]\non_off = 0\n[wifi]\nwifi_mode = mode_ap_wps\nwifi_ch = 4\n";
  return {"binary_bytes_inside_a_good_file", head + block + tail, lines_holding_bytes(block, 4),
          {{"video:video_width", 1280}, {"video:video_fps", 30}, {"fan:on_off", 0}, {"wifi:wifi_ch", 4}}};
}

// A file that is all binary: every line is bad, the defaults fill the clean file.
DamagedCase a_binary_file() {
  const std::string block = binary_bytes(3000, 7);
  return {"a_binary_file", block, lines_holding_bytes(block, 1), {{"fan:on_off", 1}, {"wifi:wifi_ch", 13}}};
}

const DamagedCase kDamagedCases[] = {
    binary_inside_a_good_file(),
    a_binary_file(),
    {"a_zero_byte_in_a_line", "[wifi]\nwifi_mode = mode_sta\n\0\x01\x02\n[fan]\non_off = 0\n"s, {3},
     {{"fan:on_off", 0}}},
    {"a_control_byte_in_a_value", "[fan]\non_off = 0\x07\n[video]\nvideo_fps = 30\n", {2},
     {{"fan:on_off", 1}, {"video:video_fps", 30}}},
    {"a_carriage_return_inside_a_line", "[video]\nvideo_fps = 3\r0\nvideo_width = 1280\r\n", {2},
     {{"video:video_fps", 60}, {"video:video_width", 1280}}},
    {"bytes_that_are_no_utf8", "[video]\nvideo_form = \xC3\x28\n\xFF\xFE = 1\nvideo_fps = 30\n", {2, 3},
     {{"video:video_fps", 30}}},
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
  // Another writer holds the lock: its write of the file waits on a stalled flash. It
  // writes the value the file already has.
  emu_file_writes_hold(true);
  std::thread holder([] { params_set_int("video:video_width", 1920); });
  if (!wait_until([] { return emu_file_writes_waiting() == 1; }, std::chrono::seconds(20))) {
    emu_file_writes_hold(false);
    holder.join();
    FAIL() << "the other writer never reached its write";
  }
  LogCapture log;
  EXPECT_EQ(params_set_int("video:video_width", 640), ETIMEDOUT);
  EXPECT_TRUE(log.contains("get cfgfile lock faile timeout 3sec..."));
  EXPECT_EQ(params_get_int("video:video_width"), -1) << "a lookup that cannot take the lock finds nothing";
  emu_file_writes_hold(false);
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

// ---- a full disk ----

// On a full disk a change is not saved: the call says so, the log says why in plain words,
// the file keeps every byte and the dictionary the old value; once there is room again the
// next change is saved.
TEST_F(Params, AChangeOnAFullDiskIsRefusedAndSaidSo) {
  ASSERT_EQ(load(DEV_TX, kFullDefaultsTx), 0);
  const std::string before = read_file(cfg);
  set_disk_full(root.path(), true);
  LogCapture log;
  EXPECT_EQ(params_set_int("fan:on_off", 0), -1);
  EXPECT_TRUE(log.contains("fopen sys_config file faile ..."));
  EXPECT_TRUE(
      log.contains("settings not saved (fan:on_off): /plor/sys_cfg.ini could not be written (No space left on device)"));
  EXPECT_EQ(read_file(cfg), before);
  EXPECT_EQ(params_get_int("fan:on_off"), 1);
  EXPECT_EQ(staged_leftovers(root.unit("/plor")), std::vector<std::string>{});
  set_disk_full(root.path(), false);
  EXPECT_EQ(params_set_int("fan:on_off", 0), 0);
  EXPECT_EQ(ini_value(read_file(cfg), "fan:on_off"), "0");
}

// The video format's four keys are one change: on a full disk none of them moves, in memory
// or on disk, and one line names them; with room all four land in the file together.
TEST_F(Params, TheVideoFormatIsSavedWholeOrNotAtAll) {
  ASSERT_EQ(load(DEV_TX, kFullDefaultsTx), 0);
  const std::string before = read_file(cfg);
  const char* keys[] = {"video:video_width", "video:video_height", "video:video_scan", "video:video_fps"};
  set_disk_full(root.path(), true);
  {
    LogCapture log;
    EXPECT_EQ(params_set_video_format(1280, 720, 1, 50), -1);
    EXPECT_TRUE(log.contains("settings not saved (video:video_width, video_height, video_scan, video_fps)"));
  }
  EXPECT_EQ(read_file(cfg), before);
  const int old_values[] = {1920, 1080, 0, 60};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(params_get_int(keys[i]), old_values[i]) << keys[i];
  EXPECT_EQ(staged_leftovers(root.unit("/plor")), std::vector<std::string>{});
  set_disk_full(root.path(), false);
  ASSERT_EQ(params_set_video_format(1280, 720, 1, 50), 0);
  const std::string text = read_file(cfg);
  const char* want[] = {"1280", "720", "1", "50"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ini_value(text, keys[i]), want[i]) << keys[i];
    EXPECT_EQ(params_get_int(keys[i]), std::atoi(want[i])) << keys[i];
  }
}

// A damaged file met on a full disk: its good lines hold in memory, and the file stays byte
// for byte until its copy can be kept; the first change with room keeps the copy, then
// writes the clean file.
TEST_F(Params, ADamagedFileOnAFullDiskStaysUntilItsCopyIsKept) {
  const std::string damaged = "[fan]\non_off = 0\n\x01\x02\x03\n[wifi]\nwifi_mode = mode_ap_wps\n";
  write_file(cfg, damaged);
  set_disk_full(root.path(), true);
  g_device.dev_type = DEV_TX;
  LogCapture log;
  ASSERT_EQ(params_load(), 0);
  EXPECT_TRUE(log.contains("/plor/sys_cfg.ini line 3 cannot be parsed, it is skipped"));
  EXPECT_TRUE(log.contains("the damaged file could not be kept as /plor/sys_cfg.ini.damaged (No space left on device); "
                           "/plor/sys_cfg.ini stays as it is until the copy can be made"));
  EXPECT_EQ(g_device.fan_on, 0);
  EXPECT_EQ(g_device.wifi_mode, WIFI_MODE_AP_WPS);
  EXPECT_EQ(params_set_int("fan:on_off", 1), -1);
  EXPECT_EQ(read_file(cfg), damaged);
  EXPECT_FALSE(file_exists(cfg + PARAMS_DAMAGED_SUFFIX));
  set_disk_full(root.path(), false);
  EXPECT_EQ(params_set_int("fan:on_off", 1), 0);
  EXPECT_EQ(read_file(cfg + PARAMS_DAMAGED_SUFFIX), damaged);
  const std::string clean = read_file(cfg);
  EXPECT_EQ(ini_value(clean, "fan:on_off"), "1");
  EXPECT_EQ(ini_value(clean, "wifi:wifi_mode"), "mode_ap_wps");
  // The defaults that the load could not write come with the next start.
  params_free();
  ASSERT_EQ(params_load(), 0);
  EXPECT_EQ(ini_value(read_file(cfg), "video:video_width"), "1920");
  EXPECT_EQ(ini_value(read_file(cfg), "fan:on_off"), "1");
}

// ---- a change that lands in the settings and another file together ----

struct WithFileCase {
  const char* name;
  std::function<void(Params&)> before;  // what the disk or the files are like
  int result;
  bool changed;  // both files hold the change afterwards (else both are as they were)
  const char* log_text;
};

void PrintTo(const WithFileCase& c, std::ostream* os) { *os << c.name; }

class WithFile : public Params, public ::testing::WithParamInterface<WithFileCase> {};

TEST_P(WithFile, SavesBothOrNeither) {
  const WithFileCase& c = GetParam();
  ASSERT_EQ(load(DEV_TX, kFullDefaultsTx), 0);
  const std::string other = root.unit("/plor/other.conf");
  write_file(other, "channel=36\n");
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  c.before(*this);
  const std::string cfg_before = path_snapshot(cfg), other_before = path_snapshot(other);
  LogCapture log;
  EXPECT_EQ(params_set_int_with_file("wifi:wifi_ch", 10, "/plor/other.conf", "channel=157\n", 0600), c.result);
  if (c.changed) {
    EXPECT_EQ(ini_value(read_file(cfg), "wifi:wifi_ch"), "10");
    EXPECT_EQ(read_file(other), "channel=157\n");
    EXPECT_EQ(params_get_int("wifi:wifi_ch"), 10);
    struct stat st {};
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  } else {
    EXPECT_EQ(path_snapshot(cfg), cfg_before);
    EXPECT_EQ(path_snapshot(other), other_before);
    EXPECT_EQ(params_get_int("wifi:wifi_ch"), 13) << "the dictionary as it was";
  }
  if (c.log_text) {
    EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
  }
  set_disk_full(root.path(), false);
  EXPECT_EQ(staged_leftovers(root.unit("/plor")), std::vector<std::string>{});
  remove_tree(cfg);
}

const WithFileCase kWithFileCases[] = {
    {"room", [](Params&) {}, 0, true, nullptr},
    {"a_full_disk", [](Params& t) { set_disk_full(t.root.path(), true); }, -1, false,
     "neither /plor/sys_cfg.ini nor /plor/other.conf changed"},
    // The settings file's rename fails after the other file is in place: that one gets its
    // old content back.
    {"settings_that_take_no_rename",
     [](Params& t) {
       ::unlink(t.cfg.c_str());
       ::mkdir(t.cfg.c_str(), 0755);
       write_file(t.cfg + "/inside", "x");
     },
     -1, false, "neither /plor/sys_cfg.ini nor /plor/other.conf changed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WithFile, ::testing::ValuesIn(kWithFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings file that could not be moved aside takes no change with another file either.
TEST_F(Params, WithFileOnAKeptEntryChangesNeither) {
  write_file(cfg + PARAMS_DAMAGED_SUFFIX, "earlier\n");
  ::unlink(cfg.c_str());
  ASSERT_EQ(::mkdir(cfg.c_str(), 0755), 0);
  g_device.dev_type = DEV_TX;
  EXPECT_EQ(params_load(), -1);
  const std::string other = root.unit("/plor/other.conf");
  write_file(other, "channel=36\n");
  LogCapture log;
  EXPECT_EQ(params_set_int_with_file("wifi:wifi_ch", 10, "/plor/other.conf", "channel=157\n", 0600), -1);
  EXPECT_EQ(read_file(other), "channel=36\n");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("settings not saved (wifi:wifi_ch): /plor/sys_cfg.ini is a folder"));
  remove_tree(cfg);
}

// ---- the own-receiver tag ----

TEST_F(Params, TheOwnReceiverTagIsASettingWithTheDefaultOfOld) {
  EXPECT_EQ(params_own_tag(), "X-Plor-Unit: KV4410") << "before any load";
  for (int role : {DEV_TX, DEV_RX, DEV_TX_NET, DEV_RX_NET}) {
    SCOPED_TRACE(role);
    params_free();
    ASSERT_EQ(load(role, ""), 0);
    EXPECT_EQ(params_own_tag(), "X-Plor-Unit: KV4410");
    EXPECT_EQ(ini_value(read_file(cfg), "rtsp:own_receiver_tag"), "X-Plor-Unit: KV4410");
  }
  params_free();
  ASSERT_EQ(load(DEV_RX, "[RTSP]\nOwn_Receiver_Tag = X-Site-Key: 7f3a9c2e51\n"), 0);
  EXPECT_EQ(params_own_tag(), "X-Site-Key: 7f3a9c2e51");
  EXPECT_EQ(params_set_string("rtsp:own_receiver_tag", "X-Other: 1"), 0);
  EXPECT_EQ(params_own_tag(), "X-Other: 1");
  params_free();
  EXPECT_EQ(params_own_tag(), "X-Plor-Unit: KV4410");
  ASSERT_EQ(params_load(), 0);
  EXPECT_EQ(params_own_tag(), "X-Other: 1") << "saved";
}

// Values that are no tag (or that the file would not carry back unchanged) are refused when
// set, and a stored one leaves the default in force; the log never shows the value.
TEST_F(Params, TagValuesThatAreNoTagAreRefused) {
  const char* refused[] = {"",
                           "X-Key: a\r\nX-More: b",
                           "X-Key:\tb",
                           "X-Key: \xC3\xA9",
                           "X-Key: a;b",
                           "X-Key: a#b",
                           " X-Key: a",
                           "X-Key: a ",
                           "\"X-Key: a\"",
                           "'X-Key'",
                           "X-Key: 0123456789012345678901234567890123456789012345678901234567890"};
  ASSERT_EQ(load(DEV_TX, "[rtsp]\nown_receiver_tag = X-Key: kept\n"), 0);
  for (const char* v : refused) {
    SCOPED_TRACE(v);
    LogCapture log;
    EXPECT_FALSE(params_own_tag_valid(v));
    EXPECT_EQ(params_set_string(PARAMS_OWN_TAG_KEY, v), -1);
    EXPECT_EQ(params_own_tag(), "X-Key: kept");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(v[0] ? v : "\x01"), std::string::npos) << line;
  }
  EXPECT_EQ(params_set_string(PARAMS_OWN_TAG_KEY, nullptr), -1);
  EXPECT_EQ(ini_value(read_file(cfg), "rtsp:own_receiver_tag"), "X-Key: kept");
  EXPECT_TRUE(params_own_tag_valid("X-Key: 012345678901234567890123456789012345678901234567890123456"));

  // A stored tag that is refused: an error line, the default in force, the file as it was.
  for (const char* stored : {"X-Key: a'b \xC3\xA9", "\"\""}) {
    SCOPED_TRACE(stored);
    params_free();
    LogCapture log;
    ASSERT_EQ(load(DEV_RX, std::string("[rtsp]\nown_receiver_tag = ") + stored + "\n"), 0);
    EXPECT_EQ(params_own_tag(), "X-Plor-Unit: KV4410");
    EXPECT_TRUE(log.contains("read own receiver tag faile"));
    EXPECT_EQ(params_load_rtsp(), -1);
  }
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
