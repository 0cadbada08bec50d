// A controller round trip (GET /version) against the stand-in core: on the process-wide client,
// which keeps its connection, beside a new HTTP client (and so a new connection) per request.
//
//   build/bench/controller_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/controller/controller_client.h"
#include "core/desktop/core_process.h"
#include "core/desktop/ports.h"
#include "core/state/core_state.h"
#include "run_fixtures.h"
#include "support/log.h"

namespace {

namespace fs = std::filesystem;
using qz::core::DesktopCoreState;
using qz::core::controller::ControllerClient;

// One stand-in core for the whole run, in a temporary home; the core's output lines would
// drown the report, so only errors are logged, into a file of their own. At the end the core
// is stopped and both folders are removed.
class StandInCore {
 public:
  StandInCore() : state_(DesktopCoreState::make_default()) {
    const fs::path home = home_.path();
    std::FILE* config = std::fopen((home / "config.yaml").c_str(), "w");
    std::fputs("mixed-port: 0\nlog-level: warning\n", config);
    std::fclose(config);
    state_.controller_addr = "127.0.0.1:" + std::to_string(qz::core::pick_controller_port());
    auto receiver = state_.spawn_core_process(QZ_TESTCORE_BIN, home, home / "config.yaml");
    if (!receiver) std::abort();
    if (!qz::core::controller::wait_for_controller_ready(client(), std::move(*receiver), false)) {
      std::abort();
    }
  }
  ~StandInCore() {
    (void)state_.child->kill();
    (void)state_.child->wait();
  }
  ControllerClient client() const {
    return ControllerClient::make(state_.controller_addr, state_.controller_secret);
  }
  ControllerClient client_with_own_http() const {
    qz::http::ClientOptions options;
    options.proxy.mode = qz::http::ProxyMode::kNone;
    auto http = qz::http::Client::create(options);
    if (!http) std::abort();
    return ControllerClient::with_http_client(
        state_.controller_addr, state_.controller_secret,
        std::make_shared<const qz::http::Client>(std::move(*http)));
  }

 private:
  // In this order: the log outlives the core's end, the home the core's state.
  qz::bench::LogFolder log_{"bench.log", qz::log::Level::kError};
  qz::bench::TempFolder home_;
  DesktopCoreState state_;
};

StandInCore& core() { return qz::bench::run_fixture<StandInCore>(); }

void BM_VersionOnSharedClient(benchmark::State& state) {
  core();
  for (auto _ : state) {
    auto version = core().client().get_json("version");
    if (!version) state.SkipWithError(version.error().c_str());
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_VersionOnSharedClient)->UseRealTime();

void BM_VersionOnNewClientPerRequest(benchmark::State& state) {
  core();
  for (auto _ : state) {
    auto version = core().client_with_own_http().get_json("version");
    if (!version) state.SkipWithError(version.error().c_str());
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_VersionOnNewClientPerRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
