// The message builder (events to trees) and the walker (trees to events).
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "decoder.h"
#include "encoder.h"
#include "platform/syslog.h"

using codec::CDecoder;
using codec::CEncoder;
using codec::MapKey;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;
using codectest::EventLog;

namespace {

// Collects delivered messages through the callback.
struct Sink {
  // Copies in order of delivery, so a test can still inspect them after the callback has returned.
  std::vector<SmartData> msgs;
  // ctx is the pointer given to the decoder's constructor, which lets a static function reach its
  // own Sink. msg points at a SmartData and is copied at once.
  static void cb(void* msg, void* ctx) {
    static_cast<Sink*>(ctx)->msgs.push_back(*static_cast<SmartData*>(msg));
  }
};

// Counts MessageIn calls when no callback is set.
class CountingDecoder : public CDecoder {
 public:
  using CDecoder::CDecoder;
  std::vector<SmartData> msgs;
  // Stays empty when the constructor was given a callback, which is how a test tells the two
  // delivery routes apart.
  void MessageIn(const SmartData& m) override { msgs.push_back(m); }
};

}  // namespace

// Accepted events return 0. Delivery hangs on the end event that brings the depth back to 0, not
// on the adds before it.
TEST(CDecoder, ListOfInts) {
  Sink sink;
  CDecoder d(&Sink::cb, &sink);
  EXPECT_TRUE(d.Begin());
  EXPECT_EQ(0, d.beginWithList());
  EXPECT_EQ(0, d.addIntToList(1));
  EXPECT_EQ(0, d.addIntToList(2));
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(0, d.endList());
  ASSERT_EQ(1u, sink.msgs.size());
  EXPECT_TRUE((sink.msgs[0] == SDList{SmartData(1), SmartData(2)}));
  EXPECT_EQ(0u, d.depth());
}

TEST(CDecoder, NestedMapIsDeliveredAtTheLastEvent) {
  Sink sink;
  CDecoder d(&Sink::cb, &sink);
  d.beginWithMap();
  // Length 1 makes the key "a" alone. Reading on to the terminator would store "aXX" and fail the
  // comparison below.
  const char keyBuf[] = "aXX";
  EXPECT_EQ(0, d.addListToMap(MapKey(keyBuf, 1, true)));  // a borrowed key
  EXPECT_EQ(0, d.addIntToList(5));
  EXPECT_EQ(0, d.endList());
  // Closing the inner list only goes back to the root map, which is still open, so no message is
  // due yet.
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(0, d.addStringToMap(MapKey(7), "x", 1));
  EXPECT_EQ(0, d.endMap());
  ASSERT_EQ(1u, sink.msgs.size());
  // Integer keys sort before string keys, so "a" is the last entry and rbegin() below reaches the
  // key that was passed in borrowed.
  SDMap want{{MapKey(7), SmartData("x")}, {MapKey("a"), SmartData(SDList{SmartData(5)})}};
  EXPECT_TRUE(sink.msgs[0] == want);
  // The stored key owns its text.
  EXPECT_EQ(codec::KEY_STRING, sink.msgs[0].Map().rbegin()->first.getType());
}

TEST(CDecoder, EveryValueKindAndNesting) {
  Sink sink;
  CDecoder d(&Sink::cb, &sink);
  // The zero byte in the middle shows that strings are taken by length and not by terminator.
  const char zs[] = {'z', 0, 'z'};
  d.beginWithList();
  d.addFloatToList(1.5f);
  d.addStringToList(zs, 3);
  d.addMapToList();
  d.addFloatToMap(MapKey(1), 2.5f);
  // Opens a map under "m" that the next event closes empty. The add after that lands in the outer
  // map again, because an end event goes back to the parent.
  d.addMapToMap(MapKey("m"));
  d.endMap();
  d.addIntToMap(MapKey("i"), -3);
  d.endMap();
  d.addListToList();
  d.endList();
  d.endList();
  ASSERT_EQ(1u, sink.msgs.size());
  SDList want{
      SmartData(1.5f), SmartData(zs, 3),
      SmartData(SDMap{
          {MapKey(1), SmartData(2.5f)}, {MapKey("m"), SmartData(SDMap{})}, {MapKey("i"), SmartData(-3)}}),
      SmartData(SDList{})};
  EXPECT_TRUE(sink.msgs[0] == want);
}

