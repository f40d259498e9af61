// Random trees walked, packed, parsed and built come back equal (SD_NONE values
// left out), and the bytes match a straightforward reference writer of the format.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

using codec::CodecCook;
using codec::MapKey;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;
using service::CBuffer;

namespace {

// Builds random trees from a seeded generator, so a failing tree can be reproduced from its seed.
// The root is a list or a map at depth 1, and value() and container() call each other until
// m_maxDepth stops the nesting.
class TreeGen {
 public:
  explicit TreeGen(uint32_t seed) : m_rng(seed) {}

  SmartData root() {
    m_maxDepth = 1 + pick(10);
    return pick(2) ? container(1, true) : container(1, false);
  }

 private:
  // Gives 0 to n - 1, so n must be positive. The modulus is taken unsigned to keep the result from
  // going negative.
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }

  std::string bytes(int maxLen) {
    int n = pick(maxLen + 1);
    std::string s;
    // At least a quarter of the bytes are zero, so code that stops at a terminator instead of
    // using the length is caught.
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(pick(4) == 0 ? 0 : pick(256)));
    return s;
  }

  MapKey key() {
    if (pick(2)) {
      static const int specials[] = {0, -1, 1, 2147483647, -2147483647 - 1};
      // One int key in four is drawn from the extremes; the rest fall in -999 to 999, narrow
      // enough for keys to repeat now and then.
      return MapKey(pick(4) == 0 ? specials[pick(5)] : static_cast<int>(m_rng()) % 1000);
    }
    std::string s = bytes(8);
    if (s.empty()) s = "k";  // an empty string key cannot be packed
    MapKey borrowed(s.data(), static_cast<int>(s.size()), true);
    return MapKey(static_cast<const MapKey&>(borrowed));  // the copy owns the text
  }

  float number() {
    // Includes negative zero and a denormal. Since -0.0 == 0.0, a lost sign would pass the tree
    // comparison and show only in the byte comparison.
    static const float specials[] = {0.0f, -0.0f, 1.5f, -1e30f, 1e-40f, 3.4e38f};
    if (pick(3) == 0) return specials[pick(6)];
    uint32_t bits = m_rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f != f ? 0.25f : f;  // NaN never compares equal
  }

  SmartData value(int depth) {
    // At the depth limit only kinds 0 to 4 can be drawn, all of them leaves; kinds 5 and 6 open
    // another container.
    int kind = pick(depth < m_maxDepth ? 7 : 5);
    switch (kind) {
      case 0:
        return SmartData();
      case 1:
        return SmartData(static_cast<int>(m_rng()));
      case 2:
        return SmartData(number());
      case 3:
      case 4: {
        std::string s = pick(20) == 0 ? std::string(300 + pick(2000), 'L') : bytes(20);
        return SmartData(s);
      }
      default:
        return container(depth + 1, pick(2) == 0);
    }
  }

  SmartData container(int depth, bool isMap) {
    // Up to 6 children on the first two levels and up to 3 below keeps deep trees from growing out
    // of hand. Zero gives an empty container, which must survive the round trip too.
    int n = pick(depth <= 2 ? 7 : 4);
    if (isMap) {
      SDMap m;
      // A repeated key overwrites the earlier entry, so the map may end up with fewer than n
      // entries.
      for (int i = 0; i < n; ++i) m[key()] = value(depth);
      return SmartData(std::move(m));
    }
    SDList l;
    for (int i = 0; i < n; ++i) l.push_back(value(depth));
    return SmartData(std::move(l));
  }

  std::mt19937 m_rng;
  int m_maxDepth = 1;
};

// Gives the tree the decoder is expected to return. List items after a dropped SD_NONE move down,
// so [1, none, 2] becomes [1, 2], while a container left with nothing stays as an empty one.
SmartData stripNone(const SmartData& v) {
  if (v.GetType() == SmartData::SD_LIST) {
    SDList out;
    for (const SmartData& e : v.List())
      if (e.GetType() != SmartData::SD_NONE) out.push_back(stripNone(e));
    return SmartData(std::move(out));
  }
  if (v.GetType() == SmartData::SD_MAP) {
    SDMap out;
    for (const auto& kv : v.Map())
      if (kv.second.GetType() != SmartData::SD_NONE) out.emplace(kv.first, stripNone(kv.second));
    return SmartData(std::move(out));
  }
  return v;
}

