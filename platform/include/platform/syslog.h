// The system log: one printf-style entry with priority and tag. On the host it
// writes "prio/tag: text" lines to standard error; the runtime's "_core_" lines only
// from info priority up unless GR_LOG_LEVEL asks for more (GR_LOG_LEVEL=debug shows
// them all). A capturing sink (tests) receives every line.
#pragma once
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum LogPriority { LOG_VERBOSE = 2, LOG_DEBUG = 3, LOG_INFO = 4, LOG_WARN = 5, LOG_ERROR = 6, LOG_FATAL = 7 };

int sysLog(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sysLogV(int prio, const char* tag, const char* fmt, va_list ap);
// sysLog(LOG_DEBUG, "_core_", ...) without the tag comparison.
int coreLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One captured line; text is the formatted message exactly as produced.
struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

// Receives every line instead of standard error while installed (null: back to stderr).
using LogSink = std::function<void(const LogLine&)>;
void setSysLogSink(LogSink sink);

// Installs a capturing sink for its lifetime (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts(const char* tag = "_core_") const;  // texts of one tag
  bool contains(const std::string& text, const char* tag = "_core_") const;  // exact text
  void clear();

 private:
  std::vector<LogLine> m_lines;
};

}  // namespace platform

// The runtime's diagnostic lines: debug priority under "_core_".
#define CORE_LOG(...) ::platform::coreLog(__VA_ARGS__)
