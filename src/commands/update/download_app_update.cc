#include "commands/update/download_app_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "commands/http/speed_test_common.h"
#include "core/config/defaults.h"
#include "paths/paths.h"
#include "support/http_client.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/sha256.h"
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
constexpr std::string_view kAlreadyDownloading = "更新包正在下载：{}";
constexpr std::string_view kFileCreateFailed = "创建更新包文件失败：{}";
constexpr std::string_view kWriteFailed = "写入更新包失败：{}";
constexpr std::string_view kReceiveFailed = "读取更新包失败：{}";
constexpr std::string_view kTooLarge = "更新包过大：超过 {} 字节，已停止下载";
constexpr std::string_view kVerifyReadFailed = "读取更新包校验失败：{}";
constexpr std::string_view kDigestMismatch = "更新包 SHA-256 校验失败";
constexpr std::string_view kReplacedAfterCheck = "更新包文件在校验后被替换";
constexpr std::string_view kOpenStartFailed = "调用系统安装器失败：{}";
constexpr std::string_view kOpenFailedExit = "系统安装器启动失败，退出码：{}";

constexpr std::string_view kSha256Prefix = "sha256:";

constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kDownloaded = "downloaded";
constexpr std::string_view kVerifying = "verifying";
constexpr std::string_view kOpening = "opening";
constexpr std::string_view kFinished = "finished";

std::atomic<std::int64_t> timeout_override_ms{-1};
// No installer of this application comes near this; a server that sends more (or announces
// more) would only fill the disk, so the download stops there.
constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{2} << 30;
std::atomic<std::uint64_t> max_bytes_override{0};

std::uint64_t max_installer_bytes() {
  const std::uint64_t override_bytes = max_bytes_override.load();
  return override_bytes != 0 ? override_bytes : kMaxInstallerBytes;
}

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

// The temporary files of downloads in progress live in a private folder of their own inside
// the update folder: an installer's name holds no "/" and may not be this folder's name, so no
// download can ever be renamed onto another's temporary file, nor onto the folder.
constexpr std::string_view kPartialFolder = ".partial";
constexpr std::string_view kPartialSuffix = ".part";

fs::path partial_folder(const fs::path& dir) { return dir / kPartialFolder; }

