/*
 * Moves the status channel's two records between their structs and fixed byte offsets one field at
 * a time, so struct padding and host byte order never reach the wire. Each decoder mirrors its
 * encoder's offsets, so a layout change must touch both. The array sizes in the parameters are not
 * enforced by the language: callers must pass full-length buffers.
 */
#include "platform/rtsp/rtp_link_status.h"

#include <cstring>

#include "common/bytes.h"
#include "common/device_state.h"

namespace {
// The records' words are signed.
void put_word(uint8_t* p, int32_t v) { put_le32(p, static_cast<uint32_t>(v)); }
// The cast restores the sign: bytes FF FF FF FF read back as -1.
int32_t get_word(const uint8_t* p) { return static_cast<int32_t>(get_le32(p)); }
}  // namespace

void link_status_encode(const LinkStatusPacket& p, uint8_t out[LINK_STATUS_BYTES]) {
  // Bytes 4 to 19 and byte 47 belong to no field; without this they would carry whatever the
  // caller's buffer held.
  std::memset(out, 0, LINK_STATUS_BYTES);
  for (int i = 0; i < 4; ++i) out[i] = p.head_tag[i];
  put_word(out + 20, p.width);
  put_word(out + 24, p.height);
  put_word(out + 28, p.fps);
  put_word(out + 32, p.scan);
  put_word(out + 36, p.wifi_ch_index);
  put_word(out + 40, p.venc_bitrate);
  for (int i = 0; i < 3; ++i) out[44 + i] = p.mac_tail[i];
  put_word(out + 48, p.panel_value5);
  for (int i = 0; i < 4; ++i) out[52 + i] = p.tail_tag[i];
}

void link_status_decode(const uint8_t in[LINK_STATUS_BYTES], LinkStatusPacket& p) {
  for (int i = 0; i < 4; ++i) p.head_tag[i] = in[i];
  p.width = get_word(in + 20);
  p.height = get_word(in + 24);
  p.fps = get_word(in + 28);
  p.scan = get_word(in + 32);
  p.wifi_ch_index = get_word(in + 36);
  p.venc_bitrate = get_word(in + 40);
  // Ends at byte 46; byte 47 is skipped so the next word starts at 48.
  for (int i = 0; i < 3; ++i) p.mac_tail[i] = in[44 + i];
  p.panel_value5 = get_word(in + 48);
  for (int i = 0; i < 4; ++i) p.tail_tag[i] = in[52 + i];
}

// Needs no clearing first: four single bytes and two words fill all 12 bytes.
void link_reply_encode(const LinkReply& r, uint8_t out[LINK_REPLY_BYTES]) {
  out[0] = r.chan_req_pending;
  out[1] = r.chan_req_repeats;
  out[2] = r.chan_req_index;
  out[3] = r.chan_changed;
  put_word(out + 4, r.level);
  put_word(out + 8, r.kind);
}

void link_reply_decode(const uint8_t in[LINK_REPLY_BYTES], LinkReply& r) {
  r.chan_req_pending = in[0];
  r.chan_req_repeats = in[1];
  r.chan_req_index = in[2];
  r.chan_changed = in[3];
  r.level = get_word(in + 4);
  r.kind = get_word(in + 8);
}
