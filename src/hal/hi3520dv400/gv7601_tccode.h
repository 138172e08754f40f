// Ancillary data and time code of the GV7601 SDI receiver: the filters set up for the time
// code packets, the extracted packets read from the chip into two buffers, and the scan that
// finds the packets in them, checks them and decodes the time code.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t GV7601_TC_BUF_SIZE = 1024;      // each of the two packet buffers
constexpr size_t GV7601_TC_SCAN_POSITIONS = 1001;  // start positions a scan looks at
constexpr size_t GV7601_TC_ANC_WORDS = 46;       // data registers read per extraction
constexpr size_t GV7601_TC_RING = 500;           // frame numbers kept
constexpr size_t GV7601_TC_UDW = 16;             // user data words of a time code packet
constexpr int GV7601_TC_EMPTY_SCANS = 60;        // scans without a time code before a new set-up

// The packets looked for: the time code (DID 0x60, SDID 0x60) and DID 0x52, SDID 0x4D.
constexpr uint8_t GV7601_TC_DID = 0x60;
constexpr uint8_t GV7601_TC_SDID = 0x60;
constexpr uint8_t GV7601_TC_AUX_DID = 0x52;
constexpr uint8_t GV7601_TC_AUX_SDID = 0x4D;

// Flag bits of a decoded time code.
constexpr uint8_t GV7601_TC_FLAG_DROP_FRAME = 1u << 0;    // frame tens bit 2
constexpr uint8_t GV7601_TC_FLAG_COLOUR_FRAME = 1u << 1;  // frame tens bit 3
constexpr uint8_t GV7601_TC_FLAG_SECONDS = 1u << 2;       // seconds tens bit 3
constexpr uint8_t GV7601_TC_FLAG_MINUTES = 1u << 3;       // minutes tens bit 3
constexpr uint8_t GV7601_TC_FLAG_HOURS_0 = 1u << 4;       // hours tens bit 2
constexpr uint8_t GV7601_TC_FLAG_HOURS_1 = 1u << 5;       // hours tens bit 3

struct Gv7601TimeCode {
  uint8_t frames = 0;
  uint8_t seconds = 0;
  uint8_t minutes = 0;
  uint8_t hours = 0;
  uint8_t flags = 0;
  uint8_t user[8] = {};  // the eight user groups, one nibble each
};

// What the routines keep between calls.
struct Gv7601TcState {
  uint8_t buf[2][GV7601_TC_BUF_SIZE] = {};
  int next_buf = 0;        // the buffer the next read fills
  bool new_data = false;   // a read filled a buffer since the last scan
  Gv7601TimeCode last;     // the last time code decoded
  uint32_t decoded = 0;    // time codes decoded
  uint8_t ring[GV7601_TC_RING] = {};  // the last frame numbers
  size_t ring_at = 0;      // next place in the ring
  uint32_t skipped_frames = 0;  // frames that did not follow the one before (modulo 24)
  int empty_scans = 0;     // scans in a row without a time code
  uint8_t aux_last[2][GV7601_TC_BUF_SIZE] = {};  // the last DID 0x52/SDID 0x4D packet per buffer
  size_t aux_len[2] = {};
  uint32_t aux_repeats[2] = {};  // times it came again unchanged
};
extern Gv7601TcState g_gv7601_tc;
// The set-up state: 1 first step due, 2 second step due, 0 set up.
extern uint8_t g_gv7601_tccode_init_state;

// Back to the start: buffers, counts and the set-up state 1.
void gv7601_tccode_reset();
// One step of the set-up (see the state above). State 1 pauses 100 ms before state 2 may run.
void gv7601_tccode_anc_init();
// Reads the extracted data into the next buffer (extraction held off meanwhile) and marks
// it new; 0, or -1 when a register read failed (nothing marked).
int gv7601_tccode_read_anc();
// Decodes a time code from the upper nibbles of its 16 user data words, records its frame
// number; 0, or -1 when fewer than 16 words are given.
int gv7601_tccode_parse(const uint8_t* udw, size_t len, Gv7601TimeCode* out);
// When new data is marked: finds, checks, logs and decodes the packets of both buffers, then
// clears them. The number of time codes decoded (0 when nothing was new).
int gv7601_tccode_scan();
