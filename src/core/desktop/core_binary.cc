#include "core/desktop/core_binary.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/app_handle.h"
#include "paths/paths.h"
#include "support/json.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/sha256.h"
#include "support/text.h"

#ifndef QZ_SOURCE_DIR
#define QZ_SOURCE_DIR "."
#endif

namespace qz::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kResourceCoreFolder = "core";
constexpr std::string_view kDevCoreFolder = "../core/desktop-bin/macos";
constexpr std::string_view kPlatformName = "macOS";
constexpr std::string_view kPathMismatch = "核心路径与校验清单不一致：{}";
constexpr std::string_view kResourceDirFailed = "解析核心资源目录失败：{}";
constexpr std::string_view kUnknownPath = "unknown path";
constexpr std::string_view kCoreNotFound =
    "未找到{}核心二进制，请先运行 scripts/build-desktop-core 或设置 ORVANE_CORE_BIN";
constexpr std::string_view kManifestReadFailed = "读取核心校验清单失败：{}";
constexpr std::string_view kManifestParseFailed = "解析核心校验清单失败：{}";
constexpr std::string_view kManifestMissing = "核心校验清单缺失：{}，请重新安装应用";
constexpr std::string_view kDevManifestMissing = "开发核心校验清单缺失 path=[local-path]";
constexpr std::string_view kDirListFailed = "读取核心目录失败：{}";
constexpr std::string_view kBadManifestName = "核心校验清单中的文件名无效";
constexpr std::string_view kBadManifestBinary = "核心校验清单指向的二进制无效：{}";
constexpr std::string_view kStatFailed = "读取核心文件信息失败：{}";
constexpr std::string_view kSizeMismatch = "核心文件大小校验失败：{}";
constexpr std::string_view kReadFailed = "读取核心文件失败：{}";
constexpr std::string_view kDigestMismatch = "核心文件完整性校验失败：{}";
constexpr std::string_view kNotUtf8Stream = "stream did not contain valid UTF-8";

std::mutex dev_dir_mutex;
std::optional<fs::path> dev_dir_override;  // Guarded by dev_dir_mutex.

std::string format1(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

std::string path_text(const fs::path& path) { return paths::path_to_text(path); }

// The reader's text for a key given twice in one object, for the manifest's own field names.
std::optional<std::string> duplicate_field(std::string_view text) {
  static const std::set<std::string, std::less<>> kFieldNames = {"binary", "name", "size",
                                                                 "sha256"};
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && !duplicate &&
               parsed.is_string()) {
      const std::string key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && kFieldNames.contains(key)) duplicate = key;
    }
    return true;
  };
  const Json ignored = Json::parse(text, callback, /*allow_exceptions=*/false);
  (void)ignored;
  if (!duplicate) return std::nullopt;
  return fmt::format("duplicate field `{}`", *duplicate);
}

Result<CoreManifest> parse_core_manifest(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  if (auto duplicate = duplicate_field(text)) return fail(*duplicate);
  return json_record::read<CoreManifest>(*json);
}

// Reads the file at `path` chunk by chunk, handing each chunk to `sink`.
template <typename Sink>
Status read_file_chunks(const fs::path& path, std::size_t chunk_size, Sink&& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::vector<char> buffer(chunk_size);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return fail(os_error_text(saved));
    }
    if (n == 0) break;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string> read_text_file(const fs::path& path) {
  std::string data;
  auto read = read_file_chunks(path, 65536, [&](std::string_view chunk) { data.append(chunk); });
  if (!read) return fail(read.error());
  if (!is_valid_utf8(data)) return fail(std::string(kNotUtf8Stream));
  return data;
}

long long modified_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string normalize_core_path(const fs::path& path) {
  std::string text = path_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return unicode_lower(text);
}

bool is_core_binary_candidate(const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name) || name.front() == '.' ||
      name.find('.') != std::string::npos) {
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0111) != 0;
}

bool is_core_candidate_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && is_core_binary_candidate(path);
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  Sha256 hash;
  auto read = read_file_chunks(path, 1 << 20, [&](std::string_view chunk) { hash.update(chunk); });
  if (!read) return fail(read.error());
  return hash.finish();
}

Status verify_core_binary(const fs::path& path, const CoreManifestBinary& entry) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(format1(kStatFailed, os_error_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) {
    return fail(format1(kSizeMismatch, path_text(path)));
  }
  auto digest = sha256_file_hex(path);
  if (!digest) return fail(format1(kReadFailed, digest.error()));
  if (!ascii_iequals(*digest, entry.sha256)) {
    return fail(format1(kDigestMismatch, path_text(path)));
  }
  return {};
}

Result<fs::path> manifest_binary_path(const fs::path& dir, std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      name == kCoreManifestFileName) {
    return fail(std::string(kBadManifestName));
  }
  fs::path path = dir / fs::path(std::string(name));
  if (!is_core_candidate_file(path)) return fail(format1(kBadManifestBinary, path_text(path)));
  return path;
}

