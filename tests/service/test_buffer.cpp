// CBuffer: growth, compaction, draining, shrinking, sockets, failures and contract checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/Buffer.h"
#include "platform/syslog.h"

using service::CBuffer;

namespace {

// Tests a byte queue held in a single block: appends go to the tail, drains advance the start of
// the unread bytes, and the gap left in front (the misalignment) is reclaimed by moving the data
// down. The helpers make repeatable data, collect log lines, replace the storage function to force
// failures or record sizes, and open a local TCP pair. Most checks combine a returned count with
// the capacity, the misalignment and the unread bytes. The functions before the death tests each
// break one precondition.
std::string contents(const CBuffer& b) {
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(b)), b.GetLength());
}

// Steps through the alphabet by 7, which shares no factor with 26, so letters repeat after 26
// places and a shifted block shows up. The seed moves the start: seed 0 begins "aho", seed 1
// "bip".
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// One capture for the whole run, cleared per use: captures made and dropped on
// the stack would hand their mutex's address to later locks.
platform::LogCapture& freshCapture() {
  // Kept for the life of the process and never deleted. A second call clears the lines an earlier
  // reference could still see, as both name the same object.
  static platform::LogCapture* cap = new platform::LogCapture();
  cap->clear();
  return *cap;
}

// Matches the start of a line, for messages whose end varies from run to run, such as those with
// an address.
bool hasLinePrefix(const platform::LogCapture& cap, const std::string& prefix) {
  for (const auto& t : cap.texts())
    if (t.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Storage functions that fail, or record what they were asked.
void* failing_realloc(void* ptr, size_t, size_t new_size) {
  // Size 0 is a request to release, which has to work so that the destructor can free a block
  // obtained before this function was installed.
  if (new_size == 0) {
    std::free(ptr);
    return nullptr;
  }
  return nullptr;
}

struct AllocCall {
  size_t old_size, new_size;
};
// Global because the storage function gets no context argument; tests that use it clear it first.
std::vector<AllocCall> g_calls;
void* recording_realloc(void* ptr, size_t old_size, size_t new_size) {
  g_calls.push_back({old_size, new_size});
  return service::default_realloc(ptr, old_size, new_size);
}

// A connected TCP pair on 127.0.0.1.
struct TcpPair {
  // -1 marks a socket not opened, which the destructor then skips.
  int a = -1, b = -1;
  TcpPair() {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(ls, 1));
    // The port was left at 0, so the kernel chose a free one; reading the address back gives
    // connect the real port.
    EXPECT_EQ(0, getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len));
    a = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so connect and accept can follow
    // each other in one thread.
    EXPECT_EQ(0, connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    b = accept(ls, nullptr, nullptr);
    close(ls);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t r = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(r, 0);
    done += size_t(r);
  }
}

// Waits until fd has n bytes to read.
void waitReadable(int fd, int n) {
  // Polls 5000 times at 2 ms, about 10 seconds, before failing. A fatal failure here ends this
  // helper, not the test that called it.
  for (int i = 0; i < 5000; ++i) {
    int waiting = 0;
    ioctl(fd, FIONREAD, &waiting);
    if (waiting >= n) return;
    usleep(2000);
  }
  FAIL() << "bytes did not arrive";
}

}  // namespace

TEST(Buffer, GrowsByDoublingFrom256) {
  CBuffer b;
  EXPECT_EQ(nullptr, b.GetOrigBuf());
  EXPECT_EQ(0u, b.TotalLen());
  EXPECT_EQ(10, b.Add(pattern(10).data(), 10));
  EXPECT_EQ(256u, b.TotalLen());

  CBuffer c;
  // 300 bytes do not fit in 256, so the first allocation is already the doubled 512.
  EXPECT_EQ(300, c.Add(pattern(300).data(), 300));
  EXPECT_EQ(512u, c.TotalLen());
  EXPECT_EQ(pattern(300), contents(c));

  // Only ever 256 * 2^k.
  CBuffer d;
  size_t caps[] = {256, 512, 1024, 2048, 4096, 8192};
  std::string all;
  // 40 pieces of 97 bytes make 3880, so the buffer grows through several capacities; each piece
  // has its own seed, so one lost or swapped in a move would show.
  for (int i = 0; i < 40; ++i) {
    std::string p = pattern(97, i);
    all += p;
    ASSERT_EQ(97, d.Add(p.data(), p.size()));
    bool ok = false;
    for (size_t cap : caps) ok = ok || d.TotalLen() == cap;
    EXPECT_TRUE(ok) << d.TotalLen();
  }
  EXPECT_EQ(all, contents(d));
}

