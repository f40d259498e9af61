// The dynamic message value: none, int, float, byte string, list or map.
// Strings, lists and maps live in shared reference-counted holders; copies share
// them and a holder is copied only when a sharer writes through an unsharing accessor.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/RefObj.h"
#include "map_key.h"

namespace codec {

// Thrown by the strict accessors when the value holds another type.
class WrongTypeException : public service::CException {
 public:
  WrongTypeException() : service::CException("Exception: Wrong type", __FILE__, __LINE__) {}
};

class SmartData {
 public:
  // Also the wire tags and the script packet types.
  enum SDType { SD_NONE = 0, SD_INT = 1, SD_FLOAT = 2, SD_STRING = 3, SD_LIST = 4, SD_MAP = 5 };

  typedef std::string StringType;
  typedef std::vector<SmartData> ListType;
  typedef std::map<MapKey, SmartData> MapType;

  SmartData() : m_nType(SD_NONE) { m_value.pStr = nullptr; }
  SmartData(int v) : m_nType(SD_INT) { m_value.pStr = nullptr, m_value.nVal = v; }      // NOLINT
  SmartData(float v) : m_nType(SD_FLOAT) { m_value.pStr = nullptr, m_value.fVal = v; }  // NOLINT
  SmartData(const char* text);                                                          // NOLINT
  SmartData(const char* data, unsigned int len);
  SmartData(const std::string& s);                    // NOLINT
  SmartData(const std::vector<SmartData>& list);      // NOLINT
  SmartData(const std::map<MapKey, SmartData>& map);  // NOLINT
  SmartData(std::string&& s);                         // NOLINT
  SmartData(std::vector<SmartData>&& list);           // NOLINT
  SmartData(std::map<MapKey, SmartData>&& map);       // NOLINT
  SmartData(const SmartData& other) : m_nType(other.m_nType), m_value(other.m_value) {
    if (_hasHolder()) _holderInc();
  }
  // Moving hands the share over; the source is left SD_NONE.
  SmartData(SmartData&& other) noexcept : m_nType(other.m_nType), m_value(other.m_value) {
    other.m_nType = SD_NONE;
  }
  ~SmartData() { _clear(SD_NONE); }

  SmartData& operator=(const SmartData& other);
  SmartData& operator=(SmartData&& other) noexcept;
  SmartData& operator=(const int& v);
  SmartData& operator=(const float& v);
  SmartData& operator=(const char* text);
  SmartData& operator=(const std::string& s);
  SmartData& operator=(const std::vector<SmartData>& list);
  SmartData& operator=(const std::map<MapKey, SmartData>& map);

  bool operator==(const SmartData& o) const;
  bool operator==(const int& v) const { return m_nType == SD_INT && m_value.nVal == v; }
  bool operator==(const float& v) const { return m_nType == SD_FLOAT && m_value.fVal == v; }
  bool operator==(const std::string& s) const;
  bool operator==(const char* text) const;
  bool operator==(const std::vector<SmartData>& list) const;
  bool operator==(const std::map<MapKey, SmartData>& map) const;
  template <typename T>
  bool operator!=(const T& v) const {
    return !(*this == v);
  }

  SDType GetType() const { return m_nType; }

  // Strict: throw WrongTypeException unless the tag matches.
  operator const int&() const {
    _check(SD_INT);
    return m_value.nVal;
  }
  operator const float&() const {
    _check(SD_FLOAT);
    return m_value.fVal;
  }
  operator const std::string&() const { return asString(); }
  operator const std::vector<SmartData>&() const { return asList(); }
  operator const std::map<MapKey, SmartData>&() const { return asMap(); }
  int asInt() const {
    _check(SD_INT);
    return m_value.nVal;
  }
  float asFloat() const {
    _check(SD_FLOAT);
    return m_value.fVal;
  }
  float asNum() const {
    if (m_nType == SD_FLOAT) return m_value.fVal;
    _check(SD_INT);
    return static_cast<float>(m_value.nVal);
  }
  const std::string& asString() const {
    _check(SD_STRING);
    return m_value.pStr->value();
  }
  const std::vector<SmartData>& asList() const;
  const std::map<MapKey, SmartData>& asMap() const;
  // Unsharing: the holder is made this object's own before the reference is returned.
  std::string& asString() {
    _check(SD_STRING);
    return String();
  }
  std::vector<SmartData>& asList();
  std::map<MapKey, SmartData>& asMap();
  // Never unshare: writes are seen by every sharer (the message builder fills nested
  // containers this way).
  std::vector<SmartData>& ListRef();
  std::map<MapKey, SmartData>& MapRef();

