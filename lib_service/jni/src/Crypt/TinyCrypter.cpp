// Running stream crypter: out = swap_nibbles(in) ^ table[pos], pos running mod 256.
#include "Crypt/TinyCrypter.h"

#include <algorithm>

#include "base/Buffer.h"
#include "platform/assert.h"

namespace service {

namespace {

inline uint8_t swapHalves(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

}  // namespace

CTinyCrypter::CTinyCrypter() : m_nType(kType), m_nEncPos(0), m_nDecPos(0) {
  for (int i = 0; i < 256; ++i) m_table[i] = static_cast<uint8_t>(i);
}

int CTinyCrypter::encrypt(char*, size_t&) { throw "Fixed length encryption is not supported"; }

int CTinyCrypter::decrypt(char*, size_t&) { throw "Fixed length decryption is not supported"; }

int CTinyCrypter::encrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(out);
  if (len == 0) return 0;
  if (out->Reserve(len) < 0) return -1;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint8_t* dst = out->addr(out->GetLength());
  size_t pos = m_nEncPos;
  // Segments that end where the position wraps keep the inner loop simple enough to vectorise.
  for (size_t done = 0; done < len;) {
    size_t n = std::min(len - done, 256 - pos);
    const uint8_t* t = m_table + pos;
    for (size_t i = 0; i < n; ++i) dst[done + i] = swapHalves(src[done + i]) ^ t[i];
    done += n;
    pos = (pos + n) & 0xFF;
  }
  out->_adjust(len);
  m_nEncPos = static_cast<uint16_t>(pos);
  len = 0;
  return 0;
}

int CTinyCrypter::decrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(out);
  if (len == 0) return 0;
  if (out->Reserve(len) < 0) return -1;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint8_t* dst = out->addr(out->GetLength());
  size_t pos = m_nDecPos;
  for (size_t done = 0; done < len;) {
    size_t n = std::min(len - done, 256 - pos);
    const uint8_t* t = m_table + pos;
    for (size_t i = 0; i < n; ++i) dst[done + i] = swapHalves(src[done + i] ^ t[i]);
    done += n;
    pos = (pos + n) & 0xFF;
  }
  out->_adjust(len);
  m_nDecPos = static_cast<uint16_t>(pos);
  len = 0;
  return 0;
}

int CTinyCrypter::set_code(const void* code, size_t len) {
  if (code == nullptr || len == 0) return -1;
  const uint8_t* key = static_cast<const uint8_t*>(code);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + m_table[i] + key[i % len]) & 0xFF;
    std::swap(m_table[i], m_table[j]);
  }
  m_nEncPos = 0;
  m_nDecPos = 0;
  return 0;
}

}  // namespace service
