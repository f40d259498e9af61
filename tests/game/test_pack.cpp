// The resource pack: scramble, writer layout, both readers, malformed packs, and the
// file utilities' pack hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/FilePacket.h"
#include "app/FilePacketMgr.h"
#include "platform/file_utils.h"
#include "protocol_constants.h"

namespace {
using Bytes = std::vector<unsigned char>;

std::string tempDir() {
  char templ[] = "/tmp/gr-pack-XXXXXX";
  return ::mkdtemp(templ);
}
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// Adds (file, name) pairs through the writer's path hook, as the packing tool does.
class ListPacker : public FilePacket {
 public:
  std::vector<std::pair<std::string, std::string>> files;
  void cryptoPath(std::string path, FILE* out) override {
    for (auto& f : files)
      if (f.first == path) cryptoFile(f.first, f.second, out);
  }
};

struct PackFixture : ::testing::Test {
  void SetUp() override { dir = tempDir(); }
  void TearDown() override {
    platform::FileUtils::destroyInstance();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // Packs name -> content in the given order; returns the pack path.
  std::string makePack(const std::vector<std::pair<std::string, std::string>>& entries) {
    ListPacker p;
    std::list<std::string> paths;
    int i = 0;
    for (auto& e : entries) {
      std::string src = dir + "/src" + std::to_string(i++);
      writeFile(src, e.second);
      p.files.push_back({src, e.first});
      paths.push_back(src);
    }
    std::string out = dir + "/data.scp";
    EXPECT_TRUE(p.cryptoSrc(paths, out));
    return out;
  }
  // size is read after the call has filled it in.
  static std::string take(unsigned char* data, const unsigned long* sizep) {
    if (!data) return "<null>";
    unsigned long size = *sizep;
    EXPECT_EQ(data[size], 0) << "terminating zero";
    std::string s(reinterpret_cast<char*>(data), size);
    delete[] data;
    return s;
  }
  std::string dir;
};

// Loads the bytes into a fresh in-memory reader.
std::unique_ptr<FilePacket> fromBytes(const Bytes& b) {
  auto p = std::make_unique<FilePacket>();
  auto* data = new unsigned char[b.size() ? b.size() : 1];
  if (!b.empty()) std::memcpy(data, b.data(), b.size());
  p->decryptFileHeadFromData(data, b.size());
  return p;
}
}  // namespace

TEST(PackScramble, KnownBytesOfTheFormat) {
  // Whole blocks reversed and rotated right, the tail rotated in place.
  ASSERT_EQ(protocol::kPackBlockSize, 8);
  ASSERT_EQ(protocol::kPackRotation, 3);
  unsigned char src[] = "ABCDEFGHIJ";
  unsigned char dst[10];
  FilePacket p;
  p.cryptoData(src, dst, 10);
  const unsigned char want[10] = {0x09, 0xE8, 0xC8, 0xA8, 0x88, 0x68, 0x48, 0x28, 0x29, 0x49};
  EXPECT_EQ(0, std::memcmp(dst, want, 10));
}

TEST(PackScramble, RoundTripForEveryLengthUpToTwoBlocksPlusOne) {
  FilePacket p;
  const int B = protocol::kPackBlockSize;
  for (int len = 0; len <= 2 * B + 1; ++len) {
    Bytes src(len + 1), mid(len + 1, 0xEE), back(len + 1, 0xEE);
    for (int i = 0; i < len; ++i) src[i] = static_cast<unsigned char>(i * 37 + 11);
    p.cryptoData(src.data(), mid.data(), len);
    p.decryptData(mid.data(), back.data(), len);
    EXPECT_EQ(0, std::memcmp(src.data(), back.data(), len)) << "len " << len;
    EXPECT_EQ(mid[len], 0xEE) << "wrote past len " << len;
    if (len > 0) {
      EXPECT_NE(0, std::memcmp(src.data(), mid.data(), len)) << "len " << len;
    }
  }
}

TEST_F(PackFixture, WriterLayoutAndBothReadersForChunkBoundarySizes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"z/empty", ""}, {"b511", pattern(511, 1)}, {"a512", pattern(512, 2)}, {"c513", pattern(513, 3)}};
  std::string path = makePack(files);
  Bytes b = readFile(path);
  // Records in the order added: 4-byte size, then whole 512-byte chunks.
  const uint32_t offsets[] = {8, 8 + 4, 8 + 4 + 4 + 512, 8 + 4 + 4 + 512 + 4 + 512};
  const uint32_t tableOffset = offsets[3] + 4 + 1024;
  ASSERT_EQ(b.size(), tableOffset + 4 * 264u);
  EXPECT_EQ(le32(b, 0), tableOffset);
  EXPECT_EQ(le32(b, 4), 4 * 264u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(le32(b, offsets[i]), files[i].second.size());
  // Table in ascending name order with raw record offsets.
  const char* sorted[] = {"a512", "b511", "c513", "z/empty"};
  const uint32_t sortedOff[] = {offsets[2], offsets[1], offsets[3], offsets[0]};
  FilePacket codec;
  for (int i = 0; i < 4; ++i) {
    size_t at = tableOffset + i * 264;
    EXPECT_EQ(le32(b, at), sortedOff[i]);
    unsigned char name[260];
    codec.decryptData(&b[at + 4], name, 260);
    EXPECT_STREQ(reinterpret_cast<char*>(name), sorted[i]);
    for (size_t k = std::strlen(sorted[i]); k < 260; ++k) ASSERT_EQ(name[k], 0);
  }

  auto mem = fromBytes(b);
  FilePacket file;
  file.decryptFileHead(path);
  EXPECT_TRUE(mem->isLoaded());
  EXPECT_TRUE(file.isLoaded());
  for (auto& f : files) {
    unsigned long s1 = 99, s2 = 99;
    EXPECT_EQ(take(mem->decryptFileFromData(f.first, &s1), &s1), f.second) << f.first;
    EXPECT_EQ(s1, f.second.size());
    EXPECT_EQ(take(file.decryptFile(f.first, &s2), &s2), f.second) << f.first;
    EXPECT_EQ(s2, f.second.size());
  }
  // Absent names, byte for byte: *size stays as it was.
  for (const char* miss : {"./a512", "A512", "a512 ", "", "z"}) {
    unsigned long s = 77;
    EXPECT_EQ(mem->decryptFileFromData(miss, &s), nullptr) << miss;
    EXPECT_EQ(file.decryptFile(miss, &s), nullptr) << miss;
    EXPECT_EQ(s, 77u);
  }
}

