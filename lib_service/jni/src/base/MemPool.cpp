// Size-class memory pool and the process-wide buffer pool.
#include "base/MemPool.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/syslog.h"

namespace service {

namespace {
// Serves memory blocks from pages of equal-sized chunks, with malloc behind them. _calc_idx maps a
// request to a page and alloc_mem pops that page's free list. On release, the page is recognised
// by address first, and only then is the chunk's header read. alloc, free and realloc hold the
// pool's lock; page setup and destroy do not take it, so callers must keep those apart from
// concurrent use. BuffPool holds one such pool for the whole process, and buff_pool_realloc
// reaches it with size_t sizes.
const uint32_t kMaxChunkSize = 0x7FFFFF;  // 23 bits in the header
const uint32_t kHeaderFlags = 0x11;       // bits 0-3 = 1, bits 4-7 = 1, bit 8 = 0

unsigned addrLow(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The cut-off keeps the shift within 64 bits; the maximum returned beyond it fails each check
// against kMaxChunkSize. The largest class that passes is index 17, 32 << 17 = 4194304 bytes.
uint64_t classSize(int idx) {
  return idx < 58 ? (uint64_t(32) << idx) : UINT64_MAX;
}

// Written byte by byte because chunks are not aligned. Size 32 gives 32 << 9 | 0x11 = 0x4011,
// stored low byte first as 11 40 00 00, followed by the magic.
void writeHeader(unsigned char* chunk, uint32_t size) {
  uint32_t w = kHeaderFlags | (size << 9);
  chunk[0] = static_cast<unsigned char>(w);
  chunk[1] = static_cast<unsigned char>(w >> 8);
  chunk[2] = static_cast<unsigned char>(w >> 16);
  chunk[3] = static_cast<unsigned char>(w >> 24);
  chunk[4] = MEMPOOL_MAGIC & 0xFF;
  chunk[5] = MEMPOOL_MAGIC >> 8;
}

uint32_t headerSize(const unsigned char* chunk) {
  uint32_t w = uint32_t(chunk[0]) | (uint32_t(chunk[1]) << 8) | (uint32_t(chunk[2]) << 16) |
               (uint32_t(chunk[3]) << 24);
  return w >> 9;
}

uint16_t headerMagic(const unsigned char* chunk) {
  return uint16_t(chunk[4] | (chunk[5] << 8));
}

// The free-list link sits, unaligned and at native width, in the chunk's first data bytes.
unsigned char* getLink(const unsigned char* chunk) {
  unsigned char* next;
  std::memcpy(&next, chunk + MEMPOOL_CHUNK_HEADER, sizeof next);
  return next;
}

// The link shares its bytes with user data, so it is valid only while the chunk is free. The
// 32-byte minimum in create_page guarantees room for a pointer.
void setLink(unsigned char* chunk, unsigned char* next) {
  std::memcpy(chunk + MEMPOOL_CHUNK_HEADER, &next, sizeof next);
}

bool inPage(const mem_page_t* page, const void* ptr) {
  const unsigned char* p = static_cast<const unsigned char*>(ptr);
  return p >= page->_data && p < page->_data + page->total_size;
}
}  // namespace

// ---- pages ----

mem_page_t* create_page(unsigned chunk_size, unsigned length) {
  if (chunk_size < 32) chunk_size = 32;
  if (length < 8) length = 8;
  if (chunk_size > kMaxChunkSize) return nullptr;
  uint64_t stride = uint64_t(chunk_size) + MEMPOOL_CHUNK_HEADER;
  // Computed in 64 bits so that an oversized request is caught below instead of wrapping. The
  // total is rounded up to a multiple of 4: 9 chunks of 64 take 9 * 70 = 630 bytes, rounded to
  // 632.
  uint64_t total = (uint64_t(length) * stride + 3) & ~uint64_t(3);
  if (total > 0xFFFFFFFFu) return nullptr;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(size_t(total)));
  mem_page_t* page = static_cast<mem_page_t*>(std::malloc(sizeof(mem_page_t)));
  if (!block || !page) {
    std::free(block);
    std::free(page);
    return nullptr;
  }
  // Links the chunks in ascending address order, an order that free_mem relies on and keeps.
  for (unsigned i = 0; i < length; ++i) {
    unsigned char* chunk = block + uint64_t(i) * stride;
    writeHeader(chunk, chunk_size);
    setLink(chunk, i + 1 < length ? chunk + stride : nullptr);
  }
  page->chunk_size = chunk_size;
  page->total_size = static_cast<uint32_t>(total);
  page->length = length;
  page->used = 0;
  page->_data = block;
  page->free_head = block;
  page->reserved = 0;
  CORE_LOG("+ Create page with chunk_size:%d,length:%d  total_size:%.2fKB\n", chunk_size, length,
           double(total) / 1024);
  return page;
}

void destroy_page(mem_page_t* page) {
  if (!page) return;
  CORE_LOG("- Destroy page with chunk_size:%d,length:%d,used:%d\n", page->chunk_size, page->length,
           page->used);
  std::free(page->_data);
  std::free(page);
}

// Pops the free chunk with the lowest address. The result points past the header, which stays
// intact for free_mem to check. Null means the size does not fit or the page is full.
void* alloc_mem(mem_page_t* page, _len32_t size) {
  if (!page || size > page->chunk_size || !page->free_head) return nullptr;
  unsigned char* chunk = page->free_head;
  page->free_head = getLink(chunk);
  ++page->used;
  return chunk + MEMPOOL_CHUNK_HEADER;
}

// Puts a chunk back at its address-sorted place, walking the free list, so the cost grows with the
// number of free chunks. Returns -1 and leaves the page unchanged when the pointer is refused.
int free_mem(mem_page_t* page, void* ptr) {
  if (!page) return -1;
  unsigned char* p = static_cast<unsigned char*>(ptr);
  if (p < page->_data + MEMPOOL_CHUNK_HEADER || p >= page->_data + page->total_size) return -1;
  unsigned char* chunk = p - MEMPOOL_CHUNK_HEADER;
  uint16_t magic = headerMagic(chunk);
  if (magic != MEMPOOL_MAGIC) {
    CORE_LOG(" !!! [DANGER] Invalid magic number:0x%X\n", magic);
    return -1;
  }
  // Only whole chunks, and only ones that are handed out, go back on the list.
  uint32_t stride = page->chunk_size + MEMPOOL_CHUNK_HEADER;  // page blocks stay below 4 GiB
  if ((uint32_t(chunk - page->_data) % stride) != 0 || page->used == 0) return -1;
  unsigned char* head = page->free_head;
  // A chunk below the head cannot be on the sorted list already, so this branch needs no check for
  // a double free.
  if (!head || chunk < head) {
    setLink(chunk, head);
    page->free_head = chunk;
  } else {
    unsigned char* prev = head;
    unsigned char* next = getLink(prev);
    // Stops at the first link not below chunk. If chunk is already free, it must then be prev (it
    // was the head) or next.
    while (next && next < chunk) {
      prev = next;
      next = getLink(prev);
    }
    if (prev == chunk || next == chunk) return -1;  // already free
    setLink(chunk, next);
    setLink(prev, chunk);
  }
  --page->used;
  return 0;
}

// ---- MemPool ----

MemPool::MemPool() : m_nPageCount(0), m_nFirstIdx(MEMPOOL_MAX_PAGES), m_nEndIdx(0) {
  // m_nFirstIdx starts above every valid index, so the first init_page call lowers it to its own
  // index.
  std::memset(m_pages, 0, sizeof m_pages);
  CORE_LOG("---------- chunk-header-size:%d\n", int(MEMPOOL_CHUNK_HEADER));
}

MemPool::~MemPool() {
  destroy();
}

// Accepts 1 to 256 pages of at least 8 chunks, and only while the pool has no pages; otherwise it
// returns -1 and changes nothing.
int MemPool::initialize(_len16_t page_count, _len32_t page_len) {
  if (page_count == 0 || page_len == 0) return -1;
  if (page_count > MEMPOOL_MAX_PAGES || page_len < 8 || m_nPageCount > 0) return -1;
  CORE_LOG(">>>>>> Allocating memory pages....<<<<<<:\n");
  for (int i = 0; i < page_count; ++i) {
    uint64_t size = classSize(i);
    mem_page_t* page = size <= kMaxChunkSize ? create_page(unsigned(size), page_len) : nullptr;
    if (!page) break;
    m_pages[i] = page;
    m_nEndIdx = uint16_t(i + 1);
    CORE_LOG(" > page:%d|size: %d|page mem size:%.2fK \n", i, int(size), double(page->total_size) / 1024);
  }
  m_nFirstIdx = 0;
  m_nPageCount = page_count;
  return 0;
}

// Fills one empty slot. Classes under 1024 bytes refuse fewer than 8 chunks, while for larger ones
// create_page raises the length to 8.
int MemPool::init_page(int index, unsigned length) {
  if (index < 0 || index >= MEMPOOL_MAX_PAGES || m_pages[index]) return -1;
  uint64_t size = classSize(index);
  if (length < 8 && size < 1024) return -1;
  if (size > kMaxChunkSize) return -1;
  mem_page_t* page = create_page(unsigned(size), length);
  if (!page) return -1;
  m_pages[index] = page;
  if (index < m_nFirstIdx) m_nFirstIdx = uint16_t(index);
  if (index >= m_nEndIdx) m_nEndIdx = uint16_t(index + 1);
  ++m_nPageCount;
  return 0;
}

// Picks the smallest class that holds size: 100 goes to index 2, chunks of 128. A size of zero or
// less selects index 0.
int MemPool::init_page_by_size(int size, unsigned length) {
  for (int i = 0; i < MEMPOOL_MAX_PAGES; ++i) {
    if (size <= 0 || classSize(i) >= uint64_t(size)) return init_page(i, length);
  }
  return -2;
}

// For size 100, 99 needs 7 bits, so clz is 57 and the index is 64 - 57 - 5 = 2. Subtracting 1
// first keeps exact sizes in their own class: 64 gives 1, not 2.
int MemPool::_calc_idx(unsigned size) const {
  if (m_nPageCount == 0) return -1;
  // The smallest class 32 << i holding size, then no lower than the first page.
  int idx = size <= 32 ? 0 : 64 - __builtin_clzll(uint64_t(size) - 1) - 5;
  if (idx < m_nFirstIdx) idx = m_nFirstIdx;
  int end = int(m_nFirstIdx) + int(m_nPageCount);
  if (end > MEMPOOL_MAX_PAGES) end = MEMPOOL_MAX_PAGES;
  return idx < end ? idx : -1;
}

// The page at idx, or the next existing one above it within the pool's range.
mem_page_t* MemPool::_pageFor(int idx, int* found) const {
  int end = int(m_nFirstIdx) + int(m_nPageCount);
  if (end > MEMPOOL_MAX_PAGES) end = MEMPOOL_MAX_PAGES;
  for (int i = idx; i >= 0 && i < end; ++i) {
    if (m_pages[i]) {
      *found = i;
      return m_pages[i];
    }
  }
  *found = -1;
  return nullptr;
}

// The page whose block holds ptr, or -1: system blocks are told apart by
// address alone, never by the bytes in front of them.
int MemPool::_owningPage(const void* ptr) const {
  for (int i = m_nFirstIdx; i < m_nEndIdx; ++i) {
    if (m_pages[i] && inPage(m_pages[i], ptr)) return i;
  }
  return -1;
}

// A zero size becomes 1 because malloc(0) may return null, which callers would take for a failure.
void* MemPool::_sysAlloc(_len32_t size) {
  return std::malloc(size ? size : 1);
}

void* MemPool::alloc(_len32_t size) {
  CAutoLock guard(m_lock);
  int idx = _calc_idx(size);
  if (idx == -1) {
    CORE_LOG("    ++ AllocMem from system size:%d (reason:size not in the pool)\n", size);
    return _sysAlloc(size);
  }
  mem_page_t* page = m_pages[idx];
  if (!page) {
    int found;
    page = _pageFor(idx, &found);
    if (!page) {
      CORE_LOG("!!! WTF!! invalid page pointer with index[%d]\n", idx);
      return nullptr;
    }
    CORE_LOG(" alloc with size:%d but a bigger chunk is allocated size:%d\n", size, page->chunk_size);
  }
  // Only the selected page is tried; when it is full, the request goes to malloc, not to a page
  // with bigger chunks.
  if (page->free_head) return alloc_mem(page, size);
  CORE_LOG("    ++ AllocMem from system size:%d (reason:page is full!) used:%d  length:%d\n", size,
           page->used, page->length);
  return _sysAlloc(size);
}

void MemPool::free(void* ptr) {
  if (!ptr) return;
  CAutoLock guard(m_lock);
  int owner = _owningPage(ptr);
  if (owner < 0) {
    CORE_LOG("    --<free> free system memory[idx == -1]! addr:[0x%X]   sizeof(ptr):%d\n", addrLow(ptr), 4);
    std::free(ptr);
    return;
  }
  const unsigned char* chunk = static_cast<unsigned char*>(ptr) - MEMPOOL_CHUNK_HEADER;
  // The first bytes of a block have no header in front of them, so a pointer there must not be
  // used to read one. Otherwise the header holds an exact class size, which _calc_idx maps back to
  // the page's index.
  int idx = static_cast<unsigned char*>(ptr) >= m_pages[owner]->_data + MEMPOOL_CHUNK_HEADER
                ? _calc_idx(headerSize(chunk))
                : -1;
  if (idx == -1) {
    CORE_LOG("    --<free> free system memory[idx == -1]! addr:[0x%X]   sizeof(ptr):%d\n", addrLow(ptr), 4);
    return;  // inside a page block: not ours to hand to the system
  }
  if (!m_pages[idx] || free_mem(m_pages[idx], ptr) != 0) {
    CORE_LOG("    --<free> free system memory! addr:[0x%X]   idx:%d   sizeof(ptr):%d\n", addrLow(ptr), idx,
             4);
  }
}

// Resizes by allocating, copying and releasing under one lock, using the page functions directly
// instead of alloc and free, which would take the lock again. old_size must be true, since it
// bounds the copy. A new_size of 0 releases ptr and returns null.
void* MemPool::realloc(void* ptr, _len32_t old_size, _len32_t new_size) {
  if (old_size == new_size) return ptr;
  CAutoLock guard(m_lock);
  int owner = ptr ? _owningPage(ptr) : -1;
  // Header bytes are read only for pointers inside a page block.
  bool poolChunk =
      owner >= 0 && static_cast<unsigned char*>(ptr) >= m_pages[owner]->_data + MEMPOOL_CHUNK_HEADER;
  const unsigned char* chunk = poolChunk ? static_cast<unsigned char*>(ptr) - MEMPOOL_CHUNK_HEADER : nullptr;
  poolChunk = poolChunk && headerMagic(chunk) == MEMPOOL_MAGIC;
  // Growth within the chunk needs no move: 40 to 60 bytes stays in a 64-byte chunk. Shrinking does
  // not take this path and moves the data to a new block.
  if (poolChunk && new_size > old_size && headerSize(chunk) >= new_size) return ptr;

  void* fresh = nullptr;
  if (new_size > 0) {
    int idx = _calc_idx(new_size);
    if (idx != -1) {
      int found;
      mem_page_t* page = _pageFor(idx, &found);
      fresh = page ? alloc_mem(page, new_size) : nullptr;
      if (!fresh) CORE_LOG(">>>> alloc_mem failed with idx:%d\n", idx);
    }
    if (!fresh) {
      fresh = _sysAlloc(new_size);
      CORE_LOG("    ++ AllocMem from system size:%d nidx:%d  addr:[0x%x]\n", new_size, -1, addrLow(fresh));
    }
    // The old block is still untouched here, so after a failure the caller keeps its data and must
    // still release it.
    if (!fresh) return nullptr;
  }
  if (ptr) {
    if (fresh) std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    if (owner < 0) {
      CORE_LOG(" oidx ### Give back memory to system chunk-size:%d   old_size:%d addr:[0x%x]\n", old_size,
               old_size, addrLow(ptr));
      std::free(ptr);
    } else {
      int oidx = poolChunk ? _calc_idx(headerSize(chunk)) : -1;
      if (oidx == -1 || !m_pages[oidx] || free_mem(m_pages[oidx], ptr) != 0) {
        // Inside a page block but not a chunk we handed out: never give it to the system.
        CORE_LOG("    -- Give back memory to system old_size:%d oidx:%d addr:[0x%x]    opage:[0x%x]\n",
                 old_size, oidx, addrLow(ptr), addrLow(oidx >= 0 ? m_pages[oidx] : nullptr));
      }
    }
  }
  return fresh;
}

// Frees the pages with all chunks still handed out, so no pool pointer may be used or freed
// afterwards. Blocks that came from malloc are not tracked and stay valid. The reset lets
// initialize run again.
void MemPool::destroy() {
  for (int i = 0; i < MEMPOOL_MAX_PAGES; ++i) {
    if (m_pages[i]) destroy_page(m_pages[i]);
    m_pages[i] = nullptr;
  }
  m_nFirstIdx = MEMPOOL_MAX_PAGES;
  m_nPageCount = 0;
  m_nEndIdx = 0;
}

// ---- BuffPool ----

int BuffPool::POOL_MODE = 15;

BuffPool* BuffPool::GetInstance() {
  // Created on first use, deleted at process exit.
  static std::unique_ptr<BuffPool> s_instance(new BuffPool());
  return s_instance.get();
}

// Creates no pages: until some are set up through GetPool, _calc_idx returns -1 and requests are
// served by malloc.
BuffPool::BuffPool() {
  Initialize();
}

BuffPool::~BuffPool() {
  Destroy();
}

void BuffPool::Initialize() {
  const char* mode = std::getenv("CODEC_POOL_MODE");
  if (mode && *mode) {
    char* end = nullptr;
    long v = std::strtol(mode, &end, 10);
    // Without leading digits the default stays: "12abc" sets 12, "abc" leaves the mode alone.
    if (end != mode) POOL_MODE = int(v);
  }
}

void BuffPool::Destroy() {
  CORE_LOG("<<<<<<<<<<<<<<<<< !!! Destroy BuffPool !!! >>>>>>>>>>>>>>>\n");
  m_pool.destroy();
}

void* buff_pool_realloc(void* ptr, size_t old_size, size_t new_size) {
  if (new_size > 0xFFFFFFFFu) return nullptr;  // no pool block is that large
  // A larger old block (a system one) still has to be copied from and released.
  if (old_size > 0xFFFFFFFFu) old_size = 0xFFFFFFFFu;
  return BuffPool::GetInstance()->GetPool()->realloc(ptr, _len32_t(old_size), _len32_t(new_size));
}

}  // namespace service
