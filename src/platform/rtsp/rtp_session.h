// The RTP layer's sessions: the sockets of a track towards a player's RTP and RTCP ports, the
// clocks its timestamps come from (the media clock, the transmitter's video frame grid, a
// relay's map of relayed timestamps), the pacer that spaces the packets for players that
// are no own receivers, and the RTCP sender reports to such players. Also the fixed fields
// of the RTP wire form that the packetizers and the reassembly share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>
#include <vector>

constexpr int RTP_PACKET_BYTES = 1500;
constexpr int RTP_HEADER_BYTES = 12;
constexpr uint8_t RTP_PT_H264 = 96;
constexpr uint8_t RTP_PT_AAC = 97;
constexpr uint8_t RTP_PT_H265 = 98;
constexpr int ADTS_HEADER_BYTES = 7;       // without its CRC; 9 bytes with it
constexpr int32_t RTP_SESSION_TAG = 257;
// H.264 NAL unit types (a NAL header's, or an FU indicator's, low 5 bits).
constexpr uint8_t H264_NAL_SPS = 7;
constexpr uint8_t H264_NAL_PPS = 8;
constexpr uint8_t H264_NAL_FU_A = 28;
// The 2-byte payload header of an H.265 fragmentation unit: type 49, layer 0, TID 1.
constexpr uint8_t H265_FU_INDICATOR0 = 98;
constexpr uint8_t H265_FU_INDICATOR1 = 1;
constexpr uint8_t RTP_FU_START = 0x80;  // S bit of an FU header
constexpr uint8_t RTP_FU_END = 0x40;    // E bit

// The packets of one access unit for a player that is not one of the system's own receivers
// leave spaced out instead of all at once: a key frame is some 150 packets, which the
// sender's loop puts out in a quarter of a millisecond, and in a player's socket each
// datagram takes more room than its bytes (the kernel counts its whole allocation); a player
// whose buffer is the system's default (212,992 bytes) drops packets of such bursts whenever
// it does not read for a few milliseconds, as on a loaded machine, where it waits for a core
// or decodes the picture before. Spaced RTP_PACE_GAP_US apart, but all within a spread of
// at most half the frame interval (the unit's `spread_max_us`), a large unit comes at a rate
// such a player takes in, and a small one (a few packets) hardly waits. The system's own
// receivers keep the packets of a unit back to back.
constexpr uint64_t RTP_PACE_GAP_US = 100;
// The spread of a unit when the stream's frame rate is not known (half of a 60 Hz frame).
constexpr uint64_t RTP_PACE_SPREAD_DEFAULT_US = 8333;
// The spread a unit of a stream of fps frames a second may take: half its frame interval.
uint64_t rtp_pace_spread_us(double fps);
// Packets due within this of a send step leave with it (a few packets a step): the
// scheduler wakes at most this often while a unit is being paced, and on a loaded machine,
// where each wake may wait for a core, a unit does not stretch by a wait per packet.
constexpr uint64_t RTP_PACE_SLACK_US = 300;
// A step later than this (the sender waited long for a core) moves the rest of its unit on,
// so that the packets that fell due meanwhile do not leave in one burst.
constexpr uint64_t RTP_PACE_LATE_US = 1000;

// When packet k (from 0) of an access unit of `total` packets leaves, after its first:
// evenly spaced, RTP_PACE_GAP_US apart or closer, so that the last leaves at most
// spread_max_us after the first. 0 for k = 0 and for a unit of one packet.
uint64_t rtp_pace_offset_us(size_t k, size_t total, uint64_t spread_max_us = RTP_PACE_SPREAD_DEFAULT_US);
// How long the scheduler may wait (at most idle_us) before a paced packet due at due_us is
// late, at now_us; due_us 0: none is pending.
uint32_t rtp_pace_wait_us(uint64_t due_us, uint64_t now_us, uint32_t idle_us);

// The datagrams of a paced session that have not all left. Its buffers are kept, so that no
// unit allocates once they have grown to the largest.
struct RtpPacer {
  struct Unit {
    size_t first = 0;  // its first packet
    size_t count = 0;
    bool started = false;
    uint64_t start_us = 0;  // when its first packet is due
    uint64_t spread_us = RTP_PACE_SPREAD_DEFAULT_US;  // its last packet leaves at most this after its first
  };
  std::vector<uint8_t> bytes;  // the datagrams, one after another
  std::vector<size_t> ends;    // where each ends in bytes
  std::vector<Unit> units;
  size_t sent = 0;  // packets sent
  size_t sent_units = 0;
};

