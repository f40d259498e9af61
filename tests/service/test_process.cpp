// Process utilities: shared memory across fork, the child lock, signals,
// daemonising, the pid-list file and the hardware address query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/syslog.h"
#include "utils/utils.h"

using namespace service;

namespace {
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string tempPath(const char* tag) {
  // The pid separates test runs going on at the same time, and rand() separates calls made within
  // one run.
  return std::string("/tmp/") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(rand());
}

std::string self() {
  return std::to_string(getpid());
}

// Folds the end of the child into one number: its exit code, 128 plus the signal if it was killed,
// or -1 if waitpid fails. A child killed by signal 11 gives 139, so 0 can only mean a normal exit
// with code 0.
int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

platform::LogCapture& freshCapture() {
  // The object is deliberately not deleted, so it outlives static destruction. Callers share it,
  // and each call wipes the texts gathered before.
  static platform::LogCapture* cap = new platform::LogCapture();
  cap->clear();
  return *cap;
}

class RestoreUmask {
 public:
  // umask() can only report the mask by replacing it, so the constructor sets 022 to learn the old
  // value and puts that back at once.
  RestoreUmask() : m_old(umask(022)) { umask(m_old); }
  ~RestoreUmask() { umask(m_old); }

 private:
  mode_t m_old;
};
}  // namespace

TEST(SharedMemory, ForkedChildWritesAreSeen) {
  RestoreUmask keep;
  SharedMem* mem = calloc_shared_memory(4, 256);
  ASSERT_NE(nullptr, mem);
  EXPECT_EQ(1024u, mem->length);
  auto* bytes = static_cast<unsigned char*>(mem->addr);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(0, bytes[i]);
  pid_t pid = fork();
  if (pid == 0) {
    // Byte 1000 lies in the last of the four 256-byte blocks. The child leaves through _exit so
    // that it does not run the exit handlers and buffered output it inherited from the test
    // process.
    bytes[1000] = 0x5A;
    _exit(0);
  }
  ASSERT_EQ(0, waitChild(pid));
  EXPECT_EQ(0x5A, bytes[1000]);
  EXPECT_EQ(0, free_shared_memory(mem));
  // free_shared_memory leaves the SharedMem object itself to the caller, hence the separate
  // delete.
  delete mem;

  EXPECT_EQ(nullptr, malloc_shared_memory(0));
  EXPECT_EQ(nullptr, calloc_shared_memory(0, 8));
  EXPECT_EQ(nullptr, calloc_shared_memory(8, 0));
  EXPECT_EQ(-1, free_shared_memory(nullptr));
  SharedMem empty(nullptr, 0);
  EXPECT_EQ(-1, free_shared_memory(&empty));
}

namespace {
// Counts by probing each number, which opens nothing and so does not disturb the count.
// Descriptors from 4096 upwards are not seen.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}
}  // namespace

TEST(SharedMemory, KeepsNoDescriptorOpen) {
  RestoreUmask keep;
  int before = openDescriptors();
  // One descriptor lost per round would raise the final count by five.
  for (int i = 0; i < 5; ++i) {
    SharedMem* mem = malloc_shared_memory(4096);
    ASSERT_NE(nullptr, mem);
    static_cast<char*>(mem->addr)[4095] = 1;  // the mapping outlives the descriptor
    EXPECT_EQ(0, free_shared_memory(mem));
    delete mem;
  }
  EXPECT_EQ(before, openDescriptors());
}

TEST(ChildLock, SerialisesForkedChildren) {
  RestoreUmask keep;
  // The lock is set up before the forks so that the children inherit the same one.
  ASSERT_EQ(0, _child_lock_init());
  SharedMem* mem = calloc_shared_memory(1, sizeof(int));
  ASSERT_NE(nullptr, mem);
  volatile int* counter = static_cast<volatile int*>(mem->addr);
  const int kChildren = 3, kRounds = 30;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        // Exit code 2 makes a failed lock show up in waitChild as such, and not merely as a low
        // counter.
        if (_child_lock_wait() != 0) _exit(2);
        int v = *counter;  // an unguarded read-modify-write would lose updates
        // The pause between load and store widens the window in which another child could read the
        // same value; without the lock the total would fall short of 3 * 30 = 90.
        usleep(200);
        *counter = v + 1;
        _child_lock_release();
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) EXPECT_EQ(0, waitChild(k));
  EXPECT_EQ(kChildren * kRounds, *counter);
  free_shared_memory(mem);
  delete mem;
}

namespace {
void handlerA(int) {}
void handlerB(int) {}
}  // namespace

TEST(Signals, RestartFlagForAllButAlarm) {
  struct sigaction saved;
  sigaction(SIGUSR1, nullptr, &saved);
  // Starting from SIG_DFL, whose value is 0, fixes what the next call has to return as the
  // previous handler.
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(0, set_signal_handler(SIGUSR1, handlerA));  // previous: SIG_DFL
  struct sigaction sa;
  sigaction(SIGUSR1, nullptr, &sa);
  EXPECT_EQ(handlerA, sa.sa_handler);
  EXPECT_NE(0, sa.sa_flags & SA_RESTART);
  // The previous handler comes back as an int, so on 64-bit systems the pointer is cut to its low
  // 32 bits and the expected value is cut the same way.
  EXPECT_EQ(static_cast<int>(reinterpret_cast<intptr_t>(handlerA)), set_signal_handler(SIGUSR1, handlerB));
  sigaction(SIGUSR1, &saved, nullptr);

  sigaction(SIGALRM, nullptr, &saved);
  set_signal_handler(SIGALRM, handlerA);
  sigaction(SIGALRM, nullptr, &sa);
  // Without SA_RESTART an alarm interrupts a blocking system call with EINTR, which is what lets
  // it serve as a timeout.
  EXPECT_EQ(0, sa.sa_flags & SA_RESTART);
  sigaction(SIGALRM, &saved, nullptr);

  EXPECT_EQ(-1, set_signal_handler(SIGKILL, handlerA));
}

