// SmartData values, sharing and copy-on-write; MapKey order, copies and map lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "SmartData.h"

using codec::MapKey;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;
using codec::WrongTypeException;

// Equality compares the tag before the number, so int 1 and float 1.0f differ although they are
// numerically equal; asNum() is the accessor that takes either tag and returns a float.
TEST(SmartData, ScalarsTagsAndEquality) {
  SmartData none, none2;
  EXPECT_EQ(SmartData::SD_NONE, none.GetType());
  EXPECT_TRUE(none == none2);

  SmartData i(1), f(1.0f);
  EXPECT_EQ(SmartData::SD_INT, i.GetType());
  EXPECT_EQ(SmartData::SD_FLOAT, f.GetType());
  EXPECT_FALSE(i == f);  // different tags
  EXPECT_TRUE(i == 1);
  EXPECT_FALSE(i == 1.0f);
  EXPECT_TRUE(f == 1.0f);

  EXPECT_FLOAT_EQ(3.0f, SmartData(3).asNum());
  EXPECT_FLOAT_EQ(2.5f, SmartData(2.5f).asNum());

  // Floats must compare as numbers, not as bits: NaN differs from itself, while 0.0f and -0.0f are
  // equal despite different bit patterns.
  float nan = std::numeric_limits<float>::quiet_NaN();
  SmartData n(nan);
  EXPECT_FALSE(n == n);
  EXPECT_TRUE(SmartData(0.0f) == SmartData(-0.0f));
  // Deep comparison even through one shared holder: a NaN inside never equals.
  SmartData l(SDList{SmartData(nan)});
  SmartData l2 = l;
  EXPECT_FALSE(l == l2);
}

TEST(SmartData, StrictAccessorsThrowOnWrongTag) {
  SmartData s("3"), i(7), none;
  // Written as try/catch because the text of what() is checked too; FAIL() leaves the test at once
  // if nothing is thrown.
  try {
    s.asNum();
    FAIL() << "no exception";
  } catch (const WrongTypeException& e) {
    EXPECT_STREQ("Exception: Wrong type", e.what());
  }
  // Catching by the base type shows that callers can handle a wrong tag as service::CException.
  // The pointer serves as a flag that the handler ran and is never dereferenced.
  const service::CException* base = nullptr;
  try {
    none.asInt();
  } catch (const service::CException& e) {
    base = &e;
  }
  EXPECT_NE(nullptr, base);

  EXPECT_THROW(i.asFloat(), WrongTypeException);
  EXPECT_THROW(i.asString(), WrongTypeException);
  EXPECT_THROW(i.asList(), WrongTypeException);
  EXPECT_THROW(i.asMap(), WrongTypeException);
  EXPECT_THROW(i.ListRef(), WrongTypeException);
  EXPECT_THROW(i.MapRef(), WrongTypeException);
  EXPECT_THROW(s.asInt(), WrongTypeException);
  EXPECT_THROW(none.asNum(), WrongTypeException);
  // The reference conversions are as strict as the as...() accessors: an int is not turned into a
  // float here, it throws.
  EXPECT_THROW((void)static_cast<const int&>(s), WrongTypeException);
  EXPECT_THROW((void)static_cast<const float&>(i), WrongTypeException);
  EXPECT_THROW((void)static_cast<const std::string&>(i), WrongTypeException);
  EXPECT_THROW((void)static_cast<const SDList&>(s), WrongTypeException);
  EXPECT_THROW((void)static_cast<const SDMap&>(s), WrongTypeException);
  // The failed access leaves the value as it was.
  EXPECT_TRUE(s == std::string("3"));
  EXPECT_EQ(7, static_cast<const int&>(i));
  EXPECT_EQ(7, i.Int());
}

