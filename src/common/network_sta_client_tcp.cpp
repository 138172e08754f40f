#include "common/network_sta_client_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kv_thread.h"
#include "common/log.h"
#include "common/params.h"
#include "common/staged_file.h"
#include "port/port.h"

i32 g_sta_client_okok_count{1};
std::atomic<bool> g_sta_client_stop{false};

namespace {

// How long one pass waits for the server's data.
constexpr int kWaitMs = 100;

void plain(const char* text) { log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, "%s", text); }

void end_session(StaClientSession* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  g_device.pairing_client_running = 0;
}

void send_request(int fd, PairingTag tag) {
  uint8_t frame[PAIRING_HEAD_SIZE];
  size_t n = pairing_encode_request(tag, frame);
  // A lost request is asked again on the next pass; a server that went is seen by the read.
  if (send(fd, frame, n, MSG_NOSIGNAL) < 0) LOG_ERR("send request to the pairing server failed: %s\n", strerror(errno));
}

void take_frame(StaClientSession* s, const PairingFrame& frame) {
  if (!pairing_frame_marked(frame)) return;
  switch (pairing_frame_tag(frame)) {
    case PAIRING_TAG_SSID: {
      pairing_frame_text(frame, s->ssid);
      char shown[PAIRING_TEXT_SIZE];
      pairing_log_text(s->ssid, shown, sizeof shown);
      LOG_INFO("read ssid = %s\n", shown);
      break;
    }
    case PAIRING_TAG_PASS:
      pairing_frame_text(frame, s->pass);  // the passphrase is never logged
      break;
    case PAIRING_TAG_OKOK:
      LOG_INFO("get ok and start sta mode \n");
      s->done = true;
      break;
    case PAIRING_TAG_OTHER:
      break;
  }
}

}  // namespace

int sta_client_connect(StaClientSession* s) {
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    LOG_ERR("get sockfd fail\n");
    end_session(s);
    return -1;
  }
  LOG_INFO("connect ... cli_fd = %d\n", s->fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PAIRING_PORT);
  inet_pton(AF_INET, STA_CLIENT_SERVER_ADDR, &addr.sin_addr);
  if (port_connect(s->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_ERR("connect fail\n");
    // The flag goes back to 0, so the station manager starts a new client on a later pass.
    end_session(s);
    return -1;
  }
  LOG_INFO("connect success ! cli_fd = %d\n", s->fd);
  s->reader = PairingReader{};
  std::memset(s->ssid, 0, sizeof s->ssid);
  std::memset(s->pass, 0, sizeof s->pass);
  s->done = false;
  return 0;
}

int sta_client_step(StaClientSession* s) {
  pollfd p{s->fd, POLLIN, 0};
  int ready = poll(&p, 1, kWaitMs);
  if (ready < 0) {
    LOG_ERR("[ap] select for server socket faile ...\n");
    return 1;
  }
  if (ready > 0) {
    std::span<uint8_t> room = s->reader.room();
    ssize_t n = recv(s->fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) return 1;
    if (n <= 0) {
      // The server is gone: this connection can bring nothing more. The client ends and
      // the station manager starts a new one while the unit still waits for pairing.
      LOG_INFO("read faile ...\n");
      LOG_NOTICE("the pairing server closed the connection, the client ends\n");
      end_session(s);
      return 0;
    }
    s->reader.commit(static_cast<size_t>(n));
    PairingFrame frame;
    uint32_t refused = 0;
    int got;
    while ((got = s->reader.next(&frame, &refused)) != 0) {
      if (got < 0) {
        LOG_ERR("frame head with length %u refused\n", refused);
        continue;
      }
      take_frame(s, frame);
    }
  }

  if (s->ssid[0] == '\0') {
    LOG_INFO("send sign ssid ..\n");
    send_request(s->fd, PAIRING_TAG_SSID);
  } else if (s->pass[0] == '\0') {
    LOG_INFO("send sign pass..\n");
    send_request(s->fd, PAIRING_TAG_PASS);
  } else {
    int count = g_sta_client_okok_count;
    LOG_INFO("send sign OK cmt = %d\n", count);
    send_request(s->fd, PAIRING_TAG_OKOK);
    g_sta_client_okok_count = count + 1;
    if (count == 10) {
      LOG_NOTICE("send ten times and the service maybe start to AP mode we goto STA\n");
      g_sta_client_okok_count = 1;
      s->done = true;
    }
  }

  if (!s->done) {
    port_pause_ms(1000);
    return 1;
  }
  if (sta_client_save_credentials(s->ssid, s->pass) != 0) {
    s->done = false;
    return 1;
  }
  // The credentials and the saved mode "mode_sta" are on disk together already.
  LOG_INFO("change wifi mode to mode sta ...\n");
  g_device.wifi_mode = WIFI_MODE_STA;
  port_pause_ms(100);
  end_session(s);
  return 0;
}

