// MemPool against glibc malloc/free for pool-sized chunks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/MemPool.h"
#include "platform/syslog.h"

namespace {
// Chunks held at once in the batch runs. 64 stays well below the 256 chunks of a page, so a batch
// fits into the page for its size.
const int kBatch = 64;

// A pool of 8 pages (32 .. 4096 bytes), 256 chunks each; its set-up lines are not measured.
service::MemPool& pool() {
  // Built on first use and never deleted. All pool benchmarks share it, so the free lists one
  // leaves behind are what the next one starts with.
  static service::MemPool* p = [] {
    // Set before the constructor, so that its log lines are dropped as well as those of
    // initialize().
    platform::setSysLogSink([](const platform::LogLine&) {});
    auto* mp = new service::MemPool();
    mp->initialize(8, 256);
    platform::setSysLogSink(nullptr);
    return mp;
  }();
  return *p;
}

void MemPool_AllocFree(benchmark::State& state) {
  const unsigned size = unsigned(state.range(0));
  service::MemPool& mp = pool();
  for (auto _ : state) {
    void* p = mp.alloc(size);
    benchmark::DoNotOptimize(p);
    // At most one chunk is out at a time, so this measures the shortest path through the pool.
    mp.free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void Malloc_AllocFree(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    // Lets the pointer escape; otherwise the compiler may remove the malloc/free pair altogether.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// A batch held at once, given back newest first (the order a stack of buffers returns).
void MemPool_Batch(benchmark::State& state) {
  const unsigned size = unsigned(state.range(0));
  service::MemPool& mp = pool();
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) held[i] = mp.alloc(size);
    benchmark::DoNotOptimize(held);
    for (int i = kBatch - 1; i >= 0; --i) mp.free(held[i]);
  }
  // Each iteration counts as 64 pairs, which keeps the rate comparable with the single-chunk runs.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Malloc_Batch(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) held[i] = std::malloc(size);
    benchmark::DoNotOptimize(held);
    // Same release order as the pool's batch, so the two differ only in the allocator.
    for (int i = kBatch - 1; i >= 0; --i) std::free(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same batch given back oldest first: the sorted free list walks further.
void MemPool_BatchFifo(benchmark::State& state) {
  const unsigned size = unsigned(state.range(0));
  service::MemPool& mp = pool();
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) held[i] = mp.alloc(size);
    benchmark::DoNotOptimize(held);
    for (int i = 0; i < kBatch; ++i) mp.free(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Malloc_BatchFifo(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  void* held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) held[i] = std::malloc(size);
    benchmark::DoNotOptimize(held);
    // Oldest first, as in the pool's run, to keep the comparison even.
    for (int i = 0; i < kBatch; ++i) std::free(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
}  // namespace

// With sizes doubling from 32, these are the first, fourth and last of the eight pages: 32, 256
// and 4096 bytes.
BENCHMARK(MemPool_AllocFree)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(Malloc_AllocFree)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(MemPool_Batch)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(Malloc_Batch)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(MemPool_BatchFifo)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(Malloc_BatchFifo)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK_MAIN();
