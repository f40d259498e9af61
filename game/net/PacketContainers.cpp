// The packet's containers, PacketList and PacketMap (nesting bound, sorted entries, the
// walk's cursor), and the native size of a packet for the script collector.
#include <algorithm>

#include "net/PacketValue.h"
#include "platform/engine_log.h"

namespace {
// Depth counts the item going in plus the container around it: a scalar put in a list gives 1, a
// list of scalars gives 2. A depth equal to kPacketMaxDepth still passes, one more is logged and
// refused. The insert paths ask this before they change the container.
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
    // The swap moved the old elements into copy, which lives until the block ends, so o can still
    // be read here even when it sits inside one of them.
    m_nDepth = o.m_nDepth;
  }
  return *this;
}

bool PacketList::insert(const PacketData& item) {
  if (tooDeep(item.depth() + 1)) return false;
  PacketData copy(item);  // item may hold this very list
  return insert(std::move(copy));
}

bool PacketList::insert(PacketData&& item) {
  // Taken before the move, which leaves item an empty packet of depth 0.
  int d = item.depth() + 1;
  if (tooDeep(d)) return false;
  m_items.push_back(std::move(item));
  if (d > m_nDepth) m_nDepth = d;
  // The list no longer matches the message it was converted from; a kept origin would be sent back
  // without the new item.
  m_origin = codec::SmartData();
  return true;
}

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
    m_bCursor = false;
    m_nCursor = 0;
    m_nDepth = o.m_nDepth;
  }
  return *this;
}

// Returns the first position whose key is not less than key, or the size when there is none. With
// keys 1, 3, 5, key 3 gives 1, key 4 gives 2 and key 9 gives 3.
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

void PacketMap::_insertAt(size_t pos, Entry&& e) {
  int d = 1 + std::max(e.first.depth(), e.second.depth());
  if (d > m_nDepth) m_nDepth = d;
  m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
  // Keeps a running walk on the same entry: cursor 2 becomes 3 after an insert at 1 or 2, and
  // stays 2 after an insert at 3.
  if (m_bCursor && m_nCursor >= pos) ++m_nCursor;
  m_origin = codec::SmartData();
}

const PacketData* PacketMap::find(const PacketData& key) const {
  size_t pos = _lowerBound(key);
  if (pos < m_entries.size() && !(key < m_entries[pos].first)) return &m_entries[pos].second;
  return nullptr;
}

bool PacketMap::insert(const PacketData& key, const PacketData& value) {
  size_t pos = _lowerBound(key);
  if (pos < m_entries.size() && !(key < m_entries[pos].first)) return false;  // present: the old value stays
  if (tooDeep(1 + std::max(key.depth(), value.depth()))) return false;
  // Copies first: key or value may hold this very map.
  Entry e(key, value);
  _insertAt(pos, std::move(e));
  return true;
}

// Looking up an absent key adds it with an empty value, so this can grow the map, shift entries
// and drop the origin. find looks without adding.
PacketData PacketMap::get(const PacketData& key) {
  size_t pos = _lowerBound(key);
  if (pos == m_entries.size() || key < m_entries[pos].first) {
    if (tooDeep(1 + key.depth())) return PacketData();
    Entry e(key, PacketData());
    _insertAt(pos, std::move(e));
  }
  return m_entries[pos].second;
}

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
  // Reserved but unused slots count too. The slots already cover each item's own bytes, so the
  // loop adds just what the items own outside them.
  size_t n = l.items().capacity() * sizeof(PacketData);
  for (const PacketData& e : l.items()) n += payloadBytes(e);
  return n;
}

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
      // A text of 15 bytes adds nothing, one of 16 adds sizeof(std::string) + 17.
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

size_t packetNativeBytes(const PacketData& p) {
  return sizeof(PacketData) + payloadBytes(p);
}
size_t packetNativeBytes(const PacketList& l) {
  return sizeof(PacketList) + itemsBytes(l);
}
size_t packetNativeBytes(const PacketMap& m) {
  return sizeof(PacketMap) + entriesBytes(m);
}
