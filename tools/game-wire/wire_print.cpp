// game-wire's output lines. Floats are printed with every digit of their exact value,
// strings with escapes for every byte that is not printable text.
#include "wire_print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace wire {

namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
size_t utf8Len(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so they give 0.
  // F5 and above fall into the 3-byte case here and are rejected on the next line.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c >= 0xF5 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits; each following byte adds six. For E2 82 AC: 2, then 2*64+2
  // = 130, then 130*64+44 = 8364, which is U+20AC.
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF: E0 80 AF decodes to 0x2F, which
  // is below 0x800. Two-byte forms need no such test, since C2 80 already gives 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Judges the whole string: one bad byte makes it binary. An empty string counts as valid.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string o;
  o.reserve(s.size() * 2);
  for (unsigned char c : s) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

// Text form of a string: printable ASCII and valid UTF-8 as they are, the rest escaped.
std::string quoted(const std::string& s, size_t limit) {
  // Text keeps its characters; anything else (binary) has every byte above 0x7F escaped.
  const bool text = validUtf8(s);
  std::string o = "\"";
  // limit counts input bytes, not characters or the length of the escaped output.
  size_t n = s.size() > limit ? limit : s.size();
  char b[8];
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      o += static_cast<char>(c);
    } else if (c >= 0x80 && text && utf8Len(s, i)) {
      // utf8Len looks at the whole string, so a character that begins before the limit is copied
      // whole: with limit 200, a 3-byte character at index 199 takes i to 202 and the loop ends.
      size_t k = utf8Len(s, i);
      o.append(s, i, k);
      i += k;
      continue;
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
    ++i;
  }
  o += '"';
  // A cut string shows its full length outside the closing quote, so the mark cannot be mistaken
  // for content.
  if (n < s.size()) o += "...(" + std::to_string(s.size()) + " bytes)";
  return o;
}

}  // namespace

std::string Printer::exactFloat(float f) {
  if (std::isnan(f) || std::isinf(f)) return std::isnan(f) ? "nan" : (f < 0 ? "-inf" : "inf");
  // glibc prints the exact binary value; 150 significant digits hold any float.
  char b[256];
  // %g drops trailing zeros, so 0.5f gives "0.5" while 0.1f gives "0.100000001490116119384765625".
  // A whole value has no decimal point: 1.0f gives "1".
  snprintf(b, sizeof b, "%.150g", static_cast<double>(f));
  return b;
}

