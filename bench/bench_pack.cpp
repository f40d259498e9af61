// Resource pack: every entry of a 64 MiB pack (entries of 1 KiB to 1 MiB) through
// decryptFileFromData and through the file reader the game boots with (decryptFile, from
// the page cache) against memcpy of the same bytes, and lookups in a 10,000-entry table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/FilePacket.h"
#include "bench_support.h"

namespace {

// A finished pack held in memory along with what went into it. names and sizes run in parallel, in
// the order the entries were written, and total sums the entry sizes only, so it is smaller than
// bytes.size() by whatever else the file holds.
struct Pack {
  std::vector<std::string> names;
  std::vector<unsigned long> sizes;
  std::vector<unsigned char> bytes;  // the pack file
  unsigned long long total = 0;
};

// Writes the entries with the real writer and reads the file back.
class Builder : public FilePacket {
 public:
  // Source path on disk first, name inside the pack second.
  std::vector<std::pair<std::string, std::string>> files;
  // Ignores the path it is given and writes the listed files in list order, which keeps the pack
  // in step with names and sizes.
  void cryptoPath(std::string, FILE* out) override {
    for (auto& f : files) cryptoFile(f.first, f.second, out);
  }
};

Pack build(const std::vector<unsigned long>& sizes) {
  // A writable array, because mkdtemp() replaces the X characters in place.
  char templ[] = "/tmp/gr-bench-pack-XXXXXX";
  std::string dir = ::mkdtemp(templ);
  Pack p;
  Builder b;
  // Fixed seed, so every run packs the same content.
  std::mt19937 rng(7);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string src = dir + "/f" + std::to_string(i);
    std::string content(sizes[i], '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the writer reads it.
    std::ofstream(src, std::ios::binary) << content;
    // Spreads the entries over 37 directories; the index in the file name keeps names unique.
    // Entry 40 becomes res/dir3/file40.bin.
    std::string name = "res/dir" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".bin";
    b.files.push_back({src, name});
    p.names.push_back(name);
    p.sizes.push_back(sizes[i]);
    p.total += sizes[i];
  }
  std::string out = dir + "/data.scp";
  b.cryptoSrc({"all"}, out);
  std::ifstream in(out, std::ios::binary);
  // The whole pack is in memory before the directory is removed below.
  p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::system(("rm -rf '" + dir + "'").c_str());
  return p;
}

const Pack& bigPack() {
  static Pack p = [] {
    std::vector<unsigned long> sizes;
    std::mt19937 rng(42);
    unsigned long long sum = 0;
    const unsigned long long target = 64ull << 20;
    while (sum < target) {
      // Log-uniform between 1 KiB and 1 MiB.
      double e = std::uniform_real_distribution<double>(10, 20)(rng);
      // With e uniform in 10 to 20, each doubling of size is equally likely: as many entries fall
      // between 1 and 2 KiB as between 512 KiB and 1 MiB.
      unsigned long n = static_cast<unsigned long>(std::pow(2.0, e));
      if (sum + n > target) n = static_cast<unsigned long>(target - sum);
      // Applied after the trim, so the last entry may pass the target: with 500 bytes left, n
      // becomes 500, then 1024, and the sum ends 524 over. The excess is at most 1023 bytes.
      if (n < 1024) n = 1024;
      sizes.push_back(n);
      sum += n;
    }
    return build(sizes);
  }();
  return p;
}

const Pack& manyPack() {
  // Entries of only 32 bytes, so the cost of the table outweighs that of the content.
  static Pack p = build(std::vector<unsigned long>(10000, 32));
  return p;
}

std::unique_ptr<FilePacket> load(const Pack& p) {
  auto f = std::make_unique<FilePacket>();
  // A fresh copy for each call, since the pack is const and shared between benchmarks. The array
  // is handed to the FilePacket and not deleted here.
  unsigned char* data = new unsigned char[p.bytes.size()];
  std::memcpy(data, p.bytes.data(), p.bytes.size());
  f->decryptFileHeadFromData(data, p.bytes.size());
  return f;
}

void BM_ReadAllEntries(benchmark::State& state) {
  const Pack& p = bigPack();
  auto f = load(p);
  for (auto _ : state) {
    for (const std::string& name : p.names) {
      unsigned long n = 0;
      unsigned char* d = f->decryptFileFromData(name, &n);
      benchmark::DoNotOptimize(d);
      // The caller owns the returned array; freeing it is part of the measured time, as in the
      // memcpy run.
      delete[] d;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.total));
  state.counters["entries"] = static_cast<double>(p.names.size());
}

// The run-time reader: only the table in memory, each entry read from the file.
void BM_ReadAllEntriesFromFile(benchmark::State& state) {
  const Pack& p = bigPack();
  char templ[] = "/tmp/gr-bench-packfile-XXXXXX";
  // mkstemp() writes the real name into templ, which is then used to open and to unlink the file.
  int fd = ::mkstemp(templ);
  // One write() must take the whole pack; a short count is treated as a failure.
  if (fd < 0 || ::write(fd, p.bytes.data(), p.bytes.size()) != static_cast<ssize_t>(p.bytes.size())) {
    state.SkipWithError("cannot write the pack file");
    return;
  }
  ::close(fd);
  FilePacket f;
  f.decryptFileHead(templ);
  ::unlink(templ);  // the reader keeps it open
  for (auto _ : state) {
    for (const std::string& name : p.names) {
      unsigned long n = 0;
      unsigned char* d = f.decryptFile(name, &n);
      benchmark::DoNotOptimize(d);
      delete[] d;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.total));
}

// The peer: a new buffer per entry and memcpy of its bytes, as a plain unscrambled archive would do.
void BM_MemcpyAllEntries(benchmark::State& state) {
  const Pack& p = bigPack();
  // Entries are copied back to back from byte 8 of the file, off being the sum of the sizes before
  // the current one.
  const unsigned char* src = p.bytes.data() + 8;
  for (auto _ : state) {
    size_t off = 0;
    for (unsigned long n : p.sizes) {
      unsigned char* d = new unsigned char[n + 1];
      std::memcpy(d, src + off, n);
      d[n] = 0;
      // Keeps the compiler from dropping a copy that nobody reads.
      benchmark::DoNotOptimize(d);
      delete[] d;
      off += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.total));
}

void BM_LookupHit(benchmark::State& state) {
  const Pack& p = manyPack();
  auto f = load(p);
  std::mt19937 rng(1);
  std::vector<std::string> order = p.names;
  // Shuffled so that lookups do not follow the order of the table.
  std::shuffle(order.begin(), order.end(), rng);
  size_t i = 0;
  for (auto _ : state) {
    unsigned long n = 0;
    // Wraps to the start after 10,000 lookups. A hit also produces the 32-byte entry, so the
    // figure covers more than the search.
    unsigned char* d = f->decryptFileFromData(order[i++ % order.size()], &n);
    benchmark::DoNotOptimize(d);
    delete[] d;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LookupMiss(benchmark::State& state) {
  const Pack& p = manyPack();
  auto f = load(p);
  std::vector<std::string> misses;
  // The added letter makes each name end in .binx, which no entry does. k * 7 reaches 6993 at
  // most, so the 1000 names are all different.
  for (size_t k = 0; k < 1000; ++k) misses.push_back(p.names[k * 7 % p.names.size()] + "x");
  size_t i = 0;
  for (auto _ : state) {
    unsigned long n = 0;
    benchmark::DoNotOptimize(f->decryptFileFromData(misses[i++ % misses.size()], &n));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LoadTable10k(benchmark::State& state) {
  const Pack& p = manyPack();
  // Each pass includes copying the pack and destroying the reader, not just parsing the table.
  for (auto _ : state) benchmark::DoNotOptimize(load(p));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.names.size()));
}

BENCHMARK(BM_ReadAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllEntriesFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupHit);
BENCHMARK(BM_LookupMiss);
BENCHMARK(BM_LoadTable10k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Compares byte rates, which the three read benchmarks report over the same total; the lookup
  // and table runs report items and take no part in the ratios.
  bench::Collector rep(bench::Measure::BytesPerSecond);
  bench::run(&argc, argv, &rep);
  bench::printRatio(rep, "BM_ReadAllEntries", "BM_MemcpyAllEntries", "decryptFileFromData / memcpy",
                    "(goal >= 0.25x)");
  bench::printRatio(rep, "BM_ReadAllEntriesFromFile", "BM_MemcpyAllEntries", "decryptFile / memcpy", "");
  return 0;
}
