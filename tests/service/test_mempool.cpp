// Memory pool pages, size classes, system fallback, resizing and the buffer pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Buffer.h"
#include "base/MemPool.h"
#include "platform/syslog.h"

using namespace service;

namespace {
// One capture object is created on first use and kept for the life of the process. Calling this
// again empties it, so references from earlier calls see the cleared log too.
platform::LogCapture& freshCapture() {
  static platform::LogCapture* cap = new platform::LogCapture();
  cap->clear();
  return *cap;
}

// For lines that end in an address or another value that differs from run to run, where an exact
// match is impossible.
bool hasLinePrefix(const platform::LogCapture& cap, const std::string& prefix) {
  for (const auto& t : cap.texts())
    if (t.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Reads the free-list pointer stored just behind the 6-byte chunk header, in the space that user
// data takes once the chunk is handed out. The result is therefore meaningful for free chunks
// only. memcpy is used because offset 6 is not aligned for a pointer.
unsigned char* link(const unsigned char* chunk) {
  unsigned char* next;
  std::memcpy(&next, chunk + 6, sizeof next);
  return next;
}

// The range is half open, so the address just past the last byte is outside. A null page contains
// nothing.
bool inPage(const mem_page_t* page, const void* p) {
  auto* c = static_cast<const unsigned char*>(p);
  return page && c >= page->_data && c < page->_data + page->total_size;
}
}  // namespace

TEST(MemPage, LayoutOfAPage) {
  platform::LogCapture& cap = freshCapture();
  mem_page_t* page = create_page(20, 4);  // raised to 32 bytes and 8 chunks
  ASSERT_NE(nullptr, page);
  EXPECT_EQ(32u, page->chunk_size);
  EXPECT_EQ(8u, page->length);
  // 8 chunks of 32 bytes plus a 6-byte header each: 8 * 38 = 304, which the log line below shows
  // as 0.30 KB.
  EXPECT_EQ(304u, page->total_size);
  EXPECT_EQ(0u, page->used);
  EXPECT_EQ(page->_data, page->free_head);
  EXPECT_TRUE(cap.contains("+ Create page with chunk_size:32,length:8  total_size:0.30KB\n"));

  // Chunks lie 38 bytes apart. For size 32 the header word is 0x11 | 32 << 9 = 0x4011, stored as
  // 11 40 00 00. The free list links each chunk to the next and ends with null.
  for (int i = 0; i < 8; ++i) {
    const unsigned char* c = page->_data + i * 38;
    // Header word 0x11 | size << 9, little-endian, then the magic 0x6767.
    const unsigned char want[6] = {0x11, 0x40, 0x00, 0x00, 0x67, 0x67};
    EXPECT_EQ(0, std::memcmp(want, c, 6)) << i;
    EXPECT_EQ(i < 7 ? c + 38 : nullptr, link(c)) << i;
  }
  void* first = alloc_mem(page, 32);
  // A request for 1 byte uses up a whole chunk. Its user address is one stride plus one header
  // into the page, 38 + 6 = 44.
  void* second = alloc_mem(page, 1);
  EXPECT_EQ(page->_data + 6, first);
  EXPECT_EQ(page->_data + 44, second);
  EXPECT_EQ(2u, page->used);
  EXPECT_EQ(nullptr, alloc_mem(page, 33));  // larger than the chunks
  // A page can be destroyed while chunks are in use; the log line reports the two still out.
  destroy_page(page);
  EXPECT_TRUE(cap.contains("- Destroy page with chunk_size:32,length:8,used:2\n"));

  // The 33-byte case shows that the chunk size is not raised to a power of two. 9 * 39 is 351 and
  // the total comes out as 352, while the other three are exactly length * (chunk + 6).
  struct {
    unsigned chunk, length, total;
  } sizes[] = {{33, 9, 352}, {32, 8, 304}, {64, 10, 700}, {1000, 8, 8048}};
  for (auto s : sizes) {
    mem_page_t* p = create_page(s.chunk, s.length);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(s.total, p->total_size) << s.chunk << "x" << s.length;
    destroy_page(p);
  }
  // The largest size 23 bits can hold is 8388607, and 1 << 23 is one more.
  EXPECT_EQ(nullptr, create_page(1u << 23, 8));  // does not fit the 23-bit size field
}

TEST(MemPage, FreeListStaysSorted) {
  mem_page_t* page = create_page(32, 8);
  void* c[5];
  for (auto& p : c) p = alloc_mem(page, 32);
  // Freed in the order 3, 1, 2, yet the list must read 1, 2, 3. Freeing therefore inserts by
  // address and does not simply push to the front.
  EXPECT_EQ(0, free_mem(page, c[3]));
  EXPECT_EQ(0, free_mem(page, c[1]));
  EXPECT_EQ(0, free_mem(page, c[2]));
  EXPECT_EQ(2u, page->used);
  unsigned char* h = page->free_head;
  EXPECT_EQ(static_cast<unsigned char*>(c[1]) - 6, h);
  EXPECT_EQ(static_cast<unsigned char*>(c[2]) - 6, link(h));
  EXPECT_EQ(static_cast<unsigned char*>(c[3]) - 6, link(link(h)));
  // The lowest free address comes out first.
  EXPECT_EQ(c[1], alloc_mem(page, 8));
  EXPECT_EQ(c[2], alloc_mem(page, 8));
  EXPECT_EQ(c[3], alloc_mem(page, 8));
  // With the three freed chunks used up, the list continues with the sixth chunk, which has not
  // been handed out before: 5 * 38 + 6 = 196 bytes into the page.
  EXPECT_EQ(page->_data + 5 * 38 + 6, alloc_mem(page, 8));
  destroy_page(page);
}

TEST(MemPage, RefusesForeignPointers) {
  platform::LogCapture& cap = freshCapture();
  mem_page_t* page = create_page(32, 8);
  unsigned char* p = static_cast<unsigned char*>(alloc_mem(page, 32));
  int outside = 0;
  // An address on the stack, then one behind the end of the page: both are refused by range.
  EXPECT_EQ(-1, free_mem(page, &outside));
  EXPECT_EQ(-1, free_mem(page, page->_data + page->total_size + 6));
  EXPECT_EQ(-1, free_mem(page, p + 1));  // not the start of a chunk
  // The magic is the last two header bytes, directly before the user address. Low byte first, 34
  // 12 reads as 0x1234 in the log.
  p[-2] = 0x34;
  p[-1] = 0x12;
  EXPECT_EQ(-1, free_mem(page, p));
  EXPECT_TRUE(cap.contains(" !!! [DANGER] Invalid magic number:0x1234\n"));
  // The magic is restored, because the chunk would otherwise be refused and the page would still
  // count it as used.
  p[-2] = p[-1] = 0x67;
  EXPECT_EQ(0, free_mem(page, p));
  EXPECT_EQ(-1, free_mem(page, p));  // already free
  EXPECT_EQ(0u, page->used);
  destroy_page(page);
}

TEST(MemPool, InitializeAndSizeClasses) {
  platform::LogCapture& cap = freshCapture();
  MemPool pool;
  EXPECT_TRUE(cap.contains("---------- chunk-header-size:6\n"));
  // 256 means that there is no page yet; it is one past the largest index a page can have.
  EXPECT_EQ(256u, pool.first_index());
  EXPECT_EQ(-1, pool._calc_idx(1));
  // The limits are 1 to 256 pages and at least 8 chunks a page, so each pair breaks one limit by
  // its closest value or by zero.
  for (auto bad :
       {std::make_pair(0, 16), std::make_pair(257, 16), std::make_pair(4, 0), std::make_pair(4, 7)})
    EXPECT_EQ(-1, pool.initialize(_len16_t(bad.first), _len32_t(bad.second)))
        << bad.first << "," << bad.second;
  ASSERT_EQ(0, pool.initialize(4, 16));
  EXPECT_TRUE(cap.contains(">>>>>> Allocating memory pages....<<<<<<:\n"));
  // Page i holds chunks of 32 << i bytes, so page 2 has 128. With 16 chunks that is 16 * 134 =
  // 2144 bytes, or 2.09 KB.
  EXPECT_TRUE(cap.contains(" > page:2|size: 128|page mem size:2.09K \n"));
  EXPECT_EQ(-1, pool.initialize(4, 16));  // already has pages
  EXPECT_EQ(0u, pool.first_index());
  EXPECT_EQ(4u, pool.page_count());
  // The sizes sit on both sides of the class limits: 32 still fits page 0 and 33 goes to page 1.
  // The largest chunk of four pages is 256 bytes, so 257 has no class.
  struct {
    unsigned size;
    int idx;
  } classes[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {256, 3}, {257, -1}};
  for (auto c : classes) EXPECT_EQ(c.idx, pool._calc_idx(c.size)) << c.size;
}

TEST(MemPool, AllocFallsBackToTheSystem) {
  MemPool pool;
  ASSERT_EQ(0, pool.initialize(4, 16));
  platform::LogCapture& cap = freshCapture();
  // 50 bytes round up to the 64-byte class, page 1.
  void* p = pool.alloc(50);
  EXPECT_TRUE(inPage(pool.page(1), p));
  void* big = pool.alloc(300);
  EXPECT_FALSE(inPage(pool.page(3), big));
  EXPECT_TRUE(cap.contains("    ++ AllocMem from system size:300 (reason:size not in the pool)\n"));
  std::memset(big, 0xAB, 300);

  std::vector<void*> chunks{p};
  // p already holds one chunk, so 15 more fill the page of 16.
  for (int i = 1; i < 16; ++i) chunks.push_back(pool.alloc(50));
  for (void* c : chunks) EXPECT_TRUE(inPage(pool.page(1), c));
  EXPECT_EQ(16u, pool.page(1)->used);
  void* seventeenth = pool.alloc(50);
  ASSERT_NE(nullptr, seventeenth);
  EXPECT_FALSE(inPage(pool.page(1), seventeenth));
  EXPECT_TRUE(
      cap.contains("    ++ AllocMem from system size:50 (reason:page is full!) used:16  length:16\n"));

  cap.clear();
  // Blocks from the system go back through the same free call. The page count below drops to 0
  // from the 16 pool chunks alone.
  pool.free(seventeenth);
  pool.free(big);
  EXPECT_TRUE(hasLinePrefix(cap, "    --<free> free system memory[idx == -1]! addr:[0x"));
  for (void* c : chunks) pool.free(c);
  EXPECT_EQ(0u, pool.page(1)->used);
  pool.free(nullptr);
  // Chunks are whole and independent.
  std::set<void*> distinct;
  for (int i = 0; i < 16; ++i) {
    void* c = pool.alloc(64);
    std::memset(c, i, 64);
    distinct.insert(c);
  }
  EXPECT_EQ(16u, distinct.size());
  for (void* c : distinct) pool.free(c);
}

TEST(MemPool, DoubleFreeDoesNotDuplicateAChunk) {
  MemPool pool;
  ASSERT_EQ(0, pool.initialize(1, 8));
  void* a = pool.alloc(10);
  void* b = pool.alloc(10);
  pool.free(a);
  platform::LogCapture& cap = freshCapture();
  // The second free finds no chunk in use at this address and must not put it on the free list
  // again. The count stays at 1, for b.
  pool.free(a);
  EXPECT_TRUE(hasLinePrefix(cap, "    --<free> free system memory! addr:[0x"));
  EXPECT_EQ(1u, pool.page(0)->used);
  void* c = pool.alloc(10);
  void* d = pool.alloc(10);
  // If the chunk were on the list twice, these two requests would return the same address.
  EXPECT_NE(c, d);
  pool.free(b);
  pool.free(c);
  pool.free(d);
}

TEST(MemPool, PagesAddedOneByOne) {
  platform::LogCapture& cap = freshCapture();
  {
    MemPool pool;
    EXPECT_EQ(-1, pool.init_page(256, 8));
    EXPECT_EQ(-1, pool.init_page(-1, 8));
    EXPECT_EQ(-1, pool.init_page(2, 7));  // short page of a small class
    EXPECT_EQ(0, pool.init_page(2, 8));
    EXPECT_EQ(-1, pool.init_page(2, 8));  // taken
    EXPECT_EQ(2u, pool.first_index());
    EXPECT_EQ(0, pool.init_page(5, 2));  // 1024-byte class may be short; raised to 8
    EXPECT_EQ(8u, pool.page(5)->length);
    EXPECT_EQ(0, pool.init_page(0, 8));
    EXPECT_EQ(0u, pool.first_index());
    // Requests are served from the slots first_index to first_index + page_count - 1. Three pages
    // starting at 0 give 0 to 2, so page 5 lies outside that range.
    EXPECT_EQ(3u, pool.page_count());
    // Range 0..2 now: a request for the missing 64-byte class takes the next page up.
    void* p = pool.alloc(50);
    EXPECT_TRUE(inPage(pool.page(2), p));
    EXPECT_TRUE(cap.contains(" alloc with size:50 but a bigger chunk is allocated size:128\n"));
    pool.free(p);
    // The chunk goes back to the page it came from, although a size of 50 would normally belong to
    // page 1.
    EXPECT_EQ(0u, pool.page(2)->used);
  }
  {
    MemPool pool;
    EXPECT_EQ(0, pool.init_page(0, 8));
    EXPECT_EQ(0, pool.init_page(3, 8));
    // Range 0..1: the 64-byte slot is missing with nothing above it in range.
    cap.clear();
    // A gap with no larger page in range gives null; this case does not fall back to the system.
    EXPECT_EQ(nullptr, pool.alloc(50));
    EXPECT_TRUE(cap.contains("!!! WTF!! invalid page pointer with index[1]\n"));
  }
  {
    MemPool pool;
    // 100 bytes belong to the 128-byte class, which is index 2.
    EXPECT_EQ(0, pool.init_page_by_size(100, 8));
    EXPECT_NE(nullptr, pool.page(2));
    EXPECT_EQ(-1, pool.init_page_by_size(1 << 30, 8));  // a class too large to build
  }
}

TEST(MemPool, Realloc) {
  MemPool pool;
  ASSERT_EQ(0, pool.initialize(4, 16));
  unsigned char* p = static_cast<unsigned char*>(pool.alloc(20));
  ASSERT_TRUE(inPage(pool.page(0), p));
  // The values start at 1, so memory that merely happens to be zero cannot pass for copied data.
  for (int i = 0; i < 20; ++i) p[i] = static_cast<unsigned char>(i + 1);
  EXPECT_EQ(p, pool.realloc(p, 20, 20));
  EXPECT_EQ(p, pool.realloc(p, 20, 30));  // still fits its chunk

  // 40 bytes no longer fit a 32-byte chunk, so the data moves to page 1 and the old chunk is
  // released. The use counts show both halves of the move.
  unsigned char* q = static_cast<unsigned char*>(pool.realloc(p, 20, 40));
  ASSERT_TRUE(inPage(pool.page(1), q));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i + 1, q[i]);
  EXPECT_EQ(0u, pool.page(0)->used);
  EXPECT_EQ(1u, pool.page(1)->used);

  platform::LogCapture& cap = freshCapture();
  unsigned char* s = static_cast<unsigned char*>(pool.realloc(q, 40, 1000));
  EXPECT_TRUE(hasLinePrefix(cap, "    ++ AllocMem from system size:1000 nidx:-1  addr:[0x"));
  EXPECT_EQ(0u, pool.page(1)->used);
  // The old size was given as 40, but 20 bytes were ever written, so the check stops there.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i + 1, s[i]);

  cap.clear();
  // Shrinking from a system block back into the pool copies the new size of 10 bytes, since
  // copying the old 1000 would overrun the 32-byte chunk.
  unsigned char* back = static_cast<unsigned char*>(pool.realloc(s, 1000, 10));
  EXPECT_TRUE(inPage(pool.page(0), back));
  EXPECT_TRUE(hasLinePrefix(cap, " oidx ### Give back memory to system chunk-size:"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, back[i]);

  // A new size of 0 acts as free and returns null, which here does not mean failure.
  EXPECT_EQ(nullptr, pool.realloc(back, 10, 0));
  EXPECT_EQ(0u, pool.page(0)->used);
  void* fresh = pool.realloc(nullptr, 0, 100);
  EXPECT_NE(nullptr, fresh);
  EXPECT_EQ(1u, pool.page(2)->used);
  pool.free(fresh);
}

TEST(MemPool, ExhaustedPageInReallocFallsBack) {
  MemPool pool;
  ASSERT_EQ(0, pool.initialize(1, 8));
  std::vector<void*> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.alloc(32));
  platform::LogCapture& cap = freshCapture();
  // A null old pointer makes realloc act as alloc. The one page is full, so the log records the
  // failed attempt and the block comes from the system instead.
  void* p = pool.realloc(nullptr, 0, 16);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(cap.contains(">>>> alloc_mem failed with idx:0\n"));
  EXPECT_FALSE(inPage(pool.page(0), p));
  pool.free(p);
  for (void* c : held) pool.free(c);
}

TEST(MemPool, DestroyAndConcurrentUse) {
  MemPool pool;
  ASSERT_EQ(0, pool.initialize(3, 64));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&pool, t] {
      for (int round = 0; round < 200; ++round) {
        void* mine[8];
        for (int i = 0; i < 8; ++i) {
          // Sizes run from 16 to 135. They touch all three classes of 32, 64 and 128 bytes, and
          // those above 128 go to the system, so pool and fallback are mixed across threads.
          unsigned size = 16u + unsigned((t * 37 + i * 11 + round) % 120);
          mine[i] = pool.alloc(size);
          ASSERT_NE(nullptr, mine[i]);
          std::memset(mine[i], t, size);
        }
        for (int i = 0; i < 8; ++i) {
          // Each thread fills its blocks with its own number. A different value here would mean
          // that a block was handed to two threads at once.
          ASSERT_EQ(t, static_cast<unsigned char*>(mine[i])[0]);
          pool.free(mine[i]);
        }
      }
    });
  for (auto& th : ts) th.join();
  // At most 4 * 8 = 32 blocks are out at a time, fewer than the 64 in a page. A count other than 0
  // would mean that an update was lost between threads.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, pool.page(i)->used) << i;
  pool.destroy();
  EXPECT_EQ(256u, pool.first_index());
  EXPECT_EQ(0u, pool.page_count());
  EXPECT_EQ(nullptr, pool.page(0));
}

