// The largest-message bound: the parser refuses what would pass it before the
// bytes are buffered, and the transform stage decodes no further ahead than that.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "codec_cook.h"
#include "codec_test_util.h"
#include "codecs/tiny_codec.h"
#include "datactrl.h"
#include "platform/syslog.h"

using codec::tiny::TinyCodec;
using codectest::bytes;
using codectest::EventLog;
using Stage = codectest::StringStage;
using service::CBuffer;

namespace {

// Little-endian 32-bit field as text for bytes().
std::string le32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

// A list of ints with a correct header: 7 + 5 * n bytes.
std::string intList(int n) {
  std::string s = bytes(("04 " + le32(5u * n) + " 00 00").c_str());
  for (int i = 0; i < n; ++i) s += bytes("01 07 00 00 00");
  return s;
}

struct Rig {
  EventLog log;
  codec::CodecCook::FakeDataCtrl ctrl;
  CBuffer in, out;
  TinyCodec codec;
  explicit Rig(size_t max) {
    ctrl.SetInput(&in);
    ctrl.SetOutput(&out);
    EXPECT_TRUE(ctrl.Init(0, 0));
    codec.SetMaxMessage(max);
    EXPECT_TRUE(codec.Init(&log, &ctrl));
  }
  int feed(const std::string& b) {
    in.Add(b.data(), b.size());
    return codec.Poll();
  }
};

}  // namespace

TEST(MessageBound, DefaultAndSetter) {
  TinyCodec c;
  EXPECT_EQ(codec::kDefaultMaxMessage, c.GetMaxMessage());
  EXPECT_GE(codec::kDefaultMaxMessage, size_t(1) << 20);
  c.SetMaxMessage(1000);
  EXPECT_EQ(1000u, c.GetMaxMessage());
  c.SetMaxMessage(0);
  EXPECT_EQ(codec::kDefaultMaxMessage, c.GetMaxMessage());
  // The bound reaches the stage the codec is attached to, at Init and later.
  EventLog log;
  codec::CodecCook::FakeDataCtrl ctrl;
  TinyCodec attached;  // goes before what it borrows
  attached.SetMaxMessage(5000);
  ASSERT_TRUE(attached.Init(&log, &ctrl));
  EXPECT_EQ(5000u + TinyCodec::kReadAhead, ctrl.GetMaxMessage());
  attached.SetMaxMessage(6000);
  EXPECT_EQ(6000u + TinyCodec::kReadAhead, ctrl.GetMaxMessage());
}

