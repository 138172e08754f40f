// MS7200 timing check, infoframes, output format and audio clock (see ms7200_timing.h).
#include "hal/ms7200/ms7200_timing.h"

#include "hal/ms7200/ms7200_mpi.h"
#include "hal/ms7200/ms7200_rxphy.h"

namespace {

// Timing status: bits 0, 1, 2, 8 and 12 all set when the measurement is complete; bit 3 set
// for interlaced input.
constexpr uint16_t kRegTimingStatus = 0x2180;
constexpr uint32_t kTimingComplete = 0x1107;
constexpr uint32_t kTimingInterlaced = 0x08;
// Applied to the counts as measured, so for interlaced input to one field's lines, before any
// doubling.
constexpr uint16_t kMinTimingSize = 50;
constexpr uint32_t kMinVfreq = 500;  // 5.00 Hz
constexpr uint64_t kLinePeriodClock = 432000000;

constexpr uint16_t lo16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
constexpr uint16_t hi16(uint32_t v) { return static_cast<uint16_t>(v >> 16); }

}  // namespace

// ---- default sets ----

void hi_ms7200_hdmi_default_avi(Ms7200VideoInfo* info) {
  // hdmi_mode and tmds_clk belong to none of the three default sets, so they keep what the record
  // already held.
  info->vic = 0;
  info->pixel_repeat = 0;
  info->scan_info = 1;
  info->aspect = 2;
  info->color_space = 0;
  info->color_depth = 0;
  info->colorimetry = 1;
}

void hi_ms7200_hdmi_default_vsi(Ms7200VideoInfo* info) {
  info->hdmi_video_format = 0;
  // Format 0, VIC 1 and structure 0 are also what the decoder falls back to for values it does not
  // accept, so both ways give records that compare equal.
  info->hdmi_vic = 1;
  info->structure_3d = 0;
}

void hi_ms7200_hdmi_default_audio(Ms7200VideoInfo* info) {
  info->reserved = 0;
  info->audio_rate = 2;
  info->audio_bits = 0;
  info->audio_channels = 1;
  info->audio_alloc = 0;
}

// ---- timing ----

uint16_t ms7200_interlaced_vtotal(uint16_t field_vtotal) {
  uint32_t v = field_vtotal;
  // Field counts of 262 and 263 both give 525, and 312 and 313 both give 625; 625 itself gives
  // 1250. A count of 32768 would give 65537, which does not fit and becomes 0.
  uint32_t frame = (v % 2 == 0) ? 2 * v + 1 : v == 625 ? 2 * v : 2 * v - 1;
  return frame > 0xFFFF ? 0 : static_cast<uint16_t>(frame);
}

uint64_t ms7200_timing_vfreq(uint16_t line_period, uint16_t vtotal, bool interlaced) {
  if (line_period == 0 || vtotal == 0) return 0;
  uint64_t line_freq = kLinePeriodClock / line_period;
  uint64_t vfreq = line_freq * 100 / vtotal;
  // The quotient so far is the frame rate. A line period of 12800 with 1125 lines gives 30.00 Hz,
  // which becomes a field rate of 60.00 Hz.
  return interlaced ? 2 * vfreq : vfreq;
}

