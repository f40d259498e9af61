// The codec facade: encode a tree to bytes and decode bytes to messages without a connection.
#include <gtest/gtest.h>

#include "codec_cook.h"
#include "codec_test_util.h"
#include "platform/syslog.h"

using codec::CodecCook;
using codec::MapKey;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;
using codectest::bytes;
using codectest::hex;
using service::CBuffer;

namespace {
const char* kExample1 =
    "05 17 00 00 00 02 00 01 01 00 00 00 01 05 00 00 00 03 01 00 00 00 61 03 02 00 00 00 78 79";
SmartData example1() {
  return SmartData(SDMap{{MapKey(1), SmartData(5)}, {MapKey("a"), SmartData("xy")}});
}
}  // namespace

TEST(CodecCook, EncodeInAFewLines) {
  CodecCook cook;
  ASSERT_TRUE(cook.Init());
  EXPECT_GE(cook.Encode(example1()), 0);
  CBuffer out;
  EXPECT_EQ(30, cook.GetRAWData(&out, true));  // copy, keep
  EXPECT_EQ(hex(bytes(kExample1)), hex(out));
  CBuffer moved;
  EXPECT_EQ(30, cook.GetRAWData(&moved, false));
  EXPECT_EQ(hex(bytes(kExample1)), hex(moved));
  EXPECT_EQ(0, cook.GetRAWData(&moved, false));  // nothing left

  // Several messages collect in order; SD_NONE values are left out.
  cook.Encode(SmartData(SDList{SmartData(7), SmartData(), SmartData(SDMap{})}));
  cook.Encode(SmartData(SDList{}));
  CBuffer two;
  cook.GetRAWData(&two, false);
  EXPECT_EQ(hex(bytes("04 0C 00 00 00 02 00 01 07 00 00 00 05 00 00 00 00 00 00 04 00 00 00 00 00 00")),
            hex(two));

  // Straight into a buffer of the caller's; nothing collects inside.
  CBuffer mine;
  mine.Add("#", 1);
  EXPECT_GE(cook.Encode(example1(), &mine), 0);
  EXPECT_EQ(hex(std::string("#") + bytes(kExample1)), hex(mine));
  EXPECT_EQ(0, cook.GetRAWData(&two, false));
}

// Long strings are copied along more than one road depending on where source and
// destination lie; whatever the placement, the bytes on the wire and back are exact.
TEST(CodecCook, LongStringsAtEveryPlacement) {
  CodecCook cook;
  ASSERT_TRUE(cook.Init());
  std::string text(9000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 37 + 1);
  SmartData msg(SDMap{{MapKey("blob"), SmartData(text)}});
  std::string wire = bytes("05 36 23 00 00 01 00 03 04 00 00 00") + "blob" + bytes("03 28 23 00 00") + text;
  for (size_t lead = 0; lead < 80; ++lead) {
    CBuffer out;
    std::string prefix(lead, '#');
    out.Add(prefix.data(), prefix.size());
    ASSERT_GE(cook.Encode(msg, &out), 0);
    ASSERT_EQ(prefix + wire, codectest::str(out)) << lead;
    out.Drain(lead);
    ASSERT_EQ(static_cast<int>(wire.size()), cook.Decode(&out)) << lead;
    SmartData back;
    ASSERT_TRUE(cook.TakeMessage(back));
    ASSERT_TRUE(back == msg) << lead;
  }
}

TEST(CodecCook, RawStringAndBadRoots) {
  CodecCook cook;
  cook.Init();
  std::string raw = bytes(kExample1);
  EXPECT_EQ(30, cook.Encode(SmartData(raw)));
  CBuffer out;
  cook.GetRAWData(&out, false);
  EXPECT_EQ(raw, codectest::str(out));
  EXPECT_EQ(-1, cook.Encode(SmartData(3)));
  EXPECT_EQ(-1, cook.Encode(SmartData("\x03 not a message")));
  EXPECT_EQ(0, cook.GetRAWData(&out, false));
}

