// The zlib stream compressor, checked against Python's zlib as an independent peer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "compressor/GZip.h"
#include "platform/syslog.h"

using service::CBuffer;
using service::CGZipCompressor;
using Bytes = std::vector<unsigned char>;

namespace {

// The generator is seeded explicitly, so a given n and seed yield the same bytes on every run.
// Bytes like these have almost no redundancy, so deflate emits slightly more than it is given; the
// scratch-size tests depend on that.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Text-like bytes: compressible, with repeats across chunks.
Bytes textBytes(size_t n, unsigned seed) {
  static const char* words[] = {"hero ", "sword ", "gold=", "1200 ", "level ", "map{", "}", "quest ", "item[", "] "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    // The modulus has to equal the number of entries in words, which is ten.
    const char* w = words[rng() % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  // The last word may overshoot n, so the surplus is cut: for n = 3 and a first word "sword " the
  // loop leaves 6 bytes and this keeps "swo".
  b.resize(n);
  return b;
}

// Copies the bytes out, so the result stays usable after the buffer changes or is gone.
Bytes contents(const CBuffer& b) { return Bytes(b.addr(0), b.addr(0) + b.GetLength()); }

// One compressor holds both a deflate and an inflate state. The tests pair a sending Stream with a
// receiving one, and the receiver must see the chunks in the order they were made, because later
// chunks may refer back to earlier ones.
struct Stream {
  CGZipCompressor z;
  // EXPECT is used because the ASSERT macros return from the enclosing function, which a
  // constructor does not allow.
  Stream() { EXPECT_EQ(0, z.begin()); }
  Bytes compress(const Bytes& in) {
    CBuffer out;
    // The length is passed in as the bytes available and comes back as the bytes left over, hence
    // a named variable and the check for 0 below.
    size_t len = in.size();
    int n = z.compress(in.data(), len, &out);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(static_cast<int>(out.GetLength()), n);
    return contents(out);
  }
  // Output is appended to the caller's buffer, so several chunks can be collected in one. The
  // leftover count is dropped here; tests that need it call z directly.
  int decompress(const Bytes& in, CBuffer& out) {
    size_t len = in.size();
    return z.decompress(in.data(), len, &out);
  }
};

void* failingRealloc(void*, size_t, size_t) { return nullptr; }

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01, which is what the '<I' format in
// the peer script reads.
void putU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gr_gzip_XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  std::string file(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Python decodes our chunks one by one with one decompressobj, and encodes the
// same plaintext with compressobj(8) + Z_SYNC_FLUSH per chunk for us to decode.
const char* kPeerScript = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
d = zlib.decompressobj()
c = zlib.compressobj(8)
out, pos, n = [], 0, 0
while pos < len(data):
    (pl,) = struct.unpack_from('<I', data, pos); pos += 4
    plain = data[pos:pos + pl]; pos += pl
    (cl,) = struct.unpack_from('<I', data, pos); pos += 4
    comp = data[pos:pos + cl]; pos += cl
    got = d.decompress(comp)
    if got != plain or d.unconsumed_tail:
        print('chunk %d decodes to %d bytes, expected %d' % (n, len(got), pl)); sys.exit(1)
    z = c.compress(plain) + c.flush(zlib.Z_SYNC_FLUSH)
    out.append(struct.pack('<I', len(z)) + z)
    n += 1
open(sys.argv[2], 'wb').write(b''.join(out))
print('peer ok %d' % n)
)PY";

}  // namespace

TEST(GZip, HelloRoundTripEndsWithSyncMarker) {
  Stream a, b;
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  Bytes c = a.compress(hello);
  // Fatal on purpose: with fewer than 4 bytes, c.end() - 4 below would point before the start.
  ASSERT_GE(c.size(), 4u);
  // A sync flush ends with an empty stored block, whose length 0000 and complement FFFF give these
  // four bytes. It lets the receiver decode the whole chunk without waiting for more.
  EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0xFF}), Bytes(c.end() - 4, c.end()));
  EXPECT_EQ(0x78, c[0]);  // zlib wrapper, not gzip
  CBuffer out;
  EXPECT_EQ(5, b.decompress(c, out));
  EXPECT_EQ(hello, contents(out));
}