TEST_F(PackFixture, ARepeatedNameKeepsItsFirstRecord) {
  std::string path = makePack({{"same", "first"}, {"other", "o"}, {"same", "second"}});
  auto p = fromBytes(readFile(path));
  unsigned long s = 0;
  EXPECT_EQ(take(p->decryptFileFromData("same", &s), &s), "first");
  EXPECT_EQ(p->entries().size(), 2u);
}

TEST_F(PackFixture, ReaderTakesTheFirstOfTwoEqualTableEntries) {
  std::string path = makePack({{"one", "1111"}, {"two", "2222"}});
  Bytes b = readFile(path);
  uint32_t table = le32(b, 0);
  // Rename "two" to "one" in the table: its entry now comes second under the same name.
  FilePacket codec;
  unsigned char name[260] = {0};
  std::memcpy(name, "one", 3);
  Bytes field(260);
  codec.cryptoData(name, field.data(), 260);
  std::memcpy(&b[table + 264 + 4], field.data(), 260);
  auto p = fromBytes(b);
  EXPECT_EQ(p->loadReport().duplicates, 1u);
  unsigned long s = 0;
  EXPECT_EQ(take(p->decryptFileFromData("one", &s), &s), "1111");
}

TEST_F(PackFixture, MalformedPacksNeverReadOutsideTheData) {
  std::string path = makePack({{"a", pattern(700, 4)}, {"b", "bee"}, {"c", pattern(10, 5)}});
  const Bytes good = readFile(path);
  const uint32_t table = le32(good, 0);
  auto expectMissing = [](FilePacket& p, const char* name) {
    unsigned long s = 5;
    EXPECT_EQ(p.decryptFileFromData(name, &s), nullptr) << name;
    EXPECT_EQ(s, 5u);
  };
  unsigned long s = 0;
  {  // shorter than the header
    auto p = fromBytes(Bytes(good.begin(), good.begin() + 7));
    EXPECT_TRUE(p->isLoaded());
    EXPECT_TRUE(p->entries().empty());
    EXPECT_FALSE(p->loadReport().headerOk);
  }
  {  // table offset beyond the data
    Bytes b = good;
    putLe32(b, 0, 0xFFFFFFF0u);
    EXPECT_TRUE(fromBytes(b)->entries().empty());
  }
  {  // table size beyond the data: the entries that fit load, loading stops at the first that does not
    Bytes b = good;
    putLe32(b, 4, 0xFFFFFFFFu);
    auto p = fromBytes(b);
    EXPECT_EQ(p->entries().size(), 3u);
    Bytes cut(good.begin(), good.end() - 100);  // the last entry field is cut
    auto q = fromBytes(cut);
    EXPECT_EQ(q->entries().size(), 2u);
    EXPECT_EQ(q->loadReport().entriesRead, 2u);
  }
  {  // a record offset beyond the data, and one whose size field is past the end
    Bytes b = good;
    putLe32(b, table, static_cast<uint32_t>(good.size()));            // "a"
    putLe32(b, table + 264, static_cast<uint32_t>(good.size() - 2));  // "b"
    auto p = fromBytes(b);
    expectMissing(*p, "a");
    expectMissing(*p, "b");
    EXPECT_EQ(take(p->decryptFileFromData("c", &s), &s), pattern(10, 5));
  }
  {  // a size larger than the data, and one whose last chunk would run past the end
    Bytes b = good;
    putLe32(b, 8, 0xFFFFFFFFu);  // "a" is the first record
    auto p = fromBytes(b);
    expectMissing(*p, "a");
    Bytes c = good;
    uint32_t cRecord = le32(good, table + 2 * 264);
    putLe32(c, cRecord, static_cast<uint32_t>(good.size() - cRecord - 4 + 1));
    auto q = fromBytes(c);
    expectMissing(*q, "c");
  }
  {  // a name field with no zero byte is not an entry
    Bytes b = good;
    FilePacket codec;
    unsigned char name[260];
    std::memset(name, 'x', sizeof name);
    codec.cryptoData(name, &b[table + 264 + 4], 260);
    auto p = fromBytes(b);
    EXPECT_EQ(p->entries().size(), 2u);
    EXPECT_EQ(p->loadReport().badNames, 1u);
    EXPECT_EQ(take(p->decryptFileFromData("c", &s), &s), pattern(10, 5));
  }
  {  // null data: nothing happens
    FilePacket p;
    p.decryptFileHeadFromData(nullptr, 100);
    EXPECT_FALSE(p.isLoaded());
    expectMissing(p, "a");
  }
  {  // the file reader applies the same limits
    Bytes b = good;
    putLe32(b, 8, 0xFFFFFFFFu);
    std::string bad = dir + "/bad.scp";
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    FilePacket p;
    p.decryptFileHead(bad);
    unsigned long z = 5;
    EXPECT_EQ(p.decryptFile("a", &z), nullptr);
    EXPECT_EQ(z, 5u);
    EXPECT_EQ(take(p.decryptFile("b", &z), &z), "bee");
    FilePacket none;
    none.decryptFileHead(dir + "/absent.scp");
    EXPECT_FALSE(none.isLoaded());
  }
}

