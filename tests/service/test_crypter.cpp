// The running stream crypter, the block crypter and their factory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Crypt/FastCrypter.h"
#include "Crypt/TinyCrypter.h"
#include "base/Buffer.h"
#include "protocol_constants.h"

using service::CBuffer;
using service::CFastCrypter;
using service::CTinyCrypter;
using Bytes = std::vector<unsigned char>;

namespace {

// The generator is seeded explicitly, so a seed gives the same bytes on each run and a failure can
// be repeated. The cast keeps the low byte of each 32-bit output.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

Bytes contents(const CBuffer& b) { return Bytes(b.addr(0), b.addr(0) + b.GetLength()); }

// The shift works on an int, so the cast is what drops the bits above the eighth: 0xAB becomes
// 0xBA. Applying it twice gives the byte back.
uint8_t swapHalves(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }

// Feeds the input to one crypter in chunks of at most piece bytes, all appended to one buffer: 10
// bytes with piece 7 go in as 7 and 3. The crypter's state carries over between chunks and between
// calls of this helper. A piece of 0 would never end the loop.
template <typename C>
Bytes encryptIn(C& c, const Bytes& in, size_t piece) {
  CBuffer out;
  for (size_t off = 0; off < in.size(); off += piece) {
    size_t len = std::min(piece, in.size() - off);
    EXPECT_EQ(0, c.encrypt(in.data() + off, len, &out));
    // The crypter receives len by reference and must count it down to zero, which shows that the
    // whole chunk was taken.
    EXPECT_EQ(0u, len);
  }
  return contents(out);
}

// Counterpart of encryptIn. With CFastCrypter, which restarts at every call, the callers pass the
// whole length as piece.
template <typename C>
Bytes decryptIn(C& c, const Bytes& in, size_t piece) {
  CBuffer out;
  for (size_t off = 0; off < in.size(); off += piece) {
    size_t len = std::min(piece, in.size() - off);
    EXPECT_EQ(0, c.decrypt(in.data() + off, len, &out));
  }
  return contents(out);
}

// RC4's key scheduling, from its published description.
void rc4Schedule(uint8_t t[256], const Bytes& key) {
  // The table is permuted in place and not initialised here, so the caller chooses the starting
  // table. The key must not be empty, since its size is the divisor that repeats a short key over
  // 256 steps.
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + t[i] + key[i % key.size()]) & 0xFF;
    std::swap(t[i], t[j]);
  }
}

// The block crypter's table for a 4-byte code under a mask.
Bytes fastTable(const uint8_t code[4], const uint8_t mask[4]) {
  unsigned d[4];
  for (int i = 0; i < 4; ++i) d[i] = code[i] ^ mask[i];
  Bytes t(256, 0);
  // Entries are filled from 254 downwards, each computed from the one above it, and entry 255
  // keeps the zero it was created with. For code A0 0B 77 01 and mask 01 02 03 04, d is 161, 9,
  // 116, 5: entry 254 is 5, and entry 253 is (161*25 + 9*5 + 116*5) % 256 = 4650 % 256 = 42.
  unsigned x = d[3];
  for (int k = 254; k >= 0; --k) {
    t[k] = static_cast<uint8_t>(x);
    x = (d[0] * x * x + d[1] * x + d[2] * d[3]) % 256;
  }
  return t;
}

// Stands in for the buffer's allocator and refuses every request, so a buffer using it cannot
// grow.
void* failingRealloc(void*, size_t, size_t) { return nullptr; }

}  // namespace