  // Raw: the caller knows the tag.
  int Int() const { return m_value.nVal; }
  float Float() const { return m_value.fVal; }
  const std::string& String() const { return m_value.pStr->value(); }
  const std::vector<SmartData>& List() const;
  const std::map<MapKey, SmartData>& Map() const;
  std::string& String() {
    m_value.pStr = m_value.pStr->makeUnique();
    return m_value.pStr->value();
  }
  std::vector<SmartData>& List();
  std::map<MapKey, SmartData>& Map();

  // Number of values sharing the payload (1 for an unshared one, 0 without payload).
  int _shareCount() const;

 private:
  typedef service::RefObj<std::string> StrHolder;
  typedef service::RefObj<std::vector<SmartData>> ListHolder;
  typedef service::RefObj<std::map<MapKey, SmartData>> MapHolder;

  bool _hasHolder() const { return m_nType >= SD_STRING && m_nType <= SD_MAP; }
  void _check(SDType t) const {
    if (m_nType != t) throw WrongTypeException();
  }
  void _holderInc() const;
  void _holderDec();
  // Releases the share (if any) and sets the tag; installs no value.
  void _clear(SDType t) {
    if (_hasHolder()) _holderDec();
    m_nType = t;
  }

  SDType m_nType;
  union {
    int nVal;
    float fVal;
    StrHolder* pStr;
    ListHolder* pList;
    MapHolder* pMap;
  } m_value;
};

typedef std::vector<SmartData> SDList;
typedef std::map<MapKey, SmartData> SDMap;

// ---- inline bodies that need the complete container types ----

inline const std::vector<SmartData>& SmartData::asList() const {
  _check(SD_LIST);
  return m_value.pList->value();
}
inline const std::map<MapKey, SmartData>& SmartData::asMap() const {
  _check(SD_MAP);
  return m_value.pMap->value();
}
inline std::vector<SmartData>& SmartData::asList() {
  _check(SD_LIST);
  return List();
}
inline std::map<MapKey, SmartData>& SmartData::asMap() {
  _check(SD_MAP);
  return Map();
}
inline std::vector<SmartData>& SmartData::ListRef() {
  _check(SD_LIST);
  return m_value.pList->value();
}
inline std::map<MapKey, SmartData>& SmartData::MapRef() {
  _check(SD_MAP);
  return m_value.pMap->value();
}
inline const std::vector<SmartData>& SmartData::List() const {
  return m_value.pList->value();
}
inline const std::map<MapKey, SmartData>& SmartData::Map() const {
  return m_value.pMap->value();
}
inline std::vector<SmartData>& SmartData::List() {
  m_value.pList = m_value.pList->makeUnique();
  return m_value.pList->value();
}
inline std::map<MapKey, SmartData>& SmartData::Map() {
  m_value.pMap = m_value.pMap->makeUnique();
  return m_value.pMap->value();
}

inline void SmartData::_holderInc() const {
  switch (m_nType) {
    case SD_STRING:
      m_value.pStr->incRef();
      break;
    case SD_LIST:
      m_value.pList->incRef();
      break;
    case SD_MAP:
      m_value.pMap->incRef();
      break;
    default:
      break;
  }
}
inline void SmartData::_holderDec() {
  switch (m_nType) {
    case SD_STRING:
      m_value.pStr->decRef();
      break;
    case SD_LIST:
      m_value.pList->decRef();
      break;
    case SD_MAP:
      m_value.pMap->decRef();
      break;
    default:
      break;
  }
}

inline SmartData& SmartData::operator=(const SmartData& other) {
  // Take the new share before the old one goes: other may live inside our payload.
  SDType t = other.m_nType;
  auto v = other.m_value;
  if (other._hasHolder()) other._holderInc();
  _clear(t);
  m_value = v;
  return *this;
}
inline SmartData& SmartData::operator=(SmartData&& other) noexcept {
  if (this == &other) return *this;
  SDType t = other.m_nType;
  auto v = other.m_value;
  other.m_nType = SD_NONE;
  _clear(t);
  m_value = v;
  return *this;
}
inline SmartData& SmartData::operator=(const int& v) {
  int n = v;
  if (m_nType != SD_INT) _clear(SD_INT);
  m_value.nVal = n;
  return *this;
}
inline SmartData& SmartData::operator=(const float& v) {
  float f = v;
  if (m_nType != SD_FLOAT) _clear(SD_FLOAT);
  m_value.fVal = f;
  return *this;
}

}  // namespace codec
