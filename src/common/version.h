// The program's version and the three numbers the front panel reports (filled at start-up
// from the version text).
#pragma once

#include <cstdint>

constexpr const char* KV_VERSION = "v1.2.4";
constexpr const char* KV_PRODUCT_CODE = "KV4410";

extern int32_t g_version_major;
extern int32_t g_version_minor;
extern int32_t g_version_patch;