TEST(BuffPool, ServesBuffersFromTheSystemWithoutPages) {
  // Initialize takes the mode from the environment, so the variable has to be set first. It is
  // removed again below so that later code does not see it.
  setenv("CODEC_POOL_MODE", "7", 1);
  BuffPool::GetInstance()->Initialize();
  EXPECT_EQ(7, BuffPool::POOL_MODE);
  unsetenv("CODEC_POOL_MODE");
  EXPECT_EQ(BuffPool::GetInstance(), BuffPool::GetInstance());

  void* p = buff_pool_realloc(nullptr, 0, 100);
  ASSERT_NE(nullptr, p);
  std::memset(p, 1, 100);
  EXPECT_EQ(nullptr, buff_pool_realloc(p, 100, 0));

  // A byte buffer running on the pool.
  std::string data(5000, 'q');
  {
    CBuffer b;
    // Set before the first Add, so the buffer has no memory from another allocator that the pool
    // would have to take over.
    b._set_realloc_func(buff_pool_realloc);
    ASSERT_EQ(5000, b.Add(data.data(), data.size()));
    b.Drain(100);
    ASSERT_EQ(5000, b.Add(data.data(), data.size()));
    // 5000 added, 100 drained and 5000 added make 9900, so 9899 is the last valid offset.
    EXPECT_EQ(9900u, b.GetLength());
    EXPECT_EQ('q', *b.Peek<char>(9899));
  }
}

