// Host system log: formats each line once and hands it to the sink or stderr.
#include "platform/syslog.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
std::mutex g_sinkMutex;
LogSink g_sink;

char prioLetter(int prio) {
  switch (prio) {
    case LOG_VERBOSE: return 'V';
    case LOG_DEBUG: return 'D';
    case LOG_INFO: return 'I';
    case LOG_WARN: return 'W';
    case LOG_ERROR: return 'E';
    case LOG_FATAL: return 'F';
    default: return '?';
  }
}
}  // namespace

int sysLogV(int prio, const char* tag, const char* fmt, va_list ap) {
  if (!fmt) return 0;
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return n;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, n);
  } else {
    text.resize(n + 1);
    std::vsnprintf(&text[0], n + 1, fmt, ap);
    text.resize(n);
  }
  LogLine line{prio, tag ? tag : "", std::move(text)};
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (g_sink) {
    g_sink(line);
  } else {
    // One write per line keeps lines of several threads apart.
    std::string out;
    out.reserve(line.text.size() + line.tag.size() + 4);
    out += prioLetter(prio);
    out += '/';
    out += line.tag;
    out += ": ";
    out += line.text;
    if (out.empty() || out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  return n;
}

int sysLog(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sysLogV(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

void setSysLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

LogCapture::LogCapture() {
  setSysLogSink([this](const LogLine& l) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(l);
  });
}

LogCapture::~LogCapture() { setSysLogSink(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

std::vector<std::string> LogCapture::texts(const char* tag) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& l : m_lines)
    if (!tag || l.tag == tag) out.push_back(l.text);
  return out;
}

bool LogCapture::contains(const std::string& text, const char* tag) const {
  for (const auto& t : texts(tag))
    if (t == text) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

}  // namespace platform
