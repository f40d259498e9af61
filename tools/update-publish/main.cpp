// update-publish: puts one version step on an update server's directory tree:
//   ROOT/FROM/packet.zip       the content directory zipped, each directory entry before its files
//   ROOT/FROM/packet.zip.sig   its signature for the step FROM -> TO
//   ROOT/FROM/version.txt      TO
//   ROOT/TO/version.txt        TO, when TO is new (the newest version names itself)
// and with --server-list FILE also ROOT/serverlist.lua and its signature.
#include <dirent.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update/UpdateInstall.h"
#include "update/UpdateSignature.h"
#include "update_keys.h"
#include "update_tree.h"

namespace {

// The count includes the trailing slash that a directory's entry name carries.
const size_t kMaxEntryName = 511;  // the game's unpacker reads no longer names

const char kUsageLine[] =
    "usage: update-publish ROOT FROM TO CONTENT_DIR KEY [--server-list FILE] [--force]\n";

int usage() {
  std::fprintf(stderr,
               "%s"
               "Publishes the package that turns version FROM into TO under the server directory ROOT,\n"
               "signed with the secret key KEY (update-sign keygen), and optionally a signed server list.\n"
               "A step FROM -> TO that is already published is replaced only with --force; a step that\n"
               "would make the chain loop (TO leads back to FROM) is always refused.\n"
               "Check the result with: update-sign check-tree PUB ROOT FROM\n",
               kUsageLine);
  return 2;
}

// A wrong argument in the right place: the message, then the order of the arguments.
int failArgs(const std::string& msg) {
  std::fprintf(stderr, "update-publish: %s\n%s", msg.c_str(), kUsageLine);
  return 1;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "update-publish: %s\n", msg.c_str());
  return 1;
}

struct Item {
  std::string name;  // entry name, '/' at the end for a directory
  std::string path;  // on disk
  time_t mtime;
};

// Depth first in name order: a directory's entry always comes before what it holds.
bool collect(const std::string& dir, const std::string& prefix, std::vector<Item>* out, std::string* err) {
  // prefix is empty at the top and otherwise ends in a slash, so names join without a separator: a
  // directory img gives img/, then img/a.png. The first problem ends the whole collection, and out
  // may then hold a partial list that the caller must not use.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::vector<std::string> reserved = update_install::reservedNames();
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    // An empty prefix means the top level of the content directory; deeper down, the same names
    // are accepted.
    if (prefix.empty() && std::find(reserved.begin(), reserved.end(), n) != reserved.end()) {
      *err = path + ": the name is reserved for the updater's own files on the device, which refuses it";
      return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      *err = path + " is a symbolic link; packages hold only directories and regular files";
      return false;
    }
    std::string name = prefix + n;
    if (S_ISDIR(st.st_mode)) name += '/';
    if (name.size() > kMaxEntryName) {
      *err = path + ": entry name longer than 511 bytes";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      out->push_back({name, path, st.st_mtime});
      if (!collect(path, name, out, err)) return false;
    } else if (S_ISREG(st.st_mode)) {
      out->push_back({name, path, st.st_mtime});
    } else {
      *err = path + " is neither a directory nor a regular file";
      return false;
    }
  }
  return true;
}

// The zeroed dosDate makes minizip take the time from tmz_date instead. The time is local, so the
// same tree zipped under another time zone can give different bytes.
zip_fileinfo fileInfo(time_t mtime, bool dir) {
  zip_fileinfo zi;
  std::memset(&zi, 0, sizeof zi);
  struct tm tm;
  localtime_r(&mtime, &tm);
  zi.tmz_date.tm_sec = tm.tm_sec;
  zi.tmz_date.tm_min = tm.tm_min;
  zi.tmz_date.tm_hour = tm.tm_hour;
  zi.tmz_date.tm_mday = tm.tm_mday;
  zi.tmz_date.tm_mon = tm.tm_mon;
  // tm_year counts from 1900 while minizip takes the full year: 124 becomes 2024.
  zi.tmz_date.tm_year = tm.tm_year + 1900;
  // The upper 16 bits carry the Unix type and mode, 0755 for a directory and 0644 for a file
  // whatever the mode on disk. 0x10 is the DOS directory flag, for unpackers that read only the
  // lower part.
  zi.external_fa = dir ? (040755u << 16) | 0x10 : (0100644u << 16);
  return zi;
}

