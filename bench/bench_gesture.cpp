// recognize() of a 100-point stroke against the six sample templates.
#include <benchmark/benchmark.h>

#include <cmath>

#include "gesture/GeometricRecognizer.h"

namespace {

// Builds one closed, slightly uneven ellipse and loads the templates before timing, so the loop
// measures recognition alone.
void BM_Recognize100(benchmark::State& state) {
  DollarRecognizer::GeometricRecognizer r;
  r.loadTemplates();
  DollarRecognizer::Path2D stroke;
  for (int i = 0; i < 100; ++i) {
    // Dividing by 99 makes the last point meet the first: i = 0 and i = 99 both give x = 380, y =
    // 200.
    double a = i / 99.0 * 2 * M_PI;
    stroke.emplace_back(300 + 80 * std::cos(a) + (i % 3), 200 - 75 * std::sin(a));
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.recognize(stroke).score);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Recognize100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
