// Script packets, their containers, the SmartData conversions and the text renderings.
#include "net/PacketData.h"

#include <cfloat>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "SmartData.h"

// A detached container whose pointer a caller may still hold.
struct PacketData::Kept {
  int type;
  void* payload;
  Kept* next;
};

PacketData::PacketData() : m_nType(PD_TYPE_NONE), m_bExposed(false), m_pKept(nullptr) { m_value.pStr = nullptr; }

PacketData::PacketData(int v) : PacketData() { setInt(v); }
PacketData::PacketData(float v) : PacketData() { setFloat(v); }
PacketData::PacketData(const char* text) : PacketData() { setString(text); }
PacketData::PacketData(const PacketList& list) : PacketData() { _install(new PacketList(list)); }
PacketData::PacketData(const PacketMap& map) : PacketData() { _install(new PacketMap(map)); }

PacketData::PacketData(const PacketData& other)
    : platform::Ref(), m_nType(PD_TYPE_NONE), m_bExposed(false), m_pKept(nullptr) {
  m_value.pStr = nullptr;
  setData(other);
}

PacketData::PacketData(PacketData&& other) noexcept
    : platform::Ref(), m_nType(other.m_nType), m_bExposed(other.m_bExposed), m_value(other.m_value), m_pKept(other.m_pKept) {
  other.m_nType = PD_TYPE_NONE;
  other.m_bExposed = false;
  other.m_value.pStr = nullptr;
  other.m_pKept = nullptr;
}

PacketData& PacketData::operator=(const PacketData& other) {
  if (this != &other) setData(other);
  return *this;
}

PacketData& PacketData::operator=(PacketData&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside our payload: take it before ours goes.
  int t = other.m_nType;
  bool exposed = other.m_bExposed;
  auto v = other.m_value;
  Kept* kept = other.m_pKept;
  other.m_nType = PD_TYPE_NONE;
  other.m_bExposed = false;
  other.m_pKept = nullptr;
  _detach(PD_TYPE_NONE);
  m_nType = t;
  m_bExposed = exposed;
  m_value = v;
  if (kept) {
    Kept* last = kept;
    while (last->next) last = last->next;
    last->next = m_pKept;
    m_pKept = kept;
  }
  return *this;
}

PacketData::~PacketData() {
  _freePayload();
  while (m_pKept) {
    Kept* k = m_pKept;
    m_pKept = k->next;
    if (k->type == PD_TYPE_LIST)
      delete static_cast<PacketList*>(k->payload);
    else
      delete static_cast<PacketMap*>(k->payload);
    delete k;
  }
}

void PacketData::_freePayload() {
  switch (m_nType) {
    case PD_TYPE_STRING: delete m_value.pStr; break;
    case PD_TYPE_LIST: delete m_value.pList; break;
    case PD_TYPE_MAP: delete m_value.pMap; break;
    default: break;
  }
  m_value.pStr = nullptr;
}

void PacketData::_detach(int t) {
  if (m_bExposed && (m_nType == PD_TYPE_LIST || m_nType == PD_TYPE_MAP)) {
    // Someone may still fill this container through the pointer it was given.
    m_pKept = new Kept{m_nType, m_nType == PD_TYPE_LIST ? static_cast<void*>(m_value.pList) : m_value.pMap, m_pKept};
    m_value.pStr = nullptr;
  } else {
    _freePayload();
  }
  m_bExposed = false;
  m_nType = t;
}

size_t PacketData::keptCount() const {
  size_t n = 0;
  for (Kept* k = m_pKept; k; k = k->next) ++n;
  return n;
}

void PacketData::_install(PacketList* l) {
  _detach(PD_TYPE_LIST);
  m_value.pList = l;
}

void PacketData::_install(PacketMap* m) {
  _detach(PD_TYPE_MAP);
  m_value.pMap = m;
}

