// Building the tray menu from a large cached proxy-groups document (50 groups of 500 proxies
// each, in the document's own form): the whole refresh path from the state (try-lock, parse,
// menu), and the parse alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/state/core_state.h"
#include "support/json.h"
#include "tray/tray_menu.h"

namespace {

constexpr int kGroups = 50;
constexpr int kProxiesPerGroup = 500;

std::string groups_document() {
  qz::SortedJson groups = qz::SortedJson::array();
  for (int g = 0; g < kGroups; ++g) {
    qz::SortedJson all = qz::SortedJson::array();
    for (int p = 0; p < kProxiesPerGroup; ++p) {
      all.push_back({{"alive", true},
                     {"history", qz::SortedJson::array()},
                     {"name", fmt::format("香港 · 中环 {:03} | 专线 {:05} IEPL 高速节点", g, p)},
                     {"type", "Trojan"}});
    }
    groups.push_back({{"all", std::move(all)},
                      {"hidden", false},
                      {"history", qz::SortedJson::array()},
                      {"name", g == 0 ? std::string("GLOBAL") : fmt::format("分组 {:02}", g)},
                      {"now", fmt::format("香港 · 中环 {:03} | 专线 {:05} IEPL 高速节点", g, 7)},
                      {"type", g % 2 == 0 ? "Selector" : "URLTest"}});
  }
  return qz::dump_json(groups);
}

const std::string& document() {
  static const std::string text = groups_document();
  return text;
}

void BM_BuildTrayMenuFromState(benchmark::State& bench) {
  qz::core::SharedCoreState state(qz::core::DesktopCoreState::make_default());
  state.lock()->groups_payload = document();
  for (auto _ : bench) {
    qz::tray::TrayMenu menu = qz::tray::build_tray_menu(state);
    benchmark::DoNotOptimize(menu);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                          static_cast<int64_t>(document().size()));
}
BENCHMARK(BM_BuildTrayMenuFromState)->Unit(benchmark::kMillisecond);

void BM_ParseTrayProxyGroups(benchmark::State& bench) {
  for (auto _ : bench) {
    auto groups = qz::tray::parse_tray_proxy_groups(document());
    benchmark::DoNotOptimize(groups);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) *
                          static_cast<int64_t>(document().size()));
}
BENCHMARK(BM_ParseTrayProxyGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
