// Redaction throughput on a synthetic 10 MB core log, beside a plain copy of the same lines.
//   build/bench/core_log_redaction_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/runtime/core_log_redaction.h"

namespace {

// Lines shaped like the core's output: connection lines, fetches with URLs, JSON fragments,
// paths and addresses, in a fixed rotation until 10 MB are reached.
const std::vector<std::string>& synthetic_log() {
  // Built once on first call and shared by both benchmarks, so redaction and the plain copy read
  // identical input.
  static const std::vector<std::string> lines = [] {
    const std::vector<std::string> shapes = {
        "[TCP] 127.0.0.1:52344 --> www.example.com:443 match RuleSet(proxy) using Proxy[HK 01]",
        "[UDP] 127.0.0.1:61000 --> 8.8.8.8:53 match GeoIP(CN) using DIRECT",
        "Start initial provider https://sub.example.com/api/v1/client/subscribe?token=abcdef123456",
        "dial tcp 203.0.113.7:443: i/o timeout",
        "config {\"password\": \"hunter2\", \"configPath\": \"/Users/me/Library/x.yaml\", "
        "\"port\": 7890}",
        "load rule-set from /Users/me/Library/Application Support/QZ/providers/rule.yaml",
        "notify user@example.com about code=778899 and file=/tmp/core.log",
        "Mixed(http+socks) proxy listening at: 127.0.0.1:7890",
        "RESTful API listening at: 127.0.0.1:9090",
        "fetch https://cdn.example.net/remote.config.json failed: EOF",
    };
    std::vector<std::string> out;
    std::size_t total = 0;
    // The loop stops only after the line that reaches 10 * 1024 * 1024 (10,485,760) bytes, so the
    // total can exceed that by part of one line; i % shapes.size() cycles the shapes in order.
    for (std::size_t i = 0; total < 10 * 1024 * 1024; ++i) {
      out.push_back(shapes[i % shapes.size()]);
      total += out.back().size();
    }
    return out;
  }();
  return lines;
}

// Input size per iteration: the sum of line lengths with no separators.
std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const std::string& l : lines) n += static_cast<std::int64_t>(l.size());
  return n;
}

void BM_RedactCoreLog(benchmark::State& state) {
  const auto& lines = synthetic_log();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // Each line is redacted on its own into a fresh string; DoNotOptimize keeps that result from
      // being dropped as unused.
      std::string out = qz::core::redact_core_log_message(line);
      benchmark::DoNotOptimize(out);
    }
  }
  // Throughput counts input bytes, not output bytes, so this figure and the copy's share a
  // denominator even when redaction changes line lengths.
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_RedactCoreLog)->Unit(benchmark::kMillisecond);

void BM_CopyCoreLog(benchmark::State& state) {
  const auto& lines = synthetic_log();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      // The baseline pays for one string copy per line, so the gap to BM_RedactCoreLog is the
      // redaction work itself.
      std::string out(line);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_CopyCoreLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
