#include "platform/rtsp/rtp_packetizer.h"

#include <cstring>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/queues/rtsp_sdp.h"

namespace {
// The start code at i (00 00 01, or 00 00 00 01): its length, else 0.
size_t start_code_at(const uint8_t* p, size_t n, size_t i) {
  if (i + 3 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
  if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
  return 0;
}

// Appends the payloads of one NAL unit (au[from, from + n)).
void packetize_nal(const uint8_t* au, size_t from, size_t n, size_t max_payload, std::vector<H264Payload>& out) {
  if (n == 0) return;
  if (n <= max_payload) {
    H264Payload p;
    p.offset = from;
    p.len = n;
    out.push_back(p);
    return;
  }
  const uint8_t h = au[from];
  const size_t chunk_max = max_payload - 2;
  size_t pos = from + 1;  // the NAL header travels in the FU indicator and header
  const size_t end = from + n;
  bool first = true;
  while (pos < end) {
    const size_t chunk = end - pos < chunk_max ? end - pos : chunk_max;
    const bool last = pos + chunk == end;
    H264Payload p;
    p.head[0] = static_cast<uint8_t>((h & 0xE0) | H264_NAL_FU_A);
    p.head[1] = static_cast<uint8_t>((first ? RTP_FU_START : 0) | (last ? RTP_FU_END : 0) | (h & 0x1F));
    p.head_len = 2;
    p.offset = pos;
    p.len = chunk;
    out.push_back(p);
    pos += chunk;
    first = false;
  }
}
}  // namespace

size_t h264_packetize_rfc6184(const uint8_t* au, size_t len, size_t max_payload, std::vector<H264Payload>& out) {
  out.clear();
  if (!au || len == 0 || max_payload < 3) return 0;
  // The first start code; an access unit without one is one NAL unit.
  size_t i = 0;
  size_t sc = 0;
  while (i < len && (sc = start_code_at(au, len, i)) == 0) ++i;
  if (i == len) {
    packetize_nal(au, 0, len, max_payload, out);
  } else {
    size_t nal = i + sc;
    for (;;) {
      // The next start code after this NAL unit's first byte.
      size_t j = nal;
      size_t next_sc = 0;
      while (j < len && (next_sc = start_code_at(au, len, j)) == 0) ++j;
      size_t end = j;
      // Zero bytes before the next start code are not part of this unit.
      while (end > nal && au[end - 1] == 0 && j < len) --end;
      if (end > nal) packetize_nal(au, nal, end - nal, max_payload, out);
      if (j >= len) break;
      nal = j + next_sc;
    }
  }
  if (!out.empty()) out.back().marker = true;
  return out.size();
}

namespace {
// The system's own form: the access unit behind a copy of its first byte, in one packet or
// in fragments that say the type of that byte (transmitters send it from its first byte,
// receivers from its second).
int send_h264_own(RtpSession* s, const uint8_t* frame, int32_t len, uint32_t ts) {
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  s->pkt = pkt;
  const uint8_t h = frame[0];
  const bool tx = dev_is_tx(g_device.dev_type);
  const uint8_t* payload = tx ? frame : frame + 1;
  int32_t n = tx ? len : len - 1;
  int result = 0;
  if (n <= RTP_MAX_CHUNK) {
    rtp_write_header(pkt, RTP_PT_H264, true, s->seq++, ts, s->ssrc);
    s->nal_hdr = pkt + 12;
    *s->nal_hdr = h;
    std::memcpy(pkt + 13, payload, static_cast<size_t>(n));
    if (rtp_send_to(s->sock, pkt, static_cast<size_t>(13 + n), s->peer) < 0) result = -1;
  } else {
    s->fu_ind = pkt + 12;
    s->fu_hdr = pkt + 13;
    *s->fu_ind = static_cast<uint8_t>((h & 0xE0) | H264_NAL_FU_A);
    bool first = true;
    while (n > 0) {
      bool last = n <= RTP_MAX_CHUNK;
      rtp_write_header(pkt, RTP_PT_H264, last, s->seq++, ts, s->ssrc);
      *s->fu_hdr = static_cast<uint8_t>((first ? RTP_FU_START : 0) | (last ? RTP_FU_END : 0) | (h & 0x1F));
      int32_t chunk = last ? n : RTP_MAX_CHUNK;
      std::memcpy(pkt + 14, payload, static_cast<size_t>(chunk));
      if (rtp_send_to(s->sock, pkt, static_cast<size_t>(14 + chunk), s->peer) < 0) {
        result = -1;
        break;
      }
      payload += chunk;
      n -= chunk;
      first = false;
    }
  }
  s->pkt = s->nal_hdr = s->fu_ind = s->fu_hdr = nullptr;
  return result;
}

// The standard form for every other player: the packets go into the session's pacer.
int send_h264_standard(RtpSession* s, const uint8_t* frame, int32_t len, uint32_t ts) {
  // One layout per scheduler thread, kept so that no frame allocates.
  static thread_local std::vector<H264Payload> layout;
  if (h264_packetize_rfc6184(frame, static_cast<size_t>(len), RTP_MAX_CHUNK, layout) == 0) return -1;
  RtpPacer& q = s->pacer;
  if (q.sent == q.ends.size()) {
    // Everything before has left: the buffers start again from their beginning.
    q.bytes.clear();
    q.ends.clear();
    q.units.clear();
    q.sent = q.sent_units = 0;
  }
  RtpPacer::Unit unit;
  unit.first = q.ends.size();
  unit.count = layout.size();
  unit.spread_us = s->pace_spread_us;
  uint8_t head[RTP_HEADER_BYTES];
  for (const H264Payload& p : layout) {
    rtp_write_header(head, RTP_PT_H264, p.marker, s->seq++, ts, s->ssrc);
    q.bytes.insert(q.bytes.end(), head, head + RTP_HEADER_BYTES);
    q.bytes.insert(q.bytes.end(), p.head, p.head + p.head_len);
    q.bytes.insert(q.bytes.end(), frame + p.offset, frame + p.offset + p.len);
    q.ends.push_back(q.bytes.size());
  }
  q.units.push_back(unit);
  return 0;
}
}  // namespace
int rtp_send_h264(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  // The frame's capture time at 90 kHz: every packet of the access unit carries it, and
  // frames sent together keep their own times.
  const uint32_t ts = rtp_ts_from_us(s->ts_us, 90000);
  s->last_ts = ts;
  return s->own_client == 1 ? send_h264_own(s, frame, len, ts) : send_h264_standard(s, frame, len, ts);
}

namespace {
// What of an ADTS frame the AAC-hbr form needs: the header's length (7 bytes, 9 with its
// CRC) and the sampling rate. False for a frame that is not one ADTS frame holding one
// raw data block, which cannot go out as one AU.
bool adts_frame_info(const uint8_t* frame, int32_t len, int32_t* header_len, uint32_t* rate) {
  if (len < ADTS_HEADER_BYTES || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return false;
  const int32_t header = (frame[1] & 0x01) ? ADTS_HEADER_BYTES : ADTS_HEADER_BYTES + 2;
  if (len < header || (frame[6] & 0x03) != 0) return false;
  *header_len = header;
  *rate = static_cast<uint32_t>(aac_sample_rate((frame[2] >> 2) & 0x0F));
  return true;
}

// The AAC track's RTP timestamp for the next access unit (RFC 3640: the sampling instant of
// its first sample, on a clock of the sampling rate). The unit's own time is its capture
// time (on a relay, the time the transmitter stamped it with), on the clock the video's
// timestamps come from, so the two tracks stay on one base. Consecutive units of a steady
// stream are counted 1024 samples apart, so the rounding of a time to the clock's ticks
// never makes a unit step by 1023 or 1025; a unit whose own time lies further from the
// count than AAC_CLOCK_SLACK_SAMPLES is stamped with its own time and counted on from there.
// So a lost unit leaves its gap in the timestamps: a player that syncs the tracks by the
// timestamps (such as a relay, which hears no sender reports from its transmitter) plays
// the sound after the gap with the pictures captured with it.
uint32_t aac_timestamp(RtpSession* s, uint32_t rate) {
  const uint32_t clock = rtp_ts_from_us(s->ts_us, rate);
  const int32_t off = static_cast<int32_t>(clock - s->aac_next_ts);
  const int32_t slack = static_cast<int32_t>(AAC_CLOCK_SLACK_SAMPLES);  // ticks are samples
  if (!s->aac_ts_set || s->aac_rate != rate || off > slack || -off > slack) {
    s->aac_ts_set = true;
    s->aac_rate = rate;
    s->aac_next_ts = clock;
  }
  const uint32_t ts = s->aac_next_ts;
  s->aac_next_ts += AAC_FRAME_SAMPLES;
  return ts;
}
}  // namespace

int rtp_send_aac(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  int32_t header = 0;
  uint32_t rate = 0;
  const bool adts = adts_frame_info(frame, len, &header, &rate);
  // Whole frames go out with their ADTS header; the AAC-hbr form needs one to strip.
  if (s->raw_audio == 1) {
    if (len > RTP_PACKET_BYTES - RTP_HEADER_BYTES) return -1;
  } else if (!adts || len - header + 16 > RTP_PACKET_BYTES) {
    LOG_ERR_RATE(1000, "RTP AAC: a frame of %d bytes is not one ADTS frame of one AU, not sent\n", len);
    return -1;
  }
  if (rate == 0) rate = static_cast<uint32_t>(aac_sample_rate(AAC_NOTE_SF_INDEX_START));
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  s->last_ts = aac_timestamp(s, rate);
  rtp_write_header(pkt, RTP_PT_AAC, true, s->seq++, s->last_ts, s->ssrc);
  size_t total;
  if (s->raw_audio == 1) {
    std::memcpy(pkt + 12, frame, static_cast<size_t>(len));
    total = static_cast<size_t>(12 + len);
  } else {
    // RFC 3640 AAC-hbr: AU-headers-length 16 bits, one AU-header (13-bit size, 3-bit index
    // 0), then the raw AU without its ADTS header.
    uint32_t au = static_cast<uint32_t>(len - header);
    pkt[12] = 0x00;
    pkt[13] = 0x10;
    pkt[14] = static_cast<uint8_t>((au >> 5) & 0xFF);
    pkt[15] = static_cast<uint8_t>((au << 3) & 0xFF);
    std::memcpy(pkt + 16, frame + header, au);
    total = static_cast<size_t>(16 + au);
  }
  if (rtp_send_to(s->sock, pkt, total, s->peer) < 0) {
    LOG_INFO("Failed to send!\n");
    return -1;
  }
  ++s->sent_packets;
  s->sent_octets += static_cast<uint32_t>(total - RTP_HEADER_BYTES);
  return 0;
}
int rtp_send_h265(RtpSession* s, const uint8_t* frame, int32_t len) {
  if (!s || !frame || len <= 0) return -1;
  int32_t skip = 4;
  if (len >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1) {
    skip = 4;
  } else if (len >= 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1) {
    skip = 3;
  } else {
    uint8_t b[5] = {};
    std::memcpy(b, frame, static_cast<size_t>(len < 5 ? len : 5));
    LOG_ERR("Unknow H265 Nalu Head:%x %x %x %x %x\n", b[0], b[1], b[2], b[3], b[4]);
  }
  if (len < skip + 2) return -1;  // no room for the 2-byte NAL header
  const uint8_t* nal = frame + skip;
  int32_t nal_len = len - skip;
  const uint32_t ts = rtp_ts_from_us(s->ts_us, 90000);
  uint8_t pkt[RTP_PACKET_BYTES] = {};
  if (nal_len + RTP_HEADER_BYTES <= RTP_PACKET_BYTES) {
    bool marker = nal[0] == 38 || nal[0] == 2;
    rtp_write_header(pkt, RTP_PT_H265, marker, s->seq++, ts, s->ssrc);
    std::memcpy(pkt + 12, nal, static_cast<size_t>(nal_len));
    if (rtp_send_all(s->sock, pkt, static_cast<size_t>(12 + nal_len), &s->peer) != 0) {
      LOG_ERR("RTP video send error\n");
      return -1;
    }
    return 0;
  }
  const uint8_t type = (nal[0] >> 1) & 0x3F;
  const uint8_t* p = nal + 2;
  int32_t n = nal_len - 2;
  bool first = true;
  while (n > 0) {
    bool last = n <= RTP_H265_MAX_CHUNK;
    int32_t chunk = last ? n : RTP_H265_MAX_CHUNK;
    rtp_write_header(pkt, RTP_PT_H265, last, s->seq++, ts, s->ssrc);
    pkt[12] = H265_FU_INDICATOR0;
    pkt[13] = H265_FU_INDICATOR1;
    pkt[14] = static_cast<uint8_t>((first ? RTP_FU_START : 0) | (last ? RTP_FU_END : 0) | type);
    std::memcpy(pkt + 15, p, static_cast<size_t>(chunk));
    if (rtp_send_all(s->sock, pkt, static_cast<size_t>(15 + chunk), &s->peer) != 0) {
      LOG_ERR("RTP video send error\n");
      return -1;
    }
    p += chunk;
    n -= chunk;
    first = false;
  }
  return 0;
}
