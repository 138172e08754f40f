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
#include "common/staged_file.h"
#include "port/port.h"

int g_cfg_lock_timeout_s = 4;

namespace {
dictionary* g_cfg_dict = nullptr;
std::timed_mutex g_cfg_lock;
// The file (or what stands in its place) could not be used and could not be moved aside:
// it is kept as it is, never overwritten, and every change says why it is not saved.
bool g_cfg_file_kept = false;
std::string g_cfg_kept_reason;  // under g_cfg_lock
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

enum class Entry { kMissing, kText, kUnusable };

// What stands at the settings file's place: nothing, a file whose text was read into `text`,
// or something that cannot be used as a settings file (`why` says what, without the path's
// verdict): no regular file, more than PARAMS_CFG_MAX_BYTES (the parser's time grows with the
// square of the number of keys), or a file that cannot be opened.
Entry settings_entry(const std::string& path, std::string* text, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::kMissing;  // the defaults, and the first write creates it
    *why = std::string("cannot be looked at (") + std::strerror(errno) + ")";
    return Entry::kUnusable;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "is a folder" : "is no regular file";
    return Entry::kUnusable;
  }
  char size[96];
  std::snprintf(size, sizeof size, "holds more than the %ld bytes a settings file may have", PARAMS_CFG_MAX_BYTES);
  if (st.st_size > PARAMS_CFG_MAX_BYTES) {
    *why = size;
    return Entry::kUnusable;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = std::string("cannot be opened (") + std::strerror(errno) + ")";
    return Entry::kUnusable;
  }
  text->clear();
  char buf[4096];
  size_t n = 0;
  while (text->size() <= static_cast<size_t>(PARAMS_CFG_MAX_BYTES) && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    text->append(buf, n);
  std::fclose(f);
  if (text->size() > static_cast<size_t>(PARAMS_CFG_MAX_BYTES)) {
    *why = size;
    return Entry::kUnusable;
  }
  return Entry::kText;
}

// Whether a line (without its line end) is text: printable ASCII, tabs, a CR at its end, and
// well-formed UTF-8 sequences. Any other byte (a zero, a control byte, a byte of a binary
// file) makes it a bad line like one the parser cannot take.
bool is_text_line(const std::string& line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 == n) return true;
    // A multi-byte UTF-8 sequence: its lead byte, its continuation bytes, no overlong form,
    // no surrogate, nothing past U+10FFFF.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The longest line the parser takes, its line end not counted.
constexpr size_t kParserLineMax = 1022;

// Whether the parser takes one line (continuations already joined): the forms it knows are
// an empty line, a comment, a section header in brackets and a key with "=". Anything else
// it calls a syntax error, and then it refuses the whole file.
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

// The file's text with every bad line (one that is no text, a line in none of the parser's
// forms, one too long for it, or a last line cut before its line end) made empty, so that
// one bad line costs that line and not the whole file. The numbers of the lines made empty
// go into `bad` (from 1); each line keeps its number. *binary: whether a bad line held bytes
// that are no text.
std::string without_bad_lines(const std::string& text, std::vector<int>* bad, bool* binary) {
  *binary = false;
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
    bool text_only = true;
    for (size_t i = first; i <= last; ++i) text_only = text_only && is_text_line(lines[i]);
    if (!text_only) *binary = true;
    bool good = text_only && joined.size() <= kParserLineMax && !(cut_last && last + 1 == lines.size()) &&
                parser_takes_line(joined);
    for (size_t i = first; i <= last; ++i) {
      if (good) out += lines[i];
      out += '\n';
    }
    if (!good) bad->push_back(static_cast<int>(first + 1));
    first = last + 1;
  }
  return out;
}

// Writes text into a new file at host path `to` with `mode`, unless one is there already.
// 0, or -1 with errno.
int write_new(const std::string& to, const std::string& text, mode_t mode) {
  StagedFile f;
  if (staged_file_write(&f, to, text, mode) != 0) {
    errno = f.error;
    return -1;
  }
  // link() never replaces what is there; rename() would.
  const bool ok = ::link(f.tmp.c_str(), to.c_str()) == 0;
  const int err = errno;
  staged_file_drop(&f);
  if (ok) sync_folder_of(to);
  errno = err;
  return ok ? 0 : -1;
}

