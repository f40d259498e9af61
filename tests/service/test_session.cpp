// TCP sessions over real loopback connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/Buffer.h"
#include "network/Socket.h"
#include "network/TcpSession.h"

using service::CBuffer;
using service::CException;
using namespace service::network;

namespace {

// Finds the port the kernel picked after a bind to port 0, in host byte order.
int local_port(int fd) {
  sockaddr_in a;
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

int sockopt(int fd, int level, int name) {
  // Starting at -1 makes a failed query differ from an option that is switched off.
  int v = -1;
  socklen_t l = sizeof(v);
  getsockopt(fd, level, name, &v, &l);
  return v;
}

// Number of received bytes not yet read from the socket, or -1 if the query fails.
int waiting(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

bool is_open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// One loopback connection: `client` is handed to the session, `server` is the peer.
struct Conn {
  Conn() : srv(-1, CSocket::ST_TCP) {
    EXPECT_TRUE(srv.startup("127.0.0.1", 0, 4));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(local_port(srv.socket())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen backlog, so one thread can connect first
    // and accept afterwards without blocking itself.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    server = ::accept(srv.socket(), nullptr, nullptr);
  }
  // The session owns `client`; the test closes `server`.
  ~Conn() {
    // A test that closes the peer early must set `server` to -1, or this would close the same
    // number twice.
    if (server > 0) ::close(server);
  }
  // Wait until the peer side has n bytes waiting (loopback is quick; generous bound).
  void await(int fd, int n) {
    // Gives up silently after 400 * 2.5 ms, about one second, so a caller that depends on the
    // amount has to check it again.
    for (int i = 0; i < 400 && waiting(fd) < n; ++i) usleep(2500);
  }
  // What the peer receives until end of stream, `want` bytes or a quiet spell.
  std::string drain_server(size_t want = std::string::npos) {
    std::string got;
    char buf[65536];
    // Forty empty polls of 2.5 ms in a row, about 100 ms, count as a quiet spell; arriving data
    // restarts the count. The result can exceed `want`, since a whole chunk is appended before the
    // size is tested.
    for (int idle = 0; idle < 40 && got.size() < want;) {
      ssize_t r = ::recv(server, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) {
        got.append(buf, r);
        idle = 0;
      } else if (r == 0) {
        break;
      } else {
        ++idle;
        usleep(2500);
      }
    }
    return got;
  }
  CServerSocket srv;
  int client = -1;
  int server = -1;
};

// Observers have exactly their three slots: they are borrowed, never deleted
// through the interface.
static_assert(!std::has_virtual_destructor<ISessionListener>::value, "OnDataIn is the first slot");

// Records one letter per callback, so a single string comparison checks kind, order and number of
// calls; `who` holds the session of each letter at the same index.
struct Events : ISessionListener {
  std::string seen;
  std::vector<ISession*> who;
  std::function<void()> onClose;
  void OnDataIn(ISession* s) override {
    seen += 'i';
    who.push_back(s);
  }
  void OnDataOut(ISession* s) override {
    seen += 'o';
    who.push_back(s);
  }
  void OnClose(ISession* s) override {
    seen += 'c';
    who.push_back(s);
    // Runs after the call is recorded, so a hook may change the session's listener list from
    // inside the notification.
    if (onClose) onClose();
  }
};

}  // namespace

TEST(TcpSession, FreshSessionAndInit) {
  CTcpSession s;
  EXPECT_EQ(s.get_status(), 0);
  // An unopened session reports socket 0, not -1, which fits with init refusing descriptor 0
  // further down.
  EXPECT_EQ(s.socket(), 0);
  EXPECT_EQ(s.get_id(), 0u);
  EXPECT_EQ(s.get_error(), 0);
  EXPECT_EQ(s.getInBuffer()->GetLength(), 0u);
  EXPECT_EQ(s.get_crypter(), nullptr);
  EXPECT_EQ(s.get_latency(), 0);
  // Not open yet: every transfer is refused and touches nothing.
  char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(s.do_read(), -1);
  EXPECT_EQ(s.do_write(), -1);
  EXPECT_EQ(s.readData(b, 4), -1);
  EXPECT_EQ(s.writeData(b, 4), -1);
  EXPECT_EQ(s.getOutBuffer()->GetLength(), 0u);

  Conn c;
  // Taken before init, so that the session's start time can be bracketed between two clock
  // readings.
  time_t before = time(nullptr);
  unsigned id = 77;
  ASSERT_EQ(s.init(id, c.client), 0);
  EXPECT_EQ(s.get_status(), 11);
  EXPECT_EQ(s.get_id(), 77u);
  EXPECT_GE(s.get_time(), before);
  EXPECT_LE(s.get_time(), time(nullptr));
  EXPECT_EQ(sockopt(c.client, SOL_SOCKET, SO_KEEPALIVE), 1);
  // A silent peer is given up after about 60 + 10 * 20 = 260 seconds: one idle minute, then ten
  // unanswered probes 20 seconds apart.
  EXPECT_EQ(sockopt(c.client, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(sockopt(c.client, IPPROTO_TCP, TCP_KEEPINTVL), 20);
  EXPECT_EQ(sockopt(c.client, IPPROTO_TCP, TCP_KEEPCNT), 10);
  // The host text names the remote end. The client connected to the listener, so the port is the
  // listener's and not the client's own.
  EXPECT_EQ(s.get_host(), "127.0.0.1:" + std::to_string(local_port(c.srv.socket())));
  EXPECT_EQ(s.init(0, c.client), -1);  // already initialised

  CTcpSession bad;
  EXPECT_EQ(bad.init(0, -1), -1);
  EXPECT_EQ(bad.get_status(), 0);
  CTcpSession zero;
  EXPECT_EQ(zero.init(0, 0), -1);
}

TEST(TcpSession, BaseInterfaceHasNoBuffers) {
  CTcpSession s;
  // The qualified calls below bypass virtual dispatch and reach the base versions, which throw
  // because the base interface has no buffers to return.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        s.ISession::getInBuffer();
      else
        s.ISession::getOutBuffer();
      ADD_FAILURE() << "nothing thrown";
    } catch (const CException& e) {
      EXPECT_STREQ(e.what(), "Interface incompatible");
    }
  }
}

TEST(TcpSession, ReadIsCappedPerCall) {
  Conn c;
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  Events ev;
  s.addListener(&ev);
  std::string data(30000, '\0');
  // Neighbouring bytes differ, so a lost or doubled byte would shift the rest and break the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(::write(c.server, data.data(), data.size()), 30000);
  c.await(c.client, 30000);
  // With all 30000 bytes already waiting, only the cap per call can limit a read: 10240 + 10240 +
  // 9520.
  ASSERT_EQ(waiting(c.client), 30000);

  EXPECT_EQ(s.do_read(), 10240);
  EXPECT_EQ(s.getInBuffer()->GetLength(), 10240u);
  EXPECT_EQ(s.do_read(), 10240);
  EXPECT_EQ(s.do_read(), 9520);
  EXPECT_EQ(ev.seen, "iii");
  EXPECT_EQ(ev.who[0], &s);
  CBuffer* in = s.getInBuffer();
  ASSERT_EQ(in->GetLength(), 30000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in->Peek<char>(0)), 30000), data);

  // Nothing waiting on a live connection: 0, no listener call.
  EXPECT_EQ(s.do_read(), 0);
  EXPECT_EQ(ev.seen, "iii");

  // readData takes from the front.
  char head[5];
  EXPECT_EQ(s.readData(head, 5), 5);
  EXPECT_EQ(std::string(head, 5), data.substr(0, 5));
  EXPECT_EQ(in->GetLength(), 29995u);
}

TEST(TcpSession, ReadAfterPeerClosed) {
  Conn c;
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  Events ev;
  s.addListener(&ev);
  s.getInBuffer()->Add("kept", 4);
  ::close(c.server);
  c.server = -1;
  // Lets the end of stream reach the client before the read.
  usleep(20000);
  // A closed peer gives 0, the same result as a live connection with nothing waiting. Input
  // already buffered stays, and the listeners hear nothing.
  EXPECT_EQ(s.do_read(), 0);
  EXPECT_EQ(s.getInBuffer()->GetLength(), 4u);
  EXPECT_EQ(ev.seen, "");
}

TEST(TcpSession, WriteEmptyAndWhole) {
  Conn c;
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  Events ev;
  s.addListener(&ev);
  // Plants a stale errno, so that the 0 from get_error shows that an empty write does not report
  // an older failure.
  errno = EBADF;
  EXPECT_EQ(s.do_write(), 0);
  EXPECT_EQ(s.get_error(), 0);
  EXPECT_EQ(ev.seen, "");

  char msg[] = "hello, peer";
  EXPECT_EQ(s.writeData(msg, 11), 11);
  EXPECT_EQ(c.drain_server(), "");  // nothing leaves before do_write
  EXPECT_EQ(s.do_write(), 11);
  EXPECT_EQ(ev.seen, "o");
  EXPECT_EQ(s.getOutBuffer()->GetLength(), 0u);
  // Passing the expected length ends the drain as soon as the text is there, without sitting out
  // the quiet spell.
  EXPECT_EQ(c.drain_server(11), "hello, peer");
}

TEST(TcpSession, PartialWriteKeepsTheRestQueued) {
  Conn c;
  CSocket::set_nonblock(c.client);
  // A small send buffer on a non-blocking socket makes it impossible for the kernel to take the
  // whole megabyte in one call.
  CSocket::set_sndbuf(c.client, 4096);
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  Events ev;
  s.addListener(&ev);

  std::string data(1024 * 1024, '\0');
  // This pattern repeats only after 2048 bytes, so any shorter slip between queue and wire shows
  // in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  ASSERT_EQ(s.writeData(&data[0], data.size()), static_cast<int>(data.size()));
  long sent = s.do_write();
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, static_cast<long>(data.size()));
  // Only the bytes the kernel accepted leave the queue; dropping more would lose data and dropping
  // fewer would send some twice.
  EXPECT_EQ(s.getOutBuffer()->GetLength(), data.size() - sent);
  // The peer reads nothing: the next attempt would block.
  long again = s.do_write();
  if (again < 0) {
    EXPECT_EQ(again, -1);
    EXPECT_EQ(s.get_error(), EAGAIN);
  } else {
    sent += again;  // the kernel found a little room after all
  }
  EXPECT_EQ(ev.seen, "oo");  // told about a failed write as well
  EXPECT_EQ(s.getOutBuffer()->GetLength(), data.size() - sent);

