// MS7200 measurements and settings that follow a stable input: the plausibility check of the
// measured timing, the infoframe and channel-status fields of the input, the output format
// they call for, and the audio clock (sampling rate from N and CTS, the chip's audio PLL).
#pragma once

#include <cstdint>

// The measured input timing (only its validity is used further).
struct Ms7200Timing {
  uint8_t sync_flags = 0;  // bit 0 progressive; bits 1-2 the sync polarities (bits 8-9 of 0x20BC)
  uint16_t htotal = 0;
  uint16_t vtotal = 0;   // whole frame (doubled for interlaced input)
  uint16_t hactive = 0;
  uint16_t vactive = 0;  // whole frame (doubled for interlaced input)
  uint16_t tmds_clk = 0; // 10 kHz
  uint16_t vfreq = 0;    // vertical (field) frequency, 0.01 Hz
  uint16_t reg_214c_low = 0;   // bits 0-15 of 0x214C
  uint16_t reg_40_plus_3e = 0; // 16-bit 0x40 plus 16-bit 0x3E
  uint16_t reg_36 = 0;         // 16-bit 0x36
  uint16_t reg_3e = 0;         // 16-bit 0x3E
};

// What the receiver reports about the current input; compared as a whole to detect changes.
struct Ms7200VideoInfo {
  uint8_t hdmi_mode = 0;  // 1 HDMI, 0 DVI
  uint8_t vic = 0;
  uint16_t tmds_clk = 0;  // 10 kHz
  uint8_t pixel_repeat = 0;
  uint8_t scan_info = 0;    // 0 none, 1 overscan, 2 underscan
  uint8_t aspect = 0;       // 0 none, 1 4:3, 2 16:9
  uint8_t color_space = 0;  // 0 RGB, 1 YCbCr 4:2:2, 2 YCbCr 4:4:4, 3 as received
  uint8_t color_depth = 0;  // 0 8, 1 10, 2 12, 3 16 bits per component
  uint8_t colorimetry = 0;  // 0 none/BT.601, 1 BT.709, 5 extended (code 0), 6 extended (other)
  uint8_t hdmi_video_format = 0;  // 0 none, 1 extended resolution, 2 3D
  uint8_t hdmi_vic = 0;           // 1..4
  uint8_t structure_3d = 0;       // 0..5 or 8
  uint8_t reserved = 0;
  uint8_t audio_rate = 0;      // IEC 60958 code: 0 44.1, 2 48, 3 32, 8 88.2, 10 96, 12 176.4, 14 192 kHz
  uint8_t audio_bits = 0;      // 0 16, 1 20, 2 24 bits
  uint8_t audio_channels = 0;  // channel count minus 1
  uint8_t audio_alloc = 0;     // CEA-861 speaker allocation
  bool operator==(const Ms7200VideoInfo&) const = default;
};

// The default sets for infoframes the source did not send: each puts its fields into the record.
void hi_ms7200_hdmi_default_avi(Ms7200VideoInfo* info);    // vic 0, RGB, overscan, 16:9, 8 bits, BT.709
void hi_ms7200_hdmi_default_vsi(Ms7200VideoInfo* info);    // no HDMI format, HDMI VIC 1, no 3D
void hi_ms7200_hdmi_default_audio(Ms7200VideoInfo* info);  // 48 kHz, 16 bits, two channels

// ---- timing ----
// Fills the record from the chip and gives 1 when the timing is plausible, 0 when not (the
// record may then be partly filled).
uint8_t ms7200_check_timing(Ms7200Timing* timing);
uint8_t ms7200_measure_timing(Ms7200Timing* timing);
// The frame's total lines of an interlaced input from one field's measured count: 2n + 1 for
// an even count, 2n for 625 and 2n - 1 for another odd count; 0 when that leaves 16 bits.
uint16_t ms7200_interlaced_vtotal(uint16_t field_vtotal);
// The vertical frequency in 0.01 Hz from the line period (bits 16-31 of 0x2148) and the frame's
// total lines, doubled for interlaced input (fields), computed in 64 bits. 0 for a zero line
// period or line count; a result above 65535 is given as it is (the check rejects it).
uint64_t ms7200_timing_vfreq(uint16_t line_period, uint16_t vtotal, bool interlaced);

