// The media sequences of the two unit kinds.
#pragma once

// Transmitter: capture, encode into the video FIFO, loop out on the own HDMI output;
// runs until tx_hal_running is cleared, then tears down. 0, or non-zero when set-up failed.
int hal_tx_main();
// Receiver: decode and show the stream; runs until rx_hal_running is cleared.
int hal_rx_main();