TEST(GZip, DictionaryCarriesOverBetweenChunks) {
  Stream a, b;
  Bytes x = randomBytes(1000, 7);
  Bytes first = a.compress(x);
  // The same random bytes cannot shrink on their own, but they are still in the deflate window. A
  // match covers at most 258 bytes, so 1000 bytes need about four back-references, well below 40
  // bytes.
  Bytes second = a.compress(x);
  EXPECT_GT(first.size(), 1000u);
  EXPECT_LT(second.size(), 40u);
  CBuffer out;
  EXPECT_EQ(1000, b.decompress(first, out));
  // The second chunk is mostly references into the first, so it decodes only on the inflater that
  // has already seen the first.
  EXPECT_EQ(1000, b.decompress(second, out));
  EXPECT_EQ(x, Bytes(out.addr(1000), out.addr(2000)));
}

TEST(GZip, ScratchAreaBoundaries) {
  // Decoded sizes around one and two full 10240-byte scratch areas, both from
  // incompressible and from highly compressible input.
  for (size_t n : {10239u, 10240u, 10241u, 20480u, 20481u, 65536u}) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (random ? " random" : " zeros"));
      Stream a, b;
      Bytes x = random ? randomBytes(n, static_cast<unsigned>(n)) : Bytes(n, 0);
      Bytes c = a.compress(x);
      CBuffer out;
      // The zero runs compress to very little, so the input is used up long before the output is
      // complete. The full n still has to come out of this one call.
      EXPECT_EQ(static_cast<int>(n), b.decompress(c, out));
      EXPECT_EQ(x, contents(out));
      // The streams go on cleanly after the boundary.
      CBuffer more;
      EXPECT_EQ(5, b.decompress(a.compress(Bytes(5, 'q')), more));
    }
  }
}

// The bounded form stops once the output reaches the bound while input is left,
// and carrying on with the rest gives exactly the stream's bytes, for bounds
// below, at and around the scratch size and for text and a 1000:1 zero run.
TEST(GZip, BoundedDecompressStopsAndResumes) {
  for (bool zeros : {false, true}) {
    // 4 MiB of zeros or 1 MiB of text, both far larger than the biggest bound of 100000.
    Bytes x = zeros ? Bytes(4u << 20, 0) : textBytes(1u << 20, 3);
    Stream a;
    Bytes c = a.compress(x);
    for (size_t bound : {size_t(1), size_t(10240), size_t(10241), size_t(100000)}) {
      SCOPED_TRACE(std::to_string(bound) + (zeros ? " zeros" : " text"));
      Stream b;
      CBuffer out;
      size_t pos = 0, calls = 0;
      while (pos < c.size()) {
        size_t len = c.size() - pos;
        const size_t before = out.GetLength();
        int n = b.z.decompress_bounded(c.data() + pos, len, &out, bound);
        ASSERT_GE(n, 0);
        // The return value counts what this call appended, not the total length of the buffer.
        ASSERT_EQ(out.GetLength() - before, static_cast<size_t>(n));
        if (len > 0) {
          EXPECT_GE(static_cast<size_t>(n), bound);  // stopped only at the bound
        }
        // A call may overshoot the bound, since output arrives a scratch area at a time. With the
        // 10240-byte area and a bound of 1 the ceiling is 14337 bytes.
        EXPECT_LE(static_cast<size_t>(n), bound + CGZipCompressor::kTmpSize + 4096);
        // The leftover length is turned back into a position, so the next call starts at the first
        // byte not yet taken.
        pos = c.size() - len;
        // Stops the test if calls no longer make progress; otherwise the loop would not end.
        ASSERT_LT(++calls, 100000u);
      }
      EXPECT_EQ(x, contents(out));
      // The condition groups as (zeros || bound > 10241), so the floor of 50 holds for text with
      // bounds 1, 10240 and 10241. For bound 1, 1048576 bytes at no more than 14337 a call take at
      // least 74 calls.
      EXPECT_GT(calls, zeros || bound > 10241 ? 2u : 50u);
    }
  }
}

