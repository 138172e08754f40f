// The emulated processes of the unit and where their output goes. A process is an entry of
// one table, held only for the moment of a lookup or a change, never while a program runs;
// its own lock guards its signal and its end.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emu/shell/shell_internal.h"

namespace emu_shell {

namespace {

class StdoutSink : public Sink {
 public:
  bool write(const std::string& text, const Proc*) override {
    // What a program prints reaches the unit's standard output through the program's own
    // sink, so tests capture it and a silenced program stays silent.
    log_write(LOG_STREAM_OUT, LOG_SOURCE_PLAIN, text.data(), text.size());
    return true;
  }
};

class NullSink : public Sink {
 public:
  bool write(const std::string&, const Proc*) override { return true; }
};

class FileSink : public Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  ~FileSink() override { std::fclose(f_); }
  bool write(const std::string& text, const Proc*) override {
    std::lock_guard<std::mutex> guard(lock_);
    bool ok = std::fwrite(text.data(), 1, text.size(), f_) == text.size();
    return std::fflush(f_) == 0 && ok;
  }

 private:
  std::mutex lock_;
  FILE* f_;
};

std::mutex g_table_lock;
int g_next_pid = 100;
std::map<int, std::shared_ptr<Proc>>& table() {
  static auto* t = new std::map<int, std::shared_ptr<Proc>>();
  return *t;
}

void table_remove(int pid) {
  std::lock_guard<std::mutex> guard(g_table_lock);
  table().erase(pid);
}

constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StdoutSink>());
  return *sink;
}

std::shared_ptr<Sink> null_sink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<NullSink>());
  return *sink;
}

std::shared_ptr<Sink> file_sink(const std::string& host_path, bool append, std::string& error) {
  FILE* f = std::fopen(host_path.c_str(), append ? "ae" : "we");
  if (!f) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<FileSink>(f);
}

bool StringSink::write(const std::string& text, const Proc*) {
  std::lock_guard<std::mutex> guard(lock_);
  text_ += text;
  return true;
}

std::string StringSink::text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

PipeSink::PipeSink(int write_fd) : fd_(write_fd) {}

PipeSink::~PipeSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeSink::write(const std::string& text, const Proc* writer) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return false;
  // A write into a pipe whose reader has gone raises SIGPIPE at the writing thread. Here
  // it only means that the reader has gone: hold it back while writing, take it away
  // when this write raised it, and let the caller end the process.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  bool broken = false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // The reader does not keep up: wait for room, but not past a stop request.
      if (writer && writer->stop_requested()) {
        ok = false;
        break;
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      broken = n < 0 && errno == EPIPE;
      ok = false;
      break;
    }
  }
  if (broken && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

int shell_code(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

Proc::Proc(int pid, std::vector<std::string> argv, bool listed, std::shared_ptr<Sink> out)
    : pid_(pid), argv_(std::move(argv)), listed_(listed), sink_id_(out.get()), out_(std::move(out)) {}

bool Proc::stop_requested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_signal_ != 0;
}

bool Proc::wait_stop(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_signal_ != 0; });
}

bool Proc::write(const std::string& text) {
  std::shared_ptr<Sink> out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    out = out_;
  }
  if (text.empty()) return out && !stop_requested();
  if (out && out->write(text, this)) return true;
  // Nobody reads the output any more: the process ends as SIGPIPE would end it.
  std::lock_guard<std::mutex> guard(lock_);
  if (!stop_signal_) stop_signal_ = SIGPIPE;
  if (!killed_by_) killed_by_ = stop_signal_;
  cv_.notify_all();
  return false;
}

void Proc::ready() {
  std::lock_guard<std::mutex> guard(lock_);
  ready_ = true;
  cv_.notify_all();
}

void Proc::request_stop(int signo) {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return;
  if (!stop_signal_) stop_signal_ = signo;
  if (!exiting_ && !killed_by_) killed_by_ = stop_signal_;
  cv_.notify_all();
}

void Proc::exiting() {
  std::lock_guard<std::mutex> guard(lock_);
  exiting_ = true;
}

void Proc::set_runner(std::thread::id id) {
  std::lock_guard<std::mutex> guard(lock_);
  runner_ = id;
}

bool Proc::run_by(std::thread::id id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return runner_ == id;
}

void Proc::finish(int code) {
  std::shared_ptr<Sink> out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) return;
    finished_ = true;
    status_ = killed_by_ ? killed_by_ : exit_status(code);
    out.swap(out_);
  }
  // Out of the table first: whoever waited for the end finds it gone from the list.
  table_remove(pid_);
  std::lock_guard<std::mutex> guard(lock_);
  ended_ = true;
  cv_.notify_all();
}

bool Proc::wait_ready() {
  std::unique_lock<std::mutex> guard(lock_);
  cv_.wait(guard, [this] { return ready_ || ended_; });
  return ready_;
}

bool Proc::wait_end(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  return cv_.wait_until(guard, deadline, [this] { return ended_; });
}

bool Proc::ended() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ended_;
}

int Proc::wait_status() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

std::shared_ptr<Proc> proc_start(std::vector<std::string> argv, bool listed, std::shared_ptr<Sink> out) {
  // The unit's end stops every process the shell started.
  static std::once_flag hook_once;
  std::call_once(hook_once, [] { emu_at_exit(emu_shell_stop_all); });
  std::lock_guard<std::mutex> guard(g_table_lock);
  auto proc = std::make_shared<Proc>(g_next_pid++, std::move(argv), listed, std::move(out));
  table()[proc->pid()] = proc;
  return proc;
}

std::vector<std::shared_ptr<Proc>> proc_snapshot() {
  std::lock_guard<std::mutex> guard(g_table_lock);
  std::vector<std::shared_ptr<Proc>> out;
  for (auto& [pid, p] : table()) out.push_back(p);
  return out;
}

bool proc_wait_all(const std::vector<std::shared_ptr<Proc>>& procs,
                   std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (auto& p : procs) all = p->wait_end(deadline) && all;
  return all;
}

}  // namespace emu_shell

using namespace emu_shell;

std::vector<EmuShellProcessInfo> emu_shell_processes() {
  std::vector<EmuShellProcessInfo> out;
  for (auto& p : proc_snapshot()) {
    if (p->listed()) out.push_back({p->pid(), p->name(), p->argv()});
  }
  return out;
}

void emu_shell_stop_all() {
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  auto self = std::this_thread::get_id();
  // A shell that is asked to stop starts nothing more, so the rounds come to an end; a
  // process that a round missed (started just then) is taken by the next.
  for (;;) {
    std::vector<std::shared_ptr<Proc>> procs;
    for (auto& p : proc_snapshot()) {
      if (!p->run_by(self)) procs.push_back(p);
    }
    if (procs.empty()) return;
    for (auto& p : procs) p->request_stop(SIGTERM);
    if (!proc_wait_all(procs, deadline)) {
      for (auto& p : procs) {
        if (!p->ended()) log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: %s (%d) did not end\n", p->name().c_str(), p->pid());
      }
      return;
    }
  }
}
