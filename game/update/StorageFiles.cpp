// Link-free file creation below the storage directory (openat walk with O_NOFOLLOW).
#include "update/StorageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace storage {
namespace {

// Splits a name into components; false when it is unsafe. "a//b" and "./a" collapse.
bool split(const std::string& name, std::vector<std::string>* parts) {
  // An absolute name would leave the root, and a NUL inside would make the system calls see a
  // shorter name than the one checked here.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t pos = 0;
  // The bound is inclusive because pos may land on size(): "a/" gives "a", then an empty component
  // that is dropped.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string c = name.substr(pos, end - pos);
    if (c == "..") return false;
    if (!c.empty() && c != ".") parts->push_back(c);
    pos = end + 1;
  }
  // A name such as "." leaves no component and is refused, so callers may use parts.back()
  // unchecked.
  return !parts->empty();
}

// Opens the directory that holds the last component; -1 on failure. Each step refuses links.
int openParent(const std::string& root, const std::vector<std::string>& parts) {
  // The root itself may be a link; only the components below it are opened with O_NOFOLLOW.
  int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Stops before the last component: "a/b/c" opens a, then b, and returns b. The caller closes the
  // result.
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return dir;
}

}  // namespace

bool isSafeName(const std::string& name) {
  std::vector<std::string> parts;
  return split(name, &parts);
}

int createFile(const std::string& root, const std::string& name) {
  std::vector<std::string> parts;
  // split() drops a trailing slash, so "a/" would otherwise create a file "a".
  if (!split(name, &parts) || name.back() == '/') return -1;
  int dir = openParent(root, parts);
  if (dir < 0) return -1;
  const char* leaf = parts.back().c_str();
  // A fresh inode every time: an old link (symbolic or hard) at this name is dropped, never written through.
  if (::unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) {
    ::close(dir);
    return -1;
  }
  // O_EXCL fails if something has taken the name again since the unlink.
  int fd = ::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::close(dir);
  return fd;
}

bool makeDirectory(const std::string& root, const std::string& name) {
  std::vector<std::string> parts;
  if (!split(name, &parts)) return false;
  int dir = openParent(root, parts);
  if (dir < 0) return false;
  const char* leaf = parts.back().c_str();
  bool ok = ::mkdirat(dir, leaf, 0777) == 0;
  // EEXIST is also reported for a file or a link, so the entry itself is examined.
  if (!ok && errno == EEXIST) {
    struct stat st;
    ok = ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  ::close(dir);
  return ok;
}

bool removeFile(const std::string& root, const std::string& name) {
  std::vector<std::string> parts;
  if (!split(name, &parts)) return false;
  int dir = openParent(root, parts);
  if (dir < 0) return false;
  // An entry that is already absent counts as removed, but a missing parent directory has failed
  // above.
  bool ok = ::unlinkat(dir, parts.back().c_str(), 0) == 0 || errno == ENOENT;
  ::close(dir);
  return ok;
}

bool renameFile(const std::string& root, const std::string& from, const std::string& to) {
  std::vector<std::string> a, b;
  if (!split(from, &a) || !split(to, &b)) return false;
  int da = openParent(root, a);
  if (da < 0) return false;
  // The two names may lie in different directories, so each gets its own descriptor.
  int db = openParent(root, b);
  if (db < 0) {
    ::close(da);
    return false;
  }
  bool ok = ::renameat(da, a.back().c_str(), db, b.back().c_str()) == 0;
  ::close(da);
  ::close(db);
  return ok;
}

Kind kindOf(const std::string& root, const std::string& name) {
  std::vector<std::string> parts;
  if (!split(name, &parts)) return Kind::kError;
  int dir = openParent(root, parts);
  // Without its parent the entry cannot exist either; a link or file in the parent's place is an
  // error instead.
  if (dir < 0) return errno == ENOENT ? Kind::kAbsent : Kind::kError;
  struct stat st;
  int rc = ::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Saved before close() can change it.
  int err = errno;
  ::close(dir);
  if (rc != 0) return err == ENOENT ? Kind::kAbsent : Kind::kError;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  // A link counts as a file because rename and unlink act on the link itself, not on its target.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return Kind::kFile;
  return Kind::kOther;
}

bool removeDirectory(const std::string& root, const std::string& name) {
  std::vector<std::string> parts;
  if (!split(name, &parts)) return false;
  int dir = openParent(root, parts);
  if (dir < 0) return false;
  bool ok = ::unlinkat(dir, parts.back().c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  ::close(dir);
  return ok;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write() may take only part: after 4 of 10 bytes the next round offers the remaining 6.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace storage
