// The engine's log function: one line on the system log under the tag "engine".
#include "platform/engine_log.h"

#include <cstdarg>

#include "platform/syslog.h"

namespace platform {
void engineLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sysLogV(LOG_DEBUG, "engine", fmt, ap);
  va_end(ap);
}
void engineError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sysLogV(LOG_ERROR, "engine", fmt, ap);
  va_end(ap);
}
}  // namespace platform
