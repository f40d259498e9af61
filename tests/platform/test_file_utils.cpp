// File utilities (search paths, packaged assets, the pack fallback) and user defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/file_utils.h"
#include "platform/user_default.h"

using namespace platform;

namespace {
// Checks file lookup against two fresh temporary directories, one for the packaged assets and one
// for writable storage, with a map in memory as the fallback pack. Tests put files on disk, read
// them back through getFileData, and use the list of names the pack was asked for to tell whether
// a lookup got that far. User defaults keep their file in the same writable directory, so the
// paths have to be set before that singleton is first used.
std::string makeTempDir() {
  char templ[] = "/tmp/gr-fu-XXXXXX";
  return std::string(::mkdtemp(templ));
}
// The path needs a slash, since everything before the last one is created as the directory. It
// returns void because ASSERT_EQ leaves the function with a plain return; the calling test carries
// on after such a failure.
void writeFile(const std::string& path, const std::string& content) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(path, std::ios::binary) << content;
}

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets = makeTempDir();
    // This one ends in a slash and assets does not, so tests append "name" here and "/name" there.
    writable = makeTempDir() + "/";
    fu = FileUtils::getInstance();
    fu->setAssetsRoot(assets);
    fu->setWritablePath(writable);
    // A pack standing in for the resource pack: records every name it is asked for.
    fu->setPackReader([this](const std::string& name, unsigned long* size) -> unsigned char* {
      // Recorded before the lookup, so that misses show up as well.
      asked.push_back(name);
      auto it = pack.find(name);
      if (it == pack.end()) return nullptr;
      // The extra byte holds a closing zero that is not counted in the size; read() checks for it.
      // The caller frees the buffer with delete[], so it has to come from new[].
      auto* out = new unsigned char[it->second.size() + 1];
      std::copy(it->second.begin(), it->second.end(), out);
      out[it->second.size()] = 0;
      *size = it->second.size();
      return out;
    });
  }
  void TearDown() override {
    UserDefault::destroyInstance();
    FileUtils::destroyInstance();
    std::system(("rm -rf '" + assets + "' '" + writable + "'").c_str());
  }
  std::string read(const char* name, bool* found = nullptr) {
    // A value no test file has, so a failed read that leaves the size untouched is noticed.
    unsigned long size = 12345;
    unsigned char* data = fu->getFileData(name, "rb", &size);
    if (found) *found = data != nullptr;
    if (!data) {
      EXPECT_EQ(size, 0u);
      // Keeps a missing file apart from an empty one, which reads as "".
      return "<null>";
    }
    EXPECT_EQ(data[size], 0);
    std::string s(reinterpret_cast<char*>(data), size);
    delete[] data;
    return s;
  }
  std::string assets, writable;
  FileUtils* fu = nullptr;
  std::map<std::string, std::string> pack;
  std::vector<std::string> asked;
};
}  // namespace

TEST_F(FileUtilsTest, PackagedNamesResolveRelativeToTheAssetsRoot) {
  writeFile(assets + "/script/main.lua", "asset");
  EXPECT_EQ(fu->fullPathForFilename("script/main.lua"), "script/main.lua");
  EXPECT_EQ(fu->fullPathForFilename("script/none.lua"), "script/none.lua");  // unchanged
  EXPECT_EQ(fu->fullPathForFilename(""), "");
  EXPECT_TRUE(fu->isFileExist("script/main.lua"));
  EXPECT_FALSE(fu->isFileExist("script"));  // a directory is not a file
  EXPECT_EQ(fu->getWritablePath(), writable);
  EXPECT_EQ(fu->getWritablePath().back(), '/');
}

TEST_F(FileUtilsTest, SearchPathsInOrderFirstMatchWins) {
  writeFile(assets + "/hd/img.png", "hd");
  writeFile(assets + "/img.png", "root");
  writeFile(writable + "upd/img.png", "update");
  // "hd" is given without a slash, yet the result is "hd/img.png": the separator is added when it
  // is missing.
  fu->setSearchPaths({"hd", ""});
  EXPECT_EQ(fu->fullPathForFilename("img.png"), "hd/img.png");
  EXPECT_EQ(read("img.png"), "hd");
  // An absolute directory in front, as the hot update puts its storage.
  fu->addSearchPath(writable + "upd", true);
  // The true puts the directory first, so of the three files with this name the one in storage now
  // wins.
  EXPECT_EQ(fu->fullPathForFilename("img.png"), writable + "upd/img.png");
  EXPECT_EQ(read("img.png"), "update");
  // The assets root is searched last even when it is not listed.
  fu->setSearchPaths({"nothing/"});
  EXPECT_EQ(read("img.png"), "root");
  EXPECT_TRUE(asked.empty());
}

