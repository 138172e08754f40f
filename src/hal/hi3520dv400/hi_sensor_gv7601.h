// The GV7601 SDI receiver on the serial-peripheral bus (/dev/ssp): register access, its
// format and rate, and the status thread that chooses between the SDI and the HDMI input.
#pragma once

#include <cstddef>
#include <cstdint>

// Driver requests of /dev/ssp.
constexpr unsigned long GV7601_CMD_READ = 1;
constexpr unsigned long GV7601_CMD_WRITE = 3;

// Registers used.
constexpr uint32_t GV7601_REG_STD = 0x06;
constexpr uint32_t GV7601_REG_ANC_CTRL = 10;
constexpr uint32_t GV7601_REG_ANC_FILTER = 15;
constexpr uint32_t GV7601_REG_TIMING = 0x22;
constexpr uint32_t GV7601_REG_LOCK = 0x23;
constexpr uint32_t GV7601_REG_ANC_STATUS_A = 0x202;
constexpr uint32_t GV7601_REG_ANC_STATUS_B = 0x403;
constexpr uint32_t GV7601_REG_ANC_DATA = 0x800;

// One row of the standard table: {standard code, format if progressive, format if
// interlaced, rate code}.
struct Gv7601StdEntry {
  uint8_t std;
  uint8_t format_p;
  uint8_t format_i;
  uint8_t rate;
};
extern const Gv7601StdEntry gv7601_std_table[30];

extern int g_ssp_fd;

// Opens /dev/ssp read-only; the descriptor, or -1 (logged).
int gv7601_spi_open();
void gv7601_spi_close();
// A register's value (16 bits); -1 when the request fails.
int32_t gv7601_read_reg(uint32_t reg);
// Writes a register; gives back the value.
uint32_t gv7601_write_reg(uint32_t reg, uint32_t value);
// Reads count consecutive registers from first, the low byte of each into buf; 0, or -1 at
// the first failed read.
int gv7601_read_regs(uint32_t first, uint8_t* buf, size_t count);
// Locked to a signal: bits 0 and 1 of the lock register both set. A failed read is no lock.
bool gv7601_is_locked();
// The video standard code (bits 8-13 of register 6); -1 when the read fails.
int32_t gv7601_get_std();
// Bit 11 of register 0x22; -1 when the read fails.
int32_t gv7601_is_interlaced();

// The format and rate code of a standard (the table's first row for it; format 0, rate 0
// when no row holds it), the rate moved to its 1000/1001 variant when `fractional`.
struct Gv7601Format {
  uint8_t format;
  uint8_t rate;
};
Gv7601Format gv7601_format_of(uint32_t std, bool interlaced, bool fractional);
// Reads standard and timing from the chip; 0, or -1 when a read failed (nothing filled).
int gv7601_get_format(uint8_t* format, uint8_t* rate);
// The sdi_format published for a format code, and the sdi_fps for a rate code (-1: the
// rate leaves sdi_fps as it was).
int32_t gv7601_published_format(uint8_t format);
int32_t gv7601_published_fps(uint8_t rate);

// Ancillary-data routines of the chip.
void gv7601_anc_extract_enable(bool on);
void gv7601_anc_filter_enable(bool on);
// For a non-zero selector: bit 1 of register 0x202 is clear; for 0: bit 4 of 0x403 is clear.
bool gv7601_anc_status(int selector);
void gv7601_anc_set_filter(int n, uint8_t did, uint8_t sdid);

// What the status thread keeps from poll to poll.
struct Gv7601Status {
  int unlocked_polls = 0;  // polls without lock while the panel asks for SDI
};
// One poll: publishes the input in use and the SDI format and rate in g_device. A poll in
// which a register read fails publishes nothing.
void gv7601_status_step(Gv7601Status* status);
// Starts the status thread (one poll every 200 ms); 0 or the creation error.
int gv7601_start_status_thread();
// Ends the status thread and waits for it; nothing when none runs.
void gv7601_stop_status_thread();
