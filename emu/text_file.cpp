/*
 * Stateless file helpers over raw POSIX calls: reading and writing loop until the data is through,
 * and replacing a file builds on the write loop before it renames.
 */
#include "emu/text_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool emu_read_text(const std::string& path, std::string* text, size_t limit, bool no_follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can overshoot: with limit 100, a 5000-byte file may
    // come back as 4096 bytes. Zero means no limit.
    if (limit && text->size() > limit) break;
  }
  ::close(fd);
  return true;
}

bool emu_write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short write is normal: if 4 of 10 bytes went out, the next round sends the other 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool emu_write_replace(const std::string& path, const std::string& tmp, std::string_view text, mode_t mode,
                       bool no_follow) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), mode);
  if (fd < 0) return false;
  // open() masks the mode with the umask and ignores it for an existing file, so it is set again
  // here.
  bool ok = ::fchmod(fd, mode) == 0;
  ok = emu_write_all(fd, text) && ok;
  // close() stands first so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool emu_split_key_value(std::string_view line, std::string* key, std::string* value) {
  const size_t eq = line.find('=');
  // "a=b=c" gives "a" and "b=c"; without '=' both outputs stay untouched.
  if (eq == std::string_view::npos) return false;
  key->assign(line.substr(0, eq));
  value->assign(line.substr(eq + 1));
  return true;
}