// Bound 100 bytes: what each input gives, and whether any event came before the refusal.
TEST(MessageBound, ParserCases) {
  struct Case {
    const char* what;
    std::string wire;
    int result;
  } cases[] = {
      {"list of exactly the bound", intList(18) + bytes("01"), 7 + 90},  // 97 bytes; trailing byte waits
      {"top-level list declaring one byte more", bytes(("04 " + le32(94) + " 00 00").c_str()),
       TinyCodec::ERR_TOO_LARGE},
      {"top-level map declaring 4 GiB", bytes("05 FF FF FF FF 00 00"), TinyCodec::ERR_TOO_LARGE},
      {"string declared 2 GiB inside a small list",
       bytes(("04 10 00 00 00 01 00 03 " + le32(0x80000000u) + " 41").c_str()), TinyCodec::ERR_TOO_LARGE},
      {"string value of a map entry over the bound",
       bytes(("05 50 00 00 00 01 00 01 01 00 00 00 03 " + le32(90) + " 41").c_str()), TinyCodec::ERR_TOO_LARGE},
      {"string key over the bound", bytes(("05 50 00 00 00 01 00 03 " + le32(200) + " 41").c_str()),
       TinyCodec::ERR_TOO_LARGE},
      {"nested list declared past the bound",
       bytes(("04 50 00 00 00 01 00 04 " + le32(100) + " 00 00").c_str()), TinyCodec::ERR_TOO_LARGE},
      {"nested map under an int key declared past the bound",
       bytes(("05 50 00 00 00 01 00 01 01 00 00 00 05 " + le32(100) + " 00 00").c_str()),
       TinyCodec::ERR_TOO_LARGE},
      {"malformed stays malformed", bytes("09 00 00 00 00 00"), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::LogCapture cap;
    Rig r(100);
    EXPECT_EQ(c.result, r.feed(c.wire));
    if (c.result == TinyCodec::ERR_TOO_LARGE) {
      bool said = false;
      for (const std::string& t : cap.texts())
        said = said || t.find("Message larger than the limit") != std::string::npos;
      EXPECT_TRUE(said);
      // Nothing is waited for: the bytes held stay what was sent.
      EXPECT_LE(r.codec.pending_recv(), c.wire.size());
    }
  }
}

// The bound is per message: many messages under it pass in one poll, sync
// records between them count for none, and the next message starts afresh.
TEST(MessageBound, PerMessageNotPerPoll) {
  Rig r(100);
  std::string wire;
  std::string sync = bytes("F1 12 00 00 00 00 05 00 00 00 E8 03 00 00 00 00 00 00");
  for (int i = 0; i < 50; ++i) wire += intList(18) + sync;
  EXPECT_EQ(static_cast<int>(wire.size()), r.feed(wire));
  EXPECT_EQ(50 * (18 + 2), static_cast<int>(r.log.events.size()));
}

namespace {

std::string deflateSync(const std::string& plain) {
  z_stream z{};
  deflateInit(&z, 8);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// 8 MiB of messages compressed (real zlib as the peer) through a stage with a
// 64 KiB bound: every message arrives, in one poll, while the decoded bytes
// waiting never pass the bound by more than one scratch area.
TEST(MessageBound, StageDecodesNoFurtherAheadThanTheBound) {
  const size_t kBound = 64 * 1024;
  std::string plain;
  const std::string msg = intList(200);  // 1007 bytes
  while (plain.size() < (8u << 20)) plain += msg;
  const int count = static_cast<int>(plain.size() / msg.size());
  for (bool crypt : {false, true}) {
    SCOPED_TRACE(crypt ? "compressed and encrypted" : "compressed");
    Stage stage, peer;
    ASSERT_TRUE(stage.Init(255, crypt ? 255 : 0));
    ASSERT_TRUE(stage.Begin());
    ASSERT_TRUE(peer.Init(255, crypt ? 255 : 0));
    ASSERT_TRUE(peer.Begin());
    CBuffer wire;
    size_t len = plain.size();
    ASSERT_EQ(0, peer._PackData(plain.data(), len, &wire));
    stage.in = codectest::str(wire);
    EventLog log;
    TinyCodec c;
    c.SetMaxMessage(kBound);
    ASSERT_TRUE(c.Init(&log, &stage));
    EXPECT_EQ(static_cast<int>(plain.size()), c.Poll());
    EXPECT_EQ(size_t(count) * (200 + 2), log.events.size());
    EXPECT_TRUE(stage.in.empty());
    EXPECT_LE(stage.peak, kBound + TinyCodec::kReadAhead + 10240 + 4096);
    EXPECT_GT(stage.reads, 8);
  }
}

// An inflate bomb: 32 MiB of zeros in about 32 KiB. The stage stops at the
// bound and the parser refuses the first byte; nothing close to the bomb's
// size is ever decoded.
TEST(MessageBound, InflateBombIsRefusedEarly) {
  std::string zeros(32u << 20, '\0');
  std::string bomb = deflateSync(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 1u << 20);
  Stage stage;
  ASSERT_TRUE(stage.Init(255, 0));
  ASSERT_TRUE(stage.Begin());
  stage.in = bomb;
  EventLog log;
  TinyCodec c;
  ASSERT_TRUE(c.Init(&log, &stage));
  EXPECT_EQ(-2, c.Poll());
  EXPECT_LE(stage.peak, codec::kDefaultMaxMessage + TinyCodec::kReadAhead + 10240 + 4096);
  EXPECT_FALSE(stage.in.empty());  // the rest was never inflated
  // A bomb behind a valid header declaring a huge string: refused at the header.
  Stage s2;
  ASSERT_TRUE(s2.Init(255, 0));
  ASSERT_TRUE(s2.Begin());
  std::string head = bytes(("04 " + le32(0x7FFFFFF0u) + " 01 00 03 " + le32(0x7FFFFFE0u)).c_str());
  s2.in = deflateSync(head + std::string(16u << 20, 'A'));
  EventLog log2;
  TinyCodec c2;
  ASSERT_TRUE(c2.Init(&log2, &s2));
  EXPECT_EQ(TinyCodec::ERR_TOO_LARGE, c2.Poll());
  EXPECT_LE(s2.peak, codec::kDefaultMaxMessage + TinyCodec::kReadAhead + 10240 + 4096);
}

// Without a bound the stage decodes everything at once, as before.
TEST(MessageBound, StageWithoutBoundDecodesAll) {
  Stage stage, peer;
  ASSERT_TRUE(stage.Init(255, 0) && stage.Begin() && peer.Init(255, 0) && peer.Begin());
  std::string plain(1u << 20, 'x');
  CBuffer wire, out;
  size_t len = plain.size();
  ASSERT_EQ(0, peer._PackData(plain.data(), len, &wire));
  size_t left = wire.GetLength();
  EXPECT_EQ(plain.size(), stage._UnpackData(wire.addr(0), left, &out));
  EXPECT_EQ(0u, left);
  EXPECT_FALSE(stage._HeldBack());
  // With a bound already reached nothing is consumed.
  Stage s2, p2;
  ASSERT_TRUE(s2.Init(0, 255) && p2.Init(0, 255));
  s2.SetMaxMessage(10);
  CBuffer w2, o2;
  o2.Add("0123456789", 10);
  size_t l2 = 5;
  ASSERT_EQ(0, p2._PackData("abcde", l2, &w2));
  l2 = w2.GetLength();
  EXPECT_EQ(0u, s2._UnpackData(w2.addr(0), l2, &o2));
  EXPECT_EQ(5u, l2);
  EXPECT_TRUE(s2._HeldBack());
}

// A sync record is longer than a tiny bound allows a message to be: the parser still
// gets the bytes it needs to see past the bound (it would otherwise wait forever with
// the stage holding back), and the message behind the record arrives.
TEST(MessageBound, ParserSeesPastTheBoundToDecide) {
  for (short crypt : {short(0), short(255)}) {
    Stage stage, peer;
    ASSERT_TRUE(stage.Init(0, crypt) && stage.Begin());
    ASSERT_TRUE(peer.Init(0, crypt) && peer.Begin());
    std::string wire = bytes("F1 12 00 00 00 00 05 00 00 00 E8 03 00 00 00 00 00 00 04 00 00 00 00 00 00");
    CBuffer packed;
    size_t len = wire.size();
    ASSERT_EQ(0, peer._PackData(wire.data(), len, &packed));
    stage.in = codectest::str(packed);
    EventLog log;
    TinyCodec c;
    c.SetMaxMessage(10);
    ASSERT_TRUE(c.Init(&log, &stage));
    EXPECT_EQ(25, c.Poll());
    EXPECT_EQ((std::vector<std::string>{"beginWithList", "endList"}), log.events);
  }
}