TEST_F(PackFixture, RandomBytesNeverCrashTheReader) {
  std::mt19937 rng(1234);
  const Bytes good = readFile(makePack({{"a", pattern(600, 1)}, {"b", "b"}}));
  for (int round = 0; round < 2000; ++round) {
    Bytes b = good;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<unsigned char>(rng());
    if (round % 3 == 0) b.resize(rng() % b.size());
    auto p = fromBytes(b);
    for (const auto& kv : p->entries()) {
      unsigned long s = 0;
      delete[] p->decryptFileFromData(kv.first, &s);
    }
  }
}

TEST_F(PackFixture, WriterRefusesWhatCouldNotBeReadBack) {
  FilePacket p;
  std::string src = dir + "/f";
  writeFile(src, "x");
  std::string out = dir + "/o.scp";
  FILE* f = std::fopen(out.c_str(), "wb");
  p.cryptoFile(src, std::string(260, 'n'), f);  // no room for the zero byte
  p.cryptoFile(dir + "/absent", "absent", f);
  p.cryptoFile(src, "ok", nullptr);
  std::fclose(f);
  EXPECT_TRUE(p.entries().empty());
  EXPECT_FALSE(p.cryptoSrc({}, dir + "/no/such/dir/x.scp"));
  EXPECT_TRUE(p.cryptoSrc({}, out));  // an empty pack is a valid pack
  auto q = fromBytes(readFile(out));
  EXPECT_TRUE(q->loadReport().headerOk);
  EXPECT_TRUE(q->entries().empty());
}

