// Script packets, their containers, the SmartData conversions and the text renderings.
#include "net/PacketData.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "SmartData.h"
#include "platform/engine_log.h"
#include "platform/kept_objects.h"

namespace {
// A detached container whose address a caller may still hold is kept until its packet
// goes. Rare (a script re-set a packet whose container it holds), so the containers live
// beside the packets instead of costing every packet a field.
void destroyList(void* l) {
  // keepForOwner is handed a plain function next to the pointer; _detach pairs this one with lists
  // and destroyMap with maps, so the cast restores the type the container was created with.
  delete static_cast<PacketList*>(l);
}
void destroyMap(void* m) {
  delete static_cast<PacketMap*>(m);
}
}  // namespace

// The empty state that the converting constructors delegate to. It must stand before any setter
// runs, because setters go through _detach, which reads the type, the exposed mark and the flags
// to decide what to release.
PacketData::PacketData() : m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) {
  m_value.pStr = nullptr;
}

PacketData::PacketData(int v) : PacketData() {
  setInt(v);
}
PacketData::PacketData(float v) : PacketData() {
  setFloat(v);
}
// A null text gives an empty string packet, not an empty packet, because setString maps null to
// "".
PacketData::PacketData(const char* text) : PacketData() {
  setString(text);
}
// Holds its own copy of the list. No pointer to it is handed out here, so it is not marked exposed
// and a later setter deletes it at once.
PacketData::PacketData(const PacketList& list) : PacketData() {
  _install(new PacketList(list));
}
PacketData::PacketData(const PacketMap& map) : PacketData() {
  _install(new PacketMap(map));
}

// The Ref base starts fresh instead of being copied from other. The copy is deep for strings and
// containers, and it takes over neither other's exposed mark nor its kept containers.
PacketData::PacketData(const PacketData& other)
    : platform::Ref(), m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) {
  m_value.pStr = nullptr;
  setData(other);
}

PacketData::PacketData(PacketData&& other) noexcept
    : platform::Ref(), m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) {
  m_value.pStr = nullptr;
  _takeFrom(other);
}

// Moves the payload by copying the raw union, which works alike for a number, an inline text and
// an owning pointer. This packet must hold no payload on entry, since m_value is overwritten
// without being freed. The container keeps its address, so the exposed mark goes with it.
void PacketData::_takeFrom(PacketData& other) {
  m_nType = other.m_nType;
  m_bExposed = other.m_bExposed;
  m_nFlags = static_cast<unsigned char>(other.m_nFlags & kInline);
  m_value = other.m_value;
  if (other.m_nFlags & kHasKept) {
    // Kept containers are registered under the owner's address, so they have to be moved to the
    // new one.
    platform::moveKept(&other, this);
    m_nFlags |= kHasKept;
  }
  // other must forget the payload, or both destructors would delete the same pointer.
  other.m_nType = PD_TYPE_NONE;
  other.m_bExposed = false;
  other.m_nFlags = 0;
  other.m_value.pStr = nullptr;
}

PacketData& PacketData::operator=(const PacketData& other) {
  if (this != &other) setData(other);
  return *this;
}

PacketData& PacketData::operator=(PacketData&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside our payload: take it out before ours goes.
  PacketData taken(std::move(other));
  _detach(PD_TYPE_NONE);
  _takeFrom(taken);
  return *this;
}

// Goes straight to _freePayload, so even an exposed container is deleted here: pointers handed out
// by setList and setMap are valid no longer than the packet.
PacketData::~PacketData() {
  _freePayload();
  if (m_nFlags & kHasKept) _freeKept();
}

void PacketData::_freeKept() {
  platform::freeKept(this);
  m_nFlags = static_cast<unsigned char>(m_nFlags & ~kHasKept);
}

// Deletes what m_value owns and clears the inline mark, but leaves m_nType as it was: the caller
// must set the type next or be the destructor. The kept mark survives, because it does not
// describe the payload.
void PacketData::_freePayload() {
  switch (m_nType) {
    case PD_TYPE_STRING:
      // With an inline text the union holds characters, not a pointer, and must not be deleted.
      if (!(m_nFlags & kInline)) delete m_value.pStr;
      break;
    case PD_TYPE_LIST:
      delete m_value.pList;
      break;
    case PD_TYPE_MAP:
      delete m_value.pMap;
      break;
    default:
      break;
  }
  m_nFlags = static_cast<unsigned char>(m_nFlags & ~kInline);
  m_value.pStr = nullptr;
}

