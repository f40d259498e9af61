// List and map packers of the tiny wire format.
#include "codecs/tiny_data.h"

#include <climits>
#include <cstring>

#include "codecs/byte_copy.h"
#include "platform/assert.h"

namespace codec {
namespace tiny {

namespace {
// Items whose size would not fit the int results are refused.
const size_t kMaxItem = static_cast<size_t>(INT_MAX) - 64;

// Writes an item head (tag, 32-bit field) at w and keeps its image in tank.
// The head is stored from registers: reading the image back right after its
// bytes were written would stall on store forwarding.
inline void putHead(unsigned char* w, unsigned char* tank, unsigned char tag, uint32_t field) {
  w[0] = tag;
  tinyPut32(w + 1, field);
  tank[0] = tag;
  tinyPut32(tank + 1, field);
}
}  // namespace

// Appends go to the packer's own buffer until _InitRefBuffer redirects them. The tag set here
// stays for the object's life: Reset clears just the bytes behind it.
TinyPacker::TinyPacker(unsigned char tag) : m_ptrRefBuff(nullptr), m_nRefStart(0), m_ptrTarget(&m_buff) {
  std::memset(m_tank, 0, sizeof(m_tank));
  std::memset(m_valTank, 0, sizeof(m_valTank));
  m_tank[0] = tag;
}

// Room is reserved first, so a failed append leaves the target untouched.
int TinyPacker::_putValue(unsigned char tag, uint32_t field, const void* bytes, size_t n) {
  // Checked before the addition, so total cannot wrap and still fits the int result. A 3-byte
  // string gives 5 + 3 = 8.
  if (n > kMaxItem) return -1;
  size_t total = TINY_ITEM_HEAD + n;
  service::CBuffer* t = m_ptrTarget;
  if (t->Reserve(total) < 0) return -1;
  // The write position is taken after Reserve, so it holds even if reserving moved the storage.
  // The length grows last, once head and bytes are in place.
  unsigned char* w = t->addr(t->GetLength());
  putHead(w, m_valTank, tag, field);
  if (n) copyBytes(w + TINY_ITEM_HEAD, bytes, n);
  t->_adjust(total);
  return static_cast<int>(total);
}

// One reservation covers both halves, so a failure cannot leave a key without its value. The
// caller passes keyTank because the key image belongs to TinyMap, not to this base.
int TinyPacker::_putEntry(unsigned char keyTag, uint32_t keyField, unsigned char* keyTank,
                          const void* keyBytes, size_t keyLen, unsigned char tag, uint32_t field,
                          const void* bytes, size_t n) {
  // Both sizes are bounded one by one first, so that their sum cannot wrap in the last test.
  if (n > kMaxItem || keyLen > kMaxItem || n + keyLen > kMaxItem) return -1;
  size_t total = 2 * TINY_ITEM_HEAD + keyLen + n;
  service::CBuffer* t = m_ptrTarget;
  if (t->Reserve(total) < 0) return -1;
  unsigned char* w = t->addr(t->GetLength());
  putHead(w, keyTank, keyTag, keyField);
  w += TINY_ITEM_HEAD;
  if (keyLen) std::memcpy(w, keyBytes, keyLen);
  w += keyLen;
  putHead(w, m_valTank, tag, field);
  if (n) copyBytes(w + TINY_ITEM_HEAD, bytes, n);
  t->_adjust(total);
  return static_cast<int>(total);
}

void TinyPacker::_rollback(size_t len) {
  size_t now = m_ptrTarget->GetLength();
  if (now > len) m_ptrTarget->Drain(len, now - len);
}

// Returns the container's full size, header included, or -1. With a shared buffer the content is
// already in place and out is ignored; otherwise header and payload are appended to out, and the
// packer keeps its own bytes until Reset.
int TinyPacker::Pack(service::CBuffer* out) {
  if (m_ptrRefBuff) {
    size_t whole = m_ptrRefBuff->GetLength() - m_nRefStart;
    if (whole > kMaxItem) return -1;
    // The container is taken to reach to the end of the shared buffer, so it must be packed before
    // anything is appended behind it: inner containers close before outer ones. A list holding one
    // int spans 12 bytes, giving a payload length of 5.
    tinyPut32(m_tank + 1, static_cast<uint32_t>(whole - TINY_CONT_HEAD));
    // The start is kept as an offset rather than a pointer, so it survives growth of the shared
    // buffer. Removing bytes in front of it before this point would make it wrong.
    std::memcpy(m_ptrRefBuff->addr(m_nRefStart), m_tank, TINY_CONT_HEAD);
    return static_cast<int>(whole);
  }
  // Packing into its own buffer would make the payload both source and destination.
  if (!out || out == &m_buff) return -1;
  size_t payload = m_buff.GetLength();
  if (payload > kMaxItem) return -1;
  size_t total = TINY_CONT_HEAD + payload;
  if (out->Reserve(total) < 0) return -1;
  tinyPut32(m_tank + 1, static_cast<uint32_t>(payload));
  unsigned char* w = out->addr(out->GetLength());
  std::memcpy(w, m_tank, TINY_CONT_HEAD);
  if (payload) copyBytes(w + TINY_CONT_HEAD, static_cast<const unsigned char*>(m_buff), payload);
  out->_adjust(total);
  return static_cast<int>(total);
}

// Prepares the packer for reuse as an empty container with the same tag. Bytes already written to
// a shared buffer stay there; the packer merely lets go of it.
void TinyPacker::Reset() {
  std::memset(m_tank + 1, 0, TINY_CONT_HEAD - 1);
  if (m_ptrRefBuff) {
    m_ptrRefBuff = nullptr;
    m_nRefStart = 0;
  } else if (m_buff.GetLength() > 0) {
    if (m_buff.TotalLen() > 4096)
      m_buff.Reset(4096, true);
    else
      m_buff.Drain(static_cast<size_t>(-1));
  }
  m_ptrTarget = &m_buff;
}

// Writes the 7 header bytes as a placeholder that Pack later overwrites with the real length and
// count. Call it before the first append, since bytes already in the own buffer are not moved
// over. If shared holds 12 bytes, the header starts at 12 and the payload at 19.
int TinyPacker::_InitRefBuffer(service::CBuffer* shared) {
  PLATFORM_ASSERT(m_ptrRefBuff == 0);
  size_t start = shared->GetLength();
  int ret = shared->Add(m_tank, sizeof(m_tank));
  if (ret < 0) return -1;  // stays in own-buffer mode, which still packs correctly
  PLATFORM_ASSERT(ret == sizeof(m_tank));
  m_ptrRefBuff = shared;
  m_ptrTarget = shared;
  m_nRefStart = start;
  return ret;
}

// A child with its own buffer is copied into this packer's target; one in a shared buffer just
// gets its header patched there. Either way the parent's count rises by one, and only on success.
// Finish the child first: later appends to it would not be reflected.
int TinyPacker::_packChild(TinyPacker& child) {
  if (&child == this) return -1;
  int ret = child.Pack(m_ptrTarget);
  if (ret > 0) _counted();
  return ret;
}

// ---- TinyList ----

int TinyList::Append(const int& v) {
  int ret = _putValue(TT_INT, static_cast<uint32_t>(v), nullptr, 0);
  if (ret > 0) _counted();
  return ret;
}

int TinyList::Append(const float& v) {
  uint32_t bits;
  // Copies the bit pattern, since a numeric conversion would drop the fraction: 1.0f becomes
  // 0x3F800000.
  std::memcpy(&bits, &v, sizeof(bits));
  int ret = _putValue(TT_FLOAT, bits, nullptr, 0);
  if (ret > 0) _counted();
  return ret;
}

// clang-format off
int TinyList::Append(const CT_STRING& sval) {
  // The 32-bit cast could cut off a huge size, but _putValue also gets the full size and refuses
  // it before writing the head.
  int total = _putValue(TT_STRING, static_cast<uint32_t>(sval.size()), sval.data(), sval.size());
  if (total < 0) return -1;
  int ret = total - TINY_ITEM_HEAD;  // the string's own bytes
  PLATFORM_ASSERT(ret == int( sval.size() ));
  _counted();
  return total;
}

int TinyList::Append(const char* data, int vlen) {
  // Null data is accepted with length 0, which packs an empty string as a bare 5-byte head.
  if (vlen < 0 || (vlen > 0 && !data)) return -1;
  int total = _putValue(TT_STRING, static_cast<uint32_t>(vlen), data, static_cast<size_t>(vlen));
  if (total < 0) return -1;
  int ret = total - TINY_ITEM_HEAD;
  PLATFORM_ASSERT(ret == vlen);
  _counted();
  return total;
}
// clang-format on

int TinyList::Append(TinyList& child) {
  return _packChild(child);
}
int TinyList::Append(TinyMap& child) {
  return _packChild(child);
}

// ---- TinyMap ----

// The key item's head: tag and field; false for a key that cannot be packed.
bool TinyMap::_keyHead(const MapKey& key, unsigned char& tag, uint32_t& field) {
  // Keys use the same tags as values, and both string kinds look identical on the wire.
  switch (key.getType()) {
    case KEY_INT:
      tag = TT_INT;
      field = static_cast<uint32_t>(key.asInt());
      return true;
    case KEY_STRING:
    case KEY_CHARS:
      if (key.size() <= 0) return false;  // an empty string key cannot be packed
      tag = TT_STRING;
      field = static_cast<uint32_t>(key.size());
      return true;
    default:
      return false;
  }
}

// Leaves the count alone, because an entry is counted when its value arrives. The caller must
// append that value next, or the map holds a dangling key.
int TinyMap::_PackKey(const MapKey& key) {
  unsigned char tag;
  uint32_t field;
  if (!_keyHead(key, tag, field)) return -1;
  size_t n = key.getType() == KEY_INT ? 0 : static_cast<size_t>(key.size());
  if (n > kMaxItem) return -1;
  service::CBuffer* t = m_ptrTarget;
  if (t->Reserve(TINY_ITEM_HEAD + n) < 0) return -1;
  unsigned char* w = t->addr(t->GetLength());
  putHead(w, m_keyTank, tag, field);
  if (n) std::memcpy(w + TINY_ITEM_HEAD, key.c_str(), n);
  t->_adjust(TINY_ITEM_HEAD + n);
  return static_cast<int>(TINY_ITEM_HEAD + n);
}

int TinyMap::_entry(const MapKey& key, unsigned char tag, uint32_t field, const void* bytes, size_t n) {
  unsigned char keyTag;
  uint32_t keyField;
  if (!_keyHead(key, keyTag, keyField)) return -1;
  bool isInt = key.getType() == KEY_INT;
  int ret = _putEntry(keyTag, keyField, m_keyTank, isInt ? nullptr : key.c_str(),
                      isInt ? 0 : static_cast<size_t>(key.size()), tag, field, bytes, n);
  // A key and its value count as one, so the header holds the number of pairs, not of items.
  if (ret > 0) _counted();
  return ret;
}

int TinyMap::Append(const MapKey& key, const int& v) {
  return _entry(key, TT_INT, static_cast<uint32_t>(v), nullptr, 0);
}

int TinyMap::Append(const MapKey& key, const float& v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return _entry(key, TT_FLOAT, bits, nullptr, 0);
}

// The value's own bytes in an entry of total bytes.
static int valueBytes(const MapKey& key, int total) {
  // With a 3-byte string key and a total of 17, the value has 17 - 10 - 3 = 4 bytes.
  return total - 2 * TINY_ITEM_HEAD - (key.getType() == KEY_INT ? 0 : key.size());
}

// clang-format off
int TinyMap::Append(const MapKey& key, const CT_STRING& sval) {
  int total = _entry(key, TT_STRING, static_cast<uint32_t>(sval.size()), sval.data(), sval.size());
  if (total < 0) return -1;
  int ret = valueBytes(key, total);
  PLATFORM_ASSERT(ret == int( sval.size() ));
  return total;
}

int TinyMap::Append(const MapKey& key, const char* data, int vlen) {
  if (vlen < 0 || (vlen > 0 && !data)) return -1;
  int total = _entry(key, TT_STRING, static_cast<uint32_t>(vlen), data, static_cast<size_t>(vlen));
  if (total < 0) return -1;
  int ret = valueBytes(key, total);
  PLATFORM_ASSERT(ret == vlen);
  return total;
}
// clang-format on

template <typename C>
int TinyMap::_keyAndChild(const MapKey& key, C& child) {
  if (static_cast<TinyPacker*>(&child) == this) return -1;
  // Key and child are written in two steps, so the old length is remembered to take the key back
  // out if the child fails to pack. The child should still use its own buffer: one already written
  // to the shared buffer would sit in front of this key.
  size_t before = m_ptrTarget->GetLength();
  int k = _PackKey(key);
  if (k < 0) return -1;
  int v = child.Pack(m_ptrTarget);
  if (v <= 0) {
    _rollback(before);
    return -1;
  }
  _counted();
  return k + v;
}

int TinyMap::Append(const MapKey& key, TinyList& child) {
  return _keyAndChild(key, child);
}
int TinyMap::Append(const MapKey& key, TinyMap& child) {
  return _keyAndChild(key, child);
}
// For a child built in the shared buffer the order is _PackKey, the child's _InitRefBuffer and
// content, then this call, which patches the child's header and counts the whole entry.
int TinyMap::Append(TinyList& child) {
  return _packChild(child);
}
int TinyMap::Append(TinyMap& child) {
  return _packChild(child);
}

}  // namespace tiny
}  // namespace codec
