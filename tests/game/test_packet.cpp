// Script packets: values and checked getters, deep copies, detached containers, the map
// and its cursor, the key order, both conversions, the text renderings, and the number
// conversions the bindings use.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SmartData.h"
#include "base/Buffer.h"
#include "codec_cook.h"
#include "net/PacketData.h"

using codec::MapKey;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;

namespace {

// setList runs before the loop, so intList({}) is an empty list, which prints as [] and not as
// nil.
PacketData intList(std::initializer_list<int> xs) {
  PacketData p;
  PacketList* l = p.setList();
  for (int x : xs) l->insert(PacketData(x));
  return p;
}

// The bytes a message becomes on the wire and the message read back from them.
bool wireRoundTrip(const SmartData& msg, SmartData& back) {
  // The encoder and the decoder are separate objects, so the bytes are the one thing that passes
  // between them. Decode's own result is not looked at: TakeMessage tells whether a message came
  // out, and back counts only when this returns true.
  codec::CodecCook enc, dec;
  if (!enc.Init() || !dec.Init()) return false;
  if (enc.Encode(msg) < 0) return false;
  service::CBuffer bytes;
  enc.GetRAWData(&bytes, false);
  dec.Decode(&bytes);
  return dec.TakeMessage(back);
}

// Each row is asked through every getter, not just the matching one. A getter of the wrong type
// must give its neutral answer (0, 0.0f, an empty text or an empty container) and must not
// convert: the float 2.5 reads as integer 0, not 2.
TEST(Packet, GettersAnswerOnlyForTheirOwnType) {
  PacketData none, i(7), f(2.5f), s("text");
  PacketData l = intList({1});
  PacketData m;
  m.setMap()->insert(PacketData(1), PacketData(2));
  struct Row {
    const PacketData* p;
    int type;
    int i;
    float f;
    const char* s;
    int listSize;
    int mapSize;
  } rows[] = {
      {&none, PD_TYPE_NONE, 0, 0.0f, "", 0, 0}, {&i, PD_TYPE_INT, 7, 0.0f, "", 0, 0},
      {&f, PD_TYPE_FLOAT, 0, 2.5f, "", 0, 0},   {&s, PD_TYPE_STRING, 0, 0.0f, "text", 0, 0},
      {&l, PD_TYPE_LIST, 0, 0.0f, "", 1, 0},    {&m, PD_TYPE_MAP, 0, 0.0f, "", 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.p->getType(), r.type);
    EXPECT_EQ(r.p->getInt(), r.i);
    EXPECT_EQ(r.p->getFloat(), r.f);
    EXPECT_STREQ(r.p->getString(), r.s);
    EXPECT_EQ(r.p->getList().size(), r.listSize);
    EXPECT_EQ(r.p->getMap().size(), r.mapSize);
  }
  // A null text still makes a packet of string type, so code that checks the type and then reads
  // the text gets a valid empty string.
  PacketData nullText(static_cast<const char*>(nullptr));
  EXPECT_EQ(nullText.getType(), PD_TYPE_STRING);
  EXPECT_STREQ(nullText.getString(), "");
}

TEST(Packet, CopiesAreDeepAndIndependent) {
  PacketData a = intList({1, 2});
  PacketData b(a);
  // Replacing b's list must leave a's alone, which would fail if the copy shared its list with a.
  b.setList(intList({9}).getList());
  EXPECT_EQ(printPacketData(a), "[1,2]");
  EXPECT_EQ(printPacketData(b), "[9]");

  PacketData c;
  PacketMap* m = c.setMap();
  m->insert(PacketData("k"), a);
  PacketData d = c;  // copy construction
  PacketData e;
  e = c;  // copy assignment
  // m points into c's own map, so this late key shows up in c but must not reach d or e, which
  // were copied before it.
  m->insert(PacketData("z"), PacketData(1));
  EXPECT_EQ(printPacketData(c), "{k:[1,2],z:1}");
  EXPECT_EQ(printPacketData(d), "{k:[1,2]}");
  EXPECT_EQ(printPacketData(e), "{k:[1,2]}");
  // getList and getMap hand out copies too.
  PacketList got = a.getList();
  got.insert(PacketData(3));
  EXPECT_EQ(a.getList().size(), 2);
}

TEST(Packet, ContainersHandedOutOutliveLaterSetters) {
  PacketData p;
  PacketList* l = p.setList();
  l->insert(PacketData(1));
  // l was handed out by setList, so changing the packet's type must not invalidate it; the insert
  // through l that follows would otherwise write to freed memory.
  PacketMap* m = p.setMap();  // the list is detached, not freed
  l->insert(PacketData(2));
  EXPECT_EQ(l->size(), 2);
  m->insert(PacketData(1), PacketData("x"));
  p.setString("s");
  p.setInt(3);
  m->insert(PacketData(2), PacketData("y"));
  EXPECT_EQ(m->size(), 2);
  // The two are the list detached by setMap and the map detached by setString. The string that
  // setInt replaced is not counted.
  EXPECT_EQ(p.keptCount(), 2u);
  EXPECT_EQ(p.getInt(), 3);
  // Strings and containers nobody was given are freed at once.
  PacketData q;
  // The conversion builds this list without giving its pointer to the caller, so setString may
  // free it and the count stays at zero until setList below.
  SmartDataToPacketData(SmartData(SDList{SmartData(1)}), q);
  q.setString("a");
  q.setString("b");
  q.setList(PacketList());  // this pointer is handed out...
  q.setInt(0);              // ... so it is kept
  EXPECT_EQ(q.keptCount(), 1u);
  // Moving carries the kept containers along.
  PacketData r(std::move(p));
  EXPECT_EQ(r.keptCount(), 2u);
  EXPECT_EQ(p.keptCount(), 0u);
  EXPECT_EQ(p.getType(), PD_TYPE_NONE);
}

TEST(Packet, ContainersMayTakeThePacketThatHoldsThem) {
  PacketData p;
  PacketList* l = p.setList();
  l->insert(PacketData(1));
  // The argument contains the list being changed, so its value must be copied before the new
  // element goes in. Otherwise the list would hold itself, and printing it would not end.
  l->insert(p);  // a copy of p as it was: [1]
  EXPECT_EQ(printPacketData(p), "[1,[1]]");
  l->insert(p);
  EXPECT_EQ(printPacketData(p), "[1,[1],[1,[1]]]");
  // The argument refers to the list that setList is about to replace, so it has to be read before
  // the old one is given up.
  p.setList(*p.list());  // a copy of its own list
  EXPECT_EQ(printPacketData(p), "[1,[1],[1,[1]]]");
  p.setData(p);
  EXPECT_EQ(printPacketData(p), "[1,[1],[1,[1]]]");

  PacketData q;
  PacketMap* m = q.setMap();
  m->insert(PacketData(1), PacketData("a"));
  m->insert(PacketData(2), q);
  // At this moment q is {1:a,2:{1:a}}, and that whole map becomes the key. The rendering shows a
  // container used as a key as nil.
  m->insert(q, PacketData(0));  // a map key: sorts after the integers
  EXPECT_EQ(printPacketData(q), "{1:a,2:{1:a},nil:0}");
  // Moving a value out of the packet's own map into the packet.
  PacketData& inner = const_cast<PacketData&>(*q.map()->find(PacketData(2)));
  // inner lives inside the very map that this assignment replaces, so its content must be taken
  // out before q gives that map up.
  q = std::move(inner);
  EXPECT_EQ(printPacketData(q), "{1:a}");
}

TEST(PacketMap, InsertKeepsTheOldValueAndGetAddsMissingKeys) {
  PacketMap m;
  m.insert(PacketData(1), PacketData("first"));
  // Inserting a key that is present changes nothing, unlike operator[] of a std::map followed by
  // an assignment.
  m.insert(PacketData(1), PacketData("second"));
  EXPECT_EQ(m.size(), 1);
  EXPECT_STREQ(m.get(PacketData(1)).getString(), "first");
  // get is not a pure lookup: asking for an absent key stores it with an empty value, so the size
  // grows from 1 to 2.
  PacketData missing = m.get(PacketData("nope"));
  EXPECT_EQ(missing.getType(), PD_TYPE_NONE);
  EXPECT_EQ(m.size(), 2);
  // The integer 1 sorts before the string key, so one step past the first entry lands on the one
  // that get added.
  ASSERT_TRUE(m.first());
  ASSERT_TRUE(m.next());
  EXPECT_STREQ(m.getKey().getString(), "nope");
  EXPECT_EQ(m.getData().getType(), PD_TYPE_NONE);
}

TEST(PacketMap, CursorWalkAndItsEnds) {
  PacketMap m;
  EXPECT_EQ(m.getKey().getType(), PD_TYPE_NONE);  // unset
  // next does not start a walk: with the cursor unset it returns false, and first has to come
  // before it.
  EXPECT_FALSE(m.next());
  EXPECT_FALSE(m.first());  // empty
  EXPECT_EQ(m.getData().getType(), PD_TYPE_NONE);
  m.insert(PacketData("a"), PacketData(2));
  // The keys go in as "a" and then 1, but the walk below meets 1 first, as it follows the key
  // order and not the order of insertion.
  m.insert(PacketData(1), PacketData(1));
  ASSERT_TRUE(m.first());
  EXPECT_EQ(m.getKey().getInt(), 1);
  EXPECT_TRUE(m.next());
  EXPECT_STREQ(m.getKey().getString(), "a");
  EXPECT_EQ(m.getData().getInt(), 2);
  EXPECT_FALSE(m.next());
  EXPECT_EQ(m.getKey().getType(), PD_TYPE_NONE);  // exhausted
  EXPECT_FALSE(m.next());
  PacketMap copy(m);  // the copy's cursor is unset
  EXPECT_EQ(copy.getKey().getType(), PD_TYPE_NONE);
  EXPECT_TRUE(m.first());
  PacketMap assigned;
  // m's cursor stands on its first entry here, so an assignment that copied the cursor would make
  // the next check see the integer 1.
  assigned = m;
  EXPECT_EQ(assigned.getData().getType(), PD_TYPE_NONE);
  // A key added during a walk does not disturb the cursor.
  m.get(PacketData(0));
  // The new key 0 sorts before 1 and shifts its position, so the cursor has to follow the entry
  // rather than a fixed index.
  EXPECT_EQ(m.getKey().getInt(), 1);
}

TEST(PacketMap, KeysAddedDuringAWalkKeepTheCursorOnItsEntry) {
  PacketMap m;
  for (int k : {10, 20, 30}) m.insert(PacketData(k), PacketData(k));
  ASSERT_TRUE(m.first());
  // After these two calls the cursor stands on 20, the middle entry, which leaves room to add keys
  // on both sides of it.
  ASSERT_TRUE(m.next());
  m.get(PacketData(5));                      // before the cursor
  m.insert(PacketData(15), PacketData(15));  // just before it
  EXPECT_EQ(m.getKey().getInt(), 20);
  m.insert(PacketData(25), PacketData(25));  // after it: the walk visits it
  std::vector<int> rest;
  while (m.next()) rest.push_back(m.getKey().getInt());
  // 5 and 15 were added too, but they sort before the cursor at 20, so the rest of the walk skips
  // them.
  EXPECT_EQ(rest, (std::vector<int>{25, 30}));
  // 40 sorts after 30, the last entry visited, yet a finished walk must not come back to life
  // because a later key appeared. A new walk needs first.
  m.insert(PacketData(40), PacketData(40));  // the cursor stays past the end
  EXPECT_FALSE(m.next());
  EXPECT_EQ(m.getKey().getType(), PD_TYPE_NONE);
}

TEST(PacketList, GetDataOutOfRangeIsEmpty) {
  PacketData p = intList({10, 20});
  const PacketList* l = p.list();
  EXPECT_EQ(l->getData(0).getInt(), 10);
  EXPECT_EQ(l->getData(1).getInt(), 20);
  // 2 is the first index past the end. The extreme values catch index arithmetic that would
  // overflow or a check that tests just one end.
  for (int bad : {-1, 2, INT_MAX, INT_MIN}) EXPECT_EQ(l->getData(bad).getType(), PD_TYPE_NONE) << bad;
}

TEST(PacketList, NestingStopsAtTheDepthLimit) {
  PacketData p(1);
  int refused = 0;
  // A plain value has depth 0 and each wrap adds one, so the first kPacketMaxDepth rounds succeed
  // and the last 20 are refused. With a limit of 4 there would be 24 rounds: 4 wraps, then 20
  // refusals.
  for (int i = 0; i < kPacketMaxDepth + 20; ++i) {
    PacketData q;
    // A refused insert leaves p as it was, so each later round tries the same depth again and is
    // refused in the same way.
    if (!q.setList()->insert(p)) {
      ++refused;
      continue;
    }
    p = std::move(q);
  }
  EXPECT_EQ(p.depth(), kPacketMaxDepth);
  EXPECT_EQ(refused, 20);
  // Maps count keys and values alike; get() of a key that nests too deep adds nothing.
  PacketMap m;
  EXPECT_FALSE(m.insert(p, PacketData(1)));
  EXPECT_FALSE(m.insert(PacketData(1), p));
  EXPECT_EQ(m.get(p).getType(), PD_TYPE_NONE);
  EXPECT_EQ(m.size(), 0);
  // p's first element is one level shallower than p, so wrapping it in the map lands exactly on
  // the limit and must be accepted.
  EXPECT_TRUE(m.insert(PacketData(1), p.getList().getData(0)));
  EXPECT_EQ(m.depth(), kPacketMaxDepth);
  PacketData copy(p);  // copies, compares and frees within the limit
  EXPECT_FALSE(p < copy || copy < p);
}

// Maps nested in maps (each insert copies the inner map): the limit holds there too, and
// a copy of a map keeps its depth.
TEST(PacketMap, NestingStopsAtTheDepthLimit) {
  PacketData p(1);
  int refused = 0;
  for (int i = 0; i < kPacketMaxDepth + 20; ++i) {
    PacketData q;
    // The key is a plain integer, so the depth comes from the value alone.
    if (!q.setMap()->insert(PacketData(i), p)) {
      ++refused;
      continue;
    }
    p = std::move(q);
  }
  EXPECT_EQ(p.depth(), kPacketMaxDepth);
  EXPECT_EQ(refused, 20);
  // The depth must come along with the copied content. A copy that reported 0 could be nested
  // again and slip past the limit.
  PacketMap copy(*p.map());
  EXPECT_EQ(copy.depth(), kPacketMaxDepth);
  EXPECT_EQ(p.getMap().depth(), kPacketMaxDepth);
  PacketData deep(p);
  EXPECT_EQ(deep.depth(), kPacketMaxDepth);
}

TEST(PacketKey, IntegersThenStringsInByteOrder) {
  PacketMap m;
  for (int k : {10, 2, -1}) m.insert(PacketData(k), PacketData(0));
  // The bytes must compare as unsigned: where char is signed, \xff would be negative and sort
  // before 'a'. The empty string comes first among the strings, and "a" before the longer "ab".
  for (const char* k : {"b", "ab", "", "\xff", "a"}) m.insert(PacketData(k), PacketData(0));
  std::vector<std::string> order;
  for (bool on = m.first(); on; on = m.next()) {
    PacketData k = m.getKey();
    // Strings are put in quotes so that the empty one stays visible and a string of digits could
    // not pass for an integer.
    order.push_back(k.getType() == PD_TYPE_INT ? std::to_string(k.getInt())
                                               : "'" + std::string(k.getString()) + "'");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"-1", "2", "10", "''", "'a'", "'ab'", "'b'", "'\xff'"}));
}