struct RtpSession {
  int32_t sock = -1;
  sockaddr_in peer{};         // the client's RTP port
  int32_t raw_audio = 0;      // 1: AAC as whole ADTS frames (the system's own receivers)
  // 1: the client is one of the system's own receivers and gets H.264 in the system's own
  // form (the access unit whole behind one header byte, or fragments of it); 0: any other
  // player, which gets the standard form (RFC 6184: one NAL unit per packet, or FU-A).
  int32_t own_client = 0;
  uint16_t seq = 0;           // next sequence number
  uint64_t ts_us = 0;         // the frame's time on the media clock (µs): its RTP timestamp
  uint32_t ssrc = 0;          // written big-endian: the interface address's bytes reversed
  uint8_t* pkt = nullptr;     // the packet being built (valid during one send)
  uint8_t* nal_hdr = nullptr;
  uint8_t* fu_ind = nullptr;
  uint8_t* fu_hdr = nullptr;
  int32_t tag = 0;
  // The AAC track's RTP clock: the timestamp of the next access unit, at aac_rate Hz
  // (valid once aac_ts_set).
  bool aac_ts_set = false;
  uint32_t aac_rate = 0;
  uint32_t aac_next_ts = 0;
  // The video packets of a player that is no own receiver, waiting for their time, and the
  // spread the next access unit may take (set by the scheduler from the stream's rate).
  RtpPacer pacer;
  uint64_t pace_spread_us = RTP_PACE_SPREAD_DEFAULT_US;
  // Towards a player that is no own receiver, for its RTCP sender reports (RFC 3550): the
  // packets and payload octets that have left, the RTP timestamp of the last frame sent, and
  // the stream's clock: the timestamp anchor_ts stands for the monotonic time anchor_us
  // (the moment the frame was captured, on the clock both tracks' timestamps come from).
  uint32_t sent_packets = 0;
  uint32_t sent_octets = 0;
  uint32_t last_ts = 0;
  bool anchor_set = false;
  uint32_t anchor_ts = 0;
  uint64_t anchor_us = 0;
  // The sender reports: whether the first has left, and when the last did (monotonic ms).
  bool sr_sent = false;
  uint32_t sr_ms = 0;
};

// A session towards a player that is not one of the system's own receivers: a random SSRC
// of its own and a random first sequence number (RFC 3550), so that each stream can be
// told apart and described by its own sender reports.
void rtp_session_standard(RtpSession* session);
// Notes that the frame just sent (its timestamp last_ts) was captured at the monotonic time
// capture_us: the stream's clock for its sender reports.
void rtp_session_note_clock(RtpSession* session, uint64_t capture_us);
// The RTP timestamp of the monotonic time now_us on a session's clock at rate_hz: from the
// last frame's anchor; false when the session has sent no frame yet.
bool rtp_session_ts_at(const RtpSession* session, uint64_t now_us, uint32_t rate_hz, uint32_t* ts);

// The clock of a relay's frames: the transmitter stamps both tracks from its one capture clock
// (video at 90 kHz, audio at its sampling rate), and each timestamp wraps at 2^32 ticks of
// its own rate. A relay passes the timestamps on and maps them onto its own monotonic clock
// for the sender reports, with one offset for both tracks: the first frame of either sets it
// (its capture taken as its arrival), and the other track's timestamps, which wrapped a
// different number of times, lie a whole number of wrap steps from it (2^32 ticks of the
// rate both clocks divide, some 5,965 s for 48 kHz), found from its own first frame. So both
// tracks keep the transmitter's capture clock between them, whatever the two paths delay.
struct RtpRelayClock {
  struct Stream {
    bool seen = false;
    uint32_t last_ts = 0;
    int64_t ext = 0;     // the timestamp unwrapped over the relay's life
    bool step_set = false;
    int64_t steps = 0;   // wrap steps between this track and the offset
  };
  bool set = false;
  double offset_us = 0;  // monotonic µs = a track's own µs + offset_us + steps x step
  uint32_t audio_rate = 0;
  Stream streams[2];     // 0 video, 1 audio
};
// A frame further than this from its arrival means the sender's clock started again: the
// clock is set anew from it.
constexpr uint64_t RTP_RELAY_CLOCK_JUMP_US = 5000000;
// Takes the frame of track `stream` (0 video at 90 kHz, 1 audio at rate_hz) with timestamp
// ts that arrived at the monotonic time arrival_us; gives the monotonic time its capture
// stands for.
uint64_t rtp_relay_clock_take(RtpRelayClock* clock, int stream, uint32_t ts, uint32_t rate_hz, uint64_t arrival_us);
// The timestamp of track `stream` at the monotonic time now_us; false until the track has
// been taken.
bool rtp_relay_clock_ts(const RtpRelayClock* clock, int stream, uint32_t rate_hz, uint64_t now_us, uint32_t* ts);

