// The emulated shell: runs the program's command lines without /bin/sh. It splits a line
// at ";", "&&" and "&", expands wildcards of unit paths, runs the file commands on the
// mapped paths and hands every other program to the model registered for it. Every
// command is appended to $KV_ROOT/emu/shell.log with its exit code.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/emu.h"
#include "port/port.h"

namespace {

std::recursive_mutex g_shell_lock;

std::map<std::string, EmuShellProgram>& programs();

// Programs of the unit that the board provides; until a model gives one its effect it
// succeeds and is only recorded.
const char* const kRecordedPrograms[] = {"insmod", "rmmod",  "ifconfig", "route",          "hostapd",
                                         "udhcpd", "udhcpc", "killall",  "wpa_supplicant", "ping",
                                         "reboot", "sync",   "sleep",    "iwconfig",       "ip"};

struct Command {
  std::vector<std::string> argv;
  std::string redirect;  // target of ">" or ">>"
  bool append = false;
};

// Splits a line into its commands. Quotes (single and double) group words and hide
// separators; a separator outside quotes ends the command.
std::vector<Command> parse_line(const std::string& line) {
  std::vector<Command> cmds;
  Command cur;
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
    if (!cur.argv.empty()) cmds.push_back(cur);
    cur = Command{};
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' || c == '"') {
      size_t j = line.find(c, i + 1);
      if (j == std::string::npos) j = line.size();
      word += line.substr(i + 1, j - i - 1);
      in_word = true;
      i = j;
    } else if (c == ';' || c == '\n') {
      end_cmd();
    } else if (c == '&') {
      if (i + 1 < line.size() && line[i + 1] == '&') ++i;
      end_cmd();
    } else if (c == '>') {
      end_word();
      redirect_append = (i + 1 < line.size() && line[i + 1] == '>');
      if (redirect_append) ++i;
      want_redirect = true;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_cmd();
  return cmds;
}

bool has_wildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Host paths for one unit path argument; wildcards expand to what exists (none: nothing).
std::vector<std::string> host_paths(const std::string& arg) {
  std::string host = arg[0] == '/' ? emu_map_path(arg) : arg;
  if (!has_wildcard(arg)) return {host};
  std::vector<std::string> out;
  glob_t g{};
  if (glob(host.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

std::string unit_form(const std::string& host) {
  const std::string& root = emu_root();
  if (host.compare(0, root.size(), root) == 0) {
    std::string rest = host.substr(root.size());
    return rest.empty() ? "/" : rest;
  }
  return host;
}

void split_options(const std::vector<std::string>& argv, std::string& opts,
                   std::vector<std::string>& operands) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() > 1 && argv[i][0] == '-') {
      opts += argv[i].substr(1);
    } else {
      operands.push_back(argv[i]);
    }
  }
}

int remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d) {
      while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    return ::rmdir(path.c_str());
  }
  return ::unlink(path.c_str());
}

int prog_rm(const std::vector<std::string>& argv, std::string& out) {
  std::string opts;
  std::vector<std::string> ops;
  split_options(argv, opts, ops);
  bool recursive = opts.find_first_of("rR") != std::string::npos;
  bool force = opts.find('f') != std::string::npos;
  int rc = 0;
  for (auto& op : ops) {
    auto paths = host_paths(op);
    if (paths.empty() && !force) {
      out += "rm: can't remove '" + op + "': No such file or directory\n";
      rc = 1;
    }
    for (auto& p : paths) {
      if (p == emu_root()) continue;  // never the whole unit
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) {
        if (!force) rc = 1;
        continue;
      }
      int r = S_ISDIR(st.st_mode) ? (recursive ? remove_tree(p) : -1) : ::unlink(p.c_str());
      if (r != 0) rc = 1;
    }
  }
  return rc;
}

