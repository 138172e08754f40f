#include "common/params.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <iniparser.h>
}

#include "common/device_state.h"
#include "common/log.h"
#include "port/port.h"

int g_cfg_lock_timeout_s = 4;

namespace {
dictionary* g_cfg_dict = nullptr;
std::timed_mutex g_cfg_lock;
// The file exists but could not be loaded: it is kept as it is, never overwritten.
bool g_cfg_file_kept = false;
// The section loaders fill the defaults of a file that did not load: their writes go into
// the dictionary only (under g_cfg_lock).
bool g_cfg_memory_only = false;
std::atomic<uint64_t> g_cfg_generation{0};
void changed() { g_cfg_generation.fetch_add(1, std::memory_order_release); }

bool take_lock() {
  // The deadline is the current time in whole seconds plus the timeout. The wait up to it
  // runs on the monotonic clock, so a step of the wall clock neither ends nor stretches it.
  const int64_t now_us = port_wall_now_us();
  const int64_t wait_us = int64_t{g_cfg_lock_timeout_s} * 1000000 - now_us % 1000000;
  // Tries in 1 ms steps rather than with a timed lock: the C library's monotonic timed lock
  // is invisible to ThreadSanitizer, which then reports every unlock as one of a free lock.
  const uint64_t end_us = port_now_us() + static_cast<uint64_t>(wait_us > 0 ? wait_us : 0);
  for (;;) {
    if (g_cfg_lock.try_lock()) return true;
    if (port_now_us() >= end_us) return false;
    port_usleep(1000);
  }
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether the file may be read at all: true, or false after an error line saying why not.
// It must be a regular file of at most PARAMS_CFG_MAX_BYTES (the parser's time grows with
// the square of the number of keys) that can be opened, and text: no zero byte and no other
// control byte than tab, CR and LF. A file that is there but fails these is kept as it is.
bool loadable(const std::string& path, std::string* text) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;  // missing: the defaults, and the first write creates it
  if (!S_ISREG(st.st_mode)) {
    LOG_ERR("%s is no regular file: it is not loaded\n", PARAMS_CFG_PATH);
    return false;
  }
  if (st.st_size > PARAMS_CFG_MAX_BYTES) {
    LOG_ERR("%s holds %lld bytes, more than the %ld a settings file may have: it is not loaded\n",
            PARAMS_CFG_PATH, static_cast<long long>(st.st_size), PARAMS_CFG_MAX_BYTES);
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    LOG_ERR("%s cannot be opened (%s): it is not loaded\n", PARAMS_CFG_PATH, std::strerror(errno));
    return false;
  }
  text->clear();
  char buf[4096];
  size_t n = 0;
  while (text->size() <= static_cast<size_t>(PARAMS_CFG_MAX_BYTES) && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    text->append(buf, n);
  std::fclose(f);
  if (text->size() > static_cast<size_t>(PARAMS_CFG_MAX_BYTES)) {
    LOG_ERR("%s grew past the %ld bytes a settings file may have: it is not loaded\n", PARAMS_CFG_PATH,
            PARAMS_CFG_MAX_BYTES);
    return false;
  }
  if (text->find('\0') != std::string::npos) {
    LOG_ERR("%s holds a zero byte, it is no text: it is not loaded\n", PARAMS_CFG_PATH);
    return false;
  }
  for (unsigned char c : *text) {
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
      LOG_ERR("%s holds the control byte 0x%02x, it is no text: it is not loaded\n", PARAMS_CFG_PATH, c);
      return false;
    }
  }
  return true;
}

// The longest line the parser takes, its line end not counted.
constexpr size_t kParserLineMax = 1022;

// Whether the parser takes one line (continuations already joined): the forms it knows are
// an empty line, a comment, a section header in brackets and a key with "=" (its own tests,
// made with the same patterns). Anything else it calls a syntax error, and then it refuses
// the whole file.
bool parser_takes_line(const std::string& joined) {
  size_t a = 0, b = joined.size();
  while (a < b && std::isspace(static_cast<unsigned char>(joined[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(joined[b - 1]))) --b;
  const std::string line = joined.substr(a, b - a);
  if (line.empty() || line[0] == '#' || line[0] == ';') return true;
  if (line.front() == '[' && line.back() == ']') return true;
  std::string key(line.size() + 1, '\0'), value(line.size() + 1, '\0');
  const char* l = line.c_str();
  return std::sscanf(l, "%[^=] = \"%[^\"]\"", key.data(), value.data()) == 2 ||
         std::sscanf(l, "%[^=] = '%[^\']'", key.data(), value.data()) == 2 ||
         std::sscanf(l, "%[^=] = %[^;#]", key.data(), value.data()) == 2 ||
         std::sscanf(l, "%[^=] = %[;#]", key.data(), value.data()) == 2 ||
         std::sscanf(l, "%[^=] %[=]", key.data(), value.data()) == 2;
}

// The file's text with every line that the parser would refuse (a line in none of its forms,
// one too long for it, or a last line cut before its line end) made empty, so that one bad
// line costs that line and not the whole file. The numbers of the lines made empty go into
// `bad` (from 1); each line keeps its number.
std::string without_bad_lines(const std::string& text, std::vector<int>* bad) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const bool cut_last = !text.empty() && text.back() != '\n';
  std::string out;
  for (size_t first = 0; first < lines.size();) {
    // A line that ends in a backslash (trailing blanks aside) goes on in the next one.
    size_t last = first;
    std::string joined;
    for (;;) {
      std::string piece = lines[last];
      size_t e = piece.size();
      while (e > 0 && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
      bool goes_on = e > 0 && piece[e - 1] == '\\' && last + 1 < lines.size();
      joined += goes_on ? piece.substr(0, e - 1) : piece;
      if (!goes_on) break;
      ++last;
    }
    bool good = joined.size() <= kParserLineMax && !(cut_last && last + 1 == lines.size()) && parser_takes_line(joined);
    for (size_t i = first; i <= last; ++i) {
      if (good) out += lines[i];
      out += '\n';
    }
    if (!good) bad->push_back(static_cast<int>(first + 1));
    first = last + 1;
  }
  return out;
}

// Writes text into a new file at host path `to` through a temporary one; `replace` false
// leaves a file that is already there as it is. 0, or -1.
int write_whole(const std::string& to, const std::string& text, bool replace) {
  std::string tmp = to + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return -1;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = (std::fclose(f) == 0) && ok;
  // link() never replaces what is there; rename() does.
  ok = ok && (replace ? std::rename(tmp.c_str(), to.c_str()) == 0 : ::link(tmp.c_str(), to.c_str()) == 0);
  ::unlink(tmp.c_str());
  return ok ? 0 : -1;
}

// Loads the file's good lines: the parser reads them from a file of their own beside the
// settings file, which goes again at once.
dictionary* load_good_lines(const std::string& path, const std::string& good) {
  std::string part = path + ".load";
  if (write_whole(part, good, true) != 0) return nullptr;
  dictionary* d = iniparser_load(part.c_str());
  ::unlink(part.c_str());
  return d;
}

// A damaged file is kept once beside the settings file, as it was, for a person to look at;
// a copy already there (an earlier damage) is never replaced.
void keep_damaged_copy(const std::string& path, const std::string& text) {
  std::string copy = path + PARAMS_DAMAGED_SUFFIX;
  if (file_exists(copy)) {
    LOG_NOTICE("settings: %s%s already holds an earlier damaged file, it is kept as it is\n", PARAMS_CFG_PATH,
               PARAMS_DAMAGED_SUFFIX);
  } else if (write_whole(copy, text, false) == 0) {
    LOG_NOTICE("settings: the damaged file is kept as %s%s; the next change saves a clean %s\n", PARAMS_CFG_PATH,
               PARAMS_DAMAGED_SUFFIX, PARAMS_CFG_PATH);
  } else {
    LOG_ERR("settings: the damaged file could not be kept as %s%s\n", PARAMS_CFG_PATH, PARAMS_DAMAGED_SUFFIX);
  }
}

// Writes the dictionary (or nothing) into a temporary file next to the configuration,
// flushes it and renames it over the old one, so a crash leaves either file whole.
int write_file(const std::string& path) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return -1;
  // The new file keeps the mode of the one it replaces (a read-only file stays read-only).
  struct stat st;
  bool ok = stat(path.c_str(), &st) != 0 || fchmod(fileno(f), st.st_mode & 07777) == 0;
  if (g_cfg_dict) iniparser_dump_ini(g_cfg_dict, f);
  ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

bool has_line_break(const char* v) { return v && std::strpbrk(v, "\r\n") != nullptr; }

// Integer key: a missing key (read as -1) gets its default written back.
int load_int(const char* key, int def) {
  int v = params_get_int(key);
  if (v == -1) {
    params_set_int(key, def);
    v = def;
  }
  return v;
}

const char* load_text(const char* key, const char* def) {
  const char* v = params_get_string(key);
  if (!v) {
    params_set_string(key, def);
    v = def;
  }
  return v;
}

void ensure_section(const char* name, LogLevel level, const char* msg) {
  if (params_has_section(name)) return;
  if (msg) log_line(level, __FILE__, __LINE__, "%s\n", msg);
  params_set_string(name, nullptr);
}
}  // namespace

int params_str_reverse(char* text) {
  int len = static_cast<int>(std::strlen(text));
  for (int i = 0, j = len - 1; i < j; ++i, --j) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
  return len;
}

int params_itoa(int32_t value, char* buf) {
  // Digits last first, then the sign, then reversed; the magnitude in 64 bits so that the
  // most negative value has one.
  int64_t mag = value;
  bool neg = mag < 0;
  if (neg) mag = -mag;
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag > 0);
  if (neg) buf[n++] = '-';
  buf[n] = '\0';
  params_str_reverse(buf);
  return n;
}

int params_has_section(const char* name) {
  if (!g_cfg_dict || !name) return 0;
  return iniparser_find_entry(g_cfg_dict, name) ? 1 : 0;
}

int params_get_int(const char* key) {
  if (!key) return -1;
  if (!take_lock()) return -1;
  std::lock_guard<std::timed_mutex> guard(g_cfg_lock, std::adopt_lock);
  if (!g_cfg_dict) return -1;
  return iniparser_getint(g_cfg_dict, key, -1);
}

const char* params_get_string(const char* key) {
  if (!g_cfg_dict || !key) return nullptr;
  return iniparser_getstring(g_cfg_dict, key, nullptr);
}

int params_write_value(const char* key, const char* value) {
  if (!key) return -1;
  if (has_line_break(key) || has_line_break(value)) {
    LOG_ERR("config value for %s refused: it holds a line break\n", key);
    return -1;
  }
  if (!take_lock()) {
    LOG_ERR("get cfgfile lock faile timeout 3sec...\n");
    return ETIMEDOUT;
  }
  std::lock_guard<std::timed_mutex> guard(g_cfg_lock, std::adopt_lock);
  struct Raise {
    ~Raise() { changed(); }
  } raise_after;  // a value the dictionary took, even one taken back below
  if (g_cfg_memory_only) {
    if (g_cfg_dict) iniparser_set(g_cfg_dict, key, value);
    return 0;
  }
  std::string path = port_path(PARAMS_CFG_PATH);
  if (g_cfg_file_kept) {
    LOG_ERR("fopen sys_config file faile ...\n");
    LOG_ERR("%s could not be loaded at start; it is kept as it is\n", PARAMS_CFG_PATH);
    return -1;
  }
  // Remember the old value so that a failed write leaves the dictionary as it was.
  bool existed = g_cfg_dict && iniparser_find_entry(g_cfg_dict, key);
  std::string old;
  bool old_null = true;
  if (existed) {
    const char* o = iniparser_getstring(g_cfg_dict, key, nullptr);
    old_null = (o == nullptr);
    if (o) old = o;
  }
  if (g_cfg_dict) iniparser_set(g_cfg_dict, key, value);
  if (write_file(path) != 0) {
    if (g_cfg_dict) {
      if (existed) {
        iniparser_set(g_cfg_dict, key, old_null ? nullptr : old.c_str());
      } else {
        iniparser_unset(g_cfg_dict, key);
      }
    }
    LOG_ERR("fopen sys_config file faile ...\n");
    return -1;
  }
  return 0;
}

int params_set_string(const char* key, const char* value) { return params_write_value(key, value); }

int params_set_int(const char* key, int32_t value) {
  char buf[128];
  params_itoa(value, buf);
  return params_write_value(key, buf);
}

int params_load_video() {
  ensure_section("video", LOG_LEVEL_INFO, "[video] session not exists, set it...");
  g_device.video_info.fps = load_int("video:video_fps", 60);
  g_device.video_info.width = load_int("video:video_width", 1920);
  g_device.video_info.height = load_int("video:video_height", 1080);
  load_text("video:video_form", "NTSC");
  g_device.video_info.scan = load_int("video:video_scan", 0);
  return 0;
}

int params_load_audio() {
  ensure_section("audio", LOG_LEVEL_INFO, "[audio] session not exists, set it...");
  load_text("audio:audio_source", "HDMI_IN");
  load_text("audio:audio_sample_rate", "48khz");
  load_text("audio:audio_bit_width", "16bit");
  return 0;
}

int params_load_wifi() {
  ensure_section("wifi", LOG_LEVEL_INFO, "[wifi] session not exists, set it...");
  const char* mode = params_get_string("wifi:wifi_mode");
  if (!mode) {
    bool ap = dev_runs_ap(g_device.dev_type);
    params_set_string("wifi:wifi_mode", ap ? "mode_ap" : "mode_sta");
    g_device.wifi_mode = ap ? WIFI_MODE_AP : WIFI_MODE_STA;
  } else if (!std::strcmp(mode, "mode_ap_wps")) {
    g_device.wifi_mode = WIFI_MODE_AP_WPS;
    LOG_INFO("read wifi ap wps mode ...\n");
  } else if (!std::strcmp(mode, "mode_ap")) {
    g_device.wifi_mode = WIFI_MODE_AP;
    LOG_INFO("read wifi ap mode ...\n");
  } else if (!std::strcmp(mode, "mode_sta_wps")) {
    g_device.wifi_mode = WIFI_MODE_STA_WPS;
    LOG_INFO("read wifi sta wps mode ...\n");
  } else if (!std::strcmp(mode, "mode_sta")) {
    g_device.wifi_mode = WIFI_MODE_STA;
    LOG_INFO("read wifi sta mode ...\n");
  } else {
    LOG_ERR("read wifi mode faile ...\n");
    return -1;
  }
  if (g_device.dev_type == DEV_TX) {
    int ch = params_get_int("wifi:wifi_ch");
    if (ch < 0 || ch > 13) {
      params_set_int("wifi:wifi_ch", 13);
      ch = 13;
    }
    g_device.wifi_ch_index = static_cast<uint8_t>(ch);
  }
  return 0;
}

int params_load_language() {
  ensure_section("language", LOG_LEVEL_NOTICE, "[language] session not exists, set it...");
  int oem = g_device.oem_code;
  const char* lang = load_text("language:luage", (oem == 2 || oem == 6) ? "english" : "chinese");
  if (!std::strcmp(lang, "chinese")) {
    g_device.lang_english = 0;
  } else if (!std::strcmp(lang, "english")) {
    g_device.lang_english = 1;
  } else {
    LOG_ERR("read language mode faile ...\n");
    return -1;
  }
  return 0;
}

int params_load_ephone() {
  ensure_section("ephone", LOG_LEVEL_INFO, nullptr);
  switch (load_int("ephone:speak_listen", 0)) {
    case 0: g_device.listen_on = 0, g_device.speak_on = 0; break;
    case 1: g_device.listen_on = 1, g_device.speak_on = 0; break;
    case 2: g_device.listen_on = 1, g_device.speak_on = 1; break;
    default: break;
  }
  return 0;
}

int params_load_fan() {
  ensure_section("fan", LOG_LEVEL_INFO, nullptr);
  int v = load_int("fan:on_off", 1);
  if (v == 0 || v == 1) g_device.fan_on = v;
  return 0;
}

int params_load() {
  std::string path = port_path(PARAMS_CFG_PATH);
  params_free();
  g_cfg_file_kept = false;
  std::string text;
  if (loadable(path, &text)) {
    iniparser_set_error_callback(log_stderr);  // the parser's own lines go through the sink too
    std::vector<int> bad;
    std::string good = without_bad_lines(text, &bad);
    if (bad.empty()) {
      g_cfg_dict = iniparser_load(path.c_str());
    } else {
      // The parser reads the file as it is first, so that its own account of the damage
      // reaches the log too; what loads are the good lines.
      if (dictionary* whole = iniparser_load(path.c_str())) iniparser_freedict(whole);
      for (int line : bad) LOG_ERR("%s line %d cannot be parsed, it is skipped\n", PARAMS_CFG_PATH, line);
      keep_damaged_copy(path, text);
      g_cfg_dict = load_good_lines(path, good);
    }
    changed();
  }
  LOG_INFO("load config file ...\n");
  int result = 0;
  if (!g_cfg_dict) {
    // A file that is there but unreadable is kept for a person to look at; only a missing
    // file may be created by a later write.
    g_cfg_file_kept = file_exists(path);
    LOG_ERR("load config file faile ...\n");
    result = -1;
    // The role's defaults hold in memory, so that the unit still serves in its own mode.
    std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
    g_cfg_dict = dictionary_new(0);
    if (!g_cfg_dict) return -1;
    g_cfg_memory_only = true;
    if (g_cfg_file_kept) {
      LOG_NOTICE("settings: the defaults of the role hold and %s is left as it is; to recover, repair it or "
                 "remove it (the next change then writes a new one) and restart the unit\n",
                 PARAMS_CFG_PATH);
    } else {
      LOG_NOTICE("settings: the defaults of the role hold, %s is left as it is\n", PARAMS_CFG_PATH);
    }
  }
  params_load_video();
  LOG_INFO("w*h = %d * %d %dfps\n", g_device.video_info.width.load(), g_device.video_info.height.load(),
           g_device.video_info.fps.load());
  params_load_audio();
  params_load_wifi();
  params_load_language();
  params_load_ephone();
  params_load_fan();
  {
    std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
    g_cfg_memory_only = false;
  }
  changed();
  return result;
}

void params_free() {
  std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
  if (g_cfg_dict) iniparser_freedict(g_cfg_dict);
  g_cfg_dict = nullptr;
  changed();
}

uint64_t params_generation() { return g_cfg_generation.load(std::memory_order_acquire); }

bool params_lock_for_test() { return take_lock(); }
void params_unlock_for_test() { g_cfg_lock.unlock(); }