TEST_F(FileUtilsTest, AssetBeforePackAndPackUnderTheCallersName) {
  writeFile(assets + "/a.txt", "from asset");
  pack["a.txt"] = "from pack";
  pack["b.txt"] = "b from pack";
  // Bait: this would be returned if the search path "sub/" were put in front of the name given to
  // the pack.
  pack["sub/c.txt"] = "wrong";
  EXPECT_EQ(read("a.txt"), "from asset");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(read("b.txt"), "b from pack");
  // A search path does not change the name the pack is asked for.
  fu->setSearchPaths({"sub/", ""});
  asked.clear();
  bool found = true;
  EXPECT_EQ(read("c.txt", &found), "<null>");
  // Asked once, although there are two search paths.
  EXPECT_EQ(asked, (std::vector<std::string>{"c.txt"}));
  // Byte for byte: "./b.txt" is another name.
  asked.clear();
  EXPECT_EQ(read("./b.txt"), "<null>");
  EXPECT_EQ(asked, (std::vector<std::string>{"./b.txt"}));
}

TEST_F(FileUtilsTest, AbsolutePathsAreNeverLookedUpInThePack) {
  std::string abs = writable + "missing.txt";
  // Stored under the exact absolute name, so a lookup in the pack would succeed and be seen.
  pack[abs] = "must not be used";
  EXPECT_EQ(read(abs.c_str()), "<null>");
  writeFile(writable + "here.txt", "plain");
  EXPECT_EQ(read((writable + "here.txt").c_str()), "plain");
  EXPECT_TRUE(asked.empty());
}

TEST_F(FileUtilsTest, BadArgumentsAndEmptyFiles) {
  unsigned long size = 7;
  EXPECT_EQ(fu->getFileData(nullptr, "rb", &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fu->getFileData("a", nullptr, &size), nullptr);
  EXPECT_EQ(fu->getFileData("", "rb", &size), nullptr);
  EXPECT_TRUE(asked.empty());
  writeFile(assets + "/empty", "");
  bool found = false;
  // An empty file still gives a buffer, with size 0 and just the closing zero; only a missing one
  // gives null.
  EXPECT_EQ(read("empty", &found), "");
  EXPECT_TRUE(found);
  std::string s;
  EXPECT_FALSE(fu->getContents("nope", &s));
  // The length is passed because building from the literal alone would stop at the zero byte and
  // give "a".
  writeFile(assets + "/bin", std::string("a\0b", 3));
  EXPECT_TRUE(fu->getContents("bin", &s));
  EXPECT_EQ(s, std::string("a\0b", 3));
}

TEST_F(FileUtilsTest, UserDefaultsPersistAcrossInstances) {
  UserDefault* ud = UserDefault::getInstance();
  EXPECT_EQ(ud->getStringForKey("current-version-code"), "");
  ud->setStringForKey("current-version-code", "7");
  // Tabs, line breaks and backslashes, the last one at the very end of the value, have to come
  // back unchanged from the file.
  ud->setStringForKey("odd key\twith\\tabs", "line1\nline2\\");
  ud->setStringForKey("empty", "");
  ud->flush();
  EXPECT_EQ(ud->filePath(), writable + "UserDefault.dat");
  EXPECT_NE(::access((ud->filePath() + ".tmp").c_str(), F_OK), 0);  // renamed into place
  // Forces the next instance to read the file instead of answering from memory. The old pointer is
  // dead until it is assigned again.
  UserDefault::destroyInstance();
  ud = UserDefault::getInstance();
  EXPECT_EQ(ud->getStringForKey("current-version-code"), "7");
  EXPECT_EQ(ud->getStringForKey("odd key\twith\\tabs"), "line1\nline2\\");
  EXPECT_EQ(ud->getStringForKey("empty"), "");
  EXPECT_EQ(ud->getStringForKey(nullptr), "");
}

TEST_F(FileUtilsTest, UnflushedValuesAreNotWrittenAndAFailedWriteKeepsTheOldFile) {
  UserDefault* ud = UserDefault::getInstance();
  ud->setStringForKey("k", "saved");
  ud->flush();
  // Changes the value in memory only; destroying the instance does not flush it.
  ud->setStringForKey("k", "not saved");
  UserDefault::destroyInstance();
  EXPECT_EQ(UserDefault::getInstance()->getStringForKey("k"), "saved");
  // The temporary cannot be created: the stored file stays as it was.
  ASSERT_EQ(::mkdir((writable + "UserDefault.dat.tmp").c_str(), 0755), 0);
  ud = UserDefault::getInstance();
  ud->setStringForKey("k", "lost");
  // A directory now holds the temporary's name, so opening it for writing fails whatever rights
  // the test runs with. The stored file is replaced only by a finished temporary, so it is not
  // touched.
  ud->flush();
  UserDefault::destroyInstance();
  // Read by a new instance, so "saved" comes from the disk and not from the value just set.
  EXPECT_EQ(UserDefault::getInstance()->getStringForKey("k"), "saved");
  ::rmdir((writable + "UserDefault.dat.tmp").c_str());
}
