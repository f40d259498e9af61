// File loggers: registry, per-day files, line format, outputs shared by smart pointers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/FileLogOutput.h"
#include "log/Logger.h"

using namespace service::log;

namespace {

// Atomic because the loggers of several threads read the clock in the concurrent test.
std::atomic<time_t> g_fakeNow{0};
time_t fakeNow() {
  return g_fakeNow.load();
}

// Builds the time in the local zone, so a log line formatted in local time shows the same digits
// wherever the test runs. The struct counts years from 1900 and months from 0: March 2024 is
// stored as 124 and 2.
time_t localTime(int year, int mon, int day, int h, int m, int s) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // Minus one lets mktime decide whether daylight saving applies on that date.
  t.tm_isdst = -1;
  return mktime(&t);
}

// A missing file also reads as an empty string, so comparing with "" does not prove that the file
// exists; pair it with exists() where that matters.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Every test runs in its own directory at 14:05:09 on 7 March 2024 (local time).
class LogTest : public ::testing::Test {
 protected:
  // Points the global log path at a fresh directory and fixes the clock, so file names and line
  // headers are predictable. Both are process-wide, which is why TearDown has to put them back.
  void SetUp() override {
    char tmpl[] = "/tmp/logtestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_dir = tmpl;
    std::strncpy(m_savedPath, g_szLogPath, sizeof m_savedPath);
    // The trailing slash matters: the logger name is joined directly to this prefix.
    std::snprintf(g_szLogPath, sizeof g_szLogPath, "%s/", m_dir.c_str());
    g_fakeNow = localTime(2024, 3, 7, 14, 5, 9);
    setLogTimeSource(fakeNow);
  }
  void TearDown() override {
    setLogTimeSource(nullptr);
    std::strncpy(g_szLogPath, m_savedPath, sizeof g_szLogPath);
    std::string cmd = "rm -rf '" + m_dir + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;
  char m_savedPath[512];
};

// Records each write call; tells the test when it is deleted.
struct Recording : ILogOutput {
  // Both pointers refer to variables of the test, which must outlive this object. deleted may be
  // null when the test does not watch for destruction.
  std::vector<std::string>* writes;
  bool* deleted;
  Recording(std::vector<std::string>* w, bool* d) : writes(w), deleted(d) {}
  ~Recording() override {
    if (deleted) *deleted = true;
  }
  int open(char const*) override { return 0; }
  void close() override {}
  long write(char const* buf, size_t len) override {
    // One element per call, so the size of the vector counts write calls and not lines.
    writes->emplace_back(buf, len);
    return long(len);
  }
  std::string get_name() const override { return "rec"; }
};

}  // namespace

TEST_F(LogTest, LoggerCreatesTheDaysFileOnce) {
  CLogger a = CLog::GetInstance()->getLogger("LOG");
  ASSERT_TRUE(a.isValid());
  std::string file = path("LOG-2024-03-07.log");
  // The file is there before anything has been logged, so getLogger itself opens it.
  EXPECT_TRUE(exists(file));
  struct stat st1;
  ASSERT_EQ(0, stat(file.c_str(), &st1));
  a.Logf(LOG_LEVEL_INFO, "first");

  CLogger b = CLog::GetInstance()->getLogger("LOG");
  // Asking for the same name again yields the same output. A second open would have moved the
  // day's file aside to .1, which the next check rules out.
  EXPECT_TRUE(b.getOutput() == a.getOutput());
  EXPECT_FALSE(exists(file + ".1"));  // not reopened, nothing moved aside
  b.Logf(LOG_LEVEL_INFO, "second");
  EXPECT_EQ("(03-07 14:05:09) [INFO]:first\n(03-07 14:05:09) [INFO]:second\n", readFile(file));
  EXPECT_EQ(path("LOG"), a.getOutput()->get_name());

  // The registry is shared by the whole process. Without this the entry would stay registered
  // after TearDown has deleted its directory.
  CLog::GetInstance()->_delOutput(a.getOutput());
}

TEST_F(LogTest, OpeningMovesTheDaysFileAside) {
  std::string file = path("LOG-2024-03-07.log");
  writeFile(file, "old\n");
  writeFile(file + ".1", "older\n");
  CFileLogOutput out;
  ASSERT_EQ(0, out.open(path("LOG").c_str()));
  // The number .1 is taken and must be left alone, so today's file goes to .2, the lowest free
  // one.
  EXPECT_EQ("older\n", readFile(file + ".1"));
  EXPECT_EQ("old\n", readFile(file + ".2"));
  EXPECT_EQ("", readFile(file));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  // Group and other write bits are masked out before comparing. What remains must be read and
  // write for the owner, read for others and nothing for the group.
  EXPECT_EQ(0604u, st.st_mode & 0777 & ~0022u);

  // Every open starts a fresh file; the previous one takes the lowest free number.
  ASSERT_EQ(0, out.open(path("LOG").c_str()));
  // The file moved to .3 is the empty one that the first open created.
  EXPECT_EQ("", readFile(file + ".3"));
  EXPECT_TRUE(exists(file));
}

