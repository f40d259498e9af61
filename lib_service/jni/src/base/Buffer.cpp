// Growable byte queue; see Buffer.h for the storage rules.
#include "base/Buffer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/assert.h"
#include "platform/syslog.h"

namespace service {

namespace {
// Keeps the unread bytes as one contiguous run inside a single heap block. The run starts
// m_nMisalign bytes into the block, at m_ptrBuf, and is m_nOffset bytes long, so appends write at
// m_ptrBuf + m_nOffset. When the tail is too short, _expand first slides the run to the front and
// reallocates only if that is not enough; draining may give memory back through _shrink. The
// private helpers _align, _expand and _shrink take no lock and rely on the caller holding m_lock.
// Growth, compaction and shrinking can all invalidate pointers taken earlier.
const size_t kMinCapacity = 256;
const size_t kDefaultShrinkThreshold = 0x8000;
// Room that must remain under the threshold before a shrink, so that the next small append does
// not grow the block again. With the default threshold of 32768, fewer than 30720 bytes may be
// unread.
const size_t kShrinkHysteresis = 2048;
const size_t kMaxSockRead = 10240;
}  // namespace

void* default_realloc(void* ptr, size_t /*old_size*/, size_t new_size) {
  // Zero is handled apart because what realloc does with a zero size depends on the
  // implementation.
  if (new_size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, new_size);
}

CBuffer::CBuffer()
    : m_ptrOrigBuf(nullptr),
      m_ptrBuf(nullptr),
      m_nOffset(0),
      m_nShrinkThreshold(kDefaultShrinkThreshold),
      m_nMisalign(0),
      m_nTotalLen(0),
      m_pfnRealloc(default_realloc) {}

CBuffer::~CBuffer() {
  if (m_ptrOrigBuf) m_pfnRealloc(m_ptrOrigBuf, m_nTotalLen, 0);
}

int CBuffer::Create(size_t n) {
  CAutoLock guard(m_lock);
  if (m_ptrOrigBuf && m_nTotalLen >= n) return 0;
  return _expand(n);
}

void CBuffer::_set_realloc_func(realloc_func_t ptrFunc) {
  PLATFORM_ASSERT(ptrFunc);
  CAutoLock guard(m_lock);
  // A block already held is not moved, so the new function must be able to resize and release what
  // the previous one allocated.
  m_pfnRealloc = ptrFunc;
}

size_t CBuffer::_set_shrink_threshold(size_t n) {
  // Rounds up to a power of two, at least 256: 5000 becomes 8192. The second loop condition stops
  // the shift before it overflows to zero. A block already held is resized at a later drain, not
  // here.
  size_t v = kMinCapacity;
  while (v < n && v <= (SIZE_MAX >> 1)) v <<= 1;
  CAutoLock guard(m_lock);
  m_nShrinkThreshold = v;
  return v;
}

void CBuffer::Reset(size_t size, bool force) {
  CAutoLock guard(m_lock);
  // Unread bytes are dropped, but a block that is large enough is kept unless force is set.
  if (m_ptrOrigBuf && m_nTotalLen >= size && !force) {
    m_ptrBuf = m_ptrOrigBuf;
    m_nMisalign = 0;
    m_nOffset = 0;
    return;
  }
  if (size == 0) {
    // A zero size would hand the block back; do it explicitly, not as a "failure".
    if (m_ptrOrigBuf) m_pfnRealloc(m_ptrOrigBuf, m_nTotalLen, 0);
    m_ptrOrigBuf = m_ptrBuf = nullptr;
    m_nTotalLen = m_nMisalign = m_nOffset = 0;
    return;
  }
  void* p = m_pfnRealloc(m_ptrOrigBuf, m_nTotalLen, size);
  // On failure the old block, its contents and all counters stay as they were.
  if (!p) return;
  m_ptrOrigBuf = m_ptrBuf = static_cast<unsigned char*>(p);
  m_nTotalLen = size;
  m_nMisalign = 0;
  m_nOffset = 0;
}

long CBuffer::Reserve(size_t n) {
  size_t freeLen = GetFreeLength();
  if (freeLen > n) return static_cast<long>(freeLen);
  CAutoLock guard(m_lock);
  // Compacting is tried before growing, since space freed by earlier drains is often enough and
  // costs no allocation.
  if (GetAlignedFreeLength() > n) {
    _align();
    return static_cast<long>(GetAlignedFreeLength());
  }
  if (_expand(n) != 0) return -1;
  return static_cast<long>(GetFreeLength());
}

int CBuffer::Add(const CBuffer& src, size_t n) {
  if (&src == this) PLATFORM_ASSERT(m_ptrOrigBuf != src.m_ptrOrigBuf);
  long nAdd = (n == static_cast<size_t>(-1)) ? static_cast<long>(src.m_nOffset) : static_cast<long>(n);
  PLATFORM_ASSERT(nAdd >= 0);
  // Never copy past what the source holds.
  if (static_cast<size_t>(nAdd) > src.m_nOffset) nAdd = static_cast<long>(src.m_nOffset);
  if (nAdd == 0) return 0;
  size_t len = static_cast<size_t>(nAdd);
  // Only the destination is locked here. The source must not change during the copy; Remove
  // ensures that by holding the source's own lock.
  CAutoLock guard(m_lock);
  if (GetFreeLength() < len && _expand(len) != 0) return -1;
  std::memcpy(m_ptrBuf + m_nOffset, src.m_ptrBuf, len);
  m_nOffset += len;
  PLATFORM_ASSERT(m_nOffset <= m_nTotalLen);
  return static_cast<int>(len);
}

int CBuffer::Add(const char* s) {
  if (!s || !*s) return 0;
  return Add(static_cast<const void*>(s), std::strlen(s));
}

int CBuffer::_addByte(unsigned char c) {
  CAutoLock guard(m_lock);
  if (GetFreeLength() < 1 && _expand(1) != 0) return -1;
  m_ptrBuf[m_nOffset++] = c;
  PLATFORM_ASSERT(m_nOffset <= m_nTotalLen);
  return 1;
}

long CBuffer::Drain(size_t pos, size_t n) {
  if (n == 0) return -1;
  if (pos == 0) {
    Drain(n);
    return static_cast<long>(n);
  }
  CAutoLock guard(m_lock);
  if (pos >= m_nOffset) return 0;
  size_t end = (n >= m_nOffset - pos) ? m_nOffset : pos + n;
  size_t moveLen = m_nOffset - end;
  // The regions overlap only when the gap is smaller than the tail. With 10 bytes held, Drain(2,
  // 3) moves the 5 bytes at position 5 down to position 2, so memmove is needed, and 7 bytes
  // remain.
  if (n < moveLen) {
    std::memmove(m_ptrBuf + pos, m_ptrBuf + end, moveLen);
  } else {
    CORE_LOG(" len > move_len ,use memcpy to tidy memories!\n");
    if (moveLen) std::memcpy(m_ptrBuf + pos, m_ptrBuf + end, moveLen);
  }
  m_nOffset -= end - pos;
  if (m_nTotalLen >= m_nShrinkThreshold && m_nShrinkThreshold - m_nOffset > kShrinkHysteresis)
    _shrink(m_nShrinkThreshold);
  return static_cast<long>(end - pos);
}

long CBuffer::Remove(CBuffer* pDst, size_t n) {
  if (!pDst) return -1;
  PLATFORM_ASSERT(pDst != this);
  // Source first, then destination.
  CAutoLock guard(m_lock);
  size_t count = n < m_nOffset ? n : m_nOffset;
  // The source is drained only after the append succeeds, so a failed growth loses nothing.
  if (pDst->Add(*this, count) < 0) return -1;
  _drainLocked(count);
  return static_cast<long>(count);
}

void CBuffer::_align() {
  // An empty buffer has no offset to undo, because _drainLocked returns the read pointer to the
  // block's start when the last byte goes.
  if (m_nMisalign == 0 || m_nOffset == 0) return;
  // With 100 bytes unread at offset 300, source and target cannot overlap, so a plain copy will
  // do.
  if (m_nMisalign > m_nOffset) {
    CORE_LOG(" m_nMisalign > m_nOffset, use memcpy to tidy memories!\n");
    std::memcpy(m_ptrOrigBuf, m_ptrBuf, m_nOffset);
  } else {
    std::memmove(m_ptrOrigBuf, m_ptrBuf, m_nOffset);
  }
  m_ptrBuf = m_ptrOrigBuf;
  m_nMisalign = 0;
}

int CBuffer::_expand(size_t n) {
  if (GetFreeLength() >= n) return 0;
  if (GetAlignedFreeLength() >= n) {
    PLATFORM_ASSERT(m_ptrBuf != m_ptrOrigBuf);
    _align();
    return 0;
  }
  // This bound also keeps the doubling below from overflowing.
  if (n > (SIZE_MAX >> 2) - m_nOffset) return -1;  // no block that large can exist
  // Capacity doubles from at least 256: a full-width block of 256 holding 200 bytes and asked for
  // 100 more needs 300, so it becomes 512.
  size_t target = m_nTotalLen > kMinCapacity ? m_nTotalLen : kMinCapacity;
  // The read pointer is set to the block's start after the reallocation, so the unread bytes must
  // already be there.
  if (m_nMisalign) _align();
  while (target < m_nOffset + n) target <<= 1;
  void* p = m_pfnRealloc(m_ptrOrigBuf, m_nTotalLen, target);
  if (!p) return -1;
  m_ptrOrigBuf = m_ptrBuf = static_cast<unsigned char*>(p);
  m_nTotalLen = target;
  return 0;
}

int CBuffer::_shrink(size_t size) {
  // Needed for correctness: the callers' unsigned subtraction wraps to a huge value when more than
  // the threshold is unread, and this check then keeps the block from being cut below its
  // contents.
  if (m_nOffset > size) return 0;
  // Reallocation preserves only the first size bytes, so the run moves to the front first. If it
  // then fails, the larger block stays in use.
  if (m_nMisalign) {
    if (m_nOffset) std::memmove(m_ptrOrigBuf, m_ptrBuf, m_nOffset);
    m_ptrBuf = m_ptrOrigBuf;
    m_nMisalign = 0;
  }
  unsigned char* old = m_ptrOrigBuf;
  void* p = m_pfnRealloc(m_ptrOrigBuf, m_nTotalLen, size);
  if (!p) return -1;
  CORE_LOG(">>>>>>>>>> shrink buffer: new_size:%d,m_nOffset:%d  m_nTotalLen:%d   old:0x%x new:0x%x\n",
           static_cast<int>(size), static_cast<int>(m_nOffset), static_cast<int>(m_nTotalLen),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(old)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  m_ptrOrigBuf = m_ptrBuf = static_cast<unsigned char*>(p);
  m_nTotalLen = size;
  return 0;
}

long CBuffer::ReadSock(int fd, size_t max) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) < 0) return -1;
  // Zero also results when the peer has closed, as nothing is waiting then either; it does not by
  // itself mean an idle connection.
  if (waiting <= 0) return 0;
  // A max of 0 means the 10240 cap. With max 20000 and 3000 bytes waiting, want is cut to 10240
  // and then to 3000; not asking for more than is waiting keeps a blocking descriptor from
  // stalling.
  size_t want = (max == 0 || max > kMaxSockRead) ? kMaxSockRead : max;
  if (want > static_cast<size_t>(waiting)) want = static_cast<size_t>(waiting);
  CAutoLock guard(m_lock);
  if (GetFreeLength() < want && _expand(want > kMinCapacity ? want : kMinCapacity) != 0) return -1;
  long total = 0;
  ssize_t r;
  do {
    r = ::read(fd, m_ptrBuf + m_nOffset, want);
    if (r > 0) {
      m_nOffset += static_cast<size_t>(r);
      total += r;
      want -= static_cast<size_t>(r);
    }
  } while (r > 0 && want > 0);
  PLATFORM_ASSERT(m_nOffset <= m_nTotalLen);
  // Bytes already stored take precedence over an error in a later read of the loop.
  if (r > 0 || total > 0) return total;
  return static_cast<long>(r);
}

long CBuffer::WriteSock(int fd) {
  if (m_nOffset == 0) return 0;
  CAutoLock guard(m_lock);
  size_t sent = 0;
  ssize_t r;
  do {
    r = ::write(fd, m_ptrBuf + sent, m_nOffset - sent);
    if (r > 0) sent += static_cast<size_t>(r);
  } while (r > 0 && sent < m_nOffset);
  // A partial write counts as success: what was sent is drained, and the rest stays queued in
  // order for the next call. A failure is returned only if nothing was sent.
  if (sent > 0) {
    _drainLocked(sent);
    return static_cast<long>(sent);
  }
  return r < 0 ? static_cast<long>(r) : 0;
}

}  // namespace service
