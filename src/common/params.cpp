#include "common/params.h"

#include <atomic>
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

// Whether the file may go to the parser: true, or false after an error line saying why not.
// It must be a regular file of at most PARAMS_CFG_MAX_BYTES (the parser's time grows with
// the square of the number of keys), hold no zero byte (it is text), and its last line must
// end in a line end (the parser of the unit refuses a file whose last line has none).
bool loadable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // the parser reports what is wrong with opening it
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
  if (!f) return true;
  char buf[4096];
  size_t n = 0;
  char last = '\n';
  bool zero = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    zero = zero || std::memchr(buf, '\0', n) != nullptr;
    last = buf[n - 1];
  }
  std::fclose(f);
  if (zero) {
    LOG_ERR("%s holds a zero byte, it is no text: it is not loaded\n", PARAMS_CFG_PATH);
    return false;
  }
  if (last != '\n') {
    log_stderr("iniparser: last line has no line end in %s\n", path.c_str());
    return false;
  }
  return true;
}

// Writes the dictionary (or nothing) into a temporary file next to the configuration,
// flushes it and renames it over the old one, so a crash leaves either file whole.
int write_file(const std::string& path) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return -1;
  if (g_cfg_dict) iniparser_dump_ini(g_cfg_dict, f);
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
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
  if (loadable(path)) {
    iniparser_set_error_callback(log_stderr);  // the parser's own lines go through the sink too
    g_cfg_dict = iniparser_load(path.c_str());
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
    LOG_NOTICE("settings: the defaults of the role hold, %s is left as it is\n", PARAMS_CFG_PATH);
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
