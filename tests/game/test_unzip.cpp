// The package unpacker against archives made by Python's zipfile: layout rules, names that
// would leave the storage directory, link entries and links already in storage, damage.
#include <gtest/gtest.h>

#include "test_update_support.h"
#include "update/PackageUnpacker.h"

using namespace upd;

namespace {

class Unzip : public ::testing::Test {
 protected:
  Scratch s;
  std::string zip() const { return s.root() + "/p.zip"; }
  std::string store() const { return s.writable(); }
  bool unpack() { return unpackPackage(zip(), store()); }
  // Everything below the scratch root except the storage directory and our own files.
  std::string outside() {
    std::string list = s.root() + "/outside.txt";
    sh("cd " + quote(s.root()) +
       " && find . -path ./writable -prune -o -type f -print | grep -v -e '^./p.zip$' " +
       "-e '^./snippet.py$' -e '^./entries.txt$' -e '^./outside.txt$' | sort > outside.txt");
    return readFile(list);
  }
};

TEST_F(Unzip, NestedDirectoriesAndFilesComeOutByteForByte) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) >> 3);  // many 8 KiB blocks
  ASSERT_TRUE(makeZip(s.root(), zip(),
                      {{"script/", ""},
                       {"script/a.lua", "print('a')\n"},
                       {"script/sub/", ""},
                       {"script/sub/big.bin", big},
                       {"empty.txt", ""},
                       {"top.txt", "top"}}));
  ASSERT_TRUE(unpack());
  EXPECT_EQ(readFile(store() + "script/a.lua"), "print('a')\n");
  EXPECT_EQ(readFile(store() + "script/sub/big.bin"), big);
  EXPECT_TRUE(exists(store() + "empty.txt"));
  EXPECT_EQ(readFile(store() + "empty.txt"), "");
  EXPECT_EQ(readFile(store() + "top.txt"), "top");
}

TEST_F(Unzip, EmptyArchiveSucceeds) {
  ASSERT_TRUE(makeZip(s.root(), zip(), {}));
  EXPECT_TRUE(unpack());
}

TEST_F(Unzip, ExistingFilesAreReplacedAndExistingDirectoriesAccepted) {
  ::mkdir((store() + "d").c_str(), 0755);
  writeFile(store() + "d/f.txt", "old content that is longer");
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"d/", ""}, {"d/f.txt", "new"}}));
  ASSERT_TRUE(unpack());
  EXPECT_EQ(readFile(store() + "d/f.txt"), "new");
}

TEST_F(Unzip, FileBeforeItsDirectoryFailsAndEarlierFilesStay) {
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"first.txt", "1"}, {"dir/file.txt", "x"}, {"dir/", ""}}));
  EXPECT_FALSE(unpack());
  EXPECT_EQ(readFile(store() + "first.txt"), "1");
  EXPECT_FALSE(exists(store() + "dir"));  // never made implicitly
}

TEST_F(Unzip, NamesThatLeaveStorageFailAndWriteNothingOutside) {
  const std::string target = s.root() + "/escaped.txt";
  const std::vector<std::string> names = {
      target,                 // absolute
      "../escaped.txt",       // parent
      "a/../../escaped.txt",  // parent further down
      "./../escaped.txt",     //
      "..",                   // bare
      "ok/..",                // trailing
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(makeZip(s.root(), zip(), {{"a/", ""}, {"ok/", ""}, {name, "escaped"}}));
    EXPECT_FALSE(unpack());
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(outside(), "");
  }
}

TEST_F(Unzip, LinkEntryBecomesARegularFileAndNothingIsWrittenThroughIt) {
  ::mkdir((s.root() + "/victim").c_str(), 0755);
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"link", "->" + s.root() + "/victim"}, {"link/evil.txt", "evil"}}));
  EXPECT_FALSE(unpack());  // link is a plain file, so link/evil.txt has no directory
  struct stat st;
  ASSERT_EQ(::lstat((store() + "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(store() + "link"), s.root() + "/victim");
  EXPECT_FALSE(exists(s.root() + "/victim/evil.txt"));
  EXPECT_EQ(outside(), "");
}

TEST_F(Unzip, LinksAlreadyInStorageAreNeverFollowed) {
  ::mkdir((s.root() + "/victim").c_str(), 0755);
  writeFile(s.root() + "/victim/keep.txt", "keep");
  // A directory link: a directory entry through it does not count, a file below it fails.
  ASSERT_EQ(::symlink((s.root() + "/victim").c_str(), (store() + "sub").c_str()), 0);
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"sub/", ""}}));
  EXPECT_FALSE(unpack());
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"sub/keep.txt", "overwritten"}}));
  EXPECT_FALSE(unpack());
  EXPECT_EQ(readFile(s.root() + "/victim/keep.txt"), "keep");
  // A file link is replaced by a regular file; its target keeps its content.
  ASSERT_EQ(::symlink((s.root() + "/victim/keep.txt").c_str(), (store() + "f.txt").c_str()), 0);
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"f.txt", "mine"}}));
  EXPECT_TRUE(unpack());
  struct stat st;
  ASSERT_EQ(::lstat((store() + "f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(store() + "f.txt"), "mine");
  EXPECT_EQ(readFile(s.root() + "/victim/keep.txt"), "keep");
  // A hard link is replaced too.
  ASSERT_EQ(::link((s.root() + "/victim/keep.txt").c_str(), (store() + "h.txt").c_str()), 0);
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"h.txt", "mine"}}));
  EXPECT_TRUE(unpack());
  EXPECT_EQ(readFile(s.root() + "/victim/keep.txt"), "keep");
}

TEST_F(Unzip, DamagedOrForeignInputFails) {
  // Not a zip at all; a missing file.
  writeFile(zip(), "this is not an archive");
  EXPECT_FALSE(unpack());
  EXPECT_FALSE(unpackPackage(s.root() + "/none.zip", store()));
  // A flipped byte inside the compressed data of a stored entry: the checksum catches it.
  ASSERT_TRUE(python(s.root(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("data.bin", b"A" * 5000)
raw = bytearray(open(sys.argv[1], "rb").read())
raw[30 + len("data.bin") + 100] ^= 0xFF
open(sys.argv[1], "wb").write(raw)
)PY",
                     {zip()}));
  EXPECT_FALSE(unpack());
  // A name over 511 bytes would be cut short into another name.
  ASSERT_TRUE(makeZip(s.root(), zip(), {{std::string(600, 'n'), "x"}}));
  EXPECT_FALSE(unpack());
  EXPECT_FALSE(exists(store() + std::string(511, 'n')));
}

TEST_F(Unzip, AbortFlagStopsBetweenBlocks) {
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"a.txt", std::string(100000, 'a')}}));
  std::atomic<bool> stop{true};
  EXPECT_FALSE(unpackPackage(zip(), store(), &stop));
}

}  // namespace
