// game-server: the reference game server. It speaks the server side of the
// client connection with the project's own protocol pieces (handshake packet,
// transform stage, stream codec, message builder and walker) over an epoll loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SmartData.h"
#include "base/Buffer.h"
#include "codecs/tiny_codec.h"
#include "common/cli.h"
#include "datactrl.h"
#include "decoder.h"
#include "encoder.h"
#include "handshake.h"
#include "network/TcpSession.h"
#include "platform/syslog.h"

namespace {

const char kUsage[] =
    "usage: game-server [options]\n"
    "\n"
    "Reference game server: accepts clients, checks each client's handshake packet,\n"
    "answers with its own, then runs the transform stage and the message codec.\n"
    "Every message a client sends is echoed back unchanged (unless --no-echo).\n"
    "\n"
    "options:\n"
    "  --host ADDR       IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N          TCP port (default 0: a free port is picked)\n"
    "  --compress        compress the streams (255 in the handshake's compression byte)\n"
    "  --crypt           encrypt the streams (255 in the handshake's encryption byte)\n"
    "  --greet           send one message right after the handshake:\n"
    "                    a map {\"type\": \"greet\", \"text\": \"welcome\"}\n"
    "  --probe-ms N      send a sync probe every N ms; log each measured delay\n"
    "  --close-after N   close a connection after its N-th message (echoed first)\n"
    "  --no-echo         receive messages without answering them\n"
    "  --verbose         also print the libraries' diagnostic lines\n"
    "  -h, --help        this text\n"
    "\n"
    "output:\n"
    "  stdout, first and only line:  listening ADDR:PORT   (the port actually bound)\n"
    "  stderr, per connection:       game-server: conn ID open PEER\n"
    "                                game-server: conn ID closed (REASON) in=N out=N\n"
    "          per probe reply:      game-server: conn ID probe delay MS ms\n"
    "\n"
    "SIGINT or SIGTERM closes every connection and exits with 0.\n"
    "exit codes: 0 after a signal, 1 cannot listen, 2 bad command line.\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool compress = false;
  bool crypt = false;
  bool greet = false;
  bool echo = true;
  bool verbose = false;
  long probeMs = 0;
  long closeAfter = 0;
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "game-server: %s\n", line);
}

// 0 ok, 1 help shown, 2 bad usage.
int parseArgs(int argc, char** argv, Options& o) {
  tools::ArgReader args("game-server", argc, argv);
  while (args.next()) {
    const std::string& a = args.option();
    long n = 0;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--host") {
      if (!args.text("an address", o.host)) return 2;
    } else if (a == "--port") {
      if (!args.number(0, 65535, n)) return 2;
      o.port = static_cast<int>(n);
    } else if (a == "--compress") {
      o.compress = true;
    } else if (a == "--crypt") {
      o.crypt = true;
    } else if (a == "--greet") {
      o.greet = true;
    } else if (a == "--no-echo") {
      o.echo = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--probe-ms") {
      if (!args.number(1, 3600000, o.probeMs)) return 2;
    } else if (a == "--close-after") {
      if (!args.number(1, 2000000000, o.closeAfter)) return 2;
    } else {
      args.unknown(kUsage);
      return 2;
    }
  }
  return 0;
}

class Conn;

// Collects finished messages; they are answered after the poll that built them.
class Builder : public codec::CDecoder {
 public:
  explicit Builder(std::vector<codec::SmartData>* inbox) : m_inbox(inbox) {}
  void MessageIn(const codec::SmartData& message) override { m_inbox->push_back(message); }

 private:
  std::vector<codec::SmartData>* m_inbox;
};

// One client: socket buffers, the connection's transform stage, codec and walker.
class Conn : public service::network::CTcpSession, public codec::DataCtrller {
 public:
  enum { WAIT_HANDSHAKE, READY, CLOSING };

  Conn() : m_nState(WAIT_HANDSHAKE), m_pCodec(nullptr), m_pBuilder(nullptr), m_bBroken(false) {}
  ~Conn() override {
    delete m_pCodec;  // ends the builder and this stage
    delete m_pBuilder;
  }

  // Decoded incoming bytes: all of the receive buffer through the stage.
  size_t ReadData(service::CBuffer* dst) override {
    size_t avail = m_bufIn.GetLength();
    if (m_bBroken || avail == 0) return 0;
    size_t left = avail;
    size_t before = dst->GetLength();
    size_t r = _UnpackData(m_bufIn.addr(0), left, dst);
    if (r != dst->GetLength() - before || left > avail) {
      m_bBroken = true;
      return 0;
    }
    m_bufIn.Drain(avail - left);
    return r;
  }
  // Packed outgoing bytes onto the send buffer; the loop writes them after the event.
  size_t WriteData(service::CBuffer* src) override {
    size_t len = src->GetLength();
    if (len == 0) return 0;
    size_t taken = len;
    if (m_bBroken || _PackData(src->addr(0), len, &m_bufOut) != 0) {
      m_bBroken = true;
      return static_cast<size_t>(-1);
    }
    return taken;
  }

