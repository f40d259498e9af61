// Growable byte queue: append at the tail, consume at the head.
// Consuming moves a read pointer; unread bytes are compacted lazily when the
// tail needs room. Every mutating operation holds the buffer's own mutex.
#pragma once
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/UnCopyable.h"
#include "platform/assert.h"
#include "thread/Critical.h"

namespace service {

// Storage function: (block, old size, new size) -> resized block, null on failure
// (old block still valid); a new size of 0 releases the block.
typedef void* (*realloc_func_t)(void* ptr, size_t old_size, size_t new_size);

void* default_realloc(void* ptr, size_t old_size, size_t new_size);

class CBuffer : public UnCopyable {
 public:
  CBuffer();
  virtual ~CBuffer();

  // Storage.
  int Create(size_t n);
  void _set_realloc_func(realloc_func_t ptrFunc);
  size_t _set_shrink_threshold(size_t n);
  void Reset(size_t size, bool force);
  long Reserve(size_t n);

  // Appending: the count appended, or -1 when storage cannot grow (buffer unchanged).
  int Add(const void* src, size_t n);
  int Add(const CBuffer& src, size_t n = static_cast<size_t>(-1));
  int Add(const char* s);
  template <typename T, typename = typename std::enable_if<std::is_same<T, char>::value>::type>
  int Add(T c) {
    return _addByte(static_cast<unsigned char>(c));
  }

  // Consuming.
  void Drain(size_t n);
  long Drain(size_t pos, size_t n);
  long Remove(void* buf, size_t n);
  long Remove(CBuffer* pDst, size_t n);

  // Direct access, no lock.
  operator const unsigned char*() const { return m_ptrBuf; }
  template <typename T>
  const T* Peek(size_t pos) const {
    if (pos > m_nOffset) return nullptr;
    return reinterpret_cast<const T*>(m_ptrBuf + pos);
  }
  unsigned char* addr(size_t pos) { return m_ptrBuf + pos; }
  const unsigned char* addr(size_t pos) const { return m_ptrBuf + pos; }
  // Commits n bytes written directly at the write position after Reserve().
  void _adjust(size_t n) { m_nOffset += n; }
  size_t GetLength() const { return m_nOffset; }
  size_t GetFreeLength() const { return m_nTotalLen - m_nMisalign - m_nOffset; }
  size_t GetAlignedFreeLength() const { return m_nTotalLen - m_nOffset; }
  size_t TotalLen() const { return m_nTotalLen; }
  size_t GetMisalign() const { return m_nMisalign; }
  size_t GetShrinkThreshold() const { return m_nShrinkThreshold; }
  const unsigned char* GetOrigBuf() const { return m_ptrOrigBuf; }

  // Sockets: append what is waiting (at most max and 10240 bytes); write and drain.
  virtual long ReadSock(int fd, size_t max);
  virtual long WriteSock(int fd);

 private:
  int _addByte(unsigned char c);
  void _drainLocked(size_t n);
  int _expand(size_t n);
  void _align();
  int _shrink(size_t size);

  CCriticalLinux m_lock;
  unsigned char* m_ptrOrigBuf;
  unsigned char* m_ptrBuf;
  size_t m_nOffset;
  size_t m_nShrinkThreshold;
  size_t m_nMisalign;
  size_t m_nTotalLen;
  realloc_func_t m_pfnRealloc;
};

// The hot paths stay inline: one lock, one bounds compare, the copy; growth
// and shrinking are out of line.
inline int CBuffer::Add(const void* src, size_t n) {
  if (n == 0) return 0;
  m_lock.lock();
  if (__builtin_expect(GetFreeLength() < n, 0) && _expand(n) != 0) {
    m_lock.unlock();
    return -1;
  }
  std::memcpy(m_ptrBuf + m_nOffset, src, n);
  m_nOffset += n;
  PLATFORM_ASSERT(m_nOffset <= m_nTotalLen);
  m_lock.unlock();
  return static_cast<int>(n);
}

inline void CBuffer::_drainLocked(size_t n) {
  if (n < m_nOffset) {
    m_ptrBuf += n;
    m_nMisalign += n;
    m_nOffset -= n;
  } else {
    m_ptrBuf = m_ptrOrigBuf;
    m_nMisalign = 0;
    m_nOffset = 0;
  }
  if (__builtin_expect(m_nTotalLen > m_nShrinkThreshold, 0) && m_nShrinkThreshold - m_nOffset > 2048)
    _shrink(m_nShrinkThreshold);
}

inline void CBuffer::Drain(size_t n) {
  m_lock.lock();
  _drainLocked(n);
  m_lock.unlock();
}

inline long CBuffer::Remove(void* buf, size_t n) {
  PLATFORM_ASSERT(buf);
  m_lock.lock();
  size_t count = n < m_nOffset ? n : m_nOffset;
  if (count) std::memcpy(buf, m_ptrBuf, count);
  _drainLocked(count);
  m_lock.unlock();
  return static_cast<long>(count);
}

}  // namespace service
