// Per-day log files.
#include "log/FileLogOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace service {
namespace log {

namespace {
// Atomic, so the source can be replaced while other threads are logging.
std::atomic<log_time_func_t> g_timeSource{nullptr};

bool canRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

void setLogTimeSource(log_time_func_t fn) {
  g_timeSource = fn;
}

// The pointer is loaded once, so the null test and the call use the same function even if
// setLogTimeSource runs in between.
time_t logNow() {
  log_time_func_t fn = g_timeSource.load();
  return fn ? fn() : ::time(nullptr);
}

CFileLogOutput::CFileLogOutput() : m_fd(-1) {
  std::memset(&m_tmDate, 0, sizeof m_tmDate);
}

CFileLogOutput::~CFileLogOutput() {
  close();
}

int CFileLogOutput::open(char const* name) {
  if (!name) return -1;
  time_t t = logNow();
  struct tm now;
  if (!localtime_r(&t, &now)) return -1;
  return _open(name, now);
}

int CFileLogOutput::_open(char const* name, const struct tm& now) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "-%d-%02d-%02d.log", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  std::string base(name);
  std::string path = base + suffix;
  CAutoLock guard(m_lockFile);
  if (m_fd >= 0) {  // reopening: never leak the old descriptor
    ::close(m_fd);
    m_fd = -1;
  }
  if (canRead(path)) {
    // With ".1" and ".2" readable, the old file becomes ".3". If ".1" to ".99" are all taken, i
    // ends at 100 and the rename replaces an existing ".100".
    int i = 1;
    for (; i <= 99; ++i) {
      if (!canRead(path + "." + std::to_string(i))) break;
    }
    std::rename(path.c_str(), (path + "." + std::to_string(i)).c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0604);
  if (fd < 0) return -1;
  m_fd = fd;
  // Date and name are recorded only after a successful open. When a day change fails to open its
  // file, the old date stays, so the next write tries again.
  m_tmDate = now;
  m_strName = base;
  return 0;
}

void CFileLogOutput::close() {
  CAutoLock guard(m_lockFile);
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

long CFileLogOutput::write(char const* buf, size_t len) {
  if (!buf || len == 0) return -1;
  time_t t = logNow();
  struct tm now;
  bool haveNow = localtime_r(&t, &now) != nullptr;
  {
    // m_lockFile is taken only after this block, because close and _open lock it themselves.
    // Holding m_lockDate across the check lets one thread switch files while others wait, then
    // find the date current.
    CAutoLock guard(m_lockDate);
    // A new day starts a new file; an output never opened has no name to reopen.
    if (haveNow && !m_strName.empty() &&
        (now.tm_year != m_tmDate.tm_year || now.tm_mon != m_tmDate.tm_mon ||
         now.tm_mday != m_tmDate.tm_mday)) {
      close();
      std::string name = m_strName;
      _open(name.c_str(), now);
    }
  }
  CAutoLock guard(m_lockFile);
  if (m_fd < 0) return -1;
  return static_cast<long>(::write(m_fd, buf, len));
}

}  // namespace log
}  // namespace service
