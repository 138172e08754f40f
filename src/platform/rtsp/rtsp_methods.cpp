#include "platform/rtsp/rtsp_methods.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "common/params.h"
#include "platform/queues/ringfifo.h"
#include "platform/rtsp/rtputils.h"
#include "platform/rtsp/rtsputils.h"
#include "platform/rtsp/send_scheduler.h"
#include "platform/queues/rtsp_sdp.h"
#include "port/port.h"


using namespace rtsp_server;

// ==== server: methods ====

namespace {
std::mutex g_session_id_lock;

// The Session header's number, or -1 when the request has none. False when it is there
// but unreadable.
bool request_session_id(RtspConnection* c, int32_t* id, bool* present) {
  const char* s = find_in_request(c, "Session");
  *present = s != nullptr;
  *id = -1;
  return !s || read_session_at(s, id);
}

// Whether one header line of the request (its CR LF or LF aside) is `line` exactly: the own
// receivers' tag is a line of its own, so a line that only holds it (a longer tag, a tag
// inside another header) is another client's. The header ends at the first empty line:
// what follows is the request's body, which is the client's data, not a header.
bool request_has_line(const char* text, const std::string& line) {
  if (line.empty()) return false;
  for (const char* p = text; p && *p;) {
    const char* end = std::strchr(p, '\n');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0 && p[len - 1] == '\r') --len;
    if (len == 0) return false;
    if (len == line.size() && std::memcmp(p, line.data(), len) == 0) return true;
    p = end ? end + 1 : nullptr;
  }
  return false;
}

// Parses "client_port=a[-b]" of a Transport value; b defaults to a + 1.
bool parse_client_ports(const char* value, int32_t* rtp, int32_t* rtcp) {
  const char* p = std::strstr(value, "client_port");
  if (!p) return false;
  p += std::strlen("client_port");
  if (*p != '=') return false;
  ++p;
  auto number = [](const char*& q, int32_t* out) {
    if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
      v = v * 10 + (*q++ - '0');
      if (v > 65535) return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
  };
  if (!number(p, rtp)) return false;
  if (*p == '-') {
    ++p;
    if (!number(p, rtcp)) return false;
  } else {
    *rtcp = *rtp + 1;
  }
  return *rtp >= 1 && *rtp <= 65535 && *rtcp >= 1 && *rtcp <= 65535;
}
}  // namespace

int32_t rtsp_new_session_id() {
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(g_session_id_lock);
  return static_cast<int32_t>(gen() % 214748u) + 1;
}

void rtsp_ntp_time_string(char* text, size_t size) {
  // Single precision, as the unit computes it: a multiple of 256 seconds.
  float t = static_cast<float>(port_wall_time());
  t += 2208988800.0f;
  std::snprintf(text, size, "%.0f", static_cast<double>(t));
}

