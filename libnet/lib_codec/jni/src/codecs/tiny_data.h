// The tiny wire format: tagged little-endian items, 7-byte container headers,
// 18-byte sync records; and the two packers that write lists and maps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Buffer.h"
#include "map_key.h"

namespace codec {
namespace tiny {

typedef std::string CT_STRING;

enum TinyTag : unsigned char {
  TT_INT = 1,
  TT_FLOAT = 2,
  TT_STRING = 3,
  TT_LIST = 4,
  TT_MAP = 5,
  TT_SYNC = 0xF1,
};

const int TINY_ITEM_HEAD = 5;   // tag + 32-bit field
const int TINY_CONT_HEAD = 7;   // tag + payload length + count
const int TINY_SYNC_SIZE = 18;  // tag, length, kind, id, timestamp
const unsigned char TINY_SYNC_PROBE = 0;
const unsigned char TINY_SYNC_REPLY = 1;

// Little-endian field access, independent of the host's byte order; on a
// little-endian host each is one unaligned load or store.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline uint32_t tinyGet32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t tinyGet16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t tinyGet64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void tinyPut32(unsigned char* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void tinyPut16(unsigned char* p, uint16_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void tinyPut64(unsigned char* p, uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}
#else
inline uint32_t tinyGet32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t tinyGet16(const unsigned char* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint64_t tinyGet64(const unsigned char* p) {
  return uint64_t(tinyGet32(p)) | (uint64_t(tinyGet32(p + 4)) << 32);
}
inline void tinyPut32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void tinyPut16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void tinyPut64(unsigned char* p, uint64_t v) {
  tinyPut32(p, static_cast<uint32_t>(v));
  tinyPut32(p + 4, static_cast<uint32_t>(v >> 32));
}
#endif

class TinyList;
class TinyMap;

// What both packers share. A packer appends either to its own buffer (a top-level
// container: Pack copies header and payload out) or, after _InitRefBuffer, straight
// into the buffer of the enclosing root container (Pack patches the header in place).
class TinyPacker {
 public:
  int Pack(service::CBuffer* out);
  void Reset();
  int _InitRefBuffer(service::CBuffer* shared);
  service::CBuffer* _GetBuffer() { return &m_buff; }
  service::CBuffer* _GetRefBuffer() { return m_ptrRefBuff; }

  unsigned char tag() const { return m_tank[0]; }
  uint32_t payloadLength() const { return tinyGet32(m_tank + 1); }
  uint16_t count() const { return tinyGet16(m_tank + 5); }

  TinyPacker(const TinyPacker&) = delete;
  TinyPacker& operator=(const TinyPacker&) = delete;

 protected:
  explicit TinyPacker(unsigned char tag);
  ~TinyPacker() {}

  void _counted() { tinyPut16(m_tank + 5, static_cast<uint16_t>(count() + 1)); }
  // Appends a value item head (image kept in m_valTank) and its bytes; all or nothing.
  int _putValue(unsigned char tag, uint32_t field, const void* bytes, size_t n);
  // Appends key head + key bytes, then value head + value bytes, as one unit.
  int _putEntry(unsigned char keyTag, uint32_t keyField, unsigned char* keyTank, const void* keyBytes,
                size_t keyLen, unsigned char tag, uint32_t field, const void* bytes, size_t n);
  int _packChild(TinyPacker& child);
  // Removes whatever was appended to the target after it held len bytes.
  void _rollback(size_t len);

  unsigned char m_tank[TINY_CONT_HEAD];
  unsigned char m_valTank[TINY_ITEM_HEAD];
  service::CBuffer m_buff;
  service::CBuffer* m_ptrRefBuff;
  size_t m_nRefStart;
  service::CBuffer* m_ptrTarget;
};

class TinyList : public TinyPacker {
 public:
  TinyList() : TinyPacker(TT_LIST) {}
  ~TinyList() {}
  int Append(const int& v);
  int Append(const float& v);
  int Append(const CT_STRING& s);
  int Append(const char* data, int len);
  int Append(TinyList& child);
  int Append(TinyMap& child);
};

class TinyMap : public TinyPacker {
 public:
  TinyMap() : TinyPacker(TT_MAP) { std::memset(m_keyTank, 0, sizeof(m_keyTank)); }
  ~TinyMap() {}
  // The key item alone (an int item or a non-empty string item).
  int _PackKey(const MapKey& key);
  int Append(const MapKey& key, const int& v);
  int Append(const MapKey& key, const float& v);
  int Append(const MapKey& key, const CT_STRING& s);
  int Append(const MapKey& key, const char* data, int len);
  int Append(const MapKey& key, TinyList& child);
  int Append(const MapKey& key, TinyMap& child);
  // The value half of an entry whose key _PackKey already wrote.
  int Append(TinyList& child);
  int Append(TinyMap& child);

 private:
  static bool _keyHead(const MapKey& key, unsigned char& tag, uint32_t& field);
  int _entry(const MapKey& key, unsigned char tag, uint32_t field, const void* bytes, size_t n);
  template <typename C>
  int _keyAndChild(const MapKey& key, C& child);

  unsigned char m_keyTank[TINY_ITEM_HEAD];
};

}  // namespace tiny
}  // namespace codec
