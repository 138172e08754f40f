// Fuzzes the receiver's RTP reassembly: the input is a run of datagrams as the receive loop
// would hand them over, each either raw bytes or a payload behind a header of one of the
// stream's payload types with a sequence number near the last one (so frames get opened,
// continued, cut and repeated), frames that begin with an SPS, parameter sets from the SDP
// and format changes.
// Nothing may read past a datagram or write past a buffer, and every frame put into the
// FIFOs must fit its slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"

namespace {

bool g_ready = false;

void init_once() {
  if (g_ready) return;
  log_set_silent(true);
  if (ringfifo_video_alloc(RINGFIFO_VIDEO_SLOT_BYTES) != 0 || ringfifo_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES) != 0 ||
      ringfifo_relay_audio_alloc(RINGFIFO_AUDIO_SLOT_BYTES) != 0) {
    abort();
  }
  g_ready = true;
}

void check_assembly(const RtpAssembly& a) {
  if (a.pos < 0 || a.pos > RTP_RX_FRAME_BYTES || (!a.pending && a.pos != 0)) abort();
}

// Empties the rings; every frame must have a size its slot holds.
void drain() {
  VideoFifoSlot v;
  while (int32_t n = ringfifo_video_get(&v)) {
    if (n < 0 || n > RINGFIFO_VIDEO_SLOT_BYTES) abort();
  }
  AudioFifoSlot a;
  while (int32_t n = ringfifo_audio_get(&a)) {
    if (n < 0 || n > RINGFIFO_AUDIO_SLOT_BYTES) abort();
  }
  while (int32_t n = ringfifo_relay_audio_get(&a)) {
    if (n < 0 || n > RINGFIFO_AUDIO_SLOT_BYTES) abort();
  }
}

void header(std::vector<uint8_t>& p, uint8_t pt, uint16_t seq, uint32_t ts) {
  const uint8_t h[12] = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                         static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
                         static_cast<uint8_t>(ts), 1, 2, 3, 4};
  p.assign(h, h + 12);
}

int rx(const std::vector<uint8_t>& p) {
  // An exact-size copy, so the sanitizer sees any read past the datagram.
  std::vector<uint8_t> exact(p);
  return rtp_rx_packet(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  rtp_rx_reset();
  static const uint8_t kTypes[4] = {RTP_PT_H264, RTP_PT_H265, RTP_PT_AAC, 99};
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::vector<uint8_t> pkt;
  size_t at = 0;
  // Each record: a control byte, a length byte, then that many bytes (fewer at the end).
  while (at + 2 <= size) {
    const uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    const uint8_t* body = data + at;
    at += len;
    switch (ctl >> 5) {
      case 0:  // raw datagram
        pkt.assign(body, body + len);
        if (rx(pkt) < -1) abort();
        break;
      case 1:  // the SDP's parameter sets, and the format change
        if (ctl & 1) rtp_rx_set_sps(body, len);
        if (ctl & 2) rtp_rx_set_pps(body, len);
        if (ctl & 4) rtp_rx_format_change();
        break;
      case 2: {  // a burst of full fragments continuing the open frame (to outgrow its buffer)
        const int count = 1 + (len ? body[0] : 0) * 8;
        const bool h265 = ctl & 1;
        for (int i = 0; i < count; ++i) {
          header(pkt, h265 ? RTP_PT_H265 : RTP_PT_H264, ++seq, ts);
          if (h265) {
            pkt.insert(pkt.end(), {98, 1, 0x13});
          } else {
            pkt.insert(pkt.end(), {0x1C, 0x05});
          }
          pkt.resize(pkt.size() + RTP_MAX_CHUNK, 0x5A);
          if (rx(pkt) != 0) abort();
        }
        break;
      }
      case 3: {  // an H.264 frame that begins with an SPS: single packet or first fragment
        header(pkt, RTP_PT_H264, ++seq, ts);
        if (ctl & 1) {
          pkt.insert(pkt.end(), {0x1C, static_cast<uint8_t>(RTP_FU_START | ((ctl & 2) ? RTP_FU_END : 0))});
        } else {
          pkt.push_back(0x00);
        }
        pkt.insert(pkt.end(), {0, 0, 0, 1, 0x67});
        pkt.insert(pkt.end(), body, body + len);
        if (rx(pkt) != 0) abort();
        break;
      }
      default: {  // a payload behind a header of one of the stream's types
        // Mostly the next number; sometimes the same, a few ahead or far behind.
        static const int kSteps[8] = {1, 1, 1, 1, 0, 2, 40, -100};
        seq = static_cast<uint16_t>(seq + kSteps[ctl & 7]);
        if (ctl & 8) ts += 3000;
        header(pkt, kTypes[(ctl >> 3) & 3], seq, ts);
        pkt.insert(pkt.end(), body, body + len);
        if (rx(pkt) < -1) abort();
        break;
      }
    }
    check_assembly(g_rtp_h264_frame);
    check_assembly(g_rtp_h265_frame);
    drain();
  }
  return 0;
}
