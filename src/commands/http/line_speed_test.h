// Line speed tests: `app_speed_test_download` fetches a requested number of bytes from the
// speed-test endpoint's "/__down", `app_speed_test_upload` posts that many zero bytes to its
// "/__up", each for at most a requested time. Both send progress events about every 250 ms to
// every window (when the page gave a progressId) and answer the byte count, the time taken,
// the rate, the HTTP status and the response headers. Neither keeps a body in memory, takes a
// lock or writes a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/command_context.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/json_record.h"

namespace qz::commands {

inline constexpr std::string_view kSpeedTestUserAgent = "Orvane/1.0";
inline constexpr std::uint64_t kSpeedTestMaxBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kSpeedTestMinDurationMs = 1000;
inline constexpr std::uint64_t kSpeedTestMaxDurationMs = 120'000;
inline constexpr std::size_t kUploadChunkBytes = 262'144;
inline constexpr std::chrono::milliseconds kSpeedTestProgressInterval{250};
// Time the whole request may take beyond the test's own limit.
inline constexpr std::uint64_t kSpeedTestExtraTimeoutMs = 15'000;

inline constexpr std::string_view kDownloadProgressEvent = "speed_test_download_progress";
inline constexpr std::string_view kUploadProgressEvent = "speed_test_upload_progress";

// The argument `args` of both commands (the records differ only in their names).
struct SpeedTestDownloadArgs {
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> progress_id;
};
struct SpeedTestUploadArgs {
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> progress_id;
};

// 0 becomes 1; more than 512 MiB becomes 512 MiB.
std::uint64_t normalize_speed_test_bytes(std::uint64_t bytes);
// Clamped to 1000 … 120,000.
std::uint64_t normalize_speed_test_duration_ms(std::uint64_t duration_ms);

struct SpeedTestDownloadResult {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t duration_ms = 0;
  double mbps = 0;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
};
struct SpeedTestUploadResult {
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t duration_ms = 0;
  double mbps = 0;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
};

// {downloadedBytes|uploadedBytes, totalBytes, durationMs, mbps, status, headers}.
Json to_json(const SpeedTestDownloadResult& result);
Json to_json(const SpeedTestUploadResult& result);

// Send "speed_test_download_progress" / "speed_test_upload_progress" to every window, unless
// `progress_id` is absent or blank: {progressId (untrimmed), downloadedBytes|uploadedBytes,
// totalBytes, elapsedMs, mbps (the rate so far), state}.
void emit_speed_test_download_progress(AppHandle& app,
                                       const std::optional<std::string>& progress_id,
                                       std::uint64_t bytes, std::uint64_t total,
                                       std::chrono::nanoseconds elapsed, std::string_view state);
void emit_speed_test_upload_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                                     std::uint64_t bytes, std::uint64_t total,
                                     std::chrono::nanoseconds elapsed, std::string_view state);

// The upload's request body: zero-filled chunks of at most 262,144 bytes, made one at a time
// as the HTTP client asks, until `total` bytes were handed out or `limit` has passed since
// `start`. Each chunk's end count is stored in `sent` before the chunk is returned; progress
// events ("uploading") go out from the calling thread. `app` must outlive the stream.
http::BodySource upload_body_stream(AppHandle& app, std::optional<std::string> progress_id,
                                    std::uint64_t total,
                                    std::chrono::steady_clock::time_point start,
                                    std::chrono::milliseconds limit,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sent);

// The tests themselves, on normalised or raw arguments (they normalise). Block for at most
// the limit plus 15 s. Errors: "HTTP 客户端初始化失败：{}", "下载测速失败：{}",
// "下载测速失败：HTTP {}", "下载测速读取失败：{}"; "上传测速失败：{}", "上传测速失败：HTTP {}".
Result<SpeedTestDownloadResult> run_speed_test_download(AppHandle& app,
                                                        const SpeedTestDownloadArgs& args);
Result<SpeedTestUploadResult> run_speed_test_upload(AppHandle& app,
                                                    const SpeedTestUploadArgs& args);

// The command bodies; argument `args`.
CommandAnswer app_speed_test_download(CommandContext& ctx, const Json& args);
CommandAnswer app_speed_test_upload(CommandContext& ctx, const Json& args);

}  // namespace qz::commands

namespace qz::json_record {

template <>
struct RecordFields<commands::SpeedTestDownloadArgs> {
  using R = commands::SpeedTestDownloadArgs;
  static constexpr std::string_view kName = "SpeedTestDownloadArgs";
  static constexpr auto kFields =
      std::make_tuple(field("bytes", &R::bytes), field("durationMs", &R::duration_ms),
                      field("progressId", &R::progress_id));
};

template <>
struct RecordFields<commands::SpeedTestUploadArgs> {
  using R = commands::SpeedTestUploadArgs;
  static constexpr std::string_view kName = "SpeedTestUploadArgs";
  static constexpr auto kFields =
      std::make_tuple(field("bytes", &R::bytes), field("durationMs", &R::duration_ms),
                      field("progressId", &R::progress_id));
};

}  // namespace qz::json_record
