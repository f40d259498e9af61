// Shared setup for the fuzz targets that drive the stream codec.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

// Aborts with the failed condition, so a finding names what broke. A target defines
// FUZZ_NAME before including this header to have REQUIRE.
#ifdef FUZZ_NAME
#define REQUIRE(c)                                                      \
  do {                                                                  \
    if (!(c)) {                                                         \
      std::fprintf(stderr, FUZZ_NAME ": %s (line %d)\n", #c, __LINE__); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)
#endif

namespace fuzz {

// Diagnostic lines would dominate the run; set up on first use, after static init.
inline void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  codec::tiny::TinyCodec::SetItemTrace(false);
  platform::setSysLogSink([](const platform::LogLine&) {});
}

}  // namespace fuzz
