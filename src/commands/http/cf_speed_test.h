// The edge-address scan `app_cf_speed_test`: every candidate address of the CDN is probed
// with plain TCP connects (many at once), the available ones with the lowest latency are then
// tested one after another by downloading from the speed-test URL with the URL's host pinned
// to the address, and the fastest are returned with a summary and three highlights. Progress
// goes to the window "main" as "cf_speed_test_progress" events when the page passes a
// progressId. Single addresses that fail are logged and skipped; only bad input is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "commands/command_context.h"
#include "support/http_client.h"
#include "support/ip_address.h"
#include "support/json.h"
#include "support/json_record.h"
#include "support/url.h"

namespace qz::commands {

// The command's argument `args`; every key is optional.
struct CfSpeedTestArgs {
  std::optional<std::vector<std::string>> candidates;
  std::optional<std::uint64_t> top_n;
  std::optional<std::uint64_t> candidate_limit;
  std::optional<std::uint8_t> latency_samples;
  std::optional<std::uint64_t> latency_timeout_ms;
  std::optional<std::uint64_t> latency_concurrency;
  std::optional<std::uint64_t> download_candidate_limit;
  std::optional<std::uint64_t> download_bytes;
  std::optional<std::uint64_t> download_duration_ms;
  std::optional<std::string> download_url;
  std::optional<std::uint16_t> port;
  std::optional<double> min_latency_ms;
  std::optional<double> max_latency_ms;
  std::optional<double> max_loss_rate;
  std::optional<std::string> progress_id;
};

// The arguments with their defaults filled in and their bounds applied.
struct CfSpeedTestOptions {
  std::uint64_t top_n = 10;                     // 1 … 50
  std::uint64_t candidate_limit = 0;            // As given (0 when absent).
  std::uint8_t latency_samples = 1;             // 1 … 8
  std::uint64_t latency_timeout_ms = 1000;      // 500 … 15,000
  std::uint64_t latency_concurrency = 200;      // 1 … 1000
  std::uint64_t download_candidate_limit = 10;  // top_n … 200
  std::uint64_t download_bytes = 99'999'999;    // 1 … 256 MiB
  std::uint64_t download_duration_ms = 10'000;  // 1000 … 60,000
  std::string download_url;                     // Trimmed; empty: the default endpoint.
  std::uint16_t port = 443;
  double min_latency_ms = 40;    // 1 … 9999
  double max_latency_ms = 9999;  // 1 … 9999
  double max_loss_rate = 1;      // 0 … 1
};

CfSpeedTestOptions normalize_cf_speed_test_args(const CfSpeedTestArgs& args);

// One tested address as the page sees it.
struct CfSpeedTestIpResult {
  std::string ip;
  std::uint8_t sent = 0;
  std::uint8_t received = 0;
  double loss_rate = 0;
  double latency_ms = 0;
  double download_mbps = 0;
  std::optional<std::string> colo;
};

struct CfSpeedTestHighlight {
  std::string ip;
  double latency_ms = 0;
  double download_mbps = 0;
  std::optional<std::string> colo;
};

// What the latency probes of one address gave.
struct CfLatencyOutcome {
  IpAddress address;
  std::uint8_t sent = 0;
  std::uint8_t received = 0;
  double loss_rate = 0;
  double latency_ms = 0;  // Mean of the successful connects; 9999 when none succeeded.
  std::optional<std::string> last_error;
};

// The ranked results and their highlights.
struct CfRanking {
  std::vector<CfSpeedTestIpResult> results;  // At most top_n.
  std::optional<CfSpeedTestHighlight> fastest;
  std::optional<CfSpeedTestHighlight> lowest_latency;
  std::optional<CfSpeedTestHighlight> highest_latency;
};

// `samples` connects to (address, port), one after another, each allowed `timeout_ms`.
// Never fails. Blocks.
CfLatencyOutcome probe_tcp_latency(const IpAddress& address, std::uint16_t port,
                                   std::uint8_t samples, std::uint64_t timeout_ms);

// Received something, lost no more than allowed, mean latency within the bounds.
bool is_cf_latency_available(const CfLatencyOutcome& outcome, const CfSpeedTestOptions& options);

// A client for one address: the browser user agent, no proxy of any kind, HTTP/1.1, up to 10
// redirects, connect time-out `timeout_ms` and total time-out `timeout_ms` + 2000. The URL's
// host resolves to `address` on `port`; when the URL names its own port, or `port` is 0, on
// the URL's port. TLS and the Host header keep the host name. Error:
// "HTTP 客户端初始化失败：{}".
Result<http::Client> build_cf_ip_client(const IpAddress& address, std::uint16_t port,
                                        const Url& url, std::uint64_t timeout_ms);

// Appends "bytes" = `bytes` unless the query already has a pair whose decoded key is exactly
// "bytes", then "cacheBust" = current_timestamp_millis().
void set_speed_test_url_query(Url& url, std::uint64_t bytes);

// The header's value trimmed, or nothing when it is missing, not visible ASCII, or blank.
std::optional<std::string> read_response_header(const http::HeaderList& headers,
                                                std::string_view name);

// The edge location code: "cf-meta-colo", else "colo", else the part of "cf-ray" after its
// last "-"; upper-cased. Nothing when none gives one.
std::optional<std::string> get_cloudflare_edge_colo(const http::HeaderList& headers);

bool is_china_mainland_cloudflare_colo(std::string_view colo);

// The order of the final results: faster first, then lower latency first.
bool compare_cf_results(const CfSpeedTestIpResult& a, const CfSpeedTestIpResult& b);

CfSpeedTestHighlight cf_speed_test_highlight(const CfSpeedTestIpResult& result);

// Sorts the downloaded results stably, takes `fastest` from the whole list, cuts it to
// `top_n`, and picks the lowest (earliest of equals) and highest (latest of equals) latency
// among the kept ones.
CfRanking rank_cf_results(std::vector<CfSpeedTestIpResult> results, std::uint64_t top_n);

// Sends "cf_speed_test_progress" to the window "main" when `progress_id` is present and not
// blank; the latency fields are null without an outcome.
void emit_cf_speed_test_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                                 std::uint64_t tested_count, std::uint64_t total_count,
                                 std::uint64_t available_count, const IpAddress& current,
                                 std::string_view phase, const CfLatencyOutcome* outcome);

