// Input-format detection of the transmitter: the format tables, the limits, and the polls of
// the detection thread as step functions.
#pragma once

#include <cstdint>

#include "common/device_state.h"

// The IT6801 driver's format record (its own word order).
struct It6801VideoInfo {
  int32_t width;
  int32_t height;
  int32_t scan;
  int32_t fps;
};
extern It6801VideoInfo g_it6801_vinfo;
extern int32_t g_itehdmi_fd;  // /dev/itehdmi, -1 when not open
int hal_input_probe();
// Starts the detection thread of the role (the transmitter's input detection, the
// receiver's format watch): 0, or the thread-creation error.
int hal_input_detect_start();
// The capture re-initialisation a format change runs (hal_vi_reinit): handed in by the
// transmitter's media sequence, which owns it, before it starts the detection. With none,
// a change is written and the frame rings reset, and nothing is re-initialised.
void hal_input_set_reinit(int (*reinit)(HalVideoInfo* info));

// The IT6801 driver's request that fills It6801VideoInfo.
constexpr unsigned long IT6801_CMD_GET_VINFO = 0x5801;

// The driver's report into the record, normalised (fps 52..60 -> 60, 45..50 -> 50,
// 26..30 -> 30; 1920x540 progressive -> interlaced); 0, -1 for a NULL record.
int hal_it6801_get_vinfo(It6801VideoInfo* info);
// The normalisation alone.
void hal_it6801_normalise(It6801VideoInfo* info);
// The SDI format and rate published by the SDI receiver, as a picture size.
void hal_sdi_get_vinfo(It6801VideoInfo* info);
// The MS7200's video identification code into g_it6801_vinfo (left as it was, and logged,
// for a code without a row).
void hal_ms7200_vic_to_vinfo(uint32_t vic);
// Clamps the record in place (fps to 60, height to 1080, width to 1920), then true when it
// is inside the limits (fps 10..60, height 400..2400, width 600..4000).
bool hal_vinfo_limit(It6801VideoInfo* info);

// What the detection thread keeps from poll to poll.
struct HalInputDetect {
  It6801VideoInfo sdi{};  // the SDI poll's record
};
// One poll of the selected input; gives the pause in milliseconds before the next one.
uint32_t hal_input_detect_step(HalInputDetect* detect);
// The IT6801 watch: waits up to timeout_ms for the driver to report a change and then reads
// the format into g_it6801_vinfo; true when it read.
bool hal_it6801_watch_step(int timeout_ms);
// Ends the threads that hal_input_detect_start made and waits for them (teardown).
void hal_input_detect_stop();
