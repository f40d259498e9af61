// scp: the resource pack tool. pack a directory into a pack, list, print one entry,
// extract, verify.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/FilePacket.h"

namespace {

// Status 1 means a command ran and failed; 2 means the command line itself was wrong, so a script
// can tell the two apart.
const int kExitFail = 1;
const int kExitUsage = 2;

void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: scp pack OUT.scp DIR      pack every file under DIR, named by its path relative to DIR\n"
      "       scp list PACK             print size and name of every entry\n"
      "       scp cat PACK NAME         write one entry to standard output\n"
      "       scp extract PACK DIR      write every entry into DIR\n"
      "       scp verify PACK           check that every entry decodes within the pack\n");
}

// Packs one directory tree: the packing tool's use of the pack writer's path hook.
class DirPacker : public FilePacket {
 public:
  // Remembers the device and inode of the output file, which cmdPack has already created by now.
  // If the file can't be found, m_haveOut stays false and walk has no pack to leave out.
  explicit DirPacker(const std::string& outPath) {
    struct stat st;
    if (::stat(outPath.c_str(), &st) == 0) {
      m_outDev = st.st_dev;
      m_outIno = st.st_ino;
      m_haveOut = true;
    }
  }
  // The empty prefix makes entry names begin below the directory given: DIR/img/a.png is packed as
  // img/a.png.
  void cryptoPath(std::string path, FILE* out) override { walk(path, "", out); }
  std::vector<std::string> errors;
  size_t files = 0;

 private:
  // Recurses through dir on disk while prefix grows alongside as the entry name. A problem is
  // recorded and the walk goes on, so one run can report several of them.
  void walk(const std::string& dir, const std::string& prefix, FILE* out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      errors.push_back(dir + ": " + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // the same tree always gives the same pack
    for (const std::string& n : names) {
      std::string full = dir + "/" + n;
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) {
        errors.push_back(full + ": " + std::strerror(errno));
        continue;
      }
      // For a link, the second call overwrites st with the target's data. From here on a link to a
      // regular file is treated as that file, under the link's own name, and a link whose target
      // can't be reached is an error.
      if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) != 0) {
        errors.push_back(full + ": dangling link");
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // st may already describe a link's target, so a fresh lstat is needed to tell a real
        // directory from a link to one. Following a link to a parent directory would send the
        // recursion round in a circle.
        struct stat lst;
        if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
          errors.push_back(full + ": link to a directory, not followed");
          continue;
        }
        walk(full, rel, out);
      } else if (S_ISREG(st.st_mode)) {
        // Device and inode identify the pack whatever path leads to it, even through a link.
        // Without this, a pack written inside DIR would be read into itself.
        if (m_haveOut && st.st_dev == m_outDev && st.st_ino == m_outIno) continue;  // the pack itself
        if (rel.size() > kMaxNameLength) {
          errors.push_back(rel + ": name longer than " + std::to_string(kMaxNameLength) + " bytes");
        } else if (uint64_t(st.st_size) > 0xFFFFFFFFull) {
          errors.push_back(rel + ": larger than 4 GiB");
        } else {
          // Success is judged by the entry count: if cryptoFile leaves entries() at the size it
          // had before, the file did not go in.
          size_t before = entries().size();
          cryptoFile(full, rel, out);
          if (entries().size() == before) {
            errors.push_back(rel + ": cannot be read");
          } else {
            ++files;
          }
        }
      }
    }
  }
  dev_t m_outDev = 0;
  ino_t m_outIno = 0;
  bool m_haveOut = false;
};

// Checks DIR before touching OUT, because opening OUT for writing empties a pack already there.
// The new file must exist before DirPacker is constructed, which is when its inode is read.
int cmdPack(const std::string& out, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "scp: %s: not a directory\n", dir.c_str());
    return kExitFail;
  }
  // Create the output first so the walk can recognise and skip it.
  FILE* probe = std::fopen(out.c_str(), "wb");
  if (!probe) {
    std::fprintf(stderr, "scp: %s: cannot write: %s\n", out.c_str(), std::strerror(errno));
    return kExitFail;
  }
  std::fclose(probe);
  DirPacker packer(out);
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  bool ok = packer.cryptoSrc({root}, out);
  if (!ok) packer.errors.push_back(out + ": write failed");
  // The pack is kept only if the list is empty. One unreadable file is enough to remove it, so an
  // incomplete pack is not mistaken for a finished one.
  if (!packer.errors.empty()) {
    for (const std::string& e : packer.errors) std::fprintf(stderr, "scp: %s\n", e.c_str());
    std::remove(out.c_str());
    return kExitFail;
  }
  std::printf("packed %zu files into %s\n", packer.files, out.c_str());
  return 0;
}

