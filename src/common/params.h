// The unit's settings in /plor/sys_cfg.ini: loaded once at start-up, missing sections and
// keys created with their defaults, every change written back whole under one lock.
// Keys are "section:key".
#pragma once

#include <cstdint>

constexpr const char* PARAMS_CFG_PATH = "/plor/sys_cfg.ini";
// A settings file larger than this is not loaded (it is kept, and the defaults hold).
constexpr long PARAMS_CFG_MAX_BYTES = 64 * 1024;
// A settings file with lines that cannot be parsed is kept once beside itself, with this
// added to its name; a later damage never replaces that copy.
constexpr const char* PARAMS_DAMAGED_SUFFIX = ".damaged";

// 0 when the file was loaded; a line that cannot be parsed is skipped (with a log line
// naming it), the good lines load and the damaged file is kept beside (the next write saves
// a clean one). -1 when it is missing or cannot be read at all (no regular file, too large,
// no text, unreadable): the role's defaults then hold in memory and the file is left as it
// is (a missing one is created by the first write).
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
int params_has_section(const char* name);

int params_load_video();
int params_load_audio();
int params_load_wifi();
int params_load_language();
int params_load_ephone();
int params_load_fan();

int params_itoa(int32_t value, char* buf);
int params_str_reverse(char* text);

// How long a writer waits for the lock before it gives up.
extern int g_cfg_lock_timeout_s;
// Takes the configuration lock the way a writer does (tests hold it to see the timeout).
bool params_lock_for_test();
void params_unlock_for_test();
