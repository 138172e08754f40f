// The media sequences of the two unit kinds, the encoder start parameters and the
// operations that stop and start the encoder while the transmitter's pipeline runs.
#pragma once

#include <cstdint>

#include "common/device_state.h"
#include "hal/hi3520dv400/sample_comm_venc.h"

// ---- transmitter media sequence ----

// The encoder start parameters, filled before every encoder start.
extern HalVencParam vencParam;

// Transmitter: capture, encode into the video FIFO, loop out on the own HDMI output;
// runs until tx_hal_running is cleared, then tears down and gives 0. -1 when a start step
// failed (what was started stays up).
int hal_tx_main();
// Receiver: both decode paths, the output with the standby picture and its text, audio and
// the channel watch; runs until rx_hal_running is cleared, then tears down and gives 0. -1
// when a start step failed (the media that was set up stays).
int hal_rx_main();

// The video pipeline from buffer pools to the running encoder; 0 or -1.
int hal_venc_init(HalVideoInfo* info);
// 0; -1 encoder start failed; -2 encoder bind failed; -3 stream thread not started.
int hal_venc_start(HalVideoInfo* info, int mbps);
// The video teardown; 0.
int hal_venc_exit();
// Stops the encoder and starts it again with a new bit rate; 0.
int hal_venc_restart(HalVideoInfo* info, int mbps);
// Restarts capture channel, encoder and output for a new input format; 0, -1 capture
// restart failed, -2 output set-up failed.
int hal_vi_reinit(HalVideoInfo* info);
int hal_venc_set_intra_refresh(int divisor, int lines);

// Start, restart, re-initialisation and teardown exclude each other; a restart or
// re-initialisation while the pipeline is not up (before the start, after the teardown)
// does nothing.
bool hal_pipeline_up();

// Words 1..11 of the start parameters for an input format and a bit rate in Mbit/s
// (0 means 8; below 0 or above 40 means 4).
void hal_venc_fill_param(HalVencParam* param, const HalVideoFormat& input, int mbps);

// ---- audio paths ----
int hal_aenc_init();
int hal_aenc_exit();
int hal_aenc_tlv320_init();
int hal_adec_tlv320_init();
int hal_adec_init();
int hal_adec_exit();
