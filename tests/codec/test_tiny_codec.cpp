// TinyCodec: the incremental parser, the event-driven builder, sync records,
// raw messages, pooling and the diagnostic lines.
#include <gtest/gtest.h>

#include "base/TimerSys.h"
#include "codec_cook.h"
#include "codec_test_util.h"
#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

using codec::MapKey;
using codec::tiny::TinyCodec;
using codectest::bytes;
using codectest::EventLog;
using codectest::hex;
using service::CBuffer;
using Events = std::vector<std::string>;

namespace {

const char* kExample1 =
    "05 17 00 00 00 02 00 01 01 00 00 00 01 05 00 00 00 03 01 00 00 00 61 03 02 00 00 00 78 79";
const char* kExample2 = "04 0C 00 00 00 02 00 01 07 00 00 00 05 00 00 00 00 00 00";
const Events kExample1Events{"beginWithMap", "addIntToMap(1,5)", "addStringToMap('a','xy')", "endMap"};
const Events kExample2Events{"beginWithList", "addIntToList(7)", "addMapToList", "endMap", "endList"};

std::string probe(uint32_t id, int64_t ts, unsigned char kind = 0) {
  std::string s = bytes("F1 12 00 00 00");
  s.push_back(static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(id >> (8 * i)));
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(static_cast<uint64_t>(ts) >> (8 * i)));
  return s;
}

long long nowTs() {
  return static_cast<long long>(static_cast<int32_t>(service::CURRENT_TS()));
}

// A codec wired to a recording decoder and the pass-through controller.
struct Rig {
  EventLog log;
  codec::CodecCook::FakeDataCtrl ctrl;
  CBuffer in, out;
  TinyCodec codec;

  Rig() {
    ctrl.SetInput(&in);
    ctrl.SetOutput(&out);
    EXPECT_TRUE(ctrl.Init(0, 0));
    EXPECT_TRUE(codec.Init(&log, &ctrl));
  }
  int feed(const std::string& b) {
    in.Add(b.data(), b.size());
    return codec.Poll();
  }
  std::string sent() const { return codectest::str(out); }
};

// Switches the per-item trace off for a noisy test.
struct QuietTrace {
  QuietTrace() { TinyCodec::SetItemTrace(false); }
  ~QuietTrace() { TinyCodec::SetItemTrace(true); }
};

}  // namespace

TEST(TinyCodecParse, WorkedExampleInOnePiece) {
  Rig r;
  platform::LogCapture cap;
  EXPECT_EQ(30, r.feed(bytes(kExample1)));
  EXPECT_EQ(kExample1Events, r.log.events);
  EXPECT_EQ(0u, r.codec.pending_recv());
  EXPECT_EQ(0u, r.codec.parse_depth());
  EXPECT_EQ((Events{"\tpoll --->type:5\tstep_len:7", "\tpoll --->type:1\tstep_len:10",
                    "\tpoll --->type:3\tstep_len:13"}),
            cap.texts());
}

TEST(TinyCodecParse, WorkedExampleInTwoPieces) {
  Rig r;
  std::string b = bytes(kExample1);
  platform::LogCapture cap;
  EXPECT_EQ(7, r.feed(b.substr(0, 12)));
  EXPECT_EQ(Events{"beginWithMap"}, r.log.events);
  EXPECT_EQ(5u, r.codec.pending_recv());  // the key waits for its value
  EXPECT_TRUE(cap.contains(">>>>>Need more data type:1   ileft:5"));
  EXPECT_EQ(23, r.feed(b.substr(12)));
  EXPECT_EQ(kExample1Events, r.log.events);
}

TEST(TinyCodecParse, ShortInputAndEmptyContainers) {
  Rig r;
  EXPECT_EQ(0, r.feed(bytes("05 17 00 00")));
  EXPECT_TRUE(r.log.events.empty());
  EXPECT_EQ(4u, r.codec.pending_recv());
  r.in.Drain(static_cast<size_t>(-1));

  Rig e;
  EXPECT_EQ(7, e.feed(bytes("04 00 00 00 00 00 00")));
  EXPECT_EQ((Events{"beginWithList", "endList"}), e.log.events);
  EXPECT_EQ(19, e.feed(bytes(kExample2)));
  EXPECT_EQ(7u, e.log.events.size());
}