TEST(SmartData, StringsKeepZeroBytes) {
  // The array has no terminator after 'b'. The counted constructor takes all three bytes, while
  // the one-argument form stops at the zero in the middle and yields "a".
  const char raw[] = {'a', 0, 'b'};
  SmartData counted(raw, 3);
  EXPECT_EQ(3u, counted.asString().size());
  EXPECT_TRUE(counted == std::string(raw, 3));
  EXPECT_TRUE(counted == SmartData(std::string(raw, 3)));
  SmartData terminated(raw);
  EXPECT_TRUE(terminated == std::string("a"));
  EXPECT_TRUE(terminated == "a");
  EXPECT_FALSE(counted == "a");
  EXPECT_TRUE(SmartData(raw, 0) == std::string());
}

TEST(SmartData, CopiesShareAndUnshareOnWrite) {
  SmartData a(SDList{SmartData(1)});
  SmartData b = a;
  // The count is the number of values on one holder, here a and b.
  EXPECT_EQ(2, a._shareCount());
  a.asList().push_back(SmartData(2));  // unshares first
  EXPECT_EQ(2u, a.List().size());
  EXPECT_EQ(1u, b.List().size());
  EXPECT_EQ(1, a._shareCount());
  EXPECT_EQ(1, b._shareCount());

  SmartData c = a;
  // ListRef() does not unshare, so the push through a is seen by c as well: both then have 3
  // elements and the count stays 2.
  a.ListRef().push_back(SmartData(3));  // writes the shared payload
  // The const reference selects the const List(); calling it on c itself would detach c and spoil
  // the count check below.
  const SmartData& cc = c;
  EXPECT_EQ(3u, cc.List().size());
  EXPECT_EQ(2, a._shareCount());

  // Raw non-const accessors unshare as well; const ones never do.
  EXPECT_EQ(3u, cc.List().size());
  EXPECT_EQ(2, a._shareCount());
  // c is not const, so List() gives it a private copy before clear() runs; a keeps its 3 elements
  // and is left as sole owner.
  c.List().clear();
  EXPECT_EQ(3u, a.List().size());
  EXPECT_EQ(1, a._shareCount());

  SmartData m(SDMap{});
  SmartData m2 = m;
  // MapRef() writes key 1 into the payload m and m2 share, then asMap() unshares before key 2 is
  // added. Hence m2 ends with 1 entry and m with 2.
  m.MapRef()[1] = SmartData(5);
  EXPECT_TRUE(static_cast<const SmartData&>(m2).Map().at(1) == 5);
  m.asMap()[2] = SmartData(6);
  EXPECT_EQ(1u, m2.Map().size());
  EXPECT_EQ(2u, m.Map().size());

  SmartData s("abc");
  SmartData s2 = s;
  s.String() += "d";
  EXPECT_TRUE(s == "abcd");
  EXPECT_TRUE(s2 == "abc");
}

TEST(SmartData, AssignmentReleasesOrReusesHolders) {
  SmartData m(SDMap{{MapKey(1), SmartData(1)}});
  // The second share makes the release visible: once m becomes an int, the count seen through keep
  // must fall from 2 to 1.
  SmartData keep = m;
  EXPECT_EQ(2, keep._shareCount());
  m = 5;
  EXPECT_EQ(SmartData::SD_INT, m.GetType());
  EXPECT_TRUE(m == 5);
  EXPECT_EQ(1, keep._shareCount());
  m = 2.5f;
  EXPECT_TRUE(m == 2.5f);

  // Sole owner: the holder (and the string object in it) is reused.
  SmartData s("old");
  // An unchanged address of the inner string shows that assignment wrote into the existing holder
  // instead of allocating a new one.
  const std::string* before = &static_cast<const SmartData&>(s).String();
  s = std::string("new");
  EXPECT_EQ(before, &static_cast<const SmartData&>(s).String());
  EXPECT_TRUE(s == "new");
  s = "newer";
  EXPECT_EQ(before, &static_cast<const SmartData&>(s).String());
  // Shared: a new holder; the other copy keeps the old text.
  SmartData t = s;
  s = "changed";
  EXPECT_TRUE(t == "newer");
  EXPECT_TRUE(s == "changed");
  EXPECT_EQ(1, t._shareCount());

  SmartData l(SDList{SmartData(1)});
  SmartData l2 = l;
  l = SDList{SmartData(9), SmartData(8)};
  EXPECT_EQ(1u, l2.List().size());
  EXPECT_EQ(2u, l.List().size());
  l = SDMap{{MapKey("k"), SmartData("v")}};
  EXPECT_EQ(SmartData::SD_MAP, l.GetType());
  l = SDMap{};
  EXPECT_TRUE(l.Map().empty());
}

