// The engine's log function: printf-style, one line to standard error (tag "engine" in the system log).
#pragma once

namespace platform {
void engineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same log at error priority (script errors).
void engineError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace platform
