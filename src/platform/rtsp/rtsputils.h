// Socket helpers that the RTSP server and the RTSP client share:
// the TCP connect, listen, accept, read and write of the RTSP connections, an IPv4 address
// formatter, and the plain output line of the RTSP modules. IPv4 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>

#include "common/params.h"

// The header line by which the system's own receivers make themselves known in their
// DESCRIBE (the client sends it followed by "\r\n"; the server looks for it as a line of the
// request) is a setting, params_own_tag(); this is its default.
constexpr const char* RTSP_OWN_RECEIVER_TAG = PARAMS_OWN_TAG_DEFAULT;

// A plain line on standard output (no log prefix), written whole through the log sink.
void rtsp_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- socket helpers ----
int tcp_connect(unsigned short port, const char* addr);
int tcp_listen(unsigned short port);
int tcp_accept(int listen_fd);
// tcp_accept in two steps, for a server that may refuse the connection at once: the accept
// without its line (the peer's address kept), and the line, for a connection it keeps.
int tcp_accept_quiet(int listen_fd, struct sockaddr_in* peer);
void tcp_accept_note(int fd, const struct sockaddr_in& peer);
int tcp_read(int fd, void* buf, int size, struct sockaddr* peer);
int tcp_write(int fd, const void* data, int len);
// Writes what the socket takes now without waiting: the bytes written (0 when it takes
// none), or -1 on an error.
int tcp_write_some(int fd, const void* data, int len);
int tcp_close(int fd);
char* sock_ntop_host(const struct sockaddr* sa, socklen_t salen, char* text, size_t size);
FILE* stream_dump_open();

uint64_t u64_from_words(uint32_t low, uint32_t high);
