// Common ground of the media platform: unit addresses, module ids, result codes.
#pragma once

#include <cstdint>

// Module ids, as used in MppChn and in the module byte of a result code.
enum : int32_t {
  MPP_MOD_VB = 0x01,
  MPP_MOD_SYS = 0x02,
  MPP_MOD_RGN = 0x03,
  MPP_MOD_VDEC = 0x05,
  MPP_MOD_VPSS = 0x07,
  MPP_MOD_VENC = 0x08,
  MPP_MOD_VO = 0x0F,
  MPP_MOD_VI = 0x10,
  MPP_MOD_AI = 0x15,
  MPP_MOD_AO = 0x16,
  MPP_MOD_AENC = 0x17,
  MPP_MOD_ADEC = 0x18,
  MPP_MOD_HDMI = 0x28,
};

// One unit of the platform: {module, device, channel}. The device is the group for VPSS,
// the layer for a VO window, 0 for VDEC, VENC, AENC and ADEC.
struct MppChn {
  int32_t mod_id;
  int32_t dev_id;
  int32_t chn_id;
};
static_assert(sizeof(MppChn) == 3 * 4);

// Result codes: 0 on success, else 0xA0MM8xxx with MM the module and xxx the reason.
constexpr uint32_t mpp_err_code(int32_t mod_id, uint32_t reason) {
  return 0xA0000000u | (static_cast<uint32_t>(mod_id) << 16) | 0x8000u | (reason & 0x1FFFu);
}
// Module of a result code (the MM byte); 0 for success.
constexpr int32_t mpp_err_module(uint32_t code) {
  return code == 0 ? 0 : static_cast<int32_t>((code >> 16) & 0xFF);
}
// Reason of a result code (the low bits).
constexpr uint32_t mpp_err_reason(uint32_t code) { return code & 0x1FFFu; }

// Reasons common to every module.
enum : uint32_t {
  MPP_REASON_BAD_DEV = 0x01,       // device id out of range
  MPP_REASON_BAD_CHN = 0x02,       // channel or group id out of range
  MPP_REASON_BAD_ATTR = 0x03,      // an attribute outside what the unit accepts
  MPP_REASON_EXISTS = 0x04,        // the unit already exists
  MPP_REASON_MISSING = 0x05,       // the unit does not exist
  MPP_REASON_NO_POINTER = 0x06,    // a pointer argument is missing
  MPP_REASON_UNSET = 0x07,         // attributes were never set
  MPP_REASON_UNSUPPORTED = 0x08,   // not supported (payload type, mode)
  MPP_REASON_WRONG_STATE = 0x09,   // not allowed in the unit's present state
  MPP_REASON_NO_MEMORY = 0x0C,     // out of memory
  MPP_REASON_NO_BLOCK = 0x0D,      // no buffer block left
  MPP_REASON_EMPTY = 0x0E,         // nothing to take (no stream, no frame)
  MPP_REASON_FULL = 0x0F,          // no room (queue or table full)
  MPP_REASON_NOT_STARTED = 0x10,   // system or pools not initialised
  MPP_REASON_BAD_ADDRESS = 0x11,   // bad address
  MPP_REASON_BUSY = 0x12,          // the unit is busy
  MPP_REASON_VI_UNBOUND = 0x47,    // VI channel without a device binding
};

// Codes the program itself returns or looks for.
constexpr uint32_t MPP_CODE_VI_UNBOUND = mpp_err_code(MPP_MOD_VI, MPP_REASON_VI_UNBOUND);
static_assert(MPP_CODE_VI_UNBOUND == 0xA0108047u);
constexpr uint32_t MPP_CODE_VENC_UNSUPPORTED = mpp_err_code(MPP_MOD_VENC, MPP_REASON_UNSUPPORTED);
static_assert(MPP_CODE_VENC_UNSUPPORTED == 0xA0088008u);
constexpr uint32_t MPP_CODE_SYS_NO_POINTER = mpp_err_code(MPP_MOD_SYS, MPP_REASON_NO_POINTER);
static_assert(MPP_CODE_SYS_NO_POINTER == 0xA0028006u);

// Payload types used across the platform.
enum : int32_t {
  MPP_PT_G711A = 19,
  MPP_PT_G711U = 20,
  MPP_PT_G726 = 21,
  MPP_PT_LPCM = 23,
  MPP_PT_JPEG = 26,
  MPP_PT_AAC = 37,
  MPP_PT_AACLC = 42,
  MPP_PT_ADPCMA = 49,
  MPP_PT_H264 = 96,
  MPP_PT_MP4VIDEO = 230,
  MPP_PT_H265 = 265,
  MPP_PT_MJPEG = 1002,
};

// Pixel formats of video pictures.
enum : int32_t {
  MPP_PIXEL_ARGB8888 = 10,          // 32-bit ARGB (overlay bitmaps)
  MPP_PIXEL_YUV422SP = 22,
  MPP_PIXEL_YUV420SP = 23,
};
