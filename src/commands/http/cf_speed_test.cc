#include "commands/http/cf_speed_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "commands/http/cf_speed_test_candidates.h"
#include "commands/http/http_diagnostics.h"
#include "commands/http/speed_test_common.h"
#include "core/config/defaults.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/tcp_probe.h"
#include "support/text.h"

namespace qz::commands {
namespace {

constexpr std::string_view kCommand = "app_cf_speed_test";
constexpr std::string_view kProgressEvent = "cf_speed_test_progress";
constexpr std::string_view kPhaseLatency = "latency";
constexpr std::string_view kPhaseDownload = "download";
constexpr std::string_view kDownloadPath = "/__down";

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/98.0.4758.80 Safari/537.36";
constexpr std::uint32_t kMaxRedirects = 10;
constexpr std::uint64_t kTotalTimeoutExtraMs = 2000;
constexpr std::uint64_t kClientTimeoutExtraMs = 10'000;
constexpr double kUnreachableLatencyMs = 9999;
constexpr std::uint64_t kLatencyEventEvery = 20;
constexpr std::uint64_t kItemLogEvery = 100;
constexpr std::uint64_t kItemLogFirst = 5;

// Location codes of the CDN's data centres in mainland China.
constexpr std::array<std::string_view, 41> kChinaMainlandCfColos = {
    "CAN", "CGO", "CGQ", "CKG", "CSX", "CTU", "CZX", "DLC", "FOC", "HAK", "HET",
    "HFE", "HGH", "HRB", "KMG", "KWE", "LHW", "LXA", "NGB", "NKG", "NNG", "PEK",
    "PKX", "PVG", "SHA", "SHE", "SJW", "SZX", "TAO", "TFU", "TNA", "TSN", "TYN",
    "URC", "WNZ", "WUH", "XIY", "XMN", "XNN", "YIN", "ZUH"};

constexpr std::string_view kNoCandidates = "没有可测速的 Cloudflare IP 候选";
constexpr std::string_view kInvalidUrl = "测速地址无效：{}";
constexpr std::string_view kUrlWithoutHost = "测速地址缺少 host";
constexpr std::string_view kClientInitFailed = "HTTP 客户端初始化失败：{}";
constexpr std::string_view kDownloadFailed = "CF 下载测速失败：{} | port={} target=[redacted]";
constexpr std::string_view kDownloadStatus =
    "CF 下载测速失败：HTTP {} | port={} target=[redacted] cf_ray={} server={} content_type={} "
    "colo={}";
constexpr std::string_view kDownloadReadFailed = "CF 下载测速读取失败：{}";

// Log lines.
constexpr std::string_view kLogStart = "[CfSpeedTest] command_start";
constexpr std::string_view kLogOptions =
    "[CfSpeedTest] options top_n={} candidate_limit={} latency_samples={} latency_timeout_ms={} "
    "latency_concurrency={} download_candidate_limit={} download_bytes={} "
    "download_duration_ms={} port={} min_latency_ms={} max_latency_ms={} max_loss_rate={}";
constexpr std::string_view kLogCollectStart = "[CfSpeedTest] collect_candidates_start";
constexpr std::string_view kLogCollectDone = "[CfSpeedTest] collect_candidates_done count={}";
constexpr std::string_view kLogUrl = "[CfSpeedTest] parse_download_url_start url=[url]";
constexpr std::string_view kLogInitialProgress =
    "[CfSpeedTest] initial_progress_emitted total_count={}";
constexpr std::string_view kLogLatencyStart = "[CfSpeedTest] latency_start total_count={}";
constexpr std::string_view kLogTasksCreate =
    "[CfSpeedTest] latency_tasks_create total_count={} concurrency={} samples={} timeout_ms={}";
constexpr std::string_view kLogTasksCreated = "[CfSpeedTest] latency_tasks_created";
constexpr std::string_view kLogLatencyItem =
    "[CfSpeedTest] latency_item_done tested_count={}/{} available_count={} received={} "
    "latency_ms={:.2f} loss_rate={:.2f} error={}";
constexpr std::string_view kLogLatencyDone =
    "[CfSpeedTest] latency_done total_count={} available_count={} elapsed_ms={}";
constexpr std::string_view kLogDownloadStart =
    "[CfSpeedTest] download_start count={} port={} target=[redacted]";
constexpr std::string_view kLogItemDone =
    "[CfSpeedTest] download_item_done index={} latency_ms={:.2f} download_mbps={:.2f} "
    "downloaded_bytes={} duration_ms={}";
constexpr std::string_view kLogItemEmpty =
    "[CfSpeedTest] download_item_empty index={} latency_ms={:.2f}";
constexpr std::string_view kLogItemChina =
    "[CfSpeedTest] download_item_china_colo_skipped index={} latency_ms={:.2f} colo={}";
constexpr std::string_view kLogItemFailed =
    "[CfSpeedTest] download_item_failed index={} latency_ms={:.2f} reason={}";
constexpr std::string_view kLogDone =
    "[CfSpeedTest] command_done tested_count={} available_count={} result_count={} "
    "elapsed_ms={}";

template <typename... Args>
std::string text(std::string_view pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

// The shortest decimal text that reads back as the same value, never in exponent form
// (40 for 40.0, 0.25 for 0.25).
std::string plain_number(double value) {
  std::array<char, 400> buffer{};
  const auto out =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), out.ptr);
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || b == '\t';
  });
}