// The step before a new payload is stored: lets go of the old one and sets type t. An exposed
// container is parked with keepForOwner instead of being deleted; anything else is freed. On
// return the type is already t while m_value is not yet filled, so the caller must write it next.
void PacketData::_detach(int t) {
  if (m_bExposed && (m_nType == PD_TYPE_LIST || m_nType == PD_TYPE_MAP)) {
    // Someone may still fill this container through the pointer it was given.
    if (m_nType == PD_TYPE_LIST)
      platform::keepForOwner(this, m_value.pList, destroyList);
    else
      platform::keepForOwner(this, m_value.pMap, destroyMap);
    m_nFlags |= kHasKept;
    m_value.pStr = nullptr;
  } else if (m_nType != PD_TYPE_NONE) {
    _freePayload();
  }
  m_bExposed = false;
  m_nType = static_cast<short>(t);
}

size_t PacketData::keptCount() const {
  // The flag spares packets that keep nothing a lookup in the registry.
  return (m_nFlags & kHasKept) ? platform::keptCount(this) : 0;
}

// Takes ownership of l. Callers build the new container completely before this call, as its source
// may live in the payload that _detach drops.
void PacketData::_install(PacketList* l) {
  _detach(PD_TYPE_LIST);
  m_value.pList = l;
}

void PacketData::_install(PacketMap* m) {
  _detach(PD_TYPE_MAP);
  m_value.pMap = m;
}

