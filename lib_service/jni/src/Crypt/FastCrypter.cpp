// Block crypter: out[i] = in[i] ^ table[i mod 256], the table generated from a 4-byte code.
#include "Crypt/FastCrypter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/Buffer.h"
#include "platform/assert.h"
#include "protocol_constants.h"

namespace service {

namespace {

uint32_t packMask(const uint8_t m[4]) {
  return static_cast<uint32_t>(m[0]) | (static_cast<uint32_t>(m[1]) << 8) | (static_cast<uint32_t>(m[2]) << 16) |
         (static_cast<uint32_t>(m[3]) << 24);
}

// One word, so a set_mask racing a set_code never yields a torn mask.
std::atomic<uint32_t> g_mask{packMask(protocol::kFastCrypterMask)};

// 16 bytes at a time with the compiler's portable vector types (SSE2, NEON, ...).
typedef uint8_t V16 __attribute__((vector_size(16)));

inline V16 load(const uint8_t* p) {
  V16 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store(uint8_t* p, V16 v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

void CFastCrypter::set_mask(const uint8_t mask[4]) { g_mask.store(packMask(mask)); }

void CFastCrypter::get_mask(uint8_t mask[4]) {
  uint32_t m = g_mask.load();
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(m >> (8 * i));
}

void CFastCrypter::reset_mask() { set_mask(protocol::kFastCrypterMask); }

CFastCrypter::CFastCrypter() : m_nType(kType) { std::memset(m_table, 0, sizeof(m_table)); }

int CFastCrypter::set_code(const void* code, size_t len) {
  if (code == nullptr || len != 4) return -1;
  const uint8_t* c = static_cast<const uint8_t*>(code);
  uint8_t mask[4];
  get_mask(mask);
  unsigned d[4];
  for (int i = 3; i >= 0; --i) d[i] = c[i] ^ mask[i];
  CAutoLock guard(m_lock);
  unsigned x = d[3];
  // Entry 255 is never generated and keeps its value.
  for (int k = 254; k >= 0; --k) {
    m_table[k] = static_cast<uint8_t>(x);
    x = (d[0] * x * x + d[1] * x + d[2] * d[3]) & 0xFF;
  }
  return 0;
}

int CFastCrypter::_xor(const uint8_t* in, uint8_t* out, size_t len) const {
  for (size_t done = 0; done < len;) {
    size_t n = std::min<size_t>(len - done, 256);
    const uint8_t* s = in + done;
    uint8_t* d = out + done;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) store(d + i, load(s + i) ^ load(m_table + i));
    for (; i < n; ++i) d[i] = s[i] ^ m_table[i];
    done += n;
  }
  return 0;
}

int CFastCrypter::encrypt(char* buf, size_t& len) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(len > 0);
  uint8_t* p = reinterpret_cast<uint8_t*>(buf);
  return _xor(p, p, len);
}

// Both directions are the same transform; each checks its own arguments so
// that a failed check names the call that was made.
int CFastCrypter::decrypt(char* buf, size_t& len) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(len > 0);
  uint8_t* p = reinterpret_cast<uint8_t*>(buf);
  return _xor(p, p, len);
}

int CFastCrypter::encrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(len > 0);
  PLATFORM_ASSERT(out);
  return _append(static_cast<const uint8_t*>(buf), len, out);
}

int CFastCrypter::_append(const uint8_t* in, size_t& len, CBuffer* out) const {
  if (out->Reserve(len) < 0) return -1;
  _xor(in, out->addr(out->GetLength()), len);
  out->_adjust(len);
  len = 0;
  return 0;
}

int CFastCrypter::decrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(len > 0);
  PLATFORM_ASSERT(out);
  return _append(static_cast<const uint8_t*>(buf), len, out);
}

}  // namespace service