int rtsp_build_sdp(RtspConnection* conn, char* sdp, size_t sdp_size, char* addr, size_t addr_size) {
  bool have_addr = false;
  for (const char* name : {"eth1", "wlan0"}) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (port_if_ioctl(conn->fd, SIOCGIFADDR, &ifr) == 0 &&
        sock_ntop_host(&ifr.ifr_addr, sizeof(sockaddr_in), addr, addr_size)) {
      have_addr = true;
      break;
    }
  }
  if (!have_addr) {
    LOG_ERR("Failed to get host eth0 or wlan0 ip\n");
    // The address the client reached us on.
    std::snprintf(addr, addr_size, "%s", local_addr_text(conn->fd).c_str());
  }
  char t[32];
  rtsp_ntp_time_string(t, sizeof t);
  char plid[SDP_PROFILE_LEVEL_ID_SIZE] = "";
  char sps[SDP_PARAM_BASE64_SIZE] = "";
  char pps[SDP_PARAM_BASE64_SIZE] = "";
  // Every player gets the stream's parameter sets: a standard player cannot decode without
  // them until an in-band SPS and PPS come.
  rtsp_get_sdp_params(plid, sizeof plid, sps, sizeof sps, pps, sizeof pps);
  if (conn->own_client) {
    LOG_INFO("The Client is plor device,so must send sps and pps \n");
  } else {
    LOG_INFO("The Client is other device,sps and pps sent too\n");
  }
  // The stream's frame rate: the encoder's on a transmitter (its frames' timestamps lie on
  // that rate's grid), on a relay the rate the relayed frames' timestamps show; before the
  // first frames the rate the encoder takes for the input (none known: 60).
  char framerate[16];
  const int32_t stream_fps = hal_stream_fps(hal_video_load(g_device.video_info));
  if (dev_is_tx(g_device.dev_type)) {
    std::snprintf(framerate, sizeof framerate, "%d", stream_fps > 0 ? static_cast<int>(stream_fps) : 60);
  } else {
    rtsp_sdp_framerate_text(framerate, sizeof framerate, stream_fps);
  }
  // The audio line: the AudioSpecificConfig's first two bytes (audio object type = ADTS
  // profile + 1 in 5 bits, the sampling index in 4, the channel configuration in 4), and an
  // RTP clock and channel count that match it (RFC 3640: the clock is the sampling rate).
  const int32_t profile = g_aac_profile, sf = g_aac_sf_index, ch = g_aac_channels;
  const unsigned b1 = static_cast<unsigned>(((profile + 1) << 3) | (sf >> 1)) & 0xFF;
  const unsigned b2 = static_cast<unsigned>(((sf & 1) << 7) | (ch << 3)) & 0xFF;
  const int32_t rate = aac_sample_rate(sf) ? aac_sample_rate(sf) : aac_sample_rate(AAC_NOTE_SF_INDEX_START);
  char rtpmap[48];
  if (aac_channel_count(ch) > 0) {
    std::snprintf(rtpmap, sizeof rtpmap, "MPEG4-GENERIC/%d/%d", rate, aac_channel_count(ch));
  } else {
    std::snprintf(rtpmap, sizeof rtpmap, "MPEG4-GENERIC/%d", rate);
  }
  // A standard player is told the address of the session (RFC 4566 asks for a c= line) and
  // the stream type of the AAC track (5, audio: RFC 3640 requires it); the system's own
  // receivers get the description as it always was.
  char connection[80] = "";
  if (!conn->own_client) std::snprintf(connection, sizeof connection, "c=IN IP4 %s\r\n", addr);
  const char* stream_type = conn->own_client ? "" : "streamType=5;";
  int n = std::snprintf(sdp, sdp_size,
                        "v=0\r\n"
                        "o=- %s 1 IN IP4 %s\r\n"
                        "s=plor RTSP Server\r\n"
                        "%s"
                        "t=0 0\r\n"
                        "m=video 0 RTP/AVP 96\r\n"
                        "a=rtpmap:96 H264/90000\r\n"
                        "a=framerate:%s\r\n"
                        "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s;\r\n"
                        "a=control:track0\r\n"
                        "m=audio 0 RTP/AVP 97\r\n"
                        "a=rtpmap:97 %s\r\n"
                        "a=fmtp:97 %sprofile-level-id=1;mode=AAC-hbr;sizelength=13; indexlength=3; "
                        "indexdeltalength=3; config=%02x%02x\r\n"
                        "a=control:track1\r\n",
                        t, addr, connection, framerate, plid, sps, pps, rtpmap, stream_type, b1, b2);
  return n > 0 && static_cast<size_t>(n) < sdp_size ? 0 : -1;
}