void PacketData::setData(const PacketData& other) {
  // Build the copy first: other may be part of our own payload.
  switch (other.m_nType) {
    case PD_TYPE_INT: setInt(other.m_value.nVal); break;
    case PD_TYPE_FLOAT: setFloat(other.m_value.fVal); break;
    case PD_TYPE_STRING: {
      std::string* s = new std::string(*other.m_value.pStr);
      _detach(PD_TYPE_STRING);
      m_value.pStr = s;
      break;
    }
    case PD_TYPE_LIST: _install(new PacketList(*other.m_value.pList)); break;
    case PD_TYPE_MAP: _install(new PacketMap(*other.m_value.pMap)); break;
    default: _detach(PD_TYPE_NONE); break;
  }
}

void PacketData::setInt(int v) {
  _detach(PD_TYPE_INT);
  m_value.nVal = v;
}

void PacketData::setFloat(float v) {
  _detach(PD_TYPE_FLOAT);
  m_value.fVal = v;
}

void PacketData::setString(const char* text) { setString(text ? text : "", text ? std::strlen(text) : 0); }

void PacketData::setString(const char* data, size_t len) {
  std::string* s = new std::string(data, len);
  _detach(PD_TYPE_STRING);
  m_value.pStr = s;
}

PacketList* PacketData::setList() {
  _install(new PacketList());
  m_bExposed = true;
  return m_value.pList;
}

PacketList* PacketData::setList(const PacketList& list) {
  _install(new PacketList(list));
  m_bExposed = true;
  return m_value.pList;
}

PacketMap* PacketData::setMap() {
  _install(new PacketMap());
  m_bExposed = true;
  return m_value.pMap;
}

PacketMap* PacketData::setMap(const PacketMap& map) {
  _install(new PacketMap(map));
  m_bExposed = true;
  return m_value.pMap;
}

PacketList PacketData::getList() const { return m_nType == PD_TYPE_LIST ? *m_value.pList : PacketList(); }
PacketMap PacketData::getMap() const { return m_nType == PD_TYPE_MAP ? *m_value.pMap : PacketMap(); }

bool PacketData::operator==(const PacketData& o) const {
  if (m_nType != o.m_nType) return false;
  if (m_nType == PD_TYPE_INT) return m_value.nVal == o.m_value.nVal;
  if (m_nType == PD_TYPE_STRING) return *m_value.pStr == *o.m_value.pStr;
  return false;
}