TEST(TinyCodecParse, EveryEventKindAndOrder) {
  // [ 1, 2.5, "s", [ ], { 3: [ ] , "m": { "k": 1.5 }, 4: "v", "x": -1 }, [ [ 9 ] ] ]
  // written by hand: list in list, map in list, list in map, map in map, every scalar kind,
  // an empty container, and three end events after one item.
  std::string b = bytes(
      "04 5A 00 00 00 06 00"
      "01 01 00 00 00"
      "02 00 00 20 40"
      "03 01 00 00 00 73"
      "04 00 00 00 00 00 00"
      "05 31 00 00 00 04 00"
      "  01 03 00 00 00 04 00 00 00 00 00 00"
      "  03 01 00 00 00 6D 05 0B 00 00 00 01 00 03 01 00 00 00 6B 02 00 00 C0 3F"
      "  01 04 00 00 00 03 01 00 00 00 76"
      "  03 01 00 00 00 78 01 FF FF FF FF"
      "04 0C 00 00 00 01 00 04 05 00 00 00 01 00 01 09 00 00 00");
  Rig r;
  EXPECT_EQ(static_cast<int>(b.size()), r.feed(b));
  Events want{"beginWithList",
              "addIntToList(1)",
              "addFloatToList(2.5)",
              "addStringToList('s')",
              "addListToList",
              "endList",
              "addMapToList",
              "addListToMap(3)",
              "endList",
              "addMapToMap('m')",
              "addFloatToMap('k',1.5)",
              "endMap",
              "addStringToMap(4,'v')",
              "addIntToMap('x',-1)",
              "endMap",
              "addListToList",
              "addListToList",
              "addIntToList(9)",
              "endList",
              "endList",
              "endList"};
  EXPECT_EQ(want, r.log.events);
  EXPECT_EQ(0u, r.codec.parse_depth());
}

TEST(TinyCodecParse, MalformedItems) {
  struct Case {
    const char* name;
    const char* in;
    Events events;  // delivered before the error
  } cases[] = {
      {"top-level int", "01 05 00 00 00", {}},
      {"top-level float", "02 00 00 80 3F", {}},
      {"top-level string", "03 00 00 00 00", {}},
      {"unknown tag", "07 00 00 00 00 00 00", {}},
      {"float key", "05 0A 00 00 00 01 00 02 00 00 80 3F 01 01 00 00 00", {"beginWithMap"}},
      {"list key", "05 0C 00 00 00 01 00 04 00 00 00 00 00 00 01 01 00 00 00", {"beginWithMap"}},
      {"map key", "05 0C 00 00 00 01 00 05 00 00 00 00 00 00 01 01 00 00 00", {"beginWithMap"}},
      {"bad value after int key", "05 0A 00 00 00 01 00 01 01 00 00 00 09 00 00 00 00", {"beginWithMap"}},
      {"bad value after string key",
       "05 0B 00 00 00 01 00 03 01 00 00 00 61 F1 00 00 00 00",
       {"beginWithMap"}},
      {"unknown tag in list", "04 05 00 00 00 01 00 06 00 00 00 00", {"beginWithList"}},
  };
  for (const auto& c : cases) {
    Rig r;
    std::string b = bytes(c.in);
    EXPECT_EQ(-2, r.feed(b)) << c.name;
    EXPECT_EQ(c.events, r.log.events) << c.name;
    EXPECT_EQ(b.size(), r.codec.pending_recv()) << c.name;  // nothing drained
  }
}

TEST(TinyCodecParse, MalformedItemDiagnostics) {
  Rig r;
  platform::LogCapture cap;
  EXPECT_EQ(-2, r.feed(bytes("05 0A 00 00 00 01 00 02 00 00 80 3F 01 01 00 00 00")));
  EXPECT_EQ(
      (Events{"\tpoll --->type:5\tstep_len:7", "\tpoll --->type:2\tstep_len:-1",
              ">>> (step_len<0) Current type:2   top-type:5  top-total:10 top-cur:0  parse-size:1 !!!!!\n",
              ">>>>>> (step_len<0) Total len:17  iLen:7 pNow->type:2 len:1065353216\n"}),
      cap.texts());

  Rig t;
  cap.clear();
  EXPECT_EQ(-2, t.feed(bytes("01 05 00 00 00")));
  EXPECT_EQ((Events{"\tpoll --->type:1\tstep_len:-1",
                    ">>>>>> (step_len<0) Total len:5  iLen:0 pNow->type:1 len:5\n"}),
            cap.texts());

  Rig v;
  cap.clear();
  v.feed(bytes("05 0A 00 00 00 01 00 01 01 00 00 00 09 00 00 00 00"));
  EXPECT_TRUE(cap.contains("----- invalid value-type in int->map:9\n"));
}

