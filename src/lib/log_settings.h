// The application's log settings: one file "<product>.log" in "<data dir>/logs" (or the
// platform's log folder for the identifier when there is no data directory), Info level,
// 1 MiB per file, five archives. Shared by the window's start-up and qz-headless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/log.h"
#include "support/result.h"

namespace qz {

// Fails only when neither the data directory nor a home directory can be found.
Result<log::Settings> app_log_settings(const std::optional<std::string>& product_name,
                                       std::string_view identifier, std::string_view log_file_stem);

}  // namespace qz
