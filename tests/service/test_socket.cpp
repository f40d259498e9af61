// Sockets on 127.0.0.1 and AF_UNIX paths in a temporary directory.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/Socket.h"

using service::CException;
using namespace service::network;

namespace {

// Names that cannot be encoded for a DNS query: they fail without any traffic.
const char* const kBadHosts[] = {
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid",
    "bad..name",
};

// The directory stream has a descriptor of its own, which is counted too. It is there in every
// call, so differences between two results are exact while a single result is one too high.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int local_port(int fd) {
  sockaddr_in a;
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address still has port 0, so the kernel picks a free one. The socket never listens, and
  // once it is closed a connection there is refused, as long as no other process takes the port.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int port = local_port(fd);
  ::close(fd);
  return port;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/transport_sock_XXXXXX";
    // mkdtemp fills in the template in place and returns it, so the name is copied into `path`
    // before the local array goes away.
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    // The result is only consumed; a failed cleanup does not fail a test.
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const char* name) const { return path + "/" + name; }
  std::string path;
};

bool exists(const std::string& p) {
  struct stat st;
  // stat also finds socket files, so this can follow the path of a bound AF_UNIX socket.
  return ::stat(p.c_str(), &st) == 0;
}

int sockopt(int fd, int level, int name) {
  int v = -1;
  socklen_t l = sizeof(v);
  getsockopt(fd, level, name, &v, &l);
  return v;
}

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  Listener() : srv(-1, CSocket::ST_TCP) {
    EXPECT_TRUE(srv.startup("127.0.0.1", 0, 8));
    port = local_port(srv.socket());
  }
  // Polls a non-blocking listener for about one second, 200 * 5 ms, and returns -1 if nobody
  // connects. The caller has to close the descriptor it gets.
  int accept_one() {
    int fd = -1;
    srv.set_nonblock();
    for (int i = 0; i < 200 && srv.try_accept(fd) != 1; ++i) usleep(5000);
    return fd;
  }
  CServerSocket srv;
  int port;
};

// Checks type and text in one comparison: an exception that is not an E, or no exception at all,
// gives a marker text that no expected message equals. A base class as E also accepts the types
// derived from it.
template <typename E, typename F>
std::string thrown_text(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "<other exception>";
  }
  return "<nothing thrown>";
}

}  // namespace

TEST(Socket, ValidityAndAdoption) {
  CSocket s(-1, 0, 0);
  EXPECT_FALSE(s.is_valid());
  EXPECT_EQ(s.socket(), -1);
  EXPECT_FALSE(s.set_nonblock());  // no descriptor: refused before any system call
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.set_socket(0), -1);  // descriptor 0 counts as invalid
  EXPECT_EQ(s.set_socket(-5), -1);
  EXPECT_TRUE(s.set_up(CSocket::ST_UDP, 0));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The object takes the descriptor over: its close below ends the descriptor itself, not just the
  // object's record of it.
  EXPECT_EQ(s.set_socket(fd), 0);
  EXPECT_TRUE(s.is_valid());
  EXPECT_FALSE(s.set_up(CSocket::ST_TCP, 0));  // refused while it holds a descriptor
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.socket(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
  EXPECT_TRUE(CSocket::InitEnv());
}

