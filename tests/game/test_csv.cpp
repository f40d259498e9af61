// Tables: the line reader, the loader's edge cases as (file text, expected rows), the row
// and cell accessors, native editing, the table cache and the helpers beside them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/modules.h"
#include "csv/CsvFile.h"
#include "csv/CsvMgr.h"
#include "csv/CsvUtils.h"
#include "csv/GameFile.h"
#include "platform/syslog.h"

namespace {

// Gives a test its own directory and deletes it with its contents when the object goes out of
// scope, so tests do not see each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/csv-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned. An existing file is replaced, which the cache test uses to
    // change a table behind the manager's back.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

using Row = std::map<std::string, std::string>;
using Rows = std::map<unsigned, Row>;

// Every row of a table, each as key -> text over the distinct keys.
Rows dump(CsvFile& t) {
  Rows out;
  for (unsigned id : t.getAllId()) {
    csvLine* line = t.getCsvLine(id);
    Row r;
    // A repeated key writes the same map entry twice, so a row can have fewer entries than the
    // table has columns.
    for (const std::string& k : t.getKeyList()) r[k] = line->at(k.c_str());
    out[id] = r;
  }
  return out;
}

// Keeps column order and repeated keys, which the row maps from dump cannot show.
std::vector<std::string> keys(CsvFile& t) { return {t.getKeyList().begin(), t.getKeyList().end()}; }

std::vector<std::string> lines(const std::string& data, unsigned long len) {
  TempDir dir;
  GameFile f(dir.write("lines.csv", data).c_str(), "rb");
  std::vector<std::string> out;
  // One byte more than len leaves room for a terminating zero after a full piece.
  std::vector<char> buf(len + 1, 0);
  while (f.getLine(buf.data(), len)) out.emplace_back(buf.data(), strnlen(buf.data(), len));
  return out;
}

}  // namespace

TEST(GameFile, LineEndingsAndCuts) {
  struct Case {
    const char* name;
    std::string data;
    unsigned long len;
    std::vector<std::string> expect;
  };
  // With len 3, "abcdefg\n" comes back as "abc", "def" and "g\n". A CRLF counts as one character:
  // "ab\r\n" fits the same window as "ab\n", while "abc\r\n" fills it with "abc" and leaves "\n"
  // as the next piece. In "a\r\r\n" the first CR ends a line alone and the second pairs with the
  // LF.
  const std::vector<Case> cases = {
      {"lf", "a\nbc\n", 100, {"a\n", "bc\n"}},
      {"crlf kept as lf", "a\r\nbc\r\n", 100, {"a\n", "bc\n"}},
      {"lone cr kept", "a\rbc\r", 100, {"a\r", "bc\r"}},
      {"no final terminator", "a\nbc", 100, {"a\n", "bc"}},
      {"cr as last byte", "ab\r", 100, {"ab\r"}},
      {"cr cr lf", "a\r\r\nb", 100, {"a\r", "\n", "b"}},
      {"empty lines", "\n\n", 100, {"\n", "\n"}},
      {"cut at len", "abcdefg\n", 3, {"abc", "def", "g\n"}},
      {"cut just before terminator", "abc\nd", 3, {"abc", "\n", "d"}},
      {"crlf right after a cut", "abc\r\nd", 3, {"abc", "\n", "d"}},
      {"crlf across the window edge", "ab\r\nd", 3, {"ab\n", "d"}},
      {"empty data", "", 100, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.data, c.len), c.expect) << c.name;
}

