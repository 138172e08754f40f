// Control side of the emulated board: what tests and the board's own models use.
// Nothing under src/ includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// The folder that stands for the unit's root: $KV_ROOT (default ./unit-root, below the
// folder the program was started from), absolute.
// The first call is the unit's start on this board (and so is the first call after
// emu_root_reset): the root gets every missing factory item (emu/world/factory.h), the
// process's working directory becomes the unit's /plor (the unit's start script runs the
// program from there, so relative names land in the unit), $KV_ROOT is set to the absolute
// root for what the program starts, and the world file is taken and watched.
const std::string& emu_root();
// Lexical normalisation of an absolute path: "." and empty parts vanish, ".." climbs
// but never above "/".
std::string emu_path_normalise(const std::string& path);
// Forgets the cached root so the next call reads $KV_ROOT again and starts that root (tests
// that change it).
void emu_root_reset();
// Host path for an absolute unit path. ".." never leaves the root, as under chroot.
// (port_path also maps a relative name, as one in the unit's /plor.)
std::string emu_map_path(const std::string& unit_path);
// Creates every missing folder of a host path's parent.
int emu_make_parents(const std::string& host_path);

// ---- the unit's flash ----
// Fault injection: while held, every write of file data (port_file_write) waits, as on a
// stalled flash, until the writes are released; emu_file_writes_waiting tells how many
// writes wait now. Released at start.
void emu_file_writes_hold(bool hold);
int emu_file_writes_waiting();

// Called by port_exit before the process ends, in the order registered.
void emu_at_exit(std::function<void()> fn);
// Runs the hooks registered with emu_at_exit, in order (the process end and a reboot).
void emu_run_exit_hooks();

// ---- emulated shell ----
// A program of the emulated shell that runs to its end: argv[0] is its name; what it
// prints goes into out. Returns its exit code.
using EmuShellProgram = std::function<int(const std::vector<std::string>& argv, std::string& out)>;
void emu_shell_register(const std::string& name, EmuShellProgram program);
// Runs one command line (what port_system does), output into out (output a daemon makes
// after the line has returned is dropped). Returns the line's exit code as sh gives it
// ($?: 128 + the signal for a program that was ended).
int emu_shell_run(const std::string& line, std::string& out);

// One emulated process of the unit, as the body of a daemon sees it.
class EmuProcess {
 public:
  virtual ~EmuProcess() = default;
  virtual int pid() const = 0;
  // As given on the command line, argv[0] without its folder.
  virtual const std::vector<std::string>& argv() const = 0;
  // True once killall, port_pclose or the unit's end asked the process to end. The body
  // must return soon after; the process then counts as ended by that signal.
  virtual bool stop_requested() const = 0;
  // Waits up to ms for a stop request; true when one came (the body's pacing).
  virtual bool wait_stop(uint32_t ms) = 0;
  // Writes to the process's output (the port_popen pipe, a redirected file or the unit's
  // standard output). False when nobody reads it any more: the process is then ended.
  virtual bool write(const std::string& text) = 0;
  bool write_line(const std::string& line) { return write(line + "\n"); }
  // For a body registered with report_start: the daemon is up, the command line goes on
  // with status 0. A body that returns first gives the line its exit code instead.
  virtual void ready() = 0;
};
// The body of a daemon: runs on a thread of its own until it returns; its exit code.
using EmuDaemonBody = std::function<int(EmuProcess& process)>;
// Makes name a daemon of the unit: its command returns at once (or, with report_start,
// when the body calls ready()) and the body goes on until killall, port_pclose or the
// unit's end. hostapd, udhcpd, udhcpc and wpa_supplicant are daemons without a body
// until a model registers one; they just exist until killed.
void emu_shell_register_daemon(const std::string& name, EmuDaemonBody body, bool report_start = false);

struct EmuShellProcessInfo {
  int pid = 0;
  std::string name;
  std::vector<std::string> argv;
};
// The programs of the unit that run now (daemons and commands still running), by start.
std::vector<EmuShellProcessInfo> emu_shell_processes();
// Time between two echo requests of ping (1000 ms as on the unit; tests shorten it).
void emu_shell_set_ping_interval(uint32_t ms);
// Ends every emulated process and waits for them, as the unit's end does (port_exit runs
// it through the exit hooks). Processes of the calling thread are left alone.
void emu_shell_stop_all();

