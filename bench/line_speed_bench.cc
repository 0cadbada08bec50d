// The download line test against the loopback test CDN (HTTPS) beside the curl tool fetching
// the same bytes from the same server in the same run. Both report bytes per second.
//
//   build/bench/line_speed_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "commands/http/line_speed_test.h"
#include "lib/headless_app.h"
#include "support/loopback_servers.h"
#include "support/process.h"
#include "support/test_cdn.h"

namespace {

constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;

struct Setup {
  Setup() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    ::setenv("QZ_TEST_SPEED_TEST_HOST", cdn.host_port().c_str(), 1);
    ::setenv("QZ_TEST_EXTRA_CA_FILE", qz::testing::test_certificates().ca_pem.c_str(), 1);
  }
  qz::testing::TestCdn cdn;
  qz::HeadlessApp app;
};

Setup& setup() {
  static auto* s = new Setup();
  return *s;
}

void BM_LineSpeedTestDownload(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto result = qz::commands::run_speed_test_download(
        s.app, qz::commands::SpeedTestDownloadArgs{kBytes, 120'000, std::nullopt});
    if (!result || result->downloaded_bytes != kBytes) {
      state.SkipWithError(result ? "short download" : result.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LineSpeedTestDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolDownload(benchmark::State& state) {
  Setup& s = setup();
  const std::string url = s.cdn.url("/__down?bytes=" + std::to_string(kBytes));
  const std::string ca = qz::testing::test_certificates().ca_pem.string();
  for (auto _ : state) {
    auto run =
        qz::run_process({"curl", "-sS", "--noproxy", "*", "--cacert", ca, "-o", "/dev/null", url});
    if (!run || !run->success()) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CurlToolDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
