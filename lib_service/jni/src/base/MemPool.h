// Size-class memory pool: up to 256 pages, page i cut into equal chunks of
// 32 << i bytes. What fits no page, or finds its page full, comes from the C
// allocator. Each pool chunk carries a 6-byte header (flags, size, magic).
#pragma once
#include <cstddef>
#include <cstdint>

#include "thread/Critical.h"

namespace service {

typedef uint16_t _len16_t;
typedef uint32_t _len32_t;

const unsigned MEMPOOL_CHUNK_HEADER = 6;
const uint16_t MEMPOOL_MAGIC = 0x6767;
const int MEMPOOL_MAX_PAGES = 256;

#pragma pack(push, 1)
struct mem_page_t {
  uint32_t chunk_size;
  uint32_t total_size;
  uint32_t length;
  uint32_t used;
  unsigned char* _data;
  unsigned char* free_head;  // first free chunk (its header), null when full
  uint32_t reserved;
};
#pragma pack(pop)

mem_page_t* create_page(unsigned chunk_size, unsigned length);
void destroy_page(mem_page_t* page);
void* alloc_mem(mem_page_t* page, _len32_t size);
int free_mem(mem_page_t* page, void* ptr);

class MemPool {
 public:
  MemPool();
  virtual ~MemPool();

  int initialize(_len16_t page_count, _len32_t page_len);
  int init_page(int index, unsigned length);
  int init_page_by_size(int size, unsigned length);
  int _calc_idx(unsigned size) const;
  void* alloc(_len32_t size);
  void free(void* ptr);
  void* realloc(void* ptr, _len32_t old_size, _len32_t new_size);
  void destroy();

  const mem_page_t* page(int index) const {
    return (index >= 0 && index < MEMPOOL_MAX_PAGES) ? m_pages[index] : nullptr;
  }
  unsigned page_count() const { return m_nPageCount; }
  unsigned first_index() const { return m_nFirstIdx; }

 private:
  mem_page_t* _pageFor(int idx, int* found) const;
  int _owningPage(const void* ptr) const;
  void* _sysAlloc(_len32_t size);

  mem_page_t* m_pages[MEMPOOL_MAX_PAGES];
  uint16_t m_nPageCount;
  uint16_t m_nFirstIdx;
  uint16_t m_nEndIdx;  // one past the highest page present (ownership scans)
  CCriticalLinux m_lock;
};

// The process-wide pool behind buff_pool_realloc.
class BuffPool {
 public:
  static BuffPool* GetInstance();
  virtual ~BuffPool();
  MemPool* GetPool() { return &m_pool; }
  void Initialize();
  void Destroy();

  static int POOL_MODE;  // from CODEC_POOL_MODE; informational only

 private:
  BuffPool();
  MemPool m_pool;
};

// Storage function for CBuffer::_set_realloc_func, served by the buffer pool.
void* buff_pool_realloc(void* ptr, size_t old_size, size_t new_size);

}  // namespace service