TEST(Socket, OptionsOnOwnAndGivenDescriptor) {
  CSocket s(::socket(AF_INET, SOCK_STREAM, 0), 0, 0);
  int fd = s.socket();
  EXPECT_EQ(s.set_keepalive(), 0);
  // The results of these three setters are not looked at, so their effect is read back from the
  // kernel below.
  s.set_reuseaddr();
  s.set_linger();
  s.set_nodelay();
  EXPECT_TRUE(s.set_nonblock());
  EXPECT_EQ(s.set_sndbuf(4096), 0);
  EXPECT_EQ(s.set_rcvbuf(20480), 0);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_SNDBUF), 8192);  // the kernel doubles the request
  linger lg{};
  socklen_t l = sizeof(lg);
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l);
  // Lingering is on with one second, so closing with unsent data may wait at most that long.
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 1);

  CSocket t(::socket(AF_INET, SOCK_STREAM, 0), 0, 0);
  // The same options through the static forms, which take a bare descriptor; `t` serves here only
  // to hold one.
  EXPECT_EQ(CSocket::set_keepalive(t.socket()), 0);
  CSocket::set_nodelay(t.socket());
  EXPECT_TRUE(CSocket::set_nonblock(t.socket()));
  EXPECT_EQ(sockopt(t.socket(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(t.socket(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_FALSE(CSocket::set_nonblock(-1));
  EXPECT_EQ(CSocket::set_keepalive(-1), -1);  // no validity check: the system's result
}

TEST(Socket, ConnectToClosedPortFailsFast) {
  CSocket s(-1, 0, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(closed_port(), "127.0.0.1", 8));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The limit is half the 8-second timeout, so passing means that the refusal was noticed and not
  // that the time ran out.
  EXPECT_LT(secs, 4.0);
  EXPECT_TRUE(s.is_valid());  // left for the caller to close
  EXPECT_EQ(s.close(), 0);
}

TEST(Socket, ConnectThatFailsAtOnceIsNotASuccess) {
  // TCP to the broadcast address fails inside connect() itself; the socket's
  // pending error is gone by then, so only that first result tells the truth.
  CSocket s(-1, 0, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(80, "255.255.255.255", 8));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 4.0);
  EXPECT_TRUE(s.is_valid());
}

TEST(Socket, ConnectTimedAndBlockingAndPeerName) {
  Listener l;
  // The timeout selects the mode: 8 takes the timed connect, 0 the plain blocking one.
  for (int timeout : {8, 0}) {
    CSocket c(-1, 0, 0);
    ASSERT_TRUE(c.Connect(l.port, "127.0.0.1", timeout)) << timeout;
    int peer = l.accept_one();
    ASSERT_GT(peer, 0);
    // A timed connect leaves the socket non-blocking; a blocking one does not.
    EXPECT_EQ((fcntl(c.socket(), F_GETFL) & O_NONBLOCK) != 0, timeout > 0);
    std::string host;
    EXPECT_EQ(CSocket::get_host(c.socket(), host), 0);
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(l.port));
    EXPECT_EQ(CSocket::get_host(peer, host), 0);
    // From the accepted side the remote end is the client, so the port is the one the kernel chose
    // for the client's socket.
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(local_port(c.socket())));
    ::close(peer);
  }
  std::string host = "unchanged";
  EXPECT_EQ(CSocket::get_host(-1, host), -1);
  // A failed query must leave the caller's string as it was.
  EXPECT_EQ(host, "unchanged");
}

TEST(Socket, UnresolvableHostThrows) {
  for (const char* bad : kBadHosts) {
    CSocket s(-1, 0, 0);
    EXPECT_EQ(thrown_text<HostnameError>([&] { s.Connect(80, bad, 8); }), "Unknown Hostname") << bad;
    CSocket u(-1, CSocket::ST_UDP, 0);
    int before = open_fds();
    EXPECT_EQ(thrown_text<HostnameError>([&] { u.Bind(0, bad); }), "Unknown Hostname") << bad;
    EXPECT_EQ(open_fds(), before);  // the half-made socket is not leaked
  }
}

TEST(Socket, TimedConnectRefusesDescriptorBeyondSelectSet) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The test needs descriptor 1050, beyond the 1024 that a select set holds. The soft limit can be
  // raised only up to the hard one, so a low hard limit skips the test.
  if (rl.rlim_max < 1100) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = rl;
  raised.rlim_cur = 1100;
  if (rl.rlim_cur < 1100) {
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Listener l;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // dup2 places the socket at the chosen number without opening a thousand others; the original is
  // then closed, leaving 1050 as the only handle.
  ASSERT_EQ(dup2(fd, 1050), 1050);
  ::close(fd);
  CSocket probe(-1, 0, 0);
  // A timed connect waits with select, and marking a descriptor of 1024 or more would write past
  // the end of the fd_set. The call therefore has to fail before it connects.
  EXPECT_EQ(probe._connect(1050, l.port, "127.0.0.1", 8), -1);
  // Nothing connected.
  int peer = -1;
  l.srv.set_nonblock();
  // Leaves time for a connection to show up in the backlog, had one been made, before the listener
  // is asked.
  usleep(20000);
  EXPECT_EQ(l.srv.try_accept(peer), 0);
  ::close(1050);
  if (rl.rlim_cur < 1100) setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(Socket, StreamReadWriteAndWaitingBytes) {
  Listener l;
  CSocket c(-1, 0, 0);
  ASSERT_TRUE(c.Connect(l.port, "127.0.0.1", 8));
  int peer = l.accept_one();
  ASSERT_GT(peer, 0);
  // A null buffer with length 0 turns read into a query for the number of waiting bytes. An empty
  // queue answers -1 and not 0.
  EXPECT_EQ(CSocket::read(peer, nullptr, 0), -1);  // nothing waiting
  char msg[] = "0123456789";
  EXPECT_EQ(c.write(msg, 10), 10);
  for (int i = 0; i < 100 && CSocket::read(peer, nullptr, 0) < 10; ++i) usleep(2000);
  EXPECT_EQ(CSocket::read(peer, nullptr, 0), 10);
  // The array is zeroed and larger than the message, so the ten bytes read are already a
  // terminated string for the comparison.
  char in[16] = {0};
  EXPECT_EQ(CSocket::read(peer, in, sizeof(in)), 10);
  EXPECT_STREQ(in, msg);
  EXPECT_EQ(CSocket::write(peer, msg, 4), 4);
  for (int i = 0; i < 100 && CSocket::read(c.socket(), nullptr, 0) < 4; ++i) usleep(2000);
  EXPECT_EQ(c.read(in, sizeof(in)), 4);
  ::close(peer);
  // The peer's close takes a moment to arrive. Until then the non-blocking socket gives -1; the
  // loop waits for the 0 that marks the end of stream, which later reads repeat.
  for (int i = 0; i < 100; ++i) {
    int r = c.read(in, sizeof(in));
    if (r == 0) break;
    ASSERT_EQ(r, -1);  // not yet: the socket is non-blocking
    usleep(2000);
  }
  EXPECT_EQ(c.read(in, sizeof(in)), 0);  // end of stream
  EXPECT_EQ(CSocket::read(-1, nullptr, 0), -1);  // query fails

  // The member forms serve TCP only.
  CSocket u(::socket(AF_INET, SOCK_DGRAM, 0), CSocket::ST_UDP, 0);
  EXPECT_EQ(u.read(in, 1), -1);
  EXPECT_EQ(u.write(msg, 1), -1);
}

TEST(Socket, LocalStreamServerAndClient) {
  TempDir dir;
  std::string path = dir.file("stream.sock");
  {
    CServerSocket srv(-1, CSocket::ST_LOCAL_STREAM);
    ASSERT_TRUE(srv.startup(path.c_str(), 0, 4));
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(fcntl(srv.socket(), F_GETFD) & FD_CLOEXEC, 0);  // startup does not mark it

    CSocket c(-1, CSocket::ST_LOCAL_STREAM, 0);
    ASSERT_TRUE(c.Connect(0, path.c_str(), 0));
    int fd = -1;
    // No polling is needed here: a local connect returns once the connection is in the backlog, so
    // it can be accepted at once.
    EXPECT_EQ(srv.try_accept(fd), 1);
    ASSERT_GT(fd, 0);
    char b[] = "hi";
    // Uses the system call directly, because the member write serves TCP sockets only.
    EXPECT_EQ(::write(c.socket(), b, 2), 2);
    char r[3] = {0};
    EXPECT_EQ(::read(fd, r, 2), 2);
    EXPECT_STREQ(r, "hi");
    ::close(fd);
    EXPECT_EQ(c.read(b, 2), -1);  // member stream I/O is TCP only
    EXPECT_EQ(srv.close(), 0);
    EXPECT_FALSE(exists(path));  // close removes the bound path
  }
  CSocket c(-1, CSocket::ST_LOCAL_STREAM, 0);
  EXPECT_FALSE(c.Connect(0, path.c_str(), 0));  // nobody listens any more
  // A path that does not fit an address is refused rather than cut.
  CSocket c2(-1, CSocket::ST_LOCAL_STREAM, 0);
  EXPECT_FALSE(c2.Connect(0, std::string(200, 'x').c_str(), 0));
}

TEST(Socket, LocalPathsUpToTheFullAddressSize) {
  // sun_path holds 108 bytes: a path of exactly that length fits without its
  // terminator; one byte more is refused.
  TempDir dir;
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  // The directory name has 26 characters, so 108 - 26 - 1 = 81 letters after the slash fill the
  // field exactly.
  std::string full = dir.path + "/" + std::string(room - dir.path.size() - 1, 'f');
  ASSERT_EQ(full.size(), room);
  {
    CServerSocket srv(-1, CSocket::ST_LOCAL_STREAM);
    ASSERT_TRUE(srv.startup(full.c_str(), 0, 4));
    EXPECT_TRUE(exists(full));
    CSocket c(-1, CSocket::ST_LOCAL_STREAM, 0);
    EXPECT_TRUE(c.Connect(0, full.c_str(), 0));
    int fd = -1;
    EXPECT_EQ(srv.try_accept(fd), 1);
    if (fd > 0) ::close(fd);
    EXPECT_EQ(srv.close(), 0);
    EXPECT_FALSE(exists(full));
  }
  {
    CSocket rx(-1, CSocket::ST_LOCAL_DGRAM, 0), tx(-1, CSocket::ST_LOCAL_DGRAM, 0);
    ASSERT_TRUE(rx.Bind(0, full.c_str()));
    ASSERT_TRUE(tx.Bind(0, dir.file("tx").c_str()));
    EXPECT_EQ(tx.write_to(full.c_str(), 0, "abc", 3, true), 3);
    std::string host;
    int port = -1;
    char buf[8];
    EXPECT_EQ(rx.read_from(buf, sizeof(buf), host, port), 3);
    EXPECT_EQ(host, dir.file("tx"));
    // Nothing has been sent to `tx` yet, and the read gives -1 instead of waiting.
    EXPECT_EQ(tx.read_from(buf, sizeof(buf), host, port), -1);
    EXPECT_EQ(rx.write_to(dir.file("tx").c_str(), 0, "x", 1, true), 1);
    EXPECT_EQ(tx.read_from(buf, sizeof(buf), host, port), 1);
    // A sender path that fills sun_path leaves no terminator inside the field, so the name has to
    // come out whole, without stray bytes, from the length alone.
    EXPECT_EQ(host, full);
  }
  std::string over = full + "g";
  CSocket big(-1, CSocket::ST_LOCAL_STREAM, 0);
  // Error 36 is ENAMETOOLONG on Linux. Bind throws for a path of 109 bytes, while Connect below
  // reports the same path with a plain false.
  EXPECT_EQ(thrown_text<BindError>([&] { big.Bind(0, over.c_str()); }), "Bind error,errno:36");
  CSocket c3(-1, CSocket::ST_LOCAL_STREAM, 0);
  EXPECT_FALSE(c3.Connect(0, over.c_str(), 0));
}

TEST(Socket, BindMarksCloseOnExecAndRefusesSecondBind) {
  TempDir dir;
  std::string path = dir.file("bound");
  CSocket s(-1, CSocket::ST_LOCAL_STREAM, 0);
  ASSERT_TRUE(s.Bind(0, path.c_str()));
  EXPECT_EQ(fcntl(s.socket(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A socket that already holds a descriptor gets false from Bind, not an exception, and the first
  // binding stays.
  EXPECT_FALSE(s.Bind(0, path.c_str()));
  s.close();
  EXPECT_FALSE(exists(path));

  CSocket t(-1, CSocket::ST_TCP, 0);
  // A null host is accepted for TCP and binds to all addresses. For the local kinds it is an
  // error, as the exception test shows.
  ASSERT_TRUE(t.Bind(0, nullptr));  // any address, SO_REUSEADDR
  EXPECT_EQ(sockopt(t.socket(), SOL_SOCKET, SO_REUSEADDR), 1);
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(t.socket(), reinterpret_cast<sockaddr*>(&a), &l);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
  CSocket h(-1, CSocket::ST_TCP, 0);
  ASSERT_TRUE(h.Bind(0, "127.0.0.1"));
  getsockname(h.socket(), reinterpret_cast<sockaddr*>(&a), &l);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(Socket, ExceptionTexts) {
  TempDir dir;
  Listener busy;  // holds a port on 127.0.0.1
  std::string used = dir.file("used");
  CSocket holder(-1, CSocket::ST_LOCAL_DGRAM, 0);
  ASSERT_TRUE(holder.Bind(0, used.c_str()));

  // `what` only labels a failure, `call` must throw, and `text` is the exact message expected.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* text;
  };
  // Makes a fresh socket on each call, so a case can be run again for the type checks further
  // down.
  auto sock = [](short kind) { return std::make_shared<CSocket>(-1, kind, 0); };
  std::string missing = dir.file("no/such/dir");
  const int port = busy.port;
  // The local binds add the error number to the text, 2 for a missing directory and 98 for an
  // address in use on Linux; the IPv4 binds do not.
  std::vector<Case> cases = {
      {"local dgram, bind without host",
       [&] { sock(CSocket::ST_LOCAL_DGRAM)->Bind(0, nullptr); },
       "Unix socket need param [host] to be a valid string"},
      {"local stream, bind with empty host",
       [&] { sock(CSocket::ST_LOCAL_STREAM)->Bind(0, ""); },
       "Unix socket need param [host] to be a valid string"},
      {"connect local dgram", [&] { sock(CSocket::ST_LOCAL_DGRAM)->Connect(0, "/x", 0); },
       "Can't connect to UNIX UDP"},
      {"host bind, unknown kind", [&] { sock(7)->_bind(0, "127.0.0.1"); }, "Unknown Protocol"},
      {"local bind, missing dir", [&] { sock(CSocket::ST_LOCAL_STREAM)->Bind(0, missing.c_str()); },
       "Bind error,errno:2"},
      {"local bind, path in use", [&] { sock(CSocket::ST_LOCAL_DGRAM)->Bind(0, used.c_str()); },
       "Bind error,errno:98"},
      {"IPv4 bind, port in use", [&] { sock(CSocket::ST_TCP)->Bind(port, "127.0.0.1"); }, "Bind error"},
      {"port-only bind, port in use", [&] { sock(CSocket::ST_TCP)->Bind(port, nullptr); }, "Bind error"},
      {"port-only bind, unknown kind", [&] { sock(CSocket::ST_LOCAL_STREAM)->_bind(0); },
       "Unknown Protocole"},
  };
  for (const Case& c : cases) {
    int before = open_fds();
    // Catching the base class lets one loop compare the texts of all the types; the exact types
    // are checked afterwards.
    EXPECT_EQ(thrown_text<CException>(c.call), c.text) << c.what;
    EXPECT_EQ(open_fds(), before) << c.what;  // nothing leaked on the way out
  }
  // The classes: each text comes with its own type.
  EXPECT_EQ(thrown_text<BindError>(cases[0].call), cases[0].text);
  EXPECT_EQ(thrown_text<SockExcept>(cases[2].call), cases[2].text);
  EXPECT_EQ(thrown_text<SockExcept>(cases[3].call), cases[3].text);
  EXPECT_EQ(thrown_text<BindError>(cases[6].call), cases[6].text);
  EXPECT_EQ(thrown_text<SockExcept>(cases[8].call), "<other exception>");  // a plain CException

  CSocket udp(-1, CSocket::ST_UDP, 0);
  std::string host;
  int p = 0;
  char buf[4];
  // A datagram socket gets its descriptor from Bind. Before that, sending and receiving throw
  // instead of returning an error.
  EXPECT_EQ(thrown_text<NoConnection>([&] { udp.write_to("127.0.0.1", 9, "x", 1, false); }), "No Socket");
  EXPECT_EQ(thrown_text<NoConnection>([&] { udp.read_from(buf, 4, host, p); }), "No Socket");
  // Copyable, and still one of the runtime's exceptions.
  SetsockoptError e("setsockopt error", __FILE__, __LINE__);
  // Exceptions are copied when thrown by value, so the message has to survive the copy and still
  // be readable through the base class.
  SetsockoptError copy(e);
  const CException& base = copy;
  EXPECT_STREQ(base.what(), "setsockopt error");
}

TEST(Socket, LocalDatagramsWithSenderPath) {
  TempDir dir;
  std::string pa = dir.file("a"), pb = dir.file("b");
  CSocket a(-1, CSocket::ST_LOCAL_DGRAM, 0), b(-1, CSocket::ST_LOCAL_DGRAM, 0);
  ASSERT_TRUE(a.Bind(0, pa.c_str()));
  ASSERT_TRUE(b.Bind(0, pb.c_str()));
  std::string host;
  int port = -1;
  char buf[64];
  EXPECT_LT(b.read_from(buf, sizeof(buf), host, port), 0);  // nothing yet, does not wait

  EXPECT_EQ(a.write_to(pb.c_str(), 0, "hello", 5, false), 5);
  EXPECT_EQ(a.write_to(pb.c_str(), 0, "second!", 7, true), 7);
  // Peeking names the sender and leaves the datagram in place.
  EXPECT_EQ(b.ready_host(host), 5);
  EXPECT_EQ(host, pa);
  // The answer is the length of the next datagram alone, 5, and not the 12 bytes of both. Asking
  // again gives the same, since nothing was taken.
  EXPECT_EQ(b.ready_host(host), 5);
  // Cleared so that the name checked below must come from read_from and not from the peek.
  host.clear();
  EXPECT_EQ(b.read_from(buf, sizeof(buf), host, port), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(host, pa);
  // Local addresses have no port, so the -1 set at the start is replaced by 0.
  EXPECT_EQ(port, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strcpy(to.sun_path, pa.c_str());
  // write_to2 takes a ready-made address instead of a path, which suits a reply to a known sender.
  EXPECT_EQ(b.write_to2(&to, "back", 4, false), 4);
  EXPECT_EQ(a.read_from(buf, sizeof(buf), host, port), 4);
  EXPECT_EQ(host, pb);
  // Each read returns one datagram with its own length, so the two messages sent earlier do not
  // run together.
  EXPECT_EQ(b.read_from(buf, sizeof(buf), host, port), 7);

  // Sending to a path nobody holds: nothing sent, the error result comes back.
  EXPECT_LT(a.write_to(dir.file("nobody").c_str(), 0, "x", 1, true), 0);
  EXPECT_LT(a.write_to(std::string(300, 'p').c_str(), 0, "x", 1, true), 0);
  // Wrong kinds.
  CSocket tcp(-1, CSocket::ST_TCP, 0);
  // A wrong kind of socket is answered differently by each method: -4, -1 and 0. The 0 from
  // write_to is not negative, so a test for less than zero would miss it.
  EXPECT_EQ(tcp.ready_host(host), -4);
  EXPECT_EQ(tcp.write_to2(&to, "x", 1, false), -1);
  EXPECT_EQ(tcp.write_to("127.0.0.1", 1, "x", 1, false), 0);
}

TEST(Socket, UdpDatagrams) {
  CSocket rx(-1, CSocket::ST_UDP, 0), tx(-1, CSocket::ST_UDP, 0);
  ASSERT_TRUE(rx.Bind(0, "127.0.0.1"));
  ASSERT_TRUE(tx.Bind(0, "127.0.0.1"));
  int rport = local_port(rx.socket());
  EXPECT_EQ(tx.write_to("127.0.0.1", rport, "datagram", 8, false), 8);
  std::string host;
  int port = 0;
  char buf[32];
  int r = -1;
  // The result is assigned inside the condition, so `r` keeps the length of the datagram that
  // ended the loop, or the last error after about 200 ms.
  for (int i = 0; i < 100 && (r = rx.read_from(buf, sizeof(buf), host, port)) < 0; ++i) usleep(2000);
  EXPECT_EQ(r, 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, local_port(tx.socket()));
}

TEST(Socket, ServerAcceptStates) {
  Listener l;
  int fd = -1;
  l.srv.set_nonblock();
  EXPECT_EQ(l.srv.try_accept(fd), 0);  // nothing pending
  CServerSocket none(-1, CSocket::ST_TCP);
  // A server that was never started gives -1, which sets it apart from one that has nobody waiting
  // and gives 0.
  EXPECT_EQ(none.try_accept(fd), -1);
  // A second startup replaces the first descriptor.
  int old = l.srv.socket();
  ASSERT_TRUE(l.srv.startup("127.0.0.1", 0, 1));
  // Port 0 was asked for again, so a different number shows that the server now listens on a new
  // socket.
  EXPECT_NE(local_port(l.srv.socket()), l.port);
  (void)old;
}

TEST(Socket, MakeSocketBindsAndConnects) {
  // The first argument is the system call to apply to the address, bind or connect; the rest of
  // the set-up is shared.
  int srv = make_socket(::bind, "127.0.0.1", 0);
  ASSERT_GT(srv, 0);
  // make_socket binds but does not listen, so a server has to do this itself.
  ASSERT_EQ(listen(srv, 4), 0);
  int port = local_port(srv);
  EXPECT_EQ(fcntl(srv, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(sockopt(srv, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(srv, SOL_SOCKET, SO_REUSEADDR), 1);
  linger lg{};
  socklen_t ll = sizeof(lg);
  getsockopt(srv, SOL_SOCKET, SO_LINGER, &lg, &ll);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 5);

  // Ports above 32767 travel in a short as negative numbers.
  int c = make_socket(::connect, "127.0.0.1", static_cast<short>(port));
  // Port 40000, for example, is passed as 40000 - 65536 = -25536. The low 16 bits are unchanged,
  // so reading them as unsigned gives 40000 again.
  ASSERT_GT(c, 0);
  int a = accept(srv, nullptr, nullptr);
  EXPECT_GT(a, 0);
  ::close(a);
  ::close(c);
  ::close(srv);

  int before = open_fds();
  EXPECT_EQ(make_socket(::connect, "127.0.0.1", static_cast<short>(closed_port())), -1);
  EXPECT_EQ(make_socket(::connect, kBadHosts[0], 80), -1);
  int busy = make_socket(::bind, "127.0.0.1", 0);
  ASSERT_EQ(listen(busy, 1), 0);
  // Only the socket in `busy` is new; the two failed connects before it have closed theirs.
  EXPECT_EQ(open_fds(), before + 1);
  // SO_REUSEADDR does not help while another socket is listening on the same address and port, so
  // the bind fails.
  EXPECT_EQ(make_socket(::bind, "127.0.0.1", static_cast<short>(local_port(busy))), -1);
  ::close(busy);
  EXPECT_EQ(open_fds(), before);  // failures leave no descriptor behind
}

TEST(Socket, DescriptorPassing) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);

  unsigned char ctrl[20];
  // The control block is three 32-bit words followed by the descriptors: 12 + 2 * 4 = 20 bytes.
  // The receiving buffer below has room for three, 12 + 3 * 4 = 24.
  ASSERT_EQ(fds_ctrl_size(2), sizeof(ctrl));
  // A recognisable filling makes sure that the words checked next were written by send_fds.
  std::memset(ctrl, 0xAB, sizeof(ctrl));
  EXPECT_EQ(send_fds(sp[0], pipefd, 2, ctrl), 0);
  uint32_t words[3];
  std::memcpy(words, ctrl, sizeof(words));
  EXPECT_EQ(words[0], 20u);
  EXPECT_EQ(words[1], 1u);  // SOL_SOCKET
  EXPECT_EQ(words[2], 1u);  // SCM_RIGHTS

  // Starting from 7 shows that the slot left over is really set to -1 and not merely left alone.
  int got[3] = {7, 7, 7};
  unsigned char rctrl[24];
  EXPECT_EQ(recv_fds(sp[1], got, 3, rctrl), 2);
  EXPECT_GT(got[0], 0);
  EXPECT_GT(got[1], 0);
  EXPECT_EQ(got[2], -1);  // unfilled slots are -1
  std::memcpy(words, rctrl, sizeof(words));
  // The length word gives the bytes actually received, 20 for two descriptors, and not the 24 the
  // buffer could hold.
  EXPECT_EQ(words[0], 20u);
  int inCtrl[3];
  // Skips the three header words; the descriptors in the control buffer must match those returned
  // in the array.
  std::memcpy(inCtrl, rctrl + 12, sizeof(inCtrl));
  EXPECT_EQ(inCtrl[0], got[0]);
  EXPECT_EQ(inCtrl[1], got[1]);
  EXPECT_EQ(inCtrl[2], -1);  // every slot of the caller's buffer is accounted for
  // The received write end feeds the original read end.
  EXPECT_EQ(::write(got[1], "z", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');

  // Without a control buffer, and a plain byte carries no descriptors.
  EXPECT_EQ(send_fds(sp[0], &pipefd[0], 1, nullptr), 0);
  int one = -7;
  EXPECT_EQ(recv_fds(sp[1], &one, 1, nullptr), 1);
  EXPECT_GT(one, 0);
  ::close(one);
  EXPECT_EQ(::write(sp[0], "!", 1), 1);
  // Data without descriptors gives 0, the same as the end of stream below, so the result alone
  // cannot tell the two apart.
  EXPECT_EQ(recv_fds(sp[1], &one, 1, nullptr), 0);
  EXPECT_EQ(one, -1);
  ::close(sp[0]);
  EXPECT_EQ(recv_fds(sp[1], &one, 1, nullptr), 0);  // end of stream
  EXPECT_EQ(send_fds(-1, pipefd, 1, nullptr), -1);
  EXPECT_EQ(recv_fds(-1, &one, 1, nullptr), -1);
  // Passing a descriptor creates a new one for the receiver, so the received copies and the
  // original pipe ends each need their own close.
  for (int fd : {got[0], got[1], pipefd[0], pipefd[1], sp[1]}) ::close(fd);
}

TEST(Socket, ServerStartupFailureGoesToTheFileLog) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working directory belongs to the whole process, so the old one is saved first and restored
  // before the temporary directory is deleted.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);  // the log lands in ./
  Listener busy;
  CServerSocket srv(-1, CSocket::ST_TCP);
  EXPECT_FALSE(srv.startup("127.0.0.1", busy.port, 4));
  // After a failed startup the server holds no descriptor, unlike a client whose connect failed.
  EXPECT_FALSE(srv.is_valid());
  CServerSocket local(-1, CSocket::ST_LOCAL_STREAM);
  EXPECT_FALSE(local.startup(dir.file("no/dir").c_str(), 0, 4));
  // Only bind errors are turned into a false result.
  EXPECT_EQ(thrown_text<HostnameError>([&] { srv.startup(kBadHosts[1], 0, 4); }), "Unknown Hostname");
  ASSERT_EQ(chdir(cwd), 0);

  time_t now = time(nullptr);
  tm lt;
  localtime_r(&now, &lt);
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted; month and day are padded to
  // two digits, with March (tm_mon 2) printed as 03.
  snprintf(name, sizeof(name), "LOG-%d-%02d-%02d.log", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  FILE* f = fopen(dir.file(name).c_str(), "r");
  ASSERT_NE(f, nullptr) << name;
  std::vector<std::string> lines;
  char line[512];
  while (fgets(line, sizeof(line), f)) lines.push_back(line);
  fclose(f);
  // Three startups failed but only two are logged: the unknown host left as an exception.
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail1 = " [FATAL]:Exception when create server socket:Bind error\n";
  const std::string tail2 = " [FATAL]:Exception when create server socket:Bind error,errno:2\n";
  // The size is checked first because the subtraction below would wrap around on a shorter line
  // and make substr throw.
  ASSERT_GT(lines[0].size(), tail1.size());
  // The start of a line varies from run to run, so only its end and its opening bracket are
  // compared.
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail1.size()), tail1);
  EXPECT_EQ(lines[0][0], '(');
  ASSERT_GT(lines[1].size(), tail2.size());
  EXPECT_EQ(lines[1].substr(lines[1].size() - tail2.size()), tail2);
}
