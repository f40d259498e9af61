// One zero-time-out dispatch() pass against a direct select() over the same set.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "network/Event/LinuxSelectOP.h"

using namespace service::network::event;

namespace {

// n socket pairs; the dispatcher watches one end of each for reading.
struct Pairs {
  // A failed socketpair() ends the loop early, so watched and peers keep equal length but may hold
  // fewer than n pairs. A ready run then falls short of the read count its last line asks for.
  explicit Pairs(int n) {
    for (int i = 0; i < n; ++i) {
      int sp[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) break;
      watched.push_back(sp[0]);
      peers.push_back(sp[1]);
    }
  }
  ~Pairs() {
    for (int fd : watched) close(fd);
    for (int fd : peers) close(fd);
  }
  // One byte waiting on every watched end (left there: each pass sees it again).
  void make_ready() {
    for (int fd : peers)
      if (write(fd, "x", 1) != 1) std::perror("write");
  }
  // Gives -1 for an empty set, which turns nfds = maxfd() + 1 into 0, so select() looks at
  // nothing.
  int maxfd() const {
    int m = -1;
    for (int fd : watched) m = fd > m ? fd : m;
    return m;
  }
  std::vector<int> watched, peers;
};

struct Counter : IEventListener {
  long reads = 0;
  // Counts in the return expression itself: the increment comes first, so the result is 1 from the
  // first call on.
  int DoRead(int, void*) override { return static_cast<int>(++reads > 0); }
  int DoWrite(int, void*) override { return -2; }
  void DoError(int, void*, int) override {}
};

void BM_Dispatch(benchmark::State& state, bool ready) {
  Pairs p(static_cast<int>(state.range(0)));
  if (ready) p.make_ready();
  IEventOP* op = CreateEventOP("select");
  Counter c;
  for (int fd : p.watched) {
    // Registered once, outside the timed loop. The final count holds only if the registration
    // survives every pass, hence the persist flag.
    op->insert(stEvArg(fd, EVENT_READ | EVENT_PERSIST));
    op->addEventListener(fd, &c);
  }
  for (auto _ : state) {
    timeval tv{0, 0};
    benchmark::DoNotOptimize(op->dispatch(&tv));
  }
  // Done by hand while p is still in scope, so the dispatcher is gone before the destructor of p
  // closes the descriptors it watched.
  DestroyEventOP(op);
  // The bytes are never read, so each pass must report every descriptor: 1000 iterations over 16
  // pairs need at least 16000 reads. Idle runs have nothing to check.
  if (ready && c.reads < static_cast<long>(state.iterations()) * state.range(0)) state.SkipWithError("missed events");
}

// What a caller would write by hand: rebuild the set, select, walk the ready ones.
void BM_Select(benchmark::State& state, bool ready) {
  Pairs p(static_cast<int>(state.range(0)));
  if (ready) p.make_ready();
  fd_set watched;
  FD_ZERO(&watched);
  for (int fd : p.watched) FD_SET(fd, &watched);
  int nfds = p.maxfd() + 1;
  Counter c;
  for (auto _ : state) {
    // select() overwrites the set with the ready descriptors, so each pass starts from a copy.
    // That copy belongs to the measured cost.
    fd_set rd = watched;
    timeval tv{0, 0};
    int n = select(nfds, &rd, nullptr, nullptr, &tv);
    // Skipped on 0 (idle) and on -1, where the contents of rd mean nothing.
    if (n > 0)
      for (int fd : p.watched)
        if (FD_ISSET(fd, &rd)) c.DoRead(fd, nullptr);
    benchmark::DoNotOptimize(n);
  }
  if (ready && c.reads < static_cast<long>(state.iterations()) * state.range(0)) state.SkipWithError("missed events");
}

// Starts with a bare Arg so that it can follow the arrow below. 256 pairs open 512 descriptors;
// fd_set takes numbers below FD_SETSIZE (1024 on Linux), which limits larger counts.
#define COUNTS Arg(1)->Arg(16)->Arg(256)
BENCHMARK_CAPTURE(BM_Select, idle, false)->COUNTS;
BENCHMARK_CAPTURE(BM_Dispatch, idle, false)->COUNTS;
BENCHMARK_CAPTURE(BM_Select, ready, true)->COUNTS;
BENCHMARK_CAPTURE(BM_Dispatch, ready, true)->COUNTS;

}  // namespace

int main(int argc, char** argv) {
  bench::Collector rep(bench::Measure::RealTime);
  bench::run(&argc, argv, &rep);
  for (const char* kind : {"idle", "ready"}) {
    for (const char* n : {"1", "16", "256"}) {
      double d = rep.get(std::string("BM_Dispatch/") + kind + "/" + n);
      double s = rep.get(std::string("BM_Select/") + kind + "/" + n);
      if (d > 0 && s > 0)
        std::printf("ratio dispatch / select, %s, %s descriptors: %.2fx (%.0f ns vs %.0f ns)\n", kind, n,
                    d / s, d, s);
    }
  }
  return 0;
}
