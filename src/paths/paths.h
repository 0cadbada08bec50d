// The application's data directory: its name from the product name and identifier, its
// place under "Library/Application Support" in the user's home, and its fixed subfolders.
// Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::paths {

inline constexpr std::string_view kUnknownAppDataDir = "unknown app data directory";
inline constexpr std::string_view kFallbackDataDirName = "com.orvane.client";

// Replaces control characters and \ / : * ? " < > | by "-", trims white space and then spaces
// and dots at both ends; nothing when the result is empty.
std::optional<std::string> sanitize_dir_name(std::string_view text);

// The data-directory name: the sanitised product name, else the sanitised identifier, else
// "com.orvane.client". Never empty.
std::string configured_data_dir_name(const std::optional<std::string>& product_name,
                                     std::string_view identifier);

// configured_data_dir_name for the application's configuration, computed afresh.
std::string app_data_dir_name(const AppHandle& app);

// The user's home directory: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

// <home>/Library/Application Support/<name>, or "unknown app data directory".
Result<std::filesystem::path> app_data_dir_with_name(std::string_view name);

Result<std::filesystem::path> app_runtime_dir(const AppHandle& app);
// The runtime directory joined with "updates".
Result<std::filesystem::path> app_update_download_dir(const AppHandle& app);

// A path as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace qz::paths
