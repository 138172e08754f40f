// The emulated shell: runs the program's command lines without /bin/sh. A line is a list
// of and-or lists separated by ";", newline or "&" (which starts the list before it in the
// background); inside one, "&&" runs the next command only after a success and "||" only
// after a failure. Quotes group words and hide separators; ">" and ">>" redirect a
// command's output. Every program runs as an emulated process of the unit; a daemon goes
// on on a thread of its own after its command has returned. No lock is held while a
// program runs, so commands of different threads never wait for each other. Every command
// is appended to $KV_ROOT/emu/shell.log with its exit code (a background command and a
// daemon with 0, when they start).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <unistd.h>

#include "emu/shell/shell_internal.h"
#include "port/port.h"

namespace emu_shell {

namespace {

enum class Join { kFirst, kAnd, kOr };

struct Command {
  std::vector<std::string> argv;
  std::string redirect;  // target of ">" or ">>"
  bool append = false;
  Join join = Join::kFirst;  // how it follows the command before it in its and-or list

  std::string text() const {
    std::string s;
    for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
    if (!redirect.empty()) s += (append ? " >> " : " > ") + redirect;
    return s;
  }
};

struct AndOr {
  std::vector<Command> cmds;
  bool background = false;
};

// Splits a line into its and-or lists and their commands.
std::vector<AndOr> parse_line(const std::string& line) {
  std::vector<AndOr> list;
  AndOr cur_list;
  Command cur;
  Join next_join = Join::kFirst;
  std::string word;
  bool in_word = false;
  bool want_redirect = false;
  bool redirect_append = false;
  auto end_word = [&]() {
    if (!in_word) return;
    if (want_redirect) {
      cur.redirect = word;
      cur.append = redirect_append;
      want_redirect = false;
    } else {
      cur.argv.push_back(word);
    }
    word.clear();
    in_word = false;
  };
  auto end_cmd = [&]() {
    end_word();
    if (!cur.argv.empty()) {
      cur.join = cur_list.cmds.empty() ? Join::kFirst : next_join;
      cur_list.cmds.push_back(cur);
    }
    cur = Command{};
  };
  auto end_list = [&](bool background) {
    end_cmd();
    if (!cur_list.cmds.empty()) {
      cur_list.background = background;
      list.push_back(cur_list);
    }
    cur_list = AndOr{};
    next_join = Join::kFirst;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    bool doubled = i + 1 < line.size() && line[i + 1] == c;
    if (c == '\'' || c == '"') {
      size_t j = line.find(c, i + 1);
      if (j == std::string::npos) j = line.size();
      word += line.substr(i + 1, j - i - 1);
      in_word = true;
      i = j;
    } else if (c == ';' || c == '\n') {
      end_list(false);
    } else if (c == '&' && doubled) {
      ++i;
      end_cmd();
      next_join = Join::kAnd;
    } else if (c == '&') {
      end_list(true);
    } else if (c == '|' && doubled) {
      ++i;
      end_cmd();
      next_join = Join::kOr;
    } else if (c == '>') {
      end_word();
      redirect_append = doubled;
      if (doubled) ++i;
      want_redirect = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_list(false);
  return list;
}

// What a line has run so far: the status of its last list and the process of its last
// command (a port_popen line reports that one's wait status when it is closed).
struct LineState {
  std::mutex lock;
  int status = 0;
  std::shared_ptr<Proc> last;
};

bool stopped(const std::shared_ptr<Proc>& shell) { return shell && shell->stop_requested(); }

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Starts a thread of an emulated process; false when none can be made.
bool start_thread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Runs one command; its wait status (a daemon's start counts 0). `started` gets its process.
int run_command(const Command& c, const std::shared_ptr<Sink>& out, bool background, std::shared_ptr<Proc>& started) {
  started.reset();
  std::string text = c.text();
  std::string name = base_name(c.argv[0]);
  std::shared_ptr<Sink> sink = out;
  if (!c.redirect.empty()) {
    if (c.redirect == "/dev/null") {
      sink = null_sink();
    } else {
      std::string error;
      sink = file_sink(c.redirect[0] == '/' ? emu_map_path(c.redirect) : c.redirect, c.append, error);
      if (!sink) {
        out->write("sh: can't create " + c.redirect + ": " + error + "\n", nullptr);
        shell_record(text, 1);
        return exit_status(1);
      }
    }
  }
  Program prog;
  if (!program_find(name, prog)) {
    out->write("sh: " + name + ": not found\n", nullptr);
    log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: %s: not found\n", name.c_str());
    shell_record(text, 127);
    return exit_status(127);
  }
  std::vector<std::string> argv = c.argv;
  argv[0] = name;
  bool daemon = prog.daemon && prog.daemon(argv);
  auto proc = proc_start(argv, true, sink);
  started = proc;
  if (daemon) {
    bool ok = start_thread([proc, body = prog.body] {
      proc->set_runner(std::this_thread::get_id());
      proc->finish(body(*proc));
    });
    if (!ok) proc->finish(1);
    int status = 0;
    if (!ok || (prog.report_start && !proc->wait_ready())) status = proc->wait_status();
    shell_record(text, shell_code(status));
    return status;
  }
  if (background) shell_record(text, 0);
  proc->set_runner(std::this_thread::get_id());
  proc->finish(prog.body(*proc));
  int status = proc->wait_status();
  if (!background) shell_record(text, shell_code(status));
  return status;
}

int run_and_or(const AndOr& ao, const std::shared_ptr<Sink>& out, const std::shared_ptr<Proc>& shell,
               std::shared_ptr<Proc>& last) {
  int status = 0;
  for (auto& c : ao.cmds) {
    if (c.join == Join::kAnd && status != 0) continue;
    if (c.join == Join::kOr && status == 0) continue;
    if (stopped(shell)) break;
    status = run_command(c, out, ao.background, last);
  }
  return status;
}

// True when every command of the list makes a daemon: each returns at once, so a background
// list of them is up by the time the line goes on, as the job of a real shell that only
// starts daemons is a moment later.
bool only_daemons(const AndOr& ao) {
  for (auto& c : ao.cmds) {
    Program prog;
    std::vector<std::string> argv = c.argv;
    argv[0] = base_name(c.argv[0]);
    if (!program_find(argv[0], prog) || !prog.daemon || !prog.daemon(argv)) return false;
  }
  return true;
}

// Runs the lists of a line in `shell` (null: on the caller's thread, as port_system).
int run_list(const std::vector<AndOr>& list, const std::shared_ptr<Sink>& out, const std::shared_ptr<Proc>& shell,
             LineState& state) {
  int status = 0;
  for (auto& ao : list) {
    if (stopped(shell)) break;
    std::shared_ptr<Proc> last;
    if (ao.background && only_daemons(ao)) {
      // Started here, so that what the line started is up when it returns; the line's
      // status is that of a background job.
      run_and_or(ao, out, shell, last);
      status = 0;
    } else if (ao.background) {
      // A shell of its own runs the list; the line goes on at once.
      auto sub = proc_start({"sh"}, false, out);
      bool ok = start_thread([ao, out, sub] {
        sub->set_runner(std::this_thread::get_id());
        std::shared_ptr<Proc> unused;
        sub->finish(shell_code(run_and_or(ao, out, sub, unused)));
      });
      if (!ok) sub->finish(1);
      status = ok ? 0 : exit_status(1);
      last = sub;
    } else {
      status = run_and_or(ao, out, shell, last);
    }
    std::lock_guard<std::mutex> guard(state.lock);
    state.status = status;
    state.last = last;
  }
  return status;
}

std::mutex g_log_lock;

// A line that port_popen runs, until port_pclose.
struct PopenLine {
  std::shared_ptr<Proc> shell;
  const Sink* sink_id = nullptr;
  LineState state;
};

std::mutex g_popen_lock;
std::map<FILE*, std::shared_ptr<PopenLine>>& popen_lines() {
  static auto* m = new std::map<FILE*, std::shared_ptr<PopenLine>>();
  return *m;
}

}  // namespace

void shell_record(const std::string& command, int code) {
  std::lock_guard<std::mutex> guard(g_log_lock);
  std::string log = emu_root() + "/emu/shell.log";
  emu_make_parents(log);
  FILE* f = std::fopen(log.c_str(), "ae");
  if (!f) return;
  std::fprintf(f, "%d %s\n", code, command.c_str());
  std::fclose(f);
}

}  // namespace emu_shell

using namespace emu_shell;

int emu_shell_run(const std::string& line, std::string& out) {
  auto sink = std::make_shared<StringSink>();
  LineState state;
  int status = run_list(parse_line(line), sink, nullptr, state);
  out += sink->text();
  return shell_code(status);
}

int port_system(const char* cmd) {
  if (!cmd) return 1;  // a shell is available
  LineState state;
  return run_list(parse_line(cmd), stdout_sink(), nullptr, state);
}

FILE* port_popen(const char* cmd, const char* mode) {
  if (!cmd || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // The writers never block for good on a reader that has stopped reading: they wait for
  // room in steps and give up when asked to stop.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  FILE* f = ::fdopen(fds[0], "r");
  if (!f) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  auto sink = std::make_shared<PipeSink>(fds[1]);
  auto line = std::make_shared<PopenLine>();
  line->sink_id = sink.get();
  line->shell = proc_start({"sh", "-c", cmd}, false, sink);
  {
    std::lock_guard<std::mutex> guard(g_popen_lock);
    popen_lines()[f] = line;
  }
  bool ok = start_thread([line, sink, text = std::string(cmd)]() mutable {
    line->shell->set_runner(std::this_thread::get_id());
    int status = run_list(parse_line(text), sink, line->shell, line->state);
    sink.reset();  // the shell's own hold on the pipe
    line->shell->finish(shell_code(status));
  });
  if (!ok) {
    line->shell->finish(1);
    {
      std::lock_guard<std::mutex> guard(g_popen_lock);
      popen_lines().erase(f);
    }
    std::fclose(f);
    errno = EAGAIN;
    return nullptr;
  }
  return f;
}

int port_pclose(FILE* stream) {
  if (!stream) return -1;
  std::shared_ptr<PopenLine> line;
  {
    std::lock_guard<std::mutex> guard(g_popen_lock);
    auto it = popen_lines().find(stream);
    if (it != popen_lines().end()) {
      line = it->second;
      popen_lines().erase(it);
    }
  }
  std::fclose(stream);
  if (!line) {
    errno = ECHILD;
    return -1;
  }
  // The reader has gone: what still writes into the pipe ends as SIGPIPE would end it,
  // and so does the shell of the line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::shared_ptr<Proc>> procs;
    for (auto& p : proc_snapshot()) {
      if (p == line->shell || p->sink_id() == line->sink_id) procs.push_back(p);
    }
    if (procs.empty()) break;
    for (auto& p : procs) p->request_stop(SIGPIPE);
    if (!proc_wait_all(procs, deadline)) {
      log_print(LOG_STREAM_ERR, LOG_SOURCE_PLAIN, "emu shell: %s: did not end\n", line->shell->argv().back().c_str());
      return -1;
    }
  }
  line->shell->wait_end(deadline);
  std::lock_guard<std::mutex> guard(line->state.lock);
  if (line->state.last && line->state.last->ended()) return line->state.last->wait_status();
  return line->state.status;
}