TEST(BuffPool, SizesBeyond32Bits) {
  // Cut to 32 bits this size would read as 1 GiB, so a narrowing on the way to the pool could turn
  // a refusal into a successful but far too small block.
  const size_t kFiveGiB = size_t(5) << 30;
  EXPECT_EQ(nullptr, buff_pool_realloc(nullptr, 0, kFiveGiB));  // no pool block is that large
  // Taken from malloc directly, so the pool has to treat it as a system block and not as one of
  // its chunks.
  unsigned char* p = static_cast<unsigned char*>(std::malloc(200));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 200; ++i) p[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(nullptr, buff_pool_realloc(p, 200, kFiveGiB));  // refused: p stays valid
  EXPECT_EQ(199, p[199]);
  // A system block recorded as larger than 4 GiB is still copied from and released.
  unsigned char* q = static_cast<unsigned char*>(buff_pool_realloc(p, kFiveGiB, 100));
  ASSERT_NE(nullptr, q);
  ASSERT_NE(p, q);
  // The old size was claimed to be 5 GiB while the block has 200 bytes. The copy is limited by the
  // new size of 100, so it stays inside the block.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, q[i]);
  void* r = std::malloc(64);
  EXPECT_EQ(nullptr, buff_pool_realloc(r, kFiveGiB, 0));  // released, not handed back
  EXPECT_EQ(nullptr, buff_pool_realloc(q, 100, 0));
}

TEST(BuffPool, DestroyLogs) {
  platform::LogCapture& cap = freshCapture();
  // This tears down the shared instance, so the test stands last in its suite; gtest runs a suite
  // in order of definition unless told to shuffle.
  BuffPool::GetInstance()->Destroy();
  EXPECT_TRUE(cap.contains("<<<<<<<<<<<<<<<<< !!! Destroy BuffPool !!! >>>>>>>>>>>>>>>\n"));
}
