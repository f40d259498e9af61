// Running stream crypter: out = swap_nibbles(in) ^ table[pos], pos running mod 256.
#include "Crypt/TinyCrypter.h"

#include <algorithm>
#include <cstring>

#include "base/Buffer.h"
#include "platform/assert.h"

namespace service {

namespace {

inline uint8_t swapHalves(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

// Wide lanes through the compiler's portable vector types (SSE2, NEON, ...); on
// x86-64 an AVX2 build of the same loop is chosen once where the processor has it.
// Byte order inside a lane does not matter: every operation is per byte.
typedef uint64_t V4x64 __attribute__((vector_size(32)));
const uint64_t kLow = 0x0F0F0F0F0F0F0F0Full;

// One segment of the stream that does not wrap the table:
// encrypt: dst = swap(src) ^ t; decrypt: dst = swap(src ^ t).
template <bool kEncrypt>
__attribute__((always_inline)) inline void runSegment(const uint8_t* src, uint8_t* dst, const uint8_t* t, size_t n) {
  size_t i = 0;
  for (; i + sizeof(V4x64) <= n; i += sizeof(V4x64)) {
    V4x64 w, k;
    std::memcpy(&w, src + i, sizeof(w));
    std::memcpy(&k, t + i, sizeof(k));
    if (!kEncrypt) w ^= k;
    w = ((w & kLow) << 4) | ((w >> 4) & kLow);
    if (kEncrypt) w ^= k;
    std::memcpy(dst + i, &w, sizeof(w));
  }
  for (; i < n; ++i) dst[i] = kEncrypt ? swapHalves(src[i]) ^ t[i] : swapHalves(static_cast<uint8_t>(src[i] ^ t[i]));
}

typedef void (*SegmentFn)(const uint8_t*, uint8_t*, const uint8_t*, size_t);

template <bool kEncrypt>
void segmentBase(const uint8_t* src, uint8_t* dst, const uint8_t* t, size_t n) {
  runSegment<kEncrypt>(src, dst, t, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GR_AVX2_SEGMENTS 1
template <bool kEncrypt>
__attribute__((target("avx2"))) void segmentAvx2(const uint8_t* src, uint8_t* dst, const uint8_t* t, size_t n) {
  runSegment<kEncrypt>(src, dst, t, n);
}
#endif

// Chosen at first use rather than through an ifunc: resolvers run before the
// sanitizers' runtimes are up.
template <bool kEncrypt>
SegmentFn segmentFn() {
  static const SegmentFn fn = [] {
#ifdef GR_AVX2_SEGMENTS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &segmentAvx2<kEncrypt>;
#endif
    return &segmentBase<kEncrypt>;
  }();
  return fn;
}

// Appends the transformed input to out, moving the stream position on.
int runStream(SegmentFn segment, const uint8_t* table, uint16_t& position, const void* buf, size_t& len,
              CBuffer* out) {
  if (len == 0) return 0;
  if (out->Reserve(len) < 0) return -1;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  uint8_t* dst = out->addr(out->GetLength());
  size_t pos = position;
  // Segments end where the position wraps, so the table is read straight through.
  for (size_t done = 0; done < len;) {
    size_t n = std::min(len - done, 256 - pos);
    segment(src + done, dst + done, table + pos, n);
    done += n;
    pos = (pos + n) & 0xFF;
  }
  out->_adjust(len);
  position = static_cast<uint16_t>(pos);
  len = 0;
  return 0;
}

}  // namespace

CTinyCrypter::CTinyCrypter() : m_nType(kType), m_nEncPos(0), m_nDecPos(0) {
  for (int i = 0; i < 256; ++i) m_table[i] = static_cast<uint8_t>(i);
}

int CTinyCrypter::encrypt(char*, size_t&) { throw "Fixed length encryption is not supported"; }

int CTinyCrypter::decrypt(char*, size_t&) { throw "Fixed length decryption is not supported"; }

int CTinyCrypter::encrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(out);
  return runStream(segmentFn<true>(), m_table, m_nEncPos, buf, len, out);
}

int CTinyCrypter::decrypt(const void* buf, size_t& len, CBuffer* out) {
  PLATFORM_ASSERT(buf);
  PLATFORM_ASSERT(out);
  return runStream(segmentFn<false>(), m_table, m_nDecPos, buf, len, out);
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