// Writes items in the order given and relies on collect for putting parents first and for ending
// directory names in a slash. On failure a partial file may remain, which main removes.
bool writeZip(const std::string& zipPath, const std::vector<Item>& items, std::string* err) {
  zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
  if (!zf) {
    *err = zipPath + ": cannot create";
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (const Item& it : items) {
    bool dir = it.name.back() == '/';
    zip_fileinfo zi = fileInfo(it.mtime, dir);
    FILE* in = nullptr;
    long long size = 0;
    if (!dir) {
      in = std::fopen(it.path.c_str(), "rb");
      if (!in) {
        *err = it.path + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      struct stat st;
      if (::fstat(fileno(in), &st) == 0) size = st.st_size;
    }
    // The choice must be made before any data is written, since the entry's header comes first.
    // 0xffffffff itself counts as too large, because the classic 32-bit size field uses that value
    // to mark a zip64 entry.
    int zip64 = size >= 0xffffffffLL ? 1 : 0;
    if (zipOpenNewFileInZip64(zf, it.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, dir ? 0 : Z_DEFLATED,
                              dir ? 0 : Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
      *err = it.name + ": cannot add to the archive";
      ok = false;
    }
    // in is null for a directory, so its entry stays empty. A read of zero bytes means end of file
    // or an error, and ferror tells which.
    while (ok && in) {
      size_t n = std::fread(buf.data(), 1, buf.size(), in);
      if (n == 0) {
        if (std::ferror(in)) {
          *err = it.path + ": read error";
          ok = false;
        }
        break;
      }
      if (zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
        *err = zipPath + ": write error";
        ok = false;
      }
    }
    if (in) std::fclose(in);
    // Runs even after a failure, to finish the open entry; the ok test keeps the first error
    // message from being replaced by a later one.
    if (zipCloseFileInZip(zf) != ZIP_OK && ok) {
      *err = zipPath + ": write error";
      ok = false;
    }
    if (!ok) break;
  }
  if (zipClose(zf, nullptr) != ZIP_OK && ok) {
    *err = zipPath + ": write error";
    ok = false;
  }
  return ok;
}

// The prefix goes into the signed message, which ties a package's signature to its FROM and TO as
// well as to its contents. The result lands beside the file with .sig added to its name.
bool signInto(const std::string& key, const std::string& prefix, const std::string& file, std::string* err) {
  std::string msg;
  if (!update_sig::readWithPrefix(file, prefix, &msg)) {
    *err = file + ": cannot read";
    return false;
  }
  std::string sig = update_sig::sign(key, msg);
  if (sig.empty()) {
    *err = "signing failed";
    return false;
  }
  return update_keys::writeFileAtomic(file + ".sig", sig, 0644, err);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string serverList;
  bool force = false;
  // Options may stand anywhere among the arguments. Apart from -h, only a leading double dash
  // marks one, so -x is taken as a positional argument.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (a == "--server-list") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "update-publish: --server-list needs a FILE\n");
        return usage();
      }
      serverList = argv[++i];
    } else if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "update-publish: unknown option %s\n", a.c_str());
      return usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 5) {
    std::fprintf(stderr, "update-publish: expected 5 arguments, got %zu\n", args.size());
    return usage();
  }
  const std::string root = args[0], from = args[1], to = args[2], content = args[3], keyPath = args[4];
  std::string err;
  // Both versions become directory names under ROOT, so they are checked before a path is built
  // from them.
  if (!update_keys::validVersion(from, &err) || !update_keys::validVersion(to, &err)) return failArgs(err);
  if (from == to) return failArgs("FROM and TO are the same version (" + from + ")");
  struct stat st;
  if (::stat(content.c_str(), &st) != 0)
    return failArgs("CONTENT_DIR " + content + ": not a directory (" + std::strerror(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return failArgs("CONTENT_DIR " + content + " is a file, not a directory");
  // Checked now although it is used last, so that a mistyped name is caught before the package
  // goes out.
  if (!serverList.empty() && (::stat(serverList.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    return fail("--server-list " + serverList + ": not a file");
  std::string key;
  if (!update_keys::readSecretKey(keyPath, &key, &err)) return fail(err);
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return failArgs("ROOT " + root + " is not a directory");
  // A URL would become a local directory named "http:", and nothing would reach the server.
  if (root.find("://") != std::string::npos)
    return failArgs("ROOT " + root +
                    " is a URL: give the server's directory on this machine (its web root, or a copy to "
                    "upload)");

  // Devices follow version.txt from TO on: if that leads back to FROM they never stop.
  const std::vector<std::string> after = update_tree::walk(root, to);
  // If 2 already leads to 1 and 1 -> 2 is asked for, after holds 2 and 1, FROM is found there, and
  // the message shows 1 -> 2 -> 1. --force does not lift this check.
  const auto back = std::find(after.begin(), after.end(), from);
  if (back != after.end()) {
    std::string path = from;
    for (auto it = after.begin(); it != back + 1; ++it) path += " -> " + *it;
    return fail("publishing " + from + " -> " + to + " would make the chain loop: " + path +
                "; devices would download forever. Nothing was written");
  }
  // A step already out there may be on devices: replacing it is a decision, not a slip.
  std::string announced;
  // A version that names itself is the newest one and has no step yet, so extending the chain from
  // it needs no --force.
  const bool announces = update_tree::announced(root, from, &announced, &err) && announced != from;
  // A package without an announcement also counts as published, as after a run that stopped before
  // version.txt was written.
  const bool published = announces || exists(root + "/" + from + "/packet.zip");
  const std::string step = from + " -> " + (announced.empty() || !announces ? "?" : announced);
  if (published && !force)
    return fail("the step " + step + " is already published (" +
                (announces ? root + "/" + from + "/version.txt names " +
                                 (announced.empty() ? "no version" : announced)
                           : root + "/" + from + "/packet.zip exists") +
                "); devices may have installed it. Use --force to replace it with " + from + " -> " + to);

  std::vector<Item> items;
  // The content is examined before the first directory is made, so a refused file leaves ROOT as
  // it was.
  if (!collect(content, "", &items, &err)) return fail(err);

  const std::string fromDir = root + "/" + from, toDir = root + "/" + to;
  if (!update_keys::makeDirs(fromDir, 0755, &err) || !update_keys::makeDirs(toDir, 0755, &err))
    return fail(err);

  // Package and signature first, the announcement last: a device never sees a version
  // whose package is not there yet.
  const std::string pkg = fromDir + "/packet.zip", tmp = pkg + ".part";
  ::unlink(tmp.c_str());
  // The archive is built under a .part name beside the final one, so a failure here leaves an
  // already published packet.zip untouched and the later rename stays within one directory.
  if (!writeZip(tmp, items, &err)) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Signing the .part file is enough, as renaming does not change its bytes. The signature is
  // written as packet.zip.part.sig and renamed after the package.
  if (!signInto(key, update_sig::packagePrefix(from, to), tmp, &err)) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), pkg.c_str()) != 0 ||
      ::rename((tmp + ".sig").c_str(), (pkg + ".sig").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(pkg + ": " + std::strerror(errno));
  }
  if (!update_keys::writeFileAtomic(fromDir + "/version.txt", to + "\n", 0644, &err)) return fail(err);
  // An existing version.txt in TO is left alone, because it may already lead further: if 2
  // announces 3, publishing 1 -> 2 must not turn 2 into the newest version.
  if (!exists(toDir + "/version.txt") &&
      !update_keys::writeFileAtomic(toDir + "/version.txt", to + "\n", 0644, &err))
    return fail(err);
  if (published) std::printf("replaced the published step %s\n", step.c_str());
  std::printf("published %s -> %s: %s (%zu entries)\n", from.c_str(), to.c_str(), pkg.c_str(), items.size());

  // Runs after the step is in place, so a failure here exits with 1 but the package stays
  // published. The copy under ROOT is the one signed, so the signature is made from the bytes
  // being served.
  if (!serverList.empty()) {
    std::string list;
    const std::string dst = root + "/serverlist.lua";
    if (!update_keys::readFile(serverList, &list, &err) ||
        !update_keys::writeFileAtomic(dst, list, 0644, &err) ||
        !signInto(key, update_sig::serverListPrefix(), dst, &err))
      return fail(err);
    std::printf("published the server list: %s\n", dst.c_str());
  }
  return 0;
}