// Loads the file's good lines: the parser reads them from a file of their own, in the unit's
// /tmp (RAM, so a full flash does not stop it) or else beside the settings file, which goes
// again at once.
dictionary* load_good_lines(const std::string& path, const std::string& good) {
  for (const std::string& part : {port_path("/tmp/sys_cfg.ini.load"), path + ".load"}) {
    if (file_write_whole(part, good, 0600) != 0) continue;
    dictionary* d = iniparser_load(part.c_str());
    ::unlink(part.c_str());
    return d;
  }
  LOG_ERR("settings: the good lines of %s could not be laid out for loading (%s)\n", PARAMS_CFG_PATH,
          std::strerror(errno));
  return nullptr;
}

// A damaged file is kept once beside the settings file, as it was and with its mode, for a
// person to look at; a copy already there (an earlier damage) is never replaced. True when
// the copy is there (or an earlier one); false, with the reason in *why, when it could not
// be written.
bool keep_damaged_copy(const std::string& path, const std::string& text, std::string* why) {
  std::string copy = path + PARAMS_DAMAGED_SUFFIX;
  struct stat st;
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (lstat(copy.c_str(), &st) == 0) {
    LOG_NOTICE("settings: %s%s already holds an earlier damaged file, it is kept as it is\n", PARAMS_CFG_PATH,
               PARAMS_DAMAGED_SUFFIX);
    return true;
  }
  if (write_new(copy, text, mode) == 0) {
    LOG_NOTICE("settings: the damaged file is kept as %s%s; the next change saves a clean %s\n", PARAMS_CFG_PATH,
               PARAMS_DAMAGED_SUFFIX, PARAMS_CFG_PATH);
    return true;
  }
  *why = std::string("the damaged file could not be kept as ") + PARAMS_CFG_PATH + PARAMS_DAMAGED_SUFFIX + " (" +
         std::strerror(errno) + ")";
  return false;
}

// A damaged file whose copy could not be kept yet (a full disk): it stays in place until the
// copy is made, so no change overwrites it first. Under g_cfg_lock.
bool g_cfg_copy_pending = false;
std::string g_cfg_damaged_text;

// Before a write replaces the settings file: the copy of a damaged file that is still due.
// True when the write may go on; false with *why.
bool damaged_copy_made(const std::string& path, std::string* why) {
  if (!g_cfg_copy_pending) return true;
  if (!keep_damaged_copy(path, g_cfg_damaged_text, why)) return false;
  g_cfg_copy_pending = false;
  g_cfg_damaged_text.clear();
  return true;
}

// Something that cannot be used as the settings file is moved aside once, as
// PARAMS_DAMAGED_SUFFIX, so that the next change can write a clean file in its place. True
// when it went; false with *kept saying why it stays (an earlier damaged file holds the
// name, or the rename failed).
bool move_aside(const std::string& path, const std::string& why, std::string* kept) {
  const std::string aside = path + PARAMS_DAMAGED_SUFFIX;
  const std::string what = std::string(PARAMS_CFG_PATH) + " " + why;
  struct stat st;
  if (lstat(aside.c_str(), &st) == 0) {
    *kept = what + " and cannot be moved aside: " + PARAMS_CFG_PATH + PARAMS_DAMAGED_SUFFIX +
            " already holds an earlier damaged file";
    return false;
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    *kept = what + " and cannot be moved aside as " + PARAMS_CFG_PATH + PARAMS_DAMAGED_SUFFIX + " (" +
            std::strerror(errno) + ")";
    return false;
  }
  sync_folder_of(path);
  LOG_NOTICE("settings: %s: it is moved aside as %s%s; the next change writes a clean %s\n", what.c_str(),
             PARAMS_CFG_PATH, PARAMS_DAMAGED_SUFFIX, PARAMS_CFG_PATH);
  return true;
}

// The dictionary (or nothing) as the text of the settings file.
std::string settings_text() {
  std::string text;
  if (!g_cfg_dict) return text;
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (!f) return text;
  iniparser_dump_ini(g_cfg_dict, f);
  std::fclose(f);
  if (buf) text.assign(buf, size);
  std::free(buf);
  return text;
}

