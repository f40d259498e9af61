// Keys and files for the update publishing tools.
#include "update_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/whole_file.h"
#include "update/UpdateSignature.h"

namespace update_keys {
namespace {
// Reads errno at the moment of the call, so another system call in between can change the reason
// it reports.
std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves both ends inward over white space; for text that is all white space b reaches e, the
// second loop does nothing and the result is empty.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// write may take only part of the data, so p and left move on by what was taken: with 129 bytes
// and a first write of 100, the next asks for 29. Empty content succeeds without a write.
bool writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    // A signal before anything was written is no failure, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool writeNew(const std::string& path, const std::string& content, unsigned mode, std::string* err) {
  // O_EXCL lets the kernel test and create in one step, so a file that appears at the last moment
  // is still not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = errno == EEXIST ? path + " already exists; a key is never replaced" : sysError(path);
    return false;
  }
  // The umask can take bits away from the mode given to open, so fchmod sets it exactly, before
  // any content is written.
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  // close stands on the left of && so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    *err = sysError(path);
    ::unlink(path.c_str());
  }
  return ok;
}
}  // namespace

bool readFile(const std::string& path, std::string* out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = sysError(path);
    return false;
  }
  struct stat st;
  // open succeeds on a directory when reading, so it is told apart here to give a clearer message
  // than a failed read would.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *err = path + " is a directory, not a file";
    ::close(fd);
    return false;
  }
  std::string data;
  // The message is built before close, which could change errno.
  if (!platform::readAll(fd, &data)) {
    *err = sysError(path);
    ::close(fd);
    return false;
  }
  ::close(fd);
  // Only a complete read reaches *out; on failure the caller's string keeps its old content.
  out->swap(data);
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode, std::string* err) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL needs the name to be free, which is why a leftover from an interrupted run is unlinked
  // first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = sysError(tmp);
    return false;
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = sysError(path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool parseSecretKey(const std::string& text, std::string* raw) {
  const std::string t = trimmed(text);
  // The same hex rules as a public key, twice as long.
  std::string a, b;
  // The size is tested first, so both halves have 64 characters: digits 0 to 63 go to a and 64 to
  // 127 to b. *raw is set only when both parse.
  if (t.size() != update_sig::kSecretKeyBytes * 2 || !update_sig::parsePublicKey(t.substr(0, 64), &a) ||
      !update_sig::parsePublicKey(t.substr(64), &b))
    return false;
  *raw = a + b;
  return true;
}

bool readSecretKey(const std::string& path, std::string* raw, std::string* err) {
  std::string text, pub;
  if (!readFile(path, &text, err)) {
    *err = "secret key " + *err + " (make a key pair with: update-sign keygen DIR)";
    return false;
  }
  // The failed text is tried as a public key just to choose the message, since mixing up the two
  // files is an easy mistake; readPublicKey does the reverse.
  if (!parseSecretKey(text, raw)) {
    *err = update_sig::parsePublicKey(text, &pub)
               ? path + " is a public key, not a secret key; signing needs the secret one (update.key)"
               : path + ": not a secret key (128 hex digits expected)";
    return false;
  }
  return true;
}

bool readPublicKey(const std::string& path, std::string* raw, std::string* err) {
  std::string text, secret;
  if (!readFile(path, &text, err)) {
    *err = "public key " + *err;
    return false;
  }
  if (!update_sig::parsePublicKey(text, raw)) {
    *err = parseSecretKey(text, &secret)
               ? path + " is the secret key, not a public key; checking needs the public one (update.pub)"
               : path + ": not a public key (64 hex digits expected)";
    return false;
  }
  return true;
}

bool makeDirs(const std::string& path, unsigned mode, std::string* err, bool* created) {
  if (created) *created = false;
  size_t pos = 0;
  // Each pass takes a longer prefix: "a/b" gives "a", then "a/b". The <= lets pos equal the size
  // after a trailing slash; that prefix ends in '/' and is skipped, as are doubled slashes.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string cur = path.substr(0, end);
    pos = end + 1;
    if (cur.empty() || cur == "." || cur.back() == '/') continue;
    if (::mkdir(cur.c_str(), mode) == 0) {
      ::chmod(cur.c_str(), mode);  // whatever the umask says
      // Set when at least one directory was made, even if that was just a parent, and it stays set
      // if a later one fails.
      if (created) *created = true;
    } else if (errno != EEXIST) {
      *err = sysError(cur);
      return false;
    }
  }
  // mkdir also reports EEXIST for a plain file, so the whole path must still prove to be a
  // directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + " is not a directory";
    return false;
  }
  return true;
}

bool validVersion(const std::string& v, std::string* err) {
  // The empty test comes first because v[0] and v.back() need a character. "1.2b" fails on its
  // last character, "b1.2" passes.
  bool ok = !v.empty() && v[0] != '.' && v.back() >= '0' && v.back() <= '9';
  for (char c : v)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                c == '_' || c == '-');
  if (!ok)
    *err = "bad version code '" + v +
           "': use letters, digits, '.', '_' or '-', not starting with '.', ending in a digit";
  return ok;
}

bool generate(const std::string& dir, std::string* err, bool* created) {
  if (sodium_init() < 0) {
    *err = "libsodium cannot be initialised";
    return false;
  }
  if (!makeDirs(dir, 0700, err, created)) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string keyText = update_sig::toHex(sk, sizeof sk) + "\n";
  // The key now lives on as hex in keyText, so the raw copy is wiped; unlike a plain memset,
  // sodium_memzero is not dropped by the optimiser.
  sodium_memzero(sk, sizeof sk);
  struct stat st;
  // Tested before anything is written: otherwise a new update.key could end up beside an old
  // update.pub that does not belong to it.
  if (::stat((base + "update.pub").c_str(), &st) == 0) {
    *err = base + "update.pub already exists; a key is never replaced";
    return false;
  }
  // The secret key goes first, and && stops there if it exists or fails, so no public key is
  // written without its secret half.
  bool ok = writeNew(base + "update.key", keyText, 0600, err) &&
            writeNew(base + "update.pub", update_sig::toHex(pk, sizeof pk) + "\n", 0644, err);
  sodium_memzero(&keyText[0], keyText.size());
  return ok;
}

}  // namespace update_keys