namespace {
// Probes descriptor numbers 0 to 4095; F_GETFD fails on those that are not open. The tests compare
// two counts, so descriptors opened elsewhere in the process cancel out.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}
}  // namespace

TEST_F(LogTest, ReopeningKeepsOneDescriptor) {
  CFileLogOutput out;
  ASSERT_EQ(0, out.open(path("FD").c_str()));
  // Taken after the first open, so the count includes the log's own descriptor. Reopening must
  // keep it level, and close must bring it to one less.
  int before = openDescriptors();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, out.open(path("FD").c_str()));
  EXPECT_EQ(before, openDescriptors());
  EXPECT_EQ(1, out.write("z", 1));
  out.close();
  EXPECT_EQ(before - 1, openDescriptors());
  // The write landed in the file of the latest open; the earlier ones were moved aside on the way.
  EXPECT_EQ("z", readFile(path("FD-2024-03-07.log")));
}

TEST_F(LogTest, AllNumbersTakenUses100) {
  std::string file = path("X-2024-03-07.log");
  writeFile(file, "today\n");
  // Occupies .1 to .99, so the search for a free number finds none and falls back to .100, whose
  // old content is lost.
  for (int i = 1; i <= 99; ++i) writeFile(file + "." + std::to_string(i), "n");
  writeFile(file + ".100", "stale");
  CFileLogOutput out;
  ASSERT_EQ(0, out.open(path("X").c_str()));
  EXPECT_EQ("today\n", readFile(file + ".100"));  // replaced
}

TEST_F(LogTest, LineFormat) {
  std::vector<std::string> writes;
  CLogger lg{SmartPtr<ILogOutput*, true>(new Recording(&writes, nullptr))};
  // The levels 32 and 3 pass the default mask of 255 but have no name of their own. Their lines
  // keep the colon and leave the bracketed name out.
  struct {
    short level;
    const char* line;
  } cases[] = {
      {LOG_LEVEL_INFO, "(03-07 14:05:09) [INFO]:x=5\n"},
      {LOG_LEVEL_WARN, "(03-07 14:05:09) [WARN]:x=5\n"},
      {LOG_LEVEL_ERROR, "(03-07 14:05:09) [ERROR]:x=5\n"},
      {LOG_LEVEL_FATAL, "(03-07 14:05:09) [FATAL]:x=5\n"},
      {LOG_LEVEL_DEBUG, "(03-07 14:05:09) [DEBUG]:x=5\n"},
      {32, "(03-07 14:05:09) :x=5\n"},
      {3, "(03-07 14:05:09) :x=5\n"},
  };
  for (const auto& c : cases) {
    writes.clear();
    lg.Logf(c.level, "x=%d", 5);
    ASSERT_EQ(1u, writes.size()) << c.level;  // header and line in one write
    EXPECT_EQ(c.line, writes[0]);
  }
  writes.clear();
  // A message that already ends in a line break must not get a second one.
  lg.Logf(LOG_LEVEL_INFO, "ends\n");
  lg.Logf(LOG_LEVEL_INFO, "%s", "");  // formats to nothing: no write
  // The default mask is 255 and 256 & 255 is 0, so the line is dropped; level 0 is dropped for the
  // same reason.
  lg.Logf(256, "outside the mask");
  lg.Logf(0, "no level");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ("(03-07 14:05:09) [INFO]:ends\n", writes[0]);

  // Single-digit hour, minute and second show that the fields are padded to two digits.
  g_fakeNow = localTime(2024, 12, 25, 9, 3, 1);
  writes.clear();
  lg.Log(LOG_LEVEL_WARN, "plain", 5);
  lg.Log(LOG_LEVEL_WARN, "has break\n", 10);
  // The length of 10 counts the line break, so Log sees it as the last character and adds none.
  lg.Log(LOG_LEVEL_WARN, "zero", 0);
  // A null text is dropped even with a length above zero, just as a zero length is dropped with a
  // valid text. That leaves two writes from four calls.
  lg.Log(LOG_LEVEL_WARN, nullptr, 4);
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ("(12-25 09:03:01) [WARN]:plain\n", writes[0]);
  EXPECT_EQ("(12-25 09:03:01) [WARN]:has break\n", writes[1]);
}