TEST(TinyCrypter, PiecesOfAnySizeMatchOneCall) {
  Bytes x = randomBytes(3000, 1);
  CTinyCrypter whole;
  Bytes once = encryptIn(whole, x, x.size());
  // Sizes 255, 256 and 257 put the chunk borders just before, on and just after the wrap of the
  // 256-entry table.
  for (size_t piece : {1u, 3u, 255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(piece);
    CTinyCrypter enc, dec;
    EXPECT_EQ(once, encryptIn(enc, x, piece));
    EXPECT_EQ(x, decryptIn(dec, once, piece));
  }
}

TEST(TinyCrypter, ByteDependsOnStreamPosition) {
  // Initial table: entry i holds i.
  Bytes x = randomBytes(600, 2);
  CTinyCrypter c;
  Bytes e = encryptIn(c, x, 77);
  // The halves are swapped first, then the table entry is XORed in. At position 300 the entry is
  // 300 & 0xFF = 44, so a byte 0xAB becomes 0xBA ^ 0x2C = 0x96.
  for (size_t p = 0; p < x.size(); ++p) ASSERT_EQ(swapHalves(x[p]) ^ static_cast<uint8_t>(p & 0xFF), e[p]) << p;
  EXPECT_EQ(swapHalves(x[256]), e[256]);  // position 256 wraps to entry 0

  // Keyed: positions restart at 0 and the table is RC4-scheduled from the identity.
  Bytes key = {'k', 'e', 'y', '1', 0x00, 0xFE};
  // The key contains a zero byte, so it has to be taken by length; read as a C string it would end
  // after four bytes and give another table. Without the restart, the next byte would use entry
  // 600 & 0xFF = 88.
  EXPECT_EQ(0, c.set_code(key.data(), key.size()));
  uint8_t t[256];
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  rc4Schedule(t, key);
  Bytes k = encryptIn(c, x, x.size());
  for (size_t p = 0; p < x.size(); ++p) ASSERT_EQ(swapHalves(x[p]) ^ t[p & 0xFF], k[p]) << p;
  // A second key is scheduled over the current table, not over the identity.
  Bytes key2 = {9};
  EXPECT_EQ(0, c.set_code(key2.data(), key2.size()));
  rc4Schedule(t, key2);
  Bytes k2 = encryptIn(c, x, 10);
  for (size_t p = 0; p < x.size(); ++p) ASSERT_EQ(swapHalves(x[p]) ^ t[p & 0xFF], k2[p]) << p;
}

TEST(TinyCrypter, DirectionsKeepTheirOwnPositions) {
  CTinyCrypter c;
  Bytes x = randomBytes(300, 3);
  Bytes e = encryptIn(c, x, 300);
  // The second run begins at table entry 300 & 0xFF = 44, so equal input gives different output.
  // Decrypting it below works only because the first decryption has moved that direction to 300 as
  // well.
  Bytes more = encryptIn(c, x, 300);  // encryption runs on at 300
  EXPECT_NE(e, more);
  EXPECT_EQ(x, decryptIn(c, e, 300));  // decryption starts at 0
  EXPECT_EQ(x, decryptIn(c, more, 300));
}

TEST(TinyCrypter, FixedLengthFormsThrow) {
  CTinyCrypter c;
  char buf[4] = {1, 2, 3, 4};
  size_t len = 4;
  try {
    c.encrypt(buf, len);
    // FAIL returns from the test, so the decrypt form is tried only once the encrypt form has
    // thrown.
    FAIL() << "no exception";
  } catch (const char* msg) {
    EXPECT_STREQ("Fixed length encryption is not supported", msg);
  }
  try {
    c.decrypt(buf, len);
    FAIL() << "no exception";
  } catch (const char* msg) {
    EXPECT_STREQ("Fixed length decryption is not supported", msg);
  }
}

TEST(TinyCrypter, OutputThatCannotGrowKeepsThePosition) {
  CTinyCrypter c, fresh;
  Bytes x = randomBytes(50, 4);
  CBuffer stuck;
  // The hook must be in place before the first write, so that the very first growth fails.
  stuck._set_realloc_func(failingRealloc);
  size_t len = x.size();
  EXPECT_EQ(-1, c.encrypt(x.data(), len, &stuck));
  EXPECT_EQ(0u, stuck.GetLength());
  // Had the failed call moved the position to 50, the first byte here would be XORed with 50 and
  // not with 0.
  EXPECT_EQ(encryptIn(fresh, x, 50), encryptIn(c, x, 50));
}

TEST(TinyCrypter, SetCodeNeedsAKey) {
  CTinyCrypter c;
  EXPECT_EQ(-1, c.set_code(nullptr, 4));
  EXPECT_EQ(-1, c.set_code("k", 0));
  CTinyCrypter fresh;
  Bytes x = randomBytes(20, 5);
  // Equal output from an untouched crypter shows that the refused keys changed neither table nor
  // position.
  EXPECT_EQ(encryptIn(fresh, x, 20), encryptIn(c, x, 20));
}

TEST(FastCrypter, TableFromCodeAndDefaultMask) {
  uint8_t mask[4];
  CFastCrypter::get_mask(mask);
  EXPECT_EQ(0, std::memcmp(mask, protocol::kFastCrypterMask, 4));

  const uint8_t code[4] = {0x11, 0x22, 0x33, 0x44};
  Bytes t = fastTable(code, protocol::kFastCrypterMask);
  CFastCrypter c;
  ASSERT_EQ(0, c.set_code(code, 4));
  // 1000 bytes run through the 256-entry table three times and into a fourth, so the wrap is
  // covered too.
  Bytes x = randomBytes(1000, 6);
  Bytes e = encryptIn(c, x, x.size());
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i] ^ t[i % 256], e[i]) << i;
  for (size_t i : {255u, 511u, 767u}) EXPECT_EQ(x[i], e[i]);  // entry 255 is never generated
  // Every call restarts at position 0; the transform is its own inverse.
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 300), encryptIn(c, Bytes(x.begin(), x.begin() + 300), 300));
  EXPECT_EQ(x, decryptIn(c, e, e.size()));
  EXPECT_EQ(x, encryptIn(c, e, e.size()));
  // The in-place forms give the same bytes.
  Bytes inPlace = x;
  size_t len = inPlace.size();
  EXPECT_EQ(0, c.encrypt(reinterpret_cast<char*>(inPlace.data()), len));
  EXPECT_EQ(e, inPlace);
  // The same len is used again, so the in-place encrypt must leave it non-zero: decrypt asserts
  // len > 0.
  EXPECT_EQ(0, c.decrypt(reinterpret_cast<char*>(inPlace.data()), len));
  EXPECT_EQ(x, inPlace);
}

