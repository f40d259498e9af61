// Large copies. A forward copy whose destination lies just past its source modulo
// 4 KiB makes every load wait on a store that only seems to overlap it (the two
// addresses agree in their low 12 bits); glibc's large-copy path (rep movsb) then
// runs about ten times slower on some processors. Copied in 256-byte pieces from
// the end, the same bytes go about as fast as an unhindered memcpy.
#include "codecs/byte_copy.h"

namespace codec {

void copyLarge(void* dst, const void* src, size_t n) {
  if (!copyIsSlow(dst, src, n)) {
    std::memcpy(dst, src, n);
    return;
  }
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  const size_t kPiece = 256;
  size_t k = n;
  while (k >= kPiece) {
    k -= kPiece;
    std::memcpy(d + k, s + k, kPiece);
  }
  if (k) std::memcpy(d, s, k);
}

}  // namespace codec