TEST(TinyCodecParse, NestingLimit) {
  auto nested = [](int levels) {
    std::string b;
    for (int i = 0; i < levels; ++i) {
      int payload = 7 * (levels - 1 - i);
      b += bytes("04");
      b.push_back(static_cast<char>(payload));
      b += bytes("00 00 00 01 00");
    }
    return b;
  };
  Rig ok;
  std::string ten = nested(10);
  EXPECT_EQ(70, ok.feed(ten));
  EXPECT_EQ(20u, ok.log.events.size());
  EXPECT_EQ("endList", ok.log.events.back());

  Rig deep;
  platform::LogCapture cap;
  EXPECT_EQ(-200, deep.feed(nested(11)));
  ASSERT_EQ(11u, deep.log.events.size());
  EXPECT_EQ("addListToList", deep.log.events.back());  // the innermost list was announced
  EXPECT_TRUE(cap.contains(">>>>>>> Error occurs when checking top.\n"));
  EXPECT_EQ(77u, deep.codec.pending_recv());
}

TEST(TinyCodecParse, OversizedDeclarationsNeverOverrun) {
  // A container whose declared payload is shorter than its items ends after them;
  // a declared length over the largest message fails at once, before any event.
  Rig s;  // the second int item stands at top level
  EXPECT_EQ(-2, s.feed(bytes("04 01 00 00 00 01 00 01 01 00 00 00 01 02 00 00 00")));
  EXPECT_EQ((Events{"beginWithList", "addIntToList(1)", "endList"}), s.log.events);

  Rig n;
  EXPECT_EQ(TinyCodec::ERR_TOO_LARGE, n.feed(bytes("05 FF FF FF FF 00 00")));
  EXPECT_TRUE(n.log.events.empty());

  // A string longer than the largest message fails, not awaited forever.
  Rig h;
  EXPECT_EQ(TinyCodec::ERR_TOO_LARGE, h.feed(bytes("04 10 00 00 00 01 00 03 FF FF FF FF 00")));
  // A plausible length is waited for.
  Rig w;
  EXPECT_EQ(7, w.feed(bytes("04 10 00 00 00 01 00 03 00 10 00 00 00")));
  EXPECT_EQ(6u, w.codec.pending_recv());
}

TEST(TinyCodecParse, NotInitialised) {
  TinyCodec c;
  EXPECT_EQ(-6, c.Poll());
}

// Several messages with sync records between items, cut at every byte offset,
// give the same events and the same total of Poll results.
TEST(TinyCodecParse, IncrementalAtEveryOffset) {
  QuietTrace quiet;
  std::string sync = probe(77, 1234, 1);  // a reply nobody waits for
  std::string b;
  // Records stand between items, also inside containers.
  b += bytes(kExample1);
  b += sync;
  b += bytes("04 1D 00 00 00 03 00");
  b += bytes("03 02 00 00 00 7A 00");
  b += sync;
  b += bytes("05 0A 00 00 00 01 00");
  b += sync;
  b += bytes("01 02 00 00 00 02 00 00 80 3F");
  b += sync;
  b += bytes("01 03 00 00 00");
  b += bytes(kExample2);
  b += sync;

  Rig ref;
  ASSERT_EQ(static_cast<int>(b.size()), ref.feed(b));
  Events want = ref.log.events;
  ASSERT_EQ(16u, want.size());

  for (size_t cut = 0; cut <= b.size(); ++cut) {
    Rig r;
    int sum = r.feed(b.substr(0, cut));
    ASSERT_GE(sum, 0);
    int rest = r.feed(b.substr(cut));
    ASSERT_GE(rest, 0);
    EXPECT_EQ(static_cast<int>(b.size()), sum + rest) << "cut " << cut;
    EXPECT_EQ(want, r.log.events) << "cut " << cut;
  }
  // One byte at a time.
  Rig r;
  int sum = 0;
  for (char c : b) sum += r.feed(std::string(1, c));
  EXPECT_EQ(static_cast<int>(b.size()), sum);
  EXPECT_EQ(want, r.log.events);
}