TEST(GameFile, ClearsOnlyWhatTheLineNeeds) {
  TempDir dir;
  GameFile f(dir.write("a.csv", "xy\nlonger line\n").c_str(), "rb");
  ASSERT_TRUE(f.isValid());
  char buf[32];
  // The filler shows how far getLine writes: "xy\n" takes bytes 0 to 2 and the zero byte 3, so
  // byte 4 must still be 'Q'.
  std::memset(buf, 'Q', sizeof buf);
  ASSERT_TRUE(f.getLine(buf, 31));
  EXPECT_STREQ(buf, "xy\n");
  EXPECT_EQ(buf[4], 'Q');  // past the terminating zero nothing was touched
  ASSERT_TRUE(f.getLine(buf, 31));
  EXPECT_STREQ(buf, "longer line\n");
  EXPECT_FALSE(f.getLine(buf, 31));

  GameFile missing((dir.path() + "/none.csv").c_str(), "rb");
  EXPECT_FALSE(missing.isValid());
  EXPECT_FALSE(missing.getLine(buf, 31));
  // openFile reports failure with 1, and the object stays usable but invalid.
  EXPECT_EQ(missing.openFile(nullptr, "rb"), 1);
  EXPECT_FALSE(missing.isValid());
}

TEST(CsvFile, LoaderCases) {
  // keys is the header in column order with repeats; rows is what dump returns, keyed by the
  // parsed id.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
    Rows rows;
  };
  // The part past the buffer becomes a line of its own, here one that makes no row.
  const std::string longText = std::string(30717, 'z') + " rest";
  // Ids take the leading number modulo 2^32: 4294967301 - 4294967296 = 5, -1 becomes 4294967295,
  // "12abc" becomes 12 and "abc" 0. The zero-byte text needs its length spelled out, 5 + 8 + 4 =
  // 17, or the string would stop at the zero. In the long case "1," plus 30717 z's fills one piece
  // of 30719 bytes, and the rest begins with a space, which makes no row, just like " 3,y".
  const std::vector<Case> cases = {
      {"lf", "id,name\n1,a\n2,b\n", {"id", "name"}, {{1, {{"id", "1"}, {"name", "a"}}}, {2, {{"id", "2"}, {"name", "b"}}}}},
      {"crlf", "id,name\r\n1,a\r\n2,b\r\n", {"id", "name"},
       {{1, {{"id", "1"}, {"name", "a"}}}, {2, {{"id", "2"}, {"name", "b"}}}}},
      {"cr", "id,name\r1,a\r2,b\r", {"id", "name"}, {{1, {{"id", "1"}, {"name", "a"}}}, {2, {{"id", "2"}, {"name", "b"}}}}},
      {"quoted comma and doubled quotes", "id,name\n7,\"a, \"\"b\"\"\"\n", {"id", "name"},
       {{7, {{"id", "7"}, {"name", "a, \"b\""}}}}},
      {"quote inside a field", "id,v\n1,ab\"c,d\"e\n", {"id", "v"}, {{1, {{"id", "1"}, {"v", "abc,de"}}}}},
      {"quoted mode ends with the line", "id,v\n1,\"abc\n2,x\n", {"id", "v"},
       {{1, {{"id", "1"}, {"v", "abc"}}}, {2, {{"id", "2"}, {"v", "x"}}}}},
      {"short row", "a,b,c\n7\n", {"a", "b", "c"}, {{7, {{"a", "7"}, {"b", ""}, {"c", ""}}}}},
      {"extra fields ignored", "id,v\n1,x,y,z\n", {"id", "v"}, {{1, {{"id", "1"}, {"v", "x"}}}}},
      {"trailing empty field dropped", "id,x,y\n1,a,\n", {"id", "x", "y"}, {{1, {{"id", "1"}, {"x", "a"}, {"y", ""}}}}},
      {"spaces and tabs kept", "id,v\n1, a\tb \n", {"id", "v"}, {{1, {{"id", "1"}, {"v", " a\tb "}}}}},
      {"rows that make no row", "id,v\n,x\n 3,y\n\"\",z\n#4,w\n\n5,ok\n", {"id", "v"}, {{5, {{"id", "5"}, {"v", "ok"}}}}},
      {"comments and blank lines before the header", "# a comment\n\n\nid,v\n1,x\n", {"id", "v"},
       {{1, {{"id", "1"}, {"v", "x"}}}}},
      {"comma-only header", ",\n1,x\n", {""}, {{1, {{"", ""}}}}},
      {"non-number id files under 0", "id,v\nabc,x\n", {"id", "v"}, {{0, {{"id", "abc"}, {"v", "x"}}}}},
      {"ids wrap to unsigned 32 bits", "id,v\n-1,x\n4294967301,y\n12abc,z\n", {"id", "v"},
       {{4294967295u, {{"id", "-1"}, {"v", "x"}}}, {5, {{"id", "4294967301"}, {"v", "y"}}}, {12, {{"id", "12abc"}, {"v", "z"}}}}},
      {"first row with an id wins", "id,v\n5,first\n5,second\n", {"id", "v"}, {{5, {{"id", "5"}, {"v", "first"}}}}},
      {"unsorted ids", "id,v\n9,a\n3,b\n6,c\n", {"id", "v"},
       {{3, {{"id", "3"}, {"v", "b"}}}, {6, {{"id", "6"}, {"v", "c"}}}, {9, {{"id", "9"}, {"v", "a"}}}}},
      {"repeated key: the later column wins", "id,x,x\n1,a,b\n2,c\n", {"id", "x", "x"},
       {{1, {{"id", "1"}, {"x", "b"}}}, {2, {{"id", "2"}, {"x", ""}}}}},
      {"byte-order mark belongs to the first key", "\xEF\xBB\xBFid,v\n1,x\n", {"\xEF\xBB\xBFid", "v"},
       {{1, {{"\xEF\xBB\xBFid", "1"}, {"v", "x"}}}}},
      {"zero byte ends the line's text", std::string("id,v\n1,ab\0cd\n2,x\n", 17), {"id", "v"},
       {{1, {{"id", "1"}, {"v", "ab"}}}, {2, {{"id", "2"}, {"v", "x"}}}}},
      {"a line longer than the buffer is two lines", "id,v\n1," + longText + "\n2,x\n", {"id", "v"},
       {{1, {{"id", "1"}, {"v", std::string(30717, 'z')}}}, {2, {{"id", "2"}, {"v", "x"}}}}},
      {"header only", "id,v\n", {"id", "v"}, {}},
      {"empty file", "", {}, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The same file is rewritten for each case. Building CsvFile directly bypasses the manager's
    // cache, which would hand back the first table.
    CsvFile t(dir.write("t.csv", c.text).c_str());
    // Validity tells that the file was opened, not that it holds rows: the empty file passes too.
    EXPECT_TRUE(t.isValid()) << c.name;
    EXPECT_EQ(keys(t), c.keys) << c.name;
    EXPECT_EQ(dump(t), c.rows) << c.name;
    EXPECT_EQ(t.size(), c.rows.size()) << c.name;
  }
}