TEST(PacketKey, EqualityIsForIntegersAndStringsOnly) {
  EXPECT_TRUE(PacketData(3) == PacketData(3));
  EXPECT_FALSE(PacketData(3) == PacketData(4));
  EXPECT_TRUE(PacketData("a") == PacketData("a"));
  EXPECT_FALSE(PacketData("a") == PacketData("b"));
  // Floats, empty packets and containers are unequal even to an identical value. So == cannot tell
  // whether two keys share a map entry; the order test below asks < in both directions instead.
  EXPECT_FALSE(PacketData(1.5f) == PacketData(1.5f));
  EXPECT_FALSE(PacketData() == PacketData());
  EXPECT_FALSE(intList({1}) == intList({1}));
  EXPECT_FALSE(PacketData(1) == PacketData(1.0f));
}

// A random key of any type, nested a little.
PacketData randomKey(std::mt19937& rng, int depth = 0) {
  // Cases 4 and up build containers. From depth 2 on the draw is limited to 0 to 3, the plain
  // values, which ends the recursion.
  switch (rng() % (depth < 2 ? 6 : 4)) {
    case 0:
      // The range is only -3 to 3, so equal keys turn up often among the many drawn, and the
      // equivalence checks have something to work on.
      return PacketData(static_cast<int>(rng() % 7) - 3);
    case 1: {
      static const char* texts[] = {"", "a", "ab", "b", "\x80", "ba"};
      return PacketData(texts[rng() % 6]);
    }
    case 2:
      return PacketData();
    case 3: {
      // These are the awkward floats. Under the built-in <, NaN is neither below nor above any
      // number and so looks equivalent to all of them, which breaks an ordered map; the two zeros
      // differ in bits but compare equal.
      static const float fs[] = {-1.0f, -0.0f, 0.0f, 0.5f, INFINITY, NAN, -NAN};
      return PacketData(fs[rng() % 7]);
    }
    case 4: {
      PacketData p;
      PacketList* l = p.setList();
      for (unsigned n = rng() % 3; n > 0; --n) l->insert(randomKey(rng, depth + 1));
      return p;
    }
    default: {
      PacketData p;
      PacketMap* m = p.setMap();
      // Insert keeps the first of equivalent keys, so the map may end up with fewer than n
      // entries. C++ also leaves open which argument draws from rng first, so the test must not
      // rely on particular keys coming from a given seed.
      for (unsigned n = rng() % 3; n > 0; --n)
        m->insert(randomKey(rng, depth + 1), randomKey(rng, depth + 1));
      return p;
    }
  }
}