TEST(Buffer, EmptyAppendsAllocateNothing) {
  CBuffer b;
  EXPECT_EQ(0, b.Add("x", 0));
  EXPECT_EQ(0, b.Add(""));
  EXPECT_EQ(nullptr, b.GetOrigBuf());
  EXPECT_EQ(0u, b.TotalLen());
  EXPECT_EQ(1, b.Add('z'));
  EXPECT_EQ(3, b.Add("abc"));
  CBuffer whole;
  // Appends all unread bytes of the other buffer: 1 from the char overload and 3 from the string.
  EXPECT_EQ(4, whole.Add(b));
  EXPECT_EQ("zabc", contents(whole));
}

TEST(Buffer, AppendCompactsInsteadOfGrowing) {
  CBuffer b;
  std::string head = pattern(100, 1), kept = pattern(100, 2), more = pattern(100, 3);
  b.Add(head.data(), 100);
  b.Add(kept.data(), 100);
  b.Drain(100);
  ASSERT_EQ(256u, b.TotalLen());
  ASSERT_EQ(100u, b.GetMisalign());
  // The tail has 256 - 200 = 56 bytes free; counting the 100 drained ones it is 256 - 100 = 156.
  // The next 100 bytes fit the second figure but not the first, so the data is moved down instead
  // of the block growing.
  EXPECT_EQ(56u, b.GetFreeLength());
  EXPECT_EQ(156u, b.GetAlignedFreeLength());
  EXPECT_EQ(100, b.Add(more.data(), 100));
  EXPECT_EQ(256u, b.TotalLen());
  EXPECT_EQ(0u, b.GetMisalign());
  EXPECT_EQ(b.GetOrigBuf(), static_cast<const unsigned char*>(b));
  EXPECT_EQ(kept + more, contents(b));
}

TEST(Buffer, CompactionOfDisjointRangesIsLogged) {
  platform::LogCapture& cap = freshCapture();
  CBuffer b;
  std::string s = pattern(200);
  b.Add(s.data(), 200);
  b.Drain(150);  // 50 unread behind 150 consumed
  // The tail has 56 bytes free, so the 50 unread bytes move from offset 150 to 0. Source and
  // target don't overlap, which is the case that gets logged.
  EXPECT_EQ(150, b.Add(pattern(150, 5).data(), 150));
  EXPECT_EQ(256u, b.TotalLen());
  EXPECT_TRUE(cap.contains(" m_nMisalign > m_nOffset, use memcpy to tidy memories!\n"));
  EXPECT_EQ(s.substr(150) + pattern(150, 5), contents(b));
}

TEST(Buffer, Reserve) {
  CBuffer b;
  b.Add("0123456789", 10);
  b.Drain(10);
  ASSERT_EQ(256u, b.TotalLen());
  // Everything was drained, so the whole block is free and no growth is needed; 300 then exceeds
  // it and doubles the capacity.
  EXPECT_EQ(256, b.Reserve(256));
  EXPECT_EQ(256u, b.TotalLen());
  EXPECT_EQ(512, b.Reserve(300));
  EXPECT_EQ(512u, b.TotalLen());

  // Writing after Reserve and committing with _adjust.
  long room = b.Reserve(5);
  ASSERT_GE(room, 5);
  // addr(GetLength()) is the first free byte. The bytes written there do not count as content
  // until _adjust raises the length.
  std::memcpy(b.addr(b.GetLength()), "hello", 5);
  b._adjust(5);
  EXPECT_EQ("hello", contents(b));

  // Compaction branch: returns the aligned free length.
  CBuffer c;
  c.Add(pattern(200).data(), 200);
  c.Drain(190);
  // 10 bytes are unread and the tail has 56 free, too few for 100; after moving them down, 256 -
  // 10 = 246 are free.
  EXPECT_EQ(246, c.Reserve(100));
  EXPECT_EQ(0u, c.GetMisalign());
  EXPECT_EQ(pattern(200).substr(190), contents(c));
}