// Removes what earlier downloads left in the private folder. Called only while no download of
// the folder runs: anything there is then what a download left when the application stopped
// during it, and nothing would ever rename or remove it.
void remove_partial_files(const fs::path& dir) {
  std::error_code ec;
  const fs::path folder = partial_folder(dir);
  // Only the folder itself: a link in its place is never followed.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// The update folders with a download running now, as full paths. One download per folder
// at a time: the Mac's file systems compare names by rules of their own (case folded or not,
// Unicode forms made equal, per volume), so "Ä.pkg" and "ä.pkg", or "é.pkg" composed and
// decomposed, can be one file there; a second download could then replace the first one's
// verified file before "open" sees it. Refusing any second download while one runs holds
// whatever rule the volume follows.
std::mutex in_flight_mutex;
std::map<std::string, std::string> in_flight;  // Folder -> its running download's name.

// Holds one folder in `in_flight` for its lifetime.
class DownloadClaim {
 public:
  // The running download's name when the folder of `target` has one already.
  static std::expected<DownloadClaim, std::string> take(const fs::path& target) {
    const fs::path dir = target.parent_path();
    std::string key = dir.lexically_normal().string();
    std::lock_guard lock(in_flight_mutex);
    if (auto running = in_flight.find(key); running != in_flight.end()) {
      return std::unexpected(running->second);
    }
    remove_partial_files(dir);
    in_flight.emplace(key, target.filename().string());
    return DownloadClaim(std::move(key));
  }
  DownloadClaim(DownloadClaim&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.reset();
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  ~DownloadClaim() {
    if (!key_) return;
    std::lock_guard lock(in_flight_mutex);
    in_flight.erase(*key_);
  }

 private:
  explicit DownloadClaim(std::string key) : key_(std::move(key)) {}
  std::optional<std::string> key_;  // Empty once moved from.
};

// A download in progress: a new file of its own in the private folder (exclusive, owner-only,
// close-on-exec), written chunk by chunk and hashed as it is written. Only commit() puts it
// under the installer's name; until then the earlier file of that name stays as it was, and a
// download that does not get there leaves nothing behind. The descriptor stays open to the
// end, so commit() can tell that the file now under the installer's name is the one written
// and verified here.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    // Empty again once this download is over; another download's file keeps it.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }

  // `hash`: feed the written bytes to a SHA-256 as well.
  Status create(const fs::path& dir, bool hash) {
    const fs::path folder = partial_folder(dir);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    folder_ = folder.string();
    std::string path = (folder / "XXXXXX").string() + std::string(kPartialSuffix);
    // mkostemps never opens a file that exists already. Mode 0600.
    fd_ = ::mkostemps(path.data(), static_cast<int>(kPartialSuffix.size()), O_CLOEXEC);
    if (fd_ < 0) return fail(os_error_text(errno));
    path_ = std::move(path);
    if (hash) hash_.emplace();
    return {};
  }

  Status write(std::string_view bytes) {
    if (hash_) hash_->update(bytes);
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

  // Flushes the whole file to disk. The descriptor stays open for commit().
  Status flush() {
    if (::fsync(fd_) != 0) return fail(os_error_text(errno));
    return {};
  }

  // The digest of everything written; only after create() with `hash`.
  Result<std::string> digest() { return hash_->finish(); }

  // Renames the file onto `target` in one step, replacing any file there, and checks that
  // what `target` names now is the file written here.
  Status commit(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(format1(kFileCreateFailed, os_error_text(errno)));
    }
    path_.clear();
    struct stat written {}, placed {};
    if (::fstat(fd_, &written) != 0 || ::lstat(target.c_str(), &placed) != 0 ||
        written.st_dev != placed.st_dev || written.st_ino != placed.st_ino) {
      return fail(std::string(kReplacedAfterCheck));
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;    // Empty once renamed: nothing left to remove.
  std::string folder_;  // The private folder, once made.
  std::optional<Sha256> hash_;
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
  // The private folder of the temporary files is no installer's name, in any case.
  if (*name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos ||
      ascii_iequals(*name, kPartialFolder)) {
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

Status verify_sha256(std::string_view actual, std::string_view expected) {
  std::string_view wanted = trim(expected);
  while (wanted.starts_with(kSha256Prefix)) wanted.remove_prefix(kSha256Prefix.size());
  if (ascii_lower(actual) == ascii_lower(trim(wanted))) return {};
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
  auto claim = DownloadClaim::take(target);
  if (!claim) return fail(format1(kAlreadyDownloading, claim.error()));

  http::ClientOptions options;
  options.user_agent = std::string(kUpdateUserAgent);
  options.total_timeout_ms = download_timeout_ms();
  options.https_redirects_only = opens && !checked;
  options.extra_root_pem = core::config::endpoint_extra_root_pem();
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(format1(kClientInitFailed, client.error().message));

  PartialFile file;
  std::optional<std::string> local_error;  // A file error that stopped the transfer.
  std::optional<std::uint16_t> bad_status;
  std::optional<std::uint64_t> total;
  std::optional<ProgressCadence> cadence;
  std::uint64_t downloaded = 0;
  const std::uint64_t bound = max_installer_bytes();
  const std::string too_large = fmt::format(fmt::runtime(kTooLarge), bound);
  auto on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    total = content_length(head.headers);
    if (total && *total > bound) {
      local_error = too_large;
      return false;
    }
    if (auto created = file.create(*dir, checked); !created) {
      local_error = format1(kFileCreateFailed, created.error());
      return false;
    }
    cadence.emplace(total);
    emit_download_progress(app, args.progress_id, 0, total, kDownloading);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > bound - downloaded) {
      local_error = too_large;
      return false;
    }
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
  if (auto flushed = file.flush(); !flushed) return fail(format1(kWriteFailed, flushed.error()));
  emit_download_progress(app, args.progress_id, downloaded, total, kDownloaded);

  if (checked) {
    emit_download_progress(app, args.progress_id, downloaded, total, kVerifying);
    auto digest = file.digest();
    if (!digest) return fail(format1(kVerifyReadFailed, digest.error()));
    if (auto verified = verify_sha256(*digest, *args.checksum); !verified) {
      return fail(verified.error());
    }
  }
  // Only now, complete and verified, does the file take the installer's name; "open" below
  // gets exactly these bytes, since no other download of this folder can run meanwhile.
  if (auto committed = file.commit(target); !committed) return fail(committed.error());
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

void set_update_size_bound_for_test(std::optional<std::uint64_t> bytes) {
  max_bytes_override.store(bytes.value_or(0));
}
#endif

}  // namespace qz::commands
