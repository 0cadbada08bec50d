#include "commands/update/download_app_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/config/defaults.h"
#include "core/desktop/core_binary.h"
#include "paths/paths.h"
#include "support/http_client.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/system_tools.h"
#include "support/text.h"

namespace qz::commands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCommand = "download_app_update";

constexpr std::string_view kInvalidUrl = "更新地址无效：{}";
constexpr std::string_view kUnsupportedScheme = "更新地址仅支持 HTTP/HTTPS：{}";
constexpr std::string_view kPlainHttpNeedsChecksum = "更新地址使用 HTTP 时必须提供 SHA-256 校验值";
constexpr std::string_view kInvalidFileName = "更新包文件名无效";
constexpr std::string_view kDirUnavailable = "读取更新目录失败：{}";
constexpr std::string_view kDirCreateFailed = "创建更新目录失败：{}";
constexpr std::string_view kClientInitFailed = "HTTP 客户端初始化失败：{}";
constexpr std::string_view kDownloadFailed = "更新包下载失败：{}";
constexpr std::string_view kDownloadStatusFailed = "更新包下载失败：HTTP {}";
constexpr std::string_view kFileCreateFailed = "创建更新包文件失败：{}";
constexpr std::string_view kWriteFailed = "写入更新包失败：{}";
constexpr std::string_view kReceiveFailed = "读取更新包失败：{}";
constexpr std::string_view kVerifyReadFailed = "读取更新包校验失败：{}";
constexpr std::string_view kDigestMismatch = "更新包 SHA-256 校验失败";
constexpr std::string_view kOpenStartFailed = "调用系统安装器失败：{}";
constexpr std::string_view kOpenFailedExit = "系统安装器启动失败，退出码：{}";

constexpr std::string_view kSha256Prefix = "sha256:";

constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kDownloaded = "downloaded";
constexpr std::string_view kVerifying = "verifying";
constexpr std::string_view kOpening = "opening";
constexpr std::string_view kFinished = "finished";

std::atomic<std::int64_t> timeout_override_ms{-1};