TEST(PacketKey, MixedTypesFormAStrictWeakOrder) {
  std::mt19937 rng(20240611);
  std::vector<PacketData> keys;
  for (int i = 0; i < 120; ++i) keys.push_back(randomKey(rng));
  // Two keys are equivalent when neither sorts before the other, the same notion of sameness an
  // ordered map uses.
  auto equiv = [](const PacketData& a, const PacketData& b) { return !(a < b) && !(b < a); };
  size_t n = keys.size();
  for (size_t i = 0; i < n; ++i) {
    const PacketData& a = keys[i];
    // The checks are the rules of a strict weak order: no key is below itself, no two are below
    // each other, and both "below" and "equivalent" carry over from a to c through b.
    ASSERT_FALSE(a < a) << printPacketData(a);
    for (size_t j = 0; j < n; ++j) {
      const PacketData& b = keys[j];
      ASSERT_FALSE(a < b && b < a) << printPacketData(a) << " / " << printPacketData(b);
      for (size_t k = 0; k < n; ++k) {
        const PacketData& c = keys[k];
        if (a < b && b < c) {
          ASSERT_TRUE(a < c);
        }
        // This is the rule that mixed types and NaN break most easily: if a matches b and b
        // matches c while a and c differ, a lookup depends on which keys were stored first.
        if (equiv(a, b) && equiv(b, c)) {
          ASSERT_TRUE(equiv(a, c));
        }
      }
    }
  }
  // Inserting every key twice in random order yields one entry per equivalence class,
  // walked in ascending order.
  size_t classes = 0;
  for (size_t i = 0; i < n; ++i) {
    bool seen = false;
    // A key opens a new class when no earlier key is equivalent to it. This count uses < alone, so
    // it is independent of the map it is compared with.
    for (size_t j = 0; j < i && !seen; ++j) seen = equiv(keys[i], keys[j]);
    if (!seen) ++classes;
  }
  PacketMap m;
  std::vector<size_t> order;
  // The remainder gives each index exactly twice, so every key is inserted at least once as a
  // duplicate of itself.
  for (size_t i = 0; i < 2 * n; ++i) order.push_back(i % n);
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) m.insert(keys[i], PacketData(static_cast<int>(i)));
  EXPECT_EQ(static_cast<size_t>(m.size()), classes);
  ASSERT_TRUE(m.first());
  PacketData prev = m.getKey();
  while (m.next()) {
    PacketData k = m.getKey();
    // A strict comparison also shows that no two neighbours are equivalent, which an accidental
    // double entry would be.
    EXPECT_TRUE(prev < k);
    prev = k;
  }
}