uint8_t ms7200_measure_timing(Ms7200Timing* t) {
  uint32_t status = ms7200_read32(kRegTimingStatus);
  if ((status & kTimingComplete) != kTimingComplete) return 0;
  bool progressive = !(status & kTimingInterlaced);
  // The shift binds tighter than the OR: progressive input with both polarity bits set gives 1 | 6
  // = 7.
  t->sync_flags = static_cast<uint8_t>((progressive ? 1 : 0) | ((ms7200_read32(0x20BC) >> 8) & 3) << 1);
  t->htotal = hi16(ms7200_read32(0x214C));
  t->vtotal = lo16(ms7200_read32(0x2170));
  t->hactive = lo16(ms7200_read32(0x2150));
  t->vactive = lo16(ms7200_read32(0x2168));
  t->tmds_clk = ms7200_measure_tmds_clk();
  // Totals and active sizes are compared while both still count one field, so this must come
  // before the interlaced conversion below.
  if (t->htotal < kMinTimingSize || t->vtotal < kMinTimingSize || t->hactive < kMinTimingSize ||
      t->vactive < kMinTimingSize || t->htotal < t->hactive || t->vtotal < t->vactive)
    return 0;
  if (!progressive) {
    // One field's lines measured: the frame's, and the active lines of both fields.
    uint16_t frame = ms7200_interlaced_vtotal(t->vtotal);
    if (frame == 0) return 0;
    t->vtotal = frame;
  }
  // Frequency in 64 bits: a line period this short that it leaves 16 bits is no input.
  uint64_t vfreq = ms7200_timing_vfreq(hi16(ms7200_read32(0x2148)), t->vtotal, !progressive);
  // Tested before narrowing: 70000 would wrap to 4464 and pass the minimum check below.
  if (vfreq > 0xFFFF) return 0;
  t->vfreq = static_cast<uint16_t>(vfreq);
  if (!progressive) {
    uint32_t vactive = 2u * t->vactive;
    if (vactive > 0xFFFF) return 0;
    t->vactive = static_cast<uint16_t>(vactive);
  }
  // This also rejects a line period of zero, for which the computed frequency is 0.
  if (t->vfreq < kMinVfreq) return 0;
  // These registers are read only for a plausible timing; after a rejection the fields keep their
  // earlier contents.
  t->reg_214c_low = lo16(ms7200_read32(0x214C));
  t->reg_40_plus_3e = static_cast<uint16_t>(ms7200_read16(0x40) + ms7200_read16(0x3E));
  t->reg_36 = ms7200_read16(0x36);
  t->reg_3e = ms7200_read16(0x3E);
  return 1;
}

uint8_t ms7200_check_timing(Ms7200Timing* timing) { return ms7200_measure_timing(timing); }

// ---- infoframes and channel status ----

void ms7200_decode_video_info(const Ms7200InfoRegs& r, uint16_t tmds_clk, Ms7200VideoInfo* info) {
  // Built in a local record and copied at the end with every field set, so no stale value can
  // upset a comparison of whole records.
  Ms7200VideoInfo v;
  v.hdmi_mode = (r.r2360 & (1u << 28)) ? 0 : 1;
  v.vic = static_cast<uint8_t>((r.r23a4 >> 24) & 0x7F);
  v.tmds_clk = tmds_clk;
  v.pixel_repeat = static_cast<uint8_t>((r.r23a0 >> 24) & 0x0F);
  v.scan_info = static_cast<uint8_t>(r.r23a4 & 3);
  v.aspect = static_cast<uint8_t>((r.r23a4 >> 12) & 3);
  v.color_space = static_cast<uint8_t>((r.r23a4 >> 5) & 3);
  // The deep-colour depth: 4 (24 bits per pixel) to 7 (48); the reserved codes count as 8 bits.
  uint8_t m = static_cast<uint8_t>(r.r20bc >> 28);
  // Codes 5, 6 and 7 become 1, 2 and 3, that is 10, 12 and 16 bits per component.
  v.color_depth = (m >= 4 && m <= 7) ? static_cast<uint8_t>(m - 4) : 0;
  switch ((r.r23a4 >> 14) & 3) {
    case 2: v.colorimetry = 1; break;
    // Only the value 3 in bits 14-15 makes the extended code in bits 20-22 count.
    case 3: v.colorimetry = ((r.r23a4 >> 20) & 7) == 0 ? 5 : 6; break;
    default: v.colorimetry = 0; break;
  }
  uint8_t fmt = static_cast<uint8_t>((r.r2368 >> 5) & 7);
  v.hdmi_video_format = (fmt == 1 || fmt == 2) ? fmt : 0;
  uint8_t hvic = static_cast<uint8_t>((r.r2368 >> 8) & 0xFF);
  v.hdmi_vic = (hvic >= 2 && hvic <= 4) ? hvic : 1;
  uint8_t s3d = static_cast<uint8_t>((r.r2368 >> 20) & 0x0F);
  v.structure_3d = ((s3d >= 1 && s3d <= 5) || s3d == 8) ? s3d : 0;
  v.reserved = 0;
  // Audio infoframe sampling frequency (0 = from the stream) as a channel-status code; a
  // 0 (44.1 kHz) result is taken from the channel status itself.
  static constexpr uint8_t kRateCode[8] = {2, 3, 0, 2, 8, 10, 12, 14};
  // A field of 3 gives code 2 (48 kHz) directly. Only a field of 2 finds 0 in the table and so
  // goes on to the low four bits of r53.
  v.audio_rate = kRateCode[(r.r23c8 >> 10) & 7];
  if (v.audio_rate == 0) v.audio_rate = r.r53 & 0x0F;
  switch ((r.r23c8 >> 8) & 3) {
    case 2: v.audio_bits = 1; break;
    case 3: v.audio_bits = 2; break;
    default: v.audio_bits = 0; break;
  }
  // The infoframe's size codes 0 and 1 both arrive here as 0, so the channel status decides
  // between 16 bits and more.
  if (v.audio_bits == 0) {
    uint8_t len = r.r54 & 0x0F;
    v.audio_bits = (len == 3 || len == 10) ? 1 : len == 11 ? 2 : 0;
  }
  v.audio_channels = static_cast<uint8_t>(r.r23c8 & 7);
  // A count field of 0 carries no channel count; 1 already means two channels and is kept.
  if (v.audio_channels == 0) v.audio_channels = r.r52 & 0x0F;
  v.audio_alloc = static_cast<uint8_t>(r.r23c8 >> 24);
  *info = v;
}

