/*
 * Maps channel indexes to Wi-Fi channels and back, the way back being lossy because some indexes
 * share a channel.
 */
#include "common/wifi_channel.h"

#include <cstdint>

#include "common/device_state.h"

int wifi_index_to_channel(int index) {
  // Index 7 gives 149, for example, which wifi_channel_to_index turns into 3.
  static const int kChannels[] = {0, 36, 36, 149, 44, 44, 48, 149, 153, 153, 157, 161, 161, 165};
  // The cast turns -1 into 255, which fails the range test.
  const uint8_t i = static_cast<uint8_t>(index);
  return i < sizeof kChannels / sizeof kChannels[0] ? kChannels[i] : -1;
}

int wifi_channel_to_index() {
  switch (g_device.wifi_channel.load()) {
    case 36: return 1;
    case 44: return 4;
    case 48: return 6;
    case 149: return 3;
    case 153: return 8;
    case 157: return 10;
    case 161: return 11;
    case 165: return 13;
    default: return 0;
  }
}
