// CBuffer against libevent's evbuffer: append a batch of records, then consume
// them one record at a time, for 16-, 256- and 4096-byte records.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <cstring>
#include <vector>

#include "base/Buffer.h"

namespace {
// About 16 KiB per batch (below the shrink threshold), at least 4 records.
int recordsFor(size_t size) {
  return int(16384 / size);
}

// Records are taken from (and copied out to) successive places of a 1 MiB
// stream, so the copies meet every alignment instead of one lucky or unlucky
// address pair (some CPUs copy far slower at a few source/destination offsets).
class Stream {
 public:
  explicit Stream(size_t size) : m_data((1 << 20) + size), m_size(size) {
    for (size_t i = 0; i < m_data.size(); ++i) m_data[i] = char('a' + i % 23);
  }
  char* next() {
    char* p = m_data.data() + m_pos;
    m_pos += m_size + 24;  // the offset between copies drifts by 24 bytes a record
    if (m_pos + m_size > m_data.size()) m_pos %= 4096;
    return p;
  }

 private:
  std::vector<char> m_data;
  size_t m_size;
  size_t m_pos = 0;
};

void CBuffer_AddDrain(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int n = recordsFor(size);
  Stream src(size);
  service::CBuffer buf;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) buf.Add(src.next(), size);
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(*buf.Peek<unsigned char>(0));
      buf.Drain(size);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(size));
}

void Evbuffer_AddDrain(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int n = recordsFor(size);
  Stream src(size);
  evbuffer* buf = evbuffer_new();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) evbuffer_add(buf, src.next(), size);
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(*evbuffer_pullup(buf, 1));
      evbuffer_drain(buf, size);
    }
  }
  evbuffer_free(buf);
  state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(size));
}

void CBuffer_AddRemove(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int n = recordsFor(size);
  Stream src(size), sink(size);
  service::CBuffer buf;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) buf.Add(src.next(), size);
    for (int i = 0; i < n; ++i) buf.Remove(sink.next(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(size));
}

void Evbuffer_AddRemove(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int n = recordsFor(size);
  Stream src(size), sink(size);
  evbuffer* buf = evbuffer_new();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) evbuffer_add(buf, src.next(), size);
    for (int i = 0; i < n; ++i) evbuffer_remove(buf, sink.next(), size);
    benchmark::ClobberMemory();
  }
  evbuffer_free(buf);
  state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(size));
}
}  // namespace

BENCHMARK(CBuffer_AddDrain)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Evbuffer_AddDrain)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(CBuffer_AddRemove)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(Evbuffer_AddRemove)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_MAIN();