void ms7200_read_video_info(Ms7200VideoInfo* info) {
  Ms7200InfoRegs r;
  r.r52 = ms7200_read8(0x52);
  r.r53 = ms7200_read8(0x53);
  r.r54 = ms7200_read8(0x54);
  r.r2360 = ms7200_read32(0x2360);
  r.r2368 = ms7200_read32(0x2368);
  r.r23a0 = ms7200_read32(0x23A0);
  r.r23a4 = ms7200_read32(0x23A4);
  r.r20bc = ms7200_read32(0x20BC);
  r.r23c8 = ms7200_read32(0x23C8);
  ms7200_decode_video_info(r, ms7200_measure_tmds_clk(), info);
}

void ms7200_collect_video_info(Ms7200VideoInfo* info) { ms7200_read_video_info(info); }

// ---- output format ----

void ms7200_setup_output_format(const Ms7200VideoInfo& info) {
  ms7200_assign_bits8(0x102D, 0x10, info.color_depth != 0);
  // The depth code goes into bits 4-5: 12 bits per component is code 2 and writes 0x20.
  ms7200_modify8(0x03, 0x30, static_cast<uint8_t>((info.color_depth & 3) << 4));
  // Colour-space conversion: 0x20B0 and the low half of 0x20B4.
  uint32_t csc_b0 = 0, csc_b4 = 0;
  switch (info.color_space) {
    case 1: csc_b4 = 0x8000; break;
    case 2: csc_b0 = 0x8000; csc_b4 = 0x8000; break;
    case 3: csc_b0 = 0x8000; break;
    default: break;
  }
  ms7200_write32(0x20B0, csc_b0);
  // Only the low half is replaced; the upper 16 bits of 0x20B4 keep their value.
  ms7200_modify32(0x20B4, 0xFFFF, csc_b4);
  // The bit is pulsed for 100 us after both conversion values are written, and before the output's
  // colour space and clock are set.
  ms7200_set_bits32(0x2400, 1u << 31);
  ms7200_mpi_delay_us(100);
  ms7200_clear_bits32(0x2400, 1u << 31);
  ms7200_output_set_color_space(info.color_space);
  ms7200_output_set_clock(info.pixel_repeat, info.tmds_clk);
}

// ---- audio clock ----

uint16_t ms7200_audio_restart(bool with_pll, uint16_t tmds_clk) {
  // The two hold bits have opposite senses: bit 0 of 0x2240 is set to hold and bit 0 of 0x409 is
  // cleared. The PLL is reprogrammed between hold and release.
  ms7200_set_bits32(0x2240, 0x01);
  ms7200_clear_bits8(0x409, 0x01);
  // A result of 0 does not show that the PLL was left alone: it is also returned when the fallback
  // values were programmed.
  uint16_t rate = with_pll ? ms7200_audio_pll_from_acr(1, tmds_clk) : 0;
  ms7200_mpi_delay_ms(1);
  ms7200_clear_bits32(0x2240, 0x01);
  ms7200_set_bits8(0x409, 0x01);
  return rate;
}

uint32_t ms7200_acr_clock_units(uint16_t tmds_clk) { return (static_cast<uint32_t>(tmds_clk) * 100u) >> 7; }