TEST(Convert, SmartDataToPacketByTag) {
  PacketData keep(5);
  SmartDataToPacketData(SmartData(), keep);
  EXPECT_EQ(keep.getInt(), 5);  // none leaves the target alone

  PacketData i, f, s, cut;
  SmartDataToPacketData(SmartData(-9), i);
  SmartDataToPacketData(SmartData(0.1f), f);
  SmartDataToPacketData(SmartData("hello"), s);
  // The length 5 takes in the zero byte, but the packet's text ends at it: five bytes come in and
  // "ab" with length 2 stays.
  SmartDataToPacketData(SmartData(std::string("ab\0cd", 5)), cut);
  EXPECT_EQ(i.getInt(), -9);
  EXPECT_EQ(f.getFloat(), 0.1f);
  EXPECT_STREQ(s.getString(), "hello");
  EXPECT_EQ(std::string(cut.getString(), cut.getStringLength()), "ab");

  SDMap m;
  m[MapKey("a")] =
      SmartData(SDList{SmartData(1), SmartData(), SmartData(SDMap{{MapKey(3), SmartData("x")}})});
  m[MapKey(1)] = SmartData(2.5f);
  PacketData p;
  SmartDataToPacketData(SmartData(m), p);
  ASSERT_EQ(p.getType(), PD_TYPE_MAP);
  PacketMap pm = p.getMap();
  ASSERT_TRUE(pm.first());
  EXPECT_EQ(pm.getKey().getInt(), 1);  // 1 before 'a'
  ASSERT_TRUE(pm.next());
  EXPECT_STREQ(pm.getKey().getString(), "a");
  // The empty element keeps its place in the list as nil, so the elements after it do not move
  // down.
  EXPECT_EQ(printPacketData(p), "{1:2.50,a:[1,nil,{3:x}]}");
}

