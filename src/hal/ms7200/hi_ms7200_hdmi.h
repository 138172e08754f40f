// HDMI-receiver detection and the MS7200 service: which receiver chip the board carries, and
// the service thread that keeps the MS7200 configured while the source changes (hot plug,
// TMDS clock, timing, infoframes, audio clock) and publishes the input's VIC in g_device on
// the transmitter roles.
//
// The service state below belongs to the service thread once it runs (detection runs on main
// before); hi_ms7200_hdmi_thread_step is one poll of it.
#pragma once

#include <array>
#include <cstdint>

#include "hal/ms7200/ms7200_timing.h"

// The IT6801's registers 0 to 3 (device 0x90).
extern const std::array<uint8_t, 4> it6801_id_bytes;

// ---- service state ----
extern uint16_t g_u16_tmds_clk;        // TMDS clock at the last PHY set-up (10 kHz)
extern uint8_t g_b_rxphy_status;       // 1 while the PHY is set up; 0 asks for a set-up
extern uint8_t g_b_timing_stable;      // 1 once the timing was plausible and the outputs went on
extern uint8_t g_u8_unstable_polls;    // polls waited since the last PHY set-up or unstable event
extern Ms7200Timing g_rx_timing;       // last timing measurement
extern Ms7200VideoInfo g_rx_video_info;  // the configuration in force
extern int g_timing_stable_event;      // 1 when the timing became stable; the thread consumes it

// Chooses the fitted chip (the MS7200 when neither answers) and sets g_device.hdmi_rx_chip;
// holds the receiver in reset for 1 s on the way. 0.
int hi_ms7200_hdmi_detect();
// True when device 0x90 answers registers 0-3 with it6801_id_bytes.
bool hi_it6801_probe();
// Starts the service thread ("ms7200_hdmi"); 0, or the creation error (logged). The thread
// is kept joinable so that hi_ms7200_hdmi_stop can end it; a second start while it runs
// does nothing and gives 0.
int hi_ms7200_hdmi_start();
// Ends the service thread and waits for it (its poll under way finishes first); nothing when
// it does not run.
void hi_ms7200_hdmi_stop();
// Chip set-up: connect at 0x56, initialise, output port, hot plug low with the EDID loaded.
void hi_ms7200_hdmi_chip_init();
// One poll of the receiver.
void hi_ms7200_hdmi_service();
// One pass of the thread's loop without its sleep: the poll, then on the transmitter roles
// the VIC publication when the timing became stable.
void hi_ms7200_hdmi_thread_step();
// Register access self-check on device 0x56 (logs what it reads back).
void hi_ms7200_hdmi_dump_regs();
