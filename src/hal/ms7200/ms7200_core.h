// The MS7200 driver's chip-wide functions: finding the chip on the bus, the fixed initial
// register set-up, the receiver's analogue calibration, hot plug with the EDID the receiver
// presents to the source, the interrupt-status groups the service polls, and the soft
// resets. All register access goes through ms7200_mpi.h.
#pragma once

#include <array>
#include <cstdint>

// EDID 1.3 base block and one CEA-861 extension block, loaded into the chip's EDID memory
// (0x0D00-0x0DFF) while hot plug is low.
extern const std::array<uint8_t, 256> g_ms7200_edid;

// Interrupt groups. Status bits are set by the chip whether or not they are enabled.
// Groups 0-3 are 32-bit registers with write-one-to-clear; group 4 is bits 2-3 of 0x15.
constexpr uint8_t MS7200_IRQ_GROUP_COUNT = 5;
// Group 0: infoframes and audio clock regeneration.
constexpr uint32_t MS7200_G0_AUDIO_IF = 0x8000;      // audio infoframe received
constexpr uint32_t MS7200_G0_AVI_IF = 0x40000;       // AVI infoframe received
constexpr uint32_t MS7200_G0_VSI_IF = 0x80000;       // vendor-specific infoframe received
constexpr uint32_t MS7200_G0_ACR_CHANGED = 0x00C00000;  // N / CTS changed
constexpr uint32_t MS7200_G0_IF_CHANGED = 0x0B000000;   // an infoframe's contents changed
// Group 1: timing.
constexpr uint32_t MS7200_G1_TIMING_CHANGE_A = 0x1000;
constexpr uint32_t MS7200_G1_TIMING_CHANGE_B = 0x2000;
constexpr uint32_t MS7200_G1_KEEP = 0xFE6F;  // the bits a group-1 status read keeps
// Group 2: TMDS clock.
constexpr uint32_t MS7200_G2_CLOCK_CHANGE = 0x40;
constexpr uint32_t MS7200_G2_CLOCK_STATE = 0x30;  // bits 0x10, 0x20
// Group 4: bits of 0x15 a status read keeps.
constexpr uint32_t MS7200_G4_KEEP = 0x0C;

// Soft-reset masks (32-bit register 0x2FF0) the system uses.
constexpr uint32_t MS7200_RESET_INIT = 0x01;
constexpr uint32_t MS7200_RESET_PHY_DOWN = 0x04;
constexpr uint32_t MS7200_RESET_TIMING = 0x30;
constexpr uint32_t MS7200_RESET_PHY_SETUP = 0x100;

// Tries the address, or with 0 the two addresses of ms7200_i2c_addr_table in order; the
// chip answers when bits 2-3 of 0xA3 are 1 and 0x01 reads 0x20. 1 at the first address that
// passes (left selected); 0 with the last candidate left selected.
int ms7200_chip_connect(uint8_t addr);
// Soft reset 1, the fixed register set-up, the receiver set-up.
void ms7200_init();
void ms7200_init_registers();
void ms7200_rx_setup();
// Per TMDS channel: the coarse then fine search of the termination calibration, waiting
// wait_ms after every step. 1 when every channel's calibration reported success.
int ms7200_rx_calibrate(uint32_t wait_ms);

// The group's status bits AND mask (AND the group's own mask); with clear set, the bits
// returned are written to the group's clear register (group 4: bit 1 of 0x15 is cleared).
// 0 for a group outside 0-4, and when the status read does not reach the chip (a chip that
// does not answer reports no events rather than all of them).
uint32_t ms7200_irq_status(uint8_t group, uint32_t mask, uint8_t clear);
// Writes the mask to the group's enable-set (on) or enable-clear (off) register; groups 0-3.
void ms7200_irq_enable(uint8_t group, uint32_t mask, uint8_t on);

// Bit 0 of 0x15: the source's +5 V is seen (0 when the read does not reach the chip).
uint8_t ms7200_5v_present();
// With an EDID: hot plug low, then the EDID is loaded. Then hot plug is driven to level
// unless it is there already (raising waits 200 ms first); nothing is driven when the
// hot-plug state cannot be read. edid may be null.
void ms7200_set_hot_plug(uint8_t level, const std::array<uint8_t, 256>* edid);
// Writes the mask to the soft-reset register 0x2FF0.
void ms7200_soft_reset(uint32_t mask);

// Further chip functions the service does not use.
const char* ms7200_build_date();
void ms7200_assign_2ff4(uint32_t mask, uint32_t flag);
void ms7200_assign_20b4_bit16(uint32_t flag);
uint8_t ms7200_read_1030();
void ms7200_set_1025(uint8_t value);
void ms7200_set_1025_bit7(uint32_t flag);