namespace {

// Integers first, then strings (the MapKey order), then the rest in a fixed order.
int typeRank(int t) {
  switch (t) {
    case PD_TYPE_INT: return 0;
    case PD_TYPE_STRING: return 1;
    case PD_TYPE_NONE: return 2;
    case PD_TYPE_FLOAT: return 3;
    case PD_TYPE_LIST: return 4;
    default: return 5;  // PD_TYPE_MAP
  }
}

int compareText(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Numbers in their order (-0 and +0 alike), every NaN after them and alike.
int compareFloat(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int PacketData::compare(const PacketData& a, const PacketData& b) {
  if (a.m_nType != b.m_nType) return typeRank(a.m_nType) < typeRank(b.m_nType) ? -1 : 1;
  switch (a.m_nType) {
    case PD_TYPE_INT: return a.m_value.nVal < b.m_value.nVal ? -1 : (a.m_value.nVal > b.m_value.nVal ? 1 : 0);
    case PD_TYPE_STRING: return compareText(*a.m_value.pStr, *b.m_value.pStr);
    case PD_TYPE_FLOAT: return compareFloat(a.m_value.fVal, b.m_value.fVal);
    case PD_TYPE_LIST: {
      const PacketList::ItemList& x = a.m_value.pList->items();
      const PacketList::ItemList& y = b.m_value.pList->items();
      size_t n = x.size() < y.size() ? x.size() : y.size();
      for (size_t i = 0; i < n; ++i)
        if (int c = compare(x[i], y[i])) return c;
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case PD_TYPE_MAP: {
      const PacketMap::MapType& x = a.m_value.pMap->entries();
      const PacketMap::MapType& y = b.m_value.pMap->entries();
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = compare(i->first, j->first)) return c;
        if (int c = compare(i->second, j->second)) return c;
      }
      if (i == x.end()) return j == y.end() ? 0 : -1;
      return 1;
    }
    default: return 0;  // two empty packets
  }
}

// ---- PacketList ----

PacketList& PacketList::operator=(const PacketList& o) {
  if (this != &o) {
    ItemList copy(o.m_items);  // o may live inside one of our elements
    m_items.swap(copy);
  }
  return *this;
}

void PacketList::insert(const PacketData& item) {
  PacketData copy(item);  // item may hold this very list
  m_items.push_back(std::move(copy));
}

PacketData PacketList::getData(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return PacketData();
  return m_items[static_cast<size_t>(index)];
}

// ---- PacketMap ----

PacketMap::PacketMap(PacketMap&& o) noexcept : m_entries(std::move(o.m_entries)), m_cursor(m_entries.end()), m_bCursor(false) {
  o.m_cursor = o.m_entries.end();
  o.m_bCursor = false;
}

PacketMap& PacketMap::operator=(const PacketMap& o) {
  if (this != &o) {
    MapType copy(o.m_entries);  // o may live inside one of our values
    m_entries.swap(copy);
    m_cursor = m_entries.end();
    m_bCursor = false;
  }
  return *this;
}

void PacketMap::insert(const PacketData& key, const PacketData& value) {
  auto it = m_entries.lower_bound(key);
  if (it != m_entries.end() && !(key < it->first)) return;  // present: the old value stays
  // The copies are made before the node is linked in, so key or value may hold this map.
  m_entries.emplace_hint(it, key, value);
}

PacketData PacketMap::get(const PacketData& key) {
  auto it = m_entries.lower_bound(key);
  if (it == m_entries.end() || key < it->first) it = m_entries.emplace_hint(it, key, PacketData());
  return it->second;
}

void PacketMap::appendSorted(PacketData&& key, PacketData&& value) {
  m_entries.emplace_hint(m_entries.end(), std::move(key), std::move(value));
}

bool PacketMap::first() {
  m_cursor = m_entries.begin();
  m_bCursor = true;
  return m_cursor != m_entries.end();
}

bool PacketMap::next() {
  if (!_onEntry()) return false;
  ++m_cursor;
  return m_cursor != m_entries.end();
}

PacketData PacketMap::getKey() const { return _onEntry() ? m_cursor->first : PacketData(); }
PacketData PacketMap::getData() const { return _onEntry() ? m_cursor->second : PacketData(); }

// ---- conversions ----

void SmartDataToPacketData(const codec::SmartData& from, PacketData& to) {
  switch (from.GetType()) {
    case codec::SmartData::SD_INT: to.setInt(from.Int()); break;
    case codec::SmartData::SD_FLOAT: to.setFloat(from.Float()); break;
    case codec::SmartData::SD_STRING: {
      const std::string& s = from.String();
      const void* zero = std::memchr(s.data(), 0, s.size());
      to.setString(s.data(), zero ? static_cast<const char*>(zero) - s.data() : s.size());
      break;
    }
    case codec::SmartData::SD_LIST: {
      const codec::SDList& src = from.List();
      PacketList* list = new PacketList();
      list->reserve(src.size());
      for (const codec::SmartData& e : src) {
        PacketData item;
        SmartDataToPacketData(e, item);
        list->insert(std::move(item));
      }
      to._install(list);
      break;
    }
    case codec::SmartData::SD_MAP: {
      PacketMap* map = new PacketMap();
      // MapKey and packet keys share the order of integers and strings: append in order.
      for (const auto& kv : from.Map()) {
        PacketData key;
        if (kv.first.getType() == codec::KEY_INT)
          key.setInt(kv.first.asInt());
        else
          key.setString(kv.first.c_str(), static_cast<size_t>(kv.first.size()));
        PacketData value;
        SmartDataToPacketData(kv.second, value);
        map->appendSorted(std::move(key), std::move(value));
      }
      to._install(map);
      break;
    }
    default: break;  // SD_NONE: to keeps what it held
  }
}

codec::SmartData PacketDataToSmartData(const PacketData& from) {
  switch (from.getType()) {
    case PD_TYPE_INT: return codec::SmartData(from.getInt());
    case PD_TYPE_FLOAT: return codec::SmartData(from.getFloat());
    case PD_TYPE_STRING: return codec::SmartData(*from.string());
    case PD_TYPE_LIST: {
      const PacketList::ItemList& items = from.list()->items();
      if (items.empty()) return codec::SmartData();
      codec::SDList out;
      out.reserve(items.size());
      for (const PacketData& e : items) out.push_back(PacketDataToSmartData(e));
      return codec::SmartData(std::move(out));
    }
    case PD_TYPE_MAP: {
      const PacketMap::MapType& entries = from.map()->entries();
      if (entries.empty()) return codec::SmartData();
      codec::SDMap out;
      for (const auto& kv : entries) {
        // Entries come in packet-key order, which for integers and strings is MapKey's.
        if (kv.first.getType() == PD_TYPE_INT)
          out.emplace_hint(out.end(), codec::MapKey(kv.first.getInt()), PacketDataToSmartData(kv.second));
        else if (kv.first.getType() == PD_TYPE_STRING)
          out.emplace_hint(out.end(), codec::MapKey(kv.first.getString()), PacketDataToSmartData(kv.second));
        else
          break;  // every later key is of another type too
      }
      return codec::SmartData(std::move(out));
    }
    default: return codec::SmartData();
  }
}

// ---- renderings ----

namespace {

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

void renderPacket(const PacketData& p, std::string& out) {
  switch (p.getType()) {
    case PD_TYPE_INT: appendf(out, "%d", p.getInt()); break;
    case PD_TYPE_FLOAT: appendf(out, "%.2f", static_cast<double>(p.getFloat())); break;
    case PD_TYPE_STRING: out.append(p.getString()); break;
    case PD_TYPE_LIST: {
      out.push_back('[');
      bool firstItem = true;
      for (const PacketData& e : p.list()->items()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        renderPacket(e, out);
      }
      out.push_back(']');
      break;
    }
    case PD_TYPE_MAP: {
      out.push_back('{');
      bool firstItem = true;
      for (const auto& kv : p.map()->entries()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        const PacketData& k = kv.first;
        switch (k.getType()) {
          case PD_TYPE_INT: appendf(out, "%d", k.getInt()); break;
          case PD_TYPE_FLOAT: appendf(out, "%.2f", static_cast<double>(k.getFloat())); break;
          case PD_TYPE_STRING: out.append(k.getString()); break;
          default: out.append("nil"); break;
        }
        out.push_back(':');
        renderPacket(kv.second, out);
      }
      out.push_back('}');
      break;
    }
    default: out.append("nil"); break;
  }
}

void renderSmartData(const codec::SmartData& v, std::string& out) {
  switch (v.GetType()) {
    case codec::SmartData::SD_INT: appendf(out, "%d", v.Int()); break;
    case codec::SmartData::SD_FLOAT: appendf(out, "%.2f", static_cast<double>(v.Float())); break;
    case codec::SmartData::SD_STRING: out.append(v.String()); break;
    case codec::SmartData::SD_LIST: {
      bool firstItem = true;
      for (const codec::SmartData& e : v.List()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        renderSmartData(e, out);
      }
      break;
    }
    case codec::SmartData::SD_MAP: {
      out.push_back('{');
      bool firstItem = true;
      for (const auto& kv : v.Map()) {
        if (!firstItem) out.push_back(',');
        firstItem = false;
        if (kv.first.getType() == codec::KEY_INT)
          appendf(out, "%d", kv.first.asInt());
        else
          out.append(kv.first.c_str(), static_cast<size_t>(kv.first.size()));
        out.push_back(':');
        renderSmartData(kv.second, out);
      }
      out.push_back('}');
      break;
    }
    default: out.append("nil"); break;
  }
}

}  // namespace

std::string printPacketData(const PacketData& packet) {
  std::string out;
  renderPacket(packet, out);
  return out;
}

std::string printSmartDataLog(const codec::SmartData& value) {
  std::string out;
  renderSmartData(value, out);
  return out;
}

int packetIntFromNumber(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);  // truncates toward zero
}

float packetFloatFromNumber(double v) {
  if (std::isnan(v) || std::fabs(v) <= static_cast<double>(FLT_MAX)) return static_cast<float>(v);
  // Beyond FLT_MAX: up to half a unit above it still rounds down to FLT_MAX.
  const double kHalfUlpAbove = 0x1.ffffffp+127;
  float mag = std::fabs(v) < kHalfUlpAbove ? FLT_MAX : INFINITY;
  return v < 0 ? -mag : mag;
}
