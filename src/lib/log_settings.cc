#include "lib/log_settings.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <system_error>

#include "paths/paths.h"

namespace qz {
namespace {

constexpr std::string_view kLogFolder = "logs";
constexpr std::string_view kLogFileSuffix = ".log";
constexpr std::uint64_t kMaxLogFileBytes = 1048576;  // 1 MiB, then the file is archived.
constexpr std::size_t kMaxLogArchives = 5;

constexpr std::string_view kUnusableDataDir =
    "应用数据目录 {} 无法使用：{}。登录、订阅和连接都需要这个文件夹，请修正后重新打开应用。"
    "日志暂时写在 {}。";
constexpr std::string_view kIsAFile = "{} 是一个文件，不是文件夹";
constexpr std::string_view kReadOnly = "{} 是只读的，无法写入";

std::optional<std::filesystem::path> platform_log_folder(std::string_view identifier) {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  // The platform's log folder of the application: "Library/Logs/<identifier>".
  return *home / "Library" / "Logs" / std::string(identifier);
}

// What is wrong with `folder` (which could not take the log folder), in plain words: the
// first part of its path that exists and is not a folder, or the folder that may not be
// written, else the system's error.
std::string folder_problem(const std::filesystem::path& folder, std::string_view error) {
  std::error_code ec;
  for (std::filesystem::path part = folder; !part.empty(); part = part.parent_path()) {
    const auto status = std::filesystem::status(part, ec);
    if (std::filesystem::exists(status)) {
      if (!std::filesystem::is_directory(status)) {
        return fmt::format(fmt::runtime(kIsAFile), paths::path_to_text(part));
      }
      if (::access(part.c_str(), W_OK | X_OK) != 0) {
        return fmt::format(fmt::runtime(kReadOnly), paths::path_to_text(part));
      }
      break;
    }
    if (part == part.parent_path()) break;
  }
  return std::string(error);
}

// "<temporary folder>/<identifier>-<uid>", made for this user alone (mode 0700): the same for
// every launch, so that they find each other's single-instance guard there. A folder of that
// name that is not this user's own private folder (another user's, a link, a file) is not
// used: any user may make that name first, so a fresh folder of this launch's own,
// "<identifier>-<uid>-XXXXXX", takes the lines then.
std::optional<std::filesystem::path> private_temporary_folder(std::string_view identifier) {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = base != nullptr && *base == '/' ? base : "/tmp";
  const auto folder = root / fmt::format("{}-{}", identifier, ::getuid());
  struct stat info{};
  if ((::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) &&
      ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
      (info.st_mode & 077) == 0) {
    return folder;
  }
  std::string fresh = folder.string() + "-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(fresh);
}

}  // namespace

Result<log::Settings> app_log_settings(const std::optional<std::string>& product_name,
                                       std::string_view identifier,
                                       std::string_view log_file_stem) {
  const std::string dir_name = paths::configured_data_dir_name(product_name, identifier);
  log::Settings settings;
  if (auto data_dir = paths::app_data_dir_with_name(dir_name)) {
    settings.folder = *data_dir / kLogFolder;
  } else if (auto fallback = platform_log_folder(identifier)) {
    settings.folder = *fallback;
  } else {
    return fail("no folder for the log files: " + data_dir.error());
  }
  settings.file_name = std::string(log_file_stem) + std::string(kLogFileSuffix);
  settings.max_file_bytes = kMaxLogFileBytes;
  settings.max_archives = kMaxLogArchives;
  settings.max_level = log::Level::kInfo;
  return settings;
}

Result<std::optional<std::string>> configure_app_logging(
    const std::optional<std::string>& product_name, std::string_view identifier,
    std::string_view log_file_stem) {
  auto settings = app_log_settings(product_name, identifier, log_file_stem);
  if (!settings) return fail(settings.error());
  const Status configured = log::configure(*settings);
  if (configured) return std::optional<std::string>();
  const std::filesystem::path data_dir = settings->folder.parent_path();
  const std::string problem = folder_problem(settings->folder, configured.error());
  log::Settings spare = *settings;
  const auto taken = [&](const std::filesystem::path& folder) {
    return std::optional<std::string>(fmt::format(fmt::runtime(kUnusableDataDir),
                                                  paths::path_to_text(data_dir), problem,
                                                  paths::path_to_text(folder)));
  };
  if (const auto fallback = platform_log_folder(identifier);
      fallback && settings->folder != *fallback) {
    spare.folder = *fallback;
    if (log::configure(spare)) return taken(*fallback);
  }
  // An unusable home folder (a file, read-only, a path too long) holds no log folder either:
  // the lines go to a private folder of this user among the system's temporary files.
  if (const auto temporary = private_temporary_folder(identifier)) {
    spare.folder = *temporary;
    if (log::configure(spare)) return taken(*temporary);
  }
  return fail(configured.error());
}

}  // namespace qz