Result<std::optional<CoreManifest>> read_core_manifest(const fs::path& dir, bool required) {
  const fs::path manifest_path = dir / kCoreManifestFileName;
  if (path_exists(manifest_path)) {
    auto text = read_text_file(manifest_path);
    if (!text) return fail(format1(kManifestReadFailed, text.error()));
    auto manifest = parse_core_manifest(*text);
    if (!manifest) return fail(format1(kManifestParseFailed, manifest.error()));
    return std::optional<CoreManifest>(std::move(*manifest));
  }
  if (required) return fail(format1(kManifestMissing, path_text(manifest_path)));
  log::warn(kDesktopLogTarget, kDevManifestMissing);
  return std::optional<CoreManifest>();
}

namespace {

// find_core_binary_in_dir, keeping the manifest's digest of the file it verified.
Result<std::optional<ResolvedCoreBinary>> find_verified_core_in_dir(const fs::path& dir,
                                                                    bool manifest_required) {
  if (!path_exists(dir)) return std::optional<ResolvedCoreBinary>();
  auto manifest = read_core_manifest(dir, manifest_required);
  if (!manifest) return fail(manifest.error());
  if (*manifest) {
    auto path = manifest_binary_path(dir, (*manifest)->binary.name);
    if (!path) return fail(path.error());
    if (auto verified = verify_core_binary(*path, (*manifest)->binary); !verified) {
      return fail(verified.error());
    }
    return std::optional<ResolvedCoreBinary>(
        ResolvedCoreBinary{std::move(*path), ascii_lower((*manifest)->binary.sha256)});
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(format1(kDirListFailed, os_error_text(ec)));
  std::vector<std::pair<long long, fs::path>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (is_core_candidate_file(path)) candidates.emplace_back(modified_millis(path), path);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (candidates.empty()) return std::optional<ResolvedCoreBinary>();
  return std::optional<ResolvedCoreBinary>(
      ResolvedCoreBinary{candidates.front().second, std::nullopt});
}

}  // namespace

Result<std::optional<fs::path>> find_core_binary_in_dir(const fs::path& dir,
                                                        bool manifest_required) {
  auto found = find_verified_core_in_dir(dir, manifest_required);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move((*found)->path));
}

fs::path dev_core_binary_dir() {
  {
    std::lock_guard lock(dev_dir_mutex);
    if (dev_dir_override) return *dev_dir_override;
  }
  return fs::path(QZ_SOURCE_DIR) / kDevCoreFolder;
}

Result<std::optional<fs::path>> dev_core_binary() {
  return find_core_binary_in_dir(dev_core_binary_dir(), /*manifest_required=*/false);
}

Result<ResolvedCoreBinary> resolve_verified_core_binary(const AppHandle& app) {
  const char* override_env = std::getenv(std::string(kCoreBinEnv).c_str());
  if (override_env != nullptr && is_valid_utf8(override_env) && path_exists(override_env)) {
    const fs::path override_path(override_env);
    if (!override_path.has_relative_path()) {
      return ResolvedCoreBinary{override_path, std::nullopt};  // No parent.
    }
    const fs::path parent = override_path.parent_path();
    auto manifest = read_core_manifest(parent, /*required=*/false);
    if (!manifest) return fail(manifest.error());
    if (!*manifest) return ResolvedCoreBinary{override_path, std::nullopt};
    auto named = manifest_binary_path(parent, (*manifest)->binary.name);
    if (!named) return fail(named.error());
    if (normalize_core_path(*named) != normalize_core_path(override_path)) {
      return fail(format1(kPathMismatch, path_text(override_path)));
    }
    if (auto verified = verify_core_binary(override_path, (*manifest)->binary); !verified) {
      return fail(verified.error());
    }
    return ResolvedCoreBinary{override_path, ascii_lower((*manifest)->binary.sha256)};
  }

  const fs::path resource_dir = app.resource_dir();
  if (resource_dir.empty()) return fail(format1(kResourceDirFailed, kUnknownPath));
  auto bundled = find_verified_core_in_dir(resource_dir / kResourceCoreFolder,
                                           /*manifest_required=*/true);
  if (!bundled) return fail(bundled.error());
  if (*bundled) return std::move(**bundled);

  auto dev = find_verified_core_in_dir(dev_core_binary_dir(), /*manifest_required=*/false);
  if (!dev) return fail(dev.error());
  if (*dev) return std::move(**dev);
  return fail(format1(kCoreNotFound, kPlatformName));
}

Result<fs::path> resolve_core_binary(const AppHandle& app) {
  auto resolved = resolve_verified_core_binary(app);
  if (!resolved) return fail(resolved.error());
  return std::move(resolved->path);
}

#ifdef QZ_TEST_HOOKS
void set_dev_core_binary_dir_for_test(std::optional<fs::path> dir) {
  std::lock_guard lock(dev_dir_mutex);
  dev_dir_override = std::move(dir);
}
#endif

}  // namespace qz::core