TEST(Convert, PacketToSmartDataByType) {
  EXPECT_EQ(PacketDataToSmartData(PacketData()).GetType(), SmartData::SD_NONE);
  EXPECT_EQ(PacketDataToSmartData(PacketData(-4)), SmartData(-4));
  EXPECT_EQ(PacketDataToSmartData(PacketData(0.3f)), SmartData(0.3f));
  EXPECT_EQ(PacketDataToSmartData(PacketData("t")), SmartData("t"));
  PacketData emptyList, emptyMap;
  emptyList.setList();
  emptyMap.setMap();
  // An empty container converts to the same value as an empty packet, so its type is lost on the
  // way.
  EXPECT_EQ(PacketDataToSmartData(emptyList).GetType(), SmartData::SD_NONE);
  EXPECT_EQ(PacketDataToSmartData(emptyMap).GetType(), SmartData::SD_NONE);

  PacketData p;
  PacketMap* m = p.setMap();
  m->insert(PacketData("s"), PacketData("v"));
  m->insert(PacketData(2), intList({1, 2}));
  m->insert(PacketData(1.5f), PacketData(1));  // a float key is left out
  m->insert(PacketData(), PacketData(1));      // so is an empty one
  m->insert(intList({1}), PacketData(1));      // and a list
  // An unsuitable key drops the whole entry, whereas an empty value keeps it: "e" must still be in
  // the result with SD_NONE.
  m->insert(PacketData("e"), emptyList);       // an SD_NONE value
  SmartData sd = PacketDataToSmartData(p);
  SDMap expect;
  expect[MapKey(2)] = SmartData(SDList{SmartData(1), SmartData(2)});
  expect[MapKey("s")] = SmartData("v");
  expect[MapKey("e")] = SmartData();
  EXPECT_EQ(sd, SmartData(expect));
  // Integers and floats survive the round trip exactly.
  for (int v : {0, 1, -1, INT_MAX, INT_MIN}) {
    PacketData back;
    SmartDataToPacketData(PacketDataToSmartData(PacketData(v)), back);
    EXPECT_EQ(back.getInt(), v);
  }
  // The comparison is float against float. 16777217 has no exact float form and is already rounded
  // to 16777216 in the literal, and 1e-45f is the smallest subnormal, which a detour through text
  // with few digits would lose.
  for (float v : {0.1f, -3.4e38f, 1e-45f, 16777217.0f}) {
    PacketData back;
    SmartDataToPacketData(PacketDataToSmartData(PacketData(v)), back);
    EXPECT_EQ(back.getFloat(), v);
  }
}

