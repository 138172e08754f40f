// The Wi-Fi channel index (the panel's numbering, 0..13, 0 meaning automatic) and its
// tables to and from the access point's channel numbers: the panel, the access point and
// the receiver's channel watch all count channels this way.
#pragma once

// The channel index (taken as an unsigned byte) to the Wi-Fi channel: 0 for automatic, -1
// for an index outside 0..13.
int wifi_index_to_channel(int index);
// wifi_channel of the device state to the channel index (0 for a channel that has none).
int wifi_channel_to_index();
