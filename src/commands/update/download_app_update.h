// Application update download: `download_app_update` fetches an installer from an http or
// https URL into the "updates" folder of the data directory, streaming it to the file,
// reports progress events to every window, checks its SHA-256 digest when the page gives one,
// hands it to the system's "open" unless the page says not to, and answers the saved path.
//
// An installer that would be fetched over plain http and opened without a digest to check is
// refused before anything is downloaded ("更新地址使用 HTTP 时必须提供 SHA-256 校验值"), and
// such a download over https may not be redirected to plain http: nothing is opened that
// came over an unauthenticated channel unchecked. With `openInstaller` false the file is only
// saved, whatever the scheme.
//
// Each download is written to a new file of its own in the private folder ".partial" of the
// update folder (no installer may take that name) and hashed as it arrives; only a complete,
// verified file is renamed onto the installer's name, checked to be the file written, and
// only then opened. A failed download removes its file and leaves an earlier file of that
// name as it was; the file of a download that the application's end cut short is removed by
// the next download. One download runs at a time: while one runs, any second one is refused
// at once with the running one's name ("更新包正在下载：{}"), since the Mac's file systems
// may take two different names for one file; the first goes on undisturbed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "commands/command_context.h"
#include "support/json_record.h"
#include "support/result.h"
#include "support/url.h"

namespace qz::commands {

inline constexpr std::string_view kUpdateUserAgent = "Orvane/1.0";
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{600'000};
inline constexpr std::string_view kDefaultUpdateFileName = "orvane-update.bin";
inline constexpr std::string_view kUpdateProgressEvent = "app_update_download_progress";
// Without a Content-Length, a progress event about once per this many bytes.
inline constexpr std::uint64_t kUpdateProgressStepBytes = 1'048'576;

struct DownloadAppUpdateArgs {
  std::string url;
  std::optional<std::string> checksum;
  std::optional<std::string> file_name;
  std::optional<bool> open_installer;
  std::optional<std::string> progress_id;
};

// The trimmed text as a URL of the scheme http or https. Errors: "更新地址无效：{}",
// "更新地址仅支持 HTTP/HTTPS：{}".
Result<Url> parse_update_url(std::string_view text);

// Trims white space and replaces control characters and " * : < > ? | by "_"; nothing when
// the result is empty. "/" and "\" stay (resolve_update_file_name refuses them).
std::optional<std::string> sanitize_update_file_name(std::string_view text);

// The sanitised `file_name`, else the URL's last path segment as written (percent-encoded),
// sanitised, else "orvane-update.bin". Error: "更新包文件名无效" for ".", "..", ".partial"
// in any case, or a name holding "/" or "\".
Result<std::string> resolve_update_file_name(const Url& url,
                                             const std::optional<std::string>& file_name);

// downloaded ÷ total × 100, rounded half away from zero, within 0 … 100; nothing without a
// total or with a total of 0.
std::optional<std::uint8_t> download_percent(std::uint64_t downloaded,
                                             std::optional<std::uint64_t> total);

// Sends "app_update_download_progress" to every window unless `progress_id` is absent or
// blank: {progressId (untrimmed), downloadedBytes, totalBytes, percent, state}.
void emit_download_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                            std::uint64_t downloaded, std::optional<std::uint64_t> total,
                            std::string_view state);

// Compares a SHA-256 digest in hex (`actual`, either case) with `expected` (trimmed, every
// leading "sha256:" removed, trimmed again, lower-cased). Error: "更新包 SHA-256 校验失败".
Status verify_sha256(std::string_view actual, std::string_view expected);

// Runs the system's "open" on the file and waits for it. Errors: "调用系统安装器失败：{}",
// "系统安装器启动失败，退出码：{}".
Status open_installer(const std::filesystem::path& path);

// The whole download; answers the saved file's path as text. Blocks for at most the
// download's time-out plus the rename and "open". Safe to call from several threads.
Result<std::string> run_download_app_update(AppHandle& app, const DownloadAppUpdateArgs& args);

// The command body; argument `args`.
CommandAnswer download_app_update(CommandContext& ctx, const Json& args);

#ifdef QZ_TEST_HOOKS
// Replaces the 600-second time-out of the whole download (nullopt restores it).
void set_update_download_timeout_for_test(std::optional<std::chrono::milliseconds> timeout);
// Replaces the 2 GiB bound on an installer's size (nullopt restores it).
void set_update_size_bound_for_test(std::optional<std::uint64_t> bytes);
#endif

}  // namespace qz::commands

namespace qz::json_record {

template <>
struct RecordFields<commands::DownloadAppUpdateArgs> {
  using R = commands::DownloadAppUpdateArgs;
  static constexpr std::string_view kName = "DownloadAppUpdateArgs";
  static constexpr auto kFields = std::make_tuple(
      field("url", &R::url), field("checksum", &R::checksum), field("fileName", &R::file_name),
      field("openInstaller", &R::open_installer), field("progressId", &R::progress_id));
};

}  // namespace qz::json_record