TEST(Convert, WhatTheWireCarries) {
  // An empty list as a map value is not sent at all.
  PacketData p;
  PacketMap* m = p.setMap();
  m->insert(PacketData(1), PacketData("kept"));
  PacketData empty;
  empty.setList();
  m->insert(PacketData("gone"), empty);
  SmartData back;
  ASSERT_TRUE(wireRoundTrip(PacketDataToSmartData(p), back));
  PacketData received;
  SmartDataToPacketData(back, received);
  // The key "gone" was still there with an SD_NONE value after the conversion; it is the wire that
  // drops it.
  EXPECT_EQ(printPacketData(received), "{1:kept}");
  // Roots that are empty or numbers are refused by the walker: nothing is sent.
  codec::CodecCook cook;
  ASSERT_TRUE(cook.Init());
  // The empty list belongs here because it converts to SD_NONE, so the encoder sees the same root
  // as for an empty packet.
  for (const PacketData& root : {PacketData(), PacketData(3), PacketData(1.0f), empty}) {
    EXPECT_LT(cook.Encode(PacketDataToSmartData(root)), 0) << printPacketData(root);
  }
  service::CBuffer out;
  // Refused messages must leave no partial bytes behind, or they would go out ahead of the next
  // good message.
  EXPECT_EQ(cook.GetRAWData(&out, false), 0);
}