TEST(Buffer, DrainEmptiesAndRealigns) {
  // Four bytes are left after the first drain, so each of these counts asks for more than there
  // is. The buffer must then be empty with its start back at the front of the block.
  for (size_t n : {size_t(5), size_t(6), size_t(1000), static_cast<size_t>(-1)}) {
    CBuffer b;
    b.Add("abcdef", 6);
    b.Drain(2);
    b.Drain(n);
    if (n < 4) {
      EXPECT_EQ(std::string("abcdef").substr(2 + n), contents(b));
      continue;
    }
    EXPECT_EQ(0u, b.GetLength());
    EXPECT_EQ(0u, b.GetMisalign());
    EXPECT_EQ(b.GetOrigBuf(), static_cast<const unsigned char*>(b));
  }
}

TEST(Buffer, DrainRange) {
  // The result is the number of bytes removed, except at pos 0, where the requested count comes
  // back: 50 for a buffer of ten.
  struct Case {
    size_t pos, n;
    long result;
    const char* after;
  } cases[] = {
      {3, 0, -1, "0123456789"},  // n == 0
      {0, 4, 4, "456789"},       // pos 0 is Drain(n)
      {0, 50, 50, ""},           // ... and reports n even past the end
      {10, 2, 0, "0123456789"},  // pos at the end
      {12, 2, 0, "0123456789"},  // pos beyond
      {2, 3, 3, "0156789"},      // middle
      {7, 10, 3, "0123456"},     // runs past the end: only to the end
      {1, static_cast<size_t>(-1), 9, "0"},
  };
  for (const auto& c : cases) {
    CBuffer b;
    b.Add("xx0123456789", 12);
    // Leaves two consumed bytes in front, so positions must count from the first unread byte, not
    // from the start of the block.
    b.Drain(2);  // a misaligned start must not matter
    EXPECT_EQ(c.result, b.Drain(c.pos, c.n)) << c.pos << "," << c.n;
    EXPECT_EQ(c.after, contents(b)) << c.pos << "," << c.n;
  }
}

TEST(Buffer, DrainRangeLogsOnlyForDisjointMoves) {
  {
    platform::LogCapture& cap = freshCapture();
    CBuffer b;
    b.Add("0123456789", 10);
    // Removing offsets 1 and 2 leaves the 7 bytes from offset 3, which move to offset 1 and
    // overlap their old place.
    b.Drain(1, 2);  // moves 7 bytes over a 2-byte gap: overlapping
    EXPECT_EQ("03456789", contents(b));
    EXPECT_FALSE(cap.contains(" len > move_len ,use memcpy to tidy memories!\n"));
  }
  {
    platform::LogCapture& cap = freshCapture();
    CBuffer b;
    b.Add("0123456789", 10);
    // The 3 bytes from offset 7 go to offsets 1 to 3, clear of where they were.
    b.Drain(1, 6);  // moves 3 bytes over a 6-byte gap
    EXPECT_EQ("0789", contents(b));
    EXPECT_TRUE(cap.contains(" len > move_len ,use memcpy to tidy memories!\n"));
  }
}

TEST(Buffer, ShrinksDrainedLargeBuffer) {
  std::string big = pattern(40000);
  {
    platform::LogCapture& cap = freshCapture();
    CBuffer b;
    b.Add(big.data(), big.size());
    ASSERT_EQ(65536u, b.TotalLen());
    b.Drain(39000);
    // 1000 bytes remain, so the block is cut to the default threshold of 32768 and the data copied
    // to its front.
    EXPECT_EQ(32768u, b.TotalLen());
    EXPECT_EQ(big.substr(39000), contents(b));
    EXPECT_EQ(0u, b.GetMisalign());
    EXPECT_TRUE(hasLinePrefix(
        cap, ">>>>>>>>>> shrink buffer: new_size:32768,m_nOffset:1000  m_nTotalLen:65536   old:0x"));
  }
  {
    CBuffer b;
    b.Add(big.data(), big.size());
    // 31 * 1024 = 31744 unread bytes are more than 32768 - 2048 = 30720, so the block keeps its
    // size.
    b.Drain(40000 - 31 * 1024);  // 31 KiB unread: within the 2048-byte hysteresis
    EXPECT_EQ(65536u, b.TotalLen());
  }
}