// Bytes from 0x80 up pass through unchanged, so the result is valid JSON only if s is valid UTF-8;
// json() checks that before calling.
std::string Printer::jsonString(const std::string& s) {
  std::string o = "\"";
  char b[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string Printer::text(const Value& v) const {
  switch (v.type) {
    case Value::INT:
      return std::to_string(v.i);
    case Value::FLOAT: {
      if (std::isnan(v.f)) {
        // NaNs differ in their sign and payload bits, which the word alone would lose, so the raw
        // pattern is shown as well.
        uint32_t bits;
        std::memcpy(&bits, &v.f, sizeof bits);
        char b[40];
        snprintf(b, sizeof b, "float(nan 0x%08x)", bits);
        return b;
      }
      if (std::isinf(v.f)) return v.f < 0 ? "float(-inf)" : "float(inf)";
      // The f suffix keeps floats apart from ints: 1.0f prints as 1f and the int as 1.
      return exactFloat(v.f) + "f";
    }
    case Value::STRING:
      // With --full the limit is the string's own size, so it is never cut. The limit holds for
      // each string by itself, not for the whole value.
      return quoted(v.s, m_full ? v.s.size() : 200);
    case Value::LIST: {
      std::string o = "[";
      for (size_t i = 0; i < v.items.size(); ++i) o += (i ? ", " : "") + text(v.items[i]);
      return o + "]";
    }
    case Value::MAP: {
      std::string o = "{";
      for (size_t i = 0; i < v.entries.size(); ++i)
        o += (i ? ", " : "") + text(v.entries[i].first) + ": " + text(v.entries[i].second);
      return o + "}";
    }
  }
  return "?";
}

// Each value is wrapped in an object naming its type, because the bare text would be ambiguous:
// the int 1 and the float 1 become {"int":1} and {"float":1}.
std::string Printer::json(const Value& v) {
  switch (v.type) {
    case Value::INT:
      return "{\"int\":" + std::to_string(v.i) + "}";
    case Value::FLOAT: {
      // JSON has no number for NaN or infinity, so these go out as a string, with the bits beside
      // it.
      if (std::isnan(v.f) || std::isinf(v.f)) {
        uint32_t bits;
        std::memcpy(&bits, &v.f, sizeof bits);
        char b[16];
        snprintf(b, sizeof b, "%08x", bits);
        return "{\"float\":\"" + exactFloat(v.f) + "\",\"bits\":\"" + b + "\"}";
      }
      return "{\"float\":" + exactFloat(v.f) + "}";
    }
    case Value::STRING:
      // A JSON string cannot carry arbitrary bytes, so a string that is not valid UTF-8 goes out
      // as hex under another key, without loss.
      if (validUtf8(v.s)) return "{\"str\":" + jsonString(v.s) + "}";
      return "{\"hex\":\"" + hex(v.s) + "\"}";
    case Value::LIST: {
      std::string o = "{\"list\":[";
      for (size_t i = 0; i < v.items.size(); ++i) o += (i ? "," : "") + json(v.items[i]);
      return o + "]}";
    }
    case Value::MAP: {
      // Written as an array of [key, value] pairs: JSON object keys must be strings, while here a
      // key can be any Value, and the pairs also keep the wire order and repeated keys.
      std::string o = "{\"map\":[";
      for (size_t i = 0; i < v.entries.size(); ++i)
        o += std::string(i ? "," : "") + "[" + json(v.entries[i].first) + "," + json(v.entries[i].second) +
             "]";
      return o + "]}";
    }
  }
  return "null";
}

void Printer::_emit(const Where& w, const std::string& textPart, const std::string& jsonPart) {
  std::string out;
  if (m_json) {
    out = "{";
    // The stamp's first character selects the field: "@120" becomes "offset":120, a time of day
    // becomes a "time" string.
    if (!w.stamp.empty() && w.stamp[0] == '@')
      out += "\"offset\":" + w.stamp.substr(1);
    else
      out += "\"time\":\"" + w.stamp + "\"";
    out += ",\"conn\":" + std::to_string(w.conn) + ",\"dir\":\"" + w.dir + "\"," + jsonPart + "}\n";
  } else {
    out = w.stamp + " #" + std::to_string(w.conn) + " " + w.dir + " " + textPart + "\n";
  }
  // The whole line goes out in one call and is flushed, so a reader at the other end of a pipe
  // sees each event as it happens.
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

// jsonFields must be ready-made "key":value pairs without braces or a leading comma; an empty
// string adds nothing.
void Printer::line(const Where& w, const char* kind, const std::string& textPart,
                   const std::string& jsonFields) {
  _emit(w, std::string(kind) + " " + textPart,
        "\"kind\":\"" + std::string(kind) + "\"" + (jsonFields.empty() ? "" : "," + jsonFields));
}

void Printer::event(const Where& w, const Event& e, const std::string& note) {
  char b[512];
  switch (e.kind) {
    case Event::HANDSHAKE: {
      const codec::HandShake::stHSPack& p = e.pack;
      // The check is judged first, so a packet that fails both tests is shown as a bad check; the
      // JSON form reports the two separately.
      const char* verdict = !e.checkOk   ? "bad check: refused"
                            : !e.constOk ? "foreign constant: refused"
                                         : "valid";
      snprintf(b, sizeof b,
               "id=0x%08x version=%u codec=%u compress=%u crypt=%u nonce=0x%04x check=0x%08x (%s)",
               static_cast<unsigned>(p.hsId), p.hsVersion, p.hsCodec, p.hsCompress, p.hsCrypt,
               static_cast<unsigned>(p.hsNonce), static_cast<unsigned>(p.hsCheck), verdict);
      // Copied out because b is reused for the JSON fields.
      std::string t = b;
      snprintf(b, sizeof b,
               "\"id\":%u,\"version\":%u,\"codec\":%u,\"compress\":%u,\"crypt\":%u,\"nonce\":%u,\"check\":%u,"
               "\"check_ok\":%s,\"constant_ok\":%s",
               static_cast<unsigned>(p.hsId), p.hsVersion, p.hsCodec, p.hsCompress, p.hsCrypt,
               static_cast<unsigned>(p.hsNonce), static_cast<unsigned>(p.hsCheck),
               e.checkOk ? "true" : "false", e.constOk ? "true" : "false");
      line(w, "handshake", t, b);
      break;
    }
    case Event::MESSAGE: {
      const char* type = e.value.type == Value::LIST ? "list" : "map";
      std::string extra;
      if (e.syncsInside) extra = " (" + std::to_string(e.syncsInside) + " sync record(s) inside)";
      // Calls _emit directly, since the two forms name the event differently: the text starts with
      // list or map, while the JSON has kind "message" and a separate type.
      _emit(w, std::string(type) + " " + std::to_string(e.size) + " bytes" + extra + " " + text(e.value),
            "\"kind\":\"message\",\"type\":\"" + std::string(type) +
                "\",\"bytes\":" + std::to_string(e.size) +
                ",\"syncs_inside\":" + std::to_string(e.syncsInside) + ",\"value\":" + json(e.value));
      break;
    }
    case Event::SYNC: {
      // 0 is a probe and 1 a reply; any higher kind is printed as sync with its number and marked
      // as skipped.
      const char* kind = e.kindByte == 0 ? "probe" : e.kindByte == 1 ? "reply" : "sync";
      std::string t =
          std::string(e.kindByte > 1 ? "kind=" + std::to_string(e.kindByte) + " (skipped) " : "") +
          "id=" + std::to_string(e.id) + " ts=" + std::to_string(e.stamp);
      if (e.inside) t += " (inside a message)";
      if (!note.empty()) t += " (" + note + ")";
      std::string j = "\"sync_kind\":" + std::to_string(e.kindByte) + ",\"id\":" + std::to_string(e.id) +
                      ",\"ts\":" + std::to_string(e.stamp) + ",\"inside\":" + (e.inside ? "true" : "false");
      if (!note.empty()) j += ",\"note\":" + jsonString(note);
      line(w, kind, t, j);
      break;
    }
    case Event::ERROR:
      line(w, "error", e.text + "; this direction is not decoded further", "\"text\":" + jsonString(e.text));
      break;
  }
}

}  // namespace wire