TEST(CsvFile, LongLineRemainderIsItsOwnRow) {
  // The cut-off rest of a long line is read as a line of its own: here it starts with a number.
  TempDir dir;
  // "1," and 30717 a's make exactly 30719 bytes, so the cut falls right before "77,tail", which
  // then parses as id 77.
  std::string text = "id,v\n1," + std::string(30717, 'a') + "77,tail\n";
  CsvFile t(dir.write("t.csv", text).c_str());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_STREQ(t.getCsvLine(77)->at("v"), "tail");
}

TEST(CsvFile, LongLinesAreCutEvery30719Bytes) {
  TempDir dir;
  // Up to 30718 bytes of text (plus LF, CRLF or CR) a line stays whole.
  for (const char* end : {"\n", "\r\n", "\r"}) {
    // Two bytes for "1," and 30716 for the value give 30718, and the line end, with CRLF counted
    // as one, brings the piece to 30719.
    std::string v(30716, 'w');
    CsvFile t(dir.write("t.csv", std::string("id,v") + end + "1," + v + end + "2,x" + end).c_str());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(std::string(t.getCsvLine(1)->at("v")), v);
  }
  // 30719 bytes of text: the line end is read as a blank piece of its own, which makes no row.
  {
    // One byte more than above: 2 + 30717 = 30719 leaves no room for the line end in the same
    // piece.
    std::string v(30717, 'w');
    CsvFile t(dir.write("t.csv", "id,v\n1," + v + "\n2,x\n").c_str());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(std::string(t.getCsvLine(1)->at("v")), v);
  }
  // Every further 30719 bytes start a piece read as a line of its own: three rows here.
  std::string a = "1," + std::string(30717, 'a');
  // The prefix is one byte longer than "1,", so the value is one shorter: 3 + 30716 = 30719. The
  // next cut therefore lands exactly before "333,c".
  std::string b = "22," + std::string(30716, 'b');
  CsvFile t(dir.write("t.csv", "id,v\n" + a + b + "333,c\n").c_str());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(std::string(t.getCsvLine(1)->at("v")), std::string(30717, 'a'));
  EXPECT_EQ(std::string(t.getCsvLine(22)->at("v")), std::string(30716, 'b'));
  EXPECT_STREQ(t.getCsvLine(333)->at("v"), "c");
}