TEST_F(LogTest, LevelMaskAndValidity) {
  std::vector<std::string> writes;
  CLogger lg{SmartPtr<ILogOutput*, true>(new Recording(&writes, nullptr))};
  EXPECT_EQ(255u, lg.getLevelMask());
  lg.setLevelMask(LOG_LEVEL_ERROR);
  lg.Logf(LOG_LEVEL_INFO, "dropped");
  // Log and Logf both have to apply the mask, so each is tried with a level it excludes.
  lg.Log(LOG_LEVEL_INFO, "dropped", 7);
  lg.Logf(LOG_LEVEL_ERROR, "kept");
  EXPECT_EQ(1u, writes.size());
  CLogger copy(lg);  // shares the output, copies the mask
  EXPECT_EQ(uint32_t(LOG_LEVEL_ERROR), copy.getLevelMask());
  EXPECT_TRUE(copy.getOutput() == lg.getOutput());
  copy.Logf(LOG_LEVEL_ERROR, "also");
  EXPECT_EQ(2u, writes.size());
  // A mask of 0 makes a logger invalid although it still has its output. copy keeps its own mask,
  // so it is still valid when it is assigned to none below.
  lg.setLevelMask(0);
  EXPECT_FALSE(lg.isValid());
  CLogger none;
  EXPECT_FALSE(none.isValid());
  // A logger without an output drops the line quietly instead of following a null pointer.
  none.Logf(LOG_LEVEL_INFO, "nothing");
  none = copy;
  EXPECT_TRUE(none.isValid());
  int seen = 0;
  // A lambda without captures converts to a plain function pointer, but it cannot reach the local
  // counter; the static pointer gives it access.
  static int* s_seen;
  s_seen = &seen;
  none << [](CLogger& l) -> CLogger& {
    ++*s_seen;
    return l;
  };
  EXPECT_EQ(1, seen);
}

TEST_F(LogTest, LongMessages) {
  std::vector<std::string> writes;
  CLogger lg{SmartPtr<ILogOutput*, true>(new Recording(&writes, nullptr))};
  const std::string header = "(03-07 14:05:09) [INFO]:";
  std::string five(5000, 'f');
  lg.Logf(LOG_LEVEL_INFO, "%s", five.c_str());
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(header + five + "\n", writes[0]);

  // Longer than the largest formatting space. The 32766 characters kept do not include the header
  // or the added line break, so the write is 24 + 32766 + 1 = 32791 bytes.
  std::string forty(40000, 'g');
  lg.Logf(LOG_LEVEL_INFO, "%s", forty.c_str());
  ASSERT_EQ(2u, writes.size());
  // Cut to the space of the last (32768-byte) attempt.
  EXPECT_EQ(header + std::string(32766, 'g') + "\n", writes[1]);

  lg.Log(LOG_LEVEL_INFO, forty.data(), forty.size());  // plain lines are never cut
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(header + forty + "\n", writes[2]);
}

TEST_F(LogTest, NewDayGoesToANewFile) {
  g_fakeNow = localTime(2024, 3, 7, 23, 59, 59);
  CLogger lg = CLog::GetInstance()->getLogger("DAY");
  ASSERT_TRUE(lg.isValid());
  lg.Logf(LOG_LEVEL_INFO, "late");
  // Two seconds later the day has changed. The same logger is used again without a new getLogger
  // call, so the switch of file has to happen on the write itself.
  g_fakeNow = localTime(2024, 3, 8, 0, 0, 1);
  lg.Logf(LOG_LEVEL_INFO, "early");
  EXPECT_EQ("(03-07 23:59:59) [INFO]:late\n", readFile(path("DAY-2024-03-07.log")));
  EXPECT_EQ("(03-08 00:00:01) [INFO]:early\n", readFile(path("DAY-2024-03-08.log")));
  CLog::GetInstance()->_delOutput(lg.getOutput());
}

TEST_F(LogTest, FailedReopenKeepsTrying) {
  CFileLogOutput out;
  EXPECT_EQ(-1, out.write("x", 1));  // never opened
  ASSERT_EQ(0, out.open(path("R").c_str()));
  EXPECT_EQ(1, out.write("a", 1));
  g_fakeNow = localTime(2024, 3, 8, 10, 0, 0);
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0500));  // the new day's file cannot be created
  // Root is not held back by the permission bits, so this asks whether writing is really denied.
  // If it is not, the failing half of the test is skipped.
  bool root = access((m_dir + "/.").c_str(), W_OK) == 0;
  if (!root) {
    EXPECT_EQ(-1, out.write("b", 1));
    // A second failure in a row shows that the first one left the output in a state where another
    // write can be attempted.
    EXPECT_EQ(-1, out.write("c", 1));
    EXPECT_FALSE(out.isOpen());
  }
  // Also needed for the cleanup, since TearDown could not delete the files in a directory without
  // write permission.
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0700));
  EXPECT_EQ(1, out.write("d", 1));
  // Only "d" is in the file, so text from the failed writes is not held back and written later.
  EXPECT_EQ("d", readFile(path("R-2024-03-08.log")));
  EXPECT_EQ("a", readFile(path("R-2024-03-07.log")));
}