int send_describe_reply(RtspConnection* conn, const char* object, const char* sdp, const char* addr) {
  constexpr size_t kSize = 2048;
  char* buf = static_cast<char*>(std::calloc(1, kSize));
  if (!buf) {
    log_stderr("send_describe_reply(): unable to allocate memory\n");
    send_reply(500, nullptr, conn);
    return -4;
  }
  int ret = -4;
  if (reply_head(buf, kSize, conn) == 0) {
    size_t len = std::strlen(buf);
    int n = std::snprintf(buf + len, kSize - len,
                          "Content-Type: application/sdp\r\n"
                          "Content-Base: rtsp://%s/%s/\r\n"
                          "Content-Length: %d\r\n"
                          "\r\n"
                          "%s",
                          addr, object, static_cast<int>(std::strlen(sdp)), sdp);
    if (n > 0 && static_cast<size_t>(n) < kSize - len) ret = queue_reply(conn, buf, true);
  }
  if (ret != 0) send_reply(500, nullptr, conn);
  std::free(buf);
  return ret;
}

int rtsp_send_options_reply(RtspConnection* conn, int32_t cseq) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s %d %s\r\nCSeq: %ld\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,PAUSE,TEARDOWN,GET_PARAMETER\r\n\r\n",
                "RTSP/1.0", 200, rtsp_status_text(200), static_cast<long>(cseq));
  return queue_reply(conn, buf, false);
}

int rtsp_send_setup_reply(RtspConnection* conn, RtspSession* session, RtspTrack* track) {
  char buf[1024];
  if (reply_head(buf, sizeof buf, conn) != 0) return -4;
  size_t len = std::strlen(buf);
  // Both addresses are the connection's own: where the stream goes and where it comes from.
  std::string destination = addr_text(conn->peer);
  std::string source = local_addr_text(conn->fd);
  // Other players are told how long the session lives without a request (RFC 2326's
  // default); the system's own receivers keep their own keep-alive rules.
  const char* timeout = conn->own_client ? "" : ";timeout=60";
  std::snprintf(buf + len, sizeof buf - len,
                "Session: %d%s\r\nTransport: "
                "RTP/AVP;unicast;client_port=%d-%d;destination=%s;source=%s;server_port="
                "%d-%d\r\n"
                "\r\n",
                session->id, timeout, track->client_rtp_port, track->client_rtcp_port, destination.c_str(), source.c_str(),
                track->server_rtp_port, track->server_rtcp_port);
  return queue_reply(conn, buf, true);
}

int rtsp_send_play_reply(RtspConnection* conn, RtspSession* session) {
  char buf[2048];
  if (reply_head(buf, sizeof buf, conn) != 0) return -4;
  size_t len = std::strlen(buf);
  int n = std::snprintf(buf + len, sizeof buf - len, "Session: %d\r\n", session->id);
  if (n > 0) len += static_cast<size_t>(n);
  if (!conn->own_client && len < sizeof buf) {
    // A standard player is told where the stream starts: the live stream from now (npt 0),
    // and for each track its first sequence number and the RTP timestamp of that moment, on
    // the clock its sender reports describe (RFC 2326, 12.33).
    std::string info;
    const uint64_t now_us = port_now_us();
    for (const RtspTrack* t = session->tracks; t; t = t->next) {
      if (!t->rtp || t->slot < 0 || !t->url[0]) continue;
      char item[400];
      uint16_t seq = 0;
      uint32_t ts = 0;
      if (schedule_track_play_info(t, now_us, &seq, &ts)) {
        std::snprintf(item, sizeof item, "url=%s;seq=%u;rtptime=%u", t->url, static_cast<unsigned>(seq),
                      static_cast<unsigned>(ts));
      } else {
        std::snprintf(item, sizeof item, "url=%s;seq=%u", t->url, static_cast<unsigned>(seq));
      }
      if (!info.empty()) info += ",";
      info += item;
    }
    n = std::snprintf(buf + len, sizeof buf - len, "Range: npt=0.000-\r\n");
    if (n > 0) len += static_cast<size_t>(n);
    if (!info.empty() && len < sizeof buf) {
      n = std::snprintf(buf + len, sizeof buf - len, "RTP-Info: %s\r\n", info.c_str());
      if (n > 0) len += static_cast<size_t>(n);
    }
  }
  if (len + 3 > sizeof buf) return -4;
  std::snprintf(buf + len, sizeof buf - len, "\r\n");
  return queue_reply(conn, buf, true);
}

