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

// Configures logging with app_log_settings. When the data directory cannot hold the log
// folder (it is a file, it is read-only, ...), the lines go to the platform's log folder for
// the identifier instead, and the answer carries what is wrong with the data directory, in
// words for the user; nothing when the data directory serves. When the platform's log folder
// cannot take it either (an unusable home folder), a private folder of this user among the
// system's temporary files, "<identifier>-<uid>" (or, when that name is taken, a fresh one
// made for this launch), takes the lines. Fails only when no folder at all can take the log
// file.
Result<std::optional<std::string>> configure_app_logging(
    const std::optional<std::string>& product_name, std::string_view identifier,
    std::string_view log_file_stem);

}  // namespace qz