TEST(TinyCodecBuild, WorkedExamplesFromEvents) {
  Rig r;
  EXPECT_EQ(0, r.codec.beginWithMap());
  EXPECT_EQ(10, r.codec.addIntToMap(MapKey(1), 5));
  EXPECT_EQ(13, r.codec.addStringToMap(MapKey("a"), "xy", 2));
  EXPECT_EQ(30, r.codec.endMap());
  EXPECT_EQ(hex(bytes(kExample1)), hex(r.sent()));

  r.out.Drain(static_cast<size_t>(-1));
  r.codec.beginWithList();
  r.codec.addIntToList(7);
  EXPECT_EQ(0, r.codec.addMapToList());
  EXPECT_EQ(7, r.codec.endMap());
  EXPECT_EQ(19, r.codec.endList());
  EXPECT_EQ(hex(bytes(kExample2)), hex(r.sent()));
  EXPECT_EQ(0u, r.codec.pending_send());
}

TEST(TinyCodecBuild, DeepNestingAndEveryKind) {
  Rig r;
  r.codec.beginWithList();
  r.codec.addFloatToList(2.5f);
  r.codec.addStringToList("s", 1);
  r.codec.addListToList();
  r.codec.endList();
  r.codec.addMapToList();
  r.codec.addListToMap(MapKey(3));
  r.codec.endList();
  r.codec.addMapToMap(MapKey("m"));
  r.codec.addFloatToMap(MapKey("k"), 1.5f);
  r.codec.endMap();
  r.codec.addStringToMap(MapKey(4), "v", 1);
  r.codec.addIntToMap(MapKey("x"), -1);
  r.codec.endMap();
  r.codec.addListToList();
  r.codec.addListToList();
  r.codec.addIntToList(9);
  r.codec.endList();
  r.codec.endList();
  EXPECT_GT(r.codec.endList(), 0);
  // Parse it back with a second rig.
  Rig p;
  EXPECT_EQ(static_cast<int>(r.sent().size()), p.feed(r.sent()));
  EXPECT_EQ((Events{"beginWithList",
                    "addFloatToList(2.5)",
                    "addStringToList('s')",
                    "addListToList",
                    "endList",
                    "addMapToList",
                    "addListToMap(3)",
                    "endList",
                    "addMapToMap('m')",
                    "addFloatToMap('k',1.5)",
                    "endMap",
                    "addStringToMap(4,'v')",
                    "addIntToMap('x',-1)",
                    "endMap",
                    "addListToList",
                    "addListToList",
                    "addIntToList(9)",
                    "endList",
                    "endList",
                    "endList"}),
            p.log.events);
}

TEST(TinyCodecBuild, MismatchedEnds) {
  Rig r;
  EXPECT_EQ(-1, r.codec.endList());
  EXPECT_EQ(-1, r.codec.endMap());
  r.codec.beginWithList();
  EXPECT_EQ(-1, r.codec.endMap());
  EXPECT_TRUE(r.codec.building());
  EXPECT_EQ(7, r.codec.endList());
  EXPECT_FALSE(r.codec.building());
}

TEST(TinyCodecBuild, MessageWithAFailedPartIsNotSent) {
  Rig r;
  r.codec.beginWithMap();
  r.codec.addIntToMap(MapKey(1), 1);
  EXPECT_EQ(-1, r.codec.addIntToMap(MapKey(""), 2));  // an empty key cannot be packed
  EXPECT_EQ(-1, r.codec.endMap());
  EXPECT_EQ("", r.sent());
  EXPECT_FALSE(r.codec.building());

  r.codec.beginWithList();
  r.codec.addMapToList();
  EXPECT_EQ(-1, r.codec.addListToMap(MapKey("")));
  r.codec.addIntToList(1);
  r.codec.endList();
  r.codec.endMap();
  EXPECT_EQ(-1, r.codec.endList());
  EXPECT_EQ("", r.sent());

  // The next message is fine.
  r.codec.beginWithMap();
  r.codec.addIntToMap(MapKey(1), 5);
  r.codec.addStringToMap(MapKey("a"), "xy", 2);
  EXPECT_EQ(30, r.codec.endMap());
  EXPECT_EQ(hex(bytes(kExample1)), hex(r.sent()));
}

