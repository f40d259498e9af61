// Installing a package all or nothing (stage, switch, record, rollback, recovery) against
// real zips, and the streamed signature check against libsodium's one-shot check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>

#include "test_update_support.h"
#include "update/UpdateInstall.h"

using namespace upd;

namespace {

// Every file below a directory with its content, links as "->target".
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::string list = dir + "/../tree.txt";
  sh("cd " + quote(dir) + " && find . -mindepth 1 | sort > " + quote(list));
  std::string names = readFile(list);
  size_t pos = 0;
  while (pos < names.size()) {
    size_t end = names.find('\n', pos);
    std::string n = names.substr(pos + 2, end - pos - 2);
    pos = end + 1;
    std::string path = dir + "/" + n;
    struct stat st;
    ::lstat(path.c_str(), &st);
    out[n] = S_ISDIR(st.st_mode) ? "<dir>" : readFile(path);
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((store() + "d").c_str(), 0755);
    writeFile(store() + "a.txt", "a1");
    writeFile(store() + "d/b.txt", "b1");
    writeFile(store() + "keep.txt", "not in the package");
    ASSERT_TRUE(makeZip(s.root(), zip(),
                        {{"a.txt", "a2"}, {"d/", ""}, {"d/b.txt", "b2"}, {"n/", ""}, {"n/c.txt", "c2"}}));
    before = tree(s.root() + "/writable");
  }
  std::string store() const { return s.writable(); }
  std::string zip() const { return s.root() + "/p.zip"; }
  Scratch s;
  std::map<std::string, std::string> before;
};

TEST_F(Install, FailedRecordPutsEverythingBackAndASuccessfulOneSwitches) {
  UnpackReport staged;
  ASSERT_TRUE(update_install::stage(zip(), store(), nullptr, &staged)) << staged.why;
  EXPECT_EQ(tree(s.root() + "/writable").count("a.txt"), 1u);
  EXPECT_EQ(readFile(store() + "a.txt"), "a1");  // staged, not yet switched
  update_install::Failure f;
  EXPECT_FALSE(update_install::commit(
      store(), "1", "2", staged,
      [] {
        errno = ENOSPC;
        return false;
      },
      &f));
  EXPECT_EQ(f.error, ENOSPC);
  EXPECT_EQ(tree(s.root() + "/writable"), before);  // exactly as it was, nothing left over

  ASSERT_TRUE(update_install::stage(zip(), store(), nullptr, &staged));
  bool recorded = false;
  ASSERT_TRUE(update_install::commit(
      store(), "1", "2", staged, [&] { return recorded = true; }, &f))
      << f.why;
  EXPECT_TRUE(recorded);
  std::map<std::string, std::string> after = {{"a.txt", "a2"},   {"d", "<dir>"},
                                              {"d/b.txt", "b2"}, {"keep.txt", before["keep.txt"]},
                                              {"n", "<dir>"},    {"n/c.txt", "c2"}};
  EXPECT_EQ(tree(s.root() + "/writable"), after);
}

TEST_F(Install, ConflictsAreFoundBeforeAnythingMoves) {
  // A file where the package puts a directory, and a directory where it puts a file.
  writeFile(store() + "n", "in the way");
  UnpackReport staged;
  ASSERT_TRUE(update_install::stage(zip(), store(), nullptr, &staged));
  update_install::Failure f;
  EXPECT_FALSE(update_install::commit(
      store(), "1", "2", staged, [] { return true; }, &f));
  EXPECT_NE(f.why.find("n"), std::string::npos);
  before["n"] = "in the way";
  EXPECT_EQ(tree(s.root() + "/writable"), before);
}

TEST_F(Install, FailedStageLeavesNothingAndNamesTheEntry) {
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"a.txt", "a2"}, {"x/y.txt", "no directory"}}));
  UnpackReport staged;
  EXPECT_FALSE(update_install::stage(zip(), store(), nullptr, &staged));
  EXPECT_EQ(staged.entry, "x/y.txt");
  EXPECT_EQ(tree(s.root() + "/writable"), before);
  // The updater's own names are not a package's to use.
  ASSERT_TRUE(makeZip(s.root(), zip(), {{".update-journal", "x"}}));
  EXPECT_FALSE(update_install::stage(zip(), store(), nullptr, &staged));
  EXPECT_EQ(tree(s.root() + "/writable"), before);
}

TEST_F(Install, DirectoriesOfEarlierVersionsCountAsListed) {
  ASSERT_TRUE(makeZip(s.root(), zip(), {{"d/b.txt", "b2"}}));  // no "d/" entry: d is already there
  UnpackReport staged;
  ASSERT_TRUE(update_install::stage(zip(), store(), nullptr, &staged)) << staged.why;
  update_install::Failure f;
  ASSERT_TRUE(update_install::commit(
      store(), "1", "2", staged, [] { return true; }, &f));
  EXPECT_EQ(readFile(store() + "d/b.txt"), "b2");
}

