#include "commands/http/line_speed_test.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/http/speed_test_common.h"
#include "core/config/defaults.h"
#include "support/clock.h"
#include "support/text.h"

namespace qz::commands {
namespace {

constexpr std::string_view kDownloadCommand = "app_speed_test_download";
constexpr std::string_view kUploadCommand = "app_speed_test_upload";
constexpr std::string_view kDownloadPath = "/__down";
constexpr std::string_view kUploadPath = "/__up";

constexpr std::string_view kClientInitFailed = "HTTP 客户端初始化失败：{}";
constexpr std::string_view kDownloadFailed = "下载测速失败：{}";
constexpr std::string_view kDownloadStatusFailed = "下载测速失败：HTTP {}";
constexpr std::string_view kDownloadReadFailed = "下载测速读取失败：{}";
constexpr std::string_view kUploadFailed = "上传测速失败：{}";
constexpr std::string_view kUploadStatusFailed = "上传测速失败：HTTP {}";

constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kUploading = "uploading";
constexpr std::string_view kFinished = "finished";

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds since(SteadyClock::time_point start) {
  return clock().steady_now() - start;
}

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// When a transfer sends its next progress event: at the first chunk, then once the interval
// has passed since the last event, and always at the last chunk.
class ProgressTicker {
 public:
  bool due(std::chrono::nanoseconds elapsed, bool last) {
    const std::uint64_t elapsed_ms = whole_ms(elapsed);
    if (elapsed_ms < next_ms_ && !last) return false;
    next_ms_ =
        saturating_add(elapsed_ms, static_cast<std::uint64_t>(kSpeedTestProgressInterval.count()));
    return true;
  }

 private:
  std::uint64_t next_ms_ = 0;
};

bool has_progress_id(const std::optional<std::string>& id) { return id && !trim(*id).empty(); }

void emit_progress(AppHandle& app, std::string_view event, std::string_view bytes_key,
                   const std::optional<std::string>& progress_id, std::uint64_t bytes,
                   std::uint64_t total, std::chrono::nanoseconds elapsed, std::string_view state) {
  if (!has_progress_id(progress_id)) return;
  Json payload = Json::object();
  payload["progressId"] = *progress_id;
  payload[std::string(bytes_key)] = bytes;
  payload["totalBytes"] = total;
  payload["elapsedMs"] = whole_ms(elapsed);
  payload["mbps"] = calculate_speed_test_mbps(bytes, elapsed);
  payload["state"] = state;
  app.emit_event(event, EventTarget::kAll, payload);
}

// The client of both tests: the endpoint's usual settings, with a total time-out of the
// limit plus the extra time.
Result<http::Client> build_speed_test_client(std::uint64_t limit_ms) {
  http::ClientOptions options;
  options.user_agent = std::string(kSpeedTestUserAgent);
  options.total_timeout_ms = saturating_add(limit_ms, kSpeedTestExtraTimeoutMs);
  options.extra_root_pem = core::config::endpoint_extra_root_pem();
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(fmt::format(fmt::runtime(kClientInitFailed), client.error().message));
  return std::move(*client);
}

template <typename Result>
Json result_json(const Result& r, std::string_view bytes_key, std::uint64_t bytes) {
  Json out = Json::object();
  out[std::string(bytes_key)] = bytes;
  out["totalBytes"] = r.total_bytes;
  out["durationMs"] = r.duration_ms;
  out["mbps"] = r.mbps;
  out["status"] = r.status;
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  return out;
}

}  // namespace

std::uint64_t normalize_speed_test_bytes(std::uint64_t bytes) {
  return std::clamp<std::uint64_t>(bytes, 1, kSpeedTestMaxBytes);
}

std::uint64_t normalize_speed_test_duration_ms(std::uint64_t duration_ms) {
  return std::clamp(duration_ms, kSpeedTestMinDurationMs, kSpeedTestMaxDurationMs);
}

Json to_json(const SpeedTestDownloadResult& result) {
  return result_json(result, "downloadedBytes", result.downloaded_bytes);
}

Json to_json(const SpeedTestUploadResult& result) {
  return result_json(result, "uploadedBytes", result.uploaded_bytes);
}

void emit_speed_test_download_progress(AppHandle& app,
                                       const std::optional<std::string>& progress_id,
                                       std::uint64_t bytes, std::uint64_t total,
                                       std::chrono::nanoseconds elapsed, std::string_view state) {
  emit_progress(app, kDownloadProgressEvent, "downloadedBytes", progress_id, bytes, total, elapsed,
                state);
}

void emit_speed_test_upload_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                                     std::uint64_t bytes, std::uint64_t total,
                                     std::chrono::nanoseconds elapsed, std::string_view state) {
  emit_progress(app, kUploadProgressEvent, "uploadedBytes", progress_id, bytes, total, elapsed,
                state);
}

http::BodySource upload_body_stream(AppHandle& app, std::optional<std::string> progress_id,
                                    std::uint64_t total, SteadyClock::time_point start,
                                    std::chrono::milliseconds limit,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sent_counter) {
  return [&app, progress_id = std::move(progress_id), total, start, limit,
          sent_counter = std::move(sent_counter), sent = std::uint64_t{0},
          ticker = ProgressTicker{}]() mutable -> std::optional<std::string> {
    if (sent >= total || since(start) >= limit) return std::nullopt;
    const std::uint64_t length = std::min<std::uint64_t>(total - sent, kUploadChunkBytes);
    sent = saturating_add(sent, length);
    sent_counter->store(sent);
    const std::chrono::nanoseconds elapsed = since(start);
    if (ticker.due(elapsed, sent >= total)) {
      emit_speed_test_upload_progress(app, progress_id, sent, total, elapsed, kUploading);
    }
    return std::string(static_cast<std::size_t>(length), '\0');
  };
}