TEST(TinyCodecBuild, PoolsKeepTopLevelPackersOnly) {
  Rig r;
  EXPECT_EQ(0u, r.codec.free_maps());
  for (int round = 0; round < 3; ++round) {
    int seq = r.codec.seq();
    r.codec.beginWithMap();
    EXPECT_EQ(seq + 1, r.codec.seq());
    EXPECT_EQ(0u, r.codec.free_maps());
    for (int i = 0; i < 3; ++i) {
      r.codec.addMapToMap(MapKey(i));
      r.codec.addListToMap(MapKey(0));
      r.codec.endList();
      r.codec.endMap();
    }
    EXPECT_GT(r.codec.endMap(), 0);
    EXPECT_EQ(1u, r.codec.free_maps());
    EXPECT_EQ(0u, r.codec.free_lists());
  }
}

TEST(TinyCodecBuild, UnacceptedBytesGoOutFirstNextTime) {
  Rig r;
  r.ctrl.SetOutput(nullptr);  // WriteData takes nothing
  r.codec.beginWithList();
  r.codec.endList();
  EXPECT_EQ(7u, r.codec.pending_send());
  r.ctrl.SetOutput(&r.out);
  r.codec.beginWithMap();
  r.codec.endMap();
  EXPECT_EQ(hex(bytes("04 00 00 00 00 00 00 05 00 00 00 00 00 00")), hex(r.sent()));
  EXPECT_EQ(0u, r.codec.pending_send());
}

// Packing straight into the controller's output must give exactly the bytes, and
// keep exactly the order, of the way through the send buffer and WriteData.
TEST(TinyCodecBuild, DirectOutputSendsWhatWriteDataWould) {
  struct Case {
    const char* name;
    void (*run)(Rig&);
  };
  const Case cases[] = {
      {"nested message",
       [](Rig& r) {
         r.codec.beginWithMap();
         r.codec.addIntToMap(MapKey(1), 5);
         r.codec.addListToMap(MapKey("l"));
         r.codec.addMapToList();
         r.codec.addFloatToMap(MapKey(2), 1.5f);
         r.codec.endMap();
         r.codec.addStringToList("xyz", 3);
         r.codec.endList();
         r.codec.endMap();
         r.codec.beginWithList();
         r.codec.endList();
       }},
      {"reply riding behind a map",
       [](Rig& r) {
         r.codec.beginWithMap();
         r.feed(probe(9, 42));
         r.codec.addIntToMap(MapKey(1), 5);
         r.codec.endMap();
         r.codec.beginWithMap();
         r.codec.endMap();
       }},
      {"bytes left in the send buffer go first",
       [](Rig& r) {
         r.ctrl.SetOutput(nullptr);
         r.codec.ticktock();
         r.ctrl.SetOutput(&r.out);
         r.codec.beginWithList();
         r.codec.addIntToList(7);
         r.codec.endList();
       }},
      {"failed message sends nothing",
       [](Rig& r) {
         r.codec.beginWithMap();
         r.codec.addIntToMap(MapKey(1), 1);
         r.codec.addMapToMap(MapKey(""));
         r.codec.endMap();
         r.codec.endMap();
         r.codec.beginWithList();
         r.codec.addIntToList(2);
         r.codec.endList();
       }},
      {"raw message",
       [](Rig& r) {
         std::string raw = bytes(kExample1);
         r.codec.pushRawData(raw.data(), static_cast<int>(raw.size()));
       }},
  };
  // A probe's timestamp is the clock when it was written, and the two rigs may write theirs a
  // millisecond apart: compare a leading sync record without its 8 timestamp bytes.
  auto sameClock = [](std::string s) {
    if (s.size() >= 1 + 18 && static_cast<unsigned char>(s[1]) == 0xF1) s.replace(1 + 10, 8, 8, '\0');
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig plain, direct;
    plain.out.Add("#", 1);
    direct.out.Add("#", 1);
    direct.codec._setDirectOutput(&direct.out);
    c.run(plain);
    c.run(direct);
    EXPECT_EQ(hex(sameClock(plain.sent())), hex(sameClock(direct.sent())));
    EXPECT_EQ(plain.codec.pending_send(), direct.codec.pending_send());
    EXPECT_EQ(plain.codec.pending_sync_id(), direct.codec.pending_sync_id());
    EXPECT_EQ(0u, direct.codec.pending_send());
  }
}

