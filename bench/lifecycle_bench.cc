// The core lifecycle against the stand-in core:
//
// - start to ready: DesktopCoreState::start (binary check, decryption, runtime file, spawn)
//   and the controller wait, beside the stand-in core's own time from its spawn to its first
//   controller answer (polled every millisecond). The difference is the system's overhead,
//   bounded by the wait's 250 ms poll.
// - setup of the 10,000-proxy subscription end to end (DesktopCoreState::setup: binary check,
//   ports, generation, seeding, encryption and the file writes) beside the configuration
//   pipeline alone.
//
// The outside tools run from an empty stand-in folder (so neither the Python stand-ins nor
// the real tools take part; the Keychain then refuses and the key file is used), with a home
// folder of the benchmark's own. Run for example:
//   build/bench/lifecycle_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config/selection_seed.h"
#include "core/controller/controller_client.h"
#include "core/desktop/lifecycle.h"
#include "lib/headless_app.h"
#include "paths/paths.h"
#include "run_fixtures.h"
#include "subscription_generator.h"
#include "support/core_bundle.h"
#include "support/test_env.h"
#include "support/testcore_runner.h"

namespace {

namespace fs = std::filesystem;
using qz::core::DesktopCoreState;

constexpr std::string_view kSmallSubscription = R"(mixed-port: 7890
dns:
  enable: false
proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: 手动选择, type: select, proxies: [node-a, DIRECT]}
rules:
  - MATCH,手动选择
)";

// A home folder, an empty tool folder and a resource folder with the stand-in core bundled;
// at the end of the run the exit path stops a core still running and the folders go.
class BenchEnvironment {
 public:
  BenchEnvironment() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("QZ_TEST_TOOLS_DIR", tools_.path().c_str(), 1);
    ::setenv("QZ_TOOL_STATE_DIR", (home_.path() / "tool-state").c_str(), 1);
    auto bundled = qz::testing::write_core_bundle(resources_.path(), qz::testing::testcore_path());
    if (!bundled) {
      fmt::print(stderr, "lifecycle_bench: {}\n", bundled.error());
      std::abort();
    }
    app_ = std::make_unique<qz::HeadlessApp>(qz::AppConfigValues{}, resources_.path());
  }
  ~BenchEnvironment() {
    app_->run_exit_path();
    app_.reset();
  }
  qz::HeadlessApp& app() { return *app_; }

 private:
  qz::testing::TempDir home_;
  qz::testing::TempDir tools_;
  qz::testing::TempDir resources_;
  std::unique_ptr<qz::HeadlessApp> app_;
};

BenchEnvironment& environment() { return qz::bench::run_fixture<BenchEnvironment>(); }

qz::core::DesktopSetupArgs setup_args(std::string_view yaml) {
  qz::core::DesktopSetupArgs args;
  args.config_yaml = std::string(yaml);
  args.selected_map = std::map<std::string, std::string>{{"手动选择", "节点 00042"}};
  args.selected_node_name = "节点 00042";
  return args;
}

// The configuration keys a setup uses, as the setup command gathers them.
qz::core::ConfigKeys write_keys(const qz::HeadlessApp& app) {
  auto dir = qz::paths::app_runtime_dir(app);
  return dir ? qz::core::config_keys_for_writing(app, *dir) : qz::core::ConfigKeys{};
}

void BM_StartToReady(benchmark::State& state) {
  qz::HeadlessApp& app = environment().app();
  auto guard = app.state().lock();
  if (auto setup = guard->setup(app, setup_args(kSmallSubscription), std::nullopt, std::nullopt,
                                 write_keys(app));
      !setup) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = guard->start(app, std::nullopt, qz::core::config_keys_for_reading(app));
    if (!outcome) {
      state.SkipWithError(outcome.error().c_str());
      break;
    }
    auto client = qz::core::controller::ControllerClient::make(outcome->controller_addr,
                                                               outcome->controller_secret);
    auto ready = qz::core::controller::wait_for_controller_ready(
        client, std::move(outcome->startup_errors), false);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!ready) {
      state.SkipWithError(ready.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    guard->stop();
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StandInCoreOwnTimeToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const std::string controller = fmt::format("127.0.0.1:{}", qz::testing::free_loopback_port());
    qz::testing::TestCoreOptions options;
    options.config_yaml = std::string(kSmallSubscription);
    options.controller = controller;
    options.wait_for_controller = false;
    auto client = qz::core::controller::ControllerClient::make(controller, "");
    const auto started = std::chrono::steady_clock::now();
    auto core = qz::testing::TestCoreProcess::start(options);
    if (!core) {
      state.SkipWithError(core.error().c_str());
      break;
    }
    while (!client.get_json("version")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    (*core)->terminate();
  }
}
BENCHMARK(BM_StandInCoreOwnTimeToFirstAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

const std::string& large_subscription() {
  static const std::string text = qz::bench::generated_subscription();
  return text;
}

void BM_SetupLargeSubscriptionEndToEnd(benchmark::State& state) {
  qz::HeadlessApp& app = environment().app();
  const qz::core::DesktopSetupArgs args = setup_args(large_subscription());
  auto guard = app.state().lock();
  // The first setup also copies the geo data and makes the key; time the ones after it.
  if (auto first = guard->setup(app, args, std::nullopt, std::nullopt, write_keys(app)); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto setup = guard->setup(app, args, std::nullopt, std::nullopt, write_keys(app));
    if (!setup) {
      state.SkipWithError(setup.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(guard->groups_payload->data());
  }
}
BENCHMARK(BM_SetupLargeSubscriptionEndToEnd)->Unit(benchmark::kMillisecond);

void BM_SetupLargeSubscriptionPipelineOnly(benchmark::State& state) {
  qz::testing::TempDir runtime;
  qz::core::config::RuntimeConfigSettings settings;
  settings.controller_addr = "127.0.0.1:49200";
  settings.mixed_port = 7890;
  settings.dns_port = 1053;
  settings.runtime_dir = runtime.path();
  const qz::core::DesktopSetupArgs args = setup_args(large_subscription());
  for (auto _ : state) {
    auto seeded = qz::core::config::build_seeded_runtime_config(
        args.config_yaml, settings, args.selected_map, args.selected_node_name);
    if (!seeded) {
      state.SkipWithError(seeded.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(seeded->groups_payload.data());
  }
}
BENCHMARK(BM_SetupLargeSubscriptionPipelineOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
