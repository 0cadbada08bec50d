// Where the stand-in core lives, and laying it out as the application's bundled core: a
// resource folder whose "core" folder holds the executable and its "core-manifest.json"
// (name, size and SHA-256), as the core binary module expects.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace qz::testing {

// The stand-in core executable built with the tests (qz-testcore).
std::filesystem::path testcore_path();

// Copies `core_executable` to `resource_dir`/core/<name> (the executable's own file name when
// `name` is empty) with mode 0755 and writes the manifest beside it. Returns the copy's path.
Result<std::filesystem::path> write_core_bundle(const std::filesystem::path& resource_dir,
                                                const std::filesystem::path& core_executable,
                                                std::string_view name = {});

}  // namespace qz::testing
