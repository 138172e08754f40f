// Control side of the input chips' device models: the I2C bus (/dev/i2c-0) with the HDMI
// receivers on it, the SDI receiver (/dev/ssp) and the IT6801's driver node (/dev/itehdmi).
// Tests and the board's own models use it; nothing under src/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- the I2C bus, /dev/i2c-0 ----
// The node speaks the SoC driver's dialect. The ioctl argument is the value itself (not a
// pointer): request 0x706 selects the device by its 8-bit address, 0x709 the register
// address width (1: two bytes, else one), 0x70A the data width (1: two bytes, else one).
// write(buf, n): one write transfer of the n bytes (register address, then data).
// read(buf, n): buf holds the register address (n bytes, as sent on the wire); the driver
// sends it, reads data-width bytes and leaves them at the start of buf, as the real driver
// does (buf must hold at least data-width bytes); returns n.
// An address where no device answers fails the transfer with ENXIO.
constexpr unsigned long kEmuI2cSetDev = 0x706;
constexpr unsigned long kEmuI2cSetRegWidth = 0x709;
constexpr unsigned long kEmuI2cSetDataWidth = 0x70A;

// A device on the bus. The bus hands it the bytes of a transfer; it answers false for a
// NACK (the transfer then fails with EIO).
class EmuI2cDevice {
 public:
  virtual ~EmuI2cDevice() = default;
  virtual bool i2c_write(const uint8_t* data, size_t len) = 0;
  // A write of the register address (wlen bytes) followed by a read of rlen bytes.
  virtual bool i2c_read(const uint8_t* addr, size_t wlen, uint8_t* out, size_t rlen) = 0;
};

// A device of byte-wide registers with addr_bytes address bytes on the wire (high byte
// first) and an address that steps by one for every further byte of a transfer. A transfer
// with a shorter address than the device's takes the bytes it got as the high ones.
class EmuI2cRegDevice : public EmuI2cDevice {
 public:
  explicit EmuI2cRegDevice(int addr_bytes) : addr_bytes_(addr_bytes) {}
  bool i2c_write(const uint8_t* data, size_t len) override;
  bool i2c_read(const uint8_t* addr, size_t wlen, uint8_t* out, size_t rlen) override;
  virtual uint8_t reg_read(uint16_t reg) = 0;
  virtual void reg_write(uint16_t reg, uint8_t value) = 0;

 private:
  uint16_t decode(const uint8_t* addr, size_t len) const;
  int addr_bytes_;
};

// One transaction the bus saw, in order.
struct EmuI2cTransfer {
  bool read = false;           // a register read (else a write)
  uint8_t dev = 0;             // 8-bit device address in force
  int reg_width = 1;           // 1 or 2 bytes, as selected
  int data_width = 1;
  std::vector<uint8_t> sent;   // bytes on the wire from the SoC (address, and data of a write)
  std::vector<uint8_t> got;    // bytes read back (a read that succeeded)
  int error = 0;               // 0, or the errno the transfer failed with
};
// Text of one transfer: "W 56 r2 d1 [12 34 5a] ok", "R 90 r1 d1 [00] -> [54] ok",
// "R 60 r1 d1 [00] err 6".
std::string emu_i2c_transfer_text(const EmuI2cTransfer& t);

// The trace of every transfer since the last clear; at most the last kEmuI2cTraceKeep are
// kept. A unit polls its HDMI receiver for as long as it runs (a hundred transfers a second
// and more), and each kept transfer holds about 130 bytes of heap in the polling thread's
// arena: the bound keeps that near half a megabyte, far more than any reader looks at.
constexpr size_t kEmuI2cTraceKeep = 4096;
std::vector<EmuI2cTransfer> emu_i2c_trace();
void emu_i2c_trace_clear();

// A fault: the next `skip` matching operations pass, the `count` after them fail with
// errno `err` (count < 0: every one from then on). dev -1 matches any device; request 0 is
// a transfer (read or write), otherwise the ioctl request that fails.
struct EmuI2cFault {
  int dev = -1;
  unsigned long request = 0;
  int skip = 0;
  int count = 1;
  int err = 5;  // EIO
};
void emu_i2c_inject_fault(const EmuI2cFault& fault);
void emu_i2c_clear_faults();

// Puts a device at an 8-bit address (nullptr: takes it away again); it stands in front of
// the board's own chips at that address. The device must outlive its place on the bus.
void emu_i2c_attach(uint8_t dev, EmuI2cDevice* device);

// The board's HDMI receivers, by the world's [board] hdmi_rx_chip: "ms7200" puts the
// MS7200 at 0x56, "it6801" the IT6801's identification registers (0x54, 0x49, 0x02, 0x68 at
// 0 to 3) at 0x90, "none" neither.
constexpr uint8_t kEmuMs7200Addr = 0x56;
constexpr uint8_t kEmuIt6801Addr = 0x90;

// ---- the MS7200 register model ----
// Reads a register as the chip holds it now (live ones included), without a bus transfer.
uint8_t emu_ms7200_peek(uint16_t reg);
uint32_t emu_ms7200_peek32(uint16_t reg);
// The 256 bytes written into the chip's EDID memory (0x0D00-0x0DFF).
std::vector<uint8_t> emu_ms7200_edid();
// Puts the chip back in its power-on state and takes the world afresh.
void emu_ms7200_reset();
// Whether the chip's digital output carries the input's picture to the capture now (PHY
// locked, output port and video output on, set up as the capture takes it); true until a
// driver first writes to the chip after power-on.
bool emu_ms7200_output_live();

// ---- the SDI receiver, /dev/ssp ----
// Request 1: the 32-bit word holds the register number and gets its value. Request 3:
// writes (word & 0xFFFF) to register (word >> 16).
constexpr unsigned long kEmuSspRead = 1;
constexpr unsigned long kEmuSspWrite = 3;
uint16_t emu_ssp_peek(uint16_t reg);
// The ancillary packets the SDI signal carries in every field, each whole as the chip
// extracts it (one byte per word: 00 FF FF, DID, SDID, data count, data, checksum). While
// extraction is on (register 10 bit 3) the data space from 0x800 shows, one after the other,
// those that pass the filters (when register 10 bit 1 is on: a filter register 15-19 or
// 25-29 holding DID << 8 | SDID) of a locked signal; turning extraction off keeps what it
// showed. Registers 0x800 to 0xBFF; the rest of the space reads 0.
void emu_ssp_set_anc(std::vector<std::vector<uint8_t>> packets);

// ---- the IT6801's driver node, /dev/itehdmi ----
// Request 0x5801 fills four 32-bit integers: width, height (field lines when interlaced),
// scan, fps. The node exists while the world says the board carries the IT6801.
constexpr unsigned long kEmuItehdmiGetInfo = 0x5801;
