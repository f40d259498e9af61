// The client connection against the plain socket: a ping-pong of one 200-byte
// message with both transforms on (NetClient to game-server) against a raw TCP
// ping-pong of the same bytes (blocking socket to an echo process), and
// game-load runs with 1, 10 and 100 clients.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NetClient.h"
#include "SmartData.h"
#include "base/Buffer.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

namespace {

const int kMessageBytes = 200;

// A packed 200-byte message: a map of two integers and a 163-byte string.
codec::SmartData message() {
  std::string payload(kMessageBytes - 37, '\0');
  uint32_t x = 0x2545F491u;
  for (char& c : payload) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  codec::SDMap m;
  m[codec::MapKey(1)] = codec::SmartData(0);
  m[codec::MapKey(2)] = codec::SmartData(1);
  m[codec::MapKey(3)] = codec::SmartData(payload);
  return codec::SmartData(m);
}

std::string wireBytes(const codec::SmartData& m) {
  codec::CodecCook cook;
  cook.Init();
  service::CBuffer out;
  cook.Encode(m, &out);
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
}

// game-server as a child; its first line names the port.
struct Child {
  pid_t pid = -1;
  int port = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool startServer(Child& child, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return false;
  std::string bin = std::string(GR_BIN_DIR) + "/game-server";
  std::vector<std::string> all = {bin, "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  unsigned a, b, d, e, port;
  if (sscanf(line.c_str(), "listening %u.%u.%u.%u:%u", &a, &b, &d, &e, &port) != 5) return false;
  child.port = static_cast<int>(port);
  return true;
}

class Counter : public NetClientDelegate {
 public:
  void OnConnError(int code) override { last = code; ++events; }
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

void BM_PingPongNetClient(benchmark::State& state) {
  Child server;
  const bool spin = state.range(0) != 0;
  std::vector<std::string> args;
  if (state.range(1) != 0) args = {"--compress", "--crypt"};
  if (!startServer(server, args)) {
    state.SkipWithError("game-server did not start");
    return;
  }
  NetClient client;
  Counter d;
  client.SetDelegate(&d);
  if (client.Connect("127.0.0.1", server.port, -1, 1) != 1) {
    state.SkipWithError("connect failed");
    return;
  }
  while (d.events == 0) {
    waitReadable(client.GetSocket());
    client.process();
  }
  if (d.last != 0) {
    state.SkipWithError("handshake failed");
    return;
  }
  const codec::SmartData msg = message();
  for (auto _ : state) {
    const size_t want = d.messages + 1;
    client.Send(msg, 1);
    while (d.messages < want && client.GetState() == NetClient::STATE_READY) {
      if (!spin) waitReadable(client.GetSocket());
      client.process();
    }
  }
  if (!(d.echo == msg)) state.SkipWithError("echo differs");
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  client.close();
}

// The peer: a process that echoes every byte on one blocking connection.
void BM_PingPongRawTcp(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  pid_t pid = fork();
  if (pid == 0) {
    int c = accept(lfd, nullptr, nullptr);
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buf[65536];
    for (;;) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) _exit(0);
      if (send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) _exit(1);
    }
  }
  close(lfd);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string bytes = wireBytes(message());
  std::vector<char> back(bytes.size());
  const int flags = state.range(0) != 0 ? MSG_DONTWAIT : 0;
  for (auto _ : state) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < back.size()) {
      ssize_t r = recv(fd, back.data() + got, back.size() - got, flags);
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
      if (r > 0) got += static_cast<size_t>(r);
    }
  }
  if (std::string(back.begin(), back.end()) != bytes) state.SkipWithError("echo differs");
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  close(fd);
  waitpid(pid, nullptr, 0);
}

// spin 0: wait for the socket (poll, then one process(); recv blocks); spin 1: no
// waiting (process() back to back, as a frame loop at full speed; recv MSG_DONTWAIT).
BENCHMARK(BM_PingPongNetClient)
    ->ArgNames({"spin", "transforms"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPongRawTcp)->ArgName("spin")->Arg(0)->Arg(1)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// game-load with N clients x 10,000 messages against game-server, both transforms on.
void BM_GameLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Child server;
    if (!startServer(server, {"--compress", "--crypt"})) {
      state.SkipWithError("game-server did not start");
      return;
    }
    std::string cmd = std::string(GR_BIN_DIR) + "/game-load --port " + std::to_string(server.port) + " --clients " +
                      std::to_string(clients) + " --messages 10000 --size 200 --timeout 600";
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

BENCHMARK(BM_GameLoad)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("round_trips/s");
      if (it != r.counters.end()) rate[r.run_name.str()] = it->second;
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
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    const std::string sfx = "/iterations:10000/real_time";
    if (rep.rate.count(a + sfx) && rep.rate.count(b + sfx) && rep.rate[b + sfx] > 0)
      std::printf("ratio %s: %.2fx (goal >= 0.70x)\n", what, rep.rate[a + sfx] / rep.rate[b + sfx]);
  };
  ratio("NetClient, both transforms / raw TCP, waiting", "BM_PingPongNetClient/spin:0/transforms:1", "BM_PingPongRawTcp/spin:0");
  ratio("NetClient, both transforms / raw TCP, spinning", "BM_PingPongNetClient/spin:1/transforms:1", "BM_PingPongRawTcp/spin:1");
  ratio("NetClient, no transforms / raw TCP, waiting", "BM_PingPongNetClient/spin:0/transforms:0", "BM_PingPongRawTcp/spin:0");
  return 0;
}
