#include "common/network_ap_service_tcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/kv_thread.h"
#include "common/log.h"
#include "common/params.h"
#include "port/port.h"

i32 g_ap_service_listen_fd{-1};
i32 g_ap_service_client_fd{-1};
std::atomic<uint32_t> g_ap_service_idle_timeout_ms{30000};
std::atomic<bool> g_ap_service_stop{false};

namespace {

// The longest wait of one poll, so that a stop is seen within it.
constexpr int kPollSliceMs = 1000;

// The server's thread. Its stop is g_ap_service_stop, which the steps look at.
KvLoop g_ap_service_loop;

// Ends the server thread, if one runs, and waits for it; the stop is then taken back.
void end_server_thread() {
  if (!g_ap_service_loop.running()) return;
  g_ap_service_stop = true;
  g_ap_service_loop.stop();
  g_ap_service_stop = false;
}

void close_client() {
  int fd = g_ap_service_client_fd;
  if (fd >= 0) close(fd);
  g_ap_service_client_fd = -1;
}

void close_listener() {
  int fd = g_ap_service_listen_fd;
  if (fd >= 0) close(fd);
  g_ap_service_listen_fd = -1;
}

// Finds the line that begins with `key` in /plor/hostapd.conf. Lines of any length are read
// whole, so a long line is refused rather than cut into pieces that could pass for lines.
int read_conf_line(std::string_view key, std::span<char, PAIRING_PAYLOAD_SIZE> out) {
  std::fill(out.begin(), out.end(), '\0');
  FILE* f = std::fopen(port_path(AP_SERVICE_CONF_PATH).c_str(), "r");
  if (!f) {
    LOG_ERR("NO SUCH FILE\n");
    return -1;
  }
  char chunk[256];
  bool line_start = true;
  int result = 0;
  while (result == 0 && std::fgets(chunk, sizeof chunk, f)) {
    size_t n = std::strlen(chunk);
    bool ends = n > 0 && chunk[n - 1] == '\n';
    bool match = line_start && std::string_view(chunk, n).starts_with(key);
    line_start = ends;
    if (!match) continue;
    // The whole line, kept only while it still fits the payload.
    size_t total = n;
    bool fits = total <= PAIRING_LINE_MAX;
    if (fits) std::memcpy(out.data(), chunk, n);
    while (!ends && std::fgets(chunk, sizeof chunk, f)) {
      size_t m = std::strlen(chunk);
      ends = m > 0 && chunk[m - 1] == '\n';
      if (fits && total + m <= PAIRING_LINE_MAX) {
        std::memcpy(out.data() + total, chunk, m);
      } else {
        fits = false;
      }
      total += m;
    }
    line_start = true;
    if (fits) {
      result = 1;
    } else {
      std::fill(out.begin(), out.end(), '\0');
      std::string_view name = key.substr(0, key.size() - 1);
      LOG_ERR("the %.*s line of %s is longer than %zu characters: refused, it is not cut\n",
              static_cast<int>(name.size()), name.data(), AP_SERVICE_CONF_PATH, PAIRING_LINE_MAX);
      result = -1;
    }
  }
  std::fclose(f);
  return result;
}

// Sends a whole frame; false when the client cannot take it (gone, or not reading within
// the send timeout).
bool send_frame(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void set_send_timeout(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What a session answers with: a line it may send (empty when it has none).
struct SessionLine {
  char text[PAIRING_PAYLOAD_SIZE] = {};
  bool usable = false;
};

enum FrameOutcome { FRAME_GO_ON, FRAME_OKOK, FRAME_GONE };

FrameOutcome handle_frame(int fd, const PairingFrame& frame, const SessionLine& ssid, const SessionLine& pass) {
  if (!pairing_frame_marked(frame)) return FRAME_GO_ON;  // not a pairing frame: ignored
  PairingTag tag = pairing_frame_tag(frame);
  if (tag == PAIRING_TAG_OKOK) return FRAME_OKOK;
  if (tag == PAIRING_TAG_OTHER) {
    port_pause_ms(1000);
    return FRAME_GO_ON;
  }
  const SessionLine& line = tag == PAIRING_TAG_SSID ? ssid : pass;
  if (!line.usable) return FRAME_GO_ON;  // said once at the session's start
  uint8_t reply[PAIRING_REPLY_SIZE];
  size_t n = pairing_encode_reply(tag, line.text, reply);
  if (n == 0 || !send_frame(fd, reply, n)) return FRAME_GONE;
  if (tag == PAIRING_TAG_SSID) LOG_INFO("send %s\n", line.text);
  return FRAME_GO_ON;
}

}  // namespace

int ap_service_read_ssid(std::span<char, PAIRING_PAYLOAD_SIZE> line) {
  int r = read_conf_line("ssid=", line);
  if (r == 1) LOG_INFO("get wifi ssid  = %s\n", line.data());
  return r;
}

int ap_service_read_pass(std::span<char, PAIRING_PAYLOAD_SIZE> line) { return read_conf_line("wpa_passphrase=", line); }

int ap_service_open_socket() {
  if (g_ap_service_listen_fd >= 0) {
    LOG_NOTICE("close master socket fd %d\n", g_ap_service_listen_fd.load());
    close_listener();
  }
  if (g_ap_service_client_fd >= 0) {
    LOG_NOTICE("close client socket fd ...client fd = %d\n", g_ap_service_client_fd.load());
    close_client();
  }
  // Non-blocking, so that accept never waits after the poll said a client is there; the
  // client sockets it gives are blocking.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    LOG_ERR("create master socket faile ...\n");
    return -1;
  }
  LOG_INFO("service fd = %d\n", fd);
  // Address reuse lets the server listen again while an old connection lingers; it does
  // not let a second listener share the port.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    LOG_ERR("reuse address fail\n");
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PAIRING_PORT);
  inet_pton(AF_INET, "0.0.0.0", &addr.sin_addr);
  if (port_bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_ERR("bind err\n");
    close(fd);
    return -2;
  }
  if (listen(fd, 1) != 0) {
    LOG_ERR("listen err\n");
    close(fd);
    return -3;
  }
  g_ap_service_listen_fd = fd;
  LOG_INFO("listen ...\n");
  return 0;
}