// Reference writer: the item table, applied directly.
void put32(std::string& o, uint32_t v) {
  // Lowest byte first: 0x12345678 is written as 78 56 34 12.
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
}
void refItem(std::string& o, const SmartData& v);
void refKey(std::string& o, const MapKey& k) {
  if (k.getType() == codec::KEY_INT) {
    o.push_back(1);
    put32(o, static_cast<uint32_t>(k.asInt()));
  } else {
    o.push_back(3);
    put32(o, static_cast<uint32_t>(k.size()));
    o.append(k.c_str(), k.size());
  }
}
// The header is 7 bytes: tag, 32-bit payload size, 16-bit item count. A list holding the int 7
// becomes 04 05 00 00 00 01 00 followed by 01 07 00 00 00.
void refContainer(std::string& o, char tag, const std::string& payload, size_t count) {
  o.push_back(tag);
  put32(o, static_cast<uint32_t>(payload.size()));
  o.push_back(static_cast<char>(count & 0xFF));
  o.push_back(static_cast<char>((count >> 8) & 0xFF));
  o += payload;
}
void refItem(std::string& o, const SmartData& v) {
  switch (v.GetType()) {
    case SmartData::SD_INT:
      o.push_back(1);
      put32(o, static_cast<uint32_t>(v.Int()));
      break;
    case SmartData::SD_FLOAT: {
      uint32_t bits;
      float f = v.Float();
      std::memcpy(&bits, &f, 4);
      o.push_back(2);
      put32(o, bits);
      break;
    }
    case SmartData::SD_STRING:
      o.push_back(3);
      put32(o, static_cast<uint32_t>(v.String().size()));
      o += v.String();
      break;
    case SmartData::SD_LIST: {
      // Children go into a separate string first, because the payload size has to be written ahead
      // of them.
      std::string p;
      size_t n = 0;
      for (const SmartData& e : v.List())
        if (e.GetType() != SmartData::SD_NONE) refItem(p, e), ++n;
      refContainer(o, 4, p, n);
      break;
    }
    case SmartData::SD_MAP: {
      std::string p;
      size_t n = 0;
      // A skipped value takes its key with it. Entries are written in the order Map() yields them,
      // so the bytes match only if the encoder walks the map in the same order.
      for (const auto& kv : v.Map())
        if (kv.second.GetType() != SmartData::SD_NONE) refKey(p, kv.first), refItem(p, kv.second), ++n;
      refContainer(o, 5, p, n);
      break;
    }
    default:
      break;
  }
}

// A leaf counts 0 and an empty container 1, so a list holding a map of ints gives 2.
int depthOf(const SmartData& v) {
  int d = 0;
  if (v.GetType() == SmartData::SD_LIST)
    for (const SmartData& e : v.List()) d = std::max(d, depthOf(e));
  else if (v.GetType() == SmartData::SD_MAP)
    for (const auto& kv : v.Map()) d = std::max(d, depthOf(kv.second));
  else
    return 0;
  return d + 1;
}

// Turns item tracing off for a scope. The destructor also runs when an ASSERT leaves the test
// early; it sets tracing on rather than restoring an earlier setting.
struct QuietTrace {
  QuietTrace() { codec::tiny::TinyCodec::SetItemTrace(false); }
  ~QuietTrace() { codec::tiny::TinyCodec::SetItemTrace(true); }
};

}  // namespace

TEST(RoundTrip, TenThousandRandomTrees) {
  QuietTrace quiet;
  const uint32_t seed = 20240611;
  TreeGen gen(seed);
  CodecCook enc, dec;
  ASSERT_TRUE(enc.Init());
  ASSERT_TRUE(dec.Init());
  std::string stream;  // every message, for the chunked pass below
  std::vector<SmartData> expected;
  // Slots 1 to 10 are the depths the generator may reach; slot 11 collects anything deeper and
  // must stay empty.
  int depthCount[12] = {0};
  for (int i = 0; i < 10000; ++i) {
    SmartData tree = gen.root();
    ++depthCount[std::min(depthOf(tree), 11)];
    ASSERT_GE(enc.Encode(tree), 0) << "tree " << i << " seed " << seed;
    CBuffer bytes;
    enc.GetRAWData(&bytes, false);
    std::string b(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)), bytes.GetLength());
    std::string ref;
    refItem(ref, tree);
    // Checked against the reference before decoding, since an encoder and a decoder with the same
    // mistake would still agree with each other.
    ASSERT_EQ(ref, b) << "tree " << i;
    stream += b;

    // The return value must cover the whole message, so no byte is left unconsumed.
    ASSERT_EQ(static_cast<int>(b.size()), dec.Decode(&bytes)) << "tree " << i;
    SmartData back;
    ASSERT_TRUE(dec.TakeMessage(back)) << "tree " << i;
    SmartData want = stripNone(tree);
    ASSERT_TRUE(back == want) << "tree " << i;
    expected.push_back(want);
  }

  // Every depth up to the limit occurs.
  for (int d = 1; d <= 10; ++d) EXPECT_GT(depthCount[d], 0) << "depth " << d;
  EXPECT_EQ(0, depthCount[11]);
  std::printf("%zu bytes in 10000 messages\n", stream.size());

  // The whole stream again, in random chunks through one codec.
  std::mt19937 rng(seed);
  platform::LogCapture cut;  // one "need more data" line per cut item
  CodecCook chunked;
  chunked.Init();
  size_t pos = 0;
  long long total = 0;
  while (pos < stream.size()) {
    // Chunks of 1 to 700 bytes cut the stream at arbitrary points, including inside headers and
    // strings.
    size_t n = std::min(stream.size() - pos, static_cast<size_t>(1 + rng() % 700));
    // The buffer is new in each round, so the codec itself has to keep the bytes of an unfinished
    // item.
    CBuffer in;
    in.Add(stream.data() + pos, n);
    int r = chunked.Decode(&in);
    ASSERT_GE(r, 0);
    // A single result need not equal n, because a chunk can end in the middle of an item; only the
    // sum is compared with the stream length.
    total += r;
    pos += n;
  }
  EXPECT_EQ(static_cast<long long>(stream.size()), total);
  std::vector<SmartData> got = chunked.TakeMessages();
  // Stops the test on a count mismatch, which keeps the indexing of expected below in range.
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << "message " << i;
}
