// Fuzzes the receiver's RTSP client on the reading side: after each request the client
// sends, the transmitter's bytes arrive on its connection in pieces (each piece one read, as
// TCP segments would bring them), so responses are split, merged, pipelined, late against
// the request's CSeq, cut or too long. Each whole response is evaluated (status line, CSeq,
// Session, Transport, the parameter sets of a session description). A piece is raw bytes or
// one of the lines a response is made of, with numbers near the client's own CSeq and sets
// encoded from the input, so the evaluation is reached and not only the framing.
// Nothing may read or write outside the response buffer, a response taken is at most one
// buffer long, only a 200 reply counts as one, and a stored parameter set fits its store and
// is of its kind. The base64 decoder and the parameter-set taker also run on the raw input.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "emu/net/net.h"
#include "platform/rtsp/rtspclient.h"
#include "platform/rtsp/rtputils.h"

namespace {

bool g_ready = false;

void init_once() {
  if (g_ready) return;
  setenv("KV_ROOT", "/tmp/kv210-fuzz-root", 0);
  setenv("KV_NET", "0", 0);
  log_set_silent(true);
  // Every round ends with an empty message, which the client reads as the end of what the
  // connection holds for now, so it never waits for more; should it wait all the same, not
  // for long.
  emu_net_cap_answer_waits(2);
  g_ready = true;
}

// What the client sent: read and dropped, so its sends never block.
void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void check_param_set(const RxParamSet& set, uint8_t type) {
  if (set.len > RTP_RX_PARAM_SET_MAX) abort();
  if (set.len > 0 && (set.bytes[0] & 0x1F) != type) abort();
}

// Reads responses until none is whole; at most `max` of them.
void read_responses(int fd, int max) {
  for (int i = 0; i < max; ++i) {
    int r = rtspclient_read_response(fd);
    const char* resp = rtspclient_last_response();
    const size_t len = std::strlen(resp);
    if (len > RTSP_CLIENT_RESPONSE_BYTES) abort();
    if (r != 0 && r != 1) abort();
    if (r == 1 && std::strncmp(resp, "RTSP/1.0 200 OK", 15) != 0) abort();
    check_param_set(rtp_rx_get_sps(), 7);
    check_param_set(rtp_rx_get_pps(), 8);
    if (len == 0) return;
  }
}

std::string base64(const uint8_t* p, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Takes bytes of the input in order; zeros once it is used up.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  size_t take(size_t n, const uint8_t** p) {
    if (n > size - at) n = size - at;
    *p = data + at;
    at += n;
    return n;
  }
};

// Two parameter sets as a session description carries them, each with the NAL header of an
// SPS or a PPS (or the other's), of sizes up to past the store, from the input.
std::string fmtp_line(Reader& in) {
  const uint8_t sizes = in.byte();
  std::vector<uint8_t> sps(1 + (sizes & 0x0F) * 20), pps(1 + (sizes >> 4) * 3);
  const uint8_t kinds = in.byte();
  sps[0] = (kinds & 1) ? 0x68 : 0x67;
  pps[0] = (kinds & 2) ? 0x67 : 0x68;
  for (size_t i = 1; i < sps.size(); ++i) sps[i] = static_cast<uint8_t>(kinds + i);
  for (size_t i = 1; i < pps.size(); ++i) pps[i] = static_cast<uint8_t>(kinds ^ i);
  return "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + base64(sps.data(), sps.size()) + "," +
         base64(pps.data(), pps.size()) + ";\r\n";
}

// One of the lines a response is made of, or a whole response; `sel` chooses it, the input
// gives its numbers.
std::string response_piece(uint8_t sel, Reader& in) {
  const uint32_t cseq = g_rtspclient_cseq;
  // Around the CSeq of the request just sent: late ones, this one, one ahead.
  auto near_cseq = [&] { return static_cast<unsigned>(cseq + static_cast<uint32_t>(static_cast<int8_t>(in.byte()) / 32)); };
  char line[192];
  switch (sel % 12) {
    case 0: return "RTSP/1.0 200 OK\r\n";
    case 1: return "RTSP/1.0 454 Session Not Found\r\n";
    case 2: std::snprintf(line, sizeof line, "CSeq: %u\r\n", near_cseq()); return line;
    case 3: std::snprintf(line, sizeof line, "Session: %d\r\n", static_cast<int8_t>(in.byte()) * 1000003); return line;
    case 4: std::snprintf(line, sizeof line, "Content-Length: %d\r\n", static_cast<int>(in.byte()) * 17 - 64); return line;
    case 5: {
      const int rtp = 6970 + in.byte() * 2;
      std::snprintf(line, sizeof line, "Transport: RTP/AVP;unicast;client_port=52741-52742;server_port=%d-%d\r\n", rtp,
                    rtp + 1);
      return line;
    }
    case 6: return "\r\n";
    case 7: return "Content-Type: application/sdp\r\n";
    case 8: return fmtp_line(in);
    case 9: {
      // The key with whatever the input holds behind it, up to the line end.
      const uint8_t* p = nullptr;
      size_t n = in.take(in.byte() % 64, &p);
      return "sprop-parameter-sets=" + std::string(reinterpret_cast<const char*>(p), n) + "\r\n";
    }
    case 10: {
      // A whole reply, its body a session description with the parameter sets.
      std::string body = "v=0\r\nm=video 0 RTP/AVP 96\r\n" + fmtp_line(in);
      std::snprintf(line, sizeof line, "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\nContent-Length: %zu\r\n\r\n",
                    near_cseq(), static_cast<unsigned>(in.byte()), body.size());
      return line + body;
    }
    default: return "Cseq : 1\r\nSESSION:\t7\r\ncontent-length:0\r\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  // A descriptor the client never read from: whatever an earlier input left in its input
  // buffer is forgotten.
  rtspclient_read_response(-1);
  rtp_rx_reset();
  g_rtspclient_cseq = 0;
  g_rtspclient_session = 0;

  // Message boundaries stand for the reads: each piece is what one read returns (a piece
  // larger than the room left in the client's buffer is cut to it, as if the rest never came).
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
  const int client = sv[0], server = sv[1];

  static const char* const kMethods[8] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "OPTIONS", nullptr, nullptr};
  Reader in{data, size};
  // Each round: a control byte (the request sent first, the SETUP track, the number of
  // pieces), then per piece a selector byte: below 0x80 that many raw bytes of the input
  // (0: more than the buffer holds), else one of the response's lines or a whole response.
  while (in.more()) {
    const uint8_t ctl = in.byte();
    if (const char* method = kMethods[ctl & 7]) {
      g_rtspclient_track = (ctl >> 3) & 3;  // 3: a track the client refuses to set up
      rtspclient_send_request(client, method);
      drain(server);
    }
    const int pieces = 1 + (ctl >> 5);
    for (int p = 0; p < pieces && in.more(); ++p) {
      const uint8_t sel = in.byte();
      std::string piece;
      if (sel >= 0x80) {
        piece = response_piece(sel, in);
      } else {
        const uint8_t* raw = nullptr;
        size_t n = in.take(sel == 0 ? RTSP_CLIENT_RESPONSE_BYTES + 1 : sel, &raw);
        piece.assign(reinterpret_cast<const char*>(raw), n);
      }
      if (!piece.empty() && send(server, piece.data(), piece.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN) abort();
    }
    if (send(server, "", 0, MSG_DONTWAIT) < 0 && errno != EAGAIN) abort();
    read_responses(client, pieces + 1);
  }
  // The connection ends: what is left is read to its end.
  shutdown(server, SHUT_WR);
  read_responses(client, 16);
  close(client);
  close(server);

  // The decoders on their own, over the raw input as text.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first zero byte, as the client's buffers hold it
  std::vector<uint8_t> out(RX_PARAM_SET_BYTES);
  int n = base64_decode(text.c_str(), out.data(), out.size());
  if (n < -1 || n > static_cast<int>(out.size())) abort();
  rtspclient_take_param_sets(text.c_str());
  check_param_set(rtp_rx_get_sps(), 7);
  check_param_set(rtp_rx_get_pps(), 8);
  return 0;
}