Result<SpeedTestDownloadResult> run_speed_test_download(AppHandle& app,
                                                        const SpeedTestDownloadArgs& args) {
  const std::uint64_t total = normalize_speed_test_bytes(args.bytes);
  const std::uint64_t limit_ms = normalize_speed_test_duration_ms(args.duration_ms);
  const std::chrono::milliseconds limit(limit_ms);
  const SteadyClock::time_point start = clock().steady_now();
  emit_speed_test_download_progress(app, args.progress_id, 0, total, since(start), kDownloading);

  auto client = build_speed_test_client(limit_ms);
  if (!client) return fail(client.error());

  http::Request request;
  request.url = fmt::format("{}?bytes={}&cacheBust={}", speed_test_endpoint_url(kDownloadPath),
                            total, current_timestamp_millis_text());
  SpeedTestDownloadResult result;
  result.total_bytes = total;
  std::uint64_t downloaded = 0;
  ProgressTicker ticker;
  auto on_head = [&](const http::ResponseHead& head) {
    result.status = head.status;
    result.headers = http::collect_response_headers(head.headers);
    // A failed status ends the test without reading the body; so does a limit that passed
    // before the first byte.
    return is_success_status(head.status) && since(start) < limit;
  };
  auto on_chunk = [&](std::string_view chunk) {
    downloaded = std::min(total, saturating_add(downloaded, chunk.size()));
    const std::chrono::nanoseconds elapsed = since(start);
    if (ticker.due(elapsed, downloaded >= total)) {
      emit_speed_test_download_progress(app, args.progress_id, downloaded, total, elapsed,
                                        kDownloading);
    }
    // The rest of the body is not read: returning false drops the response.
    return downloaded < total && elapsed < limit;
  };
  auto head = client->stream(request, on_head, on_chunk);
  if (!head) {
    const std::string_view pattern =
        head.error().kind == http::ErrorKind::kRead ? kDownloadReadFailed : kDownloadFailed;
    return fail(fmt::format(fmt::runtime(pattern), head.error().message));
  }
  if (!is_success_status(result.status)) {
    return fail(fmt::format(fmt::runtime(kDownloadStatusFailed), result.status));
  }
  const std::chrono::nanoseconds elapsed = since(start);
  result.downloaded_bytes = downloaded;
  result.duration_ms = whole_ms(elapsed);
  result.mbps = calculate_speed_test_mbps(downloaded, elapsed);
  emit_speed_test_download_progress(app, args.progress_id, downloaded, total, elapsed, kFinished);
  return result;
}

Result<SpeedTestUploadResult> run_speed_test_upload(AppHandle& app,
                                                    const SpeedTestUploadArgs& args) {
  const std::uint64_t total = normalize_speed_test_bytes(args.bytes);
  const std::uint64_t limit_ms = normalize_speed_test_duration_ms(args.duration_ms);
  const SteadyClock::time_point start = clock().steady_now();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  emit_speed_test_upload_progress(app, args.progress_id, 0, total, since(start), kUploading);

  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}?cacheBust={}", speed_test_endpoint_url(kUploadPath),
                            current_timestamp_millis_text());
  request.headers.push_back({"Content-Type", "text/plain"});
  request.body_source = upload_body_stream(app, args.progress_id, total, start,
                                           std::chrono::milliseconds(limit_ms), sent);

  auto client = build_speed_test_client(limit_ms);
  if (!client) return fail(client.error());

  SpeedTestUploadResult result;
  result.total_bytes = total;
  auto on_head = [&](const http::ResponseHead& head) {
    result.status = head.status;
    result.headers = http::collect_response_headers(head.headers);
    return false;  // The response body is not read.
  };
  auto head = client->stream(request, on_head, nullptr);
  if (!head) return fail(fmt::format(fmt::runtime(kUploadFailed), head.error().message));
  if (!is_success_status(result.status)) {
    return fail(fmt::format(fmt::runtime(kUploadStatusFailed), result.status));
  }
  const std::chrono::nanoseconds elapsed = since(start);
  result.uploaded_bytes = std::min(total, sent->load());
  result.duration_ms = whole_ms(elapsed);
  result.mbps = calculate_speed_test_mbps(result.uploaded_bytes, elapsed);
  emit_speed_test_upload_progress(app, args.progress_id, result.uploaded_bytes, total, elapsed,
                                  kFinished);
  return result;
}

CommandAnswer app_speed_test_download(CommandContext& ctx, const Json& args) {
  auto request = required_arg<SpeedTestDownloadArgs>(args, "args", kDownloadCommand);
  if (!request) return fail(request.error());
  auto result = run_speed_test_download(ctx.app, *request);
  if (!result) return fail(result.error());
  return to_json(*result);
}

CommandAnswer app_speed_test_upload(CommandContext& ctx, const Json& args) {
  auto request = required_arg<SpeedTestUploadArgs>(args, "args", kUploadCommand);
  if (!request) return fail(request.error());
  auto result = run_speed_test_upload(ctx.app, *request);
  if (!result) return fail(result.error());
  return to_json(*result);
}

}  // namespace qz::commands