int rtsp_send_teardown_reply(RtspConnection* conn, int32_t session_id, int32_t cseq) {
  (void)cseq;  // the head carries the connection's CSeq, which is this request's
  char buf[512];
  if (reply_head(buf, sizeof buf, conn) != 0) return -4;
  size_t len = std::strlen(buf);
  std::snprintf(buf + len, sizeof buf - len, "Session: %ld\r\n\r\n", static_cast<long>(session_id));
  return queue_reply(conn, buf, true);
}

int rtsp_handle_describe(RtspConnection* conn) {
  char url[255] = "";
  if (std::sscanf(conn->in_buf, "%*s %254s", url) != 1) {
    diag("DESCRIBE without URL", __LINE__);
    send_reply(400, nullptr, conn);
    LOG_ERR("get URL error\n");
    return 0;
  }
  char server[256], object[256];
  unsigned short port = 0;
  if (rtsp_parse_url(url, server, sizeof server, &port, object, sizeof object) == 1) {
    diag("DESCRIBE URL is no rtsp:// URL with a path", __LINE__);
    send_reply(400, nullptr, conn);
    LOG_ERR("url request error\n");
    return 0;
  }
  const char* p = find_in_request(conn, "CSeq");
  if (!p) {
    diag("DESCRIBE without CSeq", __LINE__);
    send_reply(400, nullptr, conn);
    LOG_ERR("get serial num error\n");
    return 0;
  }
  int32_t cseq = 0;
  if (!read_cseq_at(p, &cseq)) {
    diag("DESCRIBE with an unreadable CSeq", __LINE__);
    send_reply(400, nullptr, conn);
    LOG_ERR("get serial num 2 error\n");
    return 0;
  }
  conn->cseq = cseq;
  conn->own_client = request_has_line(conn->in_buf, params_own_tag()) ? 1 : 0;
  char sdp[4096];
  char addr[64];
  if (rtsp_build_sdp(conn, sdp, sizeof sdp, addr, sizeof addr) != 0) {
    send_reply(500, nullptr, conn);
    return 0;
  }
  send_describe_reply(conn, object, sdp, addr);
  return 0;
}

int rtsp_handle_get_parameter(RtspConnection* conn) {
  // A player's keep-alive: answered 200 with its CSeq (and its session), no parameters.
  const char* p = find_in_request(conn, "CSeq");
  int32_t cseq = 0;
  if (!p || !read_cseq_at(p, &cseq)) {
    diag("GET_PARAMETER without a readable CSeq", __LINE__);
    send_reply(400, nullptr, conn);
    return 0;
  }
  conn->cseq = cseq;
  rtsp_client_mark_alive(conn);
  char buf[256];
  if (reply_head(buf, sizeof buf, conn) != 0) return -4;
  size_t len = std::strlen(buf);
  if (conn->session && conn->session->id != -1) {
    std::snprintf(buf + len, sizeof buf - len, "Session: %d\r\n\r\n", conn->session->id);
  } else {
    std::snprintf(buf + len, sizeof buf - len, "\r\n");
  }
  return queue_reply(conn, buf, false);
}

int rtsp_handle_options(RtspConnection* conn) {
  const char* p = find_in_request(conn, "CSeq");
  int32_t cseq = 0;
  if (!p) {
    diag("OPTIONS without CSeq", __LINE__);
    send_reply(400, nullptr, conn);
    rtsp_plain("serial num error\n");
    return 0;
  }
  if (!read_cseq_at(p, &cseq)) {
    diag("OPTIONS with an unreadable CSeq", __LINE__);
    send_reply(400, nullptr, conn);
    rtsp_plain("serial num 2 error\n");
    return 0;
  }
  conn->cseq = cseq;
  rtsp_client_mark_alive(conn);
  rtsp_send_options_reply(conn, cseq);
  if (g_device.collect_lock != 1) {
    g_device.collect_lock = 1;
    LOG_INFO("TX:collect LOCK open success ...\n");
  }
  if (g_device.link_ok != 1) {
    g_device.link_ok = 1;
    LOG_INFO("TX:link success ...\n");
  }
  return 0;
}

