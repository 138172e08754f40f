// The transmitter's servers against hostile and many clients: a real kv210_tx in a fresh unit
// root on its own loopback block meets clients that hold its slots, dribble, repeat SETUP,
// never read, pipeline, or come ten at once, and after each of them a real player (ffmpeg)
// must still play. A second table starts the unit on settings files that cannot be loaded,
// and the unit must still serve a player and leave the file as it was. Nothing leaves
// loopback: the unit's 192.168.100.1 is 127.K.100.1 here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/tx_unit_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

void send_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What arrives until `until` is in it, the peer closes, or the time passes.
std::string read_until(int fd, const std::string& until, milliseconds timeout = seconds(60)) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True once the server has closed every one of the connections (end of stream or reset)
// within the time; what arrives before is read and dropped.
bool all_closed_by_server(const std::vector<int>& fds, milliseconds timeout) {
  std::vector<bool> closed(fds.size(), false);
  size_t left = fds.size();
  auto end = std::chrono::steady_clock::now() + timeout;
  while (left > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < fds.size(); ++i) p.push_back(pollfd{fds[i], static_cast<short>(closed[i] ? 0 : POLLIN), 0});
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      if (recv(fds[i], buf, sizeof buf, 0) <= 0) {
        closed[i] = true;
        --left;
      }
    }
  }
  return left == 0;
}

bool closed_by_server(int fd, milliseconds timeout) { return all_closed_by_server({fd}, timeout); }

