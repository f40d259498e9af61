// MD5 over 64 MiB against OpenSSL's MD5, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "utility/MD5.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<unsigned char>& input() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kSize);
    unsigned s = 7;
    for (auto& b : d) b = static_cast<unsigned char>((s = s * 1664525u + 1013904223u) >> 24);
    return d;
  }();
  return data;
}

void BM_Md5(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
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

BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (rep.rate.count("BM_Md5") && rep.rate.count("BM_OpenSslMd5"))
    std::printf("ratio MD5 / OpenSSL MD5 over 64 MiB: %.2fx (goal >= 0.9x)\n", rep.rate["BM_Md5"] / rep.rate["BM_OpenSslMd5"]);
  return 0;
}
