// The update package unpacker: minizip in, link-free files out, 8 KiB at a time.
#include "update/PackageUnpacker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "update/StorageFiles.h"
#include "update/ZipArchive.h"

namespace {

// Without a flag the unpacking cannot be stopped.
bool aborted(const std::atomic<bool>* abort) {
  return abort && abort->load();
}

// Returns false in every case so that callers can report and leave in one statement. A nonzero
// `err` adds the system's text to the reason; 0 marks a failure explained by `why` alone.
bool fail(UnpackReport* r, const std::string& entry, const std::string& why, int err = 0) {
  if (r) {
    r->entry = entry;
    r->why = err ? why + ": " + std::strerror(err) : why;
    r->error = err;
  }
  return false;
}

// Skips leading "/" and "./" so that a reserved name cannot be spelled differently: ".//./a/b"
// gives "a".
std::string firstComponent(const std::string& name) {
  size_t b = 0;
  while (b < name.size() && (name[b] == '/' || (name[b] == '.' && b + 1 < name.size() && name[b + 1] == '/')))
    b += name[b] == '/' ? 1 : 2;
  size_t e = name.find('/', b);
  return name.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The normalised directories above a file name ("a/./b//c" -> "a", "a/b").
std::vector<std::string> parentsOf(const std::string& name) {
  std::vector<std::string> out;
  std::string path;
  size_t pos = 0;
  for (;;) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) break;
    std::string c = name.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    path += path.empty() ? c : "/" + c;
    out.push_back(path);
  }
  return out;
}

// Gives every spelling of a path one form, so the report's duplicate checks work: "./a//b/"
// becomes "a/b".
std::string normalised(const std::string& name) {
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string c = name.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    out += out.empty() ? c : "/" + c;
  }
  return out;
}

// lstat does not follow links, so a symbolic link to a directory does not count as one.
bool isRealDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// State of a single unpacking. `opt` is a reference, so the options must outlive it, and `r` may
// be null. Paths are joined by plain concatenation, so `dest` and `existingRoot` need a trailing
// slash. Nothing written is removed after a failure.
struct Unpacker {
  ZipArchive zip;
  std::string dest;
  const UnpackOptions& opt;
  UnpackReport* r;
  std::set<std::string> dirsSeen, filesSeen;

  Unpacker(const std::string& d, const UnpackOptions& o) : dest(d), opt(o), r(o.report) {}

  void noteDir(const std::string& n) {
    if (r && dirsSeen.insert(n).second) r->dirs.push_back(n);
  }

  // Directories an earlier version made are taken over into the destination.
  bool takeOverParents(const std::string& name) {
    // Without an earlier root, the archive itself has to list each directory ahead of its files.
    if (opt.existingRoot.empty()) return true;
    for (const std::string& p : parentsOf(name)) {
      // Goes from the outermost directory inwards, as each needs its parent. For "a/b/c.txt" with
      // only "a" in the earlier root, "a" is made and the walk ends at "a/b".
      if (isRealDir(dest + p)) continue;
      if (!isRealDir(opt.existingRoot + p)) return true;  // not there: creating the file fails below
      if (!storage::makeDirectory(dest, p)) return fail(r, name, "cannot make directory " + p, errno);
      noteDir(p);
    }
    return true;
  }

  bool file(const std::string& name) {
    if (!takeOverParents(name)) return false;
    if (!zip.openEntry()) return fail(r, name, "cannot read the entry (damaged archive)");
    int fd = storage::createFile(dest, name);
    if (fd < 0) {
      // Saved at once, because closeEntry() may change errno.
      int err = errno;
      zip.closeEntry();
      return fail(r, name,
                  err == ENOENT || err == ENOTDIR ? "its directory is not listed before it"
                                                  : "cannot create the file",
                  err == ENOENT || err == ENOTDIR ? 0 : err);
    }
    // From here on failures only clear `ok` instead of returning, so the descriptor and the entry
    // are both closed. Later steps test `ok` first, which keeps the first reason in the report.
    bool ok = true;
    char buf[8192];
    for (;;) {
      if (aborted(opt.abort)) {
        ok = fail(r, name, "stopped");
        break;
      }
      long n = zip.read(buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ok = fail(r, name, "cannot decompress the entry (damaged archive)");
        break;
      }
      if (!storage::writeAll(fd, buf, static_cast<size_t>(n))) {
        ok = fail(r, name, "cannot write the file", errno);
        break;
      }
    }
    if (ok && opt.sync && ::fsync(fd) != 0) ok = fail(r, name, "cannot write the file", errno);
    // close() can be the first call to report a failed write, so its result counts too.
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (ok && closeErr) ok = fail(r, name, "cannot write the file", closeErr);
    // A checksum mismatch shows here.
    if (!zip.closeEntry() && ok) ok = fail(r, name, "the entry's checksum does not match (damaged archive)");
    // Only a file that was written in full and passed its checksum is listed, and a repeated name
    // is listed once.
    if (ok && r) {
      std::string n = normalised(name);
      if (filesSeen.insert(n).second) r->files.push_back(n);
    }
    return ok;
  }

  // Handles entries in archive order and stops at the first failure. Each name passes all its
  // checks before that entry touches the disk, but earlier entries are already written by then. An
  // archive without entries succeeds.
  bool run(const std::string& zipPath) {
    if (!zip.open(zipPath)) return fail(r, "", "not a readable zip archive");
    unsigned long long count = zip.entryCount();
    for (unsigned long long i = 0; i < count; ++i) {
      if (aborted(opt.abort)) return fail(r, "", "stopped");
      if (!(i == 0 ? zip.first() : zip.next())) return fail(r, "", "cannot read the archive's directory");
      ZipArchive::Entry e;
      if (!zip.entry(&e)) return fail(r, "", "cannot read the archive's directory");
      if (!e.nameOk) return fail(r, e.name, "the entry's name is too long or holds a NUL byte");
      if (!storage::isSafeName(e.name)) return fail(r, e.name, "the name leaves the storage directory");
      std::string first = firstComponent(e.name);
      for (const std::string& res : opt.reserved)
        if (first == res) return fail(r, e.name, "the name is reserved for the updater's own files");
      if (e.name.back() == '/') {
        // The trailing slash has to go first: parentsOf("a/b/") would count "a/b" as a parent,
        // while "a/b" yields only "a" and leaves the last directory to makeDirectory().
        std::string n = normalised(e.name);
        if (!takeOverParents(n)) return false;
        if (!storage::makeDirectory(dest, e.name)) {
          int err = errno;
          // EEXIST gets its own wording and error 0, since the cause is the item in the way and
          // not a system fault.
          return fail(
              r, e.name,
              err == EEXIST ? "something that is not a directory is in the way" : "cannot make the directory",
              err == EEXIST ? 0 : err);
        }
        noteDir(n);
      } else if (!file(e.name)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

bool unpackPackage(const std::string& zipPath, const std::string& destPath, const UnpackOptions& options) {
  Unpacker u(destPath, options);
  return u.run(zipPath);
}

// Sets only the abort flag; everything else keeps the defaults of UnpackOptions.
bool unpackPackage(const std::string& zipPath, const std::string& storagePath,
                   const std::atomic<bool>* abort) {
  UnpackOptions o;
  o.abort = abort;
  return unpackPackage(zipPath, storagePath, o);
}
