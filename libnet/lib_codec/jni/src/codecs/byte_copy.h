// Copies of large byte runs (strings of messages, whole messages) that stay fast
// whatever the relative placement of source and destination.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace codec {

// True when a plain forward copy of n bytes from src to dst would hit the slow
// case: the destination 1 to 31 bytes past the source modulo 4 KiB, for a copy
// large enough to matter.
inline bool copyIsSlow(const void* dst, const void* src, size_t n) {
  size_t gap = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  return n >= 2048 && gap != 0 && gap < 32;
}

void copyLarge(void* dst, const void* src, size_t n);

// memcpy, except for the slow case, which is copied in pieces from the end.
inline void copyBytes(void* dst, const void* src, size_t n) {
  if (n < 2048)
    std::memcpy(dst, src, n);
  else
    copyLarge(dst, src, n);
}

}  // namespace codec
