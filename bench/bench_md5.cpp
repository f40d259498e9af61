// MD5 over 64 MiB against OpenSSL's MD5, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <vector>

#include "bench_support.h"
#include "utility/MD5.h"

namespace {

// 67,108,864 bytes, hashed whole in every iteration by both functions, so their byte rates compare
// directly.
constexpr size_t kSize = 64u << 20;

const std::vector<unsigned char>& input() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kSize);
    unsigned s = 7;
    // Unsigned arithmetic wraps by definition, and the fixed seed gives the same bytes in every
    // run. The top byte is used because the low bits of such a generator repeat quickly.
    for (auto& b : d) b = static_cast<unsigned char>((s = s * 1664525u + 1013904223u) >> 24);
    return d;
  }();
  return data;
}

void BM_Md5(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    // The class keyword is needed: the OpenSSL header declares a function MD5, which hides the
    // class of that name.
    class MD5 m(in.data(), in.size());
    benchmark::DoNotOptimize(m.digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

// OpenSSL 3 keeps the low-level MD5 calls (deprecated, not removed): the fastest path it has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSslMd5(benchmark::State& state) {
  const auto& in = input();
  unsigned char out[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, in.data(), in.size());
    MD5_Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
#pragma GCC diagnostic pop

// One pass handles 64 MiB, so the default time would allow few iterations; two seconds steady the
// average.
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  bench::Collector rep(bench::Measure::BytesPerSecond, bench::Key::Function);
  bench::run(&argc, argv, &rep);
  bench::printRatio(rep, "BM_Md5", "BM_OpenSslMd5", "MD5 / OpenSSL MD5 over 64 MiB", "(goal >= 0.9x)");
  return 0;
}