  // Peer drains while the session keeps writing: all bytes arrive in order.
  std::string got;
  char buf[65536];
  // Writing and reading alternate in one thread: each read makes room for the next write. The spin
  // limit ends the loop if bytes go missing.
  for (int spins = 0; got.size() < data.size() && spins < 20000; ++spins) {
    if (s.getOutBuffer()->GetLength() > 0) s.do_write();
    ssize_t r = ::recv(c.server, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0)
      got.append(buf, r);
    else
      usleep(200);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(TcpSession, FailedWriteKeepsItsErrnoPastTheListeners) {
  // The dispatcher tells "try later" from a failure by errno after do_write,
  // which runs the listeners before it returns.
  Conn c;
  CSocket::set_nonblock(c.client);
  CSocket::set_sndbuf(c.client, 4096);
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  struct Clobber : Events {
    void OnDataOut(ISession* s) override {
      Events::OnDataOut(s);
      // Overwrites errno as the last act of the callback. If do_write did not put its own value
      // back, the check below would see ENOENT.
      errno = ENOENT;
    }
  } ev;
  s.addListener(&ev);
  std::string data(1024 * 1024, 'w');
  ASSERT_EQ(s.writeData(&data[0], data.size()), static_cast<int>(data.size()));
  long r = 0;
  // The first calls may still move data into the kernel's buffers; the loop stops at the first
  // failure, or after 50 tries.
  for (int i = 0; i < 50 && (r = s.do_write()) >= 0; ++i) {
  }
  ASSERT_EQ(r, -1);  // the peer reads nothing
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(s.get_error(), EAGAIN);
}

TEST(TcpSession, CloseFlushesOnceAndResets) {
  Conn c;
  CTcpSession s;
  ASSERT_EQ(s.init(5, c.client), 0);
  Events a, b;
  s.addListener(&a);
  s.addListener(&b);
  s.addListener(&a);      // no duplicates
  s.addListener(nullptr);  // refused
  // Each listener is off the list before it hears of the close.
  a.onClose = [&] { s.delListener(&a); };
  // Makes the input buffer hold more than the 2048 bytes that TotalLen must report after the
  // close, so the check covers shrinking as well as emptying.
  std::string grow(5000, 'g');
  s.getInBuffer()->Add(grow.data(), grow.size());
  char unsent[100];
  std::memset(unsent, 'u', sizeof(unsent));
  ASSERT_EQ(s.writeData(unsent, 100), 100);
  // Asked once before the close, so that the check on the second connection would expose a host
  // text kept from the first.
  s.get_host();

  s.close();
  EXPECT_EQ(a.seen, "c");
  EXPECT_EQ(b.seen, "c");
  EXPECT_EQ(a.who[0], &s);
  EXPECT_FALSE(is_open_fd(c.client));
  // The 100 queued bytes arrive although do_write was never called, so close itself made the
  // attempt to send them.
  EXPECT_EQ(c.drain_server(), std::string(100, 'u'));  // flushed, then end of stream
  EXPECT_EQ(s.get_status(), 0);
  EXPECT_EQ(s.get_id(), 0u);
  EXPECT_EQ(s.socket(), 0);
  for (CBuffer* buf : {s.getInBuffer(), s.getOutBuffer()}) {
    EXPECT_EQ(buf->GetLength(), 0u);
    EXPECT_EQ(buf->TotalLen(), 2048u);
  }
  char x[4];
  EXPECT_EQ(s.readData(x, 4), -1);
  EXPECT_EQ(s.writeData(x, 4), -1);

  // Closed sessions forget their listeners and can be initialised again.
  Conn c2;
  ASSERT_EQ(s.init(6, c2.client), 0);
  EXPECT_EQ(s.get_status(), 11);
  EXPECT_EQ(s.get_host(), "127.0.0.1:" + std::to_string(local_port(c2.srv.socket())));
  s.close();
  // Still a single letter each: the first close emptied the list, so the second one had nobody to
  // tell.
  EXPECT_EQ(a.seen, "c");
  EXPECT_EQ(b.seen, "c");
}

TEST(TcpSession, CloseFlushAttemptDoesNotWaitForASlowPeer) {
  Conn c;
  CSocket::set_nonblock(c.client);
  CSocket::set_sndbuf(c.client, 4096);
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  // Four megabytes are far more than the reduced send buffer and an idle peer can absorb, so close
  // has to throw part of it away.
  std::string lots(4 * 1024 * 1024, 'L');
  ASSERT_GT(s.writeData(&lots[0], lots.size()), 0);
  s.close();  // one attempt, whatever it achieves
  EXPECT_FALSE(is_open_fd(c.client));
  EXPECT_EQ(s.getOutBuffer()->GetLength(), 0u);
  EXPECT_LT(c.drain_server().size(), lots.size());
}

TEST(TcpSession, DestructorClosesWithoutFlushOrListeners) {
  Conn c;
  Events ev;
  {
    CTcpSession s;
    ASSERT_EQ(s.init(0, c.client), 0);
    s.addListener(&ev);
    char pending[10] = {0};
    // Queued but never written. The scope ends here with the data pending and a listener attached,
    // and the destructor neither sends the one nor calls the other.
    s.writeData(pending, 10);
  }
  EXPECT_FALSE(is_open_fd(c.client));
  EXPECT_EQ(ev.seen, "");
  EXPECT_EQ(c.drain_server(), "");  // end of stream, nothing sent
}

TEST(TcpSession, Listeners) {
  Conn c;
  CTcpSession s;
  ASSERT_EQ(s.init(0, c.client), 0);
  Events a, b;
  s.addListener(&a);
  s.addListener(&b);
  // The first call removes the listener; repeating it and passing null must change nothing, which
  // leaves `b` as the only one to hear of the read.
  s.delListener(&a);
  s.delListener(&a);
  s.delListener(nullptr);
  ASSERT_EQ(::write(c.server, "x", 1), 1);
  c.await(c.client, 1);
  EXPECT_EQ(s.do_read(), 1);
  EXPECT_EQ(a.seen, "");
  EXPECT_EQ(b.seen, "i");
}