TEST(FastCrypter, UnkeyedChangesNothingAndBadCodesAreRefused) {
  CFastCrypter c;
  Bytes x = randomBytes(300, 7);
  EXPECT_EQ(x, encryptIn(c, x, x.size()));
  const uint8_t code[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(-1, c.set_code(code, 3));
  EXPECT_EQ(-1, c.set_code(code, 5));
  EXPECT_EQ(-1, c.set_code(nullptr, 4));
  EXPECT_EQ(x, encryptIn(c, x, x.size()));
  ASSERT_EQ(0, c.set_code(code, 4));
  Bytes keyed = encryptIn(c, x, x.size());
  EXPECT_NE(x, keyed);
  EXPECT_EQ(-1, c.set_code(code, 5));
  // A refused code leaves the earlier table in force; it does not return the crypter to its
  // unkeyed state.
  EXPECT_EQ(keyed, encryptIn(c, x, x.size()));
}

TEST(FastCrypter, MaskIsASetting) {
  // The mask is shared by all crypters in the process. The destructor resets it even when an
  // ASSERT leaves the test early, so later tests don't run under the changed mask.
  struct Restore {
    ~Restore() { CFastCrypter::reset_mask(); }
  } restore;
  const uint8_t code[4] = {0xA0, 0x0B, 0x77, 0x01};
  const uint8_t other[4] = {1, 2, 3, 4};
  Bytes x = randomBytes(256, 8);
  CFastCrypter byDefault;
  byDefault.set_code(code, 4);
  Bytes d = encryptIn(byDefault, x, x.size());

  // The mask is read when set_code builds the table, so it affects only crypters keyed from here
  // on.
  CFastCrypter::set_mask(other);
  uint8_t now[4];
  CFastCrypter::get_mask(now);
  EXPECT_EQ(0, std::memcmp(now, other, 4));
  CFastCrypter c;
  c.set_code(code, 4);
  Bytes e = encryptIn(c, x, x.size());
  Bytes t = fastTable(code, other);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i] ^ t[i], e[i]) << i;
  EXPECT_NE(d, e);
  // A crypter keyed earlier keeps its table.
  EXPECT_EQ(d, encryptIn(byDefault, x, x.size()));

  CFastCrypter::reset_mask();
  CFastCrypter again;
  again.set_code(code, 4);
  EXPECT_EQ(d, encryptIn(again, x, x.size()));
}

