// The list and map packers of the tiny wire format, byte for byte.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "codecs/byte_copy.h"
#include "codecs/tiny_data.h"

using codec::MapKey;
using codec::tiny::TinyList;
using codec::tiny::TinyMap;
using codectest::bytes;
using codectest::hex;
using service::CBuffer;

// Appends values to lists and maps, packs them into a buffer, and compares the result byte for
// byte with hex text worked out by hand. Append returns the number of bytes an item takes and
// raises the count. Pack puts a 7-byte header before the payload: a type byte (04 list, 05 map), a
// 4-byte payload length and a 2-byte count, low byte first. A child can be built in its own buffer
// and copied in, or written straight into its parent's buffer, where inner containers must be
// finished before outer ones. The last test covers the byte copy helper alone.
TEST(TinyData, WorkedExamples) {
  TinyMap m;
  EXPECT_EQ(10, m.Append(MapKey(1), 5));
  EXPECT_EQ(13, m.Append(MapKey("a"), std::string("xy")));
  CBuffer out;
  EXPECT_EQ(30, m.Pack(&out));
  EXPECT_EQ(
      hex(bytes("05 17 00 00 00 02 00 01 01 00 00 00 01 05 00 00 00 03 01 00 00 00 61 03 02 00 00 00 78 79")),
      hex(out));

  TinyList l;
  EXPECT_EQ(5, l.Append(7));
  TinyMap empty;
  EXPECT_EQ(7, l.Append(empty));  // an own-buffer child is copied in
  CBuffer out2;
  EXPECT_EQ(19, l.Pack(&out2));
  EXPECT_EQ(hex(bytes("04 0C 00 00 00 02 00 01 07 00 00 00 05 00 00 00 00 00 00")), hex(out2));
}