CfLatencyOutcome outcome_from(const IpAddress& address, std::uint8_t samples,
                              const TcpProbeTally& tally) {
  CfLatencyOutcome out;
  out.address = address;
  out.sent = samples;
  out.received = static_cast<std::uint8_t>(std::min<std::uint32_t>(tally.connected, 255));
  out.latency_ms = out.received > 0 ? tally.connect_ms_total / out.received : kUnreachableLatencyMs;
  out.loss_rate = samples == 0 ? 0 : static_cast<double>(samples - out.received) / samples;
  out.last_error = tally.last_error;
  return out;
}

CfSpeedTestIpResult result_from(const CfLatencyOutcome& outcome) {
  return {.ip = outcome.address.to_string(),
          .sent = outcome.sent,
          .received = outcome.received,
          .loss_rate = outcome.loss_rate,
          .latency_ms = outcome.latency_ms,
          .download_mbps = 0,
          .colo = std::nullopt};
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string or_dash(const std::optional<std::string>& value) { return value.value_or("-"); }

// The download of one address: a failure text, or what was counted.
struct DownloadOutcome {
  std::optional<std::string> failure;
  std::optional<std::string> colo;
  std::uint64_t downloaded = 0;
  std::chrono::steady_clock::duration elapsed{};
};

DownloadOutcome download_from(const IpAddress& address, const Url& base_url,
                              const CfSpeedTestOptions& options) {
  DownloadOutcome out;
  Url url = base_url;
  set_speed_test_url_query(url, options.download_bytes);
  auto client =
      build_cf_ip_client(address, options.port, url,
                         saturating_add(options.download_duration_ms, kClientTimeoutExtraMs));
  if (!client) {
    out.failure = client.error();
    return out;
  }
  const auto limit = std::chrono::milliseconds(options.download_duration_ms);
  const auto began = clock().steady_now();
  auto time_left = [&] { return clock().steady_now() - began < limit; };
  http::ResponseHead head;
  const auto on_head = [&](const http::ResponseHead& received) {
    head = received;
    if (received.status < 200 || received.status > 299) return false;
    return time_left();
  };
  const auto on_chunk = [&](std::string_view chunk) {
    out.downloaded = std::min(options.download_bytes, saturating_add(out.downloaded, chunk.size()));
    // What is left of the body is not read: stopping drops the connection.
    return out.downloaded < options.download_bytes && time_left();
  };
  auto streamed = client->stream({.method = "GET", .url = url.to_string()}, on_head, on_chunk);
  if (!streamed) {
    const http::Error& error = streamed.error();
    out.failure = error.kind == http::ErrorKind::kRead
                      ? text(kDownloadReadFailed, error.message)
                      : text(kDownloadFailed, http::format_error_chain(error), options.port);
    return out;
  }
  if (head.status < 200 || head.status > 299) {
    out.failure = text(kDownloadStatus, head.status, options.port,
                       or_dash(read_response_header(head.headers, "cf-ray")),
                       or_dash(read_response_header(head.headers, "server")),
                       or_dash(read_response_header(head.headers, "content-type")),
                       or_dash(get_cloudflare_edge_colo(head.headers)));
    return out;
  }
  out.colo = get_cloudflare_edge_colo(head.headers);
  out.elapsed = clock().steady_now() - began;
  return out;
}

}  // namespace

