// Whole-file reads: contents appended whole, failures reported with their reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/whole_file.h"

namespace {

// Checks two readers that append to a string: one opens a path, the other takes a descriptor
// already open. Each test works in its own temporary directory, filled through write and removed
// in TearDown. Failures are judged by the return value, errno and, for paths, an unchanged output
// string.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char templ[] = "/tmp/gr-whole-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir + "/" + name;
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir;
};

TEST_F(WholeFile, AppendsTheWholeFile) {
  std::string big(200000, '\0');
  // 7 is odd, so the low byte runs through all 256 values, zero included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string out = "head:";
  ASSERT_TRUE(platform::readWholeFile(write("big", big), &out));
  EXPECT_EQ(out, "head:" + big);  // more than one read's worth, zero bytes included
  std::string empty = "x";
  ASSERT_TRUE(platform::readWholeFile(write("empty", ""), &empty));
  EXPECT_EQ(empty, "x");
}

TEST_F(WholeFile, FailuresLeaveTheOutputAndSayWhy) {
  struct Case {
    std::string path;
    int flags;
    int err;
  };
  std::string target = write("target", "t");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const Case cases[] = {
      {dir + "/missing", 0, ENOENT},
      {dir, 0, EISDIR},
      {dir + "/fifo", O_NONBLOCK, EINVAL},  // not a regular file (never read: it would block)
      {dir + "/link", O_NOFOLLOW, ELOOP},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    // Cleared so that a value left by an earlier case can't pass for this one.
    errno = 0;
    EXPECT_FALSE(platform::readWholeFile(c.path, &out, c.flags)) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(out, "kept") << c.path;
  }
  std::string viaLink;
  EXPECT_TRUE(platform::readWholeFile(dir + "/link", &viaLink));
  EXPECT_EQ(viaLink, "t");
}

TEST_F(WholeFile, ReadAllTakesWhatIsLeftOfADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  // The write end is closed by now; otherwise the reader would block after "abc" instead of
  // meeting end of file.
  std::string out;
  EXPECT_TRUE(platform::readAll(fds[0], &out));
  EXPECT_EQ(out, "abc");
  ::close(fds[0]);
  errno = 0;
  EXPECT_FALSE(platform::readAll(fds[0], &out));  // closed: a read error
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