int rtsp_handle_setup(RtspConnection* conn) {
  RtspSession* session = conn->session;
  const char* t = find_in_request(conn, "track");
  if (!t) {
    LOG_ERR("find not track num ..faile \n");
    send_reply(400, nullptr, conn);
    return -1;
  }
  t += std::strlen("track");
  int32_t n = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*t)) && digits < 9) {
    n = n * 10 + (*t++ - '0');
    ++digits;
  }
  LOG_NOTICE("track num = %d \n", n);
  if (n > 2) {
    // No such track: nothing of the session changes.
    send_reply(404, nullptr, conn);
    return -1;
  }
  const char* tp = find_in_request(conn, "Transport");
  if (!tp) {
    diag("SETUP without Transport", __LINE__);
    send_reply(406, nullptr, conn);
    rtsp_plain("not acceptable\n");
    return -1;
  }
  char value[256] = "";
  if (std::sscanf(tp, "%*10s %255s", value) != 1) {
    log_stderr("SETUP request malformed: Transport string is empty\n");
    send_reply(400, nullptr, conn);
    rtsp_plain("check transport 400 bad request\n");
    return -1;
  }
  LOG_INFO("*** transport: %s ***\n", value);
  // The transport is checked whole before the session's tracks change.
  if (!std::strstr(value, "RTP/AVP")) {
    LOG_ERR("AAAAAAAAAAA Unsupported Transport\n");
    send_reply(461, nullptr, conn);
    return -1;
  }
  if (std::strstr(value, "TCP") || std::strstr(value, "interleaved")) {
    LOG_ERR("interleaved transport over TCP is not served\n");
    send_reply(461, nullptr, conn);
    return -1;
  }
  if (!std::strstr(value, "unicast")) {
    rtsp_plain("multicast not codeing\n");
    send_reply(461, nullptr, conn);
    return -1;
  }
  int32_t client_rtp = 0, client_rtcp = 0;
  if (!parse_client_ports(value, &client_rtp, &client_rtcp)) {
    LOG_ERR("transport without usable client_port\n");
    send_reply(461, nullptr, conn);
    return -1;
  }
  int32_t id = -1;
  bool has_session = false;
  if (!request_session_id(conn, &id, &has_session)) {
    diag("SETUP with a malformed Session", __LINE__);
    send_reply(454, nullptr, conn);
    return -1;
  }
  // A track the session holds already is not set up a second time: it would take a
  // second port pair and schedule entry for the same stream.
  for (const RtspTrack* t = session->tracks; t; t = t->next) {
    if (t->kind == n) {
      LOG_ERR("track %d is set up already in this session\n", n);
      send_reply(455, nullptr, conn);
      return -1;
    }
  }
  // A first SETUP, or one of track 0, starts the session's tracks afresh.
  if (!session->tracks || n == 0) release_tracks(session);
  // The track's senders send from the server port pair the reply names: a pair another
  // program holds a port of is passed over for the next free one (the passed pairs go back
  // to the pool afterwards); when no pair can be bound the SETUP is refused.
  const uint32_t peer_addr = conn->peer.sin_addr.s_addr;
  int32_t pair[2] = {0, 0};
  RtpSession* rtp = nullptr;
  RtcpSession* rtcp = nullptr;
  bool got_pair = false;
  bool bind_refused = false;
  int32_t passed[RTSP_PORT_PAIRS];
  int passed_count = 0;
  while (!(rtp && rtcp) && rtsp_alloc_server_ports(pair) == 0) {
    got_pair = true;
    int bind_err = 0;
    rtp = rtp_session_create(peer_addr, static_cast<uint16_t>(client_rtp), RTP_SESSION_TAG,
                             static_cast<uint16_t>(pair[0]), &bind_err);
    if (rtp) {
      rtcp = rtcp_session_create(peer_addr, static_cast<uint16_t>(client_rtcp), static_cast<uint16_t>(pair[1]),
                                 &bind_err);
    }
    if (rtp && rtcp) break;
    rtp_session_destroy(rtp);
    rtp = nullptr;
    if (bind_err == 0) {
      // Not the ports: another pair would fail the same way.
      rtsp_free_server_ports(pair[0]);
      break;
    }
    LOG_ERR("SETUP: server ports %d-%d cannot be bound (%s), the next pair is tried\n", static_cast<int>(pair[0]),
            static_cast<int>(pair[1]), std::strerror(bind_err));
    bind_refused = true;
    passed[passed_count++] = pair[0];
  }
  for (int i = 0; i < passed_count; ++i) rtsp_free_server_ports(passed[i]);
  if (!rtp || !rtcp) {
    if (!got_pair) {
      diag("no free server port pair", __LINE__);
    } else if (bind_refused) {
      diag("no server port pair could be bound", __LINE__);
    } else {
      LOG_ERR("SETUP: the track's RTP or RTCP session could not be created\n");
    }
    send_reply(500, nullptr, conn);
    return -1;
  }
  // The track's schedule entry: all of it, or nothing is kept.
  auto* track = new (std::nothrow) RtspTrack();
  auto* rtcp_track = new (std::nothrow) RtspRtcpTrack();
  if (track && rtcp_track) {
    track->kind = n;
    track->transport = 1;
    track->client_rtp_port = client_rtp;
    track->client_rtcp_port = client_rtcp;
    track->server_rtp_port = pair[0];
    track->server_rtcp_port = pair[1];
    track->rtp = rtp;
    LOG_INFO("<><><><>Creat RTP<><><><>\n");
    rtcp_track->rtcp = rtcp;
    LOG_INFO("<><><><>Creat RCTP<><><><>\n");
    track->multicast = 0;
    track->slot = schedule_add(track, rtcp_track);
    if (track->slot < 0) LOG_ERR("SETUP: no free schedule entry for the track\n");
  }
  if (!track || !rtcp_track || track->slot < 0) {
    // Senders, schedule entry and port pair go back.
    if (track && rtcp_track) {
      release_track(track, rtcp_track);
    } else {
      delete track;
      delete rtcp_track;
      rtp_session_destroy(rtp);
      rtcp_session_destroy(rtcp);
      rtsp_free_server_ports(pair[0]);
    }
    send_reply(500, nullptr, conn);
    return -1;
  }
  RtspTrack** tail = &session->tracks;
  while (*tail) tail = &(*tail)->next;
  *tail = track;
  RtspRtcpTrack** rtail = &session->rtcp_tracks;
  while (*rtail) rtail = &(*rtail)->next;
  *rtail = rtcp_track;
  LOG_INFO("pstr=%s\n", std::strstr(value, "client_port"));

  session->id = has_session ? id : rtsp_new_session_id();
  track->rtp->raw_audio = conn->own_client;
  track->rtp->own_client = conn->own_client;
  // Only the system's own receivers steer the link with their status replies.
  rtcp_track->rtcp->own_client = conn->own_client;
  if (!conn->own_client) {
    // Every other player: each stream its own SSRC and first sequence number, and sender
    // reports under one CNAME for the session's tracks.
    rtp_session_standard(track->rtp);
    std::snprintf(rtcp_track->rtcp->cname, sizeof rtcp_track->rtcp->cname, "kv210-%d@%s",
                  static_cast<int>(session->id), local_addr_text(conn->fd).c_str());
    std::sscanf(conn->in_buf, "%*s %255s", track->url);
  }
  rtsp_send_setup_reply(conn, session, track);
  return 0;
}

