// The receiver's reassembly of RTP packets into frames: H.264 and H.265 access units into
// g_video_fifo, AAC frames into the audio FIFOs, and the parameter sets taken from the SDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/rtsp/rtp_session.h"

// The receive loop hands every datagram of the video and audio RTP sockets to
// rtp_rx_packet (rtputils.h), which hands each on here. It rebuilds H.264 (96) and H.265 (98) access units from single packets and
// fragmentation units and puts them into g_video_fifo (frame type 0, pts the RTP timestamp);
// AAC frames (97) go into g_audio_fifo and g_relay_audio_fifo. Only whole frames are passed
// on: a fragment that starts no frame and continues none (its frame's start was lost), a
// frame with a sequence gap inside it, and a frame larger than its buffer are dropped; a
// duplicate or late packet is dropped on its own. Everything but the parameter-set store
// runs on the receive thread only.

constexpr int32_t RTP_RX_FRAME_BYTES = 2073600;  // one 1920 x 1080 frame, as the FIFO's slots
// The shortest packet of each kind: its fixed fields and at least one byte of payload
// (an AAC payload holds at least its ADTS header). Anything shorter is dropped.
constexpr int32_t RTP_H264_SINGLE_MIN = 14;  // header, NAL header copy, payload
constexpr int32_t RTP_H264_FU_MIN = 15;      // header, FU indicator, FU header, payload
constexpr int32_t RTP_H265_SINGLE_MIN = 14;  // header, the NAL unit's 2-byte header
constexpr int32_t RTP_H265_FU_MIN = 16;      // header, 2-byte payload header, FU header, payload
constexpr int32_t RTP_AAC_MIN = RTP_HEADER_BYTES + ADTS_HEADER_BYTES;
// A packet at most this far behind the last one of its type is a late or repeated copy and
// is dropped; one further behind means the sender started again, and is taken.
constexpr int32_t RTP_RX_LATE_WINDOW = 32;

// The fields of the 12-byte header that the receiver reads (version, marker and the other
// bits are not read).
struct RtpHeader {
  uint8_t payload_type = 0;  // low 7 bits of byte 1
  uint16_t seq = 0;          // bytes 2-3
  uint32_t timestamp = 0;    // bytes 4-7
  uint32_t ssrc = 0;         // bytes 8-11
};

enum RtpRxMode : int32_t {
  RTP_RX_SINGLE = 0,    // the packet holds a whole frame
  RTP_RX_FRAGMENT = 1,  // a fragmentation unit
};

// What the sequence check found for a packet.
enum RtpSeqVerdict : int32_t {
  RTP_SEQ_FOLLOWS = 0,  // the next number (or the first packet of its type)
  RTP_SEQ_GAP = 1,      // packets are missing before it (or the sender started again)
  RTP_SEQ_LATE = 2,     // a repeated or late packet: dropped
};

// The last sequence number seen of one payload type.
struct RtpSeqStore {
  uint16_t last = 0;
  bool seen = false;
};

// One frame being put together. The buffer is allocated on first use and kept for the
// process, so no frame allocates.
struct RtpAssembly {
  uint8_t* buf = nullptr;
  int32_t pos = 0;         // write position = bytes of the frame so far
  bool pending = false;    // a frame is open
};

extern RtpSeqStore g_rtp_seq_h264;
extern RtpSeqStore g_rtp_seq_h265;
extern RtpSeqStore g_rtp_seq_aac;
extern RtpAssembly g_rtp_h264_frame;
extern RtpAssembly g_rtp_h265_frame;
// True from an H.264 access unit that g_video_fifo did not take until the next one that
// starts with an SPS: the units between are dropped (receive thread only).
extern bool g_rtp_h264_wait_key;

// The H.264 parameter sets from the DESCRIBE reply's "sprop-parameter-sets", each a NAL unit
// from its header byte on with its real length; len 0 = none stored. Written by the RTSP
// client's thread and read by the receive thread, both under the store's lock (through the
// calls below). A received SPS or PPS is replaced only by a stored set of the same length,
// so every frame keeps its length and its other NAL units stay where they were.
constexpr size_t RTP_RX_PARAM_SET_MAX = 256;
struct RxParamSet {
  uint8_t bytes[RTP_RX_PARAM_SET_MAX] = {};
  size_t len = 0;
};
extern RxParamSet g_rx_sps;
extern RxParamSet g_rx_pps;

// Store a parameter set taken from the SDP: 0, or -1 (the stored set stays) for an empty
// set, one longer than RTP_RX_PARAM_SET_MAX, one whose NAL header is not of an SPS (7) or
// a PPS (8), or any set while a format change waits for the new stream's first key frame.
int rtp_rx_set_sps(const uint8_t* sps, size_t len);
int rtp_rx_set_pps(const uint8_t* pps, size_t len);
// Copies of the stored sets (for the client's log).
RxParamSet rtp_rx_get_sps();
RxParamSet rtp_rx_get_pps();
// The receive loop calls this when the transmitter's video format changes, before it asks
// for the new parameter sets: the stored sets are cleared, so no set of the old format goes
// into the new stream, the frames being put together are dropped and no unit waits for a
// key frame any more. Until the new stream's first key frame (a unit that starts with an
// SPS) has come, sets from the SDP are refused (they may still be the old format's); that
// key frame's own SPS and PPS become the stored sets. Receive thread only.
void rtp_rx_format_change();
// Back to the start: no stored sets, no open frames, no sequence number seen. Receive
// thread only (or while it is stopped).
void rtp_rx_reset();

// Reads the header of a packet of `len` bytes: -1 for no packet or one shorter than the
// header, else 0.
int rtp_parse_header(RtpHeader* out, const uint8_t* packet, int32_t len);
// The sequence check of one payload type: logs gaps and disorder under the tag ("[H264]",
// "[H265]", "[AAC]") and moves the store on, except past a late copy.
RtpSeqVerdict rtp_rx_seq_check(RtpSeqStore& store, uint16_t seq, const char* tag, bool video);
// H.264: a single packet's payload (from byte 13), or a fragment's (from byte 14) with its
// FU header's S/E bits. `seq` is the packet's verdict.
int rtp_rx_h264(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                RtpSeqVerdict seq);
// H.265: a single packet's payload from its NAL header on (byte 12), or a fragment's (from
// byte 15) with its FU header's S/E bits and the NAL header byte a start fragment rebuilds.
int rtp_rx_h265(const RtpHeader& hdr, const uint8_t* payload, int32_t len, RtpRxMode mode, uint8_t fu_bits,
                uint8_t nal_header, RtpSeqVerdict seq);
// AAC: one whole ADTS frame (from byte 12).
int rtp_rx_aac(const RtpHeader& hdr, const uint8_t* payload, int32_t len);