// Stages the dictionary as the new settings file; the file keeps the mode of the one it
// replaces (a read-only file stays read-only), a new one gets 0644.
int stage_settings(const std::string& path, StagedFile* f) {
  struct stat st;
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return staged_file_write(f, path, settings_text(), mode);
}

// One key's change in the dictionary, which undo() takes back.
class DictChange {
 public:
  DictChange(const char* key, const char* value) : key_(key) {
    if (!g_cfg_dict) return;
    existed_ = iniparser_find_entry(g_cfg_dict, key) != 0;
    if (existed_) {
      const char* o = iniparser_getstring(g_cfg_dict, key, nullptr);
      old_null_ = o == nullptr;
      if (o) old_ = o;
    }
    iniparser_set(g_cfg_dict, key, value);
  }
  void undo() {
    if (!g_cfg_dict) return;
    if (existed_) {
      iniparser_set(g_cfg_dict, key_, old_null_ ? nullptr : old_.c_str());
    } else {
      iniparser_unset(g_cfg_dict, key_);
    }
  }

 private:
  const char* key_;
  bool existed_ = false;
  bool old_null_ = true;
  std::string old_;
};

bool has_line_break(const char* v) { return v && std::strpbrk(v, "\r\n") != nullptr; }

// The own-receiver tag in force: the setting's value once loaded, the default until then.
std::mutex g_own_tag_lock;
std::string g_own_tag = PARAMS_OWN_TAG_DEFAULT;  // under g_own_tag_lock

void set_own_tag(const char* tag) {
  std::lock_guard<std::mutex> guard(g_own_tag_lock);
  g_own_tag = tag;
}

bool is_own_tag_key(const char* key) {
  const size_t n = std::strlen(PARAMS_OWN_TAG_KEY);
  if (std::strlen(key) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != PARAMS_OWN_TAG_KEY[i]) return false;
  }
  return true;
}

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

namespace {

// Whether a key and its value may be stored: no line break in either (it would make lines of
// its own in the file), and the own-receiver tag only in its form. Refused: false, after an
// error line (which never shows the value).
bool value_allowed(const char* key, const char* value) {
  if (has_line_break(key) || has_line_break(value)) {
    LOG_ERR("config value for %s refused: it holds a line break\n", key);
    return false;
  }
  if (is_own_tag_key(key) && !params_own_tag_valid(value)) {
    LOG_ERR("config value for %s refused: the own-receiver tag is 1 to %zu printable ASCII characters, without "
            "';' or '#', a quote first or a blank at either end\n",
            key, PARAMS_OWN_TAG_MAX);
    return false;
  }
  return true;
}

// What a stored value changes beside the dictionary.
void stored(const char* key, const char* value) {
  if (is_own_tag_key(key) && value) set_own_tag(value);
}

void log_not_saved(const char* key, const char* what, int err) {
  if (std::strcmp(what, PARAMS_CFG_PATH) == 0) LOG_ERR("fopen sys_config file faile ...\n");
  LOG_ERR("settings not saved (%s): %s could not be written (%s)\n", key, what, std::strerror(err));
}

}  // namespace

namespace {

struct KeyValue {
  const char* key;
  const char* value;
};

// Stores the values and saves them in one rewrite of the settings file: all of them or, in
// memory and on disk, none. `what` names the keys in the log lines.
int write_values(const KeyValue* kv, size_t n, const std::string& what) {
  for (size_t i = 0; i < n; ++i) {
    if (!kv[i].key || !value_allowed(kv[i].key, kv[i].value)) return -1;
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
    for (size_t i = 0; i < n; ++i) {
      if (g_cfg_dict) iniparser_set(g_cfg_dict, kv[i].key, kv[i].value);
      stored(kv[i].key, kv[i].value);
    }
    return 0;
  }
  if (g_cfg_file_kept) {
    LOG_ERR("settings not saved (%s): %s\n", what.c_str(), g_cfg_kept_reason.c_str());
    return -1;
  }
  const std::string path = port_path(PARAMS_CFG_PATH);
  std::string why;
  if (!damaged_copy_made(path, &why)) {
    LOG_ERR("settings not saved (%s): %s, so %s is left as it is\n", what.c_str(), why.c_str(), PARAMS_CFG_PATH);
    return -1;
  }
  std::vector<DictChange> changes;
  changes.reserve(n);
  for (size_t i = 0; i < n; ++i) changes.emplace_back(kv[i].key, kv[i].value);
  StagedFile f;
  if (stage_settings(path, &f) != 0 || staged_file_commit(&f) != 0) {
    // A failed write leaves the dictionary as it was; last change first, so that a key
    // named twice gets its first old value back.
    for (size_t i = changes.size(); i-- > 0;) changes[i].undo();
    log_not_saved(what.c_str(), PARAMS_CFG_PATH, f.error);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) stored(kv[i].key, kv[i].value);
  return 0;
}

}  // namespace

