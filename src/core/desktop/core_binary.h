// Finding the proxy core's executable and proving it is the file that was shipped.
//
// Three sources, tried in order: the override "ORVANE_CORE_BIN" (a manifest beside it is
// optional), the folder "core" of the application's resource folder (manifest required), and
// the development folder "<source folder>/../core/desktop-bin/macos" (manifest optional).
// A manifest "core-manifest.json" names one executable of its folder with its size and
// SHA-256 digest, and the executable must match both. Nothing is cached; everything blocks on
// the file system and returns the system's own error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.h"
#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kCoreBinEnv = "ORVANE_CORE_BIN";
inline constexpr std::string_view kCoreManifestFileName = "core-manifest.json";
inline constexpr std::string_view kDesktopLogTarget = "orvane_client_react_lib::core::desktop";

struct CoreManifestBinary {
  std::string name;  // File name inside the manifest's folder.
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, either case.
};

struct CoreManifest {
  CoreManifestBinary binary;
};

// The core executable's path. The override's path comes back as the variable's text.
Result<std::filesystem::path> resolve_core_binary(const AppHandle& app);

// A resolved executable and, when a manifest vouched for it, the manifest's SHA-256 digest
// (lower-case hexadecimal) that the file was found to match.
struct ResolvedCoreBinary {
  std::filesystem::path path;
  std::optional<std::string> sha256;
};

// resolve_core_binary, keeping the digest the file was verified against.
Result<ResolvedCoreBinary> resolve_verified_core_binary(const AppHandle& app);

// The manifest of `dir`; nothing when it does not exist and is not `required` (a warning
// line is logged then); an error when it cannot be read or parsed, or is required and
// missing.
Result<std::optional<CoreManifest>> read_core_manifest(const std::filesystem::path& dir,
                                                       bool required);

// The verified executable of `dir` (by its manifest, else the newest candidate file when no
// manifest is required); nothing when `dir` does not exist or holds no candidate.
Result<std::optional<std::filesystem::path>> find_core_binary_in_dir(
    const std::filesystem::path& dir, bool manifest_required);

// `dir`/`name` when `name` is a plain file name of a candidate regular file.
Result<std::filesystem::path> manifest_binary_path(const std::filesystem::path& dir,
                                                   std::string_view name);

// Checks the size (before reading anything) and then the SHA-256 digest of `path`.
Status verify_core_binary(const std::filesystem::path& path, const CoreManifestBinary& entry);

// The development folder, and find_core_binary_in_dir on it without a required manifest.
std::filesystem::path dev_core_binary_dir();
Result<std::optional<std::filesystem::path>> dev_core_binary();

// The path as text (invalid UTF-8 replaced), "\" turned into "/", lower-cased.
std::string normalize_core_path(const std::filesystem::path& path);

// A path whose file name is valid UTF-8, not hidden, without any ".", and whose metadata
// (following links) shows an execute bit. Never fails.
bool is_core_binary_candidate(const std::filesystem::path& path);
// is_core_binary_candidate of a regular file (following links).
bool is_core_candidate_file(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of the file, read in chunks; the error is the system's text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

#ifdef QZ_TEST_HOOKS
// Points the development folder elsewhere (nullopt restores the built-in one).
void set_dev_core_binary_dir_for_test(std::optional<std::filesystem::path> dir);
#endif

}  // namespace qz::core

template <>
struct qz::json_record::RecordFields<qz::core::CoreManifestBinary> {
  static constexpr std::string_view kName = "CoreManifestBinary";
  static constexpr auto kFields =
      std::make_tuple(field("name", &qz::core::CoreManifestBinary::name),
                      field("size", &qz::core::CoreManifestBinary::size),
                      field("sha256", &qz::core::CoreManifestBinary::sha256));
};

template <>
struct qz::json_record::RecordFields<qz::core::CoreManifest> {
  static constexpr std::string_view kName = "CoreManifest";
  static constexpr auto kFields = std::make_tuple(field("binary", &qz::core::CoreManifest::binary));
};
