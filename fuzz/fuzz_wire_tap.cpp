// Fuzz target: arbitrary decoded stream bytes, cut in pieces, into game-wire's watcher and
// into the stream codec's reader. They must agree: the same number of complete messages,
// and a refusal by one exactly when the other refuses.
#include <cstdint>
#include <cstdlib>

#include "codec_cook.h"
#include "fuzz_common.h"
#include "wire_tap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size == 0) return 0;
  size_t n = size - 1;
  const uint8_t* body = data + 1;
  size_t cut1 = n ? data[0] % (n + 1) : 0;
  size_t cut2 = cut1 + (n - cut1) / 2;
  size_t cuts[] = {0, cut1, cut2, n};

  codec::CodecCook cook;
  if (!cook.Init()) std::abort();
  size_t messages = 0;
  bool refused = false;
  wire::Tap tap(
      [&](const wire::Event& e) {
        if (e.kind == wire::Event::MESSAGE) ++messages;
      },
      false);
  if (!tap.setModes(0, 0)) std::abort();
  for (int i = 0; i < 3; ++i) {
    tap.feed(body + cuts[i], cuts[i + 1] - cuts[i]);
    if (refused) continue;
    service::CBuffer in;
    in.Add(body + cuts[i], cuts[i + 1] - cuts[i]);
    if (cook.Decode(&in) < 0) refused = true;
  }
  if (cook.MessageCount() != messages) std::abort();
  if (refused != tap.failed()) std::abort();
  return 0;
}