TEST(TinyData, ScalarItems) {
  struct Case {
    const char* name;
    // Returns what Append reported, which must equal the size of the expected item: "hello" cut to
    // 2 characters gives 1 type byte, 4 length bytes and 2 characters, so 7.
    std::function<int(TinyList&)> add;
    const char* item;
  } cases[] = {
      {"int -1", [](TinyList& l) { return l.Append(-1); }, "01 FF FF FF FF"},
      {"float 1.5", [](TinyList& l) { return l.Append(1.5f); }, "02 00 00 C0 3F"},
      {"empty string", [](TinyList& l) { return l.Append(std::string()); }, "03 00 00 00 00"},
      {"empty chars", [](TinyList& l) { return l.Append("", 0); }, "03 00 00 00 00"},
      {"zero bytes", [](TinyList& l) { return l.Append(std::string("a\0b", 3)); }, "03 03 00 00 00 61 00 62"},
      {"chars", [](TinyList& l) { return l.Append("hello", 2); }, "03 02 00 00 00 68 65"},
      {"int max", [](TinyList& l) { return l.Append(0x7FFFFFFF); }, "01 FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    TinyList l;
    std::string item = bytes(c.item);
    EXPECT_EQ(static_cast<int>(item.size()), c.add(l)) << c.name;
    EXPECT_EQ(1, l.count()) << c.name;
    CBuffer out;
    l.Pack(&out);
    // The first 7 bytes are the list header, so cutting them off leaves just the item.
    EXPECT_EQ(hex(item), hex(codectest::str(out).substr(7))) << c.name;
  }
  TinyList l;
  // A negative length is refused with -1, and neither the count nor the buffer may change.
  EXPECT_EQ(-1, l.Append("x", -1));
  EXPECT_EQ(0, l.count());
  EXPECT_EQ(0u, l._GetBuffer()->GetLength());
}

TEST(TinyData, EmptyContainersAndMapEntries) {
  CBuffer out;
  TinyList l;
  TinyMap m;
  EXPECT_EQ(7, l.Pack(&out));
  // Pack adds to the end of the output and returns only its own bytes, so the second call also
  // gives 7 while the buffer holds 14.
  EXPECT_EQ(7, m.Pack(&out));
  EXPECT_EQ(hex(bytes("04 00 00 00 00 00 00 05 00 00 00 00 00 00")), hex(out));

  TinyMap e;
  const char kb[] = "keyZ";
  // The key length of 3 stops before the Z. Key and value each take 1 type byte, 4 length bytes
  // and 3 characters, which gives 8 + 8.
  EXPECT_EQ(8 + 8, e.Append(MapKey(kb, 3, true), "ab\0", 3));  // borrowed key, value with a zero
  EXPECT_EQ(10, e.Append(MapKey(-2), 0.0f));
  CBuffer o;
  e.Pack(&o);
  EXPECT_EQ(hex(bytes("05 1A 00 00 00 02 00 03 03 00 00 00 6B 65 79 03 03 00 00 00 61 62 00"
                      "01 FE FF FF FF 02 00 00 00 00")),
            hex(o));
}

TEST(TinyData, EmptyKeyCannotBePacked) {
  TinyMap m;
  m.Append(MapKey(1), 1);
  // The length is noted so that the refused appends below can be shown to leave no half-written
  // entry behind, such as a value without its key.
  size_t before = m._GetBuffer()->GetLength();
  EXPECT_EQ(-1, m._PackKey(MapKey("")));
  EXPECT_EQ(-1, m.Append(MapKey(""), 5));
  EXPECT_EQ(-1, m.Append(MapKey("", 0, true), std::string("v")));
  TinyList child;
  EXPECT_EQ(-1, m.Append(MapKey(""), child));
  EXPECT_EQ(before, m._GetBuffer()->GetLength());
  EXPECT_EQ(1, m.count());
  EXPECT_EQ(5, m._PackKey(MapKey(3)));
  EXPECT_EQ(7, m._PackKey(MapKey("ab")));
}

TEST(TinyData, CountWrapsLengthStaysExact) {
  TinyList l;
  // The count has 16 bits, so 65536 items wrap it to 0. The payload length has 32 bits and stays
  // right: 65536 * 5 is 0x50000, stored as 00 00 05 00.
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(5, l.Append(i));
  EXPECT_EQ(0, l.count());
  CBuffer out;
  EXPECT_EQ(7 + 65536 * 5, l.Pack(&out));
  EXPECT_EQ(hex(bytes("04 00 00 05 00 00 00")), hex(out.addr(0), 7));
}

TEST(TinyData, NestedContainersShareTheRootBuffer) {
  TinyMap root;
  root.Append(MapKey(1), 1);
  EXPECT_EQ(5, root._PackKey(MapKey(2)));
  TinyList child;
  // Writes an empty 7-byte header into the root's buffer as a placeholder. The key must already be
  // there, because the child's bytes follow it directly.
  EXPECT_EQ(7, child._InitRefBuffer(root._GetBuffer()));
  EXPECT_EQ(root._GetBuffer(), child._GetRefBuffer());
  // Placeholder right after the key, in the root's buffer.
  EXPECT_EQ(hex(bytes("01 01 00 00 00 01 01 00 00 00 01 02 00 00 00 04 00 00 00 00 00 00")),
            hex(*root._GetBuffer()));
  child.Append(9);
  TinyMap grand;
  grand._InitRefBuffer(child._GetRefBuffer());
  grand.Append(MapKey("k"), 1);
  // Finishing goes from the inside out. The grandchild fills in its header first (7 + 11 = 18
  // bytes), so the child's payload is 5 + 18 = 23, the 17 hex seen in its header below.
  EXPECT_EQ(7 + 11, child.Append(grand));  // patched in place
  EXPECT_EQ(7 + 5 + 18, root.Append(child));
  EXPECT_EQ(2, root.count());
  CBuffer out;
  EXPECT_EQ(7 + 10 + 5 + 30, root.Pack(&out));
  EXPECT_EQ(hex(bytes("05 2D 00 00 00 02 00"
                      "01 01 00 00 00 01 01 00 00 00"
                      "01 02 00 00 00 04 17 00 00 00 02 00"
                      "01 09 00 00 00"
                      "05 0B 00 00 00 01 00 03 01 00 00 00 6B 01 01 00 00 00")),
            hex(out));
  // The child's own buffer was never used.
  EXPECT_EQ(0u, child._GetBuffer()->GetLength());
}

TEST(TinyDataDeathTest, InitRefBufferTwice) {
  TinyList l;
  CBuffer shared;
  l._InitRefBuffer(&shared);
  EXPECT_DEATH(l._InitRefBuffer(&shared), "m_ptrRefBuff == 0");
}

TEST(TinyData, ResetCutsLargeBuffersBack) {
  TinyList big;
  std::string s(10000, 'x');
  big.Append(s);
  EXPECT_GE(big._GetBuffer()->TotalLen(), 10000u);
  // Reset empties the list and cuts a buffer that grew past 4096 bytes back to that size; the
  // smaller buffer further down keeps its capacity.
  big.Reset();
  EXPECT_EQ(4096u, big._GetBuffer()->TotalLen());
  EXPECT_EQ(0u, big._GetBuffer()->GetLength());
  EXPECT_EQ(0, big.count());
  EXPECT_EQ(0u, big.payloadLength());

  TinyList small;
  small.Append(std::string(1000, 'y'));
  size_t cap = small._GetBuffer()->TotalLen();
  small.Reset();
  EXPECT_EQ(cap, small._GetBuffer()->TotalLen());
  EXPECT_EQ(0u, small._GetBuffer()->GetLength());

  // A reset child leaves shared mode and writes to its own buffer again.
  CBuffer shared;
  TinyMap child;
  child._InitRefBuffer(&shared);
  child.Append(MapKey(1), 1);
  child.Reset();
  EXPECT_EQ(nullptr, child._GetRefBuffer());
  EXPECT_EQ(17u, shared.GetLength());  // the shared buffer is not touched
  child.Append(MapKey(1), 1);
  EXPECT_EQ(10u, child._GetBuffer()->GetLength());
}

// Large copies take another road for some placements of source and destination;
// every placement and size must still copy exactly the bytes, and nothing more.
TEST(TinyData, CopyBytesAtEveryPlacement) {
  const size_t kMax = 70000;
  std::vector<unsigned char> srcMem(kMax + 8192), dstMem(kMax + 8192);
  // The step 131 is odd, so the pattern repeats only after 256 bytes and a copy shifted by less
  // than that shows up.
  for (size_t i = 0; i < srcMem.size(); ++i) srcMem[i] = static_cast<unsigned char>(i * 131 + 7);
  auto alignUp = [](unsigned char* p) {
    return p + ((4096 - (reinterpret_cast<uintptr_t>(p) & 4095)) & 4095);
  };
  // Source and destination both start 8 bytes past a 4096 boundary, so their distance within a
  // page is exactly gap. The 8 bytes also leave room to read dst[-1].
  unsigned char* src = alignUp(srcMem.data()) + 8;
  unsigned char* dstBase = alignUp(dstMem.data());
  int slowSeen = 0;
  for (size_t n :
       {size_t(1), size_t(255), size_t(2047), size_t(2048), size_t(2049), size_t(4097), size_t(65539)}) {
    for (size_t gap = 0; gap < 80; gap += 3) {
      unsigned char* dst = dstBase + 8 + gap;
      std::fill(dstMem.begin(), dstMem.end(), 0xEE);
      if (codec::copyIsSlow(dst, src, n)) ++slowSeen;
      codec::copyBytes(dst, src, n);
      ASSERT_EQ(0, std::memcmp(dst, src, n)) << "n=" << n << " gap=" << gap;
      EXPECT_EQ(0xEE, dst[-1]);
      EXPECT_EQ(0xEE, dst[n]);
    }
  }
  // Without at least one slow placement the loop would never have tried the other road.
  EXPECT_GT(slowSeen, 0);
  EXPECT_FALSE(codec::copyIsSlow(src + 16, src, 2047));
  // A size of 1 << 20 runs past the end of srcMem, so copyIsSlow must decide from the addresses
  // and the size without touching the bytes.
  EXPECT_FALSE(codec::copyIsSlow(src + 64, src, 1 << 20));
  EXPECT_FALSE(codec::copyIsSlow(src + 4096, src, 1 << 20));
  EXPECT_TRUE(codec::copyIsSlow(src + 4096 + 21, src, 2048));
}
