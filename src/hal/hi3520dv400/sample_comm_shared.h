// Pieces that several families of the media routines share. Each takes the name and source
// line of the routine it works for, so that its messages carry them as that routine's own.
#pragma once

#include <cstdint>
#include <span>

#include "port/mpp/mpp.h"

// Binds (or unbinds) the source unit {module, device, channel} to the destination unit;
// a refusal prints "failed with %#x!" and gives -1.
int32_t sample_bind_pair(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                         int32_t dst_chn, bool bind, const char* func, int line);

// Creates a JPEG snapshot channel of the given size (stream buffer width x height x 2 bytes);
// a refusal prints the creation failure and gives the platform's code.
int32_t sample_venc_create_snap_chn(int32_t venc_chn, const MppSize* size, const char* func, int line);

// Stops an encoder channel receiving pictures and destroys it: 0, or -1 after printing
// which step failed.
int32_t sample_venc_stop_chn(int32_t venc_chn, const char* func, int line);

// One row of a file-suffix table.
struct SamplePostfixRow {
  int32_t payload_type;
  const char* text;
};

// Looks the payload type up in the table and copies its suffix (at most 10 characters,
// postfix has room for 11; a null postfix only checks): 0, or -1 after printing
// "payload type err!" when the table has no row for it.
int32_t sample_payload_postfix(std::span<const SamplePostfixRow> rows, int32_t payload_type, char* postfix,
                               const char* func, int line);