TEST(SmartData, SelfAndInnerAssignmentStayValid) {
  SmartData l(SDList{SmartData("x"), SmartData(SDList{SmartData(4)})});
  // With a count of 1, dropping the old share before taking the new one would destroy the payload
  // being assigned.
  SmartData& self = l;
  l = self;
  EXPECT_EQ(1, l._shareCount());
  EXPECT_EQ(2u, l.List().size());

  // Assigning an element of our own payload: the share is taken before the old one goes.
  l = l.List()[1];
  // ASSERT stops the test here, since the next line indexes into the value as a list.
  ASSERT_EQ(SmartData::SD_LIST, l.GetType());
  EXPECT_TRUE(l.List()[0] == 4);

  SmartData nested(SDList{SmartData(SDList{SmartData(1), SmartData(2)})});
  // The source is a reference into the payload that is being replaced, so its two elements must be
  // copied before that payload is freed.
  nested = nested.List()[0].List();  // content assignment from inside the payload
  ASSERT_EQ(2u, nested.List().size());
  EXPECT_TRUE(nested.List()[1] == 2);

  SmartData s("text");
  s = static_cast<const SmartData&>(s).String();
  EXPECT_TRUE(s == "text");
  // The source pointer lies inside the value's own text, one byte in, so "text" becomes "ext". The
  // characters must be read before the buffer is overwritten or released.
  s = s.String().c_str() + 1;
  EXPECT_TRUE(s == "ext");
}

TEST(SmartData, DeepEqualityOfContainers) {
  // Both maps hold the same entries, listed in opposite order; insertion order must not affect
  // equality.
  SDMap a{{MapKey(1), SmartData("x")}, {MapKey("k"), SmartData(SDList{SmartData(1.5f), SmartData()})}};
  SDMap b{{MapKey("k"), SmartData(SDList{SmartData(1.5f), SmartData()})}, {MapKey(1), SmartData("x")}};
  EXPECT_TRUE(SmartData(a) == SmartData(b));
  EXPECT_TRUE(SmartData(a) == b);
  b[MapKey(2)] = SmartData(0);
  EXPECT_FALSE(SmartData(a) == SmartData(b));
  // The tag rule reaches into elements: a list with int 1 differs from a list with float 1.0f.
  EXPECT_FALSE(SmartData(SDList{SmartData(1)}) == SDList{SmartData(1.0f)});
  EXPECT_TRUE(SmartData(SDList{SmartData(1)}) == SDList{SmartData(1)});
  EXPECT_FALSE(SmartData(SDList{}) == SmartData(SDMap{}));
}

TEST(SmartData, MoveHandsTheShareOver) {
  SmartData a("payload");
  // A move passes the share on without adding one, so the count stays 1 and the source becomes
  // SD_NONE.
  SmartData b(std::move(a));
  EXPECT_EQ(SmartData::SD_NONE, a.GetType());  // NOLINT: moved-from state is defined
  EXPECT_EQ(1, b._shareCount());
  SmartData c;
  c = std::move(b);
  EXPECT_TRUE(c == "payload");
  EXPECT_EQ(1, c._shareCount());
}

