// Host system log: formats each line once and hands it to the sink or stderr.
#include "platform/syslog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {
// Function-local statics: a sink installed from another file's static constructor must not be lost.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
std::atomic<bool>& hasSink() {
  static std::atomic<bool> b{false};
  return b;
}

// Like a log viewer's filter: the runtime's "_core_" lines below this priority are
// kept out of stderr (every other tag is shown from debug priority up). GR_LOG_LEVEL=debug
// shows them too; GR_LOG_LEVEL=verbose also shows the verbose lines of every tag.
bool isCoreTag(const char* tag) { return tag && std::strcmp(tag, "_core_") == 0; }

int stderrThreshold() {
  static const int level = [] {
    const char* v = std::getenv("GR_LOG_LEVEL");
    if (!v || !*v) return static_cast<int>(LOG_INFO);
    std::string s(v);
    if (s == "verbose") return static_cast<int>(LOG_VERBOSE);
    if (s == "debug") return static_cast<int>(LOG_DEBUG);
    if (s == "info") return static_cast<int>(LOG_INFO);
    if (s == "warn") return static_cast<int>(LOG_WARN);
    if (s == "error") return static_cast<int>(LOG_ERROR);
    return std::atoi(v);
  }();
  return level;
}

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

namespace {
int emitV(int prio, const char* tag, bool shown, const char* fmt, va_list ap);
}

int sysLogV(int prio, const char* tag, const char* fmt, va_list ap) {
  if (!fmt) return 0;
  // Nobody would see the line: skip formatting it.
  // Verbose lines of any tag only on request (GR_LOG_LEVEL=verbose).
  const bool shown = prio >= stderrThreshold() || (!isCoreTag(tag) && prio >= LOG_DEBUG);
  if (!shown && !hasSink().load(std::memory_order_acquire)) return 0;
  return emitV(prio, tag, shown, fmt, ap);
}

int coreLog(const char* fmt, ...) {
  // The runtime's hot diagnostic path: one atomic load when nobody would see the line.
  const bool shown = LOG_DEBUG >= stderrThreshold();
  if (!fmt || (!shown && !hasSink().load(std::memory_order_acquire))) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = emitV(LOG_DEBUG, "_core_", shown, fmt, ap);
  va_end(ap);
  return n;
}

namespace {
int emitV(int prio, const char* tag, bool shown, const char* fmt, va_list ap) {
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
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else if (shown) {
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
}  // namespace

int sysLog(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sysLogV(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

void setSysLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  hasSink().store(static_cast<bool>(s), std::memory_order_release);
  sink() = std::move(s);
}

// The captured lines are guarded by the sink's own mutex (held while the sink runs),
// so no per-capture lock lives on a test's stack.
LogCapture::LogCapture() {
  setSysLogSink([this](const LogLine& l) { m_lines.push_back(l); });
}

LogCapture::~LogCapture() { setSysLogSink(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return m_lines;
}

std::vector<std::string> LogCapture::texts(const char* tag) const {
  std::lock_guard<std::mutex> lock(sinkMutex());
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
  std::lock_guard<std::mutex> lock(sinkMutex());
  m_lines.clear();
}

}  // namespace platform