std::string format1(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::uint64_t download_timeout_ms() {
  const std::int64_t override_ms = timeout_override_ms.load();
  if (override_ms >= 0) return static_cast<std::uint64_t>(override_ms);
  return static_cast<std::uint64_t>(kUpdateDownloadTimeout.count());
}

bool is_sanitized_away(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos;
}

std::optional<std::uint64_t> content_length(const http::HeaderList& headers) {
  std::optional<std::uint64_t> out;
  for (const http::Header& header : headers) {
    if (!ascii_iequals(header.name, "content-length")) continue;
    const std::string_view text = trim(header.value);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) out = value;
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The target file, written chunk by chunk; the first error sticks.
class UpdateFile {
 public:
  UpdateFile() = default;
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;
  ~UpdateFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status create(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(os_error_text(errno));
    return {};
  }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// When a "downloading" event follows a chunk: on every change of the percentage, or without
// a total about once per MiB; never for a total of 0.
class ProgressCadence {
 public:
  explicit ProgressCadence(std::optional<std::uint64_t> total) : total_(total) {}

  bool due(std::uint64_t downloaded) {
    if (total_) {
      if (*total_ == 0) return false;
      const auto percent = download_percent(downloaded, total_);
      if (sent_any_ && percent == last_percent_) return false;
      sent_any_ = true;
      last_percent_ = percent;
      return true;
    }
    if (downloaded < threshold_) return false;
    threshold_ = saturating_add(downloaded, kUpdateProgressStepBytes);
    return true;
  }

 private:
  std::optional<std::uint64_t> total_;
  bool sent_any_ = false;
  std::optional<std::uint8_t> last_percent_;
  std::uint64_t threshold_ = 0;
};

}  // namespace

Result<Url> parse_update_url(std::string_view text) {
  auto url = parse_url(trim(text));
  if (!url) return fail(format1(kInvalidUrl, url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(format1(kUnsupportedScheme, url->scheme));
  }
  return url;
}

std::optional<std::string> sanitize_update_file_name(std::string_view text) {
  std::u32string name = utf8_decode(trim(text));
  for (char32_t& c : name) {
    if (is_sanitized_away(c)) c = U'_';
  }
  if (name.empty()) return std::nullopt;
  return utf8_encode(name);
}

Result<std::string> resolve_update_file_name(const Url& url,
                                             const std::optional<std::string>& file_name) {
  std::optional<std::string> name;
  if (file_name) name = sanitize_update_file_name(*file_name);
  if (!name) {
    const std::string_view path = url.path;
    const auto slash = path.rfind('/');
    name =
        sanitize_update_file_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (!name) name = std::string(kDefaultUpdateFileName);
  if (*name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos) {
    return fail(std::string(kInvalidFileName));
  }
  return *name;
}

std::optional<std::uint8_t> download_percent(std::uint64_t downloaded,
                                             std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  const double percent =
      std::round(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

void emit_download_progress(AppHandle& app, const std::optional<std::string>& progress_id,
                            std::uint64_t downloaded, std::optional<std::uint64_t> total,
                            std::string_view state) {
  if (is_blank(progress_id)) return;
  Json payload = Json::object();
  payload["progressId"] = *progress_id;
  payload["downloadedBytes"] = downloaded;
  payload["totalBytes"] = total ? Json(*total) : Json(nullptr);
  const auto percent = download_percent(downloaded, total);
  payload["percent"] = percent ? Json(*percent) : Json(nullptr);
  payload["state"] = state;
  app.emit_event(kUpdateProgressEvent, EventTarget::kAll, payload);
}

Status verify_sha256(const fs::path& path, std::string_view expected) {
  auto actual = core::sha256_file_hex(path);
  if (!actual) return fail(format1(kVerifyReadFailed, actual.error()));
  std::string_view wanted = trim(expected);
  while (wanted.starts_with(kSha256Prefix)) wanted.remove_prefix(kSha256Prefix.size());
  if (*actual == ascii_lower(trim(wanted))) return {};
  std::error_code ignored;
  fs::remove(path, ignored);
  return fail(std::string(kDigestMismatch));
}

Status open_installer(const fs::path& path) {
  ProcessOptions options;
  options.capture_output = false;
  auto run = system_tools().run(Tool::kOpen, {path.string()}, options);
  if (!run) return fail(format1(kOpenStartFailed, run.error()));
  if (!run->success()) return fail(format1(kOpenFailedExit, exit_code_debug(*run)));
  return {};
}

Result<std::string> run_download_app_update(AppHandle& app, const DownloadAppUpdateArgs& args) {
  auto url = parse_update_url(args.url);
  if (!url) return fail(url.error());
  const bool checked = !is_blank(args.checksum);
  const bool opens = args.open_installer != false;
  // An installer is never opened unchecked when it came over plain http.
  if (url->scheme == "http" && opens && !checked) {
    return fail(std::string(kPlainHttpNeedsChecksum));
  }
  auto name = resolve_update_file_name(*url, args.file_name);
  if (!name) return fail(name.error());
  auto dir = paths::app_update_download_dir(app);
  if (!dir) return fail(format1(kDirUnavailable, dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(format1(kDirCreateFailed, os_error_text(ec)));
  const fs::path target = *dir / *name;

  http::ClientOptions options;
  options.user_agent = std::string(kUpdateUserAgent);
  options.total_timeout_ms = download_timeout_ms();
  options.https_redirects_only = opens && !checked;
  options.extra_root_pem = core::config::endpoint_extra_root_pem();
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(format1(kClientInitFailed, client.error().message));

  UpdateFile file;
  std::optional<std::string> local_error;  // A file error that stopped the transfer.
  std::optional<std::uint16_t> bad_status;
  std::optional<std::uint64_t> total;
  std::optional<ProgressCadence> cadence;
  std::uint64_t downloaded = 0;
  auto on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    total = content_length(head.headers);
    if (auto created = file.create(target); !created) {
      local_error = format1(kFileCreateFailed, created.error());
      return false;
    }
    cadence.emplace(total);
    emit_download_progress(app, args.progress_id, 0, total, kDownloading);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (auto written = file.write(chunk); !written) {
      local_error = format1(kWriteFailed, written.error());
      return false;
    }
    downloaded = saturating_add(downloaded, chunk.size());
    if (cadence->due(downloaded)) {
      emit_download_progress(app, args.progress_id, downloaded, total, kDownloading);
    }
    return true;
  };
  auto head = client->stream({.method = "GET", .url = url->to_string()}, on_head, on_chunk);
  if (!head) {
    const std::string_view pattern =
        head.error().kind == http::ErrorKind::kRead ? kReceiveFailed : kDownloadFailed;
    return fail(format1(pattern, head.error().message));
  }
  if (bad_status) return fail(fmt::format(fmt::runtime(kDownloadStatusFailed), *bad_status));
  if (local_error) return fail(*local_error);
  if (auto closed = file.close(); !closed) return fail(format1(kWriteFailed, closed.error()));
  emit_download_progress(app, args.progress_id, downloaded, total, kDownloaded);

  if (checked) {
    emit_download_progress(app, args.progress_id, downloaded, total, kVerifying);
    if (auto verified = verify_sha256(target, *args.checksum); !verified) {
      return fail(verified.error());
    }
  }
  if (opens) {
    emit_download_progress(app, args.progress_id, downloaded, total, kOpening);
    if (auto opened = open_installer(target); !opened) return fail(opened.error());
  }
  emit_download_progress(app, args.progress_id, downloaded, total, kFinished);
  return paths::path_to_text(target);
}

CommandAnswer download_app_update(CommandContext& ctx, const Json& args) {
  auto request = required_arg<DownloadAppUpdateArgs>(args, "args", kCommand);
  if (!request) return fail(request.error());
  auto path = run_download_app_update(ctx.app, *request);
  if (!path) return fail(path.error());
  return Json(*path);
}

#ifdef QZ_TEST_HOOKS
void set_update_download_timeout_for_test(std::optional<std::chrono::milliseconds> timeout) {
  timeout_override_ms.store(timeout ? timeout->count() : -1);
}
#endif

}  // namespace qz::commands