TEST(CsvFile, NamesThatCannotLoad) {
  TempDir dir;
  std::string txt = dir.write("table.txt", "id,v\n1,x\n");
  // The content would parse; the name alone makes the load fail, and a failed load leaves the name
  // empty and the table without rows.
  CsvFile a(txt.c_str());
  EXPECT_FALSE(a.isValid());
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.size(), 0u);
  CsvFile b((dir.path() + "/missing.csv").c_str());
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(b.name(), "");
  CsvFile c(nullptr);
  EXPECT_FALSE(c.isValid());
  // ".csv" anywhere in the path is enough.
  CsvFile d(dir.write("t.csv.bak", "id,v\n1,x\n").c_str());
  EXPECT_TRUE(d.isValid());
  EXPECT_EQ(d.name(), dir.path() + "/t.csv.bak");
}

TEST(CsvFile, AccessorsAndLogLines) {
  TempDir dir;
  // The rows are out of id order, one list ends in a comma and one does not, and row 2 has nothing
  // but its id. The checks below depend on these differences.
  std::string path = dir.write("items.csv", "id,name,list,num\n3,sword,\"1,2,3,\",2.5\n1,shield,\"a,b\",-7\n2,,,\n");
  CsvFile t(path.c_str());
  platform::LogCapture cap;

  csvLine* row = t.getCsvLine(3);
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->isEmpty());
  EXPECT_STREQ(row->at("name"), "sword");
  // at() returns an empty string for an unknown or null key, so its result can be used without a
  // null check. getValue differs: it gives null for a null key or a missing row.
  const char* unknown = row->at("nokey");
  ASSERT_NE(unknown, nullptr);
  EXPECT_STREQ(unknown, "");
  EXPECT_TRUE(cap.contains("the key of nokey not find", "engine"));
  EXPECT_STREQ(row->at(nullptr), "");
  EXPECT_STREQ(t.getCsvLine(2)->at("name"), "");  // empty cell

  EXPECT_EQ(t.getCsvLine(99), nullptr);
  EXPECT_TRUE(cap.contains("no find id:99 in " + path, "engine"));
  EXPECT_EQ(t.getCsvLine(4294967295u), nullptr);
  // The id is logged as a signed number, so 4294967295 shows up as -1.
  EXPECT_TRUE(cap.contains("no find id:-1 in " + path, "engine"));

  EXPECT_EQ(t.getValue(3, nullptr), nullptr);
  EXPECT_EQ(t.getValue(50, "name"), nullptr);
  EXPECT_STREQ(t.getValue(1, "name"), "shield");
  EXPECT_EQ(t.getIntValue(1, "num"), -7);
  // A missing row reads as 0, which a caller cannot tell from a cell that holds 0.
  EXPECT_EQ(t.getIntValue(50, "num"), 0);
  EXPECT_FLOAT_EQ(t.getNumValue(3, "num"), 2.5f);
  EXPECT_FLOAT_EQ(t.getNumValue(50, "num"), 0.0f);

  using L = std::list<std::string>;
  // Only items followed by a comma count: "1,2,3," gives three, "a,b" gives just "a", and "sword"
  // gives none. splitStringWith, tested further down, does keep the text after the last separator.
  EXPECT_EQ(t.getListValue(3, "list"), (L{"1", "2", "3"}));
  EXPECT_EQ(t.getListValue(1, "list"), (L{"a"}));
  EXPECT_EQ(t.getListValue(2, "list"), L{});
  EXPECT_EQ(t.getListValue(3, "name"), L{});
  EXPECT_EQ(t.getListValue(50, "list"), L{});

  // Ids come out ascending, though the file lists 3, 1, 2.
  EXPECT_EQ(t.getAllId(), (std::list<unsigned>{1, 2, 3}));
  EXPECT_EQ(t.getKeyIndex("id"), 0);
  EXPECT_EQ(t.getKeyIndex("num"), 3);
  EXPECT_EQ(t.getKeyIndex("zzz"), -1);
  EXPECT_EQ(t.getKeyIndex(nullptr), -1);
}