// ---- RTCP towards players that are not own receivers (RFC 3550) ----
// Each track sends a sender report to the player's RTCP port before its first media packet
// and then once per this interval.
constexpr uint32_t RTCP_SR_INTERVAL_MS = 2000;
constexpr uint8_t RTCP_PT_SR = 200;
constexpr uint8_t RTCP_PT_RR = 201;
constexpr uint8_t RTCP_PT_SDES = 202;
constexpr uint8_t RTCP_PT_BYE = 203;
constexpr uint8_t RTCP_PT_APP = 204;
constexpr uint8_t RTCP_SDES_CNAME = 1;
// The CNAME text of a server's reports (the item holds at most 255 bytes).
constexpr size_t RTCP_CNAME_MAX = 64;
// The longest compound packet the server sends: the sender report (28 bytes) and an SDES
// packet with one CNAME chunk.
constexpr size_t RTCP_SR_PACKET_MAX = 28 + 4 + 4 + 2 + RTCP_CNAME_MAX + 4;
// Datagrams a player's RTCP port may have queued that one pass takes and reads.
constexpr int RTCP_REPORTS_PER_PASS = 8;
constexpr int RTCP_REPORT_RECV_MAX = 2048;  // bytes of one datagram read

struct RtcpSenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;     // NTP timestamp: seconds since 1900 in the high word, the fraction in the low
  uint32_t rtp_ts = 0;  // the same moment on the stream's RTP clock
  uint32_t packets = 0;
  uint32_t octets = 0;
};
// The 64-bit NTP timestamp of a wall-clock time in microseconds since 1970.
uint64_t rtcp_ntp_time(int64_t wall_us);
// Writes the compound packet of one sender report and an SDES packet with the CNAME (cut to
// RTCP_CNAME_MAX bytes): its length, or 0 when it does not fit cap.
size_t rtcp_build_sender_report(const RtcpSenderReport& sr, const char* cname, uint8_t* out, size_t cap);

// What a compound RTCP packet from a player holds.
struct RtcpCompoundInfo {
  int sender_reports = 0;
  int receiver_reports = 0;
  int sdes = 0;
  int bye = 0;
  int other = 0;
  // The first report block, when one came: the loss it tells of.
  bool has_block = false;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;
};
// Reads a compound RTCP packet (RFC 3550 6.1): every packet version 2 with a length that
// fits, the first a sender or receiver report, padding only on the last. True when it is
// one; false (info as far as it got) for anything else.
bool rtcp_parse_compound(const uint8_t* data, size_t len, RtcpCompoundInfo* info);

struct RtcpSession {
  int32_t sock = -1;
  sockaddr_in peer{};         // the client's RTCP port, to which the socket is connected
  uint32_t local_addr = 0;    // the interface address, in the byte order of ssrc
  // The RTSP peer's address (network byte order): status replies and intercom audio are
  // taken only from it.
  uint32_t rtsp_peer_addr = 0;
  // 1 when the client is one of the system's own receivers: only their replies (link
  // level, channel requests, bad-channel reports) steer the link; any other player's are
  // dropped. Set by SETUP from the connection's own-receiver tag.
  int32_t own_client = 0;
  // The CNAME of the sender reports to a player that is no own receiver: one per RTSP
  // session, so the player knows its tracks come from one source.
  char cname[RTCP_CNAME_MAX + 1] = {};
  // Reports that player sent (valid RTCP), and datagrams that were no RTCP.
  uint32_t reports_taken = 0;
  uint32_t invalid_taken = 0;
};

