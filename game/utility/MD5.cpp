// MD5 per RFC 1321. Whole blocks are hashed straight from the caller's bytes; only a
// partial block is buffered.
#include "utility/MD5.h"

#include <cstring>

// Computes MD5 digests of data that may arrive in pieces. Each update adds to the bit count,
// completes a partly filled buffer, hashes whole blocks through transform and keeps the remainder.
// Asking for the digest runs final if input or a reset came since the last one; it pads a copy, so
// more data may follow and a later digest covers everything so far. The static get does it all for
// one C string and leaves its result in a string shared by all callers.
const char MD5::HEX[17] = "0123456789abcdef";
// The other 63 bytes are zero. The longest padding, with 56 bytes buffered, is 64 bytes, so the
// table just suffices.
const unsigned char MD5::PADDING[64] = {0x80};
// Holds the text whose pointer get() returns; the next get() overwrites it.
std::string MD5::m_md5_string;

namespace {

inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  // Copied rather than read through a cast pointer, because the caller's bytes may lie at any
  // alignment. MD5 words are little-endian: 01 02 03 04 is 0x04030201.
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void store32(unsigned char* p, uint32_t v) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// n runs from 4 to 23 here; 0 would shift by 32, which is undefined. Rotating 0x80000001 by 4
// gives 0x18.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The four rounds; F and G are written in forms that need no NOT on the critical path.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    a += f(b, c, d) + (x) + (t);         \
    a = rotl(a, s) + b;                  \
  } while (0)
// Picks bits of y where x is 1 and of z where x is 0: x 1100, y 1010 and z 0110 give 1010.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as the selector: x where z is 1, y where it is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Hashes count consecutive 64-byte blocks at p, each starting from the state the previous one
// left. A count of zero leaves the state as it was.
void MD5::transform(uint32_t state[4], const unsigned char* p, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(p + 4 * i);
    // The values before the block are kept, since they are added to the result after the four
    // rounds.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The roles of the four words rotate from step to step instead of the values being moved. Each
    // step uses the result of the one before, so the order is fixed. This round takes the words in
    // sequence.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes word (1 + 5i) mod 16: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The fourth round takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

MD5::MD5() { reset(); }

MD5::MD5(const void* input, size_t length) {
  reset();
  update(input, length);
}

MD5::MD5(const std::string& text) {
  reset();
  update(text);
}

void MD5::reset() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  // With the count at zero the buffer counts as empty, and a digest taken now is that of empty
  // input, d41d8cd98f00b204e9800998ecf8427e.
  m_count[0] = m_count[1] = 0;
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memset(m_digest, 0, sizeof m_digest);
  m_finished = false;
}

void MD5::update(const std::string& text) { update(text.data(), text.size()); }

void MD5::update(const void* input, size_t length) {
  // Cleared even for empty input; the next digest is then computed again with the same result.
  m_finished = false;
  if (length == 0 || !input) return;
  const unsigned char* in = static_cast<const unsigned char*>(input);
  // Bytes waiting in the buffer: after 70 bytes the count is 560 bits, 560 >> 3 is 70 and 70 & 63
  // is 6. The low word is enough, because 2^32 bits are a whole number of blocks.
  size_t used = (m_count[0] >> 3) & 63;
  // 64-bit bit count in two words; it wraps modulo 2^64 as RFC 1321 asks.
  uint64_t bits = (static_cast<uint64_t>(m_count[1]) << 32 | m_count[0]) + (static_cast<uint64_t>(length) << 3);
  m_count[0] = static_cast<uint32_t>(bits);
  m_count[1] = static_cast<uint32_t>(bits >> 32);

  if (used) {
    size_t room = 64 - used;
    // Exactly filling the buffer does not stop here: with 60 bytes waiting and 4 new ones the
    // block is hashed at once. So at most 63 bytes stay buffered, which final relies on.
    if (length < room) {
      std::memcpy(m_buffer + used, in, length);
      return;
    }
    std::memcpy(m_buffer + used, in, room);
    transform(m_state, m_buffer, 1);
    in += room;
    length -= room;
  }
  size_t blocks = length / 64;
  if (blocks) {
    transform(m_state, in, blocks);
    in += blocks * 64;
    length -= blocks * 64;
  }
  // Goes to the start of the buffer, which is empty here: it was either unused or has just been
  // hashed.
  if (length) std::memcpy(m_buffer, in, length);
}

void MD5::final() {
  // Pads copies, so the running state keeps accepting updates.
  uint32_t state[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
  unsigned char tail[128];
  size_t used = (m_count[0] >> 3) & 63;
  std::memcpy(tail, m_buffer, used);
  // Pads to 8 bytes short of a block end, leaving room for the bit count. With 3 bytes waiting, 3
  // + 53 + 8 is 64, one block; with 60, 60 + 60 + 8 is 128, two blocks and all of tail.
  size_t padLen = used < 56 ? 56 - used : 120 - used;
  std::memcpy(tail + used, PADDING, padLen);
  // The bit count goes in with its low word first, as MD5 lays it out.
  store32(tail + used + padLen, m_count[0]);
  store32(tail + used + padLen + 4, m_count[1]);
  transform(state, tail, (used + padLen + 8) / 64);
  for (int i = 0; i < 4; ++i) store32(m_digest + 4 * i, state[i]);
  m_finished = true;
}

// The pointer leads into this object: it lasts as long as the object, and its bytes change when a
// digest is taken after more input or when reset() clears them.
const unsigned char* MD5::digest() {
  if (!m_finished) final();
  return m_digest;
}

// Two lower-case digits per byte, high half first: 0x0a gives "0a".
std::string MD5::bytesToHexString(const unsigned char* bytes, size_t length) {
  std::string s(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    s[2 * i] = HEX[bytes[i] >> 4];
    s[2 * i + 1] = HEX[bytes[i] & 0x0f];
  }
  return s;
}

std::string MD5::toString() { return bytesToHexString(digest(), 16); }

const char* MD5::get(const char* text) {
  MD5 m;
  // A null text is hashed as empty input; otherwise the hash ends before the first zero byte.
  if (text) m.update(text, std::strlen(text));
  m_md5_string = m.toString();
  return m_md5_string.c_str();
}
