// What the benchmarks that compare against a peer share: a console reporter that
// keeps one figure per benchmark, and the ratio lines printed from those figures.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The figure kept of each run.
enum class Measure {
  BytesPerSecond,  // the bytes_per_second counter (SetBytesProcessed)
  ItemsPerSecond,  // the items_per_second counter (SetItemsProcessed)
  RealTime,        // real time per iteration, in the benchmark's time unit
};

// The name a figure is kept under: the run's whole name ("BM_Memcpy/256",
// "BM_Md5/min_time:2.000") or only its function's ("BM_Md5").
enum class Key { Run, Function };

// Prints each run as usual and keeps its figure. With repetitions the median stands
// for the benchmark, otherwise its one run; a failed run keeps nothing.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(Measure measure, Key key = Key::Run) : m_measure(measure), m_key(key) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      double v = 0;
      if (m_measure == Measure::RealTime) {
        v = r.GetAdjustedRealTime();
      } else {
        auto it =
            r.counters.find(m_measure == Measure::BytesPerSecond ? "bytes_per_second" : "items_per_second");
        if (it == r.counters.end()) continue;
        v = it->second;
      }
      m_figures[m_key == Key::Function ? r.run_name.function_name : r.run_name.str()] = v;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The benchmark's figure; 0 where it did not run.
  double get(const std::string& name) const {
    auto it = m_figures.find(name);
    return it == m_figures.end() ? 0.0 : it->second;
  }
  bool has(const std::string& name) const { return get(name) > 0; }

 private:
  Measure m_measure;
  Key m_key;
  std::map<std::string, double> m_figures;
};

// Runs the benchmarks the command line picks, reported through rep.
inline void run(int* argc, char** argv, Collector* rep) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(rep);
}

// "ratio <what>: <a / b>x <note>", when both a and b were measured.
inline void printRatio(const Collector& rep, const std::string& a, const std::string& b,
                       const std::string& what, const std::string& note = "") {
  if (!rep.has(a) || !rep.has(b)) return;
  std::printf("ratio %s: %.2fx%s%s\n", what.c_str(), rep.get(a) / rep.get(b), note.empty() ? "" : " ",
              note.c_str());
}

}  // namespace bench
