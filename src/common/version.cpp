/*
 * Defines the version numbers, which stay zero until other code fills them.
 */
#include "common/version.h"

int32_t g_version_major = 0;
int32_t g_version_minor = 0;
int32_t g_version_patch = 0;