// ---- device nodes ----
// A model of one device node. open returns a real descriptor that stands for the node
// (a file, a pseudo-terminal, an eventfd); the other calls are made with it.
class EmuDevModel {
 public:
  virtual ~EmuDevModel() = default;
  virtual int open(int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual ssize_t read(int fd, void* buf, size_t len);
  virtual ssize_t write(int fd, const void* buf, size_t len);
  virtual void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  virtual int close(int fd);
};
// Registers a model for a path; the model lives until the process ends.
void emu_dev_register(const std::string& path, EmuDevModel* model);
// Puts the paths back to the built-in models a fresh process has (a model registered over
// one, or a path taken away, is undone).
void emu_dev_reset_models();

// The base of most models: each open hands the program one end of a socket pair and the
// model keeps the other. What the model pushes is what the program's port_dev_read returns,
// and the program's descriptor is readable (select, poll) exactly while pushed bytes wait, as
// a node whose driver has data. The program's writes go to on_write, its ioctls to ioctl;
// per-open state is keyed by the descriptor (on_open, on_close).
class EmuDevQueueModel : public EmuDevModel {
 public:
  // packets: each push is one read's worth (a datagram), else a byte stream.
  explicit EmuDevQueueModel(bool packets = false) : packets_(packets) {}
  int open(int flags) override;  // O_NONBLOCK as asked; O_RDONLY/O_WRONLY/O_RDWR all allowed
  ssize_t write(int fd, const void* buf, size_t len) override;
  int close(int fd) override;
  // Queues bytes for the program's reads on fd (never blocks). Returns the bytes queued (a
  // nearly full byte stream takes fewer), or -1 with errno EBADF (fd is no open descriptor of
  // this model) or EAGAIN (the queue is full).
  ssize_t push(int fd, const void* data, size_t len);
  // Drops what waits unread on fd: the descriptor is no longer readable.
  void drain(int fd);
  // The open descriptors, by number.
  std::vector<int> open_fds();

 protected:
  virtual void on_open(int fd, int flags);
  virtual ssize_t on_write(int fd, const void* buf, size_t len);  // default: taken whole
  virtual void on_close(int fd);

 private:
  bool packets_;
  std::mutex lock_;
  std::map<int, int> peer_;  // the program's descriptor -> the model's end
};

// ---- physical memory (/dev/mem) ----
// The sparse file that holds the board's physical address space.
std::string emu_mem_file();
uint32_t emu_mem_read32(uint64_t phys);
void emu_mem_write32(uint64_t phys, uint32_t value);

// ---- stage stamps ----
// Where each picture spent its time on the way from the capture to the display, for a
// benchmark: $KV_ROOT/emu/stages.ring holds a 64-bit count of the records written, then
// kEmuStageRing records of four 64-bit words {stage, key, first, last} (times in monotonic
// microseconds); record i stands at i % kEmuStageRing. The key is the capture time of the
// picture's time code for the encoder and decoder stages, and the 90 kHz RTP timestamp
// (the transmitter's scheduler puts that capture time on the stream's frame grid) for the
// packets.
constexpr uint64_t kEmuStageRing = 8192;
enum EmuStage : uint64_t {
  EMU_STAGE_ENCODE = 1,  // encoder started and ended the picture
  EMU_STAGE_SENT = 2,    // first and marker-bearing (last) video RTP packet handed to a socket
  EMU_STAGE_RECEIVED = 3,  // first and marker-bearing video RTP packet read from a socket
  EMU_STAGE_DECODE = 4,  // the access unit reached the decoder, and its picture came out
};
void emu_stage_stamp(uint64_t stage, uint64_t key, uint64_t first_us, uint64_t last_us);
// Notes a datagram that goes out (sent) or came in; a video RTP packet (version 2,
// payload type 96) starts or ends its access unit's record. Anything else costs a compare.
void emu_stage_rtp(bool sent, const void* buf, size_t len);
