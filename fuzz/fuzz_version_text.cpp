// The version file as the version check receives it, cut into blocks the way a server's
// bytes may arrive: the version code is a prefix ending in a digit, never part of a page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/VersionText.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the block size (1 to 64 bytes); the rest is the file.
  const size_t block = (data[0] & 63) + 1;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  std::string text;
  while (left) {
    size_t n = left < block ? left : block;
    const std::string before = text + std::string(p, n);
    const bool page = update_version::appendBlock(&text, p, n);
    check(text.find("<html>") == std::string::npos);
    check(page ? text.empty() && before.find("<html>") != std::string::npos : text == before);
    p += n;
    left -= n;
  }
  const std::string code = update_version::versionCode(text);
  check(text.compare(0, code.size(), code) == 0);
  check(code.empty() || (code.back() >= '0' && code.back() <= '9'));
  for (size_t i = code.size(); i < text.size(); ++i) check(!(text[i] >= '0' && text[i] <= '9'));
  check(update_version::versionCode(code) == code);
  return 0;
}
