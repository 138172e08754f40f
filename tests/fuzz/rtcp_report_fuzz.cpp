// Fuzzes the reading of what a player sends to a track's RTCP port (a datagram from outside,
// taken whole): the compound-packet check and the loss figures it takes from the first
// report block. The input is either the datagram itself, or (first byte odd) the fields of
// a sender report and a CNAME that the server's own builder writes, which must then read
// back as one sender report and one SDES packet, with nothing else.
// Nothing may read past the datagram; a true answer means a compound packet whose first
// packet is a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtsp/rtputils.h"

namespace {

uint32_t take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v <<= 8;
    if (n > 0) {
      v |= *p++;
      --n;
    }
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && (data[0] & 1)) {
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    RtcpSenderReport sr;
    sr.ssrc = take32(p, n);
    sr.ntp = uint64_t{take32(p, n)} << 32 | take32(p, n);
    sr.rtp_ts = take32(p, n);
    sr.packets = take32(p, n);
    sr.octets = take32(p, n);
    // The rest is the CNAME, up to its first NUL.
    std::string cname(reinterpret_cast<const char*>(p), n);
    cname = cname.substr(0, cname.find('\0'));
    uint8_t out[RTCP_SR_PACKET_MAX];
    const size_t len = rtcp_build_sender_report(sr, cname.c_str(), out, sizeof out);
    if (len == 0) std::abort();  // the largest report fits the buffer sized for it
    if (len % 4 != 0) std::abort();
    RtcpCompoundInfo info;
    if (!rtcp_parse_compound(out, len, &info)) std::abort();
    if (info.sender_reports != 1 || info.sdes != 1 || info.receiver_reports != 0 || info.bye != 0 ||
        info.other != 0 || info.has_block)
      std::abort();
    // One byte short is no compound packet.
    if (rtcp_parse_compound(out, len - 1, &info)) std::abort();
    return 0;
  }
  // The datagram in a buffer of its own size, so a read past it is seen.
  std::vector<uint8_t> dgram(data, data + size);
  RtcpCompoundInfo info;
  const bool ok = rtcp_parse_compound(dgram.data(), dgram.size(), &info);
  if (ok) {
    if (size < 8 || (dgram[0] >> 6) != 2 || (dgram[1] != RTCP_PT_SR && dgram[1] != RTCP_PT_RR)) std::abort();
    if (info.sender_reports + info.receiver_reports < 1) std::abort();
    if (info.cumulative_lost < -0x800000 || info.cumulative_lost > 0x7FFFFF) std::abort();
  }
  rtcp_parse_compound(dgram.data(), dgram.size(), nullptr);
  return 0;
}
