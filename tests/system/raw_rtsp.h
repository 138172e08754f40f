// A raw RTSP dialogue for the tests and benchmarks that play a unit's stream as a plain
// player would: one request on a connected socket and its whole reply.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>

// Sends `request` and reads until its reply is whole (the head and the body its
// Content-Length names); "" when the send fails, the peer closes, or `wait` passes first.
inline std::string rtsp_ask(int fd, const std::string& request, std::chrono::milliseconds wait) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      int length = 0;
      const size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) std::sscanf(got.c_str() + cl, "Content-Length: %d", &length);
      if (got.size() >= head + 4 + static_cast<size_t>(length)) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return "";
}
