// Inside the emulated shell: where a program's output goes, the emulated processes of the
// unit and the table of programs. Only emu/shell/ includes this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "emu/emu.h"

namespace emu_shell {

class Proc;

// Where a program's output goes. Writes of one call reach the reader whole and in order.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of text; false when nobody reads any more. A write that has to wait for
  // the reader gives up when `writer` (may be null) is asked to stop.
  virtual bool write(const std::string& text, const Proc* writer) = 0;
};

// The unit's standard output.
std::shared_ptr<Sink> stdout_sink();
// /dev/null.
std::shared_ptr<Sink> null_sink();
// A file opened the way ">" (truncate) or ">>" (append) opens it; null with the reason in
// error when it cannot be opened.
std::shared_ptr<Sink> file_sink(const std::string& host_path, bool append, std::string& error);

// Collects the output in memory (emu_shell_run).
class StringSink : public Sink {
 public:
  bool write(const std::string& text, const Proc* writer) override;
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// The write end of a pipe whose read end a port_popen caller holds. The write end closes
// when the last process that writes into it lets go of the sink.
class PipeSink : public Sink {
 public:
  explicit PipeSink(int write_fd);
  ~PipeSink() override;
  bool write(const std::string& text, const Proc* writer) override;

 private:
  std::mutex lock_;
  int fd_;
};

// Wait status of a process that ended with an exit code or was ended by a signal.
inline int exit_status(int code) { return (code & 0xff) << 8; }
// What sh's $? (and the shell log) makes of a wait status.
int shell_code(int wait_status);

// One emulated process: a program of the unit, or (not listed) a shell that runs a
// background list or a port_popen line.
class Proc : public EmuProcess {
 public:
  Proc(int pid, std::vector<std::string> argv, bool listed, std::shared_ptr<Sink> out);

  int pid() const override { return pid_; }
  const std::vector<std::string>& argv() const override { return argv_; }
  bool stop_requested() const override;
  bool wait_stop(uint32_t ms) override;
  bool write(const std::string& text) override;
  void ready() override;

  const std::string& name() const { return argv_[0]; }
  bool listed() const { return listed_; }
  // The output it was started with (compared only: the sink may be gone).
  const Sink* sink_id() const { return sink_id_; }

  // Delivers a signal: the process counts as ended by it unless its body has already
  // returned. The first signal holds.
  void request_stop(int signo);
  // The body has returned and only hands over its output now: signals no longer end it.
  void exiting();
  // The thread that runs the body (the caller's for a foreground program).
  void set_runner(std::thread::id id);
  bool run_by(std::thread::id id) const;
  // Ends the process with the body's exit code; its wait status is fixed from then on and
  // its output let go.
  void finish(int code);
  // Waits until the daemon reported its start or ended; true when it is up.
  bool wait_ready();
  bool wait_end(std::chrono::steady_clock::time_point deadline);
  bool ended() const;
  int wait_status() const;

 private:
  const int pid_;
  const std::vector<std::string> argv_;
  const bool listed_;
  const Sink* const sink_id_;
  mutable std::mutex lock_;
  std::shared_ptr<Sink> out_;  // let go at the end, so a pipe's reader sees its end
  std::condition_variable cv_;
  int stop_signal_ = 0;   // the signal asked for (0: none)
  int killed_by_ = 0;     // the signal that ended it (0: it ended by itself)
  bool exiting_ = false;
  bool ready_ = false;
  bool finished_ = false;  // its status is fixed
  bool ended_ = false;     // and it has left the table
  int status_ = 0;
  std::thread::id runner_;
};

// Makes a new process and enters it in the table; it leaves the table when it finishes.
std::shared_ptr<Proc> proc_start(std::vector<std::string> argv, bool listed, std::shared_ptr<Sink> out);
// The processes in the table now.
std::vector<std::shared_ptr<Proc>> proc_snapshot();
// Waits until every one has ended or the deadline has passed; false when some still run.
bool proc_wait_all(const std::vector<std::shared_ptr<Proc>>& procs, std::chrono::steady_clock::time_point deadline);

// A program of the shell's table.
struct Program {
  std::function<int(Proc&)> body;
  // True when this command line of the program makes a daemon (null: never).
  std::function<bool(const std::vector<std::string>&)> daemon;
  bool report_start = false;
};
// A program that runs to its end and hands over its output when it returns.
Program run_to_end(EmuShellProgram program);
// The program of a name; false when the unit has none.
bool program_find(const std::string& name, Program& out);
void program_set(const std::string& name, Program program);

// The built-in programs: each file enters its own into the table.
void add_file_programs(std::map<std::string, Program>& table);
void add_unit_programs(std::map<std::string, Program>& table);

// Appends one command with its exit code to $KV_ROOT/emu/shell.log.
void shell_record(const std::string& command, int code);

}  // namespace emu_shell