// ---- infoframes and channel status ----
// The raw registers the video information is decoded from.
struct Ms7200InfoRegs {
  uint32_t r2360 = 0;  // bit 28: DVI
  uint32_t r2368 = 0;  // vendor-specific infoframe
  uint32_t r23a0 = 0;  // bits 24-27: pixel repetition
  uint32_t r23a4 = 0;  // AVI data bytes 1-4
  uint32_t r23c8 = 0;  // audio infoframe data bytes 1-4
  uint32_t r20bc = 0;  // bits 28-31: colour depth
  uint8_t r52 = 0, r53 = 0, r54 = 0;  // audio channel status: channels, rate, sample size
};
// Decodes every field but tmds_clk, which the caller gives.
void ms7200_decode_video_info(const Ms7200InfoRegs& regs, uint16_t tmds_clk, Ms7200VideoInfo* info);
// Reads the registers (0x52-0x54 before the audio infoframe) and the clock, and fills the record.
void ms7200_read_video_info(Ms7200VideoInfo* info);
void ms7200_collect_video_info(Ms7200VideoInfo* info);

// ---- output format ----
// Deep colour, colour-space conversion and the output's colour space and clock for the input.
void ms7200_setup_output_format(const Ms7200VideoInfo& info);

// ---- audio clock ----
// Audio held in reset; with the flag the PLL is reprogrammed from N and CTS; released after
// 1 ms. The sampling rate in 100 Hz (0 without the flag).
uint16_t ms7200_audio_restart(bool with_pll, uint16_t tmds_clk);
// Reads N and CTS, chooses the PLL type by the mode (1 is the system's) and programs it; the
// sampling rate in 100 Hz (0 when there are no audio clock regeneration values).
uint16_t ms7200_audio_pll_from_acr(uint8_t mode, uint16_t tmds_clk);
// The TMDS clock in units of 12.8 kHz: (clock x 100) >> 7.
uint32_t ms7200_acr_clock_units(uint16_t tmds_clk);
// The sampling rate in 100 Hz from N and CTS: N x X / CTS in 64 bits, 65535 at most; 0 for a
// zero N, CTS or clock.
uint16_t ms7200_acr_rate(uint16_t tmds_clk, uint32_t n, uint32_t cts);

// The audio PLL's register values for a type, clock, N, CTS and the high-bit-rate flag.
struct Ms7200AudioPll {
  uint8_t band = 0;       // 0 up to 50 MHz, 1 up to 100, 2 up to 200, 3 above
  uint16_t fs = 0;        // sampling rate used, 100 Hz (480 when it computes to 0)
  uint8_t div = 0;        // 0x407
  float ratio = 0;        // the PLL ratio, within [0, 256)
  uint8_t ratio_int = 0;  // 0x401
  uint32_t ratio_frac = 0;  // 20 bits: 0x402, 0x403, bits 0-3 of 0x404
};
Ms7200AudioPll ms7200_audio_pll_compute(uint8_t type, uint16_t tmds_clk, uint32_t n, uint32_t cts, bool hbr);
// Programs the audio PLL (0x400-0x407) and the audio-clock routing for the type (0-3).
void ms7200_audio_pll_program(uint8_t type, uint16_t tmds_clk, uint32_t n, uint32_t cts);
// Bits 0-4 of 0x227C: the audio FIFO's state.
uint8_t ms7200_audio_fifo_status();

// ---- further operations that the service does not use ----
// Bit 1 of 0x2380.
uint8_t ms7200_read_2380_bit1();
// Bit 0 of 0x2808 := on.
void ms7200_assign_2808_bit0(bool on);
// With bits 0-3 of 0x2268 all set, the flag given and a type other than 7: bits 2-7 of 0x2254
// := 0x33 and 0; otherwise those bits are cleared and 1.
uint8_t ms7200_check_2268(bool flag, uint8_t type);
