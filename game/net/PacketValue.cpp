// The script packet value: construction, deep copies, setters, the key order and equality.
#include "net/PacketValue.h"

#include <cmath>
#include <cstring>

#include "platform/kept_objects.h"

namespace {
// A detached container whose address a caller may still hold is kept until its packet
// goes. Rare (a script re-set a packet whose container it holds), so the containers live
// beside the packets instead of costing every packet a field.
void destroyList(void* l) {
  // The keeper holds plain void pointers, so the cast gives delete the type whose destructor must
  // run.
  delete static_cast<PacketList*>(l);
}
void destroyMap(void* m) {
  delete static_cast<PacketMap*>(m);
}
}  // namespace

// Delegating first makes a valid empty packet, so setInt() finds nothing to free. In the
// constructors below, an allocation that throws still leaves the destructor a sound state to work
// on.
PacketData::PacketData(int v) : PacketData() {
  setInt(v);
}
PacketData::PacketData(float v) : PacketData() {
  setFloat(v);
}
PacketData::PacketData(const char* text) : PacketData() {
  setString(text);
}
PacketData::PacketData(const PacketList& list) : PacketData() {
  _install(new PacketList(list));
}
PacketData::PacketData(const PacketMap& map) : PacketData() {
  _install(new PacketMap(map));
}

PacketData::PacketData(const PacketData& other)
    : platform::Ref(), m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) {
  m_value.pStr = nullptr;
  // setData() detaches the current payload, so the type, flags and pointer above must already
  // describe an empty packet. Containers kept by other are not copied.
  setData(other);
}

PacketData::PacketData(PacketData&& other) noexcept
    : platform::Ref(), m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) {
  m_value.pStr = nullptr;
  _takeFrom(other);
}

// Moves the payload by copying its pointer or inline bytes, so the target must hold no payload of
// its own; one would be overwritten unfreed. A container keeps its address, so pointers handed out
// by setList() or setMap() still reach it.
void PacketData::_takeFrom(PacketData& other) {
  m_nType = other.m_nType;
  m_bExposed = other.m_bExposed;
  m_nFlags = static_cast<unsigned char>(other.m_nFlags & kInline);
  m_value = other.m_value;
  if (other.m_nFlags & kHasKept) {
    platform::moveKept(&other, this);
    m_nFlags |= kHasKept;
  }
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

PacketData::~PacketData() {
  _freePayload();
  if (m_nFlags & kHasKept) _freeKept();
}

void PacketData::_freeKept() {
  platform::freeKept(this);
  m_nFlags = static_cast<unsigned char>(m_nFlags & ~kHasKept);
}

// Picks the delete from m_nType, which must therefore still name the old payload. The type itself
// is left for the caller to set.
void PacketData::_freePayload() {
  switch (m_nType) {
    case PD_TYPE_STRING:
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

// Ends the old payload before a new one is stored: an exposed container moves to the keeper, other
// payloads are freed. Callers copy what they need first, because their source may sit inside what
// is freed here.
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
  return (m_nFlags & kHasKept) ? platform::keptCount(this) : 0;
}

void PacketData::_install(PacketList* l) {
  // l is complete before the old payload goes, so a failed allocation or copy leaves the packet as
  // it was.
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

void PacketData::setString(const char* text) {
  setString(text ? text : "", text ? std::strlen(text) : 0);
}

void PacketData::setString(const char* data, size_t len) {
  if (len <= kInlineCap) {
    char buf[kInlineCap + 1];
    std::memcpy(buf, data, len);  // data may be our own text
    _detach(PD_TYPE_STRING);
    std::memcpy(m_value.inl, buf, len);
    // Pads with zeros, which also ends the text. For "abc", bytes 3 to 14 become 0 and the last
    // byte 15 - 3 = 12, from which getStringLength() gets 15 - 12 = 3.
    std::memset(m_value.inl + len, 0, kInlineCap - len);
    m_value.inl[kInlineCap] = static_cast<char>(kInlineCap - len);
    m_nFlags |= kInline;
    return;
  }
  // Texts of 16 bytes or more go to the heap, copied before the detach because data may be our own
  // text here too.
  std::string* s = new std::string(data, len);
  _detach(PD_TYPE_STRING);
  m_value.pStr = s;
}

PacketList* PacketData::setList() {
  _install(new PacketList());
  // Set after _install(), whose _detach() clears it. From here on a later setter keeps the
  // container instead of freeing it.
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

PacketList PacketData::getList() const {
  return m_nType == PD_TYPE_LIST ? *m_value.pList : PacketList();
}
PacketMap PacketData::getMap() const {
  return m_nType == PD_TYPE_MAP ? *m_value.pMap : PacketMap();
}

bool PacketData::operator==(const PacketData& o) const {
  if (m_nType != o.m_nType) return false;
  if (m_nType == PD_TYPE_INT) return m_value.nVal == o.m_value.nVal;
  if (m_nType == PD_TYPE_STRING) {
    size_t n = getStringLength();
    return n == o.getStringLength() && std::memcmp(getString(), o.getString(), n) == 0;
  }
  // Floats, containers and empty packets are unequal here even to themselves, although compare()
  // gives 0 for two empty packets. Use compare() to ask whether two keys are equivalent.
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

int compareText(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  // memcmp compares unsigned bytes over the shared length. "ab" against "abc" ties for 2 bytes,
  // then the shorter length gives -1.
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Numbers in their order (-0 and +0 alike), every NaN after them and alike.
int compareFloat(float a, float b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  // Without this branch NaN would be neither less nor greater than any number, so it would tie
  // with them all and break the sorted key order.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int PacketData::compare(const PacketData& a, const PacketData& b) {
  // Each type has its own rank, so different types never tie. Ranks are not the type numbers: a
  // string (3) sorts before an empty packet (0).
  if (a.m_nType != b.m_nType) return typeRank(a.m_nType) < typeRank(b.m_nType) ? -1 : 1;
  switch (a.m_nType) {
    case PD_TYPE_INT:
      // Compared rather than subtracted, since a difference such as INT_MIN - 1 would overflow.
      return a.m_value.nVal < b.m_value.nVal ? -1 : (a.m_value.nVal > b.m_value.nVal ? 1 : 0);
    case PD_TYPE_STRING:
      return compareText(a.getString(), a.getStringLength(), b.getString(), b.getStringLength());
    case PD_TYPE_FLOAT:
      return compareFloat(a.m_value.fVal, b.m_value.fVal);
    case PD_TYPE_LIST: {
      const PacketList::ItemList& x = a.m_value.pList->items();
      const PacketList::ItemList& y = b.m_value.pList->items();
      size_t n = x.size() < y.size() ? x.size() : y.size();
      for (size_t i = 0; i < n; ++i)
        if (int c = compare(x[i], y[i])) return c;
      // The shared elements all tied, so the shorter list comes first: [1] before [1,2], whereas
      // [1,3] was already placed after [1,2,9] in the loop.
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case PD_TYPE_MAP: {
      const PacketMap::MapType& x = a.m_value.pMap->entries();
      const PacketMap::MapType& y = b.m_value.pMap->entries();
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        // Key first, then value: {1:9} comes before {2:0} although its value is larger.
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

int PacketData::depth() const {
  if (m_nType == PD_TYPE_LIST) return m_value.pList->depth();
  if (m_nType == PD_TYPE_MAP) return m_value.pMap->depth();
  return 0;
}