// Fills p from the pack at path and prints the reason when it can't. The trial fopen is there for
// the message: it gives errno for a missing or unreadable file, which headerOk could not tell from
// a short one.
bool openPack(FilePacket& p, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "scp: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(f);
  p.decryptFileHead(path);
  if (!p.loadReport().headerOk) {
    std::fprintf(stderr, "scp: %s: not a resource pack (shorter than its 8-byte header)\n", path.c_str());
    return false;
  }
  return true;
}

int cmdList(const std::string& path) {
  FilePacket p;
  if (!openPack(p, path)) return kExitFail;
  int rc = 0;
  for (const auto& kv : p.entries()) {
    unsigned long size = 0;
    // decryptFile hands back an array that the caller owns, hence the array form of unique_ptr.
    // The entry is decoded here just to learn its size.
    std::unique_ptr<unsigned char[]> data(p.decryptFile(kv.first, &size));
    if (!data) {
      std::printf("%10s  %s\n", "?", kv.first.c_str());
      rc = kExitFail;
    } else {
      std::printf("%10lu  %s\n", size, kv.first.c_str());
    }
  }
  if (rc) std::fprintf(stderr, "scp: %s: some entries lie outside the pack (see scp verify)\n", path.c_str());
  return rc;
}

int cmdCat(const std::string& path, const std::string& name) {
  FilePacket p;
  if (!openPack(p, path)) return kExitFail;
  unsigned long size = 0;
  std::unique_ptr<unsigned char[]> data(p.decryptFile(name, &size));
  // Null covers two cases, an unknown name and a record that can't be decoded; looking the name up
  // in entries() tells them apart.
  if (!data) {
    if (p.entries().count(name))
      std::fprintf(stderr, "scp: %s: entry %s lies outside the pack\n", path.c_str(), name.c_str());
    else
      std::fprintf(stderr, "scp: %s: no entry named %s\n", path.c_str(), name.c_str());
    return kExitFail;
  }
  if (std::fwrite(data.get(), 1, size, stdout) != size) return kExitFail;
  return std::fflush(stdout) == 0 ? 0 : kExitFail;
}

// A name that stays inside the target: relative, no "." or ".." component, no empty one.
bool safeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t pos = 0;
  // The <= matters for a trailing slash: in a/ the slash is at 1, pos becomes 2, equal to the
  // size, and one more pass finds the empty component and refuses the name.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string comp = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (comp.empty() || comp == "." || comp == "..") return false;
    // c_str() would end the path at an embedded zero byte, so the file created would differ from
    // the name checked here.
    if (comp.find('\0') != std::string::npos) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Creates the directories of rel under root, refusing to pass through a link.
bool makeParents(const std::string& root, const std::string& rel, std::string* why) {
  // For a/b/c.txt this handles root/a and then root/a/b, and stops when no slash is left; creating
  // the last component is up to the caller.
  size_t pos = 0;
  while (true) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) return true;
    std::string dir = root + "/" + rel.substr(0, slash);
    struct stat st;
    // lstat, not stat: a link to a directory must fail the S_ISDIR test, or entries could be
    // written through it to somewhere outside root.
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *why = dir + " exists and is not a directory";
        return false;
      }
    } else if (::mkdir(dir.c_str(), 0755) != 0) {
      *why = dir + ": " + std::strerror(errno);
      return false;
    }
    pos = slash + 1;
  }
}