int params_write_value(const char* key, const char* value) {
  if (!key) return -1;
  const KeyValue kv{key, value};
  return write_values(&kv, 1, key);
}

int params_set_video_format(int32_t width, int32_t height, int32_t scan, int32_t fps) {
  char w[16], h[16], s[16], f[16];
  params_itoa(width, w);
  params_itoa(height, h);
  params_itoa(scan, s);
  params_itoa(fps, f);
  const KeyValue kv[] = {
      {"video:video_width", w}, {"video:video_height", h}, {"video:video_scan", s}, {"video:video_fps", f}};
  return write_values(kv, 4, "video:video_width, video_height, video_scan, video_fps");
}

int params_set_string_with_file(const char* key, const char* value, const char* path, const std::string& text,
                                mode_t mode) {
  if (!key || !path) return -1;
  if (!value_allowed(key, value)) return -1;
  if (!take_lock()) {
    LOG_ERR("get cfgfile lock faile timeout 3sec...\n");
    return ETIMEDOUT;
  }
  std::lock_guard<std::timed_mutex> guard(g_cfg_lock, std::adopt_lock);
  struct Raise {
    ~Raise() { changed(); }
  } raise_after;
  if (g_cfg_file_kept) {
    LOG_ERR("settings not saved (%s): %s; %s is left as it is\n", key, g_cfg_kept_reason.c_str(), path);
    return -1;
  }
  const std::string cfg = port_path(PARAMS_CFG_PATH);
  const std::string host = port_path(path);
  std::string why;
  if (!damaged_copy_made(cfg, &why)) {
    LOG_ERR("settings not saved (%s): %s, so %s is left as it is; %s is left as it is too\n", key, why.c_str(),
            PARAMS_CFG_PATH, path);
    return -1;
  }
  DictChange change(key, value);
  // Everything is staged first: a full disk fails here, with both files as they were.
  StagedFile new_cfg, new_file, old_file;
  const char* failed = nullptr;
  int err = 0;
  if (stage_settings(cfg, &new_cfg) != 0) {
    failed = PARAMS_CFG_PATH;
    err = new_cfg.error;
  } else if (staged_file_write(&new_file, host, text, mode) != 0) {
    failed = path;
    err = new_file.error;
  } else if (staged_file_keep_old(&old_file, host) != 0) {
    failed = path;
    err = old_file.error;
  }
  if (!failed && staged_file_commit(&new_file) != 0) {
    failed = path;
    err = new_file.error;
  }
  if (failed) {
    staged_file_drop(&new_cfg);
    staged_file_drop(&new_file);
    staged_file_drop(&old_file);
    change.undo();
    log_not_saved(key, failed, err);
    LOG_ERR("neither %s nor %s changed\n", PARAMS_CFG_PATH, path);
    return -1;
  }
  if (staged_file_commit(&new_cfg) != 0) {
    // The other file is new already: it gets its old content back.
    change.undo();
    log_not_saved(key, PARAMS_CFG_PATH, new_cfg.error);
    if (staged_file_commit(&old_file) == 0) {
      LOG_ERR("neither %s nor %s changed\n", PARAMS_CFG_PATH, path);
    } else {
      LOG_ERR("%s holds the change while %s does not: its old content could not be put back (%s)\n", path,
              PARAMS_CFG_PATH, std::strerror(old_file.error));
    }
    return -1;
  }
  staged_file_drop(&old_file);
  stored(key, value);
  return 0;
}

