// The engine's formatted-string object.
#include "platform/format_string.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

String* String::createWithFormat(const char* fmt, ...) {
  std::string s;
  if (fmt) {
    va_list ap, copy;
    va_start(ap, fmt);
    // Measuring uses up a va_list, so it gets the copy and ap stays unread for the write below.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
      s.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(&s[0], s.size(), fmt, ap);
      s.resize(static_cast<size_t>(n));
    }
    va_end(ap);
  }
  String* obj = new String(std::move(s));
  // The pool takes over the initial reference, so a caller keeping the object past the next drain
  // must retain it.
  obj->autorelease();
  return obj;
}

String* String::create(const std::string& s) {
  String* obj = new String(s);
  obj->autorelease();
  return obj;
}

}  // namespace platform
