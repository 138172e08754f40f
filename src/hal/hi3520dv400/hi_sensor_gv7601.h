// The GV7601 SDI receiver on the serial-peripheral bus (/dev/ssp).
#pragma once

// Opens /dev/ssp; the descriptor, or -1.
int gv7601_spi_open();
// Starts the thread that decides between the SDI and the HDMI input; 0 or the creation error.
int gv7601_start_status_thread();