// Deep copy of any type; an empty other empties this packet. For numbers the value is passed by
// copy, so it is already out of other when the setter detaches the old payload.
void PacketData::setData(const PacketData& other) {
  // Build the copy first: other may be part of our own payload.
  switch (other.m_nType) {
    case PD_TYPE_INT:
      setInt(other.m_value.nVal);
      break;
    case PD_TYPE_FLOAT:
      setFloat(other.m_value.fVal);
      break;
    case PD_TYPE_STRING: {
      if (other.m_nFlags & kInline) {
        auto inl = other.m_value;  // a copy: other may be inside what _detach frees
        _detach(PD_TYPE_STRING);
        m_value = inl;
        m_nFlags |= kInline;
      } else {
        // Allocated before _detach for the same reason: the source string may belong to something
        // that _detach frees.
        std::string* s = new std::string(*other.m_value.pStr);
        _detach(PD_TYPE_STRING);
        m_value.pStr = s;
      }
      break;
    }
    case PD_TYPE_LIST:
      _install(new PacketList(*other.m_value.pList));
      break;
    case PD_TYPE_MAP:
      _install(new PacketMap(*other.m_value.pMap));
      break;
    default:
      _detach(PD_TYPE_NONE);
      break;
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

void PacketData::setString(const char* text) {
  setString(text ? text : "", text ? std::strlen(text) : 0);
}

// Texts of up to kInlineCap bytes are stored in the packet itself, longer ones in a heap string.
// data must be readable for len bytes; only the overload without a length accepts null.
void PacketData::setString(const char* data, size_t len) {
  if (len <= kInlineCap) {
    char buf[kInlineCap + 1];
    std::memcpy(buf, data, len);  // data may be our own text
    _detach(PD_TYPE_STRING);
    std::memcpy(m_value.inl, buf, len);
    std::memset(m_value.inl + len, 0, kInlineCap - len);
    // The last byte stores the unused room, so the length is kInlineCap minus that byte. A text
    // that fills the room leaves 0 here, and the same byte then ends the string.
    m_value.inl[kInlineCap] = static_cast<char>(kInlineCap - len);
    m_nFlags |= kInline;
    return;
  }
  // Copied before _detach, since data may point into the string this packet holds now.
  std::string* s = new std::string(data, len);
  _detach(PD_TYPE_STRING);
  m_value.pStr = s;
}

// The packet owns the returned list; the caller may fill it but must not delete it. A later setter
// on this packet parks the list instead of deleting it, because it is marked exposed.
PacketList* PacketData::setList() {
  _install(new PacketList());
  // Must follow _install, whose _detach clears the mark.
  m_bExposed = true;
  return m_value.pList;
}

PacketList* PacketData::setList(const PacketList& list) {
  // The copy is made before the old payload goes, so list may be the very list this packet holds.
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

// Returns a copy, so changes to it do not reach the packet. A packet of another type gives an
// empty list, and getMap likewise an empty map.
PacketList PacketData::getList() const {
  return m_nType == PD_TYPE_LIST ? *m_value.pList : PacketList();
}
PacketMap PacketData::getMap() const {
  return m_nType == PD_TYPE_MAP ? *m_value.pMap : PacketMap();
}

// Only integers and strings can be equal here. Two floats, two containers or two empty packets
// give false, even where compare returns 0 for them.
bool PacketData::operator==(const PacketData& o) const {
  if (m_nType != o.m_nType) return false;
  if (m_nType == PD_TYPE_INT) return m_value.nVal == o.m_value.nVal;
  if (m_nType == PD_TYPE_STRING) {
    size_t n = getStringLength();
    return n == o.getStringLength() && std::memcmp(getString(), o.getString(), n) == 0;
  }
  return false;
}

namespace {

// Integers first, then strings (the MapKey order), then the rest in a fixed order.
int typeRank(int t) {
  switch (t) {
    case PD_TYPE_INT:
      return 0;
    case PD_TYPE_STRING:
      return 1;
    case PD_TYPE_NONE:
      return 2;
    case PD_TYPE_FLOAT:
      return 3;
    case PD_TYPE_LIST:
      return 4;
    default:
      return 5;  // PD_TYPE_MAP
  }
}

// Compares bytes as unsigned values, and when one text is the start of the other the shorter comes
// first: "ab" < "abc" < "b".
int compareText(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Numbers in their order (-0 and +0 alike), every NaN after them and alike.
int compareFloat(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  // NaN is false in every < test, so without this branch it would look equal to every number and
  // break the ordering that sorted keys need.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// A total order over all packets, giving -1, 0 or 1. Different types are ordered by typeRank
// alone, so integer 5 comes before string "1" and float 1.0 after both.
int PacketData::compare(const PacketData& a, const PacketData& b) {
  if (a.m_nType != b.m_nType) return typeRank(a.m_nType) < typeRank(b.m_nType) ? -1 : 1;
  switch (a.m_nType) {
    case PD_TYPE_INT:
      return a.m_value.nVal < b.m_value.nVal ? -1 : (a.m_value.nVal > b.m_value.nVal ? 1 : 0);
    case PD_TYPE_STRING:
      return compareText(a.getString(), a.getStringLength(), b.getString(), b.getStringLength());
    case PD_TYPE_FLOAT:
      return compareFloat(a.m_value.fVal, b.m_value.fVal);
    case PD_TYPE_LIST: {
      const PacketList::ItemList& x = a.m_value.pList->items();
      const PacketList::ItemList& y = b.m_value.pList->items();
      size_t n = x.size() < y.size() ? x.size() : y.size();
      // The first differing item decides; if there is none, the shorter list comes first: [1,2] <
      // [1,2,0] < [1,3].
      for (size_t i = 0; i < n; ++i)
        if (int c = compare(x[i], y[i])) return c;
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case PD_TYPE_MAP: {
      const PacketMap::MapType& x = a.m_value.pMap->entries();
      const PacketMap::MapType& y = b.m_value.pMap->entries();
      auto i = x.begin(), j = y.begin();
      // Both maps are sorted by key, so walking them in step compares the smallest keys first,
      // each key before its value.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = compare(i->first, j->first)) return c;
        if (int c = compare(i->second, j->second)) return c;
      }
      if (i == x.end()) return j == y.end() ? 0 : -1;
      return 1;
    }
    default:
      return 0;  // two empty packets
  }
}

// ---- PacketList ----

int PacketData::depth() const {
  if (m_nType == PD_TYPE_LIST) return m_value.pList->depth();
  if (m_nType == PD_TYPE_MAP) return m_value.pMap->depth();
  return 0;
}

namespace {
// The limit is inclusive: a container exactly kPacketMaxDepth levels deep is accepted.
bool tooDeep(int depth) {
  if (depth <= kPacketMaxDepth) return false;
  platform::engineLog("packet: insert refused, containers would nest deeper than %d levels", kPacketMaxDepth);
  return true;
}
}  // namespace

PacketList& PacketList::operator=(const PacketList& o) {
  if (this != &o) {
    ItemList copy(o.m_items);  // o may live inside one of our elements
    codec::SmartData origin(o.m_origin);
    m_items.swap(copy);
    m_origin = std::move(origin);
    m_nDepth = o.m_nDepth;
  }
  return *this;
}

// The depth is tested before the copy, so a refused item costs no deep copy. Inserting a packet
// that holds this list adds a snapshot of its present items, not a cycle.
bool PacketList::insert(const PacketData& item) {
  if (tooDeep(item.depth() + 1)) return false;
  PacketData copy(item);  // item may hold this very list
  return insert(std::move(copy));
}

bool PacketList::insert(PacketData&& item) {
  int d = item.depth() + 1;
  if (tooDeep(d)) return false;
  m_items.push_back(std::move(item));
  if (d > m_nDepth) m_nDepth = d;
  // Forces PacketDataToSmartData to rebuild the message from the items instead of returning the
  // stored one.
  m_origin = codec::SmartData();
  return true;
}

// Gives a copy of the item, or an empty packet for a negative index or one past the end.
PacketData PacketList::getData(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return PacketData();
  return m_items[static_cast<size_t>(index)];
}

// ---- PacketMap ----

PacketMap::PacketMap(PacketMap&& o) noexcept
    : m_entries(std::move(o.m_entries)),
      m_nCursor(0),
      m_bCursor(false),
      m_nDepth(o.m_nDepth),
      m_origin(std::move(o.m_origin)) {
  o.m_entries.clear();
  o.m_bCursor = false;
}

PacketMap& PacketMap::operator=(const PacketMap& o) {
  if (this != &o) {
    MapType copy(o.m_entries);  // o may live inside one of our values
    codec::SmartData origin(o.m_origin);
    m_entries.swap(copy);
    m_origin = std::move(origin);
    // The cursor was an index into the replaced entries, so a walk has to start again with first.
    m_bCursor = false;
    m_nCursor = 0;
    m_nDepth = o.m_nDepth;
  }
  return *this;
}

size_t PacketMap::_lowerBound(const PacketData& key) const {
  size_t lo = 0, hi = m_entries.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (m_entries[mid].first < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// pos must come from _lowerBound for e's key with no change in between, or the entries lose their
// order. The depth is read first because the insert moves e away.
void PacketMap::_insertAt(size_t pos, Entry&& e) {
  int d = 1 + std::max(e.first.depth(), e.second.depth());
  if (d > m_nDepth) m_nDepth = d;
  m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
  if (m_bCursor && m_nCursor >= pos) ++m_nCursor;
  m_origin = codec::SmartData();
}

// _lowerBound already ensures the entry's key is not less than key, so one test the other way
// proves them equal. The pointer aims into the entry storage, and a later insert may invalidate
// it.
const PacketData* PacketMap::find(const PacketData& key) const {
  size_t pos = _lowerBound(key);
  if (pos < m_entries.size() && !(key < m_entries[pos].first)) return &m_entries[pos].second;
  return nullptr;
}

// Never overwrites. A key already present returns false without a log line; too deep a nesting
// also returns false, but is logged.
bool PacketMap::insert(const PacketData& key, const PacketData& value) {
  size_t pos = _lowerBound(key);
  if (pos < m_entries.size() && !(key < m_entries[pos].first)) return false;  // present: the old value stays
  if (tooDeep(1 + std::max(key.depth(), value.depth()))) return false;
  // Copies first: key or value may hold this very map.
  Entry e(key, value);
  _insertAt(pos, std::move(e));
  return true;
}

PacketData PacketMap::get(const PacketData& key) {
  size_t pos = _lowerBound(key);
  if (pos == m_entries.size() || key < m_entries[pos].first) {
    // Refused for depth: the caller gets an empty packet and the map stays unchanged.
    if (tooDeep(1 + key.depth())) return PacketData();
    Entry e(key, PacketData());
    _insertAt(pos, std::move(e));
  }
  return m_entries[pos].second;
}

// Starts a walk on the smallest key and returns false for an empty map. Read with getKey and
// getData, then call next until it returns false.
bool PacketMap::first() {
  m_nCursor = 0;
  m_bCursor = true;
  return !m_entries.empty();
}

bool PacketMap::next() {
  if (!_onEntry()) return false;
  ++m_nCursor;
  return m_nCursor < m_entries.size();
}

PacketData PacketMap::getKey() const {
  return _onEntry() ? m_entries[m_nCursor].first : PacketData();
}
PacketData PacketMap::getData() const {
  return _onEntry() ? m_entries[m_nCursor].second : PacketData();
}

// ---- native size ----

namespace {

size_t payloadBytes(const PacketData& p);

size_t itemsBytes(const PacketList& l) {
  size_t n = l.items().capacity() * sizeof(PacketData);
  for (const PacketData& e : l.items()) n += payloadBytes(e);
  return n;
}

// Works like itemsBytes, but a key can own memory as well as its value, so both are added.
size_t entriesBytes(const PacketMap& m) {
  size_t n = m.entries().capacity() * sizeof(PacketMap::Entry);
  for (const auto& e : m.entries()) n += payloadBytes(e.first) + payloadBytes(e.second);
  return n;
}

// What p owns beyond its own bytes.
size_t payloadBytes(const PacketData& p) {
  switch (p.getType()) {
    case PD_TYPE_STRING: {
      size_t len = p.getStringLength();
      return len < 16 ? 0 : sizeof(std::string) + len + 1;  // short texts live in the packet
    }
    case PD_TYPE_LIST:
      return sizeof(PacketList) + itemsBytes(*p.list());
    case PD_TYPE_MAP:
      return sizeof(PacketMap) + entriesBytes(*p.map());
    default:
      return 0;
  }
}

}  // namespace

// The sum is recursive: a packet holding a list counts itself, the PacketList, its slots and
// whatever the items own.
size_t packetNativeBytes(const PacketData& p) {
  return sizeof(PacketData) + payloadBytes(p);
}
size_t packetNativeBytes(const PacketList& l) {
  return sizeof(PacketList) + itemsBytes(l);
}
size_t packetNativeBytes(const PacketMap& m) {
  return sizeof(PacketMap) + entriesBytes(m);
}

// ---- conversions ----

namespace {

// Fills to from from; true when converting to back gives exactly from again (no string
// cut at a zero byte, no empty container turned into none anywhere below).
bool toPacket(const codec::SmartData& from, PacketData& to);

}  // namespace

// Containers are built aside and installed only when complete. One whose every part converts back
// unchanged also stores from as its origin, so sending it on unchanged needs no rebuilding.
void SmartDataToPacketData(const codec::SmartData& from, PacketData& to) {
  switch (from.GetType()) {
    case codec::SmartData::SD_INT:
      to.setInt(from.Int());
      break;
    case codec::SmartData::SD_FLOAT:
      to.setFloat(from.Float());
      break;
    case codec::SmartData::SD_STRING: {
      const std::string& s = from.String();
      const void* zero = std::memchr(s.data(), 0, s.size());
      to.setString(s.data(),
                   zero ? static_cast<size_t>(static_cast<const char*>(zero) - s.data()) : s.size());
      break;
    }
    case codec::SmartData::SD_LIST: {
      const codec::SDList& src = from.List();
      PacketList* list = new PacketList();
      list->m_items.resize(src.size());
      bool exact = !src.empty();  // an empty list goes back as none
      for (size_t i = 0; i < src.size(); ++i) {
        // &= does not short-circuit, so later items are still converted after an inexact one. For
        // [1, []] the inner list is inexact, so neither list gets an origin.
        exact &= toPacket(src[i], list->m_items[i]);
        list->m_nDepth = std::max(list->m_nDepth, 1 + list->m_items[i].depth());
      }
      if (exact) list->m_origin = from;
      to._install(list);
      break;
    }
    case codec::SmartData::SD_MAP: {
      const codec::SDMap& src = from.Map();
      PacketMap* map = new PacketMap();
      map->m_entries.resize(src.size());
      bool exact = !src.empty();
      size_t i = 0;
      // MapKey and packet keys share the order of integers and strings: the entries come
      // sorted already.
      for (const auto& kv : src) {
        PacketMap::Entry& e = map->m_entries[i++];
        if (kv.first.getType() == codec::KEY_INT)
          e.first.setInt(kv.first.asInt());
        else
          e.first.setString(kv.first.c_str(), static_cast<size_t>(kv.first.size()));
        exact &= toPacket(kv.second, e.second);
        map->m_nDepth = std::max(map->m_nDepth, 1 + e.second.depth());
      }
      if (exact) map->m_origin = from;
      to._install(map);
      break;
    }
    default:
      break;  // SD_NONE: to keeps what it held
  }
}

namespace {

// Relies on SmartDataToPacketData setting an origin just for exact containers, so a container's
// origin tells whether everything below it was exact.
bool toPacket(const codec::SmartData& from, PacketData& to) {
  SmartDataToPacketData(from, to);
  switch (from.GetType()) {
    case codec::SmartData::SD_STRING:
      return std::memchr(from.String().data(), 0, from.String().size()) == nullptr;
    case codec::SmartData::SD_LIST:
      return to.list()->origin().GetType() != codec::SmartData::SD_NONE;
    case codec::SmartData::SD_MAP:
      return to.map()->origin().GetType() != codec::SmartData::SD_NONE;
    default:
      return true;
  }
}

}  // namespace

codec::SmartData PacketDataToSmartData(const PacketData& from) {
  switch (from.getType()) {
    case PD_TYPE_INT:
      return codec::SmartData(from.getInt());
    case PD_TYPE_FLOAT:
      return codec::SmartData(from.getFloat());
    case PD_TYPE_STRING:
      return codec::SmartData(from.getString(), static_cast<unsigned>(from.getStringLength()));
    case PD_TYPE_LIST: {
      const PacketList* list = from.list();
      const PacketList::ItemList& items = list->items();
      if (items.empty()) return codec::SmartData();
      // Comes after the empty test and before the rebuild: an origin still set means nothing was
      // inserted since the conversion.
      if (list->origin().GetType() != codec::SmartData::SD_NONE) return list->origin();
      codec::SDList out;
      out.reserve(items.size());
      for (const PacketData& e : items) out.push_back(PacketDataToSmartData(e));
      return codec::SmartData(std::move(out));
    }
    case PD_TYPE_MAP: {
      const PacketMap* map = from.map();
      const PacketMap::MapType& entries = map->entries();
      if (entries.empty()) return codec::SmartData();
      if (map->origin().GetType() != codec::SmartData::SD_NONE) return map->origin();
      codec::SDMap out;
      for (const auto& kv : entries) {
        // Entries come in packet-key order, which for integers and strings is MapKey's.
        if (kv.first.getType() == PD_TYPE_INT) {
          // Keys arrive in ascending order, so the end is the right hint and each entry is
          // appended without a search.
          out.emplace_hint(out.end(), codec::MapKey(kv.first.getInt()), PacketDataToSmartData(kv.second));
        } else if (kv.first.getType() == PD_TYPE_STRING) {
          out.emplace_hint(
              out.end(),
              codec::MapKey(kv.first.getString(), static_cast<int>(kv.first.getStringLength()), false),
              PacketDataToSmartData(kv.second));
        } else {
          break;  // every later key is of another type too
        }
      }
      return codec::SmartData(std::move(out));
    }
    default:
      return codec::SmartData();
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
  // n leaves out the final zero: 63 characters fit in buf, 64 need the second pass. That pass
  // restarts the argument list, because vsnprintf has used it up.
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

// Appends a readable form, with floats to two decimals and strings unquoted: a list of 1, 2.5 and
// "a" gives [1,2.50,a]. A map key that is neither a number nor a string prints as nil.
void renderPacket(const PacketData& p, std::string& out) {
  switch (p.getType()) {
    case PD_TYPE_INT:
      appendf(out, "%d", p.getInt());
      break;
    case PD_TYPE_FLOAT:
      appendf(out, "%.2f", static_cast<double>(p.getFloat()));
      break;
    case PD_TYPE_STRING:
      out.append(p.getString());
      break;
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
          case PD_TYPE_INT:
            appendf(out, "%d", k.getInt());
            break;
          case PD_TYPE_FLOAT:
            appendf(out, "%.2f", static_cast<double>(k.getFloat()));
            break;
          case PD_TYPE_STRING:
            out.append(k.getString());
            break;
          default:
            out.append("nil");
            break;
        }
        out.push_back(':');
        renderPacket(kv.second, out);
      }
      out.push_back('}');
      break;
    }
    default:
      out.append("nil");
      break;
  }
}

// Unlike renderPacket, writes a list without brackets, so 1 followed by the list 2, 3 reads 1,2,3.
// Maps keep their braces.
void renderSmartData(const codec::SmartData& v, std::string& out) {
  switch (v.GetType()) {
    case codec::SmartData::SD_INT:
      appendf(out, "%d", v.Int());
      break;
    case codec::SmartData::SD_FLOAT:
      appendf(out, "%.2f", static_cast<double>(v.Float()));
      break;
    case codec::SmartData::SD_STRING:
      out.append(v.String());
      break;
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
    default:
      out.append("nil");
      break;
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

// The range tests come before the cast because converting a NaN or an out-of-range double to int
// is undefined. -3.7 gives -3 and 3e9 gives INT_MAX.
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
  // The constant lies midway between FLT_MAX and 2^128. Below it the nearest float is FLT_MAX;
  // from it upward the result is infinite, so 1e39 gives inf and -1e39 gives -inf.
  float mag = std::fabs(v) < kHalfUlpAbove ? FLT_MAX : INFINITY;
  return v < 0 ? -mag : mag;
}