uint16_t ms7200_acr_rate(uint16_t tmds_clk, uint32_t n, uint32_t cts) {
  if (cts == 0) return 0;
  // N has up to 20 bits, so the product can pass 32 bits. With 11601 units, N 6144 and CTS 148500
  // the result truncates to 479, just under 48 kHz.
  uint64_t rate = static_cast<uint64_t>(n) * ms7200_acr_clock_units(tmds_clk) / cts;
  return rate > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(rate);
}

namespace {

// The PLL's band by the TMDS clock: up to 50, 100, 200 MHz, above.
uint8_t audio_pll_band(uint16_t tmds_clk) {
  // The limits are inclusive and in 10 kHz: 14850 falls in band 2. The type 3 ratio is scaled by 2
  // to the power of this number.
  return tmds_clk <= 5000 ? 0 : tmds_clk <= 10000 ? 1 : tmds_clk <= 20000 ? 2 : 3;
}

// The audio-clock routing of a PLL type (bits 2-3 and 5 of 0x0C, bit 4 of 0x406, bit 6 of 0x09).
void audio_clock_routing(uint8_t type) {
  // Type 3 leaves bit 5 of 0x0C alone and type 0 leaves 0x406 and 0x09 alone, so those bits stay
  // as the previous routing set them.
  switch (type) {
    case 3:
      ms7200_modify8(0x0C, 0x0C, 0 << 2);
      ms7200_clear_bits8(0x406, 0x10);
      ms7200_set_bits8(0x09, 0x40);
      break;
    case 2:
      ms7200_modify8(0x0C, 0x0C, 1 << 2);
      ms7200_set_bits8(0x406, 0x10);
      ms7200_clear_bits8(0x09, 0x40);
      ms7200_set_bits8(0x0C, 0x20);
      break;
    case 1:
      ms7200_modify8(0x0C, 0x0C, 1 << 2);
      ms7200_set_bits8(0x406, 0x10);
      ms7200_clear_bits8(0x09, 0x40);
      ms7200_clear_bits8(0x0C, 0x20);
      break;
    case 0:
      ms7200_modify8(0x0C, 0x0C, 2 << 2);
      ms7200_clear_bits8(0x0C, 0x20);
      break;
    default: break;
  }
}

}  // namespace

Ms7200AudioPll ms7200_audio_pll_compute(uint8_t type, uint16_t tmds_clk, uint32_t n, uint32_t cts, bool hbr) {
  Ms7200AudioPll p;
  p.band = audio_pll_band(tmds_clk);
  p.fs = ms7200_acr_rate(tmds_clk, n, cts);
  // A zero rate would divide by zero in the next step, so 48 kHz stands in.
  if (p.fs == 0) p.fs = 480;
  auto div = static_cast<uint8_t>(3750000u / (static_cast<uint32_t>(p.fs) * 128u));
  // For 480 the divider is 61, halved to 30, or quartered to 15 for high bit rate. The later
  // factor of 4 instead of 2 makes up for the smaller divider.
  p.div = static_cast<uint8_t>(div >> (hbr ? 2 : 1));
  float ratio;
  switch (type) {
    case 3:
      // N / CTS scales the ratio; without a CTS there is nothing to scale by.
      ratio = cts == 0 ? 0.0f
                       : 2.0f * static_cast<float>(p.div) * static_cast<float>(1u << p.band) * static_cast<float>(n) /
                             static_cast<float>(cts);
      break;
    case 1: ratio = static_cast<float>(p.div) * 2.0f; break;
    default: ratio = static_cast<float>(p.div) * 4.0f; break;
  }
  // With a divider of 30 and no high bit rate, type 1 ends at 120 and type 2 at 240. Type 3 in
  // band 2 with N 6144 and CTS 148500 ends at about 19.86.
  ratio *= hbr ? 4.0f : 2.0f;
  // The integer part has 8 bits and the fraction 20: the ratio is held within [0, 256) so
  // that both conversions stay in range.
  constexpr float kMaxRatio = 256.0f - 1.0f / 65536.0f;
  // Written as a negated comparison so that a NaN would also become 0.
  if (!(ratio >= 0.0f)) ratio = 0.0f;
  if (ratio > kMaxRatio) ratio = kMaxRatio;
  p.ratio = ratio;
  p.ratio_int = static_cast<uint8_t>(ratio);
  float frac = (ratio - static_cast<float>(p.ratio_int)) * 1048576.0f;
  p.ratio_frac = frac >= 1048575.0f ? 0xFFFFFu : static_cast<uint32_t>(frac);
  return p;
}