TEST(CsvFile, IterationVisitsEveryRowOnceInIdOrder) {
  TempDir dir;
  CsvFile t(dir.write("t.csv", "id\n30\n10\n20\n").c_str());
  EXPECT_EQ(t.next(), nullptr);  // no position before first()
  std::vector<std::string> seen;
  // first() returns the row with the lowest id and moves the position on, and nextLua() continues
  // from there until it returns null.
  for (csvLine* r = t.first(); r; r = t.nextLua()) seen.push_back(r->at("id"));
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(t.next(), nullptr);
  ASSERT_NE(t.first(), nullptr);  // starts over

  CsvFile empty(dir.write("e.csv", "id\n").c_str());
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.next(), nullptr);
}

TEST(CsvFile, ReadLineSplitsAndFillsTheHeaderIndex) {
  TempDir dir;
  CsvFile t(dir.write("t.csv", "id\n").c_str());
  std::list<std::string> f;
  // The empty field between two commas is kept, the one after the final comma is dropped, and the
  // quoted comma does not split.
  t.readLine("a,,\"b,c\",", f, false);
  EXPECT_EQ(f, (std::list<std::string>{"a", "", "b,c"}));
  f.clear();
  // With true the fields also become keys, numbered after the existing "id" at 0: x gets 1 and y
  // gets 2. The second x neither moves x nor takes a number.
  t.readLine("x,y,x", f, true);
  EXPECT_EQ(t.getKeyIndex("x"), 1);  // "id" came first
  EXPECT_EQ(t.getKeyIndex("y"), 2);
}