TEST(GZip, CompressedChunksAroundTheScratchSize) {
  // Incompressible input of these sizes makes deflate fill the 10240-byte area
  // exactly on its first call; the next call must not be taken for a failure.
  Stream a, b;
  // The range starts 40 below the scratch size because block framing adds some bytes, so the input
  // that yields exactly 10240 is a little shorter. The two streams serve all sizes, so a chunk
  // that goes wrong also upsets those after it.
  for (size_t n = 10200; n <= 10260; ++n) {
    SCOPED_TRACE(n);
    Bytes x = randomBytes(n, static_cast<unsigned>(n));
    CBuffer c;
    size_t len = x.size();
    int got = a.z.compress(x.data(), len, &c);
    ASSERT_GT(got, 0);
    EXPECT_EQ(0u, len);
    CBuffer out;
    // compress has left len at 0, so it must be reloaded with the compressed size before the next
    // call.
    len = c.GetLength();
    EXPECT_EQ(static_cast<int>(n), b.z.decompress(c.addr(0), len, &out));
    EXPECT_EQ(x, contents(out));
  }
}

TEST(GZip, CorruptedInputFailsWithStatusLine) {
  {
    Stream b;
    platform::LogCapture cap;
    CBuffer out;
    // A zlib header read as a big-endian number must be divisible by 31. 0x7878 is 30840, which
    // leaves 26, so inflate reports a data error, -3.
    EXPECT_EQ(-1, b.decompress(Bytes{'x', 'x', 'x', 'x'}, out));
    auto texts = cap.texts();
    ASSERT_EQ(1u, texts.size());
    // find returning 0 makes this a prefix check; the avail_in value that follows is left open.
    EXPECT_EQ(0u, texts[0].find(" !!!!! status not Z_OK status:-3 len:4 m_incoming.avail_in:")) << texts[0];
  }
  {
    // A valid chunk, then a block with the reserved block type.
    Stream a, b;
    CBuffer out;
    EXPECT_EQ(3, b.decompress(a.compress(Bytes{1, 2, 3}), out));
    platform::LogCapture cap;
    // The first chunk took the inflater past the header to a block boundary. Bits are read lowest
    // first, so 0x06 gives a final flag of 0 and then block type 11, the reserved one.
    EXPECT_EQ(-1, b.decompress(Bytes{0x06, 0x00}, out));
    EXPECT_EQ(1u, cap.texts().size());
  }
  // Random damage anywhere in a stream: a result, never a crash.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    Stream a, b;
    Bytes c = a.compress(textBytes(3000, round));
    // The mask lies in 1 to 255, so a single hit does change its byte; 0 would leave it as it was.
    for (int k = 0; k < 3; ++k) c[rng() % c.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    CBuffer out;
    platform::LogCapture quiet;
    int r = b.decompress(c, out);
    // Damage may still decode to something or leave inflate waiting for input. These streams are
    // not finished and so carry no Adler-32 trailer to expose wrong bytes, which is why both
    // outcomes pass.
    EXPECT_TRUE(r == -1 || r >= 0);
  }
}