namespace {
// CSeq and Session checks shared by PLAY and PAUSE; false when an error reply was queued.
bool check_play_request(RtspConnection* conn) {
  const char* p = find_in_request(conn, "CSeq");
  int32_t cseq = 0;
  if (!p) {
    send_reply(400, nullptr, conn);
    LOG_ERR("get CSeq!!400\n");
    return false;
  }
  if (!read_cseq_at(p, &cseq)) {
    send_reply(400, nullptr, conn);
    LOG_ERR("get CSeq!! 2 400\n");
    return false;
  }
  conn->cseq = cseq;
  const char* s = find_in_request(conn, "Session");
  int32_t id = 0;
  if (!s) {
    send_reply(400, nullptr, conn);
    LOG_ERR("Session Not Found bad request\n");
    return false;
  }
  if (!read_session_at(s, &id)) {
    send_reply(454, nullptr, conn);
    LOG_ERR("Session Not Found\n");
    return false;
  }
  if (id != conn->session->id) {
    send_reply(454, nullptr, conn);
    return false;
  }
  return true;
}
}  // namespace

int rtsp_handle_play(RtspConnection* conn) {
  if (!check_play_request(conn)) return -1;
  // The reply is made before the tracks run: the sequence number it names for each track is
  // then the one of the track's first packet.
  rtsp_send_play_reply(conn, conn->session);
  for (RtspTrack* t = conn->session->tracks; t; t = t->next) {
    if (t->slot < 0) continue;
    if (!t->started) {
      rtsp_plain("\t+++++++++++++++++++++\n\tstart to play %d now!\n\t+++++++++++++++++++++\n", t->slot);
      schedule_start(t->slot);
    } else if (t->paused) {
      schedule_resume(t->slot);
    }
  }
  return 0;
}