TEST(PidFile, GenerateAppendsOneLinePerCall) {
  std::string path = tempPath("pid");
  ASSERT_TRUE(gen_pid_file(path.c_str()));
  ASSERT_TRUE(gen_pid_file(path.c_str()));
  EXPECT_EQ(self() + "\n" + self() + "\n", readFile(path));
  unlink(path.c_str());
  EXPECT_FALSE(gen_pid_file("/nonexistent-dir/pid"));
}

TEST(PidFile, DeleteRemovesThisProcessLine) {
  std::string path = tempPath("pid");
  std::string longLine(1500, '7');  // longer than any fixed read window
  // The file holds `before` when del_pid_file runs and must hold `after` afterwards. With
  // `removed` set the file itself must be gone, as happens when this process had the only line,
  // and `after` is not compared.
  struct Case {
    std::string before, after;
    bool removed;
  } cases[] = {
      {"111\n" + self() + "\n333\n", "111\n333\n", false},
      {self() + "\n", "", true},
      {self() + "\n222\n", "222\n", false},
      {"111\n" + self(), "111\n", false},                                   // last line without a break
      {"111\n222\n", "111\n222\n", false},                                  // no match: unchanged
      {longLine + "\n" + self() + "\n999\n", longLine + "\n999\n", false},  // whole file kept
      {"1\n" + self() + "\n" + longLine + "\n", "1\n" + longLine + "\n", false},
  };
  for (const auto& c : cases) {
    writeFile(path, c.before);
    del_pid_file(path.c_str());
    if (c.removed) {
      EXPECT_NE(0, access(path.c_str(), F_OK)) << c.before;
    } else {
      EXPECT_EQ(c.after, readFile(path)) << c.before.substr(0, 40);
    }
  }
  unlink(path.c_str());
  EXPECT_EQ(0, del_pid_file(path.c_str()));  // missing file
}

TEST(MacAddr, QueriesNonLoopbackInterfaces) {
  unsigned char mac[6];
  EXPECT_EQ(-1, get_mac_addr(mac, 5, 0));
  EXPECT_EQ(-2, get_mac_addr(mac, 6, 1000));
  platform::LogCapture& cap = freshCapture();
  int fds = openDescriptors();
  int rc = get_mac_addr(mac, 6, 0);
  EXPECT_EQ(-2, get_mac_addr(mac, 6, 1000));
  EXPECT_EQ(fds, openDescriptors());  // the query socket is closed on every path
  bool logged = false;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& t : cap.texts()) logged = logged || t.rfind(" number of network interfaces:", 0) == 0;
  EXPECT_TRUE(logged);

  // Every address the system reports for a non-loopback interface.
  std::set<std::string> known;
  FILE* ls = popen("for f in /sys/class/net/*; do [ \"$(basename $f)\" = lo ] || cat $f/address; done", "r");
  char line[64];
  while (ls && fgets(line, sizeof line, ls)) known.insert(std::string(line, 17));
  if (ls) pclose(ls);
  if (rc == 0) {
    // Six two-digit groups and five colons make 17 characters, plus the terminator. Lower-case hex
    // matches the form sysfs prints.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    EXPECT_TRUE(known.count(text)) << text;
  } else {
    EXPECT_EQ(-1, rc);  // no non-loopback interface with an address here
  }
}

TEST(Daemon, DetachesIntoANewSession) {
  RestoreUmask keep;
  SharedMem* mem = calloc_shared_memory(1, 64);
  ASSERT_NE(nullptr, mem);
  volatile int* out = static_cast<volatile int*>(mem->addr);
  // makedaemon ends the process that calls it, so a forked child makes the call. The daemon is
  // then no child of the test and cannot be waited for; its findings come back through shared
  // memory.
  pid_t pid = fork();
  if (pid == 0) {
    makedaemon();  // the forked parent exits 0 here; the daemon continues
    struct stat st0, stnull;
    bool nullStd = fstat(2, &st0) == 0 && stat("/dev/null", &stnull) == 0 && st0.st_rdev == stnull.st_rdev;
    mode_t mask = umask(0);
    out[1] = getsid(0) == getpid() ? 1 : 0;
    out[2] = int(mask);
    out[3] = nullStd ? 1 : 0;
    // Written last, because the test polls this slot and reads the other three once it is 1.
    out[0] = 1;
    _exit(0);
  }
  ASSERT_EQ(0, waitChild(pid));
  // Gives the daemon at least 20 seconds, 20000 steps of 1 ms, before the test gives up.
  for (int i = 0; i < 20000 && out[0] == 0; ++i) usleep(1000);
  ASSERT_EQ(1, out[0]) << "the daemon never ran";
  EXPECT_EQ(1, out[1]);
  // With mask 0177 a file created with mode 0666 ends up as 0600.
  EXPECT_EQ(0177, out[2]);
  EXPECT_EQ(1, out[3]);
  free_shared_memory(mem);
  delete mem;
}
