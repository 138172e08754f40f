// The unit's settings in /plor/sys_cfg.ini: loaded once at start-up, missing sections and
// keys created with their defaults, every change written back whole under one lock.
// Keys are "section:key".
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

constexpr const char* PARAMS_CFG_PATH = "/plor/sys_cfg.ini";
// A settings file larger than this is not loaded: it is moved aside, and the defaults hold.
constexpr long PARAMS_CFG_MAX_BYTES = 64 * 1024;
// A damaged settings file is kept once beside itself, with this added to its name; a later
// damage never replaces that copy.
constexpr const char* PARAMS_DAMAGED_SUFFIX = ".damaged";

// The own-receiver tag: the header line by which the system's own receivers make themselves
// known in their DESCRIBE, and by which the transmitter knows them. Both roles read it from
// this key; the value is the units' shared key, so it is never logged.
constexpr const char* PARAMS_OWN_TAG_KEY = "rtsp:own_receiver_tag";
constexpr char PARAMS_OWN_TAG_DEFAULT[] = "X-Plor-Unit: KV4410";
static_assert(sizeof PARAMS_OWN_TAG_DEFAULT - 1 == 19, "the default tag line has 19 characters");
constexpr size_t PARAMS_OWN_TAG_MAX = 64;

// 0 when the file was loaded. A bad line (bytes that are no text, a line the parser cannot
// take, one too long, a last line cut short) is skipped with a log line naming it; the good
// lines load and the damaged file is kept once beside (the load's own writes already save a
// clean one). -1 when there is no file, or something that cannot be used in its place (no
// regular file, too large, unreadable): that is moved aside once as the damaged copy, the
// role's defaults hold in memory and the next change writes them with it into a new file.
// Where it cannot be moved aside it stays as it is, and every change says why it is not
// saved.
int params_load();
void params_free();
int params_get_int(const char* key);
// Raised after every change of the settings in memory (a load, a free, a stored value): a
// reader that keeps a value it looked up looks again once this differs.
uint64_t params_generation();
const char* params_get_string(const char* key);
int params_set_int(const char* key, int32_t value);
int params_set_string(const char* key, const char* value);
int params_write_value(const char* key, const char* value);
// The video format's four keys (video_width, video_height, video_scan, video_fps) stored and
// saved in one rewrite of the file, all four or none: a format on disk is never half old.
int params_set_video_format(int32_t width, int32_t height, int32_t scan, int32_t fps);
int params_has_section(const char* name);
// Saves key = value and puts `text` in place as the file at unit path `path` (mode `mode`),
// both or neither: for a change that an outside program's file must carry too (the access
// point's channel, the station's credentials). 0 when both are written; otherwise the
// settings, in memory and on disk, and the file are as they were, the log says why, and
// the result is -1 (or the lock's error code, as params_write_value).
int params_set_string_with_file(const char* key, const char* value, const char* path, const std::string& text,
                                mode_t mode);
int params_set_int_with_file(const char* key, int32_t value, const char* path, const std::string& text, mode_t mode);

// The own-receiver tag in force: the setting's, or the default while none is loaded or the
// stored one is refused.
std::string params_own_tag();
// Whether a text may be the tag: 1 to PARAMS_OWN_TAG_MAX printable ASCII characters that the
// settings file carries unchanged (no ';' or '#', no quote first, no blank at either end).
bool params_own_tag_valid(const char* tag);

int params_load_video();
int params_load_audio();
int params_load_wifi();
int params_load_language();
int params_load_ephone();
int params_load_fan();
// The [rtsp] section: the own-receiver tag; -1 for a stored tag that is refused (the default
// then holds).
int params_load_rtsp();

int params_itoa(int32_t value, char* buf);
int params_str_reverse(char* text);

// How long a writer waits for the lock before it gives up.
extern int g_cfg_lock_timeout_s;