  // Appends what the socket has (one read, no size query first): the count,
  // 0 at end of stream, -1 with errno.
  long readSock() {
    // Below the buffer's shrink threshold, so draining never reallocates it.
    const size_t kChunk = 16384;
    if (m_bufIn.Reserve(kChunk) < 0) {
      errno = ENOMEM;
      return -1;
    }
    ssize_t r = ::read(m_fd, m_bufIn.addr(m_bufIn.GetLength()), kChunk);
    if (r > 0) m_bufIn._adjust(static_cast<size_t>(r));
    return static_cast<long>(r);
  }

  bool start(short compress, short crypt) {
    if (!Init(compress, crypt) || !Begin()) return false;
    m_pBuilder = new Builder(&m_inbox);
    m_pCodec = new codec::tiny::TinyCodec();
    if (!m_pCodec->Init(m_pBuilder, this)) return false;
    if (!m_encoder.Init(m_pCodec)) return false;
    m_llLastSync = m_pCodec->last_sync();
    m_nState = READY;
    return true;
  }

  int m_nState;
  codec::tiny::TinyCodec* m_pCodec;
  Builder* m_pBuilder;
  codec::CEncoder m_encoder;
  std::vector<codec::SmartData> m_inbox;
  bool m_bBroken;
  std::string m_strPeer;
  unsigned long long m_nIn = 0, m_nOut = 0;
  bool m_bProbeOut = false;
  long long m_llLastSync = 0;
  bool m_bWantOut = false;
};

class Server {
 public:
  explicit Server(const Options& o) : m_opt(o) {}

  int run();

 private:
  bool _listen();
  void _accept();
  // These return false once they closed the connection (c is gone then).
  void _onEvent(Conn* c, uint32_t events);
  bool _handshake(Conn* c);
  bool _poll(Conn* c);
  bool _flush(Conn* c);
  void _probeAll();
  void _close(Conn* c, const char* reason);
  codec::SmartData _greeting() const;

  Options m_opt;
  int m_ep = -1;
  int m_listen = -1;
  int m_sig = -1;
  int m_timer = -1;
  unsigned m_nextId = 1;
  std::map<int, std::unique_ptr<Conn>> m_conns;
};

bool Server::_listen() {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(m_opt.port));
  if (inet_pton(AF_INET, m_opt.host.c_str(), &a.sin_addr) != 1) {
    say("not an IPv4 address: %s", m_opt.host.c_str());
    return false;
  }
  if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 512) != 0) {
    say("cannot listen on %s:%d: %s", m_opt.host.c_str(), m_opt.port, strerror(errno));
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  printf("listening %s:%d\n", ip, ntohs(a.sin_port));
  fflush(stdout);
  return true;
}

codec::SmartData Server::_greeting() const {
  codec::SDMap m;
  m[codec::MapKey("type")] = codec::SmartData("greet");
  m[codec::MapKey("text")] = codec::SmartData("welcome");
  return codec::SmartData(m);
}

void Server::_accept() {
  for (;;) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        say("accept failed: %s", strerror(errno));
      return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_ptr<Conn> c(new Conn());
    unsigned id = m_nextId++;
    if (c->init(id, fd) != 0) {
      ::close(fd);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    c->m_strPeer = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      say("conn %u refused: %s", id, strerror(errno));
      continue;  // the session closes the descriptor
    }
    say("conn %u open %s", id, c->m_strPeer.c_str());
    m_conns[fd] = std::move(c);
  }
}

void Server::_close(Conn* c, const char* reason) {
  int fd = c->socket();
  say("conn %u closed (%s) in=%llu out=%llu", c->get_id(), reason, c->m_nIn, c->m_nOut);
  epoll_ctl(m_ep, EPOLL_CTL_DEL, fd, nullptr);
  c->close();  // one last flush attempt, then the descriptor goes
  m_conns.erase(fd);
}

bool Server::_handshake(Conn* c) {
  codec::HandShake theirs;
  int r = theirs.Unpack(c->getInBuffer());
  if (r == 0) return true;
  if (r < 0) {
    _close(c, "bad handshake: check value");
    return false;
  }
  if (!theirs.is_valid()) {
    _close(c, "bad handshake: constant");
    return false;
  }
  c->getInBuffer()->Drain(codec::HandShake::kSize);
  codec::HandShake mine;
  codec::HandShake::stHSPack& p = mine.GetPack();
  p.hsCodec = 0;
  p.hsCompress = m_opt.compress ? 255 : 0;
  p.hsCrypt = m_opt.crypt ? 255 : 0;
  if (mine.Pack(c->getOutBuffer()) != codec::HandShake::kSize || !c->start(p.hsCompress, p.hsCrypt)) {
    _close(c, "cannot start the stream");
    return false;
  }
  // The greeting goes out in the same write as the handshake packet.
  if (m_opt.greet && c->m_encoder.EncodeMessage(_greeting()) >= 0) ++c->m_nOut;
  return true;
}

