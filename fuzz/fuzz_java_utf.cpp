// Text crossing the Java bridge: any bytes become well-formed UTF-16, any UTF-16 units
// become well-formed UTF-8, and well-formed text survives the round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/java_helper.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// An independent UTF-8 validator (the Unicode standard's table of well-formed sequences).
bool wellFormedUtf8(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned b = p[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

bool wellFormedUtf16(const std::u16string& u) {
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::JavaHelper;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Script text to Java.
  const std::u16string units = JavaHelper::utf8ToUtf16(bytes.data(), bytes.size());
  check(wellFormedUtf16(units));
  check(units.size() <= bytes.size());
  const std::string back = JavaHelper::utf16ToUtf8(units.data(), units.size());
  check(wellFormedUtf8(back));
  if (wellFormedUtf8(bytes)) {
    check(back == bytes);
  } else {
    check(units.find(u'\xFFFD') != std::u16string::npos);
  }
  check(JavaHelper::utf8ToUtf16(back.data(), back.size()) == units);

  // Java text to scripts: the same bytes read as UTF-16 units.
  std::u16string java(size / 2, u'\0');
  if (!java.empty()) std::memcpy(&java[0], data, java.size() * 2);
  const std::string utf8 = JavaHelper::utf16ToUtf8(java.data(), java.size());
  check(wellFormedUtf8(utf8));
  const std::u16string again = JavaHelper::utf8ToUtf16(utf8.data(), utf8.size());
  check(again.size() == java.size());
  for (size_t i = 0; i < java.size(); ++i) {
    // Only unpaired surrogates change, each into U+FFFD.
    if (again[i] != java[i]) check(again[i] == u'\xFFFD' && java[i] >= 0xD800 && java[i] <= 0xDFFF);
  }
  check(wellFormedUtf16(java) == (again == java));
  return 0;
}