// A random received message: every type, strings with and without zero bytes, empty
// containers, keys of both kinds.
SmartData randomMessage(std::mt19937& rng, int depth = 0) {
  auto leaf = [&]() -> SmartData {
    switch (rng() % 5) {
      case 0:
        return SmartData(static_cast<int>(rng()));
      case 1:
        // Dividing by 8 gives values from 0 to 124.875 that a float holds exactly.
        return SmartData(static_cast<float>(rng() % 1000) / 8.0f);
      case 2:
        return SmartData(std::string("t") + std::to_string(rng() % 100));
      case 3:
        // With length 3 the packet keeps just the "z" before the zero byte, so the received
        // payload no longer equals what the packet converts to. With length 1 the two agree.
        return SmartData(std::string("z\0z", rng() % 2 ? 3 : 1));
      default:
        return rng() % 2 ? SmartData(SDList{}) : SmartData(SDMap{});
    }
  };
  size_t n = rng() % 5;
  // The root is a list every time, and the test below relies on it when it calls p.list() without
  // checking the type.
  if (depth == 0 || rng() % 2) {
    SDList l;
    for (size_t i = 0; i < n; ++i)
      l.push_back(depth < 3 && rng() % 3 == 0 ? randomMessage(rng, depth + 1) : leaf());
    return SmartData(std::move(l));
  }
  SDMap m;
  for (size_t i = 0; i < n; ++i) {
    SmartData v = depth < 3 && rng() % 3 == 0 ? randomMessage(rng, depth + 1) : leaf();
    if (rng() % 2)
      m[MapKey(static_cast<int>(rng() % 20) - 10)] = v;
    else
      m[MapKey(("k" + std::to_string(rng() % 20)).c_str())] = v;
  }
  return SmartData(std::move(m));
}

// The same content built afresh, entry by entry (nothing remembered).
PacketData rebuilt(const PacketData& p) {
  // Filling new containers through insert leaves them without a remembered message, so converting
  // the result has to walk the content. Plain values are simply copied.
  PacketData out;
  if (p.getType() == PD_TYPE_LIST) {
    PacketList* l = out.setList();
    for (const PacketData& e : p.list()->items()) l->insert(rebuilt(e));
  } else if (p.getType() == PD_TYPE_MAP) {
    PacketMap* m = out.setMap();
    for (const auto& kv : p.map()->entries()) m->insert(kv.first, rebuilt(kv.second));
  } else {
    out = p;
  }
  return out;
}

TEST(Convert, ARememberedMessageIsWhatAFreshConversionGives) {
  std::mt19937 rng(7);
  int remembered = 0;
  for (int i = 0; i < 400; ++i) {
    SmartData msg = randomMessage(rng);
    PacketData p;
    SmartDataToPacketData(msg, p);
    SmartData fast = PacketDataToSmartData(p);
    SmartData fresh = PacketDataToSmartData(rebuilt(p));
    ASSERT_EQ(fast, fresh) << printSmartDataLog(msg);
    // An origin of SD_NONE means the root remembers no message and was converted by walking.
    // Either way the result must equal the fresh one, which is checked first.
    if (p.list()->origin().GetType() != SmartData::SD_NONE) {
      ++remembered;
      EXPECT_EQ(fast, msg);
      EXPECT_GT(fast._shareCount(), 1);  // the received payload itself, not a copy
    }
    // Copies remember too, and stay right.
    PacketData copy(p);
    EXPECT_EQ(PacketDataToSmartData(copy), fresh);
  }
  // Of the 400 messages a fair share must go each way. If nearly all or nearly none were
  // remembered, one of the two paths would go almost untested.
  EXPECT_GT(remembered, 20);
  EXPECT_LT(remembered, 380);
}

TEST(Convert, ChangesForgetTheRememberedMessage) {
  SDMap inner;
  inner[MapKey(1)] = SmartData(1);
  SDMap root;
  root[MapKey("a")] = SmartData(inner);
  root[MapKey("b")] = SmartData(SDList{SmartData(2)});
  PacketData p;
  SmartDataToPacketData(SmartData(root), p);
  ASSERT_NE(p.map()->origin().GetType(), SmartData::SD_NONE);

  PacketMap m = p.getMap();
  m.insert(PacketData("a"), PacketData(9));  // present: no change, still remembered
  // Moving the cursor is not a change of content either, so the message must still be remembered
  // after it.
  m.first();
  m.next();
  EXPECT_EQ(PacketDataToSmartData(PacketData(m)), SmartData(root));
  m.insert(PacketData("c"), PacketData(3));
  // a still shows {1:1}, as the 9 was never stored. If the old message were still remembered, c
  // would be missing.
  EXPECT_EQ(printSmartDataLog(PacketDataToSmartData(PacketData(m))), "{a:{1:1},b:2,c:3}");
  PacketMap g = p.getMap();
  // A lookup of an absent key changes the map, so it has to drop the remembered message just as an
  // insert does.
  g.get(PacketData("d"));  // adds d with none
  SmartData withD = PacketDataToSmartData(PacketData(g));
  EXPECT_EQ(withD.Map().size(), 3u);
  EXPECT_EQ(withD.Map().at(MapKey("d")).GetType(), SmartData::SD_NONE);
  // Each getter in this chain returns a copy, so l is a separate list that arrives with its
  // remembered message and must forget it on the insert.
  PacketList l = p.getMap().get(PacketData("b")).getList();
  l.insert(PacketData(3));
  EXPECT_EQ(printSmartDataLog(PacketDataToSmartData(PacketData(l))), "2,3");
  // The original is untouched by all of this.
  EXPECT_EQ(PacketDataToSmartData(p), SmartData(root));
}