TEST(Buffer, ShrinkRuleAtTheThreshold) {
  std::string s = pattern(20000);
  // Capacity equal to the threshold: Drain(n) leaves it, Drain(pos, n) re-cuts it.
  CBuffer a;
  a.Add(s.data(), s.size());
  ASSERT_EQ(32768u, a.TotalLen());
  platform::LogCapture& cap = freshCapture();
  a.Drain(100);
  EXPECT_FALSE(hasLinePrefix(cap, ">>>>>>>>>> shrink buffer:"));
  // The capacity is the same before and after, so the log line is what shows that the block was
  // replaced.
  a.Drain(10, 100);
  EXPECT_EQ(32768u, a.TotalLen());
  EXPECT_TRUE(
      hasLinePrefix(cap, ">>>>>>>>>> shrink buffer: new_size:32768,m_nOffset:19800  m_nTotalLen:32768"));
  // The first drain took offsets 0 to 99; the second kept the next 10 and took 110 to 209.
  EXPECT_EQ(s.substr(100, 10) + s.substr(210), contents(a));
}

TEST(Buffer, ShrinkThreshold) {
  struct {
    // The threshold is rounded up to 256 times a power of two: 257 gives 512 and 5000 gives 8192.
    size_t in, out;
  } cases[] = {{0, 256}, {100, 256}, {256, 256}, {257, 512}, {2048, 2048}, {5000, 8192}, {32768, 32768}};
  for (auto c : cases) {
    CBuffer b;
    EXPECT_EQ(c.out, b._set_shrink_threshold(c.in)) << c.in;
  }
  // A threshold of 2048 or less never shrinks anything.
  CBuffer b;
  b._set_shrink_threshold(2048);
  b.Add(pattern(5000).data(), 5000);
  // Even a completely drained buffer keeps its 8192 bytes at this threshold.
  b.Drain(static_cast<size_t>(-1));
  EXPECT_EQ(8192u, b.TotalLen());
  // A low threshold above 2048 does.
  CBuffer c;
  c._set_shrink_threshold(4096);
  c.Add(pattern(5000).data(), 5000);
  // 1000 bytes remain of a capacity of 8192, well under 4096 - 2048, so the block shrinks to the
  // threshold.
  c.Drain(4000);
  EXPECT_EQ(4096u, c.TotalLen());
  EXPECT_EQ(pattern(5000).substr(4000), contents(c));
}

TEST(Buffer, PeekAndAddr) {
  CBuffer b;
  b.Add("abcdef", 6);
  b.Drain(2);
  EXPECT_EQ('c', *b.Peek<char>(0));
  EXPECT_EQ('f', *b.Peek<unsigned char>(3));
  // Position 4 is one past the last unread byte: it yields an address for comparing or writing,
  // but there is no content to read there. Position 5 gives null.
  EXPECT_EQ(b.addr(b.GetLength()), reinterpret_cast<const unsigned char*>(b.Peek<char>(4)));
  EXPECT_EQ(nullptr, b.Peek<char>(5));
  CBuffer empty;
  EXPECT_EQ(nullptr, empty.Peek<char>(1));
}

TEST(Buffer, RemoveIntoMemoryAndBuffer) {
  CBuffer b;
  b.Add("hello world", 11);
  char out[32] = {};
  EXPECT_EQ(5, b.Remove(out, 5));
  EXPECT_EQ("hello", std::string(out, 5));
  EXPECT_EQ(" world", contents(b));

  CBuffer dst;
  dst.Add(">", 1);
  EXPECT_EQ(3, b.Remove(&dst, 3));
  EXPECT_EQ("> wo", contents(dst));
  EXPECT_EQ("rld", contents(b));
  // Asks for 100 and gets the 3 that are left; the return value is the number moved.
  EXPECT_EQ(3, b.Remove(&dst, 100));
  EXPECT_EQ("> world", contents(dst));
  EXPECT_EQ(0u, b.GetLength());
  EXPECT_EQ(0, b.Remove(out, 4));
  // The cast selects the buffer overload, which reports null as -1; the raw memory overload aborts
  // instead, as the death tests show.
  EXPECT_EQ(-1, b.Remove(static_cast<CBuffer*>(nullptr), 4));
}