TEST(GZip, AreaFormsKeepPendingOutputInTheStream) {
  Stream a, b;
  Bytes x = randomBytes(5000, 3);
  Bytes wire;
  unsigned char area[100];
  size_t off = 0;
  while (off < x.size()) {
    size_t len = x.size() - off;
    int n = a.z.compress(x.data() + off, len, area, sizeof(area));
    ASSERT_GE(n, 0);
    wire.insert(wire.end(), area, area + n);
    // This loop ends once the input is taken, while compressed output may still be held in the
    // stream because the area takes just 100 bytes a call.
    off = x.size() - len;
  }
  for (;;) {
    // A null input asks for pending output. The length goes in as 1 and comes back as 0 although
    // there is nothing to read.
    size_t len = 1;
    int n = a.z.compress(nullptr, len, area, sizeof(area));
    if (n <= 0) break;
    EXPECT_EQ(0u, len);
    wire.insert(wire.end(), area, area + n);
  }
  // Finding the sync marker at the end shows that the drain loop stopped because the output was
  // complete, not because a call failed early.
  EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0xFF}), Bytes(wire.end() - 4, wire.end()));
  // Inflate into a small area too, collecting what is left with a null input.
  Bytes plain;
  size_t len = wire.size();
  int n = b.z.decompress(wire.data(), len, area, sizeof(area));
  ASSERT_EQ(100, n);
  plain.insert(plain.end(), area, area + n);
  // len now holds the unread part of the wire bytes, so the difference is the position to resume
  // from.
  size_t at = wire.size() - len;
  while (at < wire.size()) {
    len = wire.size() - at;
    n = b.z.decompress(wire.data() + at, len, area, sizeof(area));
    ASSERT_GE(n, 0);
    plain.insert(plain.end(), area, area + n);
    at = wire.size() - len;
  }
  while (plain.size() < x.size()) {
    // When inflating, the drain call passes a length of 0 with the null pointer, unlike the
    // compress drain above, which passes 1.
    len = 0;
    n = b.z.decompress(nullptr, len, area, sizeof(area));
    // Also keeps the loop finite: a call that delivers nothing ends the test.
    ASSERT_GT(n, 0);
    plain.insert(plain.end(), area, area + n);
  }
  EXPECT_EQ(x, plain);
}

TEST(GZip, OutputThatCannotGrowFails) {
  Stream a;
  CBuffer out;
  // Installed before the buffer first needs memory, so the very first attempt to store output
  // fails.
  out._set_realloc_func(failingRealloc);
  Bytes x = textBytes(100, 1);
  size_t len = x.size();
  EXPECT_EQ(-1, a.z.compress(x.data(), len, &out));
  EXPECT_EQ(0u, out.GetLength());
}

TEST(GZip, BeginAndEnd) {
  {
    CGZipCompressor z;
    EXPECT_EQ(0, z.begin());
    EXPECT_EQ(0, z.end());
  }
  {
    CGZipCompressor z;  // never begun: both ends fail, reported
    platform::LogCapture cap;
    EXPECT_EQ(-1, z.end());
    // -2 is zlib's Z_STREAM_ERROR, its answer for a stream that was not initialised. Both messages
    // are required, so a failed inflateEnd must not keep deflateEnd from being tried.
    EXPECT_TRUE(cap.contains(" inflateEnd failed  ret:-2\n"));
    EXPECT_TRUE(cap.contains("WARNING:GZip <end> deflateEnd failed  ret:-2\n"));
  }
  {
    CGZipCompressor z;  // never begun: calls fail cleanly
    CBuffer out;
    Bytes x(10, 'a');
    size_t len = x.size();
    EXPECT_EQ(-1, z.compress(x.data(), len, &out));
    platform::LogCapture quiet;
    len = x.size();
    EXPECT_EQ(-1, z.decompress(x.data(), len, &out));
  }
}

