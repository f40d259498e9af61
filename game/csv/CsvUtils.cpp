// String and file helpers beside the table code.
#include "csv/CsvUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/java_helper.h"

const char kEngineHelperClass[] = "org/gameruntime/platform/EngineHelper";

int checkReinstall() {
  platform::JavaMethodInfo info;
  // "()I" is the JNI signature for no arguments and an int result. If the method cannot be found,
  // the answer is 0, as it is after an exception.
  if (!platform::JavaHelper::getStaticMethodInfo(info, kEngineHelperClass, "checkReInstall", "()I")) return 0;
  jint r = info.env->CallStaticIntMethod(info.classID, info.methodID);
  if (platform::JavaHelper::clearException(info.env)) r = 0;  // nothing left pending
  // Local references otherwise stay until control returns to Java, and they fill a limited table.
  info.env->DeleteLocalRef(info.classID);
  return static_cast<int>(r);
}

bool isDirector(const char* path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a directory is not a directory here, and
  // deleteDirector() unlinks it without touching its target.
  if (!path || ::lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

int deleteDirector(const char* path) {
  if (!path) return 0;
  // O_NOFOLLOW: a link given as (or swapped in for) a directory is never entered.
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing path, a plain file or a link also gives 0; -1 is kept for a directory that was
  // emptied as far as possible but could not be removed.
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::string base(path);
  while (dirent* e = ::readdir(dir)) {
    // Following these entries would lead the recursion back into this directory or up into its
    // parent.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = base + "/" + e->d_name;
    if (isDirector(child.c_str()))
      deleteDirector(child.c_str());
    else
      ::unlink(child.c_str());
  }
  ::closedir(dir);
  // rmdir works only on an empty directory, so a child that could not be deleted shows up here,
  // and the results of the calls above need no check.
  return ::rmdir(path) == 0 ? 0 : -1;
}

std::string getDeviceId() { return std::string(); }

std::string floatToString(float x) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(x));
  // snprintf returns the length the whole text needs, without the zero byte: 1.5 gives "1.50" and
  // n = 4. A negative n, its error result, gives an empty string.
  if (n < static_cast<int>(sizeof buf)) return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Very large values need more room.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&big[0], big.size(), "%.2f", static_cast<double>(x));
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string intToString(int n) {
  // The longest value, -2147483648, takes 11 characters and a zero byte.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

// The result is a new string; text itself is left unchanged although it is passed by non-const
// reference. Matches are taken from the left without overlap: replacing "aa" with "b" in "aaa"
// gives "ba".
std::string stringReplace(std::string& text, const char* from, const char* to) {
  // An empty pattern matches at every position without moving pos forward, so the loop would never
  // end.
  if (!from || !*from) return text;
  const size_t flen = std::strlen(from);
  const char* t = to ? to : "";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0, hit;
  // Scans the original text only, so inserted text is never matched again.
  while ((hit = text.find(from, pos, flen)) != std::string::npos) {
    out.append(text, pos, hit - pos);
    out.append(t);
    pos = hit + flen;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::list<std::string> splitStringWith(const char* text, char separator) {
  std::list<std::string> out;
  if (!text) return out;
  const char* start = text;
  for (const char* p = text; *p; ++p) {
    if (*p == separator) {
      out.emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    }
  }
  // Unlike CsvFile::getListValue(), this keeps the text after the last separator unless it is
  // empty: "a,,b," split at ',' gives "a", "" and "b".
  if (*start) out.emplace_back(start);
  return out;
}
