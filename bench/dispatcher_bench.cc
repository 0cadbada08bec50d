// One core_status call from the page's side: dispatch on the main thread, the body on a task
// worker under the state lock, the answer handed back to the main thread.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "lib/headless_app.h"
#include "run_fixtures.h"

namespace {

void BM_CoreStatusRoundTrip(benchmark::State& state) {
  // A home of the run's own, removed at its end.
  ::setenv("HOME", qz::bench::run_fixture<qz::bench::TempFolder>().path().c_str(), 1);
  qz::HeadlessApp app;
  for (auto _ : state) {
    auto answer = app.call_and_wait("core_status", qz::Json::object());
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CoreStatusRoundTrip)->UseRealTime();

void BM_CoreNodesInline(benchmark::State& state) {
  qz::HeadlessApp app;
  for (auto _ : state) {
    auto answer = app.call_and_wait("core_nodes", qz::Json::object());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CoreNodesInline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
