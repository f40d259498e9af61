// The engine's formatted-string object: a reference-counted string built from a printf format.
#pragma once
#include <string>

#include "platform/ref.h"

namespace platform {

class String : public Ref {
 public:
  // Autoreleased; the text is cut at nothing (any length).
  static String* createWithFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static String* create(const std::string& s);
  const char* getCString() const { return m_s.c_str(); }
  const std::string& str() const { return m_s; }
  unsigned length() const { return static_cast<unsigned>(m_s.size()); }

 private:
  explicit String(std::string s) : m_s(std::move(s)) {}
  std::string m_s;
};

}  // namespace platform