TEST(Buffer, RemoveKeepsSourceWhenDestinationCannotGrow) {
  CBuffer src, dst;
  src.Add("payload", 7);
  dst._set_realloc_func(failing_realloc);
  // dst has no block yet, so its first allocation fails. The source must not be drained until the
  // append has succeeded, or the bytes would be lost.
  EXPECT_EQ(-1, src.Remove(&dst, 7));
  EXPECT_EQ("payload", contents(src));
  EXPECT_EQ(0u, dst.GetLength());
}

TEST(Buffer, FailedGrowthLeavesBufferUnchanged) {
  CBuffer b;
  b.Add("abc", 3);
  b.Drain(1);
  b._set_realloc_func(failing_realloc);
  std::string big = pattern(1000);
  // A failed reallocation leaves the old block valid and still owned, so each of these calls
  // returns -1 with pointer, capacity and content as before.
  EXPECT_EQ(-1, b.Add(big.data(), big.size()));
  EXPECT_EQ(-1, b.Add(big.c_str()));
  EXPECT_EQ(-1, b.Reserve(1000));
  EXPECT_EQ(-1, b.Create(1000));
  EXPECT_EQ("bc", contents(b));
  EXPECT_EQ(256u, b.TotalLen());
  b.Reset(4096, true);  // failing reallocation: nothing changes
  EXPECT_EQ("bc", contents(b));
  EXPECT_EQ(256u, b.TotalLen());
  EXPECT_EQ(1, b.Add('d'));  // still room: no growth needed
  EXPECT_EQ("bcd", contents(b));

  CBuffer fresh;
  fresh._set_realloc_func(failing_realloc);
  // With no block at all, even one byte needs the storage function.
  EXPECT_EQ(-1, fresh.Add('x'));
  EXPECT_EQ(nullptr, fresh.GetOrigBuf());
}

TEST(Buffer, ResetAndCreate) {
  CBuffer b;
  EXPECT_EQ(0, b.Create(1000));
  EXPECT_EQ(1024u, b.TotalLen());
  EXPECT_EQ(0, b.Create(500));  // already large enough
  EXPECT_EQ(1024u, b.TotalLen());
  b.Add("data", 4);
  b.Drain(1);
  // With false the size is a minimum, so 1024 already meets 512. With true it is applied in both
  // directions, as the steps to 4096 and 2048 show.
  b.Reset(512, false);  // keeps the capacity, empties in place
  EXPECT_EQ(1024u, b.TotalLen());
  EXPECT_EQ(0u, b.GetLength());
  EXPECT_EQ(0u, b.GetMisalign());
  b.Add("data", 4);
  b.Reset(4096, true);  // exact size, contents gone
  EXPECT_EQ(4096u, b.TotalLen());
  EXPECT_EQ(0u, b.GetLength());
  b.Reset(2048, true);  // smaller too
  EXPECT_EQ(2048u, b.TotalLen());
  b.Reset(8192, false);  // too small: reallocated
  EXPECT_EQ(8192u, b.TotalLen());
}

TEST(Buffer, ResetToZeroReleasesTheStorage) {
  g_calls.clear();
  CBuffer b;
  b._set_realloc_func(recording_realloc);
  b.Add(pattern(100).data(), 100);
  b.Reset(0, true);
  // Call 0 is the first growth, from 0 to 256; call 1 is the release, which passes the old size
  // and 0.
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_EQ(256u, g_calls[1].old_size);
  EXPECT_EQ(0u, g_calls[1].new_size);
  EXPECT_EQ(nullptr, b.GetOrigBuf());
  EXPECT_EQ(0u, b.TotalLen());
  EXPECT_EQ(0u, b.GetLength());
  b.Reset(0, true);  // nothing left to release
  EXPECT_EQ(2u, g_calls.size());
  EXPECT_EQ(5, b.Add("again", 5));  // storage comes back on the next append
  EXPECT_EQ(256u, b.TotalLen());
  EXPECT_EQ("again", contents(b));
}

