// Fuzzes the RTSP server's input side: the bytes arrive in pieces (as separate reads
// would bring them) into one connection, which frames, parses and answers them. The
// server's lists, port pool and schedule must stay consistent, and nothing may read or
// write outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_state.h"
#include "common/log.h"
#include "platform/rtsp/rtspservice.h"
#include "platform/rtsp/send_scheduler.h"

namespace {
int g_fd = -1;

void init_once() {
  if (g_fd >= 0) return;
  setenv("KV_ROOT", "/tmp/kv210-fuzz-root", 0);
  setenv("KV_NET", "0", 0);
  // Millions of inputs would print the server's lines millions of times: the sink stays
  // silent, so the output holds only libFuzzer's own reports.
  log_set_silent(true);
  g_device.dev_type = DEV_TX;
  g_device.wifi_mode = WIFI_MODE_AP;
  rtsp_reset_server_ports(RTSP_SERVER_PORT_BASE);
  // Any socket serves as the connection's: the handlers only ask it for addresses.
  g_fd = socket(AF_INET, SOCK_DGRAM, 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  RtspConnection* list = nullptr;
  RtspConnection* conn = nullptr;
  {
    std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
    conn = rtsp_add_connection(&list, g_fd);
  }
  if (!conn) return 0;
  conn->peer.sin_family = AF_INET;
  conn->peer.sin_addr.s_addr = 0x0100007F;  // 127.0.0.1
  size_t at = 0;
  // The first byte chooses the size of the pieces.
  size_t piece = size ? 1 + data[0] % 97 : 1;
  uint32_t now_ms = 0;
  while (at < size && !conn->closing && !conn->out_failed) {
    size_t n = size - at < piece ? size - at : piece;
    if (conn->in_size + n > RTSP_IN_BUF_SIZE) break;  // the server closes such a connection
    std::memcpy(conn->in_buf + conn->in_size, data + at, n);
    conn->in_size += static_cast<uint32_t>(n);
    conn->in_buf[conn->in_size] = '\0';
    at += n;
    rtsp_process_input(conn);
    // The idle watch looks at the connection between reads, a second apart.
    rtsp_idle_close_step(conn, now_ms += 1000);
    if (conn->out_size < 0 || conn->out_size > RTSP_OUT_BUF_SIZE) abort();
    conn->out_size = 0;
    piece = piece * 3 % 251 + 1;
  }
  // The parsers on their own, over the raw input.
  char server[256], object[256];
  unsigned short port = 0;
  char url[300];
  size_t u = size < sizeof url - 1 ? size : sizeof url - 1;
  std::memcpy(url, data, u);
  url[u] = '\0';
  rtsp_parse_url(url, server, sizeof server, &port, object, sizeof object);

  {
    std::lock_guard<RtspServerLock> guard(g_rtsp_lock);
    DelClientWork(conn);
    rtsp_release_session(conn, "fuzz", LOG_LEVEL_INFO, false);
    delete conn;
    // Everything the connection held is back.
    if (g_rtsp_started_tracks != 0 || g_rtsp_play_list != nullptr) abort();
    for (const auto& e : g_schedule_table) {
      if (e.used) abort();
    }
    int32_t pair[2];
    int free_pairs = 0;
    while (rtsp_alloc_server_ports(pair) == 0) ++free_pairs;
    if (free_pairs != RTSP_PORT_PAIRS) abort();
  }
  rtsp_reset_server_ports(RTSP_SERVER_PORT_BASE);
  return 0;
}
