#include "lib/log_settings.h"

#include "paths/paths.h"

namespace qz {
namespace {

constexpr std::string_view kLogFolder = "logs";
constexpr std::string_view kLogFileSuffix = ".log";
constexpr std::uint64_t kMaxLogFileBytes = 1048576;  // 1 MiB, then the file is archived.
constexpr std::size_t kMaxLogArchives = 5;

}  // namespace

Result<log::Settings> app_log_settings(const std::optional<std::string>& product_name,
                                       std::string_view identifier,
                                       std::string_view log_file_stem) {
  const std::string dir_name = paths::configured_data_dir_name(product_name, identifier);
  log::Settings settings;
  if (auto data_dir = paths::app_data_dir_with_name(dir_name)) {
    settings.folder = *data_dir / kLogFolder;
  } else if (auto home = paths::home_dir()) {
    // The platform's log folder of the application: "Library/Logs/<identifier>".
    settings.folder = *home / "Library" / "Logs" / std::string(identifier);
  } else {
    return fail("no folder for the log files: " + data_dir.error());
  }
  settings.file_name = std::string(log_file_stem) + std::string(kLogFileSuffix);
  settings.max_file_bytes = kMaxLogFileBytes;
  settings.max_archives = kMaxLogArchives;
  settings.max_level = log::Level::kInfo;
  return settings;
}

}  // namespace qz
