// A scripted RTSP server on a loopback address for the client tests: it records every
// request it receives and answers each with what the test's reply function gives (by
// default a 200 reply that echoes the CSeq, with an SDP for DESCRIBE and a session for
// SETUP and PLAY). An empty reply sends nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptedRequest {
  std::string method;
  std::string url;
  std::string text;
  long cseq = -1;
  int index = 0;  // 0 for the first request the server received
};

class ScriptedRtspServer {
 public:
  // The parameter sets of the default DESCRIBE reply: a 23-byte SPS (32 base64 characters,
  // as long as the encoder's) and a 4-byte PPS.
  static constexpr char kSpsB64[] = "Z2QAKKzZQHgCJ+XARAAAAwAEAAADAPA=";
  static constexpr char kPpsB64[] = "aO48sA==";
  using ReplyFn = std::function<std::string(const ScriptedRequest&)>;

  // The SDP of the default DESCRIBE reply, with the parameter sets given as base64 texts.
  static std::string sdp(const std::string& sps_b64, const std::string& pps_b64) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=plor RTSP Server\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=640028;"
           "sprop-parameter-sets=" +
           sps_b64 + "," + pps_b64 + ";\r\na=control:track0\r\n";
  }
  static std::string reply_head(int code, long cseq) {
    return "RTSP/1.0 " + std::to_string(code) + (code == 200 ? " OK" : " Error") + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\n";
  }
  // The default answer of each method.
  static std::string default_reply(const ScriptedRequest& r, long cseq) {
    std::string head = reply_head(200, cseq);
    if (r.method == "DESCRIBE") {
      std::string body = sdp(kSpsB64, kPpsB64);
      return head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body;
    }
    if (r.method == "SETUP")
      return head + "Session: 4242\r\nTransport: RTP/AVP;unicast;client_port=52741-52742;server_port=5004-5005\r\n\r\n";
    if (r.method == "PLAY" || r.method == "TEARDOWN") return head + "Session: 4242\r\n\r\n";
    return head + "\r\n";
  }

  // Port 0: a free port the system picks (port() tells which).
  explicit ScriptedRtspServer(const std::string& ip, uint16_t port = 554) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 8) == 0;
    if (pipe(stop_pipe_) != 0) ok_ = false;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedRtspServer() {
    if (thread_.joinable()) {
      char b = 1;
      ssize_t w = write(stop_pipe_[1], &b, 1);
      (void)w;
      thread_.join();
    }
    for (int fd : clients_) close(fd);
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }
  ScriptedRtspServer(const ScriptedRtspServer&) = delete;
  ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

  bool ok() const { return ok_; }
  // The port the server listens on (host order); 0 when it does not.
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!ok_ || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  void set_reply(ReplyFn fn) {
    std::lock_guard<std::mutex> g(lock_);
    reply_ = std::move(fn);
  }
  std::vector<ScriptedRequest> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.method);
    return out;
  }
  int accepted() const { return accepted_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  void run() {
    std::vector<std::string> inbufs;
    for (;;) {
      std::vector<pollfd> p{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int fd : clients_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      if (p[1].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_.push_back(fd);
          inbufs.emplace_back();
          ++accepted_;
          ++open_;
        }
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        size_t c = i - 2;
        char buf[4096];
        ssize_t n = recv(clients_[c], buf, sizeof buf, 0);
        if (n <= 0) {
          close(clients_[c]);
          clients_[c] = -1;
          --open_;
          continue;
        }
        inbufs[c].append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = inbufs[c].find("\r\n\r\n")) != std::string::npos) {
          std::string text = inbufs[c].substr(0, end + 4);
          inbufs[c].erase(0, end + 4);
          answer(clients_[c], text);
        }
      }
      for (size_t c = 0; c < clients_.size();) {
        if (clients_[c] < 0) {
          clients_.erase(clients_.begin() + static_cast<long>(c));
          inbufs.erase(inbufs.begin() + static_cast<long>(c));
        } else {
          ++c;
        }
      }
    }
  }
  void answer(int fd, const std::string& text) {
    ScriptedRequest r;
    r.text = text;
    char method[32] = "", url[512] = "";
    std::sscanf(text.c_str(), "%31s %511s", method, url);
    r.method = method;
    r.url = url;
    size_t at = text.find("CSeq: ");
    if (at != std::string::npos) r.cseq = std::strtol(text.c_str() + at + 6, nullptr, 10);
    ReplyFn fn;
    {
      std::lock_guard<std::mutex> g(lock_);
      r.index = static_cast<int>(requests_.size());
      requests_.push_back(r);
      fn = reply_;
    }
    std::string out = fn ? fn(r) : default_reply(r, r.cseq);
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::vector<int> clients_;
  mutable std::mutex lock_;
  ReplyFn reply_;
  std::vector<ScriptedRequest> requests_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};