void ms7200_audio_pll_program(uint8_t type, uint16_t tmds_clk, uint32_t n, uint32_t cts) {
  // Sets bit 0 and clears bit 1 of 0x400 while the values change. The end of the function reverses
  // this in two steps, with 100 us between them.
  ms7200_modify8(0x400, 0x03, 0x01);
  ms7200_set_bits8(0x404, 0x10);
  audio_clock_routing(type);
  // Only type 3 uses the band in its ratio, so only it writes the band to the chip.
  if (type == 3) ms7200_modify8(0x406, 0x03, audio_pll_band(tmds_clk));
  bool hbr = (ms7200_read32(0x2364) >> 3) & 1;
  Ms7200AudioPll p = ms7200_audio_pll_compute(type, tmds_clk, n, cts, hbr);
  ms7200_write8(0x407, p.div);
  ms7200_assign_bits8(0x0C, 0x02, !hbr);
  ms7200_write8(0x401, p.ratio_int);
  ms7200_write8(0x402, static_cast<uint8_t>(p.ratio_frac & 0xFF));
  ms7200_write8(0x403, static_cast<uint8_t>((p.ratio_frac >> 8) & 0xFF));
  // The mask covers only the top four fraction bits, which preserves bit 4 of this register, set
  // above.
  ms7200_modify8(0x404, 0x0F, static_cast<uint8_t>((p.ratio_frac >> 16) & 0x0F));
  ms7200_set_bits8(0x405, 0x80);
  ms7200_clear_bits8(0x400, 0x01);
  ms7200_mpi_delay_us(100);
  ms7200_set_bits8(0x400, 0x02);
}

uint16_t ms7200_audio_pll_from_acr(uint8_t mode, uint16_t tmds_clk) {
  uint32_t x = ms7200_acr_clock_units(tmds_clk);
  uint32_t cts = ms7200_read32(0x2390) & 0xFFFFF;
  uint32_t n = ms7200_read32(0x2394) & 0xFFFFF;
  if (cts == 0 || n == 0 || mode == 4) {
    // No audio clock regeneration: the PLL runs from the TMDS clock alone, with the N and
    // CTS of 48 kHz at this clock (the rate the default audio set assumes).
    n = 6144;
    // Inverts the rate formula for 480: 11601 units give a CTS of 148492. The largest possible
    // product still fits 32 bits.
    cts = x * 6144u / 480u;
    // A clock of 0 or 1 comes to zero units; the fixed value keeps the CTS nonzero.
    if (cts == 0) cts = 74250;
    ms7200_audio_pll_program(3, tmds_clk, n, cts);
    return 0;
  }
  uint16_t rate = ms7200_acr_rate(tmds_clk, n, cts);
  // True when CTS exceeds about 2.02 times N: for N 6144 the limit is 2 x (6144 + 61) = 12410.
  bool wide = 2 * (n + n / 100) < cts;
  switch (mode) {
    case 3: ms7200_audio_pll_program(3, tmds_clk, n, cts); break;
    case 2: ms7200_audio_pll_program(2, tmds_clk, n, cts); break;
    case 1: ms7200_audio_pll_program(wide ? 1 : 2, tmds_clk, n, cts); break;
    default:
      // In this mode a wide ratio only switches the routing; the PLL registers are not written.
      if (wide)
        audio_clock_routing(0);
      else
        ms7200_audio_pll_program(2, tmds_clk, n, cts);
      break;
  }
  return rate;
}

uint8_t ms7200_audio_fifo_status() { return static_cast<uint8_t>(ms7200_read32(0x227C) & 0x1F); }

// ---- further operations ----

uint8_t ms7200_read_2380_bit1() { return (ms7200_read32(0x2380) >> 1) & 1; }

void ms7200_assign_2808_bit0(bool on) { ms7200_assign_bits32(0x2808, 0x01, on ? 1 : 0); }

uint8_t ms7200_check_2268(bool flag, uint8_t type) {
  if ((ms7200_read32(0x2268) & 0x0F) == 0x0F && flag && type != 7) {
    // 0x33 shifted by two is 0xCC, which lies within the mask, so bits 0-1 keep their value.
    ms7200_modify32(0x2254, 0xFC, 0x33u << 2);
    return 0;
  }
  ms7200_clear_bits32(0x2254, 0xFC);
  return 1;
}