TEST(SmartData, SharesAcrossThreads) {
  SmartData root(SDList{SmartData("shared")});
  // Four threads make 20000 rounds of two copies each, all changing the count of one holder. An
  // unsynchronised counter could lose updates and not return to 1.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&root] {
      for (int i = 0; i < 20000; ++i) {
        SmartData copy = root;
        SmartData other(copy);
        (void)other;
      }
    });
  // Joining must come before the count is read, and before root, which the threads hold by
  // reference, goes out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(1, root._shareCount());
}

TEST(MapKey, OrderIntsFirstThenBytes) {
  std::vector<MapKey> keys{MapKey("b"), MapKey(7),   MapKey("ab"), MapKey(""),
                           MapKey(-5),  MapKey("a"), MapKey(0),    MapKey("A")};
  SDMap m;
  for (const MapKey& k : keys) m.emplace(k, SmartData());
  std::vector<std::string> order;
  // Texts are quoted so that the empty key shows up and a text of digits could not pass for an int
  // key.
  for (const auto& kv : m)
    order.push_back(kv.first.getType() == codec::KEY_INT ? std::to_string(kv.first.asInt())
                                                         : "'" + std::string(kv.first.c_str()) + "'");
  EXPECT_EQ((std::vector<std::string>{"-5", "0", "7", "''", "'A'", "'a'", "'ab'", "'b'"}), order);

  // Int keys sort by value: as text, "10" would come before "2".
  SDMap walk{{MapKey(10), SmartData()},  {MapKey(2), SmartData()},    {MapKey(-1), SmartData()},
             {MapKey("b"), SmartData()}, {MapKey("ab"), SmartData()}, {MapKey(""), SmartData()}};
  std::vector<std::string> w;
  for (const auto& kv : walk)
    w.push_back(kv.first.getType() == codec::KEY_INT ? std::to_string(kv.first.asInt()) : kv.first.c_str());
  EXPECT_EQ((std::vector<std::string>{"-1", "2", "10", "", "ab", "b"}), w);

  // Unsigned byte order, and a zero byte is an ordinary byte.
  EXPECT_TRUE(MapKey("\x7f") < MapKey("\x80"));
  const char z[] = {'a', 0, 'b'};
  // "a" is a prefix of the three-byte key, so the shorter sorts first. A comparison that stops at
  // a zero byte would call them equal.
  EXPECT_TRUE(MapKey("a") < MapKey(z, 3, false));
  EXPECT_FALSE(MapKey(z, 3, false) == MapKey("a"));
  // The extremes catch an order computed by subtraction, which would overflow here.
  EXPECT_TRUE(MapKey(-2147483647 - 1) < MapKey(2147483647));
}

// Short and long texts take different comparison roads; the order must not depend on it.
TEST(MapKey, OrderOfLongAndShortTexts) {
  struct Case {
    std::string a, b;
    int order;  // sign of a against b
  };
  // The lengths fall on both sides of 16 bytes, and the cases differ in the last byte, in length
  // alone, or after an embedded zero.
  const std::string p16(16, 'k'), p17(17, 'k'), p40(40, 'k');
  const Case cases[] = {
      {p16, p16, 0},
      {p16, p16 + "a", -1},
      {p16 + "a", p16 + "b", -1},
      {p16 + "\x80", p16 + "\x7f", 1},
      {p17 + "a", p17 + "a", 0},
      {p40 + "b", p40 + "a", 1},
      {p40, p16, 1},
      {"k" + std::string(1, '\0'), "k", 1},
      {std::string(15, 'a') + "\xff", std::string(15, 'a') + "\x01", 1},
      {p17 + std::string(1, '\0') + "z", p17 + std::string(1, '\0') + "y", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.size());
    MapKey a(c.a.c_str(), static_cast<int>(c.a.size()), true),
        b(c.b.c_str(), static_cast<int>(c.b.size()), true);
    // Exactly one of the three relations may hold. A map treats two keys as the same when neither
    // is less, so == has to agree with <.
    EXPECT_EQ(c.order < 0, a < b);
    EXPECT_EQ(c.order > 0, b < a);
    EXPECT_EQ(c.order == 0, a == b);
    MapKey ownA(a), ownB(b);  // owned copies compare the same way
    EXPECT_EQ(c.order < 0, ownA < ownB);
    EXPECT_EQ(c.order == 0, ownA == b);
  }
}