// A message abandoned half-built (here by destroying the codec) leaves nothing in
// the direct output either.
TEST(TinyCodecBuild, AbandonedDirectMessageLeavesNothing) {
  Rig r;
  {
    EventLog log;
    codec::CodecCook::FakeDataCtrl ctrl;
    ctrl.SetOutput(&r.out);
    ctrl.Init(0, 0);
    TinyCodec c;
    ASSERT_TRUE(c.Init(&log, &ctrl));
    c._setDirectOutput(&r.out);
    c.beginWithMap();
    c.addIntToMap(MapKey(1), 5);
    EXPECT_EQ(17u, r.out.GetLength());  // being written in place
  }
  EXPECT_EQ("", r.sent());
}

TEST(TinyCodecBuildDeathTest, EventsOutOfOrder) {
  EXPECT_DEATH(
      {
        Rig r;
        r.codec.beginWithList();
        r.codec.beginWithMap();
      },
      "m_stateQ.empty\\(\\)");
  EXPECT_DEATH(
      {
        Rig r;
        r.codec.beginWithMap();
        r.codec.addIntToList(1);
      },
      "!m_stateQ.empty\\(\\) && \\(m_stateQ.top\\(\\) == STATE_LIST\\)");
  // The report names the event the caller made, not an internal helper.
  EXPECT_DEATH(
      {
        Rig r;
        r.codec.beginWithMap();
        r.codec.addIntToList(1);
      },
      "function \"addIntToList\"");
  EXPECT_DEATH(
      {
        Rig r;
        r.codec.addIntToMap(MapKey(1), 1);
      },
      "!m_stateQ.empty\\(\\) && \\(m_stateQ.top\\(\\) == STATE_MAP\\)");
}

TEST(TinyCodecRaw, PushRawData) {
  Rig r;
  std::string ok = bytes(kExample1);
  EXPECT_EQ(30, r.codec.pushRawData(ok.data(), 30));
  EXPECT_EQ(ok, r.sent());
  r.out.Drain(static_cast<size_t>(-1));

  std::string notContainer = bytes("03 01 00 00 00 61");
  EXPECT_EQ(-1, r.codec.pushRawData(notContainer.data(), 6));

  platform::LogCapture cap;
  std::string shortMsg = bytes("05 64 00 00 00 01 00") + std::string(43, 'x');  // 100 declared, 50 present
  EXPECT_EQ(-2, r.codec.pushRawData(shortMsg.data(), 50));
  EXPECT_TRUE(cap.contains(" !!! Invalid length of the raw data!\n"));
  std::string header = bytes("04 00 00");
  EXPECT_EQ(-2, r.codec.pushRawData(header.data(), 3));  // too short to hold a header
  // Every byte the header declares must be there.
  std::string oneShort = ok.substr(0, 29);
  EXPECT_EQ(-2, r.codec.pushRawData(oneShort.data(), 29));
  EXPECT_EQ("", r.sent());
  EXPECT_EQ(0u, r.codec.pending_send());

  r.codec.beginWithList();
  EXPECT_EQ(-1, r.codec.pushRawData(ok.data(), 30));
  r.codec.endList();
  EXPECT_EQ(-1, r.codec.pushRawData(nullptr, 5));
}

TEST(TinyCodecSync, ProbeWhileIdleIsAnsweredAtOnce) {
  Rig r;
  long long before = nowTs();
  std::string p = probe(5, 1000);
  EXPECT_EQ(18, r.feed(p));
  std::string reply = p;
  reply[5] = 1;
  EXPECT_EQ(hex(reply), hex(r.sent()));
  EXPECT_EQ(0u, r.codec.pending_sync_id());
  EXPECT_GE(r.codec.last_sync(), before);
  EXPECT_TRUE(r.log.events.empty());
  EXPECT_EQ(hex(bytes("F1 12 00 00 00 00 05 00 00 00 E8 03 00 00 00 00 00 00")), hex(p));
}

TEST(TinyCodecSync, ProbeMidMessageRidesBehindTheNextMap) {
  Rig r;
  r.codec.beginWithMap();
  r.codec.addIntToMap(MapKey(1), 5);
  std::string p = probe(9, 42);
  EXPECT_EQ(18, r.feed(p));
  EXPECT_EQ("", r.sent());
  EXPECT_EQ(9u, r.codec.pending_sync_id());
  platform::LogCapture cap;
  r.codec.addStringToMap(MapKey("a"), "xy", 2);
  EXPECT_EQ(30, r.codec.endMap());
  std::string reply = p;
  reply[5] = 1;
  EXPECT_EQ(hex(bytes(kExample1) + reply), hex(r.sent()));
  EXPECT_TRUE(cap.contains(">>> Write ticktok ...!!!\n"));
  EXPECT_EQ(0u, r.codec.pending_sync_id());
}

