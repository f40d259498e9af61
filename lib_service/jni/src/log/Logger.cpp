// Logger handles and the process-wide registry of log outputs.
#include "log/Logger.h"

#include <time.h>

#include <cstdio>
#include <memory>

#include "log/FileLogOutput.h"

namespace service {
namespace log {

// The logger name is appended directly, so the prefix needs its trailing slash: "./" and "net"
// give "./net" before the date suffix.
char g_szLogPath[512] = "./";

namespace {
const size_t kFirstReserve = 1024;
const size_t kPlainFirstReserve = 256;
const size_t kMaxReserve = 40960;
}  // namespace

const char* levelTag(short level) {
  switch (level) {
    case LOG_LEVEL_INFO:
      return "[INFO]";
    case LOG_LEVEL_WARN:
      return "[WARN]";
    case LOG_LEVEL_ERROR:
      return "[ERROR]";
    case LOG_LEVEL_FATAL:
      return "[FATAL]";
    case LOG_LEVEL_DEBUG:
      return "[DEBUG]";
    default:
      return "";
  }
}

// ---- CLogger ----

CLogger::CLogger() : m_nLevelMask(255) {}

CLogger::CLogger(SmartPtr<ILogOutput*, true> output) : m_ptrLogOutput(output), m_nLevelMask(255) {}

// The scratch buffer is not copied, so text pending in one handle is not written again by its
// copy.
CLogger::CLogger(const CLogger& o) : m_ptrLogOutput(o.m_ptrLogOutput), m_nLevelMask(o.m_nLevelMask) {}

CLogger& CLogger::operator=(const CLogger& o) {
  m_ptrLogOutput = o.m_ptrLogOutput;
  m_nLevelMask = o.m_nLevelMask;
  return *this;
}

CLogger::~CLogger() {
  if (m_bufScratch.GetLength() > 0 && !m_ptrLogOutput.is_null_ptr()) _flush();
}

bool CLogger::isValid() const {
  return !m_ptrLogOutput.is_null_ptr() && m_nLevelMask != 0;
}

bool CLogger::_appendHeader(short level) {
  time_t t = logNow();
  struct tm now;
  // A failed conversion still yields a header: the zeroed fields print as "(01-00 00:00:00)",
  // since the month has 1 added.
  if (!localtime_r(&t, &now)) std::memset(&now, 0, sizeof now);
  char head[64];
  int n = std::snprintf(head, sizeof head, "(%02d-%02d %02d:%02d:%02d) %s:", now.tm_mon + 1, now.tm_mday,
                        now.tm_hour, now.tm_min, now.tm_sec, levelTag(level));
  if (n < 0) return false;
  // snprintf returns the length it wanted, which can exceed the array, so at most 63 bytes are
  // added, without the terminator.
  return m_bufScratch.Add(head, size_t(n) < sizeof head ? size_t(n) : sizeof head - 1) >= 0;
}

void CLogger::_flush() {
  ILogOutput* out = *m_ptrLogOutput;
  if (out && m_bufScratch.GetLength() > 0)
    out->write(reinterpret_cast<const char*>(m_bufScratch.addr(0)), m_bufScratch.GetLength());
  // The scratch is emptied whatever write returned, so a line that could not be written is dropped
  // and does not run into the next one.
  m_bufScratch.Drain(static_cast<size_t>(-1));
}

void CLogger::Logf(short level, char const* format, ...) {
  // Levels are single bits tested against the mask: mask 12 passes ERROR (4) and FATAL (8) and
  // drops INFO (1).
  if (m_ptrLogOutput.is_null_ptr() || (level & m_nLevelMask) == 0 || !format) return;
  if (!_appendHeader(level)) {
    m_bufScratch.Drain(static_cast<size_t>(-1));
    return;
  }
  size_t msgLen = 0;
  bool ok = false;
  // Attempts double from 1024 to 32768, as 65536 would pass kMaxReserve. The longest message is
  // therefore 32766 bytes: room is 32767 and vsnprintf uses one of those for its terminator. If a
  // later Reserve fails, ok and msgLen still describe the previous, cut attempt, and that is
  // logged.
  for (size_t reserve = kFirstReserve; reserve <= kMaxReserve; reserve <<= 1) {
    if (m_bufScratch.Reserve(reserve) < 0) break;
    char* dst = reinterpret_cast<char*>(m_bufScratch.addr(m_bufScratch.GetLength()));
    size_t room = reserve - 1;  // what this attempt offers the formatter
    va_list ap;
    // The argument list is restarted for each attempt, because vsnprintf leaves it unusable for a
    // second pass.
    va_start(ap, format);
    int n = std::vsnprintf(dst, room, format, ap);
    va_end(ap);
    if (n < 0) {
      ok = false;
      break;
    }
    ok = true;
    if (size_t(n) < room) {
      msgLen = size_t(n);
      break;
    }
    msgLen = room - 1;  // cut to this attempt if no larger one follows
  }
  // An empty message writes nothing at all; the header already in the scratch is discarded with
  // it.
  if (!ok || msgLen == 0) {
    m_bufScratch.Drain(static_cast<size_t>(-1));
    return;
  }
  // The formatter wrote behind the buffer's counted length; only now do those bytes become part of
  // the line, without the terminator.
  m_bufScratch._adjust(msgLen);
  const unsigned char* last = m_bufScratch.addr(m_bufScratch.GetLength() - 1);
  if (*last != '\n') m_bufScratch.Add('\n');
  _flush();
}

void CLogger::Log(short level, char const* text, size_t len) {
  if (m_ptrLogOutput.is_null_ptr() || (level & m_nLevelMask) == 0 || !text || len == 0) return;
  if (!_appendHeader(level)) {
    m_bufScratch.Drain(static_cast<size_t>(-1));
    return;
  }
  for (size_t reserve = kPlainFirstReserve; m_bufScratch.GetFreeLength() < len && reserve <= kMaxReserve;
       reserve <<= 1)
    m_bufScratch.Reserve(reserve);
  if (m_bufScratch.Add(text, len) < 0) {
    m_bufScratch.Drain(static_cast<size_t>(-1));
    return;
  }
  if (text[len - 1] != '\n') m_bufScratch.Add('\n');
  _flush();
}

// ---- CLog ----

CLog* CLog::GetInstance() {
  // Created on first use, deleted at process exit.
  static std::unique_ptr<CLog> s_instance(new CLog());
  return s_instance.get();
}

CLog::CLog() {
  Initialize();
}

CLog::~CLog() {
  Destroy();
}

CLogger CLog::getLogger(char const* name) {
  if (!name) return CLogger();
  // Held across both lookup and open, so two threads asking for the same new name cannot both open
  // it; the second open would move the first one's file aside.
  CAutoLock guard(m_lock);
  auto it = m_mapOutputs.find(name);
  if (it != m_mapOutputs.end()) return CLogger(it->second);
  CFileLogOutput* output = new CFileLogOutput();
  std::string path = std::string(g_szLogPath) + name;
  if (output->open(path.c_str()) != 0) {
    // A failed open leaves no map entry, so the next call with this name tries again.
    delete output;
    return CLogger();
  }
  SmartPtr<ILogOutput*, true> shared(output);
  m_mapOutputs.insert(std::make_pair(std::string(name), shared));
  return CLogger(shared);
}

void CLog::_delOutput(SmartPtr<ILogOutput*, true> output) {
  CAutoLock guard(m_lock);
  for (auto it = m_mapOutputs.begin(); it != m_mapOutputs.end(); ++it) {
    // Matching is by the output pointer. Handles that still share the output keep it alive and
    // writing, while the next getLogger with its name opens a new one.
    if (it->second == output) {
      m_mapOutputs.erase(it);
      return;
    }
  }
}

size_t CLog::outputCount() {
  CAutoLock guard(m_lock);
  return m_mapOutputs.size();
}

}  // namespace log
}  // namespace service
