// game-server across cores: messages/s with both transforms on for 1, 2, 4 and 8
// event loops, in one run. The load comes from driver threads that cost far less per
// message than the server: every connection sends the same precomputed stream (the
// client's handshake, then compress(encrypt(messages)) as the client would send it)
// and checks each echo by decoding it with a peer stage and comparing bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SmartData.h"
#include "base/Buffer.h"
#include "bench_messages.h"
#include "bench_process.h"
#include "bench_support.h"
#include "codec_cook.h"
#include "datactrl.h"
#include "handshake.h"
#include "platform/syslog.h"

namespace {

const int kMessageBytes = 200;
const int kMessages = 3000;    // per connection
const int kConnsPerLoop = 16;  // connections per server thread
const int kWindow = 8;         // messages in flight per connection
const int kDrivers = 2;        // driver threads

class Stage : public codec::DataCtrller {
 public:
  size_t ReadData(service::CBuffer*) override { return 0; }
  size_t WriteData(service::CBuffer*) override { return 0; }
};

// What every connection sends and expects back.
struct Script {
  std::string wire;          // handshake, then the transformed messages
  std::vector<size_t> ends;  // wire offset after message i
  std::string plain;         // the packed messages, as the echoes decode to
};

Script makeScript() {
  Script s;
  service::CBuffer hs;
  codec::HandShake mine;
  mine.Pack(&hs);
  s.wire.assign(reinterpret_cast<const char*>(static_cast<const unsigned char*>(hs)), hs.GetLength());
  Stage tx;
  tx.Init(codec::DataCtrller::kModeOn, codec::DataCtrller::kModeOn);
  tx.Begin();
  codec::CodecCook cook;
  cook.Init();
  uint32_t x = 0x2545F491u;
  for (int i = 0; i < kMessages; ++i) {
    service::CBuffer packed, out;
    cook.Encode(bench::echoMessage(i, kMessageBytes, x), &packed);
    s.plain.append(reinterpret_cast<const char*>(static_cast<const unsigned char*>(packed)),
                   packed.GetLength());
    size_t len = packed.GetLength();
    tx._PackData(packed.addr(0), len, &out);
    s.wire.append(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
    s.ends.push_back(s.wire.size());
  }
  return s;
}

struct Conn {
  int fd = -1;
  size_t sentWire = 0;                    // wire bytes written
  int sent = 0;                           // messages whose bytes are all written
  size_t got = 0;                         // echoed plain bytes checked
  size_t skip = codec::HandShake::kSize;  // server handshake bytes still to skip
  Stage rx;
  service::CBuffer plain;
  bool done = false;
};

// One driver thread: its connections until every echo is back; false on a fault.
bool drive(const Script& sc, int port, int conns, std::atomic<bool>* failed) {
  const size_t total = sc.plain.size();
  int ep = epoll_create1(0);
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) {
    std::unique_ptr<Conn> c(new Conn());
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int on = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->rx.Init(codec::DataCtrller::kModeOn, codec::DataCtrller::kModeOn);
    c->rx.Begin();
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    cs.push_back(std::move(c));
  }
  // The handshake and the first window.
  auto topUp = [&](Conn* c) {
    int echoed = static_cast<int>(c->got / kMessageBytes);
    int want = std::min(kMessages, echoed + kWindow);
    if (want <= c->sent) return true;
    size_t end = sc.ends[want - 1];
    while (c->sentWire < end) {
      ssize_t w = send(c->fd, sc.wire.data() + c->sentWire, end - c->sentWire, MSG_NOSIGNAL);
      if (w <= 0) return false;  // the socket buffer always takes a window here
      c->sentWire += static_cast<size_t>(w);
    }
    c->sent = want;
    return true;
  };
  for (auto& c : cs)
    if (!topUp(c.get())) return false;
  int left = conns;
  std::vector<char> buf(65536);
  epoll_event evs[64];
  while (left > 0 && !failed->load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, evs, 64, 1000);
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      ssize_t r = read(c->fd, buf.data(), buf.size());
      if (r <= 0) return false;
      const char* p = buf.data();
      size_t len = static_cast<size_t>(r);
      size_t sk = std::min(c->skip, len);
      c->skip -= sk;
      p += sk;
      len -= sk;
      if (len == 0) continue;
      if (c->rx._UnpackData(p, len, &c->plain) == static_cast<size_t>(-1)) return false;
      size_t have = c->plain.GetLength();
      if (c->got + have > total ||
          memcmp(static_cast<const unsigned char*>(c->plain), sc.plain.data() + c->got, have) != 0)
        return false;
      c->got += have;
      c->plain.Drain(have);
      if (c->got == total) {
        c->done = true;
        --left;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
      } else if (!topUp(c)) {
        return false;
      }
    }
  }
  for (auto& c : cs) close(c->fd);
  close(ep);
  return left == 0;
}

double ownCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const Script& script() {
  static const Script s = makeScript();
  return s;
}

// Counters: messages/s echoed, and the CPU microseconds per message of the server and
// of the drivers (which must stay well below the server's for the figure to be the server's).
void BM_ServerThreads(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  const Script& sc = script();
  for (auto _ : state) {
    bench::Child server;
    if (!bench::startServer(server, {"--compress", "--crypt", "--threads", std::to_string(loops)}, true)) {
      state.SkipWithError("game-server did not start");
      return;
    }
    const int conns = kConnsPerLoop * loops;
    std::atomic<bool> failed{false};
    const double cpu0 = server.cpuSeconds(), drivers0 = ownCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int d = 0; d < kDrivers; ++d) {
      int mine = conns / kDrivers + (d < conns % kDrivers ? 1 : 0);
      ts.emplace_back([&, mine] {
        if (!drive(sc, server.port, mine, &failed)) failed = true;
      });
    }
    for (std::thread& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = server.cpuSeconds() - cpu0, drivers = ownCpuSeconds() - drivers0;
    if (failed) {
      state.SkipWithError("an echo was lost or differs");
      return;
    }
    const double messages = static_cast<double>(conns) * kMessages;
    state.counters["msg/s"] = messages / secs;
    state.counters["server_cpu_us/msg"] = cpu * 1e6 / messages;
    state.counters["drivers_cpu_us/msg"] = drivers * 1e6 / messages;
    state.counters["connections"] = conns;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
  }
}

BENCHMARK(BM_ServerThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::setSysLogSink(nullptr);
  signal(SIGPIPE, SIG_IGN);
  bench::Collector rep(bench::Measure::ItemsPerSecond);
  bench::run(&argc, argv, &rep);
  const std::string one = "BM_ServerThreads/threads:1/iterations:1/real_time";
  for (int n : {2, 4, 8}) {
    const std::string name = "BM_ServerThreads/threads:" + std::to_string(n) + "/iterations:1/real_time";
    char note[64];
    snprintf(note, sizeof note, "(goal >= %.1fx)", 0.8 * n);
    bench::printRatio(rep, name, one, std::to_string(n) + " server threads / 1", note);
  }
  return 0;
}
