// The key of message maps: an integer, an owned string, or a borrowed byte range.
// Integer keys sort before string keys; strings compare as unsigned bytes.
#pragma once
#include <cstring>
#include <functional>
#include <string>

namespace codec {

enum MapKeyType : unsigned short { KEY_INT = 0, KEY_STRING = 1, KEY_CHARS = 2 };

class MapKey {
 public:
  static constexpr MapKeyType KEY_INT = ::codec::KEY_INT;
  static constexpr MapKeyType KEY_STRING = ::codec::KEY_STRING;
  static constexpr MapKeyType KEY_CHARS = ::codec::KEY_CHARS;

  MapKey(const int& v) : m_nType(KEY_INT), m_nLen(0) { m_value.nVal = v; }  // NOLINT: implicit on purpose
  MapKey(const char* text) : m_nType(KEY_STRING), m_nLen(0) {               // NOLINT
    m_value.pStr = new std::string(text ? text : "");
  }
  // Borrows len bytes at data; the buffer must outlive the key. The flag is ignored.
  MapKey(const char* data, int len, bool) : m_nType(KEY_CHARS), m_nLen(len < 0 ? 0 : len) {
    m_value.pChars = data;
  }
  // Every copy owns its text: a borrowed key becomes an owned string key.
  MapKey(const MapKey& other) : m_nType(other.m_nType == KEY_INT ? KEY_INT : KEY_STRING), m_nLen(0) {
    if (other.m_nType == KEY_INT)
      m_value.nVal = other.m_value.nVal;
    else
      m_value.pStr = new std::string(other.c_str(), other.size());
  }
  // Moving steals an owned string; a borrowed range is still copied.
  MapKey(MapKey&& other) : m_nType(other.m_nType == KEY_INT ? KEY_INT : KEY_STRING), m_nLen(0) {
    if (other.m_nType == KEY_INT) {
      m_value.nVal = other.m_value.nVal;
    } else if (other.m_nType == KEY_STRING) {
      m_value.pStr = other.m_value.pStr;
      other.m_nType = KEY_INT;
      other.m_value.nVal = 0;
    } else {
      m_value.pStr = new std::string(other.m_value.pChars, other.m_nLen);
    }
  }
  MapKey& operator=(const MapKey&) = delete;
  MapKey& operator=(MapKey&&) = delete;
  ~MapKey() {
    if (m_nType == KEY_STRING) delete m_value.pStr;
  }

  unsigned short getType() const { return m_nType; }
  const int& asInt() const { return m_value.nVal; }
  int size() const {
    switch (m_nType) {
      case KEY_INT:
        return 4;
      case KEY_STRING:
        return static_cast<int>(m_value.pStr->size());
      case KEY_CHARS:
        return m_nLen;
      default:
        return 0;
    }
  }
  // KEY_STRING: zero-terminated; KEY_CHARS: the borrowed bytes (read with size()); KEY_INT: null.
  const char* c_str() const {
    switch (m_nType) {
      case KEY_STRING:
        return m_value.pStr->c_str();
      case KEY_CHARS:
        return m_value.pChars;
      default:
        return nullptr;
    }
  }
  bool isString() const { return m_nType == KEY_STRING || m_nType == KEY_CHARS; }

  bool operator<(const MapKey& o) const {
    if (m_nType == KEY_INT) return o.m_nType != KEY_INT || m_value.nVal < o.m_value.nVal;
    if (o.m_nType == KEY_INT) return false;
    return compareText(c_str(), size(), o.c_str(), o.size()) < 0;
  }
  bool operator==(const MapKey& o) const {
    if (m_nType == KEY_INT || o.m_nType == KEY_INT)
      return m_nType == o.m_nType && m_value.nVal == o.m_value.nVal;
    int n = size();
    return n == o.size() && (n == 0 || std::memcmp(c_str(), o.c_str(), n) == 0);
  }
  bool operator!=(const MapKey& o) const { return !(*this == o); }

  // Byte-wise order of two texts; a proper prefix sorts first.
  // Short keys, the common case, are compared in place rather than through memcmp.
  static int compareText(const char* a, size_t na, const char* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    if (n <= 16) {
      for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
      }
    } else {
      int c = std::memcmp(a, b, n);
      if (c != 0) return c;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }

 private:
  unsigned short m_nType;
  int m_nLen;  // KEY_CHARS only
  union {
    int nVal;
    std::string* pStr;
    const char* pChars;
  } m_value;
};

}  // namespace codec

// Maps keyed by MapKey can be searched by a plain int (an integer key) or a plain
// const char* (a string key) without building a key first.
namespace std {
template <>
struct less<codec::MapKey> {
  using is_transparent = void;
  bool operator()(const codec::MapKey& a, const codec::MapKey& b) const { return a < b; }
  bool operator()(const codec::MapKey& a, int b) const {
    return a.getType() == codec::KEY_INT && a.asInt() < b;
  }
  bool operator()(int a, const codec::MapKey& b) const {
    return b.getType() != codec::KEY_INT || a < b.asInt();
  }
  bool operator()(const codec::MapKey& a, const char* b) const {
    if (a.getType() == codec::KEY_INT) return true;
    return codec::MapKey::compareText(a.c_str(), a.size(), b, b ? std::strlen(b) : 0) < 0;
  }
  bool operator()(const char* a, const codec::MapKey& b) const {
    if (b.getType() == codec::KEY_INT) return false;
    return codec::MapKey::compareText(a, a ? std::strlen(a) : 0, b.c_str(), b.size()) < 0;
  }
};
}  // namespace std