TEST(FastCrypter, SharedBetweenThreadsUnderItsLock) {
  // One thread re-keys (set_code takes the lock itself) while others encrypt
  // bracketed by lock()/unlock(): every buffer comes out under one whole table.
  const uint8_t codes[2][4] = {{1, 2, 3, 4}, {9, 8, 7, 6}};
  Bytes x = randomBytes(600, 9);
  Bytes expect[2];
  // The two valid results are computed beforehand on private crypters, where no other thread can
  // interfere.
  for (int k = 0; k < 2; ++k) {
    CFastCrypter c;
    ASSERT_EQ(0, c.set_code(codes[k], 4));
    expect[k] = encryptIn(c, x, x.size());
  }
  CFastCrypter shared;
  shared.set_code(codes[0], 4);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, rounds{0};
  std::thread keyer([&] {
    // At least 500 re-keys are made, and the loop goes on until 200 buffers have been encrypted,
    // so that the threads overlap even if the users start late.
    for (int i = 0; i < 500 || rounds.load() < 200; ++i) {
      shared.set_code(codes[i & 1], 4);
      CFastCrypter::set_mask(protocol::kFastCrypterMask);  // the setting, read by every set_code
    }
    stop = true;
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 2; ++t) {
    users.emplace_back([&] {
      while (!stop.load()) {
        CBuffer out;
        size_t len = x.size();
        shared.lock();
        shared.encrypt(x.data(), len, &out);
        shared.unlock();
        Bytes e = contents(out);
        // A buffer encrypted partly under each table equals neither expected result. The count is
        // checked after the threads have joined.
        if (e != expect[0] && e != expect[1]) ++torn;
        ++rounds;
      }
    });
  }
  // The keyer goes first because it sets stop, without which the users never finish.
  keyer.join();
  for (auto& u : users) u.join();
  EXPECT_EQ(0, torn.load());
}

TEST(TinyCrypter, SharedStreamUnderItsLock) {
  // Two threads append pieces to one encrypted stream, each piece under the
  // crypter's lock: the stream decrypts into whole pieces, none torn.
  CTinyCrypter shared;
  CBuffer stream;
  const int kPieces = 300;
  auto writer = [&](unsigned char id) {
    for (int i = 0; i < kPieces; ++i) {
      Bytes piece(10, id);
      size_t len = piece.size();
      // The lock covers both the position and the append to the shared stream. If they could
      // interleave, bytes would land in the stream in another order than their positions and would
      // not decrypt.
      shared.lock();
      shared.encrypt(piece.data(), len, &stream);
      shared.unlock();
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  CTinyCrypter reader;
  // Chunks of 7 don't line up with the 10-byte pieces, so the reader depends only on stream order.
  Bytes plain = decryptIn(reader, contents(stream), 7);
  ASSERT_EQ(2u * kPieces * 10, plain.size());
  int count[2] = {0, 0};
  for (size_t off = 0; off < plain.size(); off += 10) {
    unsigned char id = plain[off];
    // Besides finding foreign bytes, this keeps the index id - 'a' below within the two counters.
    ASSERT_TRUE(id == 'a' || id == 'b') << off;
    for (size_t k = 1; k < 10; ++k) ASSERT_EQ(id, plain[off + k]) << off;
    ++count[id - 'a'];
  }
  EXPECT_EQ(kPieces, count[0]);
  EXPECT_EQ(kPieces, count[1]);
}

TEST(Crypter, Factory) {
  struct Case {
    const char* name;
    int type;  // 0: no crypter
  } cases[] = {{nullptr, 1}, {"fast", 2}, {"slow", 0}, {"", 0}, {"FAST", 0}};
  // Names are matched exactly, including case, while a null name selects type 1.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name ? k.name : "(null)");
    service::ICrypter* c = CreateCrypter(k.name);
    if (k.type == 0) {
      EXPECT_EQ(nullptr, c);
      continue;
    }
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(k.type, c->get_type());
    c->lock();  // usable from callers that share it
    c->unlock();
    DestroyCrypter(c);
  }
  DestroyCrypter(nullptr);
}

TEST(CrypterDeathTest, ContractChecks) {
  // The threadsafe style runs the test binary anew for each death check, which suits a program
  // whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CTinyCrypter tiny;
  CFastCrypter fast;
  CBuffer out;
  size_t len = 4, zero = 0;
  char buf[4] = {};
  EXPECT_DEATH(tiny.encrypt(nullptr, len, &out), "assertion \"buf\" failed: file \"lib_service/jni/src/Crypt/TinyCrypter.cpp\"");
  EXPECT_DEATH(tiny.decrypt(nullptr, len, &out), "assertion \"buf\" failed");
  EXPECT_DEATH(fast.encrypt(nullptr, len, &out), "assertion \"buf\" failed: file \"lib_service/jni/src/Crypt/FastCrypter.cpp\"");
  EXPECT_DEATH(fast.encrypt(static_cast<char*>(nullptr), len), "assertion \"buf\" failed");
  // Each direction reports itself.
  EXPECT_DEATH(fast.decrypt(buf, zero), "assertion \"len > 0\" failed: .*function \"decrypt\"");
  EXPECT_DEATH(fast.decrypt(buf, zero, &out), "assertion \"len > 0\" failed: .*function \"decrypt\"");
  EXPECT_DEATH(fast.decrypt(nullptr, len, &out), "assertion \"buf\" failed: .*function \"decrypt\"");
  EXPECT_DEATH(fast.encrypt(buf, zero), "assertion \"len > 0\" failed: .*function \"encrypt\"");
}
