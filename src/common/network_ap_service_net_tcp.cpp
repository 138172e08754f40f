/*
 * Opens a TCP listening socket on every IPv4 interface and keeps its descriptor in one global,
 * through which a repeated call finds and closes the earlier socket. The thread started here
 * leaves that socket alone.
 */
#include "common/network_ap_service_net_tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kv_thread.h"
#include "common/log.h"
#include "common/network_sta_client_net_tcp.h"
#include "port/port.h"

RelaxedAtomic<int32_t> g_ap_service_net_listen_fd{-1};

int ap_service_net_open_socket() {
  int old = g_ap_service_net_listen_fd;
  if (old >= 0) {
    LOG_NOTICE("close master socket fd %d\n", old);
    // Closed before the new bind, since address reuse does not let two listeners share the port.
    close(old);
    // Cleared at once, so a failure below cannot leave a stale number that the next call would
    // close again.
    g_ap_service_net_listen_fd = -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERR("create master socket faile ...\n");
    return -1;
  }
  LOG_INFO("service fd = %d\n", fd);
  // Address reuse: a restart binds the port again while connections of the old socket
  // still linger.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    LOG_ERR("reuse address fail\n");
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(NET_LINK_PORT);
  if (port_bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    LOG_ERR("bind err\n");
    close(fd);
    return -2;
  }
  if (listen(fd, 10) != 0) {
    LOG_ERR("listen err\n");
    close(fd);
    return -3;
  }
  // Published only once listening; the failure paths above close their own descriptor and leave -1
  // here.
  g_ap_service_net_listen_fd = fd;
  LOG_INFO("listen ...\n");
  return 0;
}

void* ap_service_net_thread(void*) {
  port_sleep(1);
  return nullptr;
}

int ap_service_net_start() {
  int ret = kv_thread_start(nullptr, "ap_service_net", ap_service_net_thread, nullptr, true);
  if (ret != 0) LOG_ERR("speaker service tcp thread create faile ...\n");
  return ret;
}
