// Walking and checking a published update tree the way devices will meet it.
#include "update_tree.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "update/PackageUnpacker.h"
#include "update/UpdateInstall.h"
#include "update/UpdateSignature.h"
#include "update/VersionText.h"
#include "update_keys.h"

namespace update_tree {
namespace {

// Drops trailing slashes so printed paths stay tidy: "/srv/up/" and "1.0/packet.zip" give
// "/srv/up/1.0/packet.zip".
std::string join(const std::string& root, const std::string& rel) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + "/" + rel;
}

// stat follows symbolic links, so a link to a regular file counts as a file; a path that cannot be
// examined counts as absent.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Callback for nftw, where a nonzero result ends the walk. remove can delete a directory only when
// it is empty, so the walk must visit contents first (FTW_DEPTH).
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// The package of one step, as a device would verify and unpack it into empty storage.
bool checkPackage(const std::string& pub, const std::string& root, const std::string& from,
                  const std::string& to, std::string* what) {
  // The package lies in the directory of the version it starts from: the step 1.0 -> 1.1 uses
  // ROOT/1.0/packet.zip. *what is filled either way, with the reason on failure or a summary on
  // success.
  const std::string pkg = join(root, from + "/packet.zip"), sigPath = pkg + ".sig";
  if (!isFile(pkg)) {
    *what = pkg + " is missing";
    return false;
  }
  std::string sig, err, message;
  if (!isFile(sigPath)) {
    *what = sigPath + " is missing (devices refuse an unsigned package)";
    return false;
  }
  if (!update_keys::readFile(sigPath, &sig, &err)) {
    *what = err;
    return false;
  }
  std::string raw;
  // Tests the format alone, to tell a malformed file from a wrong signature; raw is not used
  // further, as verify takes the text.
  if (!update_sig::parseSignature(sig, &raw)) {
    *what = sigPath + " is not a signature (128 lowercase hex digits expected)";
    return false;
  }
  // The prefix is built from both versions, so a signature made for 1.0 -> 1.1 does not pass for
  // 1.1 -> 1.2 even with the same zip.
  if (!update_sig::readWithPrefix(pkg, update_sig::packagePrefix(from, to), &message)) {
    *what = pkg + ": cannot read";
    return false;
  }
  if (!update_sig::verify(pub, sig, message)) {
    *what = sigPath + " does not verify for the step " + from + " -> " + to +
            " (signed with another key, for another step, or the package changed after signing)";
    return false;
  }
  // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real directory name.
  char templ[] = "/tmp/update-check-XXXXXX";
  if (!::mkdtemp(templ)) {
    *what = "cannot make a scratch directory in /tmp to unpack into";
    return false;
  }
  // The game's own rules, into empty storage: a device that starts at this version has
  // none of the directories earlier packages made.
  UnpackReport report;
  UnpackOptions options;
  // unpackPackage reports through this pointer, and the report is read after the call for the
  // error text and the entry count.
  options.report = &report;
  options.reserved = update_install::reservedNames();
  // The result is kept so that the scratch directory can be removed before it is looked at, on
  // success and failure alike.
  const bool unpacked = unpackPackage(pkg, std::string(templ) + "/", options);
  ::nftw(templ, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (!unpacked) {
    *what = pkg + ": the game cannot unpack it: " +
            (report.entry.empty() ? std::string() : "entry '" + report.entry + "': ") + report.why +
            (report.error ? std::string(" (") + std::strerror(report.error) + ")" : std::string());
    return false;
  }
  struct stat st;
  ::stat(pkg.c_str(), &st);
  // Directories count as entries too: 2 directories and 5 files print as 7 entries.
  const size_t entries = report.dirs.size() + report.files.size();
  *what = "packet.zip (" + std::to_string(entries) + " entries, " + std::to_string(st.st_size) +
          " bytes): signature verified, unpacks";
  return true;
}

// Follows the same order as checkPackage, without unpacking. The prefix here names no versions, so
// the one signature serves the whole tree.
bool checkServerList(const std::string& pub, const std::string& list, std::string* what) {
  const std::string sigPath = list + ".sig";
  std::string sig, raw, message, err;
  if (!isFile(list)) {
    *what = list + " is missing";
    return false;
  }
  if (!isFile(sigPath)) {
    *what = list + " is unsigned: " + sigPath + " is missing (devices keep their old list)";
    return false;
  }
  if (!update_keys::readFile(sigPath, &sig, &err)) {
    *what = err;
    return false;
  }
  if (!update_sig::parseSignature(sig, &raw)) {
    *what = sigPath + " is not a signature (128 lowercase hex digits expected)";
    return false;
  }
  if (!update_sig::readWithPrefix(list, update_sig::serverListPrefix(), &message) ||
      !update_sig::verify(pub, sig, message)) {
    *what = sigPath + " does not verify (signed with another key, or the list changed after signing)";
    return false;
  }
  *what = list + ": signature verified";
  return true;
}

}  // namespace

bool announced(const std::string& root, const std::string& v, std::string* next, std::string* err) {
  std::string text;
  if (!update_keys::readFile(join(root, v + "/version.txt"), &text, err)) return false;
  std::string received;
  // The text goes through the update_version functions rather than a parser of its own. True means
  // only that the file was read; *next can still be empty, and on false it is left untouched.
  update_version::appendBlock(&received, text.data(), text.size());
  *next = update_version::versionCode(received);
  return true;
}

std::vector<std::string> walk(const std::string& root, const std::string& start) {
  std::vector<std::string> chain{start};
  std::set<std::string> seen{start};
  std::string v = start, next, err;
  // The order matters: next is fresh only after announced succeeds, and insert comes last so that
  // only usable versions are recorded. With 1.0 -> 1.1 -> 1.0 the insert of 1.0 fails and the
  // chain is 1.0, 1.1. Errors end the walk silently.
  while (announced(root, v, &next, &err) && next != v && update_keys::validVersion(next, &err) &&
         seen.insert(next).second) {
    chain.push_back(next);
    v = next;
  }
  return chain;
}

// Bad arguments go to stderr and stop before the walk; findings go to stdout, and the walk is
// followed by the server list check and the verdict.
int check(const std::string& pubPath, const std::string& root, const std::string& from,
          const std::string& serverList) {
  std::string pub, err;
  auto isDir = [&err](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    err = "ROOT " + path + ": no such directory" +
          (path.find("://") != std::string::npos ? " (the server's directory on this machine, not its URL)"
                                                 : "");
    return false;
  };
  // The first test that fails ends the condition, so err holds its message.
  if (!update_keys::readPublicKey(pubPath, &pub, &err) || !isDir(root) ||
      !update_keys::validVersion(from, &err)) {
    std::fprintf(stderr, "update-sign: %s\nupdate-sign check-tree PUB ROOT FROM [--server-list FILE]\n",
                 err.c_str());
    return 1;
  }
  std::printf("checking %s from version %s against %s\n", root.c_str(), from.c_str(), pubPath.c_str());
  int steps = 0, broken = 0;
  std::vector<std::string> chain{from};
  std::string v = from;
  // Ends at an unreadable or unusable version.txt, at a version naming itself, or at a loop. A bad
  // package is counted but does not end it, so later steps are still checked.
  for (;;) {
    std::string next;
    if (!announced(root, v, &next, &err)) {
      std::printf(
          "  %s: BROKEN: %s%s\n", v.c_str(), err.c_str(),
          v == from ? " (is FROM a published version?)" : " (devices on it cannot check for updates)");
      ++broken;
      break;
    }
    if (next.empty() || !update_keys::validVersion(next, &err)) {
      std::printf("  %s: BROKEN: %s names no version code (empty, no digit, or an HTML page)\n", v.c_str(),
                  join(root, v + "/version.txt").c_str());
      ++broken;
      break;
    }
    // Must come before the loop search: v is already in chain, so the newest version would
    // otherwise be reported as a loop.
    if (next == v) {
      std::printf("  %s: newest (its version.txt names itself)\n", v.c_str());
      break;
    }
    ++steps;
    bool loop = false;
    std::string path;
    // Builds the text while searching: with chain 1.0, 1.1, 1.2 and next 1.1 the message shows 1.0
    // -> 1.1 -> 1.2 -> 1.1.
    for (const std::string& c : chain) {
      path += c + " -> ";
      if (c == next) loop = true;
    }
    if (loop) {
      std::printf("  %s -> %s: BROKEN: loop %s%s (devices would download forever)\n", v.c_str(), next.c_str(),
                  path.c_str(), next.c_str());
      ++broken;
      // The repeated version is added so that the verdict's path shows where the loop closes.
      chain.push_back(next);
      break;
    }
    std::string what;
    bool ok = checkPackage(pub, root, v, next, &what);
    std::printf("  %s -> %s: %s%s\n", v.c_str(), next.c_str(), ok ? "ok: " : "BROKEN: ", what.c_str());
    if (!ok) ++broken;
    chain.push_back(next);
    v = next;
  }

  std::string list = serverList.empty() ? join(root, "serverlist.lua") : serverList, what;
  bool listOk = true;
  // Skipped only when no list was named and neither file exists. A lone .sig, or a named list that
  // is absent, goes on to checkServerList and counts as broken.
  if (serverList.empty() && !isFile(list) && !isFile(list + ".sig")) {
    std::printf("  server list: none at %s (not checked; name another with --server-list FILE)\n",
                list.c_str());
  } else {
    listOk = checkServerList(pub, list, &what);
    std::printf("  server list: %s%s\n", listOk ? "ok: " : "BROKEN: ", what.c_str());
  }

  std::string path;
  for (size_t i = 0; i < chain.size(); ++i) path += (i ? " -> " : "") + chain[i];
  if (broken == 0 && listOk) {
    std::printf("verdict: OK: %s (%d step%s)\n", path.c_str(), steps, steps == 1 ? "" : "s");
    return 0;
  }
  // The server list adds at most one problem: two broken steps and a bad list make 3.
  const int problems = broken + (listOk ? 0 : 1);
  std::printf("verdict: BROKEN: %d problem%s on %s\n", problems, problems == 1 ? "" : "s", path.c_str());
  return 1;
}

}  // namespace update_tree
