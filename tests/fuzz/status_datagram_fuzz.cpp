// Fuzzes the receiver's handling of the transmitter's status datagrams, as its receive loop
// hands them over from the status socket: the format follow, the channel index the receiver
// takes and saves, and the replies it sends back (a channel request while one is pending,
// the link level). The input sets the receiver's state, then holds a run of datagrams, each
// either raw bytes or a well-formed 56-byte status packet with fields chosen by the input
// (so the channel and format paths are reached, not only the length check).
// Nothing may read past a datagram; a datagram shorter than the fields it must hold changes
// nothing; the channel index stays a panel index; every reply is one whole reply record.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/device_state.h"
#include "common/log.h"
#include "common/params.h"
#include "emu/clock.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/rtsp/rtputils.h"
#include "port/port.h"

namespace {

int g_sock = -1;
sockaddr_in g_self{};

void init_once() {
  if (g_sock >= 0) return;
  setenv("KV_ROOT", "/tmp/kv210-fuzz-root", 0);
  setenv("KV_NET", "0", 0);
  log_set_silent(true);
  // The emulated board makes the unit's /plor the working directory when it starts (at the
  // first path it maps); libFuzzer names the corpus relative to the directory it was started
  // in, so that one is entered again.
  const int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string plor = port_path("/plor");
  ::mkdir(plor.c_str(), 0755);
  const std::string cfg = port_path(PARAMS_CFG_PATH);
  if (start_dir >= 0) {
    if (fchdir(start_dir) != 0) abort();
    close(start_dir);
  }
  // The follow saves the format and the channel on every change. A settings file that does
  // not load is kept as it is and refuses those writes at once, so the fuzzer does not
  // spend its time writing and syncing files; the in-memory state is what it checks.
  if (FILE* f = std::fopen(cfg.c_str(), "wb")) {
    std::fputs("[wifi]\n", f);
    std::fputc('\0', f);
    std::fputs("\n", f);
    std::fclose(f);
  }
  params_load();
  // The format follow pauses between its steps; the fuzzer does not wait (the board lets
  // the pauses pass at once).
  emu_pauses_skip(true);
  // The status socket sends its replies to the transmitter: here, back to itself.
  g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g_sock < 0) abort();
  g_self.sin_family = AF_INET;
  g_self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g_sock, reinterpret_cast<sockaddr*>(&g_self), sizeof g_self) != 0) abort();
  socklen_t len = sizeof g_self;
  if (getsockname(g_sock, reinterpret_cast<sockaddr*>(&g_self), &len) != 0) abort();
  fcntl(g_sock, F_SETFL, fcntl(g_sock, F_GETFL) | O_NONBLOCK);
}

// Every reply the receiver sent is one whole 12-byte record of a known kind, and a level
// reply carries a level of the link's scale.
void drain_replies() {
  uint8_t buf[256];
  for (;;) {
    ssize_t n = recv(g_sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      abort();
    }
    if (n != LINK_REPLY_BYTES) abort();
    LinkReply r;
    link_reply_decode(buf, r);
    if (r.kind != LINK_REPLY_CHANNEL && r.kind != LINK_REPLY_LEVEL) abort();
    if (r.kind == LINK_REPLY_LEVEL && (r.level < 0 || r.level > LINK_LEVEL_MAX)) abort();
    if (r.kind == LINK_REPLY_CHANNEL && r.chan_req_index > WIFI_CH_INDEX_MAX) abort();
  }
}

void put32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// A status packet of the transmitter's own form with fields from the input: formats near
// the limits of the follow, channel indexes in and around the panel's range.
std::vector<uint8_t> status_packet(const uint8_t* body, size_t len) {
  auto byte = [&](size_t i) -> uint8_t { return i < len ? body[i] : 0; };
  static const int32_t kWidths[] = {1920, 1280, 720, 599, 600, 4000, 4001, 0};
  static const int32_t kHeights[] = {1080, 720, 576, 480, 399, 400, 2400, 2401};
  static const int32_t kFps[] = {60, 30, 25, 50, 9, 10, 61, -1};
  static const int32_t kIndexes[] = {0, 1, 10, 13, 14, 15, -1, 255};
  LinkStatusPacket p{};
  p.head_tag = {LINK_STATUS_HEAD_TAG[0], LINK_STATUS_HEAD_TAG[1], LINK_STATUS_HEAD_TAG[2], LINK_STATUS_HEAD_TAG[3]};
  p.width = kWidths[byte(0) & 7];
  p.height = kHeights[(byte(0) >> 3) & 7];
  p.fps = kFps[byte(1) & 7];
  p.scan = (byte(1) >> 3) & 1;
  p.wifi_ch_index = (byte(1) & 0x80) ? static_cast<int32_t>(byte(2)) - 2 : kIndexes[(byte(1) >> 4) & 7];
  p.venc_bitrate = byte(3) % 10;
  p.mac_tail = {byte(4), byte(5), byte(6)};
  p.panel_value5 = byte(7);
  p.tail_tag = {LINK_STATUS_TAIL_TAG[0], LINK_STATUS_TAIL_TAG[1], LINK_STATUS_TAIL_TAG[2], LINK_STATUS_TAIL_TAG[3]};
  std::vector<uint8_t> wire(LINK_STATUS_BYTES);
  link_status_encode(p, wire.data());
  // Sometimes a raw 32-bit value over one of the six fields from byte 20 (a format or an
  // index of any value).
  if (byte(8) & 1) {
    const uint32_t raw = static_cast<uint32_t>(byte(9)) | static_cast<uint32_t>(byte(10)) << 8 |
                         static_cast<uint32_t>(byte(11)) << 24;
    put32(wire.data() + 20 + 4 * ((byte(8) >> 1) % 6), static_cast<int32_t>(raw));
  }
  // Sometimes cut to a length around the fields the loop reads.
  if (byte(8) & 0x80) wire.resize(40 + byte(12) % 17);
  return wire;
}