TEST(TinyCodecSync, PendingReplyWaitsOutAListMessage) {
  Rig r;
  r.codec.beginWithList();
  r.feed(probe(3, 7));
  r.codec.endList();
  EXPECT_EQ(hex(bytes("04 00 00 00 00 00 00")), hex(r.sent()));
  EXPECT_EQ(3u, r.codec.pending_sync_id());
  r.out.Drain(static_cast<size_t>(-1));
  r.codec.beginWithMap();
  r.codec.endMap();
  std::string reply = probe(3, 7, 1);
  EXPECT_EQ(hex(bytes("05 00 00 00 00 00 00") + reply), hex(r.sent()));
}

// A reply waiting for a map is overwritten by the next sync record the codec makes
// (the reply to a later probe, or a probe of its own) and never sent; a probe whose
// id is 0 (or has its top bit set) is never answered while a message is built.
TEST(TinyCodecSync, PendingReplyIsLostToTheNextSyncRecord) {
  {
    Rig r;
    r.codec.beginWithList();
    r.feed(probe(3, 7));
    r.codec.endList();
    r.out.Drain(static_cast<size_t>(-1));
    r.feed(probe(4, 8));  // idle: answered at once, in the same slot
    EXPECT_EQ(hex(probe(4, 8, 1)), hex(r.sent()));
    r.out.Drain(static_cast<size_t>(-1));
    r.codec.beginWithMap();
    r.codec.endMap();
    EXPECT_EQ(hex(bytes("05 00 00 00 00 00 00")), hex(r.sent()));
  }
  {
    Rig r;
    r.codec.beginWithList();
    r.feed(probe(3, 7));
    r.codec.endList();
    r.out.Drain(static_cast<size_t>(-1));
    r.codec.ticktock();  // our probe takes the slot
    ASSERT_EQ(18u, r.sent().size());
    EXPECT_EQ(0, r.sent()[5]);
    r.out.Drain(static_cast<size_t>(-1));
    r.codec.beginWithMap();
    r.codec.endMap();
    EXPECT_EQ(hex(bytes("05 00 00 00 00 00 00")), hex(r.sent()));
  }
  for (uint32_t id : {0u, 0x80000000u}) {
    Rig r;
    r.codec.beginWithMap();
    r.feed(probe(id, 7));
    r.codec.endMap();
    EXPECT_EQ(hex(bytes("05 00 00 00 00 00 00")), hex(r.sent())) << id;
  }
}

TEST(TinyCodecSync, OwnProbeIsAcceptedFromAnEchoingPeer) {
  Rig a, b;
  int seq = a.codec.seq();
  EXPECT_EQ(0, a.codec.ticktock());
  EXPECT_EQ(seq + 1, a.codec.seq());
  std::string sentProbe = a.sent();
  ASSERT_EQ(18u, sentProbe.size());
  EXPECT_EQ(0, sentProbe[5]);
  EXPECT_EQ(static_cast<char>(seq), sentProbe[6]);
  EXPECT_EQ(seq, a.codec.sync_wait());
  EXPECT_EQ(0u, a.codec.pending_sync_id());

  // The peer (this same codec) echoes it; the reply is accepted and the delay measured.
  EXPECT_EQ(18, b.feed(sentProbe));
  std::string reply = b.sent();
  EXPECT_EQ(1, reply[5]);
  EXPECT_EQ(sentProbe.substr(6), reply.substr(6));
  EXPECT_EQ(18, a.feed(reply));
  EXPECT_GE(a.codec.sync_delay(), 0);
  EXPECT_LT(a.codec.sync_delay(), 5000);

  // A reply stamped a second ago measures about a second.
  Rig c;
  c.codec.ticktock();
  uint32_t id = static_cast<uint32_t>(c.codec.sync_wait());
  long long syncBefore = c.codec.last_sync();
  EXPECT_EQ(18, c.feed(probe(id, nowTs() - 1000, 1)));
  EXPECT_GE(c.codec.sync_delay(), 1000);
  EXPECT_LT(c.codec.sync_delay(), 6000);
  EXPECT_GE(c.codec.last_sync(), syncBefore);
  // Replies to other probes and unknown kinds change nothing.
  long long delay = c.codec.sync_delay();
  c.feed(probe(id + 1, 0, 1));
  c.feed(probe(id, 0, 7));
  EXPECT_EQ(delay, c.codec.sync_delay());
  EXPECT_EQ("", c.sent().substr(18));
}