std::string request(const std::string& method, const std::string& url, int cseq, const std::string& extra = "") {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

int status_of(const std::string& reply) {
  int code = 0;
  std::sscanf(reply.c_str(), "RTSP/1.0 %d", &code);
  return code;
}

int session_of(const std::string& reply) {
  size_t at = reply.find("Session: ");
  if (at == std::string::npos) return -1;
  return std::atoi(reply.c_str() + at + 9);
}

// One reply: its head and, when it has one, its body.
std::string ask(int fd, const std::string& req, milliseconds timeout = seconds(60)) {
  send_all(fd, req);
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t want = head + 4;
      if (cl != std::string::npos && cl < head) want += static_cast<size_t>(std::atoi(got.c_str() + cl + 16));
      if (got.size() >= want) return got;
    }
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A UDP socket on 127.0.0.1 whose port and the next one are the client ports of a track.
struct UdpPair {
  int rtp = -1;
  int rtcp = -1;
  uint16_t port = 0;
  UdpPair() {
    for (int tries = 0; tries < 200 && port == 0; ++tries) {
      int a = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.1", &s.sin_addr);
      bind(a, reinterpret_cast<sockaddr*>(&s), sizeof s);
      socklen_t len = sizeof s;
      getsockname(a, reinterpret_cast<sockaddr*>(&s), &len);
      uint16_t p = ntohs(s.sin_port);
      int b = socket(AF_INET, SOCK_DGRAM, 0);
      s.sin_port = htons(static_cast<uint16_t>(p + 1));
      if (p % 2 == 0 && p < 65534 && bind(b, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) {
        rtp = a, rtcp = b, port = p;
      } else {
        close(a);
        close(b);
      }
    }
    int big = 4 * 1024 * 1024;
    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpPair() {
    close(rtp);
    close(rtcp);
  }
  UdpPair(const UdpPair&) = delete;
  UdpPair& operator=(const UdpPair&) = delete;
  std::string transport() const {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
  }
  // An RTP packet of the payload type arrives within the time.
  bool gets_rtp(int payload_type, milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{rtp, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = recv(rtp, buf, sizeof buf, 0);
      if (n >= 12 && buf[0] == 0x80 && (buf[1] & 0x7F) == payload_type) return true;
    }
    return false;
  }
};

class HostileClients : public TxUnitFixture {
 public:
  // Lines of the unit's log from offset `from` on that hold `what`.
  size_t unit_count(const std::string& what, size_t from) const {
    std::string text = unit_log();
    size_t n = 0;
    for (size_t p = text.find(what, from); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // A player plays 30 frames to its end; the failure message tells what it and the unit said.
  void player_plays(const std::string& label) {
    std::string out = scratch("player-" + std::to_string(players_++) + ".out");
    auto ff = start_ffmpeg(out, 30);
    int status = -1;
    ASSERT_TRUE(ff->wait_exit(seconds(150), &status)) << label << "\n" << read_file(out) << unit_tail();
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << label << "\n" << text << "\n--- unit ---\n" << unit_tail();
    EXPECT_EQ(decoded_frames(text), 30) << label << "\n" << text;
  }

  int players_ = 0;
};

// ---- hostile clients, one after another against one unit ----

struct HostileCase {
  const char* name;
  // Runs the hostile client(s) and, while they do their worst (or once they are done), the
  // player: `play` runs a player that must play.
  std::function<void(HostileClients& t, const std::function<void()>& play)> run;
};

// Every slot taken by a connection that never sends a request: the 19th connection is closed
// at once, as before; the quiet ones are closed within the idle time, and the player gets in.
void idle_connections_fill_every_slot(HostileClients& t, const std::function<void()>& play) {
  const size_t from = t.unit_log().size();
  std::vector<int> idle;
  for (int i = 0; i < 18; ++i) {
    int fd = connect_to(t.ip(), 554);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(wait_until([&] { return t.unit_count("Incoming RTSP connection accepted on socket", from) >= 18; },
                         seconds(120)))
      << t.unit_tail();
  int extra = connect_to(t.ip(), 554);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_server(extra, seconds(120))) << "the 19th connection is refused";
  close(extra);
  EXPECT_GE(t.unit_count("exceed the MAX client, ignore this connecting", from), 1u);
  const bool freed = all_closed_by_server(idle, seconds(240));
  for (int fd : idle) close(fd);
  ASSERT_TRUE(freed) << "the quiet connections give their slots back";
  play();
}

// A request that comes one byte a second never completes within the idle time: closed; the
// player plays meanwhile.
void slow_header(HostileClients& t, const std::function<void()>& play) {
  int fd = connect_to(t.ip(), 554);
  ASSERT_GE(fd, 0);
  std::atomic<bool> closed{false};
  std::atomic<bool> answered{false};
  std::thread dribbler([&] {
    const std::string r = request("OPTIONS", t.url(), 1, "User-Agent: one byte a second\r\n");
    for (size_t i = 0; i < r.size() && !closed; ++i) {
      if (send(fd, r.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      // The pace of this client: a second per byte, or less when the server has closed.
      auto end = std::chrono::steady_clock::now() + seconds(1);
      while (!closed && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
          char buf[512];
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n > 0) answered = true;
          if (n <= 0) closed = true;
        }
      }
    }
    // Once the bytes are out, wait for the close itself.
    if (!closed) closed = closed_by_server(fd, seconds(120));
  });
  play();
  dribbler.join();
  EXPECT_TRUE(closed) << "the dribbling connection is closed";
  EXPECT_FALSE(answered) << "its request never completed";
  close(fd);
}

// SETUP of one track 18 times on one connection (after the session's first track): one 200,
// then 455 each time; the pool keeps its pairs for the player.
void repeated_setup_of_one_track(HostileClients& t, const std::function<void()>& play) {
  int fd = connect_to(t.ip(), 554);
  ASSERT_GE(fd, 0);
  UdpPair video, audio;
  std::string first = ask(fd, request("SETUP", t.url() + "/track0", 1, video.transport()));
  ASSERT_EQ(status_of(first), 200) << first;
  const std::string session = "Session: " + std::to_string(session_of(first)) + "\r\n";
  for (int i = 1; i <= 18; ++i) {
    std::string r = ask(fd, request("SETUP", t.url() + "/track1", 1 + i, audio.transport() + session));
    EXPECT_EQ(status_of(r), i == 1 ? 200 : 455) << i << ": " << r;
  }
  for (int i = 1; i <= 18; ++i) {
    std::string r = ask(fd, request("SETUP", t.url() + "/track0", 20 + i, video.transport() + session));
    EXPECT_EQ(status_of(r), 455) << i << ": " << r;
  }
  play();
  close(fd);
}

// A client that sends requests and never reads its replies: the player plays and another
// client's OPTIONS is answered while it does; the stalled client is closed once its backlog
// overflows.
void client_that_never_reads(HostileClients& t, const std::function<void()>& play) {
  int fd = connect_to(t.ip(), 554, 1024);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::thread flooder([&] {
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += request("OPTIONS", t.url(), i);
    while (!stop && !closed) {
      ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      if (n < 0 && !closed) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  });
  int other = connect_to(t.ip(), 554);
  ASSERT_GE(other, 0);
  std::string r = ask(other, request("OPTIONS", t.url(), 1));
  EXPECT_EQ(status_of(r), 200) << r;
  close(other);
  play();
  // A client that comes while the stalled one is still there is answered too.
  other = connect_to(t.ip(), 554);
  ASSERT_GE(other, 0);
  EXPECT_EQ(status_of(ask(other, request("OPTIONS", t.url(), 2))), 200);
  close(other);
  EXPECT_TRUE(wait_until([&] { return closed.load(); }, seconds(90))) << "the stalled client is closed";
  stop = true;
  flooder.join();
  close(fd);
}

// 8 KB of pipelined OPTIONS in one go: every one is answered, in order.
void pipelined_8_kb(HostileClients& t, const std::function<void()>& play) {
  int fd = connect_to(t.ip(), 554);
  ASSERT_GE(fd, 0);
  std::string all;
  int n = 0;
  while (all.size() < 8192) all += request("OPTIONS", t.url(), ++n);
  send_all(fd, all);
  std::string got = read_until(fd, "CSeq: " + std::to_string(n) + "\r\n");
  size_t at = 0;
  for (int i = 1; i <= n; ++i) {
    size_t p = got.find("CSeq: " + std::to_string(i) + "\r\n", at);
    ASSERT_NE(p, std::string::npos) << "reply " << i << " of " << n;
    at = p;
  }
  play();
  close(fd);
}

// Ten players of two tracks at once (DESCRIBE, SETUP of both tracks, PLAY over sockets) and
// the real player as the eleventh: every SETUP is answered 200 and every track gets RTP.
void ten_two_track_players(HostileClients& t, const std::function<void()>& play) {
  struct Player {
    int fd = -1;
    UdpPair video, audio;
  };
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 10; ++i) {
    auto p = std::make_unique<Player>();
    p->fd = connect_to(t.ip(), 554);
    ASSERT_GE(p->fd, 0);
    std::string d = ask(p->fd, request("DESCRIBE", t.url(), 1));
    ASSERT_EQ(status_of(d), 200) << i << ": " << d;
    std::string s0 = ask(p->fd, request("SETUP", t.url() + "/track0", 2, p->video.transport()));
    ASSERT_EQ(status_of(s0), 200) << i << ": " << s0;
    const std::string session = "Session: " + std::to_string(session_of(s0)) + "\r\n";
    std::string s1 = ask(p->fd, request("SETUP", t.url() + "/track1", 3, p->audio.transport() + session));
    ASSERT_EQ(status_of(s1), 200) << i << ": " << s1;
    std::string pl = ask(p->fd, request("PLAY", t.url(), 4, session + "Range: npt=0.000-\r\n"));
    ASSERT_EQ(status_of(pl), 200) << i << ": " << pl;
    players.push_back(std::move(p));
  }
  play();
  // The media side sends no audio frames yet: the video tracks show that every player is
  // served.
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_TRUE(players[i]->video.gets_rtp(96, seconds(60))) << "video of player " << i;
  }
  for (auto& p : players) {
    ask(p->fd, request("TEARDOWN", t.url(), 5));
    close(p->fd);
  }
}

// The cases of one kind run one after another against one unit: each closes what it opened.
void run_cases(HostileClients& t, std::initializer_list<HostileCase> cases) {
  t.start_unit();
  if (::testing::Test::HasFatalFailure()) return;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(t, [&t, &c] { t.player_plays(c.name); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Connections that hold a slot without completing a request.
TEST_F(HostileClients, SlotHoldersThenAPlayerStillPlays) {
  run_cases(*this, {{"idle_connections_fill_every_slot", idle_connections_fill_every_slot},
                    {"slow_header", slow_header}});
}

// Requests that ask for too much: the same track again and again, replies never read, more
// pipelined than the input buffer holds.
TEST_F(HostileClients, RequestFloodsThenAPlayerStillPlays) {
  run_cases(*this, {{"repeated_setup_of_one_track", repeated_setup_of_one_track},
                    {"client_that_never_reads", client_that_never_reads},
                    {"pipelined_8_kb", pipelined_8_kb}});
}

// Many players at once.
TEST_F(HostileClients, TenTwoTrackPlayersAndAPlayerAtOnce) {
  run_cases(*this, {{"ten_two_track_players", ten_two_track_players}});
}

// ---- the own-receiver tag ----

// A client that plays and answers every status packet with a channel request, as a receiver
// does: only one whose DESCRIBE carries the unit's own tag setting moves the Wi-Fi. One with
// the tag of old (the built-in default), or with a longer tag, is another player: its
// replies are dropped and the saved channel stays.
struct TagCase {
  const char* name;
  std::string tag_line;
  bool steers;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class TagSteering : public HostileClients, public ::testing::WithParamInterface<TagCase> {};

TEST_P(TagSteering, OnlyTheUnitsOwnTagSteersTheLink) {
  const TagCase& c = GetParam();
  const std::string cfg = root_.unit("/plor/sys_cfg.ini");
  write_file(cfg, "[wifi]\nwifi_mode = mode_ap\nwifi_ch = 13\n[rtsp]\nown_receiver_tag = X-Site-Key: 5d1e07\n");
  start_unit();
  if (HasFatalFailure()) return;
  const int fd = connect_to(ip(), 554);
  ASSERT_GE(fd, 0);
  UdpPair udp;
  ASSERT_NE(udp.port, 0);
  EXPECT_EQ(status_of(ask(fd, request("DESCRIBE", url() + "/", 1, c.tag_line + "\r\n"))), 200);
  const std::string setup = ask(fd, request("SETUP", url() + "/track0", 2, udp.transport()));
  ASSERT_EQ(status_of(setup), 200) << setup;
  const std::string session = "Session: " + std::to_string(session_of(setup)) + "\r\n";
  ASSERT_EQ(status_of(ask(fd, request("PLAY", url() + "/", 3, session + "Range: npt=0.000-\r\n"))), 200);

  // Channel index 4 (44) asked in reply to each status packet, until the unit has taken a
  // request or dropped one. Another player gets no status packets, only the sender reports
  // of RTCP: it sends its request in answer to those, as a client that means to steer would,
  // and the unit drops it as no RTCP.
  const uint8_t reply[12] = {1, 10, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // pending, repeats, index; a channel request
  const std::string dropped = "a datagram of 12 bytes on a player's RTCP port is no RTCP, dropped";
  int answered = 0, status_packets = 0;
  const bool seen = wait_until(
      [&] {
        pollfd p{udp.rtcp, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
          uint8_t buf[256];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = recvfrom(udp.rtcp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n == 56) ++status_packets;
          if (n == 56 || (!c.steers && n > 0)) {
            sendto(udp.rtcp, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
            ++answered;
          }
        }
        return c.steers ? ini_value(read_file(cfg), "wifi:wifi_ch") == "4"
                        : unit_log().find(dropped) != std::string::npos;
      },
      seconds(90), milliseconds(1));
  close(fd);
  EXPECT_TRUE(seen) << answered << " datagrams answered\n" << unit_tail();
  if (!c.steers) {
    EXPECT_EQ(status_packets, 0) << "status packets reached a player that is no own receiver";
  }
  EXPECT_EQ(ini_value(read_file(cfg), "wifi:wifi_ch"), c.steers ? "4" : "13");
  EXPECT_EQ(unit_log().find("rx change wifi chn ...") != std::string::npos, c.steers) << unit_tail();
  // The tag itself never reaches the log.
  EXPECT_EQ(unit_log().find("5d1e07"), std::string::npos);
}

const TagCase kTagCases[] = {
    {"the_units_own_tag", "X-Site-Key: 5d1e07", true},
    {"the_tag_of_old", "X-Plor-Unit: KV4410", false},
    {"a_longer_tag", "X-Site-Key: 5d1e07-and-more", false},
};

INSTANTIATE_TEST_SUITE_P(Tags, TagSteering, ::testing::ValuesIn(kTagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- settings files that cannot be loaded ----

struct SettingsCase {
  const char* name;
  std::function<void(const std::string& cfg)> make;
  enum Outcome {
    kMissing,    // a missing file: laid empty by the board, filled by the start
    kDamaged,    // its good lines load and the file as it was is kept beside it
    kMovedAside  // it cannot be used at all: moved aside whole, the defaults hold
  } outcome;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class UnloadableSettings : public HostileClients, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(UnloadableSettings, UnitServesAPlayerAndKeepsTheFile) {
  const SettingsCase& c = GetParam();
  const std::string cfg = root_.unit("/plor/sys_cfg.ini");
  remove_tree(cfg);
  c.make(cfg);
  const std::string before = path_snapshot(cfg);
  start_unit();
  if (HasFatalFailure()) return;
  player_plays(c.name);
  stop_unit();
  switch (c.outcome) {
    case SettingsCase::kDamaged:
      EXPECT_EQ(path_snapshot(cfg + ".damaged"), before) << "the damaged file is kept beside it";
      EXPECT_NE(unit_log().find("cannot be parsed, it is skipped"), std::string::npos);
      EXPECT_NE(read_file(cfg).find("wifi_mode                      = mode_ap\n"), std::string::npos)
          << read_file(cfg);
      break;
    case SettingsCase::kMovedAside:
      EXPECT_EQ(path_snapshot(cfg + ".damaged"), before) << "moved aside whole";
      EXPECT_NE(unit_log().find("load config file faile ..."), std::string::npos);
      EXPECT_NE(unit_log().find("is moved aside as /plor/sys_cfg.ini.damaged"), std::string::npos);
      break;
    case SettingsCase::kMissing:
      // On the board a missing file is laid empty at start; the start then fills it.
      EXPECT_NE(read_file(cfg).find("wifi_mode                      = mode_ap\n"), std::string::npos)
          << read_file(cfg);
      break;
  }
}

const SettingsCase kSettingsCases[] = {
    // A last line cut before its end costs that line: the good ones load.
    {"cut_mid_line", [](const std::string& p) { write_file(p, "[video]\nvideo_width = 1920\n[wifi]\nwifi_mo"); },
     SettingsCase::kDamaged},
    // Bytes that are no text make bad lines like any other.
    {"binary",
     [](const std::string& p) {
       std::string b;
       for (int i = 0; i < 3000; ++i) b += static_cast<char>((i * 151 + 7) % 256);
       write_file(p, b);
     },
     SettingsCase::kDamaged},
    {"directory_in_its_place",
     [](const std::string& p) {
       ::mkdir(p.c_str(), 0755);
       write_file(p + "/inside", "[wifi]\nwifi_mode = mode_ap\n");
     },
     SettingsCase::kMovedAside},
    {"missing", [](const std::string&) {}, SettingsCase::kMissing},
    {"over_64_kb",
     [](const std::string& p) {
       std::string text = "[wifi]\nwifi_mode = mode_ap\n[pad]\n";
       for (int i = 0; text.size() <= 13u * 1024 * 1024; ++i) text += "key" + std::to_string(i) + " = 1\n";
       write_file(p, text);
     },
     SettingsCase::kMovedAside},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnloadableSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