int rtsp_handle_pause(RtspConnection* conn) {
  if (!check_play_request(conn)) return -1;
  for (RtspTrack* t = conn->session->tracks; t; t = t->next) {
    if (t->slot >= 0) schedule_pause(t->slot);
  }
  rtsp_send_play_reply(conn, conn->session);
  return 0;
}

int rtsp_handle_teardown(RtspConnection* conn) {
  DelClientWork(conn);
  LOG_NOTICE("rtsp teardown ...\n");
  const char* p = find_in_request(conn, "CSeq");
  int32_t cseq = 0;
  if (!p) {
    send_reply(400, nullptr, conn);
    rtsp_plain("get CSeq error\n");
  } else if (!read_cseq_at(p, &cseq)) {
    send_reply(400, nullptr, conn);
    rtsp_plain("get CSeq 2 error\n");
  } else {
    conn->cseq = cseq;
    int32_t id = -1;
    bool present = false;
    if (!request_session_id(conn, &id, &present)) {
      send_reply(454, nullptr, conn);
    } else if (id != conn->session->id) {
      send_reply(454, nullptr, conn);
    } else {
      rtsp_send_teardown_reply(conn, id, cseq);
      rtsp_release_session(conn, "no user online now resetfifo", LOG_LEVEL_INFO, true);
    }
  }
  // The reply is written first; then the server thread closes the connection.
  conn->closing = 1;
  return 0;
}

namespace {
// A method that the session's state has no case of its own for: DESCRIBE, OPTIONS and
// TEARDOWN are handled plainly, anything else is not implemented.
void answer_common_method(RtspConnection* conn, int method) {
  switch (method) {
    case RTSP_METHOD_DESCRIBE:
      rtsp_handle_describe(conn);
      break;
    case RTSP_METHOD_OPTIONS:
      rtsp_handle_options(conn);
      break;
    case RTSP_METHOD_TEARDOWN:
      rtsp_handle_teardown(conn);
      break;
    case RTSP_METHOD_GET_PARAMETER:
      rtsp_handle_get_parameter(conn);
      break;
    default:
      send_reply(501, nullptr, conn);
      break;
  }
}
}  // namespace