int ap_service_session() {
  int fd = g_ap_service_client_fd;
  SessionLine ssid, pass;
  ssid.usable = ap_service_read_ssid(ssid.text) == 1;
  pass.usable = ap_service_read_pass(pass.text) == 1;
  LOG_INFO("%s\n", ssid.text);
  if (!ssid.usable) LOG_ERR("no usable ssid line in %s: SSID requests get no reply\n", AP_SERVICE_CONF_PATH);
  if (!pass.usable) LOG_ERR("no usable wpa_passphrase line in %s: PASS requests get no reply\n", AP_SERVICE_CONF_PATH);
  const uint32_t idle_limit = g_ap_service_idle_timeout_ms.load();
  set_send_timeout(fd, idle_limit);

  PairingReader reader;
  uint32_t last_frame_ms = port_now_ms();
  bool okok = false;
  while (!okok) {
    if (g_ap_service_stop.load()) {
      close_client();
      return 0;
    }
    uint32_t idle = port_now_ms() - last_frame_ms;
    if (idle >= idle_limit) {
      LOG_NOTICE("no whole frame for %u ms, drop the client fd = %d\n", idle, fd);
      close_client();
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<uint32_t>(idle_limit - idle, kPollSliceMs));
    int ready = poll(&p, 1, wait_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    std::span<uint8_t> room = reader.room();
    ssize_t n = ready < 0 ? -1 : recv(fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_NOTICE("someone gobay close it fd = %d...\n", fd);
      close_client();
      return 0;
    }
    reader.commit(static_cast<size_t>(n));
    PairingFrame frame;
    uint32_t refused = 0;
    int got;
    while (!okok && (got = reader.next(&frame, &refused)) != 0) {
      if (got < 0) {
        LOG_ERR("frame head with length %u refused, fd = %d\n", refused, fd);
        continue;
      }
      if (pairing_frame_marked(frame)) last_frame_ms = port_now_ms();
      FrameOutcome outcome = handle_frame(fd, frame, ssid, pass);
      if (outcome == FRAME_GONE) {
        LOG_NOTICE("someone gobay close it fd = %d...\n", fd);
        close_client();
        return 0;
      }
      okok = outcome == FRAME_OKOK;
    }
    if (!okok) port_pause_ms(1000);
  }
  uint8_t ok[PAIRING_HEAD_SIZE];
  send_frame(fd, ok, pairing_encode_request(PAIRING_TAG_OKOK, ok));
  LOG_INFO("send ok ok ...\n");
  port_pause_ms(50);
  return 1;
}

int ap_service_step() {
  if (g_ap_service_stop.load()) return 0;
  if (g_ap_service_client_fd < 0) {
    int listen_fd = g_ap_service_listen_fd;
    if (listen_fd >= 0) {
      // Waits for a client here rather than in accept, so that a stop is seen.
      pollfd p{listen_fd, POLLIN, 0};
      int ready = poll(&p, 1, kPollSliceMs);
      if (ready == 0 || (ready < 0 && errno == EINTR)) return 1;
    }
    int fd = port_accept(listen_fd, nullptr, nullptr);
    // A connection that went between the wait and the accept is no failure of the server.
    if (fd < 0 && listen_fd >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
      return 1;
    if (fd < 0) {
      LOG_ERR("accept fail\n");
      return 0;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);  // a re-executed unit must not inherit the connection
    LOG_INFO("accept success a new client socket fd = %d\n", fd);
    g_ap_service_client_fd = fd;
  }
  if (ap_service_session() == 0) return 1;
  LOG_NOTICE("change wifi mode to ap mode ...\n");
  g_device.wifi_mode = WIFI_MODE_AP;
  params_set_string("wifi:wifi_mode", "mode_ap");
  port_pause_ms(10);
  close_client();
  // The listener goes before the flag: a server the manager starts once the flag is 0
  // opens its own, which this one must not close.
  close_listener();
  g_device.pairing_server_running = 0;
  return 0;
}

void* ap_service_thread(void*) {
  ap_service_open_socket();
  // The step's wait for a client paces the passes.
  while (ap_service_step()) {
  }
  if (g_ap_service_stop.load()) {
    close_client();
    close_listener();
  }
  return nullptr;
}

int ap_service_start() {
  // A server of an earlier start that still runs gives way: two would share the sockets.
  end_server_thread();
  int ret = g_ap_service_loop.start("ap_service_tcp", ap_service_thread);
  if (ret != 0) LOG_ERR("speaker service tcp thread create faile ...\n");
  return ret;
}

void ap_service_stop() { end_server_thread(); }
