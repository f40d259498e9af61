// The script packet value: a tagged value (none, int, float, string, list, map) that owns
// its content outright, and its two containers. Copies are deep; nothing is shared.
// Callers include net/PacketData.h, which brings the conversions and renderings too.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "SmartData.h"
#include "platform/ref.h"

// Packet types; the same numbers as SmartData's tags and the script constants.
enum PacketType {
  PD_TYPE_NONE = 0,
  PD_TYPE_INT = 1,
  PD_TYPE_FLOAT = 2,
  PD_TYPE_STRING = 3,
  PD_TYPE_LIST = 4,
  PD_TYPE_MAP = 5,
};

class PacketList;
class PacketMap;

// Containers nest at most this deep (a received message nests at most 10 deep); an insert
// that would go deeper is refused, so that copying, comparing and freeing never run out
// of stack.
const int kPacketMaxDepth = 100;

class PacketData : public platform::Ref {
 public:
  // The constructor and the number setters are inline: the conversions of every received
  // message make and set packets by the thousand.
  PacketData() : m_nType(PD_TYPE_NONE), m_bExposed(false), m_nFlags(0) { m_value.pStr = nullptr; }
  PacketData(int v);                   // NOLINT: a packet is built from its value
  PacketData(float v);                 // NOLINT
  PacketData(const char* text);        // NOLINT
  PacketData(const PacketList& list);  // NOLINT
  PacketData(const PacketMap& map);    // NOLINT
  PacketData(const PacketData& other);
  // Hands the payload over; the source is left PD_TYPE_NONE.
  PacketData(PacketData&& other) noexcept;
  PacketData& operator=(const PacketData& other);
  PacketData& operator=(PacketData&& other) noexcept;
  ~PacketData() override;

  // Deep copy of other (same type; new string, list or map).
  void setData(const PacketData& other);
  void setInt(int v) {
    _detachFor(PD_TYPE_INT);
    m_value.nVal = v;
  }
  void setFloat(float v) {
    _detachFor(PD_TYPE_FLOAT);
    m_value.fVal = v;
  }
  // Copies the zero-terminated text; a null text gives the empty string.
  void setString(const char* text);
  void setString(const char* data, size_t len);  // exactly len bytes
  // A new empty (or copied) container owned by the packet; the pointer lets the caller
  // fill it in place. A later setter detaches it from the packet, but it stays valid
  // until the packet itself is destroyed.
  PacketList* setList();
  PacketList* setList(const PacketList& list);
  PacketMap* setMap();
  PacketMap* setMap(const PacketMap& map);

  int getType() const { return static_cast<int>(m_nType); }
  // Checked getters: another type yields 0, 0.0, "", or an empty list or map.
  int getInt() const { return m_nType == PD_TYPE_INT ? m_value.nVal : 0; }
  float getFloat() const { return m_nType == PD_TYPE_FLOAT ? m_value.fVal : 0.0f; }
  // The text, zero-terminated (valid until the packet is set again or destroyed).
  const char* getString() const {
    if (m_nType != PD_TYPE_STRING) return "";
    return (m_nFlags & kInline) ? m_value.inl : m_value.pStr->c_str();
  }
  size_t getStringLength() const {
    if (m_nType != PD_TYPE_STRING) return 0;
    return (m_nFlags & kInline) ? kInlineCap - static_cast<unsigned char>(m_value.inl[kInlineCap])
                                : m_value.pStr->size();
  }
  PacketList getList() const;
  PacketMap getMap() const;
  // The owned container, or null for another type (no copy).
  const PacketList* list() const { return m_nType == PD_TYPE_LIST ? m_value.pList : nullptr; }
  const PacketMap* map() const { return m_nType == PD_TYPE_MAP ? m_value.pMap : nullptr; }

  // Key order of every PacketMap: integers (signed), then strings (unsigned bytes, a
  // proper prefix first), then none, floats (NaNs last, all alike), lists and maps
  // (both lexicographic over their elements / entries). A strict weak order.
  bool operator<(const PacketData& o) const { return compare(*this, o) < 0; }
  // True only for two equal integers or two equal strings.
  bool operator==(const PacketData& o) const;
  bool operator!=(const PacketData& o) const { return !(*this == o); }
  static int compare(const PacketData& a, const PacketData& b);
  // Nesting depth: 0 for a value, 1 + the deepest element for a list or map.
  int depth() const;

  // Payloads detached by later setters and kept until the packet dies (diagnostics).
  size_t keptCount() const;

 private:
  friend void SmartDataToPacketData(const codec::SmartData& from, PacketData& to);

  // Short texts live in the packet itself; the last byte holds kInlineCap minus the
  // length, so a text of kInlineCap bytes ends with the zero byte it needs.
  enum { kInlineCap = 15 };
  enum Flags : unsigned char { kInline = 1, kHasKept = 2 };

