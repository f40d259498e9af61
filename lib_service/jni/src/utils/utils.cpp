// Process utilities.
#include "utils/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/syslog.h"
#include "platform/whole_file.h"

namespace service {

// ---- shared memory ----

SharedMem* malloc_shared_memory(size_t size) {
  if (size == 0) return nullptr;
  umask(0177);
  char path[] = "/tmp/shmXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  // Dropping the name at once leaves nothing behind in /tmp after a crash; other processes reach
  // the memory by inheriting the mapping through fork.
  unlink(path);
  // The new file is empty, and touching a mapped page beyond its end would raise SIGBUS, so it
  // must grow before use.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file alive
  if (addr == MAP_FAILED) return nullptr;
  return new SharedMem(addr, size);
}

SharedMem* calloc_shared_memory(size_t nmemb, size_t size) {
  // Testing size for zero first keeps the division valid. With a 32-bit size_t, 65536 * 65536
  // would wrap to 0; SIZE_MAX / 65536 is 65535, so that request is refused.
  if (nmemb == 0 || size == 0 || nmemb > SIZE_MAX / size) return nullptr;
  SharedMem* mem = malloc_shared_memory(nmemb * size);
  if (mem) std::memset(mem->addr, 0, mem->length);
  return mem;
}

int free_shared_memory(SharedMem* mem) {
  if (!mem || !mem->addr) return -1;
  return munmap(mem->addr, mem->length);
}

// ---- child lock ----

namespace {
int g_nChildLockFd = -1;
struct flock g_lockWrite;
struct flock g_lockUnlock;
}  // namespace

int _child_lock_init() {
  char path[] = "/tmp/lckXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  // A repeated init switches to a new file. Children forked earlier still hold the old one, so
  // they no longer exclude those forked afterwards.
  if (g_nChildLockFd >= 0) ::close(g_nChildLockFd);
  g_nChildLockFd = fd;
  std::memset(&g_lockWrite, 0, sizeof g_lockWrite);
  g_lockWrite.l_type = F_WRLCK;
  // The zeroed l_start and l_len mean from offset 0 to the end however far it grows, so the lock
  // works on this empty file.
  g_lockWrite.l_whence = SEEK_SET;
  std::memset(&g_lockUnlock, 0, sizeof g_lockUnlock);
  g_lockUnlock.l_type = F_UNLCK;
  g_lockUnlock.l_whence = SEEK_SET;
  return 0;
}

int _child_lock_wait() {
  int rc;
  // Sleeps until the lock is granted, starting again when a signal handler interrupts it. The lock
  // belongs to the process, so it excludes other processes but not threads of the same one.
  while ((rc = fcntl(g_nChildLockFd, F_SETLKW, &g_lockWrite)) < 0 && errno == EINTR) {
  }
  return rc;
}

int _child_lock_release() {
  return fcntl(g_nChildLockFd, F_SETLK, &g_lockUnlock);
}

// ---- signals ----

int set_signal_handler(int signal, void (*handler)(int)) {
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = (signal == SIGALRM) ? 0 : SA_RESTART;
  if (sigaction(signal, &sa, &old) < 0) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(old.sa_handler));
}

// ---- daemon ----

void makedaemon() {
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid > 0) std::exit(0);
  umask(0177);
  // setsid() fails for a process group leader; the fork above ensures that the caller is not one.
  if (setsid() < 0) std::exit(1);
  ::close(0);
  ::close(1);
  ::close(2);
  // Keep 0-2 taken, so files opened later never stand in for the standard streams.
  int fd = ::open("/dev/null", O_RDWR);
  if (fd >= 0) {
    if (fd != 0) dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) ::close(fd);
  }
  if (chdir("./") < 0) std::exit(1);
}

// ---- pid file ----

bool gen_pid_file(char const* path) {
  if (!path) return false;
  // Appending lets several processes list themselves in one file. The umask still applies: after
  // makedaemon() sets 0177, mode 0604 creates the file as 0600.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0604);
  if (fd < 0) return false;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
  ssize_t r;
  do {
    r = ::write(fd, line, size_t(n));
  } while (r < 0 && (errno == EAGAIN || errno == EINTR));
  ::close(fd);
  // Only a write that failed outright is retried; a short one ends the loop and is reported here
  // as false.
  return r == n;
}

int del_pid_file(char const* path) {
  if (!path) return 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string data;
  platform::readAll(fd, &data);  // a read error leaves what was read: the lines there are kept
  ::close(fd);

  const long self = static_cast<long>(getpid());
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    size_t lineEnd = eol == std::string::npos ? data.size() : eol;
    std::string line = data.substr(pos, lineEnd - pos);
    char* end = nullptr;
    long v = std::strtol(line.c_str(), &end, 10);
    size_t next = eol == std::string::npos ? data.size() : eol + 1;
    // strtol returns 0 for text without a number, so the end pointer tells such a line from a real
    // value.
    if (end != line.c_str() && v == self) {
      if (pos == 0 && next == data.size()) return unlink(path) == 0 ? 1 : -1;
      // With "12\n34\n56\n" and own id 34, pos is 3 and next is 6, leaving "12\n56\n". Only the
      // first matching line is removed per call.
      std::string rest = data.substr(0, pos) + data.substr(next);
      int out = ::open(path, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0604);
      if (out < 0) return -1;
      size_t done = 0;
      while (done < rest.size()) {
        ssize_t w = ::write(out, rest.data() + done, rest.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
      }
      ::close(out);
      return done == rest.size() ? 1 : -1;
    }
    pos = next;
  }
  return 0;
}

// ---- hardware address ----

int get_mac_addr(void* out, int len, int index) {
  if (!out || len < 6) return -1;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  char buf[1024];
  struct ifconf ifc;
  std::memset(&ifc, 0, sizeof ifc);
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
    ::close(sock);
    return -1;
  }
  // The ioctl has replaced ifc_len with the bytes it filled in, so this counts whole entries,
  // loopback included.
  int count = ifc.ifc_len / int(sizeof(struct ifreq));
  CORE_LOG(" number of network interfaces:%d\n", count);
  if (count < index) {
    ::close(sock);
    return -2;
  }
  struct ifreq* ifr = ifc.ifc_req;
  int result = -1;
  for (int i = 0; i < count; ++i) {
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, ifr[i].ifr_name, IFNAMSIZ);
    if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) continue;
    if (req.ifr_flags & IFF_LOOPBACK) continue;
    // Only interfaces that pass the checks above use up the index: for lo, eth0, wlan0 and index
    // 1, lo is skipped, eth0 lowers it to 0 and wlan0 is chosen.
    if (index-- != 0) continue;
    if (ioctl(sock, SIOCGIFHWADDR, &req) == 0) {
      std::memcpy(out, req.ifr_hwaddr.sa_data, 6);
      result = 0;
    }
    // The search ends at the chosen interface even if its address could not be read; the result
    // then stays -1.
    break;
  }
  ::close(sock);
  return result;
}

}  // namespace service
