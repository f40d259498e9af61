// Loading a 50 MB table (100,000 rows, 40 columns, some quoted fields) into a CsvFile,
// against parsing the same file with libcsv, in the same run.
#include <benchmark/benchmark.h>
#include <csv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "csv/CsvFile.h"

namespace {

// Data rows only: the header line comes on top, so a parser that counts it sees 100,001.
constexpr int kRows = 100000;
constexpr int kCols = 40;

// A table of about 50 MB, written once per run.
const std::string& tablePath() {
  static std::string path;
  if (!path.empty()) return path;
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps runs going on at the same time from sharing a file; an unset or empty
  // TMPDIR falls back to /tmp.
  path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_csv_" + std::to_string(getpid()) + ".csv";
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int c = 0; c < kCols; ++c) line += (c ? ",col" : "id") + (c ? std::to_string(c) : std::string());
  out << line << "\n";
  // A fixed seed and wrapping unsigned arithmetic give the same table on every run, so results
  // stay comparable.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int r = 1; r <= kRows; ++r) {
    line = std::to_string(r);
    for (int c = 1; c < kCols; ++c) {
      line += ',';
      switch (c % 8) {
        case 0:  // quoted, with a comma and doubled quotes
          // A draw of 57 writes "name 57, ""x"" lv", which parses to name 57, "x" lv as one field.
          // Columns 8, 16, 24 and 32 take this form.
          line += "\"name " + std::to_string(next() % 1000) + ", \"\"x\"\" lv\"";
          break;
        case 1:
        case 4:
          line += std::to_string(next() % 1000000);
          break;
        case 2:
          line += std::to_string(next() % 100) + "." + std::to_string(next() % 100);
          break;
        case 3:
          line += "item_description_" + std::to_string(next() % 10);
          break;
        case 5:
          line += "1,2,3";
          line.back() = static_cast<char>('0' + next() % 10);
          break;
        default:
          line += "text" + std::to_string(next() % 100000);
      }
    }
    out << line << "\r\n";
  }
  out.close();
  // Registered after the static path is constructed, so at exit the handler runs before that
  // string is destroyed.
  std::atexit([] { std::remove(path.c_str()); });
  return path;
}

long fileSize() {
  FILE* f = std::fopen(tablePath().c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n;
}

void BM_CsvFileLoad(benchmark::State& state) {
  // Fetched before the loop so that writing the table is not timed.
  const std::string& path = tablePath();
  for (auto _ : state) {
    // On the heap so that the delete below can fall inside the paused section: only loading is
    // timed.
    CsvFile* t = new CsvFile(path.c_str());
    benchmark::DoNotOptimize(t->size());
    if (t->size() != kRows) state.SkipWithError("wrong row count");
    state.PauseTiming();
    delete t;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fileSize());
}

struct Counts {
  size_t fields = 0, rows = 0, bytes = 0;
};

// Adds up lengths without copying the field, so the baseline carries almost no cost beyond
// parsing.
void onField(void*, size_t len, void* data) {
  Counts* c = static_cast<Counts*>(data);
  ++c->fields;
  c->bytes += len;
}

void onRow(int, void* data) { ++static_cast<Counts*>(data)->rows; }

// libcsv over the same bytes, read whole from the file as the table loader does.
void BM_LibcsvParse(benchmark::State& state) {
  const std::string& path = tablePath();
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<char> data(static_cast<size_t>(n));
    size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    csv_parser p;
    csv_init(&p, 0);
    Counts counts;
    csv_parse(&p, data.data(), got, onField, onRow, &counts);
    // Flushes a last row that lacks a line end, so it must precede csv_free; this table ends in
    // CRLF and leaves nothing to flush.
    csv_fini(&p, onField, onRow, &counts);
    csv_free(&p);
    benchmark::DoNotOptimize(counts.fields);
    // The header counts as a row here. With options 0, libcsv adds no empty row for the LF after a
    // CR.
    if (counts.rows != kRows + 1) state.SkipWithError("wrong row count");
  }
  state.SetBytesProcessed(state.iterations() * fileSize());
}

BENCHMARK(BM_CsvFileLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibcsvParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // MinTime adds a suffix to the reported run names, so results are keyed by function to let the
  // bare names below match.
  bench::Collector rep(bench::Measure::BytesPerSecond, bench::Key::Function);
  bench::run(&argc, argv, &rep);
  bench::printRatio(rep, "BM_CsvFileLoad", "BM_LibcsvParse", "CsvFile load / libcsv parse", "(goal >= 1.0x)");
  return 0;
}
