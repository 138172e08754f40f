#include "platform/rtsp/rtp_reassembly.h"

#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtsputils.h"

RtpSeqStore g_rtp_seq_h264;
RtpSeqStore g_rtp_seq_h265;
RtpSeqStore g_rtp_seq_aac;
RtpAssembly g_rtp_h264_frame;
RtpAssembly g_rtp_h265_frame;
RxParamSet g_rx_sps;
RxParamSet g_rx_pps;
bool g_rtp_h264_wait_key = false;

static_assert(RTP_RX_FRAME_BYTES == RINGFIFO_VIDEO_SLOT_BYTES, "a rebuilt frame fills at most one video slot");

namespace {

// The parameter-set store's lock: g_rx_sps, g_rx_pps and the flag below.
std::mutex g_rx_param_lock;
// True from a format change until the new stream's first key frame (under g_rx_param_lock).
bool g_rx_sets_await_key = false;

bool starts_with_code4(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// An H.264 unit that begins with 00 00 00 01 and an SPS.
bool starts_with_sps(const uint8_t* p, size_t n) {
  return n >= 5 && starts_with_code4(p, n) && (p[4] & 0x1F) == H264_NAL_SPS;
}

// The end of the NAL unit whose header byte is at `from`: the first byte of the next start
// code (3 or 4 bytes, and any zero bytes before it), or n.
size_t nal_end(const uint8_t* f, size_t n, size_t from) {
  for (size_t i = from + 1; i + 3 <= n; ++i) {
    if (f[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
      continue;
    }
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
      size_t e = i;
      while (e > from + 1 && f[e - 1] == 0) --e;
      return e;
    }
  }
  return n;
}

// The header byte of the next NAL unit at or after `from`, or n.
size_t next_nal(const uint8_t* f, size_t n, size_t from) {
  for (size_t i = from; i + 3 < n; ++i) {
    if (f[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) return i + 3;
  }
  return n;
}

bool ensure_buffer(RtpAssembly& a) {
  if (a.buf) return true;
  // One buffer for the life of the process: no frame allocates.
  a.buf = new (std::nothrow) uint8_t[RTP_RX_FRAME_BYTES];
  if (!a.buf) LOG_ERR_RATE(1000, "no memory for the RTP frame buffer\n");
  return a.buf != nullptr;
}

void drop_frame(RtpAssembly& a) {
  a.pending = false;
  a.pos = 0;
}

// Opens a frame (the buffer is kept from the last one).
bool open_frame(RtpAssembly& a) {
  drop_frame(a);
  if (!ensure_buffer(a)) return false;
  a.pending = true;
  return true;
}

// Appends to the open frame; a frame that outgrows its buffer is dropped whole.
bool append_frame(RtpAssembly& a, const uint8_t* data, int32_t len) {
  if (len > RTP_RX_FRAME_BYTES - a.pos) {
    LOG_ERR("RTP frame over %d bytes dropped\n", RTP_RX_FRAME_BYTES);
    drop_frame(a);
    return false;
  }
  std::memcpy(a.buf + a.pos, data, static_cast<size_t>(len));
  a.pos += len;
  return true;
}

bool valid_param_set(const uint8_t* bytes, size_t len, uint8_t nal_type) {
  if (!bytes || len == 0 || len > RTP_RX_PARAM_SET_MAX) return false;
  return (bytes[0] & 0x80) == 0 && (bytes[0] & 0x1F) == nal_type;
}

// Under g_rx_param_lock.
void copy_param_set(RxParamSet& set, const uint8_t* bytes, size_t len) {
  std::memcpy(set.bytes, bytes, len);
  set.len = len;
}

bool store_param_set(RxParamSet& set, const uint8_t* bytes, size_t len, uint8_t nal_type) {
  if (!valid_param_set(bytes, len, nal_type)) return false;
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  if (g_rx_sets_await_key) {
    // Fetched before the new format's first key frame: the transmitter may not have encoded
    // in the new format yet, so these may be the old format's sets.
    LOG_ERR_RATE(1000, "parameter sets from before the new format's first key frame ignored\n");
    return false;
  }
  copy_param_set(set, bytes, len);
  return true;
}

// Replaces the SPS (and the PPS after it) of an access unit that begins with 00 00 00 01 and
// an SPS by the sets taken from the SDP, each only by a stored set of the same length, so the
// frame keeps its length and layout. The PPS is looked for among the NAL units before the
// first slice. A frame without a PPS there is logged (`single`: the single-packet line, else
// the fragment line).
void substitute_param_sets(uint8_t* f, size_t n, bool single) {
  if (!starts_with_sps(f, n)) return;
  const size_t sps_end = nal_end(f, n, 4);
  size_t pps_at = n, pps_end = n;
  for (size_t h = next_nal(f, n, sps_end); h < n; h = next_nal(f, n, h + 1)) {
    const uint8_t type = f[h] & 0x1F;
    if (type == H264_NAL_PPS) {
      pps_at = h;
      pps_end = nal_end(f, n, h);
      break;
    }
    if (type >= 1 && type <= 5) break;  // the picture's slices: no parameter set follows
  }
  {
    std::lock_guard<std::mutex> guard(g_rx_param_lock);
    if (g_rx_sets_await_key) {
      // The new format's first key frame: its own sets are the ones of the new stream. They
      // are kept (those that fit), and the frame goes on as it came.
      g_rx_sets_await_key = false;
      g_rx_sps.len = 0;
      g_rx_pps.len = 0;
      if (valid_param_set(f + 4, sps_end - 4, H264_NAL_SPS)) copy_param_set(g_rx_sps, f + 4, sps_end - 4);
      if (pps_at < n && valid_param_set(f + pps_at, pps_end - pps_at, H264_NAL_PPS))
        copy_param_set(g_rx_pps, f + pps_at, pps_end - pps_at);
    } else {
      if (g_rx_sps.len != 0 && g_rx_sps.len == sps_end - 4) std::memcpy(f + 4, g_rx_sps.bytes, g_rx_sps.len);
      if (pps_at < n && g_rx_pps.len != 0 && g_rx_pps.len == pps_end - pps_at) {
        std::memcpy(f + pps_at, g_rx_pps.bytes, g_rx_pps.len);
      }
    }
  }
  if (pps_at >= n) {
    if (single) {
      LOG_INFO("This NAL lost the pps!!!\n");
    } else {
      rtsp_plain("This FU_A lost the pps!!!\n");
    }
  }
}

void put_video(const uint8_t* frame, int32_t len, uint32_t timestamp) {
  if (len > 0) ringfifo_video_put(frame, len, RINGFIFO_FRAME_KEY, timestamp);
}

// An H.264 access unit into g_video_fifo. Once the FIFO has had no room for one, the units
// after it refer to a picture the decoder never gets: they would decode into damaged
// pictures up to the next key frame, and a decoder that keeps falling behind the stream
// would never show a whole picture again. So after such a drop nothing goes on until the
// next unit that starts with an SPS (the transmitter sends SPS and PPS before every IDR
// picture); the FIFO drains meanwhile, and the decoder starts again from a key frame.
void put_h264(const uint8_t* frame, int32_t len, uint32_t timestamp) {
  if (len <= 0) return;
  const bool key = starts_with_sps(frame, static_cast<size_t>(len));
  if (g_rtp_h264_wait_key && !key) return;
  const bool stored = ringfifo_video_put(frame, len, RINGFIFO_FRAME_KEY, timestamp) == 1;
  if (!stored && !g_rtp_h264_wait_key) {
    LOG_ERR_RATE(1000, "video FIFO took no frame: the frames up to the next key frame are dropped\n");
  }
  g_rtp_h264_wait_key = !stored;
}

// Ends the open H.264 frame: parameter sets substituted, then into g_video_fifo.
void finish_h264(RtpAssembly& a, const RtpHeader& hdr, bool single) {
  substitute_param_sets(a.buf, static_cast<size_t>(a.pos), single);
  put_h264(a.buf, a.pos, hdr.timestamp);
  drop_frame(a);
}

void finish_h265(RtpAssembly& a, const RtpHeader& hdr) {
  put_video(a.buf, a.pos, hdr.timestamp);
  drop_frame(a);
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

int rtp_rx_set_sps(const uint8_t* sps, size_t len) { return store_param_set(g_rx_sps, sps, len, H264_NAL_SPS) ? 0 : -1; }

int rtp_rx_set_pps(const uint8_t* pps, size_t len) { return store_param_set(g_rx_pps, pps, len, H264_NAL_PPS) ? 0 : -1; }

RxParamSet rtp_rx_get_sps() {
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  return g_rx_sps;
}

RxParamSet rtp_rx_get_pps() {
  std::lock_guard<std::mutex> guard(g_rx_param_lock);
  return g_rx_pps;
}

namespace {
void clear_param_sets(bool await_key) {
  {
    std::lock_guard<std::mutex> guard(g_rx_param_lock);
    g_rx_sps.len = 0;
    g_rx_pps.len = 0;
    g_rx_sets_await_key = await_key;
  }
  g_rtp_h264_wait_key = false;
  drop_frame(g_rtp_h264_frame);
  drop_frame(g_rtp_h265_frame);
}
}  // namespace

void rtp_rx_format_change() { clear_param_sets(true); }

void rtp_rx_reset() {
  clear_param_sets(false);
  g_rtp_seq_h264 = RtpSeqStore{};
  g_rtp_seq_h265 = RtpSeqStore{};
  g_rtp_seq_aac = RtpSeqStore{};
}

int rtp_parse_header(RtpHeader* out, const uint8_t* packet, int32_t len) {
  if (!out || !packet || len < RTP_HEADER_BYTES) return -1;
  out->payload_type = packet[1] & 0x7F;
  out->seq = get_be16(packet + 2);
  out->timestamp = get_be32(packet + 4);
  out->ssrc = get_be32(packet + 8);
  return 0;
}

RtpSeqVerdict rtp_rx_seq_check(RtpSeqStore& store, uint16_t seq, const char* tag, bool video) {
  if (!store.seen) {
    store.seen = true;
    store.last = seq;
    return RTP_SEQ_FOLLOWS;
  }
  // The distance in 16-bit arithmetic: 65,535 is followed by 0.
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - store.last));
  if (d == 1) {
    store.last = seq;
    return RTP_SEQ_FOLLOWS;
  }
  if (video) {
    LOG_NOTICE("%sRTP Header ERR,SeqOld:%d,SeqNew:%d\n", tag, store.last, seq);
    if (d >= 30) LOG_INFO("lost num >= 30 ...\n");
  } else {
    LOG_ERR("%sRTP Header ERR,SeqOld:%d,SeqNew:%d\n", tag, store.last, seq);
  }
  if (d <= 0 && d >= -RTP_RX_LATE_WINDOW) {
    if (d < 0) LOG_ERR("%sThe SeqNum disorder!!!\n", tag);
    return RTP_SEQ_LATE;  // the store keeps the newest number
  }
  store.last = seq;
  return RTP_SEQ_GAP;
}

int rtp_rx_h264(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                RtpSeqVerdict seq) {
  RtpAssembly& a = g_rtp_h264_frame;
  if (!payload || len <= 0 || seq == RTP_SEQ_LATE) return 0;
  if (mode == RTP_RX_SINGLE) {
    drop_frame(a);  // a frame whose end was lost
    if (!starts_with_sps(payload, static_cast<size_t>(len))) {
      put_h264(payload, len, hdr.timestamp);  // nothing to change: straight from the packet
      return 0;
    }
    if (!open_frame(a) || !append_frame(a, payload, len)) return 0;
    finish_h264(a, hdr, true);
    return 0;
  }
  // A frame starts on the S bit. A sender that leaves S clear still starts its frames with a
  // start code; such a fragment opens a frame only when none is open and nothing was lost
  // before it (an open frame's later fragment may begin at a NAL unit's start code).
  const bool start = (fu_bits & RTP_FU_START) != 0 ||
                     (!a.pending && seq == RTP_SEQ_FOLLOWS && starts_with_code4(payload, static_cast<size_t>(len)));
  if (start) {
    if (a.pending) LOG_ERR("FU-A End packet lost,pNalBuf is not NULL!\n");
    if (!open_frame(a)) return 0;
  } else if (!a.pending) {
    return 0;  // its frame's start was lost
  } else if (seq != RTP_SEQ_FOLLOWS) {
    drop_frame(a);  // a gap inside the frame
    return 0;
  }
  if (!append_frame(a, payload, len)) return 0;
  if (fu_bits & RTP_FU_END) finish_h264(a, hdr, false);
  return 0;
}

int rtp_rx_h265(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                uint8_t nal_header, RtpSeqVerdict seq) {
  RtpAssembly& a = g_rtp_h265_frame;
  if (!payload || len <= 0 || seq == RTP_SEQ_LATE) return 0;
  if (mode == RTP_RX_SINGLE) {
    if (!open_frame(a) || !append_frame(a, kStartCode, 4) || !append_frame(a, payload, len)) return 0;
    finish_h265(a, hdr);
    return 0;
  }
  if (fu_bits & RTP_FU_START) {
    const uint8_t head[6] = {0, 0, 0, 1, nal_header, H265_FU_INDICATOR1};
    if (!open_frame(a) || !append_frame(a, head, sizeof head)) return 0;
  } else if (!a.pending) {
    if (fu_bits & RTP_FU_END) {
      LOG_ERR("the first pack lose ,and lose it last ...\n");
    } else {
      LOG_ERR("the first pack lose ,and lose it ...\n");
    }
    return 0;
  } else if (seq != RTP_SEQ_FOLLOWS) {
    drop_frame(a);  // a gap inside the frame
    return 0;
  }
  if (!append_frame(a, payload, len)) return 0;
  if (fu_bits & RTP_FU_END) finish_h265(a, hdr);
  return 0;
}

int rtp_rx_aac(const RtpHeader& hdr, const uint8_t* payload, int32_t len) {
  // Only an ADTS frame (its sync word first) goes on to the decoder.
  if (!payload || len < ADTS_HEADER_BYTES || payload[0] != 0xFF || (payload[1] & 0xF0) != 0xF0) return 0;
  ringfifo_audio_put(payload, len, hdr.timestamp, hdr.seq);
  ringfifo_relay_audio_put(payload, len, hdr.timestamp, hdr.seq);
  return 0;
}
