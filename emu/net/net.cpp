// Sockets of the emulated board.
#include <sys/ioctl.h>
#include <unistd.h>

#include "port/port.h"

int port_bind(int fd, const struct sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len); }
int port_connect(int fd, const struct sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
ssize_t port_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  return ::sendto(fd, buf, len, flags, to, tolen);
}
ssize_t port_recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  return ::recvfrom(fd, buf, len, flags, from, fromlen);
}
int port_accept(int fd, struct sockaddr* addr, socklen_t* len) { return ::accept(fd, addr, len); }
int port_if_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