int cmdExtract(const std::string& path, const std::string& dir) {
  FilePacket p;
  if (!openPack(p, path)) return kExitFail;
  ::mkdir(dir.c_str(), 0755);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "scp: %s: not a directory\n", dir.c_str());
    return kExitFail;
  }
  int rc = 0;
  size_t written = 0;
  // A failed entry is reported and passed over while the rest are still extracted; rc remembers
  // it, so the command exits with 1 even if other files were written.
  for (const auto& kv : p.entries()) {
    const std::string& name = kv.first;
    if (!safeName(name)) {
      std::fprintf(stderr, "scp: refused entry %s: it would be written outside %s\n", name.c_str(),
                   dir.c_str());
      rc = kExitFail;
      continue;
    }
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> data(p.decryptFile(name, &size));
    if (!data) {
      std::fprintf(stderr, "scp: entry %s lies outside the pack\n", name.c_str());
      rc = kExitFail;
      continue;
    }
    std::string why;
    if (!makeParents(dir, name, &why)) {
      std::fprintf(stderr, "scp: %s: %s\n", name.c_str(), why.c_str());
      rc = kExitFail;
      continue;
    }
    std::string target = dir + "/" + name;
    // O_NOFOLLOW makes the open fail if the last component is a link, which makeParents does not
    // look at. An existing regular file is emptied and overwritten.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "scp: %s: %s\n", target.c_str(), std::strerror(errno));
      rc = kExitFail;
      continue;
    }
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(fd, data.get() + off, size - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // close stands first in the condition so the descriptor is released even after a short write;
    // its own result can carry a late write error.
    if (::close(fd) != 0 || off != size) {
      std::fprintf(stderr, "scp: %s: write failed\n", target.c_str());
      rc = kExitFail;
      continue;
    }
    ++written;
  }
  std::printf("extracted %zu entries into %s\n", written, dir.c_str());
  return rc;
}

// Counts problems instead of stopping at the first, in two stages: the figures gathered while the
// table was loaded, then a trial decoding of each entry.
int cmdVerify(const std::string& path) {
  FilePacket p;
  if (!openPack(p, path)) return kExitFail;
  const FilePacket::LoadReport& r = p.loadReport();
  int problems = 0;
  if (r.tableSize % FilePacket::kEntrySize != 0) {
    std::fprintf(stderr, "scp: %s: table size %u is not a multiple of %u\n", path.c_str(), r.tableSize,
                 FilePacket::kEntrySize);
    ++problems;
  }
  if (r.entriesRead < r.entriesInTable) {
    std::fprintf(
        stderr,
        "scp: %s: the table (offset %u, %u bytes) runs past the end of the pack: %zu of %zu entries read\n",
        path.c_str(), r.tableOffset, r.tableSize, r.entriesRead, r.entriesInTable);
    ++problems;
  }
  if (r.badNames) {
    std::fprintf(stderr, "scp: %s: %zu name fields without a terminating zero byte\n", path.c_str(),
                 r.badNames);
    ++problems;
  }
  // Duplicates don't add to problems, so a pack whose only oddity is this still passes.
  if (r.duplicates)
    std::fprintf(stderr, "scp: %s: warning: %zu duplicate names (the first of each is used)\n", path.c_str(),
                 r.duplicates);
  uint64_t bytes = 0;
  for (const auto& kv : p.entries()) {
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> data(p.decryptFile(kv.first, &size));
    if (!data) {
      std::fprintf(stderr, "scp: %s: entry %s (record at %u) lies outside the pack\n", path.c_str(),
                   kv.first.c_str(), kv.second);
      ++problems;
    } else {
      bytes += size;
    }
  }
  if (problems) {
    std::fprintf(stderr, "scp: %s: %d problem(s)\n", path.c_str(), problems);
    return kExitFail;
  }
  std::printf("%s: ok, %zu entries, %llu bytes\n", path.c_str(), p.entries().size(),
              static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
    usage(a.empty() ? stderr : stdout);
    return a.empty() ? kExitUsage : 0;
  }
  const std::string& cmd = a[0];
  // a includes the command itself, so cat PACK NAME has size 3 and passes want(2). a[1] and a[2]
  // are read below only after this has returned true.
  auto want = [&](size_t n) {
    if (a.size() == n + 1) return true;
    std::fprintf(stderr, "scp: %s takes %zu argument%s\n", cmd.c_str(), n, n == 1 ? "" : "s");
    usage(stderr);
    return false;
  };
  if (cmd == "pack") return want(2) ? cmdPack(a[1], a[2]) : kExitUsage;
  if (cmd == "list") return want(1) ? cmdList(a[1]) : kExitUsage;
  if (cmd == "cat") return want(2) ? cmdCat(a[1], a[2]) : kExitUsage;
  if (cmd == "extract") return want(2) ? cmdExtract(a[1], a[2]) : kExitUsage;
  if (cmd == "verify") return want(1) ? cmdVerify(a[1]) : kExitUsage;
  std::fprintf(stderr, "scp: unknown command '%s'\n", cmd.c_str());
  usage(stderr);
  return kExitUsage;
}
