// Property paths: lookups, placeholders, entry creation, deletion and unsharing.
#include <gtest/gtest.h>

#include "property.h"

using codec::MapKey;
using codec::Property;
using codec::SDList;
using codec::SDMap;
using codec::SmartData;

// The const and non-const forms of the same lookup differ on a miss: the first hands back a shared
// placeholder, the second adds an entry.
TEST(Property, MapLookups) {
  SmartData m(SDMap{{MapKey("a"), SmartData(1)}, {MapKey(4), SmartData("four")}});
  const Property cp(&m);
  EXPECT_TRUE(cp["a"] == 1);
  EXPECT_TRUE(cp[4] == "four");
  // Comparing addresses shows that a miss yields the one shared placeholder, not merely some value
  // of type SD_NONE.
  EXPECT_EQ(&Property::readPlaceholder(), &cp["b"]);
  EXPECT_EQ(&Property::readPlaceholder(), &cp[5]);
  EXPECT_EQ(SmartData::SD_NONE, cp["b"].GetType());
  EXPECT_EQ(2u, m.Map().size());  // reads create nothing

  Property p(&m);
  // The miss inserts an SD_NONE entry at once, so the map grows from 2 to 3 before anything is
  // assigned through the reference.
  SmartData& b = p["b"];
  EXPECT_EQ(SmartData::SD_NONE, b.GetType());
  EXPECT_EQ(3u, m.Map().size());
  b = 2;
  EXPECT_TRUE(m.Map().at(MapKey("b")) == 2);
  p[9] = SmartData("nine");
  EXPECT_TRUE(m.Map().at(MapKey(9)) == "nine");
  EXPECT_TRUE(p[4] == "four");  // an existing entry is returned, not replaced
}

TEST(Property, ListIndicesAndPlaceholders) {
  SmartData l(SDList{SmartData(10), SmartData(20)});
  const Property cp(&l);
  Property p(&l);
  EXPECT_TRUE(cp[1] == 20);
  EXPECT_TRUE(p[1] == 20);
  // Index 2 is one past the end of a two-item list. Unlike a map, a list does not grow on a write
  // access; out-of-range and negative indices both fall back to the placeholder.
  EXPECT_EQ(&Property::readPlaceholder(), &cp[2]);
  EXPECT_EQ(&Property::readPlaceholder(), &cp[-1]);
  EXPECT_EQ(&Property::writePlaceholder(), &p[2]);
  EXPECT_EQ(&Property::writePlaceholder(), &p[-1]);
  EXPECT_EQ(&Property::readPlaceholder(), &cp["a"]);  // lists have no string keys
  EXPECT_EQ(&Property::writePlaceholder(), &p["a"]);
  p[0] = 11;
  EXPECT_TRUE(l.List()[0] == 11);
}

TEST(Property, WritePlaceholderKeepsWhatWasWritten) {
  SmartData i(5);
  Property p(&i);
  // An int has no children, so the write lands in the placeholder. That object is shared by all
  // Property instances, which is why the 3 shows up again through a null target and through
  // another index.
  SmartData& ph = p[0];
  EXPECT_EQ(&Property::writePlaceholder(), &ph);
  ph = 3;
  Property none(nullptr);
  EXPECT_TRUE(none["x"] == 3);
  EXPECT_TRUE(p[7] == 3);
  EXPECT_TRUE(i == 5);
  Property::writePlaceholder() = SmartData();  // leave it clean for other tests
}

TEST(Property, MapKeyFormChains) {
  SmartData inner(SDMap{{MapKey("leaf"), SmartData(42)}});
  SmartData l(SDList{SmartData(1), inner});
  SmartData root(SDMap{{MapKey("list"), l}});
  const Property p(&root);
  EXPECT_TRUE(p[MapKey("list")][MapKey(1)]["leaf"] == 42);
  EXPECT_EQ(nullptr, p[MapKey("missing")].target());
  Property byString = Property(&l)[MapKey("a")];  // a string key on a list
  EXPECT_EQ(nullptr, byString.target());
  // Binding to a const reference picks the read overload, so the same null target gives a
  // different placeholder on each of the next two lines.
  const Property& cb = byString;
  EXPECT_EQ(&Property::readPlaceholder(), &cb[0]);
  EXPECT_EQ(&Property::writePlaceholder(), &byString[0]);
  EXPECT_EQ(nullptr, Property(&l)[MapKey(2)].target());
  EXPECT_EQ(nullptr, Property(&l)[MapKey(-1)].target());
  EXPECT_EQ(nullptr, Property(nullptr)[MapKey(0)].target());

  // The MapKey form works on the shared payload: writes through it reach the copies.
  SmartData copy = root;
  Property target = Property(&root)[MapKey("list")];
  target[0] = 100;
  EXPECT_TRUE(static_cast<const SmartData&>(copy).Map().at(MapKey("list")).List()[0] == 100);
}

TEST(Property, Del) {
  SmartData l(SDList{SmartData("first"), SmartData("second")});
  Property p(&l);
  EXPECT_TRUE(p.del(MapKey(0)));
  // Deleting index 0 moves "second" down to 0, which leaves index 1 out of range for the check
  // below.
  ASSERT_EQ(1u, l.List().size());
  EXPECT_TRUE(l.List()[0] == "second");
  EXPECT_FALSE(p.del(MapKey("x")));
  EXPECT_FALSE(p.del(MapKey(1)));
  EXPECT_FALSE(p.del(MapKey(-1)));

  SmartData m(SDMap{{MapKey("k"), SmartData(1)}, {MapKey(2), SmartData(2)}});
  Property pm(&m);
  EXPECT_TRUE(pm.del(MapKey("k")));
  EXPECT_FALSE(pm.del(MapKey("k")));
  EXPECT_TRUE(pm.del(MapKey(2)));
  EXPECT_TRUE(m.Map().empty());

  EXPECT_FALSE(Property(nullptr).del(MapKey(0)));
  SmartData i(1);
  EXPECT_FALSE(Property(&i).del(MapKey(0)));
}

// Reading through a const Property detaches the target from its copies, so a later change to the
// target does not reach them.
TEST(Property, ConstIntAndTextReadsUnshare) {
  SmartData m(SDMap{{MapKey("a"), SmartData(1)}});
  SmartData copy = m;
  const Property p(&m);
  EXPECT_TRUE(p["a"] == 1);
  EXPECT_EQ(1, m._shareCount());  // the read unshared the target
  m.MapRef()[MapKey("b")] = SmartData(2);
  EXPECT_EQ(1u, static_cast<const SmartData&>(copy).Map().size());

  SmartData l(SDList{SmartData(1)});
  SmartData lcopy = l;
  const Property pl(&l);
  EXPECT_TRUE(pl[0] == 1);
  // Counted from the other holder: once l has its own payload, lcopy is the sole owner of the old
  // one.
  EXPECT_EQ(1, lcopy._shareCount());

  // The MapKey form and the writes do not unshare.
  SmartData s(SDMap{{MapKey("a"), SmartData(1)}});
  SmartData scopy = s;
  Property ps(&s);
  // The new entry goes into the payload both maps still hold, so the count stays 2 and scopy sees
  // 26.
  ps["z"] = 26;
  EXPECT_EQ(2, s._shareCount());
  EXPECT_TRUE(static_cast<const SmartData&>(scopy).Map().at(MapKey("z")) == 26);
}
