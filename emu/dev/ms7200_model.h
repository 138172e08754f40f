// Test side of the MS7200 register model beyond input_emu.h: raising interrupt-status bits
// that no change of the world raises on its own (one timing-change event without the other).
// Nothing under src/ includes it.
#pragma once

#include <cstdint>

// Latches bits in the status register of interrupt group 0-3, as the chip would on an event;
// the program clears them with a write of ones to the group's clear register.
void emu_ms7200_raise_irq(int group, uint32_t bits);