CfSpeedTestOptions normalize_cf_speed_test_args(const CfSpeedTestArgs& args) {
  CfSpeedTestOptions o;
  o.top_n = std::clamp<std::uint64_t>(args.top_n.value_or(10), 1, 50);
  o.candidate_limit = args.candidate_limit.value_or(0);
  o.latency_samples = std::clamp<std::uint8_t>(args.latency_samples.value_or(1), 1, 8);
  o.latency_timeout_ms =
      std::clamp<std::uint64_t>(args.latency_timeout_ms.value_or(1000), 500, 15'000);
  o.latency_concurrency =
      std::clamp<std::uint64_t>(args.latency_concurrency.value_or(200), 1, 1000);
  o.download_candidate_limit =
      std::min<std::uint64_t>(std::max(args.download_candidate_limit.value_or(10), o.top_n), 200);
  o.download_bytes =
      std::clamp<std::uint64_t>(args.download_bytes.value_or(99'999'999), 1, 268'435'456);
  o.download_duration_ms =
      std::clamp<std::uint64_t>(args.download_duration_ms.value_or(10'000), 1000, 60'000);
  o.download_url = std::string(trim(args.download_url.value_or("")));
  o.port = args.port.value_or(443);
  o.min_latency_ms = std::clamp(args.min_latency_ms.value_or(40), 1.0, 9999.0);
  o.max_latency_ms = std::clamp(args.max_latency_ms.value_or(9999), 1.0, 9999.0);
  o.max_loss_rate = std::clamp(args.max_loss_rate.value_or(1), 0.0, 1.0);
  return o;
}

CfLatencyOutcome probe_tcp_latency(const IpAddress& address, std::uint16_t port,
                                   std::uint8_t samples, std::uint64_t timeout_ms) {
  CfLatencyOutcome outcome;
  const TcpProbeSettings settings{.port = port,
                                  .tries = samples,
                                  .timeout = std::chrono::milliseconds(timeout_ms),
                                  .concurrency = 1};
  probe_tcp_connects(std::span(&address, 1), settings, [&](const TcpProbeTally& tally) {
    outcome = outcome_from(address, samples, tally);
  });
  return outcome;
}

bool is_cf_latency_available(const CfLatencyOutcome& outcome, const CfSpeedTestOptions& options) {
  return outcome.received > 0 && outcome.loss_rate <= options.max_loss_rate &&
         outcome.latency_ms >= options.min_latency_ms &&
         outcome.latency_ms <= options.max_latency_ms;
}

Result<http::Client> build_cf_ip_client(const IpAddress& address, std::uint16_t port,
                                        const Url& url, std::uint64_t timeout_ms) {
  http::ClientOptions options;
  options.user_agent = std::string(kBrowserUserAgent);
  options.max_redirects = kMaxRedirects;
  options.connect_timeout_ms = timeout_ms;
  options.total_timeout_ms = saturating_add(timeout_ms, kTotalTimeoutExtraMs);
  options.proxy = {http::ProxyMode::kNone, {}};
  options.verify_certificates = true;
  options.extra_root_pem = core::config::endpoint_extra_root_pem();
  // The URL's own port wins when it names one (the parser drops a port equal to the scheme's
  // default, so such a URL names none); otherwise the scan's port.
  const bool own_port = url.port.has_value() || port == 0;
  options.pinned = http::PinnedAddress{.host = url.host_unbracketed(),
                                       .port = 0,
                                       .address = address.to_string(),
                                       .address_port = own_port ? std::uint16_t{0} : port};
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(text(kClientInitFailed, client.error().message));
  return std::move(*client);
}

void set_speed_test_url_query(Url& url, std::uint64_t bytes) {
  std::string query = url.query.value_or("");
  auto append = [&](std::string_view key, const std::string& value) {
    if (!query.empty()) query += '&';
    query += form_encode(key);
    query += '=';
    query += form_encode(value);
  };
  const auto pairs = url.query_pairs();
  const bool has_bytes = std::any_of(pairs.begin(), pairs.end(),
                                     [](const auto& pair) { return pair.first == "bytes"; });
  if (!has_bytes) append("bytes", std::to_string(bytes));
  append("cacheBust", current_timestamp_millis_text());
  url.query = std::move(query);
}

std::optional<std::string> read_response_header(const http::HeaderList& headers,
                                                std::string_view name) {
  for (const http::Header& header : headers) {
    if (!ascii_iequals(header.name, name)) continue;
    // The first value counts, as a header map's lookup gives it.
    if (!is_visible_ascii(header.value)) return std::nullopt;
    const std::string_view value = trim(header.value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> get_cloudflare_edge_colo(const http::HeaderList& headers) {
  for (const std::string_view name : {"cf-meta-colo", "colo"}) {
    if (auto value = read_response_header(headers, name)) return ascii_upper(*value);
  }
  const auto ray = read_response_header(headers, "cf-ray");
  if (!ray) return std::nullopt;
  const auto dash = ray->rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string_view code = trim(std::string_view(*ray).substr(dash + 1));
  if (code.empty()) return std::nullopt;
  return ascii_upper(code);
}

bool is_china_mainland_cloudflare_colo(std::string_view colo) {
  const std::string code = ascii_upper(trim(colo));
  return std::find(kChinaMainlandCfColos.begin(), kChinaMainlandCfColos.end(), code) !=
         kChinaMainlandCfColos.end();
}

bool compare_cf_results(const CfSpeedTestIpResult& a, const CfSpeedTestIpResult& b) {
  // Values that cannot be compared (NaN) count as equal.
  if (a.download_mbps > b.download_mbps) return true;
  if (a.download_mbps < b.download_mbps) return false;
  return a.latency_ms < b.latency_ms;
}

CfSpeedTestHighlight cf_speed_test_highlight(const CfSpeedTestIpResult& result) {
  return {.ip = result.ip,
          .latency_ms = result.latency_ms,
          .download_mbps = result.download_mbps,
          .colo = result.colo};
}

CfRanking rank_cf_results(std::vector<CfSpeedTestIpResult> results, std::uint64_t top_n) {
  CfRanking ranking;
  std::stable_sort(results.begin(), results.end(), compare_cf_results);
  if (!results.empty()) ranking.fastest = cf_speed_test_highlight(results.front());
  if (results.size() > top_n) results.resize(top_n);
  const CfSpeedTestIpResult* lowest = nullptr;
  const CfSpeedTestIpResult* highest = nullptr;
  for (const CfSpeedTestIpResult& r : results) {
    if (lowest == nullptr || r.latency_ms < lowest->latency_ms) lowest = &r;
    if (highest == nullptr || r.latency_ms >= highest->latency_ms) highest = &r;
  }
  if (lowest != nullptr) ranking.lowest_latency = cf_speed_test_highlight(*lowest);
  if (highest != nullptr) ranking.highest_latency = cf_speed_test_highlight(*highest);
  ranking.results = std::move(results);
  return ranking;
}

void emit_cf_speed_test_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                                 std::uint64_t tested_count, std::uint64_t total_count,
                                 std::uint64_t available_count, const IpAddress& current,
                                 std::string_view phase, const CfLatencyOutcome* outcome) {
  if (!progress_id || trim(*progress_id).empty()) return;
  Json payload = Json::object();
  payload["progressId"] = *progress_id;
  payload["testedCount"] = tested_count;
  payload["totalCount"] = total_count;
  payload["availableCount"] = available_count;
  payload["currentIp"] = current.to_string();
  payload["latencyMs"] = outcome ? Json(outcome->latency_ms) : Json(nullptr);
  payload["lossRate"] = outcome ? Json(outcome->loss_rate) : Json(nullptr);
  payload["sent"] = outcome ? Json(outcome->sent) : Json(nullptr);
  payload["received"] = outcome ? Json(outcome->received) : Json(nullptr);
  payload["phase"] = phase;
  app.emit_event(kProgressEvent, EventTarget::kMain, payload);
}

Json to_json(const CfSpeedTestIpResult& r) {
  Json out = Json::object();
  out["ip"] = r.ip;
  out["sent"] = r.sent;
  out["received"] = r.received;
  out["lossRate"] = r.loss_rate;
  out["latencyMs"] = r.latency_ms;
  out["downloadMbps"] = r.download_mbps;
  out["colo"] = optional_text(r.colo);
  return out;
}

Json to_json(const std::optional<CfSpeedTestHighlight>& highlight) {
  if (!highlight) return nullptr;
  Json out = Json::object();
  out["ip"] = highlight->ip;
  out["latencyMs"] = highlight->latency_ms;
  out["downloadMbps"] = highlight->download_mbps;
  out["colo"] = optional_text(highlight->colo);
  return out;
}

CommandAnswer app_cf_speed_test(CommandContext& ctx, const Json& args) {
  auto parsed = required_arg<CfSpeedTestArgs>(args, "args", kCommand);
  if (!parsed) return fail(parsed.error());
  const auto started = clock().steady_now();
  auto since_start = [&] { return whole_ms(clock().steady_now() - started); };
  log::info(kHttpLogTarget, kLogStart);

  const CfSpeedTestOptions o = normalize_cf_speed_test_args(*parsed);
  const std::optional<std::string>& progress_id = parsed->progress_id;
  log::info(kHttpLogTarget,
            text(kLogOptions, o.top_n, o.candidate_limit, o.latency_samples, o.latency_timeout_ms,
                 o.latency_concurrency, o.download_candidate_limit, o.download_bytes,
                 o.download_duration_ms, o.port, plain_number(o.min_latency_ms),
                 plain_number(o.max_latency_ms), plain_number(o.max_loss_rate)));

  log::info(kHttpLogTarget, kLogCollectStart);
  auto candidates = collect_cf_speed_test_candidates(parsed->candidates, o.candidate_limit);
  if (!candidates) return fail(candidates.error());
  const std::uint64_t total = candidates->size();
  log::info(kHttpLogTarget, text(kLogCollectDone, total));
  if (total == 0) return fail(std::string(kNoCandidates));

  log::info(kHttpLogTarget, kLogUrl);
  auto url =
      parse_url(o.download_url.empty() ? speed_test_endpoint_url(kDownloadPath) : o.download_url);
  if (!url) return fail(text(kInvalidUrl, url.error()));
  if (!url->has_host()) return fail(std::string(kUrlWithoutHost));

  emit_cf_speed_test_progress(ctx.app, progress_id, 0, total, 0, candidates->front(), kPhaseLatency,
                              nullptr);
  log::info(kHttpLogTarget, text(kLogInitialProgress, total));
  log::info(kHttpLogTarget, text(kLogLatencyStart, total));

  // Latency phase: at most latency_concurrency addresses at once, handled as they finish.
  log::info(kHttpLogTarget, text(kLogTasksCreate, total, o.latency_concurrency, o.latency_samples,
                                 o.latency_timeout_ms));
  const TcpProbeSettings settings{.port = o.port,
                                  .tries = o.latency_samples,
                                  .timeout = std::chrono::milliseconds(o.latency_timeout_ms),
                                  .concurrency = static_cast<std::size_t>(o.latency_concurrency)};
  log::info(kHttpLogTarget, kLogTasksCreated);
  std::vector<CfLatencyOutcome> available;
  std::uint64_t tested = 0;
  probe_tcp_connects(*candidates, settings, [&](const TcpProbeTally& tally) {
    const CfLatencyOutcome outcome =
        outcome_from((*candidates)[tally.index], o.latency_samples, tally);
    tested = saturating_add(tested, 1);
    if ((tested >= 1 && tested <= kItemLogFirst) || tested % kItemLogEvery == 0) {
      log::info(kHttpLogTarget,
                text(kLogLatencyItem, tested, total, available.size(), outcome.received,
                     outcome.latency_ms, outcome.loss_rate,
                     outcome.last_error ? redact_http_error_for_log(*outcome.last_error) : "-"));
    }
    if (is_cf_latency_available(outcome, o)) available.push_back(outcome);
    if (tested == total || tested % kLatencyEventEvery == 0) {
      emit_cf_speed_test_progress(ctx.app, progress_id, tested, total, available.size(),
                                  outcome.address, kPhaseLatency, &outcome);
    }
  });
  std::stable_sort(available.begin(), available.end(),
                   [](const CfLatencyOutcome& a, const CfLatencyOutcome& b) {
                     return a.latency_ms < b.latency_ms;
                   });
  const std::uint64_t available_count = available.size();
  log::info(kHttpLogTarget, text(kLogLatencyDone, total, available_count, since_start()));

  // Download phase: one address at a time.
  const std::uint64_t download_count = std::min(o.download_candidate_limit, available_count);
  log::info(kHttpLogTarget, text(kLogDownloadStart, download_count, o.port));
  std::vector<CfSpeedTestIpResult> downloaded;
  for (std::uint64_t i = 0; i < download_count; ++i) {
    const CfLatencyOutcome& latency = available[i];
    CfSpeedTestIpResult entry = result_from(latency);
    emit_cf_speed_test_progress(ctx.app, progress_id, i, download_count, available_count,
                                latency.address, kPhaseDownload, &latency);
    const DownloadOutcome outcome = download_from(latency.address, *url, o);
    const double mbps =
        outcome.failure
            ? 0
            : calculate_speed_test_mbps(
                  outcome.downloaded,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(outcome.elapsed));
    if (outcome.failure) {
      log::warn(kHttpLogTarget, text(kLogItemFailed, i + 1, entry.latency_ms,
                                     redact_http_error_for_log(*outcome.failure)));
    } else if (outcome.colo && is_china_mainland_cloudflare_colo(*outcome.colo)) {
      log::warn(kHttpLogTarget, text(kLogItemChina, i + 1, entry.latency_ms, *outcome.colo));
    } else if (!(mbps > 0)) {
      log::warn(kHttpLogTarget, text(kLogItemEmpty, i + 1, entry.latency_ms));
    } else {
      log::info(kHttpLogTarget, text(kLogItemDone, i + 1, entry.latency_ms, mbps,
                                     outcome.downloaded, whole_ms(outcome.elapsed)));
      entry.download_mbps = mbps;
      entry.colo = outcome.colo;
      downloaded.push_back(std::move(entry));
    }
    emit_cf_speed_test_progress(ctx.app, progress_id, i + 1, download_count, available_count,
                                latency.address, kPhaseDownload, &latency);
  }

  CfRanking ranking = rank_cf_results(std::move(downloaded), o.top_n);
  const std::uint64_t duration_ms = since_start();
  log::info(kHttpLogTarget,
            text(kLogDone, total, available_count, ranking.results.size(), duration_ms));

  Json results = Json::array();
  for (const CfSpeedTestIpResult& r : ranking.results) results.push_back(to_json(r));
  Json summary = Json::object();
  summary["candidateCount"] = total;
  summary["availableCount"] = available_count;
  summary["topN"] = o.top_n;
  summary["latencySamples"] = o.latency_samples;
  summary["latencyTimeoutMs"] = o.latency_timeout_ms;
  summary["latencyConcurrency"] = o.latency_concurrency;
  summary["downloadCandidateLimit"] = o.download_candidate_limit;
  summary["downloadTestedCount"] = download_count;
  summary["downloadBytes"] = o.download_bytes;
  summary["downloadDurationMs"] = o.download_duration_ms;
  summary["durationMs"] = duration_ms;
  summary["fastest"] = to_json(ranking.fastest);
  summary["lowestLatency"] = to_json(ranking.lowest_latency);
  summary["highestLatency"] = to_json(ranking.highest_latency);
  Json result = Json::object();
  result["results"] = std::move(results);
  result["testedCount"] = total;
  result["availableCount"] = available_count;
  result["summary"] = std::move(summary);
  return result;
}

}  // namespace qz::commands
