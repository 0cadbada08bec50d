#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/app_handle.h"
#include "support/text.h"

namespace qz::paths {

std::optional<std::string> sanitize_dir_name(std::string_view text) {
  std::u32string replaced;
  for (char32_t c : utf8_decode(text)) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                          c == U'>' || c == U'?' || c == U'\\' || c == U'|';
    replaced += (control || reserved) ? U'-' : c;
  }
  std::string trimmed(trim(utf8_encode(replaced)));
  std::size_t begin = 0, end = trimmed.size();
  while (begin < end && (trimmed[begin] == ' ' || trimmed[begin] == '.')) ++begin;
  while (end > begin && (trimmed[end - 1] == ' ' || trimmed[end - 1] == '.')) --end;
  if (begin == end) return std::nullopt;
  return trimmed.substr(begin, end - begin);
}

std::string configured_data_dir_name(const std::optional<std::string>& product_name,
                                     std::string_view identifier) {
  if (product_name) {
    if (auto name = sanitize_dir_name(*product_name)) return *name;
  }
  if (auto name = sanitize_dir_name(identifier)) return *name;
  return std::string(kFallbackDataDirName);
}

std::string app_data_dir_name(const AppHandle& app) {
  return configured_data_dir_name(app.config().product_name, app.config().identifier);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

Result<std::filesystem::path> app_data_dir_with_name(std::string_view name) {
  const auto home = home_dir();
  if (!home) return fail(std::string(kUnknownAppDataDir));
  return *home / "Library" / "Application Support" / std::string(name);
}

Result<std::filesystem::path> app_runtime_dir(const AppHandle& app) {
  return app_data_dir_with_name(app_data_dir_name(app));
}

Result<std::filesystem::path> app_update_download_dir(const AppHandle& app) {
  auto dir = app_runtime_dir(app);
  if (!dir) return dir;
  return *dir / "updates";
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace qz::paths
