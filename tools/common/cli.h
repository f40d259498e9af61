// Command-line pieces the game tools share; every complaint starts with the tool's name.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs/tiny_codec.h"
#include "platform/syslog.h"
#include "transform_session.h"

namespace tools {

// A whole decimal number from lo to hi.
inline bool parseNumber(const char* s, long lo, long hi, long& out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Walks the options; a reader that fails has printed why on stderr.
class ArgReader {
 public:
  ArgReader(const char* tool, int argc, char** argv) : m_tool(tool), m_argc(argc), m_argv(argv) {}

  bool next() {
    if (++m_i >= m_argc) return false;
    m_opt = m_argv[m_i];
    return true;
  }
  const std::string& option() const { return m_opt; }

  // The option's value as a number from lo to hi.
  bool number(long lo, long hi, long& out) {
    if (m_i + 1 >= m_argc || !parseNumber(m_argv[m_i + 1], lo, hi, out)) {
      fprintf(stderr, "%s: %s needs a number from %ld to %ld\n", m_tool, m_opt.c_str(), lo, hi);
      return false;
    }
    ++m_i;
    return true;
  }

  // The option's value as a decimal number of seconds from lo to hi ("2", "0.5").
  bool seconds(double lo, double hi, double& out) {
    const char* v = m_i + 1 < m_argc ? m_argv[m_i + 1] : nullptr;
    char* end = nullptr;
    double d = v && *v ? strtod(v, &end) : -1;
    if (!v || !*v || *end != '\0' || !(d >= lo && d <= hi)) {
      fprintf(stderr, "%s: %s needs a number of seconds from %g to %g\n", m_tool, m_opt.c_str(), lo, hi);
      return false;
    }
    out = d;
    ++m_i;
    return true;
  }

  // The option's value as it stands; what names it in the complaint ("an address").
  bool text(const char* what, std::string& out) {
    if (m_i + 1 >= m_argc) {
      fprintf(stderr, "%s: %s needs %s\n", m_tool, m_opt.c_str(), what);
      return false;
    }
    out = m_argv[++m_i];
    return true;
  }

  void unknown(const char* usage) const {
    fprintf(stderr, "%s: unknown option '%s'\n\n%s", m_tool, m_opt.c_str(), usage);
  }

 private:
  const char* m_tool;
  int m_argc;
  char** m_argv;
  int m_i = 0;
  std::string m_opt;
};

// The libraries' diagnostic lines (one per parsed item, say) only on request;
// `watch`, when given, sees every line all the same.
inline void showDiagnostics(bool verbose, platform::LogSink watch = nullptr) {
  platform::setSysLogSink([verbose, watch](const platform::LogLine& l) {
    if (verbose) fprintf(stderr, "%s: %s\n", l.tag.c_str(), l.text.c_str());
    if (watch) watch(l);
  });
  codec::tiny::TinyCodec::SetItemTrace(verbose);
  codec::CTransformSession::SetReadTrace(verbose);
}

// The same for a program whose threads must share nothing per message: without
// --verbose no sink is installed, so a debug line costs one atomic load and is
// never formatted (the system log still shows what it always shows).
inline void showDiagnosticsUnshared(bool verbose) {
  if (verbose) {
    showDiagnostics(true);
    return;
  }
  platform::setSysLogSink(nullptr);
  codec::tiny::TinyCodec::SetItemTrace(false);
  codec::CTransformSession::SetReadTrace(false);
}

}  // namespace tools
