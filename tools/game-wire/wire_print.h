// Lines of game-wire's output: one event per line, readable text or one JSON object.
#pragma once
#include <cstdint>
#include <string>

#include "wire_tap.h"

namespace wire {

struct Where {
  std::string stamp;  // time of day, or "@offset" when decoding a file
  int conn = 0;
  const char* dir = "--";  // "c->s", "s->c" or "--" for the connection itself
};

class Printer {
 public:
  Printer(bool json, bool full) : m_json(json), m_full(full) {}

  void event(const Where& w, const Event& e, const std::string& note = "");
  // A line about the connection (open, transforms, close): text plus JSON fields.
  void line(const Where& w, const char* kind, const std::string& text, const std::string& jsonFields);

  std::string text(const Value& v) const;
  static std::string json(const Value& v);
  static std::string jsonString(const std::string& s);
  // The exact decimal value of a float ("0.100000001490116119384765625").
  static std::string exactFloat(float f);

 private:
  void _emit(const Where& w, const std::string& textPart, const std::string& jsonPart);
  bool m_json, m_full;
};

}  // namespace wire