TEST(Print, PacketRendering) {
  PacketData p;
  PacketMap* m = p.setMap();
  m->insert(PacketData(1), PacketData(2.5f));
  m->insert(PacketData("k"), intList({1, 2}));
  EXPECT_EQ(printPacketData(p), "{1:2.50,k:[1,2]}");
  PacketData q;
  PacketMap* n = q.setMap();
  n->insert(PacketData(0.25f), PacketData("f"));
  n->insert(PacketData(), PacketData());
  n->insert(intList({}), PacketData(-1));
  // The order here is the empty key, the float, then the list. The first and last both print as
  // nil, so the text cannot tell them apart.
  EXPECT_EQ(printPacketData(q), "{nil:nil,0.25:f,nil:-1}");
  EXPECT_EQ(printPacketData(PacketData()), "nil");
  EXPECT_EQ(printPacketData(intList({})), "[]");
  PacketData em;
  em.setMap();
  EXPECT_EQ(printPacketData(em), "{}");
  // The float nearest to -1.005 is about -1.004999995, just short of the halfway point, so two
  // decimals give -1.00 and not -1.01.
  EXPECT_EQ(printPacketData(PacketData(-1.005f)), "-1.00");
}

TEST(Print, SmartDataRendering) {
  EXPECT_EQ(printSmartDataLog(SmartData(SDList{SmartData(1), SmartData("a")})), "1,a");
  SDMap m;
  m[MapKey("k")] = SmartData(SDList{SmartData(1), SmartData(2)});
  m[MapKey(-3)] = SmartData(0.5f);
  m[MapKey("n")] = SmartData();
  // Lists print without brackets in this rendering, so the text after k: is one value, the list
  // 1,2, and not a value followed by another entry.
  EXPECT_EQ(printSmartDataLog(SmartData(m)), "{-3:0.50,k:1,2,n:nil}");
  EXPECT_EQ(printSmartDataLog(SmartData()), "nil");
  EXPECT_EQ(printSmartDataLog(SmartData(SDList{})), "");
  // The text is long enough to show up a rendering that cuts off at a fixed buffer of 256 bytes.
  std::string longText(300, 'x');
  EXPECT_EQ(printSmartDataLog(SmartData(longText)), longText);
}

TEST(Numbers, ScriptNumbersToPacketValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double in;
    int out;
  } ints[] = {{2.9, 2},
              {-2.9, -2},
              {0.0, 0},
              {-0.0, 0},
              {nan, 0},
              {2147483647.0, INT_MAX},
              {2147483647.9, INT_MAX},
              {1e300, INT_MAX},
              {INFINITY, INT_MAX},
              {-2147483648.0, INT_MIN},
              {-2147483649.5, INT_MIN},
              {-INFINITY, INT_MIN}};
  // Fractions are cut toward zero, so -2.9 gives -2, and values beyond the range stop at the
  // nearest limit. A plain cast of NaN or an out-of-range double to int is undefined in C++, so
  // these cases must be handled before any cast.
  for (auto& r : ints) EXPECT_EQ(packetIntFromNumber(r.in), r.out) << r.in;
  EXPECT_EQ(packetFloatFromNumber(0.1), 0.1f);
  EXPECT_EQ(packetFloatFromNumber(static_cast<double>(FLT_MAX)), FLT_MAX);
  EXPECT_EQ(packetFloatFromNumber(3.4028235e38), FLT_MAX);            // rounds down to it
  // This value lies halfway between FLT_MAX and 2 to the power of 128, the next step if the
  // exponent went on. Rounding to even goes up there, which means infinity, while the slightly
  // smaller value above still comes down to FLT_MAX.
  EXPECT_EQ(packetFloatFromNumber(3.4028235677973366e38), INFINITY);  // the tie rounds up
  EXPECT_EQ(packetFloatFromNumber(1e39), INFINITY);
  EXPECT_EQ(packetFloatFromNumber(-1e300), -INFINITY);
  // NaN is unequal to itself, so an equality check would fail even on the right result.
  EXPECT_TRUE(std::isnan(packetFloatFromNumber(nan)));
}

}  // namespace