  // Frees (or, when its pointer was handed out, keeps) the current payload and sets t.
  void _detach(int t);
  // _detach without the call when there is nothing to detach.
  void _detachFor(int t) {
    if (m_nType == PD_TYPE_NONE || m_nType == PD_TYPE_INT || m_nType == PD_TYPE_FLOAT)
      m_nType = static_cast<short>(t);
    else
      _detach(t);
  }
  void _freePayload();
  void _install(PacketList* l);
  void _install(PacketMap* m);
  void _takeFrom(PacketData& other);  // other's payload and kept containers; other becomes none
  void _freeKept();

  short m_nType;
  bool m_bExposed;         // the container's pointer was handed out by setList()/setMap()
  unsigned char m_nFlags;  // Flags
  union {
    int nVal;
    float fVal;
    std::string* pStr;
    PacketList* pList;
    PacketMap* pMap;
    char inl[kInlineCap + 1];
  } m_value;
};

// Lists and maps converted from a received message remember it (a shared, read-only
// share of its payload) for as long as their content is unchanged and converts back to
// exactly that message; converting them back then costs nothing.
class PacketList {
 public:
  typedef std::vector<PacketData> ItemList;

  PacketList() = default;
  PacketList(const PacketList&) = default;
  PacketList(PacketList&&) noexcept = default;
  PacketList& operator=(const PacketList& o);
  PacketList& operator=(PacketList&&) noexcept = default;

  // Appends a copy (item may be the packet that holds this very list). False, and
  // nothing appended, when the list would nest deeper than kPacketMaxDepth.
  bool insert(const PacketData& item);
  bool insert(PacketData&& item);
  // A copy of the element at index (from 0); an empty packet when out of range.
  PacketData getData(int index) const;
  int size() const { return static_cast<int>(m_items.size()); }

  const ItemList& items() const { return m_items; }
  void reserve(size_t n) { m_items.reserve(n); }
  // The message this list was converted from, while it still is that message (else none).
  const codec::SmartData& origin() const { return m_origin; }
  int depth() const { return m_nDepth; }

 private:
  friend void SmartDataToPacketData(const codec::SmartData& from, PacketData& to);

  ItemList m_items;
  int m_nDepth = 1;
  codec::SmartData m_origin;
};

// Entries are kept sorted by key in one array: a received map costs one allocation for
// its entries, and a walk reads them in order.
class PacketMap {
 public:
  typedef std::pair<PacketData, PacketData> Entry;
  typedef std::vector<Entry> MapType;

  PacketMap() : m_nCursor(0), m_bCursor(false) {}
  // Copies the entries; the cursor is unset.
  PacketMap(const PacketMap& o)
      : m_entries(o.m_entries), m_nCursor(0), m_bCursor(false), m_nDepth(o.m_nDepth), m_origin(o.m_origin) {}
  PacketMap(PacketMap&& o) noexcept;
  PacketMap& operator=(const PacketMap& o);

  // Adds copies of the pair unless an equivalent key is present (the old value stays).
  // False when nothing was added (key present, or nesting deeper than kPacketMaxDepth).
  bool insert(const PacketData& key, const PacketData& value);
  // A copy of the value under key; a missing key is first added with an empty value
  // (unless the key nests too deep, see insert).
  PacketData get(const PacketData& key);
  // Cursor walk in key order: first() true unless empty; next() true while on an entry.
  bool first();
  bool next();
  // Copies at the cursor; an empty packet when the cursor is unset or past the end.
  PacketData getKey() const;
  PacketData getData() const;
  int size() const { return static_cast<int>(m_entries.size()); }

  // Entries in key order.
  const MapType& entries() const { return m_entries; }
  // The entry under key, or null (no entry is added).
  const PacketData* find(const PacketData& key) const;
  const codec::SmartData& origin() const { return m_origin; }
  int depth() const { return m_nDepth; }

 private:
  friend void SmartDataToPacketData(const codec::SmartData& from, PacketData& to);

  bool _onEntry() const { return m_bCursor && m_nCursor < m_entries.size(); }
  // The first entry whose key is not less than key.
  size_t _lowerBound(const PacketData& key) const;
  // Adds the entry at pos; a cursor on or after pos stays on its entry.
  void _insertAt(size_t pos, Entry&& e);

  MapType m_entries;
  size_t m_nCursor;
  bool m_bCursor;
  int m_nDepth = 1;
  codec::SmartData m_origin;
};

// Native memory a packet, list or map holds, itself and everything it owns (an estimate
// for the script collector, which sees none of it).
size_t packetNativeBytes(const PacketData& p);
size_t packetNativeBytes(const PacketList& l);
size_t packetNativeBytes(const PacketMap& m);
