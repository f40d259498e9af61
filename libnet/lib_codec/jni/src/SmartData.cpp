// SmartData: holder construction, content assignment and deep comparison.
#include "SmartData.h"

#include <cstring>

#include "codecs/byte_copy.h"

namespace codec {

// Builds values that hold text, a list or a map, replaces their content and compares them in
// depth. Such content sits in a heap holder that several values may share. Assignment therefore
// writes in place only when isUnique() holds; otherwise it builds a new holder, lets go of the old
// one through _clear and stores the new pointer. Comparison checks the type first, then recurses
// through listEqual and mapEqual, which call operator== again on nested values.
SmartData::SmartData(const char* text) : m_nType(SD_STRING) {
  m_value.pStr = new StrHolder(std::string(text ? text : ""));
}

namespace {
// A long text is copied by copyBytes when a plain copy into the new storage would
// be slow (see codecs/byte_copy.cpp).
std::string makeText(const char* data, size_t len) {
  if (len < 2048) return std::string(data, len);
  std::string s;
  s.reserve(len);
  // The string is still empty but already has its storage, so the address tested here is the one
  // written below. With len 4096 and a destination 16 bytes past the source modulo 4096, the test
  // is true.
  if (!copyIsSlow(&s[0], data, len)) {
    s.append(data, len);
  } else {
    // copyBytes may only write inside the string's size, so resize has to come first; the reserve
    // above keeps it from moving the storage.
    s.resize(len);
    copyBytes(&s[0], data, len);
  }
  return s;
}
}  // namespace

SmartData::SmartData(const char* data, unsigned int len) : m_nType(SD_STRING) {
  // With len 0, data is never read and may be null.
  m_value.pStr = new StrHolder(len ? makeText(data, len) : std::string());
}

SmartData::SmartData(const std::string& s) : m_nType(SD_STRING) {
  m_value.pStr = new StrHolder(s);
}
SmartData::SmartData(std::string&& s) : m_nType(SD_STRING) {
  m_value.pStr = new StrHolder(std::move(s));
}

SmartData::SmartData(const std::vector<SmartData>& list) : m_nType(SD_LIST) {
  m_value.pList = new ListHolder(list);
}
SmartData::SmartData(std::vector<SmartData>&& list) : m_nType(SD_LIST) {
  m_value.pList = new ListHolder(std::move(list));
}

SmartData::SmartData(const std::map<MapKey, SmartData>& map) : m_nType(SD_MAP) {
  m_value.pMap = new MapHolder(map);
}
SmartData::SmartData(std::map<MapKey, SmartData>&& map) : m_nType(SD_MAP) {
  m_value.pMap = new MapHolder(std::move(map));
}

SmartData& SmartData::operator=(const char* text) {
  if (!text) text = "";
  // Writing into a shared holder would change the other values that refer to it.
  if (m_nType == SD_STRING && m_value.pStr->isUnique()) {
    m_value.pStr->value().assign(text);
    return *this;
  }
  // text may point into our own old string, so it is copied before _clear.
  StrHolder* h = new StrHolder(std::string(text));
  _clear(SD_STRING);
  m_value.pStr = h;
  return *this;
}

SmartData& SmartData::operator=(const std::string& s) {
  if (m_nType == SD_STRING && m_value.pStr->isUnique()) {
    m_value.pStr->value() = s;
    return *this;
  }
  StrHolder* h = new StrHolder(s);
  _clear(SD_STRING);
  m_value.pStr = h;
  return *this;
}

// The argument may live inside our own payload, so it is copied before
// anything of the old content is released.
SmartData& SmartData::operator=(const std::vector<SmartData>& list) {
  if (m_nType == SD_LIST && m_value.pList->isUnique()) {
    std::vector<SmartData> copy(list);
    // The old elements go away with copy at the end of this block, when list is no longer read.
    m_value.pList->value().swap(copy);
    return *this;
  }
  ListHolder* h = new ListHolder(list);
  _clear(SD_LIST);
  m_value.pList = h;
  return *this;
}

SmartData& SmartData::operator=(const std::map<MapKey, SmartData>& map) {
  if (m_nType == SD_MAP && m_value.pMap->isUnique()) {
    std::map<MapKey, SmartData> copy(map);
    m_value.pMap->value().swap(copy);
    return *this;
  }
  MapHolder* h = new MapHolder(map);
  _clear(SD_MAP);
  m_value.pMap = h;
  return *this;
}

static bool listEqual(const std::vector<SmartData>& a, const std::vector<SmartData>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

static bool mapEqual(const std::map<MapKey, SmartData>& a, const std::map<MapKey, SmartData>& b) {
  if (a.size() != b.size()) return false;
  // Both maps iterate in key order, so equal maps match pair by pair; the size check keeps ib from
  // running past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (!(ia->first == ib->first) || !(ia->second == ib->second)) return false;
  return true;
}

bool SmartData::operator==(const SmartData& o) const {
  // There is no numeric conversion: an int 1 and a float 1.0 are unequal.
  if (m_nType != o.m_nType) return false;
  switch (m_nType) {
    case SD_NONE:
      return true;
    case SD_INT:
      return m_value.nVal == o.m_value.nVal;
    case SD_FLOAT:
      // A NaN differs even from itself, and so does a list or map that contains one.
      return m_value.fVal == o.m_value.fVal;
    case SD_STRING:
      return m_value.pStr->value() == o.m_value.pStr->value();
    case SD_LIST:
      return listEqual(m_value.pList->value(), o.m_value.pList->value());
    case SD_MAP:
      return mapEqual(m_value.pMap->value(), o.m_value.pMap->value());
  }
  return false;
}

bool SmartData::operator==(const std::string& s) const {
  return m_nType == SD_STRING && m_value.pStr->value() == s;
}

bool SmartData::operator==(const char* text) const {
  if (m_nType != SD_STRING) return false;
  const std::string& s = m_value.pStr->value();
  // Null compares like an empty string. A stored text with an inner zero byte never matches:
  // "a\0b" has size 3, while strlen gives 1.
  size_t n = text ? std::strlen(text) : 0;
  return s.size() == n && (n == 0 || std::memcmp(s.data(), text, n) == 0);
}

bool SmartData::operator==(const std::vector<SmartData>& list) const {
  return m_nType == SD_LIST && listEqual(m_value.pList->value(), list);
}

bool SmartData::operator==(const std::map<MapKey, SmartData>& map) const {
  return m_nType == SD_MAP && mapEqual(m_value.pMap->value(), map);
}

int SmartData::_shareCount() const {
  switch (m_nType) {
    case SD_STRING:
      return m_value.pStr->count();
    case SD_LIST:
      return m_value.pList->count();
    case SD_MAP:
      return m_value.pMap->count();
    default:
      // Numbers and the empty value have no holder to share.
      return 0;
  }
}

}  // namespace codec