TEST(CDecoder, EmptyListAndDuplicateKeys) {
  Sink sink;
  CDecoder d(&Sink::cb, &sink);
  d.beginWithList();
  d.endList();
  ASSERT_EQ(1u, sink.msgs.size());
  EXPECT_TRUE(sink.msgs[0] == SDList{});

  // A finished message leaves the decoder at depth 0, so a second one can start with no reset
  // between them.
  d.beginWithMap();
  d.addIntToMap(MapKey(1), 10);
  // The later value wins: 10 is stored first, then 20 replaces it under the same key.
  d.addIntToMap(MapKey(1), 20);
  d.addStringToMap(MapKey("s"), "a", 1);
  d.addListToMap(MapKey("s"));  // a container replaces the earlier value too
  d.endList();
  d.endMap();
  ASSERT_EQ(2u, sink.msgs.size());
  EXPECT_TRUE(sink.msgs[1] == (SDMap{{MapKey(1), SmartData(20)}, {MapKey("s"), SmartData(SDList{})}}));
}

// An event is refused with -1 when no container is open or when the innermost one is of the other
// kind. The final comparison with a list holding one empty map shows that none of the refused
// events left a trace.
TEST(CDecoder, RefusedEventsChangeNothing) {
  Sink sink;
  CDecoder d(&Sink::cb, &sink);
  // Nothing open.
  EXPECT_EQ(-1, d.addIntToList(1));
  EXPECT_EQ(-1, d.addIntToMap(MapKey(1), 1));
  EXPECT_EQ(-1, d.addListToList());
  EXPECT_EQ(-1, d.addMapToMap(MapKey(1)));
  EXPECT_EQ(-1, d.endList());
  EXPECT_EQ(-1, d.endMap());

  d.beginWithList();
  EXPECT_EQ(-1, d.endMap());  // the innermost container is a list
  EXPECT_EQ(1u, d.depth());
  EXPECT_EQ(-1, d.addIntToMap(MapKey(1), 1));
  EXPECT_EQ(-1, d.addStringToMap(MapKey(1), "x", 1));
  EXPECT_EQ(-1, d.addFloatToMap(MapKey(1), 1.0f));
  EXPECT_EQ(-1, d.addListToMap(MapKey(1)));
  // The kind of container fits here; it is the negative length that is refused.
  EXPECT_EQ(-1, d.addStringToList("x", -1));
  d.addMapToList();
  EXPECT_EQ(-1, d.addIntToList(1));  // the innermost container is a map
  EXPECT_EQ(-1, d.addFloatToList(1));
  EXPECT_EQ(-1, d.addStringToList("x", 1));
  EXPECT_EQ(-1, d.addMapToList());
  EXPECT_EQ(-1, d.endList());
  EXPECT_EQ(0, d.endMap());
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(0, d.endList());  // still completes the message
  ASSERT_EQ(1u, sink.msgs.size());
  EXPECT_TRUE(sink.msgs[0] == SDList{SmartData(SDMap{})});
}

TEST(CDecoder, CallbackOrMessageIn) {
  Sink sink;
  // With a callback set, the message goes there and the MessageIn override is not called.
  CountingDecoder withCb(&Sink::cb, &sink);
  withCb.beginWithMap();
  withCb.endMap();
  EXPECT_EQ(1u, sink.msgs.size());
  EXPECT_TRUE(withCb.msgs.empty());

  // Without a callback each finished message arrives at the MessageIn override.
  CountingDecoder plain;
  for (int i = 0; i < 3; ++i) {
    plain.beginWithList();
    plain.addIntToList(i);
    plain.endList();
  }
  ASSERT_EQ(3u, plain.msgs.size());
  EXPECT_TRUE(plain.msgs[2] == SDList{SmartData(2)});

  // End() abandons a half-built message.
  plain.beginWithList();
  plain.addListToList();
  plain.End();
  EXPECT_EQ(0u, plain.depth());
  // No container is open after End(), so the late end event is refused and the count stays at 3.
  EXPECT_EQ(-1, plain.endList());
  EXPECT_EQ(3u, plain.msgs.size());
}

// Begin() succeeds only while a codec is attached, and End() detaches it. A second Init() is
// refused while one is attached and leaves the first in place.
TEST(CEncoder, AttachAndDetach) {
  CEncoder e;
  EventLog log;
  EXPECT_FALSE(e.Begin());
  EXPECT_EQ(-1, e.EncodeMessage(SmartData(SDList{})));
  EXPECT_TRUE(e.Init(&log));
  EventLog other;
  EXPECT_FALSE(e.Init(&other));
  EXPECT_EQ(&log, e.codec());
  EXPECT_TRUE(e.Begin());
  e.End();
  EXPECT_FALSE(e.Begin());
  // Attaching, beginning and ending send no events to the codec.
  EXPECT_TRUE(log.events.empty());
}

TEST(CEncoderDeathTest, NullCodec) {
  CEncoder e;
  EXPECT_DEATH(e.Init(nullptr), "pCodec");
}