TEST(Buffer, GrowthRefusesImpossibleSizes) {
  g_calls.clear();
  CBuffer b;
  b._set_realloc_func(recording_realloc);
  b.Add("abc", 3);
  b.Drain(1);
  // Taken after the first append, so any later call would mean that a refused size reached the
  // storage function.
  const size_t calls = g_calls.size();
  // With 2 bytes unread, SIZE_MAX + 2 would wrap round to 1 and seem to fit. SIZE_MAX - 2 adds up
  // to SIZE_MAX, which no doubled capacity can reach without overflowing. Such sizes must be
  // refused before the arithmetic is trusted.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 2, SIZE_MAX / 2, SIZE_MAX / 4 + 1}) {
    EXPECT_EQ(-1, b.Reserve(n)) << n;
    EXPECT_EQ(-1, b.Create(n)) << n;
  }
  EXPECT_EQ(calls, g_calls.size());  // never asked for a block
  EXPECT_EQ("bc", contents(b));
  EXPECT_EQ(256u, b.TotalLen());
}

TEST(Buffer, StorageGoesThroughTheAllocationFunction) {
  g_calls.clear();
  {
    CBuffer b;
    // Installed before the first append, so the record covers the block from allocation to
    // release.
    b._set_realloc_func(recording_realloc);
    b.Add(pattern(300).data(), 300);
    b.Add(pattern(300).data(), 300);
  }
  // 300 bytes take 512, 600 take 1024, and the end of the inner scope releases the block; each old
  // size equals the new size before it.
  ASSERT_EQ(3u, g_calls.size());
  EXPECT_EQ(0u, g_calls[0].old_size);
  EXPECT_EQ(512u, g_calls[0].new_size);
  EXPECT_EQ(512u, g_calls[1].old_size);
  EXPECT_EQ(1024u, g_calls[1].new_size);
  EXPECT_EQ(1024u, g_calls[2].old_size);  // released by the destructor
  EXPECT_EQ(0u, g_calls[2].new_size);
}

TEST(Buffer, AddFromBufferClampsToSourceLength) {
  CBuffer src, dst;
  src.Add("abcdef", 6);
  EXPECT_EQ(3, dst.Add(src, 3));
  EXPECT_EQ(6, dst.Add(src, 100));  // never past the source's bytes
  EXPECT_EQ("abcabcdef", contents(dst));
  EXPECT_EQ("abcdef", contents(src));
  CBuffer e1, e2;
  // Both block pointers are null and so compare equal, yet this must count as an empty append, not
  // as a buffer added to itself.
  EXPECT_EQ(0, e1.Add(e2));  // two buffers without storage yet
}

TEST(Buffer, ReadSock) {
  TcpPair p;
  CBuffer b;
  // The socket is blocking, so returning 0 at once means that the waiting byte count is looked at
  // before reading.
  EXPECT_EQ(0, b.ReadSock(p.b, 0));  // nothing waiting
  EXPECT_EQ(nullptr, b.GetOrigBuf());

  std::string data = pattern(20000, 9);
  writeAll(p.a, data);
  // All bytes must have arrived, or the counts below would depend on timing.
  waitReadable(p.b, 20000);
  // With a limit of 0 one call takes at most 10240 bytes. The next takes 4096 as told, and 20000 -
  // 10240 - 4096 = 5664 remain for the last.
  EXPECT_EQ(10240, b.ReadSock(p.b, 0));
  EXPECT_EQ(10240u, b.GetLength());
  EXPECT_EQ(4096, b.ReadSock(p.b, 4096));
  EXPECT_EQ(5664, b.ReadSock(p.b, 99999));  // capped by what is waiting
  EXPECT_EQ(data, contents(b));

  CBuffer small;
  writeAll(p.a, "xyz");
  waitReadable(p.b, 3);
  EXPECT_EQ(3, small.ReadSock(p.b, 0));
  EXPECT_EQ(256u, small.TotalLen());  // grows by at least 256
  EXPECT_EQ(-1, small.ReadSock(-1, 0));
}

