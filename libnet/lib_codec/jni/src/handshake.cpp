// Handshake packet: build, parse and check.
#include "handshake.h"

#include <cstdlib>
#include <cstring>

#include "base/Buffer.h"
#include "protocol_constants.h"

namespace codec {

namespace {

// Bytes 78 56 34 12 (hex) give 0x12345678. Each byte is widened before its shift, since a top byte
// of 0x80 or more shifted by 24 would not fit a signed int.
inline uint32_t rd32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t rd16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void wr32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void wr16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

// Writes exactly kSize bytes, so d must have room for them. The offsets follow from the field
// sizes: 11 + 64 = 75, 75 + 2 = 77, 77 + 4 = 81. Decode mirrors them, so a change to one must be
// made in the other.
void HandShake::Encode(const stHSPack& p, unsigned char* d) {
  wr32(d + 0, p.hsId);
  d[4] = p.hsVersion;
  d[5] = p.hsCodec;
  d[6] = p.hsCompress;
  d[7] = p.hsCrypt;
  d[8] = p.hsReserved0;
  wr16(d + 9, p.hsNonce);
  std::memcpy(d + 11, p.hsReserved1, sizeof(p.hsReserved1));
  std::memcpy(d + 75, p.hsReserved2, sizeof(p.hsReserved2));
  wr32(d + 77, p.hsCheck);
}

void HandShake::Decode(const unsigned char* s, stHSPack& p) {
  p.hsId = rd32(s + 0);
  p.hsVersion = s[4];
  p.hsCodec = s[5];
  p.hsCompress = s[6];
  p.hsCrypt = s[7];
  p.hsReserved0 = s[8];
  p.hsNonce = rd16(s + 9);
  std::memcpy(p.hsReserved1, s + 11, sizeof(p.hsReserved1));
  std::memcpy(p.hsReserved2, s + 75, sizeof(p.hsReserved2));
  p.hsCheck = rd32(s + 77);
}

// The nonce is widened with zeros, so only the low half of the id changes: id 0x11223344 and nonce
// 0x5566 need check 0x11226622. The constant itself is not compared here; is_valid() does that.
bool HandShake::CheckBinding(const unsigned char* s) {
  return rd32(s + 77) == (static_cast<uint32_t>(rd16(s + 9)) ^ rd32(s + 0));
}

HandShake::HandShake() : m_uHSConst(protocol::kHandshakeConst) {
  // Must come first, as it would wipe the fields set below.
  std::memset(&m_hsPack, 0, sizeof(m_hsPack));
  m_hsPack.hsVersion = kVersion;
  m_hsPack.hsReserved2[0] = 0xFF;
  m_hsPack.hsReserved2[1] = 0xFF;
  Clear();
}

// These values cannot pass is_valid(): 0x0000FFFF ^ 0xFFFFFFFF is 0xFFFF0000, not the stored
// 0xFFFFFFFF. A constant given to SetConst is dropped as well.
void HandShake::Clear() {
  m_hsPack.hsId = 0xFFFFFFFFu;
  m_hsPack.hsNonce = kNoncePlaceholder;
  m_hsPack.hsCheck = 0xFFFFFFFFu;
  m_uHSConst = protocol::kHandshakeConst;
}

bool HandShake::is_valid() const {
  return m_hsPack.hsCheck == (static_cast<uint32_t>(m_hsPack.hsNonce) ^ m_hsPack.hsId) &&
         m_hsPack.hsId == m_uHSConst;
}

// The check is computed last because it reads the id and nonce just stored.
void HandShake::_stamp(uint16_t nonce) {
  m_hsPack.hsId = m_uHSConst;
  m_hsPack.hsNonce = nonce;
  m_hsPack.hsCheck = static_cast<uint32_t>(m_hsPack.hsNonce) ^ m_hsPack.hsId;
}

int HandShake::Pack(service::CBuffer* out) {
  if (out == nullptr) return -1;
  return PackNonce(out, static_cast<uint16_t>(lrand48() & 0xFFFF));
}

int HandShake::PackNonce(service::CBuffer* out, uint16_t nonce) {
  if (out == nullptr) return -1;
  unsigned char wire[kSize];
  _stamp(nonce);
  Encode(m_hsPack, wire);
  int ret = out->Add(wire, sizeof(wire));
  // An append of any other size counts as failure, though the image has been stamped by then.
  return ret == kSize ? kSize : -1;
}

int HandShake::Pack(char* dst, int len) {
  if (dst == nullptr || len < kSize) return -1;
  _stamp(static_cast<uint16_t>(lrand48() & 0xFFFF));
  Encode(m_hsPack, reinterpret_cast<unsigned char*>(dst));
  return kSize;
}

int HandShake::Unpack(service::CBuffer* in) {
  if (in == nullptr || in->GetLength() < static_cast<size_t>(kSize)) return 0;
  const unsigned char* src = in->Peek<unsigned char>(0);
  // Tested on the raw bytes before Decode touches the image. A return of 81 vouches only for the
  // check value, so the caller still needs is_valid() for the constant.
  if (!CheckBinding(src)) return -1;
  Decode(src, m_hsPack);
  return kSize;
}

int HandShake::Unpack(const char* src, int len) {
  if (src == nullptr || len < kSize) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  if (!CheckBinding(s)) return -1;
  Decode(s, m_hsPack);
  return kSize;
}

}  // namespace codec