TEST(MapKey, KindsSizesAndEquality) {
  MapKey i(7), s("7");
  EXPECT_FALSE(i == s);
  EXPECT_NE(i < s, s < i);  // distinct keys: exactly one sorts first
  SDMap m{{i, SmartData(1)}, {s, SmartData(2)}};
  EXPECT_EQ(2u, m.size());

  EXPECT_EQ(codec::KEY_INT, i.getType());
  // An int key reports size 4 and a null c_str(), so check getType() before using the text.
  EXPECT_EQ(4, i.size());
  EXPECT_EQ(nullptr, i.c_str());
  EXPECT_EQ(codec::KEY_STRING, s.getType());
  EXPECT_EQ(1, s.size());
  EXPECT_STREQ("7", s.c_str());

  // Declared outside the block because the copy must outlive the buffer that is freed inside it.
  MapKey* copy;
  {
    char* buf = new char[8];
    std::memcpy(buf, "nameXXXX", 8);  // no terminator after the four bytes
    // The key points straight into buf, as the c_str() check shows. It is destroyed after delete[]
    // buf, so its destructor must not touch those bytes.
    MapKey chars(buf, 4, true);
    EXPECT_EQ(codec::KEY_CHARS, chars.getType());
    EXPECT_EQ(4, chars.size());
    EXPECT_EQ(buf, chars.c_str());
    EXPECT_TRUE(chars == MapKey("name"));
    // Copying a KEY_CHARS key produces a KEY_STRING with its own terminated text, which stays
    // readable once buf is gone.
    copy = new MapKey(chars);
    EXPECT_TRUE(*copy == chars);
    delete[] buf;
  }
  EXPECT_EQ(codec::KEY_STRING, copy->getType());
  EXPECT_STREQ("name", copy->c_str());
  EXPECT_EQ(4, copy->size());
  delete copy;

  const char z[] = {'x', 0, 'y'};
  MapKey zk(z, 3, false);
  // The copy must go by the stored length; stopping at the zero byte would leave 1 byte instead of
  // 3.
  MapKey zc(zk);
  EXPECT_EQ(3, zc.size());
  EXPECT_TRUE(zc == zk);
}

TEST(MapKey, MapsAreSearchedByIntAndText) {
  // Int 3 and text "3" are separate keys, so each lookup must reach its own entry.
  SDMap m{{MapKey(3), SmartData("three")},
          {MapKey("3"), SmartData("text three")},
          {MapKey("name"), SmartData(1)}};
  ASSERT_NE(m.end(), m.find(3));
  EXPECT_TRUE(m.find(3)->second == "three");
  ASSERT_NE(m.end(), m.find("3"));
  EXPECT_TRUE(m.find("3")->second == "text three");
  EXPECT_EQ(m.end(), m.find(4));
  EXPECT_EQ(m.end(), m.find("nam"));
  EXPECT_EQ(1u, m.count("name"));
  // operator[] inserts the missing keys, taking the map from 3 entries to 5.
  m[5] = SmartData(5);
  m["five"] = SmartData(55);
  EXPECT_EQ(5u, m.size());
  EXPECT_TRUE(m.at(MapKey("five")) == 55);
  // A borrowed key finds the owned entry with the same text.
  const char buf[] = "name!";
  // The length of 4 leaves the '!' out of the key, so it matches "name".
  EXPECT_NE(m.end(), m.find(MapKey(buf, 4, true)));
}