TEST(CodecCook, DecodeKeepsMessagesUntilTaken) {
  CodecCook cook;
  cook.Init();
  std::string b = bytes(kExample1) + bytes("04 05 00 00 00 01 00 01 09 00 00 00") + bytes("05 0A 00 00");
  CBuffer in;
  in.Add(b.data(), b.size());
  EXPECT_EQ(42, cook.Decode(&in));
  EXPECT_EQ(0u, in.GetLength());  // the codec took everything; the partial item waits inside it
  EXPECT_EQ(2u, cook.MessageCount());
  ASSERT_NE(nullptr, cook.LastMessage());
  EXPECT_TRUE(*cook.LastMessage() == SDList{SmartData(9)});  // alive after the callback returned

  SmartData m;
  ASSERT_TRUE(cook.TakeMessage(m));
  EXPECT_TRUE(m == example1());
  // The rest of the third message.
  std::string rest = bytes("00 01 00 01 02 00 00 00 01 03 00 00 00");
  in.Add(rest.data(), rest.size());
  EXPECT_EQ(17, cook.Decode(&in));
  std::vector<SmartData> all = cook.TakeMessages();
  ASSERT_EQ(2u, all.size());
  EXPECT_TRUE(all[0] == SDList{SmartData(9)});
  EXPECT_TRUE(all[1] == (SDMap{{MapKey(2), SmartData(3)}}));
  EXPECT_EQ(0u, cook.MessageCount());
  EXPECT_FALSE(cook.TakeMessage(m));
  EXPECT_TRUE(*cook.LastMessage() == all[1]);
}

TEST(CodecCook, DecodeErrors) {
  CodecCook cook;
  cook.Init();
  std::string bad = bytes("01 01 00 00 00");
  CBuffer in;
  in.Add(bad.data(), bad.size());
  EXPECT_EQ(-2, cook.Decode(&in));
  EXPECT_EQ(0u, cook.MessageCount());
}

TEST(CodecCook, NotInitialised) {
  CodecCook cook;
  platform::LogCapture cap;
  EXPECT_EQ(-1, cook.Encode(example1()));
  EXPECT_TRUE(cap.contains(" !!!! Invalid Encoder instance\n"));
  CBuffer in;
  EXPECT_EQ(-1, cook.Decode(&in));
  EXPECT_EQ(0, cook.GetRAWData(&in, false));
  EXPECT_EQ(nullptr, cook.LastMessage());

  ASSERT_TRUE(cook.Init());
  EXPECT_FALSE(cook.Init());
  cook.Destroy();
  EXPECT_EQ(-1, cook.Encode(example1()));
  EXPECT_TRUE(cook.Init());  // can be wired again after Destroy
  EXPECT_GE(cook.Encode(example1()), 0);

  CodecCook::MessageIn(nullptr, &cook);  // ignored
  SmartData m(1);
  CodecCook bare;
  CodecCook::MessageIn(&m, &bare);  // no decoder: ignored, no exception
  EXPECT_EQ(0u, bare.MessageCount());
}

TEST(CodecCook, FakeDataCtrlMovesBytes) {
  CodecCook::FakeDataCtrl ctrl;
  CBuffer a, b;
  EXPECT_EQ(0u, ctrl.ReadData(&a));
  EXPECT_EQ(0u, ctrl.WriteData(&a));
  std::string s = "abc";
  a.Add(s.data(), 3);
  ctrl.SetOutput(&b);
  EXPECT_EQ(3u, ctrl.WriteData(&a));
  EXPECT_EQ(3u, a.GetLength());  // the caller drains
  EXPECT_EQ(3u, b.GetLength());
  ctrl.SetInput(&b);
  CBuffer c;
  EXPECT_EQ(3u, ctrl.ReadData(&c));
  EXPECT_EQ(0u, b.GetLength());
  EXPECT_EQ("abc", codectest::str(c));
}

TEST(CodecCookDeathTest, ReadIntoItsOwnInput) {
  CodecCook::FakeDataCtrl ctrl;
  CBuffer a;
  a.Add("x", 1);
  ctrl.SetInput(&a);
  EXPECT_DEATH(ctrl.ReadData(&a), "pBufIn != m_pBuffIn");
}
