// Whole-file reads shared by every reader of a file.
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Appends a file's bytes to the caller's string until end of file, retrying reads interrupted by a
// signal. readWholeFile adds the open, a check for a regular file and the cleanup around readAll.
bool readAll(int fd, std::string* out) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
}

bool readWholeFile(const std::string& path, std::string* out, int openFlags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
  if (fd < 0) return false;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return false;
  }
  const size_t had = out->size();
  out->reserve(had + static_cast<size_t>(st.st_size));
  bool ok = readAll(fd, out);
  // Saved first because close may change errno.
  err = errno;
  ::close(fd);
  if (!ok) {
    // Drops a partial read, so the caller gets back the text it passed in.
    out->resize(had);
    errno = err;
    return false;
  }
  return true;
}

}  // namespace platform
