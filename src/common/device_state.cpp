/*
 * Defines the shared state record, which starts with its header defaults.
 */
#include "common/device_state.h"

DeviceState g_device;