Json to_json(const CfSpeedTestIpResult& result);
Json to_json(const std::optional<CfSpeedTestHighlight>& highlight);

// The command body; argument `args`: CfSpeedTestArgs. Answers CfSpeedTestResult.
CommandAnswer app_cf_speed_test(CommandContext& ctx, const Json& args);

}  // namespace qz::commands

namespace qz::json_record {

template <>
struct RecordFields<commands::CfSpeedTestArgs> {
  using R = commands::CfSpeedTestArgs;
  static constexpr std::string_view kName = "CfSpeedTestArgs";
  static constexpr auto kFields = std::make_tuple(
      field("candidates", &R::candidates), field("topN", &R::top_n),
      field("candidateLimit", &R::candidate_limit), field("latencySamples", &R::latency_samples),
      field("latencyTimeoutMs", &R::latency_timeout_ms),
      field("latencyConcurrency", &R::latency_concurrency),
      field("downloadCandidateLimit", &R::download_candidate_limit),
      field("downloadBytes", &R::download_bytes),
      field("downloadDurationMs", &R::download_duration_ms), field("downloadUrl", &R::download_url),
      field("port", &R::port), field("minLatencyMs", &R::min_latency_ms),
      field("maxLatencyMs", &R::max_latency_ms), field("maxLossRate", &R::max_loss_rate),
      field("progressId", &R::progress_id));
};

}  // namespace qz::json_record
