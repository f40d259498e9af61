// Host assertion report, in the shape of the device's: file, function, condition.
#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>

#include "platform/syslog.h"

namespace platform {
void assertFail(const char* file, int line, const char* func, const char* cond) {
  std::fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d, function \"%s\"\n", cond, file, line, func);
  std::fflush(stderr);
  sysLog(LOG_FATAL, "libc", "%s:%d: %s: assertion \"%s\" failed", file, line, func, cond);
  std::abort();
}
}  // namespace platform
