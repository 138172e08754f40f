#include "common/network_sta_client_net_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kv_thread.h"
#include "common/log.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_sta_client_net_running{0};

namespace {
// The client's thread; the unit's holds its connection until the process ends, a teardown
// stops it.
KvLoop g_loop;
}  // namespace

int sta_client_net_connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("get sockfd fail\n");
    return -1;
  }
  LOG_INFO("connect ... cli_fd = %d\n", fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(NET_LINK_PORT);
  inet_pton(AF_INET, NET_LINK_SERVER_ADDR, &addr.sin_addr);
  if (port_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_ERR("connect fail\n");
    close(fd);
    return -1;
  }
  LOG_INFO("connect success ! cli_fd = %d\n", fd);
  return fd;
}

void* sta_client_net_thread(void*) {
  int fd = sta_client_net_connect();
  if (fd >= 0) {
    // Nothing is exchanged: the connection is only held open, in 1 s steps of real time.
    while (!g_loop.pace(1000)) {
    }
    close(fd);
  }
  g_sta_client_net_running = 0;
  return nullptr;
}

int sta_client_net_start() {
  g_sta_client_net_running = 1;
  int ret = g_loop.start("sta_client_net", sta_client_net_thread);
  if (ret != 0) {
    g_sta_client_net_running = 0;
    log_print(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, "speaker service tcp thread create faile ...\n");
  }
  return ret;
}

void sta_client_net_stop() { g_loop.stop(); }