void* sta_client_thread(void*) {
  StaClientSession s;
  if (sta_client_connect(&s) != 0) return nullptr;
  while (!g_sta_client_stop.load() && sta_client_step(&s)) {
  }
  if (s.fd >= 0) close(s.fd);
  return nullptr;
}

int sta_client_start() {
  int ret = kv_thread_start(nullptr, "sta_client_tcp", sta_client_thread, nullptr, true);
  if (ret != 0) plain("speaker service tcp thread create faile ...\n");
  return ret;
}

int sta_client_save_credentials(const char* ssid_line, const char* pass_line) {
  if (!ssid_line || !pass_line || !*ssid_line || !*pass_line) {
    LOG_ERR("input error params\n");
    return -1;
  }
  char ssid[PAIRING_TEXT_SIZE];
  char pass[PAIRING_TEXT_SIZE];
  if (pairing_text_value(ssid_line, ssid, sizeof ssid) < 0 || pairing_text_value(pass_line, pass, sizeof pass) < 0) {
    LOG_ERR("get wifi ssid is faile ...\n");
    return -1;
  }
  if (!pairing_ssid_valid(ssid)) {
    LOG_ERR("wifi ssid refused: it must be 1 to 32 bytes without control characters, quotes or backslashes\n");
    return -1;
  }
  LOG_INFO("wifi ssid = %s\n", ssid);
  if (!pairing_passphrase_valid(pass)) {
    LOG_ERR("wifi passphrase refused: it must be 8 to 63 printable ASCII characters without quotes or backslashes\n");
    return -1;
  }
  // The supplicant's file and the saved mode "mode_sta" that starts the station on it are
  // written together, or neither: a unit that comes back after a reboot finds both as the
  // pairing left them.
  const std::string conf = sta_client_wpa_conf_text(ssid, pass);
  if (params_set_string_with_file("wifi:wifi_mode", "mode_sta", STA_CLIENT_WPA_CONF_PATH, conf, 0600) != 0) {
    LOG_ERR("the pairing is not taken: the credentials and the station mode could not be saved\n");
    return -1;
  }
  port_pause_ms(100);
  return 0;
}

std::string sta_client_wpa_conf_text(const char* ssid, const char* pass) {
  std::string text;
  text += "ctrl_interface=/var/run/wpa_supplicant\n";
  text += "ctrl_interface_group=0\n";
  text += "update_config=1\n\n";
  text += "network={\n";
  text += "\tssid=\"" + std::string(ssid) + "\" \n";
  text += "\tscan_ssid=1\n";
  text += "\tpsk=\"" + std::string(pass) + "\" \n";
  text += "\tkey_mgmt=WPA-PSK\n";
  text += "\tproto=WPA2\n";
  text += "\tgroup=CCMP TKIP\n";
  text += "}\n";
  return text;
}

int sta_client_write_wpa_conf(const char* ssid, const char* pass, const char* path) {
  if (!ssid || !pass || !path || !pairing_ssid_valid(ssid) || !pairing_passphrase_valid(pass)) {
    LOG_ERR("wpa_supplicant file not written: the ssid or the passphrase is refused\n");
    return -1;
  }
  // The new file is written whole beside the old one and renamed over it, so the old file
  // stays as it was until the new one is complete. It holds the passphrase: mode 0600.
  if (file_write_whole(port_path(path), sta_client_wpa_conf_text(ssid, pass), 0600) != 0) {
    const int err = errno;
    plain("file open can not create file !!! \n");
    LOG_ERR("%s not written: %s\n", path, strerror(err));
    return -1;
  }
  return 0;
}