TEST(TinyCodecSync, OwnProbeWhileBuildingFollowsTheMap) {
  Rig r;
  r.codec.beginWithMap();
  r.codec.ticktock();
  EXPECT_EQ("", r.sent());
  uint32_t id = r.codec.pending_sync_id();
  EXPECT_NE(0u, id);
  r.codec.endMap();
  std::string s = r.sent();
  ASSERT_EQ(7u + 18u, s.size());
  EXPECT_EQ(hex(bytes("F1 12 00 00 00 00")), hex(s.substr(7, 6)));
  EXPECT_EQ(0u, r.codec.pending_sync_id());
}

// A data controller that hands over what is put in `in` and takes at most 10
// bytes per WriteData.
class TrickleCtrl : public codec::DataCtrller {
 public:
  std::string in;
  CBuffer out;
  size_t ReadData(CBuffer* buf) override {
    size_t n = in.size();
    buf->Add(in.data(), n);
    in.clear();
    return n;
  }
  size_t WriteData(CBuffer* buf) override {
    size_t n = std::min<size_t>(buf->GetLength(), 10);
    out.Add(static_cast<const unsigned char*>(*buf), n);
    return n;
  }
};

// Our own probe only needs WriteData to have taken something; the reply to the
// peer's probe must have been taken whole.
TEST(TinyCodecSync, ProbePartlyTakenStaysQueued) {
  EventLog log;
  TrickleCtrl ctrl;
  TinyCodec codec;
  ASSERT_TRUE(codec.Init(&log, &ctrl));
  EXPECT_EQ(0, codec.ticktock());
  EXPECT_EQ(10u, ctrl.out.GetLength());
  EXPECT_EQ(8u, codec.pending_send());
  EXPECT_EQ(0u, codec.pending_sync_id());
  codec.beginWithList();
  codec.endList();  // the rest of the probe goes out first, then the list
  ASSERT_EQ(25u, ctrl.out.GetLength());
  EXPECT_EQ(0xF1, *ctrl.out.Peek<unsigned char>(0));
  EXPECT_EQ(hex(bytes("04 00 00 00 00 00 00")), hex(ctrl.out.Peek<char>(18), 7));
}

TEST(TinyCodecSyncDeathTest, ReplyPartlyTaken) {
  EXPECT_DEATH(
      {
        EventLog log;
        TrickleCtrl ctrl;
        TinyCodec codec;
        codec.Init(&log, &ctrl);
        ctrl.in = probe(4, 5);
        codec.Poll();
      },
      "nwrote >= TINY_SYNC_SIZE");
}

TEST(TinyCodecLife, InitRulesAndTeardown) {
  EventLog log;
  codec::CodecCook::FakeDataCtrl ctrl;
  {
    TinyCodec c;
    EXPECT_FALSE(c.Init(nullptr, &ctrl));
    EXPECT_FALSE(c.Init(&log, nullptr));
    EXPECT_TRUE(c.Init(&log, &ctrl));
    EXPECT_EQ(1, log.begun);
    EXPECT_FALSE(c.Init(&log, &ctrl));
  }
  EXPECT_EQ(1, log.ended);  // the codec ends its decoder

  // A message begun before Init is abandoned by it, and none of its bytes go out.
  {
    EventLog l2;
    codec::CodecCook::FakeDataCtrl c2;
    CBuffer out;
    c2.SetOutput(&out);
    TinyCodec c;
    c.beginWithMap();
    c.addIntToMap(MapKey(1), 1);
    EXPECT_TRUE(c.Init(&l2, &c2));
    EXPECT_FALSE(c.building());
    EXPECT_EQ(0u, c.pending_send());
    c.beginWithList();
    c.endList();
    EXPECT_EQ(hex(bytes("04 00 00 00 00 00 00")), hex(out));
  }

  EventLog notReady;
  notReady.ready = false;
  TinyCodec c;
  EXPECT_FALSE(c.Init(&notReady, &ctrl));
  EXPECT_FALSE(c.Init(&log, &ctrl));  // cannot be initialised again
}