int params_set_int_with_file(const char* key, int32_t value, const char* path, const std::string& text, mode_t mode) {
  char buf[128];
  params_itoa(value, buf);
  return params_set_string_with_file(key, buf, path, text, mode);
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

bool params_own_tag_valid(const char* tag) {
  if (!tag) return false;
  const size_t n = std::strlen(tag);
  if (n == 0 || n > PARAMS_OWN_TAG_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c < 0x20 || c > 0x7E || c == ';' || c == '#') return false;
  }
  // The file's reader strips blanks at either end and a pair of quotes around the value.
  return tag[0] != ' ' && tag[n - 1] != ' ' && tag[0] != '"' && tag[0] != '\'';
}

std::string params_own_tag() {
  std::lock_guard<std::mutex> guard(g_own_tag_lock);
  return g_own_tag;
}

int params_load_rtsp() {
  ensure_section("rtsp", LOG_LEVEL_INFO, nullptr);
  const char* tag = load_text(PARAMS_OWN_TAG_KEY, PARAMS_OWN_TAG_DEFAULT);
  if (!params_own_tag_valid(tag)) {
    // The value is not shown: it works as the units' shared key.
    LOG_ERR("read own receiver tag faile: %s is not 1 to %zu printable ASCII characters without ';' or '#'; the "
            "default holds\n",
            PARAMS_OWN_TAG_KEY, PARAMS_OWN_TAG_MAX);
    set_own_tag(PARAMS_OWN_TAG_DEFAULT);
    return -1;
  }
  set_own_tag(tag);
  return 0;
}

int params_load() {
  std::string path = port_path(PARAMS_CFG_PATH);
  params_free();
  {
    std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
    g_cfg_file_kept = false;
    g_cfg_kept_reason.clear();
    g_cfg_copy_pending = false;
    g_cfg_damaged_text.clear();
  }
  std::string text, why;
  const Entry entry = settings_entry(path, &text, &why);
  if (entry == Entry::kUnusable) {
    LOG_ERR("%s %s: it is not loaded\n", PARAMS_CFG_PATH, why.c_str());
    std::string kept;
    if (!move_aside(path, why, &kept)) {
      std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
      g_cfg_file_kept = true;
      g_cfg_kept_reason = kept;
    }
  } else if (entry == Entry::kText) {
    iniparser_set_error_callback(log_stderr);  // the parser's own lines go through the sink too
    std::vector<int> bad;
    bool binary = false;
    std::string good = without_bad_lines(text, &bad, &binary);
    if (bad.empty()) {
      g_cfg_dict = iniparser_load(path.c_str());
    } else {
      // The parser reads a file of text as it is first, so that its own account of the
      // damage reaches the log too (bytes that are no text stay out of the log); what loads
      // are the good lines.
      if (!binary) {
        if (dictionary* whole = iniparser_load(path.c_str())) iniparser_freedict(whole);
      }
      for (int line : bad) LOG_ERR("%s line %d cannot be parsed, it is skipped\n", PARAMS_CFG_PATH, line);
      std::string copy_failed;
      if (!keep_damaged_copy(path, text, &copy_failed)) {
        LOG_ERR("settings: %s; %s stays as it is until the copy can be made\n", copy_failed.c_str(), PARAMS_CFG_PATH);
        std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
        g_cfg_copy_pending = true;
        g_cfg_damaged_text = text;
      }
      g_cfg_dict = load_good_lines(path, good);
    }
    changed();
  }
  LOG_INFO("load config file ...\n");
  int result = 0;
  if (!g_cfg_dict) {
    LOG_ERR("load config file faile ...\n");
    result = -1;
    // The role's defaults hold in memory, so that the unit still serves in its own mode.
    std::lock_guard<std::timed_mutex> guard(g_cfg_lock);
    g_cfg_dict = dictionary_new(0);
    if (!g_cfg_dict) return -1;
    g_cfg_memory_only = true;
    if (g_cfg_file_kept) {
      LOG_NOTICE("settings: the defaults of the role hold and no change can be saved: %s; to recover, move it away "
                 "and restart the unit\n",
                 g_cfg_kept_reason.c_str());
    } else {
      LOG_NOTICE("settings: the defaults of the role hold; the next change writes them with it into %s\n",
                 PARAMS_CFG_PATH);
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
  params_load_rtsp();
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
  set_own_tag(PARAMS_OWN_TAG_DEFAULT);
  changed();
}

uint64_t params_generation() { return g_cfg_generation.load(std::memory_order_acquire); }

