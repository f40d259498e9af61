// The assertion report: names the source file, the function and the condition, then aborts.
#pragma once

namespace platform {
[[noreturn]] void assertFail(const char* file, int line, const char* func, const char* cond);
}

// Contract checks of the libraries; always compiled in.
#define PLATFORM_ASSERT(cond) \
  ((cond) ? (void)0 : ::platform::assertFail(__FILE__, __LINE__, __func__, #cond))
// The same from a shared helper, reporting the caller's function name.
#define PLATFORM_ASSERT_IN(func, cond) \
  ((cond) ? (void)0 : ::platform::assertFail(__FILE__, __LINE__, (func), #cond))