TEST(CsvFile, Editing) {
  TempDir dir;
  CsvFile t(dir.write("t.csv", "id,name\n1,a\n2,b\n").c_str());
  platform::LogCapture cap;

  // The four refusals in turn: old id 0, new id 0, no such row, and a new id that is already
  // taken.
  EXPECT_FALSE(t.resetId(0, 5));
  EXPECT_FALSE(t.resetId(1, 0));
  EXPECT_FALSE(t.resetId(9, 5));
  EXPECT_FALSE(t.resetId(1, 2));
  EXPECT_TRUE(t.resetId(1, 5));
  EXPECT_EQ(t.getAllId(), (std::list<unsigned>{2, 5}));
  // Moving a row also rewrites its "id" cell, so the text and the key it is filed under stay in
  // step.
  EXPECT_STREQ(t.getCsvLine(5)->at("id"), "5");
  EXPECT_STREQ(t.getCsvLine(5)->at("name"), "a");

  cap.clear();
  EXPECT_TRUE(t.insertNewLine(7));
  EXPECT_EQ(cap.texts("engine").size(), 1u);  // the lookup missed and said so
  EXPECT_FALSE(t.insertNewLine(7));
  EXPECT_STREQ(t.getCsvLine(7)->at("id"), "7");
  EXPECT_STREQ(t.getCsvLine(7)->at("name"), "");
  // Writing the id cell already counts as a set, so a new row is not empty even though its other
  // cells are.
  EXPECT_FALSE(t.getCsvLine(7)->isEmpty());

  EXPECT_FALSE(t.copyCsvLine(99, 8));
  // Copying needs an existing source and a free target id; it never overwrites a row.
  EXPECT_FALSE(t.copyCsvLine(2, 5));
  EXPECT_TRUE(t.copyCsvLine(2, 8));
  EXPECT_STREQ(t.getCsvLine(8)->at("name"), "b");
  EXPECT_STREQ(t.getCsvLine(8)->at("id"), "8");
  EXPECT_STREQ(t.getCsvLine(2)->at("id"), "2");

  // Ids above the signed range are written as "%d" but filed unsigned.
  EXPECT_TRUE(t.insertNewLine(3000000000u));
  // 3000000000 - 4294967296 = -1294967296, so for such ids the cell text differs from the number
  // the row is looked up by.
  EXPECT_STREQ(t.getCsvLine(3000000000u)->at("id"), "-1294967296");
  EXPECT_TRUE(t.resetId(3000000000u, 4294967295u));
  EXPECT_STREQ(t.getCsvLine(4294967295u)->at("id"), "-1");

  EXPECT_FALSE(t.deleteLine(0));
  EXPECT_FALSE(t.deleteLine(99));
  EXPECT_TRUE(t.deleteLine(8));
  EXPECT_EQ(t.getCsvLine(8), nullptr);
  // Row 1 became 5, 7 was inserted, 8 was copied and deleted, and 3000000000 became 4294967295;
  // row 2 was left as it was.
  EXPECT_EQ(t.getAllId(), (std::list<unsigned>{2, 5, 7, 4294967295u}));
}

TEST(CsvFile, EditingDuringIterationStaysSafe) {
  TempDir dir;
  CsvFile t(dir.write("t.csv", "id\n1\n2\n3\n4\n5\n").c_str());
  ASSERT_STREQ(t.first()->at("id"), "1");  // the position is now on row 2
  EXPECT_TRUE(t.deleteLine(2));
  // Deleting the row under the position moves the position to the following row, so the walk goes
  // on with 3 instead of touching a removed row.
  csvLine* r = t.next();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->at("id"), "3");
  EXPECT_TRUE(t.resetId(4, 10));  // the row under the position moves away
  // After returning 3 the position was on 4. Its move to 10 pushes the position on to 5, and the
  // moved row is met later under its new id.
  r = t.next();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->at("id"), "5");
  r = t.next();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->at("id"), "10");
  EXPECT_EQ(t.next(), nullptr);
  t.first();
  // Releasing the table drops the position along with the rows, so next() has nothing to return.
  t.release();
  EXPECT_EQ(t.next(), nullptr);
  EXPECT_EQ(t.size(), 0u);
}

TEST(CsvLine, SetAndInsert) {
  TempDir dir;
  CsvFile t(dir.write("t.csv", "id,v\n").c_str());
  // The 2 matches the columns id and v, so cell(1) is v. The row finds the column of a key through
  // the table, which therefore has to outlive it.
  csvLine row(&t, 2);
  EXPECT_TRUE(row.isEmpty());
  row.set("", "x");  // an empty key does nothing, not even the flag
  EXPECT_TRUE(row.isEmpty());
  row.set("nokey", "x");  // an unknown key stores nothing but counts as a set
  EXPECT_FALSE(row.isEmpty());
  EXPECT_EQ(row.cell(0), nullptr);
  EXPECT_EQ(row.cell(1), nullptr);
  row.set("v", "hello");
  EXPECT_STREQ(row.at("v"), "hello");
  row.set("v", "");
  ASSERT_NE(row.cell(1), nullptr);
  // Setting an empty text keeps the cell but leaves its text null. at() turns that into "", while
  // code that reads cells directly must expect null.
  EXPECT_EQ(row.cell(1)->text(), nullptr);
  EXPECT_STREQ(row.at("v"), "");

  csvLine other(&t, 2);
  // Unlike set, insert clears the empty flag even when the key is empty.
  other.insert("", "x");
  EXPECT_FALSE(other.isEmpty());

  csvData d;
  d.set("abc");
  EXPECT_STREQ(d.text(), "abc");
  d.set("");
  EXPECT_EQ(d.text(), nullptr);
  d.set(nullptr);
  EXPECT_EQ(d.text(), nullptr);
}

