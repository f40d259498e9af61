// Fuzz target: arbitrary bytes from the network through the stream parser and the
// message builder (the facade's pass-through controller), delivered in pieces.
// Whatever decodes must encode again to bytes that decode to the same messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_cook.h"
#include "fuzz_common.h"

namespace {
bool hasEmptyKey(const codec::SmartData& v) {
  if (v.GetType() == codec::SmartData::SD_LIST) {
    for (const auto& e : v.List())
      if (hasEmptyKey(e)) return true;
  } else if (v.GetType() == codec::SmartData::SD_MAP) {
    for (const auto& kv : v.Map())
      if ((kv.first.isString() && kv.first.size() == 0) || hasEmptyKey(kv.second)) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size == 0) return 0;
  // The first byte picks where the stream is cut.
  size_t cut1 = size > 1 ? data[0] % size : 0;
  size_t cut2 = cut1 + (size - cut1) / 2;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  size_t cuts[] = {0, cut1 < n ? cut1 : n, cut2 < n ? cut2 : n, n};

  codec::CodecCook cook;
  if (!cook.Init()) std::abort();
  long long consumed = 0;
  for (int i = 0; i < 3; ++i) {
    service::CBuffer in;
    in.Add(body + cuts[i], cuts[i + 1] - cuts[i]);
    int r = cook.Decode(&in);
    if (r < 0) break;
    consumed += r;
  }
  if (consumed > static_cast<long long>(n)) std::abort();

  // Floats may be NaN, so the check compares bytes: encode(decode(encode(m))) == encode(m).
  std::vector<codec::SmartData> msgs = cook.TakeMessages();
  codec::CodecCook again;
  if (!again.Init()) std::abort();
  for (const codec::SmartData& m : msgs) {
    if (again.Encode(m) < 0) {
      if (!hasEmptyKey(m)) std::abort();
      continue;
    }
    service::CBuffer first;
    again.GetRAWData(&first, true);
    service::CBuffer feed;
    again.GetRAWData(&feed, false);
    if (again.Decode(&feed) != static_cast<int>(first.GetLength())) std::abort();
    codec::SmartData back;
    if (!again.TakeMessage(back) || again.Encode(back) < 0) std::abort();
    service::CBuffer second;
    again.GetRAWData(&second, false);
    if (second.GetLength() != first.GetLength() ||
        std::memcmp(static_cast<const unsigned char*>(first), static_cast<const unsigned char*>(second),
                    first.GetLength()) != 0)
      std::abort();
  }
  return 0;
}