int prog_touch(const std::vector<std::string>& argv, std::string&) {
  int rc = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i][0] == '-') continue;
    for (auto& p : host_paths(argv[i])) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0666);
      if (fd < 0) {
        rc = 1;
        continue;
      }
      ::futimens(fd, nullptr);
      ::close(fd);
    }
  }
  return rc;
}

int prog_mkdir(const std::vector<std::string>& argv, std::string&) {
  std::string opts;
  std::vector<std::string> ops;
  split_options(argv, opts, ops);
  int rc = 0;
  for (auto& op : ops) {
    std::string p = op[0] == '/' ? emu_map_path(op) : op;
    if (opts.find('p') != std::string::npos) {
      emu_make_parents(p + "/x");
    } else if (::mkdir(p.c_str(), 0777) != 0) {
      rc = 1;
    }
  }
  return rc;
}

int prog_chmod(const std::vector<std::string>& argv, std::string&) {
  if (argv.size() < 3) return 1;
  char* end = nullptr;
  long mode = std::strtol(argv[1].c_str(), &end, 8);
  bool numeric = end && *end == '\0';
  int rc = 0;
  for (size_t i = 2; i < argv.size(); ++i) {
    for (auto& p : host_paths(argv[i])) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0) {
        rc = 1;
        continue;
      }
      mode_t m = numeric ? static_cast<mode_t>(mode) : (st.st_mode | (argv[1].find('x') != std::string::npos ? 0111 : 0));
      if (::chmod(p.c_str(), m) != 0) rc = 1;
    }
  }
  return rc;
}

int copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return -1;
  std::ofstream o(to, std::ios::binary | std::ios::trunc);
  if (!o) return -1;
  o << in.rdbuf();
  return o ? 0 : -1;
}

std::string target_in(const std::string& dst, const std::string& src) {
  struct stat st;
  if (stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    size_t slash = src.rfind('/');
    return dst + "/" + (slash == std::string::npos ? src : src.substr(slash + 1));
  }
  return dst;
}

int prog_mv_cp(const std::vector<std::string>& argv, std::string& out, bool move) {
  std::string opts;
  std::vector<std::string> ops;
  split_options(argv, opts, ops);
  if (ops.size() < 2) return 1;
  std::string dst = ops.back()[0] == '/' ? emu_map_path(ops.back()) : ops.back();
  int rc = 0;
  for (size_t i = 0; i + 1 < ops.size(); ++i) {
    auto srcs = host_paths(ops[i]);
    if (srcs.empty()) {
      out += argv[0] + ": can't stat '" + ops[i] + "': No such file or directory\n";
      rc = 1;
    }
    for (auto& s : srcs) {
      std::string t = target_in(dst, s);
      int r = move ? ::rename(s.c_str(), t.c_str()) : copy_file(s, t);
      if (r != 0) {
        out += argv[0] + ": can't " + (move ? "rename" : "copy") + " '" + ops[i] + "'\n";
        rc = 1;
      }
    }
  }
  return rc;
}

int prog_ls(const std::vector<std::string>& argv, std::string& out) {
  std::string opts;
  std::vector<std::string> ops;
  split_options(argv, opts, ops);
  int rc = 0;
  for (auto& op : ops) {
    auto paths = host_paths(op);
    if (paths.empty()) {
      out += "ls: " + op + ": No such file or directory\n";
      rc = 1;
    }
    for (auto& p : paths) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0) {
        out += "ls: " + op + ": No such file or directory\n";
        rc = 1;
      } else if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR* d = opendir(p.c_str())) {
          while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
          }
          closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names) out += n + "\n";
      } else {
        out += unit_form(p) + "\n";
      }
    }
  }
  return rc;
}

int prog_cat(const std::vector<std::string>& argv, std::string& out) {
  int rc = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    for (auto& p : host_paths(argv[i])) {
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        rc = 1;
        continue;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
  }
  return rc;
}

int prog_echo(const std::vector<std::string>& argv, std::string& out) {
  for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  out += "\n";
  return 0;
}