TEST(CsvMgr, CachesValidTablesOnly) {
  TempDir dir;
  std::string path = dir.write("cache.csv", "id,v\n1,old\n");
  CsvMgr* mgr = Singleton<CsvMgr>::instance();
  // With no prefix set, the absolute paths below are used as they are.
  EXPECT_EQ(mgr->resourcePath(), "");
  CsvFile* a = getCsvFile(path.c_str());
  ASSERT_NE(a, nullptr);
  dir.write("cache.csv", "id,v\n1,new\n");
  EXPECT_EQ(getCsvFile(path.c_str()), a);  // the file is not read again
  EXPECT_STREQ(a->getCsvLine(1)->at("v"), "old");

  std::string txt = dir.write("cache.txt", "id,v\n1,x\n");
  // Other tables may be cached by now, so the failed loads are checked against this count and not
  // against a fixed number.
  size_t before = mgr->cachedCount();
  EXPECT_EQ(getCsvFile(txt.c_str()), nullptr);
  EXPECT_EQ(getCsvFile(txt.c_str()), nullptr);
  EXPECT_EQ(mgr->cachedCount(), before);
  EXPECT_EQ(getCsvFile(nullptr), nullptr);

  // A table that failed to load is tried again on the next request.
  std::string later = dir.path() + "/later.csv";
  EXPECT_EQ(getCsvFile(later.c_str()), nullptr);
  dir.write("later.csv", "id\n4\n");
  CsvFile* l = getCsvFile(later.c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->size(), 1u);

  // loadCsvFile replaces what is cached under the name.
  CsvFile* b = mgr->loadCsvFile(path.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->getCsvLine(1)->at("v"), "new");
  EXPECT_EQ(getCsvFile(path.c_str()), b);

  // The slash belongs to the prefix, which is put in front of the requested name; the resulting
  // full path becomes the table's name.
  mgr->setResourcePath((dir.path() + "/").c_str());
  CsvFile* rel = getCsvFile("later.csv");
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(rel->name(), dir.path() + "/later.csv");

  mgr->release();
  EXPECT_EQ(mgr->cachedCount(), 0u);
  mgr->release();
  // This ends the manager instance, so mgr must not be used past this point.
  teardownCsvMgr();
  EXPECT_FALSE(Singleton<CsvMgr>::hasInstance());
  teardownCsvMgr();  // a never-used manager is created and released at once
  EXPECT_FALSE(Singleton<CsvMgr>::hasInstance());
}