// Sends a sender report for the RTP session `rtp` on its track's RTCP session: its SSRC and
// counts, the wall-clock time wall_us and the timestamp rtp_ts of that moment. 0 or -1.
int rtcp_send_sender_report(RtcpSession* rtcp, const RtpSession* rtp, uint32_t rtp_ts, int64_t wall_us);
// Takes what the player sent to the RTCP session (at most RTCP_REPORTS_PER_PASS datagrams,
// from the RTSP peer's address only): its receiver reports are read and set aside, anything
// that is no RTCP is dropped. Gives the number of datagrams taken.
int rtcp_take_reports(RtcpSession* rtcp);

// A session's socket towards the peer's port. With a local port other than 0 the socket is
// bound to that port on the unit's own address before use, so every datagram it sends comes
// from it (the server port its SETUP reply names); when that bind fails the session is not
// made and *bind_errno (if given) holds the bind's error (0 for any other failure).
RtpSession* rtp_session_create(uint32_t peer_addr, uint16_t peer_port, int32_t tag, uint16_t local_port = 0,
                               int* bind_errno = nullptr);
RtcpSession* rtcp_session_create(uint32_t peer_addr, uint16_t peer_port, uint16_t local_port = 0,
                                 int* bind_errno = nullptr);
void rtp_session_destroy(RtpSession* session);
void rtcp_session_destroy(RtcpSession* session);
void rtp_set_nonblocking(int sock);

// Writes the 12-byte RTP header (version 2, no padding, extension or CSRC).
void rtp_write_header(uint8_t* pkt, uint8_t pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc);
// One datagram to a session's peer: what the socket's send gives.
ssize_t rtp_send_to(int sock, const uint8_t* buf, size_t len, const sockaddr_in& peer);
// A datagram from outside is taken only from the RTSP peer's address.
bool rtcp_from_rtsp_peer(const RtcpSession* session, const sockaddr_in& from);
// Sends len bytes to `to`, waiting (up to 5 s at a time) while the socket takes none: 0, or
// -1 on a timeout or a lasting error.
int rtp_send_all(int sock, const uint8_t* buf, size_t len, const sockaddr_in* to);

// The RTP timestamp of a media time in microseconds on a clock of rate_hz, and back (the
// round trip gives the timestamp again).
uint32_t rtp_ts_from_us(uint64_t us, uint32_t rate_hz);
uint64_t rtp_us_from_ts(uint32_t ts, uint32_t rate_hz);

// The times a video stream's frames go out with: each frame's capture time moved to the
// nearest point of the stream's frame grid (one point every 1/fps s on the 90 kHz clock), a
// frame that would share its point with the one before taking the next point. The encoder
// keeps 3 of every 4 frames of a 60 Hz input for its 45 fps, and capture times jitter, so
// the capture times alone lie closer together than one frame period of the stated rate; a
// player that counts in frame periods (ffmpeg's 1/framerate) then sees two frames at one
// time. On the grid every frame is at least one period after the one before and never more
// than half a period (plus the lead below) from its capture time, so audio, which keeps its
// capture clock, stays lined up.
struct RtpVideoGrid {
  bool started = false;
  uint64_t step = 0;   // ticks of 90 kHz per frame
  uint64_t point = 0;  // the last frame's grid point
};
// A frame more than this many periods ahead of its capture time is put back on its own
// nearest point (the input's rate changed, or the clock went back).
constexpr uint64_t RTP_VIDEO_GRID_MAX_LEAD = 3;
uint64_t rtp_video_grid_us(RtpVideoGrid* grid, uint64_t capture_us, int32_t fps);

// One send step of a session's paced packets at the monotonic time now_us: a queued unit
// starts when its step comes, or just after the last packet of the unit before it; every
// packet due by now_us + RTP_PACE_SLACK_US leaves. A step that comes more than a gap late
// moves the rest of the unit on by its lateness, so late packets keep their spacing.
// Returns the time the next packet is due, 0 when none waits. A packet the socket refuses
// is dropped.
uint64_t rtp_pace_step(RtpSession* session, uint64_t now_us);
// Packets still waiting in a session's pacer.
size_t rtp_pace_pending(const RtpSession* session);
