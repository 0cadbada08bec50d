// The setup pipeline on a large subscription (10,000 proxies, 50 groups): building the
// runtime configuration, seeding the selections and building the proxy-groups document,
// beside a bare yaml-cpp load and emit of the same document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

#include "core/config/runtime_config.h"
#include "core/config/selection_seed.h"
#include "subscription_generator.h"

namespace {

using namespace qz::core::config;

const std::string& subscription() {
  static const std::string text = qz::bench::generated_subscription();
  return text;
}

RuntimeConfigSettings bench_settings(const std::filesystem::path& runtime) {
  RuntimeConfigSettings settings;
  settings.controller_addr = "127.0.0.1:49200";
  settings.mixed_port = 7890;
  settings.dns_port = 1053;
  settings.dns_override = true;
  settings.runtime_dir = runtime;
  settings.custom_rules = CustomRuleConfig::make(
      true, std::nullopt, std::vector<std::string>{"DOMAIN-SUFFIX,corp.example,DIRECT"},
      std::nullopt);
  settings.chain_proxy =
      ChainProxyConfig::make(true, std::string("home"),
                             std::vector<qz::core::DesktopChainProxyEntry>{
                                 {"home", "Home", "socks5", "192.0.2.10", 1080}});
  return settings;
}

const std::map<std::string, std::string> kSelected{{"手动选择", "节点 00042"}};

std::filesystem::path bench_runtime_dir() {
  return std::filesystem::temp_directory_path() / fmt::format("qz-config-bench-{}", ::getpid());
}

// As core setup is specified: the built text handed to the seeding.
void BM_SetupPipeline(benchmark::State& state) {
  const std::filesystem::path runtime = bench_runtime_dir();
  const RuntimeConfigSettings settings = bench_settings(runtime);
  for (auto _ : state) {
    auto built = build_runtime_config(subscription(), settings);
    if (!built) state.SkipWithError(built.error().c_str());
    auto seeded = seed_selection_cache(kSelected, std::string("节点 00042"), "rule", *built);
    if (!seeded) state.SkipWithError(seeded.error().c_str());
    benchmark::DoNotOptimize(seeded->groups_payload.data());
  }
  std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_SetupPipeline)->Unit(benchmark::kMillisecond);

// The same results with the tree handed over directly (one reading, one writing).
void BM_SetupPipelineOneTree(benchmark::State& state) {
  const std::filesystem::path runtime = bench_runtime_dir();
  const RuntimeConfigSettings settings = bench_settings(runtime);
  for (auto _ : state) {
    auto seeded =
        build_seeded_runtime_config(subscription(), settings, kSelected, std::string("节点 00042"));
    if (!seeded) state.SkipWithError(seeded.error().c_str());
    benchmark::DoNotOptimize(seeded->groups_payload.data());
  }
  std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_SetupPipelineOneTree)->Unit(benchmark::kMillisecond);

void BM_BareYamlCppLoadEmit(benchmark::State& state) {
  for (auto _ : state) {
    YAML::Node root = YAML::Load(subscription());
    YAML::Emitter out;
    out << root;
    benchmark::DoNotOptimize(out.c_str());
  }
}
BENCHMARK(BM_BareYamlCppLoadEmit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
