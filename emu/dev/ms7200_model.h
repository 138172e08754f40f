// Test side of the MS7200 register model beyond input_emu.h: what no change of the world
// brings about on its own (one timing-change event without the other, a source that changes
// only its AVI colour space, an audio FIFO that runs over). Nothing under src/ includes it.
#pragma once

#include <cstdint>

// Latches bits in the status register of interrupt group 0-3, as the chip would on an event;
// the program clears them with a write of ones to the group's clear register.
void emu_ms7200_raise_irq(int group, uint32_t bits);

// The AVI infoframe's colour space (Y field, bits 5-6 of 0x23A4: 0 RGB, 1 YCbCr 4:2:2,
// 2 YCbCr 4:4:4) the source sends from now on; a change latches the infoframe-changed bits
// of group 0 while an HDMI source sends.
void emu_ms7200_set_avi_colour_space(uint8_t code);
// Bits 0-4 of 0x227C, the audio FIFO's state, until set again.
void emu_ms7200_set_audio_fifo(uint8_t bits);
