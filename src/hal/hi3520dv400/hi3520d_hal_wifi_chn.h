// The receiver's Wi-Fi channel watch: when the transmitter announces a channel change and
// the channel then stays where it was, the link is rebuilt from scratch.
#pragma once

// What the channel watch remembers between its passes: the channel in use a pass ago.
struct HalWifiChnWatch {
  int seen_channel = 0;
};
// One pass: when the transmitter announced a channel change and the channel has not moved
// since the pass before, the panel's stream format is cleared and `restart` (the RTSP
// client's restart) runs; the announcement is cleared in every case.
void hal_wifi_chn_step(HalWifiChnWatch* watch, int (*restart)());
// The restart the watch's thread runs (the RTSP client's), handed in by the program's entry
// before the media sequence starts: the media layer calls nothing above it by name. With
// none set, the watch only clears the announcements.
void hal_wifi_chn_set_restart(int (*restart)());
// Starts the watch's thread (one pass a second); 0, or the thread-creation error.
int hal_wifi_chn_start();
// Ends the watch's thread and waits for it.
void hal_wifi_chn_stop();