std::map<std::string, EmuShellProgram>& programs() {
  static auto* table = [] {
    auto* t = new std::map<std::string, EmuShellProgram>();
    (*t)["rm"] = prog_rm;
    (*t)["touch"] = prog_touch;
    (*t)["mkdir"] = prog_mkdir;
    (*t)["chmod"] = prog_chmod;
    (*t)["mv"] = [](const std::vector<std::string>& a, std::string& o) { return prog_mv_cp(a, o, true); };
    (*t)["cp"] = [](const std::vector<std::string>& a, std::string& o) { return prog_mv_cp(a, o, false); };
    (*t)["ls"] = prog_ls;
    (*t)["cat"] = prog_cat;
    (*t)["echo"] = prog_echo;
    for (const char* name : kRecordedPrograms) {
      (*t)[name] = [](const std::vector<std::string>&, std::string&) { return 0; };
    }
    return t;
  }();
  return *table;
}

void record(const std::string& cmd, int code) {
  std::string log = emu_root() + "/emu/shell.log";
  emu_make_parents(log);
  FILE* f = std::fopen(log.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%d %s\n", code, cmd.c_str());
  std::fclose(f);
}

std::string join(const std::vector<std::string>& argv) {
  std::string s;
  for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

int run_command(const Command& c, std::string& out) {
  std::string name = c.argv[0];
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  EmuShellProgram prog;
  {
    auto& t = programs();
    auto it = t.find(name);
    if (it != t.end()) prog = it->second;
  }
  std::string text;
  int code;
  if (prog) {
    std::vector<std::string> argv = c.argv;
    argv[0] = name;
    code = prog(argv, text);
  } else {
    text = "sh: " + name + ": not found\n";
    std::fprintf(stderr, "emu shell: %s: not found\n", name.c_str());
    code = 127;
  }
  if (!c.redirect.empty()) {
    std::string path = c.redirect[0] == '/' ? emu_map_path(c.redirect) : c.redirect;
    FILE* f = std::fopen(path.c_str(), c.append ? "a" : "w");
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    } else {
      code = 1;
    }
  } else {
    out += text;
  }
  record(join(c.argv) + (c.redirect.empty() ? "" : (c.append ? " >> " : " > ") + c.redirect), code);
  return code;
}

std::mutex g_popen_lock;
std::map<FILE*, int>& popen_status() {
  static auto* m = new std::map<FILE*, int>();
  return *m;
}

}  // namespace

void emu_shell_register(const std::string& name, EmuShellProgram program) {
  std::lock_guard<std::recursive_mutex> guard(g_shell_lock);
  programs()[name] = std::move(program);
}

int emu_shell_run(const std::string& line, std::string& out) {
  int code = 0;
  for (auto& c : parse_line(line)) {
    std::lock_guard<std::recursive_mutex> guard(g_shell_lock);
    code = run_command(c, out);
  }
  return code;
}

int port_system(const char* cmd) {
  if (!cmd) return 1;  // a shell is available
  std::string out;
  int code = emu_shell_run(cmd, out);
  if (!out.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return (code & 0xff) << 8;
}

FILE* port_popen(const char* cmd, const char* mode) {
  if (!cmd || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  std::string out;
  int code = emu_shell_run(cmd, out);
  FILE* f = tmpfile();
  if (!f) return nullptr;
  std::fwrite(out.data(), 1, out.size(), f);
  std::rewind(f);
  std::lock_guard<std::mutex> guard(g_popen_lock);
  popen_status()[f] = (code & 0xff) << 8;
  return f;
}

int port_pclose(FILE* stream) {
  if (!stream) return -1;
  int status = -1;
  {
    std::lock_guard<std::mutex> guard(g_popen_lock);
    auto it = popen_status().find(stream);
    if (it != popen_status().end()) {
      status = it->second;
      popen_status().erase(it);
    }
  }
  std::fclose(stream);
  return status;
}