TEST_F(LogTest, UncreatableFileGivesLoggerWithoutOutput) {
  size_t before = CLog::GetInstance()->outputCount();
  // The directories in the name do not exist and are not created, so the open fails and the logger
  // comes back without an output.
  CLogger lg = CLog::GetInstance()->getLogger("no/such/dir/LOG");
  EXPECT_FALSE(lg.isValid());
  EXPECT_TRUE(lg.getOutput().is_null_ptr());
  lg.Logf(LOG_LEVEL_ERROR, "dropped %d", 1);
  lg.Log(LOG_LEVEL_ERROR, "dropped", 7);
  CLogger copy(lg);
  EXPECT_FALSE(copy.isValid());
  EXPECT_EQ(before, CLog::GetInstance()->outputCount());  // nothing registered
  EXPECT_FALSE(CLog::GetInstance()->getLogger(nullptr).isValid());
}

TEST(SmartPtr, LastShareDeletesTheOutput) {
  std::vector<std::string> writes;
  bool deleted = false;
  {
    SmartPtr<ILogOutput*, true> a(new Recording(&writes, &deleted));
    EXPECT_EQ(1, a.use_count());
    SmartPtr<ILogOutput*, true> b(a);
    EXPECT_EQ(2, a.use_count());
    b = a;  // same holder: nothing changes
    // Self-assignment must neither drop the last share nor add one, so the count stays at 2.
    b = b;
    EXPECT_EQ(2, a.use_count());
    SmartPtr<ILogOutput*, true> c;
    EXPECT_TRUE(c.is_null_ptr());
    c = b;
    EXPECT_EQ(3, a.use_count());
    EXPECT_TRUE(c == a);
    // Assigning an empty pointer gives up c's share and takes the count from 3 back to 2, while
    // the output lives on through a and b.
    c = SmartPtr<ILogOutput*, true>();
    EXPECT_EQ(2, a.use_count());
    EXPECT_EQ("rec", (*a)->get_name());
    ILogOutput* const& raw = a;
    EXPECT_EQ(*a, raw);
  }
  // The flag is read after the inner block has destroyed its pointers, so the last of them to go
  // must have deleted the output.
  EXPECT_TRUE(deleted);

  SmartPtr<ILogOutput*, true> nullHeld(nullptr), other(nullptr), empty;
  EXPECT_TRUE(nullHeld.is_null_ptr());
  EXPECT_EQ(1, nullHeld.use_count());  // a holder even for a null output
  EXPECT_TRUE(nullHeld == other);      // both held: the outputs compare
  EXPECT_FALSE(nullHeld == empty);     // otherwise the holders do
  // The extra parentheses protect the comma in the template arguments, which the macro would
  // otherwise take as a separator.
  EXPECT_TRUE((empty == SmartPtr<ILogOutput*, true>()));
}

TEST_F(LogTest, RegistryOutputOutlivesItsEntry) {
  CLogger lg = CLog::GetInstance()->getLogger("KEEP");
  ASSERT_TRUE(lg.isValid());
  size_t n = CLog::GetInstance()->outputCount();
  CLog::GetInstance()->_delOutput(lg.getOutput());
  EXPECT_EQ(n - 1, CLog::GetInstance()->outputCount());
  lg.Logf(LOG_LEVEL_INFO, "still here");  // the logger's share keeps it open
  EXPECT_EQ("(03-07 14:05:09) [INFO]:still here\n", readFile(path("KEEP-2024-03-07.log")));
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // Four threads may ask for the same name at once and must end up with one output. If two
      // opened the file, the second open would move the first one's lines aside and the count
      // below would fall short.
      CLogger lg = CLog::GetInstance()->getLogger("MT");  // each thread its own handle
      for (int i = 0; i < kLines; ++i) lg.Logf(LOG_LEVEL_DEBUG, "thread %d line %04d %s", t, i, "payload");
    });
  for (auto& th : ts) th.join();
  std::istringstream in(readFile(path("MT-2024-03-07.log")));
  std::string line;
  // Thread and line number make each line unique, so 4 * 300 = 1200 distinct lines must be found.
  // A lost or torn line shows up as a wrong count or a failed prefix check.
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ASSERT_EQ(0u, line.find("(03-07 14:05:09) [DEBUG]:thread ")) << line;
    seen.insert(line);
  }
  EXPECT_EQ(size_t(kThreads * kLines), seen.size());
  // The handles of the threads are gone, so the logger is fetched once more to find the entry to
  // remove.
  CLogger lg = CLog::GetInstance()->getLogger("MT");
  CLog::GetInstance()->_delOutput(lg.getOutput());
}