TEST(CsvHelpers, Strings) {
  struct Rep {
    std::string text;
    const char *from, *to;
    std::string expect;
  };
  // Matches are taken from left to right and inserted text is not searched again: "aaaa" with aa
  // to a gives "aa", not "a", and b to bb comes to an end. An empty or null search text changes
  // nothing.
  for (const Rep& r : std::vector<Rep>{{"aaaa", "aa", "a", "aa"},
                                       {"abcabc", "b", "bb", "abbcabbc"},
                                       {"abc", "", "x", "abc"},
                                       {"abc", nullptr, "x", "abc"},
                                       {"a.b.c", ".", "", "abc"},
                                       {"xyz", "q", "w", "xyz"},
                                       {"", "a", "b", ""}}) {
    std::string text = r.text;
    EXPECT_EQ(stringReplace(text, r.from, r.to), r.expect) << r.text;
    // The result is a new string; the argument must stay as it was.
    EXPECT_EQ(text, r.text);
  }
  using L = std::list<std::string>;
  EXPECT_EQ(splitStringWith("a,,b", ','), (L{"a", "", "b"}));
  // A trailing separator adds no empty item, but a leading one does, as the next line shows.
  EXPECT_EQ(splitStringWith("a,b,", ','), (L{"a", "b"}));
  EXPECT_EQ(splitStringWith(",a", ','), (L{"", "a"}));
  EXPECT_EQ(splitStringWith("", ','), L{});
  EXPECT_EQ(splitStringWith(nullptr, ','), L{});
  EXPECT_EQ(splitStringWith("a|b", '|'), (L{"a", "b"}));

  // The float nearest to 1.005 lies slightly below it, so two decimals round down to 1.00.
  EXPECT_EQ(floatToString(1.005f), "1.00");
  EXPECT_EQ(floatToString(-2.5f), "-2.50");
  // 3e38 has 39 digits before the point, and ".00" brings the text to 42 characters, a length that
  // fixed buffers have to allow for.
  EXPECT_EQ(floatToString(3e38f).size(), 42u);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating it would not
  // give an int expression.
  EXPECT_EQ(intToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(getDeviceId(), "");
  EXPECT_EQ(checkReinstall(), 0);  // no Java VM here
}

TEST(CsvHelpers, DeleteDirectorNeverFollowsLinks) {
  TempDir dir;
  const std::string root = dir.path() + "/tree";
  const std::string outside = dir.path() + "/outside";
  // mkdir makes one level at a time, so parents come before children, and the directories must
  // exist before files are written into them.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  dir.write("tree/a.txt", "a");
  dir.write("tree/sub/b.txt", "b");
  dir.write("tree/sub/deeper/c.txt", "c");
  dir.write("outside/keep.txt", "keep");
  // One link to a directory lies inside the tree, one link to a file sits at its top level, and a
  // third is itself passed to deleteDirector. A delete that went through one of them would take
  // keep.txt with it.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/sub/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (root + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir.path() + "/top-link").c_str()), 0);

  EXPECT_TRUE(isDirector(root.c_str()));
  EXPECT_FALSE(isDirector((root + "/a.txt").c_str()));
  // The link itself is examined, not what it points to, so a link to a directory does not count as
  // one.
  EXPECT_FALSE(isDirector((root + "/sub/link-to-dir").c_str()));
  EXPECT_FALSE(isDirector((dir.path() + "/nothing").c_str()));
  EXPECT_FALSE(isDirector(nullptr));

  // A plain file and a link to a directory are not directories to delete.
  EXPECT_EQ(deleteDirector((root + "/a.txt").c_str()), 0);
  EXPECT_EQ(access((root + "/a.txt").c_str(), F_OK), 0);
  EXPECT_EQ(deleteDirector((dir.path() + "/top-link").c_str()), 0);
  EXPECT_EQ(access((outside + "/keep.txt").c_str(), F_OK), 0);
  EXPECT_EQ(deleteDirector((dir.path() + "/nothing").c_str()), 0);
  EXPECT_EQ(deleteDirector(nullptr), 0);

  EXPECT_EQ(deleteDirector(root.c_str()), 0);
  struct stat st;
  // lstat fails only if the name itself is gone; it would still find a leftover link.
  EXPECT_NE(lstat(root.c_str(), &st), 0);
  EXPECT_EQ(access((outside + "/keep.txt").c_str(), F_OK), 0);  // links removed, targets kept

  // A directory that cannot be removed itself reports -1 ("x/." empties x, then rmdir refuses).
  const std::string x = dir.path() + "/x";
  ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
  dir.write("x/f.txt", "f");
  EXPECT_EQ(deleteDirector((x + "/.").c_str()), -1);
  EXPECT_TRUE(isDirector(x.c_str()));
  // The contents are already gone when -1 comes back, so a failed call is not undone.
  EXPECT_NE(access((x + "/f.txt").c_str(), F_OK), 0);
}