TEST(Buffer, WriteSockPartial) {
  TcpPair p;
  // A small send buffer and a non-blocking socket keep 1 MiB from going out in one call, which
  // forces the partial write.
  int sndbuf = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);

  CBuffer b;
  EXPECT_EQ(0, b.WriteSock(p.a));  // empty
  std::string data = pattern(1 << 20, 3);
  b.Add(data.data(), data.size());
  long sent = b.WriteSock(p.a);
  ASSERT_GT(sent, 0);
  ASSERT_LT(size_t(sent), data.size());
  // Sent bytes are drained and the rest stays at the front, so a later call can simply go on.
  EXPECT_EQ(data.size() - size_t(sent), b.GetLength());
  EXPECT_EQ(data.substr(size_t(sent), 100), contents(b).substr(0, 100));

  errno = 0;
  EXPECT_EQ(-1, b.WriteSock(p.a));  // the socket takes nothing more now
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  // The rest, written blocking while a reader drains the peer, arrives whole and in order.
  std::string got;
  // Without a reader the blocking writes below would fill the connection and hang. It stops by
  // byte count, since the sending side stays open and no end of file comes.
  std::thread reader([&] {
    char chunk[65536];
    while (got.size() < data.size()) {
      ssize_t r = read(p.b, chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, size_t(r));
    }
  });
  fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) & ~O_NONBLOCK);
  while (b.GetLength() > 0) ASSERT_GT(b.WriteSock(p.a), 0);
  // The reader thread appends to got, so it may be looked at here only after the join.
  reader.join();
  EXPECT_EQ(data.size(), got.size());
  EXPECT_TRUE(data == got);
}

TEST(Buffer, ConcurrentProducersAndConsumer) {
  CBuffer b;
  const int kThreads = 4, kRecords = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&b, t] {
      char rec[8];
      // Each record is 8 copies of its thread's letter, so two appends mixed together would show
      // as unequal letters within a record.
      std::memset(rec, 'A' + t, sizeof rec);
      for (int i = 0; i < kRecords; ++i) ASSERT_EQ(8, b.Add(rec, sizeof rec));
    });
  }
  size_t consumed = 0;
  int counts[kThreads] = {};
  CBuffer sink;
  while (consumed < size_t(kThreads) * kRecords * 8) {
    // Takes at most 64 records at a time. It may return 0 while the producers lag behind, and the
    // loop then tries again until all 4 * 5000 * 8 = 160000 bytes have come through.
    long got = b.Remove(&sink, 8 * 64);
    ASSERT_GE(got, 0);
    consumed += size_t(got);
    while (sink.GetLength() >= 8) {
      char rec[8];
      sink.Remove(rec, 8);
      for (int k = 1; k < 8; ++k) ASSERT_EQ(rec[0], rec[k]) << "records interleaved";
      counts[rec[0] - 'A']++;
    }
  }
  for (auto& th : producers) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kRecords, counts[t]);
  EXPECT_EQ(0u, b.GetLength());
}

void nullReallocFunc() {
  CBuffer b;
  b._set_realloc_func(nullptr);
}
void addSelf(size_t n) {
  CBuffer b;
  // One byte goes in first so that there is a real block for the self-append check to compare.
  if (n) b.Add("x", 1);
  b.Add(b, n);
}
void addNegative() {
  CBuffer a, b;
  a.Add("x", 1);
  // As size_t this is SIZE_MAX - 1; the expected message shows that the count is tested as a
  // signed number and refused rather than clamped.
  b.Add(a, static_cast<size_t>(-2));
}
void removeToNull() {
  CBuffer b;
  b.Add("x", 1);
  b.Remove(static_cast<void*>(nullptr), 1);
}
void removeToSelf() {
  CBuffer b;
  b.Add("x", 1);
  b.Remove(&b, 1);
}

TEST(BufferDeathTest, ContractChecks) {
  // This style runs the test binary anew for each death check instead of going on from a bare
  // fork, which matters in a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(nullReallocFunc(), "ptrFunc");
  EXPECT_DEATH(addSelf(1), "m_ptrOrigBuf != src.m_ptrOrigBuf");
  EXPECT_DEATH(addSelf(static_cast<size_t>(-1)), "m_ptrOrigBuf != src.m_ptrOrigBuf");
  EXPECT_DEATH(addNegative(), "nAdd >= 0");
  EXPECT_DEATH(removeToNull(), "\"buf\"");
  EXPECT_DEATH(removeToSelf(), "pDst != this");
  // The same failure again, this time matching the source path in the message.
  EXPECT_DEATH(removeToSelf(), "lib_service/jni/src/base/Buffer");
}
