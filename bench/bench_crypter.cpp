// The crypters' buffer and in-place forms against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Crypt/FastCrypter.h"
#include "Crypt/TinyCrypter.h"
#include "base/Buffer.h"
#include "bench_support.h"

namespace {

const size_t kDrainAt = 1 << 16;

const std::vector<unsigned char>& input(size_t n) {
  static std::map<size_t, std::vector<unsigned char>> cache;
  auto& v = cache[n];
  if (v.empty()) {
    std::mt19937 rng(5);
    v.resize(n);
    for (auto& c : v) c = static_cast<unsigned char>(rng());
  }
  return v;
}

template <typename C, bool Decrypt>
void BM_Buffer(benchmark::State& state) {
  const auto& in = input(static_cast<size_t>(state.range(0)));
  C c;
  const unsigned char code[4] = {1, 2, 3, 4};
  c.set_code(code, 4);
  service::CBuffer out;
  out._set_shrink_threshold(1 << 22);  // keep the storage between rounds
  for (auto _ : state) {
    size_t len = in.size();
    int r = Decrypt ? c.decrypt(in.data(), len, &out) : c.encrypt(in.data(), len, &out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.addr(0));
    // Output piles up and is taken in bulk, as a session's send buffer is.
    if (out.GetLength() >= kDrainAt) out.Drain(static_cast<size_t>(-1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

// The same bytes appended to a buffer: the copy the buffer forms stand in for.
void BM_BufferAdd(benchmark::State& state) {
  const auto& in = input(static_cast<size_t>(state.range(0)));
  service::CBuffer out;
  out._set_shrink_threshold(1 << 22);
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.Add(in.data(), in.size()));
    if (out.GetLength() >= kDrainAt) out.Drain(static_cast<size_t>(-1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

void BM_FastInPlace(benchmark::State& state) {
  std::vector<unsigned char> buf = input(static_cast<size_t>(state.range(0)));
  service::CFastCrypter c;
  const unsigned char code[4] = {1, 2, 3, 4};
  c.set_code(code, 4);
  for (auto _ : state) {
    size_t len = buf.size();
    c.encrypt(reinterpret_cast<char*>(buf.data()), len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buf.size());
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Source and destination half a page apart: memcpy's favourable case, never 4 KiB aliasing.
  // Room for up to a page of alignment, the source's whole pages, the half page and the copy.
  const size_t pages = ((n + 4095) / 4096) * 4096;
  std::vector<unsigned char> area(4096 + pages + 2048 + n);
  unsigned char* src = area.data() + (4096 - reinterpret_cast<uintptr_t>(area.data()) % 4096);
  unsigned char* dst = src + pages + 2048;
  std::memcpy(src, input(n).data(), n);
  for (auto _ : state) {
    std::memcpy(dst, src, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

#define SIZES Arg(256)->Arg(16384)->Arg(1 << 20)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_BufferAdd)->SIZES;
BENCHMARK_TEMPLATE(BM_Buffer, service::CTinyCrypter, false)->Name("BM_TinyEncrypt")->SIZES;
BENCHMARK_TEMPLATE(BM_Buffer, service::CTinyCrypter, true)->Name("BM_TinyDecrypt")->SIZES;
BENCHMARK_TEMPLATE(BM_Buffer, service::CFastCrypter, false)->Name("BM_FastEncrypt")->SIZES;
BENCHMARK(BM_FastInPlace)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  bench::Collector rep(bench::Measure::BytesPerSecond);
  bench::run(&argc, argv, &rep);
  for (const char* size : {"256", "16384", "1048576"})
    for (const char* name :
         {"BM_BufferAdd", "BM_TinyEncrypt", "BM_TinyDecrypt", "BM_FastEncrypt", "BM_FastInPlace"})
      bench::printRatio(rep, std::string(name) + "/" + size, std::string("BM_Memcpy/") + size,
                        std::string(name) + " / memcpy, " + size + " bytes", "(goal >= 0.20x)");
  return 0;
}