TEST(CEncoder, WalksInTreeAndKeyOrderLeavingNoneOut) {
  EventLog log;
  CEncoder e;
  e.Init(&log);
  // The none value under -1 would sort first, yet only the event for "z" is expected from this
  // map.
  SDMap inner{{MapKey("z"), SmartData(1.5f)}, {MapKey(-1), SmartData()}};
  // Skipped values leave no gap: [1, none, 2, map] is sent as 1, 2, map, so later elements move up
  // one position.
  SDMap msg{{MapKey("b"), SmartData(SDList{SmartData(1), SmartData(), SmartData(2), SmartData(inner)})},
            {MapKey(10), SmartData("ten")},
            {MapKey(2), SmartData(2)},
            {MapKey("a"), SmartData(SDMap{})},
            {MapKey("n"), SmartData()},
            {MapKey("f"), SmartData(0.5f)}};
  // Success is any result that is not negative, so only the sign is checked.
  EXPECT_GE(e.EncodeMessage(SmartData(msg)), 0);
  // Integer keys come first in numeric order, 2 before 10, then string keys by text. A container
  // is closed before its next sibling starts, so 'f' follows the endList of 'b'.
  std::vector<std::string> want{"beginWithMap",
                                "addIntToMap(2,2)",
                                "addStringToMap(10,'ten')",
                                "addMapToMap('a')",
                                "endMap",
                                "addListToMap('b')",
                                "addIntToList(1)",
                                "addIntToList(2)",
                                "addMapToList",
                                "addFloatToMap('z',1.5)",
                                "endMap",
                                "endList",
                                "addFloatToMap('f',0.5)",
                                "endMap"};
  EXPECT_EQ(want, log.events);

  log.events.clear();
  const char zs[] = {'q', 0};
  SDList l{SmartData(SDList{SmartData(zs, 2)}), SmartData(3.0f)};
  EXPECT_GE(e.EncodeMessage(SmartData(l)), 0);
  // The explicit length 21 takes in the zero byte: 15 letters of the name and 6 characters for
  // ('q\0'). Without it the expected text would stop at the zero.
  EXPECT_EQ(
      (std::vector<std::string>{"beginWithList", "addListToList", std::string("addStringToList('q\0')", 21),
                                "endList", "addFloatToList(3)", "endList"}),
      log.events);
}

TEST(CEncoder, RootStringIsRawAndOtherRootsFail) {
  EventLog log;
  CEncoder e;
  e.Init(&log);
  std::string raw("\x04\x00\x00\x00\x00\x00\x00", 7);
  // A string at the root is passed on whole through pushRawData, and the result is its byte count.
  EXPECT_EQ(7, e.EncodeMessage(SmartData(raw)));
  EXPECT_EQ(raw, log.rawData);
  EXPECT_EQ(std::vector<std::string>{"pushRawData"}, log.events);

  log.events.clear();
  platform::LogCapture cap;
  // A number or a none value cannot be a root. The encoder logs its type number, 1 and 0 here, and
  // sends no event.
  EXPECT_EQ(-1, e.EncodeMessage(SmartData(5)));
  EXPECT_EQ(-1, e.EncodeMessage(SmartData()));
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ((std::vector<std::string>{" !!!! Unknow message type:1\n", " !!!! Unknow message type:0\n"}),
            cap.texts());
}

TEST(CEncoder, FailedEventStopsTheWalkButClosesContainers) {
  EventLog log;
  log.result = -1;
  CEncoder e;
  e.Init(&log);
  SDList l{SmartData(SDList{SmartData(1), SmartData(2)}), SmartData(3)};
  // Of [[1, 2], 3] only 1 is tried: neither 2 nor 3 follows the failed add. Both open lists still
  // get their endList, so begins and ends stay balanced.
  EXPECT_EQ(-1, e.EncodeMessage(SmartData(l)));
  EXPECT_EQ(
      (std::vector<std::string>{"beginWithList", "addListToList", "addIntToList(1)", "endList", "endList"}),
      log.events);
}

// The codec refusing to finish a container (it could not pack it, and sends nothing)
// makes the walk fail too, instead of reporting a message that never went out.
TEST(CEncoder, FailedEndFailsTheWalk) {
  // Only the two end events fail. Each is recorded before it returns -1, so the order of calls can
  // still be compared.
  struct EndsFail : EventLog {
    int endList() override {
      rec("endList");
      return -1;
    }
    int endMap() override {
      rec("endMap");
      return -1;
    }
  };
  EndsFail log;
  CEncoder e;
  e.Init(&log);
  EXPECT_EQ(-1, e.EncodeMessage(SmartData(SDList{SmartData(1)})));
  // The failing end of the inner list does not skip the end of the outer map: both are recorded.
  EXPECT_EQ(-1, e.EncodeMessage(SmartData(SDMap{{MapKey(1), SmartData(SDList{})}})));
  EXPECT_EQ((std::vector<std::string>{"beginWithList", "addIntToList(1)", "endList", "beginWithMap",
                                      "addListToMap(1)", "endList", "endMap"}),
            log.events);
}