TEST_F(PackFixture, FileUtilsHookReadsAssetsFirstThenThePackUnderTheCallersName) {
  std::string assets = dir + "/assets";
  std::string stage = dir;
  ASSERT_EQ(std::system(("mkdir -p '" + assets + "/script'").c_str()), 0);
  // Built where the assets are, so data.scp is itself a packaged asset.
  std::string pack =
      makePack({{"script/main.lua", "packed main"}, {"both.txt", "packed"}, {"/abs.txt", "abs"}});
  ASSERT_EQ(std::rename(pack.c_str(), (assets + "/data.scp").c_str()), 0);
  writeFile(assets + "/both.txt", "asset");
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  fu->setAssetsRoot(assets);
  unsigned long s = 0;
  EXPECT_EQ(fu->getFileData("script/main.lua", "rb", &s), nullptr);  // no pack yet
  initFilePacketMgr("data.scp");
  EXPECT_EQ(take(fu->getFileData("script/main.lua", "rb", &s), &s), "packed main");
  EXPECT_EQ(take(fu->getFileData("both.txt", "rb", &s), &s), "asset");
  EXPECT_EQ(fu->getFileData("/abs.txt", "rb", &s), nullptr);  // absolute: a plain file only
  EXPECT_EQ(fu->getFileData("./script/main.lua", "rb", &s), nullptr);
  // The background loader may read while the main thread does.
  std::vector<std::thread> readers;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        unsigned long n = 0;
        unsigned char* d = fu->getFileData("script/main.lua", "rb", &n);
        ok[t] += d && n == 11 && std::memcmp(d, "packed main", 11) == 0;
        delete[] d;
      }
    });
  for (auto& r : readers) r.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

TEST_F(PackFixture, AMissingPackLeavesItEmpty) {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  fu->setAssetsRoot(dir);
  initFilePacketMgr("data.scp");
  EXPECT_TRUE(fu->hasPackReader());
  unsigned long s = 3;
  EXPECT_EQ(fu->getFileData("script/main.lua", "rb", &s), nullptr);
}

// The game reads entries from the pack file when they are asked for: a pack cut short or
// rewritten after the load reads as missing where its bytes are gone, never past them.
TEST_F(PackFixture, FileReaderSurvivesThePackChangingUnderIt) {
  std::string big(5000, 'b');
  std::string path = makePack({{"first", "one"}, {"big", big}, {"last", "end"}});
  FilePacket p;
  p.decryptFileHead(path);
  unsigned long s = 0;
  EXPECT_EQ(take(p.readEntry("big", &s), &s), big);
  Bytes b = readFile(path);
  ASSERT_EQ(::truncate(path.c_str(), 8 + 4 + 512 + 4 + 1024), 0);  // the middle of "big"
  EXPECT_EQ(take(p.readEntry("first", &s), &s), "one");
  s = 11;
  EXPECT_EQ(p.readEntry("big", &s), nullptr);
  EXPECT_EQ(p.readEntry("last", &s), nullptr);
  EXPECT_EQ(s, 11u);
  // Replaced by another file under the same name: the open pack stays the old one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeFile(path, "not a pack");
  EXPECT_EQ(take(p.readEntry("first", &s), &s), "one");
  // Loading from memory afterwards makes memory the source.
  auto* copy = new unsigned char[b.size()];
  std::memcpy(copy, b.data(), b.size());
  p.decryptFileHeadFromData(copy, b.size());
  EXPECT_EQ(take(p.readEntry("last", &s), &s), "end");
}
