// A controller round trip (GET /version) against the stand-in core: on the process-wide client,
// which keeps its connection, beside a new HTTP client (and so a new connection) per request.
//
//   build/bench/controller_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/controller/controller_client.h"
#include "core/desktop/core_process.h"
#include "core/desktop/ports.h"
#include "core/state/core_state.h"
#include "support/log.h"

namespace {

namespace fs = std::filesystem;
using qz::core::DesktopCoreState;
using qz::core::controller::ControllerClient;

// One stand-in core for the whole run, in a temporary home.
class StandInCore {
 public:
  StandInCore() : state_(DesktopCoreState::make_default()) {
    std::string pattern = (fs::temp_directory_path() / "qz-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    std::FILE* config = std::fopen((home_ / "config.yaml").c_str(), "w");
    std::fputs("mixed-port: 0\nlog-level: warning\n", config);
    std::fclose(config);
    state_.controller_addr = "127.0.0.1:" + std::to_string(qz::core::pick_controller_port());
    auto receiver = state_.spawn_core_process(QZ_TESTCORE_BIN, home_, home_ / "config.yaml");
    if (!receiver) std::abort();
    if (!qz::core::controller::wait_for_controller_ready(client(), std::move(*receiver), false)) {
      std::abort();
    }
  }
  ~StandInCore() {
    (void)state_.child->kill();
    (void)state_.child->wait();
    std::error_code ec;
    fs::remove_all(home_, ec);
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
  fs::path home_;
  DesktopCoreState state_;
};

StandInCore& core() {
  static auto* c = new StandInCore();
  return *c;
}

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The core's output lines would drown the report: only errors, into a file of their own.
  const fs::path logs = fs::temp_directory_path() / "qz-controller-bench-logs";
  (void)qz::log::configure({logs, "bench.log", 1048576, 1, qz::log::Level::kError});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
