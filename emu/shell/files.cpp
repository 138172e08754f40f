// The file commands of the unit's shell (rm, touch, mkdir, chmod, mv, cp, ls, cat, echo),
// acting on the host paths that stand for the unit's paths. Wildcards expand to what
// exists, as the shell would expand them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/shell/shell_internal.h"

namespace emu_shell {

namespace {

// Each command gets its argument list, turns the path arguments into host paths, does the work
// with plain system calls and returns 0 or 1. Text meant for the user is appended to a string
// rather than printed. A failed operand sets the result to 1 and the loop goes on with the next,
// so one bad path doesn't stop the rest. The commands keep no state between calls beyond the
// host's file system. The function at the end enters them in the shell's table by name.
bool has_wildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Host path of one unit path argument; a relative one names a file in the working folder.
std::string host_path(const std::string& arg) { return !arg.empty() && arg[0] == '/' ? emu_map_path(arg) : arg; }

// Host paths for one unit path argument; wildcards expand to what exists (none: nothing).
std::vector<std::string> host_paths(const std::string& arg) {
  std::string host = host_path(arg);
  // The test looks at the argument, not the host path, so a wildcard character in the root
  // folder's own name doesn't start an expansion. A plain path comes back even if nothing exists
  // there, which lets touch create it.
  if (!has_wildcard(arg)) return {host};
  std::vector<std::string> out;
  glob_t g{};
  // No match makes glob return nonzero and leaves the list empty. The names are copied out before
  // globfree releases them.
  if (glob(host.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// With a root of /srv/u, /srv/u/etc/a becomes /etc/a and the root itself becomes /. A relative
// path comes back as it is.
std::string unit_form(const std::string& host) {
  const std::string& root = emu_root();
  if (host.compare(0, root.size(), root) == 0) {
    std::string rest = host.substr(root.size());
    return rest.empty() ? "/" : rest;
  }
  return host;
}

// Option letters run together, so -r -f and -rf both give "rf", and they count even after an
// operand. A lone - is an operand.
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
  // lstat doesn't follow links, so a link to a folder is unlinked and the folder it points to
  // keeps its contents.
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
    // Results for the entries inside aren't checked one by one: anything left behind makes rmdir
    // fail, and that failure reaches the caller.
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
    // Only a wildcard can give an empty list; a plain missing name is caught by the lstat below.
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
      // A folder without -r or -R counts as a failure and is left alone.
      int r = S_ISDIR(st.st_mode) ? (recursive ? remove_tree(p) : -1) : ::unlink(p.c_str());
      if (r != 0) rc = 1;
    }
  }
  return rc;
}

int prog_touch(const std::vector<std::string>& argv, std::string&) {
  int rc = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') continue;
    for (auto& p : host_paths(argv[i])) {
      // Without O_TRUNC an existing file keeps its contents; the null times passed to futimens
      // then set both its timestamps to now.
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
    std::string p = host_path(op);
    if (opts.find('p') != std::string::npos) {
      // The extra last part turns p itself into a parent, so it's made along with the folders
      // above it.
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
  // The mode is read as octal, and it's numeric only if parsing reaches the end: 755 does, while
  // +x stops at the plus sign.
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
      // For +x the execute bits are added to the present mode, so 0644 becomes 0755.
      mode_t m = numeric ? static_cast<mode_t>(mode) : (st.st_mode | (argv[1].find('x') != std::string::npos ? 0111 : 0));
      if (::chmod(p.c_str(), m) != 0) rc = 1;
    }
  }
  return rc;
}

// The source is opened first, so a missing one returns before the target is truncated.
int copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return -1;
  std::ofstream o(to, std::ios::binary | std::ios::trunc);
  if (!o) return -1;
  o << in.rdbuf();
  return o ? 0 : -1;
}

// Copying /a/b.txt to an existing folder /d gives /d/b.txt; otherwise dst is the new name itself.
// stat follows links, so a link to a folder counts as a folder.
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
  // The last operand is the target and isn't expanded; the loop below stops one short of it.
  std::string dst = host_path(ops.back());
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
        // readdir gives names in no set order, so they're sorted to keep the listing stable.
        std::sort(names.begin(), names.end());
        for (auto& n : names) out += n + "\n";
      } else {
        // Printing the unit's form keeps the host's root folder out of the output.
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
  // The space goes before each word but the first, so none trails; without words only the newline
  // is left.
  for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  out += "\n";
  return 0;
}

}  // namespace

void add_file_programs(std::map<std::string, Program>& table) {
  table["rm"] = run_to_end(prog_rm);
  table["touch"] = run_to_end(prog_touch);
  table["mkdir"] = run_to_end(prog_mkdir);
  table["chmod"] = run_to_end(prog_chmod);
  // mv and cp share one function, and the lambdas fix its move flag to fit the two-argument form
  // of the others.
  table["mv"] = run_to_end([](const std::vector<std::string>& a, std::string& o) { return prog_mv_cp(a, o, true); });
  table["cp"] = run_to_end([](const std::vector<std::string>& a, std::string& o) { return prog_mv_cp(a, o, false); });
  table["ls"] = run_to_end(prog_ls);
  table["cat"] = run_to_end(prog_cat);
  table["echo"] = run_to_end(prog_echo);
}

}  // namespace emu_shell