// A process that dies inside the switch: just before the record, or just after it.
TEST_F(Install, ADeathAroundTheRecordIsRolledBackOrForwardAtTheNextStart) {
  for (bool recordedFirst : {false, true}) {
    SCOPED_TRACE(recordedFirst ? "died after the record" : "died before the record");
    SetUp();
    pid_t pid = ::fork();
    if (pid == 0) {
      UnpackReport staged;
      if (!update_install::stage(zip(), store(), nullptr, &staged)) ::_exit(3);
      update_install::Failure f;
      update_install::commit(
          store(), "1", "2", staged, [&]() -> bool { ::_exit(recordedFirst ? 1 : 0); }, &f);
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 2);
    EXPECT_TRUE(exists(store() + ".update-journal"));
    std::string from, to;
    auto r = update_install::recover(store(), recordedFirst ? "2" : "1", &from, &to);
    EXPECT_EQ(from, "1");
    EXPECT_EQ(to, "2");
    if (recordedFirst) {
      EXPECT_EQ(r, update_install::Recovery::kRolledForward);
      EXPECT_EQ(readFile(store() + "a.txt"), "a2");
      EXPECT_EQ(readFile(store() + "n/c.txt"), "c2");
      EXPECT_FALSE(exists(store() + ".update-backup"));
    } else {
      EXPECT_EQ(r, update_install::Recovery::kRolledBack);
      EXPECT_EQ(tree(s.root() + "/writable"), before);
    }
    // A second start finds nothing to do.
    EXPECT_EQ(update_install::recover(store(), "2", &from, &to), update_install::Recovery::kNothing);
    sh("rm -rf " + quote(store()) + " && mkdir " + quote(store()));
  }
}

// ---- the streamed signature check ---------------------------------------------------

TEST(StreamedSignature, AgreesWithLibsodiumOnGoodAndSpoiledSignatures) {
  Scratch s;
  Keys keys, other;
  const std::string prefix = update_sig::packagePrefix("1", "2");
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  const std::string path = s.root() + "/pkg";
  writeFile(path, body);
  const std::string good = keys.signPackage("1", "2", body);
  auto flip = [](std::string sig, size_t hexDigit) {
    sig[hexDigit] = sig[hexDigit] == '0' ? '1' : '0';
    return sig;
  };
  // S + L: the same point, a scalar that is not reduced.
  std::string raw;
  ASSERT_TRUE(update_sig::parseSignature(good, &raw));
  unsigned carry = 0;
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(raw[32 + i]) + L[i] + carry;
    raw[32 + i] = static_cast<char>(v & 255);
    carry = v >> 8;
  }
  const std::string unreduced =
      update_sig::toHex(reinterpret_cast<const unsigned char*>(raw.data()), 64) + "\n";
  struct Case {
    const char* name;
    std::string key, sig, prefix;
  } cases[] = {
      {"good", keys.pub, good, prefix},
      {"other key", other.pub, good, prefix},
      {"other step", keys.pub, good, update_sig::packagePrefix("0", "2")},
      {"R changed", keys.pub, flip(good, 3), prefix},
      {"S changed", keys.pub, flip(good, 70), prefix},
      {"S not reduced", keys.pub, unreduced, prefix},
      {"all zero", keys.pub, std::string(128, '0') + "\n", prefix},
      {"malformed", keys.pub, "xyz", prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool oneShot = update_sig::verify(c.key, c.sig, c.prefix + body);
    update_sig::Check streamed = update_sig::verifyFile(c.key, c.sig, c.prefix, path);
    EXPECT_EQ(streamed == update_sig::Check::kGood, oneShot);
    EXPECT_EQ(streamed == update_sig::Check::kMalformed, std::string(c.name) == "malformed");
  }
  // A changed byte of the file itself.
  body[12345] ^= 1;
  writeFile(path, body);
  EXPECT_EQ(update_sig::verifyFile(keys.pub, good, prefix, path), update_sig::Check::kMismatch);
  EXPECT_EQ(update_sig::verifyFile(keys.pub, good, prefix, path + ".none"), update_sig::Check::kUnreadable);
}

TEST(StreamedSignature, ALargePackageIsNeverHeldInMemory) {
  Scratch s;
  Keys keys;
  const std::string path = s.root() + "/big";
  // 256 MiB of zeros without using the disk.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256ll << 20), 0);
  ::close(fd);
  const std::string sig = keys.signPackage("1", "2", "not the file");
  update_sig::verifyFile(keys.pub, sig, "", path);  // warm up
  struct rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(update_sig::verifyFile(keys.pub, sig, update_sig::packagePrefix("1", "2"), path),
            update_sig::Check::kMismatch);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak resident memory";
}

}  // namespace