// The receiver's state as it is before a run of the receive loop.
void reset_state(const uint8_t* data, size_t size) {
  auto byte = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  g_device.dev_type = (byte(0) & 1) ? DEV_RX_NET : DEV_RX;
  g_device.link_status = LinkStatusPacket{};
  hal_video_store(g_device.video_info, HalVideoFormat{1080, 1920, 60, 0});
  hal_video_store(g_device.stream_video_info, (byte(0) & 2) ? HalVideoFormat{} : HalVideoFormat{1080, 1920, 60, 0});
  g_device.stream_active = (byte(0) >> 2) & 1;
  g_device.wifi_ch_index = static_cast<uint8_t>(byte(1) % 14);
  g_device.wifi_channel = 0;
  g_device.link_reply.chan_req_pending = (byte(0) >> 3) & 1;
  g_device.link_reply.chan_req_repeats = static_cast<uint8_t>(byte(2) % 11);
  g_device.link_reply.chan_req_index = static_cast<uint8_t>(byte(3) % 14);
  g_device.link_reply.chan_changed = 0;
  g_device.link_reply.level = 0;
  g_device.link_reply.kind = LINK_REPLY_LEVEL;
  g_device.link_level = byte(4) % (LINK_LEVEL_MAX + 1);
  g_device.venc_bitrate = 8;
  g_device.wifi_chn_changed = 0;
  g_chn_change_seen = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  drain_replies();
  constexpr size_t kStateBytes = 5;
  reset_state(data, size);
  size_t at = size < kStateBytes ? size : kStateBytes;

  RecvLoopState st;
  rtspclient_recv_init(&st, &g_sock, 1, -1);
  const uint8_t repeats_before = g_device.link_reply.chan_req_repeats;
  // Each record: a control byte, a length byte, then that many bytes (fewer at the end).
  while (at + 2 <= size) {
    const uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    const uint8_t* body = data + at;
    at += len;
    // An exact-size copy, so the sanitizer sees any read past the datagram.
    std::vector<uint8_t> dgram = (ctl & 1) ? status_packet(body, len) : std::vector<uint8_t>(body, body + len);
    // Sometimes the link level changes between datagrams, as the ping thread changes it.
    if (ctl & 2) g_device.link_level = (ctl >> 4) % (LINK_LEVEL_MAX + 1);

    uint8_t before[LINK_STATUS_BYTES];
    link_status_encode(g_device.link_status, before);
    const uint8_t index_before = g_device.wifi_ch_index;
    rtspclient_status_packet(&st, g_sock, dgram.empty() ? nullptr : dgram.data(), dgram.size(), g_self);

    uint8_t after[LINK_STATUS_BYTES];
    link_status_encode(g_device.link_status, after);
    if (dgram.size() < LINK_STATUS_USED_BYTES) {
      // Too short: dropped whole.
      if (std::memcmp(before, after, sizeof before) != 0 || g_device.wifi_ch_index != index_before) abort();
    } else {
      // The record is the old one with the datagram's bytes over it, as many as it has
      // room for; nothing else in the handling changes it.
      uint8_t merged[LINK_STATUS_BYTES];
      std::memcpy(merged, before, sizeof merged);
      std::memcpy(merged, dgram.data(), dgram.size() < sizeof merged ? dgram.size() : sizeof merged);
      LinkStatusPacket expect{};
      link_status_decode(merged, expect);
      uint8_t want[LINK_STATUS_BYTES];
      link_status_encode(expect, want);
      if (std::memcmp(after, want, sizeof want) != 0) abort();
    }
    if (g_device.wifi_ch_index > WIFI_CH_INDEX_MAX) abort();
    if (g_device.dev_type == DEV_RX && (g_device.wifi_channel < 0 || g_device.wifi_channel > WIFI_CH_INDEX_MAX)) abort();
    if (g_device.link_reply.chan_req_repeats > repeats_before) abort();
    drain_replies();
  }
  return 0;
}
