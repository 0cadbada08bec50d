// The latency phase of the edge-address scan over 20,000 loopback candidates with 1,000
// probes in flight: probes per second and the peak number of threads, for the prober alone
// and for the whole app_cf_speed_test command (events and log lines included). A third case
// holds 1,000 connects in flight until their time-out, to show how many sockets and threads
// that takes.
//
//   build/bench/cf_scan_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Every address lies in 127.0.0.0/8; nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/http/cf_speed_test.h"
#include "lib/headless_app.h"
#include "support/log.h"
#include "support/tcp_listeners.h"
#include "support/tcp_probe.h"

namespace {

using qz::IpAddress;
using qz::testing::LoopbackListener;

constexpr int kCandidates = 20000;
constexpr std::size_t kConcurrency = 1000;
constexpr int kAcceptingAddresses = 20;

// Samples the process's thread and descriptor counts every millisecond while it lives.
class PeakSampler {
 public:
  PeakSampler()
      : base_threads_(qz::testing::thread_count() + 1),  // The sampler's own thread.
        base_descriptors_(qz::testing::open_descriptor_count()),
        thread_([this] {
          while (!stop_) {
            peak_threads_ = std::max(peak_threads_.load(), qz::testing::thread_count());
            peak_descriptors_ =
                std::max(peak_descriptors_.load(), qz::testing::open_descriptor_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Threads and descriptors beyond those that existed before (the sampler excluded).
  int added_threads() const { return peak_threads_ - base_threads_; }
  int added_descriptors() const { return peak_descriptors_ - base_descriptors_ - 1; }

 private:
  const int base_threads_;
  const int base_descriptors_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0};
  std::atomic<int> peak_descriptors_{0};
  std::thread thread_;
};

// 20,000 distinct candidates: the first kAcceptingAddresses have a listener that completes
// the handshake, the rest are refused (nothing listens on that port there).
struct Candidates {
  Candidates() {
    std::vector<std::string> hosts;
    for (int i = 0; i < kAcceptingAddresses; ++i)
      hosts.push_back(fmt::format("127.40.0.{}", i + 1));
    listeners = qz::testing::listen_on_one_port(hosts, LoopbackListener::Mode::kAccepting);
    port = listeners.front()->port();
    for (int i = 0; i < kCandidates; ++i) {
      const std::uint32_t base = (127u << 24) | (40u << 16);
      addresses.push_back(IpAddress::v4(base + 1 + static_cast<std::uint32_t>(i)));
      texts.push_back(addresses.back().to_string());
    }
  }
  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
  std::vector<std::string> texts;
};

Candidates& candidates() {
  static auto* c = new Candidates();
  return *c;
}

void report(benchmark::State& state, const PeakSampler& sampler, std::int64_t probes) {
  state.SetItemsProcessed(probes);
  state.counters["probes_per_s"] =
      benchmark::Counter(static_cast<double>(probes), benchmark::Counter::kIsRate);
  state.counters["peak_added_threads"] = sampler.added_threads();
  state.counters["peak_sockets"] = sampler.added_descriptors();
}

void BM_ProbeTwentyThousand(benchmark::State& state) {
  Candidates& c = candidates();
  const qz::TcpProbeSettings settings{.port = c.port,
                                      .tries = 1,
                                      .timeout = std::chrono::milliseconds(1000),
                                      .concurrency = kConcurrency};
  PeakSampler sampler;
  std::int64_t probes = 0;
  for (auto _ : state) {
    int connected = 0;
    qz::probe_tcp_connects(c.addresses, settings,
                           [&](const qz::TcpProbeTally& t) { connected += t.connected; });
    benchmark::DoNotOptimize(connected);
    probes += kCandidates;
  }
  sampler.stop();
  report(state, sampler, probes);
}
BENCHMARK(BM_ProbeTwentyThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanCommandLatencyPhase(benchmark::State& state) {
  Candidates& c = candidates();
  // The scan's log lines go to a file, not the terminal.
  const auto folder = std::filesystem::temp_directory_path() / "qz-cf-scan-bench";
  (void)qz::log::configure({.folder = folder, .file_name = "bench.log"});
  qz::HeadlessApp app;
  const qz::Json args{{"args",
                       {{"candidates", c.texts},
                        {"port", c.port},
                        {"latencyConcurrency", kConcurrency},
                        {"latencyTimeoutMs", 1000},
                        {"progressId", "bench"}}}};
  int events = 0;
  app.set_event_sink(
      [&](std::string_view, qz::EventTarget, const nlohmann::ordered_json&) { ++events; });
  (void)app.call_and_wait("app_cf_speed_test",
                          qz::Json{{"args", {{"candidates", {"127.0.0.1"}}, {"port", c.port}}}});
  PeakSampler sampler;
  std::int64_t probes = 0;
  for (auto _ : state) {
    auto answer = app.call_and_wait("app_cf_speed_test", args);
    if (!answer) state.SkipWithError(answer.error().c_str());
    probes += kCandidates;
  }
  sampler.stop();
  report(state, sampler, probes);
  state.counters["events_per_scan"] =
      static_cast<double>(events) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  qz::log::shutdown();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ScanCommandLatencyPhase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThousandInFlightUntilTheirTimeOut(benchmark::State& state) {
  auto stalled = LoopbackListener::open("127.41.0.1", 0, LoopbackListener::Mode::kStalled);
  const std::vector<IpAddress> hanging(kConcurrency, *IpAddress::parse("127.41.0.1"));
  const qz::TcpProbeSettings settings{.port = stalled->port(),
                                      .tries = 1,
                                      .timeout = std::chrono::milliseconds(500),
                                      .concurrency = kConcurrency};
  PeakSampler sampler;
  std::int64_t probes = 0;
  for (auto _ : state) {
    qz::probe_tcp_connects(hanging, settings, [](const qz::TcpProbeTally&) {});
    probes += kConcurrency;
  }
  sampler.stop();
  report(state, sampler, probes);
}
BENCHMARK(BM_ThousandInFlightUntilTheirTimeOut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