void RTSP_state_machine(RtspConnection* conn, int method) {
  rtsp_lock_check("RTSP_state_machine");
  const char* s = find_in_request(conn, "Session");
  if (s) {
    int32_t id = 0;
    if (!read_session_at(s, &id)) {
      diag("Invalid Session number", __LINE__);
      send_reply(454, nullptr, conn);
      return;
    }
  }
  if (!conn->session) {
    // Its session was released (a keep-alive cut, a close-all): nothing to act on.
    send_reply(454, nullptr, conn);
    return;
  }
  RtspSession* session = conn->session;
  switch (session->state) {
    case RTSP_STATE_INIT:
      switch (method) {
        case RTSP_METHOD_DESCRIBE:
          LOG_NOTICE("DESCRIBE: \n");
          rtsp_handle_describe(conn);
          if (conn->session) conn->session->state = RTSP_STATE_READY;
          LOG_INFO("go to ready state ...\n");
          break;
        case RTSP_METHOD_OPTIONS:
          LOG_NOTICE("OPTIONS: \n");
          rtsp_handle_options(conn);
          break;
        case RTSP_METHOD_SETUP:
          LOG_NOTICE("SETUP: \n");
          if (rtsp_handle_setup(conn) != 0) {
            LOG_ERR("setup faile ...\n");
          } else {
            session->state = RTSP_STATE_READY;
            LOG_NOTICE("transfer to READY STATE!\n");
          }
          break;
        case RTSP_METHOD_PLAY:
        case RTSP_METHOD_PAUSE:
          send_reply(455, nullptr, conn);
          break;
        default:
          answer_common_method(conn, method);
          break;
      }
      break;
    case RTSP_STATE_READY:
      LOG_NOTICE("READY state ...\n");
      switch (method) {
        case RTSP_METHOD_SETUP:
          LOG_NOTICE("SETUP: \n");
          if (rtsp_handle_setup(conn) == 0) session->state = RTSP_STATE_READY;
          break;
        case RTSP_METHOD_PLAY:
          if (rtsp_handle_play(conn) == 0) {
            LOG_INFO("Start Playing!\n");
            AddClientWork(conn);
            session->state = RTSP_STATE_PLAYING;
          }
          break;
        case RTSP_METHOD_PAUSE:
          send_reply(455, nullptr, conn);
          break;
        default:
          answer_common_method(conn, method);
          break;
      }
      break;
    case RTSP_STATE_PLAYING:
      switch (method) {
        case RTSP_METHOD_PLAY:
          log_stderr("UNSUPPORTED: Play while playing.\n");
          send_reply(551, nullptr, conn);
          break;
        case RTSP_METHOD_PAUSE:
          if (rtsp_handle_pause(conn) == 0) session->state = RTSP_STATE_READY;
          break;
        case RTSP_METHOD_SETUP:
          send_reply(455, nullptr, conn);
          break;
        default:
          answer_common_method(conn, method);
          break;
      }
      break;
    default:
      log_stderr("%s State error: unknown state=%d, method code=%d\n", "RTSP_state_machine",
                   session->state, method);
      break;
  }
}

// ==== status record ====

void rtsp_fill_link_status(LinkStatusPacket* p) {
  if (!p) return;
  for (int i = 0; i < 4; ++i) p->head_tag[i] = LINK_STATUS_HEAD_TAG[i];
  HalVideoFormat f = hal_video_load(g_device.video_info);
  p->width = f.width;
  p->height = f.height;
  p->fps = f.fps;
  p->scan = f.scan;
  p->wifi_ch_index = static_cast<int32_t>(static_cast<uint8_t>(g_device.wifi_ch_index));
  p->venc_bitrate = g_device.venc_bitrate;
  for (int i = 0; i < 3; ++i) p->mac_tail[i] = g_device.wlan_mac_tail[i];
  p->panel_value5 = g_device.panel_value5;
  for (int i = 0; i < 4; ++i) p->tail_tag[i] = LINK_STATUS_TAIL_TAG[i];
}