TEST(GZip, Factory) {
  EXPECT_EQ(nullptr, CreateCompressor("gzip"));
  EXPECT_EQ(nullptr, CreateCompressor(""));
  service::ICompressor* c = CreateCompressor(nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_NE(nullptr, dynamic_cast<CGZipCompressor*>(c));
  DestroyCompressor(c);
  DestroyCompressor(nullptr);
}

TEST(GZipDeathTest, ContractChecks) {
  // The threadsafe style starts the test binary again for each death check instead of only
  // forking, so the setup lines run again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CGZipCompressor z;
  z.begin();
  CBuffer out;
  char area[16];
  // The length parameter is written back to, so these have to be variables and cannot be literals.
  size_t zero = 0, one = 1;
  // The expected text is a regular expression searched for in the child's error output, so it need
  // not cover the whole message.
  EXPECT_DEATH(z.compress("a", zero, &out), "assertion \"len > 0\" failed: file \"lib_service/jni/src/compressor/GZip.cpp\"");
  EXPECT_DEATH(z.decompress(nullptr, one, &out), "assertion \"in\" failed");
  EXPECT_DEATH(z.compress("a", one, static_cast<CBuffer*>(nullptr)), "assertion \"pOut\" failed");
  EXPECT_DEATH(z.decompress("a", one, area, 0), "assertion \"maxLen > 0\" failed");
  EXPECT_DEATH(z.compress("a", one, nullptr, 16), "assertion \"out\" failed");
}

TEST(GZip, PythonZlibIsAPeerBothWays) {
  // Many chunks of mixed content and size, so both dictionaries carry over.
  std::vector<Bytes> chunks;
  for (int i = 0; i < 60; ++i) {
    // The first matching test wins: i = 35 gives 1 byte, i = 55 gives 10240, i = 11 gives 25000
    // and i = 3 falls through to 37 * 4 = 148.
    size_t n = (i % 7 == 0) ? 1 : (i % 5 == 0) ? 10240 : (i % 11 == 0) ? 25000 : 37 * (i + 1);
    chunks.push_back(i % 3 == 0 ? randomBytes(n, i) : textBytes(n, i));
  }
  chunks.push_back(chunks[10]);  // an exact repeat
  Stream ours;
  std::string file;
  size_t repeatSize = 0;
  for (const Bytes& p : chunks) {
    Bytes c = ours.compress(p);
    repeatSize = c.size();
    // A record is plain length, plain bytes, compressed length, compressed bytes. The peer script
    // reads the fields in this order, so both sides must change together.
    putU32(file, static_cast<uint32_t>(p.size()));
    file.append(p.begin(), p.end());
    putU32(file, static_cast<uint32_t>(c.size()));
    file.append(c.begin(), c.end());
  }
  // repeatSize holds the size of the last chunk. That is the copy of chunk 10, which is 10240
  // bytes of text, so the limit is 2560.
  EXPECT_LT(repeatSize, chunks.back().size() / 4);

  TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir.file("peer.py")) << kPeerScript;
  std::ofstream(dir.file("ours.bin"), std::ios::binary) << file;
  std::string cmd = "python3 '" + dir.file("peer.py") + "' '" + dir.file("ours.bin") + "' '" + dir.file("theirs.bin") + "'";
  // Fatal because the script writes theirs.bin only after decoding all chunks, so a mismatch
  // leaves nothing to read below.
  ASSERT_EQ(0, std::system(cmd.c_str())) << "Python could not decode our stream";

  std::ifstream in(dir.file("theirs.bin"), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  Bytes theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Stream peer;
  size_t pos = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    // Checked before the length is read, so a short file fails here instead of being read past its
    // end.
    ASSERT_LE(pos + 4, theirs.size());
    uint32_t n = theirs[pos] | (theirs[pos + 1] << 8) | (theirs[pos + 2] << 16) | (theirs[pos + 3] << 24);
    pos += 4;
    ASSERT_LE(pos + n, theirs.size());
    CBuffer out;
    size_t len = n;
    EXPECT_EQ(static_cast<int>(chunks[i].size()), peer.z.decompress(theirs.data() + pos, len, &out));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(chunks[i], contents(out));
    pos += n;
  }
  // Nothing may follow the last record.
  EXPECT_EQ(theirs.size(), pos);
}
