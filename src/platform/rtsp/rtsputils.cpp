/*
 * Opens, accepts, reads and writes the IPv4 TCP connections of the RTSP server and client, and
 * adds a few small output and conversion helpers. A connection starts in tcp_connect or in
 * tcp_listen followed by an accept, and from then on the caller owns the plain descriptor and
 * passes it to the read, write and close calls. Setup that fails closes its own socket before
 * returning -1, so nothing is left for the caller to release. The socket helpers keep no state
 * between calls; the dump file handle is the one thing kept here.
 */
#include "platform/rtsp/rtsputils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/log.h"
#include "port/port.h"

void rtsp_plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprint(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, nullptr, fmt, ap);
  va_end(ap);
}

// ==== socket helpers ====

int tcp_connect(unsigned short port, const char* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    log_stderr("socket() error in tcp_connect.\n");
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Only dotted IPv4 text passes inet_pton; a host name or a null address ends in the same error
  // path as a refused connection.
  if (!addr || inet_pton(AF_INET, addr, &sin.sin_addr) != 1 ||
      port_connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    log_stderr("connect() error in tcp_connect.\n");
    close(fd);
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    log_stderr("setsockopt() SO_KEEPALIVE error in tcp_connect.\n");
    close(fd);
    return -1;
  }
  // Bounds each later receive to 5 seconds: with no data by then, recv gives -1 with EAGAIN rather
  // than blocking on a silent peer.
  timeval tv{5, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    log_stderr("setsockopt() SO_RCVTIMEO error in tcp_connect.\n");
    close(fd);
    return -1;
  }
  LOG_NOTICE("connect success ! addr = %s fd = %d\n", addr, fd);
  return fd;
}

// Port 0 lets the system choose a free port, which the caller can read back with getsockname.
int tcp_listen(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    log_stderr("socket() error in tcp_listen.\n");
    return -1;
  }
  int one = 1;
  // Must come before the bind, which could otherwise fail while connections of an earlier run
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (port_bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    // Kept at once, since later calls may overwrite errno.
    const int err = errno;
    log_stderr("bind() error in tcp_listen: port %u: %s\n", static_cast<unsigned>(port), std::strerror(err));
    close(fd);
    return -1;
  }
  // Non-blocking, so that an accept with no connection pending does not hold up the caller's loop.
  int nb = 1;
  if (ioctl(fd, FIONBIO, &nb) != 0) {
    log_stderr("ioctl() error in tcp_listen.\n");
    close(fd);
    return -1;
  }
  if (listen(fd, 128) != 0) {
    const int err = errno;
    log_stderr("listen() error in tcp_listen: port %u: %s\n", static_cast<unsigned>(port), std::strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

int tcp_accept_quiet(int listen_fd, sockaddr_in* peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int fd = port_accept(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Copied even when the accept failed, so the descriptor has to be checked before the address is
  // used.
  if (peer) *peer = a;
  return fd;
}

void tcp_accept_note(int fd, const sockaddr_in& peer) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  LOG_NOTICE("cli_fd = %d cli_addr:%s cli_port:%hu\n", fd, ip, ntohs(peer.sin_port));
}

int tcp_accept(int listen_fd) {
  sockaddr_in peer{};
  const int fd = tcp_accept_quiet(listen_fd, &peer);
  if (fd <= 0) return fd;
  tcp_accept_note(fd, peer);
  return fd;
}

// Returns the byte count, 0 once the peer has closed, or -1 on an error or unusable arguments. A
// failed peer lookup is only logged; the data still counts.
int tcp_read(int fd, void* buf, int size, struct sockaddr* peer) {
  if (!buf || size <= 0) return -1;
  ssize_t n = recv(fd, buf, static_cast<size_t>(size), 0);
  if (n > 0 && peer) {
    socklen_t len = 16;
    if (getpeername(fd, peer, &len) != 0) log_stderr("error getperrname:%s %i\n", __FILE__, __LINE__);
  }
  return static_cast<int>(n);
}

// Sends everything or reports -1, in which case part of the data may already have gone out.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
int tcp_write(int fd, const void* data, int len) {
  const auto* p = static_cast<const uint8_t*>(data);
  int left = len;
  while (left > 0) {
    ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<int>(n);
  }
  if (left > 0) {
    rtsp_plain("Send Data error\n");
    return -1;
  }
  return 0;
}

// The caller keeps the unsent rest: if 1000 bytes are offered and 600 returned, it must offer the
// last 400 again. MSG_DONTWAIT affects this call alone, whatever the socket's own mode.
int tcp_write_some(int fd, const void* data, int len) {
  if (!data || len < 0) return -1;
  for (;;) {
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int tcp_close(int fd) { return close(fd); }

char* sock_ntop_host(const struct sockaddr* sa, socklen_t salen, char* text, size_t size) {
  if (!sa || !text || size == 0) return nullptr;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    if (salen < static_cast<socklen_t>(sizeof sin)) return nullptr;
    // Copied out rather than cast, which avoids alignment and aliasing trouble with the generic
    // address.
    std::memcpy(&sin, sa, sizeof sin);
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, static_cast<socklen_t>(size))) return nullptr;
    return text;
  }
  std::snprintf(text, size, "sock_ntop_host: unknown AF_xxx: %d, len %d", sa->sa_family, static_cast<int>(salen));
  return text;
}

// The first success truncates the file; later calls return the same handle, so no caller may close
// it. A failed open is tried again on the next call.
FILE* stream_dump_open() {
  static FILE* file = nullptr;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!file) file = std::fopen(port_path("save_buff.h265").c_str(), "w+");
  if (!file) {
    LOG_ERR("open file failed\n");
    return nullptr;
  }
  LOG_INFO("[info] open stream file for aenc ok\n");
  return file;
}

// Widened before the shift, as shifting a 32-bit value by 32 is undefined. Low 5 and high 1 give
// 4294967301.
uint64_t u64_from_words(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }
