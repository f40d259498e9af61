// The client connection against the plain socket: a ping-pong of one 200-byte
// message with both transforms on (NetClient to game-server) against a raw TCP
// ping-pong of the same bytes (a socket to an echo process that waits the way
// game-server does), and game-load runs with 1, 10 and 100 clients.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NetClient.h"
#include "SmartData.h"
#include "base/Buffer.h"
#include "bench_messages.h"
#include "bench_process.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

namespace {

const int kMessageBytes = 200;

// A packed 200-byte message: a map of two integers and a 163-byte string.
codec::SmartData message() {
  uint32_t x = 0x2545F491u;
  return bench::echoMessage(1, kMessageBytes, x);
}

std::string wireBytes(const codec::SmartData& m) {
  codec::CodecCook cook;
  cook.Init();
  service::CBuffer out;
  cook.Encode(m, &out);
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
}

using bench::Child;
using bench::startServer;

class Counter : public NetClientDelegate {
 public:
  void OnConnError(int code) override {
    last = code;
    ++events;
  }
  void OnMsgIn(const codec::SmartData& m) override {
    ++messages;
    echo = m;
  }
  int events = 0, last = -100;
  size_t messages = 0;
  codec::SmartData echo;
};

void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 1000);
}

// A listening socket on 127.0.0.1 and a forked echo process on it. Event loop
// (the default): non-blocking, it sleeps in epoll_wait, then reads and writes, as
// game-server does; blocking: recv/send on a blocking socket.
pid_t startEcho(bool eventLoop, sockaddr_in& a) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  pid_t pid = fork();
  if (pid != 0) {
    close(lfd);
    return pid;
  }
  int c = accept(lfd, nullptr, nullptr);
  int on = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  static char buf[65536];
  if (!eventLoop) {
    for (;;) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) _exit(0);
      if (send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) _exit(1);
    }
  }
  fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
  int ep = epoll_create1(0);
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.fd = c;
  epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
  for (;;) {
    epoll_event got;
    if (epoll_wait(ep, &got, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    ssize_t r = read(c, buf, sizeof buf);
    if (r == 0) _exit(0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      _exit(1);
    }
    // 200 bytes always fit the socket's send buffer: no write interest needed.
    if (write(c, buf, static_cast<size_t>(r)) != r) _exit(1);
  }
}

// One side of the comparison: a connection that does one round trip per call.
class Pinger {
 public:
  virtual ~Pinger() {}
  virtual bool roundTrip() = 0;
};

// NetClient against game-server. Waiting: sleep in poll on the socket, then one
// process(); spinning: process() back to back, as a frame loop running flat out.
class ClientPinger : public Pinger {
 public:
  ClientPinger(bool spin, bool transforms) : m_bSpin(spin), m_msg(message()) {
    std::vector<std::string> args;
    if (transforms) args = {"--compress", "--crypt"};
    if (!startServer(m_server, args)) return;
    m_client.SetDelegate(&m_d);
    if (m_client.Connect("127.0.0.1", m_server.port, -1, 1) != 1) return;
    while (m_d.events == 0) {
      waitReadable(m_client.GetSocket());
      m_client.process();
    }
  }
  ~ClientPinger() override { m_client.close(); }
  bool ready() const { return m_d.last == 0 && m_client.GetState() == NetClient::STATE_READY; }
  bool roundTrip() override {
    const size_t want = m_d.messages + 1;
    m_client.Send(m_msg, 1);
    while (m_d.messages < want && m_client.GetState() == NetClient::STATE_READY) {
      if (!m_bSpin) waitReadable(m_client.GetSocket());
      m_client.process();
    }
    return m_d.messages == want;
  }
  bool echoed() const { return m_d.echo == m_msg; }

 private:
  bool m_bSpin;
  codec::SmartData m_msg;
  Child m_server;
  NetClient m_client;
  Counter m_d;
};

// The same 200 wire bytes over a plain socket to an echo process. Waiting: poll,
// then a non-blocking recv (blocking peer: a blocking recv); spinning: recv with
// MSG_DONTWAIT back to back.
class RawPinger : public Pinger {
 public:
  RawPinger(bool spin, bool blocking) : m_bSpin(spin), m_bBlocking(blocking), m_bytes(wireBytes(message())) {
    sockaddr_in a;
    m_pid = startEcho(!blocking, a);
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_back.resize(m_bytes.size());
  }
  ~RawPinger() override {
    close(m_fd);
    waitpid(m_pid, nullptr, 0);
  }
  bool roundTrip() override {
    send(m_fd, m_bytes.data(), m_bytes.size(), MSG_NOSIGNAL);
    const int flags = m_bBlocking && !m_bSpin ? 0 : MSG_DONTWAIT;
    size_t got = 0;
    while (got < m_back.size()) {
      if (!m_bSpin && !m_bBlocking) waitReadable(m_fd);
      ssize_t r = recv(m_fd, &m_back[got], m_back.size() - got, flags);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
      if (r > 0) got += static_cast<size_t>(r);
    }
    return true;
  }
  bool echoed() const { return m_back == m_bytes; }

 private:
  bool m_bSpin, m_bBlocking;
  std::string m_bytes, m_back;
  pid_t m_pid = -1;
  int m_fd = -1;
};

// 10,000 round trips on each side, taken in alternating blocks of 500 so that both
// see the same load of the (shared) machine. Counters: round trips per second of
// NetClient, of the raw peer, and of the raw peer with blocking ends (waiting only).
void BM_PingPong(benchmark::State& state) {
  const bool spin = state.range(0) != 0;
  const bool transforms = state.range(1) != 0;
  const int kTotal = 10000, kBlock = 500;
  for (auto _ : state) {
    ClientPinger client(spin, transforms);
    if (!client.ready()) {
      state.SkipWithError("game-server did not start or the handshake failed");
      return;
    }
    RawPinger raw(spin, false);
    std::unique_ptr<RawPinger> blocking(spin ? nullptr : new RawPinger(false, true));
    std::vector<Pinger*> sides = {&client, &raw};
    if (blocking) sides.push_back(blocking.get());
    std::vector<double> seconds(sides.size(), 0.0);
    for (Pinger* p : sides)
      for (int i = 0; i < 200; ++i) p->roundTrip();  // warm-up
    for (int done = 0; done < kTotal; done += kBlock) {
      for (size_t k = 0; k < sides.size(); ++k) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
          if (!sides[k]->roundTrip()) {
            state.SkipWithError("connection lost");
            return;
          }
        }
        seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    if (!client.echoed() || !raw.echoed() || (blocking && !blocking->echoed())) {
      state.SkipWithError("echo differs");
      return;
    }
    state.counters["netclient/s"] = kTotal / seconds[0];
    state.counters["raw/s"] = kTotal / seconds[1];
    state.counters["ratio"] = seconds[1] / seconds[0];
    if (blocking) state.counters["raw_blocking/s"] = kTotal / seconds[2];
  }
}

BENCHMARK(BM_PingPong)
    ->ArgNames({"spin", "transforms"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// game-load with N clients x 10,000 messages against game-server, both transforms on.
void BM_GameLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Child server;
    if (!startServer(server, {"--compress", "--crypt"})) {
      state.SkipWithError("game-server did not start");
      return;
    }
    std::string cmd = std::string(GR_BIN_DIR) + "/game-load --port " + std::to_string(server.port) +
                      " --clients " + std::to_string(clients) + " --messages 10000 --size 200 --timeout 600";
    FILE* p = popen(cmd.c_str(), "r");
    char line[1024] = {0};
    std::string out;
    while (p && fgets(line, sizeof line, p)) out += line;
    int rc = p ? pclose(p) : -1;
    double rate = 0, p50 = 0, p99 = 0;
    long lost = -1, changed = -1;
    const char* at = strstr(out.c_str(), "lost=");
    if (at) sscanf(at, "lost=%ld changed=%ld", &lost, &changed);
    at = strstr(out.c_str(), "rate=");
    if (at) sscanf(at, "rate=%lf msg/s p50=%lf us p99=%lf us", &rate, &p50, &p99);
    if (rc != 0 || lost != 0 || changed != 0) {
      state.SkipWithError(("game-load failed: " + out).c_str());
      return;
    }
    state.counters["msg/s"] = rate;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["lost"] = static_cast<double>(lost);
  }
}

BENCHMARK(BM_GameLoad)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.str();
      if (name.compare(0, 12, "BM_PingPong/") != 0) continue;
      for (const auto& c : r.counters) counters[name][c.first] = c.second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The per-read and per-item diagnostic lines are not part of what is measured.
  platform::setSysLogSink([](const platform::LogLine&) {});
  codec::tiny::TinyCodec::SetItemTrace(false);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto show = [&](const char* what, const std::string& args) {
    auto it = rep.counters.find("BM_PingPong/" + args + "/iterations:1/real_time");
    if (it == rep.counters.end()) return;
    std::map<std::string, double>& c = it->second;
    std::printf("ratio %s: %.2fx (goal >= 0.70x): NetClient %.1fk/s, raw TCP %.1fk/s", what, c["ratio"],
                c["netclient/s"] / 1000, c["raw/s"] / 1000);
    if (c.count("raw_blocking/s"))
      std::printf(", raw TCP with blocking ends %.1fk/s", c["raw_blocking/s"] / 1000);
    std::printf("\n");
  };
  show("NetClient, both transforms / raw TCP, waiting", "spin:0/transforms:1");
  show("NetClient, both transforms / raw TCP, spinning", "spin:1/transforms:1");
  show("NetClient, no transforms / raw TCP, waiting", "spin:0/transforms:0");
  return 0;
}
