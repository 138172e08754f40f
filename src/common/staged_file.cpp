/*
 * Replaces a file by filling a temporary sibling and renaming it over the target. Both staging
 * functions begin with a drop, so a StagedFile holds at most one pending change, and
 * staged_file_commit uses that up whether it succeeds or fails. The struct does not clean up when
 * it goes out of scope, so a successful staging must end in a commit or a drop. Failures leave
 * their errno in f->error, which file_write_whole passes on through errno.
 */
#include "common/staged_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port/port.h"

namespace {

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = port_file_write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that takes nothing would loop forever, so it counts as an I/O error; errno is set
    // because the caller reads it.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The temporary file beside `host`: its folder, a dot, its name and six random characters.
std::string temp_pattern(const std::string& host) {
  const size_t slash = host.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
  // "/plor/sys_cfg.ini" gives "/plor/.sys_cfg.ini.XXXXXX"; sharing the folder keeps the later
  // rename within one filesystem.
  return dir + "." + base + ".XXXXXX";
}

int fail(StagedFile* f, int err) {
  f->error = err;
  return -1;
}

}  // namespace

int staged_file_write(StagedFile* f, const std::string& host, const std::string& text, mode_t mode) {
  staged_file_drop(f);
  f->host = host;
  f->absent = false;
  std::string tmp = temp_pattern(host);
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(f, errno);
  // mkostemp creates the file with mode 0600, so the wanted mode is set here, untouched by the
  // umask. The flush must precede the rename, or a power cut could leave the new name on
  // incomplete data.
  bool ok = ::fchmod(fd, mode & 07777) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // Saved now, since close and unlink may overwrite errno.
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(f, err);
  }
  f->tmp = tmp;
  f->error = 0;
  return 0;
}

int staged_file_keep_old(StagedFile* f, const std::string& host) {
  staged_file_drop(f);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return fail(f, errno);
    f->host = host;
    f->absent = true;
    f->error = 0;
    return 0;
  }
  struct stat st;
  std::string text;
  bool ok = true;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    ok = false;
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      err = errno;
    }
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return fail(f, err);
  return staged_file_write(f, host, text, st.st_mode & 07777);
}

int staged_file_commit(StagedFile* f) {
  int rc = 0;
  if (f->absent) {
    if (::unlink(f->host.c_str()) != 0 && errno != ENOENT) rc = fail(f, errno);
    f->absent = false;
  } else if (f->tmp.empty()) {
    // Nothing is staged, as on a second commit in a row.
    rc = fail(f, EINVAL);
  } else if (::rename(f->tmp.c_str(), f->host.c_str()) != 0) {
    rc = fail(f, errno);
    ::unlink(f->tmp.c_str());
  }
  f->tmp.clear();
  if (rc == 0) sync_folder_of(f->host);
  return rc;
}

void staged_file_drop(StagedFile* f) {
  if (!f->tmp.empty()) ::unlink(f->tmp.c_str());
  f->tmp.clear();
  f->absent = false;
}

int file_write_whole(const std::string& host, const std::string& text, mode_t mode) {
  StagedFile f;
  if (staged_file_write(&f, host, text, mode) != 0 || staged_file_commit(&f) != 0) {
    errno = f.error;
    return -1;
  }
  return 0;
}

void sync_folder_of(const std::string& host) {
  const size_t slash = host.rfind('/');
  // For "/a" the slash is at 0, so one character is kept and the folder is "/", not an empty
  // string.
  const std::string folder = slash == std::string::npos ? "." : host.substr(0, slash ? slash : 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
