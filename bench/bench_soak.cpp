// Native memory under packet traffic: the packet soak (one received 50-entry map per
// frame, read by a script that never collects by hand) with the collector told of native
// bytes and blind to them, in the same run. Each side runs in a child process of its own,
// so that one side's heap cannot hide the other's; the figure is the child's resident
// memory after the frames, less what it had before them.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "../tests/game/packet_soak.h"
#include "bench_support.h"
#include "platform/script_objects.h"

namespace {

const int kFrames = 20000;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Result {
  double grownMiB;
  double heldMiB;  // native bytes still held by script objects at the end
  double framesPerSecond;
};

Result runChild(bool accounting) {
  Result r{-1, -1, 0};
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    platform::script::setNativeAccounting(accounting);
    Result c{-1, -1, 0};
    {
      soak::Soak s;
      for (int i = 0; i < 100; ++i) s.frame();  // warm up: the state's own tables
      long before = residentKiB();
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) s.frame();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      c.grownMiB = static_cast<double>(residentKiB() - before) / 1024.0;
      c.heldMiB = static_cast<double>(platform::script::ownedBytes()) / (1024.0 * 1024.0);
      c.framesPerSecond = kFrames / secs;
    }
    ssize_t w = write(fds[1], &c, sizeof c);
    _exit(w == sizeof c ? 0 : 1);
  }
  ::close(fds[1]);
  if (read(fds[0], &r, sizeof r) != sizeof r) r = Result{-1, -1, 0};
  ::close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

void BM_PacketSoak(benchmark::State& st) {
  bool accounting = st.range(0) != 0;
  Result r{};
  for (auto _ : st) r = runChild(accounting);
  if (r.grownMiB < 0) {
    st.SkipWithError("child failed");
    return;
  }
  st.counters["rss_grown_MiB"] = r.grownMiB;
  st.counters["held_MiB"] = r.heldMiB;
  st.counters["frames_per_s"] = r.framesPerSecond;
  st.SetLabel(std::string(accounting ? "collector told" : "collector blind") + ", " +
              std::to_string(kFrames) + " frames");
}

// The cost of telling: one soak frame, in this process.
void BM_PacketSoakFrame(benchmark::State& st) {
  platform::script::setNativeAccounting(st.range(0) != 0);
  {
    soak::Soak s;
    for (auto _ : st) s.frame();
    st.SetItemsProcessed(st.iterations());
  }
  platform::script::setNativeAccounting(true);
}

}  // namespace

BENCHMARK(BM_PacketSoak)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketSoakFrame)->Arg(1)->Arg(0)->Iterations(20000);

BENCHMARK_MAIN();