bool Server::_poll(Conn* c) {
  int r = c->m_pCodec->Poll();
  if (r < 0 || c->m_bBroken) {
    _close(c, r < 0 ? "malformed message" : "transform failed");
    return false;
  }
  if (c->m_bProbeOut && c->m_pCodec->last_sync() != c->m_llLastSync) {
    c->m_bProbeOut = false;
    say("conn %u probe delay %lld ms", c->get_id(), c->m_pCodec->sync_delay());
  }
  c->m_llLastSync = c->m_pCodec->last_sync();
  std::vector<codec::SmartData> inbox;
  inbox.swap(c->m_inbox);
  for (const codec::SmartData& m : inbox) {
    ++c->m_nIn;
    if (m_opt.echo) {
      if (c->m_encoder.EncodeMessage(m) < 0 || c->m_bBroken) {
        _close(c, "cannot encode the echo");
        return false;
      }
      ++c->m_nOut;
    }
    if (m_opt.closeAfter > 0 && c->m_nIn >= static_cast<unsigned long long>(m_opt.closeAfter)) {
      c->m_nState = Conn::CLOSING;
      break;
    }
  }
  return true;
}

// Writes what the socket takes; watches for writability only while bytes wait.
bool Server::_flush(Conn* c) {
  service::CBuffer* out = c->getOutBuffer();
  if (out->GetLength() > 0) {
    long w = c->do_write();
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      _close(c, "write error");
      return false;
    }
  }
  bool want = out->GetLength() > 0;
  if (!want && c->m_nState == Conn::CLOSING) {
    _close(c, "close-after");
    return false;
  }
  if (want != c->m_bWantOut) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.fd = c->socket();
    epoll_ctl(m_ep, EPOLL_CTL_MOD, c->socket(), &ev);
    c->m_bWantOut = want;
  }
  return true;
}

void Server::_onEvent(Conn* c, uint32_t events) {
  if (c->m_nState == Conn::CLOSING) {
    // Only the rest of the last answer is still to go out; what the client
    // sends meanwhile is read and dropped.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      long n = c->readSock();
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        _close(c, "peer closed");
        return;
      }
      c->getInBuffer()->Drain(c->getInBuffer()->GetLength());
    }
    _flush(c);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    long n = c->readSock();
    if (n == 0) {
      _close(c, "peer closed");
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      _close(c, "read error");
      return;
    }
    if (c->m_nState == Conn::WAIT_HANDSHAKE && !_handshake(c)) return;
    // Also bytes that came right behind the handshake packet.
    if (c->m_nState == Conn::READY && c->getInBuffer()->GetLength() > 0 && !_poll(c)) return;
  }
  _flush(c);
}

void Server::_probeAll() {
  uint64_t ticks = 0;
  if (read(m_timer, &ticks, sizeof ticks) < 0) return;
  std::vector<Conn*> ready;
  for (auto& kv : m_conns)
    if (kv.second->m_nState == Conn::READY) ready.push_back(kv.second.get());
  for (Conn* c : ready) {
    c->m_pCodec->ticktock();
    c->m_bProbeOut = true;
    _flush(c);  // may close c; the others are unaffected
  }
}

int Server::run() {
  m_ep = epoll_create1(EPOLL_CLOEXEC);
  if (m_ep < 0 || !_listen()) return 1;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  m_sig = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);

  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.fd = m_listen;
  epoll_ctl(m_ep, EPOLL_CTL_ADD, m_listen, &ev);
  ev.data.fd = m_sig;
  epoll_ctl(m_ep, EPOLL_CTL_ADD, m_sig, &ev);
  if (m_opt.probeMs > 0) {
    m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_interval.tv_sec = m_opt.probeMs / 1000;
    its.it_interval.tv_nsec = (m_opt.probeMs % 1000) * 1000000L;
    its.it_value = its.it_interval;
    timerfd_settime(m_timer, 0, &its, nullptr);
    ev.data.fd = m_timer;
    epoll_ctl(m_ep, EPOLL_CTL_ADD, m_timer, &ev);
  }

  std::vector<epoll_event> events(256);
  for (;;) {
    int n = epoll_wait(m_ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      say("epoll_wait failed: %s", strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == m_listen) {
        _accept();
      } else if (fd == m_sig) {
        signalfd_siginfo si;
        int signo = read(m_sig, &si, sizeof si) == static_cast<ssize_t>(sizeof si)
                        ? static_cast<int>(si.ssi_signo)
                        : 0;
        say("signal %d: closing %zu connection(s)", signo, m_conns.size());
        while (!m_conns.empty()) _close(m_conns.begin()->second.get(), "shutdown");
        ::close(m_listen);
        say("stopped");
        return 0;
      } else if (fd == m_timer) {
        _probeAll();
      } else {
        auto it = m_conns.find(fd);
        if (it != m_conns.end()) _onEvent(it->second.get(), events[i].events);
      }
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int r = parseArgs(argc, argv, opt);
  if (r == 1) return 0;
  if (r == 2) return 2;
  tools::showDiagnostics(opt.verbose);
  Server server(opt);
  return server.run();
}
